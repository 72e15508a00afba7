/*
 * Writes text reports on spiking, single neurons, single compartments and the relay cells' rate to
 * a FILE the caller supplies, reading the block without changing it. Describe gathers a neuron's
 * names and place once, and PrintHeader and PrintDescription lay them out for both single-neuron
 * reports. Those reports follow connections in opposite directions: one goes from axon terminals
 * to the target synapses, the other from a compartment's synapses back to their sources.
 * AverageSpikeRate turns the counts of the per-type tables into Hz, while the relay line does its
 * own division.
 */
#include "compute/StatisticsPrintouts.h"

#include "NeuronEnums.h"
#include "NeuroProject/TypeTables.h"
#include "SynapseLookup.h"
#include "NeuronIndex.h"
#include "runtime/memoryManager.h"

#include "varnel/VarnelLog.h"

#include <atomic>
#include <cstring>

namespace {
const char kStars[] = "************************************************";
// 48 stars and the terminating zero.
static_assert(sizeof kStars == 49);

/// Rates at or below this are treated as none.
constexpr f32 kRateEpsilon = 1.0f / 8388608.0f;

const char* SideName(u8 side) { return side ? "right" : "left"; }

/// What both single-neuron reports print about a neuron.
struct SNeuronDescription {
    // The names are borrowed pointers that are not freed here; mapPosition alone holds its own
    // text.
    const char* family;
    const char* extFamily;
    const char* category;
    u8 baseIndex;
    u8 typeIndex;
    u8 categoryCode;
    const char* hemisphere;
    const char* region;
    char mapPosition[64];
};

SNeuronDescription Describe(const SSimulationBlock* block, const SNetworkView& view, u32 n,
                            const SNeuronRecord* record) {
    SNeuronDescription d{};
    d.typeIndex = record->typeIndex;
    // The type index selects both the base type and the category, so the three codes printed for a
    // neuron agree with each other.
    d.baseIndex = NeuronTypeTables.typeBase[d.typeIndex];
    d.categoryCode = NeuronTypeTables.typeCategory[d.typeIndex];
    d.family = BaseTypeNameOfNeuronType(block, d.typeIndex);
    d.extFamily = NeuronTypeName(block, d.typeIndex);
    // A category code missing from the table gets a fallback, since the pointer goes straight to a
    // %s.
    if (!FindEnumName(d.categoryCode, NeuronCategoryTable, &d.category)) d.category = "unknown";
    d.hemisphere = SideName(MeasureNeuronHemisphere(view, block, n, record));
    d.region = NeuronRegionName(view, n);
    FormatMapPosition(view, block, n, record, d.mapPosition);
    return d;
}

void PrintHeader(FILE* out, const char* title, u64 step) {
    // The step is cut to 32 bits for %u, so step 4294967301 prints as 5.
    fprintf(out, "\n%s\n  %s @ts=%u\n%s\n\n", kStars, title, u32(step), kStars);
}

void PrintDescription(FILE* out, const SSimulationBlock* block, u32 n, const SNeuronDescription& d) {
    fprintf(out, "Neuron family name: %s, ext family name: %s, spiking category: %s\n", d.family, d.extFamily,
            d.category);
    fprintf(out, "Neuron family idx: %u, ext family idx: %u, spiking cat idx: 0x%x\n", d.baseIndex, d.typeIndex,
            d.categoryCode);
    // No space stands between region and map position, so a separator has to come with the map
    // text itself.
    fprintf(out, "Neuron location: %s %s%s\n", d.hemisphere, d.region, d.mapPosition);
    // The pointer and range tests come before the array read. A NaN rate fails the comparison and
    // prints no line.
    if (block->dumpV1Tuning && block->RetinalInput && block->neuronRates && n < block->NumNeurons &&
        block->neuronRates[n] > kRateEpsilon)
        fprintf(out, "Average spiking frequency: %.2f Hz\n", double(block->neuronRates[n]));
}

// Has to hold before SynapseFromIndex is asked about a node; both single-neuron reports test it
// first.
bool NodeHasSynapsePool(const SSimulationBlock* block, u8 node) {
    const SMemoryManager* m = block->memoryManager;
    return m && node < m->nodeCount && m->nodes[node].synapsePool;
}

/// Delay of the source's terminal that feeds synapse `index` of `node`; 0 when none does.
u32 TerminalDelay(const SNeuronRecord* source, u8 node, u32 index) {
    // Synapse indices count per node, so index 40 on node 0 and on node 1 are different synapses
    // and both fields must match. The search is linear over the source's terminals and runs once
    // for each network synapse listed.
    for (u32 t = 0; t < source->axonTerminalCount; ++t) {
        const SAxonTerminal& a = source->axonTerminals[t];
        if (a.synapse == index && a.node == node) return a.delay;
    }
    return 0;
}
}  // namespace

