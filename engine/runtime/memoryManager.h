#pragma once
// The memory manager of one simulation: per NUMA node, a synapse pool handed out by index and a
// node reservation that fixed-size data (the neurons' axon-terminal arrays) is bump-allocated
// from. What it obtains is added to the simulation's claimed-memory counter.
#include "runtime/NumaMemoryPool.h"

#include "varnel/VarnelTypes.h"

#include <mutex>

inline constexpr u32 kMemoryManagerNodes = 128;

/// The manager's entry for one NUMA node.
///
/// The synapse pool of a node holds the synapses onto that node's neurons, each compartment's as
/// one contiguous run [firstSynapse, firstSynapse + synapseCount) of its own: runs never overlap,
/// and every synapse of a run targets the run's compartment. Spike delivery relies on it: it cuts
/// a node's synapse indices into chunks at compartment starts, so that every compartment receives
/// a step's adds from one thread, in synapse order, whatever the thread count
/// (CheckCompartmentSynapseRuns tests a built network for it).
struct SMemoryNodeEntry {
    std::mutex lock;               ///< guards the counters, the pool calls and the node reservation
    NumaMemoryPool* synapsePool;   ///< the node's synapses, owned by the manager
    u64 synapseSize;               ///< bytes of one synapse (12)
    u64 synapsesUsed;              ///< synapses handed out
    u64 synapsesReserved;          ///< capacity set by SetSynapseCapacity
    u64 neuronSize;                ///< bytes of one neuron record (96)
};

/// Reserved and committed memory of one node, handed out front to back.
struct SNodeReservation {
    u64 size;  ///< bytes reserved
    u64 used;  ///< bytes handed out
    u8* base;  ///< start, null while nothing is reserved
};

struct alignas(16) SMemoryManager {
    SMemoryNodeEntry nodes[kMemoryManagerNodes];               ///< one per NUMA node
    SNodeReservation reservations[kMemoryManagerNodes];        ///< one per NUMA node
    u8 nodeCount;                                              ///< NUMA nodes in use
    u64* claimedMemory;  ///< the simulation's claimed-memory counter (atomic adds), or null
};

/// Makes the manager for `nodeCount` nodes (at most 128) and adds its size to `*claimedMemory`.
/// A failed allocation ends the process ("malloc() error!").
SMemoryManager* CreateMemoryManager(u64* claimedMemory, u32 nodeCount);

/// Deletes the synapse pools, releases the node reservations and frees the manager; null does
/// nothing. Pointers from AllocateNodeMemory are invalid afterwards.
void DestroyMemoryManager(SMemoryManager* manager);

/// Reserves room for `count` synapses on `node` and records the capacity.
void SetSynapseCapacity(SMemoryManager* manager, u64 count, u8 node);

/// Index of the first of `count` new synapses of `node` (0, without effect, for count 0). Going
/// beyond the capacity is a warning; the pool grows.
u32 AllocateSynapses(SMemoryManager* manager, u64 count, u8 node);

/// The same, and copies `count` synapse records from `records` into them before the node's lock
/// is let go: builders on several threads fill one node's pool this way, since a pool that grows
/// moves, and a write made through an address taken before the move would be lost.
u32 AllocateSynapsesFrom(SMemoryManager* manager, const void* records, u64 count, u8 node);

/// Address of synapse pool byte `offset` of `node` (valid until the pool grows again).
u8* SynapsePoolBase(SMemoryManager* manager, u8 node);

/// Gives back the unused tail of every node's synapse pool.
void PruneSynapseStorage(SMemoryManager* manager);

/// Reserves and commits `bytes` on `node` for AllocateNodeMemory (huge pages first when
/// `largePages`). Returns 1; running out of memory is fatal.
u32 ReserveNodeMemory(SMemoryManager* manager, u8 node, u64 bytes, bool largePages);

/// The next `bytes` of the node reservation. Taking more than was reserved is fatal.
void* AllocateNodeMemory(SMemoryManager* manager, u8 node, u64 bytes);

/// The same, starting at a multiple of `alignment` bytes.
void* AllocateNodeMemoryAligned(SMemoryManager* manager, u8 node, u64 bytes, u64 alignment);

/// One pool of the spike delay buffers' per-node tables.
struct SPoolSlot {
    NumaMemoryPool* pool;  ///< owned by the slot, or null
    u32 count;             ///< entries in use
    u64 capacity;          ///< entries the pool was sized for
};

/// Per NUMA node an array of `slotCount` pool slots (the arrays belong to their owner).
struct SPoolSlotTable {
    SPoolSlot* nodes[kMemoryManagerNodes];  ///< null for a node without slots
    u32 slotCount;                          ///< slots of every node's array
};

/// Releases and deletes every pool of the first `nodeCount` nodes' slots, zeroes the slots and
/// clears the array pointers.
void FreeNodeMemoryPools(SPoolSlotTable* table, u32 nodeCount);
