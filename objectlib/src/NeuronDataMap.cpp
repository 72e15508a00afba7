#include "varnel/NeuronDataMap.h"

#include "numa.h"
#include "platform/Random.h"
#include "platform/SharedMemory.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

static_assert(sizeof(SNeuronRecord) == kMapNeuronRecordSize);
static_assert(sizeof(SCompartment) == kMapCompartmentSize);
static_assert(sizeof(SAxonTerminal) == kMapTerminalSize);

/// Where one mapped neuron's records lie in the map: the engine's own copy, so that a refresh
/// never relies on counts or offsets that a reader could have written into the shared memory.
struct SMappedNeuron {
    u32 index;              ///< global neuron index
    u32 compartmentCount;   ///< compartments copied
    u64 compartmentOffset;  ///< byte offset of its first compartment copy
    u64 terminalCount;      ///< axon terminals copied
    u64 terminalOffset;     ///< byte offset of its first terminal copy
};

struct alignas(16) SNeuronMapPrivate {
    SSimulationBlock* source = nullptr;          ///< creator: the block whose neurons are copied
    u8 creator = 0;                              ///< 1 engine side, 0 reader
    SNeuronMapHeader header{};                   ///< what GetHeader hands out
    SVarnelStatus status = StatusOk;             ///< result of creating or opening the map
    CVarnelEvent* eventObject = nullptr;         ///< the event this map owns
    std::unique_ptr<platform::SharedMemory> memory;  ///< the mapped object
    std::vector<SMappedNeuron> neurons;          ///< creator: layout of every mapped neuron
};

namespace {

[[noreturn]] void OutOfMemory() {
    fputs("malloc() error!\n", stderr);
    exit(-1);
}

void CopyName(char (&to)[256], const char* from) {
    to[0] = 0;
    if (from) snprintf(to, sizeof to, "%s", from);
}

void StoreOffset(SNeuronRecord* copy, size_t field, u64 offset) {
    memcpy(reinterpret_cast<u8*>(copy) + field, &offset, sizeof offset);
}

}  // namespace

void SMapNameGenerator::Start(const u32 values[8]) {
    for (int k = 0; k < 4; ++k) {
        z[k] = values[2 * k];
        w[k] = values[2 * k + 1];
    }
}

void SMapNameGenerator::Step(u32 out[4]) {
    for (int k = 0; k < 4; ++k) {
        z[k] = 18000u * (z[k] & 0xFFFFu) + (z[k] >> 16);
        w[k] = 30903u * (w[k] & 0xFFFFu) + (w[k] >> 16);
        out[k] = (z[k] << 16) + (w[k] & 0xFFFFu);
    }
}

CNeuronDataMap::CNeuronDataMap(u32 neuronCount, const u32* neuronIndices, u8 creator, SSimulationBlock* source,
                               const char* mapName, const char* eventName, u64 size, u64 id, u64 compartmentTotal,
                               u64 terminalTotal, void* baseAddress)
    : record(new (std::nothrow) SNeuronMapPrivate()) {
    if (!record) OutOfMemory();
    SNeuronMapHeader& h = record->header;
    h.mapping = -1;
    if (!neuronIndices) neuronCount = 0;
    h.neuronCount = neuronCount;
    if (neuronCount > 0) {
        h.neuronIndices = static_cast<u32*>(malloc(sizeof(u32) * size_t(neuronCount)));
        if (!h.neuronIndices) OutOfMemory();
        memcpy(h.neuronIndices, neuronIndices, sizeof(u32) * size_t(neuronCount));
    }
    record->creator = creator ? 1 : 0;

    if (record->creator) {
        record->source = source;
        u32 values[8] = {};
        platform::CryptoRandom(values, sizeof values);
        h.nameGenerator.Start(values);
        u32 out[4];
        h.nameGenerator.Step(out);
        snprintf(h.mapName, sizeof h.mapName, "BrenmoorMemMap%x%x%x%x", out[0], out[1], out[2], out[3]);
        h.nameGenerator.Step(out);
        snprintf(h.eventName, sizeof h.eventName, "BrenmoorMmapEvent%x%x%x%x", out[0], out[1], out[2], out[3]);
        h.nameGenerator.Step(out);
        h.id = u64(out[0]) | (u64(out[1]) << 32);
        record->eventObject = new (std::nothrow) CVarnelEvent(h.eventName, 0, 0);
        if (!record->eventObject) OutOfMemory();
        record->eventObject->AddRef();
        h.event = record->eventObject;
        record->status = CreateNeuronMapping();
    } else {
        CopyName(h.mapName, mapName);
        CopyName(h.eventName, eventName);
        record->eventObject = new (std::nothrow) CVarnelEvent(h.eventName, 0, 0);
        if (!record->eventObject) OutOfMemory();
        record->eventObject->AddRef();
        h.event = record->eventObject;
        h.size = size;
        h.id = id;
        h.compartmentTotal = compartmentTotal;
        h.terminalTotal = terminalTotal;
        OpenReader(baseAddress);
    }
}

