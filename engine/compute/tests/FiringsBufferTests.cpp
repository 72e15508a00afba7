// The spike delay buffers: sizing, the step a pushed synapse is delivered in (same step, later
// steps, across the ring's wrap and across nodes), delivery split into shares of a node's synapse
// indices (every event once), growth of a slot list, and the sort.
#include "FatalRecorder.h"
#include "testsupport/compute/KernelNetwork.h"
#include "compute/EngineWords.h"
#include "runtime/ProcessSetup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Synapse kinetics of the delivery tests: U 0.5, facilitation 50 ms, recovery 100 ms, all of
// the release onto the fast conductance.
const SSynapseKinetics kAllFastKinetics{0.5f, 50.0f, 100.0f, 1.0f, 1.0f};

/// The fast conductance that `arrivals` arrivals in step `step` add through a synapse of weight
/// `w` (kAllFastKinetics, 1 ms steps) that has had none before: the first finds full resources,
/// the next ones in the same step what the one before left.
double SameStepArrivalsAmpa(u64 step, double w, int arrivals) {
    const double U = 0.5;
    double x = 1.0, u = 1.0, g = 0.0;
    for (int k = 0; k < arrivals; ++k) {
        const double elapsed = k == 0 ? double(step + 1) : 0.0;
        const double xr = 1.0 - (1.0 - x) * std::exp(-elapsed / 100.0);
        const double ud = U - (U - u) * std::exp(-elapsed / 50.0);
        x = xr - xr * ud;
        u = ud + U * (1.0 - ud);
        g += x * w * u;
    }
    return g;
}

TEST(FiringsBufferSizing, RingLengthAndListSizes) {
    struct Case {
        u64 terminals;
        u16 ringLength;
        u32 workers;
        u64 slots, reserve, granule;
    } cases[] = {
        {0, 21, 16, 23, 1024, 1024},               // small networks: a page per list
        {21 * 16 * 10000, 21, 16, 23, 40000, 7500}, // per = 10,000 terminals per slot and thread
        {21 * 16 * 10001 + 7, 21, 16, 23, 40004, 7500},
        {100, 3, 0, 5, 1024, 1024},                 // no worker count: one
        {1000000, 0, 1, 65538, 1024, 1024},         // a wrapped ring length divides by 65,536
    };
    for (const Case& c : cases) {
        const SFiringsBufferSizing s = FiringsBufferSizing(c.terminals, c.ringLength, c.workers, 4096);
        EXPECT_EQ(s.slotCount, c.slots) << c.terminals;
        EXPECT_EQ(s.reserve, c.reserve) << c.terminals;
        EXPECT_EQ(s.granule, c.granule) << c.terminals;
    }
    // A largest delay of 20 steps: ring length 21, 23 slots.
    EXPECT_EQ(DelayRingLengthFor(20), 21);
    EXPECT_EQ(FiringsBufferSizing(0, DelayRingLengthFor(20), 1, 4096).slotCount, 23u);
}

TEST(FiringsBufferSizing, DelaysAreCappedSoTheRingLengthNeverWraps) {
    EXPECT_EQ(CapAxonalDelay(0), 0);
    EXPECT_EQ(CapAxonalDelay(65534), 65534);
    EXPECT_EQ(CapAxonalDelay(65535), 65534);
    EXPECT_EQ(CapAxonalDelay(1u << 20), 65534);
    EXPECT_EQ(DelayRingLengthFor(0), 1);
    EXPECT_EQ(DelayRingLengthFor(65533), 65534);
    EXPECT_EQ(DelayRingLengthFor(65534), 65535);
    EXPECT_EQ(DelayRingLengthFor(65535), 65535);  // 65,535 + 1 would be 0 in 16 bits
}

