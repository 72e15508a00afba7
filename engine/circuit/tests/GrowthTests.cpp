// Synapse growth, compartment wiring and the threaded soma and synapse phases: whole networks
// grown from the test library on the synthetic brain, the quota tables, the listing of a slot's
// partners, and single compartments wired by hand.
#include "GrowthWorld.h"

#include "NeuroProject/NeuroProject.h"
#include "circuit/BuilderWorkers.h"
#include "circuit/SynapseGrowth.h"
#include "circuit/brainMesh.h"
#include "runtime/RandomStreams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <vector>

namespace {

// ---- Quotas --------------------------------------------------------------------------------

struct SRuleSpec {
    u32 type;  ///< kAnyTypeQuota for an any-type rule
    f32 ratio;
};

NeuronSegment Segment(const std::vector<SRuleSpec>& rules) {
    NeuronSegment segment{};
    for (const SRuleSpec& r : rules) {
        PreSynRule rule{};
        rule.wildcard = r.type == kAnyTypeQuota ? 1 : 0;
        rule.index = r.type == kAnyTypeQuota ? kNoTypeIndex : u8(r.type);
        rule.ConnRatio = r.ratio;
        segment.rules.push_back(rule);
    }
    return segment;
}

struct SQuotaCase {
    const char* name;
    std::vector<SRuleSpec> rules;
    u32 A;                                      ///< candidates to hand out
    std::vector<std::pair<u32, u32>> expected;  ///< (entry, quota); every other entry 0
    u32 sum;
};

TEST(SynapseQuotas, CandidateQuotasShareOutTheRemainder) {
    const std::vector<SQuotaCase> cases = {
        {"whole shares", {{1, 0.6f}, {2, 0.4f}}, 10, {{1, 6}, {2, 4}}, 10},
        // 2 + 2, then ceil(0.25 x 6) = 2 each, then ceil(0.25 x 2) = 1 each.
        {"remainder passes", {{1, 0.25f}, {2, 0.25f}}, 10, {{1, 5}, {2, 5}}, 10},
        // A type named twice gets both shares.
        {"repeated type", {{3, 0.3f}, {3, 0.2f}, {4, 0.5f}}, 10, {{3, 5}, {4, 5}}, 10},
        // 3 + 3, then the first rule takes the last one.
        {"any-type pool", {{1, 0.5f}, {kAnyTypeQuota, 0.5f}}, 7, {{1, 4}, {kAnyTypeQuota, 3}}, 7},
        // Nothing to share out with: the passes end at once.
        {"no positive ratio", {{1, 0.0f}, {2, -1.0f}}, 10, {}, 0},
        {"no rules", {}, 10, {}, 0},
    };
    for (const SQuotaCase& c : cases) {
        const NeuronSegment segment = Segment(c.rules);
        u32 quota[kQuotaEntries] = {};
        EXPECT_EQ(ComputeCandidateQuotas(segment, c.A, quota), c.sum) << c.name;
        u32 expected[kQuotaEntries] = {};
        for (const auto& [entry, q] : c.expected) expected[entry] = q;
        for (u32 e = 0; e < kQuotaEntries; ++e) EXPECT_EQ(quota[e], expected[e]) << c.name << ", entry " << e;
    }
}

TEST(SynapseQuotas, ABoundedRuleHandsOutAtMostItsBoundAndKeepsItsOwnShare) {
    struct SBoundCase {
        const char* name;
        f32 ratio, maxRatio;
        u32 a, quota;  ///< the requested synapses and the rule's candidate quota before the bound
        u32 bounded;   ///< its quota after the bound
        u8 marked;
    };
    const std::vector<SBoundCase> cases = {
        {"bound below the quota", 0.3f, 0.45f, 33, 40, 15, 1},  // ceil(0.45 x 33)
        {"bound above the quota", 0.3f, 0.9f, 10, 8, 8, 1},
        {"bound below the share", 0.3f, 0.1f, 33, 40, 9, 1},   // the rule's own 9 stay
        {"no bound", 0.3f, 0.0f, 33, 40, 40, 0},
    };
    for (const SBoundCase& c : cases) {
        NeuronSegment segment = Segment({{2, c.ratio}, {5, 1.0f - c.ratio}});
        segment.rules[0].MaxRatio = c.maxRatio;
        u32 quota[kQuotaEntries] = {};
        u8 bounded[kAnyTypeQuota] = {};
        quota[2] = c.quota;
        quota[5] = 100;
        EXPECT_EQ(BoundCandidateQuotas(segment, c.a, c.quota + 100, quota, bounded), c.bounded + 100) << c.name;
        EXPECT_EQ(quota[2], c.bounded) << c.name;
        EXPECT_EQ(quota[5], 100u) << c.name;
        EXPECT_EQ(bounded[2], c.marked) << c.name;
        EXPECT_EQ(bounded[5], 0) << c.name;
    }
    // An any-type rule has no entry of its own to bound.
    NeuronSegment any = Segment({{kAnyTypeQuota, 1.0f}});
    any.rules[0].MaxRatio = 0.1f;
    u32 quota[kQuotaEntries] = {};
    u8 bounded[kAnyTypeQuota] = {};
    quota[kAnyTypeQuota] = 40;
    EXPECT_EQ(BoundCandidateQuotas(any, 10, 40, quota, bounded), 40u);
    EXPECT_EQ(quota[kAnyTypeQuota], 40u);
}

TEST(SynapseQuotas, SynapseQuotasTopUpByTheTarget) {
    u32 quota[kQuotaEntries] = {};
    // 2 + 2 of 10, then ceil(0.25 x 10) = 3 each: 5 and 5.
    EXPECT_EQ(ComputeSynapseQuotas(Segment({{1, 0.25f}, {2, 0.25f}}), 10, 100, quota), 10u);
    EXPECT_EQ(quota[1], 5u);
    EXPECT_EQ(quota[2], 5u);
    // Fewer candidates than synapses: the shares of the request already pass the 4 cached.
    u32 few[kQuotaEntries] = {};
    EXPECT_EQ(ComputeSynapseQuotas(Segment({{1, 0.3f}, {2, 0.3f}}), 10, 4, few), 6u);
    EXPECT_EQ(few[1], 3u);
    EXPECT_EQ(few[2], 3u);
    // Two rules of one type and the any-type pool.
    u32 mixed[kQuotaEntries] = {};
    EXPECT_EQ(ComputeSynapseQuotas(Segment({{5, 0.3f}, {5, 0.3f}, {kAnyTypeQuota, 0.4f}}), 308, 1000, mixed), 308u);
    EXPECT_EQ(mixed[5], 92u + 92u + 1u);
    EXPECT_EQ(mixed[kAnyTypeQuota], 123u);
    u32 none[kQuotaEntries] = {};
    EXPECT_EQ(ComputeSynapseQuotas(Segment({{1, 0.0f}}), 10, 100, none), 0u);
}

TEST(SynapseQuotas, AcceptedExcessRaisesTheSynapseQuotas) {
    SSlotQuotas q{};
    q.SynapseQuota[1] = 2;
    q.SynapseQuota[2] = 2;
    q.SynapseQuotaSum = 4;
    q.Accepted[1] = 5;  // 3 more than its quota
    q.Accepted[2] = 1;
    q.Accepted[kAnyTypeQuota] = 4;
    TopUpSynapseQuotas(&q, 9);
    EXPECT_EQ(q.SynapseQuota[1], 5u);
    EXPECT_EQ(q.SynapseQuota[2], 2u);
    EXPECT_EQ(q.SynapseQuota[kAnyTypeQuota], 2u);  // only what is left of the 9
    EXPECT_EQ(q.SynapseQuotaSum, 9u);
}

TEST(SynapseQuotas, ACandidateTakesItsOwnQuotaFirstThenTheAnyTypePool) {
    u32 quota[kQuotaEntries] = {}, used[kQuotaEntries] = {};
    quota[3] = 1;
    quota[kAnyTypeQuota] = 1;
    EXPECT_EQ(QuotaEntryWithRoom(3, quota, used), 3u);
    used[3] = 1;
    EXPECT_EQ(QuotaEntryWithRoom(3, quota, used), kAnyTypeQuota);
    EXPECT_EQ(QuotaEntryWithRoom(7, quota, used), kAnyTypeQuota);  // a type without a rule of its own
    used[kAnyTypeQuota] = 1;
    EXPECT_EQ(QuotaEntryWithRoom(7, quota, used), kQuotaEntries);
    EXPECT_EQ(QuotaEntryWithRoom(3, quota, used), kQuotaEntries);
}

// ---- Listing a slot ------------------------------------------------------------------------

TEST(SlotPartners, AListNeverHoldsMoreThanItsRoom) {
    // More candidates than a list holds, and a request beyond it: the list stops at its room and
    // the guard entries after it stay untouched.
    const u32 m = kPartnerListCapacity + 900;
    std::vector<SGrowthCandidate> candidates(m);
    std::vector<u32> cache(m);
    for (u32 i = 0; i < m; ++i) {
        candidates[i] = SGrowthCandidate{i + 1, i, f32(i), SSynapseCandidate{0, f32(i), 0.0f}};
        cache[i] = i + 1;
    }
    std::vector<SLayerPartner> list(kPartnerListCapacity + 16, SLayerPartner{0xABCDu, -1.0f});
    EXPECT_EQ(ListSlotPartners(candidates.data(), m, 10000, cache.data(), list.data()), kPartnerListCapacity);
    for (u32 i = kPartnerListCapacity; i < list.size(); ++i) EXPECT_EQ(list[i].Neuron, 0xABCDu);
    EXPECT_EQ(list[0].Neuron, 1u);
    EXPECT_EQ(list[kPartnerListCapacity - 1].Neuron, kPartnerListCapacity);
    EXPECT_EQ(cache[0], kUsedMark);
    EXPECT_EQ(cache[kPartnerListCapacity], kPartnerListCapacity + 1);  // not listed, not used
}

TEST(SlotPartners, UsedCandidatesAndCacheSlotsAreSkipped) {
    std::vector<SGrowthCandidate> candidates = {
        {10, 0, 1, {0, 1, 0}}, {11, 1, 2, {0, 2, 0}}, {12, 2, 3, {0, 3, 0}}, {13, 3, 4, {0, 4, 0}}};
    std::vector<u32> cache = {10, kUsedMark, 12, 13};  // another slot took cache slot 1
    candidates[2].Neuron = kUsedMark;                    // already listed
    std::vector<SLayerPartner> list(4);
    EXPECT_EQ(ListSlotPartners(candidates.data(), 4, 3, cache.data(), list.data()), 2u);
    EXPECT_EQ(list[0].Neuron, 10u);
    EXPECT_EQ(list[1].Neuron, 13u);
    EXPECT_EQ(list[1].WeightedDistance, 4.0f);
}

TEST(SlotPartners, TheBudgetKeepsEveryNeuronWithinItsMostCompartments) {
    SCompartmentBudget budget;
    budget.PerCompartment = 40;
    u32 kept = 32;
    EXPECT_EQ(budget.Room(&kept), 255u * 40u - 32u);
    budget.Take(250 * 40 + 1);  // 251 compartments
    kept = 32;
    EXPECT_EQ(budget.Room(&kept), 4u * 40u - 32u);
    budget.Take(160);
    kept = 4;
    EXPECT_EQ(budget.Room(&kept), 0u);
    EXPECT_EQ(kept, 0u);  // not even the places fit
    budget.Take(5);
    EXPECT_EQ(budget.Left, 0u);
}

// ---- Whole networks ------------------------------------------------------------------------

TEST_F(CGrowthTest, GrownNetworkKeepsItsInvariantsOnTwoNodes) {
    logThreshold = 0;
    Grow(6000, 4, 2);
    const SGrownCounts counts = CheckGrownNetwork();
    EXPECT_GT(counts.fromNeurons, 6000u);
    EXPECT_EQ(counts.fromRetina, 0u);
    EXPECT_GT(counts.compartments, 6000u);
    // Shortfalls are warnings at level 0, never errors: one warning for each short compartment.
    EXPECT_EQ(log.find("ERROR"), std::string::npos);
    EXPECT_EQ(Logged("--> Unable to meet target synaptic allocation"), counts.unconnected > 0) << counts.unconnected;
    EXPECT_TRUE(Logged("Growing neural connections..."));
    EXPECT_TRUE(Logged("Completed 6000 of 6000 neurons (100.0 %)\n"));
    EXPECT_TRUE(Logged("Thalamocortical system successfully generated in"));
}

TEST_F(CGrowthTest, SomaPhaseReportsAsWorkersEndAndBothPhasesEndTheirProgress) {
    Grow(1500, 3);
    CheckGrownNetwork();
    const size_t somae = log.find("Creating neuron somae...");
    const size_t growing = log.find("Growing neural connections...");
    ASSERT_NE(somae, std::string::npos);
    ASSERT_NE(growing, std::string::npos);
    const std::string somaPhase = log.substr(somae, growing - somae);
    size_t lines = 0;
    for (size_t at = somaPhase.find("Completed "); at != std::string::npos; at = somaPhase.find("Completed ", at + 1)) ++lines;
    // A report as each worker ends; not a terminal (the log is captured), so whole lines, and
    // only where a report passes the next tenth: at most one a worker, the last at 100 %.
    EXPECT_GE(lines, 1u) << somaPhase;
    EXPECT_LE(lines, 3u) << somaPhase;
    EXPECT_NE(somaPhase.find("Completed 1500 of 1500 neurons (100.0 %)\n"), std::string::npos);
    EXPECT_EQ(somaPhase.find('\r'), std::string::npos) << somaPhase;
    // Each phase closes its progress with an empty line.
    EXPECT_NE(somaPhase.find("(100.0 %)\n[2001020304056] \n"), std::string::npos) << somaPhase;
    EXPECT_NE(log.find("neurons (100.0 %)\n[2001020304056] \n", growing), std::string::npos);
}

TEST_F(CGrowthTest, OneWorkerWithItsDistancesCommittedUpFront) {
    growthSwitches.preallocateCandidateDistances = 1;
    Grow(1200, 1);
    growthSwitches.preallocateCandidateDistances = 0;
    const SGrownCounts counts = CheckGrownNetwork();
    EXPECT_GT(counts.fromNeurons, 0u);
    EXPECT_TRUE(Logged("Completed 1200 of 1200 neurons (100.0 %)\n"));
}

TEST_F(CGrowthTest, TheWalkThatEndsAtTheFarthestReachGrowsWhatTheWholeWalkGrows) {
    // The walk stops where no type that may still be taken can reach; walking all of the cache
    // must give the same partners. (This world's caches are too small for the distance bands:
    // those only change the order of candidates at equal distances.)
    // The same network each time: one worker and a fixed sequence in place of the system's source.
    const auto grow = [&](u8 whole) {
        u32 start = 1;
        SetInitialStateSource(CountingInitialStateSource, &start);
        growthSwitches.walkWholeCache = whole;
        Grow(2500, 1);
        growthSwitches.walkWholeCache = 0;
        SetInitialStateSource(nullptr, nullptr);
        CheckGrownNetwork();
        std::vector<std::vector<u32>> sources;
        for (u32 n = 0; n < block->NumNeurons; ++n) {
            const SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
            std::vector<u32> list;
            for (u32 k = 0; k < r.compartmentCount; ++k) {
                const SCompartment& c = r.compartments[k];
                list.push_back(0xFFFFFFFFu - k);
                const SSynapse* syn = c.synapseCount ? Synapses(n, c) : nullptr;
                for (u32 i = 0; i < c.synapseCount; ++i)
                    list.push_back(SourceKind(syn[i]) == SourceNetworkNeuron ? SourceNeuron(syn[i]) : 0xFFFFFF00u);
            }
            sources.push_back(std::move(list));
        }
        return sources;
    };
    const auto banded = grow(0);
    const auto whole = grow(1);
    ASSERT_EQ(banded.size(), whole.size());
    u64 synapses = 0;
    u32 differ = 0;
    for (size_t n = 0; n < banded.size(); ++n) {
        synapses += banded[n].size();
        if (banded[n] != whole[n] && ++differ <= 5) ADD_FAILURE() << "neuron " << n << " grows other partners";
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(synapses, 10000u);
}

TEST_F(CGrowthTest, AFixedSequenceGivesTheSameNetworkAndLeavesTheSameNextDrawAtEveryWorkerCount) {
    // Under a fixed sequence the build takes as many values from it with one worker as with four,
    // so that what is drawn after it (the compute threads' release start value) and the spikes
    // do not depend on the worker count; and the network is the same.
    const auto grow = [&](u32 workers, u64* next) {
        u32 start = 1;
        SetInitialStateSource(CountingInitialStateSource, &start);
        Grow(2500, workers);
        *next = DrawStartValue();
        SetInitialStateSource(nullptr, nullptr);
        CheckGrownNetwork();
        std::vector<u32> sources;
        for (u32 n = 0; n < block->NumNeurons; ++n) {
            const SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
            for (u32 k = 0; k < r.compartmentCount; ++k) {
                const SCompartment& c = r.compartments[k];
                sources.push_back(0xFFFFFFFFu - k);
                const SSynapse* syn = c.synapseCount ? Synapses(n, c) : nullptr;
                for (u32 i = 0; i < c.synapseCount; ++i) sources.push_back(syn[i].source);
            }
        }
        return sources;
    };
    u64 nextOne = 0, nextFour = 0;
    const std::vector<u32> one = grow(1, &nextOne);
    const std::vector<u32> four = grow(4, &nextFour);
    EXPECT_EQ(nextOne, nextFour);
    EXPECT_GT(one.size(), 10000u);
    EXPECT_TRUE(one == four) << "the network grown on four workers differs from the one grown on one";
}

TEST_F(CGrowthTest, ALoneNeuronHasNoPartnersAndOnlyItsSoma) {
    Grow(1, 1);
    const SGrownCounts counts = CheckGrownNetwork();
    EXPECT_EQ(Record(0).compartmentCount, 1);
    EXPECT_EQ(counts.synapses, 0u);
    EXPECT_EQ(Record(0).axonTerminalCount, 0u);
}

TEST_F(CGrowthTest, SingleCompartmentNeuronsKeepAtMostTheirSynapsesPerCompartment) {
    block->ForceSingleCompartmentNeurons = 1;
    block->SynsPerCompMax = 2;
    Grow(3000, 4);
    const SGrownCounts counts = CheckGrownNetwork();
    u32 full = 0;
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        const SNeuronRecord& r = Record(n);
        ASSERT_EQ(r.compartmentCount, 1) << n;
        EXPECT_LE(r.compartments[0].synapseCount, 2);
        full += r.compartments[0].synapseCount == 2;
    }
    EXPECT_GT(full, 100u);
    EXPECT_GT(counts.fromNeurons, 0u);
}

TEST_F(CGrowthTest, APoolThatGrowsWhileEightWorkersFillItKeepsEverySynapse) {
    // Reservations far below what the workers store: every node's pool moves again and again
    // while the others go on writing theirs.
    std::vector<u32> slots;
    for (SNeuron* type : world->project.neuronTypes) slots.push_back(type->synapseSlots), type->synapseSlots = 1;
    logThreshold = 0;
    poolUnit = 4096;
    Grow(6000, 8, 2);
    logThreshold = 1;
    for (size_t t = 0; t < slots.size(); ++t) world->project.neuronTypes[t]->synapseSlots = slots[t];
    size_t moves = 0;
    for (size_t at = log.find("Reallocation Required"); at != std::string::npos; at = log.find("Reallocation Required", at + 1))
        ++moves;
    EXPECT_GE(moves, 4u);
    const SGrownCounts counts = CheckGrownNetwork();
    EXPECT_GT(counts.pooled, 3u * 6000u);
    EXPECT_TRUE(Logged("exceeded 3600 reserved synapses!")) << log;
}

TEST_F(CGrowthTest, TheLayerGeometryRunsDownTheCortexToTheWhiteMatter) {
    Grow(2000, 2);
    SBuilderWorkerState state{};
    SBuilderThreadArgs args{};
    args.Block = block;
    args.State = &state;
    CSynapseGrowthWorker worker(&args);
    u32 cortical = 0, subcortical = 0;
    for (u32 n = 0; n < block->NumNeurons && (cortical < 20 || subcortical < 5); ++n) {
        const bool cortex = BrainGeometry.NeuronTriangle[n] < BrainGeometry.CorticalTriangleCount;
        if (cortex ? cortical >= 20 : subcortical >= 5) continue;
        worker.Grow(n);
        const SVertex4& p = BrainGeometry.NeuronSurfacePoint[n];
        const SVertex4& normal = BrainGeometry.Placement[n].Normal;
        // Depth below the surface point along the normal.
        const auto depth = [&](const f32* q) {
            return (p.x - q[0]) * normal.x + (p.y - q[1]) * normal.y + (p.z - q[2]) * normal.z;
        };
        if (cortex) {
            ++cortical;
            EXPECT_NEAR(depth(worker.Top[0]), 0.0f, 1e-4f) << n;
            for (u32 k = 0; k < 6; ++k) {
                EXPECT_LT(depth(worker.Top[k]), depth(worker.Bottom[k])) << n << " slot " << k;
                if (k) {
                    EXPECT_NEAR(depth(worker.Top[k]), depth(worker.Bottom[k - 1]), 1e-4f) << n << " slot " << k;
                }
            }
            // Slot 6 of a cortical cell: the white matter right under its cortex.
            for (u32 a = 0; a < 3; ++a) {
                EXPECT_EQ(worker.Top[6][a], worker.Bottom[5][a]);
                EXPECT_EQ(worker.Bottom[6][a], worker.Bottom[5][a]);
            }
        } else {
            ++subcortical;
            EXPECT_NEAR(depth(worker.Top[6]), 0.0f, 1e-5f) << n;
            EXPECT_NEAR(depth(worker.Bottom[6]), 0.0005f, 1e-5f) << n;
            for (u32 a = 0; a < 3; ++a) EXPECT_EQ(worker.Top[0][a], 0.0f);
        }
    }
    EXPECT_EQ(cortical, 20u);
    EXPECT_EQ(subcortical, 5u);
    worker.Finish();
}

/// Finds the index of the project's neuron type named `name`.
u8 TypeNamed(const CNeuroProject& project, const char* name) {
    for (u32 t = 0; t < project.neuronTypes.size(); ++t)
        if (project.neuronTypes[t]->name == name) return u8(t);
    return 255;
}

TEST_F(CGrowthTest, AnAnyTypeRuleDrawsFromEveryTypeAndARepeatedTypeStillGrows) {
    CNeuroProject& project = world->project;
    const u8 stellate = TypeNamed(project, "L4SpinyStellate");
    const u8 basket = TypeNamed(project, "L23Basket");
    ASSERT_NE(stellate, 255);
    ASSERT_NE(basket, 255);
    NeuronSegment& stellateSegment = project.neuronTypes[stellate]->segments[0];
    NeuronSegment& basketSegment = project.neuronTypes[basket]->segments.back();
    const std::vector<PreSynRule> stellateRules = stellateSegment.rules, basketRules = basketSegment.rules;
    // The stellate cells take partners of any type; the basket cells name one type twice.
    PreSynRule any = stellateRules[0];
    any.wildcard = 1;
    any.index = kNoTypeIndex;
    any.ConnRatio = 1.0f;
    stellateSegment.rules = {any};
    PreSynRule twice = basketRules[0];
    twice.ConnRatio = 0.3f;
    basketSegment.rules = {twice, twice, basketRules.back()};

    Grow(6000, 4);
    stellateSegment.rules = stellateRules;
    basketSegment.rules = basketRules;
    CheckGrownNetwork();

    std::set<u8> stellateSources;
    u64 basketSynapses = 0;
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        const SNeuronRecord& r = Record(n);
        for (u32 k = 0; k < r.compartmentCount; ++k) {
            const SCompartment& c = r.compartments[k];
            const SSynapse* s = c.synapseCount ? Synapses(n, c) : nullptr;
            for (u32 i = 0; i < c.synapseCount; ++i) {
                if (SourceKind(s[i]) != SourceNetworkNeuron) continue;
                if (r.typeIndex == stellate) stellateSources.insert(Record(SourceNeuron(s[i])).typeIndex);
                if (r.typeIndex == basket) ++basketSynapses;
            }
        }
    }
    EXPECT_GE(stellateSources.size(), 3u);
    EXPECT_GT(basketSynapses, 0u);
}

