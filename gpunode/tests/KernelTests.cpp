// The kernels on the host emulation: 200 steps of a small network against the reference written
// from the model's equations, the same spikes on one and on two devices, and the kernels' edge
// cases (full ring rows, a full potentiation list, long idle synapses, synapses without a
// presynaptic neuron, the thalamic relay cell's adaptation, the weight histogram).
#include "KernelReference.h"

#include "gpunode/Kernels.h"
#include "gpunode/NetworkTables.h"

#include <random>

namespace {

constexpr u64 kReferenceSteps = 200;
constexpr f32 kCortical = 72.0f, kThalamic = 90.0f;

// 36 neurons: 24 of a regular-spiking Izhikevich type (every third with three compartments), 6 of
// an adaptive exponential type (inhibitory), 6 thalamic relay cells; each compartment receives a
// few synapses of three short-term kinds from random sources, with delays of 1 to 5 steps.
void BuildReferenceNetwork(CGpuTestNetwork& net) {
    STestType pyramidal;
    pyramidal.thetaMinus = -62.0f;
    STestType adex;
    adex.category = 0;
    adex.model = 1;
    const f32 adexSoma[12] = {-70, -50, 0, 100, 2, 40, -70, 2, 60, 2, 0.5f, 0};
    memcpy(adex.soma, adexSoma, sizeof adexSoma);
    memcpy(adex.dendrite, adexSoma, sizeof adexSoma);
    STestType relay;
    relay.category = 40;
    const f32 relaySoma[12] = {-60, -50, 35, 200, 0.1f, 15, -60, 10, 1.6f, 0, 0, 0};
    memcpy(relay.soma, relaySoma, sizeof relaySoma);
    memcpy(relay.dendrite, relaySoma, sizeof relaySoma);
    const u8 P = net.AddType(pyramidal), A = net.AddType(adex), R = net.AddType(relay);
    net.AddSynapseType(0.5f, 50.0f, 100.0f, 1.0f, 0.0f);
    net.AddSynapseType(0.2f, 200.0f, 50.0f, 0.7f, 0.3f);
    net.AddSynapseType(0.05f, 1000.0f, 10.0f, 0.5f, 0.5f);
    net.SetPair(P, P, 0.0f, 12.0f, -0.02f, 0.05f, true);
    net.SetPair(R, P, 0.0f, 12.0f, -0.02f, 0.05f, true);
    net.SetPair(P, A, 0.0f, 12.0f, -0.01f, 0.03f, true);
    std::mt19937 random(20240612);  // a fixed start: the same network every run
    std::uniform_real_distribution<f32> offset(-6.0f, 6.0f), weight(2.0f, 7.0f);
    std::vector<u32> all;
    for (u32 i = 0; i < 36; ++i) {
        const u8 type = i < 24 ? P : i < 30 ? A : R;
        const u32 compartments = type == P && i % 3 == 0 ? 3 : 1;
        all.push_back(net.AddNeuron(type, compartments, -64.0f + offset(random), 0.0f));
    }
    for (u32 i = 0; i < 36; ++i) {
        for (u32 k = 0; k < net.neurons[i].compartments.size(); ++k) {
            for (u32 j = 0; j < 4; ++j) {
                const u32 source = random() % 36;
                const bool excitatory = net.neurons[source].type != A;
                net.Connect(source, i, u8(k), excitatory, u8(random() % 3), weight(random), u16(1 + random() % 5));
            }
        }
    }
    net.Finalize();
}

// Runs the network on `devices` emulated devices for the reference's steps, held after the last;
// `noise` is the thalamic noise current of the project (pA, 0 none), `key` the engine's key of
// its draws (0 none: the node draws its own start).
struct SReferenceRun {
    explicit SReferenceRun(u32 devices, f32 noise = 0.0f, u32 key = 0) : rig(net, devices) {
        BuildReferenceNetwork(net);
        net.data->thalamicNoiseCurrent = noise;
        net.data->thalamicNoiseKey = key;
        SSimulationStatus status{};
        status.injectCurrent = kCortical;
        status.injectCurrentThalamus = kThalamic;
        rig.simulation.SetStatus(status);
        started = rig.Start(kReferenceSteps);
    }
    CGpuTestNetwork net;
    SGpuRig rig;
    bool started = false;
};

bool Near(f32 a, f32 b) { return std::fabs(a - b) <= 1e-5f * std::max(1.0f, std::fabs(b)); }

// Without and with the thalamic noise current (the relay cells' somata kicked every step).
class KernelsAgainstTheReference : public ::testing::TestWithParam<f32> {};

INSTANTIATE_TEST_SUITE_P(Noise, KernelsAgainstTheReference, ::testing::Values(0.0f, 150.0f),
                         [](const ::testing::TestParamInfo<f32>& info) {
                             return info.param > 0.0f ? std::string("thalamic_noise") : std::string("no_noise");
                         });

TEST_P(KernelsAgainstTheReference, TwoHundredStepsAgree) {
    SReferenceRun run(1, GetParam());
    ASSERT_TRUE(run.started);
    CReferenceNetwork ref(run.net, 1.0f, kCortical, kThalamic);
    DeviceContext& d = run.rig.node->devices[0];
    ref.ltpCapacity = d.ltpCapacity;
    ref.noiseCurrent = GetParam();
    ref.noiseStart = d.constants.noiseStart;
    for (u64 step = 0; step < kReferenceSteps; ++step) ref.Step(step);
    // 6 relay cells each step, or none.
    EXPECT_EQ(ref.noiseKicks, GetParam() > 0.0f ? 6 * kReferenceSteps : 0u);

    // What the run exercised.
    EXPECT_GT(ref.events, 300u);
    EXPECT_GT(ref.depressions, 100u);
    EXPECT_GT(ref.potentiations, 50u);
    EXPECT_GT(ref.nmdaSteps, 1000u);
    EXPECT_GT(ref.spikeCuts, 50u);
    // The potentiation list filled up in some step (the network without noise is the one made
    // for it).
    if (GetParam() == 0.0f) {
        EXPECT_GT(ref.mostListed, ref.ltpCapacity);
    }
    EXPECT_EQ(reinterpret_cast<u32*>(d.view.spiked)[1], 0u);  // no event found its row full

    u64 spikes = 0;
    for (u64 step = 0; step < kReferenceSteps; ++step) {
        EXPECT_EQ(run.rig.manager->SpikesAt(step), ref.spikesAt[step]) << "step " << step;
        spikes += ref.spikesAt[step].size();
    }
    EXPECT_GT(spikes, 40u);

    const SDeviceView& v = d.view;
    u32 c = 0;
    for (u32 i = 0; i < ref.neurons.size(); ++i) {
        for (u32 k = 0; k < ref.neurons[i].compartments.size(); ++k, ++c) {
            const CReferenceNetwork::Compartment& rc = ref.neurons[i].compartments[k];
            EXPECT_TRUE(Near(v.cmpState[c].v, rc.v)) << i << "/" << k << ": " << v.cmpState[c].v << " vs " << rc.v;
            EXPECT_TRUE(Near(v.cmpState[c].u, rc.u)) << i << "/" << k << ": " << v.cmpState[c].u << " vs " << rc.u;
            for (u32 r = 0; r < 4; ++r)
                EXPECT_TRUE(Near(v.cmpG[r][c], rc.g[r])) << i << "/" << k << " receptor " << r;
            EXPECT_TRUE(Near(v.cmpPotentiationTrace[c], rc.fast)) << i << "/" << k;
            EXPECT_TRUE(Near(v.cmpDepressionTrace[c], rc.slow)) << i << "/" << k;
            EXPECT_EQ(v.cmpSpikeCount[c], rc.spikes) << i << "/" << k;
            const u32 first = v.cmpFirstSynapse[c];
            ASSERT_EQ(v.cmpSynapseCount[c], rc.synapses.size());
            for (u32 j = 0; j < rc.synapses.size(); ++j) {
                const CReferenceNetwork::Synapse& rs = rc.synapses[j];
                EXPECT_TRUE(Near(v.synWeight[first + j], rs.w)) << i << "/" << k << "/" << j;
                EXPECT_TRUE(Near(v.synStpX[first + j], rs.x)) << i << "/" << k << "/" << j;
                EXPECT_TRUE(Near(v.synStpU[first + j], rs.u)) << i << "/" << k << "/" << j;
                EXPECT_EQ(v.synLastEvent[first + j], rs.lastEvent) << i << "/" << k << "/" << j;
                EXPECT_EQ(v.synPreTrace[first + j], rs.trace) << i << "/" << k << "/" << j;
            }
        }
    }
}

TEST(Kernels, OneAndTwoDevicesGiveTheSameSpikes) {
    SReferenceRun one(1), two(2);
    ASSERT_TRUE(one.started);
    ASSERT_TRUE(two.started);
    ASSERT_EQ(two.rig.node->deviceCount, 2u);
    u64 spikes = 0, crossing = 0;
    for (u64 step = 0; step < kReferenceSteps; ++step) {
        const std::vector<u32> a = one.rig.manager->SpikesAt(step), b = two.rig.manager->SpikesAt(step);
        EXPECT_EQ(a, b) << "step " << step;
        spikes += a.size();
    }
    // Spikes crossed between the devices: synapses of device 1 with presynaptic neurons of device 0.
    for (u32 g = 0; g < 18; ++g) crossing += two.rig.node->devices[1].nrnTerminalCount.host->Data()[g];
    EXPECT_GT(spikes, 40u);
    EXPECT_GT(crossing, 20u);
}

TEST(Kernels, TheEnginesNoiseKeyStartsTheNoiseAndRunsWithItRepeat) {
    // Two runs with the engine's key, one of them on two devices, and one without a key.
    const u32 key = 0x2F6A91C3u;
    SReferenceRun first(1, 150.0f, key), again(1, 150.0f, key), split(2, 150.0f, key), own(1, 150.0f);
    for (SReferenceRun* run : {&first, &again, &split, &own}) ASSERT_TRUE(run->started);
    ASSERT_EQ(split.rig.node->deviceCount, 2u);
    // The start is the key's, on every device; without a key it is the node's own.
    for (SReferenceRun* run : {&first, &again})
        EXPECT_EQ(run->rig.node->devices[0].constants.noiseStart, NoiseStartOf(key));
    for (u32 d = 0; d < 2; ++d) EXPECT_EQ(split.rig.node->devices[d].constants.noiseStart, NoiseStartOf(key)) << d;
    EXPECT_NE(own.rig.node->devices[0].constants.noiseStart, NoiseStartOf(key));

    // The same noise: the same spikes in every step and the same voltages after the last, also
    // where two devices share the cells.
    u64 spikes = 0;
    for (u64 step = 0; step < kReferenceSteps; ++step) {
        const std::vector<u32> a = first.rig.manager->SpikesAt(step);
        EXPECT_EQ(again.rig.manager->SpikesAt(step), a) << "step " << step;
        EXPECT_EQ(split.rig.manager->SpikesAt(step), a) << "step " << step;
        spikes += a.size();
    }
    EXPECT_GT(spikes, 40u);
    const SDeviceView& a = first.rig.node->devices[0].view;
    const SDeviceView& b = again.rig.node->devices[0].view;
    const SDeviceView& o = own.rig.node->devices[0].view;
    u32 compartments = 0, differentFromOwn = 0;
    for (const auto& n : first.net.neurons) compartments += u32(n.compartments.size());
    for (u32 c = 0; c < compartments; ++c) {
        EXPECT_EQ(a.cmpState[c].v, b.cmpState[c].v) << c;
        EXPECT_EQ(a.cmpState[c].u, b.cmpState[c].u) << c;
        differentFromOwn += a.cmpState[c].v != o.cmpState[c].v;
    }
    // Another start is other noise: the relay cells' somata at least end elsewhere.
    EXPECT_GE(differentFromOwn, 6u);
}

// ---- Edge cases on a held device ----------------------------------------------------------

// One pyramidal neuron (0) with `terminals` synapses onto neuron 1's soma, delay 1.
struct SHeldNetwork {
    SHeldNetwork(u32 terminals, u32 targets = 1) : rig(net, 1) {
        STestType relay;
        relay.category = 40;
        const f32 relaySoma[12] = {-60, -50, 35, 200, 0.1f, 15, -60, 10, 1.6f, 0, 0, 0};
        memcpy(relay.soma, relaySoma, sizeof relaySoma);
        net.AddType(STestType{});
        net.AddType(relay);
        net.AddSynapseType(0.5f, 50.0f, 100.0f, 1.0f, 0.0f);
        net.SetPair(0, 0, 0.0f, 10.0f, -0.5f, 0.5f, true);
        net.AddNeuron(0, 1);
        for (u32 t = 0; t < targets; ++t) net.AddNeuron(0, 1);
        net.AddNeuron(1, 1);
        for (u32 j = 0; j < terminals; ++j) net.Connect(0, 1 + j % targets, 0, true, 0, 1.0f, 1);
        net.ConnectRetina(0, 1, 0, 0, 2.0f, 1);
        net.Finalize();
        SSimulationStatus status{};
        status.visualPathway = 1;
        rig.simulation.SetStatus(status);
        started = rig.Start(1);
        rig.runtime->SetDevice(0);
    }
    DeviceContext& D() { return rig.node->devices[0]; }
    const SDeviceView& V() { return rig.node->devices[0].view; }
    void Launch(KernelId id, SLaunchShape shape, const SKernelScalars& s) { rig.runtime->Launch(id, shape, V(), s); }
    /// The ten bins of a fresh weight histogram of the device.
    std::vector<u32> Histogram() {
        memset(V().histogram, 0, 10 * sizeof(u32));
        Launch(KernelId::WeightHistogram, D().synapseShape, SKernelScalars{});
        return std::vector<u32>(V().histogram, V().histogram + 10);
    }
    CGpuTestNetwork net;
    SGpuRig rig;
    bool started = false;
};

TEST(Kernels, EventsBeyondARowsCapacityAreDroppedAndCounted) {
    SHeldNetwork h(100);
    ASSERT_TRUE(h.started);
    const u32 capacity = h.V().rowCapacity;
    ASSERT_EQ(capacity, RowCapacity(100, h.V().slots));
    ASSERT_EQ(capacity, 172u);
    // Neuron 0 listed three times: 300 events into the row of step 11.
    const u32 list[3] = {0, 0, 0};
    SKernelScalars s{};
    s.step = 10;
    s.list = list;
    s.listCount = 3;
    h.Launch(KernelId::QueueList, SLaunchShape{3, 128}, s);
    const u32 row = 11 % h.V().slots;
    EXPECT_EQ(h.V().ringCounts[row], 300u);
    EXPECT_EQ(reinterpret_cast<u32*>(h.V().spiked)[1], 300u - capacity);
    // The delivery of that row takes the first `capacity` events only: synapses 0..71 twice,
    // the others once, none a third time.
    s.step = 11;
    h.Launch(KernelId::Delivery, SLaunchShape{70, 128}, s);
    const f32* u = h.V().synStpU;
    for (u32 j = 0; j < 100; ++j) {
        EXPECT_EQ(h.V().synLastEvent[j], 11u) << j;
        EXPECT_EQ(u[j], j < 72 ? u[0] : u[99]) << j;
    }
    EXPECT_NE(u[0], u[99]);
    // A fresh step: the worker reports the drops once.
    h.rig.manager->Release(3);
    ASSERT_TRUE(h.rig.manager->WaitHeld());
    EXPECT_TRUE(h.rig.simulation.Logged("2: Kilnworks: spike events were dropped on device 0"));
}

TEST(Kernels, AFullPotentiationListDropsTheRestOfItsStep) {
    SHeldNetwork h(30);
    ASSERT_TRUE(h.started);
    const u32 capacity = h.V().ltpCapacity;
    ASSERT_EQ(capacity, 3u);  // 31 synapses on the device
    // Neuron 1's soma spikes with its potentiation trace above the threshold.
    const u32 soma = h.V().nrnFirstCompartment[1];
    h.V().cmpState[soma].v = 40.0f;
    h.V().cmpPotentiationTrace[soma] = 0.0f;
    h.V().ltpList[capacity] = 0;
    SKernelScalars s{};
    s.step = 1;
    h.Launch(KernelId::AxialCurrent, h.D().compartmentShape, s);
    h.Launch(KernelId::CompartmentUpdate, h.D().compartmentShape, s);
    EXPECT_EQ(h.V().ltpList[capacity], 31u);  // every synapse asked for a place
    const u32 first = h.V().cmpFirstSynapse[soma];
    for (u32 j = 0; j < capacity; ++j) EXPECT_EQ(h.V().ltpList[j], first + j);
    // The potentiation takes the three listed synapses only: give all a trace and an event.
    for (u32 j = 0; j < 31; ++j) {
        h.V().synPreTrace[first + j] = 128;
        h.V().synLastEvent[first + j] = 1;
    }
    std::vector<f32> before(h.V().synWeight + first, h.V().synWeight + first + 31);
    h.Launch(KernelId::Potentiation, SLaunchShape{64, 256}, s);
    u32 changed = 0;
    for (u32 j = 0; j < 31; ++j) changed += h.V().synWeight[first + j] != before[j];
    EXPECT_EQ(changed, 3u);
}

TEST(Kernels, SynapsesIdleForLongDecayByTheFormulaAndThoseWithoutANeuronDoNotLearn) {
    SHeldNetwork h(1);
    ASSERT_TRUE(h.started);
    const SDeviceView& v = h.V();
    const u32 soma = v.nrnFirstCompartment[1];
    // Synapse 0: from neuron 0; synapse 1: from the retina cell (no presynaptic neuron).
    ASSERT_EQ(v.synPreType[0], 0);
    ASSERT_EQ(v.synPreType[1], 255);
    v.cmpDepressionTrace[soma] = 0.0f;  // far above the threshold: depression would act
    const u32 row = 10000 % v.slots;
    v.ringRows[row * v.rowCapacity] = 0;
    v.ringRows[row * v.rowCapacity + 1] = 1;
    v.ringCounts[row] = 2;
    v.synLastEvent[0] = 10000 - 4096;
    v.synLastEvent[1] = 10000 - 4096;
    v.synStpX[0] = v.synStpX[1] = 0.5f;
    v.synStpU[0] = v.synStpU[1] = 0.25f;
    const f32 w1 = v.synWeight[1];
    SKernelScalars s{};
    s.step = 10000;
    h.Launch(KernelId::Delivery, SLaunchShape{70, 128}, s);
    // The computed decay continues the table: e^(-4096 dt / tau).
    const f32 dD = std::exp(-4096.0f / 100.0f), dF = std::exp(-4096.0f / 50.0f);
    const f32 u1 = 0.5f - (0.5f - 0.25f) * dF, x1 = 1.0f - 0.5f * dD;
    EXPECT_FLOAT_EQ(v.synStpX[1], x1 - u1 * x1);
    EXPECT_FLOAT_EQ(v.synStpU[1], u1 + 0.5f * (1.0f - u1));
    EXPECT_NEAR(std::exp(-4095.0f / 100.0f) * std::exp(-1.0f / 100.0f), dD, 1e-20);
    EXPECT_EQ(v.synWeight[1], w1);   // no presynaptic neuron: no plasticity
    EXPECT_LT(v.synWeight[0], 1.0f); // the other synapse was depressed
    EXPECT_EQ(v.synPreTrace[1], 0);
    EXPECT_EQ(v.synPreTrace[0], 64);  // beyond 255 steps the trace starts again
    // The histogram counts synapse 0 only.
    v.synWeight[0] = 9.5f;
    v.synWeight[1] = 3.0f;
    EXPECT_EQ(h.Histogram(), (std::vector<u32>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(Kernels, TheHistogramBinsWeightsByTheirWholePart) {
    SHeldNetwork h(12);
    ASSERT_TRUE(h.started);
    const SDeviceView& v = h.V();
    const f32 weights[12] = {-2.0f, 0.0f, 0.99f, 1.0f, 1.5f, 2.0f, 4.7f, 8.99f, 9.0f, 100.0f, 3.0f, 3.9f};
    for (u32 j = 0; j < 12; ++j) v.synWeight[j] = weights[j];
    v.synWeight[12] = 5.0f;  // the retina cell's synapse is not counted
    EXPECT_EQ(h.Histogram(), (std::vector<u32>{3, 2, 1, 2, 1, 0, 0, 0, 1, 2}));
}

TEST(Kernels, AThalamicRelayCellAboveMinus65AdaptsWithoutB) {
    SHeldNetwork h(1);
    ASSERT_TRUE(h.started);
    const SDeviceView& v = h.V();
    const u32 relay = v.nrnFirstCompartment[2];
    ASSERT_EQ(v.cmpLinks[relay] >> 24, 40u);
    struct Case {
        f32 v, u;
        f32 b;  // the b the step uses
    };
    const Case cases[] = {{-50.0f, 5.0f, 0.0f}, {-62.0f, 5.0f, 0.0f}, {-80.0f, 5.0f, 15.0f}};
    for (const Case& c : cases) {
        for (u32 r = 0; r < 4; ++r) v.cmpG[r][relay] = 0.0f;
        v.cmpState[relay] = UMembraneData{c.v, c.u};
        SKernelScalars s{};
        s.step = 3;
        s.decay[0] = s.decay[1] = s.decay[2] = s.decay[3] = 1.0f;
        h.Launch(KernelId::AxialCurrent, h.D().compartmentShape, s);
        h.Launch(KernelId::CompartmentUpdate, h.D().compartmentShape, s);
        const f32 vNew = (200.0f * c.v + 1.6f * (c.v + 60.0f) * (c.v + 50.0f) - c.u) / 200.0f;
        ASSERT_EQ(vNew > -65.0f, c.b == 0.0f) << c.v;
        EXPECT_FLOAT_EQ(v.cmpState[relay].u, c.u + 0.1f * (c.b * (c.v + 60.0f) - c.u)) << c.v;
    }
}

}  // namespace
