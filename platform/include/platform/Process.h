#pragma once
// Child processes: started by absolute path with their own argument list (no shell, no search of
// the path), waited for with a time limit, ended.
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

/// Starts the program `path` with `args` as its argument list (args[0] is the name it sees).
/// Returns the process id, or -1 with errno set. The child inherits no descriptor of ours beyond
/// the standard streams (our descriptors are opened close-on-exec).
pid_t StartProcess(const std::string& path, const std::vector<std::string>& args);

/// Waits at most `timeoutMs` for the child `pid` to end. True when it ended (its exit status in
/// `*status`: the exit code, or 128 + the signal that ended it); false when it still runs.
bool WaitProcess(pid_t pid, unsigned timeoutMs, int* status);

/// Ends the child `pid` (SIGKILL) and collects it.
void KillProcess(pid_t pid);

/// File of the shared object or program that contains `address`, as the loader named it (the
/// module file name of the object that holds a function); empty when unknown.
std::string ModuleFileOf(const void* address);

/// Directory of the shared object or program that contains `address` (no trailing slash, links
/// resolved); empty when unknown.
std::string ModuleDirOf(const void* address);

}  // namespace platform