// The step length is in milliseconds. 200 spikes from 50 neurons over 1000 steps of 0.5 ms give 4
// / 1000 x 2000 = 8 Hz. The negated test also turns a NaN step length into 0.
double AverageSpikeRate(u64 spikes, u64 neurons, u64 steps, f32 stepLength) {
    if (neurons == 0 || steps == 0 || !(stepLength > 0.0f)) return 0.0;
    return (double(spikes) / double(neurons)) / double(steps) * (1000.0 / double(stepLength));
}

void PrintSpikingStatistics(const SSimulationBlock* block, bool onlyV1, const SNetworkView& view, FILE* out) {
    // Per type: count holds the cells that fired at least once, cells those seen at all, and sum
    // their spikes. The two tables below differ just in which of the first two they divide by.
    u64 count[kMaxNeuronTypes] = {};
    u64 cells[kMaxNeuronTypes] = {};
    u64 sum[kMaxNeuronTypes] = {};
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        // Without the view's V1 test no neuron passes, and the report ends in the message below
        // instead of a table.
        if (onlyV1 && !(view.isV1SensoryNeuron && view.isV1SensoryNeuron(block, n))) continue;
        const SNeuronRecord* record = NeuronRecordFromIndex(block, n);
        if (!record) continue;
        ++cells[record->typeIndex];
        if (record->spikeCount == 0) continue;
        ++count[record->typeIndex];
        sum[record->typeIndex] += record->spikeCount;
    }
    fprintf(out, "\n\nSpiking Statistics at ts=%u\n\n", u32(StepCounterOf(block)));
    u64 listed = 0;
    for (u32 t = 0; t < kMaxNeuronTypes; ++t) listed += cells[t];
    if (onlyV1 && listed == 0) {
        // Not an empty table without a word: say why there is nothing to count.
        fputs("No V1 sensory neurons in this network: they are the input cells of V1 that the visual pathway "
              "feeds, and only a project with it (<RetinalInput>) has them.\n",
              out);
        fflush(out);
        return;
    }
    for (u32 t = 0; t < kMaxNeuronTypes; ++t) {
        if (!count[t]) continue;
        // Divides by the cells that fired. If 1 of 4 cells fires 10 times in 1000 steps of 1 ms,
        // this line shows 10 Hz and an interval of 0.1 s, while the second table shows 2.5 Hz over
        // all cells.
        const double f = AverageSpikeRate(sum[t], count[t], StepCounterOf(block), block->stepLength);
        // Before the first step there is no rate and no interval: both print as 0.
        const double isi = f > 0.0 ? 1.0 / f : 0.0;
        fprintf(out, "[%s] - Average ISI %f sec, average spike f=%.2f Hz\n", NeuronTypeName(block, u8(t)), isi, f);
    }
    // The rates above are those of the cells that fired; beside them the mean over every cell of
    // the type, silent ones included, which is the figure to compare with a population's rate.
    fputs("\nOver all cells of each type:\n", out);
    for (u32 t = 0; t < kMaxNeuronTypes; ++t) {
        // Types with cells but no spikes are listed here at 0 Hz, though the first table leaves
        // them out.
        if (!cells[t]) continue;
        const double all = AverageSpikeRate(sum[t], cells[t], StepCounterOf(block), block->stepLength);
        const double fired = count[t] ? AverageSpikeRate(sum[t], count[t], StepCounterOf(block), block->stepLength) : 0.0;
        fprintf(out, "[%s] - %llu cells, %llu fired: average spike f=%.2f Hz over all cells, %.2f Hz over those that fired\n",
                NeuronTypeName(block, u8(t)), static_cast<unsigned long long>(cells[t]),
                static_cast<unsigned long long>(count[t]), all, fired);
    }
    // atomic_ref needs a non-const object, hence the cast; nothing is written through it. Relaxed
    // order is enough for a lone count that orders no other data.
    const u64 resets = std::atomic_ref<u64>(const_cast<u64&>(block->nonFiniteResets)).load(std::memory_order_relaxed);
    if (resets != 0) {
        fprintf(out, "Compartments put back to rest because their state was no number: %llu\n",
                static_cast<unsigned long long>(resets));
    }
    fflush(out);
}

