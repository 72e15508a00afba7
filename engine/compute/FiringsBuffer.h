#pragma once
// The spike delay buffers: every compute thread owns one FiringsBuffer, a ring of delay slots per
// target NUMA node. In phase A a spike puts, for each axon terminal, the terminal's synapse index
// into the slot `delay` steps ahead in the ring of the terminal's node and, before the crossing,
// sorts its current slot of every ring; in phase B the threads of a node take the chunks of the
// node's synapse indices in turn and deliver, from every thread's current list for the node, the
// synapses inside each chunk they take (DeliverShare); after the second crossing the owner
// empties the delivered slot (ClearSlot) and the serial end of the step advances every buffer by
// one slot (Advance).
#include "compute/KernelContext.h"
#include "neuronData.h"
#include "runtime/NumaMemoryPool.h"
#include "runtime/memoryManager.h"

#include "varnel/VarnelTypes.h"

#include <vector>

struct SComputeThreadState;

/// Longest axonal delay in steps a network may use: the ring length (delay + 1) must fit the
/// block's 16-bit delayRingLength, and 65,535 + 1 would wrap it to 0.
inline constexpr u32 kMaxAxonalDelaySteps = 65534;

/// An axonal delay in steps capped at kMaxAxonalDelaySteps (network construction caps every
/// terminal's delay with it before storing it).
inline constexpr u16 CapAxonalDelay(u64 steps) {
    return u16(steps > kMaxAxonalDelaySteps ? kMaxAxonalDelaySteps : steps);
}

/// The block's delayRingLength for a network whose longest delay is `longestDelaySteps`
/// (capped, so never 0).
inline constexpr u16 DelayRingLengthFor(u64 longestDelaySteps) { return u16(CapAxonalDelay(longestDelaySteps) + 1); }

/// How a thread's rings are sized.
struct SFiringsBufferSizing {
    u64 slotCount;  ///< slots per ring: ring length + 2
    u64 reserve;    ///< elements reserved per slot list
    u64 granule;    ///< elements committed at first and added per growth
};

/// The sizing for a network of `totalAxonTerminals` terminals and ring length `delayRingLength`
/// spread over `workerCount` threads, in whole quarters of `pageSize` (4-byte elements): per =
/// terminals / ring length / workers; reserve = max(4 trunc(per), page / 4); granule =
/// max(trunc(0.75 per), page / 4). A ring length of 0 (a 16-bit length wrapped by an uncapped
/// delay of 65,535) is taken as 65,536 rather than dividing by it.
SFiringsBufferSizing FiringsBufferSizing(u64 totalAxonTerminals, u16 delayRingLength, u32 workerCount, u64 pageSize);

/// A share end that takes in every synapse index from the share's start on (the last share of a
/// node).
inline constexpr u32 kShareToEnd = 0xFFFFFFFFu;

/// Where a thread's last delivered share of a step ended in every list, so that the share that
/// follows it in the same step carries on from there instead of searching the lists again, and
/// how many entries the lists hold in that step.
struct SShareCursor {
    u64 step = ~u64(0);          ///< the step the positions and room belong to
    u64 room = 0;                ///< entries of all lists for the node in that step
    u32 end = 0;                 ///< end of the share they follow
    std::vector<u32> positions;  ///< per buffer, the first entry of `end`'s block or a later one
                                 ///< (that block may hold entries below `end`)
};

struct FiringsBuffer {
    SComputeThreadState* owner;  ///< the owning thread's state record
    SPoolSlotTable* rings;       ///< per target node the ring of slotCount slot lists
    u32 now;                     ///< steps advanced since creation
    u32 currentSlot;             ///< now mod slotCount, kept in step by Advance
    u64 granule;                 ///< growth step of a slot list, in elements
    u64 maxAvailable;            ///< largest capacity any slot list has reached, in elements
    u64 slotCount;               ///< slots per ring: delayRingLength + 2
    u8 node;                     ///< the owning thread's NUMA node
    u8 threadIndex;              ///< the owning thread's global index
    u8 nodeCount;                ///< nodes with a ring (the block's nodes in use)
    u8 blockShift;               ///< the current lists are sorted by synapse index >> blockShift
                                 ///< (see SortCurrentSlot); 0 sorts them wholly
    u8 indexBits;                ///< bits of the largest node's synapse indices; 0: a single
                                 ///< thread's buffer, whose lists are always sorted wholly

    /// Builds the buffer for compute thread `threadIndex` (its node from the block's thread
    /// layout): rings for every node in use on the thread's node, sized from the block's
    /// totalAxonTerminals, delayRingLength and workerCount. The per-node tables come from the
    /// block's cached allocator.
    void Init(SSimulationBlock* block, u32 threadIndex);

    /// Releases every slot list's pool (the tables stay with the cached allocator).
    void Release(u32 nodeCount);

    /// Appends `synapse` to the slot `delay` steps ahead in the ring of `targetNode`, growing the
    /// list when it is full. `delay` must be below slotCount (every delay of the network is).
    /// Takes no lock: only the owning thread pushes, in phase A; spikes submitted from outside
    /// the compute threads are pushed by the serial end of the step (or by the owner), never
    /// while the owner pushes or delivers.
    inline void Push(u32 delay, u32 synapse, u8 targetNode) {
        // Both are below slotCount, so one subtraction wraps the sum (a division would cost more
        // than the rest of the push); a delay beyond the ring still wraps, never writes past it.
        u64 slot = u64(currentSlot) + delay;
        if (slot >= slotCount) {
            slot -= slotCount;
            if (slot >= slotCount) slot %= slotCount;
        }
        SPoolSlot& list = rings->nodes[targetNode][slot];
        if (list.count == list.capacity && !Grow(list, delay, synapse, targetNode, u32(slot))) return;
        reinterpret_cast<u32*>(list.pool->base)[list.count++] = synapse;
    }

