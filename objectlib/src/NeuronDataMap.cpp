/*
 * Holds one end of a shared memory map of neuron data, with the event that goes with it. The
 * creator's end draws random names and a key in its constructor and gets its memory later, through
 * CreateSharedMemory; the reader's end is given names, key and size and opens the memory at once.
 * Both keep their state in one private record whose header is handed out to callers. NeuronMapAt
 * turns offsets into pointers within the mapped size.
 */
#include "varnel/NeuronDataMap.h"

#include "platform/Event.h"
#include "platform/Random.h"
#include "platform/SharedMemory.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"
#include "varnel/VarnelMemory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

struct alignas(16) SNeuronMapPrivate {
    u8 creator = 0;                              ///< 1 engine side, 0 reader
    SNeuronMapHeader header{};                   ///< what GetHeader hands out
    SVarnelStatus status = StatusOk;             ///< result of creating or opening the map
    CVarnelEvent* eventObject = nullptr;         ///< the event this map owns
    std::unique_ptr<platform::SharedMemory> memory;  ///< the mapped object
    std::atomic<bool> namesRemoved{false};       ///< creator: RemoveNames has run
};

namespace {

[[noreturn]] void OutOfMemory() {
    MallocErrorExit();
}

void CopyName(char (&to)[256], const char* from) {
    to[0] = 0;
    if (from) snprintf(to, sizeof to, "%s", from);
}

}  // namespace

void SMapNameGenerator::Start(const u32 values[8]) {
    for (int k = 0; k < 4; ++k) {
        z[k] = values[2 * k];
        w[k] = values[2 * k + 1];
    }
}

// Each of the four lanes runs two multiply-with-carry generators: the low 16 bits are multiplied
// and the high 16 bits, the carry of the last step, are added. With z = 0x00010002 and w = 1, z
// becomes 18000 * 2 + 1 = 36001 (0x8CA1), w becomes 30903 (0x78B7), and the output is 0x8CA178B7.
void SMapNameGenerator::Step(u32 out[4]) {
    for (int k = 0; k < 4; ++k) {
        z[k] = 18000u * (z[k] & 0xFFFFu) + (z[k] >> 16);
        w[k] = 30903u * (w[k] & 0xFFFFu) + (w[k] >> 16);
        out[k] = (z[k] << 16) + (w[k] & 0xFFFFu);
    }
}

