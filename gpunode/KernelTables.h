#pragma once
// The per-device tables the kernels read: the constant blocks (model parameters, plasticity
// parameters, synapse-type parameters, the step length and the conductance arrays), the textures
// of the decay tables, and the device view (every device array of one device with its counts).
// Filled by the upload on the host; the CUDA back end copies the constants into constant memory,
// the emulation keeps them in host memory.
#include "gpunode/DeviceCode.h"

#include "NeuronModels.h"

#include <cstddef>

/// Most devices a node drives.
inline constexpr u32 kMaxDevices = 16;
/// Most neuron types (extended morphologies) the device tables hold.
inline constexpr u32 kMaxDeviceNeuronTypes = 48;
/// Most synapse types the device tables hold: every type a project's synapse library may define
/// and the network description can carry.
inline constexpr u32 kMaxDeviceSynapseTypes = 256;
/// Entries of a synapse type's decay tables (64 x 64 texels).
inline constexpr u32 kSynapseDecayEntries = 4096;
/// Side of a synapse type's tile in the decay textures.
inline constexpr u32 kSynapseDecayTile = 64;
/// Entries of a neuron type's plasticity trace decay table (16 x 16 texels).
inline constexpr u32 kStdpDecayEntries = 256;
/// Side of a neuron type's tile in the plasticity decay texture.
inline constexpr u32 kStdpDecayTile = 16;
/// Steps between the rate adjustments and the homeostasis updates.
inline constexpr u32 kRateAdjustPeriod = 10000;
/// Marks a synapse without a presynaptic network neuron (it takes no part in plasticity).
inline constexpr u8 kNoPresynapticType = 255;
/// Bit of `synKind` that marks an excitatory synapse (the low byte is the synapse type).
inline constexpr u16 kExcitatoryKind = 0x8000;
/// Bytes before the neuron indices of a spiked-neuron buffer (count, dropped events, unused).
inline constexpr u32 kSpikedHeaderBytes = 256;
/// Records of the selected neuron's compartments.
inline constexpr u32 kMaxSelectedCompartments = 256;
/// Most weights downloaded for the selected neuron.
inline constexpr u32 kMaxSelectedWeights = 65025;

/// The thalamic categories, which take the thalamic injection current.
KW_HD inline bool IsThalamicCategory(u8 c) {
    return c == kModelCategoryThalamicReticular || c == kModelCategoryThalamicInterneuron ||
           c == kModelCategoryThalamicRelay;
}

/// One membrane parameter entry (68 bytes): soma entry 2t, dendrite entry 2t + 1 of type t.
struct SModelEntry {
    f32 p[kModelRecordElements];  ///< the type's parameter record, by the positions of its model (engine/include/NeuronModels.h)
    f32 colourBase;     ///< soma: voltage of colour 0
    f32 colourScale;    ///< soma: colour steps per mV
    u8 kind;            ///< the model code: 0 "izhikevich", 1 "adex", 2 "quartic"
    u8 pad[3];
    u32 stdpTileX;      ///< soma: origin of the type's tile in the plasticity decay texture
    u32 stdpTileY;
};
static_assert(sizeof(SModelEntry) == 68);

/// Plasticity parameters of a neuron type (36 bytes).
struct SStdpTypeParams {
    f32 traceDecayFactor;    ///< not read by the kernels
    f32 ltpThreshold;        ///< a spiking compartment lists its synapses above this potentiation trace
    f32 depressionRate;      ///< rate of the depression trace
    f32 potentiationRate;    ///< rate of the potentiation trace
    f32 homeostasis;         ///< homeostasis coefficient
    f32 rateCoefficient;     ///< 1 / target rate (Hz); 0: no rate adjustment
    f32 reserved24;          ///< not read by the kernels
    f32 reserved28;          ///< not read by the kernels
    f32 rateScale;           ///< scale of the rate adjustment
};
static_assert(sizeof(SStdpTypeParams) == 36);