void CNeuronDataMap::OpenReader(void* /*baseAddress*/) {
    SNeuronMapHeader& h = record->header;
    platform::SharedMemoryError error = platform::SharedMemoryError::Map;
    if (h.size <= kNeuronMapMaxSize) {
        record->memory = platform::SharedMemory::OpenReadOnly(h.mapName, h.size, &error);
    }
    if (error == platform::SharedMemoryError::Object) {
        LogMessage(LogFatal, LogLastError, "CNeuronDataMap: error while accessing shared memory!");
        record->status = StatusNotFound;
        return;
    }
    if (error == platform::SharedMemoryError::Map) {
        LogMessage(LogFatal, LogLastError, "CNeuronDataMap: shared memory mapping error");
        record->status = StatusBadMessage;
        return;
    }
    h.base = h.view = record->memory->Data();
    h.mapping = record->memory->Handle();
}

CNeuronDataMap::~CNeuronDataMap() {
    record->memory.reset();
    if (record->eventObject) {
        record->eventObject->Release();
        delete record->eventObject;
    }
    free(record->header.neuronIndices);
    delete record;
}

SVarnelStatus CNeuronDataMap::GetHeader(SNeuronMapHeader** out) {
    if (!out) return StatusInvalidArgument;
    *out = &record->header;
    return StatusOk;
}

SVarnelStatus CNeuronDataMap::Update() { return StatusOk; }

SVarnelStatus CNeuronDataMap::GetEvent(IVarnelEvent** out) {
    if (!out) return StatusInvalidArgument;
    *out = record->header.event;
    return StatusOk;
}

SVarnelStatus CNeuronDataMap::OpenStatus() const { return record->status; }

