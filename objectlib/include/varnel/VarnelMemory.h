#pragma once
// Committed memory on a chosen NUMA node.
#include "varnel/VarnelTypes.h"

/// Reserves and commits `size` bytes on `node`; 0 bytes -> null. Failure is fatal.
extern "C" VARNEL_API void* _numa_malloc(u64 size, u8 node);
/// Releases a whole allocation of _numa_malloc; null does nothing.
extern "C" VARNEL_API void _numa_free(void* p);
