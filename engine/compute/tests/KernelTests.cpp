// The compartment update around the kernels: spike rules, currents, the experiment switches, the
// engine-wide words and the traces.
#include "testsupport/compute/KernelNetwork.h"
#include "NeuroProject/BaseNeuron.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuronEnums.h"
#include "NeuroProject/SynapseType.h"
#include "anatomy/BrainModel.h"
#include "compute/EngineWords.h"
#include "compute/ProjectKernelData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// A model without dynamics of its own: with k = 0, C = 1, a = 0 the "izhikevich" unit step is
// v + I - u, so one step shows the input current exactly.
const f32 kIntegrator[12] = {-60, -60, 100, 1, 0, 0, -70, 3, 0, 0, 0, 0};
const f32 kRegularSpiking[12] = {-60, -40, 35, 100, 0.03f, -2, -50, 100, 0.7f, 0, 0, 0};
const f32 kAdex[12] = {-70.6f, -50.4f, 20, 281, 4, 80.5f, -70.6f, 30, 144, 2, 0.5f, 0};
const f32 kQuartic[12] = {0, 0, 10, 0, 0.1f, 1, -0.5f, 1, 0, 0, 0, 0};

class KernelTest : public ::testing::Test {
protected:
    void TearDown() override { ResetEngineWords(); }
};

/// Runs one step of neuron n; returns the update's result.
SNeuronUpdateResult Step(CKernelNetwork& net, u32 n, u64 step) {
    BeginKernelStep(&net.ctx, step);
    return UpdateNeuron(net.ctx, n, net.Record(n));
}

TEST_F(KernelTest, DendriteExactlyAtPeakDoesNotSpikeWhileSomaDoes) {
    // Integer values throughout, so both compartments reach exactly Vp = 0.
    const f32 exact[12] = {-80, -80, 0, 1, 0, 0, -65, 8, 0, 0, 0, 0};
    CKernelNetwork net({1});
    net.SetCompartments(0, 2);
    net.SetType(0, 0, ModelIzhikevich, 16, exact, exact);
    net.block->InjectCurrent = 80.0f;
    for (u32 k = 0; k < 2; ++k) CKernelNetwork::SetState(net.Compartment(0, k), -80.0f, 0.0f);
    net.Finalize();
    const SNeuronUpdateResult r = Step(net, 0, 5);
    EXPECT_TRUE(r.somaSpiked);
    EXPECT_EQ(net.Compartment(0, 0).v, -65.0f);  // reset c
    EXPECT_EQ(net.Compartment(0, 0).u, 8.0f);    // u + d
    EXPECT_EQ(net.Compartment(0, 0).lastSpikeStep, 5u);
    EXPECT_EQ(net.Compartment(0, 1).v, 0.0f);    // held at the peak, not reset
    EXPECT_EQ(net.Compartment(0, 1).lastSpikeStep, 0u);
    EXPECT_EQ(net.ctx.dendriticSpikes, 0u);
    EXPECT_EQ(net.ctx.spikeCount, 1u);
    EXPECT_EQ(net.Record(0)->spikeCount, 1u);
}

TEST_F(KernelTest, DendriteAbovePeakSpikesAndResets) {
    const f32 soma[12] = {-80, -80, 50, 1, 0, 0, -65, 8, 0, 0, 0, 0};
    const f32 dendrite[12] = {-80, -80, 0, 1, 0, 0, -55, 4, 0, 0, 0, 0};
    CKernelNetwork net({1});
    net.SetCompartments(0, 2);
    net.SetType(0, 0, ModelIzhikevich, 16, soma, dendrite);
    net.block->InjectCurrent = 81.0f;
    for (u32 k = 0; k < 2; ++k) CKernelNetwork::SetState(net.Compartment(0, k), -80.0f, 0.0f);
    net.Finalize();
    const SNeuronUpdateResult r = Step(net, 0, 9);
    EXPECT_FALSE(r.somaSpiked);
    EXPECT_EQ(net.Compartment(0, 1).v, -55.0f);
    // Past the peak only the part of the step before it drives u (a = 0 here), then + d.
    EXPECT_EQ(net.Compartment(0, 1).u, 4.0f);
    EXPECT_EQ(net.Compartment(0, 1).lastSpikeStep, 9u);
    EXPECT_EQ(net.ctx.dendriticSpikes, 1u);
    EXPECT_EQ(net.ctx.spikeCount, 0u);
}

