// The neuron update's lanes against the update of one compartment at a time, on the instruction
// set the engine build under test was compiled for: the plain build's in kernel_tests, every
// other level's in a program of its own (kernel_lane_tests_AVX2, ...), which runs where the
// processor has that level.
#include "testsupport/compute/KernelNetwork.h"
#include "NeuronEnums.h"
#include "compute/EngineWords.h"
#include "runtime/EngineBuild.h"

#include "varnel/CpuLevel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifndef BRENMOOR_LANE_TEST_LEVEL
#define BRENMOOR_LANE_TEST_LEVEL PLAIN
#endif
#define LANE_TEST_TEXT2(x) #x
#define LANE_TEST_TEXT(x) LANE_TEST_TEXT2(x)
#define LANE_TEST_SUITE2(level) KernelLanes_##level
#define LANE_TEST_SUITE(level) LANE_TEST_SUITE2(level)

namespace {

// The program of a level the processor lacks lists no tests and runs none (it would stop at the
// first instruction of that level); this runs before anything else of the program.
__attribute__((constructor(101))) void LeaveWhereTheLevelIsMissing() {
    const u32 required = RequiredCpuLevel(LANE_TEST_TEXT(BRENMOOR_LANE_TEST_LEVEL));
    if (GetCpuLevel() >= required) return;
    fprintf(stderr, "lane tests of the %s build: this processor's level is %u, below %u; nothing to run\n",
            LANE_TEST_TEXT(BRENMOOR_LANE_TEST_LEVEL), GetCpuLevel(), required);
    _exit(0);
}

const f32 kPyramidalSoma[12] = {-60, -40, 35, 100, 0.03f, -2, -50, 100, 0.7f, 0, 0, 0};
const f32 kPyramidalDendrite[12] = {-62, -45, 20, 30, 0.02f, -1, -55, 50, 0.5f, 0, 0, 0};
const f32 kFastSpiking[12] = {-55, -40, 25, 20, 0.2f, -2, -45, 0, 1, 0, 0, 0};
const f32 kAdex[12] = {-70.6f, -50.4f, 20, 281, 4, 80.5f, -70.6f, 30, 144, 2, 0.5f, 0};
const f32 kQuartic[12] = {0, 0, 10, 0, 0.1f, 1, -0.5f, 1, 0, 0, 0, 0};

// A network of every kind of cell the kernels treat apart (each model; relay, reticular, LTS and
// interneuron recovery rules; the passive dendrites of non-basket cells; somas in both
// hemispheres), trees of 1 to 9 compartments, learning synapses and a drive of random
// conductances, made the same way from a random start every time.
struct SMixedNetwork {
    static constexpr u32 kNeurons = 700;
    CKernelNetwork net{{kNeurons}};
    std::vector<u32> offsets;
    std::vector<f32> injected;
    std::mt19937 drive;

