#pragma once
// Synapse wiring and axonal delays, the last construction steps before a network can run: every
// compartment's synapses are put into the order the spike delivery walks (the excitatory run
// first, sorted by source, then the inhibitory and unconnected run), every synapse gets its
// initial weight and type, every presynaptic neuron gets an axon terminal per synapse it feeds,
// and every terminal gets its conduction delay in steps. The workers run on all build threads
// and take neurons from a work-steal queue; a delay histogram and a last check of the synapse
// types close the build.
#include "circuit/MwcRandom4.h"
#include "runtime/HookRecord.h"

#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

#include <cstddef>

struct SWorkStealQueue;
struct SCompartment;
struct SNeuronRecord;
struct SAxonTerminal;
class CNeuroProject;

/// One build worker's argument (64 bytes, the array 16-byte aligned, zeroed before each step).
/// The terminal sum is 64-bit: a large network has more terminals than 32 bits count.
struct alignas(16) SWorkerBuildArgs {
    SSimulationBlock* block;     ///< the simulation
    SWorkStealQueue* queue;      ///< the step's work-steal queue
    u32 largestDelay;            ///< delay step: largest delay in steps
    u32 largestTerminalCount;    ///< delay step: largest terminal count of one neuron
    u64 terminalSum;             ///< delay step: terminals of the worker's neurons
    u64 synapseCount;            ///< wiring step: synapses of the worker's compartments
    u64* histogram;              ///< histogram step: the worker's own counters, one per delay
    u32 histogramSize;           ///< histogram step: entries of `histogram`
    u8 reserved[12];
};
static_assert(sizeof(SWorkerBuildArgs) == 64);

/// The delay of a retina cell's terminal in steps.
inline constexpr u16 kRetinaTerminalDelay = 10;
/// Longest axonal delay in steps; longer computed delays become kAxonalDelayOverflow.
inline constexpr u64 kLongestAxonalDelay = 1023;
inline constexpr u16 kAxonalDelayOverflow = 1024;
/// Added to the squared distance of an axon-target point on the wrong side for an ipsilateral
/// projection.
inline constexpr f32 kWrongSidePenalty = 1000.0f;
/// Factor of the straight-line conduction time through the grey matter.
inline constexpr f32 kGreyMatterPathFactor = 1.15f;

// ---- The shared generator of the weights ------------------------------------------------

/// Takes the start value of the weights' draws from the system's source (or the replacement of a
/// test or of the "fixrand" switch).
void SeedNetworkRandom();
/// The uniform draw in [0, 1] of the synapse at `place` (its neuron, compartment and position):
/// the same for the same start value whichever thread wires it.
f32 NetworkRandomUniform(u64 place);

// ---- Services of other modules -------------------------------------------------------------

/// What wiring needs of the retina model when the visual pathway is simulated, filled by
/// simulation control (which loads the model). Null: retina sources get no terminals.
#define BRENMOOR_RETINA_WIRING(ENTRY)                                                               \
    /* a terminal of ganglion cell `cell` (population 0) into the cell's target record, at the */ \
    /* slot its atomically incremented count gives */                                              \
    ENTRY(addTerminal, control, nullptr, void, (SSimulationBlock * block, u32 cell, const SAxonTerminal& terminal))
struct SRetinaWiring {
    BRENMOOR_HOOK_MEMBERS(BRENMOOR_RETINA_WIRING)
};
BRENMOOR_HOOK_RECORD_CHECK(SRetinaWiring, BRENMOOR_RETINA_WIRING);
extern SRetinaWiring retinaWiring;

// ---- Synapse order and weights ----------------------------------------------------------

/// Whether a synapse of source word `source` onto a neuron of base type `postBase` belongs to
/// the excitatory run: a retina cell, or a neuron whose base type excites the target's. Every
/// other external kind (inhibitory ones, unconnected synapses) goes to the second run.
bool IsExcitatoryRunSource(const SSimulationBlock* block, u32 source, u8 postBase);

/// The excitatory run length a compartment's synapses will have once ordered.
u32 ExcitatoryRunLength(const SSimulationBlock* block, u8 node, const SCompartment& c, u8 postBase);

/// Orders compartment `c`'s synapses: the excitatory run first, then the rest, each sorted by
/// source (a retina source counting as 0, unconnected ones last), and sets the compartment's
/// excitatory count to the run's length.
void OrderCompartmentSynapses(SSimulationBlock* block, u32 neuron, SCompartment& c);

/// Gives every synapse of compartment `compartment` of `neuron` its terminal, weight and type,
/// and readies its plasticity state; the weights and types come from `project`'s rules.
void WireCompartmentSynapses(SSimulationBlock* block, const CNeuroProject& project, u32 neuron, u32 compartment);

/// Sets every synapse-type byte above the project's synapse type count to 0.
void SanitizeSynapseTypes(SSimulationBlock* block);

// ---- Delays -------------------------------------------------------------------------------

/// The delay limits in this order: above 1023 becomes 1024, 0 becomes 1, and at or above a
/// non-zero `maxSteps` becomes `maxSteps`.
u16 LimitAxonalDelay(u64 delay, u16 maxSteps);

/// Steps for a grey-matter distance `distance` at slow velocity `slow` (x 1.15) plus, for a
/// path length above 2^-23, the white-matter path at fast velocity `fast` (both per ms, step
/// `dt` ms). Each term truncated; the limits are not applied.
u64 AxonalDelaySteps(f32 distance, f32 pathLength, f32 slow, f32 fast, f32 dt);

/// Per neuron the terminal slots its array was given (the build's plan), so that a synapse
/// beyond them is refused instead of written past the array; null: not checked.
extern const u32* wiringTerminalCapacity;
inline u32 WiringTerminalCapacity(u32 neuron) { return wiringTerminalCapacity ? wiringTerminalCapacity[neuron] : 0xFFFFFFFFu; }

// ---- The build workers --------------------------------------------------------------------

/// Per postsynaptic neuron and compartment: order, count and wire the synapses.
void SynapseWiringWorker(void* argument);
/// Per presynaptic neuron: the delay of every terminal, the worker's largest delay, terminal sum
/// and largest terminal count; terminals sorted when the project asks for it.
void AxonalDelayWorker(void* argument);
/// Counts the terminals of the worker's neurons by delay into its own histogram.
void AxonDelayHistogramWorker(void* argument);