TEST(FiringsBuffer, InitBuildsOneRingPerNodeOnTheThreadsNode) {
    CKernelNetwork net({4, 4});
    net.block->workerCount = 2;
    net.block->delayRingLength = 5;
    net.Finalize();
    FiringsBuffer* b = net.MakeBuffer(1, 1);
    EXPECT_EQ(b->node, 1);
    EXPECT_EQ(b->threadIndex, 1);
    EXPECT_EQ(b->now, 0u);
    EXPECT_EQ(b->slotCount, 7u);
    EXPECT_EQ(b->rings->slotCount, 7u);
    const SFiringsBufferSizing s = FiringsBufferSizing(0, 5, 2, processInfo.pageSize);
    EXPECT_EQ(b->granule, s.granule);
    EXPECT_EQ(b->maxAvailable, s.reserve);
    for (u32 d = 0; d < 2; ++d)
        for (u32 slot = 0; slot < 7; ++slot) {
            const SPoolSlot& list = b->rings->nodes[d][slot];
            ASSERT_NE(list.pool, nullptr);
            EXPECT_EQ(list.pool->node, 1);
            EXPECT_EQ(list.count, 0u);
            EXPECT_EQ(list.capacity, s.granule);
            EXPECT_GE(list.pool->used, s.granule * 4);
        }
    EXPECT_EQ(b->rings->nodes[2], nullptr);
}

/// One thread on one node: external synapses onto neuron 0, pushed by hand, delivered by the
/// thread's own phase B.
class SingleNodeRing : public ::testing::Test {
protected:
    void SetUp() override {
        net = std::make_unique<CKernelNetwork>(std::vector<u32>{1});
        net->block->delayRingLength = 21;  // delays up to 20 steps, 23 slots
        const u8 type = net->AddSynapseType(kAllFastKinetics);
        for (int i = 0; i < 8; ++i) handles.push_back(net->AddSynapse(0, 0, 0, SourceExternalExcitatory, type, 1.0f));
        net->Finalize();
        buffer = net->MakeBuffer(0, 0);
    }

    u32 Synapse(int i) const { return net->synapses[handles[i]].poolIndex; }

    /// Pushes 2 granules and 5 entries into slot 3 by hand or as terminals of spiked neurons,
    /// and checks the two growths, their log lines and every entry.
    void PushAndCheckGrowth(bool asSpikes);

    /// Phase B of `step` (the thread's share is every synapse index), the advance at the step's
    /// end and the owner emptying the delivered slot; returns the synapses delivered.
    std::vector<int> Deliver(u64 step) {
        BeginKernelStep(&net->ctx, step);
        buffer->SortCurrentSlot();
        FiringsBuffer* all[1] = {buffer};
        const u32 slot = buffer->currentSlot;
        const u32 due = buffer->CurrentList(0).count;
        buffer->DeliverShare(net->ctx, all, 1, 0, kShareToEnd);
        // Other threads of the node may still be reading the list.
        EXPECT_EQ(buffer->CurrentList(0).count, due) << "step " << step;
        buffer->Advance();
        buffer->ClearSlot(slot);
        EXPECT_EQ(buffer->rings->nodes[0][slot].count, 0u) << "step " << step;
        std::vector<int> delivered;
        for (int i = 0; i < int(handles.size()); ++i)
            if (net->Synapse(handles[i]).lastArrival == u32(step + 1)) delivered.push_back(i);
        return delivered;
    }

    std::unique_ptr<CKernelNetwork> net;
    std::vector<u32> handles;
    FiringsBuffer* buffer = nullptr;
};

TEST_F(SingleNodeRing, DeliveredExactlyDelayStepsLater) {
    struct Push {
        u64 step;
        u32 delay;
        int synapse;
    } pushes[] = {
        {0, 0, 0},   // same step
        {0, 3, 1},   // step 3
        {5, 20, 2},  // the longest delay: step 25, past the ring's end
        {20, 20, 3}, // slot 40 mod 23
        {40, 7, 4},  // pushed after one wrap, delivered after a second
        {44, 1, 5},
        {44, 0, 6},
    };
    std::vector<std::vector<int>> expected(70), actual(70);
    for (const Push& p : pushes) expected[p.step + p.delay].push_back(p.synapse);
    for (u64 step = 0; step < 70; ++step) {
        for (const Push& p : pushes) {
            if (p.step != step) continue;
            const u32 before = buffer->CurrentList(0).count;
            buffer->Push(p.delay, Synapse(p.synapse), 0);
            // Only a delay of 0 lands in the current slot.
            EXPECT_EQ(buffer->CurrentList(0).count, before + (p.delay == 0 ? 1 : 0));
        }
        actual[step] = Deliver(step);
        std::sort(expected[step].begin(), expected[step].end());
        EXPECT_EQ(actual[step], expected[step]) << "step " << step;
    }
    EXPECT_EQ(buffer->now, 70u);
    EXPECT_EQ(buffer->currentSlot, 70u % 23u);
}

