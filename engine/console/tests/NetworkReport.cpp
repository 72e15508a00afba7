/*
 * Starts a simulation in process the way the launcher does, records its spikes and turns the built
 * network and the recording into figures and text tables. StartAsLauncher comes first and yields
 * the block; MeasureNetwork and the tract reports then read the built network, while RunRecorded
 * fills a recorder that MeasureActivity and WriteCellTable read. Besides the block, the code
 * relies on process-wide state: BrainGeometry, TractData, theBrainModel, and buildPhaseTimes,
 * which the build observer fills during startup. StopStarted ends the run, so measurements that
 * read the block belong before it.
 */
#include "NetworkReport.h"

#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/TypeTables.h"
#include "NeuronEnums.h"
#include "NeuronIndex.h"
#include "SynapseLookup.h"
#include "anatomy/BrainModel.h"
#include "anatomy/ThalamicNuclei.h"
#include "circuit/NetworkBuild.h"
#include "circuit/ThalamocorticalSystem.h"
#include "circuit/TractData.h"
#include "circuit/brainMesh.h"
#include "circuit/geoUtils.h"
#include "compute/ComputeMgr.h"
#include "compute/EngineWords.h"
#include "console/CommandLine.h"
#include "console/FrontEndSwitches.h"
#include "console/StandaloneFrontEnd.h"
#include "control/EngineContext.h"
#include "control/simulationControl.h"
#include "runtime/ProcessSetup.h"

#include "platform/Clock.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

namespace {

// Folds a value into a running FNV-1a style hash, eight bytes from the lowest up: xor first, then
// multiply by the 64-bit FNV prime. Because the steps chain, the result depends on the order of
// the calls, so a changed loop order in a caller changes its hash even when the data are equal.
void Mix(u64* hash, u64 value) {
    for (int b = 0; b < 8; ++b) {
        *hash ^= (value >> (8 * b)) & 0xFF;
        *hash *= 1099511628211ull;
    }
}

// The returned pointer belongs to the project's type entry, or to a literal for an index out of
// range, so use it at once and do not keep it past the project's life.
const char* TypeName(const SSimulationBlock* block, u8 type) {
    const CNeuroProject& p = *ProjectOf(block);
    return type < p.neuronTypes.size() ? p.neuronTypes[type]->name.c_str() : "?";
}

bool IsCorticalCategory(u8 c) { return c < 32; }

// Step observer that finds spikes by comparing each neuron's running spikeCount with the count
// seen a step earlier. A neuron gets at most one entry per step, however far its count rose, so
// its times are strictly increasing. Once the limit is reached the call changes nothing.
void AtStepEnd(const SStepEnd& end, void* context) {
    auto* r = static_cast<SSpikeRecorder*>(context);
    if (r->recorded >= r->limit) return;
    const u64 step = end.step - 1;
    const bool skipping = r->skipped < r->skip;
    // The first recorded step is noted by its absolute number; MeasureActivity later subtracts it
    // to count from the start of the recording.
    if (!skipping && r->recorded == 0) r->first = step;
    for (u32 n = 0; n < r->seen.size(); ++n) {
        const u32 count = NeuronRecordFromIndex(r->block, n)->spikeCount;
        // During the skipped steps a change is not recorded, but seen is still brought up to date
        // below. Without that, the spikes of the skipped stretch would show up as one false spike
        // in the first recorded step.
        if (count != r->seen[n] && !skipping) {
            r->times[n].push_back(u32(step));
            Mix(&r->hash, step);
            Mix(&r->hash, n);
        }
        r->seen[n] = count;
    }
    // Skipped steps and recorded steps are counted apart: with skip 100 and limit 500, the first
    // 100 calls raise skipped and the next 500 raise recorded.
    ++(skipping ? r->skipped : r->recorded);
}

}  // namespace

