#pragma once
// A small network built into a started block the way the start's network build leaves one: its
// step-done event, memory manager and cached allocator, the neuron records on their nodes, one
// compartment per neuron with its synapse storage and axon terminals in node memory, and the
// derived per-step values. The stop releases all of it. Install it as the start's build
// (networkBuild = BuildSmallNetwork) to run the controller and the front end without network
// construction.
#include "SimulationBlock.h"

/// Incoming synapses of every neuron of the small network.
inline constexpr u32 kSmallNetworkSynapses = 12;

/// Builds the small network for the block's NumNeurons and thread layout: each neuron of a type
/// of the block's project (round robin), 12 synapses from other neurons (a quarter of them from
/// neurons of odd index, counted as inhibitory), delays of 1 to 5 steps.
void BuildSmallNetwork(SSimulationBlock* block);