/// Plasticity parameters of a postsynaptic type (28 bytes).
struct SStdpPostParams {
    f32 theta;        ///< voltage threshold of both trace drives
    f32 reserved4;    ///< not read by the kernels
    f32 lowBand;      ///< lower band fraction of the homeostatic scaling
    f32 highBand;     ///< upper band fraction
    f32 reserved16;   ///< not read by the kernels
    u32 tileX;        ///< origin of the type's tile in the plasticity decay texture
    u32 tileY;
};
static_assert(sizeof(SStdpPostParams) == 28);

/// Plasticity parameters of a (postsynaptic, presynaptic) pair of types (20 bytes).
struct SStdpPairParams {
    f32 weightMin;
    f32 weightMax;
    f32 depression;      ///< rate of depression
    f32 potentiation;    ///< rate of potentiation
    u8 enabled;          ///< the pair learns
    u8 pad[3];
};
static_assert(sizeof(SStdpPairParams) == 20);

/// Parameters of a synapse type (52 bytes).
struct SSynapseTypeParams {
    f32 dtOverTauD;
    f32 UdtOverTauF;
    f32 tauF;
    f32 U;             ///< utilisation increment
    f32 gain1;         ///< share of a release on the fast receptor (AMPA, GABAa)
    f32 gain2;         ///< share on the slow receptor (NMDA, GABAb)
    f32 invTauF;
    f32 UOverTauF;
    f32 invTauD;
    u32 tileX;         ///< origin of the type's tile in the two decay textures
    u32 tileY;
    u8 unused[8];
};
static_assert(sizeof(SSynapseTypeParams) == 52);

/// The constant blocks of one device.
struct SKernelConstants {
    SModelEntry model[2 * kMaxDeviceNeuronTypes];        ///< membrane parameters
    SStdpTypeParams stdpType[kMaxDeviceNeuronTypes];     ///< plasticity per type
    SStdpPostParams stdpPost[kMaxDeviceNeuronTypes];     ///< plasticity per postsynaptic type
    SSynapseTypeParams synapse[kMaxDeviceSynapseTypes];  ///< per synapse type
    f32 dt;                                              ///< step length in ms
    u32 typeCount;                                       ///< neuron types
    /// Per type, what the thalamic noise current moves its soma by in a step, times a draw of
    /// standard deviation 1 (current x dt / C; 0 for the types it does not reach).
    f32 noiseStep[kMaxDeviceNeuronTypes];
    u64 noiseStart;                                      ///< the start value of the noise draws
    /// The four conductance arrays in the order GABAa, GABAb, AMPA, NMDA: entry 2 x excitatory
    /// is a synapse's fast receptor, the next its slow one.
    f32* gSum[4];
    /// The pair parameters [post x typeCount + pre]. They live in device memory: 48 x 48 pairs
    /// of 20 bytes do not fit beside the other blocks in the 64 KiB of constant memory.
    const SStdpPairParams* pairs;
    DeviceTexture recoveryDecay;      ///< e^(-j dt / tau_D) per synapse type tile
    DeviceTexture facilitationDecay;  ///< e^(-j dt / tau_F) per synapse type tile
    DeviceTexture stdpDecay;          ///< the plasticity trace decay per neuron type tile
};
static_assert(sizeof(SKernelConstants) < 48 * 1024);

/// A compartment's voltage and recovery variable.
struct UMembraneData {
    f32 v;
    f32 u;
};
static_assert(sizeof(UMembraneData) == 8);

/// The selected neuron's compartment as the views receive it (28 bytes).
struct SSelectedCompartment {
    f32 v, u;
    f32 unused;
    f32 gAmpa, gNmda, gGabaA, gGabaB;
};
static_assert(sizeof(SSelectedCompartment) == 28);

