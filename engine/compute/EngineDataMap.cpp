/*
 * Copies the records of listed neurons into shared memory and keeps the changing parts up to date.
 * The constructor runs CreateNeuronMapping, which checks the list, adds up the sizes, lays out the
 * block and fills it: neuron records first, then all compartments, then all terminals. The layout
 * is kept in `neurons` only on success, so an empty vector means there are no copies, and Refresh
 * relies on both. CreateEngineNeuronDataMap hands out opened maps only; one given to ChargeTo
 * counts on its account until the destructor runs.
 */
#include "compute/EngineDataMap.h"

#include "NeuronIndex.h"
#include "platform/Clock.h"
#include "varnel/LogRateLimit.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cstring>
#include <new>

// The layout below is computed with the kMap sizes but read and written through these structs, so
// a record that changes size must stop the build.
static_assert(sizeof(SNeuronRecord) == kMapNeuronRecordSize);
static_assert(sizeof(SCompartment) == kMapCompartmentSize);
static_assert(sizeof(SAxonTerminal) == kMapTerminalSize);

namespace {

// Overwrites a pointer member of a copied record with a byte offset from the map's base; `field`
// is the member's position within the record.
void StoreOffset(SNeuronRecord* copy, size_t field, u64 offset) {
    memcpy(reinterpret_cast<u8*>(copy) + field, &offset, sizeof offset);
}

}  // namespace

// lastAsked can start from createdAt because the class declares createdAt first.
CEngineNeuronDataMap::CEngineNeuronDataMap(SSimulationBlock* block, u32 neuronCount, const u32* neuronIndices,
                                           u64 budget, CLogRateLimit* refusalLog)
    : CNeuronDataMap(neuronCount, neuronIndices, 1, nullptr, nullptr, 0, 0, 0, 0, nullptr),
      source(block),
      byteBudget(budget),
      createdAt(platform::MonotonicNanos()),
      lastAsked(createdAt),
      refusals(refusalLog) {
    // A constructor returns nothing, so the result is stored for OpenStatus.
    SetOpenStatus(CreateNeuronMapping());
}

