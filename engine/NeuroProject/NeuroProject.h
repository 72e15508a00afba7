#pragma once
// The project object: the system configuration, the project file and the files it names (neuron
// library, synapse library, base neuron library, extended neuron models, anatomy), the loaded cell
// library bound by id, the anatomy block, the option block, and the tables derived from them for
// network construction and the kernels (cell, synapse and connection counts, spreads, inhibitory
// shares, STDP constants, the per-type byte tables, the synapse parameter matrices and the
// membrane parameter records); the project tree that the IDE shows. A load runs the whole
// sequence: configuration, files, brain model, tree, the copy into the simulation block (control
// then starts the request/reply server that serves the loaded project).
#include "NeuroProject/Anatomy.h"
#include "NeuroProject/BaseNeuron.h"
#include "NeuroProject/Neuron.h"
#include "NeuroProject/ParamRecords.h"
#include "NeuroProject/ProjectParams.h"
#include "NeuroProject/SynapseType.h"
#include "NeuroProject/SystemConfig.h"
#include "varnel/VarnelTypes.h"

#include <tinyxml2.h>

#include <cstddef>
#include <string>
#include <vector>

struct SHomeDirectory;
struct SSimulationBlock;
struct SSubsectionRecord;
class CBrainModel;
class CProjectTree;
class INeuronRegistry;

/// Value of the synapse indices of the project while no synapse library names them.
inline constexpr u64 kNoSynapseIndex = ~u64(0);
/// Most synapse types of a synapse library (the dummy synapse included): runtime indices are bytes.
inline constexpr u32 kMaxSynapseTypes = 256;
/// Most tracts a project may ask for.
inline constexpr u32 kMaxTractCount = u32(1) << 28;
/// Largest axonal delay cap in ms.
inline constexpr f32 kMaxAxonalDelayMs = 1001.0f;
/// Scale the brain model is brought to when a project loads (largest coordinate).
inline constexpr f32 kBrainModelExtent = 32.0f;

/// Event category and codes that a load reports to the controller's host.
inline constexpr i32 kProjectEventCategory = 2;
inline constexpr i32 kProjectLoadedEvent = 0x200;
inline constexpr i32 kProjectLoadFailedEvent = 0x201;

/// A zero-filled, 16-byte aligned table of `bytes` (room for at least 16); `free` releases it. A
/// failed allocation ends the process, as every bookkeeping allocation of the engine does.
void* AllocateProjectTable(size_t bytes);
/// Turns every '\\' of a path read from a project or library file into '/'.
void UseForwardSlashes(char* path);

/// A loaded type's id and runtime index.
struct TypeIdEntry {
    u8 id[16];  ///< the type's id
    u8 index;   ///< its runtime index (= its position)
};

/// The network-size factor of the block for a neuron count.
f32 NetworkSizeFactor(u32 neuronCount);

class CNeuroProject {
public:
    CNeuroProject();
    virtual ~CNeuroProject();
    CNeuroProject(const CNeuroProject&) = delete;
    CNeuroProject& operator=(const CNeuroProject&) = delete;

    // Load sequence.

    /// Returns the project to its empty state: clears the brain model, the types, the tables, the tree and the option block, and asks the
    /// attached block to reload its project before the next start.
    void Reset();
    /// The whole load: system configuration, project file and the files it names, brain model,
    /// project tree, the copy into `simulationBlock`. True when the project is loaded. Every
    /// failure is logged once and gives false (the caller decides whether it ends the process),
    /// except failed bookkeeping allocations, which end it. The request/reply server is control's
    /// (CProjectServer): it stops the old server before and starts a new one after a load.
    bool Load(SSimulationBlock* simulationBlock, const char* projectPath);
    /// Fills `RpcPort`, `rpcAddress`, the neuron map limits and the compute engines from a system
    /// configuration document.
    bool ParseSystemConfig(const tinyxml2::XMLDocument& document);
    /// Rebuilds the project tree from the project's file paths.
    void BuildProjectTree();
    /// Copies the options the block carries into the attached block and derives the values that
    /// depend on the network size.
    void ApplyToSimulation();

