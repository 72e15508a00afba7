#pragma once
// The simulation block: one plain record with a simulation's settings and live state.
//
// Every subsystem of the engine reads it, every compute thread copies it at set-up, so it stays
// a trivially copyable record of fixed size: fields that hold objects are pointers to types of this
// layer or the layers below it, declared (not defined) here, and the state lock is kept as raw
// storage behind the accessor functions at the end of this header. The block names no type of a
// layer above it (the build checks that, scripts/check_layers.py): the objects that own a run's
// resources (controller, request/reply server, compute manager, counters, retina) are in the engine
// context that simulation control keeps beside it (control/EngineContext.h), and what a layer
// made is that layer's: the project (NeuroProject/NeuroProject.h, ProjectOf), the compute
// threads' records (compute/ComputeThreadPool.h, NodeWorkerRecords), the white-matter tracts
// (circuit/TractData.h) and the sensory stimulator (circuit/SensoryStimulator.h). Their former
// slots are reserved bytes (reservedOwner...) that keep the offsets.
#include "varnel/VarnelTypes.h"

#include <atomic>
#include <cstddef>
#include <type_traits>

struct SNeuronRecord;
struct SAxonTerminal;
struct SThreadLayout;
struct SMemoryManager;
struct SCachedMallocState;
struct kiss_fftr_state;
class IVarnelEvent;
struct SVisualMapLayout;

/// Most NUMA nodes a simulation uses.
inline constexpr u32 kMaxNumaNodes = 128;
/// Most compute workers of the worker tables.
inline constexpr u32 kMaxWorkers = 256;
/// Length of the activity ring of the spectrum (steps).
inline constexpr u32 kSpikeHistoryLength = 2048;
/// Room for the peak flags of the analysed spectrum bins (204 bins at 1 ms steps).
inline constexpr u32 kSpectrumPeakCapacity = 256;
/// Size of the whole block in bytes.
inline constexpr size_t kSimulationBlockSize = 24336;

/// A node's range of global neuron indices: [firstNeuron, endNeuron).
struct SNeuronIndexRange {
    u32 firstNeuron;  ///< first neuron index of the node
    u32 endNeuron;    ///< end of the node's range (exclusive)
};
static_assert(sizeof(SNeuronIndexRange) == 8);

/// Address bounds of a node's neuron-record pool: [first, end).
struct SNodePoolBounds {
    SNeuronRecord* first;  ///< the node's first record
    SNeuronRecord* end;    ///< one past its last record
};
static_assert(sizeof(SNodePoolBounds) == 16);

/// One entry of the external-source table (the retina's ganglion cells, for example).
struct SExternalSource {
    SAxonTerminal* terminals;  ///< the source's outgoing connections
    u32 terminalCount;         ///< entries of `terminals`
    u32 reserved;              ///< keeps the entry 16 bytes
};
static_assert(sizeof(SExternalSource) == 16);

/// One complex bin of the activity spectrum's transform (real, imaginary).
struct SSpectrumBin {
    f32 re;  ///< real part
    f32 im;  ///< imaginary part
};

/// One cell of the brain voxel grid: the triangles listed for it.
struct SVoxelCell {
    u32 count;  ///< triangles listed for the cell
    u32 start;  ///< position of its first entry in the triangle list
};

/// One voxel of the neuron voxel grid: the neurons listed for it.
struct SNeuronVoxel {
    u32 count;  ///< neurons listed for the voxel
    u32 start;  ///< position of its first entry in the neuron list
};

/// The brain voxel grid, kept together in this order inside the block.
struct SBrainVoxelGrid {
    u32 voxelCells[3];              ///< cells along x, y, z
    u32 voxelTotal;                 ///< all cells
    u32 voxelZStride;               ///< cells per z layer
    u32 voxelYStride;               ///< cells per row
    f32 voxelEdge;                  ///< edge length of a cell
    f32 voxelsPerUnit;              ///< cells per unit length
    SVoxelCell* voxelCellRecords;   ///< one record per cell
    u32* voxelTriangles;            ///< global triangle indices, grouped by cell
    u32 voxelTriangleCount;         ///< length of that list
    f32 triangleReach;              ///< longest edge of a listed triangle: every point of a triangle lies
                                    ///< within it of a cell the triangle is listed in

    /// Whether the segment start -> end crosses a triangle of a structure inside the voxel box
    /// [boxMin, boxMax]: structure 0 selects the range of group `group`, structure s > 0 that
    /// of surface s (1 right pial, 2 left thalamus, 3 right thalamus, 4 brainstem). Reads the
    /// brain model's triangles from NUMA node `node`'s copy.
    bool SegmentHitsStructure(const u32 boxMin[3], const u32 boxMax[3], const f32 start[4], const f32 end[4], u8 group,
                              u8 structure, u8 node) const;
};
static_assert(sizeof(SBrainVoxelGrid) == 56);
static_assert(offsetof(SBrainVoxelGrid, voxelCellRecords) == 32);

