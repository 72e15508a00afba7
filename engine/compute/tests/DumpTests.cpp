// The V1 tuning dumps and the axon dump.
#include "LogCapture.h"
#include "TempHome.h"
#include "TestNetwork.h"
#include "compute/DumpFiles.h"
#include "runtime/HomeFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

std::vector<u8> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

/// Nine V1 sensory neurons fed by LGN relays with mapped cells, as the tuning dump sees them.
class V1DumpTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        pyr = net.AddType("Pyramidal", "L4 Pyramidal", CategoryCorticalPyramidal);
        tc = net.AddType("TCRelay", "TC Relay", CategoryThalamicRelay);
        // Left neurons at x = 2, right ones at x = 12 (midline 8).
        const bool right[9] = {false, false, true, false, true, false, true, false, false};
        for (u32 i = 0; i < 9; ++i) {
            v[i] = net.AddNeuron(pyr, 1, right[i] ? 12.0f : 2.0f, f32(i), 0);
            net.visual[v[i]].v1 = true;
        }
        Input(v[0], true, 5, 0, 10.0f);   // key 5
        Input(v[0], false, 6, 0, 10.0f);
        Input(v[1], true, 1, 1, 5.0f);    // key 1025
        Input(v[2], true, 2, 0, 1.0f);    // right, key 2
        // v[3]: no inputs at all: key 0xFFFFFFFF, read as -1
        Input(v[4], true, 0, 0, 20.0f);   // right, key 0
        Input(v[5], true, 50, 0, 2.0f);   // ON keys 50, 10, 30: drawn in the order 10, 30, 50
        Input(v[5], true, 10, 0, 4.0f);
        Input(v[5], true, 30, 0, 6.0f);
        Input(v[5], false, 40, 0, 8.0f);  // one OFF input for three ON inputs
        for (u32 L = 0; L < 20; ++L) Input(v[6], true, 0, 0, f32(L), false);  // unmapped relays: right, no key
        Input(v[7], true, 5, 2, 15.0f);   // key 2053
        const u32 other = net.AddNeuron(pyr, 1, 2, 0, 0);
        net.SetExcitatory(pyr, pyr);
        net.AddSynapse(v[7], 0, other, SourceNetworkNeuron, true, 7.0f, 1);  // not an LGN input
        net.AddSynapse(v[7], 0, other, SourceNetworkNeuron, false, 3.0f, 1);
        Input(v[8], true, 4, 0, 30.0f);   // key 4
        net.Finalize();
        SSimulationBlock* b = net.block.get();
        b->lgnOnRelays = onList.data();
        b->lgnOffRelays = offList.data();
        b->lgnRelayCounts[0] = u32(onList.size());
        b->lgnRelayCounts[1] = u32(offList.size());
        b->v1SensoryNeuronCount = 9;
        b->dumpV1Tuning = 1;
        b->RetinalInput = 1;
        b->dumpV1Interval = 20000;
        b->stepCounter = 20000;
    }
    void TearDown() override {
        FreeV1TuningDumpState(&state);
        LogCaptureTest::TearDown();
    }
    /// A relay neuron (ON or OFF list) with map cell (a, b) feeding v's soma with weight w.
    void Input(u32 target, bool isOn, u16 a, u16 b, f32 w, bool mapped = true) {
        const u32 r = net.AddNeuron(tc, 1, 4, 0, 0);
        net.visual[r].mapped = mapped;
        net.visual[r].relay = mapped;
        net.visual[r].a = a;
        net.visual[r].b = b;
        (isOn ? onList : offList).push_back(i32(r));
        net.AddSynapse(target, 0, r, SourceNetworkNeuron, true, w, 2);
    }
    /// One pixel triple as the format defines it.
    static void Pixel(std::vector<u8> img[3], u32 n, u32 L, f32 wOn, f32 wOff) {
        auto clamp = [](f32 x) { return std::min(1.0f, std::max(0.0f, x)); };
        const f32 on = 0.5f * clamp(0.05f * wOn), off = 0.5f * clamp(0.05f * wOff);
        const size_t p = size_t(4 * (n / 3) + L / 4) * 12 + 4 * (n % 3) + L % 4;
        img[0][p] = u8(std::min(255.0f, 255.0f * clamp(0.5f + on - off)));
        img[1][p] = u8(std::min(255.0f, 255.0f * off));
        img[2][p] = u8(std::min(255.0f, 255.0f * on));
    }

    CTestNetwork net;
    SV1TuningDumpState state{};
    std::vector<i32> onList, offList;
    u32 v[9] = {};
    u8 pyr = 0, tc = 0;
};

