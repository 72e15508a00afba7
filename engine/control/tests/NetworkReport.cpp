/*
 * Starts a simulation from command-line words, measures the network it built and the spikes it
 * fires, and formats the figures as text. A caller begins with StartAsLauncher, which asks for a
 * paused start and fills buildPhaseTimes; the built network can be measured from then on.
 * RunRecorded lets the block step while AtStepEnd writes spike times into the caller's recorder,
 * which MeasureActivity and WriteCellTable then read. The network and tract figures also read the
 * global brain geometry and tract data, so these must belong to the same build as the block.
 * StopStarted ends the session.
 */
#include "NetworkReport.h"

#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/TypeTables.h"
#include "NeuronEnums.h"
#include "NeuronIndex.h"
#include "SynapseLookup.h"
#include "anatomy/BrainModel.h"
#include "anatomy/ThalamicNuclei.h"
#include "circuit/ThalamocorticalSystem.h"
#include "circuit/TractData.h"
#include "circuit/brainMesh.h"
#include "compute/ComputeMgr.h"
#include "compute/EngineWords.h"
#include "control/CommandLine.h"
#include "control/FrontEndSwitches.h"
#include "control/StandaloneFrontEnd.h"
#include "control/simulationControl.h"
#include "runtime/ProcessSetup.h"

#include "platform/Clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace {

// Folds a value into the hash one byte at a time, lowest byte first, so the result does not depend
// on the machine's byte order. It does depend on the order of the calls, so the loops that use it
// must keep theirs for hashes to stay comparable.
void Mix(u64* hash, u64 value) {
    for (int b = 0; b < 8; ++b) {
        *hash ^= (value >> (8 * b)) & 0xFF;
        *hash *= 1099511628211ull;
    }
}

const char* TypeName(const SSimulationBlock* block, u8 type) {
    const CNeuroProject& p = *block->project;
    return type < p.neuronTypes.size() ? p.neuronTypes[type]->name.c_str() : "?";
}

bool IsCorticalCategory(u8 c) { return c < 32; }

// Finds spikes by comparing each neuron's running count with the count seen last. A change of
// whatever size is recorded as one spike in that step, so a neuron's times strictly increase,
// which MeasureActivity needs for its intervals.
void AtStepEnd(const SStepEnd& end, void* context) {
    auto* r = static_cast<SSpikeRecorder*>(context);
    // Steps that run on between the limit and the pause are dropped, so times and hash cover
    // exactly the requested number of steps.
    if (r->recorded >= r->limit) return;
    const u64 step = end.step - 1;
    for (u32 n = 0; n < r->seen.size(); ++n) {
        const u32 count = NeuronRecordFromIndex(r->block, n)->spikeCount;
        if (count != r->seen[n]) {
            r->times[n].push_back(u32(step));
            Mix(&r->hash, step);
            Mix(&r->hash, n);
        }
        r->seen[n] = count;
    }
    ++r->recorded;
}

}  // namespace