    /// Whether the last load succeeded (what the IDE reads before it walks the tree).
    bool IsLoaded() const { return loaded != 0; }
    /// The project tree of the last successful load, or null.
    const CProjectTree* ProjectTree() const { return projectTree; }

    /// Empties the cell library, the library documents, the identifier tables, the derived sums
    /// and parameter tables, the input synapse indices, the anatomy block and the override
    /// switches (the part of a project reset that concerns them; the rest of the option block is
    /// left to the reset).
    void ResetTypeState();

    /// Appends a parsed base type (the project takes ownership) and gives it its runtime index.
    /// False with a message when the project already holds the most base types it can; the
    /// caller then still owns and deletes the object.
    bool AddBaseType(SBaseNeuron* type);
    /// As AddBaseType, for neuron types.
    bool AddNeuronType(SNeuron* type);
    /// The first base type whose id equals, or null.
    SBaseNeuron* FindBaseNeuronType(const u8 id[16]) const;

    /// Fills the id tables of the base and neuron types. False with a message when a count
    /// exceeds the tables' size.
    bool BuildTypeIdTables();
    /// First entry of the base type id table with that id: its index into `index` (when given).
    bool LookupBaseTypeIndex(const u8 id[16], u8* index) const;
    /// First entry of the neuron type id table with that id: its index into `index` (when given).
    bool LookupNeuronTypeIndex(const u8 id[16], u8* index) const;

    /// Rescales the cell shares to sum to 1 and sums them per home slot. False with a message
    /// when a share is missing or all shares are 0.
    bool NormalizeCellShares();
    /// Cells of every type from its share of `NumNeurons`; the remainder goes round the types
    /// that have a share.
    void ComputeCellCounts();
    /// Absolute synapse counts of every segment (the busiest gets `SynCountMax`). False with a
    /// message when no segment has synapses.
    bool ComputeSynapseCounts();
    /// Connections per presynaptic rule. False with a message for a rule of an unbound type.
    bool ComputeConnectionCounts();
    /// Largest axonal and dendritic spreads per slot over all types.
    void ComputeMaxSpreads();
    /// Largest axonal reach of each type's presynaptic types into its home slot. False with a
    /// message for a slot without a segment or a rule of an unbound type.
    bool ComputePresynapticSpreads();
    /// With `IgnoreAxonLaminarLimitsInh`, cortical interneuron axons reach every layer.
    void LiftInhibitoryLaminarLimits();
    /// Inhibitory share of every segment's input. False with a message for a segment without
    /// connections or an unknown synapse type.
    bool ComputeInhibitoryShares();
    /// Checks that every STDP-capable base type has STDP parameters and derives its constants.
    bool PrepareStdp();
    /// Binds the blacklists of every neuron type; false at the first unknown id.
    bool ResolveAllBlacklists();

    // Project file, libraries and anatomy.

    /// Reads the project file and the files it names, binds their ids and derives every table of
    /// the project up to the brain model: the part of a project load between the system
    /// configuration and the brain geometry. Starts from an empty cell library and option block.
    /// Failures give false; those that the load treats as unrecoverable are logged at
    /// `loadFailureLevel`, the others at their own level.
    bool LoadProjectFiles(const char* projectPath);
    /// The option parser's handler of sub-sections (`callbackValue` is the project): the synapse
    /// library, the base neuron library, the extended neuron models, the cell allocations, the
    /// cortical layer heights and the weight overrides, by the option's kind.
    static bool ReadSubsection(const SSubsectionRecord* record);
    /// Reads the anatomy file named by `AnatomyData` and checks that every neuron type has a cell
    /// share. Failures are logged at `loadFailureLevel`.
    bool LoadAnatomy();
    /// The synapse types of a synapse library document, the dummy synapse after them, and the
    /// synapses of the retinal and LGN inputs.
    bool ParseSynapseLibrary(const tinyxml2::XMLDocument* document);
    /// Every base type of a base neuron library document, appended in document order. A type that
    /// does not parse is fatal.
    bool ParseBaseNeuronLibrary(const tinyxml2::XMLDocument* document);
    /// Reads the extended neuron model file that `element`'s text names into `type`.
    bool LoadExtendedNeuronModel(const tinyxml2::XMLElement* element, SNeuron* type);
    /// Binds the targets of every base type's weight rules; false for an unknown or repeated one.
    bool ResolveSynapseRuleIds();
    /// Binds the presynaptic type of every connectivity rule; false when one names no loaded
    /// type (each is reported). Any-type rules name no type and stay unbound.
    bool ResolveConnectivityIds();
    /// Numbers the synapse types, binds every formation rule to its synapse type and target type
    /// and builds each type's synapse type table.
    bool BindSynapseTypes();

