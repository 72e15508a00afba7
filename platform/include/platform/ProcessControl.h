#pragma once
// What a program asks of its own process: a module of its own installation, its rights and its
// priority.
#include <string>

namespace platform {

/// Loads `file` (a file name without a folder) from the folder of the running program, else from
/// the "lib" folder beside that folder (programs in bin/, libraries in lib/, as the build and an
/// installation lay them out), by absolute path: never from the current directory or a library
/// search path. Null on failure, with the system's text in `*error` and its error number (0 when
/// it gave none) in `*errorNumber`.
void* LoadModuleBesideProgram(const std::string& file, std::string* error, int* errorNumber);

/// Whether the process runs with administrator rights (effective user root).
bool ProcessIsElevated();

/// Gives every thread of the process, and the threads they start from now on, the idle priority
/// level (the lowest scheduling priority). Best effort: false when the system refused.
bool SetProcessIdlePriority();

}  // namespace platform