TEST_F(KernelTest, AdexResetsToElAndAddsB) {
    CKernelNetwork net({1});
    net.SetType(0, 0, ModelAdex, 16, kAdex, kAdex);
    CKernelNetwork::SetState(net.Compartment(0, 0), -35.0f, 40.0f);
    net.Finalize();
    ASSERT_TRUE(Step(net, 0, 1).somaSpiked);
    EXPECT_EQ(net.Compartment(0, 0).v, kAdex[6]);
    // u_new (a fraction of the step before the peak) plus b.
    EXPECT_GT(net.Compartment(0, 0).u, 40.0f + kAdex[5]);
    EXPECT_LT(net.Compartment(0, 0).u, 40.0f + kAdex[5] + 1.0f);
}

TEST_F(KernelTest, DisabledNeuronIsLeftUntouched) {
    CKernelNetwork net({2});
    net.SetType(0, 0, ModelIzhikevich, 16, kRegularSpiking, kRegularSpiking);
    net.block->InjectCurrent = 5000.0f;
    net.Record(0)->flags |= NeuronDisabled;
    net.Finalize();
    net.Compartment(0, 0).gAmpa = 3.0f;
    const SCompartment before = net.Compartment(0, 0);
    u32 calls = 0;
    for (u64 step = 0; step < 10; ++step) {
        BeginKernelStep(&net.ctx, step);
        UpdateNeuronRange(net.ctx, 0, 2, [&](u32 n, SNeuronRecord*, const SNeuronUpdateResult&) {
            EXPECT_EQ(n, 1u);
            ++calls;
        });
    }
    EXPECT_EQ(calls, 10u);
    EXPECT_EQ(memcmp(&before, &net.Compartment(0, 0), sizeof before), 0);
    EXPECT_EQ(net.Record(0)->spikeCount, 0u);
    EXPECT_GT(net.Record(1)->spikeCount, 0u);
}

TEST_F(KernelTest, BackgroundCurrentByCategory) {
    struct Case {
        u8 category;
        bool retinalInput;
        bool v1;
        f32 expected;
    } cases[] = {
        {16, false, false, 1.0f},  // InjectCurrent
        {1, false, false, 0.0f},   // non-basket: none
        {33, false, false, 2.0f},  // thalamic: InjectCurrentTha
        {34, false, false, 2.0f},
        {40, true, true, 2.0f},    // thalamic before V1
        {16, true, true, 3.0f},    // V1 sensory with retinal input
        {16, false, true, 1.0f},   // V1 test not asked without retinal input
        {16, true, false, 1.0f},
    };
    for (const Case& c : cases) {
        CKernelNetwork net({1});
        net.SetType(0, 0, ModelIzhikevich, c.category, kIntegrator, kIntegrator);
        net.block->InjectCurrent = 1.0f;
        net.block->InjectCurrentTha = 2.0f;
        net.block->InjectCurrentV1 = 3.0f;
        net.block->RetinalInput = c.retinalInput;
        net.Finalize();
        static bool isV1;
        isV1 = c.v1;
        networkView.isV1SensoryNeuron = [](const SSimulationBlock*, u32) { return isV1; };
        Step(net, 0, 1);
        EXPECT_EQ(net.Compartment(0, 0).v, -60.0f + c.expected) << int(c.category);
    }
}

TEST_F(KernelTest, CouplingInjectedCurrentAndBackgroundReachEveryCompartment) {
    CKernelNetwork net({1});
    net.SetCompartments(0, 3);  // soma <- 1 <- 2
    net.SetType(0, 0, ModelIzhikevich, 16, kIntegrator, kIntegrator);
    net.Record(0)->Gup = 0.5f;
    net.Record(0)->Gdn = 0.25f;
    net.block->InjectCurrent = 1.0f;
    u32 offsets[1] = {0};
    f32 injected[3] = {10.0f, 20.0f, 40.0f};
    net.block->injectedCurrentIndex = offsets;
    net.block->injectedCurrents = injected;
    CKernelNetwork::SetState(net.Compartment(0, 0), -60.0f, 0.0f);
    CKernelNetwork::SetState(net.Compartment(0, 1), -56.0f, 0.0f);
    CKernelNetwork::SetState(net.Compartment(0, 2), -52.0f, 0.0f);
    net.Finalize();

    Step(net, 0, 1);  // flag clear: coupling and background only
    // Soma: (v1 - v0) Gup + 1 = 2 + 1; compartment 1: (v0 - v1) Gdn + (v2 - v1) Gup + 1 = -1 + 2 + 1;
    // compartment 2: (v1 - v2) Gdn + 1 = -1 + 1.
    EXPECT_EQ(net.Compartment(0, 0).v, -57.0f);
    EXPECT_EQ(net.Compartment(0, 1).v, -54.0f);
    EXPECT_EQ(net.Compartment(0, 2).v, -52.0f);

    net.block->injectedCurrentFlag = 1;
    for (u32 k = 0; k < 3; ++k) CKernelNetwork::SetState(net.Compartment(0, k), -60.0f, 0.0f);
    Step(net, 0, 2);
    EXPECT_EQ(net.Compartment(0, 0).v, -60.0f + 10.0f + 1.0f);
    EXPECT_EQ(net.Compartment(0, 1).v, -60.0f + 20.0f + 1.0f);
    EXPECT_EQ(net.Compartment(0, 2).v, -60.0f + 40.0f + 1.0f);
}

