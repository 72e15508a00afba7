#pragma once
// The three interfaces that tie compute engines to the rest of the engine, and the records that
// cross them: IComputeNode (an engine that simulates neurons: the built-in CPU node or a plug-in
// module), IComputeMgr (the compute manager as nodes see it) and ISimulation (the simulation as
// nodes see it).
//
// A plug-in is a separate shared library built against this header alone (plus the object
// library's headers): the operations are declared in their fixed slot order and the records have
// fixed widths and offsets, so nothing here may be reordered. Reserved slots keep their place.
// The interfaces have no virtual destructor (objects are destroyed by their owners through their
// own class), so every slot number below is also the position in the virtual table.
#include "varnel/NeuronDataMap.h"
#include "varnel/ThreadBarrier.h"
#include "varnel/VarnelObject.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

class IComputeNode;
class IComputeMgr;
struct SExternalSource;

/// The exported entry of a compute-node module: a new node for `iid` in `*out`. 0 on success,
/// 1 for a null `out`, 3 when `iid` is not the module's node id, 256 when it cannot be allocated.
using ComputeNodeFactoryFn = SVarnelStatus (*)(const IVarnelGuid* iid, void** out);

/// Name of that export.
inline constexpr const char* kComputeNodeFactoryName = "ComputeNodeFactory";

/// Called at every barrier crossing by the serial end of the step (phase 0 or 1, the participant
/// index of the last arriver, the context given at registration).
using ComputeNodeCallback = void (*)(u32 phase, u32 participantIndex, void* context);

/// One discovered compute node, in discovery order, inside the manager. Handed to plug-ins as an
/// array through Initialize, so its layout is fixed.
struct SComputeNodeEntry {
    void* module;                   ///< the plug-in module's handle; null for the built-in CPU node
    ComputeNodeFactoryFn factory;   ///< the plug-in's factory; null for the CPU node
    IComputeNode* node;             ///< the node, held with one reference
    IVarnelGuid* id;                ///< the node's id (the engine id of the system configuration)
    u64 capacity;                   ///< capacity the node reported, 0 when it reports none
    u32 firstNeuron;                ///< first neuron index of this entry
    u32 endNeuron;                  ///< end of this entry's range (exclusive)
    u32 threadCount;                ///< compute threads the node announced (GetDeviceCount)
    u32 threadIndexCount;           ///< entries of threadIndices in use
    u32* threadIndices;             ///< barrier participant indices of the node's threads (malloc)
    u32 threadIndexCapacity;        ///< entries threadIndices has room for
    u32 reserved0;                  ///< zero
    ComputeNodeCallback nodeCallback;  ///< per-crossing callback, null when none
    void* callbackContext;          ///< handed back to nodeCallback
    u8 initialised;                 ///< 1 once the node accepted initialisation
    u8 attachMode;                  ///< 1: the built-in CPU node (AttachToManager); 0: a plug-in (Initialize)
    u8 reserved1[6];                ///< zero
};
static_assert(offsetof(SComputeNodeEntry, module) == 0);
static_assert(offsetof(SComputeNodeEntry, factory) == 8);
static_assert(offsetof(SComputeNodeEntry, node) == 16);
static_assert(offsetof(SComputeNodeEntry, id) == 24);
static_assert(offsetof(SComputeNodeEntry, capacity) == 32);
static_assert(offsetof(SComputeNodeEntry, firstNeuron) == 40);
static_assert(offsetof(SComputeNodeEntry, endNeuron) == 44);
static_assert(offsetof(SComputeNodeEntry, threadCount) == 48);
static_assert(offsetof(SComputeNodeEntry, threadIndexCount) == 52);
static_assert(offsetof(SComputeNodeEntry, threadIndices) == 56);
static_assert(offsetof(SComputeNodeEntry, threadIndexCapacity) == 64);
static_assert(offsetof(SComputeNodeEntry, nodeCallback) == 72);
static_assert(offsetof(SComputeNodeEntry, callbackContext) == 80);
static_assert(offsetof(SComputeNodeEntry, initialised) == 88);
static_assert(offsetof(SComputeNodeEntry, attachMode) == 89);
static_assert(sizeof(SComputeNodeEntry) == 96);