/// The neuron voxel grid that network construction builds after the network.
struct SNeuronVoxelGrid {
    f32 neuronVoxelsPerUnit;           ///< voxels per unit of position
    u32 neuronVoxelCells[3];           ///< voxels along x, y, z
    SNeuronVoxel* neuronVoxelRecords;  ///< per voxel its count and first entry
    u32* neuronVoxelList;              ///< the neuron indices of all voxels
};
static_assert(sizeof(SNeuronVoxelGrid) == 32);

/// The column grid of the activity map: d x d cells across the volume, f layers deep.
struct SActivityGrid {
    u32 cells[3];                 ///< d, d, f
    u32 cellCount;                ///< d x d x f
    f32 cellSize;                 ///< volume x / d (x and y)
    f32 layerSize;                ///< volume z / f
    f32 cellsPerUnit;             ///< 1 / cellSize
    f32 layersPerUnit;            ///< 1 / layerSize
    f32 scale[3];                 ///< d / volume x, d / volume y, f / volume z
    u32 indexCount;               ///< entries of neuronList placed
    SNeuronVoxel* cellRecords;    ///< per cell its count and first entry
    u32* neuronList;              ///< neuron indices ordered by cell
    u32* values;                  ///< per cell values of the activity map (written while running)
    u32* rowValues;               ///< per row values (one per z cell of the neuron voxel grid)
    u32 ready[2];                 ///< 0xCAFE1234 twice once the grid is complete
};
static_assert(sizeof(SActivityGrid) == 88);

/// Simulation states of `simulationState`.
enum SimulationState : u32 {
    SimulationStopped = 0,
    SimulationRunning = 1,
    SimulationPaused = 2,
    SimulationInitialising = 3,  ///< from the start of the network build until the compute manager exists
};

struct alignas(16) SSimulationBlock {
    // Header and timing.
    char projectPath[512];           ///< project file path, zero-terminated
    u64 stepCounter;                 ///< steps completed
    IVarnelEvent* stepDoneEvent;     ///< auto-reset event signalled at the end of every step
    u32* gpuTransferLock;            ///< spin word of the GPU transfer lock
    f32 stepLength;                  ///< time step in ms
    f32 stepsPerMs;                  ///< 1 / stepLength
    u32 stepsPerMsInt;               ///< the same as an integer; 1 selects the unit-step formulas
    f32 conductanceDecay[4];         ///< per-step decay of AMPA, NMDA, GABAa, GABAb conductances

    // Receptor kinetics: each time constant with its reciprocal and stepLength / tau.
    f32 TauAMPA;                     ///< AMPA time constant in ms
    f32 TauAMPAInverse;              ///< 1 / TauAMPA
    f32 TauAMPAStep;                 ///< stepLength / TauAMPA
    f32 TauNMDA;                     ///< NMDA time constant in ms
    f32 TauNMDAInverse;              ///< 1 / TauNMDA
    f32 TauNMDAStep;                 ///< stepLength / TauNMDA
    f32 TauGABAa;                    ///< GABAa time constant in ms
    f32 TauGABAaInverse;             ///< 1 / TauGABAa
    f32 TauGABAaStep;                ///< stepLength / TauGABAa
    f32 TauGABAb;                    ///< GABAb time constant in ms
    f32 TauGABAbInverse;             ///< 1 / TauGABAb
    f32 TauGABAbStep;                ///< stepLength / TauGABAb
    f32 InjectCurrent;               ///< default background current of the neurons
    f32 InjectCurrentTha;            ///< background current of thalamic neurons
    f32 InjectCurrentV1;             ///< background current of V1 sensory neurons

    // Network size and geometry.
    u32 NumNeurons;                  ///< neuron count, retina populations included
    u8 retinaPopulations;            ///< LGN populations sized from the retina are added
    u8 FlattenSubcorticalRegions;    ///< project option
    u8 reservedA[2];
    f32 retinaPopulationScale;       ///< linear scale of those populations
    u32 retinaPopulationTotal[2];    ///< P + Q + R, stored twice
    u32 retinaPopulationSizes[3];    ///< P, Q, R
    f32 brainScaleRatio[2];          ///< scaled / unscaled largest z (second copy 0.15 until a brain is loaded)
    f32 brainScaleFactor;            ///< scale factor of the last extent computation
    f32 boundsMin[3];                ///< lower corner of the network's bounding box
    f32 boundsMax[3];                ///< upper corner of the network's bounding box
    f32 NoiseCurrentTha;             ///< standard deviation of the thalamic cells' noise current (pA; 0 none)
    f32* neuronRates;                ///< per-neuron firing rates, NumNeurons floats
    u64* delayHistogram;             ///< axon terminals per axonal delay
    u64 totalAxonTerminals;          ///< axon terminals of the whole network
    u64 networkTotalB;               ///< synapses of the network (the build's NumSynapses)
    u32 networkTotalC;               ///< compartments of the network (the build's NumCompartments)
    u32 reservedC;
    u64 nodeReservationSizes[kMaxNumaNodes];  ///< bytes to reserve per NUMA node
    u32 volumeSize[3];               ///< integer edge lengths of the simulation volume
    f32 volumeEdge[3];               ///< edge lengths of the simulation volume (x, y, z)
    f32 volumeCentre[3];             ///< centre of the volume; its x is the midline
    u8 spectrumPeaks[kSpectrumPeakCapacity];  ///< one flag per analysed spectrum bin
    u32 spectrumPeakCount;           ///< number of flagged bins
    f32* spikeHistory;               ///< spikes of each of the last 2,048 steps
    SSpectrumBin* spectrumFft;       ///< transform of the ring (1,025 bins)
    f32* spectrumPower;              ///< power spectrum (1,025 values)
    f32 spectrumMin;                 ///< smallest power over bins 1 to n-1
    f32 spectrumMax;                 ///< largest power over bins 1 to n-1
    u32 spikeHistoryCounter;         ///< write counter of the ring
    u32 spectrumBins;                ///< bins analysed
    f32 spectrumBinWidth;            ///< Hz per bin
    u32 reservedD;
    SNeuronRecord* singleNeuronPool;                ///< the neuron pool with one NUMA node
    SNeuronRecord* nodeNeuronPools[kMaxNumaNodes];  ///< neuron pool of each NUMA node
    SNodePoolBounds* nodePoolBounds; ///< per node the first and end record address
    alignas(8) u8 reservedOwnerStimulator[8];  ///< no longer used: network construction keeps the sensory stimulator
    u64 process;                     ///< the current process (its id)

