#pragma once
// The signals that ask a console program to stop (Ctrl+C, a termination request, the terminal
// closing), turned into calls on a thread of their own: the handler runs outside signal context,
// so it may take locks, log, stop threads and wait for them.

namespace platform {

/// What a stop signal asks for.
enum StopSignalKind {
    StopInterrupt,  ///< Ctrl+C (SIGINT)
    StopTerminate,  ///< a termination request (SIGTERM)
    StopHangUp,     ///< the terminal closed (SIGHUP)
};

/// Called once per stop signal that arrives, with its kind and number.
using StopSignalHandler = void (*)(StopSignalKind kind, int signal, void* context);

/// Catches the stop signals and hands each one to `handler` on a watcher thread. Replaces an
/// earlier watch. False, with the signals left as they were, when the watch cannot be set up.
bool WatchStopSignals(StopSignalHandler handler, void* context);

/// Ends the watch: the signals get their earlier dispositions back, and a handler call in progress
/// finishes before this returns. Not for the handler itself.
void EndStopSignalWatch();

/// Whether a watch is set up.
bool StopSignalsWatched();

/// Ends the process the way `signal` does without a handler (default disposition, then raised).
[[noreturn]] void EndProcessBySignal(int signal);

}  // namespace platform