/// Appends a participant index to an entry's list; false when the list cannot grow.
inline bool AppendThreadIndex(SComputeNodeEntry* entry, u32 participantIndex) {
    if (entry->threadIndexCount == entry->threadIndexCapacity) {
        const u32 capacity = entry->threadIndexCapacity ? entry->threadIndexCapacity * 2 : 16;
        void* grown = realloc(entry->threadIndices, sizeof(u32) * capacity);
        if (!grown) return false;
        entry->threadIndices = static_cast<u32*>(grown);
        entry->threadIndexCapacity = capacity;
    }
    entry->threadIndices[entry->threadIndexCount++] = participantIndex;
    return true;
}

/// Empties an entry's participant list and frees it.
inline void ClearThreadIndices(SComputeNodeEntry* entry) {
    free(entry->threadIndices);
    entry->threadIndices = nullptr;
    entry->threadIndexCount = 0;
    entry->threadIndexCapacity = 0;
}

/// Argument of SetNeuronRange and GetNeuronRange. Bytes 0-31 are not read by the nodes of this
/// system; nodes use the low 32 bits of the two range fields.
struct SNodeRange {
    u8 reserved0[32];   ///< not read
    u64 firstNeuron;    ///< first neuron index of the node
    u64 endNeuron;      ///< end of the node's range (exclusive)
    u8 reserved1[24];   ///< not read
};
static_assert(offsetof(SNodeRange, firstNeuron) == 32);
static_assert(offsetof(SNodeRange, endNeuron) == 40);
static_assert(sizeof(SNodeRange) == 72);
/// Smallest buffer GetNeuronRange accepts.
inline constexpr u64 kNodeRangeSize = 72;

/// Argument of the two submit operations of IComputeNode.
struct SSpikeList {
    const u32* indices;  ///< neuron or retina-cell indices
    u32 count;           ///< entries of indices
    u32 reserved;        ///< zero
};
static_assert(offsetof(SSpikeList, indices) == 0);
static_assert(offsetof(SSpikeList, count) == 8);
static_assert(sizeof(SSpikeList) == 16);

/// One partition (device) of a node, filled by GetPartitions; nodes write only the two fields.
struct SNodePartition {
    u8 reserved[12];   ///< not written
    u32 firstNeuron;   ///< first neuron of the partition
    u32 neuronCount;   ///< neurons of the partition
};
static_assert(offsetof(SNodePartition, firstNeuron) == 12);
static_assert(offsetof(SNodePartition, neuronCount) == 16);
static_assert(sizeof(SNodePartition) == 20);

/// What a node tells of its device, filled by GetNodeInfo.
struct SComputeNodeInfo {
    char deviceName[256];   ///< zero-terminated ASCII
    u32 processingCores;    ///< cores per multiprocessor times multiprocessors
    u32 coreClockKHz;       ///< core clock in kHz
    u32 memoryClockKHz;     ///< effective memory clock in kHz (twice the memory clock)
    u32 memoryBusWidth;     ///< memory bus width in bits
    u32 memoryBandwidth;    ///< bus width / 8 times the effective memory clock (kB/s)
};
static_assert(offsetof(SComputeNodeInfo, processingCores) == 256);
static_assert(offsetof(SComputeNodeInfo, coreClockKHz) == 260);
static_assert(offsetof(SComputeNodeInfo, memoryClockKHz) == 264);
static_assert(offsetof(SComputeNodeInfo, memoryBusWidth) == 268);
static_assert(offsetof(SComputeNodeInfo, memoryBandwidth) == 272);
static_assert(sizeof(SComputeNodeInfo) == 276);

/// Argument of SetVoltageTextures; exactly one descriptor is accepted.
struct SVoltageTextureDesc {
    u32 texture;  ///< texture name
    u32 width;    ///< texels per row
    u32 height;   ///< rows
};
static_assert(sizeof(SVoltageTextureDesc) == 12);

/// The receptor time constants in ms, filled by GetReceptorTimeConstants.
struct SReceptorTimeConstants {
    f32 ampa;   ///< AMPA (default 5)
    f32 nmda;   ///< NMDA (default 150)
    f32 gabaA;  ///< GABAa (default 6)
    f32 gabaB;  ///< GABAb (default 150)
};
static_assert(sizeof(SReceptorTimeConstants) == 16);