TEST_F(V1DumpTest, NineNeuronsGiveThree144ByteImagesInTheirDumpOrder) {
    STempHome home("v1dump");
    ASSERT_TRUE(DumpV1Tuning(&state, net.block.get(), net.View(), &home.home, StepCounterOf(net.block.get()))) << log;
    // Order: right side first (keys less 0x80000000), then no key (-1), then ascending keys.
    const u32 order[9] = {v[4], v[2], v[3], v[8], v[0], v[5], v[1], v[7], v[6]};
    ASSERT_EQ(state.v1NeuronCount, 9u);
    for (u32 i = 0; i < 9; ++i) EXPECT_EQ(state.v1Neurons[i], order[i]) << i;
    EXPECT_EQ(state.v1TilesPerRow, 3u);
    EXPECT_EQ(state.v1Width, 12u);
    EXPECT_EQ(state.v1Height, 12u);

    std::vector<u8> expected[3] = {std::vector<u8>(144), std::vector<u8>(144), std::vector<u8>(144)};
    Pixel(expected, 0, 0, 20.0f, 0.0f);   // v4
    Pixel(expected, 1, 0, 1.0f, 0.0f);    // v2
    Pixel(expected, 3, 0, 30.0f, 0.0f);   // v8
    Pixel(expected, 4, 0, 10.0f, 10.0f);  // v0: tile at (4, 4)
    Pixel(expected, 5, 0, 4.0f, 8.0f);    // v5: sorted ON inputs, the OFF input only at L = 0
    Pixel(expected, 5, 1, 6.0f, 0.0f);
    Pixel(expected, 5, 2, 2.0f, 0.0f);
    Pixel(expected, 6, 0, 5.0f, 0.0f);    // v1
    Pixel(expected, 7, 0, 15.0f, 0.0f);   // v7
    for (u32 L = 0; L < 16; ++L) Pixel(expected, 8, L, f32(L), 0.0f);  // v6: 16 of its 20 inputs

    const char* names[3] = {"v1tuning12x12_20000.raw", "v1tuning12x12_20000.off.raw", "v1tuning12x12_20000.on.raw"};
    for (u32 k = 0; k < 3; ++k) {
        const std::vector<u8> bytes = ReadFile(home.dir / names[k]);
        ASSERT_EQ(bytes.size(), 144u) << names[k];
        EXPECT_EQ(bytes, expected[k]) << names[k];
    }
    // The worked example: ON and OFF weights of 10 give 127 combined, 63 in each single image.
    EXPECT_EQ(ReadFile(home.dir / names[0])[4 * 12 + 4], 127);
    EXPECT_EQ(ReadFile(home.dir / names[1])[4 * 12 + 4], 63);
    EXPECT_EQ(ReadFile(home.dir / names[2])[4 * 12 + 4], 63);
    // A missing OFF input shows no OFF weight: v5's second input is 0.5 + 0.15 in the combined image.
    EXPECT_EQ(ReadFile(home.dir / names[1])[4 * 12 + 8 + 1], 0);
    EXPECT_EQ(ReadFile(home.dir / names[0])[4 * 12 + 8 + 1], u8(255.0f * 0.65f));
}

TEST_F(V1DumpTest, LaterDumpsOverwriteButNeverClearAndSkipNeuronsNoLongerInV1) {
    STempHome home("v1again");
    ASSERT_TRUE(DumpV1Tuning(&state, net.block.get(), net.View(), &home.home, StepCounterOf(net.block.get())));
    const std::vector<u8> first = ReadFile(home.dir / "v1tuning12x12_20000.on.raw");
    net.visual[v[4]].v1 = false;  // the first of the order drops out: everyone moves up one tile
    net.block->stepCounter = 40000;
    ASSERT_TRUE(DumpV1Tuning(&state, net.block.get(), net.View(), &home.home, StepCounterOf(net.block.get())));
    const std::vector<u8> second = ReadFile(home.dir / "v1tuning12x12_40000.on.raw");
    ASSERT_EQ(second.size(), 144u);
    // Pixel of input L in tile n.
    auto at = [](u32 n, u32 L) { return size_t(4 * (n / 3) + L / 4) * 12 + 4 * (n % 3) + L % 4; };
    // Tile 0 now shows v2 (weight 1), tile 8 keeps v6's pixels from the first dump.
    EXPECT_EQ(second[at(0, 0)], u8(255.0f * 0.5f * 0.05f));
    EXPECT_EQ(second[at(8, 5)], first[at(8, 5)]);
    EXPECT_EQ(second[at(8, 5)], u8(255.0f * 0.5f * 0.25f));
    // Tile 7 now shows v6's first 16 inputs.
    EXPECT_EQ(second[at(7, 5)], u8(255.0f * 0.5f * 0.25f));
    EXPECT_EQ(second[at(7, 15)], u8(255.0f * 0.5f * 0.75f));
}

