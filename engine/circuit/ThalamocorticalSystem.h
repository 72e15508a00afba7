#pragma once
// The thalamocortical builder's driver: grows the whole neuron population of a simulation into
// the records the network build reserved, phase by phase in a fixed order: geometry and tracts,
// neuron counts, types and somata, the neuron order, the relay lists, the provisional soma
// compartments and the voxel grids, the threaded soma phase (axon targets), the arbor limits,
// the synapse reservation and the threaded synapse phase. It runs once per start, on the thread
// of the network build; every error is fatal.
#include "circuit/MwcRandom4.h"

#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

struct SNetworkView;
struct SCompartment;

/// Names of the driver's phases, in their order, as the phase observer receives them.
enum class CircuitPhase : u8 {
    Geometry,
    Tracts,
    Somata,
    Sort,
    RelayLists,
    ProvisionalCompartments,
    NeuronGrid,
    SomaBuilders,
    TargetGrid,
    ArborLimits,
    SynapseReservation,
    SynapseBuilders,
    Prune,
    Release,
};
/// Called at the start of every phase.
using CircuitPhaseObserver = void (*)(SSimulationBlock* block, CircuitPhase phase);
/// The observer of a build that nobody follows.
void IgnoreCircuitPhase(SSimulationBlock* block, CircuitPhase phase);

/// The phases of a build that come from other parts of network construction, and who follows the
/// build: handed to the driver by the build that runs it (a test or a benchmark gives its own). A
/// null phase is one that is not linked in: the driver logs that it is skipped and goes on, so
/// that the phases before and after it still run in their order.
struct SCircuitPhases {
    /// the white-matter tracts of the block's tract data (the tracking run or its cache)
    void (*buildWhiteMatterTracts)(SSimulationBlock* block);
    /// the threaded soma phase: every neuron's axon targets; widens the neuron bounds
    void (*runSomaBuilders)(SSimulationBlock* block);
    /// the threaded synapse phase: every neuron's compartments and synapses, the planned terminal
    /// counts and the unconnected-synapse count
    void (*runSynapseBuilders)(SSimulationBlock* block);
    /// called at the start of every phase; null: nobody follows
    CircuitPhaseObserver observer;
};
/// The product's phases (BuildWhiteMatterTracts, RunSomaBuilders, RunSynapseBuilders), followed
/// by nobody.
const SCircuitPhases& ProductionCircuitPhases();

/// Frees the arbor limit records of the last build (NeuronArborLimits) (the network build does once the terminals have their delays).
void FreeArborLimits();

/// The provisional soma compartments of the build (one per neuron) while it runs; null outside.
extern SCompartment* ProvisionalCompartments;

/// Reserves each node's synapse pool for its neurons' planned synapses: the sum of their types'
/// synapse counts x 1.2 (x 1.5 above 8,388,608 neurons), at most 0xFFFFFFFF; nothing for a node
/// whose sum is 0.
void ReserveSynapseStorage(SSimulationBlock* block);
/// The reservation for a planned synapse sum on a network of `neurons` neurons.
u64 SynapseReservationFor(u64 plannedSynapses, u32 neurons);

/// Grows the network (see the file comment). The project, the brain model and the neuron
/// records must be ready and the block's thread layout set.
void BuildThalamocorticalSystem(SSimulationBlock* block, const SCircuitPhases& phases = ProductionCircuitPhases());

/// Points a network view at the built network's placement data (its queries are installed when
/// the library loads, InstallNetworkQueries).
void FillNetworkView(SNetworkView* view);
/// Takes the built network's data out of a view again (the queries stay): the stop does it
/// before the geometry goes.
void EmptyNetworkView(SNetworkView* view);
