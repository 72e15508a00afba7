// The GPU node's kernels against the CPU node's where both follow the same equations: the
// membrane step of the Izhikevich and the adaptive exponential forms (conductance decay, NMDA
// block, semi-implicit voltage, the recovery step cut at a spike) and short-term plasticity with
// the conductance adds of one delivery, and the transmembrane current the EEG sums.
#include "GpuTestSupport.h"

#include "testsupport/compute/KernelNetwork.h"

#include "compute/MembraneKernels.h"
#include "compute/StandardEeg.h"
#include "compute/SynapticDelivery.h"

namespace {

const f32 kRegular[12] = {-60, -40, 35, 100, 0.03f, -2, -50, 100, 0.7f, 0, 0, 0};
const f32 kAdex[12] = {-70, -50, 0, 100, 2, 40, -70, 2, 60, 2, 0.5f, 0};

// A CPU node's compartment at v and u with the receptor conductances g (AMPA, NMDA, GABAa, GABAb).
SCompartment CompartmentAt(f32 v, f32 u, const f32 g[4]) {
    SCompartment c{};
    c.v = v;
    c.u = u;
    c.gAmpa = g[0];
    c.gNmda = g[1];
    c.gGabaA = g[2];
    c.gGabaB = g[3];
    return c;
}

bool Near(f32 a, f32 b) { return std::fabs(a - b) <= 2e-5f * std::max(1.0f, std::fabs(b)); }

// A one-neuron GPU node of the given model, held after step 0, whose compartment update is run by
// hand.
struct SOneNeuron {
    SOneNeuron(u8 model, f32 dt) : rig(net, 1) {
        STestType t;
        t.model = model;
        t.category = model == 0 ? 16 : 0;
        memcpy(t.soma, model == 0 ? kRegular : kAdex, sizeof t.soma);
        memcpy(t.dendrite, t.soma, sizeof t.soma);
        net.AddType(t);
        net.AddSynapseType(0.5f, 50.0f, 100.0f, 1.0f, 0.0f);
        net.AddNeuron(0, 1);
        net.SetEegNeurons({0});
        net.Finalize();
        rig.simulation.stepLength = dt;
        started = rig.Start(1);
        rig.runtime->SetDevice(0);
    }
    SMembraneResult Step(f32 v, f32 u, const f32 g[4], f32 I, const f32 decay[4]) {
        const SDeviceView& d = rig.node->devices[0].view;
        d.cmpState[0] = UMembraneData{v, u};
        for (u32 r = 0; r < 4; ++r) d.cmpG[r][0] = g[r];
        SKernelScalars s{};
        s.step = 5;
        s.corticalCurrent = I;
        for (u32 r = 0; r < 4; ++r) s.decay[r] = decay[r];
        rig.runtime->Launch(KernelId::AxialCurrent, SLaunchShape{1, 1}, d, s);
        rig.runtime->Launch(KernelId::CompartmentUpdate, SLaunchShape{1, 1}, d, s);
        return SMembraneResult{d.cmpState[0].v, d.cmpState[0].u};
    }
    /// The EEG kernel's value of the neuron with its compartment at `v` with conductances `g`.
    f32 Eeg(f32 v, const f32 g[4]) {
        const SDeviceView& d = rig.node->devices[0].view;
        d.cmpState[0] = UMembraneData{v, 0.0f};
        for (u32 r = 0; r < 4; ++r) d.cmpG[r][0] = g[r];
        rig.runtime->Launch(KernelId::Eeg, SLaunchShape{1, 1}, d, SKernelScalars{});
        return d.eegCount ? d.eegValues[0] : std::nanf("");
    }
    CGpuTestNetwork net;
    SGpuRig rig;
    bool started = false;
};

TEST(CpuAgreement, TheMembraneStepOfBothFormsIsTheCpuNodes) {
    const f32 decay[4] = {0.8187308f, 0.9933555f, 0.8464817f, 0.9933555f};
    struct Case {
        u8 model;
        f32 dt;
        f32 v, u;
        f32 g[4];
        f32 I;
    };
    const Case cases[] = {
        {0, 1.0f, -65.0f, 0.0f, {0, 0, 0, 0}, 0.0f},
        {0, 1.0f, -60.0f, -5.0f, {1.5f, 0.8f, 0.3f, 0.1f}, 70.0f},
        {0, 0.5f, -50.0f, 10.0f, {0.2f, 2.0f, 0.0f, 0.5f}, 120.0f},
        {0, 1.0f, 20.0f, 30.0f, {0.5f, 0.5f, 0.0f, 0.0f}, 200.0f},   // crosses the peak: the cut step
        {0, 0.5f, 30.0f, 0.0f, {3.0f, 3.0f, 0.0f, 0.0f}, 400.0f},    // crosses the peak at half steps
        {1, 1.0f, -70.0f, 0.0f, {0, 0, 0, 0}, 50.0f},
        {1, 0.5f, -55.0f, 20.0f, {1.0f, 0.5f, 0.5f, 0.2f}, 80.0f},
        {1, 1.0f, -40.0f, 5.0f, {0.0f, 0.0f, 0.0f, 0.0f}, 300.0f},
        {1, 0.5f, -10.0f, 5.0f, {0.5f, 0.0f, 0.0f, 0.0f}, 300.0f},    // the exponential term fires
    };
    u32 spikes = 0;
    for (const Case& c : cases) {
        SOneNeuron gpu(c.model, c.dt);
        ASSERT_TRUE(gpu.started);
        const f32* P = c.model == 0 ? kRegular : kAdex;
        // The CPU node's kernel on the same compartment.
        SKernelContext ctx{};
        ctx.dt = c.dt;
        ctx.unitStep = c.dt == 1.0f ? 1 : 0;
        for (u32 r = 0; r < 4; ++r) ctx.decay[r] = decay[r];
        SCompartment comp = CompartmentAt(c.v, c.u, c.g);
        SNeuronStepInfo info{};
        info.somaParams = P;
        info.dendriteParams = P;
        info.model = c.model;
        info.category = c.model == 0 ? 16 : 0;
        const SMembraneResult cpu = c.model == 0 ? IzhikevichKernel(ctx, comp, info, c.I, true)
                                                 : AdexKernel(ctx, comp, info, c.I, true);
        const SMembraneResult dev = gpu.Step(c.v, c.u, c.g, c.I, decay);
        const SDeviceView& d = gpu.rig.node->devices[0].view;
        EXPECT_TRUE(Near(d.cmpG[0][0], comp.gAmpa) && Near(d.cmpG[1][0], comp.gNmda) && Near(d.cmpG[2][0], comp.gGabaA) &&
                    Near(d.cmpG[3][0], comp.gGabaB))
            << "model " << int(c.model) << " at " << c.v;
        if (cpu.v > P[2]) {
            ++spikes;
            // A spike: both cut the recovery step at the peak; then the reset and the increment
            // (d for the Izhikevich form, b for the exponential one).
            EXPECT_EQ(dev.v, P[6]) << "model " << int(c.model) << " at " << c.v;
            EXPECT_TRUE(Near(dev.u, cpu.u + (c.model == 0 ? P[7] : P[5])))
                << "model " << int(c.model) << " at " << c.v << ": " << dev.u << " vs " << cpu.u;
        } else {
            EXPECT_TRUE(Near(dev.v, cpu.v)) << "model " << int(c.model) << " at " << c.v << ": " << dev.v << " vs " << cpu.v;
            EXPECT_TRUE(Near(dev.u, cpu.u)) << "model " << int(c.model) << " at " << c.v << ": " << dev.u << " vs " << cpu.u;
        }
    }
    EXPECT_GE(spikes, 3u);  // both forms crossed their peak in some case
}

TEST(CpuAgreement, OneDeliveryReleasesAsTheCpuNodesDoes) {
    struct Case {
        SSynapseKinetics kinetics;
        f32 x, u;
        u32 elapsed;
        bool excitatory;
    };
    const Case cases[] = {
        {{0.5f, 50.0f, 100.0f, 1.0f, 0.0f}, 1.0f, 0.0f, 1, true},
        {{0.5f, 50.0f, 100.0f, 0.7f, 0.3f}, 0.3f, 0.6f, 7, true},
        {{0.2f, 200.0f, 50.0f, 0.5f, 0.5f}, 0.6f, 0.4f, 100, false},
        {{0.05f, 1000.0f, 10.0f, 1.0f, 1.0f}, 0.9f, 0.2f, 4000, true},
    };
    for (const Case& c : cases) {
        // The CPU node: one synapse from neuron 0 onto neuron 1, without plasticity.
        CKernelNetwork cpu({2});
        const u8 type = cpu.AddSynapseType(c.kinetics);
        cpu.baseExcitation[0] = c.excitatory ? 1 : 0;
        const u32 handle = cpu.AddSynapse(1, 0, 0, SourceNetworkNeuron, type, 3.0f);
        cpu.Finalize();
        u32 lane;
        cpu.ReleaseOf(handle, &lane).x[lane] = c.x;
        cpu.ReleaseOf(handle, &lane).u[lane] = c.u;
        const u64 step = 5000;
        cpu.Synapse(handle).lastArrival = u32(step - c.elapsed) + 1;
        BeginKernelStep(&cpu.ctx, step);
        const u32 index = cpu.synapses[handle].poolIndex;
        DeliverSynapses(cpu.ctx, &index, 1, 0);
        const SCompartment& target = cpu.Compartment(1, 0);

        // The GPU node: the same synapse, delivered from its ring row.
        CGpuTestNetwork net;
        net.AddType(STestType{});
        net.AddSynapseType(c.kinetics.U, c.kinetics.F, c.kinetics.D, c.kinetics.FastRatio, c.kinetics.SlowRatio);
        net.AddNeuron(0, 1);
        net.AddNeuron(0, 1);
        net.Connect(0, 1, 0, c.excitatory, 0, 3.0f, 1, c.x, c.u);
        net.Finalize();
        SGpuRig rig(net, 1);
        ASSERT_TRUE(rig.Start(1));
        rig.runtime->SetDevice(0);
        const SDeviceView& v = rig.node->devices[0].view;
        for (u32 r = 0; r < 4; ++r) v.cmpG[r][1] = 0.0f;
        v.synLastEvent[0] = u32(step - c.elapsed);
        const u32 row = u32(step % v.slots);
        v.ringRows[row * v.rowCapacity] = 0;
        v.ringCounts[row] = 1;
        SKernelScalars s{};
        s.step = step;
        rig.runtime->Launch(KernelId::Delivery, SLaunchShape{70, 128}, v, s);

        const f32 x = cpu.ReleaseOf(handle, &lane).x[lane], u = cpu.ReleaseOf(handle, &lane).u[lane];
        EXPECT_TRUE(Near(v.synStpX[0], x)) << c.elapsed << ": " << v.synStpX[0] << " vs " << x;
        EXPECT_TRUE(Near(v.synStpU[0], u)) << c.elapsed << ": " << v.synStpU[0] << " vs " << u;
        const f32 fast = c.excitatory ? target.gAmpa : target.gGabaA, slow = c.excitatory ? target.gNmda : target.gGabaB;
        EXPECT_TRUE(Near(v.cmpG[c.excitatory ? 0 : 2][1], fast)) << c.elapsed;
        EXPECT_TRUE(Near(v.cmpG[c.excitatory ? 1 : 3][1], slow)) << c.elapsed;
        EXPECT_GT(fast + slow, 0.0f);
    }
}

// Both nodes take the current the EEG sums from the one model function: outward positive, the
// GABA currents towards their reversal potentials, the NMDA current gated by the magnesium block.
TEST(CpuAgreement, TheEegCurrentOfBothNodesIsTheModelsTransmembraneCurrent) {
    SOneNeuron gpu(0, 1.0f);
    ASSERT_TRUE(gpu.started);
    struct Case {
        f32 v;
        f32 g[4];
    };
    const Case cases[] = {
        {-65.0f, {0, 0, 0, 0}},          {-65.0f, {1.5f, 0, 0, 0}},      {-65.0f, {0, 2.0f, 0, 0}},
        {-65.0f, {0, 0, 0.7f, 0}},       {-65.0f, {0, 0, 0, 0.4f}},      {-20.0f, {0.5f, 0.8f, 0.3f, 0.1f}},
        {-80.0f, {0.2f, 3.0f, 0.9f, 0.6f}}, {10.0f, {0.1f, 0.1f, 2.0f, 2.0f}},
    };
    for (const Case& c : cases) {
        SCompartment comp = CompartmentAt(c.v, 0.0f, c.g);
        SNeuronRecord record{};
        record.compartments = &comp;
        record.compartmentCount = 1;
        const f32 cpu = CompartmentTransmembraneCurrent(&record, 0);
        const f64 gate = f64(c.v + 80) * (c.v + 80) / (f64(c.v + 80) * (c.v + 80) + 3600);
        const f64 expected = (c.g[0] + c.g[1] * gate) * c.v + c.g[2] * (c.v + 70.0) + c.g[3] * (c.v + 90.0);
        EXPECT_NEAR(cpu, expected, 1e-5 * std::max(1.0, std::fabs(expected))) << "v " << c.v;
        EXPECT_TRUE(Near(gpu.Eeg(c.v, c.g), cpu)) << "v " << c.v << ": " << gpu.Eeg(c.v, c.g) << " vs " << cpu;
    }
}

}  // namespace