TEST_F(SingleNodeRing, SlotListGrowsByGranulesAndKeepsEveryEntry) {
    PushAndCheckGrowth(false);
}

TEST_F(SingleNodeRing, SpikedNeuronsGrowTheirSlotListsAndKeepEveryEntry) {
    // The neuron list's pushes keep each slot's write position across neurons and growths.
    PushAndCheckGrowth(true);
}

void SingleNodeRing::PushAndCheckGrowth(bool asSpikes) {
    FatalRecorder recorder;
    const std::string& console = recorder.console;
    const u32 threshold = logThreshold;
    logThreshold = 0;
    const u64 granule = buffer->granule;
    const u32 total = u32(2 * granule + 5);
    if (asSpikes) {
        // Neuron 0's terminals: the first half, then neuron 0 again with the rest, and three
        // more of other delays between them.
        const u32 half = total / 2;
        std::vector<SAxonTerminal> first, second, others = {{7, 0, 0, 0}, {8, 20, 0, 0}, {9, 1, 0, 0}};
        for (u32 i = 0; i < half; ++i) first.push_back({i, 3, 0, 0});
        for (u32 i = half; i < total; ++i) second.push_back({i, 3, 0, 0});
        SNeuronRecord& r = *NeuronRecordFromIndex(net->block.get(), 0);
        const u32 spiked[1] = {0};
        for (std::vector<SAxonTerminal>* t : {&first, &others, &second}) {
            r.axonTerminals = t->data();
            r.axonTerminalCount = u32(t->size());
            EXPECT_EQ(buffer->PushSpikedNeurons(net->block.get(), spiked, 1), t->size());
        }
        r.axonTerminals = nullptr;
        r.axonTerminalCount = 0;
        EXPECT_EQ(buffer->rings->nodes[0][0].count, 1u);
        EXPECT_EQ(buffer->rings->nodes[0][20].count, 1u);
        EXPECT_EQ(buffer->rings->nodes[0][1].count, 1u);
    } else {
        for (u32 i = 0; i < total; ++i) buffer->Push(3, i, 0);
    }
    logThreshold = threshold;

    EXPECT_EQ(CountOf(console, "reallocating firing-buffer"), 2u) << console;
    const std::string first = "[synidx: " + std::to_string(granule) + ", delay: 3, node: 0] - reallocating firing-buffer in slot 3 to " +
                              std::to_string(2 * granule) + " synaptic elements (was: " + std::to_string(granule) +
                              "), granule size: " + std::to_string(granule) + " elements (max available: " +
                              std::to_string(std::max<u64>(2 * granule, FiringsBufferSizing(0, 21, 1, processInfo.pageSize).reserve)) +
                              ").";
    EXPECT_NE(console.find(first), std::string::npos) << console;
    const SPoolSlot& list = buffer->rings->nodes[0][3];
    EXPECT_EQ(list.count, total);
    EXPECT_EQ(list.capacity, 3 * granule);
    EXPECT_GE(buffer->maxAvailable, 3 * granule);
    const u32* entries = reinterpret_cast<const u32*>(list.pool->base);
    for (u32 i = 0; i < total; ++i) ASSERT_EQ(entries[i], i);
}

TEST_F(SingleNodeRing, ExternalSourcesPushTheirTerminals) {
    std::vector<SAxonTerminal> a = {{Synapse(0), 0, 0, 0}, {Synapse(1), 2, 0, 0}};
    std::vector<SAxonTerminal> b = {{Synapse(2), 1, 0, 0}};
    SExternalSource sources[2] = {{a.data(), 2, 0}, {b.data(), 1, 0}};
    net->block->externalSources = sources;
    net->block->externalSourceCount = 2;
    FatalRecorder recorder;
    const std::string& console = recorder.console;
    const u32 list[3] = {0, 5, 1};
    buffer->PushExternalSpikes(net->block.get(), list, 3);
    EXPECT_NE(console.find("1 spikes of unknown external sources skipped"), std::string::npos) << console;
    EXPECT_EQ(Deliver(0), std::vector<int>{0});
    EXPECT_EQ(Deliver(1), std::vector<int>{2});
    EXPECT_EQ(Deliver(2), std::vector<int>{1});
}