TEST_F(CGrowthTest, NoCellTakesMoreOfABoundedSourceThanItsBound) {
    // Unbounded, the nearest source of a slot may fill up to four times its share of the list;
    // with every rule bounded at its own share no cell's slot holds more of a type than that.
    // The same network each time: one worker and a fixed sequence in place of the system's source.
    CNeuroProject& project = world->project;
    const auto grow = [&](bool bound) {
        std::vector<std::vector<NeuronSegment>> kept;
        for (SNeuron* type : project.neuronTypes) {
            kept.push_back(type->segments);
            if (bound)
                for (NeuronSegment& s : type->segments)
                    for (PreSynRule& rule : s.rules) rule.MaxRatio = rule.ConnRatio;
        }
        u32 start = 1;
        SetInitialStateSource(CountingInitialStateSource, &start);
        Grow(4000, 1);
        SetInitialStateSource(nullptr, nullptr);
        for (size_t t = 0; t < kept.size(); ++t) project.neuronTypes[t]->segments = kept[t];
        CheckGrownNetwork();
        // The most synapses of one source type any cell's slot took beyond its rule's bound.
        u32 over = 0, bounded = 0;
        u64 synapses = 0;
        for (u32 n = 0; n < block->NumNeurons; ++n) {
            const SNeuronRecord& r = Record(n);
            const SNeuron* type = project.neuronTypes[r.typeIndex];
            std::map<std::pair<u8, u8>, u32> made;  // (slot, source type) -> synapses
            for (u32 k = 0; k < r.compartmentCount; ++k) {
                const SCompartment& c = r.compartments[k];
                const SSynapse* s = c.synapseCount ? Synapses(n, c) : nullptr;
                for (u32 i = 0; i < c.synapseCount; ++i)
                    if (SourceKind(s[i]) == SourceNetworkNeuron) ++made[{c.layer, Record(SourceNeuron(s[i])).typeIndex}];
            }
            for (const auto& [key, count] : made) {
                synapses += count;
                const auto& [slot, from] = key;
                if (slot >= kGrowthSlots || type->segmentBySlot[slot] >= type->segments.size()) continue;
                const NeuronSegment& segment = type->segments[type->segmentBySlot[slot]];
                for (const PreSynRule& rule : segment.rules) {
                    if (rule.wildcard || rule.index != from) continue;
                    const u32 bound = u32(std::ceil(rule.ConnRatio * f32(segment.synapseCount)));
                    ++bounded;
                    if (count > bound) over = std::max(over, count - bound);
                }
            }
        }
        EXPECT_GT(bounded, 1000u);
        EXPECT_GT(synapses, 10000u);
        return over;
    };
    EXPECT_GT(grow(false), 0u);
    EXPECT_EQ(grow(true), 0u);
}