TEST_F(KernelTest, PulseReachesTheSelectedNeuronForOneStep) {
    CKernelNetwork net({3});
    net.SetType(0, 0, ModelIzhikevich, 16, kIntegrator, kIntegrator);
    net.Finalize();
    for (u32 request : {1u, 2u, 7u}) {
        for (u32 n = 0; n < 3; ++n) CKernelNetwork::SetState(net.Compartment(n, 0), -60.0f, 0.0f);
        selectedNeuron = 1;
        currentPulseRequest = request;
        BeginKernelStep(&net.ctx, 1);
        UpdateNeuronRange(net.ctx, 0, 3);
        EXPECT_EQ(currentPulseRequest.load(), 0u);
        EXPECT_EQ(net.Compartment(0, 0).v, -60.0f);
        EXPECT_EQ(net.Compartment(2, 0).v, -60.0f);
        const f32 pulse = request == 1 ? 5000.0f : -5000.0f;
        EXPECT_EQ(net.Compartment(1, 0).v, pulse >= 100.0f ? -70.0f : -60.0f + pulse) << request;
        // The next step has no pulse.
        CKernelNetwork::SetState(net.Compartment(1, 0), -60.0f, 0.0f);
        BeginKernelStep(&net.ctx, 2);
        UpdateNeuronRange(net.ctx, 0, 3);
        EXPECT_EQ(net.Compartment(1, 0).v, -60.0f);
    }
}

TEST_F(KernelTest, TraceRingSlotsOnTheUnsignedStepNumber) {
    CKernelNetwork net({1});
    net.Finalize();
    struct Case {
        u64 step;
        u32 now, prev, prev2;
    } cases[] = {{0, 0, 0, 2}, {1, 1, 0, 0}, {2, 2, 1, 0}, {3, 0, 2, 1}, {~0ull, 0, 2, 1}};
    for (const Case& c : cases) {
        BeginKernelStep(&net.ctx, c.step);
        EXPECT_EQ(net.ctx.slotNow, c.now) << c.step;
        EXPECT_EQ(net.ctx.slotPrev, c.prev) << c.step;
        EXPECT_EQ(net.ctx.slotPrev2, c.prev2) << c.step;
    }
}

TEST_F(KernelTest, TracesAndHomeostasisWindow) {
    CKernelNetwork net({8});
    net.SetType(0, 0, ModelIzhikevich, 16, kIntegrator, kIntegrator);
    net.baseParams[0] = KernelBaseParamsFor(-70.0f, 4.0f, 8.0f, 20.0f);
    net.Finalize();
    SCompartment& c = net.Compartment(3, 0);
    CKernelNetwork::SetState(c, -60.0f, 0.0f);
    c.vTraceRing[(997 - 1) % 3] = -64.0f;
    c.vTraceSum = -40000.0f;
    // Step 997: (997 + 3) is a multiple of 1000.
    Step(net, 3, 997);
    EXPECT_EQ(c.vTraceRing[997 % 3], -64.0f + (-60.0f + 64.0f) / 4.0f);
    EXPECT_EQ(c.vTrace, -60.0f);
    const f32 sum = -40000.0f - 60.0f;
    EXPECT_FLOAT_EQ(c.ltdScale, (sum * 0.001f) * (sum * 0.001f) / (-60.0f * -60.0f));
    EXPECT_EQ(c.vTraceSum, 0.0f);
    // Not at step 0, whatever the neuron.
    CKernelNetwork::SetState(net.Compartment(0, 0), -60.0f, 0.0f);
    net.Compartment(0, 0).vTraceSum = -5.0f;
    Step(net, 0, 0);
    EXPECT_EQ(net.Compartment(0, 0).ltdScale, 1.0f);
    EXPECT_EQ(net.Compartment(0, 0).vTraceSum, -65.0f);
}

TEST_F(KernelTest, SpikeListThatIsFullCountsTheSpike) {
    CKernelNetwork net({3});
    net.SetType(0, 0, ModelIzhikevich, 16, kIntegrator, kIntegrator);
    net.block->InjectCurrent = 500.0f;
    net.Finalize();
    net.ctx.spikeCapacity = 2;
    BeginKernelStep(&net.ctx, 1);
    UpdateNeuronRange(net.ctx, 0, 3);
    EXPECT_EQ(net.ctx.spikeCount, 2u);
    EXPECT_EQ(net.ctx.spikesNotListed, 1u);
    EXPECT_EQ(net.Record(2)->spikeCount, 1u);
}

