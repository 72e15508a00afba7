#include "platform/ProcessControl.h"

#include "platform/Module.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

void* LoadModuleBesideProgram(const std::string& file, std::string* error, int* errorNumber) {
    const std::string dir = ExecutableDir();
    const std::string beside = dir + "/" + file;
    const std::string inLib = dir + "/../lib/" + file;
    struct stat st;
    // The first folder that holds the file decides; the error then is that file's own.
    const bool besideExists = stat(beside.c_str(), &st) == 0;
    const int missing = besideExists ? 0 : errno;
    const bool inLibExists = !besideExists && stat(inLib.c_str(), &st) == 0;
    const std::string& path = inLibExists ? inLib : beside;
    errno = 0;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    int code = errno;
    if (handle) return handle;
    const char* text = dlerror();
    // The loader does not always leave an error number: a missing file is the lookup's, a file
    // that is there but cannot be loaded is not an executable format.
    if (code == 0) code = besideExists || inLibExists ? ENOEXEC : missing;
    if (error) *error = text ? text : "the module cannot be loaded";
    if (errorNumber) *errorNumber = code;
    return nullptr;
}

bool ProcessIsElevated() { return geteuid() == 0; }

bool SetProcessIdlePriority() {
    // Linux keeps a priority per thread: lower each one; the threads they start inherit it.
    constexpr int kIdleNice = 19;
    bool all = true;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* e = readdir(tasks)) {
            if (e->d_name[0] == '.') continue;
            const id_t tid = id_t(strtoul(e->d_name, nullptr, 10));
            if (setpriority(PRIO_PROCESS, tid, kIdleNice) != 0) all = false;
        }
        closedir(tasks);
    } else {
        all = setpriority(PRIO_PROCESS, 0, kIdleNice) == 0;
    }
    return all;
}

}  // namespace platform