    explicit SMixedNetwork(u32 start) : drive(start) {
        std::mt19937 random(start);
        const f32 reticular[12] = {-65, -45, 0, 40, 0.015f, 10, -55, 50, 0.25f, 0, 0, 0};
        const f32 relay[12] = {-60, -50, 35, 200, 0.1f, 15, -60, 10, 1.6f, 0, 0, 0};
        const f32 lts[12] = {-56, -42, 40, 100, 0.03f, 8, -53, 20, 1, 0, 0, 0};
        net.SetBaseTypeCount(3);
        net.SetType(0, 0, ModelIzhikevich, CategoryCorticalPyramidal, kPyramidalSoma, kPyramidalDendrite);
        net.SetType(1, 1, ModelIzhikevich, CategoryCorticalBasket, kFastSpiking, kFastSpiking);
        net.SetType(2, 1, ModelIzhikevich, CategoryCorticalNonBasket, kFastSpiking, kFastSpiking);
        net.SetType(3, 1, ModelIzhikevich, CategoryCorticalNonBasketLts, lts, lts);
        net.SetType(4, 2, ModelIzhikevich, CategoryThalamicRelay, relay, relay);
        net.SetType(5, 2, ModelIzhikevich, CategoryThalamicReticular, reticular, reticular);
        net.SetType(6, 2, ModelIzhikevich, CategoryThalamicInterneuron, kFastSpiking, lts);
        net.SetType(7, 0, ModelAdex, CategoryCorticalPyramidal, kAdex, kAdex);
        net.SetType(8, 0, ModelQuartic, CategoryCorticalSpinyStellate, kQuartic, kQuartic);
        net.baseExcitation[0 * kKernelMaxTypes + 0] = 1;
        net.baseExcitation[0 * kKernelMaxTypes + 1] = 1;
        net.baseExcitation[0 * kKernelMaxTypes + 2] = 1;
        net.baseExcitation[2 * kKernelMaxTypes + 0] = 1;
        const SSynapseParamRecord learning = StdpPair(0.05f, -0.01f, 10.0f);
        for (u8 a = 0; a < 3; ++a)
            for (u8 b = 0; b < 3; ++b) net.SetPair(a, b, learning);
        const u8 glu = net.AddSynapseType(SSynapseKinetics{0.5f, 50.0f, 100.0f, 1.0f, 0.2f});
        const u8 gaba = net.AddSynapseType(SSynapseKinetics{0.25f, 20.0f, 700.0f, 1.0f, 0.1f});
        std::uniform_real_distribution<f32> unit(0.0f, 1.0f);
        for (u32 n = 0; n < kNeurons; ++n) {
            SNeuronRecord* r = net.Record(n);
            r->typeIndex = u8(random() % 9);
            const u32 count = 1 + random() % 9;
            net.SetCompartments(n, count);
            // A tree: every compartment's parent comes before it and has a free child place.
            for (u32 k = 1; k < count; ++k) {
                u32 parent;
                do parent = random() % k;
                while (FirstChild(net.Compartment(n, parent)) && SecondChild(net.Compartment(n, parent)));
                SCompartment& p = net.Compartment(n, parent);
                const u8 first = FirstChild(p) ? FirstChild(p) : u8(k), second = FirstChild(p) ? u8(k) : SecondChild(p);
                p.links = MakeCompartmentLinks(first, second, ParentOf(p));
                SCompartment& c = net.Compartment(n, k);
                c.links = MakeCompartmentLinks(0, 0, u8(parent));
            }
            for (u32 k = 0; k < count; ++k) {
                SCompartment& c = net.Compartment(n, k);
                if (k > 0) c.links = MakeCompartmentLinks(FirstChild(c) == k ? 0 : FirstChild(c), SecondChild(c), ParentOf(c));
                CKernelNetwork::SetState(c, -75.0f + 30.0f * unit(random), 10.0f * unit(random));
                c.vTraceRing[1] = -70.0f + 20.0f * unit(random);
                c.vTraceSum = 40000.0f * unit(random);
            }
            net.Compartment(n, 0).position[0] = n % 3 == 0 ? 20.0f : 10.0f;
            r->Gup = 0.2f + unit(random);
            r->Gdn = 0.2f + unit(random);
        }
        for (u32 n = 0; n < kNeurons; ++n) {
            for (u32 s = 0; s < 12; ++s) {
                const u32 source = random() % kNeurons;
                const bool inhibitory = net.typeBase[net.Record(source)->typeIndex] == 1;
                net.AddSynapse(n, u8(random() % net.CompartmentCount(n)), source, SourceNetworkNeuron,
                               inhibitory ? gaba : glu, 0.5f + 4.0f * unit(random));
            }
        }
        net.block->InjectCurrent = 60.0f;
        net.block->InjectCurrentTha = 40.0f;
        offsets.resize(kNeurons);
        u32 total = 0;
        for (u32 n = 0; n < kNeurons; ++n) {
            offsets[n] = total;
            total += net.CompartmentCount(n);
        }
        injected.assign(total, 0.0f);
        net.block->injectedCurrentIndex = offsets.data();
        net.block->injectedCurrents = injected.data();
        net.Finalize();
        // Every synapse received a spike in the last 255 steps, so that potentiation walks them.
        for (u32 h = 0; h < net.synapses.size(); ++h) net.Synapse(h).lastArrival = 900 + h % 90;
    }

