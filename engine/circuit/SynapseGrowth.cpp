// Synapse growth: the per-neuron steps of a synapse worker (layer geometry, candidate collection
// and slot evaluation under quotas, the compartment tree, the synapse storage and the wiring
// calls) and the worker's thread routine.
#include "circuit/SynapseGrowth.h"

#include "circuit/BuildShape.h"
#include "circuit/Model_PyramidalCell.h"
#include "circuit/NetworkBuild.h"
#include "circuit/NeuronClassification.h"
#include "circuit/TractData.h"
#include "circuit/brainMesh.h"

#include "CorticalLayers.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/TypeTables.h"
#include "NeuronEnums.h"
#include "NeuronIndex.h"
#include "anatomy/ThalamicNuclei.h"
#include "runtime/OutOfMemory.h"
#include "runtime/managedWork.h"
#include "runtime/memoryManager.h"

#include "optiloom/RetinaInterface.h"
#include "platform/NumaMemory.h"
#include "varnel/VarnelLog.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

// Turns each neuron index from the work queue into a compartment tree with wired synapses. For one
// neuron, the axon-target points around its soma are gathered and put in order of distance, and
// each slot then picks partners from them under its quotas. The partner counts shape the tree, and
// the compartments draw their synapses from the slot lists into a staging array that is copied to
// a node's pool in one go. Quotas, partner lists, balances and cursors carry state from picking to
// wiring, so they are cleared before a neuron starts. Finish hands the worker's count of
// unconnected synapses to the block after the last neuron.
SGrowthSwitches growthSwitches;