TEST_F(V1DumpTest, AFileThatCannotBeOpenedIsReportedAndSkipped) {
    SHomeDirectory home{};
    SetHomeDirectory(&home, "/nonexistent-brenmoor-dir/sub");
    EXPECT_FALSE(DumpV1Tuning(&state, net.block.get(), net.View(), &home, StepCounterOf(net.block.get())));
    EXPECT_TRUE(Logged("Unable to open dump file v1tuning12x12_20000.raw for writing")) << log;
    EXPECT_TRUE(Logged("Unable to open dump file v1tuning12x12_20000.on.raw for writing")) << log;
    EXPECT_FALSE(DumpAxons(net.block.get(), &home));
    EXPECT_TRUE(Logged("Unable to open dump file axons.bin for writing")) << log;
}

TEST_F(V1DumpTest, DueEveryIntervalWithTheVisualPathwayOnly) {
    SSimulationBlock* b = net.block.get();
    EXPECT_TRUE(V1TuningDumpDue(b, 40000));
    EXPECT_FALSE(V1TuningDumpDue(b, 40001));
    b->RetinalInput = 0;
    EXPECT_FALSE(V1TuningDumpDue(b, 40000));
    b->RetinalInput = 1;
    b->dumpV1Interval = 0;
    EXPECT_FALSE(V1TuningDumpDue(b, 40000));
}

class AxonDumpTest : public LogCaptureTest {};

TEST_F(AxonDumpTest, TwoNeuronsWithZeroAndThreeTerminalsMake18Bytes) {
    CTestNetwork net;
    const u8 t = net.AddType("Pyramidal", "L5 Pyramidal", CategoryCorticalPyramidal);
    const u32 a = net.AddNeuron(t, 1, 0, 0, 0);
    const u32 b = net.AddNeuron(t, 1, 0, 0, 0);
    net.AddSynapse(a, 0, b, SourceNetworkNeuron, true, 1.0f, 7);
    net.AddSynapse(a, 0, b, SourceNetworkNeuron, true, 1.0f, 0);
    net.AddSynapse(b, 0, b, SourceNetworkNeuron, true, 1.0f, 65534);
    net.Finalize();
    STempHome home("axons");
    ASSERT_TRUE(DumpAxons(net.block.get(), &home.home)) << log;
    const std::vector<u8> bytes = ReadFile(home.dir / "axons.bin");
    const std::vector<u8> expected = {2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 0xFE, 0xFF};
    EXPECT_EQ(bytes, expected);
}

TEST_F(AxonDumpTest, WriteErrorsAreReportedAndLeaveNoCutFile) {
    CTestNetwork net;
    const u8 t = net.AddType("Pyramidal", "L5 Pyramidal", CategoryCorticalPyramidal);
    for (u32 i = 0; i < 3; ++i) net.AddNeuron(t, 1, 0, 0, 0);
    net.AddSynapse(0, 0, 1, SourceNetworkNeuron, true, 1.0f, 3);
    net.Finalize();
    FILE* full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // Buffered writes may succeed; the data cannot reach the device, which the close reports.
    bool ok = WriteAxonDump(full, net.block.get(), "axons.bin");
    ok = CloseDumpFile(full, "axons.bin") && ok;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(Logged("Error writing dump file axons.bin: No space left on device")) << log;
    // Unbuffered, the first write already fails.
    log.clear();
    full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_FALSE(WriteDumpBytes(full, "abcd", 4, "x.raw"));
    fclose(full);
    EXPECT_TRUE(Logged("Error writing dump file x.raw")) << log;
}

}  // namespace