    // Per-node neuron index ranges, copied from the thread layout when it is built; every
    // lookup of a neuron by index reads them without a lock.
    u32 nodeCount;                   ///< NUMA nodes in use, at most 128
    u32 reservedE;
    SNeuronIndexRange nodeRanges[kMaxNumaNodes];  ///< consecutive index ranges in node order

    // Run state and threads.
    u8 renderThreadsHighPriority;    ///< rendering threads run at the highest priority
    u8 idlePriority;                 ///< compute threads run at idle priority
    u8 stopFlag;                     ///< a stop is requested
    u8 autoWorkerCount;              ///< workerCount follows the machine
    u32 simulationState;             ///< 0 stopped, 1 running, 2 paused; written under the state lock
    SThreadLayout* threadLayout;     ///< placement of the compute workers
    u32 workerCount;                 ///< compute workers of the CPU node
    u32 reservedF;
    alignas(8) u8 reservedOwnerWorkerRecords[kMaxNumaNodes * 8];  ///< no longer used: the CPU node's pool publishes its workers' records (NodeWorkerRecords)
    u16 workerIndexInNode[kMaxWorkers];  ///< index of each compute thread within its node
    alignas(8) u8 stateLock[40];     ///< guards simulationState; use the functions below

    // Display and compute-node settings.
    u32 wireframe;                   ///< render all axons and dendrites
    f32 neuronTransparency;          ///< transparency of drawn neurons
    u8 forceCudaDevice;              ///< the configuration forces a device
    u8 enableMultiDevice;            ///< EnableMultiDevice of the plug-in engine
    u8 reservedG[2];
    i32 forcedCudaDeviceId;          ///< ForceCudaDeviceId of the plug-in engine

    // Axons and tracts.
    f32 SpikeVelocityFastAxon;       ///< spike velocity of fast axons
    f32 SpikeVelocitySlowAxon;       ///< spike velocity of slow axons
    f32 MaxAxonalDelay;              ///< ms, clamped to [0, 1001] when applied
    u16 maxAxonalDelaySteps;         ///< cap of axonal delays in steps (0 = no cap)
    u16 delayRingLength;             ///< largest axonal delay in steps + 1
    u16 networkMaxB;                 ///< a second per-thread maximum of the network build
    u8 MappingPrecision;             ///< tract mapping precision; 0 (diffuse) after a project is applied
    u8 ForceSingleCompartmentNeurons;  ///< project option
    u32 TractCount;                  ///< project option; 44444 means 4 x NumNeurons
    f32 DsiStepLength;               ///< fibre-tracking setting that precedes the others
    f32 DsiTurningAngle;             ///< fibre tracking: turning angle
    f32 DsiTractSmoothing;           ///< fibre tracking: smoothing
    f32 DsiFaThreshold;              ///< fibre tracking: anisotropy threshold
    f32 DsiTractMinLength;           ///< fibre tracking: shortest tract
    f32 DsiTractMaxLength;           ///< fibre tracking: longest tract
    alignas(16) u8 nearestTriangleSettings[64];  ///< settings of the nearest-triangle search (network construction's layout)
    alignas(8) u8 reservedOwnerTracts[8];  ///< no longer used: network construction keeps the white-matter tracts (TractData)
    u32 whiteMatterTractCount;       ///< white-matter tracts the mapping kept
    f32 GmTractMaxDist;              ///< project option
    u16 SynsPerCompMax;              ///< most synapses per compartment
    u8 IgnoreAxonLaminarLimitsInh;   ///< 1 when the project value is non-zero
    u8 reservedH;
    u32 SynCountMax;                 ///< most synapses per neuron
    u32 maxCompartments;             ///< most compartments of any neuron