// Walks the built network several times: over synapses for connection counts, over the rules to
// set plan against result, over cells for relay, reticular and brainstem placement, then over
// tracts and axon terminals for stage hashes and delays. It reads the block, the geometry and the
// tract data without changing them.
SNetworkFigures MeasureNetwork(const SSimulationBlock* block) {
    SNetworkFigures f;
    const CNeuroProject& project = *ProjectOf(block);
    const u32 types = u32(project.neuronTypes.size());
    const u32 N = block->NumNeurons;
    const SCircuitGeometry& g = BrainGeometry;
    const CBrainModel& model = theBrainModel;

    // Synapses per (type, slot, presynaptic type), and which cells have relay input.
    std::map<std::tuple<u8, u8, u8>, u64> made;
    // Per (type, slot, presynaptic type) the cells with at least one such synapse.
    std::map<std::tuple<u8, u8, u8>, u32> reached;
    // A set per cell, emptied for each neuron, so that a cell with many synapses from one type in
    // one layer, even spread over several compartments, adds just one to reached.
    std::set<std::pair<u8, u8>> inputs;
    std::vector<u32> cells(types, 0);
    // 0xFF stands for no relay type found. If several types had the relay category, the last one
    // would be taken.
    u8 relay = 0xFF;
    for (u32 t = 0; t < types; ++t)
        if (NeuronTypeTables.typeCategory[t] == CategoryThalamicRelay) relay = u8(t);
    // Marks the types with a non-wildcard rule naming the relay type. These are the types for
    // which missing relay input means something, so they form the base of the relay reach figure.
    std::vector<u8> relayRule(types, 0);
    for (u32 t = 0; t < types; ++t)
        for (const NeuronSegment& s : project.neuronTypes[t]->segments)
            for (const PreSynRule& r : s.rules)
                if (!r.wildcard && r.index == relay) relayRule[t] = 1;

    f.hash = 1469598103934665603ull;
    for (u32 n = 0; n < N; ++n) {
        const SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
        ++cells[r.typeIndex];
        bool relayInput = false;
        inputs.clear();
        for (u32 k = 0; k < r.compartmentCount; ++k) {
            const SCompartment& c = r.compartments[k];
            f.synapses += c.synapseCount;
            if (!c.synapseCount) continue;
            // A compartment's synapses lie in one run starting at firstSynapse, an index that is
            // resolved within the node holding the neuron.
            const SSynapse* s = SynapseFromIndex(block, NodeOfNeuron(block, n), c.firstSynapse);
            for (u32 i = 0; i < c.synapseCount; ++i) {
                // The hash takes in source and target before any filter, so unconnected synapses
                // and their order count as well.
                Mix(&f.hash, s[i].source);
                Mix(&f.hash, s[i].target);
                // The kind 0xFF marks a synapse without a source. It has to be sorted out before
                // SourceNeuron is used, and sources that are not network neurons are left out
                // next, because the type lookup below needs a real neuron index.
                if (SourceKind(s[i]) == 0xFF) {
                    ++f.unconnected;
                    continue;
                }
                ++f.connected;
                if (SourceKind(s[i]) != SourceNetworkNeuron) continue;
                const u8 pre = NeuronRecordFromIndex(block, SourceNeuron(s[i]))->typeIndex;
                // Keyed by the compartment's layer, which is the same numbering as a segment's
                // slot; the rule pass below looks the counts up by slot.
                ++made[{r.typeIndex, c.layer, pre}];
                inputs.insert({c.layer, pre});
                relayInput |= pre == relay;
            }
        }
        for (const auto& [slot, pre] : inputs) ++reached[{r.typeIndex, slot, pre}];
        const u8 category = NeuronTypeTables.typeCategory[r.typeIndex];
        // Reached cells are counted inside the same condition as target cells, so the reached
        // count cannot exceed the target count.
        if (IsCorticalCategory(category) && relayRule[r.typeIndex]) {
            ++f.relayTargetCells;
            f.relayReachedCells += relayInput;
        }
    }

    for (u32 t = 0; t < types; ++t) {
        const SNeuron& type = *project.neuronTypes[t];
        for (const NeuronSegment& s : type.segments)
            for (const PreSynRule& r : s.rules) {
                // Wildcard rules name no single presynaptic type and rules with a connCount of
                // zero plan nothing, so neither gives a row.
                if (r.wildcard || r.connCount == 0) continue;
                SRuleFigure rule;
                rule.type = u8(t);
                rule.slot = s.slot;
                rule.pre = r.index;
                rule.cells = cells[t];
                // The plan is per cell: a connCount of 20 over 300 cells plans 6000 synapses.
                // Widening to u64 comes before the multiplication so that large types do not
                // overflow 32 bits.
                rule.planned = u64(r.connCount) * cells[t];
                // Reading the map with [] gives 0 for a combination that never occurred, so a rule
                // that made no synapse still gets its row.
                rule.made = made[{u8(t), s.slot, r.index}];
                rule.cellsWith = reached[{u8(t), s.slot, r.index}];
                f.rules.push_back(rule);
            }
    }

    // Where the relay axons land, whether the reticular cells found a tract, where the
    // brainstem cells sit.
    std::set<u32> targets;
    // Pairs of side and region code, so the same region reached on both sides counts twice.
    std::set<std::pair<u32, u32>> regions;
    const SBrainStructure& stem = model.structures[GroupBrainstem];
    for (u32 n = 0; n < N; ++n) {
        const SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
        const u8 category = NeuronTypeTables.typeCategory[r.typeIndex];
        const SAxonTargets& a = g.AxonTargets[n];
        const bool reticularNucleus = IsThalamicGroupANucleus(model.GetTriangleRegionCode(g.NeuronTriangle[n]));
        if (category == CategoryThalamicInterneuron) {
            ++f.interneuronCells;
            f.interneuronsInReticularNuclei += reticularNucleus;
        }
        if (category == CategoryThalamicRelay) {
            ++f.relayCells;
            f.relayInReticularNuclei += reticularNucleus;
            for (u32 k = 0; k < kAxonTargetSlots; ++k) {
                const u32 t = a.Triangle[k];
                // Cortical triangles come first in the numbering, so an index at or above their
                // count is no cortical target and is passed over.
                if (t >= g.CorticalTriangleCount) continue;
                targets.insert(t);
                regions.insert({TriangleSide(model, t), model.GetTriangleRegionCode(t)});
            }
        } else if (category == CategoryThalamicReticular) {
            ++f.reticularCells;
            // A negative tract index means that the cell has no tract.
            f.reticularWithTract += a.Tract[0] >= 0;
        } else if (category == CategoryBrainstemPpt) {
            ++f.brainstemCells;
            f.brainstemInBrainstem += stem.Contains(g.NeuronTriangle[n]);
        }
    }
    // Hashes of the stages, to tell where two builds part: the tract records, the somata, the
    // axon targets.
    f.tractHash = f.somaHash = f.targetHash = 1469598103934665603ull;
    // The floats are copied as raw bits and hashed unrounded, so a difference in the last bit of a
    // coordinate already changes the hash. Comparing the three stage hashes in build order shows
    // the earliest stage at which two networks differ.
    for (u32 i = 0; i < TractData.RecordCount; ++i) {
        const SWhiteMatterTract& r = TractData.Records[i];
        u32 w[6];
        memcpy(w, r.Start, 12);
        memcpy(w + 3, r.End, 12);
        for (u32 v : w) Mix(&f.tractHash, v);
        Mix(&f.tractHash, r.startTriangle);
        Mix(&f.tractHash, r.endTriangle);
    }
    for (u32 n = 0; n < N; ++n) {
        const SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
        u32 w[3];
        // A cell without compartments has no first compartment to give a position, so its first
        // axon target point stands in.
        memcpy(w, r.compartments ? r.compartments[0].position : &r.axonTargets[0].x, 12);
        for (u32 v : w) Mix(&f.somaHash, v);
        Mix(&f.somaHash, r.typeIndex);
        u32 t[4];
        memcpy(t, &r.axonTargets[0].x, 12);
        for (u32 k = 0; k < 3; ++k) Mix(&f.targetHash, t[k]);
        Mix(&f.targetHash, r.compartmentCount);
    }
    // Delays by presynaptic type, each terminal by the axon-target point it was measured from (the
    // one nearest its compartment, as the delays are computed): one with a tract path or not.
    u64 terminals = 0, delays = 0;
    // Delays of 0 to 1023 steps have a bin each and the last bin takes 1024 and more. Medians are
    // therefore capped at 1024 steps, while the mean and the largest delay come from the uncapped
    // values.
    constexpr u32 kDelayBins = 1025;
    std::vector<u64> localDelays(size_t(types) * kDelayBins, 0), tractDelays(size_t(types) * kDelayBins, 0);
    for (u32 n = 0; n < N; ++n) {
        const SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
        for (u32 k = 0; k < r.axonTerminalCount && r.axonTerminals; ++k) {
            const SAxonTerminal& terminal = r.axonTerminals[k];
            const u32 d = terminal.delay;
            f.axonalDelayMax = std::max(f.axonalDelayMax, d);
            delays += d;
            ++terminals;
            // A terminal names a node and a synapse in it; the synapse leads back to the neuron
            // and compartment it sits on, whose position is needed to pick the axon target point.
            const SSynapseTarget to = CompartmentOfSynapse(*SynapseFromIndex(block, terminal.node, terminal.synapse));
            const SNeuronRecord* target = NeuronRecordFromIndex(block, to.neuron);
            bool tract = false;
            if (target && to.compartment < target->compartmentCount && g.AxonTargets) {
                const u32 point = NearestAxonTarget(*ProjectOf(block), n, r, target->compartments[to.compartment].position,
                                                    TriangleSide(model, g.NeuronTriangle[to.neuron]));
                // A path length not above float epsilon counts as no path, so the delay goes to
                // the local histogram. A terminal whose target cannot be resolved lands there too.
                tract = g.AxonTargets[n].PathLength[point] > 1.1920929e-07f;
            }
            ++(tract ? tractDelays : localDelays)[size_t(r.typeIndex) * kDelayBins + std::min(d, kDelayBins - 1)];
        }
    }
    f.terminalDelayMean = terminals ? f64(delays) / f64(terminals) : 0.0;
    // Median from one histogram, or from two added together, in milliseconds. It returns the first
    // bin at which half the terminals are reached, thus the lower middle one for an even count:
    // delays of 1, 1, 3 and 5 steps reach 2 of 4 at bin 1, which at 0.5 ms per step gives 0.5 ms.
    // An empty histogram gives 0.
    const auto median = [&](const u64* a, const u64* b) {
        u64 count = 0;
        for (u32 i = 0; i < kDelayBins; ++i) count += a[i] + (b ? b[i] : 0);
        u64 seen = 0;
        for (u32 i = 0; i < kDelayBins && count; ++i) {
            seen += a[i] + (b ? b[i] : 0);
            if (2 * seen >= count) return f64(i) * block->stepLength;
        }
        return 0.0;
    };
    for (u32 t = 0; t < types; ++t) {
        const u64* local = &localDelays[size_t(t) * kDelayBins];
        const u64* tract = &tractDelays[size_t(t) * kDelayBins];
        SDelayFigure d;
        d.type = u8(t);
        for (u32 i = 0; i < kDelayBins; ++i) d.local += local[i], d.tract += tract[i];
        d.terminals = d.local + d.tract;
        // A type without terminals gets no row, so rows have to be matched by their type field and
        // not by their place in the list.
        if (!d.terminals) continue;
        d.median = median(local, tract);
        d.localMedian = median(local, nullptr);
        d.tractMedian = median(tract, nullptr);
        f.delays.push_back(d);
    }
    f.relayDistinctTargets = u32(targets.size());
    f.relayRegions = u32(regions.size());
    return f;
}