SVarnelStatus CNeuronDataMap::CreateNeuronMapping() {
    SNeuronMapHeader& h = record->header;
    if (!record->creator || !record->source) return StatusInvalidArgument;
    if (h.neuronCount == 0) return StatusEmptyMessage;
    const SSimulationBlock* block = record->source;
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
            ReportNeuronIndexOutOfBounds(block, index, LogError);
            return StatusInvalidArgument;
        }
        const SNeuronRecord* n = NeuronRecordFromIndex(block, index);
        layout[i].index = index;
        layout[i].compartmentCount = n->compartmentCount;
        layout[i].terminalCount = n->axonTerminalCount;
        compartments += n->compartmentCount;
        terminals += n->axonTerminalCount;
        total += kMapCompartmentSize * n->compartmentCount + kMapTerminalSize * u64(n->axonTerminalCount);
        if (total > kNeuronMapMaxSize) {
            LogMessage(LogError, 0, "CNeuronDataMap::CreateNeuronMapping() a map of these neurons exceeds %llu bytes!",
                       static_cast<unsigned long long>(kNeuronMapMaxSize));
            return StatusInvalidArgument;
        }
    }
    u64 compartmentAt = kMapNeuronRecordSize * u64(h.neuronCount);
    u64 terminalAt = compartmentAt + kMapCompartmentSize * compartments;
    for (SMappedNeuron& m : layout) {
        m.compartmentOffset = compartmentAt;
        m.terminalOffset = terminalAt;
        compartmentAt += kMapCompartmentSize * m.compartmentCount;
        terminalAt += kMapTerminalSize * m.terminalCount;
    }

    platform::SharedMemoryError error;
    std::unique_ptr<platform::SharedMemory> memory = platform::SharedMemory::Create(h.mapName, total, &error);
    if (!memory) {
        // A client's request must not end the simulation: report and refuse.
        if (error == platform::SharedMemoryError::Object) {
            LogMessage(LogError, LogLastError, "CNeuronDataMap::CreateNeuronMapping() error while creating memory map!\n");
        } else {
            LogMessage(LogError, LogLastError, "CNeuronDataMap::CreateNeuronMapping() memory allocation error!");
        }
        return StatusOutOfMemory;
    }

    u8* base = static_cast<u8*>(memory->Data());
    for (u32 i = 0; i < h.neuronCount; ++i) {
        const SMappedNeuron& m = layout[i];
        const SNeuronRecord* live = NeuronRecordFromIndex(block, m.index);
        auto* copy = reinterpret_cast<SNeuronRecord*>(base + kMapNeuronRecordSize * i);
        memcpy(copy, live, sizeof *copy);
        StoreOffset(copy, offsetof(SNeuronRecord, compartments), m.compartmentOffset);
        StoreOffset(copy, offsetof(SNeuronRecord, axonTerminals), m.terminalOffset);
        if (m.compartmentCount) {
            auto* c = reinterpret_cast<SCompartment*>(base + m.compartmentOffset);
            memcpy(c, live->compartments, kMapCompartmentSize * m.compartmentCount);
            // The engine's synapse storage address means nothing to a reader: do not hand it out.
            for (u32 k = 0; k < m.compartmentCount; ++k) c[k].synapseState = nullptr;
        }
        if (m.terminalCount) memcpy(base + m.terminalOffset, live->axonTerminals, kMapTerminalSize * m.terminalCount);
    }

    record->neurons = std::move(layout);
    record->memory = std::move(memory);
    h.base = h.view = base;
    h.size = total;
    h.compartmentTotal = compartments;
    h.terminalTotal = terminals;
    h.mapping = record->memory->Handle();
    return StatusOk;
}

SVarnelStatus CNeuronDataMap::Refresh() {
    if (!record->creator || !record->memory) return StatusInvalidArgument;
    const SSimulationBlock* block = record->source;
    u8* base = static_cast<u8*>(record->memory->Data());
    for (size_t i = 0; i < record->neurons.size(); ++i) {
        const SMappedNeuron& m = record->neurons[i];
        const SNeuronRecord* live = NeuronRecordFromIndex(block, m.index);
        auto* copy = reinterpret_cast<SNeuronRecord*>(base + kMapNeuronRecordSize * i);
        copy->spikeCount = live->spikeCount;
        u8* c = base + m.compartmentOffset;
        for (u32 k = 0; k < m.compartmentCount; ++k, c += kMapCompartmentSize) {
            memcpy(c + kCompartmentStateOffset, reinterpret_cast<const u8*>(&live->compartments[k]) + kCompartmentStateOffset,
                   kCompartmentStateBytes);
        }
    }
    if (record->header.event) record->header.event->Set();
    return StatusOk;
}

SVarnelStatus CreateEngineNeuronDataMap(SSimulationBlock* block, u32 count, const u32* indices, CNeuronDataMap** out) {
    if (!out) return StatusInvalidArgument;
    auto* map = new (std::nothrow) CNeuronDataMap(count, indices, 1, block, nullptr, nullptr, 0, 0, 0, 0, nullptr);
    if (!map) return StatusOutOfMemory;
    const SVarnelStatus status = map->OpenStatus();
    if (status != StatusOk) {
        delete map;
        return status;
    }
    map->AddRef();
    *out = map;
    return StatusOk;
}

const void* NeuronMapAt(const SNeuronMapHeader* header, u64 offset, u64 length) {
    if (!header || !header->base) return nullptr;
    if (offset > header->size || length > header->size - offset) return nullptr;
    return static_cast<const u8*>(header->base) + offset;
}