SNetworkFigures MeasureNetwork(const SSimulationBlock* block) {
    SNetworkFigures f;
    const CNeuroProject& project = *block->project;
    const u32 types = u32(project.neuronTypes.size());
    const u32 N = block->NumNeurons;
    const SCircuitGeometry& g = BrainGeometry;
    const CBrainModel& model = theBrainModel;

    // Synapses per (type, slot, presynaptic type), and which cells have relay input.
    std::map<std::tuple<u8, u8, u8>, u64> made;
    std::vector<u32> cells(types, 0);
    // Stays 0xFF if the project has no relay type; if several types have that category, the last
    // one is used.
    u8 relay = 0xFF;
    for (u32 t = 0; t < types; ++t)
        if (NeuronTypeTables.typeCategory[t] == CategoryThalamicRelay) relay = u8(t);
    // Marks the types with a rule that names the relay type itself. Wildcard rules do not count,
    // so only cells with an explicit relay rule enter the reach figure.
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
        for (u32 k = 0; k < r.compartmentCount; ++k) {
            const SCompartment& c = r.compartments[k];
            f.synapses += c.synapseCount;
            if (!c.synapseCount) continue;
            // A compartment's synapses lie side by side on the node of its own neuron, so one
            // lookup gives the first and the rest follow by index.
            const SSynapse* s = SynapseFromIndex(block, NodeOfNeuron(block, n), c.firstSynapse);
            for (u32 i = 0; i < c.synapseCount; ++i) {
                Mix(&f.hash, s[i].source);
                Mix(&f.hash, s[i].target);
                if (SourceKind(s[i]) == 0xFF) {
                    ++f.unconnected;
                    continue;
                }
                ++f.connected;
                // External input counts as connected but has no presynaptic neuron record, so it
                // must not reach the lookup below.
                if (SourceKind(s[i]) != SourceNetworkNeuron) continue;
                const u8 pre = NeuronRecordFromIndex(block, SourceNeuron(s[i]))->typeIndex;
                ++made[{r.typeIndex, c.layer, pre}];
                relayInput |= pre == relay;
            }
        }
        const u8 category = NeuronTypeTables.typeCategory[r.typeIndex];
        if (IsCorticalCategory(category) && relayRule[r.typeIndex]) {
            ++f.relayTargetCells;
            f.relayReachedCells += relayInput;
        }
    }

    for (u32 t = 0; t < types; ++t) {
        const SNeuron& type = *project.neuronTypes[t];
        for (const NeuronSegment& s : type.segments)
            for (const PreSynRule& r : s.rules) {
                if (r.wildcard || r.connCount == 0) continue;
                SRuleFigure rule;
                rule.type = u8(t);
                rule.slot = s.slot;
                rule.pre = r.index;
                rule.cells = cells[t];
                // Widened before multiplying so that large networks do not overflow 32 bits. A
                // rule of 30 connections in a type with 200 cells plans 6000.
                rule.planned = u64(r.connCount) * cells[t];
                // The rule's slot is matched with the layer stored in the compartment. A rule that
                // made nothing finds no entry and gets 0; two rules with the same type, slot and
                // source would each show the whole count.
                rule.made = made[{u8(t), s.slot, r.index}];
                f.rules.push_back(rule);
            }
    }

    // Where the relay axons land, whether the reticular cells found a tract, where the
    // brainstem cells sit.
    std::set<u32> targets;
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
                // Cortical triangles come first in the numbering, so this drops targets elsewhere
                // and slots whose value is no valid triangle.
                if (t >= g.CorticalTriangleCount) continue;
                targets.insert(t);
                regions.insert({TriangleSide(model, t), model.GetTriangleRegionCode(t)});
            }
        } else if (category == CategoryThalamicReticular) {
            ++f.reticularCells;
            f.reticularWithTract += a.Tract[0] >= 0;
        } else if (category == CategoryBrainstemPpt) {
            ++f.brainstemCells;
            f.brainstemInBrainstem += stem.Contains(g.NeuronTriangle[n]);
        }
    }
    // Hashes of the stages, to tell where two builds part: the tract records, the somata, the
    // axon targets.
    f.tractHash = f.somaHash = f.targetHash = 1469598103934665603ull;
    for (u32 i = 0; i < TractData.RecordCount; ++i) {
        const SWhiteMatterTract& r = TractData.Records[i];
        u32 w[6];
        // Hashes the bits of the three f32 coordinates, not rounded values, so even the smallest
        // difference between two builds enters the hash.
        memcpy(w, r.Start, 12);
        memcpy(w + 3, r.End, 12);
        for (u32 v : w) Mix(&f.tractHash, v);
        Mix(&f.tractHash, r.startTriangle);
        Mix(&f.tractHash, r.endTriangle);
    }
    for (u32 n = 0; n < N; ++n) {
        const SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
        u32 w[3];
        // A neuron without compartments has no soma position to read, so its first axon target is
        // hashed instead.
        memcpy(w, r.compartments ? r.compartments[0].position : &r.axonTargets[0].x, 12);
        for (u32 v : w) Mix(&f.somaHash, v);
        Mix(&f.somaHash, r.typeIndex);
        u32 t[4];
        memcpy(t, &r.axonTargets[0].x, 12);
        for (u32 k = 0; k < 3; ++k) Mix(&f.targetHash, t[k]);
        Mix(&f.targetHash, r.compartmentCount);
    }
    u64 terminals = 0, delays = 0;
    for (u32 n = 0; n < N; ++n) {
        const SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
        for (u32 k = 0; k < r.axonTerminalCount && r.axonTerminals; ++k) {
            const u32 d = r.axonTerminals[k].delay;
            f.axonalDelayMax = std::max(f.axonalDelayMax, d);
            delays += d;
            ++terminals;
        }
    }
    f.terminalDelayMean = terminals ? f64(delays) / f64(terminals) : 0.0;
    f.relayDistinctTargets = u32(targets.size());
    f.relayRegions = u32(regions.size());
    return f;
}