namespace {

/// The value below which `share` of `values` lie (sorts them).
f64 Percentile(std::vector<f64>& values, f64 share) {
    // Takes the value at rank share times count, rounded down, without interpolation: of 5 values,
    // 0.1 gives index 0 and 0.9 gives index 4. The upper clamp keeps a share of 1 inside the
    // array.
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t i = std::min(values.size() - 1, size_t(share * f64(values.size())));
    return values[i];
}

// Sorts the caller's vector in place and averages the two middle values when the count is even; an
// empty list gives 0.
f64 Median(std::vector<f64>& values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t h = values.size() / 2;
    return values.size() % 2 ? values[h] : 0.5 * (values[h - 1] + values[h]);
}

/// How far the cells of a type fire together to one rhythm: for every frequency between 2 and 100
/// Hz (1 Hz apart), the power of the type's summed spike trains over the summed power of its
/// cells' own trains, both from half-overlapping one-second Hann windows. Cells that fire
/// independently, however regularly each of them fires, give about 1 at every frequency; cells
/// locked to a common rhythm give up to the number of cells at its frequency. Returns the
/// frequency of the largest ratio and the cells' mean pairwise coherence there, (ratio - 1) /
/// (cells - 1): 0 for independent cells, 1 for cells that all fire to the one rhythm; zeros when
/// the run is shorter than a window.
class CRhythmMeter {
public:
    // The window is one second in steps, 2000 at 0.5 ms. Windows start half a window apart, so
    // 5000 steps hold (5000 - 2000) / 1000 + 1 = 4 of them. If the run is too short, windows_
    // stays 0, and the other methods take that as the sign to do nothing.
    CRhythmMeter(u64 steps, f64 stepMs) : window_(size_t(std::lround(1000.0 / stepMs))) {
        if (window_ < 8 || steps < window_) return;
        windows_ = (steps - window_) / (window_ / 2) + 1;
        const size_t bins = kHigh - kLow + 1;
        // Holds the tapered cosine and sine for each pairing of frequency and offset in the
        // window. A spike is a unit impulse, so its share of a window's transform is one table
        // entry per frequency, and AddCell needs only additions.
        table_.resize(bins * window_);
        for (size_t b = 0; b < bins; ++b)
            for (size_t k = 0; k < window_; ++k) {
                // A window is one second long: frequency hz is DFT bin hz.
                const f64 w = 2.0 * M_PI * f64(kLow + b) * f64(k) / f64(window_);
                const f64 taper = 0.5 - 0.5 * std::cos(2.0 * M_PI * f64(k) / f64(window_));
                table_[b * window_ + k] = {taper * std::cos(w), taper * std::sin(w)};
            }
    }
    /// Adds one cell's spike steps (counted from the run's first recorded step) to type `type`.
    void AddCell(u32 type, const std::vector<u32>& steps, u64 firstStep) {
        if (!windows_) return;
        const size_t bins = kHigh - kLow + 1;
        // Storage grows as types turn up, and a type that never had a cell keeps an empty entry,
        // which Strongest checks for.
        if (sum_.size() <= type) {
            sum_.resize(type + 1);
            own_.resize(type + 1);
        }
        if (sum_[type].empty()) {
            sum_[type].assign(windows_ * bins, {0.0, 0.0});
            own_[type].assign(bins, 0.0);
        }
        // Scratch for this cell's transforms, cleared on each call. The cell's power has to be
        // taken from its own complete sum, so the spikes cannot be added straight into sum_.
        cell_.assign(windows_ * bins, {0.0, 0.0});
        const size_t hop = window_ / 2;
        for (u32 step : steps) {
            if (step < firstStep) continue;
            const u64 t = step - firstStep;
            // The windows that hold step t: those starting at w * hop for w * hop <= t < w * hop + window.
            const u64 last = std::min<u64>(t / hop, windows_ - 1);
            // With a window of 2000 and a hop of 1000, a spike at t = 2500 starts at w = 500 /
            // 1000 + 1 = 1 and ends at w = 2, at offsets 1500 and 500. Spikes in the tail after
            // the last full window get a first w beyond the last and add nothing.
            for (u64 w = t >= window_ ? (t - window_) / hop + 1 : 0; w <= last; ++w) {
                const size_t k = size_t(t - w * hop);
                if (k >= window_) continue;
                for (size_t b = 0; b < bins; ++b) cell_[w * bins + b] += table_[b * window_ + k];
            }
        }
        for (size_t i = 0; i < cell_.size(); ++i) {
            // The type's sum keeps complex values, so cells out of phase cancel in it, while own_
            // adds squared magnitudes, in which phase is lost. The comparison of the two is what
            // shows locking.
            sum_[type][i] += cell_[i];
            own_[type][i % bins] += std::norm(cell_[i]);
        }
    }
    // Cells must be the number of cells added for the type. Four identical trains give a summed
    // amplitude of 4 and a power of 16 against 4 for the cells' own, hence a ratio of 4 and a
    // coherence of (4 - 1) / (4 - 1) = 1. Ratios below 1 are cut to a coherence of 0, and a single
    // cell gives 0.
    std::pair<f64, f64> Strongest(u32 type, u32 cells) const {
        if (!windows_ || type >= sum_.size() || sum_[type].empty()) return {0.0, 0.0};
        const size_t bins = kHigh - kLow + 1;
        f64 bestRatio = 0.0, bestHz = 0.0;
        for (size_t b = 0; b < bins; ++b) {
            f64 together = 0.0;
            for (size_t w = 0; w < windows_; ++w) together += std::norm(sum_[type][w * bins + b]);
            // A frequency at which the cells have no power gives 0 instead of a division by zero;
            // for a type without spikes the returned frequency thus stays 0.
            const f64 ratio = own_[type][b] > 0.0 ? together / own_[type][b] : 0.0;
            if (ratio > bestRatio) bestRatio = ratio, bestHz = f64(kLow + b);
        }
        return {bestHz, cells > 1 ? std::max(0.0, bestRatio - 1.0) / f64(cells - 1) : 0.0};
    }

private:
    // Both ends are included, which makes 99 bins; the bin count is worked out the same way in
    // each method and sets the layout of the tables.
    static constexpr u32 kLow = 2, kHigh = 100;
    size_t window_ = 0, windows_ = 0;
    // table_ is laid out by frequency, then offset; cell_ and each type's entry in sum_ by window,
    // then frequency.
    std::vector<std::complex<f64>> table_, cell_;
    std::vector<std::vector<std::complex<f64>>> sum_;
    std::vector<std::vector<f64>> own_;
};

}  // namespace

