/*
 * Turns the grown synapses of a network into a connected, timed one, in steps that must run in
 * order. The wiring worker sorts a compartment's synapses into two runs and then gives them
 * terminals on their source neurons, weights and types. The delay worker reads those terminals
 * back, so it can start only after wiring has finished on every thread, and the histogram worker
 * in turn counts the delays it stored. Workers take disjoint ranges of neurons from a shared
 * queue; during wiring the source neurons' terminal counts are still shared between them and are
 * therefore advanced atomically.
 */
#include "circuit/SynapseWiring.h"

#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/TypeTables.h"
#include "NeuronIndex.h"
#include "SynapseLookup.h"
#include "anatomy/BrainModel.h"
#include "circuit/BuildShape.h"
#include "circuit/NeuronClassification.h"
#include "circuit/TractData.h"
#include "circuit/brainMesh.h"
#include "circuit/geoUtils.h"
#include "compute/SynapticDelivery.h"
#include "neuronData.h"
#include "runtime/RandomStreams.h"
#include "runtime/managedWork.h"
#include "varnel/VarnelLog.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

SRetinaWiring retinaWiring{BRENMOOR_HOOK_START_VALUES(BRENMOOR_RETINA_WIRING)};
const u32* wiringTerminalCapacity = nullptr;

namespace {

/// The start value of the weights' draws: every synapse's draw follows from it and the synapse's
/// place, whichever wiring worker makes it.
std::atomic<u64> networkWeightStart{0};

// Keeps a zero path out of the division: with a fast velocity of 0 it would give NaN, which counts
// as an overflowing delay instead of no extra steps.
constexpr f32 kPathLengthThreshold = 1.1920929e-07f;
/// The weight of a V1 sensory neuron's synapses in the second run.
constexpr f32 kV1SecondRunWeight = 20.0f;

// The compartment's synapses lie side by side from `firstSynapse` in its node's pool, so the
// result is indexed up to `synapseCount`. Callers leave empty compartments out first.
SSynapse* CompartmentSynapses(const SSimulationBlock* block, u8 node, const SCompartment& c) {
    return SynapseFromIndex(block, node, c.firstSynapse);
}

// Takes a bare neuron index: the kind in the top byte of a source word has to be masked off before
// the call.
u8 BaseOfNeuron(const SSimulationBlock* block, u32 neuron) {
    return NeuronTypeTables.typeBase[NeuronRecordFromIndex(block, neuron)->typeIndex];
}

/// The sort key of a source: a retina cell counts as 0.
u32 SourceKey(u32 source) { return u8(source >> 24) == SourceExternalExcitatory ? 0u : source; }

/// Converts a non-negative step count computed in double; beyond 32 bits (an infinite or NaN
/// quotient of a zero velocity included) it is far above every cap.
u64 TruncatedSteps(double steps) {
    // Written as a negated comparison so that NaN enters this branch as well. A negative count
    // gives 0, while NaN (0 / 0) fails the inner test and gives 1024.
    if (!(steps >= 0.0)) return steps < 0.0 ? 0 : kLongestAxonalDelay + 1;
    // Tested before the cast, because converting a double that does not fit the integer type is
    // undefined; infinity ends here.
    if (steps >= 4294967295.0) return kLongestAxonalDelay + 1;
    return u64(steps);
}

/// The weight and synapse type of a synapse from network neuron `source` onto `postType`; `place`
/// names the synapse (its neuron, compartment and position) for its random weight.
void NeuronSynapseValues(const CNeuroProject& project, u32 source, const SSimulationBlock* block, u8 postType, u64 place,
                         f32* weight, u8* type) {
    const SNeuronRecord* from = NeuronRecordFromIndex(block, source);
    const u8 preBase = NeuronTypeTables.typeBase[from->typeIndex];
    const u8 postBase = NeuronTypeTables.typeBase[postType];
    const u32 n = project.baseTypeCount;
    if (project.synapseParams && preBase < n && postBase < n) {
        // The rules form a square table with the source's base type as the row: with 10 base
        // types, source 2 onto target 3 reads entry 23.
        const SSynapseParamRecord& rule = project.synapseParams[u32(preBase) * n + postBase];
        *weight = rule.SynWeightRandomize
                      ? rule.SynWeightMinRandom + NetworkRandomUniform(place) * (rule.SynWeightMaxRandom - rule.SynWeightMinRandom)
                      : rule.SynWeightDefault;
    } else {
        *weight = 0.0f;
    }
    const SNeuron* preType = from->typeIndex < project.neuronTypes.size() ? project.neuronTypes[from->typeIndex] : nullptr;
    *type = preType ? u8(preType->synapseTypeByTarget[postType]) : u8(project.dummySynapseIndex);
}

/// The place of synapse `k` of a compartment, as the key of its weight's draw.
u64 SynapsePlace(u32 neuron, u32 compartment, u32 k) { return (u64(neuron) << 24) | (u64(compartment) << 16) | (k & 0xFFFF); }

SWorkerBuildArgs& ArgsOf(void* argument) { return *static_cast<SWorkerBuildArgs*>(argument); }

}  // namespace