TEST(FiringsBuffer, SpikeOfANeuronArrivesAfterItsDelay) {
    // Neuron 0 is pulsed and spikes in step 10; its terminal of 3 steps reaches neuron 1 in
    // phase B of step 13, so neuron 1's conductance is there for step 14.
    CKernelNetwork net({2});
    const f32 integrator[12] = {-60, -60, 30, 1, 0, 0, -70, 3, 0, 0, 0, 0};
    net.SetType(0, 0, 0, 16, integrator, integrator);
    net.baseExcitation[0] = 1;
    const u8 type = net.AddSynapseType(kAllFastKinetics);
    const u32 h = net.AddSynapse(1, 0, 0, SourceNetworkNeuron, type, 4.0f);
    net.AddTerminal(0, h, 3);
    net.Finalize();
    FiringsBuffer* buffer = net.MakeBuffer(0, 0);
    FiringsBuffer* all[1] = {buffer};
    std::vector<u64> spikeSteps;
    for (u64 step = 0; step < 20; ++step) {
        if (step == 10) {
            selectedNeuron = 0;
            currentPulseRequest = 1;
        }
        BeginKernelStep(&net.ctx, step);
        UpdateNeuronRange(net.ctx, 0, 2);
        if (net.ctx.spikeCount) spikeSteps.push_back(step);
        buffer->PushSpikedNeurons(net.block.get(), net.ctx.spikeList, net.ctx.spikeCount);
        buffer->SortCurrentSlot();
        const u32 delivered = buffer->currentSlot;
        buffer->DeliverShare(net.ctx, all, 1, 0, kShareToEnd);
        buffer->ClearSlot(delivered);
        buffer->Advance();
        if (step < 13) {
            EXPECT_EQ(net.Compartment(1, 0).gAmpa, 0.0f) << step;
        } else if (step == 13) {
            // First arrival 14 steps after the start, from full resources (x = u = 1).
            EXPECT_NEAR(net.Compartment(1, 0).gAmpa, SameStepArrivalsAmpa(13, 4.0, 1), 1e-5);
        }
    }
    EXPECT_EQ(spikeSteps, std::vector<u64>{10});
    EXPECT_EQ(net.Synapse(h).lastArrival, 14u);
    ResetEngineWords();
}

