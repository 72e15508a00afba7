// The device worker's step at the manager's barrier: pause holding the simulation, the three ways
// spikes enter from outside the step (submitted spikes, retina spikes, the thalamic mPSP
// insertion), the periodic work of step 0, the spike exchange between devices, the weight
// histogram of several devices and the weight synchronisation of the V1 dump.
#include "GpuTestSupport.h"

namespace {

// Neuron 0 (silent) reaches neuron 1 with delay 1; retina cell 0 reaches neuron 1 with delay 2;
// thalamic relay neurons 2 and 3 reach neuron 1 with delay 1. Neurons 4.. are driven pyramidal
// cells (cortical current) that spike.
struct SStepNetwork {
    explicit SStepNetwork(u32 extra = 4, bool hot = true) {
        STestType relay;
        relay.category = 40;
        const u8 P = net.AddType(STestType{});
        const u8 R = net.AddType(relay);
        net.AddSynapseType(0.5f, 50.0f, 100.0f, 1.0f, 0.0f);
        net.AddNeuron(P, 1, -70.0f);
        net.AddNeuron(P, 1, -70.0f);
        net.AddNeuron(R, 1, -70.0f);
        net.AddNeuron(R, 1, -70.0f);
        // The first of them starts above its peak: it spikes in step 0.
        for (u32 i = 0; i < extra; ++i) net.AddNeuron(P, 1, i == 0 && hot ? 40.0f : -60.0f + f32(i));
        net.Connect(0, 1, 0, true, 0, 1.0f, 1);
        net.ConnectRetina(0, 1, 0, 0, 1.0f, 2);
        net.Connect(2, 1, 0, true, 0, 1.0f, 1);
        net.Connect(3, 1, 0, true, 0, 1.0f, 1);
        for (u32 i = 4; i + 1 < 4 + extra; ++i) net.Connect(i, i + 1, 0, true, 0, 2.0f, 1 + i % 3);
        net.Finalize();
    }
    CGpuTestNetwork net;
};

SSimulationStatus Driven(u8 retina = 0) {
    SSimulationStatus s{};
    s.injectCurrent = 100.0f;
    s.visualPathway = retina;
    return s;
}

TEST(Step, PauseHoldsTheStepCounterUntilResume) {
    SStepNetwork n;
    SGpuRig rig(n.net, 1);
    rig.simulation.SetStatus(Driven());
    ASSERT_TRUE(rig.Start(1));
    rig.manager->Release(0);
    auto stepsReach = [&](u64 step) {
        for (int i = 0; i < 5000 && rig.simulation.step.load() < step; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return rig.simulation.step.load() >= step;
    };
    ASSERT_TRUE(stepsReach(20));
    EXPECT_EQ(rig.node->Pause(), StatusOk);
    const u64 held = rig.simulation.step.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rig.simulation.step.load(), held);
    EXPECT_EQ(rig.node->Pause(), StatusOk);  // a second pause changes nothing
    EXPECT_EQ(rig.simulation.step.load(), held);
    EXPECT_EQ(rig.node->Resume(), StatusOk);
    EXPECT_TRUE(stepsReach(held + 10));
    // Stop while paused: the workers still leave.
    rig.node->Pause();
    EXPECT_EQ(rig.node->Stop(), StatusOk);
    EXPECT_TRUE(rig.node->devices[0].finished.load());
    rig.finished = true;
}

TEST(Step, SubmittedSpikesAreQueuedOnceAndTheirListStaysBounded) {
    SStepNetwork n;
    SGpuRig rig(n.net, 1);
    rig.simulation.SetStatus(Driven());
    ASSERT_TRUE(rig.Start(5));
    DeviceContext& d = rig.node->devices[0];
    const u32 source = 0;
    SSpikeList list{&source, 1, 0};
    EXPECT_EQ(rig.node->SubmitNeuronSpikes(&list), StatusOk);
    EXPECT_EQ(d.externalPending, 1u);
    ASSERT_TRUE(rig.RunTo(8));
    // Queued in step 5, delivered in step 6 (delay 1); the list was taken.
    EXPECT_EQ(d.view.synLastEvent[0], 6u);
    EXPECT_EQ(d.externalPending, 0u);
    // More than the list holds before a step takes it: the rest is dropped and counted, as are
    // indices outside the network.
    const u32 m = rig.node->neuronCount;
    std::vector<u32> many(3 * m, 0);
    many.push_back(m);
    many.push_back(0xFFFFFFFFu);
    SSpikeList big{many.data(), u32(many.size()), 0};
    EXPECT_EQ(rig.node->SubmitNeuronSpikes(&big), StatusOk);
    EXPECT_EQ(d.externalPending, m);
    EXPECT_EQ(d.externalDropped, 2u * m + 2);
    ASSERT_TRUE(rig.RunTo(10));
    EXPECT_EQ(d.externalPending, 0u);
    EXPECT_EQ(d.view.synLastEvent[0], 9u);
}

TEST(Step, RetinaSpikesReplaceAPendingListAndReachTheirSynapses) {
    SStepNetwork n;
    SGpuRig rig(n.net, 1);
    rig.simulation.SetStatus(Driven(1));
    ASSERT_TRUE(rig.Start(5));
    DeviceContext& d = rig.node->devices[0];
    ASSERT_EQ(d.retinaCapacity, 4u);
    const u32 cells[6] = {0, 7, 0, 0, 0, 0};  // cell 7 does not exist; four fit
    SSpikeList first{cells, 2, 0};
    rig.node->SubmitRetinaSpikes(&first);
    EXPECT_EQ(d.retinaPending, 1u);
    SSpikeList second{cells, 6, 0};
    rig.node->SubmitRetinaSpikes(&second);
    EXPECT_EQ(d.retinaPending, 4u);
    ASSERT_TRUE(rig.RunTo(9));
    EXPECT_EQ(d.retinaPending, 0u);
    // The retina's synapse is the second of neuron 1 (excitatory ones in the order connected).
    EXPECT_EQ(d.view.synLastEvent[1], 7u);  // queued in step 5 with delay 2
}

TEST(Step, StepZeroCountsTheWeightsAndTheEegButAdjustsNoRate) {
    SStepNetwork n;
    n.net.SetEegNeurons({5, 1, 6});
    SGpuRig rig(n.net, 1);
    rig.simulation.SetStatus(Driven());
    ASSERT_TRUE(rig.Start(1));
    EXPECT_EQ(rig.runtime->Launches(KernelId::WeightHistogram), 1u);
    EXPECT_EQ(rig.runtime->Launches(KernelId::Eeg), 1u);
    EXPECT_EQ(rig.runtime->Launches(KernelId::RateAdjust), 0u);
    EXPECT_EQ(rig.simulation.histogramCalls, 1u);
    u32 total = 0;
    for (u32 b = 0; b < 10; ++b) total += rig.simulation.histogram[b];
    EXPECT_EQ(total, 6u);                 // the network's synapses less the retina's
    EXPECT_EQ(rig.simulation.histogram[1], 3u);  // weight 1
    EXPECT_EQ(rig.simulation.histogram[2], 3u);  // weight 2
    ASSERT_TRUE(rig.RunTo(12));
    EXPECT_EQ(rig.runtime->Launches(KernelId::Eeg), 2u);  // steps 0 and 10
    // Each electrode's value at its entry: minus the currents into its neuron (neuron 1 has no
    // input; 5 was reached by neuron 4's spike of step 0).
    EXPECT_EQ(n.net.eegValues[1], 0.0f);
    EXPECT_GT(std::fabs(n.net.eegValues[0]), 1.0f);
}

TEST(Step, DevicesExchangeSpikesAndAQuietStepCopiesNothing) {
    SStepNetwork n(8, false);
    SGpuRig rig(n.net, 2);
    SSimulationStatus quiet{};
    rig.simulation.SetStatus(quiet);
    ASSERT_TRUE(rig.Start(3));
    // Nothing is driven: nothing spikes, and no list went between the devices.
    EXPECT_EQ(rig.runtime->PeerCopies(), 0u);
    EXPECT_EQ(rig.node->devices[1].exchange[0]->HostCount(), 0u);
    rig.simulation.SetStatus(Driven());
    ASSERT_TRUE(rig.RunTo(60));
    EXPECT_GT(rig.runtime->PeerCopies(), 0u);
    // The histogram is the sum of both devices' synapses.
    u32 total = 0;
    for (u32 b = 0; b < 10; ++b) total += rig.simulation.histogram[b];
    EXPECT_EQ(total, 10u);
}

TEST(Step, TheThalamicInsertionTakesCandidatesByItsThreshold) {
    SStepNetwork n;
    std::vector<u16> regions(n.net.neurons.size(), 0xFFFF);
    regions[3] = 0x800D;  // a relay cell of the lateral geniculate nucleus
    n.net.data->neuronRegion = regions.data();
    struct Case {
        u32 threshold;
        u8 retina;
        std::vector<u32> candidates;
        bool inserted;
    };
    const Case cases[] = {{0, 0, {2, 3}, false}, {0xFFFFFFFFu, 0, {2, 3}, true}, {0xFFFFFFFFu, 1, {2}, true}};
    for (const Case& c : cases) {
        SGpuRig rig(n.net, 1);
        SSimulationStatus s{};
        s.thalamicRelease = 1;
        s.releaseThreshold = c.threshold;
        s.visualPathway = c.retina;
        rig.simulation.SetStatus(s);
        ASSERT_TRUE(rig.Start(1));
        EXPECT_EQ(rig.node->thalamicCandidates, c.candidates);
        // Rounds are drawn off the step's path: give them steps to arrive.
        rig.manager->Release(0);
        // An inserting run is watched until its first insertion is queued, the other for 200 steps.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline &&
               (c.inserted ? rig.runtime->Launches(KernelId::QueueList) == 0 : rig.simulation.step.load() < 200))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rig.manager->HoldAt(rig.simulation.step.load() + 2);
        ASSERT_TRUE(rig.manager->WaitHeld());
        const SDeviceView& v = rig.node->devices[0].view;
        // Neuron 1's synapses: from 0, the retina, 2 and 3.
        EXPECT_EQ(v.synLastEvent[2] != 0, c.inserted) << c.threshold;
        EXPECT_EQ(rig.runtime->Launches(KernelId::QueueList) != 0, c.inserted) << c.threshold;
    }
}

TEST(Step, TheV1DumpSynchronisesTheWeightsWithTheHost) {
    SStepNetwork n;
    SGpuRig rig(n.net, 1);
    SSimulationStatus s = Driven(1);
    s.dumpV1Tuning = 1;
    s.dumpV1Interval = 2000;
    rig.simulation.SetStatus(s);
    // The engine's pass over the host weights doubles neuron 1's first weight.
    rig.manager->onNormalize = [&] {
        EXPECT_EQ(n.net.Weight(1, 0, 0), 1.0f);
        const SCompartment& c = n.net.Compartment(1, 0);
        static_cast<SSynapseStateGroup*>(c.synapseState)[0].weight[0] *= 2.0f;
    };
    ASSERT_TRUE(rig.Start(1));
    EXPECT_EQ(rig.manager->normalisations.load(), 1u);
    EXPECT_EQ(rig.node->devices[0].view.synWeight[0], 2.0f);
}

}  // namespace