// ---- The shared generator -------------------------------------------------------------------

void SeedNetworkRandom() { networkWeightStart.store(DrawStartValue(), std::memory_order_relaxed); }

// The draw depends on the start value and the place alone, not on earlier draws, so threads need
// no common sequence. The start value has to be stored before the workers start, or one network
// would mix draws from two of them.
f32 NetworkRandomUniform(u64 place) { return KeyedUniform(networkWeightStart.load(std::memory_order_relaxed), place, 0); }

// ---- Synapse order and weights --------------------------------------------------------------

bool IsExcitatoryRunSource(const SSimulationBlock* block, u32 source, u8 postBase) {
    const u8 kind = u8(source >> 24);
    if (kind == SourceExternalExcitatory) return true;
    if (kind != SourceNetworkNeuron) return false;
    // The table is read as [source base][target base], so the same source can be excitatory for
    // one target and fall into the second run for another.
    return NeuronTypeTables.baseExcitation[BaseOfNeuron(block, source & 0xFFFFFF)][postBase] == 1;
}

// Counts with the same test that OrderCompartmentSynapses partitions by, so the two agree, and
// works on synapses in any order.
u32 ExcitatoryRunLength(const SSimulationBlock* block, u8 node, const SCompartment& c, u8 postBase) {
    if (!c.synapseCount) return 0;
    const SSynapse* s = CompartmentSynapses(block, node, c);
    u32 run = 0;
    for (u32 k = 0; k < c.synapseCount; ++k) run += IsExcitatoryRunSource(block, s[k].source, postBase) ? 1 : 0;
    return run;
}

// Example: sources inhibitory 3, excitatory 7, retina, excitatory 2 become retina, 2, 7 and then
// 3, with an excitatory count of 3. An empty compartment returns early and keeps the count it had.
void OrderCompartmentSynapses(SSimulationBlock* block, u32 neuron, SCompartment& c) {
    if (!c.synapseCount) return;
    const u8 node = NodeOfNeuron(block, neuron);
    const u8 postBase = BaseOfNeuron(block, neuron);
    SSynapse* first = CompartmentSynapses(block, node, c);
    SSynapse* end = first + c.synapseCount;
    // The partition may shuffle both halves, which does no harm because each is sorted afterwards.
    SSynapse* split = std::partition(first, end, [&](const SSynapse& s) { return IsExcitatoryRunSource(block, s.source, postBase); });
    const auto bySource = [](const SSynapse& a, const SSynapse& b) { return SourceKey(a.source) < SourceKey(b.source); };
    std::sort(first, split, bySource);
    std::sort(split, end, bySource);
    // WireCompartmentSynapses takes the border between the runs from this count, so it must be set
    // before wiring. It is 16 bits wide, which bounds the length of a run.
    c.excitatorySynapseCount = u16(split - first);
}

