// The spike delay buffers of the compute threads.
#include "compute/FiringsBuffer.h"

#include "compute/SynapticDelivery.h"
#include "NeuronIndex.h"
#include "runtime/ProcessSetup.h"
#include "runtime/Topology.h"
#include "runtime/cachedMalloc.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Ring length standing in for a delayRingLength of 0: the 16-bit length wrapped from a longest
// delay of 65,535 steps, so the ring must hold 65,536 steps.
constexpr u64 kWrappedRingLength = 65536;

u32 NodesInUse(const SSimulationBlock* block) { return block->nodeCount ? block->nodeCount : 1; }

}  // namespace

SFiringsBufferSizing FiringsBufferSizing(u64 totalAxonTerminals, u16 delayRingLength, u32 workerCount, u64 pageSize) {
    const u64 ringLength = delayRingLength ? delayRingLength : kWrappedRingLength;
    const u32 workers = workerCount ? workerCount : 1;
    const u64 page = pageSize ? pageSize : 4096;
    const f64 per = f64(totalAxonTerminals) / f64(ringLength) / f64(workers);
    SFiringsBufferSizing s;
    s.slotCount = ringLength + 2;
    s.reserve = std::max<u64>(4 * u64(std::trunc(per)), page / 4);
    s.granule = std::max<u64>(u64(std::trunc(0.75 * per)), page / 4);
    return s;
}

void FiringsBuffer::Init(SSimulationBlock* block, u32 thread) {
    if (block->delayRingLength == 0) {
        // Network construction caps delays (CapAxonalDelay), so this cannot come from it; a
        // network made otherwise still gets rings long enough instead of a division by zero.
        LogMessage(LogWarning, 0, "FiringsBuffer: delay ring length is 0; sizing the rings for delays of up to %llu steps",
                   static_cast<unsigned long long>(kWrappedRingLength - 1));
    }
    const SFiringsBufferSizing sizing =
        FiringsBufferSizing(block->totalAxonTerminals, block->delayRingLength, block->workerCount, processInfo.pageSize);
    slotCount = sizing.slotCount;
    granule = sizing.granule;
    maxAvailable = sizing.reserve;
    now = 0;
    currentSlot = 0;
    threadIndex = u8(thread);
    node = block->threadLayout ? block->threadLayout->workerNode[thread] : 0;
    const u32 nodes = NodesInUse(block);
    nodeCount = u8(nodes);
    // From the memory manager's synapse pools: the same for every buffer made for this network.
    u64 poolSynapses = 0;
    if (const SMemoryManager* memory = block->memoryManager)
        for (u32 d = 0; d < nodes && d < kMemoryManagerNodes; ++d)
            poolSynapses = std::max(poolSynapses, memory->nodes[d].synapsesUsed);
    // A single compute thread delivers only its own lists: sorted wholly, each share's part is
    // delivered where it lies, without being gathered and sorted again. Several threads read
    // every list for each share they take, where sorting the lists by blocks costs less.
    indexBits = block->workerCount > 1 && poolSynapses > 1 ? u8(64 - __builtin_clzll(poolSynapses - 1)) : 0;
    blockShift = indexBits ? SynapseBlockShift(poolSynapses) : 0;

    rings = static_cast<SPoolSlotTable*>(CachedMalloc(block->cachedMalloc, node, sizeof(SPoolSlotTable)));
    memset(rings, 0, sizeof(SPoolSlotTable));
    rings->slotCount = u32(slotCount);
    for (u32 d = 0; d < nodes; ++d) {
        rings->nodes[d] = static_cast<SPoolSlot*>(CachedMalloc(block->cachedMalloc, node, slotCount * sizeof(SPoolSlot)));
        memset(rings->nodes[d], 0, slotCount * sizeof(SPoolSlot));
        for (u64 s = 0; s < slotCount; ++s) {
            SPoolSlot& list = rings->nodes[d][s];
            // Slot lists are a few pages each: huge pages would multiply their footprint.
            list.pool = new NumaMemoryPool(node, true);
            list.pool->Reserve(sizing.reserve * sizeof(u32));
            list.pool->Allocate(granule * sizeof(u32));
            list.capacity = granule;
            list.count = 0;
        }
    }
}

void FiringsBuffer::Release(u32 nodeCount) { FreeNodeMemoryPools(rings, nodeCount); }

