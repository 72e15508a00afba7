/*
 * Checks the state that process set-up leaves behind and the text that the log writes. The set-up
 * tests compare processInfo with fresh answers from the platform functions, and use made-up system
 * trees where this machine offers just one case. The log tests replace the clock, console sink,
 * exit hook and fatal message handler, so that a line can be compared exactly and a fatal one
 * returns to the test. These hooks and g_fatal are shared by the process, so the fixture sets them
 * before a log test and puts them back after it.
 */
#include "runtime/EngineBuild.h"
#include "runtime/ProcessSetup.h"

#include "varnel/CpuLevel.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"

#include "platform/CpuId.h"
#include "platform/NumaMemory.h"
#include "platform/SysInfo.h"

#include "SysTreeFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(ProcessSetup, RunsOncePerProcess) {
    // Loading this program ran the set-up already (as loading the library does).
    EXPECT_EQ(processInfo.initialised, 1);
    EXPECT_EQ(ProcessSetupRuns(), 1u);
    // Further calls must be harmless: the run count stays at 1 however often the function is
    // called.
    for (int i = 0; i < 3; ++i) InitializeEngineProcess();
    EXPECT_EQ(ProcessSetupRuns(), 1u);
    SEngineBuildInfo info{};
    ASSERT_EQ(GetEngineBuildInfo(&info), StatusOk);
    EXPECT_EQ(info.processSetupRuns, 1u);
    // A null result pointer is answered with a status.
    EXPECT_EQ(GetEngineBuildInfo(nullptr), StatusInvalidArgument);
}

TEST(ProcessSetup, FactsOfThisMachine) {
    const SProcessInfo& p = processInfo;
    EXPECT_EQ(p.cpuLevel, GetCpuLevel());
    EXPECT_EQ(p.pageSize, platform::PageSize());
    EXPECT_EQ(p.isWine, 0);
    EXPECT_EQ(p.numaUnavailable, platform::NumaAvailable() ? 0 : 1);
    EXPECT_EQ(p.groupsAvailable, p.numaUnavailable ? 0 : 1);
    if (p.numaUnavailable) {
        EXPECT_EQ(p.largePageMinimum, 0u);
    } else {
        const u64 huge = platform::HugePageSize();
        // With NUMA present the minimum is the system's huge page size, or 16384 when that is
        // reported as 0. Without NUMA it is 0.
        EXPECT_EQ(p.largePageMinimum, huge ? huge : 16384u);
        EXPECT_EQ(p.largePagesEnabled, platform::LockMemoryAllowed(nullptr, nullptr) ? 1 : 0);
    }
    EXPECT_EQ(p.cpuSummary.logicalCount, platform::OnlineProcessorCount());
    EXPECT_GE(p.cpuSummary.coreCount, 1u);
    EXPECT_LE(p.cpuSummary.coreCount, p.cpuSummary.logicalCount);
    // A negative answer from the system tree counts as node 0, so the stored node number is never
    // below zero.
    EXPECT_EQ(i32(p.cpuSummary.highestNode), std::max(0, platform::SysHighestNode(platform::kSysRoot)));
    EXPECT_EQ(p.intelGraphics, PrimaryAdapterIsIntel(platform::kSysRoot) ? 1 : 0);
    EXPECT_EQ(WindowSampleCount(), p.intelGraphics ? 0u : 4u);
}

// The loading thread (this one) flushes denormals: FTZ, DAZ and the underflow mask are set.
TEST(ProcessSetup, FloatingPointModeOfTheLoadingThread) {
    // 0x8840 is 0x8000 (FTZ) + 0x0800 (underflow mask) + 0x0040 (DAZ). Other bits of the register
    // are left out of the comparison.
    EXPECT_EQ(platform::GetFpControl() & 0x8840u, 0x8840u);
    // volatile makes the multiplication happen at run time, under the thread's mode, instead of
    // being folded by the compiler. The result, 1e-40, lies below the smallest normal float of
    // about 1.2e-38 but would be representable as a denormal.
    volatile float tiny = 1e-30f;
    volatile float product = tiny * 1e-10f;  // a denormal result is flushed to zero
    EXPECT_EQ(product, 0.0f);
}

TEST(ProcessSetup, StartEventIsAutomaticAndUnsignalled) {
    ASSERT_NE(processInfo.startEvent, nullptr);
    ASSERT_TRUE(processInfo.startEvent->HasHandle());
    // A wait of 0 only polls, and StatusNoContext is its answer when there is no signal. One Set
    // satisfies one wait, so the third poll fails again and the event is left as it was found.
    EXPECT_EQ(processInfo.startEvent->Wait(0), StatusNoContext);
    processInfo.startEvent->Set();
    EXPECT_EQ(processInfo.startEvent->Wait(0), StatusOk);
    EXPECT_EQ(processInfo.startEvent->Wait(0), StatusNoContext);
}

TEST(ProcessSetup, IntelGraphicsOnlyForThePrimaryAdapter) {
    struct Case {
        const char* name;
        std::vector<systree::Adapter> adapters;
        bool intel;
    };
    // The second case is the telling one: an Intel adapter (vendor 0x8086) is present but not
    // primary, so the answer must be false.
    const Case cases[] = {
        {"IntelPrimary", {{0x8086, true}}, true},
        {"IntelSecondary", {{0x10de, true}, {0x8086, false}}, false},
        {"OtherPrimary", {{0x1002, true}}, false},
        {"NoAdapter", {}, false},
    };
    for (const Case& c : cases) {
        systree::Machine m;
        m.nodes = {{0, {0}}};
        m.adapters = c.adapters;
        systree::Tree tree(c.name, m);
        EXPECT_EQ(PrimaryAdapterIsIntel(tree.Root().c_str()), c.intel) << c.name;
    }
}

