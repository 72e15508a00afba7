#pragma once
// A small network built into a started block from a description, the way the start's network
// build builds one (the build's own back half included): its step-done event, memory manager and
// cached allocator, the neuron records on their nodes, one compartment per neuron with the type's
// initial state, its synapse storage, the synapse order, axon terminals and their delays, and the
// derived per-step values. The stop releases all of it. Give it as the network build of a block's
// services (SSimulationServices::networkBuild) to run the controller and the front end without
// network construction.
#include "RunSettings.h"
#include "SimulationBlock.h"

/// Incoming synapses of every neuron of the small network.
inline constexpr u32 kSmallNetworkSynapses = 12;

/// Builds the small network for the block's NumNeurons and thread layout: the neurons take the
/// types of the block's project in turn, each has 12 synapses of weight 1 from other neurons of
/// any type (in the excitatory run when the source's type excites the target's), with delays of
/// 1 to 5 steps. The build's back half reads the run's settings.
void BuildSmallNetwork(SSimulationBlock* block, const SRunSettings& settings);