// Works in two passes. The first adds up spikes and interval variation per type; rate holds the
// plain spike count during it. The second turns the sums into means, with 0 wherever there are no
// cells, no time or no usable intervals.
SActivityFigures MeasureActivity(const SSimulationBlock* block, const SSpikeRecorder& recorder) {
    SActivityFigures a;
    a.steps = recorder.recorded;
    a.hash = recorder.hash;
    const u32 types = u32(block->project->neuronTypes.size());
    a.families.resize(types);
    std::vector<f64> cvSum(types, 0.0);
    const f64 seconds = f64(a.steps) * block->stepLength * 1e-3;
    for (u32 t = 0; t < types; ++t) a.families[t].type = u8(t);
    for (u32 n = 0; n < recorder.times.size(); ++n) {
        const u8 t = NeuronRecordFromIndex(block, n)->typeIndex;
        SFamilyActivity& f = a.families[t];
        const std::vector<u32>& s = recorder.times[n];
        ++f.cells;
        a.spikes += s.size();
        if (s.empty()) {
            ++f.silent;
            continue;
        }
        f.rate += f64(s.size());
        if (s.size() >= kCvSpikes) {
            f64 sum = 0, squares = 0;
            for (size_t i = 1; i < s.size(); ++i) {
                // Intervals stay in steps, since the ratio of deviation to mean has no unit.
                // Intervals of 10 and 20 give mean 15, variance 250 - 225 = 25 and a CV of 5 / 15
                // = 0.33. The mean is at least 1 because a neuron has at most one recorded spike
                // in a step.
                const f64 d = f64(s[i] - s[i - 1]);
                sum += d;
                squares += d * d;
            }
            const f64 k = f64(s.size() - 1), mean = sum / k;
            // For perfectly regular spikes rounding can take the difference just below 0, and the
            // square root would then not be a number.
            const f64 variance = std::max(0.0, squares / k - mean * mean);
            cvSum[t] += std::sqrt(variance) / mean;
            ++f.cvCells;
        }
    }
    for (u32 t = 0; t < types; ++t) {
        SFamilyActivity& f = a.families[t];
        const f64 spikes = f.rate;
        // 60 spikes in 2 s from 10 cells, 4 of them silent, give 3 Hz over all cells and 5 Hz over
        // those that fired.
        f.rate = f.cells && seconds > 0 ? spikes / f64(f.cells) / seconds : 0.0;
        f.rateFired = f.cells > f.silent && seconds > 0 ? spikes / f64(f.cells - f.silent) / seconds : 0.0;
        f.cv = f.cvCells ? cvSum[t] / f64(f.cvCells) : 0.0;
    }
    return a;
}

SBuildPhaseTimes buildPhaseTimes;

namespace {

u64 phaseClockStart = 0;

// Stores the seconds from phaseClockStart to the call as the start of the phase. The names are
// indexed by the value of CircuitPhase, so they must stay in the order of that enum; a value past
// the table is shown as "?".
void NotePhase(SSimulationBlock*, CircuitPhase phase) {
    static const char* const kNames[] = {"geometry",     "tracts",       "soma placement", "neuron sort",
                                         "relay lists",  "compartments", "neuron grid",    "soma builders (axons)",
                                         "target grid",  "arbor limits", "synapse storage", "synapse builders",
                                         "pool order",   "release"};
    const u32 i = u32(phase);
    buildPhaseTimes.phases.emplace_back(i < std::size(kNames) ? kNames[i] : "?",
                                        f64(platform::TickCountMs() - phaseClockStart) * 1e-3);
}

}  // namespace

// Only start times are kept, so a phase lasts until the next one starts, and the last until the
// simulation was made: starts at 1.0 and 3.5 with the end at 10.0 give 2.5 and 6.5 s.
std::string FormatBuildPhases(const SBuildPhaseTimes& times) {
    std::string out;
    char line[256];
    const auto& p = times.phases;
    for (size_t i = 0; i < p.size(); ++i) {
        const f64 end = i + 1 < p.size() ? p[i + 1].second : times.started;
        snprintf(line, sizeof line, "%-24s at %7.1f s  %7.1f s\n", p[i].first.c_str(), p[i].second, end - p[i].second);
        out += line;
    }
    snprintf(line, sizeof line, "simulation made after %.1f s\n", times.started);
    out += line;
    return out;
}