// ---- Wiring by hand ------------------------------------------------------------------------

/// A retina of `width` x `height` cells per polarity whose target records count what is wired.
class CCountingRetina final : public IRetinaInterface {
public:
    CCountingRetina(u32 width, u32 height) : width_(width), height_(height), records_(2 * width * height) {}
    RgcTargetRecord* GetCellTargets(uint8_t, uint8_t polarity, uint32_t x, uint32_t y, uint32_t* cell) override {
        *cell = (polarity ? width_ * height_ : 0) + y * width_ + x;
        return &records_.at(*cell);
    }
    void GetRetinaSize(uint32_t* w, uint32_t* h) override { *w = width_, *h = height_; }
    void AllocateCellTargets() override {}
    RgcTargetRecord* GetCellTargetsByIndex(uint8_t, uint32_t cell) override { return &records_.at(cell); }
    RgcTargetRecord* GetCellTargetTable() override { return records_.data(); }
    uint32_t GetCellCount() override { return u32(records_.size()); }
    void SetSpikeCallback(SubmitRetinaSpikesCallback, void*) override {}
    void SetVolumeTextureCallbacks(SetVolumeTextureCallback, UpdateVolumeTextureCallback, void*) override {}
    void SetBarrierCallbacks(LockTokenSize, RegisterWorkerThreadForBarrier, ArriveAtBarrier, void*) override {}
    void Stop() override {}
    RetinaThreadHandle GetCaptureThread() override { return nullptr; }
    void Start() override {}
    void GetDisplayImage(float**, uint32_t*, uint32_t*) override {}
    void SetBarrierLeaveCallback(LeaveBarrier) override {}
    u32 Count(u32 cell) const { return records_.at(cell).count; }

private:
    u32 width_, height_;
    std::vector<RgcTargetRecord> records_;
};