    // Type tables and id lookups.

    /// Fills the engine's type tables (`NeuronTypeTables`) from the loaded types.
    bool BuildTypeTables();
    /// Position of the last synapse type with that id; 0 with a warning when none has it.
    u32 FindSynapseRuntimeId(const u8 id[16]) const;
    /// Position of the last neuron type with that id; 0 with a warning when none has it.
    u32 FindExtendedNeuronRuntimeId(const u8 id[16]) const;
    /// The first synapse type with that id, or null.
    const SSynapseType* FindSynapseType(const u8 id[16]) const;
    /// The first neuron type whose base category is `category`: its index into `index`.
    /// False (and `index` untouched) when no type has it.
    bool FindNeuronTypeByCategory(u8 category, u8* index) const;
    /// Neurons of the attached block that pass all given filters (region codes of their placement
    /// triangles, ids of their base types, ids of their types; a list of count 0 filters
    /// nothing), in ascending order. `count` receives the number of matches; the first
    /// `capacity` of them are written to `indices` when it is not null. False without a block or
    /// a network, or for a list of non-zero count that is null.
    bool QueryNeurons(u32 regionCount, const u16* regionCodes, u32 baseIdCount, const u8 (*baseIds)[16],
                      u32 typeIdCount, const u8 (*typeIds)[16], u32* count, u32* indices, u32 capacity) const;

    // Model and synapse parameter tables.

    /// Fills `synapseParams` and `synapseParamsT` from the base types' weight rules and the
    /// project's weight overrides.
    bool BuildSynapseParamMatrices();
    /// Fills the two membrane parameter records of every neuron type.
    void BuildModelParamRecords();

    // Fields in the order of the project record.

