#pragma once
// What a built and stepped network is, measured from its records: for every connection rule of
// every neuron type the synapses the rule plans and those the build made, how far the thalamic
// relay axons reach over the cortex, and, from the spikes of a run, every type's rate, its silent
// cells and the irregularity of its firing. The network checks and the report tool share it; a
// run goes through the same switches and the same start as the launcher's.
#include "SimulationBlock.h"

#include "varnel/VarnelTypes.h"

#include <string>
#include <vector>

/// One connection rule of a neuron type: in layer slot `slot`, synapses from type `pre`.
struct SRuleFigure {
    u8 type = 0, slot = 0, pre = 0;
    u32 cells = 0;       ///< cells of the type
    u64 planned = 0;     ///< the rule's synapses per cell times the cells
    u64 made = 0;        ///< synapses from `pre` on the type's compartments in the slot
    u32 cellsWith = 0;   ///< cells of the type with at least one of those synapses
    f64 Share() const { return planned ? f64(made) / f64(planned) : 1.0; }
};

/// The firing of one neuron type over a run.
struct SFamilyActivity {
    u8 type = 0;
    u32 cells = 0;
    u32 silent = 0;          ///< cells without a spike
    f64 rate = 0;            ///< mean rate over all cells (Hz)
    f64 rateFired = 0;       ///< mean rate over the cells that fired (Hz)
    f64 cv = 0;              ///< mean ISI coefficient of variation of the cells with at least kCvSpikes spikes
    u32 cvCells = 0;         ///< cells that went into `cv`
    f64 cvMedian = 0;        ///< the median of those cells' coefficients
    u32 regular = 0;         ///< of those cells, the ones whose coefficient is below kRegularCv
    f64 rateLow = 0, rateHigh = 0;  ///< the 10th and the 90th percentile of the cells' rates (Hz)
    /// How far the type's cells fire together to one rhythm: the frequency between 2 and 100 Hz at
    /// which their summed spike trains have the most power over the sum of their own trains'
    /// powers, and the cells' mean pairwise coherence there (0 for cells that fire independently,
    /// however regularly each fires; 1 for cells all locked to that rhythm).
    f64 rhythmHz = 0, rhythmCoherence = 0;
    f64 SilentShare() const { return cells ? f64(silent) / f64(cells) : 0.0; }
    f64 RegularShare() const { return cvCells ? f64(regular) / f64(cvCells) : 0.0; }
};

/// The axonal delays of one neuron type's terminals (ms): all of them, those whose axon reaches
/// its target through the grey matter alone, and those that take a white-matter tract.
struct SDelayFigure {
    u8 type = 0;
    u64 terminals = 0, local = 0, tract = 0;
    f64 median = 0, localMedian = 0, tractMedian = 0;
};

struct SNetworkFigures {
    std::vector<SRuleFigure> rules;
    u64 synapses = 0, connected = 0, unconnected = 0;
    /// Cortical cells of the types with a relay rule, and those of them with relay input.
    u32 relayTargetCells = 0, relayReachedCells = 0;
    u32 relayCells = 0, relayDistinctTargets = 0;  ///< relay cells, distinct cortical target triangles
    u32 relayRegions = 0;                          ///< cortical regions (per side) reached by relay axons
    u32 reticularCells = 0, reticularWithTract = 0;
    u32 brainstemCells = 0, brainstemInBrainstem = 0;  ///< brainstem cells, and those on a brainstem triangle
    /// Relay cells and thalamic interneurons, and those of them in a nucleus of the group that
    /// takes reticular input.
    u32 relayInReticularNuclei = 0, interneuronCells = 0, interneuronsInReticularNuclei = 0;
    u32 axonalDelayMax = 0;  ///< the largest axonal delay of a terminal (steps)
    f64 terminalDelayMean = 0;  ///< the mean axonal delay over all terminals (steps)
    std::vector<SDelayFigure> delays;  ///< per neuron type with terminals
    u64 hash = 0;  ///< of every synapse's source and target, in neuron and compartment order
    u64 tractHash = 0, somaHash = 0, targetHash = 0;  ///< of the tract records, somata, axon targets
    f64 RelayReach() const { return relayTargetCells ? f64(relayReachedCells) / f64(relayTargetCells) : 0.0; }
};

struct SActivityFigures {
    u64 steps = 0, spikes = 0;
    u64 hash = 0;  ///< of the raster (step and neuron of every spike, in order)
    std::vector<SFamilyActivity> families;
};

/// When each phase of the network build began, in seconds from the start of the simulation's
/// start; filled by StartAsLauncher.
struct SBuildPhaseTimes {
    std::vector<std::pair<std::string, f64>> phases;  ///< (phase, when it began)
    f64 started = 0;                                  ///< seconds until the simulation was made
};
extern SBuildPhaseTimes buildPhaseTimes;
/// The phase times as text, each phase with its length.
std::string FormatBuildPhases(const SBuildPhaseTimes& times);

/// Spikes per neuron, recorded at the serial end of every step.
struct SSpikeRecorder {
    SSimulationBlock* block = nullptr;
    u64 limit = 0;  ///< steps to record
    u64 skip = 0;   ///< steps to run first without recording them (the start's transient)
    u64 skipped = 0;
    u64 recorded = 0;
    u64 first = 0;  ///< the step of the first recorded step
    u64 hash = 1469598103934665603ull;
    std::vector<u32> seen;
    std::vector<std::vector<u32>> times;
};

/// Cells of at least this many spikes give an ISI coefficient of variation.
inline constexpr u32 kCvSpikes = 5;
/// A cell whose ISI coefficient of variation is below this fires regularly, clock-like.
inline constexpr f64 kRegularCv = 0.5;

/// The rule, relay and synapse figures of the block's built network.
SNetworkFigures MeasureNetwork(const SSimulationBlock* block);
/// The activity figures of a recorded run.
SActivityFigures MeasureActivity(const SSimulationBlock* block, const SSpikeRecorder& recorder);

/// Starts a simulation as the launcher does from `args` (the launcher's switches; "-paused" is
/// added), without a window, on `threads` compute threads (0: as the launcher chooses); false
/// when the switches or the start fail.
bool StartAsLauncher(const std::vector<std::string>& args, u32 threads, SSimulationBlock** block);
/// Runs the started simulation for `skip` steps and then `steps` more, recording the spikes of
/// the latter, and leaves it paused.
void RunRecorded(SSimulationBlock* block, u64 steps, SSpikeRecorder* recorder, u64 skip = 0);
/// Stops the simulation and releases the block.
void StopStarted(SSimulationBlock* block);

/// The figures as text: the rule table, the relay lines and the activity table.
std::string FormatNetworkFigures(const SSimulationBlock* block, const SNetworkFigures& n);
std::string FormatActivityFigures(const SSimulationBlock* block, const SActivityFigures& a);
/// One line per neuron into the file at `path`: its type, spikes and first spike step in the
/// recorded run, compartments, region code and soma point, and its synapses from each type (all,
/// and those on the soma); false when the file cannot be written.
bool WriteCellTable(const SSimulationBlock* block, const SSpikeRecorder& recorder, const char* path);
/// Tract records by origin (traced, the brainstem cache of `cachedBrainstemTracts` tracts, the
/// visual cache), group, end structures and brainstem flags.
std::string FormatTractFigures(u32 cachedBrainstemTracts);
/// The tracts of the relay cells' first targets by origin, and how the relay somata spread.
std::string FormatRelayTracts(const SSimulationBlock* block, u32 cachedBrainstemTracts);
