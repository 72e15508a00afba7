#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

/// True when the kernel offers NUMA placement (libnuma's numa_available()).
bool NumaAvailable();

/// Highest NUMA node number of the machine (0 without NUMA).
int NumaMaxNode();

/// Reserves and commits `size` bytes of read/write memory, placed on `node` when `node` >= 0
/// and NUMA is available. Returns null on failure. Release with FreeCommitted(p).
void* AllocCommitted(size_t size, int node);

/// Releases a whole allocation of AllocCommitted; null does nothing.
void FreeCommitted(void* p);

/// Size of the system page.
size_t PageSize();

}  // namespace platform
