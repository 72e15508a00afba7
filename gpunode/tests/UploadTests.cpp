// The upload: the host twins a device fills from the engine's records (and its device arrays
// copied from them), the per-type tables and decay textures, the terminal tables across devices,
// and the sizing of the delay ring.
#include "GpuTestSupport.h"

#include "gpunode/NetworkTables.h"

namespace {

template <class T>
std::vector<T> Host(const SBlobPair<T>& p) {
    return p.host ? std::vector<T>(p.host->Data(), p.host->Data() + p.host->elementCount) : std::vector<T>();
}
template <class T>
std::vector<T> Device(const SBlobPair<T>& p) {
    return p.device && p.device->device ? std::vector<T>(p.device->Data(), p.device->Data() + p.device->elementCount)
                                        : std::vector<T>();
}

// Neuron 0: three compartments (type 0); neuron 1: one compartment of a thalamic relay type;
// neuron 2: two compartments (type 0). Onto neuron 0's compartment 1, in the order connected:
// inhibitory from 1, excitatory from 2, inhibitory from 2, excitatory from retina cell 0,
// excitatory from 1 with a delay beyond a byte. Onto neuron 2's soma: excitatory from 0.
struct SUploadNetwork {
    SUploadNetwork(bool retina) {
        STestType relay;
        relay.category = 40;
        net.AddType(STestType{});
        net.AddType(relay);
        net.AddSynapseType(0.5f, 50.0f, 100.0f, 1.0f, 0.0f);
        net.AddSynapseType(0.2f, 20.0f, 700.0f, 0.5f, 0.5f);
        net.AddNeuron(0, 3, -60.0f, -12.0f);
        net.AddNeuron(1, 1, -70.0f, 3.0f);
        net.AddNeuron(0, 2, -65.0f, 0.0f);
        net.Connect(1, 0, 1, false, 0, 1.5f, 3, 0.9f, 0.1f);
        net.Connect(2, 0, 1, true, 1, 2.5f, 4, 0.8f, 0.2f);
        net.Connect(2, 0, 1, false, 1, 3.5f, 5, 0.7f, 0.3f);
        if (retina) net.ConnectRetina(0, 0, 1, 0, 4.5f, 6);
        net.Connect(1, 0, 1, true, 0, 5.5f, 300, 0.6f, 0.4f);
        net.Connect(0, 2, 0, true, 0, 6.5f, 2);
        net.Finalize();
    }
    CGpuTestNetwork net;
};

TEST(Upload, HostTwinsFollowTheEngineRecordsAndReachTheDevice) {
    SUploadNetwork u(true);
    SGpuRig rig(u.net, 1);
    SSimulationStatus status{};
    status.visualPathway = 1;
    rig.simulation.SetStatus(status);
    ASSERT_TRUE(rig.Start(1));
    DeviceContext& d = rig.node->devices[0];

    EXPECT_EQ(Host(d.nrnType), (std::vector<u8>{0, 1, 0}));
    EXPECT_EQ(Host(d.nrnFirstCompartment), (std::vector<u32>{0, 3, 4}));
    EXPECT_EQ(Host(d.nrnCompartmentCount), (std::vector<u8>{3, 1, 2}));
    EXPECT_EQ(Host(d.nrnChildCoupling), (std::vector<f32>{0.6f, 0.6f, 0.6f}));
    EXPECT_EQ(Host(d.nrnParentCoupling), (std::vector<f32>{0.3f, 0.3f, 0.3f}));
    // The link bytes: children, parent (offsets from the soma; the soma has none) and category.
    EXPECT_EQ(Host(d.cmpLinks), (std::vector<u32>{0x10000001, 0x10000002, 0x10010000, 0x28000000, 0x10000001, 0x10000000}));
    EXPECT_EQ(Host(d.cmpNeuron), (std::vector<u32>{0, 0, 0, 1, 2, 2}));
    EXPECT_EQ(Host(d.cmpSynapseCount), (std::vector<u16>{0, 5, 0, 0, 1, 0}));
    EXPECT_EQ(Host(d.cmpFirstSynapse), (std::vector<u32>{0, 0, 5, 5, 5, 6}));
    const std::vector<UMembraneData> state = Host(d.cmpState);
    ASSERT_EQ(state.size(), 6u);
    EXPECT_EQ(state[1].v, -60.5f);
    EXPECT_EQ(state[1].u, -12.0f);
    EXPECT_EQ(state[3].v, -70.0f);

    // Excitatory synapses first, each kind in the order connected, with the excitatory bit.
    EXPECT_EQ(Host(d.synKind), (std::vector<u16>{0x8001, 0x8000, 0x8000, 0x0000, 0x0001, 0x8000}));
    EXPECT_EQ(Host(d.synWeight), (std::vector<f32>{2.5f, 4.5f, 5.5f, 1.5f, 3.5f, 6.5f}));
    EXPECT_EQ(Host(d.synStpX), (std::vector<f32>{0.8f, 1.0f, 0.6f, 0.9f, 0.7f, 1.0f}));
    EXPECT_EQ(Host(d.synStpU), (std::vector<f32>{0.2f, 0.0f, 0.4f, 0.1f, 0.3f, 0.0f}));
    // The retina cell's synapse has no presynaptic neuron.
    EXPECT_EQ(Host(d.synPreType), (std::vector<u8>{0, 255, 1, 1, 0, 0}));
    EXPECT_EQ(Host(d.synTargetCompartment), (std::vector<u32>{1, 1, 1, 1, 1, 4}));
    EXPECT_EQ(Host(d.synLastEvent), (std::vector<u32>(6, 0)));

    // Terminals by presynaptic neuron: 0 reaches synapse 5; 1 reaches 2 (its delay cut to a byte)
    // and 3; 2 reaches 0 and 4.
    EXPECT_EQ(Host(d.nrnFirstTerminal), (std::vector<u32>{0, 1, 3}));
    EXPECT_EQ(Host(d.nrnTerminalCount), (std::vector<u16>{1, 2, 2}));
    EXPECT_EQ(Host(d.termSynapse), (std::vector<u32>{5, 2, 3, 0, 4}));
    EXPECT_EQ(Host(d.termDelay), (std::vector<u8>{2, 255, 3, 4, 5}));
    EXPECT_EQ(Host(d.retFirstTerminal), (std::vector<u32>{0}));
    EXPECT_EQ(Host(d.retTerminalCount), (std::vector<u16>{1}));
    EXPECT_EQ(Host(d.retTermSynapse), (std::vector<u32>{1}));
    EXPECT_EQ(Host(d.retTermDelay), (std::vector<u8>{6}));
    EXPECT_EQ(d.maxTerminals, 2u);
    EXPECT_EQ(d.slots, 256u);

    // Every twin reached the device unchanged (the ring and the conductances have not moved yet
    // for these arrays: no spike has happened in step 0).
    EXPECT_EQ(Device(d.nrnFirstCompartment), Host(d.nrnFirstCompartment));
    EXPECT_EQ(Device(d.cmpLinks), Host(d.cmpLinks));
    EXPECT_EQ(Device(d.synKind), Host(d.synKind));
    EXPECT_EQ(Device(d.synPreType), Host(d.synPreType));
    EXPECT_EQ(Device(d.termSynapse), Host(d.termSynapse));
    EXPECT_EQ(Device(d.termDelay), Host(d.termDelay));
    EXPECT_EQ(Device(d.retTermSynapse), Host(d.retTermSynapse));
}

TEST(Upload, ADeviceWithoutRetinaTerminalsHasNoRetinaTables) {
    SUploadNetwork u(false);
    SGpuRig rig(u.net, 1);
    ASSERT_TRUE(rig.Start(1));
    DeviceContext& d = rig.node->devices[0];
    EXPECT_EQ(d.retinaTerminalCount, 0u);
    EXPECT_EQ(d.retFirstTerminal.host, nullptr);
    EXPECT_EQ(d.retTermSynapse.device, nullptr);
    EXPECT_EQ(d.view.retFirstTerminal, nullptr);
}

TEST(Upload, EveryDeviceHoldsTheTerminalsOntoItsRangeFromEveryRange) {
    // Four one-compartment neurons on two devices (0, 1 | 2, 3), over two NUMA nodes: 0 reaches 3,
    // 3 reaches 0 and 1, 1 reaches 2.
    CGpuTestNetwork net;
    net.AddType(STestType{});
    net.AddSynapseType(0.5f, 50.0f, 100.0f, 1.0f, 0.0f);
    for (u32 i = 0; i < 4; ++i) net.AddNeuron(0, 1);
    net.Connect(0, 3, 0, true, 0, 1.0f, 1);
    net.Connect(3, 0, 0, true, 0, 2.0f, 2);
    net.Connect(3, 1, 0, true, 0, 3.0f, 3);
    net.Connect(1, 2, 0, true, 0, 4.0f, 4);
    net.Finalize(2);
    SGpuRig rig(net, 2);
    ASSERT_TRUE(rig.Start(1));
    DeviceContext& a = rig.node->devices[0];
    DeviceContext& b = rig.node->devices[1];
    EXPECT_EQ(a.neuronCount, 2u);
    EXPECT_EQ(b.firstNeuron, 2u);
    EXPECT_EQ(Host(a.nrnTerminalCount), (std::vector<u16>{0, 0, 0, 2}));
    EXPECT_EQ(Host(b.nrnTerminalCount), (std::vector<u16>{1, 1, 0, 0}));
    EXPECT_EQ(Host(a.synWeight), (std::vector<f32>{2.0f, 3.0f}));
    EXPECT_EQ(Host(b.synWeight), (std::vector<f32>{4.0f, 1.0f}));
    EXPECT_EQ(Host(a.termSynapse), (std::vector<u32>{0, 1}));
    EXPECT_EQ(Host(a.termDelay), (std::vector<u8>{2, 3}));
    EXPECT_EQ(Host(b.termSynapse), (std::vector<u32>{1, 0}));
    EXPECT_EQ(Host(b.termDelay), (std::vector<u8>{1, 4}));
    // The node's map of synapse numbers (node 0's pool, then node 1's) to device indices.
    EXPECT_EQ(rig.node->synapseMap, (std::vector<u32>{0, 1, 0, 1}));
}

TEST(Upload, DecayTexturesHoldEachSynapseTypeInItsTile) {
    CGpuTestNetwork net;
    net.AddType(STestType{});
    const f32 tau[3][2] = {{50.0f, 100.0f}, {20.0f, 700.0f}, {1.0f, 3.0f}};  // F, D
    for (const auto& t : tau) net.AddSynapseType(0.25f, t[0], t[1], 0.75f, 0.25f);
    net.AddNeuron(0, 1);
    net.Finalize();
    SNodeTableInput in;
    in.network = net.data.get();
    in.dt = 0.5f;
    SNetworkTables tables;
    auto k = std::make_unique<SKernelConstants>();
    BuildSynapseTypeTables(in, &tables, k.get());
    ASSERT_EQ(tables.synapseSide, 128u);  // 3 types: 4 tiles of 64
    const u32 origins[3][2] = {{0, 0}, {64, 0}, {0, 64}};
    for (u32 i = 0; i < 3; ++i) {
        const SSynapseTypeParams& p = k->synapse[i];
        EXPECT_EQ(p.tileX, origins[i][0]);
        EXPECT_EQ(p.tileY, origins[i][1]);
        EXPECT_EQ(p.U, 0.25f);
        EXPECT_EQ(p.gain1, 0.75f);
        EXPECT_EQ(p.gain2, 0.25f);
        EXPECT_FLOAT_EQ(p.dtOverTauD, 0.5f / tau[i][1]);
        EXPECT_FLOAT_EQ(p.UdtOverTauF, 0.25f * 0.5f / tau[i][0]);
        EXPECT_EQ(p.tauF, tau[i][0]);
        EXPECT_FLOAT_EQ(p.invTauF, 1.0f / tau[i][0]);
        EXPECT_FLOAT_EQ(p.UOverTauF, 0.25f / tau[i][0]);
        EXPECT_FLOAT_EQ(p.invTauD, 1.0f / tau[i][1]);
        for (u32 j : {0u, 1u, 63u, 64u, 1000u, 4095u}) {
            const u64 at = u64(p.tileY + j / 64) * 128 + p.tileX + j % 64;
            EXPECT_FLOAT_EQ(tables.recovery[at], f32(std::exp(-double(j) * 0.5 / tau[i][1]))) << i << " " << j;
            EXPECT_FLOAT_EQ(tables.facilitation[at], f32(std::exp(-double(j) * 0.5 / tau[i][0]))) << i << " " << j;
        }
    }
    // The fourth tile is unused.
    EXPECT_EQ(tables.recovery[u64(64 + 5) * 128 + 64 + 5], 0.0f);
    const u32 sides[][2] = {{0, 1}, {1, 1}, {2, 2}, {4, 2}, {5, 3}, {16, 4}, {17, 6}, {48, 8}, {256, 16}};
    for (const auto& s : sides) EXPECT_EQ(TextureTilesPerSide(s[0]), s[1]) << s[0];
}

TEST(Upload, ModelAndPlasticityTablesComeFromTheDescription) {
    CGpuTestNetwork net;
    STestType cortical, relay;
    relay.category = 40;
    relay.model = 1;
    relay.soma[0] = -70.0f;
    relay.soma[2] = 20.0f;
    relay.soma[3] = 200.0f;
    relay.thetaMinus = -50.0f;
    net.AddType(cortical);
    net.AddType(relay);
    net.SetPair(1, 0, 0.5f, 8.0f, -0.01f, 0.02f, true);
    net.data->metaTargetFiringRate[1] = 4.0f;
    net.data->metaScalingFactor[1] = 0.001f;
    net.data->metaMinSynWeightThresh[1] = 0.1f;
    net.data->metaMaxSynWeightThresh[1] = 0.9f;
    net.AddNeuron(0, 1);
    net.Finalize();
    SNodeTableInput in;
    in.network = net.data.get();
    in.corticalCurrent = 10.0f;
    in.thalamicCurrent = 40.0f;
    in.dt = 0.5f;
    in.noiseStart = 77;
    net.data->thalamicNoiseCurrent = 50.0f;
    SNetworkTables tables;
    auto k = std::make_unique<SKernelConstants>();
    BuildModelTables(in, false, k.get(), &tables);
    // The noise reaches the thalamic type alone: current x dt / C of its soma.
    EXPECT_EQ(k->noiseStep[0], 0.0f);
    EXPECT_FLOAT_EQ(k->noiseStep[1], 50.0f * 0.5f / 200.0f);
    EXPECT_EQ(k->noiseStart, 77u);
    // Colour base I / C + vr + 2, scale 255 / (vpeak - base).
    EXPECT_FLOAT_EQ(k->model[0].colourBase, 10.0f / 100.0f - 60.0f + 2.0f);
    EXPECT_FLOAT_EQ(k->model[0].colourScale, 255.0f / (35.0f - (0.1f - 58.0f)));
    EXPECT_FLOAT_EQ(k->model[2].colourBase, 40.0f / 200.0f - 70.0f + 2.0f);
    EXPECT_EQ(k->model[2].kind, 1);
    EXPECT_EQ(k->model[3].kind, 1);
    EXPECT_EQ(k->model[3].colourBase, 0.0f);
    EXPECT_EQ(k->model[1].p[0], -60.0f);
    EXPECT_EQ(k->model[2].stdpTileX, 16u);
    EXPECT_EQ(k->model[2].stdpTileY, 0u);
    EXPECT_EQ(k->stdpPost[1].theta, -50.0f);
    EXPECT_EQ(k->stdpPost[1].lowBand, 0.1f);
    EXPECT_EQ(k->stdpPost[1].highBand, 0.9f);
    EXPECT_EQ(k->stdpType[1].ltpThreshold, -50.0f);
    EXPECT_EQ(k->stdpType[1].depressionRate, 0.1f);
    EXPECT_EQ(k->stdpType[1].potentiationRate, 0.25f);
    EXPECT_FLOAT_EQ(k->stdpType[1].rateCoefficient, 0.25f);
    EXPECT_EQ(k->stdpType[1].rateScale, 0.001f);
    EXPECT_EQ(k->stdpType[0].rateCoefficient, 0.0f);  // no metaplasticity: no rate adjustment
    // The description's pair [pre 1][post 0] is the device's [post 0 x types + pre 1].
    ASSERT_EQ(tables.pairs.size(), 4u);
    EXPECT_EQ(tables.pairs[1].enabled, 1);
    EXPECT_EQ(tables.pairs[1].weightMin, 0.5f);
    EXPECT_EQ(tables.pairs[1].weightMax, 8.0f);
    EXPECT_EQ(tables.pairs[1].depression, -0.01f);
    EXPECT_EQ(tables.pairs[1].potentiation, 0.02f);
    EXPECT_EQ(tables.pairs[2].enabled, 0);
    // Each type's plasticity decay in its 16 x 16 tile.
    ASSERT_EQ(tables.stdpSide, 32u);
    for (u32 j : {0u, 17u, 255u}) EXPECT_EQ(tables.stdp[(j / 16) * 32 + 16 + j % 16], net.data->xDecayTable[1][j]) << j;
}

TEST(Upload, TheDeviceTablesHoldEveryTypeTheProjectMayDefine) {
    // 48 neuron types (all a node accepts) and 255 synapse types (all a description carries):
    // the last of each reaches its table.
    CGpuTestNetwork net;
    for (u32 t = 0; t < 48; ++t) {
        STestType type;
        type.thetaMinus = -50.0f - f32(t);
        net.AddType(type);
    }
    for (u32 s = 0; s < 255; ++s) net.AddSynapseType(0.01f * f32(s % 90 + 1), 10.0f + f32(s), 20.0f, 1.0f, 0.0f);
    net.SetPair(47, 47, 0.0f, 5.0f, -0.1f, 0.1f, true);
    net.SetPair(46, 47, 0.0f, 6.0f, -0.1f, 0.1f, true);
    net.AddNeuron(0, 1);
    net.Finalize();
    SNodeTableInput in;
    in.network = net.data.get();
    SNetworkTables tables;
    auto k = std::make_unique<SKernelConstants>();
    BuildSynapseTypeTables(in, &tables, k.get());
    BuildModelTables(in, false, k.get(), &tables);
    EXPECT_EQ(k->stdpPost[47].theta, -97.0f);
    EXPECT_EQ(k->model[2 * 47].p[0], -60.0f);
    EXPECT_EQ(tables.pairs.size(), 48u * 48u);
    EXPECT_EQ(tables.pairs[47 * 48 + 47].enabled, 1);
    EXPECT_EQ(tables.pairs[47 * 48 + 46].weightMax, 6.0f);
    EXPECT_EQ(k->synapse[254].tauF, 264.0f);
    EXPECT_EQ(tables.synapseSide, 64u * 16u);
    EXPECT_EQ(k->synapse[254].tileX, 64u * (254 % 16));
    EXPECT_EQ(k->synapse[254].tileY, 64u * (254 / 16));
    // A compartment's synapse count is not cut to a byte.
    CGpuTestNetwork many;
    many.AddType(STestType{});
    many.AddSynapseType(0.5f, 50.0f, 100.0f, 1.0f, 0.0f);
    many.AddNeuron(0, 1);
    many.AddNeuron(0, 1);
    for (u32 j = 0; j < 300; ++j) many.Connect(0, 1, 0, true, 0, 1.0f, 1);
    many.Finalize();
    SGpuRig rig(many, 1);
    ASSERT_TRUE(rig.Start(1));
    EXPECT_EQ(Host(rig.node->devices[0].cmpSynapseCount), (std::vector<u16>{0, 300}));
}

TEST(Upload, RowsHoldThreeTimesTheMeanAndNeverFewerThan64) {
    const u32 cases[][3] = {{0, 10, 64}, {5, 10, 64}, {100, 10, 64}, {1000, 10, 344}, {6400, 100, 192}, {64000, 100, 1920},
                            {100000, 7, 42894}};
    for (const auto& c : cases) EXPECT_EQ(RowCapacity(c[0], c[1]), c[2]) << c[0] << " over " << c[1];
}

TEST(Upload, TooLittleDeviceMemoryShrinksTheRowsWithAWarning) {
    SUploadNetwork u(false);
    SGpuRig rig(u.net, 1);
    rig.runtime->SetFreeMemory(60000);
    ASSERT_TRUE(rig.Start(1));
    EXPECT_TRUE(rig.simulation.Logged(
        "2: Kilnworks: GPU VRAM limit reached, will limit firings buffer size to fit in VRAM, some spikes might be missed!"));
    EXPECT_EQ(rig.node->devices[0].rowCapacity, 60000u * 980 / 1000 / 256);
}

}  // namespace