/// The run's status switches, filled by GetStatus. Bytes 23 and 34 are never written.
struct SSimulationStatus {
    u64 stepCounter;                ///< steps completed
    f32 injectCurrent;              ///< background current, cortex
    f32 injectCurrentThalamus;      ///< background current, thalamus
    f32 injectCurrentV1;            ///< background current, V1
    u8 corticalRelease;             ///< cortical spontaneous-release flag
    u8 thalamicRelease;             ///< thalamic spontaneous-release flag
    u8 eegEnabled;                  ///< EEG flag
    u8 reserved0;                   ///< not written
    u32 brainstemModulationThreshold;  ///< brainstem modulation threshold
    u32 releaseThreshold;           ///< spontaneous-release threshold
    u8 experimentsEnabled;          ///< experiments-enabled flag
    u8 visualPathway;               ///< visual pathway flag
    u8 reserved1;                   ///< not written
    u8 dumpV1Tuning;                ///< V1 tuning dump flag
    u32 dumpV1Interval;             ///< V1 tuning dump interval
};
static_assert(offsetof(SSimulationStatus, injectCurrent) == 8);
static_assert(offsetof(SSimulationStatus, injectCurrentThalamus) == 12);
static_assert(offsetof(SSimulationStatus, injectCurrentV1) == 16);
static_assert(offsetof(SSimulationStatus, corticalRelease) == 20);
static_assert(offsetof(SSimulationStatus, thalamicRelease) == 21);
static_assert(offsetof(SSimulationStatus, eegEnabled) == 22);
static_assert(offsetof(SSimulationStatus, brainstemModulationThreshold) == 24);
static_assert(offsetof(SSimulationStatus, releaseThreshold) == 28);
static_assert(offsetof(SSimulationStatus, experimentsEnabled) == 32);
static_assert(offsetof(SSimulationStatus, visualPathway) == 33);
static_assert(offsetof(SSimulationStatus, dumpV1Tuning) == 35);
static_assert(offsetof(SSimulationStatus, dumpV1Interval) == 36);
static_assert(sizeof(SSimulationStatus) == 40);

/// Most neuron types (and base types) of the per-type tables.
inline constexpr u32 kNodeDataTypes = 128;
/// Most synapse types of the per-type release parameters.
inline constexpr u32 kNodeDataSynapseTypes = 256;
/// Most NUMA nodes of the per-node tables.
inline constexpr u32 kNodeDataNodes = 128;

/// Synapse parameters for one pair of neuron types (presynaptic type t, postsynaptic type u).
struct SNodeSynapseParams {
    f32 weightMin;         ///< SynWeightMin
    f32 weightMax;         ///< SynWeightMax
    f32 weightDefault;     ///< SynWeightDefault
    f32 weightMinRandom;   ///< SynWeightMinRandom
    f32 weightMaxRandom;   ///< SynWeightMaxRandom
    u8 enableStdp;         ///< EnableSTDP
    u8 reserved[3];        ///< not written
    f32 stdpAMinusFac;     ///< StdpAMinusFac
    f32 stdpAPlusFac;      ///< StdpAPlusFac
};
static_assert(offsetof(SNodeSynapseParams, enableStdp) == 20);
static_assert(offsetof(SNodeSynapseParams, stdpAMinusFac) == 24);
static_assert(offsetof(SNodeSynapseParams, stdpAPlusFac) == 28);
static_assert(sizeof(SNodeSynapseParams) == 32);

/// Plasticity constants of a neuron type's base type.
struct SNodeStdpParams {
    f32 stdpTXFac;         ///< StdpTXFac
    f32 stdpThetaMinus;    ///< StdpThetaMinus
    f32 stdpThetaPlus;     ///< StdpThetaPlus
    f32 invTMinus;         ///< 1 / StdpTMinusFac
    f32 invTPlus;          ///< 1 / StdpTPlusFac
    f32 invThetaMinusSq;   ///< 1 / (StdpThetaMinus + 10)^2
};
static_assert(sizeof(SNodeStdpParams) == 24);

/// Release parameters of one synapse type, in the library's order.
struct SNodeSynapseType {
    f32 U;           ///< baseline utilisation
    f32 F;           ///< facilitation time constant, ms
    f32 D;           ///< recovery time constant, ms
    f32 fastRatio;   ///< share of the release on the fast receptor
    f32 slowRatio;   ///< share of the release on the slow receptor
};
static_assert(sizeof(SNodeSynapseType) == 20);

/// Per node its neuron range.
struct SNodeNeuronRange {
    u32 firstNeuron;  ///< first neuron index
    u32 endNeuron;    ///< end of the range (exclusive)
};

