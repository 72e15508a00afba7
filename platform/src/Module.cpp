/*
 * Finds and loads shared libraries by a short name and looks up symbols in them. LoadModule turns
 * the name into a file name and tries it near the running program before leaving the search to the
 * dynamic linker. A failed load or lookup stores its text per thread for ModuleError; success does
 * not clear it, so read it only after a null result.
 */
#include "platform/Module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

namespace platform {
namespace {
thread_local std::string t_lastError;
}

namespace {
/// The running program's file, "" when the system does not say.
std::string ExecutablePath() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    return std::string(path, size_t(n));
}
}  // namespace

std::string ExecutableDir() {
    const std::string s = ExecutablePath();
    const auto slash = s.rfind('/');
    // A program directly in the root gives "", which still works where "/" and a file name are
    // added.
    return slash == std::string::npos ? std::string(".") : s.substr(0, slash);
}

std::string ExecutableName() {
    const std::string s = ExecutablePath();
    const auto slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string ModuleFileName(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::string base = name;
    auto endsWith = [&](const char* suffix) {
        std::string s(suffix);
        return base.size() >= s.size() && base.compare(base.size() - s.size(), s.size(), s) == 0;
    };
    // "foo.dll" becomes "libfoo.so", "foo.so" gains only the prefix, and "libfoo.so" stays as it
    // is.
    if (endsWith(".dll") || endsWith(".DLL")) base.resize(base.size() - 4);
    if (endsWith(".so")) return base.rfind("lib", 0) == 0 ? base : "lib" + base;
    return "lib" + base + ".so";
}

void* LoadModule(const std::string& name) {
    std::string file = ModuleFileName(name);
    void* handle = nullptr;
    if (file.find('/') != std::string::npos) {
        handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    } else {
        std::string dir = ExecutableDir();
        // The bare name comes last and makes dlopen use its own search path; when all fail, the
        // error kept is from this try.
        for (const std::string& candidate : {dir + "/" + file, dir + "/../lib/" + file, file}) {
            handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle) break;
        }
    }
    if (!handle) {
        const char* err = dlerror();
        t_lastError = err ? err : "module not found";
    }
    return handle;
}

namespace {
void* Lookup(void* handle, const char* symbol) {
    // Clears an older error, so that the text read after dlsym belongs to this lookup.
    dlerror();
    void* p = dlsym(handle, symbol);
    if (!p) {
        const char* err = dlerror();
        t_lastError = err ? err : "symbol not found";
    }
    return p;
}
}  // namespace

void* FindSymbol(void* module, const char* symbol) { return module ? Lookup(module, symbol) : nullptr; }

void* FindProcessSymbol(const char* symbol) { return Lookup(RTLD_DEFAULT, symbol); }

void UnloadModule(void* module) {
    if (module) dlclose(module);
}

std::string ModuleError() { return t_lastError; }

}  // namespace platform
