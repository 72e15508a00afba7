// The GPU node's kernels against the models' one written step and the CPU node's kernels: the
// table of models and nodes (testsupport/compute/ModelAgreement.h: each row a model's
// compartments stepped once by a node, against the same step in double precision; this program
// holds the plain build's CPU rows, the host emulation's and the CUDA build's, each other level's
// lane test program its own CPU rows), and where both nodes follow the same equations around the
// step: short-term plasticity with the conductance adds of one delivery, and the transmembrane
// current the EEG sums.
#include "GpuTestSupport.h"

#include "testsupport/compute/KernelNetwork.h"
#include "testsupport/compute/ModelAgreement.h"

#include "compute/MembraneKernels.h"
#include "compute/StandardEeg.h"
#include "compute/SynapticDelivery.h"
#include "runtime/EngineBuild.h"

namespace {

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

// A one-neuron GPU node (a regular-spiking cell) held after step 0, whose kernels are run by hand.
struct SOneNeuron {
    SOneNeuron() : rig(net, 1) {
        net.AddType(STestType{});
        net.AddSynapseType(0.5f, 50.0f, 100.0f, 1.0f, 0.0f);
        net.AddNeuron(0, 1);
        net.SetEegNeurons({0});
        net.Finalize();
        started = rig.Start(1);
        rig.runtime->SetDevice(0);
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

// The set stepped once by the GPU node on the first device of `runtime`: a network of one-soma
// neurons of the model held after step 0, its compartments put in the set's states and its
// compartment update launched by hand. Each compartment's current goes in where the update reads
// its axial current (the cortical current is 0), so that one launch steps the whole set. Every
// access goes through the runtime's copies, as a device's memory must. Empty when the node does
// not start.
std::vector<SAgreementCompartment> StepOnTheGpuNode(std::unique_ptr<IDeviceRuntime> runtime, const SAgreementModel& m,
                                                   const std::vector<SAgreementCompartment>& set, f32 dt) {
    CGpuTestNetwork net;
    STestType t;
    t.model = m.code;
    t.category = m.category;
    memcpy(t.soma, m.P, sizeof t.soma);
    memcpy(t.dendrite, m.P, sizeof t.dendrite);
    net.AddType(t);
    net.AddSynapseType(0.5f, 50.0f, 100.0f, 1.0f, 0.0f);
    for (const SAgreementCompartment& c : set) net.AddNeuron(0, 1, c.v, c.u);
    net.Finalize();
    SGpuRig rig(net, std::move(runtime));
    rig.simulation.stepLength = dt;
    if (!rig.Start(1)) return {};
    IDeviceRuntime& device = rig.node->Runtime();
    device.SetDevice(0);
    const DeviceContext& d = rig.node->devices[0];
    const SDeviceView& v = d.view;
    const u32 count = u32(set.size());
    if (v.compartmentCount != count) return {};
    std::vector<u32> first(count);
    device.CopyToHost(first.data(), v.nrnFirstCompartment, 4ull * count);
    std::vector<UMembraneData> state(count);
    std::vector<f32> g[4], axial(count);
    for (u32 r = 0; r < 4; ++r) g[r].resize(count);
    for (u32 n = 0; n < count; ++n) {
        state[first[n]] = UMembraneData{set[n].v, set[n].u};
        for (u32 r = 0; r < 4; ++r) g[r][first[n]] = set[n].g[r];
        axial[first[n]] = set[n].I;
    }
    device.CopyToDevice(v.cmpState, state.data(), sizeof(UMembraneData) * count);
    for (u32 r = 0; r < 4; ++r) device.CopyToDevice(v.cmpG[r], g[r].data(), 4ull * count);
    device.CopyToDevice(v.cmpAxial, axial.data(), 4ull * count);
    SKernelScalars s{};
    s.step = 5;
    for (u32 r = 0; r < 4; ++r) s.decay[r] = kAgreementDecay[r];
    if (!device.Launch(KernelId::CompartmentUpdate, d.compartmentShape, v, s) || !device.Synchronize()) return {};
    device.CopyToHost(state.data(), v.cmpState, sizeof(UMembraneData) * count);
    for (u32 r = 0; r < 4; ++r) device.CopyToHost(g[r].data(), v.cmpG[r], 4ull * count);
    std::vector<SAgreementCompartment> after(count);
    for (u32 n = 0; n < count; ++n) {
        const u32 i = first[n];
        after[n] = SAgreementCompartment{state[i].v, state[i].u, set[n].I, {g[0][i], g[1][i], g[2][i], g[3][i]}};
    }
    return after;
}

enum class EAgreementNode { CpuScalar, CpuLanes, GpuHostEmulation, GpuCuda };

std::string NodeName(EAgreementNode node) {
    switch (node) {
    case EAgreementNode::CpuScalar: return "cpu_scalar_PLAIN";
    case EAgreementNode::CpuLanes: return "cpu_lanes_PLAIN";
    case EAgreementNode::GpuHostEmulation: return "gpu_host_emulation";
    default: return "gpu_cuda";
    }
}

// A row: a model and a node.
struct SRow {
    u8 model;
    EAgreementNode node;
    std::string Name() const { return std::string(AgreementModel(model).name) + "_" + NodeName(node); }
    friend void PrintTo(const SRow& r, std::ostream* out) { *out << r.Name(); }
};

std::vector<SRow> Rows() {
    std::vector<SRow> rows;
    for (u8 model : kAgreementModelCodes)
        for (EAgreementNode node : {EAgreementNode::CpuScalar, EAgreementNode::CpuLanes, EAgreementNode::GpuHostEmulation,
                                    EAgreementNode::GpuCuda})
            rows.push_back(SRow{model, node});
    return rows;
}

class ModelAgreement : public ::testing::TestWithParam<SRow> {};

TEST_P(ModelAgreement, TheNodeStepsAsTheWrittenStep) {
    const SAgreementModel model = AgreementModel(GetParam().model);
    const EAgreementNode node = GetParam().node;
    if (node == EAgreementNode::CpuScalar || node == EAgreementNode::CpuLanes) {
        SEngineBuildInfo info{};
        ASSERT_EQ(GetEngineBuildInfo(&info), StatusOk);
        ASSERT_STREQ(info.isaName, "PLAIN");  // the rows' name says which build's CPU node it is
    }
    if (node == EAgreementNode::GpuCuda) {
        std::unique_ptr<IDeviceRuntime> cuda = CreateCudaRuntime();
        if (!cuda) GTEST_SKIP() << "this build of the GPU node has no CUDA back end";
        u32 devices = 0;
        const char* reason = nullptr;
        if (!cuda->GetDeviceCount(&devices, &reason) || devices == 0)
            GTEST_SKIP() << "no CUDA device: " << (reason ? reason : "none found");
    }
    const SAgreementRow row = RunAgreementRow(model, [&](const std::vector<SAgreementCompartment>& set, f32 dt) {
        switch (node) {
        case EAgreementNode::CpuScalar: return StepOnTheCpuNode(model, set, dt, false);
        case EAgreementNode::CpuLanes: return StepOnTheCpuNode(model, set, dt, true);
        case EAgreementNode::GpuHostEmulation:
            return StepOnTheGpuNode(std::make_unique<CHostRuntime>(FakeDevices(1), "no emulated device"), model, set, dt);
        default: return StepOnTheGpuNode(CreateCudaRuntime(), model, set, dt);
        }
    });
    EXPECT_EQ(row.problems, "") << GetParam().Name();
    // The set went through the peak and stayed below it.
    EXPECT_GE(row.spikes, 8u);
    EXPECT_GE(row.quiet, 40u);
}

INSTANTIATE_TEST_SUITE_P(Rows, ModelAgreement, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<SRow>& p) { return p.param.Name(); });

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
    SOneNeuron gpu;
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