// This time prints as 201802031305098: date, hour, minute and second, then one digit for the
// tenths, so 870 ms gives 8.
SLogTime FixedTime() { return SLogTime{2018, 2, 3, 13, 5, 9, 870}; }

void CaptureSink(void* context, const char* text, size_t length) {
    static_cast<std::string*>(context)->append(text, length);
}

struct FatalRecord {
    // -1 means that no exit was asked for; the fatal lines tested below give 5 and 1.
    int status = -1;
    std::string title, text;
};
// The two hooks below receive no context pointer, so their record has to be global.
FatalRecord g_fatal;
// Returning instead of exiting lets the test go on after a fatal line.
void RecordExit(int status) { g_fatal.status = status; }
void RecordMessage(const char* title, const char* text) {
    g_fatal.title = title;
    g_fatal.text = text;
}

class ConsoleLog : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogClock(FixedTime);
        SetLogConsoleSink(CaptureSink, &console);
        SetFatalExitHook(RecordExit);
        // The installed handler must be read before it is replaced, because TearDown puts back
        // this very pointer, not null.
        installedFatalMessage = FatalMessageHandler();
        SetFatalMessageHandler(RecordMessage);
        g_fatal = FatalRecord();
    }
    void TearDown() override {
        SetLogClock(nullptr);
        SetLogConsoleSink(nullptr, nullptr);
        SetFatalExitHook(nullptr);
        SetFatalMessageHandler(installedFatalMessage);
        SetLogWindow(nullptr);
        // Tests may change these two settings, so they are set to 1 here even when a test stopped
        // early.
        logThreshold = 1;
        fatalMessageBox = 1;
    }
    std::string console;
    FatalMessageFn installedFatalMessage = nullptr;
};

TEST_F(ConsoleLog, LinesAndFlags) {
    struct Case {
        const char* name;
        u8 level;
        u32 flags;
        u32 errorCode;
        const char* expect;
    };
    // Level 0 prints nothing while levels 1 to 3 do. With LogLastError the message line is ended
    // first, and the error text follows on a line of its own without a time prefix.
    const Case cases[] = {
        {"plain", 2, 0, 0, "[201802031305098] value 7\r\n"},
        {"below threshold", 0, 0, 0, ""},
        {"no time prefix", 1, LogNoTimestamp, 0, "value 7\r\n"},
        {"no line end", 1, LogNoNewline, 0, "[201802031305098] value 7"},
        {"error text", 3, LogLastError, 2,
         "[201802031305098] value 7\r\nWin32 GetLastError() is 2: No such file or directory\r\n"},
    };
    for (const Case& c : cases) {
        console.clear();
        LogToConsole(c.level, c.flags, c.errorCode, "value %d", 7);
        EXPECT_EQ(console, c.expect) << c.name;
    }
    EXPECT_EQ(g_fatal.status, -1);  // nothing of this ended the process

    console.clear();
    const std::string longText(5000, 'z');
    LogToConsole(1, LogNoTimestamp, 0, "%s", longText.c_str());
    // The text is cut to 4095 characters and the line end is added after the cut, so 4097
    // characters reach the sink.
    EXPECT_EQ(console, std::string(4095, 'z') + "\r\n");
}

TEST_F(ConsoleLog, FatalLineEndsTheProcess) {
    // For level 255 the flags value is also the exit status: 5 has bit 0 set and is passed to the
    // exit hook unchanged.
    LogToConsole(255, 5, 0, "broken");
    EXPECT_EQ(console, "[201802031305098] broken");  // flag bit 0: no line end
    EXPECT_EQ(g_fatal.status, 5);
    EXPECT_EQ(g_fatal.title, "Brenmoor");
    EXPECT_EQ(g_fatal.text, "FATAL ERROR!");

    // The record is cleared so that the empty title below proves that fatalMessageBox = 0 kept the
    // message handler from being called, while the exit still took place.
    g_fatal = FatalRecord();
    fatalMessageBox = 0;
    LogToConsole(255, 0, 0, "broken");
    EXPECT_EQ(g_fatal.status, 1);  // a flags value of 0 must not end the process as a success
    EXPECT_EQ(g_fatal.title, "");
}

struct WindowCapture {
    std::string text;
};
void WindowAppend(void* context, const char* text, size_t length) {
    static_cast<WindowCapture*>(context)->text.append(text, length);
}

TEST_F(ConsoleLog, LogWindowTakesTheLines) {
    WindowCapture window;
    // The last member comes back as the context of WindowAppend, which is how the text finds its
    // way into window.
    SLogWindow target{WindowAppend, nullptr, &window};
    SetLogWindow(&target);
    LogMessage(LogNormal, 0, "to the window");
    // The log holds the address of a local variable, so the window must be removed before target
    // goes out of scope.
    SetLogWindow(nullptr);
    LogMessage(LogNormal, 0, "to the console");
    // LogMessage writes a two-digit year, unlike LogToConsole, and ends lines with \r\n in the
    // window but \n on the console. The exact matches also show that each line went to one place
    // and not to both.
    EXPECT_EQ(window.text, "[1802031305098] to the window\r\n");
    EXPECT_EQ(console, "[1802031305098] to the console\n");
}

}  // namespace