// Needs the compartment already ordered and its synapse state allocated. It first hands out the
// terminals, then fills weights and types run by run, and resets the plasticity state last.
void WireCompartmentSynapses(SSimulationBlock* block, const CNeuroProject& project, u32 neuron, u32 compartment) {
    SNeuronRecord* record = NeuronRecordFromIndex(block, neuron);
    SCompartment& c = record->compartments[compartment];
    if (!c.synapseCount) return;
    const u8 node = NodeOfNeuron(block, neuron);
    const u8 postType = record->typeIndex;
    const SSynapse* synapses = CompartmentSynapses(block, node, c);
    const u8 unconnectedType = u8(project.dummySynapseIndex);

    // Terminals: every source neuron's next slot (counted atomically, others wire at once),
    // and the retina cells' target records.
    for (u32 k = 0; k < c.synapseCount; ++k) {
        const u32 source = synapses[k].source;
        const u8 kind = u8(source >> 24);
        // The delay stays 0 until AxonalDelayWorker computes it. The node is the target's, since
        // the synapse index counts within that node's pool.
        const SAxonTerminal terminal{c.firstSynapse + k, 0, node, 0};
        if (kind == SourceNetworkNeuron) {
            SNeuronRecord* from = NeuronRecordFromIndex(block, source & 0xFFFFFF);
            // The old count is the slot: a count of 4 gives slot 4 and becomes 5. Relaxed order is
            // enough, as threads need only distinct slots here and the terminals are read in a
            // later step.
            const u32 slot = std::atomic_ref<u32>(from->axonTerminalCount).fetch_add(1, std::memory_order_relaxed);
            const u32 capacity = WiringTerminalCapacity(source & 0xFFFFFF);
            // With a capacity of 100 the slots 0 to 99 are accepted and 100 is refused. The return
            // ends this compartment before its weights are set.
            if (slot >= capacity) {
                LogMessage(LogFatal, 0, "Neuron %u has more axon terminals than the %u planned for it!", source & 0xFFFFFF,
                           capacity);
                return;
            }
            from->axonTerminals[slot] = terminal;
        } else if (kind == SourceExternalExcitatory && retinaWiring.addTerminal) {
            // The retina's terminals get their fixed delay of 10 steps right here, because
            // AxonalDelayWorker visits only those of network neurons.
            retinaWiring.addTerminal(block, source & 0xFFFFFF,
                                     SAxonTerminal{terminal.synapse, kRetinaTerminalDelay, node, 0});
        }
    }

    // The excitatory run.
    const u32 E = c.excitatorySynapseCount;
    for (u32 k = 0; k < E; ++k) {
        SSynapseStateGroup* g = SynapseStateGroupOf(c, true, k);
        // State is kept in groups of four lanes, one lane per synapse: synapse 6 of the run uses
        // lane 2.
        const u32 lane = k % 4;
        g->unused[lane] = 0;
        g->trace[lane] = 0;
        const u32 source = synapses[k].source;
        const u8 kind = u8(source >> 24);
        f32 weight = 0.0f;
        u8 type = unconnectedType;
        if (kind == SourceNetworkNeuron) {
            u8 side = 0;
            // A mapped relay neuron bypasses the base type rules and takes the project's LGN
            // weight and type. The side is filled in by the call but not needed here.
            if (IsMappedThalamicRelayNeuron(block, source & 0xFFFFFF, &side)) {
                weight = project.lgnGmax;
                type = u8(project.lgnSynapseIndex);
            } else {
                // The place uses `k` after sorting, so the weight belongs to the ordered position:
                // neuron 5, compartment 2, synapse 3 gives (5 << 24) + (2 << 16) + 3 = 84017155.
                NeuronSynapseValues(project, source & 0xFFFFFF, block, postType, SynapsePlace(neuron, compartment, k),
                                    &weight, &type);
            }
        } else if (kind == SourceExternalExcitatory) {
            weight = project.retinalGmax;
            type = u8(project.retinalSynapseIndex);
        }
        g->weight[lane] = weight;
        g->type[lane] = type;
    }

    // The second run.
    const bool v1Sensory = IsV1SensoryNeuron(block, neuron);
    for (u32 k = E; k < c.synapseCount; ++k) {
        // The second run's groups count from 0 again: with E = 5, synapse 7 is element 2 in lane
        // 2. Its place still uses 7, so no two synapses of the compartment share a draw across the
        // runs.
        const u32 element = k - E;
        SSynapseStateGroup* g = SynapseStateGroupOf(c, false, element);
        const u32 lane = element % 4;
        const u32 source = synapses[k].source;
        f32 weight = 0.0f;
        u8 type = unconnectedType;
        // Other external kinds and unconnected synapses keep weight 0 and the dummy type.
        if (u8(source >> 24) == SourceNetworkNeuron) {
            NeuronSynapseValues(project, source & 0xFFFFFF, block, postType, SynapsePlace(neuron, compartment, k), &weight,
                                &type);
            // Replaces the weight but keeps the type from the rules. Dropping the draw shifts no
            // other weight, because draws are keyed by place.
            if (v1Sensory) weight = kV1SecondRunWeight;
        }
        g->weight[lane] = weight;
        g->type[lane] = type;
    }

    kSynapseStorageOps.reset(&c);
}

