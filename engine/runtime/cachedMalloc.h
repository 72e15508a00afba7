#pragma once
// Many small, never individually freed pieces of per-node data (the spike delay buffers above all):
// handed out from large node-local granules by bumping an offset under a per-node lock, and all
// released together when the simulation stops.
#include "varnel/VarnelTypes.h"

#include <mutex>

inline constexpr u32 kCachedMallocNodes = 128;
inline constexpr u64 kDefaultGranuleSize = 0x2000000;  // 32 MiB

/// One granule of a node.
struct SGranuleEntry {
    u8* base;  ///< start of the granule
    u64 used;  ///< bytes handed out from it
};
static_assert(sizeof(SGranuleEntry) == 16);

struct SCachedMallocNode {
    std::mutex lock;          ///< guards the node's table and granules
    SGranuleEntry* granules;  ///< the node's granule table, committed on the node
    u16 capacity;             ///< entries the table holds
    u16 current;              ///< index of the granule being filled
};

struct alignas(16) SCachedMallocState {
    SCachedMallocNode nodes[kCachedMallocNodes];  ///< one per NUMA node
    u64 alignment;     ///< every request is rounded up to a multiple of this
    u64 granuleSize;   ///< 32 MiB, in whole large pages where those are allowed
    u64 tableQuantum;  ///< page size / 16: the table grows by four times this many entries
    u32 nodeCount;     ///< NUMA nodes in use
    u8 largePages;     ///< large pages were allowed at start, so granules were tried with them
    u64* claimedMemory;  ///< the simulation's claimed-memory counter (atomic adds), or null
};

/// Builds the allocator for `nodeCount` nodes (at most 128), each with its table and first granule,
/// and adds what it obtains to `*claimedMemory`. `granuleSize` 0 means 32 MiB; tests pass a small
/// one of their own. Failures are fatal.
SCachedMallocState* CachedMallocInit(u64* claimedMemory, u32 nodeCount, u8 alignment, u64 granuleSize = 0);

/// `bytes` of `alignment`-aligned memory on `node`; never null (running out of memory is fatal).
void* CachedMalloc(SCachedMallocState* state, u8 node, u64 bytes);

/// The same on node 0 (the neuron voxel grid).
void* CachedMallocNode0(SCachedMallocState* state, u64 bytes);

/// Logs the number of granules and what they hold.
void CachedMallocReport(const SCachedMallocState* state);

/// Releases every granule and table and the state; null does nothing.
void CachedMallocShutdown(SCachedMallocState* state);