// Needs a recorder whose neuron indices still match the block. One pass over the neurons gathers
// sums per type, and a second pass over the types turns them into rates, medians and percentiles.
SActivityFigures MeasureActivity(const SSimulationBlock* block, const SSpikeRecorder& recorder) {
    SActivityFigures a;
    a.steps = recorder.recorded;
    a.hash = recorder.hash;
    const u32 types = u32(ProjectOf(block)->neuronTypes.size());
    a.families.resize(types);
    std::vector<f64> cvSum(types, 0.0);
    std::vector<std::vector<f64>> cvs(types), rates(types);
    CRhythmMeter rhythm(a.steps, block->stepLength);
    const f64 seconds = f64(a.steps) * block->stepLength * 1e-3;
    const u64 firstStep = recorder.first;
    for (u32 t = 0; t < types; ++t) a.families[t].type = u8(t);
    for (u32 n = 0; n < recorder.times.size(); ++n) {
        const u8 t = NeuronRecordFromIndex(block, n)->typeIndex;
        SFamilyActivity& f = a.families[t];
        const std::vector<u32>& s = recorder.times[n];
        ++f.cells;
        a.spikes += s.size();
        rates[t].push_back(seconds > 0 ? f64(s.size()) / seconds : 0.0);
        // Silent cells are added as well and are part of f.cells, so they lower the coherence that
        // Strongest reports for their type.
        rhythm.AddCell(t, s, firstStep);
        if (s.empty()) {
            ++f.silent;
            continue;
        }
        // Until the second loop, rate holds the type's spike total and not a rate.
        f.rate += f64(s.size());
        // The coefficient of variation of the intervals needs kCvSpikes to be at least 2, as n
        // spikes give n - 1 intervals. Spikes at steps 10, 20 and 40 have intervals 10 and 20:
        // mean 15, variance 250 - 225 = 25, CV 5 / 15 = 0.33. The mean cannot be zero because
        // AtStepEnd adds at most one time per step.
        if (s.size() >= kCvSpikes) {
            f64 sum = 0, squares = 0;
            for (size_t i = 1; i < s.size(); ++i) {
                const f64 d = f64(s[i] - s[i - 1]);
                sum += d;
                squares += d * d;
            }
            const f64 k = f64(s.size() - 1), mean = sum / k;
            // Rounding can push the difference slightly below zero for perfectly regular trains,
            // and the square root would then give NaN.
            const f64 variance = std::max(0.0, squares / k - mean * mean);
            const f64 cv = std::sqrt(variance) / mean;
            cvSum[t] += cv;
            cvs[t].push_back(cv);
            f.regular += cv < kRegularCv;
            ++f.cvCells;
        }
    }
    for (u32 t = 0; t < types; ++t) {
        SFamilyActivity& f = a.families[t];
        // Saved before rate is overwritten, since rateFired needs the total too. With 120 spikes
        // in 2 s from 10 cells, 4 of them silent, rate is 6 Hz and rateFired is 120 / 6 / 2 = 10
        // Hz.
        const f64 spikes = f.rate;
        f.rate = f.cells && seconds > 0 ? spikes / f64(f.cells) / seconds : 0.0;
        f.rateFired = f.cells > f.silent && seconds > 0 ? spikes / f64(f.cells - f.silent) / seconds : 0.0;
        f.cv = f.cvCells ? cvSum[t] / f64(f.cvCells) : 0.0;
        f.cvMedian = Median(cvs[t]);
        f.rateLow = Percentile(rates[t], 0.1);
        f.rateHigh = Percentile(rates[t], 0.9);
        if (f.cells) std::tie(f.rhythmHz, f.rhythmCoherence) = rhythm.Strongest(t, f.cells);
    }
    return a;
}