void SanitizeSynapseTypes(SSimulationBlock* block) {
    const CNeuroProject* project = ProjectOf(block);
    // Without a project the limit is 0, so every non-zero type is cleared. With 12 synapse types,
    // 13 becomes 0 and 12 stays.
    const u8 limit = u8(project ? project->synapseTypes.size() : 0);
    const u32 nodes = ReadBuildShape(block).nodes;
    for (u32 d = 0; d < nodes; ++d) {
        const SNodeNeurons local = NodeNeuronsOf(block, d);
        for (u32 i = 0; i < local.count; ++i) {
            const SNeuronRecord& r = local.records[i];
            if (!r.compartments) continue;
            for (u32 k = 0; k < r.compartmentCount; ++k) {
                const SCompartment& c = r.compartments[k];
                if (!c.synapseState) continue;
                // The layout follows from both counts, so they must still be those the state was
                // allocated and wired with.
                const SSynapseStorageLayout l = SynapseStorageLayout(c.synapseCount, c.excitatorySynapseCount);
                auto* groups = static_cast<SSynapseStateGroup*>(c.synapseState);
                // Goes through whole groups, so lanes that no synapse occupies are checked too.
                const auto clean = [&](SSynapseStateGroup* g, u32 count) {
                    for (u32 j = 0; j < count; ++j)
                        for (u8& t : g[j].type)
                            if (t > limit) t = 0;
                };
                clean(groups, l.excitatoryGroups);
                clean(groups + l.inhibitoryState, l.inhibitoryGroups);
            }
        }
    }
}

// ---- Delays -----------------------------------------------------------------------------------

u16 LimitAxonalDelay(u64 delay, u16 maxSteps) {
    // The order matters: 5000 becomes 1024 and, with a `maxSteps` of 200, then 200; 0 becomes 1.
    // After the first line the value fits 16 bits, so the final cast cannot wrap.
    if (delay > kLongestAxonalDelay) delay = kAxonalDelayOverflow;
    if (delay == 0) delay = 1;
    if (maxSteps > 0 && delay >= maxSteps) delay = maxSteps;
    return u16(delay);
}

u64 AxonalDelaySteps(f32 distance, f32 pathLength, f32 slow, f32 fast, f32 dt) {
    // Truncating the terms separately can lose a step against truncating their sum: distance 3,
    // slow 1, path 10, fast 8 and dt 0.5 give 6.9 and 2.5, hence 6 + 2 = 8 and not 9.
    u64 steps = TruncatedSteps(f64(f32(distance / (slow * dt)) * kGreyMatterPathFactor));
    if (pathLength > kPathLengthThreshold) steps += TruncatedSteps(f64(pathLength / (dt * fast)));
    return steps;
}

// ---- The build workers ------------------------------------------------------------------------

