/*
 * Formats log lines and sends them to a window target, a console sink or standard output, and ends
 * the process after a fatal one. One mutex guards the targets and the list of recent problem
 * lines, and is held while a line is written so that lines from different threads do not mix. The
 * fatal handler and exit hook are replaceable and run after the mutex is released. Other fatal
 * paths, such as a failed allocation, share the same ending helpers or exit directly.
 */
#include "varnel/VarnelLog.h"
#include "varnel/VarnelMemory.h"

#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/ErrorText.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

// Levels below this value are dropped, so with 1 only level 0 is silent.
u32 logThreshold = 1;
u8 fatalMessageBox = 1;

namespace {

std::mutex& LogLock() {
    static auto* lock = new std::mutex();  // lives to process exit: late log lines still work
    return *lock;
}

const SLogWindow* g_window = nullptr;
// A private copy, so the caller's structure need not outlive SetLogWindowTarget.
SLogWindow g_windowCopy;
FatalMessageFn g_fatalHandler = FatalMessageOnStandardError;
LogClockFn g_clock = nullptr;
LogSinkFn g_sink = nullptr;
void* g_sinkContext = nullptr;
FatalExitFn g_exitHook = nullptr;
bool g_hostFatalEnd = false;  // a host handed its fatal end (InstallHostFatalEnd)

// The last warnings and errors, for a fatal message to show beside its own line.
std::vector<std::string>& ProblemLines() {
    static auto* lines = new std::vector<std::string>();  // lives to process exit, as the lock
    return *lines;
}

SLogTime SystemTime() {
    platform::UtcTime t = platform::UtcNow();
    return SLogTime{t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond};
}

// Call this with the log lock held, as it reads the sink and its context. It does not flush; the
// callers do that once their text is complete.
void ConsoleWrite(const char* text, size_t length) {
    if (g_sink) {
        g_sink(g_sinkContext, text, length);
    } else {
        fwrite(text, 1, length, stdout);
    }
}

}  // namespace

// The last digit is tenths of a second: 14:05:09 with 250 ms ends in 1405092. The result is 16
// characters long with its brackets and trailing blank.
int FormatLogPrefix(const SLogTime& t, char* buffer, size_t size) {
    return snprintf(buffer, size, "[%02d%02d%02d%02d%02d%02d%01d] ", t.year % 100, t.month, t.day, t.hour,
                    t.minute, t.second, (t.millisecond / 100) % 10);
}

void SetLogWindowTarget(const SLogWindow* window) {
    std::lock_guard<std::mutex> guard(LogLock());
    if (window) {
        g_windowCopy = *window;
        g_window = &g_windowCopy;
    } else {
        g_window = nullptr;
    }
}

void FatalMessageOnStandardError(const char* title, const char* text) { fprintf(stderr, "%s\n%s\n", title, text); }
// Null restores the default, so the handler can be called without a test.
void SetFatalMessageHandler(FatalMessageFn handler) { g_fatalHandler = handler ? handler : FatalMessageOnStandardError; }
FatalMessageFn FatalMessageHandler() { return g_fatalHandler; }
void SetLogClock(LogClockFn clock) { g_clock = clock; }
void SetLogConsoleSink(LogSinkFn sink, void* context) {
    std::lock_guard<std::mutex> guard(LogLock());
    g_sink = sink;
    g_sinkContext = context;
}
void SetFatalExitHook(FatalExitFn hook) { g_exitHook = hook; }

std::vector<std::string> RecentProblemLines() {
    std::lock_guard<std::mutex> guard(LogLock());
    // The list is copied while the lock is held, so the caller can walk it while other threads go
    // on logging.
    return ProblemLines();
}

SLogTime LogNow() { return g_clock ? g_clock() : SystemTime(); }

bool LogGoesToTerminal() {
    std::lock_guard<std::mutex> guard(LogLock());
    // A window without an `alive` callback counts as alive. One that reports itself dead is passed
    // over and output falls back to the console.
    const bool windowMode = g_window && (!g_window->alive || g_window->alive(g_window->context));
    return !windowMode && !g_sink && isatty(STDOUT_FILENO) == 1;
}

void LogConsoleWrite(const char* text, size_t length) {
    std::lock_guard<std::mutex> guard(LogLock());
    ConsoleWrite(text, length);
    if (!g_sink) fflush(stdout);
}

void ShowFatalMessage(const char* title, const char* text) { g_fatalHandler(title, text); }

