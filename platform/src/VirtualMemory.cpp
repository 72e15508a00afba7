#include "platform/VirtualMemory.h"

#include "platform/NumaMemory.h"

#include <cerrno>
#include <malloc.h>
#include <numaif.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>

namespace platform {

void* ReserveAddressSpace(size_t size, bool hugeTlb) {
    if (size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    // Huge pages are taken from the kernel's pool when the mapping is made, so a failure shows
    // here rather than at the first touch.
    if (hugeTlb) flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB;
    void* p = mmap(nullptr, size, PROT_NONE, flags, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool CommitMemory(void* p, size_t size, int node) {
    if (!p || size == 0) {
        errno = EINVAL;
        return false;
    }
    if (node >= 0) {
        if (!NumaAvailable() || node > NumaMaxNode()) {
            errno = EINVAL;
            return false;
        }
        // A preference, as a node-aware allocation is elsewhere: when the node runs short the
        // pages come from another node instead of failing.
        unsigned long mask[16] = {};
        mask[unsigned(node) / 64] = 1ul << (unsigned(node) % 64);
        if (mbind(p, size, MPOL_PREFERRED, mask, sizeof mask * 8, 0) != 0) return false;
    }
    return mprotect(p, size, PROT_READ | PROT_WRITE) == 0;
}

void ReleaseAddressSpace(void* p, size_t size) {
    if (p && size) munmap(p, size);
}

void* ReserveAndCommit(size_t size, int node, bool hugeTlb) {
    void* p = ReserveAddressSpace(size, hugeTlb);
    if (!p) return nullptr;
    if ((node >= 0 && CommitMemory(p, size, node)) || CommitMemory(p, size, -1)) return p;
    const int error = errno;
    ReleaseAddressSpace(p, size);
    errno = error;
    return nullptr;
}

void AdviseHugePages(void* p, size_t size) {
    if (p && size) madvise(p, size, MADV_HUGEPAGE);
}

void ReturnFreeHeapMemory() { malloc_trim(0); }

void MapLargeAllocationsApart(size_t bytes) { mallopt(M_MMAP_THRESHOLD, int(bytes)); }

MemoryStatus QueryMemoryStatus() {
    struct sysinfo info {};
    MemoryStatus status{};
    if (sysinfo(&info) == 0) {
        status.totalPhysical = uint64_t(info.totalram) * info.mem_unit;
        status.availablePhysical = uint64_t(info.freeram) * info.mem_unit;
    }
    return status;
}

}  // namespace platform
