#pragma once
// Three reports on the running network for the console: spiking statistics per neuron type,
// one neuron with all its axon terminals, and one compartment with all its synaptic receptors.
// The window calls them on key presses with the standard output stream; they read the records
// without locks, so values may mix neighbouring steps.
#include "compute/MeasureNetwork.h"
#include "SimulationBlock.h"

#include <cstdio>

/// Per neuron type that spiked (of all neurons, or of the V1 sensory neurons only) the average
/// interspike interval and rate since the start of the run.
void PrintSpikingStatistics(const SSimulationBlock* block, bool onlyV1, const SNetworkView& view, FILE* out = stdout);

/// The neuron's types, place and every axon terminal with its target, delay and weight.
void PrintNeuronStatistics(const SSimulationBlock* block, const SNeuronRecord* neuron, FILE* out,
                           const SNetworkView& view);

/// The neuron's types and place, then every synaptic receptor of compartment `compartment` with
/// its source, weight and delay, and the weight sums.
void PrintCompartmentStatistics(const SSimulationBlock* block, const SNeuronRecord* neuron, u32 compartment,
                                FILE* out, const SNetworkView& view);

/// The LGN rate line of the serial end of the step ("*** LGN ISI:  %.2f Hz\n"): the mean rate
/// since the start of the run of the relay cells (bnf_tha_tc) with a visual-map placement; 0 while
/// there are none or before the first step. Answers the rate printed.
double PrintLgnRateLine(const SSimulationBlock* block, const SNetworkView& view, FILE* out = stdout);

/// Average rate in Hz of `spikes` spread over `neurons` neurons for `steps` steps of `stepLength`
/// ms; 0 when there are no steps, no neurons or no step length.
double AverageSpikeRate(u64 spikes, u64 neurons, u64 steps, f32 stepLength);
