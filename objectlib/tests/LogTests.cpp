/*
 * Checks the log's line format, threshold, flags, window routing and fatal path by comparing the
 * text that reaches a string. The LogTest fixture installs a fixed clock and a console sink before
 * each test, so whole lines can be compared exactly, and removes the hooks afterwards. Window
 * tests add a target on top, which takes the line away from the console for as long as it reports
 * itself alive. Fatal lines are checked once with a hook that returns, and then in death tests,
 * where a child process really exits.
 */
#include "varnel/VarnelLog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// Single-digit month, day, minute and second make missing zero padding visible: the fields print
// as 18 02 03 13 05 09, then 8 for the 870 ms.
SLogTime FixedTime() { return SLogTime{2018, 2, 3, 13, 5, 9, 870}; }

void CaptureSink(void* context, const char* text, size_t length) {
    static_cast<std::string*>(context)->append(text, length);
}

struct WindowCapture {
    std::string text;
    bool alive = true;
};

void WindowAppend(void* context, const char* text, size_t length) {
    static_cast<WindowCapture*>(context)->text.append(text, length);
}
bool WindowAlive(void* context) { return static_cast<WindowCapture*>(context)->alive; }

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogClock(FixedTime);
        SetLogConsoleSink(CaptureSink, &console);
        logThreshold = 1;
    }
    // The hooks are process-wide. The console sink points into this fixture and a window target is
    // a local of the test body, so both must be unset before anything logs again.
    void TearDown() override {
        SetLogWindowTarget(nullptr);
        SetLogConsoleSink(nullptr, nullptr);
        SetLogClock(nullptr);
        SetFatalExitHook(nullptr);
        logThreshold = 1;
        fatalMessageBox = 1;
    }
    std::string console;
};

TEST_F(LogTest, PrefixFromFixedClock) {
    char buffer[32];
    // The returned length leaves out the terminator: two brackets, 13 digits and a space make 16.
    EXPECT_EQ(FormatLogPrefix(FixedTime(), buffer, sizeof buffer), 16);
    EXPECT_STREQ(buffer, "[1802031305098] ");
    LogMessage(LogNormal, 0, "Hello %d", 42);
    EXPECT_EQ(console, "[1802031305098] Hello 42\n");

    // Year modulo 2000 and tenths of a second, each with its own width.
    EXPECT_EQ(FormatLogPrefix(SLogTime{2009, 12, 31, 23, 59, 58, 999}, buffer, sizeof buffer), 16);
    // 999 ms is cut to 9 tenths; rounding would have carried into the next second.
    EXPECT_STREQ(buffer, "[0912312359589] ");
}

// A line is written when its level is not below the threshold: LogProgress passes at 0 but not at
// 1, and at 3 LogWarning is dropped while LogError passes.
TEST_F(LogTest, ThresholdDropsLowerLevels) {
    LogMessage(LogProgress, 0, "detail");
    EXPECT_EQ(console, "");
    logThreshold = 0;
    LogMessage(LogProgress, 0, "detail");
    EXPECT_EQ(console, "[1802031305098] detail\n");
    logThreshold = 3;
    console.clear();
    LogMessage(LogWarning, 0, "warning");
    LogMessage(LogError, 0, "error");
    EXPECT_EQ(console, "[1802031305098] error\n");
}