// ---- Experiment switches -------------------------------------------------------------------

/// A brain of 10 left pial, 10 right pial, 10 + 10 thalamic and 2 brainstem triangles, the
/// brainstem's first on the left of the midline at x = 16, its second on the right.
void BuildSmallBrain(CBrainModel& model) {
    model.triangleCount[0] = 10;
    model.triangleCount[1] = 10;
    const u32 first[5] = {0, 10, 20, 30, 40};
    for (u32 s = 0; s < 5; ++s) {
        model.firstTriangle[s] = first[s];
        model.Surface(s).firstTriangle = first[s];
        model.Surface(s).endTriangle = s < 4 ? first[s] + 10 : 42;
    }
    model.totalTriangleCount = 42;
    model.vertices[StructureBrainstem] = model.AllocateArray<SVertex4>(6, false);
    model.indices[StructureBrainstem] = model.AllocateArray<u32>(6, false);
    for (u32 i = 0; i < 6; ++i) {
        model.vertices[StructureBrainstem][i].x = i < 3 ? 10.0f : 20.0f;
        model.indices[StructureBrainstem][i] = i;
    }
    model.settings.volumeCentre[0] = 16.0f;
    model.loaded = 1;
}

TEST_F(KernelTest, HemisphereSwitchFollowsThePlacementTriangle) {
    CKernelNetwork net({7});
    net.Finalize();
    CBrainModel brain;
    BuildSmallBrain(brain);
    std::vector<u32> triangles = {5, 15, 25, 35, 40, 41, 1000};
    networkView.brain = &brain;
    neuronPlacementTriangle = triangles.data();  // the same array as networkView.placementTriangle
    // Neurons 0..5 on their triangles; neuron 6 beyond the triangle count, its soma at x = 10.
    const bool right[7] = {false, true, false, true, false, true, false};
    SSimulationBlock* b = net.block.get();
    for (u32 n = 0; n < 7; ++n) {
        for (int cortical = 0; cortical < 2; ++cortical) {
            net.Compartment(n, 0).layer = cortical ? LayerSlotIII : LayerSlotNonCortical;
            for (u8& s : b->experimentHemisphere) s = 1;
            const u32 own = (cortical ? 0 : 2) + (right[n] ? 1 : 0);
            EXPECT_TRUE(NeuronPassesExperimentSwitches(b, n, net.Compartment(n, 0)));
            b->experimentHemisphere[own] = 0;
            EXPECT_FALSE(NeuronPassesExperimentSwitches(b, n, net.Compartment(n, 0))) << n;
            b->experimentHemisphere[own] = 1;
            b->experimentHemisphere[own ^ 1] = 0;  // the other side's switch does not matter
            EXPECT_TRUE(NeuronPassesExperimentSwitches(b, n, net.Compartment(n, 0))) << n;
        }
    }
    // Without a triangle: at the midline is right.
    for (u8& s : b->experimentHemisphere) s = 1;
    net.Compartment(6, 0).layer = LayerSlotIII;
    net.Compartment(6, 0).position[0] = b->volumeCentre[0];
    b->experimentHemisphere[1] = 0;
    EXPECT_FALSE(NeuronPassesExperimentSwitches(b, 6, net.Compartment(6, 0)));
    networkView = SNetworkView{};
}

TEST_F(KernelTest, RegionAndLayerSwitches) {
    CKernelNetwork net({1});
    net.Finalize();
    SSimulationBlock* b = net.block.get();
    SCompartment& soma = net.Compartment(0, 0);
    soma.position[0] = 20.0f;  // right of the midline, no placement: right
    struct Case {
        u8 layer;
        int hemisphereOff;  // -1 none
        int layerOff;       // -1 none
        bool passes;
    } cases[] = {
        {LayerSlotIII, -1, -1, true},
        {LayerSlotIII, 1, -1, false},  // cortex right off
        {LayerSlotIII, 0, -1, true},   // cortex left off does not matter
        {LayerSlotIII, 3, -1, true},   // thalamus right off does not matter
        {LayerSlotII, -1, 1, false},   // layers II/III share a switch
        {LayerSlotIII, -1, 1, false},
        {LayerSlotIV, -1, 1, true},
        {LayerSlotIV, -1, 2, false},
        {LayerSlotI, -1, 0, false},
        {LayerSlotVI, -1, 4, false},
        {LayerSlotNonCortical, -1, 0, true},  // no layer switch for non-cortical cells
        {LayerSlotNonCortical, 3, -1, false}, // thalamus right
        {LayerSlotNonCortical, 1, -1, true},
    };
    for (const Case& c : cases) {
        for (u8& s : b->experimentHemisphere) s = 1;
        for (u8& s : b->experimentLayer) s = 1;
        if (c.hemisphereOff >= 0) b->experimentHemisphere[c.hemisphereOff] = 0;
        if (c.layerOff >= 0) b->experimentLayer[c.layerOff] = 0;
        soma.layer = c.layer;
        EXPECT_EQ(NeuronPassesExperimentSwitches(b, 0, soma), c.passes)
            << int(c.layer) << " " << c.hemisphereOff << " " << c.layerOff;
    }
}