TEST(FiringsBuffer, CrossNodeListsReachTheTargetNodesSynapses) {
    // Neurons 0, 1 on node 0; 2, 3 on node 1. Neuron 0 projects onto neuron 2 (node 1) with a
    // delay of 2 and onto neuron 1 (its own node) with a delay of 1; neuron 3 projects back onto
    // neuron 0 with a delay of 3. One thread per node, whose share is all of its node's synapses:
    // each thread delivers its node's lists of both threads.
    CKernelNetwork net({2, 2});
    net.baseExcitation[0] = 1;
    net.block->workerCount = 2;
    const u8 type = net.AddSynapseType(kAllFastKinetics);
    const u32 remote = net.AddSynapse(2, 0, 0, SourceNetworkNeuron, type, 2.0f);
    const u32 local = net.AddSynapse(1, 0, 0, SourceNetworkNeuron, type, 2.0f);
    const u32 back = net.AddSynapse(0, 0, 3, SourceNetworkNeuron, type, 3.0f);
    net.AddTerminal(0, remote, 2);
    net.AddTerminal(0, local, 1);
    net.AddTerminal(3, back, 3);
    net.Finalize();
    EXPECT_EQ(net.synapses[remote].node, 1);
    EXPECT_EQ(net.synapses[back].node, 0);
    FiringsBuffer* b0 = net.MakeBuffer(0, 0);
    FiringsBuffer* b1 = net.MakeBuffer(1, 1);
    FiringsBuffer* all[2] = {b0, b1};
    SKernelContext ctx1 = net.ctx;
    SKernelContext* contexts[2] = {&net.ctx, &ctx1};

    const u32 spiked0[1] = {0}, spiked3[1] = {3};
    b0->PushSpikedNeurons(net.block.get(), spiked0, 1);
    b1->PushSpikedNeurons(net.block.get(), spiked3, 1);
    EXPECT_EQ(b0->rings->nodes[1][2].count, 1u);
    EXPECT_EQ(b0->rings->nodes[0][1].count, 1u);
    EXPECT_EQ(b1->rings->nodes[0][3].count, 1u);
    // Late enough that a second delivery of an event would add a clearly visible amount.
    constexpr u64 kFirst = 100;
    for (u64 step = kFirst; step < kFirst + 5; ++step) {
        u32 due[2][2];
        for (u32 t = 0; t < 2; ++t) {
            BeginKernelStep(contexts[t], step);
            all[t]->SortCurrentSlot();
            for (u8 d = 0; d < 2; ++d) due[t][d] = all[t]->CurrentList(d).count;
        }
        for (u32 t = 0; t < 2; ++t) all[t]->DeliverShare(*contexts[t], all, 2, 0, kShareToEnd);
        const u32 delivered = b0->currentSlot;
        for (u32 t = 0; t < 2; ++t) {
            for (u8 d = 0; d < 2; ++d) EXPECT_EQ(all[t]->CurrentList(d).count, due[t][d]) << step;
            all[t]->Advance();
            all[t]->ClearSlot(delivered);
            for (u8 d = 0; d < 2; ++d) EXPECT_EQ(all[t]->rings->nodes[d][delivered].count, 0u) << step;
        }
        const u64 k = step - kFirst;
        EXPECT_EQ(net.Compartment(1, 0).gAmpa > 0.0f, k >= 1) << step;
        EXPECT_EQ(net.Compartment(2, 0).gAmpa > 0.0f, k >= 2) << step;
        EXPECT_EQ(net.Compartment(0, 0).gAmpa > 0.0f, k >= 3) << step;
    }
    EXPECT_EQ(net.Synapse(local).lastArrival, u32(kFirst + 2));
    EXPECT_EQ(net.Synapse(remote).lastArrival, u32(kFirst + 3));
    EXPECT_EQ(net.Synapse(back).lastArrival, u32(kFirst + 4));
    // Every event once and into its own node's pool: a list delivered twice, or into the other
    // node's synapses, would change these.
    EXPECT_NEAR(net.Compartment(1, 0).gAmpa, SameStepArrivalsAmpa(kFirst + 1, 2.0, 1), 1e-5);
    EXPECT_NEAR(net.Compartment(2, 0).gAmpa, SameStepArrivalsAmpa(kFirst + 2, 2.0, 1), 1e-5);
    EXPECT_NEAR(net.Compartment(0, 0).gAmpa, SameStepArrivalsAmpa(kFirst + 3, 3.0, 1), 1e-5);
    EXPECT_EQ(net.Compartment(3, 0).gAmpa, 0.0f);
    EXPECT_EQ(net.ctx.deliveriesSkipped + ctx1.deliveriesSkipped, 0u);
}