class WiringTest : public CGrowthTest {
protected:
    void SetUp() override {
        CGrowthTest::SetUp();
        if (HasFatalFailure()) return;
        Grow(1500, 2);
        for (u32 n = 0; n < block->NumNeurons; ++n) {
            const u8 type = Record(n).typeIndex;
            const u8 base = NeuronTypeTables.typeBase[type];
            const u8 category = NeuronTypeTables.typeCategory[type];
            byCategory[category].push_back(n);
            (void)base;
        }
        for (auto& [category, neurons] : byCategory) ASSERT_GE(neurons.size(), 8u) << int(category);
        for (u32 e = 0; e < kQuotaEntries; ++e) quotas.SynapseQuota[e] = 1000, caps[e] = 1000;
        state = SBuilderWorkerState{};
    }
    void TearDown() override {
        block->RetinalInput = 0;
        for (i32*& list : block->lgnSideRelays) list = nullptr;
        for (u32& c : block->lgnRelayCounts) c = 0;
        block->retinaPopulationTotal[0] = block->retinaPopulationTotal[1] = 0;
        CGrowthTest::TearDown();
    }
    /// Wires compartment 0 of `neuron` from `partners` with `planned` synapses.
    u32 Wire(u32 neuron, std::vector<u32> partners, u32 planned, f32 inhibitoryTarget, u8 v1 = 0, u8 relay = 0,
             u8 on = 0, u32 partnerCount = 0xFFFFFFFFu) {
        list.clear();
        for (u32 p : partners) list.push_back(SLayerPartner{p, 0.0f});
        out.assign(planned + 4, SSynapse{7, 7, 7});
        cursor = 0;
        compartment = SCompartment{};
        const SNeuronRecord* record = NeuronRecordFromIndex(block, neuron);
        const SGrowthInputs inputs = GrowthInputsOf(*block);
        const SWiringContext w{block,
                               &state,
                               &quotas,
                               caps,
                               1,
                               inhibitoryTarget,
                               balance,
                               list.data(),
                               u32(list.size()),
                               partnerCount == 0xFFFFFFFFu ? u32(list.size()) : partnerCount,
                               &cursor,
                               neuron,
                               record,
                               NeuronTypeTables.typeBase[record->typeIndex],
                               NeuronHemisphere(block, neuron),
                               out.data(),
                               retina,
                               ProjectOf(block),
                               &inputs};
        return WireCompartmentSynapses(w, compartment, 0, planned, 1, v1, relay, on);
    }
    bool ExcitesPost(u32 source, u32 post) {
        return NeuronTypeTables.baseExcitation[NeuronTypeTables.typeBase[Record(source).typeIndex]]
                                              [NeuronTypeTables.typeBase[Record(post).typeIndex]] == 1;
    }

