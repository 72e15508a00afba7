#pragma once
// How the retina's filters and stages speak: one line per message, progress on standard output,
// warnings and errors on standard error.
#include <string>

/// Exit status of a configuration error the model cannot work around. Non-zero, so that a script
/// or a parent process sees the failure (the message alone used to be followed by a success code).
inline constexpr int kRetinaFatalStatus = 1;

/// Writes `text` and a line end to standard error, then ends the process with kRetinaFatalStatus.
/// Both streams are flushed first; no destructor runs, since other retina threads may still be
/// using the objects they would free.
[[noreturn]] void RetinaFatal(const std::string& text);

/// Ends the process with kRetinaFatalStatus after flushing both streams, for a fatal error whose
/// message has been written already; `shown` is that message as a host with its own fatal
/// message shows it.
[[noreturn]] void RetinaExit(const std::string& shown);

/// Writes `text` and a line end to standard error.
void RetinaError(const std::string& text);

/// Writes `text` and a line end to standard output.
void RetinaProgress(const std::string& text);