/// Everything a node needs to build its own copy of the network, filled once by
/// FillRegionStatistics. Parts not written keep what the caller put there.
struct SNodeSimulationData {
    u8 baseCategory[kNodeDataTypes];                  ///< per base type its category
    u8 typeCategory[kNodeDataTypes];                  ///< per neuron type its category
    u8 typeBase[kNodeDataTypes];                      ///< per neuron type its base type
    u8 typeModel[kNodeDataTypes];                     ///< per neuron type its base type's model; 0 beyond the types
    u8 baseExcitation[kNodeDataTypes * kNodeDataTypes];  ///< per pair of base types: excitatory
    u8 typeExcitation[kNodeDataTypes * kNodeDataTypes];  ///< per pair of neuron types: excitatory
    SNodeSynapseParams synapseParams[kNodeDataTypes][kNodeDataTypes];  ///< [presynaptic t][postsynaptic u]
    SNodeStdpParams stdpParams[kNodeDataTypes];       ///< per neuron type, of its base type
    f32 xDecayTable[kNodeDataTypes][256];             ///< per neuron type, its base type's trace decay
    f32 metaTargetFiringRate[kNodeDataTypes];         ///< per neuron type, 0 without metaplasticity
    f32 metaScalingFactor[kNodeDataTypes];            ///< per neuron type
    f32 metaMinSynWeightThresh[kNodeDataTypes];       ///< per neuron type
    f32 metaMaxSynWeightThresh[kNodeDataTypes];       ///< per neuron type
    f32 typeModelParams[kNodeDataTypes][24];          ///< per neuron type: somatic then dendritic set
    u8* neuronClass;                                  ///< per neuron: 0 cortex, 1 thalamus, 3 brainstem PPT, 255 other
    u16* neuronRegion;                                ///< per neuron: its region, 0xFFFF none
    void* synapsePoolBase[kNodeDataNodes];            ///< per NUMA node: its synapse pool
    void* neuronPoolBase[kNodeDataNodes];             ///< per NUMA node: its neuron-record pool
    SExternalSource* externalSources;                 ///< visual pathway only: the external-source table
    const i32* lgnOffRelays;                          ///< visual pathway only: LGN OFF relays
    const i32* lgnOnRelays;                           ///< visual pathway only: LGN ON relays
    u32 lgnOffRelayCount;                             ///< visual pathway only
    u32 lgnOnRelayCount;                              ///< visual pathway only
    u32 retinaWidthTwice;                             ///< visual pathway only: twice the retina width
    u32 retinaWidth;                                  ///< visual pathway only
    u32 retinaHeight;                                 ///< visual pathway only
    /// The start of the thalamic noise draws for the run, drawn once per block from the run's
    /// random source (so a -fixrand run repeats on the node too): the node's start is
    /// NoiseStartOf of it. 0: none handed, the node draws its own (an engine before it left this
    /// word as the node put it, and a node clears the record first).
    u32 thalamicNoiseKey;
    f32* eegValues;                                   ///< the block's per-entry EEG values
    const u32* eegNeurons;                            ///< the EEG electrodes' neuron list
    u32 eegNeuronCount;                               ///< its length
    SNodeNeuronRange nodeRanges[kNodeDataNodes];      ///< per NUMA node its range (both 0 for one node)
    u32 nodeSynapseOffsets[kNodeDataNodes];           ///< per NUMA node: used synapses of the nodes before it
    /// The thalamic cells' noise current, its standard deviation in pA (0: none). An engine
    /// before it left these bytes as the node put them: a node that clears the record first reads
    /// no noise from it.
    f32 thalamicNoiseCurrent;
    u64 synapseElementSize;                           ///< element size of node 0's synapse pool
    u32 neuronCount;                                  ///< neurons of the network
    u32 externalSourceCount;                          ///< visual pathway only: external sources
    u64 totalAxonTerminals;                           ///< the block's totalAxonTerminals
    u64 networkTotalB;                                ///< the block's networkTotalB
    u16 delayRingLength;                              ///< largest axonal delay + 1
    u16 networkMaxB;                                  ///< the block's networkMaxB
    u8 nodeCount;                                     ///< NUMA nodes
    u8 neuronTypeCount;                               ///< neuron types
    u8 reserved2;                                     ///< not written
    u8 synapseTypeCount;                              ///< synapse types
    SNodeSynapseType synapseTypes[kNodeDataSynapseTypes];  ///< per synapse type its release parameters
    u8 multiDevice;                                   ///< multi-device switch
    u8 forceDevice;                                   ///< force-device flag
    u8 reserved3[2];                                  ///< not written
    i32 forcedDeviceId;                               ///< forced device id
};
static_assert(offsetof(SNodeSimulationData, typeCategory) == 0x80);
static_assert(offsetof(SNodeSimulationData, typeBase) == 0x100);
static_assert(offsetof(SNodeSimulationData, typeModel) == 0x180);
static_assert(offsetof(SNodeSimulationData, baseExcitation) == 0x200);
static_assert(offsetof(SNodeSimulationData, typeExcitation) == 0x4200);
static_assert(offsetof(SNodeSimulationData, synapseParams) == 0x8200);
static_assert(offsetof(SNodeSimulationData, stdpParams) == 0x88200);
static_assert(offsetof(SNodeSimulationData, xDecayTable) == 0x88E00);
static_assert(offsetof(SNodeSimulationData, metaTargetFiringRate) == 0xA8E00);
static_assert(offsetof(SNodeSimulationData, metaScalingFactor) == 0xA9000);
static_assert(offsetof(SNodeSimulationData, metaMinSynWeightThresh) == 0xA9200);
static_assert(offsetof(SNodeSimulationData, metaMaxSynWeightThresh) == 0xA9400);
static_assert(offsetof(SNodeSimulationData, typeModelParams) == 0xA9600);
static_assert(offsetof(SNodeSimulationData, neuronClass) == 0xAC600);
static_assert(offsetof(SNodeSimulationData, neuronRegion) == 0xAC608);
static_assert(offsetof(SNodeSimulationData, synapsePoolBase) == 0xAC610);
static_assert(offsetof(SNodeSimulationData, neuronPoolBase) == 0xACA10);
static_assert(offsetof(SNodeSimulationData, externalSources) == 0xACE10);
static_assert(offsetof(SNodeSimulationData, lgnOffRelays) == 0xACE18);
static_assert(offsetof(SNodeSimulationData, lgnOnRelays) == 0xACE20);
static_assert(offsetof(SNodeSimulationData, lgnOffRelayCount) == 0xACE28);
static_assert(offsetof(SNodeSimulationData, lgnOnRelayCount) == 0xACE2C);
static_assert(offsetof(SNodeSimulationData, retinaWidthTwice) == 0xACE30);
static_assert(offsetof(SNodeSimulationData, retinaWidth) == 0xACE34);
static_assert(offsetof(SNodeSimulationData, retinaHeight) == 0xACE38);
static_assert(offsetof(SNodeSimulationData, thalamicNoiseKey) == 0xACE3C);
static_assert(offsetof(SNodeSimulationData, eegValues) == 0xACE40);
static_assert(offsetof(SNodeSimulationData, eegNeurons) == 0xACE48);
static_assert(offsetof(SNodeSimulationData, eegNeuronCount) == 0xACE50);
static_assert(offsetof(SNodeSimulationData, nodeRanges) == 0xACE54);
static_assert(offsetof(SNodeSimulationData, nodeSynapseOffsets) == 0xAD254);
static_assert(offsetof(SNodeSimulationData, thalamicNoiseCurrent) == 0xAD454);
static_assert(offsetof(SNodeSimulationData, synapseElementSize) == 0xAD458);
static_assert(offsetof(SNodeSimulationData, neuronCount) == 0xAD460);
static_assert(offsetof(SNodeSimulationData, externalSourceCount) == 0xAD464);
static_assert(offsetof(SNodeSimulationData, totalAxonTerminals) == 0xAD468);
static_assert(offsetof(SNodeSimulationData, networkTotalB) == 0xAD470);
static_assert(offsetof(SNodeSimulationData, delayRingLength) == 0xAD478);
static_assert(offsetof(SNodeSimulationData, networkMaxB) == 0xAD47A);
static_assert(offsetof(SNodeSimulationData, nodeCount) == 0xAD47C);
static_assert(offsetof(SNodeSimulationData, neuronTypeCount) == 0xAD47D);
static_assert(offsetof(SNodeSimulationData, synapseTypeCount) == 0xAD47F);
static_assert(offsetof(SNodeSimulationData, synapseTypes) == 0xAD480);
static_assert(offsetof(SNodeSimulationData, multiDevice) == 0xAE880);
static_assert(offsetof(SNodeSimulationData, forceDevice) == 0xAE881);
static_assert(offsetof(SNodeSimulationData, forcedDeviceId) == 0xAE884);
static_assert(sizeof(SNodeSimulationData) == 0xAE888);