    // Synapse weights: five groups of minimum, maximum, default, minimum random, maximum random.
    f32 SynWeightMinE;               ///< excitatory group
    f32 SynWeightMaxE;
    f32 SynWeightDefaultE;
    f32 SynWeightMinRandomE;
    f32 SynWeightMaxRandomE;
    f32 SynWeightMinTC;              ///< thalamocortical group
    f32 SynWeightMaxTC;
    f32 SynWeightDefaultTC;
    f32 SynWeightMinRandomTC;
    f32 SynWeightMaxRandomTC;
    f32 synWeightsInhibitory[5];     ///< inhibitory group
    f32 synWeightsGroup4[5];         ///< fourth group
    f32 synWeightsGroup5[5];         ///< fifth group
    u8 SynWeightRandomizeE;          ///< randomise flag of the excitatory group
    u8 synWeightRandomize[4];        ///< randomise flags of the other four groups
    u8 reservedI[3];

    // Injected currents, memory and voxel grids.
    u32 injectedCurrentFlag;         ///< per-neuron injected currents are applied
    u32* injectedCurrentIndex;       ///< per neuron the offset of its first entry in injectedCurrents
    f32* injectedCurrents;           ///< injected current per compartment entry
    SMemoryManager* memoryManager;   ///< per-node synapse pools and reservations
    SCachedMallocState* cachedMalloc;  ///< the cached allocator's state
    SBrainVoxelGrid brainVoxelGrid;  ///< brain voxel grid
    SNeuronVoxelGrid neuronVoxelGrid;  ///< neuron voxel grid

    // Experiments, stimulation and status.
    u8 experimentsEnabled;           ///< compute threads use the kernels with experiment switches
    u8 eegEnabled;                   ///< the monitor samples the EEG
    u8 experimentHemisphere[4];      ///< left cortex, right cortex, left thalamus, right thalamus
    u8 experimentLayer[5];           ///< cortical layers I, II and III, IV, V, VI
    u8 corpusCallosumEnabled;        ///< experiment panel switch
    u8 experimentReceptor[4];        ///< AMPA, NMDA, GABAa, GABAb switches
    u8 thalamicMpspInsertion;        ///< spontaneous release into thalamic neurons
    u8 corticalMpspInsertion;        ///< spontaneous release into cortical neurons
    u32 eegNeuronCount;              ///< length of the EEG electrodes' neuron list
    u32* eegNeurons;                 ///< neuron list of all electrodes
    f32* eegValues;                  ///< per-entry EEG values of a compute node that provides them
    f32 mpspRate;                    ///< spontaneous release rate per neuron in Hz
    u32 mpspThreshold;               ///< release when a 32-bit draw is at most this (0: none)
    u32 brainstemModulationThreshold;  ///< per-step threshold copied by the compute threads

    // Visual pathway.
    u8 RetinalInput;                 ///< the visual pathway with its retina is simulated
    u8 dumpV1Tuning;                 ///< front-end switch "dumpv1tuning"
    u8 retinaVideoSource1;           ///< RetinaVideoSource is 1
    u8 retinaVideoSource2;           ///< RetinaVideoSource is 2
    alignas(8) u8 reservedOwnerRetina[8];  ///< no longer used: the retina model is in the engine context
    SVisualMapLayout* visualMapLayout;  ///< the retinal and LGN map sizes (project reader; null without retina)
    u32 dumpV1Interval;              ///< V1 tuning dump interval in steps
    u8 retinaLockStep;               ///< the retina's processing thread takes part in the barrier
    u8 reservedJ[3];
    IVarnelEvent* retinaTriggerEvent;  ///< signalled when the simulation runs in lock-step
    u32 lgnRelayCounts[4];           ///< ON, OFF, ON, OFF; each list's length is the sum of its two counts
    i32* lgnOnRelays;                ///< neuron indices of the LGN ON relay neurons
    i32* lgnOffRelays;               ///< neuron indices of the LGN OFF relay neurons
    u32 v1SensoryNeuronCount;        ///< V1 sensory neurons
    u32 retinaWidth;                 ///< retina image width
    u32 retinaHeight;                ///< retina image height
    u32 retinaChannels;              ///< retina channels
    SExternalSource* externalSources;  ///< external-source table: the retina's ganglion cells and their terminals
    u32 externalSourceCount;         ///< entries of that table

    // Counters.
    u32 weightHistogram[10];         ///< synaptic weight histogram (atomic additions)
    u32 weightHistogramTotal;        ///< sum of the ten bins
    u8 pmuEnabled;                   ///< hardware performance counters are read
    u8 reservedK[7];
    u64 claimedMemory;               ///< bytes obtained for the network (atomic additions)
    u64 cumulativeAxonTerminals;     ///< sum of totalAxonTerminals over all steps
    u64 cumulativeTotalC;            ///< sum of networkTotalC over all steps
    u64 cumulativeNeuronUpdates;     ///< sum of NumNeurons over all steps
    u64 cumulativeSpikes;            ///< spikes over all steps

