#pragma once
// The log reporter: time-stamped lines to a log window or the console; fatal lines end the process.
// Every module that uses it holds its own copy of these settings.
#include "varnel/VarnelTypes.h"

#include <cstddef>
#include <string>
#include <vector>

enum LogLevel : u8 {
    LogProgress = 0,
    LogNormal = 1,
    LogWarning = 2,
    LogError = 3,
    LogFatal = 255,
};

enum LogFlags : u32 {
    LogNoNewline = 0x1,
    LogNoTimestamp = 0x2,
    LogWindowFlags = 0x1000000,
    LogLastError = 0x80000000u,
};

/// Levels below this are dropped (1 at start, 0 with the verbose switch).
extern u32 logThreshold;
/// 1: a fatal line goes to the host's message box; 0: to the console with a key prompt.
extern u8 fatalMessageBox;

void LogMessage(u8 level, u32 flags, const char* format, ...) __attribute__((format(printf, 3, 4)));

/// The log window of a host: receives whole lines; `alive` tells whether it still exists.
struct SLogWindow {
    void (*append)(void* context, const char* text, size_t length);
    bool (*alive)(void* context);
    void* context;
};
/// Sets (or clears with null) the window that receives log lines.
void SetLogWindowTarget(const SLogWindow* window);

/// How a fatal message is shown (title, text) while fatalMessageBox is 1: the host's message box,
/// which a program with windows installs; standard error until then. Null puts standard error
/// back. A test that needs another saves the installed one (FatalMessageHandler) and puts it back.
using FatalMessageFn = void (*)(const char* title, const char* text);
void SetFatalMessageHandler(FatalMessageFn handler);
/// The handler in place now (FatalMessageOnStandardError unless a host installed its own).
FatalMessageFn FatalMessageHandler();
/// The handler of a program without windows: title and text on standard error.
void FatalMessageOnStandardError(const char* title, const char* text);

/// The last warning and error lines logged (at most kRecentProblemLines, oldest first, without
/// their time prefix): what a fatal message box shows as the reason behind its line.
inline constexpr size_t kRecentProblemLines = 6;
std::vector<std::string> RecentProblemLines();

/// Whether log lines reach a terminal now: no host log window, no console sink, and standard
/// output a terminal. A line that overwrites itself (a carriage return, no line end) only reads
/// as one there; in a file, a pipe or a log window each would stay as a line of its own.
bool LogGoesToTerminal();

/// Writes `text` to the console (standard output, or the console sink of the tests) under the log
/// lock and flushes it; for modules that add console-only log lines of their own.
void LogConsoleWrite(const char* text, size_t length);
/// Shows a fatal message through the host's message handler, else on standard error.
void ShowFatalMessage(const char* title, const char* text);
/// Ends the process with `status` after a fatal line (or calls the fatal exit hook of the tests).
void EndProcessAfterFatal(int status);
/// The same for a thread that must not go on: where a fatal exit hook returns, the process ends
/// all the same, at once (without the exit handlers, while other threads still run).
[[noreturn]] void EndProcessAtOnce(int status);

/// The process exit status of a fatal line: the flags value where it survives as a status,
/// never 0 (a fatal error must not look like success).
int FatalExitStatus(u32 flags);

// Test seams.
struct SLogTime {
    int year, month, day, hour, minute, second, millisecond;
};
using LogClockFn = SLogTime (*)();
/// Replaces the clock of the time prefix; null restores the system clock.
void SetLogClock(LogClockFn clock);
using LogSinkFn = void (*)(void* context, const char* text, size_t length);
/// Sends console output to `sink` instead of standard output; null restores standard output.
void SetLogConsoleSink(LogSinkFn sink, void* context);
using FatalExitFn = void (*)(int status);
/// Called in place of ending the process; null restores the process exit.
void SetFatalExitHook(FatalExitFn hook);

// A module that carries its own copy of the log (a library that keeps every symbol to itself)
// would show its fatal errors on standard error alone, out of sight of a host with windows, and
// end past the host's own end. Such a module exports kTakeHostFatalEndEntry; a host calls it right
// after loading the module with the record below, and the module's fatal errors then reach the
// host's fatal message and end the process as the host's own do.
struct SHostFatalEnd {
    u32 size;              ///< sizeof(SHostFatalEnd) of the host that filled it
    FatalMessageFn show;   ///< shows a fatal line (title, text) as the host shows its own
    FatalExitFn end;       ///< the host's end after a fatal line (its exit hook, else the process's end)
};
inline constexpr char kTakeHostFatalEndEntry[] = "TakeHostFatalEnd";
extern "C" {
using TakeHostFatalEndFn = void (*)(const SHostFatalEnd* host);
}
/// The title of a fatal line's message.
inline constexpr char kFatalMessageTitle[] = "Brenmoor - FATAL ERROR!";
/// The module's side of kTakeHostFatalEndEntry: this copy's fatal messages go to the host's `show`
/// and its fatal end to the host's `end`. Null, or a record shorter than this copy's, puts this
/// copy's own back.
void InstallHostFatalEnd(const SHostFatalEnd* host);
/// The fatal end of a line that the caller has written to standard error itself: a host that
/// handed its fatal end also shows the line (nothing more without one, so that the line is not
/// written twice), then EndProcessAtOnce(status).
[[noreturn]] void EndProcessAtOnceAfterLine(const char* text, int status);

/// The time of a log line: the system's UTC time, or the replacement clock of the tests.
SLogTime LogNow();

/// Formats the time prefix "[yymmddhhmmsst] " into `buffer` (at least 17 bytes); returns its length.
int FormatLogPrefix(const SLogTime& t, char* buffer, size_t size);
