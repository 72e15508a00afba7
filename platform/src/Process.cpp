/*
 * Starts child processes, waits for them with a time limit or kills them, and finds the file and
 * folder of the module that holds an address. A child must be collected once, by a WaitProcess
 * that returns true or by KillProcess.
 */
#include "platform/Process.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace platform {

pid_t StartProcess(const std::string& path, const std::vector<std::string>& args) {
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> argv;
    // The path is not added: the caller's first argument is what the child sees as its program
    // name.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        // posix_spawn returns its error instead of setting errno.
        errno = rc;
        return -1;
    }
    return pid;
}

// Looks at least once, even with a timeout of 0. False means the child still runs and `status` is
// untouched.
bool WaitProcess(pid_t pid, unsigned timeoutMs, int* status) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int raw = 0;
        const pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid) {
            // Exit code 3 gives 3; death by signal 9 gives 128 + 9 = 137.
            if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        }
        if (r < 0 && errno != EINTR) {
            if (status) *status = -1;
            return true;  // not our child, or collected already
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void KillProcess(pid_t pid) {
    // kill would take 0 or -1 as a whole group of processes, and -1 is what a failed StartProcess
    // returns.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
}

std::string ModuleFileOf(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname) return "";
    return info.dli_fname;
}

std::string ModuleDirOf(const void* address) {
    const std::string file = ModuleFileOf(address);
    char resolved[PATH_MAX];
    // The loader may have recorded a relative or linked path; realpath makes it absolute and
    // follows the links.
    if (file.empty() || !realpath(file.c_str(), resolved)) return "";
    std::string path = resolved;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace platform