    std::map<u8, std::vector<u32>> byCategory;
    IRetinaInterface* retina = nullptr;  ///< the retina the wiring is handed
    SSlotQuotas quotas{};
    u32 caps[kQuotaEntries]{};
    f32 balance[2]{};
    std::vector<SLayerPartner> list;
    std::vector<SSynapse> out;
    u32 cursor = 0;
    SCompartment compartment{};
    SBuilderWorkerState state{};
};

TEST_F(WiringTest, TheFirstPassKeepsTheInhibitoryShareBetweenItsTargetAndOneAndAHalfTimesIt) {
    const u32 post = byCategory[CategoryCorticalPyramidal][0];
    const std::vector<u32>& pyramidal = byCategory[CategoryCorticalPyramidal];
    const std::vector<u32>& baskets = byCategory[CategoryCorticalBasket];
    const u32 e1 = pyramidal[1], e2 = pyramidal[2], e3 = pyramidal[3], e4 = pyramidal[4];
    const u32 i1 = baskets[0], i2 = baskets[1];
    ASSERT_TRUE(ExcitesPost(e1, post));
    ASSERT_FALSE(ExcitesPost(i1, post));
    const u32 terminalsBefore = Record(i1).axonTerminalCount;
    // E1 first; then the share 0 is below 0.25: I1; then 1/2 lets E2 in, 1/3 still E3.
    EXPECT_EQ(Wire(post, {e1, e2, e3, e4, i1, i2}, 4, 0.25f), 4u);
    const std::vector<u32> expected = {e1, i1, e2, e3};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i].source, expected[i]) << i;
        EXPECT_EQ(out[i].target, MakeSynapseTarget(post, 0));
        EXPECT_EQ(out[i].lastArrival, 0u);
    }
    EXPECT_EQ(out[4].source, 7u);  // nothing beyond the planned count
    EXPECT_EQ(compartment.synapseCount, 4);
    EXPECT_EQ(compartment.excitatorySynapseCount, 3);
    EXPECT_EQ(balance[0], 3.0f);
    EXPECT_EQ(balance[1], 1.0f);
    EXPECT_EQ(Record(i1).axonTerminalCount, terminalsBefore + 1);
    EXPECT_EQ(list[0].Neuron, kUsedMark);
    EXPECT_EQ(list[4].Neuron, kUsedMark);
    EXPECT_EQ(list[3].Neuron, e4);
    EXPECT_EQ(cursor, 3u);
}