CEngineNeuronDataMap::~CEngineNeuronDataMap() {
    // Read before the memory is freed, so the subtraction below does not depend on what
    // FreeSharedMemory leaves in the header.
    const u64 bytes = Header().size;
    FreeSharedMemory();
    if (account) {
        account->bytes.fetch_sub(bytes, std::memory_order_acq_rel);
        account->maps.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void CEngineNeuronDataMap::ChargeTo(const std::shared_ptr<SNeuronMapAccount>& to) {
    // A second call, a null account or a map that failed to open changes nothing, so the
    // destructor takes off exactly what was added once.
    if (account || !to || OpenStatus() != StatusOk) return;
    account = to;
    account->maps.fetch_add(1, std::memory_order_acq_rel);
    account->bytes.fetch_add(Header().size, std::memory_order_acq_rel);
}

SVarnelStatus CEngineNeuronDataMap::CreateNeuronMapping() {
    SNeuronMapHeader& h = Header();
    const SSimulationBlock* block = source;
    // A filled layout means the map was already made; it is not made twice.
    if (!block || !neurons.empty()) return StatusInvalidArgument;
    if (h.neuronCount == 0) return StatusEmptyMessage;
    // Zero or one node needs the single pool, more nodes need the pool bounds; this is settled
    // before any index is looked up.
    if (block->nodeCount < 2 ? !block->singleNeuronPool : !block->nodePoolBounds) {
        LogMessage(LogError, 0, "CNeuronDataMap::CreateNeuronMapping() no network to map.");
        return StatusInvalidArgument;
    }

    // Sizes first. The list comes from a remote client: a bad index is refused here rather
    // than ending the engine in the lookup, and the size is summed in 64 bits against a cap.
    std::vector<SMappedNeuron> layout(h.neuronCount);
    u64 compartments = 0, terminals = 0;
    u64 total = kMapNeuronRecordSize * u64(h.neuronCount);
    for (u32 i = 0; i < h.neuronCount; ++i) {
        const u32 index = h.neuronIndices[i];
        if (!NeuronIndexValid(block, index)) {
            if (!refusals || refusals->Admit()) ReportNeuronIndexOutOfBounds(block, index, LogError);
            return StatusInvalidArgument;
        }
        const SNeuronRecord* n = NeuronRecordFromIndex(block, index);
        layout[i].index = index;
        layout[i].compartmentCount = n->compartmentCount;
        layout[i].terminalCount = n->axonTerminalCount;
        compartments += n->compartmentCount;
        terminals += n->axonTerminalCount;
        total += kMapCompartmentSize * n->compartmentCount + kMapTerminalSize * u64(n->axonTerminalCount);
        // Tested after each neuron, so the running sum never goes more than one neuron past the
        // cap.
        if (total > kNeuronMapMaxSize) {
            if (!refusals || refusals->Admit())
                LogMessage(LogError, 0, "CNeuronDataMap::CreateNeuronMapping() a map of these neurons exceeds %llu bytes!",
                       static_cast<unsigned long long>(kNeuronMapMaxSize));
            return StatusInvalidArgument;
        }
    }
    // A neuron listed twice would be copied and refreshed twice for nothing: the list is a set.
    std::vector<u32> sorted(h.neuronIndices, h.neuronIndices + h.neuronCount);
    // Only the copy is sorted, since record positions follow the caller's order. Indices 7, 3, 7
    // become 3, 7, 7, and the first 7 is reported.
    std::sort(sorted.begin(), sorted.end());
    const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
    if (twice != sorted.end()) {
        if (!refusals || refusals->Admit())
            LogMessage(LogWarning, 0, "CNeuronDataMap::CreateNeuronMapping() neuron %u is listed more than once!", *twice);
        return StatusInvalidArgument;
    }
    // A map that fits the budget exactly is accepted. The status differs from that of a bad list,
    // so a caller can tell them apart.
    if (total > byteBudget) {
        if (!refusals || refusals->Admit())
            LogMessage(LogWarning, 0,
                   "CNeuronDataMap::CreateNeuronMapping() a map of these neurons takes %llu bytes, more than the %llu "
                   "bytes left of the neuron maps' memory (MaxNeuronMapMemoryMB)!",
                   static_cast<unsigned long long>(total), static_cast<unsigned long long>(byteBudget));
        return StatusOutOfMemory;
    }
    // With record sizes R, C and T, two neurons of 2 and 3 compartments and 5 and 1 terminals get
    // compartments at 2R and 2R + 2C, terminals at 2R + 5C and 2R + 5C + 5T.
    u64 compartmentAt = kMapNeuronRecordSize * u64(h.neuronCount);
    u64 terminalAt = compartmentAt + kMapCompartmentSize * compartments;
    for (SMappedNeuron& m : layout) {
        m.compartmentOffset = compartmentAt;
        m.terminalOffset = terminalAt;
        compartmentAt += kMapCompartmentSize * m.compartmentCount;
        terminalAt += kMapTerminalSize * m.terminalCount;
    }

    const SVarnelStatus made = CreateSharedMemory(total);
    if (made != StatusOk) return made;

    u8* base = static_cast<u8*>(h.base);
    for (u32 i = 0; i < h.neuronCount; ++i) {
        const SMappedNeuron& m = layout[i];
        const SNeuronRecord* live = NeuronRecordFromIndex(block, m.index);
        auto* copy = reinterpret_cast<SNeuronRecord*>(base + kMapNeuronRecordSize * i);
        // The whole record is copied first, engine pointers included; the next two stores replace
        // them with offsets.
        memcpy(copy, live, sizeof *copy);
        StoreOffset(copy, offsetof(SNeuronRecord, compartments), m.compartmentOffset);
        StoreOffset(copy, offsetof(SNeuronRecord, axonTerminals), m.terminalOffset);
        if (m.compartmentCount) {
            auto* c = reinterpret_cast<SCompartment*>(base + m.compartmentOffset);
            memcpy(c, live->compartments, kMapCompartmentSize * m.compartmentCount);
            // The engine's synapse storage address means nothing to a reader: do not hand it out.
            for (u32 k = 0; k < m.compartmentCount; ++k) c[k].synapseState = nullptr;
        }
        // Terminals are copied only here; Refresh leaves them alone.
        if (m.terminalCount) memcpy(base + m.terminalOffset, live->axonTerminals, kMapTerminalSize * m.terminalCount);
    }

    neurons = std::move(layout);
    h.compartmentTotal = compartments;
    h.terminalTotal = terminals;
    return StatusOk;
}

// Entry i of the layout belongs to record i of the map, in the order of the caller's list.
SVarnelStatus CEngineNeuronDataMap::Refresh() {
    if (neurons.empty()) return StatusInvalidArgument;
    const SSimulationBlock* block = source;
    SNeuronMapHeader& h = Header();
    u8* base = static_cast<u8*>(h.base);
    for (size_t i = 0; i < neurons.size(); ++i) {
        const SMappedNeuron& m = neurons[i];
        const SNeuronRecord* live = NeuronRecordFromIndex(block, m.index);
        auto* copy = reinterpret_cast<SNeuronRecord*>(base + kMapNeuronRecordSize * i);
        copy->spikeCount = live->spikeCount;
        u8* c = base + m.compartmentOffset;
        for (u32 k = 0; k < m.compartmentCount; ++k, c += kMapCompartmentSize) {
            // Bytes outside this span keep the values of the first copy.
            memcpy(c + kCompartmentStateOffset, reinterpret_cast<const u8*>(&live->compartments[k]) + kCompartmentStateOffset,
                   kCompartmentStateBytes);
        }
    }
    // Signalled last, so a reader woken by it finds this pass's copies finished.
    if (h.event) h.event->Set();
    return StatusOk;
}

SVarnelStatus CreateEngineNeuronDataMap(SSimulationBlock* block, u32 count, const u32* indices,
                                        CEngineNeuronDataMap** out, u64 byteBudget, CLogRateLimit* refusals) {
    if (!out) return StatusInvalidArgument;
    auto* map = new (std::nothrow) CEngineNeuronDataMap(block, count, indices, byteBudget, refusals);
    if (!map) return StatusOutOfMemory;
    const SVarnelStatus status = map->OpenStatus();
    if (status != StatusOk) {
        // No reference has been taken yet, so the map is deleted directly; *out stays untouched.
        delete map;
        return status;
    }
    // This is the caller's reference, to be given back through ReleaseEngineNeuronDataMap.
    map->AddRef();
    *out = map;
    return StatusOk;
}

void ReleaseEngineNeuronDataMap(CEngineNeuronDataMap* map) {
    // A null map is ignored; otherwise the map is destroyed when the count reaches 0.
    if (map && map->Release() == 0) delete map;
}