    // Tail.
    kiss_fftr_state* fftConfig;      ///< configuration of the 2,048-point real transform
    char homeDirectory[520];         ///< engine home directory (UTF-8), with its trailing '/'
    u8 visualizationEnabled;         ///< the 3-D view exists
    u8 projectReloadPending;         ///< the start procedure loads the project first
    u8 reservedL[2];
    f32 sizeFactor;                  ///< network-size factor
    alignas(8) u8 reservedOwnerProject[8];  ///< no longer used: the project reader keeps each block's project (ProjectOf)
    alignas(8) u8 reservedOwnerComputeManager[8];  ///< no longer used: the compute manager is in the engine context
    alignas(8) u8 reservedOwnerController[8];  ///< no longer used: the controller is in the engine context
    alignas(8) u8 reservedOwnerCpuPoolEvent[8];  ///< no longer used: the CPU node keeps its pool event
    alignas(8) u8 reservedOwnerThreadRegistry[8];  ///< no longer used: the CPU node keeps its thread registry

    // Network construction: the tract end radius, the bounds of the joined brain geometry, the
    // axon-target and activity grids beside the neuron voxel grid, the LGN relays per side.
    f32 TractEndRadius;              ///< radius around a tract end (0.4)
    f32 geometryMin[3];              ///< lowest corner of the joined brain geometry
    f32 geometryMax[3];              ///< highest corner of the joined brain geometry
    f32 geometryExtent[3];           ///< geometryMax - geometryMin
    u32 somaIndexCount;              ///< entries placed in the neuron voxel grid's list
    u32 targetIndexCount;            ///< entries placed in the target grid's list
    SNeuronVoxelGrid targetVoxelGrid;  ///< axon-target points per voxel (edges of neuronVoxelGrid)
    SActivityGrid activityGrid;      ///< somata per cell of the activity map
    i32* lgnSideRelays[4];           ///< relay neuron indices: left ON, left OFF, right ON, right OFF


    // Front end, window and capture settings.
    alignas(8) u8 reservedOwnerProjectServer[8];  ///< no longer used: the request/reply server is in the engine context
    alignas(8) u8 reservedOwnerPerfCounter[8];  ///< no longer used: the step counters are in the engine context
    alignas(8) u8 reservedOwnerIntelPmu[8];  ///< no longer used: the hardware counters are in the engine context
    u32 defaultWorkerCount;          ///< the processor count the defaults found
    f32 geometryScale;               ///< scale of the geometry presets (16)
    u8 presetScaleEnabled;           ///< the presets scale the volume
    u8 dsiMapLevel;                  ///< fibre-tracking map level (2)
    u8 reducedComplexity;            ///< draw with reduced detail
    u8 limit50Fps;                   ///< the window renders at most 50 frames per second
    f32 presetScale;                 ///< the presets' scale (2)
    f32 voxelSize;                   ///< edge of a display voxel
    u32 reservedO;
    f32 neuronDrawSize;              ///< edge of a drawn neuron
    u32 tractDrawLimit;              ///< most tracts drawn
    u8 vsync;                        ///< the window waits for the display's refresh
    u8 mpspStatusOverlay;            ///< the window shows the spontaneous-release status
    u8 captureMinQuantizer;          ///< VP8 quantiser lower bound
    u8 captureQualityLevel;          ///< VP8 quality level
    u8 captureMaxQuantizer;          ///< VP8 quantiser upper bound
    u8 jpegQuality;                  ///< JPEG frame quality, 1 to 100
    u8 reservedM[2];
    u32 captureBitrate;              ///< VP8 bit rate in kbit/s
    u32 captureEncoderTimeMs;        ///< encoder time budget per frame
    u32 captureRateMode;             ///< VP8 rate control mode
    u32 reservedN;
    u64 captureEveryNthFrame;        ///< every n-th rendered frame is captured
    char captureFolder[520];         ///< folder of captured files (UTF-8): the program's folder by default

    // Network build: what the build derives and counts, and the visual pathway's parts of it.
    u64 unconnectedSynapses;         ///< synapses that found no presynaptic partner (atomic additions)
    u64 networkStateBytes;           ///< compartments x 48 + synapses x 28
    f32 inverseNeuronCount;          ///< 1 / NumNeurons
    u32 maxAxonTerminals;            ///< largest planned terminal count of one neuron (before wiring)
    u16 maxNeuronAxonTerminals;      ///< largest terminal count of one neuron after wiring
    u16 delayHistogramSize;          ///< entries of delayHistogram
    u8 sortAxonTerminals;            ///< each neuron's terminals are sorted by delay, then synapse
    u8 reservedP[3];
    f32 retinaTimeStep;              ///< seconds of model time per retina step
    u32 reservedQ;
    alignas(8) u8 reservedOwnerRetinaCaptureThread[8];  ///< no longer used: the retina's capture thread is in the engine context
    alignas(8) u8 reservedOwnerLgnInputView[8];  ///< no longer used: the LGN input record is in the engine context

