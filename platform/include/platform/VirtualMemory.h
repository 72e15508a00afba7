#pragma once
// Address space that is reserved first and committed piece by piece, placed on a chosen NUMA
// node, with huge pages where the kernel holds some in reserve. The callers keep the sizes: a
// range is released with the length it was reserved with (or a tail of it).
#include <cstddef>
#include <cstdint>

namespace platform {

/// Reserves `size` bytes of address space with no access and nothing committed. `hugeTlb`: backed
/// by the kernel's reserved huge pages (size a multiple of the huge page size); fails when too few
/// are free. Null on failure (errno tells why).
void* ReserveAddressSpace(size_t size, bool hugeTlb);

/// Makes [p, p + size) readable and writable (p page-aligned). With `node` >= 0 the range's pages
/// prefer that NUMA node; false, with nothing changed, when the node cannot be used (no NUMA,
/// unknown node), so that the caller can retry without one (`node` < 0).
bool CommitMemory(void* p, size_t size, int node);

/// Unmaps [p, p + size): a whole reservation or a page-aligned tail of it. Null does nothing.
void ReleaseAddressSpace(void* p, size_t size);

/// Reserves and commits `size` bytes at once: on `node` if it can be used, else anywhere. Null on
/// failure. Release with ReleaseAddressSpace(p, size).
void* ReserveAndCommit(size_t size, int node, bool hugeTlb);

/// Asks the kernel to back the range with transparent huge pages where it can (advice only).
void AdviseHugePages(void* p, size_t size);

/// Lets the general heap serve every block of `bytes` or more from a mapping of its own, returned
/// to the system when the block is freed, instead of from the heap that the allocating thread
/// shares (where a freed large block leaves the heap as large as it grew). Fixed for the process.
void MapLargeAllocationsApart(size_t bytes);

/// Gives the general heap's free memory back to the system (every thread's heap, not only the
/// main one): after a large release, such as a simulation's end, the process's resident size
/// falls back instead of keeping what many threads once held.
void ReturnFreeHeapMemory();

/// Physical memory of the machine (sysinfo).
struct MemoryStatus {
    uint64_t totalPhysical;      ///< bytes of RAM
    uint64_t availablePhysical;  ///< bytes of RAM free now
};
MemoryStatus QueryMemoryStatus();

}  // namespace platform