TEST_F(KernelTest, SwitchedOffHemisphereHoldsTheNeuronAtRest) {
    for (u8 model : {ModelIzhikevich, ModelAdex, ModelQuartic}) {
        const f32* P = model == ModelIzhikevich ? kRegularSpiking : model == ModelAdex ? kAdex : kQuartic;
        CKernelNetwork net({1});
        net.SetCompartments(0, 2);
        net.SetType(0, 0, model, 16, P, P);
        net.block->InjectCurrent = 300.0f;
        net.block->experimentsEnabled = 1;
        net.block->experimentHemisphere[0] = 0;  // the neuron is left of the midline
        net.Finalize();
        for (u64 step = 1; step <= 3; ++step) {
            for (u32 k = 0; k < 2; ++k) {
                SCompartment& c = net.Compartment(0, k);
                c.gAmpa = 1.0f;
                c.gNmda = 2.0f;
                c.gGabaA = 3.0f;
                c.gGabaB = 4.0f;
            }
            EXPECT_FALSE(Step(net, 0, step).somaSpiked);
            for (u32 k = 0; k < 2; ++k) {
                const SCompartment& c = net.Compartment(0, k);
                EXPECT_EQ(c.v, P[0]) << int(model);
                EXPECT_EQ(c.u, P[7]) << int(model);
                EXPECT_EQ(c.gAmpa, 0.0f);
                EXPECT_EQ(c.gNmda, 0.0f);
                EXPECT_EQ(c.gGabaA, 3.0f);
                EXPECT_EQ(c.gGabaB, 0.0f);
            }
        }
    }
}

TEST_F(KernelTest, ReceptorSwitchesClearTheirConductances) {
    CKernelNetwork net({1});
    net.block->experimentsEnabled = 1;
    net.block->experimentReceptor[1] = 0;  // NMDA
    net.block->experimentReceptor[3] = 0;  // GABAb
    net.Finalize();
    SCompartment& c = net.Compartment(0, 0);
    c.gAmpa = 1.0f;
    c.gNmda = 2.0f;
    c.gGabaA = 3.0f;
    c.gGabaB = 4.0f;
    Step(net, 0, 1);
    EXPECT_EQ(c.gAmpa, 1.0f * net.ctx.decay[0]);
    EXPECT_EQ(c.gNmda, 0.0f);
    EXPECT_EQ(c.gGabaA, 3.0f * net.ctx.decay[2]);
    EXPECT_EQ(c.gGabaB, 0.0f);
}

TEST_F(KernelTest, SwitchedKernelsKeepTheStepFractionAtLargeStepNumbers) {
    // Past the peak the recovery variable integrates only the fraction of the step before it.
    // Rounded through (fraction + step) - step in f32 that fraction is 0 from step 2^24 on and
    // the update would be lost; the switched kernels must make it at any step.
    struct Case {
        u8 model;
        const f32* P;
        f32 v, u, I;
    } cases[] = {{ModelAdex, kAdex, -35.0f, 40.0f, 600.0f},
                 {ModelQuartic, kQuartic, 3.0f, 0.2f, 0.3f},
                 {ModelIzhikevich, kRegularSpiking, 30.0f, 20.0f, 500.0f}};
    for (const Case& c : cases) {
        for (u64 step : {1ull, 100001ull, (1ull << 24) + 1, (1ull << 33) + 7}) {
            CKernelNetwork net({1});
            net.SetType(0, 0, c.model, 16, c.P, c.P);
            net.Finalize();
            SCompartment plainC = net.Compartment(0, 0), switchedC = plainC;
            plainC.v = switchedC.v = c.v;
            plainC.u = switchedC.u = c.u;
            SNeuronStepInfo info{};
            info.somaParams = info.dendriteParams = c.P;
            info.base = &net.baseParams[0];
            info.model = c.model;
            info.category = 16;
            info.switchesPass = 1;
            BeginKernelStep(&net.ctx, step);
            const SMembraneResult plain = net.ctx.plainKernels[c.model](net.ctx, plainC, info, c.I, true);
            const SMembraneResult switched = net.ctx.switchedKernels[c.model](net.ctx, switchedC, info, c.I, true);
            ASSERT_GT(plain.v, c.P[2]);  // the case is past the peak
            EXPECT_EQ(switched.v, plain.v) << int(c.model) << " at " << step;
            EXPECT_EQ(switched.u, plain.u) << int(c.model) << " at " << step;

            // The update is the pre-peak part of the model's du/dt (Vr, a, b, El, tw at 0, 4, 5, 6, 8).
            const f64 fraction = (f64(c.P[2]) - c.v) / (f64(switched.v) - c.v);
            const f64 rate = c.model == ModelAdex   ? ((c.v - f64(c.P[6])) * c.P[4] - c.u) / c.P[8]
                             : c.model == ModelQuartic ? f64(c.P[4]) * (f64(c.P[5]) * c.v - c.u)
                                                       : f64(c.P[4]) * (f64(c.P[5]) * (c.v - f64(c.P[0])) - c.u);
            const f64 expected = net.ctx.dt * fraction * rate;
            ASSERT_GT(std::fabs(expected), 1e-3);
            EXPECT_NEAR(f64(switched.u) - c.u, expected, 1e-4 * std::max(1.0, std::fabs(expected)))
                << int(c.model) << " at " << step;
            // Rounded through the step number, the same fraction would leave u where it was.
            const f32 at = f32(step);
            if (step >= (1ull << 24)) {
                EXPECT_EQ((f32(fraction) + at) - at, 0.0f) << step;
            }
        }
    }
}