    u16 RpcPort;                      ///< request/reply port (9107 unless the configuration says)
    std::vector<SComputeEngineEntry> computeEngines;  ///< the configuration's compute engines
    u8 baseTypeCount;                 ///< loaded base types
    u8 neuronTypeCount;               ///< loaded neuron types
    TypeIdEntry* baseTypeIds;         ///< id table of the base types (16-byte aligned)
    TypeIdEntry* neuronTypeIds;       ///< id table of the neuron types (16-byte aligned)
    /// The registry of the built network, made by network construction; Reset leaves it alone.
    INeuronRegistry* neuronRegistry;
    f32 layerFraction[LayerSlotCount];  ///< summed cell share of the types of each home slot
    /// Per neuron type k: record 2k for the soma, record 2k + 1 for the dendritic compartments.
    alignas(64) SModelParamRecord typeModelParams[2 * kMaxNeuronTypes];
    SSynapseParamRecord* synapseParams;   ///< baseTypeCount^2 records, [source x n + target]
    SSynapseParamRecord* synapseParamsT;  ///< the same records, [target x n + source]
    std::vector<SSynapseType> synapseTypes;  ///< the synapse library
    u64 dummySynapseIndex;            ///< the "Dummy Inactive Synapse" entry of synapseTypes
    u64 retinalSynapseIndex;          ///< synapse type of the retinal input
    f32 retinalGmax;                  ///< peak conductance of the retinal input
    u64 lgnSynapseIndex;              ///< synapse type of the LGN input
    f32 lgnGmax;                      ///< peak conductance of the LGN input
    std::vector<SBaseNeuron*> baseTypes;     ///< owned; index = runtime index
    std::vector<SNeuron*> neuronTypes;       ///< owned; index = runtime index
    f32 maxSynapseCount;              ///< largest relative synapse count of the anatomy file
    f32 maxAxonalSpread[LayerSlotCount];    ///< largest axonal spread per slot
    f32 maxDendriticSpread[LayerSlotCount]; ///< largest dendritic spread per slot
    f32 maxAxonalSpreadAll;           ///< largest of maxAxonalSpread
    f32 maxDendriticSpreadAll;        ///< largest of maxDendriticSpread
    u8 distanceBiasUsed;              ///< 1 when some neuron type has a non-linear axonal fall-off
    CProjectTree* projectTree;        ///< owned; rebuilt by every load
    SProjectParams params;            ///< the option block
    SAnatomyParams anatomy;           ///< the anatomy block
    tinyxml2::XMLDocument projectDoc;         ///< the project file
    tinyxml2::XMLDocument libraryDoc;         ///< the neuron library file
    tinyxml2::XMLDocument baseLibraryDoc;     ///< the base neuron library file
    tinyxml2::XMLDocument synapseLibraryDoc;  ///< the synapse library file
    u8 loaded;                        ///< 1 once Load has succeeded
    std::vector<std::string> extendedModelFiles;  ///< every extended neuron model file read, in order
    SSimulationBlock* block;          ///< the simulation block of the current load, or null

    // Fields of this system's own.

    /// Address the request/reply server binds (the configuration's `RpcAddress`, else loopback).
    std::string rpcAddress;
    /// Whether the request/reply server may serve this machine without a usable secret (the
    /// configuration's `RpcServeWithoutSecret`; off unless it says so).
    bool rpcWithoutSecret = false;
    /// Bounds of the neuron data maps that request/reply peers may have (the configuration's
    /// `MaxNeuronMaps` and `MaxNeuronMapMemoryMB`, else their defaults).
    SNeuronMapLimits neuronMapLimits;
    /// Compute worker threads the configuration's `WorkerThreads` asks for (0: one per logical
    /// processor), given to the block when the project is applied; kWorkerThreadsUnset: the
    /// block's count stays (the configuration sheet's, or the machine's).
    i32 workerThreads;
    /// Level of the load failures that would otherwise end the process. LogError: they are logged
    /// and the load returns false, so that the caller decides (a host stays alive; the start-up
    /// of a simulation ends the process). LogFatal ends the process at the failure.
    u8 loadFailureLevel;
    const SHomeDirectory* home;       ///< library files are checked relative to it; null: as written
    const CBrainModel* brainModel;    ///< region codes of triangles for the neuron query
    /// Address of the engine-wide array of placement triangles (one per neuron index), which
    /// network construction fills; null, or an array not yet made, leaves every neuron unplaced.
    u32* const* neuronTriangles;

private:
    void FreeTypeIdTables();
    void FreeSynapseParamMatrices();
    bool LibraryFileOpens(const char* path, std::string* problem) const;
    bool ReadSynapseLibrary(const tinyxml2::XMLElement* element);
    bool ReadBaseNeuronLibrary(const tinyxml2::XMLElement* element);
    bool ReadNeuronModels(const tinyxml2::XMLElement* element);
    bool LoadBrainModel();
};

/// The project a block's simulation runs, or null when it has none. The block does not hold it:
/// simulation control makes the project and enters it here for the block (a test, the project
/// it makes), and the layers that read the project (network construction, the compute manager,
/// the display) find it by the block, once per phase or call, and hand it on to what they call.
CNeuroProject* ProjectOf(const SSimulationBlock* block);
/// Makes `project` the project of `block`; null: the block has none from now on. Whoever frees a
/// block with a project enters null first, so that a block made later at the same address starts
/// without one. Safe from any thread.
void SetProjectOf(const SSimulationBlock* block, CNeuroProject* project);