    // The step's repairs.
    u64 nonFiniteResets;             ///< compartments put back to rest because their state was no number (atomic additions)

    /// Room for fields of subsystems that join later; keeps the block at its fixed size.
    u8 reserved[16464];
};

static_assert(sizeof(SSimulationBlock) == kSimulationBlockSize);
static_assert(alignof(SSimulationBlock) == 16);
static_assert(std::is_trivially_copyable_v<SSimulationBlock>);
static_assert(std::is_standard_layout_v<SSimulationBlock>);

// The layout is fixed: every build level and every compute node sees the same offsets.
static_assert(offsetof(SSimulationBlock, projectPath) == 0);
static_assert(offsetof(SSimulationBlock, stepCounter) == 512);
static_assert(offsetof(SSimulationBlock, stepDoneEvent) == 520);
static_assert(offsetof(SSimulationBlock, gpuTransferLock) == 528);
static_assert(offsetof(SSimulationBlock, stepLength) == 536);
static_assert(offsetof(SSimulationBlock, stepsPerMs) == 540);
static_assert(offsetof(SSimulationBlock, stepsPerMsInt) == 544);
static_assert(offsetof(SSimulationBlock, conductanceDecay) == 548);
static_assert(offsetof(SSimulationBlock, TauAMPA) == 564);
static_assert(offsetof(SSimulationBlock, TauNMDA) == 576);
static_assert(offsetof(SSimulationBlock, TauGABAa) == 588);
static_assert(offsetof(SSimulationBlock, TauGABAb) == 600);
static_assert(offsetof(SSimulationBlock, InjectCurrent) == 612);
static_assert(offsetof(SSimulationBlock, InjectCurrentTha) == 616);
static_assert(offsetof(SSimulationBlock, InjectCurrentV1) == 620);
static_assert(offsetof(SSimulationBlock, NumNeurons) == 624);
static_assert(offsetof(SSimulationBlock, retinaPopulations) == 628);
static_assert(offsetof(SSimulationBlock, FlattenSubcorticalRegions) == 629);
static_assert(offsetof(SSimulationBlock, retinaPopulationScale) == 632);
static_assert(offsetof(SSimulationBlock, retinaPopulationTotal) == 636);
static_assert(offsetof(SSimulationBlock, retinaPopulationSizes) == 644);
static_assert(offsetof(SSimulationBlock, brainScaleRatio) == 656);
static_assert(offsetof(SSimulationBlock, brainScaleFactor) == 664);
static_assert(offsetof(SSimulationBlock, boundsMin) == 668);
static_assert(offsetof(SSimulationBlock, boundsMax) == 680);
static_assert(offsetof(SSimulationBlock, NoiseCurrentTha) == 692);
static_assert(offsetof(SSimulationBlock, neuronRates) == 696);
static_assert(offsetof(SSimulationBlock, delayHistogram) == 704);
static_assert(offsetof(SSimulationBlock, totalAxonTerminals) == 712);
static_assert(offsetof(SSimulationBlock, networkTotalB) == 720);
static_assert(offsetof(SSimulationBlock, networkTotalC) == 728);
static_assert(offsetof(SSimulationBlock, nodeReservationSizes) == 736);
static_assert(offsetof(SSimulationBlock, volumeSize) == 1760);
static_assert(offsetof(SSimulationBlock, volumeEdge) == 1772);
static_assert(offsetof(SSimulationBlock, volumeCentre) == 1784);
static_assert(offsetof(SSimulationBlock, spectrumPeaks) == 1796);
static_assert(offsetof(SSimulationBlock, spectrumPeakCount) == 2052);
static_assert(offsetof(SSimulationBlock, spikeHistory) == 2056);
static_assert(offsetof(SSimulationBlock, spectrumFft) == 2064);
static_assert(offsetof(SSimulationBlock, spectrumPower) == 2072);
static_assert(offsetof(SSimulationBlock, spectrumMin) == 2080);
static_assert(offsetof(SSimulationBlock, spikeHistoryCounter) == 2088);
static_assert(offsetof(SSimulationBlock, spectrumBins) == 2092);
static_assert(offsetof(SSimulationBlock, spectrumBinWidth) == 2096);
static_assert(offsetof(SSimulationBlock, singleNeuronPool) == 2104);
static_assert(offsetof(SSimulationBlock, nodeNeuronPools) == 2112);
static_assert(offsetof(SSimulationBlock, nodePoolBounds) == 3136);
static_assert(offsetof(SSimulationBlock, reservedOwnerStimulator) == 3144);
static_assert(offsetof(SSimulationBlock, process) == 3152);
static_assert(offsetof(SSimulationBlock, nodeCount) == 3160);
static_assert(offsetof(SSimulationBlock, nodeRanges) == 3168);
static_assert(offsetof(SSimulationBlock, renderThreadsHighPriority) == 4192);
static_assert(offsetof(SSimulationBlock, stopFlag) == 4194);
static_assert(offsetof(SSimulationBlock, simulationState) == 4196);
static_assert(offsetof(SSimulationBlock, threadLayout) == 4200);
static_assert(offsetof(SSimulationBlock, workerCount) == 4208);
static_assert(offsetof(SSimulationBlock, reservedOwnerWorkerRecords) == 4216);
static_assert(offsetof(SSimulationBlock, workerIndexInNode) == 5240);
static_assert(offsetof(SSimulationBlock, stateLock) == 5752);
static_assert(offsetof(SSimulationBlock, wireframe) == 5792);
static_assert(offsetof(SSimulationBlock, neuronTransparency) == 5796);
static_assert(offsetof(SSimulationBlock, forcedCudaDeviceId) == 5804);
static_assert(offsetof(SSimulationBlock, SpikeVelocityFastAxon) == 5808);
static_assert(offsetof(SSimulationBlock, MaxAxonalDelay) == 5816);
static_assert(offsetof(SSimulationBlock, maxAxonalDelaySteps) == 5820);
static_assert(offsetof(SSimulationBlock, delayRingLength) == 5822);
static_assert(offsetof(SSimulationBlock, networkMaxB) == 5824);
static_assert(offsetof(SSimulationBlock, TractCount) == 5828);
static_assert(offsetof(SSimulationBlock, DsiStepLength) == 5832);
static_assert(offsetof(SSimulationBlock, DsiTractMaxLength) == 5852);
static_assert(offsetof(SSimulationBlock, nearestTriangleSettings) == 5856);
static_assert(offsetof(SSimulationBlock, reservedOwnerTracts) == 5920);
static_assert(offsetof(SSimulationBlock, whiteMatterTractCount) == 5928);
static_assert(offsetof(SSimulationBlock, GmTractMaxDist) == 5932);
static_assert(offsetof(SSimulationBlock, SynsPerCompMax) == 5936);
static_assert(offsetof(SSimulationBlock, SynCountMax) == 5940);
static_assert(offsetof(SSimulationBlock, maxCompartments) == 5944);
static_assert(offsetof(SSimulationBlock, SynWeightMinE) == 5948);
static_assert(offsetof(SSimulationBlock, SynWeightMinTC) == 5968);
static_assert(offsetof(SSimulationBlock, synWeightsInhibitory) == 5988);
static_assert(offsetof(SSimulationBlock, SynWeightRandomizeE) == 6048);
static_assert(offsetof(SSimulationBlock, injectedCurrentFlag) == 6056);
static_assert(offsetof(SSimulationBlock, injectedCurrentIndex) == 6064);
static_assert(offsetof(SSimulationBlock, memoryManager) == 6080);
static_assert(offsetof(SSimulationBlock, cachedMalloc) == 6088);
static_assert(offsetof(SSimulationBlock, brainVoxelGrid) == 6096);
static_assert(offsetof(SSimulationBlock, neuronVoxelGrid) == 6152);
static_assert(offsetof(SSimulationBlock, experimentsEnabled) == 6184);
static_assert(offsetof(SSimulationBlock, experimentReceptor) == 6196);
static_assert(offsetof(SSimulationBlock, eegNeuronCount) == 6204);
static_assert(offsetof(SSimulationBlock, mpspRate) == 6224);
static_assert(offsetof(SSimulationBlock, mpspThreshold) == 6228);
static_assert(offsetof(SSimulationBlock, RetinalInput) == 6236);
static_assert(offsetof(SSimulationBlock, reservedOwnerRetina) == 6240);
static_assert(offsetof(SSimulationBlock, visualMapLayout) == 6248);
static_assert(offsetof(SSimulationBlock, dumpV1Interval) == 6256);
static_assert(offsetof(SSimulationBlock, retinaTriggerEvent) == 6264);
static_assert(offsetof(SSimulationBlock, lgnRelayCounts) == 6272);
static_assert(offsetof(SSimulationBlock, retinaWidth) == 6308);
static_assert(offsetof(SSimulationBlock, externalSources) == 6320);
static_assert(offsetof(SSimulationBlock, weightHistogram) == 6332);
static_assert(offsetof(SSimulationBlock, pmuEnabled) == 6376);
static_assert(offsetof(SSimulationBlock, claimedMemory) == 6384);
static_assert(offsetof(SSimulationBlock, cumulativeSpikes) == 6416);
static_assert(offsetof(SSimulationBlock, fftConfig) == 6424);
static_assert(offsetof(SSimulationBlock, homeDirectory) == 6432);
static_assert(offsetof(SSimulationBlock, visualizationEnabled) == 6952);
static_assert(offsetof(SSimulationBlock, sizeFactor) == 6956);
static_assert(offsetof(SSimulationBlock, reservedOwnerProject) == 6960);
static_assert(offsetof(SSimulationBlock, reservedOwnerComputeManager) == 6968);
static_assert(offsetof(SSimulationBlock, reservedOwnerController) == 6976);
static_assert(offsetof(SSimulationBlock, reservedOwnerCpuPoolEvent) == 6984);
static_assert(offsetof(SSimulationBlock, reservedOwnerThreadRegistry) == 6992);
static_assert(offsetof(SSimulationBlock, TractEndRadius) == 7000);
static_assert(offsetof(SSimulationBlock, targetVoxelGrid) == 7048);
static_assert(offsetof(SSimulationBlock, activityGrid) == 7080);
static_assert(offsetof(SSimulationBlock, lgnSideRelays) == 7168);
static_assert(offsetof(SSimulationBlock, reservedOwnerProjectServer) == 7200);
static_assert(offsetof(SSimulationBlock, reservedOwnerPerfCounter) == 7208);
static_assert(offsetof(SSimulationBlock, reservedOwnerIntelPmu) == 7216);
static_assert(offsetof(SSimulationBlock, unconnectedSynapses) == 7808);
static_assert(offsetof(SSimulationBlock, reservedOwnerRetinaCaptureThread) == 7848);
static_assert(offsetof(SSimulationBlock, reservedOwnerLgnInputView) == 7856);
static_assert(offsetof(SSimulationBlock, nonFiniteResets) == 7864);
static_assert(offsetof(SSimulationBlock, reserved) == 7872);