// Filled by NotePhase and StartAsLauncher, and replaced at each start, so it describes the latest
// one.
SBuildPhaseTimes buildPhaseTimes;

namespace {

// Tick count in milliseconds taken just before StartSimulation; phase times are seconds since
// then.
u64 phaseClockStart = 0;

void NotePhase(SSimulationBlock*, CircuitPhase phase) {
    // Indexed by the value of CircuitPhase, so the names must keep the order of that enumeration.
    // A value past the end is reported as "?".
    static const char* const kNames[] = {"geometry",     "tracts",       "soma placement", "neuron sort",
                                         "relay lists",  "compartments", "neuron grid",    "soma builders (axons)",
                                         "target grid",  "arbor limits", "synapse storage", "synapse builders",
                                         "pool order",   "release"};
    const u32 i = u32(phase);
    buildPhaseTimes.phases.emplace_back(i < std::size(kNames) ? kNames[i] : "?",
                                        f64(platform::TickCountMs() - phaseClockStart) * 1e-3);
}

/// The launcher's network build, its phases noted as they begin.
void BuildNotingPhases(SSimulationBlock* block, const SRunSettings& settings) {
    // The observer alone is exchanged; the rest of the phase set stays as ProductionCircuitPhases
    // returns it, so the measured build follows the usual phases.
    SCircuitPhases noted = ProductionCircuitPhases();
    noted.observer = NotePhase;
    BuildNetworkWith(block, settings, noted);
}

}  // namespace

std::string FormatBuildPhases(const SBuildPhaseTimes& times) {
    std::string out;
    char line[256];
    const auto& p = times.phases;
    for (size_t i = 0; i < p.size(); ++i) {
        // A phase lasts until the next one begins, since just the beginnings are noted. With
        // phases at 0.0 and 1.5 s and a start finished at 4.0 s, the durations are 1.5 and 2.5 s;
        // the last one therefore includes whatever startup work follows the build.
        const f64 end = i + 1 < p.size() ? p[i + 1].second : times.started;
        snprintf(line, sizeof line, "%-24s at %7.1f s  %7.1f s\n", p[i].first.c_str(), p[i].second, end - p[i].second);
        out += line;
    }
    snprintf(line, sizeof line, "simulation made after %.1f s\n", times.started);
    out += line;
    return out;
}