namespace {

/// Smallest share of the axonal reach a distance factor keeps.
constexpr f32 kSmallestReachShare = 1.1920929e-7f;
/// Depth of the slot-6 segment of a subcortical neuron below its surface point.
constexpr f32 kSubcorticalDepth = 0.0005f;
/// Thickness of a cortical triangle without thickness data.
constexpr f32 kNoThickness = 1e-4f;
/// The squared map distance of a relay cell without a map position; no cell this far is taken.
constexpr f32 kNoMapDistance = 1e21f;

// A neuron in one of these categories measures partners from its soma in each slot and follows the
// subcortical region rules, in place of the tests for a clear path through the cortex.
bool IsSubcortical(u8 category) {
    return category == CategoryThalamicReticular || category == CategoryThalamicInterneuron ||
           category == CategoryThalamicRelay || category == CategoryBrainstemPpt;
}

bool IsPyramidalCategory(u8 category) {
    return category == CategoryCorticalPyramidal || category == CategoryCorticalPyramidalSup ||
           category == CategoryCorticalPyramidalIb || category == CategoryHippocampalPyramidal;
}

bool IsThalamicRelayOrInterneuron(u8 category) {
    return category == CategoryThalamicInterneuron || category == CategoryThalamicRelay;
}

/// Where a global triangle lies.
enum class TriangleRange : u8 { Cortex, Thalamus, Brainstem, None };

// Global triangle numbers run cortex first, then thalamus, then brainstem. With 100 cortical and
// 20 thalamic triangles, number 110 lies in the thalamus and 120 is the first of the brainstem, if
// the total reaches that far.
TriangleRange RangeOf(u32 t) {
    const SCircuitGeometry& g = BrainGeometry;
    if (t < g.CorticalTriangleCount) return TriangleRange::Cortex;
    if (t < g.CorticalTriangleCount + g.ThalamicTriangleCount) return TriangleRange::Thalamus;
    if (t < g.TriangleCount) return TriangleRange::Brainstem;
    return TriangleRange::None;
}

u16 RegionOf(u32 t) { return t < BrainGeometry.TriangleCount ? theBrainModel.GetTriangleRegionCode(t) : kNoRegionCode; }

u8 SideOf(u32 t) { return t < BrainGeometry.TriangleCount ? TriangleSide(theBrainModel, t) : 0; }

/// A ratio as a share: 0 for anything that is not a positive number.
f32 Share(f32 ratio) { return ratio > 0.0f ? ratio : 0.0f; }

// The two roundings differ on purpose: 0.3 of 25 is 7.5, which gives 7 here and 8 with
// CeiledShare. First shares are truncated so that they rarely overshoot, and top-ups are rounded
// up so that a positive ratio adds at least one while there is room.
u32 TruncatedShare(f32 ratio, u32 of) { return u32(Share(ratio) * f32(of)); }
u32 CeiledShare(f32 ratio, u32 of) { return u32(std::ceil(Share(ratio) * f32(of))); }

/// The top-up passes of both quota kinds: each pass adds min(ceil(ratio x multiplier(remainder)),
/// target - sum) per rule, until the target is reached or a pass adds nothing (a slot without a
/// positive ratio would otherwise never end).
template <typename Multiplier>
u32 TopUpQuotas(const NeuronSegment& segment, u32 target, u32 sum, u32 quota[kQuotaEntries], Multiplier multiplier) {
    // The multiplier is read once per pass, but the clamp to target - sum is taken anew for each
    // rule, so a top-up cannot pass the target and earlier rules win the last places. For a target
    // of 10 and ratios 0.25, 0.25 and 0.5, the first shares are 2, 2 and 5; the missing one goes
    // to the first rule. A sum that starts above the target is returned unchanged.
    while (sum < target) {
        const u32 of = multiplier(target - sum);
        u32 added = 0;
        for (const PreSynRule& rule : segment.rules) {
            const u32 entry = QuotaEntryOfRule(rule);
            if (entry >= kQuotaEntries) continue;
            const u32 add = std::min(CeiledShare(rule.ConnRatio, of), target - sum);
            quota[entry] += add;
            sum += add;
            added += add;
        }
        if (added == 0) break;
    }
    return sum;
}

/// The synapse class of a pair of base types: 1 excitatory.
bool Excitatory(u8 preBase, u8 postBase) { return NeuronTypeTables.baseExcitation[preBase][postBase] == 1; }

// Workers on other threads can wire to the same source neuron at the same time, hence the atomic
// add. Relaxed order is enough because the count guards no other data.
void AddTerminal(SNeuronRecord* record) {
    std::atomic_ref<u32>(record->axonTerminalCount).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// ---- Quotas --------------------------------------------------------------------------------

u32 QuotaEntryOfRule(const PreSynRule& rule) {
    // Entries below kAnyTypeQuota are type indices, and kAnyTypeQuota itself is the pool shared by
    // wildcard rules. kQuotaEntries means that the rule has no entry; callers must test for it
    // before they index a quota array.
    if (rule.wildcard) return kAnyTypeQuota;
    return rule.index < kAnyTypeQuota ? rule.index : kQuotaEntries;
}

namespace {

/// Each rule's share of `of`, truncated, into its entry; a type named by two rules gets both
/// shares. Returns the sum.
u32 InitialQuotas(const NeuronSegment& segment, u32 of, u32 quota[kQuotaEntries]) {
    // The shares are added to what the array already holds, so the caller has to pass zeroed
    // quotas; Grow clears them for each neuron. Ratios that add up to more than 1 can make the sum
    // larger than `of`.
    u32 sum = 0;
    for (const PreSynRule& rule : segment.rules) {
        const u32 entry = QuotaEntryOfRule(rule);
        if (entry >= kQuotaEntries) continue;
        const u32 q = TruncatedShare(rule.ConnRatio, of);
        quota[entry] += q;
        sum += q;
    }
    return sum;
}

}  // namespace

// Passing the remainder as the multiplier makes each pass share out just the gap that is left, so
// the result stays close to the ratios of the rules.
u32 ComputeCandidateQuotas(const NeuronSegment& segment, u32 A, u32 quota[kQuotaEntries]) {
    const u32 sum = InitialQuotas(segment, A, quota);
    return TopUpQuotas(segment, A, sum, quota, [](u32 remainder) { return remainder; });
}

// Cuts a type with a positive MaxRatio down to its bound and returns the reduced sum. With a =
// 100, a MaxRatio of 0.25 and a quota of 40, the bound is 25 and the sum falls by 15; a ConnRatio
// of 0.5 would lift the bound to 50. The places cut are not given to other types, and the mark in
// `bounded` later keeps the type out of the any-type pool.
u32 BoundCandidateQuotas(const NeuronSegment& segment, u32 a, u32 sum, u32 quota[kQuotaEntries],
                         u8 bounded[kAnyTypeQuota]) {
    for (const PreSynRule& rule : segment.rules) {
        const u32 entry = QuotaEntryOfRule(rule);
        if (entry >= kAnyTypeQuota || !(rule.MaxRatio > 0.0f)) continue;
        const u32 bound = std::max(CeiledShare(rule.MaxRatio, a), TruncatedShare(rule.ConnRatio, a));
        bounded[entry] = 1;
        if (quota[entry] <= bound) continue;
        sum -= quota[entry] - bound;
        quota[entry] = bound;
    }
    return sum;
}

// The first shares are taken of a, but the top-up aims at min(n, a), as n cache entries cannot
// fill more places. Every pass multiplies by the full target, so early rules gain more: with a =
// 10, n = 100 and three ratios of 0.25, the shares 2, 2, 2 become 5, 3, 2.
u32 ComputeSynapseQuotas(const NeuronSegment& segment, u32 a, u32 n, u32 quota[kQuotaEntries]) {
    const u32 sum = InitialQuotas(segment, a, quota);
    const u32 T = std::min(n, a);
    return TopUpQuotas(segment, T, sum, quota, [T](u32) { return T; });
}

// Gives places that are still free to entries that accepted more candidates than their synapse
// quota, lower entries first. With a = 10, quotas 4 and 3 and accepted counts 6 and 9, the first
// entry rises to 6 and the second to 4, where the sum reaches a. The loop test keeps a -
// SynapseQuotaSum from wrapping.
void TopUpSynapseQuotas(SSlotQuotas* q, u32 a) {
    for (u32 e = 0; e < kQuotaEntries && q->SynapseQuotaSum < a; ++e) {
        if (q->Accepted[e] <= q->SynapseQuota[e]) continue;
        const u32 add = std::min(q->Accepted[e] - q->SynapseQuota[e], a - q->SynapseQuotaSum);
        q->SynapseQuota[e] += add;
        q->SynapseQuotaSum += add;
    }
}

// A type uses up its own quota before it draws on the shared pool. The result kQuotaEntries means
// that neither has room.
u32 QuotaEntryWithRoom(u32 type, const u32 quota[kQuotaEntries], const u32 used[kQuotaEntries]) {
    if (type < kAnyTypeQuota && used[type] < quota[type]) return type;
    if (used[kAnyTypeQuota] < quota[kAnyTypeQuota]) return kAnyTypeQuota;
    return kQuotaEntries;
}

// Returns how many listed partners still fit beside the kept places, and drops those places to 0
// when they do not fit themselves. With 2 compartments of 100 left and 30 kept, the room is 170;
// with none left, both become 0.
u32 SCompartmentBudget::Room(u32* kept) const {
    const u32 capacity = Left * PerCompartment;
    if (*kept > capacity) *kept = 0;
    return capacity - *kept;
}

// Counts whole compartments, as a started one cannot be shared with another slot: 101 partners at
// 100 per compartment cost 2. The clamp to Left keeps the unsigned value from wrapping below zero.
void SCompartmentBudget::Take(u32 count) { Left -= std::min((count + PerCompartment - 1) / PerCompartment, Left); }

// Moves candidates to the slot's list in their present order, so they must be sorted first.
// Marking the cache entry through CacheSlot is what keeps later slots of this neuron from taking
// the same entry again; another entry that holds the same neuron index stays available.
u32 ListSlotPartners(SGrowthCandidate* candidates, u32 m, u32 requested, u32* cache, SLayerPartner* list) {
    requested = std::min(requested, kPartnerListCapacity);
    u32 listed = 0;
    for (u32 c = 0; c < m && listed < requested; ++c) {
        SGrowthCandidate& candidate = candidates[c];
        if (candidate.Neuron == kUsedMark || cache[candidate.CacheSlot] == kUsedMark) continue;
        list[listed++] = SLayerPartner{candidate.Neuron, candidate.Key.WeightedDistance};
        candidate.Neuron = kUsedMark;
        cache[candidate.CacheSlot] = kUsedMark;
    }
    return listed;
}

// ---- Compartment wiring --------------------------------------------------------------------

namespace {

/// Up to kLgnInputsPerPolarity cells of one relay list nearest to (u, v) on the LGN map, nearest
/// first (ties: the lower list position); their neuron indices go to `out`.
u32 NearestRelayCells(const SWiringContext& w, u32 list, f32 u, f32 v, u32* out) {
    const SSimulationBlock* block = w.Block;
    const i32* cells = w.Inputs->lgnSideRelays[list];
    const u32 pool = w.Inputs->sensoryPool;
    // The taken flags and distances hold one entry per sensory neuron: a list is never longer.
    const u32 count = std::min(w.Inputs->lgnRelayCounts[list], pool);
    u8* taken = w.State->LgnTaken;
    f32* distance = w.State->LgnMapDistances;
    if (!cells || !taken || !distance || count == 0) return 0;
    // The arrays are shared by all calls of this worker, so flags from the previous list must go
    // before the search.
    memset(taken, 0, count);
    for (u32 i = 0; i < count; ++i) {
        u8 side;
        f32 mu, mv;
        distance[i] = GetNeuronMapUv(block, u32(cells[i]), &side, &mu, &mv) ? (mu - u) * (mu - u) + (mv - v) * (mv - v)
                                                                            : kNoMapDistance;
    }
    u32 chosen = 0;
    for (; chosen < kLgnInputsPerPolarity; ++chosen) {
        u32 best = count;
        f32 bestDistance = kNoMapDistance;
        // The strict comparison does two jobs: it leaves the lower position in place on a tie, and
        // it keeps out cells at kNoMapDistance, since the search starts from that same value.
        for (u32 i = 0; i < count; ++i)
            if (!taken[i] && distance[i] < bestDistance) best = i, bestDistance = distance[i];
        if (best == count) break;
        taken[best] = 1;
        out[chosen] = u32(cells[best]);
    }
    return chosen;
}

}  // namespace

// Fills one compartment with exactly Q synapses at w.Out and returns Q: direct visual inputs
// first, then entries of the slot's partner list, then unconnected records for what is missing.
// Quota use, balance and cursor belong to the slot and carry over to its next compartment, so the
// order in which compartments are wired affects the result.
u32 WireCompartmentSynapses(const SWiringContext& w, SCompartment& c, u8 compartment, u32 planned, u8 firstCompartment,
                            u8 v1Input, u8 lgnRelay, u8 onFlag) {
    SSimulationBlock* block = w.Block;
    SSlotQuotas& quotas = *w.Quotas;
    const u32 Q = std::min<u32>(w.Inputs->synapsesPerCompartment, planned);
    c.synapseCount = 0;
    c.excitatorySynapseCount = 0;
    u32 made = 0;
    // Counts this compartment's synapses by quota entry, while quotas.Made counts those of the
    // whole slot; roomIn needs both.
    u32 fromType[kQuotaEntries] = {};
    bool lgnInputsMade = false;
    const u32 target = MakeSynapseTarget(w.Neuron, compartment);

    // There is no bound check here; every caller tests made against Q before the call.
    const auto add = [&](u32 source, bool excitatory) {
        SSynapse& s = w.Out[made++];
        s.lastArrival = 0;
        s.source = source;
        s.target = target;
        ++c.synapseCount;
        if (excitatory) ++c.excitatorySynapseCount;
    };

    // The direct inputs of the visual pathway, on the soma, when the slot lists partners at all.
    const bool v1Step = firstCompartment && v1Input && w.PartnerCount != 0;
    if (v1Step) {
        f32 u, v;
        GetV1VisualFieldPos(block, w.Record, &u, &v);
        const u32 on = w.Hemisphere ? RelaysRightOn : RelaysLeftOn;
        const u32 off = w.Hemisphere ? RelaysRightOff : RelaysLeftOff;
        u32 cells[2 * kLgnInputsPerPolarity];
        // ON cells are placed ahead of OFF cells, so when Q is small the OFF cells are the ones
        // left out.
        u32 count = NearestRelayCells(w, on, u, v, cells);
        count += NearestRelayCells(w, off, u, v, cells + count);
        for (u32 i = 0; i < count && made < Q; ++i) {
            SNeuronRecord* relay = NeuronRecordFromIndex(block, cells[i]);
            if (!relay) continue;
            add(MakeSynapseSource(cells[i], SourceNetworkNeuron),
                Excitatory(NeuronTypeTables.typeBase[relay->typeIndex], w.PostBase));
            AddTerminal(relay);
            w.Balance[0] += 1.0f;
            lgnInputsMade = true;
        }
    } else if (firstCompartment && lgnRelay && w.PartnerCount != 0 && w.Retina) {
        u32 width = 0, height = 0;
        w.Retina->GetRetinaSize(&width, &height);
        if (width && height) {
            const SNeuronPlacement& p = BrainGeometry.Placement[w.Neuron];
            // The map position is scaled to a retina cell. 4294967040 is the largest f32 below
            // 2^32, so the conversion to u32 stays defined, and a value that is not positive gives
            // 0. At a width of 100, a MapU of 0.5 gives column 50, and 1.0 gives 100, which is
            // clamped to 99.
            const f32 fx = f32(width) * p.MapU, fy = f32(height) * p.MapV;
            const u32 x = fx > 0.0f ? std::min(u32(std::min(fx, 4294967040.0f)), width - 1) : 0;
            const u32 y = fy > 0.0f ? std::min(u32(std::min(fy, 4294967040.0f)), height - 1) : 0;
            // The cell and its neighbours at +1 form a block of two by two. On the last column or
            // row the neighbours lie off the retina and are skipped, so a corner position gets a
            // single input.
            const u32 cells[4][2] = {{x, y}, {x, y + 1}, {x + 1, y}, {x + 1, y + 1}};
            for (const auto& cell : cells) {
                if (cell[0] >= width || cell[1] >= height || made >= Q) continue;
                u32 index = 0;
                RgcTargetRecord* record = w.Retina->GetCellTargets(0, onFlag, cell[0], cell[1], &index);
                add(MakeSynapseSource(index, SourceExternalExcitatory), true);
                // Relay neurons handled by other workers can share a retina cell, so its target
                // count is raised atomically.
                if (record) std::atomic_ref<u32>(record->count).fetch_add(1, std::memory_order_relaxed);
                w.Balance[0] += 1.0f;
            }
        }
    }

    // Two passes over the slot's list: the first under the quotas and the balance, the second
    // without them. An attempt takes the first entry that passes; once one finds none, so will
    // every later attempt of the pass (nothing has changed), and the pass ends.
    const CNeuroProject& project = *w.Project;
    const u32 types = std::min<u32>(u32(project.neuronTypes.size()), kAnyTypeQuota);
    const u32 compartments = std::max<u32>(w.CompartmentsInSlot, 1);
    // An entry has room if its slot quota is not used up and this compartment is below its part of
    // it. For a quota of 10 over 4 compartments, 10 / 4 = 2 admits a third synapse and the cap of
    // 3 agrees; for a quota of 8 the division would also admit a third, but the cap of 2 stops it.
    const auto roomIn = [&](u32 e) {
        return quotas.Made[e] < quotas.SynapseQuota[e] && fromType[e] <= quotas.SynapseQuota[e] / compartments &&
               fromType[e] < w.Caps[e];
    };
    for (int pass = 1; pass <= 2 && made < Q; ++pass) {
        while (made < Q) {
            bool found = false;
            // The cursor stands at the first unused entry of the slot's list, so compartments
            // wired later do not scan again the used run at its front.
            for (u32 i = *w.Cursor; i < w.Listed; ++i) {
                SLayerPartner& entry = w.Partners[i];
                if (entry.Neuron == kUsedMark) continue;
                SNeuronRecord* from = NeuronRecordFromIndex(block, entry.Neuron);
                if (!from || from->typeIndex >= types) continue;
                const u8 type = from->typeIndex;
                const u8 category = NeuronTypeTables.typeCategory[type];
                const bool excitatory = Excitatory(NeuronTypeTables.typeBase[type], w.PostBase);
                if (v1Step) {
                    // Once direct relay inputs exist on this compartment, listed relay cells and
                    // interneurons are refused in both passes. The excitatory rule below holds in
                    // the first pass alone, so the second can still fill up with excitatory
                    // partners.
                    if (lgnInputsMade && IsThalamicRelayOrInterneuron(category)) continue;
                    if (pass == 1 && made > 0 && excitatory) continue;
                }
                // The second pass charges the synapse to the type's own entry even beyond its
                // quota. Later compartments of the slot then find that entry full in their first
                // pass.
                u32 quota = type;
                if (pass == 1) {
                    quota = roomIn(type) ? type : (roomIn(kAnyTypeQuota) ? kAnyTypeQuota : kQuotaEntries);
                    if (quota == kQuotaEntries) continue;
                    // The compartment's first synapse skips the balance test. After that,
                    // excitatory partners wait while the slot's inhibitory share is below the
                    // target, and inhibitory ones wait while it is above 1.5 times the target. For
                    // a target of 0.2, 9 to 1 gives 0.1 and admits just inhibitory partners, while
                    // 6 to 4 gives 0.4 and admits just excitatory ones. In between, both kinds
                    // pass.
                    if (made > 0) {
                        const f32 e = w.Balance[0], inh = w.Balance[1];
                        const f32 share = e + inh > 0.0f ? inh / (e + inh) : 0.0f;
                        if (excitatory && share < w.InhibitoryTarget) continue;
                        if (!excitatory && share > 1.5f * w.InhibitoryTarget) continue;
                    }
                }
                add(MakeSynapseSource(entry.Neuron, SourceNetworkNeuron), excitatory);
                AddTerminal(from);
                ++quotas.Made[quota];
                ++fromType[quota];
                w.Balance[excitatory ? 0 : 1] += 1.0f;
                // One list entry gives one synapse. Marking it hides it from the second pass and
                // from the other compartments of the slot.
                entry.Neuron = kUsedMark;
                while (*w.Cursor < w.Listed && w.Partners[*w.Cursor].Neuron == kUsedMark) ++*w.Cursor;
                found = true;
                break;
            }
            if (!found) break;
        }
    }

    // The missing places are filled with unconnected records, so the compartment's run keeps its
    // planned length. They count in synapseCount but not as excitatory, and they enter neither the
    // balance nor the quotas.
    if (made < Q) {
        LogMessage(LogProgress, 0,
                   "WARNING:  Neuron %u, Compartment 0x%x --> Unable to meet target synaptic allocation (%u synapses "
                   "missing of %u requested)",
                   w.Neuron, u32(uintptr_t(&c)), Q - made, Q);
        w.State->UnconnectedSynapses += Q - made;
        while (made < Q) add(MakeSynapseSource(0, SourceUnconnected), false);
    }
    return made;
}

// ---- The worker ------------------------------------------------------------------------------

SGrowthInputs GrowthInputsOf(SSimulationBlock& block) {
    // The grids and relay lists are taken as pointers into the block, not copied, so the block has
    // to outlive the returned inputs.
    const SBuildShape shape = ReadBuildShape(&block);
    SGrowthInputs in{.brainGrid = &block.brainVoxelGrid, .targetGrid = &block.targetVoxelGrid,
                     .volumeEdge = {shape.volumeEdge[0], shape.volumeEdge[1], shape.volumeEdge[2]}, .midline = shape.midline,
                     .endRadius = shape.tractEndRadius, .memoryManager = shape.memoryManager,
                     .neuronCount = shape.neurons, .sensoryPool = shape.sensoryNeurons,
                     .synapsesPerCompartment = block.SynsPerCompMax, .retinalInput = shape.retinalInput,
                     .singleCompartment = block.ForceSingleCompartmentNeurons != 0};
    std::copy_n(block.lgnSideRelays, 4, in.lgnSideRelays);
    std::copy_n(block.lgnRelayCounts, 4, in.lgnRelayCounts);
    return in;
}

// Commits memory on the worker's own node. Arrays obtained here are released with
// platform::FreeCommitted, not with delete.
void* CSynapseGrowthWorker::NodeArray(u64 bytes, int line) {
    return CommitBuilderMemory(block_, bytes, state_->Node, line);
}

// Commits the buffers that are reused from neuron to neuron, so that Grow seldom allocates. The
// candidate cache and the band arrays are left to grow on demand, as their size depends on how
// crowded a search box is.
CSynapseGrowthWorker::CSynapseGrowthWorker(SBuilderThreadArgs* args)
    : Quotas(nullptr), Partners(nullptr), args_(args), block_(args->Block), in_(GrowthInputsOf(*args->Block)),
      project_(ProjectOf(args->Block)),
      retina_(networkBuildServices.retinaModel ? networkBuildServices.retinaModel(args->Block) : nullptr),
      state_(args->State), pyramidal_(nullptr),
      stellate_(nullptr), biasTables_(nullptr), biasTableTypes_(0), candidates_(nullptr), candidateCapacity_(0),
      blacklist_(nullptr), staging_(nullptr), stagingCapacity_(0), bandStart_(nullptr), bandCapacity_(0), bands_(0),
      nextBand_(0), orderedEnd_(0), scratchIndices_(nullptr), scratchDistances_(nullptr), scratchCapacity_(0),
      thickest_(0.0f), hemisphere_(0), category_(0), region_(kNoRegionCode) {
    const u8 node = state_->Node;
    pyramidal_ = new (std::nothrow) CPyramidalCellBuilder(node);
    stellate_ = new (std::nothrow) CSpinyStellateCellBuilder(node);
    if (!pyramidal_ || !stellate_) BookkeepingAllocationFailed();
    pyramidal_->Attach(block_);
    stellate_->Attach(block_);

    const u32 pool = in_.sensoryPool;
    if (pool) {
        // One entry per sensory neuron, which is the limit NearestRelayCells clamps its lists to.
        // Both arrays are held by the worker state, and the destructor of this class leaves them
        // alone.
        state_->LgnTaken = static_cast<u8*>(NodeArray(pool, __LINE__));
        state_->LgnMapDistances = static_cast<f32*>(NodeArray(u64(pool) * sizeof(f32), __LINE__));
    }

    const CNeuroProject& project = *project_;
    const u32 types = std::min<u32>(u32(project.neuronTypes.size()), kAnyTypeQuota);
    bool nonLinear = false;
    for (u32 t = 0; t < types; ++t) nonLinear |= project.neuronTypes[t]->linearFalloff == 0;
    // The tables are built when at least one type has a falloff that is not linear. Such a type
    // gets 128 samples of 1 - x^AxonDistanceBias: with a bias of 2, sample 64 has x = 0.5 and
    // holds 0.75. Rows of linear types stay unfilled, and SelectLayerCandidates does not read
    // them.
    if (nonLinear) {
        biasTableTypes_ = types;
        biasTables_ = static_cast<f32*>(NodeArray(u64(types) * 128 * sizeof(f32), __LINE__));
        for (u32 t = 0; t < types && biasTables_; ++t) {
            const SNeuron* type = project.neuronTypes[t];
            if (type->linearFalloff) continue;
            for (u32 i = 0; i < 128; ++i)
                biasTables_[t * 128 + i] = 1.0f - std::pow(f32(i) / 128.0f, type->AxonDistanceBias);
        }
        args_->DistanceBiasTables = biasTables_;
    }

    // A slot accepts no more candidates than this, and SelectLayerCandidates stops at the limit.
    // The minimum of 1 avoids a request for zero bytes.
    candidateCapacity_ = std::max<u32>(in_.neuronCount, 1);
    candidates_ = static_cast<SGrowthCandidate*>(NodeArray(u64(candidateCapacity_) * sizeof(SGrowthCandidate), __LINE__));

    // The per-neuron tables, the partner lists, the blacklist by type pair and the staging room
    // of one neuron's synapses (every list full, and the places kept on the soma).
    Quotas = static_cast<SSlotQuotas*>(NodeArray(sizeof(SSlotQuotas) * kGrowthSlots, __LINE__));
    Partners = static_cast<SLayerPartner*>(NodeArray(sizeof(SLayerPartner) * kGrowthSlots * kPartnerListCapacity, __LINE__));
    blacklist_ = static_cast<u8*>(NodeArray(u64(kAnyTypeQuota) * kAnyTypeQuota, __LINE__));
    // Blacklisted pairs are the only ones written, so the rest of the table must already read as
    // zero. A row belongs to the receiving type and a column to the source type.
    for (u32 t = 0; t < types && blacklist_; ++t)
        for (const BlacklistEntry& entry : project.neuronTypes[t]->connBlacklist)
            if (entry.index < kAnyTypeQuota) blacklist_[t * kAnyTypeQuota + entry.index] = 1;
    stagingCapacity_ = kGrowthSlots * kPartnerListCapacity + kV1InputPlaces;
    staging_ = static_cast<SSynapse*>(NodeArray(u64(stagingCapacity_) * sizeof(SSynapse), __LINE__));

    // How far an arbor's layer segment can lie from its point: the cortex at its thickest.
    const CBrainModel& model = theBrainModel;
    // A hemisphere without thickness data is passed over; if both lack it, kNoThickness stands in.
    const f32* thickness[2] = {model.leftThickness, model.rightThickness};
    for (u32 side = 0; side < 2; ++side)
        for (u32 v = 0; thickness[side] && v < model.vertexCount[side]; ++v)
            thickest_ = std::max(thickest_, thickness[side][v]);
    // The value is padded a little because it widens the limit at which a candidate walk stops:
    // too large a value costs time, too small a one would lose partners. A thickness of 0.005
    // becomes 0.005105.
    thickest_ = std::max(thickest_, kNoThickness) * 1.001f + 1e-4f;
}

CSynapseGrowthWorker::~CSynapseGrowthWorker() {
    platform::FreeCommitted(biasTables_);
    // The pointer published in the arguments is cleared if it still names this worker's tables, so
    // that it does not outlive them.
    if (args_->DistanceBiasTables == biasTables_) args_->DistanceBiasTables = nullptr;
    platform::FreeCommitted(candidates_);
    platform::FreeCommitted(Quotas);
    platform::FreeCommitted(Partners);
    platform::FreeCommitted(blacklist_);
    platform::FreeCommitted(staging_);
    platform::FreeCommitted(bandStart_);
    platform::FreeCommitted(scratchIndices_);
    platform::FreeCommitted(scratchDistances_);
    delete pyramidal_;
    delete stellate_;
}

// Adds the worker's count to the block total, atomically because the other workers do the same.
// The reset to 0 means that a second call adds nothing.
void CSynapseGrowthWorker::Finish() {
    std::atomic_ref<u64>(block_->unconnectedSynapses).fetch_add(state_->UnconnectedSynapses, std::memory_order_relaxed);
    state_->UnconnectedSynapses = 0;
}

// Makes room for `needed` entries in both cache arrays, rounded up to a whole step: with a step of
// 1,000, a need of 1,500 gives 2,000. Old contents are lost on growth, so the caller has to fill
// the arrays afterwards and read their pointers again from the state.
void CSynapseGrowthWorker::GrowCandidateCache(u32 needed) {
    SBuilderWorkerState& s = *state_;
    if (s.CandidateCapacity < needed) {
        const u64 size = std::max<u64>((u64(needed) + kCandidateCacheStep - 1) / kCandidateCacheStep * kCandidateCacheStep,
                                       kCandidateCacheStep);
        platform::FreeCommitted(s.CandidateIndices);
        platform::FreeCommitted(s.CandidateDistances);
        s.CandidateIndices = static_cast<u32*>(NodeArray(size * sizeof(u32), __LINE__));
        s.CandidateDistances = static_cast<f32*>(NodeArray(size * sizeof(f32), __LINE__));
        s.CandidateCapacity = s.CandidateDistanceCapacity = u32(size);
    } else if (s.CandidateDistanceCapacity < s.CandidateCapacity) {
        // The distances were not committed up front: they get the room of the indices.
        platform::FreeCommitted(s.CandidateDistances);
        s.CandidateDistances = static_cast<f32*>(NodeArray(u64(s.CandidateCapacity) * sizeof(f32), __LINE__));
        s.CandidateDistanceCapacity = s.CandidateCapacity;
    }
}

// Sorts the cache roughly by distance into bands and leaves the exact order inside a band to
// OrderNextBand. A walk that ends early then does not pay for sorting the far entries. Indices and
// distances are moved together and must stay in step.
void CSynapseGrowthWorker::BandCache(u32 count) {
    u32* cache = state_->CandidateIndices;
    f32* distances = state_->CandidateDistances;
    bands_ = nextBand_ = orderedEnd_ = 0;
    // Some 32 entries a band: on a sheet of cells the entries spread evenly over the squared
    // distance, so bands of equal width in it hold about as many each.
    f32 farthest = 0.0f;
    for (u32 i = 0; i < count; ++i) farthest = std::max(farthest, distances[i]);
    // 6,400 entries give 200 bands. Below 64 entries there would be fewer than two, and the cache
    // is sorted whole instead.
    const u32 bands = std::clamp<u32>(count / 32, 1, 16384);
    // The full sort also covers the cases where equal bands make no sense: all distances zero, or
    // a farthest value as large as the one given to an entry without a neuron record. That one
    // value would press the real distances into the first band.
    if (growthSwitches.walkWholeCache || bands < 2 || !(farthest > 0.0f) || !(farthest < 1e30f)) {
        SortByDistance(cache, distances, count);
        orderedEnd_ = count;
        return;
    }
    // One place more than there are bands, because the start of band b + 1 also serves as the end
    // of band b.
    if (bandCapacity_ < bands + 1) {
        platform::FreeCommitted(bandStart_);
        bandCapacity_ = bands + 1;
        bandStart_ = static_cast<u32*>(NodeArray(u64(bandCapacity_) * sizeof(u32), __LINE__));
    }
    if (scratchCapacity_ < count) {
        platform::FreeCommitted(scratchIndices_);
        platform::FreeCommitted(scratchDistances_);
        scratchCapacity_ = (count + kCandidateCacheStep - 1) / kCandidateCacheStep * kCandidateCacheStep;
        scratchIndices_ = static_cast<u32*>(NodeArray(u64(scratchCapacity_) * sizeof(u32), __LINE__));
        scratchDistances_ = static_cast<f32*>(NodeArray(u64(scratchCapacity_) * sizeof(f32), __LINE__));
    }
    if (!bandStart_ || !scratchIndices_ || !scratchDistances_) {
        SortByDistance(cache, distances, count);
        orderedEnd_ = count;
        return;
    }
    const f32 perBand = f32(bands) / farthest;
    // With a farthest distance of 50 and 200 bands, a distance of 10 falls into band 40. The
    // farthest entry itself would come out as 200, one past the end, so it is clamped to 199.
    const auto bandOf = [&](f32 d) { return std::min(bands - 1, u32(d * perBand)); };
    memset(bandStart_, 0, (bands + 1) * sizeof(u32));
    // Each count goes one place up, so that the running sum below leaves the start of band b in
    // bandStart_[b].
    for (u32 i = 0; i < count; ++i) ++bandStart_[bandOf(distances[i]) + 1];
    for (u32 b = 0; b < bands; ++b) bandStart_[b + 1] += bandStart_[b];
    // Each band's entries in cache order (bandStart_[b] runs ahead while they are placed).
    for (u32 i = 0; i < count; ++i) {
        const u32 at = bandStart_[bandOf(distances[i])]++;
        scratchIndices_[at] = cache[i];
        scratchDistances_[at] = distances[i];
    }
    // After placing, bandStart_[b] has moved to the end of band b, which is the start of band b +
    // 1. Shifting the values up by one restores the starts.
    for (u32 b = bands; b > 0; --b) bandStart_[b] = bandStart_[b - 1];
    bandStart_[0] = 0;
    memcpy(cache, scratchIndices_, count * sizeof(u32));
    memcpy(distances, scratchDistances_, count * sizeof(f32));
    // Set last, so the paths above that sort the whole cache leave bands_ at 0 and no band is
    // sorted a second time.
    bands_ = bands;
}

// Entries before orderedEnd_ are in their final places; this call sorts the next band and moves
// that limit on. Finished bands are not touched again, so the CacheSlot of an accepted candidate
// stays valid and later slots of the same neuron reuse the order. An empty band leaves the limit
// where it was, so one call may not be enough to reach a position.
void CSynapseGrowthWorker::OrderNextBand() {
    if (nextBand_ >= bands_) {
        orderedEnd_ = ~0u;  // every band is in order
        return;
    }
    const u32 from = bandStart_[nextBand_], to = bandStart_[nextBand_ + 1];
    SortByDistance(state_->CandidateIndices + from, state_->CandidateDistances + from, to - from);
    orderedEnd_ = to;
    ++nextBand_;
}

// Finds where the neuron's vertical line crosses each slot, as a top and a bottom point. It has to
// run before the candidates are picked, because slots away from the soma measure distances to
// these segments.
void CSynapseGrowthWorker::LayerGeometry(u32 neuron) {
    const SCircuitGeometry& g = BrainGeometry;
    const CBrainModel& model = theBrainModel;
    memset(Top, 0, sizeof Top);
    memset(Bottom, 0, sizeof Bottom);
    const SVertex4& p = g.NeuronSurfacePoint[neuron];
    const SVertex4& n = g.Placement[neuron].Normal;
    const f32 point[3] = {p.x, p.y, p.z}, normal[3] = {n.x, n.y, n.z};
    const u32 t = g.NeuronTriangle[neuron];
    // Outside the cortex there are no layers, so slot 6 alone gets a segment and the others stay
    // zero.
    if (t >= g.CorticalTriangleCount) {
        for (int a = 0; a < 3; ++a) {
            Top[6][a] = point[a];
            Bottom[6][a] = point[a] - kSubcorticalDepth * normal[a];
        }
        return;
    }
    const u16 region = model.GetTriangleRegionCode(t);
    const SLayerThicknessMap* map = region == kNoRegionCode ? nullptr : RegionLayerMap(model, region);
    if (!map) {
        LogMessage(LogFatal, 0, "Internal error occurred while creating neuron synapses (file: %s, line: %u)",
                   kCircuitBuilderModule, unsigned(__LINE__));
        return;
    }
    const SNeuronPlacement& placement = g.Placement[neuron];
    const f32 thickness = model.leftThickness && model.rightThickness
                              ? CorticalThicknessAt(model, t, placement.BaryU, placement.BaryV, placement.BaryW)
                              : kNoThickness;
    // A bound is a share of the thickness counted from below, with 1 at the surface point. For a
    // thickness of 0.004 and bounds of 1 and 0.75, the slot's top is the surface point itself and
    // its bottom lies 0.001 beneath it, against the normal.
    for (u32 k = 0; k < kCorticalLayerCount; ++k) {
        const f32 down = (1.0f - map->layerBounds[k][0]) * thickness;
        const f32 downBottom = (1.0f - map->layerBounds[k][1]) * thickness;
        for (int a = 0; a < 3; ++a) {
            Top[k][a] = point[a] - down * normal[a];
            Bottom[k][a] = point[a] - downBottom * normal[a];
        }
    }
    // A cortical type that reaches slot 6 meets the white matter right under its cortex.
    memcpy(Top[6], Bottom[5], sizeof Top[6]);
    // Top and bottom of slot 6 coincide, so the segment has no length and acts as a point.
    memcpy(Bottom[6], Bottom[5], sizeof Bottom[6]);
}

// Walks the cache from the nearest entry outward and writes those that pass the quota, blacklist,
// distance and region tests to candidates_, returning their number. It expects zeroed quotas for
// the slot, a cache prepared by BandCache and the geometry of this neuron. The result is in walk
// order; the caller sorts it by key.
u32 CSynapseGrowthWorker::SelectLayerCandidates(u32 neuron, const SNeuronRecord* record, const SNeuron* type, u8 slot,
                                                u32 a, u32 n, const f32 soma[3]) {
    SSimulationBlock* block = block_;
    const CNeuroProject& project = *project_;
    const u32 types = std::min<u32>(u32(project.neuronTypes.size()), kAnyTypeQuota);
    const NeuronSegment& segment = type->segments[type->segmentBySlot[slot]];
    SSlotQuotas& q = Quotas[slot];

    // Up to four candidates are sought for each synapse wanted, so that the later sort has a
    // choice. With a = 200 and 500 cache entries the goal is 500, not 800, and less if
    // kMaxSlotCandidates is smaller.
    const u32 A = std::min({4 * a, n, kMaxSlotCandidates});
    q.CandidateQuotaSum = ComputeCandidateQuotas(segment, A, q.CandidateQuota);
    q.CandidateQuotaSum = BoundCandidateQuotas(segment, a, q.CandidateQuotaSum, q.CandidateQuota, q.Bounded);
    q.SynapseQuotaSum = ComputeSynapseQuotas(segment, a, n, q.SynapseQuota);

    const f32 d2 = type->dendSpreadSqBySlot[slot];
    const u8 cN = category_;
    const bool home = slot == type->homeSlot;
    // The point the partners' axons are measured against: the soma, or for a slot away from the
    // soma the top of that slot with the slot's segment.
    const bool pointForm = IsSubcortical(cN) || home;
    const f32* P = pointForm ? soma : Top[slot];
    const f32* Qpoint = pointForm ? soma : Bottom[slot];
    const u32 tN = BrainGeometry.NeuronTriangle[neuron];
    const bool cortexN = RangeOf(tN) == TriangleRange::Cortex;
    // A node without its own copy of the triangle frames falls back to the copy of node 0.
    const u8 node = state_->Node < BrainGeometry.NodeCount && BrainGeometry.NodeTriangles[state_->Node] ? state_->Node : 0;
    const STriangleFrame* frames = BrainGeometry.NodeTriangles[node];
    const STriangleFrame* innerFrames = BrainGeometry.NodeInnerTriangles[node];
    u8 mapSide;
    f32 mapU = 0, mapV = 0;
    const bool mapped = in_.retinalInput && GetNeuronMapUv(block, neuron, &mapSide, &mapU, &mapV);
    const u32 tractRecords = TractData.Records ? TractData.RecordCount : 0;
    const u32* cache = state_->CandidateIndices;
    const u8* blacklisted = blacklist_ ? blacklist_ + u32(record->typeIndex) * kAnyTypeQuota : nullptr;

    // The cache is in order of the nearest axon-target point's distance from the soma; no
    // candidate lies nearer the slot's point or segment than that distance less the segment's
    // own reach from the soma and an arbor segment's reach from its point. Once the walk passes
    // the farthest reach of every type that may still be accepted, the rest of the cache can
    // give nothing, and the walk ends there.
    const f32* cacheDistances = state_->CandidateDistances;
    const f32 TR = in_.endRadius;
    f32 own = 0.0f;
    if (!pointForm)
        own = std::sqrt(std::max(DistanceSquared(soma, P), DistanceSquared(soma, Qpoint)));
    // The squared reach of a source type in this slot, or -1 if its axon has none here. It must
    // agree with a2 in the walk below: a smaller value here would end the walk before entries that
    // the distance test still accepts.
    const auto reachOf = [&](u32 sigma) {
        const SNeuron* pre = project.neuronTypes[sigma];
        if (pre->axonSpreadBySlot[slot] == 0.0f) return -1.0f;
        return cN == CategoryBrainstemPpt && NeuronTypeTables.typeCategory[sigma] == CategoryBrainstemPpt
                   ? TR * TR
                   : pre->axonSpreadSqBySlot[slot];
    };
    // Considers the types that can still be accepted, through their own quota or the shared pool.
    // Bounded types are counted for the pool although they cannot use it, which can lengthen the
    // walk but loses nothing.
    const auto farthestReach = [&] {
        const bool pool = q.Accepted[kAnyTypeQuota] < q.CandidateQuota[kAnyTypeQuota];
        f32 widest = -1.0f;
        for (u32 sigma = 0; sigma < types; ++sigma)
            if ((pool || q.Accepted[sigma] < q.CandidateQuota[sigma]) && !(blacklisted && blacklisted[sigma]))
                widest = std::max(widest, reachOf(sigma));
        if (growthSwitches.walkWholeCache) return std::numeric_limits<f32>::infinity();
        // With no type left the limit is negative, and since squared distances are not, the walk
        // ends at the next entry.
        if (widest < 0.0f) return -1.0f;
        // The reaches are added as lengths and squared again afterwards. With d2 = 9 and a widest
        // reach of 16, the root is 5; with own = 1 and a thickness of 0.5 the limit is 6.5
        // squared, 42.25, plus a small margin for rounding.
        const f32 r = std::sqrt(d2 + widest) + own + thickest_;
        return r * r * 1.0001f + 1e-6f;
    };
    f32 walkLimit = farthestReach();
    u32 accepted = 0;
    for (u32 i = 0; i < n && accepted < q.CandidateQuotaSum; ++i) {
        OrderCacheTo(i);
        // The entries are in ascending order, so the first one beyond the limit ends the walk for
        // the whole slot.
        if (!(cacheDistances[i] <= walkLimit)) break;
        const u32 j = cache[i];
        if (j == kUsedMark || j == neuron) continue;
        const SNeuronRecord* from = NeuronRecordFromIndex(block, j);
        if (!from || from->typeIndex >= types) continue;
        const u8 sigma = from->typeIndex;
        const u32 entry = QuotaEntryWithRoom(sigma, q.CandidateQuota, q.Accepted);
        // A bounded type whose own quota is full must not go on through the shared pool, or its
        // MaxRatio would have no effect.
        if (entry == kQuotaEntries || (entry == kAnyTypeQuota && q.Bounded[sigma])) continue;
        if (blacklisted && blacklisted[sigma]) continue;
        const SNeuron* preType = project.neuronTypes[sigma];
        const u8 cJ = NeuronTypeTables.typeCategory[sigma];

        // 4.2 The distance and the axon-target point it was taken to.
        f32 Y;
        u8 chosen = 0;
        if (cN == CategoryBrainstemPpt) {
            if (preType->axonSpreadBySlot[slot] == 0.0f) {
                Y = -1.0f;
            } else {
                const u32 nearest = NearestAxonTarget(project, j, *from, soma, hemisphere_);
                Y = DistanceSquared(soma, &from->axonTargets[nearest].x);
            }
        } else {
            AxonDistanceQuery(block, project, j, neuron, hemisphere_, slot, P, Qpoint, pointForm ? 1 : 0, &Y, &chosen);
        }

        // 4.3
        if (Y < 0.0f) continue;
        const f32 a2 = cN == CategoryBrainstemPpt && cJ == CategoryBrainstemPpt ? TR * TR : preType->axonSpreadSqBySlot[slot];
        // The squares are added, not the lengths: with d2 = 9 and a2 = 16, a partner is accepted
        // up to a distance of 5, not 3 + 4 = 7.
        if (Y > d2 + a2) continue;

        // 4.4 Region rules.
        const SAxonTargets& targets = BrainGeometry.AxonTargets[j];
        const u32 tJ = targets.Triangle[chosen];
        const u32 somaJ = BrainGeometry.NeuronTriangle[j];
        if (region_ == kBrainstemInputExcludedRegion) {
            // The cast turns a negative tract number into a very large one, so the range test also
            // drops axons without a tract.
            const u32 tract = u32(targets.Tract[chosen]);
            if (tract < tractRecords && (TractData.Records[tract].Flags & TractReachesBrainstem) != 0 &&
                RangeOf(somaJ) == TriangleRange::Cortex)
                continue;
        }
        // The place where the axon ends has to fit the category of the receiving neuron: an end in
        // the thalamus serves reticular, relay and interneurons, and one in the brainstem serves
        // CategoryBrainstemPpt. An end on no known triangle is let through.
        bool allowed;
        switch (RangeOf(tJ)) {
        case TriangleRange::Cortex: allowed = cN < 32; break;
        case TriangleRange::Thalamus: allowed = cN == CategoryThalamicReticular || IsThalamicRelayOrInterneuron(cN); break;
        case TriangleRange::Brainstem: allowed = cN == CategoryBrainstemPpt; break;
        default: allowed = true; break;
        }
        if (!allowed) continue;
        if (IsSubcortical(cN)) {
            if (cJ == CategoryThalamicReticular && cN != CategoryBrainstemPpt && IsThalamicGroupBNucleus(region_)) continue;
            // Pairs of subcortical neurons stay within one hemisphere, judged by where the axon
            // ends. Relay cells and interneurons connect among themselves only when both somas lie
            // in the same region, as the next test demands.
            if (IsSubcortical(cJ) && SideOf(tJ) != hemisphere_) continue;
            if (cJ != CategoryBrainstemPpt && IsThalamicRelayOrInterneuron(cN) && IsThalamicRelayOrInterneuron(cJ) &&
                RegionOf(somaJ) != region_)
                continue;
        } else {
            const f32* end = &from->axonTargets[chosen].x;
            // The straight line from the slot's point to the axon end must not cut through the
            // cortical surface. The triangles at both ends are tested first, on the outer and then
            // the inner surface, and the voxel grid is asked last for the stretch between.
            const f32 d[3] = {end[0] - P[0], end[1] - P[1], end[2] - P[2]};
            if (frames) {
                if (tN < BrainGeometry.TriangleCount && SegmentHitsTriangle(P, d, frames[tN])) continue;
                if (tJ < BrainGeometry.TriangleCount && SegmentHitsTriangle(P, d, frames[tJ])) continue;
            }
            // innerFrames is indexed only after both triangles are known to be cortical.
            if (innerFrames && cortexN && RangeOf(tJ) == TriangleRange::Cortex &&
                (SegmentHitsTriangle(P, d, innerFrames[tN]) || SegmentHitsTriangle(P, d, innerFrames[tJ])))
                continue;
            if (!IsSegmentClearOfCortex(in_.brainGrid, P, end, node)) continue;
        }

        // 4.5 Accepted.
        if (accepted >= candidateCapacity_) break;
        f32 factor = 1.0f;
        if (a2 > 0.0f) {
            // The share of the squared axon reach that is left after the dendritic spread is taken
            // off. With a2 = 16 and d2 = 4 it is 0.75, which is the factor itself for a linear
            // type and sample 95 of the table for another (0.75 x 127 = 95.25). When d2 is at
            // least a2, the small minimum keeps the factor above zero in the linear case.
            const f32 r = std::min(std::max(kSmallestReachShare, a2 - d2), a2) / a2;
            if (preType->linearFalloff || !biasTables_ || sigma >= biasTableTypes_)
                factor = r;
            else
                factor = biasTables_[u32(sigma) * 128 + u32(std::clamp(r, 0.0f, 1.0f) * 127.0f)];
        }
        SGrowthCandidate& c = candidates_[accepted++];
        c.Neuron = j;
        // Remembers the cache position, not just the neuron, so that ListSlotPartners can mark
        // this very entry as used.
        c.CacheSlot = i;
        c.Distance2 = Y;
        c.Key.WeightedDistance = factor * Y;
        c.Key.HasMapDistance = 0;
        c.Key.MapDistanceSquared = 0.0f;
        // A map distance exists when both neurons have a position on the visual map.
        // HasMapDistance stays 0 otherwise, which tells a missing distance from a true distance of
        // 0.
        if (mapped) {
            f32 u, v;
            u8 side;
            bool has = false;
            if (IsOnV1Triangle(block, j)) {
                GetV1VisualFieldPos(block, from, &u, &v);
                has = true;
            } else {
                has = GetNeuronMapUv(block, j, &side, &u, &v);
            }
            if (has) {
                c.Key.HasMapDistance = 1;
                c.Key.MapDistanceSquared = (u - mapU) * (u - mapU) + (v - mapV) * (v - mapV);
            }
        }
        // The limit can shrink only when an entry becomes full, so it is worked out again just
        // then and not for each accepted candidate.
        if (++q.Accepted[entry] == q.CandidateQuota[entry]) walkLimit = farthestReach();
    }

    // This has to wait for the end of the walk, as it hands out places according to the final
    // accepted counts.
    TopUpSynapseQuotas(&q, a);
    return accepted;
}

// Gathers the axon-target entries around the soma once, then lets each slot of the type choose
// from that one cache. It leaves the lists in Partners, their lengths in ListedCounts and the
// lengths plus kept places in PartnerCounts. On an early return those counts stay at the zeros set
// by Grow.
void CSynapseGrowthWorker::CollectSynapseCandidates(u32 neuron, const SNeuronRecord* record, const SNeuron* type,
                                                    u8 v1Input, u8 lgnRelay) {
    SSimulationBlock* block = block_;
    const f32* s = SomaPoint(record);
    const f32 soma[3] = {s[0], s[1], s[2]};

    // The search box over the target grid.
    const SNeuronVoxelGrid& grid = *in_.targetGrid;
    if (!grid.neuronVoxelRecords || !grid.neuronVoxelList) return;
    const f32 w = type->maxPresynAxonSpread + type->maxDendSpreadSq;
    u32 lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        const u32 edge = grid.neuronVoxelCells[a];
        if (edge == 0) return;
        // With 100 cells per unit, a soma at 0.5 and w = 0.25, the box covers cells 25 to 75. The
        // ends are cut to the volume first and to the last cell afterwards; a box wholly outside
        // on the low side, or one that is not a number, finds no candidates.
        const f64 from = std::floor(f64(std::max(0.0f, soma[a] - w)) * grid.neuronVoxelsPerUnit);
        const f64 to = std::floor(f64(std::min(in_.volumeEdge[a], soma[a] + w)) * grid.neuronVoxelsPerUnit);
        if (!(to >= 0.0) || !(from <= to)) return;
        lo[a] = u32(std::min<f64>(from, edge - 1));
        hi[a] = u32(std::min<f64>(to, edge - 1));
        if (hi[a] < lo[a]) return;
    }

    // The cache: every axon-target point of the box's cells.
    const u32 ex = grid.neuronVoxelCells[0], ey = grid.neuronVoxelCells[1];
    // A first pass only counts, in 64 bits, so the arrays can be sized before anything is copied.
    // The fill below visits the cells in the same order.
    u64 n = 0;
    for (u32 z = lo[2]; z <= hi[2]; ++z)
        for (u32 y = lo[1]; y <= hi[1]; ++y)
            for (u32 x = lo[0]; x <= hi[0]; ++x) n += grid.neuronVoxelRecords[x + y * ex + z * ex * ey].count;
    if (n == 0) return;
    n = std::min<u64>(n, 0xFFFFFFF0ull);
    GrowCandidateCache(u32(n) + 2);
    u32* cache = state_->CandidateIndices;
    f32* distances = state_->CandidateDistances;
    if (!cache || !distances) return;
    u32 filled = 0;
    for (u32 z = lo[2]; z <= hi[2]; ++z)
        for (u32 y = lo[1]; y <= hi[1]; ++y)
            for (u32 x = lo[0]; x <= hi[0]; ++x) {
                const SNeuronVoxel& cell = grid.neuronVoxelRecords[x + y * ex + z * ex * ey];
                const u32 take = std::min<u32>(cell.count, u32(n) - filled);
                memcpy(cache + filled, grid.neuronVoxelList + cell.start, take * sizeof(u32));
                filled += take;
            }

    for (u32 i = 0; i < filled; ++i) {
        // An entry is ranked by the nearest of its neuron's valid target points, whichever one
        // brought it into the box. The third point is looked at only when the second is valid. An
        // index without a record gets a huge distance and goes to the end.
        const SNeuronRecord* from = NeuronRecordFromIndex(block, cache[i]);
        f32 d = from ? DistanceSquared(soma, &from->axonTargets[0].x) : 3.4e38f;
        if (from && (from->flags & NeuronTarget2Valid)) {
            d = std::min(d, DistanceSquared(soma, &from->axonTargets[1].x));
            if (from->flags & NeuronTarget3Valid) d = std::min(d, DistanceSquared(soma, &from->axonTargets[2].x));
        }
        distances[i] = d;
    }
    BandCache(filled);

    // Slot by slot from the type's top to its bottom. A slot lists at most what its list
    // holds, and no more than leaves the neuron within its most compartments.
    SCompartmentBudget budget;
    // At least 1, because Take divides by it.
    budget.PerCompartment = std::max<u32>(in_.synapsesPerCompartment, 1);
    const u32 bottom = std::min<u32>(type->bottomSlot, kGrowthSlots - 1);
    // The slots share one cache and one compartment budget, so upper slots have first choice and
    // may leave less for those below.
    for (u32 k = type->topSlot; k <= bottom; ++k) {
        // A slot without a segment ends the loop, and the slots under it keep their zero counts.
        if (type->segmentBySlot[k] >= type->segments.size()) break;
        const u32 entryCount = type->segments[type->segmentBySlot[k]].synapseCount;
        // Places for the direct visual inputs are kept on the home slot, and Room gives them up if
        // they no longer fit.
        u32 kept = k == type->homeSlot ? (v1Input ? kV1InputPlaces : (lgnRelay ? kRelayInputPlaces : 0)) : 0;
        const u32 room = budget.Room(&kept);
        const u32 found = SelectLayerCandidates(neuron, record, type, u8(k), entryCount, filled, soma);
        const u32 m = std::min(found, kMaxSlotCandidates);
        if (m >= 2)
            std::sort(candidates_, candidates_ + m, [](const SGrowthCandidate& a, const SGrowthCandidate& b) {
                return CompareSynapseCandidates(&a.Key, &b.Key) < 0;
            });
        const u32 listed =
            ListSlotPartners(candidates_, m, std::min({entryCount, m, room}), cache, Partners + k * kPartnerListCapacity);
        ListedCounts[k] = u16(listed);
        // The kept places count only if the slot found a candidate. The wiring adds direct inputs
        // only when this count is not zero, so the tree and the wiring agree. With 300 listed and
        // 20 kept, the tree is planned for 320 while the list holds 300.
        PartnerCounts[k] = u16(listed + (found ? kept : 0));
        budget.Take(PartnerCounts[k]);
    }
}

// Takes one neuron through all steps: geometry, candidates, tree, wiring and storage. Each step
// reads members that an earlier one has set, so their order is fixed, and one worker can grow only
// one neuron at a time.
void CSynapseGrowthWorker::Grow(u32 neuron) {
    SSimulationBlock* block = block_;
    SNeuronRecord* record = NeuronRecordFromIndex(block, neuron);
    if (!record) return;
    const CNeuroProject& project = *project_;
    if (record->typeIndex >= std::min<size_t>(project.neuronTypes.size(), kAnyTypeQuota)) return;
    const SNeuron* type = project.neuronTypes[record->typeIndex];
    // These three members describe the receiving neuron for SelectLayerCandidates and have to be
    // set before candidates are collected.
    category_ = NeuronTypeTables.typeCategory[record->typeIndex];
    hemisphere_ = NeuronHemisphere(block, neuron, in_.midline);
    region_ = RegionOf(BrainGeometry.NeuronTriangle[neuron]);

    LayerGeometry(neuron);

    // The visual pathway's direct inputs (the candidates keep room for them on the soma).
    u8 v1Input = 0, lgnRelay = 0, onFlag = 0;
    if (in_.retinalInput) {
        if (IsV1SensoryNeuron(block, neuron)) {
            v1Input = 1;
            ++state_->V1SensoryCount;
        } else if (IsMappedThalamicRelayNeuron(block, neuron, &onFlag)) {
            lgnRelay = 1;
            onFlag = onFlag ? 1 : 0;
        }
    }

    // The buffers still hold the previous neuron. Quotas are built by adding, so leftovers there
    // would raise the quotas of this neuron.
    memset(PartnerCounts, 0, sizeof PartnerCounts);
    memset(ListedCounts, 0, sizeof ListedCounts);
    memset(Quotas, 0, sizeof(SSlotQuotas) * kGrowthSlots);
    memset(balance_, 0, sizeof balance_);
    memset(cursors_, 0, sizeof cursors_);
    CollectSynapseCandidates(neuron, record, type, v1Input, lgnRelay);

    u32 total = 0;
    for (u16 c : PartnerCounts) total += c;
    if (in_.singleCompartment) total = std::min<u32>(total, in_.synapsesPerCompartment);

    const bool excitatory = record->flags & NeuronExtendedType;
    const bool apical = excitatory && IsPyramidalCategory(category_) && !in_.singleCompartment;
    INeuronBuilder* builder = apical ? static_cast<INeuronBuilder*>(pyramidal_) : stellate_;
    // The builder learns the neuron first, then its options and the partner counts per slot; Build
    // uses them, so it comes last.
    builder->BeginNeuron(record);
    if (!apical) {
        const u8 c = category_;
        const u8 tangential = (excitatory && c == CategoryThalamicRelay) ||
                              (!excitatory && (c == CategoryThalamicReticular || IsThalamicRelayOrInterneuron(c)));
        builder->SetOptions(&tangential, 1);
    }
    builder->SetSynapseCounts(PartnerCounts);
    builder->Build(0, state_->Node);

    if (total == 0 || !record->compartments) return;
    SCompartment* compartments = record->compartments;
    const u32 count = record->compartmentCount;
    u32 planned[kMaxCompartmentsPerNeuron + 1];
    u64 plannedSum = 0;
    u32 inSlot[kGrowthSlots] = {};
    for (u32 k = 0; k < count; ++k) {
        // After Build, excitatorySynapseCount holds the number of synapses planned for the
        // compartment. It is read out and cleared here because the wiring uses the same field for
        // its real count.
        planned[k] = compartments[k].excitatorySynapseCount;
        compartments[k].excitatorySynapseCount = 0;
        plannedSum += std::min<u32>(planned[k], in_.synapsesPerCompartment);
        if (compartments[k].layer < kGrowthSlots) ++inSlot[compartments[k].layer];
    }
    // Staging must hold the synapses of the whole neuron, with each compartment cut to its limit
    // just as the wiring cuts it. The old contents are not needed, so the array is replaced and
    // not copied.
    if (plannedSum > stagingCapacity_) {
        platform::FreeCommitted(staging_);
        stagingCapacity_ = u32(plannedSum);
        staging_ = static_cast<SSynapse*>(NodeArray(plannedSum * sizeof(SSynapse), __LINE__));
        if (!staging_) return;
    }

    // One compartment's part of each slot quota, rounded up so that the parts together cover it. A
    // slot without compartments gets 0, which also avoids a division by zero.
    for (u32 k = 0; k < kGrowthSlots; ++k)
        for (u32 e = 0; e < kQuotaEntries; ++e)
            caps_[k][e] = inSlot[k] ? (Quotas[k].SynapseQuota[e] + inSlot[k] - 1) / inSlot[k] : 0;

    // The soma first (with the direct inputs), then every other compartment that has synapses.
    static const NeuronSegment kNoSegment{};
    const u8 postBase = NeuronTypeTables.typeBase[record->typeIndex];
    u32 offsets[kMaxCompartmentsPerNeuron + 1];
    u32 written = 0;
    for (u32 k = 0; k < count; ++k) {
        // Offsets count from the neuron's first synapse, because the place in the pool is not
        // known until everything is staged.
        offsets[k] = written;
        // The soma is wired even with nothing planned; Q is 0 then and it writes nothing. Other
        // compartments without a plan are skipped, but their count is still set to 0.
        if (k > 0 && planned[k] == 0) {
            compartments[k].synapseCount = 0;
            continue;
        }
        const u32 slot = std::min<u32>(compartments[k].layer, kGrowthSlots - 1);
        const u8 segmentIndex = type->segmentBySlot[slot];
        const NeuronSegment& segment = segmentIndex < type->segments.size() ? type->segments[segmentIndex] : kNoSegment;
        // Compartments of the same slot get the same quotas, balance and cursor, so each one goes
        // on where the last one stopped. Only the output position moves on from one compartment to
        // the next.
        const SWiringContext w{block,
                               state_,
                               &Quotas[slot],
                               caps_[slot],
                               inSlot[slot],
                               segment.inhibitoryShare,
                               balance_[slot],
                               Partners + slot * kPartnerListCapacity,
                               ListedCounts[slot],
                               PartnerCounts[slot],
                               &cursors_[slot],
                               neuron,
                               record,
                               postBase,
                               hemisphere_,
                               staging_ + written,
                               retina_,
                               project_,
                               &in_};
        const bool soma = k == 0;
        // The direct visual inputs are offered to compartment 0 alone; for all others the three
        // flags are 0.
        written += WireCompartmentSynapses(w, compartments[k], u8(k), planned[k], soma, soma ? v1Input : 0,
                                           soma ? lgnRelay : 0, soma ? onFlag : 0);
    }

    // Each compartment's synapses are one run of its own in its node's pool; the neuron's runs
    // go in together, under the node's lock.
    const u32 first = AllocateSynapsesFrom(in_.memoryManager, staging_, written, NodeOfNeuron(block, neuron));
    // AllocateSynapsesFrom returns the position of the whole block in the pool, and adding the
    // staged offset gives each compartment its own run.
    for (u32 k = 0; k < count; ++k) compartments[k].firstSynapse = first + offsets[k];
}

// Rewrites the used part of each node's pool so that runs follow the order of neurons and their
// compartments, whatever order the workers stored them in. It moves synapses and changes
// firstSynapse without a lock, so it must not run while workers are still storing synapses.
void OrderSynapsePoolsByNeuron(SSimulationBlock* block) {
    const SBuildShape shape = ReadBuildShape(block);
    SMemoryManager* manager = shape.memoryManager;
    if (!manager) return;
    const u32 nodes = shape.nodes;
    std::vector<SSynapse> ordered;
    for (u32 d = 0; d < nodes; ++d) {
        const u64 used = manager->nodes[d].synapsesUsed;
        if (used == 0) continue;
        SSynapse* pool = reinterpret_cast<SSynapse*>(SynapsePoolBase(manager, u8(d)));
        if (!pool) continue;
        ordered.resize(used);
        u64 next = 0;
        const SNodeNeurons local = NodeNeuronsOf(block, d);
        for (u32 k = 0; k < local.count; ++k) {
            SNeuronRecord& r = local.records[k];
            if (!r.compartments) continue;
            for (u32 c = 0; c < r.compartmentCount; ++c) {
                SCompartment& comp = r.compartments[c];
                // Empty runs are passed over, as are those that would reach beyond the used part
                // of the pool or the copy. The sum is taken in 64 bits so that a large start
                // cannot wrap around and pass the test.
                if (!comp.synapseCount || comp.firstSynapse + u64(comp.synapseCount) > used || next + comp.synapseCount > used)
                    continue;
                // The runs go through a separate array because a new place can overlap a run that
                // has not been moved yet.
                memcpy(&ordered[next], pool + comp.firstSynapse, comp.synapseCount * sizeof(SSynapse));
                comp.firstSynapse = u32(next);
                next += comp.synapseCount;
            }
        }
        memcpy(pool, ordered.data(), next * sizeof(SSynapse));
    }
}

// Runs one worker until the queue has no more ranges for it. The inner scope matters: the worker's
// buffers are freed at its end, before the semaphore tells the waiting thread that this one is
// done.
void SynapseBuilderThreadProc(SBuilderThreadArgs* args) {
    SBuilderWorkerState* state = args->State;
    {
        CSynapseGrowthWorker worker(args);
        JoinWorkStealQueue(state->Queue);
        u32 range[2];
        while (TakeWorkRange(args->WorkerIndex, state->Queue, range)) {
            // A range is half open: 10 to 20 grows neurons 10 to 19 and adds 10 to the progress.
            for (u32 i = range[0]; i < range[1]; ++i) worker.Grow(i);
            std::atomic_ref<u32>(*state->Progress).fetch_add(range[1] - range[0], std::memory_order_relaxed);
        }
        // Has to come after the last Grow, which may still add unconnected synapses, and before
        // the semaphore, so that the block total is complete when this worker reports.
        worker.Finish();
    }
    if (args->DoneSemaphore) static_cast<BuilderDoneSemaphore*>(args->DoneSemaphore)->release();
}