// Lists the outgoing side of a neuron. Each terminal names a synapse by node and index, and
// CompartmentOfSynapse turns that into the receiving neuron and compartment.
void PrintNeuronStatistics(const SSimulationBlock* block, const SNeuronRecord* neuron, FILE* out,
                           const SNetworkView& view) {
    const u32 n = NeuronIndexFromRecord(block, neuron);
    const SNeuronDescription d = Describe(block, view, n, neuron);
    PrintHeader(out, "NEURON STATISTICS", StepCounterOf(block));
    fprintf(out, "Neuron index: %u\n", n);
    PrintDescription(out, block, n, d);
    fprintf(out, "\nTotal axon terminals: %u\n\nAXON TERMINAL STATISTICS:\n\n", neuron->axonTerminalCount);
    const u8 sourceBase = d.baseIndex;
    for (u32 i = 0; i < neuron->axonTerminalCount; ++i) {
        const SAxonTerminal& a = neuron->axonTerminals[i];
        // Skipped terminals leave gaps in the printed numbers, because i is the terminal's own
        // index and not a line counter.
        if (!NodeHasSynapsePool(block, a.node)) continue;
        const SSynapseTarget target = CompartmentOfSynapse(*SynapseFromIndex(block, a.node, a.synapse));
        if (target.neuron >= block->NumNeurons) continue;
        const SNeuronRecord* t = NeuronRecordFromIndex(block, target.neuron);
        if (!t) continue;
        // Stays 0 when the target's compartment index is out of range; the connection is still
        // listed.
        f32 weight = 0.0f;
        if (target.compartment < t->compartmentCount) {
            const u8 targetBase = NeuronTypeTables.typeBase[t->typeIndex];
            // Whether the contact excites depends on the pair of base types, source first, and not
            // on the source alone. The flag is passed on to the weight lookup.
            const bool excitatory = NeuronTypeTables.baseExcitation[sourceBase][targetBase] != 0;
            weight = CompartmentSynapseWeight(t->compartments[target.compartment], a.synapse, excitatory);
        }
        char map[64];
        FormatMapPosition(view, block, target.neuron, t, map);
        fprintf(out, "[%u] to nidx: %u = %s @%s %s%s, delay: %u ms, weight: %.3f mV\n", i, target.neuron,
                NeuronTypeName(block, t->typeIndex), SideName(MeasureNeuronHemisphere(view, block, target.neuron, t)),
                NeuronRegionName(view, target.neuron), map, a.delay, double(weight));
    }
    fflush(out);
}