// ---- State that is no number ------------------------------------------------------------

// Parameter sets of the default project's cells (izhikevich: Vr, Vt, Vp, C, a, b, c, d, k): the
// regular-spiking pyramidal soma, its dendrite, and the small fast interneuron.
const f32 kPyramidalSoma[12] = {-60, -40, 35, 100, 0.03f, -2, -50, 100, 0.7f, 0, 0, 0};
const f32 kPyramidalDendrite[12] = {-62, -45, 20, 30, 0.02f, -1, -55, 50, 0.5f, 0, 0, 0};
const f32 kFastSpiking[12] = {-55, -40, 25, 20, 0.2f, -2, -45, 0, 1, 0, 0, 0};

struct SModelCase {
    const char* name;
    u8 model;
    const f32* soma;
    const f32* dendrite;
};
const SModelCase kModels[] = {
    {"pyramidal", ModelIzhikevich, kPyramidalSoma, kPyramidalDendrite},
    {"fast spiking", ModelIzhikevich, kFastSpiking, kFastSpiking},
    {"adex", ModelAdex, kAdex, kAdex},
    {"quartic", ModelQuartic, kQuartic, kQuartic},
};

/// A neuron of three compartments of `model` held at `current` in every compartment.
struct SHeldNeuron {
    CKernelNetwork net{{1}};
    u32 offsets[1] = {0};
    f32 injected[3];
    SHeldNeuron(const SModelCase& m, f32 current) : injected{current, current, current} {
        net.SetCompartments(0, 3);
        net.SetType(0, 0, m.model, CategoryCorticalPyramidal, m.soma, m.dendrite);
        net.Record(0)->Gup = 1.2f;
        net.Record(0)->Gdn = 0.8f;
        net.block->injectedCurrentIndex = offsets;
        net.block->injectedCurrents = injected;
        net.block->injectedCurrentFlag = 1;
        net.Finalize();
    }
    bool Finite() {
        for (u32 k = 0; k < 3; ++k) {
            const SCompartment& c = net.Compartment(0, k);
            if (!std::isfinite(c.v) || !std::isfinite(c.u) || !std::isfinite(c.vTrace)) return false;
        }
        return true;
    }
};

TEST_F(KernelTest, ACurrentAtTheLimitKeepsEveryModelFinite) {
    // The largest current a request may set, either way, for 5,000 steps: every model integrates
    // it without overflow, so that nothing needs putting back.
    for (const SModelCase& m : kModels) {
        for (const f32 current : {kMaxInjectedCurrent, -kMaxInjectedCurrent}) {
            SCOPED_TRACE(std::string(m.name) + " at " + std::to_string(current));
            SHeldNeuron held(m, current);
            u64 resets = 0;
            for (u64 step = 1; step <= 5000; ++step) {
                Step(held.net, 0, step);
                resets += held.net.ctx.nonFiniteResets;
                ASSERT_TRUE(held.Finite()) << "step " << step;
            }
            EXPECT_EQ(resets, 0u);
        }
    }
}