TEST_F(WiringTest, AShortfallIsFilledWithUnconnectedSynapsesAndOneWarning) {
    const u32 post = byCategory[CategoryCorticalPyramidal][0];
    const u32 a = byCategory[CategoryCorticalPyramidal][1], b = byCategory[CategoryCorticalPyramidal][2];
    logThreshold = 0;
    log.clear();
    EXPECT_EQ(Wire(post, {a, b}, 5, 0.2f), 5u);
    EXPECT_EQ(compartment.synapseCount, 5);
    for (u32 i = 2; i < 5; ++i) EXPECT_EQ(SourceKind(out[i]), 0xFF) << i;
    EXPECT_EQ(state.UnconnectedSynapses, 3u);
    EXPECT_TRUE(Logged("WARNING:  Neuron " + std::to_string(post) + ", Compartment 0x")) << log;
    EXPECT_TRUE(Logged("--> Unable to meet target synaptic allocation (3 synapses missing of 5 requested)")) << log;
    EXPECT_EQ(LineCount(), 1u) << log;
    // Not an error: the default log threshold does not show it.
    logThreshold = 1;
    log.clear();
    Wire(post, {}, 2, 0.2f);
    EXPECT_TRUE(log.empty()) << log;
}

TEST_F(WiringTest, TheQuotasHoldInTheFirstPassAndTheSecondPassFillsUp) {
    const u32 post = byCategory[CategoryCorticalPyramidal][0];
    const u8 type = Record(byCategory[CategoryCorticalPyramidal][1]).typeIndex;
    std::vector<u32> pyramidal = {post};
    for (u32 n : byCategory[CategoryCorticalPyramidal])
        if (n != post && Record(n).typeIndex == type) pyramidal.push_back(n);
    ASSERT_GE(pyramidal.size(), 4u);
    quotas.SynapseQuota[type] = 1;
    quotas.SynapseQuota[kAnyTypeQuota] = 1;
    caps[type] = 1;
    caps[kAnyTypeQuota] = 1;
    // Pass 1 takes one on the type's own quota and one on the any-type pool; with only those two
    // the compartment stays short.
    EXPECT_EQ(Wire(post, {pyramidal[1], pyramidal[2], pyramidal[3]}, 3, 0.0f), 3u);
    EXPECT_EQ(quotas.Made[type], 2u);  // the third came in the second pass, on the type
    EXPECT_EQ(quotas.Made[kAnyTypeQuota], 1u);
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(out[i].source, pyramidal[1 + i]);
}