// Parses the words as a command line, prepares a block from the resulting switches and starts it.
// On an early failure out is left untouched, so the caller should set it to null beforehand. On
// the last return out is already set, and false then means that the simulation was started but has
// no compute manager, which RunRecorded needs.
bool StartAsLauncher(const std::vector<std::string>& args, u32 threads, SSimulationBlock** out) {
    InitializeEngineProcess();
    ResetFrontEndState();
    std::vector<std::string> words = {"Tallowin64"};
    words.insert(words.end(), args.begin(), args.end());
    // The run is to wait after startup, so that RunRecorded can attach its recorder before it
    // resumes the steps.
    words.push_back("-paused");
    words.push_back("-noopengl");
    std::vector<char*> argv;
    // argv points into the strings themselves, so words must not grow or change from here until
    // parsing is done. The closing null is not part of the count passed on.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const char* programName = "Tallowin";
    CmdLineInit(0);
    if (CmdLineParse(int(words.size()), argv.data(), nullptr, CommandLineSwitchTable, true, &programName) != CmdLineOk)
        return false;
    auto* block = static_cast<SSimulationBlock*>(aligned_alloc(16, sizeof(SSimulationBlock)));
    if (!block) return false;
    memset(block, 0, sizeof *block);
    SetBlockDefaults(block, true);
    InitializeStateLock(block);
    // Applied after the defaults so that switches win over them; the block is not yet started
    // here, so a plain free is enough on failure.
    if (!ApplyFrontEndSwitches(&frontEndSwitches, block)) {
        free(block);
        return false;
    }
    // A thread count of 0 keeps the worker count that the defaults and switches gave.
    if (threads) block->workerCount = threads;
    block->projectReloadPending = 1;
    // The build hook, the cleared times and the clock must be in place before StartSimulation,
    // because the phases are noted while it runs.
    EngineContextOf(block).services.networkBuild = BuildNotingPhases;
    buildPhaseTimes = {};
    phaseClockStart = platform::TickCountMs();
    StartSimulation(block);
    buildPhaseTimes.started = f64(platform::TickCountMs() - phaseClockStart) * 1e-3;
    *out = block;
    return FindOwner(block, &SEngineContext::computeManager) != nullptr;
}

// Lets the simulation run for skip steps unrecorded and then for the given number recorded, and
// pauses it again. The fields recorded, hash and first are not reset here, so pass a fresh
// recorder. The observer keeps a pointer to it and is not removed at the end, so the recorder has
// to outlive further stepping.
void RunRecorded(SSimulationBlock* block, u64 steps, SSpikeRecorder* recorder, u64 skip) {
    recorder->block = block;
    recorder->limit = steps;
    recorder->skip = skip;
    recorder->skipped = 0;
    recorder->seen.assign(block->NumNeurons, 0);
    recorder->times.assign(block->NumNeurons, {});
    // Starts from the present counts, so spikes fired before this call are not taken for new ones.
    for (u32 n = 0; n < block->NumNeurons; ++n) recorder->seen[n] = NeuronRecordFromIndex(block, n)->spikeCount;
    // Registered after the recorder is prepared and before the run resumes. AtStepEnd writes to
    // the recorder without a lock, so it depends on a place in the step where one thread calls it.
    EngineContextOf(block).computeManager->AddStepObserver(StepObserverPlace::SerialEnd, {&AtStepEnd, recorder});
    ResumeIfPaused(block);
    while (std::atomic_ref<u64>(recorder->recorded).load() < steps) platform::SleepMs(5);
    // The pause follows the polling, so a few more steps may run past the limit; AtStepEnd ignores
    // them.
    PauseIfRunning(block);
}

// Counterpart of StartAsLauncher. The front-end state is process-wide, and clearing it keeps the
// switches of this run out of the next.
void StopStarted(SSimulationBlock* block) {
    StopSimulation(block);
    ResetFrontEndState();
}