// ---- IComputeNode ------------------------------------------------------------------------

/// A compute node: an engine that simulates a range of neurons. 43 slots; the comment before
/// each operation gives its slot.
class IComputeNode : public IVarnelObject {
public:
    // 0 AddRef, 1 Release, 2 QueryInterface (yields the node for its own node id).

    /// 3: the node's display name in `*out`; 1 when `out` is null.
    virtual SVarnelStatus GetName(const char** out) = 0;
    /// 4: copies the node's 276-byte information record; 0.
    virtual SVarnelStatus GetNodeInfo(SComputeNodeInfo* out) = 0;
    /// 5: the low byte of the result is non-zero when the node accepts to run.
    virtual SVarnelStatus Initialize(IComputeMgr* manager, u32 firstNeuron, SComputeNodeEntry* entries) = 0;
    /// 6: copies the node's id into `out`.
    virtual SVarnelStatus GetId(IVarnelGuid* out) = 0;
    /// 7: reserved.
    virtual SVarnelStatus Reserved7() = 0;
    /// 8: the node runs on devices of its own.
    virtual bool IsMultiDevice() = 0;
    /// 9: capacity in synapses; a node that reports none leaves `out` unchanged and returns 0.
    virtual SVarnelStatus GetCapacity(u64* out) = 0;
    /// 10-14: reserved.
    virtual SVarnelStatus Reserved10() = 0;
    virtual SVarnelStatus Reserved11() = 0;
    virtual SVarnelStatus Reserved12() = 0;
    virtual SVarnelStatus Reserved13() = 0;
    virtual SVarnelStatus Reserved14() = 0;
    /// 15: the node simulates [firstNeuron, endNeuron) of `range`; 0.
    virtual SVarnelStatus SetNeuronRange(const SNodeRange* range) = 0;
    /// 16: compute threads the node will register at the barrier; 0 means success.
    virtual SVarnelStatus GetDeviceCount(u32* out) = 0;
    /// 17: creates and starts the node's compute threads; 0.
    virtual SVarnelStatus Start() = 0;
    /// 18: pauses them; 0x10000000 when the node cannot pause.
    virtual SVarnelStatus Pause() = 0;
    /// 19: resumes them; 0x10000000 when the node cannot resume.
    virtual SVarnelStatus Resume() = 0;
    /// 20: stops them; 0.
    virtual SVarnelStatus Stop() = 0;
    /// 21-24: reserved.
    virtual SVarnelStatus Reserved21() = 0;
    virtual SVarnelStatus Reserved22() = 0;
    virtual SVarnelStatus Reserved23() = 0;
    virtual SVarnelStatus Reserved24() = 0;
    /// 25: 0x8000000 when `size` is below 72; else fills the range, 0 (0x10000000 when the node
    /// keeps no range).
    virtual SVarnelStatus GetNeuronRange(SNodeRange* out, u64 size) = 0;
    /// 26-28: reserved.
    virtual SVarnelStatus Reserved26() = 0;
    virtual SVarnelStatus Reserved27() = 0;
    virtual SVarnelStatus Reserved28() = 0;
    /// 29: spikes of the listed neurons for the next delivery; 6 when the node has not started.
    virtual SVarnelStatus SubmitNeuronSpikes(const SSpikeList* list) = 0;
    /// 30: spikes of the listed retinal ganglion cells; 6 when the node has not started.
    virtual SVarnelStatus SubmitRetinaSpikes(const SSpikeList* list) = 0;
    /// 31: reserved.
    virtual SVarnelStatus Reserved31() = 0;
    /// 32: reserved, does nothing.
    virtual void Reserved32() = 0;
    /// 33: the number of partitions and, when `out` is given, the range of each.
    virtual SVarnelStatus GetPartitions(u32* count, SNodePartition* out) = 0;
    /// 34: remembers the neuron whose state the views follow.
    virtual SVarnelStatus SelectNeuron(u32 neuron) = 0;
    /// 35: binds the voltage display texture.
    virtual SVarnelStatus SetVoltageTextures(const SVoltageTextureDesc* textures, u32 count) = 0;
    /// 36: resets the node's display state.
    virtual SVarnelStatus ResetVisualization() = 0;
    /// 37: reserved.
    virtual SVarnelStatus Reserved37() = 0;
    /// 38: the node's voltage display buffer.
    virtual SVarnelStatus GetVoltageBuffer(void** out) = 0;
    /// 39: refreshes the selected neuron's data and the voltage texture where the node keeps them.
    virtual SVarnelStatus UpdateVoltageTexture() = 0;
    /// 40: binds the retina volume texture.
    virtual SVarnelStatus SetVolumeTexture(u32 textureA, u32 textureB, u32 width, u32 height) = 0;
    /// 41: releases the retina volume texture.
    virtual SVarnelStatus ReleaseVolumeTexture() = 0;
    /// 42: refreshes one layer of the retina volume texture.
    virtual SVarnelStatus UpdateVolumeTexture(u32 layer) = 0;

protected:
    ~IComputeNode() = default;
};

