// The renderers' arithmetic, without a display: voltage texture sizes and texels, the partition
// search, the box quantisation and vertex layout, the tract-line colours and alpha, the shader's
// colour formula, the neuron box sizes and the video memory figures.
#include "NeuroDraw/boxRender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>

namespace {

// Each row holds 2048 neurons, and the row count is rounded up to a power of two: 4097 neurons
// need 3 rows and get a height of 4. No neurons at all still give a height of 1, not 0.
TEST(VoltageTexture, HeightIsThePowerOfTwoOfTheRowsNeeded) {
    struct Case {
        u32 neurons, height;
    } cases[] = {
        {0, 1},        {1, 1},         {2047, 1},       {2048, 1},       {2049, 2},      {4096, 2},
        {4097, 4},     {2048 * 3, 4},  {2048 * 4, 4},   {2048 * 4 + 1, 8}, {2048 * 1024, 1024},
        {2048 * 1024 + 1, 2048},
    };
    for (const Case& c : cases) EXPECT_EQ(VoltageTextureHeight(c.neurons), c.height) << c.neurons;
}

TEST(VoltageTexture, FindTextureRangeOfNeuronTakesTheFirstHoldingEntry) {
    STextureDesc table[3] = {};
    table[0].firstNeuron = 0;
    table[0].neuronCount = 100;
    table[1].firstNeuron = 100;
    table[1].neuronCount = 50;
    table[2].firstNeuron = 120;  // overlaps the second: the second wins
    table[2].neuronCount = 80;
    struct Case {
        u32 neuron;
        u8 range;
        u32 first;
    } cases[] = {{0, 0, 0}, {99, 0, 0}, {100, 1, 100}, {149, 1, 100}, {150, 2, 120}, {199, 2, 120}};
    // Neurons 149 and 150 show both rules at once. 149 lies in the second range (100 to 149) and
    // in the third (120 to 199), and the earlier entry answers. 150 is one past the second range's
    // end, since first + count is exclusive, so the third answers.
    for (const Case& c : cases) {
        // The outputs start with values that no entry of the table can give, so a lookup that
        // wrote nothing would be noticed.
        u8 range = 77;
        u32 first = 7777;
        FindTextureRangeOfNeuron(table, 3, c.neuron, &range, &first);
        EXPECT_EQ(range, c.range) << c.neuron;
        EXPECT_EQ(first, c.first) << c.neuron;
    }
    // A neuron in no range leaves the outputs as they were.
    u8 range = 77;
    u32 first = 7777;
    FindTextureRangeOfNeuron(table, 3, 200, &range, &first);
    EXPECT_EQ(range, 77);
    EXPECT_EQ(first, 7777u);
    // With a count of 0 the table pointer may be null, as the loop over the entries has nothing to
    // read.
    FindTextureRangeOfNeuron(nullptr, 0, 5, &range, &first);
    EXPECT_EQ(range, 77);
}

TEST(VoltageTexture, TexelsAreNormalisedRowAndColumn) {
    u16 u = 0, v = 0;
    VoltageTexel(0, 2048, 1, &u, &v);
    EXPECT_EQ(u, 0);
    EXPECT_EQ(v, 0);
    VoltageTexel(2047, 2048, 1, &u, &v);
    // One column is 65536 / 2048 = 32 units wide, and a row of a 4-row texture is 65536 / 4 =
    // 16384 units high. The last column therefore starts at 65504, which still fits in sixteen
    // bits.
    EXPECT_EQ(u, 2047 * 32);
    EXPECT_EQ(v, 0);
    VoltageTexel(2048 + 5, 2048, 4, &u, &v);
    EXPECT_EQ(u, 5 * 32);
    EXPECT_EQ(v, 16384);
    VoltageTexel(3 * 2048, 2048, 4, &u, &v);
    EXPECT_EQ(v, 3 * 16384);
    // Every texel's coordinate lies inside its own texel when read normalised (GL_NEAREST).
    for (u32 i : {0u, 1u, 2047u, 2048u, 4095u, 8191u}) {
        VoltageTexel(i, 2048, 4, &u, &v);
        // A normalised 16-bit coordinate is divided by 65535, not 65536, so each texel's start
        // lands a hair to the right of its edge, never to the left. Column 2047 gives 65504 /
        // 65535 * 2048, about 2047.03, which truncates to 2047.
        const f64 s = u / 65535.0 * 2048, t = v / 65535.0 * 4;
        EXPECT_EQ(u32(s), i % 2048) << i;
        EXPECT_EQ(u32(t), i / 2048) << i;
    }
    // A changed size of the descriptor stops the build here instead of failing a test at run time.
    static_assert(sizeof(STextureDesc) == 40);
}

// The range is spread over 65536 steps beginning at -32768: 5 in -10..10 is 0.75 of the way, 49152
// - 32768 = 16384. The maximum itself would give 32768, which an i16 cannot hold, so it is clamped
// to 32767. The smallest case comes to about -32767.3 and must end as -32767, so it is not rounded
// down.
TEST(BoxRenderer, QuantisationFillsSixteenBitsAndClamps) {
    struct Case {
        f32 x, min, max;
        i16 q;
    } cases[] = {
        {0, 0, 1, -32768},      {1, 0, 1, 32767},      {0.5f, 0, 1, 0},       {0.25f, 0, 1, -16384},
        {-1, 0, 1, -32768},     {2, 0, 1, 32767},      {-10, -10, 10, -32768}, {10, -10, 10, 32767},
        {0, -10, 10, 0},        {5, -10, 10, 16384},   {0.00001f, 0, 1, -32767},
    };
    for (const Case& c : cases) EXPECT_EQ(QuantiseBoxCoordinate(c.x, c.min, c.max), c.q) << c.x << " in " << c.min << ".." << c.max;
    // The draw transform (translate by the centre, scale by the extent / 65536) undoes it to
    // within one step.
    const f32 min = -15.5f, max = 16.5f;
    for (f32 x : {-15.5f, -3.25f, 0.0f, 7.7f, 16.4f}) {
        const i16 q = QuantiseBoxCoordinate(x, min, max);
        // With this range one step is 32 / 65536 and the centre is 0.5. For x = 0 the quantised
        // value is 31744 - 32768 = -1024, which scales back to -0.5, and adding the centre gives 0
        // again.
        const f32 back = (min + (max - min) * 0.5f) + f32(q) * ((max - min) / 65536.0f);
        EXPECT_NEAR(back, x, (max - min) / 65536.0f) << x;
    }
}

TEST(BoxRenderer, VertexLayoutsAreTheSharedOnes) {
    // The sizes and offsets are pinned because a vertex buffer is read by byte position. Six bytes
    // before u leave room for three 16-bit coordinates; a reordered or widened member would shift
    // all that follows it.
    EXPECT_EQ(sizeof(BoxVertex), 12u);
    EXPECT_EQ(offsetof(BoxVertex, u), 6u);
    EXPECT_EQ(offsetof(BoxVertex, v), 8u);
    EXPECT_EQ(offsetof(BoxVertex, sourceType), 10u);
    EXPECT_EQ(sizeof(TractLineVertex), 10u);
    EXPECT_EQ(offsetof(TractLineVertex, r), 6u);
    EXPECT_EQ(sizeof(SBoxViewOptions), 3u);
    // Every quad's corners lie on one face of the unit box.
    for (int q = 0; q < 6; ++q) {
        // Counts the axes on which all four corners of the quad agree. A true face has exactly
        // one. None would mean a slanted or twisted quad, and two would mean one collapsed onto an
        // edge.
        int common = 0;
        for (int axis = 0; axis < 3; ++axis) {
            const int first = BoxCornerTable[BoxQuadIndexTable[4 * q]][axis];
            bool same = true;
            for (int k = 1; k < 4; ++k) same &= BoxCornerTable[BoxQuadIndexTable[4 * q + k]][axis] == first;
            common += same;
        }
        EXPECT_EQ(common, 1) << "quad " << q;
    }
}

// Between two rows the alpha runs linearly: 400000 lies halfway between 300000 (0.045) and 500000
// (0.03) and gives 0.0375. The first row stands at a count of 1, not 0, hence the 74999 / 149999
// for 75000 lines. Counts outside the table take the nearest end's alpha.
TEST(BoxRenderer, TractAlphaInterpolatesBetweenTheRows) {
    struct Case {
        u32 count;
        f32 alpha;
    } cases[] = {
        {0, 0.07f},           {1, 0.07f},          {150000, 0.0666f},     {300000, 0.045f},
        {500000, 0.03f},      {1000000, 0.0275f},  {1500000, 0.0225f},    {2000000, 0.015f},
        {5000000, 0.015f},    {75000, 0.07f + (0.0666f - 0.07f) * (74999.0f / 149999.0f)},
        {400000, 0.0375f},    {1750000, 0.01875f},
    };
    for (const Case& c : cases) EXPECT_NEAR(TractLineAlpha(c.count), c.alpha, 1e-6) << c.count;
}

// The direction is normalised before it becomes a colour, so length does not matter: (3, 4, 0) has
// length 5 and gives 0.6 * 255 = 153 and 0.8 * 255 = 204. A segment of no length, or as short as
// 1e-12, has no usable direction and comes out black instead of being divided by almost nothing.
TEST(BoxRenderer, TractColourIsTheSegmentsAbsoluteDirection) {
    const f32 origin[3] = {0, 0, 0};
    struct Case {
        f32 to[3];
        u8 rgb[3];
    } cases[] = {
        {{1, 0, 0}, {255, 0, 0}},        {{0, -2, 0}, {0, 255, 0}},   {{0, 0, 5}, {0, 0, 255}},
        {{3, 4, 0}, {153, 204, 0}},      {{-1, 1, 1}, {147, 147, 147}}, {{0, 0, 0}, {0, 0, 0}},
        {{1e-12f, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        u8 rgb[3];
        TractSegmentColour(origin, c.to, rgb);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(rgb[a], c.rgb[a]) << c.to[0] << "," << c.to[1] << "," << c.to[2];
    }
}

TEST(BoxRenderer, ShaderColourOnTheProcessor) {
    struct Case {
        f32 voltage;
        bool excitatory;
        f32 rgba[4];
    } cases[] = {
        {0.0f, false, {1, 0.4f, 0.4f, 0}},       {0.0f, true, {0.4f, 0.4f, 1, 0}},
        {1.0f, false, {1, 1, 1, 1}},             {1.0f, true, {1, 1, 1, 1}},
        {0.5f, false, {1, 0.6f, 0.6f, 0.5f}},    {0.5f, true, {0.6f, 0.6f, 1, 0.5f}},
        {0.25f, true, {0.4f, 0.4f, 1, 0.25f}},   {0.75f, false, {1, 0.9f, 0.9f, 0.75f}},
    };
    for (const Case& c : cases) {
        f32 rgba[4];
        // The voltage times the gain of 1.2 is held between the floor of 0.4 and 1, and fills the
        // two channels that are not the cell type's own. 0.25 gives 0.3 and is raised to 0.4, 0.75
        // gives 0.9, and 1 gives 1.2 and is cut to 1. Red stays full for inhibitory cells, blue
        // for excitatory ones, and alpha is the voltage without the gain.
        BoxShaderColour(c.voltage, c.excitatory, 1.2f, 0.4f, rgba);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(rgba[i], c.rgba[i], 1e-6) << c.voltage << c.excitatory << i;
    }
}

TEST(BoxRenderer, BoxSizeFollowsTheNeuronCount) {
    struct Case {
        u32 neurons;
        f32 half;
    } cases[] = {
        {1, 0.4f},        {29999, 0.4f},     {30000, 0.3f},      {49999, 0.3f},     {50000, 0.225f},
        {99999, 0.225f},  {100000, 0.15f},   {199999, 0.15f},    {200000, 0.133f},  {499999, 0.133f},
        {500000, 0.1f},   {799999, 0.1f},    {800000, 0.0666f},  {1499999, 0.0666f}, {1500000, 0.05f},
    };
    // The cases come in pairs around each threshold: the count that names a threshold already
    // takes the smaller box, so 29999 gives 0.4 and 30000 gives 0.3.
    for (const Case& c : cases) EXPECT_FLOAT_EQ(NeuronBoxHalfEdge(c.neurons, 0.4f), c.half) << c.neurons;
    EXPECT_FLOAT_EQ(NeuronBoxHalfEdge(100, 0.8f), 0.8f);
    // A configured half edge of 0 counts as not set and falls back to 0.4.
    EXPECT_FLOAT_EQ(NeuronBoxHalfEdge(100, 0.0f), 0.4f);
}

TEST(VideoMemory, KibibytesUpToOneMebibyte) {
    struct Case {
        u64 bytes;
        u64 figure;
        bool mebibytes;
    } cases[] = {
        {0, 0, false},          {1023, 0, false},       {1024, 1, false},         {1048575, 1023, false},
        {1048576, 1024, false}, {1048577, 1, true},     {2097151, 1, true},       {2097152, 2, true},
        {u64(384) << 20, 384, true},
    };
    for (const Case& c : cases) {
        // The flag starts as the opposite of the expected answer, so it passes only if the
        // function writes it. Exactly 1048576 bytes still read as 1024 KiB; one byte more switches
        // to MiB, truncated to 1.
        bool mebibytes = !c.mebibytes;
        EXPECT_EQ(VideoMemoryFigure(c.bytes, &mebibytes), c.figure) << c.bytes;
        EXPECT_EQ(mebibytes, c.mebibytes) << c.bytes;
    }
}

}  // namespace

// ---- The hand-made brain of the renderer and panel tests ------------------------------------

#include "MiniBrain.h"

namespace {

TEST(MiniBrain, SurfacesLabelsNucleiAndSides) {
    auto block = MakeTestBlock();
    CBrainModel model;
    BuildMiniBrain(model, block.get());
    // Triangle indices run on from one structure to the next: 0-3 and 4-7 are the two surfaces,
    // 8-11 the thalami and 12-13 the brainstem, 14 in all. The indices used below depend on this
    // order.
    EXPECT_EQ(model.triangleCount[0], 4u);
    EXPECT_EQ(model.triangleCount[1], 4u);
    EXPECT_EQ(model.totalTriangleCount, 14u);
    // Triangle 0 has the corners 0, 1, 2: label 0 is skipped, label 1 taken.
    EXPECT_EQ(model.GetTriangleRegionCode(0), 1);
    // Triangle 2 (corners 4, 5, 6): 0xFFFF skipped, label 2.
    EXPECT_EQ(model.GetTriangleRegionCode(2), 2);
    // The thalami carry their nucleus codes; the brainstem none.
    EXPECT_EQ(model.GetTriangleRegionCode(8), 0x8001);
    EXPECT_EQ(model.GetTriangleRegionCode(11), 0x8004);
    EXPECT_EQ(model.GetTriangleRegionCode(12), 0xFFFF);
    // 9 is neither side, so the first call has to write its 0, and the second has to turn that
    // into 1.
    u8 side = 9;
    model.GetBrainstemTriangleSide(12, &side);
    EXPECT_EQ(side, 0);
    model.GetBrainstemTriangleSide(13, &side);
    EXPECT_EQ(side, 1);
    EXPECT_TRUE(model.IsRightSideTriangle(5));
    EXPECT_FALSE(model.IsRightSideTriangle(3));
    EXPECT_STREQ(model.colorTables[1]->entries[2]->name, "superiorparietal");
    EXPECT_FLOAT_EQ(model.leftThickness[4], 3.0f);
    model.Clear();
}

}  // namespace
