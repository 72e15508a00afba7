// The visualisation hooks on the emulation: the devices paint the soma voltages into the
// renderers' textures (byte images here), the selected neuron's state and weights come back into
// the host records, the LGN relay cells are painted into the retina viewer's texture, and a reset
// lets go of the texture registrations.
#include "GpuTestSupport.h"

#include <unistd.h>

namespace {

constexpr f32 kCurrent = 20.0f;

// Eight one-compartment pyramidal neurons at -75 .. -40 mV; neuron 5 has three synapses.
struct SPaintNetwork {
    SPaintNetwork() {
        net.AddType(STestType{});
        net.AddSynapseType(0.5f, 50.0f, 100.0f, 1.0f, 0.0f);
        for (u32 i = 0; i < 8; ++i) net.AddNeuron(0, i == 5 ? 2 : 1, -75.0f + 5.0f * f32(i));
        net.Connect(0, 5, 0, true, 0, 1.0f, 1);
        net.Connect(1, 5, 0, false, 0, 2.0f, 1);
        net.Connect(2, 5, 1, true, 0, 3.0f, 1);
        net.Finalize();
    }
    CGpuTestNetwork net;
};

// The colour byte of soma voltage v with the pyramidal type's entry.
u8 Colour(f32 v) {
    const f32 base = kCurrent / 100.0f - 60.0f + 2.0f;
    const f32 scale = 255.0f / (35.0f - base);
    const f32 c = std::min(std::max((v - base) * scale, 0.0f), 255.0f);
    return u8(std::lround(c));
}

struct SPaintRig {
    explicit SPaintRig(u32 devices, u8 retina = 0) : rig(n.net, devices) {
        SSimulationStatus s{};
        s.injectCurrent = kCurrent;
        s.visualPathway = retina;
        rig.simulation.SetStatus(s);
    }
    SPaintNetwork n;
    SGpuRig rig;
};

TEST(Interop, EachDevicePaintsItsNeuronsIntoItsTexture) {
    SPaintRig p(2);
    ASSERT_TRUE(p.rig.Start(1));
    KilnworksNode& node = *p.rig.node;
    const SVoltageTextureDesc textures[2] = {{7, 3, 2}, {8, 3, 2}};
    EXPECT_EQ(node.SetVoltageTextures(textures, 2), StatusOk);
    EXPECT_EQ(p.rig.runtime->LiveRegistrations(), 2u);
    EXPECT_EQ(node.UpdateVoltageTexture(), 1u);
    for (u32 d = 0; d < 2; ++d) {
        const std::vector<u8> image = p.rig.runtime->TextureImage(7 + d);
        ASSERT_EQ(image.size(), 6u);
        const SDeviceView& v = node.devices[d].view;
        for (u32 i = 0; i < 4; ++i)
            EXPECT_EQ(image[i], Colour(v.cmpState[v.nrnFirstCompartment[i]].v)) << "device " << d << ", neuron " << i;
        EXPECT_EQ(image[4], 0);  // beyond the device's neurons
    }
    // Nothing selected: the textures only, no weights.
    EXPECT_EQ(p.rig.runtime->Launches(KernelId::DownloadWeights), 0u);
}

TEST(Interop, ACountOtherThanTheDevicesEndsTheProcess) {
    SPaintRig p(2);
    ASSERT_TRUE(p.rig.Prepare());  // no worker: the death test forks a process without threads
    const SVoltageTextureDesc one{7, 4, 2};
    EXPECT_EXIT((dup2(2, 1), RefuseExitHandlers(), p.rig.node->SetVoltageTextures(&one, 1)), ::testing::ExitedWithCode(255),
                "KilnworksNode: Error assigning visualization texture resources, # textures does not match # GPUs!");
}

TEST(Interop, TheSelectedNeuronComesBackWithItsWeightsEvery500Steps) {
    SPaintRig p(2);
    ASSERT_TRUE(p.rig.Start(1));
    KilnworksNode& node = *p.rig.node;
    const SVoltageTextureDesc textures[2] = {{7, 4, 1}, {8, 4, 1}};
    node.SetVoltageTextures(textures, 2);
    DeviceContext& d1 = node.devices[1];
    const SDeviceView& v = d1.view;
    // Neuron 5 is neuron 1 of device 1, with two compartments and three synapses.
    node.SelectNeuron(5);
    EXPECT_EQ(node.selectedCompartments, 2u);
    const u32 soma = v.nrnFirstCompartment[1];
    v.cmpState[soma] = UMembraneData{-33.0f, 4.0f};
    v.cmpState[soma + 1] = UMembraneData{-44.0f, 5.0f};
    v.cmpG[1][soma + 1] = 0.25f;
    const u32 first = v.cmpFirstSynapse[soma];
    for (u32 j = 0; j < 3; ++j) v.synWeight[first + j] = 7.0f + f32(j);
    node.UpdateVoltageTexture();
    SCompartment& c0 = p.n.net.Compartment(5, 0);
    SCompartment& c1 = p.n.net.Compartment(5, 1);
    EXPECT_EQ(c0.v, -33.0f);
    EXPECT_EQ(c0.u, 4.0f);
    EXPECT_EQ(c1.v, -44.0f);
    EXPECT_EQ(c1.gNmda, 0.25f);
    // The weights into the host groups, compartment by compartment, excitatory first.
    EXPECT_EQ(p.n.net.Weight(5, 0, 0), 7.0f);
    EXPECT_EQ(p.n.net.Weight(5, 0, 1), 8.0f);
    EXPECT_EQ(p.n.net.Weight(5, 1, 0), 9.0f);
    EXPECT_EQ(p.rig.runtime->Launches(KernelId::DownloadWeights), 1u);

    // Within 500 steps: the state again at once, the weights not.
    ASSERT_TRUE(p.rig.RunTo(100));
    v.synWeight[first] = 1.5f;
    const SCompartment before = c1;
    node.UpdateVoltageTexture();
    EXPECT_EQ(p.n.net.Weight(5, 0, 0), 7.0f);
    EXPECT_EQ(c1.v, v.cmpState[soma + 1].v);
    EXPECT_NE(c1.v, before.v);
    // A new selection within the interval refreshes its state but waits for its weights.
    node.SelectNeuron(6);
    node.UpdateVoltageTexture();
    EXPECT_EQ(p.n.net.Compartment(6, 0).v, v.cmpState[v.nrnFirstCompartment[2]].v);
    EXPECT_EQ(p.rig.runtime->Launches(KernelId::DownloadWeights), 1u);
    node.SelectNeuron(5);
    ASSERT_TRUE(p.rig.RunTo(501));
    v.synWeight[first] = 1.5f;
    node.UpdateVoltageTexture();
    EXPECT_EQ(p.n.net.Weight(5, 0, 0), 1.5f);
    EXPECT_EQ(p.rig.runtime->Launches(KernelId::DownloadWeights), 2u);
}

TEST(Interop, AResetLetsGoOfTheRegistrationsSoADeletedTextureIsNeverMapped) {
    SPaintRig p(1);
    ASSERT_TRUE(p.rig.Start(1));
    KilnworksNode& node = *p.rig.node;
    const SVoltageTextureDesc first{7, 8, 1};
    node.SetVoltageTextures(&first, 1);
    const SVoltageTextureDesc second{9, 8, 1};
    node.SetVoltageTextures(&second, 1);  // the first registration goes
    EXPECT_EQ(p.rig.runtime->LiveRegistrations(), 1u);
    node.UpdateVoltageTexture();
    EXPECT_EQ(p.rig.runtime->TextureImage(9)[0], Colour(-75.0f));
    EXPECT_EQ(node.ResetVisualization(), StatusOk);
    EXPECT_EQ(p.rig.runtime->LiveRegistrations(), 0u);
    EXPECT_EQ(node.devices[0].texture, -1);
    // The renderer deletes its texture; refreshes find nothing registered to map.
    p.rig.runtime->DeleteGLTexture(9);
    node.UpdateVoltageTexture();
    EXPECT_EQ(p.rig.runtime->StaleMappings(), 0u);
    const u64 paints = p.rig.runtime->Launches(KernelId::PaintVoltages);
    node.UpdateVoltageTexture();
    EXPECT_EQ(p.rig.runtime->Launches(KernelId::PaintVoltages), paints);  // a device without texture is skipped
}

TEST(Interop, TheRetinaViewerShowsTheRelayListsOfItsLayer) {
    SPaintRig p(1, 1);
    const i32 on[3] = {3, 1, 42};  // 42 is outside the network
    const i32 off[2] = {6, 0};
    p.n.net.data->lgnOnRelays = on;
    p.n.net.data->lgnOnRelayCount = 3;
    p.n.net.data->lgnOffRelays = off;
    p.n.net.data->lgnOffRelayCount = 2;
    ASSERT_TRUE(p.rig.Start(1));
    KilnworksNode& node = *p.rig.node;
    EXPECT_EQ(node.UpdateVolumeTexture(1), 1u);  // no texture: nothing
    EXPECT_EQ(p.rig.runtime->Launches(KernelId::PaintListed), 0u);
    EXPECT_EQ(node.SetVolumeTexture(11, 12, 4, 2), StatusOk);
    const SDeviceView& v = node.devices[0].view;
    auto colourOf = [&](u32 n) { return Colour(v.cmpState[v.nrnFirstCompartment[n]].v); };
    EXPECT_EQ(node.UpdateVolumeTexture(1), 1u);
    std::vector<u8> image = p.rig.runtime->TextureImage(11);
    ASSERT_EQ(image.size(), 8u);
    EXPECT_EQ(image[0], colourOf(3));
    EXPECT_EQ(image[1], colourOf(1));
    EXPECT_EQ(image[2], 0);
    EXPECT_EQ(node.UpdateVolumeTexture(0), 1u);
    image = p.rig.runtime->TextureImage(11);
    EXPECT_EQ(image[0], colourOf(6));
    EXPECT_EQ(image[1], colourOf(0));
    EXPECT_EQ(p.rig.runtime->TextureImage(12).size(), 0u);  // the second texture is not used
    EXPECT_EQ(node.ReleaseVolumeTexture(), StatusOk);
    EXPECT_EQ(p.rig.runtime->LiveRegistrations(), 0u);
    const u64 paints = p.rig.runtime->Launches(KernelId::PaintListed);
    EXPECT_EQ(node.UpdateVolumeTexture(1), 1u);
    EXPECT_EQ(p.rig.runtime->Launches(KernelId::PaintListed), paints);
}

}  // namespace