// ---- The state lock ----------------------------------------------------------------------
// The lock lives in the block as 40 raw bytes (the size of the system's mutex), so the block
// stays a plain record that compute threads can copy. Only the controller's copy is ever locked.

/// Makes the state lock usable; the controller calls it once after allocating the block.
void InitializeStateLock(SSimulationBlock* block);
/// Ends the state lock; the controller calls it before freeing the block.
void DeleteStateLock(SSimulationBlock* block);
void LockSimulationState(SSimulationBlock* block);
void UnlockSimulationState(SSimulationBlock* block);
/// Writes simulationState under the state lock.
void SetSimulationState(SSimulationBlock* block, u32 state);
/// Reads simulationState under the state lock.
u32 GetSimulationState(SSimulationBlock* block);

// ---- LGN relay lists ---------------------------------------------------------------------

/// Length of the LGN ON relay list: the sum of its two interleaved counts.
inline u32 LgnOnRelayCount(const SSimulationBlock* block) { return block->lgnRelayCounts[0] + block->lgnRelayCounts[2]; }
/// Length of the LGN OFF relay list: the sum of its two interleaved counts.
inline u32 LgnOffRelayCount(const SSimulationBlock* block) { return block->lgnRelayCounts[1] + block->lgnRelayCounts[3]; }