void SynapseWiringWorker(void* argument) {
    SWorkerBuildArgs& args = ArgsOf(argument);
    SSimulationBlock* block = args.block;
    const CNeuroProject& project = *ProjectOf(block);
    const u32 worker = JoinWorkStealQueue(args.queue);
    u32 range[2];
    while (TakeWorkRange(worker, args.queue, range)) {
        for (u32 n = range[0]; n < range[1]; ++n) {
            SNeuronRecord* record = NeuronRecordFromIndex(block, n);
            if (!record->compartments) continue;
            for (u32 k = 0; k < record->compartmentCount; ++k) {
                SCompartment& c = record->compartments[k];
                if (!c.synapseCount) continue;
                // Ordering comes first, because wiring stores synapse indices in the terminals and
                // a later move would leave them pointing at other synapses.
                OrderCompartmentSynapses(block, n, c);
                args.synapseCount += c.synapseCount;
                WireCompartmentSynapses(block, project, n, k);
            }
        }
    }
}

namespace {

u8 SomaSide(u32 neuron) {
    // Side 0 is also the answer when the geometry is absent or does not cover the neuron.
    if (!BrainGeometry.NeuronTriangle || neuron >= BrainGeometry.NeuronCount) return 0;
    return TriangleSide(theBrainModel, BrainGeometry.NeuronTriangle[neuron]);
}

/// What the delay workers read of the block, once when each starts.
struct SDelaySettings {
    f32 dt;             ///< the step length
    u16 maxSteps;       ///< the longest delay (0: no limit below the overflow value)
    bool sortByDelay;   ///< a neuron's terminals in order of delay, else of node and synapse
    bool retinalInput;  ///< the visual pathway's tracts set the delays between relay and V1 cells
};

SDelaySettings DelaySettingsOf(const SSimulationBlock& block) {
    // The values fill the fields by position, so their order must match the struct; the two
    // neighbouring bools could be swapped without a compile error.
    return {block.stepLength, block.maxAxonalDelaySteps, block.sortAxonTerminals != 0, block.RetinalInput != 0};
}

/// The delay of one terminal of presynaptic neuron `n` in steps, before the limits.
u64 TerminalDelay(SSimulationBlock* block, const SDelaySettings& settings, const CNeuroProject& project, u32 n,
                  const SNeuronRecord& from, const SAxonTerminal& terminal, f32 slow, f32 fast) {
    const f32 dt = settings.dt;
    // A terminal names only a synapse, so the target neuron and compartment are looked up from it.
    const SSynapseTarget target = CompartmentOfSynapse(*SynapseFromIndex(block, terminal.node, terminal.synapse));
    const u32 m = target.neuron;
    const SNeuronRecord* to = NeuronRecordFromIndex(block, m);
    const u8 sideM = SomaSide(m);

    if (settings.retinalInput) {
        u8 mapSide = 0;
        const bool relayToV1 = IsMappedThalamicRelayNeuron(block, n, &mapSide) && IsV1SensoryNeuron(block, m);
        const bool v1ToMap = GetNeuronMapSide(block, m, &mapSide) && IsV1SensoryNeuron(block, n);
        // Between relay and V1 cells the tract length alone sets the delay, in both directions,
        // chosen by the side of the presynaptic soma. Arbor distance and axon path are left out.
        if (relayToV1 || v1ToMap) return TruncatedSteps(f64(TractData.VisualTractLength[SomaSide(n)] / (dt * fast)));
    }

    const SCompartment& c = to->compartments[target.compartment];
    // `k` is the chosen axon target and selects both the arbor extent and the path length below,
    // which therefore describe the same branch.
    const u32 k = NearestAxonTarget(project, n, from, c.position, sideM);
    f32 d2 = 0.0f;
    if (NeuronArborLimits) {
        // The extents of axon targets start at entry 1, hence `1 + k`. A layer beyond the table
        // uses the last slot.
        const SArborLimit& s = NeuronArborLimits[n].Points[1 + k][c.layer < kArborSlots ? c.layer : kArborSlots - 1];
        // Compartment 0 is measured as a point, the others as the segment from their parent's
        // position to their own.
        if (target.compartment == 0) {
            d2 = PointSegmentDistanceSq(c.position, s.Top, s.Bottom);
        } else {
            const u8 parent = ParentOf(c);
            // A parent index outside the neuron's compartments shrinks the segment to the
            // compartment's own position.
            const f32* start = parent < to->compartmentCount ? to->compartments[parent].position : c.position;
            d2 = SegmentDistanceSq(start, c.position, s.Top, s.Bottom);
        }
    }
    const f32 distance = d2 > 0.0f ? std::sqrt(d2) : 0.0f;
    const f32 path = BrainGeometry.AxonTargets && n < BrainGeometry.NeuronCount ? BrainGeometry.AxonTargets[n].PathLength[k] : 0.0f;
    return AxonalDelaySteps(distance, path, slow, fast, dt);
}

}  // namespace