/// Slots of IComputeNode.
inline constexpr u32 kComputeNodeSlots = 43;

// ---- IComputeMgr -------------------------------------------------------------------------

class ISimulation;

/// The compute manager as nodes, the retina and the request/reply server see it. 33 slots.
class IComputeMgr : public IVarnelObject {
public:
    static const IVarnelGuid& Iid() { return IID_IComputeMgr; }
    // 0 AddRef, 1 Release, 2 QueryInterface (yields the manager for the IComputeMgr id).

    /// 3: capacity of the manager's barrier (64).
    virtual u32 GetMaxComputeThreads() = 0;
    /// 4: registers the calling thread as a barrier participant with its own token; 1 when
    /// `barrier` is null, 256 when more threads register than were announced.
    virtual SVarnelStatus RegisterComputeThread(IComputeNode* node, IThreadBarrier** barrier, u32* participantIndex,
                                                SBarrierToken* token, u32 numaNode) = 0;
    /// 5: stores the per-crossing callback in the entry whose id equals the node's id.
    virtual SVarnelStatus RegisterNodeCallback(IComputeNode* node, ComputeNodeCallback callback, void* context) = 0;
    /// 6: reserved, does nothing.
    virtual void Reserved6() = 0;
    /// 7: the thread count announced by all nodes; 0.
    virtual SVarnelStatus GetAnnouncedThreadCount(u32* out) = 0;
    /// 8: the number of entries; 0x8000003 with 0 when there is none.
    virtual SVarnelStatus GetNodeCount(u32* out) = 0;
    /// 9: the node of entry `index`: 1 out of range, 6 not initialised, 256 no id object.
    virtual SVarnelStatus QueryNode(void** out, u32 index) = 0;
    /// 10: the ISimulation of the simulation object; 1 when `out` is null, 6 when there is none.
    virtual SVarnelStatus QuerySimulation(void** out) = 0;
    /// 11: 64.
    virtual SVarnelStatus GetMaxNodes(u32* out) = 0;
    /// 12: forwards to the first node's SubmitNeuronSpikes while the simulation runs; always 0.
    virtual SVarnelStatus SubmitNeuronSpikes(u32 reserved, u32 count, const u32* indices) = 0;
    /// 13: forwards to the first node's SubmitRetinaSpikes while the simulation runs; always 0.
    virtual SVarnelStatus SubmitRetinaSpikes(u32 reserved, u32 count, const u32* indices) = 0;
    /// 14: reserved, returns 0.
    virtual SVarnelStatus Reserved14() = 0;
    /// 15: reserved, does nothing.
    virtual void Reserved15() = 0;
    /// 16: a creator-side data map for the listed neurons, kept by the manager; 1 when an
    /// argument is zero.
    virtual SVarnelStatus CreateNeuronDataMap(u32 count, const u32* indices, INeuronDataMap** out) = 0;
    /// 17: asks the serial end of a step to refresh `map`; 1 when `map` is null.
    virtual SVarnelStatus QueueWorkItem(INeuronDataMap* map, void* context) = 0;
    /// 18: the kept map whose header starts with `id`; 1 when `out` is null, 8 when none matches.
    virtual SVarnelStatus FindNeuronDataMap(u64 id, INeuronDataMap** out) = 0;
    /// 19: the manager itself, with a reference; 1 when `out` is null.
    virtual SVarnelStatus GetComputeManager(void** out) = 0;
    /// 20: adds `n` atomically to the current step's spike count; returns the previous value.
    virtual u64 AddEventCount(u64 n) = 0;
    /// 21: adds one to the spike counter of each listed neuron's record.
    virtual SVarnelStatus RecordSpikes(u64 count, const u32* indices) = 0;
    /// 22: the block's visualisation flag.
    virtual bool IsVisualizationEnabled() = 0;
    /// 23: remembers the neuron and forwards it to every node whose entry range holds it.
    virtual SVarnelStatus SelectNeuron(u32 neuron) = 0;
    /// 24: remembers the textures and forwards them to every initialised node.
    virtual SVarnelStatus SetVoltageTextures(const SVoltageTextureDesc* textures, u32 count) = 0;
    /// 25: forwards to every initialised node.
    virtual SVarnelStatus ResetVisualization() = 0;
    /// 26: reserved, does nothing.
    virtual void Reserved26() = 0;
    /// 27: the V1 input normalisation.
    virtual SVarnelStatus NormalizeV1Inputs() = 0;
    /// 28: remembers the four values and forwards them to every initialised node.
    virtual SVarnelStatus SetVolumeTexture(u32 textureA, u32 textureB, u32 width, u32 height) = 0;
    /// 29: reserved, does nothing.
    virtual void Reserved29() = 0;
    /// 30: forwards to every initialised node.
    virtual SVarnelStatus UpdateVolumeTexture(u32 layer) = 0;
    /// 31: with a multi-device node and a transfer lock word: takes the word (0 to 1).
    virtual SVarnelStatus LockGpuTransfer() = 0;
    /// 32: the same condition: sets the word to 0.
    virtual SVarnelStatus UnlockGpuTransfer() = 0;
    /// 33 (this system's own): drops the kept map whose header starts with `id` and gives its
    /// memory back once no refresh of it waits any more; 8 when none matches.
    virtual SVarnelStatus ReleaseNeuronDataMap(u64 id) = 0;

protected:
    ~IComputeMgr() = default;
};