bool FiringsBuffer::Grow(SPoolSlot& list, u32 delay, u32 synapse, u8 targetNode, u32 slot) {
    const u64 bytes = granule * sizeof(u32);
    const u64 before = list.pool->used;
    list.pool->Allocate(bytes);
    if (list.pool->used != before + bytes) {
        LogMessage(LogFatal, 0, "FiringsBuffer:  Memory allocation error encountered while trying to claim %u MiB",
                   unsigned(bytes >> 20));
        return false;
    }
    const u64 old = list.capacity;
    list.capacity += granule;
    maxAvailable = std::max(maxAvailable, list.capacity);
    LogMessage(LogProgress, 0,
               "[synidx: %u, delay: %u, node: %u] - reallocating firing-buffer in slot %d to %llu synaptic elements "
               "(was: %llu), granule size: %llu elements (max available: %llu).",
               synapse, delay, unsigned(targetNode), int(slot), static_cast<unsigned long long>(list.capacity),
               static_cast<unsigned long long>(old), static_cast<unsigned long long>(granule),
               static_cast<unsigned long long>(maxAvailable));
    return true;
}

namespace {

// Rings up to this many slots are pushed through write positions kept in registers and on the
// stack for a whole list of neurons (delays of up to 62 steps).
constexpr u64 kCursorSlots = 64;
// Terminals to a cache line, and how far ahead in a neuron's run they are fetched.
constexpr u32 kTerminalsPerLine = 64 / sizeof(SAxonTerminal);
constexpr u32 kTerminalsAhead = 8 * kTerminalsPerLine;

}  // namespace

u64 FiringsBuffer::PushSpikedNeurons(const SSimulationBlock* block, const u32* neurons, u32 count) {
    // A thread's spikes are of its own node's neurons: found by position.
    const SNodeNeurons local = NodeNeuronsOf(block, node);
    u64 pushed = 0;
    if (nodeCount == 1 && slotCount <= kCursorSlots && rings->nodes[0]) {
        // One ring: every slot's write position and end are taken once for the list, and each
        // terminal is one store through its slot's position; the counts are written back at the
        // end (and around a growth, which may move the list).
        SPoolSlot* const ring = rings->nodes[0];
        const u32 slots = u32(slotCount);
        u32* at[kCursorSlots];
        u32* end[kCursorSlots];
        for (u32 k = 0; k < slots; ++k) {
            u32* base = reinterpret_cast<u32*>(ring[k].pool->base);
            at[k] = base + ring[k].count;
            end[k] = base + ring[k].capacity;
        }
        // A neuron's terminals are one run in memory far from the last neuron's, and mostly too
        // short for the processor to stream them by itself: they are fetched ahead, a few lines
        // into the run and the start of the next neuron's.
        const SNeuronRecord* next = count ? NeuronRecordNear(local, block, neurons[0]) : nullptr;
        for (u32 i = 0; i < count; ++i) {
            const SNeuronRecord* record = next;
            next = i + 1 < count ? NeuronRecordNear(local, block, neurons[i + 1]) : nullptr;
            const SAxonTerminal* terminals = record->axonTerminals;
            const u32 n = record->axonTerminalCount;
            if (next) __builtin_prefetch(next->axonTerminals);
            for (u32 t = 0; t < std::min(n, kTerminalsAhead); t += kTerminalsPerLine) __builtin_prefetch(terminals + t);
            for (u32 t = 0; t < n; ++t) {
                if (t % kTerminalsPerLine == 0 && t + kTerminalsAhead < n) __builtin_prefetch(terminals + t + kTerminalsAhead);
                const SAxonTerminal& a = terminals[t];
                if (a.node != 0) {
                    Push(a.delay, a.synapse, a.node);
                    continue;
                }
                u32 slot = currentSlot + a.delay;
                if (slot >= slots) {
                    slot -= slots;
                    if (slot >= slots) slot %= slots;
                }
                if (at[slot] == end[slot]) {
                    SPoolSlot& list = ring[slot];
                    u32* base = reinterpret_cast<u32*>(list.pool->base);
                    list.count = u32(at[slot] - base);
                    if (!Grow(list, a.delay, a.synapse, 0, slot)) {
                        at[slot] = base + list.count;
                        continue;
                    }
                    base = reinterpret_cast<u32*>(list.pool->base);
                    at[slot] = base + list.count;
                    end[slot] = base + list.capacity;
                }
                *at[slot]++ = a.synapse;
            }
            pushed += n;
        }
        for (u32 k = 0; k < slots; ++k) ring[k].count = u32(at[k] - reinterpret_cast<u32*>(ring[k].pool->base));
        return pushed;
    }
    for (u32 i = 0; i < count; ++i) {
        const SNeuronRecord* record = NeuronRecordNear(local, block, neurons[i]);
        const SAxonTerminal* terminals = record->axonTerminals;
        const u32 n = record->axonTerminalCount;
        for (u32 t = 0; t < n; ++t) Push(terminals[t].delay, terminals[t].synapse, terminals[t].node);
        pushed += n;
    }
    return pushed;
}