void PrintCompartmentStatistics(const SSimulationBlock* block, const SNeuronRecord* neuron, u32 compartment,
                                FILE* out, const SNetworkView& view) {
    const u32 n = NeuronIndexFromRecord(block, neuron);
    // Tested before the first print, so a bad index goes to the log and leaves the output
    // untouched.
    if (compartment >= neuron->compartmentCount) {
        LogMessage(LogError, 0, "Neuron %u has no compartment %u (it has %u).", n, compartment,
                   u32(neuron->compartmentCount));
        return;
    }
    const SNeuronDescription d = Describe(block, view, n, neuron);
    const SCompartment& c = neuron->compartments[compartment];
    const u8 node = NodeOfNeuron(block, n);
    const u32 total = c.synapseCount, excitatory = c.excitatorySynapseCount;
    // Guards the unsigned subtraction: with 10 receptors of which 8 are excitatory, 2 remain and
    // the shares are 80 % and 20 %; a total below the excitatory count gives 0 instead of
    // wrapping.
    const u32 inhibitory = total >= excitatory ? total - excitatory : 0;
    // A compartment without receptors has no shares: 0 instead of 0 / 0.
    const double eShare = total ? 100.0 * double(excitatory) / double(total) : 0.0;
    const double iShare = total ? 100.0 * double(inhibitory) / double(total) : 0.0;

    PrintHeader(out, "NEURON COMPARTMENT STATISTICS", StepCounterOf(block));
    fprintf(out, "Neuron index: %u,  compartment index: %u (%s)\n", n, compartment, compartment ? "dendritic" : "soma");
    PrintDescription(out, block, n, d);
    fprintf(out, "\nTotal syn. receptors in compartment: %u,  excitatory: %u (%.2f %%), inhibitory: %u (%.2f %%)\n",
            total, excitatory, eShare, inhibitory, iShare);
    fprintf(out, "\nSYNAPTIC RECEPTOR STATISTICS:\n\n");

    const bool v1 = view.isV1SensoryNeuron && view.isV1SensoryNeuron(block, n);
    // When false, both loops run zero times and the report still ends with sums of 0.
    const bool pool = total && NodeHasSynapsePool(block, node);
    // onSum and offSum are parts of excitatorySum, not additions to it.
    double excitatorySum = 0, inhibitorySum = 0, onSum = 0, offSum = 0;
    u32 line = 0;
    char map[64];
    for (u32 k = 0; pool && k < excitatory; ++k) {
        // A compartment's synapses lie in one run, excitatory first. With firstSynapse 100, 8
        // excitatory and 2 inhibitory, this loop reads 100 to 107 and the next one 108 and 109.
        const u32 index = c.firstSynapse + k;
        const SSynapse& s = *SynapseFromIndex(block, node, index);
        const f32 w = CompartmentSynapseWeight(c, index, true);
        if (SourceKind(s) == SourceNetworkNeuron) {
            const u32 source = SourceNeuron(s);
            if (source >= block->NumNeurons) continue;
            const SNeuronRecord* r = NeuronRecordFromIndex(block, source);
            const u32 delay = TerminalDelay(r, node, index);
            const char* side = SideName(MeasureNeuronHemisphere(view, block, source, r));
            FormatMapPosition(view, block, source, r, map);
            // Both flags need the reported neuron to be a V1 sensory cell. The ON list is asked
            // first, so a source found there is not counted as OFF too.
            const bool on = v1 && InLgnOnRelayList(block, source);
            const bool off = v1 && !on && InLgnOffRelayList(block, source);
            if (on || off) {
                fprintf(out, "[%u] type: excitatory, from: %s %s (%s)%s, Smax: %.3f mV, delay: %u ms\n", line,
                        NeuronTypeName(block, r->typeIndex), side, on ? "'ON'" : "'OFF'", map, double(w), delay);
                (on ? onSum : offSum) += w;
            } else {
                fprintf(out, "[%u] type: excitatory, from: %s @ %s %s%s, Smax: %.3f mV, delay: %u ms\n", line,
                        NeuronTypeName(block, r->typeIndex), side, NeuronRegionName(view, source), map, double(w),
                        delay);
            }
        } else if (SourceKind(s) == SourceExternalExcitatory) {
            // An external input has no source neuron, so the line carries neither a side, a map
            // position nor a delay.
            fprintf(out, "[%u] type: excitatory, from: Retina, Smax: %.3f mV, \n", line, double(w));
        } else {
            continue;
        }
        // Reached only after a line was printed. The sums therefore match the listed lines and the
        // numbering has no gaps, although the receptor total in the heading may be larger than the
        // number of lines.
        excitatorySum += w;
        ++line;
    }
    for (u32 k = 0; pool && k < inhibitory; ++k) {
        const u32 index = c.firstSynapse + excitatory + k;
        const SSynapse& s = *SynapseFromIndex(block, node, index);
        // Inhibitory synapses are listed for network sources alone; another source kind adds
        // neither a line nor weight.
        if (SourceKind(s) != SourceNetworkNeuron) continue;
        const u32 source = SourceNeuron(s);
        if (source >= block->NumNeurons) continue;
        const SNeuronRecord* r = NeuronRecordFromIndex(block, source);
        const f32 w = CompartmentSynapseWeight(c, index, false);
        FormatMapPosition(view, block, source, r, map);
        fprintf(out, "[%u] type: inhibitory, from: %s @ %s %s%s, Smax: %.3f mV, delay: %u ms\n", line,
                NeuronTypeName(block, r->typeIndex), SideName(MeasureNeuronHemisphere(view, block, source, r)),
                NeuronRegionName(view, source), map, double(w), TerminalDelay(r, node, index));
        inhibitorySum += w;
        // The counter continues from the excitatory loop, so numbers stay unique within one
        // report.
        ++line;
    }
    fprintf(out, "\nExcitatory GMax sum: %.3f mV,  Inhibitory GMax sum: %.3f mV\n", excitatorySum, inhibitorySum);
    // Printed for V1 sensory cells alone, as both sums stay 0 for other neurons.
    if (v1) fprintf(out, "LGN TC ON GMax sum: %.3f mV,  LGN TC OFF GMax sum: %.3f mV\n", onSum, offSum);
    fflush(out);
}

// Prints and returns the mean rate of relay cells that have a map position. Silent ones count as
// well, which lowers the mean.
double PrintLgnRateLine(const SSimulationBlock* block, const SNetworkView& view, FILE* out) {
    u64 neurons = 0, spikes = 0;
    // The callback test sits in the loop condition, so a view without map positions scans nothing
    // and gives a rate of 0.
    for (u32 n = 0; n < block->NumNeurons && view.getNeuronMapUv; ++n) {
        const SNeuronRecord* record = NeuronRecordFromIndex(block, n);
        if (!record || NeuronTypeTables.typeCategory[record->typeIndex] != CategoryThalamicRelay) continue;
        u8 side;
        f32 u, v;
        // Only the success of the call matters; side, u and v are required outputs that go unused.
        if (!view.getNeuronMapUv(block, n, &side, &u, &v)) continue;
        ++neurons;
        spikes += record->spikeCount;
    }
    // 1000 / step x S / n, in Hz at 1 ms steps; an empty relay list or step 0 gives 0.
    const u64 steps = StepCounterOf(block);
    // 500 spikes from 100 cells in 1000 steps give 1000 / 1000 x 500 / 100 = 5 Hz. The condition
    // is tested first, so neither division meets a zero.
    const double rate =
        neurons && steps ? 1000.0 / double(steps) * double(spikes) / double(neurons) : 0.0;
    fprintf(out, "*** LGN ISI:  %.2f Hz\n", rate);
    fflush(out);
    return rate;
}