    /// Every axon terminal of every listed neuron, in order (neuron records from `block`).
    /// Returns the number of terminals pushed.
    u64 PushSpikedNeurons(const SSimulationBlock* block, const u32* neurons, u32 count);

    /// Every axon terminal of every listed external source (entries of the block's
    /// externalSources). Sources outside the table are skipped with a warning.
    void PushExternalSpikes(const SSimulationBlock* block, const u32* sources, u32 count);

    /// The current slot's list of `targetNode`'s ring.
    SPoolSlot& CurrentList(u8 targetNode) { return rings->nodes[targetNode][currentSlot]; }

    /// Sorts the current slot of every ring (one per target node) by block of synapse indices
    /// (index >> blockShift), ascending; within a block the order is left as it comes. Other
    /// threads read these lists in phase B, and every share they deliver is sorted whole anyway:
    /// blocks of a few entries each save most of a full sort's work and cost a share no more
    /// than a few entries of its neighbours to skip. The blocks follow the longest list of the
    /// step (about one per two entries, at most 4,096: one counting pass); a single thread's
    /// lists are sorted wholly (block shift 0).
    void SortCurrentSlot();

    /// Phase B shared by all threads of this buffer's node: delivers, from the current list for
    /// this node of each of the `bufferCount` buffers of `allBuffers` (this one among them), the
    /// synapse indices in [shareFirst, shareEnd) (up to the end with kShareToEnd), in ascending
    /// order. Each list must be sorted by its buffer's blocks (SortCurrentSlot, or wholly) and
    /// stay untouched until every thread has delivered its share; nothing is emptied here
    /// (ClearSlot). With a `cursor`, a share that starts where the cursor's last share of the
    /// same step ended starts from the positions kept there, and the lists' entries are counted
    /// only by the first share of a step.
    void DeliverShare(SKernelContext& ctx, FiringsBuffer* const* allBuffers, u32 bufferCount, u32 shareFirst,
                      u32 shareEnd, SShareCursor* cursor = nullptr) const;

    /// Empties slot `slot` of every ring: the owner calls it for the slot it delivered once
    /// every thread has finished that step's phase B.
    void ClearSlot(u32 slot) {
        for (u32 d = 0; d < nodeCount; ++d)
            if (rings->nodes[d]) rings->nodes[d][slot].count = 0;
    }

    /// Moves to the next slot; the serial end of the step calls it once per step for every
    /// buffer while the threads wait at the barrier.
    inline void Advance() {
        ++now;
        if (++currentSlot == slotCount) currentSlot = 0;
    }

private:
    bool Grow(SPoolSlot& list, u32 delay, u32 synapse, u8 targetNode, u32 slot);
};
static_assert(sizeof(FiringsBuffer) == 56);
static_assert(offsetof(FiringsBuffer, rings) == 8);
static_assert(offsetof(FiringsBuffer, now) == 16);
static_assert(offsetof(FiringsBuffer, granule) == 24);
static_assert(offsetof(FiringsBuffer, maxAvailable) == 32);
static_assert(offsetof(FiringsBuffer, slotCount) == 40);
static_assert(offsetof(FiringsBuffer, node) == 48);
static_assert(offsetof(FiringsBuffer, threadIndex) == 49);
static_assert(offsetof(FiringsBuffer, nodeCount) == 50);

/// Sorts `count` u32 ascending in place: median-of-three quicksort with an explicit stack, ranges
/// of 8 or fewer by repeated selection of the maximum; lists of 1,024 and more by radix sort
/// (the same result, in a fraction of the time).
void SortSynapseIndices(u32* values, u64 count);

/// Sorts `count` u32 in place by value >> `shift`, ascending (a shift of 0 sorts wholly); lists
/// of 1,024 and more by radix sort of the shifted values, shorter ones wholly.
void SortSynapseBlocks(u32* values, u64 count, u32 shift);

/// Sorts the `count` entries of `values`, all in [base, base + span], ascending by 8-bit digits
/// of their offset from `base`, through `scratch` (room for `count`); returns the list holding
/// the result (`values` or `scratch`). Phase B sorts the entries it gathered for a share so.
u32* SortSynapseShare(u32* values, u32* scratch, u64 count, u32 base, u32 span);

/// The block shift for a network whose nodes hold up to `synapses` synapses each: the blocks
/// number at most 4,096 (one radix pass), and a network of at most 4,096 synapses per node is
/// sorted wholly.
u8 SynapseBlockShift(u64 synapses);

/// The block shift for lists of up to `longest` synapse indices of `indexBits` bits: about one
/// block per two entries, at least 16 and at most 4,096 blocks (0 when the indices have no more
/// bits than the blocks need: a whole sort).
u8 ListBlockShift(u32 indexBits, u64 longest);

/// Sorts `count` u32 in place by value >> `shift`, ascending, by one counting pass over the
/// 2^(bits - shift) blocks (`bits` the values' width, at most 12 above `shift`); shorter lists
/// than are worth a pass are sorted wholly.
void SortSynapseListBlocks(u32* values, u64 count, u32 shift, u32 bits);