void FiringsBuffer::PushExternalSpikes(const SSimulationBlock* block, const u32* sources, u32 count) {
    u32 unknown = 0;
    for (u32 i = 0; i < count; ++i) {
        const u32 source = sources[i];
        if (source >= block->externalSourceCount) {
            ++unknown;
            continue;
        }
        const SExternalSource& s = block->externalSources[source];
        for (u32 t = 0; t < s.terminalCount; ++t) Push(s.terminals[t].delay, s.terminals[t].synapse, s.terminals[t].node);
    }
    if (unknown)
        LogMessage(LogWarning, 0, "FiringsBuffer: %u spikes of unknown external sources skipped (sources: %u)", unknown,
                   block->externalSourceCount);
}

void FiringsBuffer::SortCurrentSlot() {
    if (indexBits == 0) {
        // One thread delivers these lists alone: wholly sorted, each share's part is delivered
        // where it lies.
        blockShift = 0;
        for (u32 d = 0; d < nodeCount; ++d)
            if (rings->nodes[d]) {
                SPoolSlot& list = rings->nodes[d][currentSlot];
                SortSynapseIndices(reinterpret_cast<u32*>(list.pool->base), list.count);
            }
        return;
    }
    u64 longest = 0;
    for (u32 d = 0; d < nodeCount; ++d)
        if (rings->nodes[d]) longest = std::max<u64>(longest, rings->nodes[d][currentSlot].count);
    blockShift = ListBlockShift(indexBits, longest);
    for (u32 d = 0; d < nodeCount; ++d) {
        if (!rings->nodes[d]) continue;
        SPoolSlot& list = rings->nodes[d][currentSlot];
        SortSynapseListBlocks(reinterpret_cast<u32*>(list.pool->base), list.count, blockShift, indexBits);
    }
}

void FiringsBuffer::DeliverShare(SKernelContext& ctx, FiringsBuffer* const* allBuffers, u32 bufferCount, u32 shareFirst,
                                 u32 shareEnd, SShareCursor* cursor) const {
    if (shareFirst >= shareEnd) return;
    // The parts of every list in the share are gathered and sorted into one ascending list and
    // delivered in one pass: the delivery's look-ahead then runs without a break from part to
    // part, the share's synapses and compartments are swept once in order, and a compartment
    // receives its adds in synapse order.
    thread_local std::vector<u32> gathered, scratch;
    const bool sameStep = cursor && cursor->step == ctx.step && cursor->positions.size() == bufferCount;
    const bool resume = sameStep && cursor->end == shareFirst;
    // The lists do not change in phase B: with a cursor their entries are counted once a step.
    u64 room = sameStep ? cursor->room : 0;
    for (u32 i = 0; !sameStep && i < bufferCount; ++i) {
        const FiringsBuffer* other = allBuffers[i];
        if (other && node < other->nodeCount && other->rings->nodes[node])
            room += other->rings->nodes[node][other->currentSlot].count;
    }
    if (cursor) {
        cursor->positions.resize(bufferCount);
        cursor->step = ctx.step;
        cursor->end = shareEnd;
        cursor->room = room;
    }
    if (room == 0) return;
    if (gathered.size() < room) {
        gathered.resize(room);
        scratch.resize(room);
    }
    u32* out = gathered.data();
    u64 total = 0;
    u32 highest = shareFirst;
    // The parts of wholly sorted lists: each lies in one piece, and one that is the share's only
    // part is delivered where it lies.
    struct SPart {
        const u32* first;
        u64 count;
    };
    thread_local std::vector<SPart> wholeParts;
    wholeParts.clear();
    for (u32 i = 0; i < bufferCount; ++i) {
        const FiringsBuffer* other = allBuffers[i];
        if (!other || node >= other->nodeCount || !other->rings->nodes[node]) continue;
        const SPoolSlot& list = other->rings->nodes[node][other->currentSlot];
        // Each list is read by the blocks its owner sorted it by.
        const u32 shift = other->blockShift;
        if (shift == 0) {
            const u32* first = reinterpret_cast<const u32*>(list.pool->base);
            const u32* last = first + list.count;
            const u32* p = resume ? first + std::min<u64>(cursor->positions[i], list.count)
                                  : (shareFirst ? std::lower_bound(first, last, shareFirst) : first);
            const u32* q = shareEnd == kShareToEnd ? last : std::lower_bound(p, last, shareEnd);
            if (cursor) cursor->positions[i] = u32(q - first);
            if (q > p) wholeParts.push_back(SPart{p, u64(q - p)});
            continue;
        }
        const u32 firstBlock = shareFirst >> shift;
        const u32 lastBlock = shareEnd == kShareToEnd ? ~u32(0) : (shareEnd - 1) >> shift;
        const u32 endBlock = shareEnd == kShareToEnd ? ~u32(0) : shareEnd >> shift;
        const u32* first = reinterpret_cast<const u32*>(list.pool->base);
        const u32* last = first + list.count;
        // The share's part of a list sorted by block lies in the blocks from its first index's to
        // its last index's; the two end blocks may hold a neighbouring share's entries too.
        const u32* p = resume ? first + std::min<u64>(cursor->positions[i], list.count)
                              : (shareFirst ? std::lower_bound(first, last, firstBlock,
                                                               [shift](u32 v, u32 b) { return (v >> shift) < b; })
                                            : first);
        const u32* next = nullptr;
        for (; p < last && (*p >> shift) <= lastBlock; ++p) {
            const u32 v = *p;
            if (!next && (v >> shift) >= endBlock) next = p;
            if (v < shareFirst || v >= shareEnd) continue;
            out[total++] = v;
            highest = std::max(highest, v);
        }
        // The next share starts at its first index's block.
        if (cursor) cursor->positions[i] = u32((next ? next : p) - first);
    }
    if (total == 0 && wholeParts.size() == 1) {
        DeliverSynapses(ctx, wholeParts[0].first, u32(wholeParts[0].count), node);
        return;
    }
    for (const SPart& part : wholeParts) {
        memcpy(out + total, part.first, part.count * sizeof(u32));
        total += part.count;
        highest = std::max(highest, part.first[part.count - 1]);
    }
    if (total == 0) return;
    const u32* sorted = SortSynapseShare(out, scratch.data(), total, shareFirst, highest - shareFirst);
    DeliverSynapses(ctx, sorted, u32(total), node);
}