TEST(FiringsBuffer, SharesOfANodeDeliverEveryEventOnce) {
    // Two threads of one node both hold events of one step across the node's whole index range;
    // the step is delivered as consecutive shares [0, m1), [m1, m2), ..., [mk, end), taken in
    // turn by the two threads, or all by one thread carrying on with its cursor. A split is given
    // by places in the ascending list of the node's synapse indices: place p splits just before
    // the p-th index (kNeurons: past the last). The lists are sorted wholly, or only by blocks of
    // 4 or 8 indices (as a large network's are), so that a share's end blocks hold its
    // neighbours' entries too.
    constexpr u32 kNeurons = 12;
    constexpr u64 kStep = 200;
    const std::vector<std::vector<u32>> splits = {
        {},                                    // one share
        {0},                                   // the first share is empty
        {1}, {6}, {11},                        // two shares
        {kNeurons},                            // the last share is empty
        {6, 6},                                // an empty share between two
        {3, 8},                                // three shares
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},   // one index per share
    };
    for (u32 shift : {0u, 2u, 3u})
    for (bool oneThread : {false, true})
    for (const std::vector<u32>& split : splits) {
        SCOPED_TRACE("split " + ::testing::PrintToString(split) + ", block shift " + std::to_string(shift) +
                     (oneThread ? ", one thread with a cursor" : ", two threads"));
        CKernelNetwork net({kNeurons});
        net.block->workerCount = 2;
        const u8 type = net.AddSynapseType(kAllFastKinetics);
        std::vector<u32> handles;
        for (u32 n = 0; n < kNeurons; ++n)
            handles.push_back(net.AddSynapse(n, 0, 0, SourceExternalExcitatory, type, 1.0f + 0.25f * f32(n)));
        net.Finalize();
        FiringsBuffer* b0 = net.MakeBuffer(0, 0);
        FiringsBuffer* b1 = net.MakeBuffer(1, 0);
        FiringsBuffer* all[2] = {b0, b1};
        SKernelContext ctx1 = net.ctx;
        SKernelContext* contexts[2] = {&net.ctx, &ctx1};
        BeginKernelStep(&net.ctx, kStep);
        BeginKernelStep(&ctx1, kStep);

        // Alternate synapses in the two lists, pushed in descending order; synapse 5 (in the
        // second list) has a second event in the first list.
        auto index = [&](u32 n) { return net.synapses[handles[n]].poolIndex; };
        std::vector<int> events(kNeurons, 1);
        for (u32 n = kNeurons; n-- > 0;) all[n % 2]->Push(0, index(n), 0);
        b0->Push(0, index(5), 0);
        events[5] = 2;
        b0->SortCurrentSlot();
        b1->SortCurrentSlot();
        // The lists are read by the blocks their owner sorted them by in the step.
        b0->blockShift = b1->blockShift = u8(shift);
        if (shift) {
            // Lists this short are sorted wholly; put them in an order a block sort may leave:
            // the blocks ascending, the entries of a block descending.
            for (FiringsBuffer* b : all) {
                SPoolSlot& list = b->CurrentList(0);
                u32* v = reinterpret_cast<u32*>(list.pool->base);
                std::sort(v, v + list.count, [&](u32 x, u32 y) {
                    return (x >> shift) != (y >> shift) ? (x >> shift) < (y >> shift) : x > y;
                });
            }
        }
        const u32 due[2] = {b0->CurrentList(0).count, b1->CurrentList(0).count};
        EXPECT_EQ(due[0] + due[1], kNeurons + 1);

        std::vector<u32> sorted;
        for (u32 n = 0; n < kNeurons; ++n) sorted.push_back(index(n));
        std::sort(sorted.begin(), sorted.end());
        std::vector<u32> bounds{0};
        for (u32 p : split) bounds.push_back(p < kNeurons ? sorted[p] : sorted.back() + 1);
        bounds.push_back(kShareToEnd);
        SShareCursor cursor;
        for (size_t k = 0; k + 1 < bounds.size(); ++k) {
            const u32 t = oneThread ? 0 : u32(k % 2);
            all[t]->DeliverShare(*contexts[t], all, 2, bounds[k], bounds[k + 1], oneThread ? &cursor : nullptr);
            // The shares so far cover exactly the indices below this share's end.
            for (u32 n = 0; n < kNeurons; ++n)
                EXPECT_EQ(net.Synapse(handles[n]).lastArrival == u32(kStep + 1), index(n) < bounds[k + 1])
                    << "share " << k << ", synapse " << n;
        }
        // Each event exactly once: a missing or a repeated delivery changes the conductance.
        for (u32 n = 0; n < kNeurons; ++n)
            EXPECT_NEAR(net.Compartment(n, 0).gAmpa, SameStepArrivalsAmpa(kStep, 1.0 + 0.25 * n, events[n]), 1e-5)
                << "synapse " << n;
        EXPECT_EQ(net.ctx.deliveriesSkipped + ctx1.deliveriesSkipped, 0u);

        // The lists stay for the other threads until the owners empty them.
        EXPECT_EQ(b0->CurrentList(0).count, due[0]);
        EXPECT_EQ(b1->CurrentList(0).count, due[1]);
        const u32 delivered = b0->currentSlot;
        b0->ClearSlot(delivered);
        b1->ClearSlot(delivered);
        EXPECT_EQ(b0->rings->nodes[0][delivered].count, 0u);
        EXPECT_EQ(b1->rings->nodes[0][delivered].count, 0u);
    }
}