// ---- Node ranges -------------------------------------------------------------------------

/// Copies the node count and every node's neuron range of a freshly built thread layout into
/// the block, where the neuron lookups read them; the start procedure calls it right after
/// BuildThreadLayout.
void AdoptNodeRanges(SSimulationBlock* block, const SThreadLayout* layout);

// ---- Defaults ----------------------------------------------------------------------------

/// The front end's switches that the defaults routine reads; the front end sets them before
/// the first block is made.
struct SDefaultsContext {
    u8 highPrecision;            ///< switch "highprec": 0.5 ms steps
    u8 wireframe;                ///< switch "wireframe": render all axons and dendrites
    u8 pmu;                      ///< switch "pmu": read hardware performance counters
    u8 uhd4k;                    ///< switch "uhd4k": capture at the bit rate of 4K frames
};
extern SDefaultsContext simulationDefaultsContext;

/// The one defaults routine of the block (the front end, the controller and the configuration
/// sheet all call it): with zeroFill clears the whole block first (the state lock keeps its
/// bytes), then sets every default the block's fields have (workerCount from the processor count
/// of process set-up), the experiment switches (ResetExperimentSwitches, experiments off), and
/// reads the host program's directory into homeDirectory and captureFolder. Nothing for null.
void SetBlockDefaults(SSimulationBlock* block, bool zeroFill);

/// Sets every experiment switch (hemispheres, layers, corpus callosum, receptors) to 1.
void ResetExperimentSwitches(SSimulationBlock* block);

/// The transparency of drawn neurons for a neuron count, with or without wireframe.
f32 DefaultNeuronTransparency(u32 neuronCount, bool wireframe);

/// The spontaneous-release threshold for a rate (Hz) and step length (ms): the largest 32-bit
/// draw that releases. Computed in double and clamped, so rates of 1000 Hz x ms and above give
/// 0xFFFFFFFF (release every step) instead of wrapping; negative or NaN give 0.
u32 SpontaneousReleaseThreshold(f32 rateHz, f32 stepLengthMs);

/// Values derived when a simulation starts: the reciprocals and step fractions of the time
/// constants, conductanceDecay, volumeCentre, the spectrum bin width and bin count, and
/// mpspThreshold.
void DeriveStartValues(SSimulationBlock* block);

/// The step counter as any thread reads it: the serial end of a step writes it (release) while
/// monitors, hosts and the request server read it, so every read is this atomic one.
inline u64 StepCounterOf(const SSimulationBlock* block) {
    return std::atomic_ref<u64>(const_cast<u64&>(block->stepCounter)).load(std::memory_order_acquire);
}