void AxonalDelayWorker(void* argument) {
    SWorkerBuildArgs& args = ArgsOf(argument);
    SSimulationBlock* block = args.block;
    const CNeuroProject& project = *ProjectOf(block);
    const SDelaySettings settings = DelaySettingsOf(*block);
    const u32 worker = JoinWorkStealQueue(args.queue);
    u32 range[2];
    while (TakeWorkRange(worker, args.queue, range)) {
        for (u32 n = range[0]; n < range[1]; ++n) {
            SNeuronRecord* from = NeuronRecordFromIndex(block, n);
            const u8 base = NeuronTypeTables.typeBase[from->typeIndex];
            const SBaseNeuron* b = base < project.baseTypes.size() ? project.baseTypes[base] : nullptr;
            // A missing base type gives velocities of 0; the divisions then yield infinity or NaN,
            // and the delay ends at 1024 or at a lower `maxSteps`.
            const f32 slow = b ? b->AxonVelocitySlow : 0.0f;
            const f32 fast = b ? b->AxonVelocityFast : 0.0f;
            for (u32 t = 0; t < from->axonTerminalCount; ++t) {
                SAxonTerminal& terminal = from->axonTerminals[t];
                const u16 delay = LimitAxonalDelay(TerminalDelay(block, settings, project, n, *from, terminal, slow, fast),
                                                   settings.maxSteps);
                terminal.delay = delay;
                // Taken after the limits, so it is the largest delay actually stored.
                args.largestDelay = std::max<u32>(args.largestDelay, delay);
            }
            args.terminalSum += from->axonTerminalCount;
            args.largestTerminalCount = std::max(args.largestTerminalCount, from->axonTerminalCount);
            // The wiring workers filled the terminals in the order they came to them: sorted, a
            // neuron's terminals are the same on every build of the same network.
            if (from->axonTerminalCount > 1) {
                // The flag only chooses the key; two or more terminals are sorted either way. This
                // has to follow the loop above, since the first key reads the delays it sets.
                if (settings.sortByDelay)
                    std::sort(from->axonTerminals, from->axonTerminals + from->axonTerminalCount,
                              [](const SAxonTerminal& a, const SAxonTerminal& b) {
                                  // Delay 3 with synapse 9 comes before delay 5 with synapse 2;
                                  // equal delays fall back to the synapse index.
                                  return a.delay != b.delay ? a.delay < b.delay : a.synapse < b.synapse;
                              });
                else
                    std::sort(from->axonTerminals, from->axonTerminals + from->axonTerminalCount,
                              [](const SAxonTerminal& a, const SAxonTerminal& b) {
                                  return a.node != b.node ? a.node < b.node : a.synapse < b.synapse;
                              });
            }
        }
    }
}

void AxonDelayHistogramWorker(void* argument) {
    SWorkerBuildArgs& args = ArgsOf(argument);
    SSimulationBlock* block = args.block;
    const u32 size = args.histogramSize;
    const u32 worker = JoinWorkStealQueue(args.queue);
    u32 range[2];
    while (TakeWorkRange(worker, args.queue, range)) {
        for (u32 n = range[0]; n < range[1]; ++n) {
            const SNeuronRecord* from = NeuronRecordFromIndex(block, n);
            for (u32 t = 0; t < from->axonTerminalCount; ++t)
                if (from->axonTerminals[t].delay < size) ++args.histogram[from->axonTerminals[t].delay];
        }
    }
}