TEST(SynapseSort, ByBlocksAscendingAndInArrivalOrderWithin) {
    struct Case {
        u64 size;
        u32 shift;
    } cases[] = {{0, 4}, {1, 4}, {1000, 4}, {1024, 4}, {5000, 12}, {5000, 4}, {100000, 12}, {5000, 0}};
    std::mt19937 random(77);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " entries, shift " + std::to_string(c.shift));
        std::vector<u32> v(c.size);
        for (u32& x : v) x = random() % 16000000u;
        std::vector<u32> expected = v;
        std::stable_sort(expected.begin(), expected.end(), [&](u32 a, u32 b) { return (a >> c.shift) < (b >> c.shift); });
        SortSynapseBlocks(v.data(), v.size(), c.shift);
        // Radix-sorted: stable, so exactly the stable order by blocks. Shorter lists are sorted
        // wholly, which is sorted by blocks too.
        if (c.size < 1024) std::sort(expected.begin(), expected.end());
        EXPECT_EQ(v, expected);
    }
}

TEST(SynapseSort, AStepsListsAreSortedByBlocksOfAboutTwoEntries) {
    // Blocks follow the longest list: about one per two entries, 16 to 4,096 of them.
    const struct {
        u32 bits;
        u64 longest;
        u8 shift;
    } shifts[] = {{21, 0, 17}, {21, 32, 17}, {21, 33, 16}, {21, 650, 12}, {21, 1024, 12}, {21, 1025, 11},
                  {21, 8192, 9}, {21, 100000, 9}, {4, 650, 0}, {12, 650, 3}};
    for (const auto& c : shifts) EXPECT_EQ(ListBlockShift(c.bits, c.longest), c.shift) << c.bits << " " << c.longest;
    // The counting sort keeps a block's entries in the order they came; a list too short for it
    // is sorted wholly.
    std::mt19937 random(5);
    for (u64 size : {0ull, 10ull, 63ull, 64ull, 650ull, 5000ull}) {
        const u32 bits = 21, shift = ListBlockShift(bits, size);
        std::vector<u32> v(size);
        for (u32& x : v) x = random() % (1u << bits);
        std::vector<u32> expected = v;
        if (size < 64) std::sort(expected.begin(), expected.end());
        else std::stable_sort(expected.begin(), expected.end(), [&](u32 a, u32 b) { return (a >> shift) < (b >> shift); });
        SortSynapseListBlocks(v.data(), v.size(), shift, bits);
        EXPECT_EQ(v, expected) << size;
    }
}

TEST(SynapseSort, BlockShiftKeepsAtMost4096Blocks) {
    const std::pair<u64, u8> cases[] = {{0, 0},     {1, 0},          {4096, 0},          {4097, 1},
                                        {8192, 1},  {8193, 2},       {16400000, 12},     {u64(1) << 24, 12},
                                        {(u64(1) << 24) + 1, 13},    {u64(1) << 32, 20}};
    for (const auto& [synapses, shift] : cases) {
        EXPECT_EQ(SynapseBlockShift(synapses), shift) << synapses;
        if (synapses) {
            EXPECT_LE((synapses - 1) >> shift, 4095u) << synapses;
        }
    }
}

TEST(SynapseSort, AscendingLikeTheStandardSort) {
    std::mt19937 random(12345);
    for (u64 size : {0ull, 1ull, 2ull, 3ull, 7ull, 8ull, 9ull, 10ull, 17ull, 100ull, 1000ull, 1023ull, 1024ull, 5000ull, 100000ull}) {
        for (int shape = 0; shape < 5; ++shape) {
            std::vector<u32> v(size);
            for (u64 i = 0; i < size; ++i) {
                switch (shape) {
                    case 0: v[i] = random(); break;             // random
                    case 1: v[i] = u32(i); break;               // sorted
                    case 2: v[i] = u32(size - i); break;        // reversed
                    case 3: v[i] = 42; break;                   // all equal
                    default: v[i] = random() % 5; break;        // few distinct values
                }
            }
            std::vector<u32> expected = v;
            std::sort(expected.begin(), expected.end());
            SortSynapseIndices(v.data(), v.size());
            EXPECT_EQ(v, expected) << "size " << size << " shape " << shape;
        }
    }
}

}  // namespace