TEST_F(WiringTest, AV1InputCellTakesTheSixteenNearestRelayCellsOfEachPolarity) {
    block->RetinalInput = 1;
    const u32 post = byCategory[CategoryCorticalPyramidal][0];
    const u8 side = NeuronHemisphere(block, post);
    f32 u, v;
    GetV1VisualFieldPos(block, &Record(post), &u, &v);
    // Forty stand-in relay cells on the map around the cell's visual-field position, twenty of
    // each polarity, the nearest ones mixed into the lists' middles.
    std::vector<i32> on, off;
    const std::vector<u32>& pool = byCategory[CategoryCorticalSpinyStellate];
    const std::vector<u32>& more = byCategory[CategoryCorticalBasket];
    std::vector<u32> stand;
    for (u32 n : pool) stand.push_back(n);
    for (u32 n : more) stand.push_back(n);
    ASSERT_GE(stand.size(), 40u);
    std::vector<std::pair<f32, u32>> onByDistance, offByDistance;
    for (u32 i = 0; i < 40; ++i) {
        const u32 n = stand[i];
        SNeuronPlacement& p = BrainGeometry.Placement[n];
        const bool isOn = i % 2 == 0;
        p.MapKind = isOn ? kMapKindRelayOn : kMapKindRelayOff;
        const f32 d = 0.001f * f32((i * 7) % 40 + 1);
        p.MapU = u + d;
        p.MapV = v;
        (isOn ? on : off).push_back(i32(n));
        (isOn ? onByDistance : offByDistance).emplace_back(d * d, n);
    }
    block->lgnSideRelays[side ? RelaysRightOn : RelaysLeftOn] = on.data();
    block->lgnSideRelays[side ? RelaysRightOff : RelaysLeftOff] = off.data();
    block->lgnRelayCounts[side ? RelaysRightOn : RelaysLeftOn] = 20;
    block->lgnRelayCounts[side ? RelaysRightOff : RelaysLeftOff] = 20;
    block->retinaPopulationTotal[0] = 40;
    std::vector<u8> taken(40);
    std::vector<f32> distances(40);
    state.LgnTaken = taken.data();
    state.LgnMapDistances = distances.data();

    const u32 relay = byCategory[CategoryThalamicRelay][0];
    const u32 excitatory = byCategory[CategoryCorticalPyramidal][1];
    const u32 inhibitory = byCategory[CategoryCorticalBasket][30];
    ASSERT_TRUE(ExcitesPost(excitatory, post));
    EXPECT_EQ(Wire(post, {relay, excitatory, inhibitory}, 40, 0.2f, 1), 40u);
    std::sort(onByDistance.begin(), onByDistance.end());
    std::sort(offByDistance.begin(), offByDistance.end());
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(out[i].source, onByDistance[i].second) << i;
        EXPECT_EQ(out[16 + i].source, offByDistance[i].second) << i;
    }
    // Then no relay cell, and in the first pass no excitatory partner; the second pass takes it.
    EXPECT_EQ(out[32].source, inhibitory);
    EXPECT_EQ(out[33].source, excitatory);
    for (u32 i = 34; i < 40; ++i) EXPECT_EQ(SourceKind(out[i]), 0xFF) << i;
    EXPECT_EQ(balance[0], 33.0f);
    EXPECT_EQ(balance[1], 1.0f);
    EXPECT_EQ(list[0].Neuron, relay);

    // Lists that claim more cells than the sensory pool holds are read only as far as the pool's
    // taken flags and distances reach (here 10 of 20 each).
    block->retinaPopulationTotal[0] = 10;
    std::vector<u8> fewTaken(10);
    std::vector<f32> fewDistances(10);
    state.LgnTaken = fewTaken.data();
    state.LgnMapDistances = fewDistances.data();
    balance[0] = balance[1] = 0;
    EXPECT_EQ(Wire(post, {inhibitory}, 40, 0.2f, 1), 40u);
    std::set<u32> firstTen(on.begin(), on.begin() + 10);
    firstTen.insert(off.begin(), off.begin() + 10);
    for (u32 i = 0; i < 20; ++i) EXPECT_EQ(firstTen.count(out[i].source), 1u) << i;
    EXPECT_EQ(out[20].source, inhibitory);

    // Without relay cells only the first excitatory partner comes in the first pass.
    for (u32& c : block->lgnRelayCounts) c = 0;
    balance[0] = balance[1] = 0;
    const u32 e2 = byCategory[CategoryCorticalPyramidal][2];
    EXPECT_EQ(Wire(post, {excitatory, e2, inhibitory}, 3, 0.2f, 1), 3u);
    EXPECT_EQ(out[0].source, excitatory);
    EXPECT_EQ(out[1].source, inhibitory);
    EXPECT_EQ(out[2].source, e2);

    // An empty list: no direct inputs either.
    for (u32 k : {0u, 1u, 2u, 3u}) block->lgnRelayCounts[k] = 20;
    EXPECT_EQ(Wire(post, {}, 3, 0.2f, 1, 0, 0, 0), 3u);
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(SourceKind(out[i]), 0xFF);
}