// Returns if a hook is installed and the hook returns; callers that cannot go on use
// EndProcessAtOnce instead.
void EndProcessAfterFatal(int status) {
    if (g_exitHook) {
        g_exitHook(status);
        return;
    }
    // _exit does not flush the stdio buffers, so this must happen first. It also skips atexit
    // handlers and static destructors.
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

void EndProcessAtOnce(int status) {
    EndProcessAfterFatal(status);
    // Reached only when an exit hook came back.
    _exit(status);
}

void MallocErrorExit() {
    // What is written already reaches its file; the message goes straight to the descriptor, as
    // the stream's buffer may be what ran out.
    fflush(stdout);
    static const char kText[] = "malloc() error!\n";
    (void)!write(STDERR_FILENO, kText, sizeof kText - 1);
    // The parent process sees this as status 255.
    _exit(-1);
}

void InstallHostFatalEnd(const SHostFatalEnd* host) {
    // The size is tested before the two callbacks are read, so a structure too short to hold them
    // is never read past its end. Both callbacks must be present, or both defaults are restored.
    const bool taken = host && host->size >= sizeof(SHostFatalEnd) && host->show && host->end;
    g_fatalHandler = taken ? host->show : FatalMessageOnStandardError;
    g_exitHook = taken ? host->end : nullptr;
    g_hostFatalEnd = taken;
}

void EndProcessAtOnceAfterLine(const char* text, int status) {
    // Without an accepted host the text is not shown here, and the process just ends.
    if (g_hostFatalEnd) g_fatalHandler(kFatalMessageTitle, text);
    EndProcessAtOnce(status);
}

int FatalExitStatus(u32 flags) {
    // A process status keeps 8 bits; flags such as 0 or 0x80000000 would read as success.
    int status = int(flags & 0xFF);
    // Flags of 0x103 give status 3, while 0x80000000 leaves 0 and becomes 1.
    return status != 0 ? status : 1;
}

void LogMessage(u8 level, u32 flags, const char* format, ...) {
    if (level < logThreshold) return;
    const int savedErrno = errno;  // the error the caller means, before our own output touches it

    char line[4096];
    size_t length = 0;
    {
        std::lock_guard<std::mutex> guard(LogLock());
        // The test is repeated here rather than taken from LogGoesToTerminal, which would lock the
        // same non-recursive mutex again.
        const bool windowMode = g_window && (!g_window->alive || g_window->alive(g_window->context));
        const bool windowBits = (flags & LogWindowFlags) != 0;
        // With a window, the two suppressing flags count only if a bit of LogWindowFlags is set
        // too; on the console they count by themselves.
        const bool noTimestamp = windowMode ? (windowBits && (flags & LogNoTimestamp)) : (flags & LogNoTimestamp);
        const bool noNewline = windowMode ? (windowBits && (flags & LogNoNewline)) : (flags & LogNoNewline);

        char prefix[32] = "";
        int prefixLength = 0;
        if (!noTimestamp) prefixLength = FormatLogPrefix(g_clock ? g_clock() : SystemTime(), prefix, sizeof prefix);

        va_list args;
        va_start(args, format);
        int n = vsnprintf(line, sizeof line, format, args);
        va_end(args);
        // vsnprintf returns the length it wanted, not what it wrote: a text of 5000 characters is
        // cut to 4095, and an error gives 0.
        length = n < 0 ? 0 : (size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);

        // A fatal line is left out because it is the message these lines are shown beside.
        if (level >= LogWarning && level != LogFatal) {
            std::vector<std::string>& recent = ProblemLines();
            // The oldest line makes room, which keeps the list at kRecentProblemLines at most.
            if (recent.size() == kRecentProblemLines) recent.erase(recent.begin());
            recent.emplace_back(line, length);
        }

        std::string lastError;
        if (flags & LogLastError) {
            char buffer[512];
            snprintf(buffer, sizeof buffer, "Win32 GetLastError() is %d: %s\r\n", savedErrno,
                     platform::ErrorText(savedErrno).c_str());
            lastError = buffer;
        }

        if (windowMode) {
            // The window gets the whole entry in a single append, with CR LF line ends, whereas
            // the console gets it in pieces.
            std::string text(prefix, size_t(prefixLength));
            text.append(line, length);
            if (!noNewline) text += "\r\n";
            text += lastError;
            if (!lastError.empty() && !noNewline) text += "\r\n";
            g_window->append(g_window->context, text.data(), text.size());
        } else {
            if (prefixLength > 0) ConsoleWrite(prefix, size_t(prefixLength));
            ConsoleWrite(line, length);
            if (!noNewline) ConsoleWrite("\n", 1);
            if (!lastError.empty()) ConsoleWrite(lastError.data(), lastError.size());
            if (!g_sink) fflush(stdout);
        }
    }

    // The lock is released by now, so a handler may log or call RecentProblemLines without a
    // deadlock.
    if (level != LogFatal) return;
    if (fatalMessageBox == 1) {
        g_fatalHandler(kFatalMessageTitle, line);
    } else {
        fputs("Press any key to continue...", stdout);
        fflush(stdout);
        platform::WaitForKeyPress();  // returns at once without a terminal
    }
    const int status = FatalExitStatus(flags);
    if (g_exitHook) {
        g_exitHook(status);
        // A hook that returns lets the caller of a fatal LogMessage carry on.
        return;
    }
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}