// ---- Sorting -------------------------------------------------------------------------------

namespace {

constexpr u64 kSelectionSortLimit = 8;

// Repeated selection of the maximum over a[lo..hi].
void SelectionSort(u32* a, u64 lo, u64 hi) {
    for (u64 end = hi; end > lo; --end) {
        u64 best = lo;
        for (u64 k = lo + 1; k <= end; ++k)
            if (a[k] > a[best]) best = k;
        std::swap(a[best], a[end]);
    }
}

// One pass of a least-significant-digit radix sort by the digit (v - base) >> shift of
// `Buckets` values: `start` comes in with the count of each digit and is turned into the place
// of its first entry in `to`. Stable: entries of equal digit keep their order.
template <u32 Buckets>
void ScatterByDigit(const u32* from, u32* to, u64 count, u32* start, u32 base, u32 shift) {
    u32 sum = 0;
    for (u32 b = 0; b < Buckets; ++b) {
        const u32 c = start[b];
        start[b] = sum;
        sum += c;
    }
    for (u64 i = 0; i < count; ++i) to[start[((from[i] - base) >> shift) & (Buckets - 1)]++] = from[i];
}

// Lists at least this long are sorted by digits: the delay rings of a large network hold
// thousands of synapse indices per step, where comparisons cost several times more.
constexpr u64 kRadixSortMin = 1024;
constexpr u32 kRadixBits = 12;
constexpr u32 kRadixBuckets = 1u << kRadixBits;

// Least-significant-digit radix sort of the values' bits above `skipBits` through a scratch list
// of the calling thread (stable, so values of equal sorted bits keep their order); only the
// digits that the largest value uses are sorted, so the synapse indices of a node of up to 16.7
// million synapses take two passes. The counts of every digit are taken in one read.
void RadixSort(u32* a, u64 count, u32 skipBits = 0) {
    thread_local std::vector<u32> scratch;
    thread_local std::vector<u32> counts;
    if (scratch.size() < count) scratch.resize(count);
    u32 all = 0;
    for (u64 i = 0; i < count; ++i) all |= a[i];
    all >>= skipBits;
    const u32 bits = all ? 32 - u32(__builtin_clz(all)) : 0;
    const u32 passes = (bits + kRadixBits - 1) / kRadixBits;
    counts.assign(u64(passes) * kRadixBuckets, 0);
    for (u64 i = 0; i < count; ++i)
        for (u32 p = 0; p < passes; ++p)
            ++counts[p * kRadixBuckets + ((a[i] >> (skipBits + p * kRadixBits)) & (kRadixBuckets - 1))];
    u32* from = a;
    u32* to = scratch.data();
    for (u32 p = 0; p < passes; ++p) {
        u32* start = counts.data() + u64(p) * kRadixBuckets;
        ScatterByDigit<kRadixBuckets>(from, to, count, start, 0, skipBits + p * kRadixBits);
        std::swap(from, to);
    }
    if (from != a) memcpy(a, from, count * sizeof(u32));
}

}  // namespace

