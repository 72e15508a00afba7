#pragma once
// Committed memory on a chosen NUMA node, and the end of the process when an allocation fails.
#include "varnel/VarnelTypes.h"

/// Reserves and commits `size` bytes on `node`; 0 bytes -> null. Failure is fatal.
extern "C" VARNEL_API void* _numa_malloc(u64 size, u8 node);
/// Releases a whole allocation of _numa_malloc; null does nothing.
extern "C" VARNEL_API void _numa_free(void* p);

#ifndef VARNEL_INSTALLED_HEADER
/// A heap allocation failed: "malloc() error!" on standard error and the process ends with exit
/// code -1 at once, from any thread. Nothing of the process is torn down first (no exit handlers,
/// no destructors of statics), so threads that still run cannot turn the end into an abort.
[[noreturn]] void MallocErrorExit();
#endif  // VARNEL_INSTALLED_HEADER
