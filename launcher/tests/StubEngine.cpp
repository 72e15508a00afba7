// A stand-in engine build for the launcher's tests: says which file was loaded and what it was
// given, and returns BRENMOOR_STUB_RESULT (0 without it).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int TalloExec(int argc, char** argv) {
    Dl_info info = {};
    dladdr(reinterpret_cast<void*>(&TalloExec), &info);
    const char* path = info.dli_fname ? info.dli_fname : "?";
    const char* slash = strrchr(path, '/');
    printf("stub %s argc=%d\n", slash ? slash + 1 : path, argc);
    for (int i = 0; i < argc; ++i) printf("arg[%d]=%s\n", i, argv[i]);
    fflush(stdout);
    const char* result = getenv("BRENMOOR_STUB_RESULT");
    return result ? atoi(result) : 0;
}