// If parsing, allocation or the switches fail, this returns false without touching out. Once
// StartSimulation has run, out is set even if the result is false because there is no compute
// manager.
bool StartAsLauncher(const std::vector<std::string>& args, u32 threads, SSimulationBlock** out) {
    InitializeEngineProcess();
    ResetFrontEndState();
    std::vector<std::string> words = {"Tallowin64"};
    words.insert(words.end(), args.begin(), args.end());
    // Asks for a paused start, so that RunRecorded can put its observer in place before the first
    // step.
    words.push_back("-paused");
    words.push_back("-noopengl");
    std::vector<char*> argv;
    // argv points into the strings in words, so words must not grow or change after this loop.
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
    if (!ApplyFrontEndSwitches(&frontEndSwitches, block)) {
        free(block);
        return false;
    }
    // Applied after the switches so that it overrides a worker count given there; 0 leaves that
    // count alone.
    if (threads) block->workerCount = threads;
    block->projectReloadPending = 1;
    buildPhaseTimes = {};
    phaseClockStart = platform::TickCountMs();
    // Set for this one call only: the observer is global, and a later build would otherwise add to
    // the same list.
    circuitPhaseObserver = NotePhase;
    StartSimulation(block);
    circuitPhaseObserver = nullptr;
    buildPhaseTimes.started = f64(platform::TickCountMs() - phaseClockStart) * 1e-3;
    *out = block;
    return block->computeManager != nullptr;
}

// Records the next steps and then pauses the block again. The recorder must come with recorded at
// 0, as it is not reset here, and has to outlive the stepping of the block, because its observer
// is not removed.
void RunRecorded(SSimulationBlock* block, u64 steps, SSpikeRecorder* recorder) {
    recorder->block = block;
    recorder->limit = steps;
    recorder->seen.assign(block->NumNeurons, 0);
    recorder->times.assign(block->NumNeurons, {});
    // Starts from the current counts, so spikes fired before the recording are not taken for new
    // ones.
    for (u32 n = 0; n < block->NumNeurons; ++n) recorder->seen[n] = NeuronRecordFromIndex(block, n)->spikeCount;
    block->computeManager->AddStepObserver(StepObserverPlace::SerialEnd, {&AtStepEnd, recorder});
    ResumeIfPaused(block);
    while (std::atomic_ref<u64>(recorder->recorded).load() < steps) platform::SleepMs(5);
    PauseIfRunning(block);
}

void StopStarted(SSimulationBlock* block) {
    StopSimulation(block);
    ResetFrontEndState();
}

std::string FormatNetworkFigures(const SSimulationBlock* block, const SNetworkFigures& n) {
    std::string out;
    char line[512];
    snprintf(line, sizeof line, "%-20s %4s %-20s %7s %9s %9s %7s\n", "type", "slot", "from", "cells", "planned/c",
             "made/c", "share");
    out += line;
    for (const SRuleFigure& r : n.rules) {
        // Slots count from 0 inside and from 1 in the table. Planned and made are shown per cell,
        // so 6000 planned for 200 cells prints 30.0; a type without cells prints 0.
        snprintf(line, sizeof line, "%-20s %4u %-20s %7u %9.1f %9.1f %6.1f%%\n", TypeName(block, r.type), r.slot + 1u,
                 TypeName(block, r.pre), r.cells, r.cells ? f64(r.planned) / r.cells : 0.0,
                 r.cells ? f64(r.made) / r.cells : 0.0, 100.0 * r.Share());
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
    return out;
}

std::string FormatActivityFigures(const SSimulationBlock* block, const SActivityFigures& a) {
    std::string out;
    char line[512];
    snprintf(line, sizeof line, "%-20s %7s %8s %9s %11s %7s %7s\n", "type", "cells", "silent", "rate Hz",
             "fired Hz", "ISI CV", "cv n");
    out += line;
    for (const SFamilyActivity& f : a.families) {
        if (!f.cells) continue;
        snprintf(line, sizeof line, "%-20s %7u %7.1f%% %9.2f %11.2f %7.2f %7u\n", TypeName(block, f.type), f.cells,
                 100.0 * f.SilentShare(), f.rate, f.rateFired, f.cv, f.cvCells);
        out += line;
    }
    snprintf(line, sizeof line, "%llu steps, %llu spikes, raster hash %016llx\n", (unsigned long long)a.steps,
             (unsigned long long)a.spikes, (unsigned long long)a.hash);
    out += line;
    return out;
}

// Writes one line per neuron: its spikes, its place and its input synapses from each type, in
// total and on compartment 0 alone, then the external ones. Unconnected synapses are counted as
// external here, whereas MeasureNetwork keeps them apart.
bool WriteCellTable(const SSimulationBlock* block, const SSpikeRecorder& recorder, const char* path) {
    FILE* out = fopen(path, "w");
    if (!out) return false;
    const CNeuroProject& project = *block->project;
    const u32 types = u32(project.neuronTypes.size());
    const SCircuitGeometry& g = BrainGeometry;
    fprintf(out, "neuron type spikes first compartments region x y z");
    for (u32 t = 0; t < types; ++t) fprintf(out, " %s %s.soma", TypeName(block, u8(t)), TypeName(block, u8(t)));
    fprintf(out, " external\n");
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
                if (SourceKind(s[i]) != SourceNetworkNeuron) {
                    ++external;
                    continue;
                }
                const u8 pre = NeuronRecordFromIndex(block, SourceNeuron(s[i]))->typeIndex;
                // Two counters per source type, the odd one for compartment 0: type 3 adds to
                // from[7] there and to from[6] in other compartments. The total printed below is
                // the sum of both.
                ++from[2 * pre + (k == 0)];
            }
        }
        // Gives the reference something to bind to for neurons the recorder does not cover; they
        // get 0 spikes and a first step of -1.
        static const std::vector<u32> none;
        const std::vector<u32>& times = n < recorder.times.size() ? recorder.times[n] : none;
        const SVertex4& p = g.NeuronSurfacePoint[n];
        fprintf(out, "%u %s %zu %d %u %u %.3f %.3f %.3f", n, TypeName(block, r.typeIndex), times.size(),
                times.empty() ? -1 : int(times[0]), r.compartmentCount,
                theBrainModel.GetTriangleRegionCode(g.NeuronTriangle[n]), p.x, p.y, p.z);
        for (u32 t = 0; t < types; ++t) fprintf(out, " %u %u", from[2 * t] + from[2 * t + 1], from[2 * t + 1]);
        fprintf(out, " %u\n", external);
    }
    // Buffered text may fail to be written only at the close, so the close decides the return
    // value.
    return fclose(out) == 0;
}