// A share spans a small part of the synapse indices, so two 8-bit digits mostly do.
u32* SortSynapseShare(u32* a, u32* scratch, u64 count, u32 base, u32 span) {
    u32* from = a;
    u32* to = scratch;
    for (u32 shift = 0; shift < 32 && (span >> shift) != 0; shift += 8) {
        u32 start[256] = {};
        for (u64 i = 0; i < count; ++i) ++start[((from[i] - base) >> shift) & 255];
        ScatterByDigit<256>(from, to, count, start, base, shift);
        std::swap(from, to);
    }
    return from;
}

u8 SynapseBlockShift(u64 synapses) {
    const u32 bits = synapses > 1 ? 64 - u32(__builtin_clzll(synapses - 1)) : 0;
    return u8(bits > kRadixBits ? bits - kRadixBits : 0);
}

u8 ListBlockShift(u32 indexBits, u64 longest) {
    u32 blockBits = 4;
    while (blockBits < kRadixBits && (u64(2) << blockBits) < longest) ++blockBits;
    return u8(indexBits > blockBits ? indexBits - blockBits : 0);
}

void SortSynapseListBlocks(u32* a, u64 count, u32 shift, u32 bits) {
    // Below some 64 entries a comparison sort costs less than counting even 16 blocks.
    constexpr u64 kCountingMin = 64;
    const u32 blockBits = bits > shift ? bits - shift : 0;
    if (shift == 0 || count < kCountingMin || blockBits > kRadixBits) {
        SortSynapseBlocks(a, count, shift);
        return;
    }
    thread_local std::vector<u32> scratch;
    if (scratch.size() < count) scratch.resize(count);
    u32 start[kRadixBuckets];
    const u32 blocks = 1u << blockBits;
    memset(start, 0, blocks * sizeof(u32));
    for (u64 i = 0; i < count; ++i) ++start[(a[i] >> shift) & (blocks - 1)];
    u32 sum = 0;
    for (u32 b = 0; b < blocks; ++b) {
        const u32 c = start[b];
        start[b] = sum;
        sum += c;
    }
    u32* to = scratch.data();
    for (u64 i = 0; i < count; ++i) to[start[(a[i] >> shift) & (blocks - 1)]++] = a[i];
    memcpy(a, to, count * sizeof(u32));
}

void SortSynapseBlocks(u32* a, u64 count, u32 shift) {
    if (shift == 0 || count < kRadixSortMin) {
        SortSynapseIndices(a, count);
        return;
    }
    RadixSort(a, count, shift);
}

void SortSynapseIndices(u32* a, u64 count) {
    if (count < 2) return;
    if (count >= kRadixSortMin) {
        RadixSort(a, count);
        return;
    }
    // The smaller part is sorted first and the larger one kept on the stack, so 64 entries
    // cover any count.
    struct Range {
        u64 lo, hi;
    };
    Range stack[64];
    u32 depth = 0;
    u64 lo = 0, hi = count - 1;
    for (;;) {
        if (hi - lo < kSelectionSortLimit) {
            SelectionSort(a, lo, hi);
            if (depth == 0) return;
            --depth;
            lo = stack[depth].lo;
            hi = stack[depth].hi;
            continue;
        }
        // Median of three into a[lo] <= a[mid] <= a[hi]; the median becomes the pivot at hi - 1,
        // and a[lo], a[hi - 1] bound both scans.
        const u64 mid = lo + (hi - lo) / 2;
        if (a[mid] < a[lo]) std::swap(a[mid], a[lo]);
        if (a[hi] < a[lo]) std::swap(a[hi], a[lo]);
        if (a[hi] < a[mid]) std::swap(a[hi], a[mid]);
        std::swap(a[mid], a[hi - 1]);
        const u32 pivot = a[hi - 1];
        u64 i = lo, j = hi - 1;
        for (;;) {
            while (a[++i] < pivot) {
            }
            while (pivot < a[--j]) {
            }
            if (i >= j) break;
            std::swap(a[i], a[j]);
        }
        std::swap(a[i], a[hi - 1]);
        // Parts [lo, i - 1] and [i + 1, hi].
        if (i - lo < hi - i) {
            stack[depth++] = Range{i + 1, hi};
            hi = i - 1;
        } else {
            stack[depth++] = Range{lo, i - 1};
            lo = i + 1;
        }
    }
}
