#pragma once
// A live view of selected neurons for another process on the same machine: the engine copies
// the neurons' records, their compartments and their axon terminals into named shared memory
// and refreshes the copy at the end of a step when a client asks, signalling a named event.
//
// Shared memory, in this order: one 96-byte neuron record per mapped neuron (in list order);
// the 96-byte compartment records of the first neuron, then of the second, ...; the 8-byte
// axon-terminal records of the first neuron, then of the second, .... In each copied neuron
// record the `compartments` and `axonTerminals` fields hold byte offsets from the start of the
// map (not addresses), so a reader may map it anywhere (the system resolves them with NeuronMapAt).
#include "varnel/VarnelObject.h"

#include <memory>

class IVarnelEvent;

/// Four parallel multiply-with-carry streams (multipliers 18000 and 30903) that name the maps.
struct SMapNameGenerator {
    u32 z[4];  ///< first state word of each stream
    u32 w[4];  ///< second state word of each stream

#ifndef VARNEL_INSTALLED_HEADER
    /// z from values 0, 2, 4, 6 and w from values 1, 3, 5, 7.
    void Start(const u32 values[8]);
    /// One step of all four streams: out[k] = (z[k] << 16) + (w[k] & 0xFFFF).
    void Step(u32 out[4]);
#endif  // VARNEL_INSTALLED_HEADER
};

/// What a map object knows of its map. Process-local: never in the shared memory.
struct SNeuronMapHeader {
    u64 id;                      ///< the map's identifier (first field: the API sends it)
    u32 neuronCount;             ///< neurons in the map
    u32* neuronIndices;          ///< the map's own copy of the index list, in request order
    u64 compartmentTotal;        ///< compartments of all mapped neurons
    u64 terminalTotal;           ///< axon terminals of all mapped neurons
    void* base;                  ///< the shared memory in this process (null when there is none)
    u64 size;                    ///< bytes of shared memory
    void* view;                  ///< the same address as base
    SMapNameGenerator nameGenerator;  ///< creator: the generator the names came from
    i64 mapping;                 ///< descriptor of the shared-memory object, -1 when none
    IVarnelEvent* event;         ///< the update event (null when it could not be made)
    char mapName[256];           ///< name of the shared-memory object
    char eventName[256];         ///< name of the update event
};

class INeuronDataMap : public IVarnelObject {
public:
#ifndef VARNEL_INSTALLED_HEADER
    static const IVarnelGuid& Iid() { return IID_INeuronDataMap; }
#endif  // VARNEL_INSTALLED_HEADER
    /// Points *out at the header: 0, or 1 when out is null.
    virtual SVarnelStatus GetHeader(SNeuronMapHeader** out) = 0;
    /// 0; refreshing is the engine's job at the end of a step.
    virtual SVarnelStatus Update() = 0;
    /// The update event without an added reference: 0, or 1 when out is null.
    virtual SVarnelStatus GetEvent(IVarnelEvent** out) = 0;

protected:
    ~INeuronDataMap() = default;
};

/// Largest map the engine makes.
inline constexpr u64 kNeuronMapMaxSize = u64(4) << 30;
/// Bytes of one neuron, compartment and terminal record in the map: the engine's own record
/// layouts (which the engine checks against these).
inline constexpr u64 kMapNeuronRecordSize = 96;
inline constexpr u64 kMapCompartmentSize = 96;
inline constexpr u64 kMapTerminalSize = 8;

#ifndef VARNEL_INSTALLED_HEADER
struct SNeuronMapPrivate;

class CNeuronDataMap : public VarnelImpl<INeuronDataMap> {
public:
    /// creator 1 (the engine): a new map of the listed neurons with fresh names and
    /// id and its event (the id is the map's key: drawn on its own from the system's random
    /// source, so that it cannot be worked out from the names, which every local user can list); the names, size, totals and address are not read. The copies are the
    /// engine's to make: its map class (which knows the neuron records) runs CreateNeuronMapping
    /// once constructed. creator 0 (a reader): opens the named map of `size` bytes read-only and
    /// the named event. `baseAddress` is not used: a map is never placed at an address another
    /// process chose. OpenStatus tells whether the map exists.
    CNeuronDataMap(u32 neuronCount, const u32* neuronIndices, u8 creator, const char* mapName, const char* eventName,
                   u64 size, u64 id, u64 compartmentTotal, u64 terminalTotal, void* baseAddress);
    CNeuronDataMap(const CNeuronDataMap&) = delete;
    CNeuronDataMap& operator=(const CNeuronDataMap&) = delete;
    /// Unmaps the memory, removes the creator's names (when still there), releases and destroys
    /// the event.
    ~CNeuronDataMap() override;

    SVarnelStatus GetHeader(SNeuronMapHeader** out) override;
    SVarnelStatus Update() override;
    SVarnelStatus GetEvent(IVarnelEvent** out) override;

    /// Creator: sizes, creates and fills the shared memory from the neurons' records. The object
    /// library knows no records (nor where they are): here 1 (a map of the engine's class, which
    /// holds the network it copies, does the work).
    virtual SVarnelStatus CreateNeuronMapping();

    /// The result of creating (creator) or opening (reader) the map.
    SVarnelStatus OpenStatus() const;

    /// Creator: removes the names of the shared memory and of the event, so that nothing of the
    /// map outlives the engine, however it ends; the map stays usable here and in every reader
    /// that opened it, but no new reader can open it. Once the engine has made the map and its
    /// peer has had the chance to open it. Nothing for a reader or when done before.
    void RemoveNames();
    /// Whether RemoveNames has run.
    bool NamesRemoved() const;

protected:
    /// Creator: makes the named shared memory of `bytes` bytes, zero-filled, and points the
    /// header at it (base, view, size, mapping). 256 (logged, not fatal: a request must not end
    /// the engine) when it cannot be made; nothing exists then.
    SVarnelStatus CreateSharedMemory(u64 bytes);
    /// Records the result of creating the map (what OpenStatus answers).
    void SetOpenStatus(SVarnelStatus status);
    /// Creator: unmaps the shared memory and removes its names now (the destructor would too).
    void FreeSharedMemory();
    /// The header this map hands out.
    SNeuronMapHeader& Header();

private:
    void OpenReader(void* baseAddress);
    SNeuronMapPrivate* record;  ///< never null after construction
};

/// The map's bytes [offset, offset + length), or null when they are not all inside the map.
const void* NeuronMapAt(const SNeuronMapHeader* header, u64 offset, u64 length);
#endif  // VARNEL_INSTALLED_HEADER