// Counts tract records by origin, group, end regions and flags, and prints one line per
// combination, sorted by its text. The caller passes cachedBrainstemTracts because the boundary
// between the two caches is computed from it.
std::string FormatTractFigures(u32 cachedBrainstemTracts) {
    const STractData& d = TractData;
    const SCircuitGeometry& g = BrainGeometry;
    // Triangles are numbered cortex first, then thalamus, then brainstem up to TriangleCount. With
    // 100 cortical, 20 thalamic and 130 in all, 105 is thalamic, 125 brainstem and 130 belongs to
    // none.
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
        // With 50 traced and 10 cached brainstem tracts, index 49 is traced, 55 comes from the
        // brainstem cache and 60 from the visual one.
        const int origin = r.TractIndex < d.TracedCount ? 0 : r.TractIndex < d.TracedCount + cachedBrainstemTracts ? 1 : 2;
        static const char* kOrigin[3] = {"traced", "bst", "v1"};
        static const char* kRange[4] = {"ctx", "tha", "bs", "none"};
        int group = -1;
        for (int s = 2; s <= 6; ++s)
            if (d.Groups[s].Count && i >= d.Groups[s].First && i < d.Groups[s].First + d.Groups[s].Count) group = s;
        char key[160];
        // The low three flag bits are printed as levels and the next one as thal: 13, binary 1101,
        // gives levels 5 and thal 1.
        snprintf(key, sizeof key, "%-6s group %2d %s->%s levels %u thal %u", kOrigin[origin], group, kRange[range(r.startTriangle)],
                 kRange[range(r.endTriangle)], r.Flags & 7u, (r.Flags >> 3) & 1u);
        ++counts[key];
    }
    std::string out;
    for (const auto& [k, v] : counts) out += k + ": " + std::to_string(v) + "\n";
    return out;
}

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
        // The sign is tested first, because a negative index cast to u32 would be a huge number
        // and pass for a visual-cache tract.
        const int origin = tract < 0 ? -1 : u32(tract) < d.TracedCount ? 0 : u32(tract) < d.TracedCount + cachedBrainstemTracts ? 1 : 2;
        used[origin].insert(tract);
        ++cells[origin];
        char key[64];
        const SVertex4& p = g.NeuronSurfacePoint[n];
        // Sorts somata into cubes of 0.2 units: 0.37 becomes 1. The cast cuts toward zero, so -0.1
        // and 0.1 both become 0 and the cubes at zero are twice as wide.
        snprintf(key, sizeof key, "%3d %3d %3d", int(p.x * 5), int(p.y * 5), int(p.z * 5));
        ++soma[key];
        // With REPORT_RELAYS set in the environment, relay cells whose index is a multiple of 97
        // are also printed to stdout; a tract without a polyline shows zeros.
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
