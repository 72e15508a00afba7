// Library start-up and committed NUMA memory of the object library.
#include "varnel/VarnelMemory.h"

#include "varnel/VarnelLog.h"
#include "platform/CpuId.h"
#include "platform/NumaMemory.h"

#include <cstdlib>
#include <exception>
#include <new>

namespace {
u8 numaUnavailable = 0;  ///< 1 when the system offers no NUMA placement
std::terminate_handler previousTerminate = nullptr;

// An allocation that failed where no one catches it (a container growing on any thread) ends
// the process as every other allocation failure does, instead of aborting it; other reasons to
// terminate go on as before.
[[noreturn]] void OnTerminate() {
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
            MallocErrorExit();
        } catch (...) {
        }
    }
    if (previousTerminate) previousTerminate();
    abort();
}

// Runs once when the library is loaded into a process, before its other code is used. (The
// library stays loaded for the life of the process, so the handler it installs does too.)
__attribute__((constructor(102))) void LibraryStartup() {
    platform::SetFlushDenormalsToZero();
    numaUnavailable = platform::NumaAvailable() ? 0 : 1;
    previousTerminate = std::set_terminate(OnTerminate);
}
}  // namespace


extern "C" void* _numa_malloc(u64 size, u8 node) {
    if (size == 0) return nullptr;
    void* p = platform::AllocCommitted(size_t(size), numaUnavailable ? -1 : int(node));
    if (!p) {
        LogMessage(LogFatal, LogLastError,
                   "Out of memory error. This condition is non-recoverable, Tallowin will now exit.\n"
                   "File: %s, line: %d, requested: %llu bytes currently allocated memory: %u bytes",
                   "VarnelMemory", 38, static_cast<unsigned long long>(size), 0u);
    }
    return p;
}

extern "C" void _numa_free(void* p) { platform::FreeCommitted(p); }