std::string FormatNetworkFigures(const SSimulationBlock* block, const SNetworkFigures& n) {
    std::string out;
    char line[2048];
    snprintf(line, sizeof line, "%-20s %4s %-20s %7s %9s %9s %7s %8s\n", "type", "slot", "from", "cells", "planned/c",
             "made/c", "share", "without");
    out += line;
    for (const SRuleFigure& r : n.rules) {
        // Slots are stored from 0 and printed from 1. For 200 cells with 4000 planned and 3000
        // made synapses, of which 150 cells have at least one, the row shows 20.0 planned and 15.0
        // made per cell, and 25.0 % without.
        snprintf(line, sizeof line, "%-20s %4u %-20s %7u %9.1f %9.1f %6.1f%% %7.1f%%\n", TypeName(block, r.type),
                 r.slot + 1u, TypeName(block, r.pre), r.cells, r.cells ? f64(r.planned) / r.cells : 0.0,
                 r.cells ? f64(r.made) / r.cells : 0.0, 100.0 * r.Share(),
                 r.cells ? 100.0 * f64(r.cells - r.cellsWith) / f64(r.cells) : 0.0);
        out += line;
    }
    snprintf(line, sizeof line,
             "synapses %llu, connected %llu, unconnected %llu\n"
             "relay: %u cells, %u distinct cortical targets in %u regions; cortical cells of relay-rule types with "
             "relay input: %u of %u (%.1f %%)\n"
             "reticular cells with a tract: %u of %u; brainstem cells on the brainstem: %u of %u\n"
             "cells in nuclei with reticular input: relay %u of %u, interneurons %u of %u\n"
             "axonal delays: largest %u steps, mean %.2f steps\n"
             "network hash %016llx (tracts %016llx, somata %016llx, targets %016llx)\n",
             (unsigned long long)n.synapses, (unsigned long long)n.connected, (unsigned long long)n.unconnected,
             n.relayCells, n.relayDistinctTargets, n.relayRegions, n.relayReachedCells, n.relayTargetCells,
             100.0 * n.RelayReach(), n.reticularWithTract, n.reticularCells, n.brainstemInBrainstem, n.brainstemCells,
             n.relayInReticularNuclei, n.relayCells, n.interneuronsInReticularNuclei, n.interneuronCells, n.axonalDelayMax,
             n.terminalDelayMean,
             (unsigned long long)n.hash, (unsigned long long)n.tractHash, (unsigned long long)n.somaHash,
             (unsigned long long)n.targetHash);
    out += line;
    // Each count of terminals is followed by its own median: for the type as a whole, for local
    // terminals and for those with a tract path.
    snprintf(line, sizeof line, "%-20s %10s %9s %9s %9s %9s %9s\n", "delays (ms)", "terminals", "median", "local",
             "median", "tract", "median");
    out += line;
    for (const SDelayFigure& d : n.delays) {
        snprintf(line, sizeof line, "%-20s %10llu %9.1f %9llu %9.1f %9llu %9.1f\n", TypeName(block, d.type),
                 (unsigned long long)d.terminals, d.median, (unsigned long long)d.local, d.localMedian,
                 (unsigned long long)d.tract, d.tractMedian);
        out += line;
    }
    return out;
}

std::string FormatActivityFigures(const SSimulationBlock* block, const SActivityFigures& a) {
    std::string out;
    char line[512];
    // The heading CV<0.5 is fixed text, while the share below it is counted against kRegularCv, so
    // a change of that constant needs the heading changed with it.
    snprintf(line, sizeof line, "%-20s %7s %8s %9s %9s %7s %7s %7s %7s %8s %7s %7s %7s\n", "type", "cells", "silent",
             "rate Hz", "fired Hz", "p10 Hz", "p90 Hz", "ISI CV", "median", "CV<0.5", "cv n", "rhythm", "coher");
    out += line;
    for (const SFamilyActivity& f : a.families) {
        // The families list has an entry for each type of the project, also for those without
        // cells, which are left out of the table.
        if (!f.cells) continue;
        snprintf(line, sizeof line, "%-20s %7u %7.1f%% %9.2f %9.2f %7.2f %7.2f %7.2f %7.2f %7.1f%% %7u %7.0f %7.3f\n",
                 TypeName(block, f.type), f.cells, 100.0 * f.SilentShare(), f.rate, f.rateFired, f.rateLow, f.rateHigh,
                 f.cv, f.cvMedian, 100.0 * f.RegularShare(), f.cvCells, f.rhythmHz, f.rhythmCoherence);
        out += line;
    }
    snprintf(line, sizeof line, "%llu steps, %llu spikes, raster hash %016llx\n", (unsigned long long)a.steps,
             (unsigned long long)a.spikes, (unsigned long long)a.hash);
    out += line;
    return out;
}

// Writes a heading and one row per neuron, separated by spaces; type names go out unquoted, so
// they must not contain spaces for the columns to line up. Returns false if the file cannot be
// opened or closed properly.
bool WriteCellTable(const SSimulationBlock* block, const SSpikeRecorder& recorder, const char* path) {
    FILE* out = fopen(path, "w");
    if (!out) return false;
    const CNeuroProject& project = *ProjectOf(block);
    const u32 types = u32(project.neuronTypes.size());
    const SCircuitGeometry& g = BrainGeometry;
    fprintf(out, "neuron type spikes first compartments region x y z");
    for (u32 t = 0; t < types; ++t) fprintf(out, " %s %s.soma", TypeName(block, u8(t)), TypeName(block, u8(t)));
    fprintf(out, " external\n");
    // Two counters per presynaptic type: the even one for synapses on other compartments, the odd
    // one for those on compartment 0, the soma. Type 3 uses 6 and 7, and its first printed column
    // is the sum of both.
    std::vector<u32> from(2 * types);
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        const SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
        std::fill(from.begin(), from.end(), 0u);
        u32 external = 0;
        for (u32 k = 0; k < r.compartmentCount; ++k) {
            const SCompartment& c = r.compartments[k];
            if (!c.synapseCount) continue;
            const SSynapse* s = SynapseFromIndex(block, NodeOfNeuron(block, n), c.firstSynapse);
            for (u32 i = 0; i < c.synapseCount; ++i) {
                // Whatever does not come from a network neuron counts as external here, including
                // the synapses that MeasureNetwork lists as unconnected.
                if (SourceKind(s[i]) != SourceNetworkNeuron) {
                    ++external;
                    continue;
                }
                const u8 pre = NeuronRecordFromIndex(block, SourceNeuron(s[i]))->typeIndex;
                ++from[2 * pre + (k == 0)];
            }
        }
        static const std::vector<u32> none;
        // Neurons beyond the recorder's list, as with a recorder that never ran, are written with
        // 0 spikes and a first step of -1. A real first step is the absolute step number, not one
        // counted from the start of the recording.
        const std::vector<u32>& times = n < recorder.times.size() ? recorder.times[n] : none;
        const SVertex4& p = g.NeuronSurfacePoint[n];
        fprintf(out, "%u %s %zu %d %u %u %.3f %.3f %.3f", n, TypeName(block, r.typeIndex), times.size(),
                times.empty() ? -1 : int(times[0]), r.compartmentCount,
                theBrainModel.GetTriangleRegionCode(g.NeuronTriangle[n]), p.x, p.y, p.z);
        for (u32 t = 0; t < types; ++t) fprintf(out, " %u %u", from[2 * t] + from[2 * t + 1], from[2 * t + 1]);
        fprintf(out, " %u\n", external);
    }
    // Buffered output may reach the disk only on closing, so the result of fclose belongs to the
    // success of the write.
    return fclose(out) == 0;
}