    // The drive of step `step`: conductances onto random compartments, injected currents on some
    // steps, and the switches of the experiment panel on others.
    void Drive(u64 step) {
        std::uniform_real_distribution<f32> unit(0.0f, 1.0f);
        for (u32 i = 0; i < 400; ++i) {
            const u32 n = drive() % kNeurons;
            SCompartment& c = net.Compartment(n, drive() % net.CompartmentCount(n));
            c.gAmpa += 2.0f * unit(drive);
            c.gNmda += 0.5f * unit(drive);
            c.gGabaA += 1.0f * unit(drive);
            c.gGabaB += 0.2f * unit(drive);
        }
        net.block->injectedCurrentFlag = step % 7 < 3;
        for (f32& x : injected) x = 20.0f * unit(drive) - 5.0f;
        net.block->experimentsEnabled = step % 11 < 4;
        net.block->experimentHemisphere[0] = step % 22 < 11;
        net.block->experimentReceptor[step % 4] = step % 3 != 0;
    }
};

// The byte offset of the first 32-bit word in which two compartments of two networks differ
// (their storage lies apart), -1 for none.
int FirstDifference(const SCompartment& a, const SCompartment& b) {
    for (size_t at = 0; at < sizeof(SCompartment); at += 4)
        if (at / 8 == offsetof(SCompartment, synapseState) / 8) continue;
        else
        if (memcmp(reinterpret_cast<const u8*>(&a) + at, reinterpret_cast<const u8*>(&b) + at, 4) != 0) return int(at);
    return -1;
}

TEST(LANE_TEST_SUITE(BRENMOOR_LANE_TEST_LEVEL), EveryCompartmentStepsAsItStepsAlone) {
    // The same network stepped through the lanes of the neuron update and compartment by
    // compartment through the kernels' table: every field of every compartment, every spike and
    // every synapse weight the same, bit for bit, on this build's instruction set, over steps
    // that cross homeostasis windows, spikes of every kind, the panel's switches and a state that
    // is no number.
    for (u32 start : {1u, 2u, 3u}) {
        SCOPED_TRACE("random start " + std::to_string(start));
        SMixedNetwork lanes(start), alone(start);
        u64 spikes = 0, dendritic = 0, resets = 0, held = 0;
        for (u64 step = 980; step < 1100; ++step) {
            lanes.Drive(step);
            alone.Drive(step);
            BeginKernelStep(&lanes.net.ctx, step);
            BeginKernelStep(&alone.net.ctx, step);
            if (step == 990) {
                selectedNeuron.store(5);
                currentPulseRequest.store(1);
            }
            if (step == 1000) {
                // States whose next one is no number, a soma's and a dendrite's.
                for (SMixedNetwork* m : {&lanes, &alone}) {
                    m->net.Compartment(17, 0).u = INFINITY;
                    m->net.Compartment(18, m->net.CompartmentCount(18) - 1).u = -INFINITY;
                }
            }
            UpdateNeuronRange(lanes.net.ctx, 0, SMixedNetwork::kNeurons);
            if (step == 990) currentPulseRequest.store(1);
            for (u32 n = 0; n < SMixedNetwork::kNeurons; ++n) UpdateNeuronOneByOne(alone.net.ctx, n, alone.net.Record(n));
            ASSERT_EQ(lanes.net.ctx.spikeCount, alone.net.ctx.spikeCount) << "step " << step;
            for (u32 i = 0; i < lanes.net.ctx.spikeCount; ++i)
                ASSERT_EQ(lanes.net.ctx.spikeList[i], alone.net.ctx.spikeList[i]) << "step " << step;
            ASSERT_EQ(lanes.net.ctx.dendriticSpikes, alone.net.ctx.dendriticSpikes) << "step " << step;
            ASSERT_EQ(lanes.net.ctx.nonFiniteResets, alone.net.ctx.nonFiniteResets) << "step " << step;
            for (u32 n = 0; n < SMixedNetwork::kNeurons; ++n) {
                ASSERT_EQ(lanes.net.Record(n)->spikeCount, alone.net.Record(n)->spikeCount) << "neuron " << n;
                for (u32 k = 0; k < lanes.net.CompartmentCount(n); ++k)
                    ASSERT_EQ(FirstDifference(lanes.net.Compartment(n, k), alone.net.Compartment(n, k)), -1)
                        << "step " << step << ", neuron " << n << ", compartment " << k << " type " << int(lanes.net.Record(n)->typeIndex) << " v " << lanes.net.Compartment(n, k).v << " " << alone.net.Compartment(n, k).v;
            }
            spikes += lanes.net.ctx.spikeCount;
            dendritic += lanes.net.ctx.dendriticSpikes;
            resets += lanes.net.ctx.nonFiniteResets;
            held += lanes.net.block->experimentsEnabled && !lanes.net.block->experimentHemisphere[0];
        }
        for (u32 h = 0; h < lanes.net.synapses.size(); ++h) {
            u32 a, b;
            ASSERT_EQ(lanes.net.StateOf(h, &a).weight[a], alone.net.StateOf(h, &b).weight[b]) << "synapse " << h;
        }
        // The run went through what it is meant to compare.
        EXPECT_GT(spikes, 500u);
        EXPECT_GT(dendritic, 500u);
        EXPECT_GT(resets, 0u);
        EXPECT_GT(held, 0u);
    }
    ResetEngineWords();
}

TEST(LANE_TEST_SUITE(BRENMOOR_LANE_TEST_LEVEL), TheProgramRunsTheBuildItNames) {
    SEngineBuildInfo info{};
    ASSERT_EQ(GetEngineBuildInfo(&info), StatusOk);
    EXPECT_STREQ(info.isaName, LANE_TEST_TEXT(BRENMOOR_LANE_TEST_LEVEL));
}

}  // namespace
