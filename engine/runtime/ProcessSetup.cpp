#include "runtime/ProcessSetup.h"

#include "varnel/CpuLevel.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"

#include "platform/CpuId.h"
#include "platform/ErrorText.h"
#include "platform/NumaMemory.h"
#include "platform/SysInfo.h"
#include "platform/VirtualMemory.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

SProcessInfo processInfo;

namespace {

// Plain words only: the set-up runs from the library's constructor, possibly before other
// constructors of the engine, so nothing here may need one.
std::mutex g_setupLock;
u32 g_setupRuns = 0;

constexpr u64 kDefaultLargePageMinimum = 16384;
constexpr size_t kLargeAllocationBytes = size_t(1) << 20;

void PrintApiError(const char* api, int code) {
    printf("ERROR: API        = %s\n", api);
    printf("       error code = %d\n", code);
    printf("       message    = %s\n", platform::ErrorText(code).c_str());
    fflush(stdout);
}

void RunProcessSetup() {
    SProcessInfo& p = processInfo;
    p.cpuLevel = GetCpuLevel();
    // Denormals flushed to zero, denormal inputs read as zero, underflow masked: for this thread.
    platform::SetFpControl(platform::GetFpControl() | 0x8040u);
    platform::SetFpControl(platform::GetFpControl() | 0x8840u);

    if (PrimaryAdapterIsIntel(SysRoot())) p.intelGraphics = 1;
    p.pageSize = platform::PageSize();
    p.isWine = 0;

    // Linux stands in for every Windows version the engine knows, so processor groups are
    // emulated (group = processor / 64) wherever node-aware allocation exists.
    p.numaUnavailable = platform::NumaAvailable() ? 0 : 1;
    p.groupsAvailable = p.numaUnavailable ? 0 : 1;
    if (p.numaUnavailable) {
        p.largePageMinimum = 0;
    } else {
        const u64 huge = platform::HugePageSize();
        p.largePageMinimum = huge ? huge : kDefaultLargePageMinimum;
        int error = 0;
        const char* failedCall = nullptr;
        p.largePagesEnabled = platform::LockMemoryAllowed(&error, &failedCall) ? 1 : 0;
        if (failedCall) PrintApiError(failedCall, error);
    }

    QueryCpuTopology(&p.cpuSummary);
    // A simulation's large working blocks (brain model, grids, tract lists) are made and freed
    // by many threads, each heap of its own: mapped apart, they go back when freed, and a host
    // that runs one simulation after another stays at its size.
    platform::MapLargeAllocationsApart(kLargeAllocationBytes);
    p.startEvent = new CVarnelEvent(nullptr, 0, 0);
    p.initialised = 1;
    ++g_setupRuns;
}

// Stands in for the library's process-attach notification.
__attribute__((constructor)) void EngineProcessAttach() { InitializeEngineProcess(); }

}  // namespace

void InitializeEngineProcess() {
    std::lock_guard<std::mutex> guard(g_setupLock);
    if (processInfo.initialised) return;
    RunProcessSetup();
}

u32 ProcessSetupRuns() {
    std::lock_guard<std::mutex> guard(g_setupLock);
    return g_setupRuns;
}

void SetLogWindow(const SLogWindow* window) { SetLogWindowTarget(window); }

void LogToConsole(u8 level, u32 flags, u32 errorCode, const char* format, ...) {
    if (level >= logThreshold) {
        std::string text;
        if (!(flags & LogNoTimestamp)) {
            const SLogTime t = LogNow();
            char prefix[48];
            snprintf(prefix, sizeof prefix, "[%04d%02d%02d%02d%02d%02d%01d] ", t.year, t.month, t.day, t.hour,
                     t.minute, t.second, (t.millisecond / 100) % 10);
            text = prefix;
        }
        char message[4096];
        va_list args;
        va_start(args, format);
        int n = vsnprintf(message, sizeof message, format, args);
        va_end(args);
        if (n > 0) text.append(message, size_t(n) < sizeof message ? size_t(n) : sizeof message - 1);
        if (!(flags & LogNoNewline)) text += "\r\n";
        if (flags & LogLastError) {
            char line[512];
            snprintf(line, sizeof line, "Win32 GetLastError() is %d: %s\r\n", int(errorCode),
                     platform::ErrorText(int(errorCode)).c_str());
            text += line;
        }
        LogConsoleWrite(text.data(), text.size());
    }
    if (level != LogFatal) return;
    if (fatalMessageBox) ShowFatalMessage("Brenmoor", "FATAL ERROR!");
    EndProcessAfterFatal(FatalExitStatus(flags));
}

bool PrimaryAdapterIsIntel(const char* sysRoot) {
    for (const platform::SysDisplayAdapter& a : platform::ReadDisplayAdapters(sysRoot))
        if (a.primary && a.vendor == 0x8086) return true;
    return false;
}