/// Slots of IComputeMgr.
inline constexpr u32 kComputeMgrSlots = 34;
/// Capacity of the manager's barrier and most nodes.
inline constexpr u32 kMaxComputeThreads = 64;

// ---- ISimulation -------------------------------------------------------------------------

/// The simulation as a compute node sees it. 17 slots.
class ISimulation : public IVarnelObject {
public:
    static const IVarnelGuid& Iid() { return IID_ISimulation; }
    // 0 AddRef, 1 Release, 2 QueryInterface (yields the object for the ISimulation id).

    /// 3: reserved, does nothing.
    virtual void Reserved3() = 0;
    /// 4, 5: reserved, return 0x10000000.
    virtual SVarnelStatus Reserved4() = 0;
    virtual SVarnelStatus Reserved5() = 0;
    /// 6: reserved, does nothing.
    virtual void Reserved6() = 0;
    /// 7: the step counter, when the object has a block.
    virtual SVarnelStatus GetStep(u64* out) = 0;
    /// 8: the same without the check.
    virtual SVarnelStatus GetStepUnchecked(u64* out) = 0;
    /// 9: 1000 / step length (truncated), when there is a block.
    virtual SVarnelStatus GetStepsPerSecond(u16* out) = 0;
    /// 10: the step length in ms, when there is a block.
    virtual SVarnelStatus GetStepLength(f32* out) = 0;
    /// 11: the four receptor time constants, when there is a block.
    virtual SVarnelStatus GetReceptorTimeConstants(SReceptorTimeConstants* out) = 0;
    /// 12: everything a node needs to copy the network; 0.
    virtual SVarnelStatus FillRegionStatistics(SNodeSimulationData* out) = 0;
    /// 13: the run's status switches; 0.
    virtual SVarnelStatus GetStatus(SSimulationStatus* out) = 0;
    /// 14: whether the experiment switches let the neuron run.
    virtual bool IsNeuronExperimentEnabled(u32 neuron) = 0;
    /// 15: the log reporter.
    virtual void Log(u8 level, u32 flags, const char* format, ...) __attribute__((format(printf, 4, 5))) = 0;
    /// 16: copies a node's ten weight-histogram bins into the block and stores their sum.
    virtual SVarnelStatus SetWeightHistogram(const u32 bins[10]) = 0;

protected:
    ~ISimulation() = default;
};

/// Slots of ISimulation.
inline constexpr u32 kSimulationSlots = 17;
