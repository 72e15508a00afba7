#pragma once
// What each worker of the threaded build phases owns: its generators, its node, its scratch
// memory, and the counters it hands back. A worker builds one neuron at a time on its own NUMA
// node's copy of the geometry and writes only that neuron's records.
#include "circuit/BuildShape.h"
#include "circuit/MwcRandom4.h"

#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

#include <semaphore>

struct SWorkStealQueue;

/// The semaphore a phase's workers release once each when they are done.
using BuilderDoneSemaphore = std::counting_semaphore<>;

/// One worker's state (zeroed when made).
struct alignas(16) SBuilderWorkerState {
    SMwcRandom4 Random;           ///< the worker's generator
    SWorkStealQueue* Queue;       ///< the phase's work queue
    u8* LgnTaken;                 ///< LGN pool cells taken (synapse phase)
    f32* LgnMapDistances;         ///< LGN map distances (synapse phase)
    u32* CandidateIndices;        ///< candidate cache: neuron indices
    u32 CandidateCapacity;        ///< its entries
    f32* CandidateDistances;      ///< candidate cache: squared distances
    u32 CandidateDistanceCapacity;  ///< its entries
    u32* Progress;                ///< the phase's shared neuron counter
    u32 WorkerIndex;              ///< 0 .. workers - 1
    u32 V1SensoryCount;           ///< V1 sensory neurons built by this worker
    u64 UnconnectedSynapses;      ///< synapses left without a partner by this worker
    u8 Node;                      ///< the worker's NUMA node
};

/// One worker's argument (zeroed when made).
struct alignas(16) SBuilderThreadArgs {
    SSimulationBlock* Block;      ///< the simulation (its records, found by index)
    const SBuildShape* Shape;     ///< the network the phase builds, read once at the phase's entry
    SBuilderWorkerState* State;   ///< the worker's state
    void* TractScratch;           ///< soma phase: scratch of the tract search
    void* DistanceBiasTables;     ///< synapse phase: the worker's distance-bias tables
    f32 BoundsMin[4];             ///< soma phase: lowest corner of the first axon-target points
    f32 BoundsMax[4];             ///< soma phase: highest corner
    void* DoneSemaphore;          ///< shared by the phase's workers (a BuilderDoneSemaphore)
    u32 WorkerIndex;              ///< as in the state
    u8 Node;                      ///< as in the state
    SMwcRandom4 AxonRandom;       ///< soma phase: the generator of axon creation
};

/// Source file name that axon creation's messages carry.
inline constexpr const char* kCircuitBuilderModule = "CircuitBuilder";

/// Decides where neuron `neuron`'s axon goes: up to three target slots, each on the neuron's own
/// surface point (local) or at the far end of a white-matter tract, with the path length and
/// the tract used; places a target point on each target triangle. True.
bool CreateNeuronAxons(SBuilderThreadArgs* args, u32 neuron, SMwcRandom4* axonRandom);

/// Axon creation's draws at most before it keeps the tract's own far triangle for a brainstem
/// cell whose candidate thalamic triangles lie on the other side.
inline constexpr u32 kAxonTriangleAttempts = 4096;

/// The soma phase: every neuron's axon targets, on one worker per compute thread (each placed
/// like its compute thread, fed by the work-stealing queue); widens the block's neuron bounds by
/// the first axon-target points. Prints a progress line each time a worker finishes.
void RunSomaBuilders(SSimulationBlock* block);
/// The synapse phase: every neuron's compartments and synapses, on one worker per compute thread;
/// the planned terminal counts on the records, the unconnected synapses and the V1 sensory count
/// in the block. Prints a progress line at least every 500 ms while the workers run.
void RunSynapseBuilders(SSimulationBlock* block);
/// The soma worker: axon targets for the neurons it takes from the queue.
void SomaBuilderThreadProc(SBuilderThreadArgs* args);
/// `bytes` committed in NUMA node `node`'s memory (anywhere when the system has no NUMA); a
/// build that runs out of memory cannot go on, so the failure is fatal and names `line`.
void* CommitBuilderMemory(const SSimulationBlock* block, u64 bytes, u8 node, int line);