TEST_F(KernelTest, AStateThatIsNoNumberIsPutBackToRestAndCounted) {
    // Far beyond the limit (a finite -1e30 used to turn v and u into NaN for good): the neuron is
    // put back to rest whenever its state overflows, and works on once the current is gone.
    for (const SModelCase& m : kModels) {
        SCOPED_TRACE(m.name);
        SHeldNeuron held(m, -1.0e30f);
        u64 resets = 0;
        for (u64 step = 1; step <= 50; ++step) {
            Step(held.net, 0, step);
            resets += held.net.ctx.nonFiniteResets;
            ASSERT_TRUE(held.Finite()) << "step " << step;
        }
        EXPECT_GT(resets, 0u);
        for (f32& i : held.injected) i = 0.0f;
        for (u64 step = 51; step <= 100; ++step) Step(held.net, 0, step);
        EXPECT_TRUE(held.Finite());
        // At rest the state is the starting one: v at rest, no recovery, traces at rest.
        const f32 rest = m.model == ModelAdex ? m.soma[6] : m.soma[0];
        SCompartment& soma = held.net.Compartment(0, 0);
        soma.v = std::nanf("");
        Step(held.net, 0, 101);
        // The soma, and the dendrite whose current came from it.
        EXPECT_EQ(held.net.ctx.nonFiniteResets, 2u);
        EXPECT_EQ(soma.v, rest);
        EXPECT_EQ(soma.u, 0.0f);
        EXPECT_EQ(soma.gAmpa, 0.0f);
        EXPECT_TRUE(held.Finite());
    }
}

TEST_F(KernelTest, VoltageColourScale) {
    EXPECT_EQ(VoltageColourByte(-80.0f, -70.0f, 30.0f), 0);
    EXPECT_EQ(VoltageColourByte(-70.0f, -70.0f, 30.0f), 0);
    EXPECT_EQ(VoltageColourByte(-20.0f, -70.0f, 30.0f), 127);
    EXPECT_EQ(VoltageColourByte(30.0f, -70.0f, 30.0f), 255);
    EXPECT_EQ(VoltageColourByte(300.0f, -70.0f, 30.0f), 255);
    // A scale without width writes 0 instead of dividing by zero.
    EXPECT_EQ(VoltageColourByte(-10.0f, -20.0f, -20.0f), 0);
    EXPECT_EQ(VoltageColourByte(-10.0f, -20.0f, -30.0f), 0);
    EXPECT_EQ(VoltageColourByte(std::nanf(""), -70.0f, 30.0f), 0);
}

}  // namespace