// One set of flags with the text expected from the same call, first without a window and then with
// a live one.
struct FlagCase {
    const char* name;
    u32 flags;
    const char* console;
    const char* window;
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class LogFlags : public LogTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(LogFlags, ConsoleAndWindow) {
    const FlagCase& c = GetParam();
    LogMessage(LogNormal, c.flags, "text");
    EXPECT_EQ(console, c.console);

    // With a live window the line goes there alone, so the console is cleared first and must stay
    // empty.
    WindowCapture window;
    SLogWindow target{WindowAppend, WindowAlive, &window};
    SetLogWindowTarget(&target);
    console.clear();
    LogMessage(LogNormal, c.flags, "text");
    EXPECT_EQ(window.text, c.window);
    EXPECT_EQ(console, "");
}

// The window obeys the newline and timestamp bits only when 0x1000000 is set too: 0x3 still gives
// it a full line, 0x1000003 gives the bare text. The console obeys them either way. Line ends
// differ as well, "\r\n" in the window and "\n" on the console.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFlags,
    ::testing::Values(FlagCase{"None", 0x0, "[1802031305098] text\n", "[1802031305098] text\r\n"},
                      FlagCase{"NoNewline", 0x1, "[1802031305098] text", "[1802031305098] text\r\n"},
                      FlagCase{"NoTimestamp", 0x2, "text\n", "[1802031305098] text\r\n"},
                      FlagCase{"Both", 0x3, "text", "[1802031305098] text\r\n"},
                      FlagCase{"BothWithWindowBit", 0x1000003, "text", "text"},
                      FlagCase{"NoNewlineWithWindowBit", 0x1000001, "[1802031305098] text",
                               "[1802031305098] text"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, DeadWindowFallsBackToConsole) {
    WindowCapture window;
    window.alive = false;
    SLogWindow target{WindowAppend, WindowAlive, &window};
    SetLogWindowTarget(&target);
    LogMessage(LogNormal, 0, "x");
    EXPECT_EQ(window.text, "");
    EXPECT_EQ(console, "[1802031305098] x\n");
}

TEST_F(LogTest, LastErrorLine) {
    // Set directly before the call, because other library calls may change errno. ENOENT is 2 on
    // Linux, which gives the number and the text of the second line.
    errno = ENOENT;
    LogMessage(LogWarning, LogLastError | LogNoTimestamp, "open failed");
    EXPECT_EQ(console, "open failed\nWin32 GetLastError() is 2: No such file or directory\r\n");
}

TEST_F(LogTest, LongMessageIsCut) {
    std::string big(10000, 'a');
    LogMessage(LogNormal, LogNoTimestamp | LogNoNewline, "%s", big.c_str());
    // Of 10000 characters 4095 remain. The next message must then start at offset 4095, whole and
    // unaffected by the cut.
    EXPECT_EQ(console.size(), 4095u);
    LogMessage(LogNormal, LogNoTimestamp, "after");
    EXPECT_EQ(console.substr(4095), "after\n");
}

TEST_F(LogTest, SixtyFourBitSizesPrintWhole) {
    // Needs more than 32 bits; cut to 32 it would print as 705032704.
    unsigned long long big = 5000000000ull;
    LogMessage(LogNormal, LogNoTimestamp, "requested: %llu bytes", big);
    EXPECT_EQ(console, "requested: 5000000000 bytes\n");
}

int g_exitStatus = -1;
// Returns, so LogMessage comes back to the test. The status starts at -1, which tells a hook that
// never ran from one called with 0.
void RecordExit(int status) { g_exitStatus = status; }

TEST_F(LogTest, FatalUsesExitHook) {
    SetFatalExitHook(RecordExit);
    g_exitStatus = -1;
    ::testing::internal::CaptureStderr();
    LogMessage(LogFatal, 0, "broken");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_exitStatus, 1);
    EXPECT_NE(err.find("Brenmoor - FATAL ERROR!"), std::string::npos);
    EXPECT_NE(err.find("broken"), std::string::npos);
}

// In these cases the low byte of the flags becomes the exit status, and a low byte of 0 becomes 1,
// since 0 would report success: 0x80000005 gives 5, 0x1000000 gives 1.
TEST(FatalExitStatus, NeverSuccess) {
    struct {
        u32 flags;
        int status;
    } cases[] = {{0, 1}, {0x80000000u, 1}, {0x1000000, 1}, {0x3, 3}, {0x80000005u, 5}, {0xFF, 255}};
    for (auto& c : cases) EXPECT_EQ(FatalExitStatus(c.flags), c.status) << std::hex << c.flags;
}

TEST(LogDeathTest, FatalEndsProcessWithNonZeroStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The settings are changed inside the statement, so they affect only the child process.
    EXPECT_EXIT(
        {
            fatalMessageBox = 1;
            LogMessage(LogFatal, 0, "fatal in child");
        },
        ::testing::ExitedWithCode(1), "Brenmoor - FATAL ERROR!");
    // With stdin on /dev/null a prompt meets end of file at once. Status 99 marks a failed
    // redirection, distinct from the expected 2, which comes from the flags 0x2.
    EXPECT_EXIT(
        {
            fatalMessageBox = 0;  // console prompt; must not wait without a terminal
            if (!freopen("/dev/null", "r", stdin)) _exit(99);
            LogMessage(LogFatal, 0x2, "fatal with prompt");
        },
        ::testing::ExitedWithCode(2), "");
}

}  // namespace