/// Every device array of one device and its counts: the argument all kernels share.
struct SDeviceView {
    // Neurons (N) of the device.
    u8* nrnType;
    u32* nrnFirstCompartment;
    u8* nrnCompartmentCount;
    f32* nrnChildCoupling;
    f32* nrnParentCoupling;
    // Compartments (C).
    UMembraneData* cmpState;
    u32* cmpLinks;            ///< byte 0, 1 children, byte 2 parent (offsets from the soma; 0 none), byte 3 category
    u32* cmpNeuron;
    u32* cmpFirstSynapse;
    u16* cmpSynapseCount;     ///< all synapses of the compartment
    f32* cmpPotentiationTrace;
    f32* cmpDepressionTrace;
    f32* cmpHomeostasis;
    f32* cmpDepressionSum;
    f32* cmpG[4];             ///< AMPA, NMDA, GABAa, GABAb
    u16* cmpSpikeCount;
    f32* cmpAxial;            ///< axial current of the step, from the voltages at its start
    f32* cmpRateFactor;
    // Synapses (S).
    u16* synKind;             ///< kExcitatoryKind for excitatory synapses, low byte the synapse type
    f32* synWeight;
    f32* synStpX;
    f32* synStpU;
    u32* synLastEvent;
    u8* synPreType;
    u8* synPreTrace;
    u32* synTargetCompartment;
    // Terminals, per network neuron (M) and per retina cell.
    u32* nrnFirstTerminal;
    u16* nrnTerminalCount;
    u32* termSynapse;
    u8* termDelay;
    u32* retFirstTerminal;
    u16* retTerminalCount;
    u32* retTermSynapse;
    u8* retTermDelay;
    // Lists and counters.
    u32* ltpList;             ///< ltpCapacity synapses to potentiate, then (at ltpCapacity) its count
    u32* typeSpikes;          ///< spikes per neuron type
    u8* spiked;               ///< the spiked-neuron buffer: count, dropped events, indices from kSpikedHeaderBytes
    u32* ringRows;            ///< slots x rowCapacity synapse indices
    u32* ringCounts;          ///< slots fill counts
    u32* histogram;           ///< ten weight bins
    u32* eegNeurons;          ///< device-local neurons of the device's electrodes
    f32* eegValues;           ///< one value per electrode neuron
    SSelectedCompartment* selectedRecords;  ///< the selected neuron's compartments
    f32* selectedWeights;     ///< its weights
    u32* selectedWeightCount; ///< their number
    // Counts.
    u32 neuronCount;          ///< N
    u32 compartmentCount;     ///< C
    u32 synapseCount;         ///< S
    u32 firstNeuron;          ///< node-relative index of the device's first neuron
    u32 networkNeurons;       ///< M
    u32 slots;                ///< rows of the ring
    u32 rowCapacity;          ///< entries per row
    u32 ltpCapacity;          ///< entries of the LTP list
    u32 maxTerminals;         ///< largest terminal count of a neuron onto this device
    u32 eegCount;             ///< electrode neurons of the device
};

/// The per-launch values of a kernel.
struct SKernelScalars {
    u64 step;                  ///< the step the kernel works for
    const u32* list;           ///< a queueing kernel's neuron (or retina cell) list
    u32 listCount;             ///< its length
    u8 retina;                 ///< the queueing kernel uses the retina's terminal tables
    f32 corticalCurrent;       ///< injection current of cortical neurons
    f32 thalamicCurrent;       ///< injection current of thalamic neurons
    f32 decay[4];              ///< receptor decay per step: AMPA, NMDA, GABAa, GABAb
    f32 rateFactor;            ///< 1 / max(dt x 10000, 1000)
    u32 textureWidth;          ///< texels per row of the painted texture
    DeviceSurface surface;     ///< the painted texture
    u32 selectedNeuron;        ///< device-local selected neuron, 0xFFFFFFFF none
    u32 selectedCompartments;  ///< its compartment count
};

/// Where a thread runs within its launch.
struct SThreadPos {
    u32 block;      ///< block index
    u32 thread;     ///< thread index within the block
    u32 blockDim;   ///< threads per block
    u32 gridDim;    ///< blocks
    KW_HD u32 Global() const { return block * blockDim + thread; }
    KW_HD u32 Stride() const { return blockDim * gridDim; }
};