// Counts tract records by origin, group, end regions and flags. The caller supplies the number of
// cached brainstem tracts, because the border between the two caches is derived from it; a wrong
// number shifts records between bst and v1.
std::string FormatTractFigures(u32 cachedBrainstemTracts) {
    const STractData& d = TractData;
    const SCircuitGeometry& g = BrainGeometry;
    // Triangles are numbered cortex first, then thalamus, then brainstem; an index past the total
    // has no region.
    auto range = [&](u32 t) {
        if (t < g.CorticalTriangleCount) return 0;
        if (t < g.CorticalTriangleCount + g.ThalamicTriangleCount) return 1;
        if (t < g.TriangleCount) return 2;
        return 3;
    };
    // [origin][group] counts; origin 0 traced, 1 brainstem cache, 2 visual cache.
    std::map<std::string, u64> counts;
    for (u32 i = 0; i < d.RecordCount; ++i) {
        const SWhiteMatterTract& r = d.Records[i];
        // Tract indices run through the origins in order. With 1000 traced and 200 cached
        // brainstem tracts, index 999 is traced, 1100 is bst and 1200 is v1.
        const int origin = r.TractIndex < d.TracedCount ? 0 : r.TractIndex < d.TracedCount + cachedBrainstemTracts ? 1 : 2;
        static const char* kOrigin[3] = {"traced", "bst", "v1"};
        static const char* kRange[4] = {"ctx", "tha", "bs", "none"};
        // Stays -1 for a record outside the ranges of groups 2 to 6. A range covers Count records
        // from First on, so its end is exclusive.
        int group = -1;
        for (int s = 2; s <= 6; ++s)
            if (d.Groups[s].Count && i >= d.Groups[s].First && i < d.Groups[s].First + d.Groups[s].Count) group = s;
        char key[160];
        // The low three bits of Flags are printed as levels and the next bit as thal: a value of
        // 13 gives levels 5 and thal 1. The text is the map key, so records alike in these points
        // share one line and the lines come out sorted.
        snprintf(key, sizeof key, "%-6s group %2d %s->%s levels %u thal %u", kOrigin[origin], group, kRange[range(r.startTriangle)],
                 kRange[range(r.endTriangle)], r.Flags & 7u, (r.Flags >> 3) & 1u);
        ++counts[key];
    }
    std::string out;
    for (const auto& [k, v] : counts) out += k + ": " + std::to_string(v) + "\n";
    return out;
}

// Shows how many relay cells share how many tracts, and how many distinct places their somata take
// up. Just the first tract slot of each cell is looked at, and cells without a tract are gathered
// under origin -1.
std::string FormatRelayTracts(const SSimulationBlock* block, u32 cachedBrainstemTracts) {
    const STractData& d = TractData;
    const SCircuitGeometry& g = BrainGeometry;
    std::map<int, std::set<i32>> used;
    std::map<int, u32> cells;
    std::map<std::string, u32> soma;
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        const SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
        if (NeuronTypeTables.typeCategory[r.typeIndex] != CategoryThalamicRelay) continue;
        const i32 tract = g.AxonTargets[n].Tract[0];
        const int origin = tract < 0 ? -1 : u32(tract) < d.TracedCount ? 0 : u32(tract) < d.TracedCount + cachedBrainstemTracts ? 1 : 2;
        used[origin].insert(tract);
        ++cells[origin];
        char key[64];
        const SVertex4& p = g.NeuronSurfacePoint[n];
        // Multiplying by 5 and cutting to an integer puts positions into cubes of 0.2 units: 1.37
        // becomes 6. The cut goes toward zero, so -0.15 and 0.15 both give 0.
        snprintf(key, sizeof key, "%3d %3d %3d", int(p.x * 5), int(p.y * 5), int(p.z * 5));
        ++soma[key];
        // With REPORT_RELAYS set in the environment, relay cells whose neuron index is a multiple
        // of 97 are also printed to standard output, as a sample to compare the soma with the
        // start of its tract. A missing polyline prints as zeros.
        if (getenv("REPORT_RELAYS") && n % 97 == 0 && tract >= 0) {
            u32 count;
            const f32* line = TractPolyline(d, u32(tract), &count);
            printf("relay %u at %.2f %.2f %.2f tri %u; tract %d starts %.2f %.2f %.2f\n", n, p.x, p.y, p.z,
                   g.NeuronTriangle[n], tract, line ? line[0] : 0.f, line ? line[1] : 0.f, line ? line[2] : 0.f);
        }
    }
    std::string out;
    for (const auto& [o, set] : used)
        out += "relay tracts of origin " + std::to_string(o) + ": " + std::to_string(cells[o]) + " cells, " +
               std::to_string(set.size()) + " tracts\n";
    out += "relay soma cells (0.2 unit): " + std::to_string(soma.size()) + "\n";
    return out;
}
