#pragma once
// An iterative quicksort that lets the caller keep parallel arrays in step with the sorted one.
#include "varnel/VarnelTypes.h"

using SortCompareFn = int (*)(const void* a, const void* b, void* context);
/// Told the two element indexes (from base) just before the sort exchanges them.
using SortSwappedFn = void (*)(u64 indexA, u64 indexB, void* context);
/// Does the exchange of two 4-byte elements itself (the sort moves nothing).
using SortSwap32Fn = void (*)(void* a, void* b, void* context);

/// Sorts `count` elements of `width` bytes ascending by `compare`; not stable.
void SortWithSwap(void* base, u64 count, u64 width, SortCompareFn compare, SortSwappedFn swapped, void* context);

/// Sorts 4-byte elements; every exchange goes through `swap`.
void SortWithSwap32(void* base, u64 count, SortCompareFn compare, SortSwap32Fn swap, void* context);