CNeuronDataMap::CNeuronDataMap(u32 neuronCount, const u32* neuronIndices, u8 creator, const char* mapName,
                               const char* eventName, u64 size, u64 id, u64 compartmentTotal, u64 terminalTotal,
                               void* baseAddress)
    : record(new (std::nothrow) SNeuronMapPrivate()) {
    if (!record) OutOfMemory();
    SNeuronMapHeader& h = record->header;
    // -1 means that no memory is mapped; FreeSharedMemory goes back to it.
    h.mapping = -1;
    // Without an index array the count is 0, so the header does not promise indices that are not
    // there.
    if (!neuronIndices) neuronCount = 0;
    h.neuronCount = neuronCount;
    if (neuronCount > 0) {
        h.neuronIndices = static_cast<u32*>(malloc(sizeof(u32) * size_t(neuronCount)));
        if (!h.neuronIndices) OutOfMemory();
        memcpy(h.neuronIndices, neuronIndices, sizeof(u32) * size_t(neuronCount));
    }
    record->creator = creator ? 1 : 0;

    if (record->creator) {
        u32 values[8] = {};
        platform::CryptoRandom(values, sizeof values);
        h.nameGenerator.Start(values);
        u32 out[4];
        h.nameGenerator.Step(out);
        snprintf(h.mapName, sizeof h.mapName, "BrenmoorMemMap%x%x%x%x", out[0], out[1], out[2], out[3]);
        h.nameGenerator.Step(out);
        snprintf(h.eventName, sizeof h.eventName, "BrenmoorMmapEvent%x%x%x%x", out[0], out[1], out[2], out[3]);
        // The key is no further output of the names' generator: whoever lists the names could
        // work that out and give another peer's map back. It is drawn on its own, never 0.
        for (int tries = 0; h.id == 0 && tries < 16; ++tries) platform::CryptoRandom(&h.id, sizeof h.id);
        if (h.id == 0) h.id = (u64(out[2]) << 32 | out[3]) | 1;  // a source that gives nothing (never seen)
        record->eventObject = new (std::nothrow) CVarnelEvent(h.eventName, 0, 0);
        if (!record->eventObject) OutOfMemory();
        record->eventObject->AddRef();
        h.event = record->eventObject;
        record->status = StatusInvalidArgument;  // until the engine's map has made its copies
    } else {
        CopyName(h.mapName, mapName);
        CopyName(h.eventName, eventName);
        record->eventObject = new (std::nothrow) CVarnelEvent(h.eventName, 0, 0);
        if (!record->eventObject) OutOfMemory();
        // The map's own reference, given back in the destructor.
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
    // Starts as Map so that a size above the limit, for which nothing is opened, ends as a mapping
    // error below. An open that succeeds has to overwrite it.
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

// The event is deleted here and the record goes with it, so pointers got from GetEvent or
// GetHeader end with the map.
CNeuronDataMap::~CNeuronDataMap() {
    record->memory.reset();
    if (record->eventObject) {
        record->eventObject->Release();
        delete record->eventObject;
    }
    free(record->header.neuronIndices);
    delete record;
}

// Hands out the map's own header, not a copy: what a caller writes there changes the map.
SVarnelStatus CNeuronDataMap::GetHeader(SNeuronMapHeader** out) {
    if (!out) return StatusInvalidArgument;
    *out = &record->header;
    return StatusOk;
}

SVarnelStatus CNeuronDataMap::Update() { return StatusOk; }

// No reference is added here for the caller; the map goes on owning the event.
SVarnelStatus CNeuronDataMap::GetEvent(IVarnelEvent** out) {
    if (!out) return StatusInvalidArgument;
    *out = record->header.event;
    return StatusOk;
}

SVarnelStatus CNeuronDataMap::OpenStatus() const { return record->status; }

void CNeuronDataMap::RemoveNames() {
    // The exchange lets one caller through, even when several threads arrive together; a reader's
    // end leaves the names alone.
    if (!record->creator || record->namesRemoved.exchange(true)) return;
    if (record->memory) record->memory->RemoveName();
    if (record->eventObject && record->eventObject->Handle()) record->eventObject->Handle()->RemoveName();
}

bool CNeuronDataMap::NamesRemoved() const { return record->namesRemoved.load(); }

SVarnelStatus CNeuronDataMap::CreateNeuronMapping() { return StatusInvalidArgument; }

SVarnelStatus CNeuronDataMap::CreateSharedMemory(u64 bytes) {
    SNeuronMapHeader& h = record->header;
    // One memory object at a time: a second request is refused until FreeSharedMemory has dropped
    // the first.
    if (!record->creator || record->memory) return StatusInvalidArgument;
    platform::SharedMemoryError error;
    std::unique_ptr<platform::SharedMemory> memory = platform::SharedMemory::Create(h.mapName, bytes, &error);
    if (!memory) {
        // A client's request must not end the simulation: report and refuse.
        if (error == platform::SharedMemoryError::Object) {
            LogMessage(LogError, LogLastError, "CNeuronDataMap::CreateNeuronMapping() error while creating memory map!\n");
        } else {
            LogMessage(LogError, LogLastError, "CNeuronDataMap::CreateNeuronMapping() memory allocation error!");
        }
        return StatusOutOfMemory;
    }
    // The header is filled in only after success, so a failed creation leaves it without a view.
    // The open status is not touched here; SetOpenStatus changes it.
    record->memory = std::move(memory);
    h.base = h.view = record->memory->Data();
    h.size = bytes;
    h.mapping = record->memory->Handle();
    return StatusOk;
}

void CNeuronDataMap::SetOpenStatus(SVarnelStatus status) { record->status = status; }

void CNeuronDataMap::FreeSharedMemory() {
    if (!record->creator) return;
    // Must come before the reset, because RemoveNames reaches the memory's name through the memory
    // object.
    RemoveNames();
    record->memory.reset();
    // A null base makes NeuronMapAt return null instead of a pointer into memory that is gone.
    record->header.base = record->header.view = nullptr;
    record->header.mapping = -1;
}


SNeuronMapHeader& CNeuronDataMap::Header() { return record->header; }

const void* NeuronMapAt(const SNeuronMapHeader* header, u64 offset, u64 length) {
    if (!header || !header->base) return nullptr;
    // Compared by subtraction, since offset + length could wrap around. With size 100 and offset
    // 90, a length of 10 passes and 20 is refused; offset 100 with length 0 passes and gives the
    // end of the map.
    if (offset > header->size || length > header->size - offset) return nullptr;
    return static_cast<const u8*>(header->base) + offset;
}
