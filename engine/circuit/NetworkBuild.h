#pragma once
// The network build of a start: turns a filled block into a complete network in memory. It
// derives the per-step constants, reserves the neuron records on their NUMA nodes, creates the
// retina when the visual pathway is simulated, runs the thalamocortical builder, sizes and
// reserves the node pools, finalises every neuron, wires the synapses to axon terminals with
// their delays, attaches the simulated EEG and prints the network's statistics. It runs on the
// starting thread (pinned to node 0); its parallel steps run on all build workers. Every
// failure in it is fatal.
#include "RunSettings.h"
#include "SimulationBlock.h"
#include "runtime/HookRecord.h"
#include "varnel/VarnelTypes.h"

struct SCircuitPhases;

#include <cstdio>

class IRetinaInterface;

/// How the build asks for the retina (the parts of the factory's arguments the build decides).
struct SRetinaCreateArgs {
    u8 showViewer;     ///< the retina's viewer window
    u8 showTweakBar;   ///< its tweak bar
    u32 sourceType;    ///< 2 video file, 1 camera server, 0 camera
};

/// Parts of the build that other parts of the engine provide: the retina link and the run's plan
/// (simulation control, which loads the retina model and makes the run's settings), the view of
/// the retina's input (the display, through simulation control), the stimulator (network
/// construction's own). Tests replace them. A null entry is a part that is left out: the build
/// says so once and goes on without it.
#define BRENMOOR_NETWORK_BUILD_SERVICES(ENTRY)                                                          \
    /* creates the retina (and its capture thread), kept by simulation control; the block's */       \
    /* retina time step, lock-step flag and trigger event are set */                                   \
    ENTRY(createRetina, control, nullptr, void, (SSimulationBlock * block, const SRetinaCreateArgs& args)) \
    /* the block's retina model once createRetina made it, else null (the growth's LGN inputs) */     \
    ENTRY(retinaModel, control, nullptr, IRetinaInterface*, (const SSimulationBlock* block))           \
    /* the retina's AllocateCellTargets */                                                             \
    ENTRY(allocateRetinaTargets, control, nullptr, void, (SSimulationBlock * block))                   \
    /* the retina's cell target table and cell count into the block */                                 \
    ENTRY(publishRetinaTargets, control, nullptr, void, (SSimulationBlock * block))                    \
    /* the view of the retina's input (in the engine context), once the retina is made */              \
    ENTRY(createLgnInputView, control, nullptr, void, (SSimulationBlock * block))                      \
    /* says where the benchmark report goes and whether the start injects warm-up noise */             \
    ENTRY(announceRunPlan, control, nullptr, void, (const SRunSettings& settings))                     \
    /* creates the block's sensory stimulator (SensoryStimulatorOf) and collects its populations */ \
    ENTRY(createStimulator, own, CreateSensoryStimulator, void, (SSimulationBlock * block))
struct SNetworkBuildServices {
    BRENMOOR_HOOK_MEMBERS(BRENMOOR_NETWORK_BUILD_SERVICES)
};
BRENMOOR_HOOK_RECORD_CHECK(SNetworkBuildServices, BRENMOOR_NETWORK_BUILD_SERVICES);
extern SNetworkBuildServices networkBuildServices;

/// The build the start runs (the default network build), with the run's settings: its workers, the
/// parts it ends after ("earlyexit", "earlyexit2") and the retina's (lock-step, viewer, tweak bar).
void BuildNetwork(SSimulationBlock* block, const SRunSettings& settings);
/// The same build with the driver's phases and observer `phases` (ThalamocorticalSystem.h) in
/// place of the product's: a benchmark that times the phases, a test world that has its tracts.
void BuildNetworkWith(SSimulationBlock* block, const SRunSettings& settings, const SCircuitPhases& phases);

/// The first things a build makes: the step-done event, the memory manager and the cached
/// allocator for the block's nodes. (The stop releases them.)
void MakeBuildEventAndAllocators(SSimulationBlock* block);

/// The constants a build derives from the block before anything is allocated for the network:
/// steps per ms, the activity spectrum's buffers and bins, the receptor constants, the
/// spontaneous-release threshold, 1 / NumNeurons, the tract end distance, the ordered weight
/// limits.
void DeriveBuildConstants(SSimulationBlock* block);

/// The build from the grown network on: the sensory stimulator, the node reservations, the
/// final neuron pass (synapse storage, terminal arrays), wiring and delays, the delay
/// histogram, the EEG, the injected-current tables, the statistics and the synapse-type check.
/// The cells and their synapses must exist with their planned terminal counts. The run's settings
/// give the workers of its parallel steps and whether it ends after the statistics' predecessors.
void CompleteNetworkBuild(SSimulationBlock* block, const SRunSettings& settings);

/// Orders one group of five weight limits (minimum, maximum, default, random minimum, random
/// maximum): minimum and maximum swapped when the minimum is larger, then default and maximum
/// when the default is larger, then the random pair when its minimum is larger.
void OrderWeightLimits(f32 group[5]);

/// Bytes a neuron's node allocations take: each compartment's synapse storage at a 16-byte
/// boundary, then its planned terminals at an 8-byte boundary, the whole rounded up to 16.
u64 NeuronNodeBytes(const SNeuronRecord& record);

/// Adds every neuron's node bytes twice to its node's entry of `perNode`: each node reserves
/// about twice what its neurons need, however few they are.
void ComputeNodePoolSizes(SSimulationBlock* block, u64* perNode);

/// The neuron records of the thread layout's nodes: one region with one node, else one region
/// per node with a neuron range, each on its node (with large pages when enabled, else ordinary
/// ones), counted in claimedMemory. Out of memory is fatal. The network build calls it.
void AllocateNeuronRecords(SSimulationBlock* block);
/// Releases the regions AllocateNeuronRecords made for the block and clears the record pointers.
void ReleaseNeuronRecords(SSimulationBlock* block);

/// The statistics table of the built network: per neuron type the neurons, receptors and
/// terminals with their averages, then the totals, connected and unconnected synapses. Written
/// to `out` (standard output for the build).
void PrintCreatedNeuronStatistics(SSimulationBlock* block, FILE* out = stdout);