TEST_F(WiringTest, AnLgnRelayCellTakesTheRetinaCellsUnderItsMapPositionWithinTheGrid) {
    CCountingRetina counting(4, 3);
    retina = &counting;
    const u32 post = byCategory[CategoryThalamicRelay][0];
    SNeuronPlacement& p = BrainGeometry.Placement[post];
    struct SCase {
        f32 u, v;
        u32 x, y, inputs;
    };
    // Cells (x, y), (x, y + 1), (x + 1, y), (x + 1, y + 1), each inside the 4 x 3 grid.
    for (const SCase& c : {SCase{0.3f, 0.4f, 1, 1, 4}, SCase{0.99f, 0.1f, 3, 0, 2}, SCase{0.1f, 1.0f, 0, 2, 2},
                           SCase{1.0f, 1.0f, 3, 2, 1}}) {
        p.MapU = c.u;
        p.MapV = c.v;
        balance[0] = balance[1] = 0;
        for (u8 on : {u8(0), u8(1)}) {
            const u32 before = counting.Count((on ? 12 : 0) + c.y * 4 + c.x);
            EXPECT_EQ(Wire(post, {byCategory[CategoryThalamicReticular][0]}, 6, 0.3f, 0, 1, on), 6u);
            u32 inputs = 0;
            for (u32 i = 0; i < 6; ++i) inputs += SourceKind(out[i]) == SourceExternalExcitatory;
            EXPECT_EQ(inputs, c.inputs) << c.u << ", " << c.v;
            EXPECT_EQ(out[0].source, MakeSynapseSource((on ? 12 : 0) + c.y * 4 + c.x, SourceExternalExcitatory));
            EXPECT_EQ(counting.Count((on ? 12 : 0) + c.y * 4 + c.x), before + 1);
            if (c.inputs == 4) {
                EXPECT_EQ(out[3].source, MakeSynapseSource((on ? 12 : 0) + (c.y + 1) * 4 + c.x + 1, 0xFD));
            }
            EXPECT_EQ(compartment.excitatorySynapseCount, c.inputs);
        }
    }
}

}  // namespace