namespace {

TEST(KernelTables, OneConversionServesTheCpuThreadsAndAPluginsDescription) {
    CNeuroProject project;
    for (int b = 0; b < 2; ++b) {
        auto* base = new SBaseNeuron();
        base->StdpThetaMinus = -60.0f - 5.0f * b;
        base->StdpThetaPlus = -45.0f + b;
        base->StdpTPlusFac = 10.0f;
        base->StdpTMinusFac = 30.0f + b;
        base->StdpTXFac = 15.0f + 5.0f * b;
        base->PrecomputeStdp();
        ASSERT_TRUE(project.AddBaseType(base));
    }
    for (int t = 0; t < 2; ++t) {
        auto* type = new SNeuron();
        type->metaplasticityEnabled = u8(t);
        type->MetaTargetFiringRate = 4.0f;
        type->MetaScalingFactor = 0.5f + t;
        ASSERT_TRUE(project.AddNeuronType(type));
    }
    project.typeModelParams[3].values[2] = 35.0f;  // type 1's dendritic set
    project.synapseParams = static_cast<SSynapseParamRecord*>(calloc(4, sizeof(SSynapseParamRecord)));
    project.synapseParamsT = static_cast<SSynapseParamRecord*>(calloc(4, sizeof(SSynapseParamRecord)));
    project.synapseParams[1 * 2 + 0].EnableSTDP = 1;  // base 1 onto base 0
    project.synapseParams[1 * 2 + 0].SynWeightMax = 7.5f;
    project.synapseTypes.resize(2);
    project.synapseTypes[1].U = 0.25f;
    project.synapseTypes[1].D = 200.0f;

    SNeuronTypeTables types{};
    types.typeBase[0] = 1;  // type 0 is of base 1, type 1 of base 0
    types.typeModel[0] = ModelAdex;
    types.typeModel[5] = ModelQuartic;  // beyond the types: not described
    types.typeCategory[0] = CategoryThalamicRelay;
    types.baseExcitation[1][0] = 1;
    CProjectKernelData data;
    data.Build(&project, types);
    types.typeBase[0] = 9;  // the conversion keeps its own copy of the type tables

    // What the CPU node's threads copy.
    const SProjectKernelSource& s = data.Source();
    EXPECT_EQ(s.tables.typeBase[0], 1);
    EXPECT_EQ(s.tables.typeModel[0], ModelAdex);
    EXPECT_EQ(s.tables.typeCategory[0], CategoryThalamicRelay);
    EXPECT_EQ(s.tables.baseExcitation[1 * kKernelMaxTypes + 0], 1);
    EXPECT_EQ(s.tables.typeModelParams, project.typeModelParams);
    EXPECT_EQ(s.tables.synapseParams, project.synapseParams);
    EXPECT_EQ(s.tables.synapseParamsT, project.synapseParamsT);
    EXPECT_EQ(s.tables.baseTypeCount, 2u);
    EXPECT_EQ(s.neuronTypeCount, 2u);
    for (int b = 0; b < 2; ++b) {
        const SBaseNeuron& base = *project.baseTypes[b];
        const SKernelBaseParams& p = s.tables.baseParams[b];
        EXPECT_EQ(p.thetaMinus, base.StdpThetaMinus);
        EXPECT_EQ(p.invTPlus, base.invTPlus);
        EXPECT_EQ(p.invTMinus, base.invTMinus);
        EXPECT_EQ(p.invThetaMinusSq, base.invThetaMinusSq);
        EXPECT_EQ(memcmp(p.xDecay, base.xDecayTable, sizeof p.xDecay), 0);
    }
    ASSERT_EQ(s.synapseTypeCount, 2u);
    EXPECT_EQ(s.synapseKinetics[1].U, 0.25f);
    EXPECT_EQ(s.synapseKinetics[1].D, 200.0f);

    // The same data in a plug-in node's description of the network.
    auto node = std::make_unique<SNodeSimulationData>();
    memset(node.get(), 0, sizeof *node);
    data.FillNodeTables(node.get());
    EXPECT_EQ(node->neuronTypeCount, 2);
    EXPECT_EQ(node->typeBase[0], 1);
    EXPECT_EQ(node->typeModel[0], ModelAdex);
    EXPECT_EQ(node->typeModel[5], 0);
    EXPECT_EQ(node->synapseParams[0][1].enableStdp, 1);  // type 0 (base 1) onto type 1 (base 0)
    EXPECT_EQ(node->synapseParams[0][1].weightMax, 7.5f);
    EXPECT_EQ(node->synapseParams[1][0].enableStdp, 0);
    EXPECT_EQ(node->stdpParams[0].stdpThetaPlus, -44.0f);  // of base 1
    EXPECT_EQ(node->stdpParams[1].stdpTXFac, 15.0f);       // of base 0
    EXPECT_EQ(node->stdpParams[0].invThetaMinusSq, project.baseTypes[1]->invThetaMinusSq);
    EXPECT_EQ(memcmp(node->xDecayTable[0], project.baseTypes[1]->xDecayTable, sizeof node->xDecayTable[0]), 0);
    EXPECT_EQ(node->metaTargetFiringRate[0], 0.0f);  // metaplasticity off
    EXPECT_EQ(node->metaTargetFiringRate[1], 4.0f);
    EXPECT_EQ(node->metaScalingFactor[1], 1.5f);
    EXPECT_EQ(node->typeModelParams[1][12 + 2], 35.0f);
    EXPECT_EQ(node->synapseTypeCount, 2);
    EXPECT_EQ(node->synapseTypes[1].U, 0.25f);

    // Without a project only the type tables are described.
    CProjectKernelData none;
    none.Build(nullptr, types);
    EXPECT_EQ(none.Source().neuronTypeCount, 0u);
    EXPECT_EQ(none.Source().tables.baseParams, nullptr);
    memset(node.get(), 0, sizeof *node);
    none.FillNodeTables(node.get());
    EXPECT_EQ(node->typeBase[0], 9);
    EXPECT_EQ(node->neuronTypeCount, 0);
    EXPECT_EQ(node->synapseTypeCount, 0);
}

TEST(KernelTables, SynapseTypeRuntimeAndReleaseTables) {
    SSynapseType glu{};
    glu.U = 0.4f;
    glu.F = 20.0f;
    glu.D = 300.0f;
    glu.FastRatio = 1.25f;
    glu.SlowRatio = 0.5f;
    SSynapseTypeRuntime record;
    auto release = std::make_unique<SReleaseTables>();
    BuildSynapseTypeRuntime(SSynapseKinetics{glu.U, glu.F, glu.D, glu.FastRatio, glu.SlowRatio}, 0.5f, &record,
                            release.get());
    EXPECT_EQ(record.U, 0.4f);
    EXPECT_EQ(record.dtOverD, 0.5f / 300.0f);
    EXPECT_EQ(record.dtOverF, 0.5f / 20.0f);
    EXPECT_EQ(record.FastRatio, 1.25f);
    EXPECT_EQ(record.SlowRatio, 0.5f);
    EXPECT_EQ(release->recovery[0], 1.0f);
    EXPECT_EQ(release->recovery[600], f32(std::exp(-600.0 * 0.5 / 300.0)));
    EXPECT_EQ(release->facilitation[16383], f32(std::exp(-16383.0 * 0.5 / 20.0)));
}

}  // namespace
