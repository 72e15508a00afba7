// The line and mesh renderers' geometry without a display: the counting rule, the vertex flags
// and quantisation, the terminals' projections, batches split at the index limit and at
// partition bounds, the same bytes from 1 and 16 geometry threads, the video memory lines, and
// the mesh's cell lists and colours.
#include "LogCapture.h"
#include "MiniBrain.h"
#include "GlTestSupport.h"
#include "MiniNet.h"

#include "NeuroDraw/lineRender.h"
#include "NeuroDraw/meshRender.h"
#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "runtime/ProcessSetup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(LineCounts, TheCountingRule) {
    struct Case {
        const char* what;
        u32 compartments, terminals;
        u8 flags;
        u32 points[3];
        SLineCounts counts;
    } cases[] = {
        {"soma only, no projection route", 1, 0, 0x00, {0, 0, 0}, {1 + 1 + 0 + 1, 2, 1}},
        {"no compartments: the soma vertex alone", 0, 0, 0x00, {0, 0, 0}, {2, 0, 0}},
        {"terminals", 3, 5, 0x01, {0, 0, 0}, {1 + 3 + 5 + 1, 16, 8}},
        {"projection 0 through a tract", 2, 1, 0x00, {8, 0, 0}, {1 + 2 + 1 + 9, 2 * 2 + 2 + 16, 2 + 1 + 8}},
        {"bit 3 without bit 2: one projection", 1, 0, 0x08, {0, 7, 7}, {3, 2, 1}},
        {"bit 2: two projections", 1, 0, 0x04, {0, 7, 9}, {1 + 1 + 1 + 8, 2 + 14, 1 + 7}},
        {"bits 2 and 3: three projections", 1, 0, 0x0C, {4, 7, 9}, {1 + 1 + 5 + 8 + 10, 2 + 8 + 14 + 18, 1 + 4 + 7 + 9}},
        // A tract longer than 16 bits counts whole: the geometry writer never runs past it.
        {"a tract of 70,000 points", 1, 0, 0x00, {70000, 0, 0}, {1 + 1 + 70001, 2 + 140000, 1 + 70000}},
    };
    for (const Case& c : cases) {
        const SLineCounts r = NeuronLineCounts(c.compartments, c.terminals, c.flags, c.points);
        EXPECT_EQ(r.vertices, c.counts.vertices) << c.what;
        EXPECT_EQ(r.indices, c.counts.indices) << c.what;
        EXPECT_EQ(r.segments, c.counts.segments) << c.what;
    }
}

TEST(LineVertices, FlagsPackingAndQuantisation) {
    EXPECT_EQ(PackSourceFlags(true, false, 0, 0, 2048, 1), 1u);
    EXPECT_EQ(PackSourceFlags(false, true, 0, 0, 2048, 1), 2u);
    EXPECT_EQ(PackSourceFlags(false, false, 1, 0, 2048, 1), 2u << 4);
    EXPECT_EQ(PackSourceFlags(false, false, 2047, 0, 2048, 1), 4094u << 4);
    EXPECT_EQ(PackSourceFlags(false, false, 0, 1, 2048, 4), 16384u << 16);
    EXPECT_EQ(PackSourceFlags(true, true, 5, 3, 2048, 4), 3u | (10u << 4) | (49152u << 16));
    // The shader's texture coordinates land on the texel itself.
    for (u32 column : {0u, 1u, 1000u, 2047u})
        EXPECT_EQ(u32(f32((PackSourceFlags(false, false, column, 0, 2048, 1) >> 4) & 0xFFF) * 0.000244140625f * 2048),
                  column);
    struct Case {
        f32 d, min, scale;
        i16 q;
    } cases[] = {
        {0, 0, 1, -32768},        {1, 0, 1, -32768},       {1.5f, 0, 1, -32767},    {32768.5f, 0, 1, 0},
        {65535.5f, 0, 1, 32767},  {70000, 0, 1, 32767},    {-5, 0, 1, -32768},      {3, 3, 0, -32768},
    };
    for (const Case& c : cases) EXPECT_EQ(QuantiseLineCoordinate(c.d, c.min, c.scale), c.q) << c.d;
    EXPECT_FLOAT_EQ(LineDisplayCoordinate(4, 16), 0.5f - 16 + 8);
}

TEST(LineTerminals, NearestProjectionTiesToTheLowerNumber) {
    const f32 points[3][3] = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}};
    struct Case {
        f32 target[3];
        u8 flags;
        u32 projection;
    } cases[] = {
        {{9, 0, 0}, 0x00, 0},  {{9, 0, 0}, 0x08, 0},  {{9, 0, 0}, 0x04, 1},  {{5, 0, 0}, 0x04, 0},
        {{0, 9, 0}, 0x0C, 2},  {{5, 5, 0}, 0x0C, 0},  {{10, 5, 0}, 0x0C, 1}, {{5, 10, 0}, 0x0C, 2},
        {{5, 5, 10}, 0x0C, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AssignTerminal(c.target, points, c.flags), c.projection)
            << c.target[0] << "," << c.target[1] << " flags " << int(c.flags);
}

class LineGeometryTest : public ::testing::Test {
protected:
    void SetUp() override { InitializeEngineProcess(); }
    // Every batch's bytes, in order.
    static std::vector<u8> Bytes(const CNeuroDrawLine& line) {
        std::vector<u8> out;
        for (const DrawBatch* b : line.batches) {
            const u8* v = static_cast<const u8*>(b->hostVertices);
            out.insert(out.end(), v, v + size_t(b->vertexCount) * b->vertexStride);
            const u8* i = reinterpret_cast<const u8*>(b->hostIndices);
            out.insert(out.end(), i, i + size_t(b->indexCount) * 4);
        }
        return out;
    }
};

TEST_F(LineGeometryTest, EveryNeuronsRangeHoldsItsGeometry) {
    CMiniNet net(24, 2);
    SSimulationBlock* block = net.Block();
    CRendererTestContext renderers;
    CNeuroDrawLine line(renderers.context);
    line.BuildGeometry(CSimulationView(block), 1);
    ASSERT_EQ(line.batches.size(), 1u);
    const DrawBatch* b = line.batches[0];
    for (u32 n = 0; n < 24; ++n) {
        const SNeuronRecord* r = NeuronRecordFromIndex(block, n);
        const u32 points[3] = {0, 8, 8};  // projection 0 is local, 1 and 2 run along the tracts
        const SLineCounts c = NeuronLineCounts(r->compartmentCount, r->axonTerminalCount, r->flags, points);
        const SNeuronLineRange& range = line.neuronRanges[n];
        EXPECT_EQ(range.endVertex - range.firstVertex, c.vertices) << n;
        EXPECT_EQ(range.endIndex - range.firstIndex, c.indices) << n;
        // Every vertex carries the neuron's excitatory bit; every index stays in the range,
        // except the unwritten last pair of a tract (zero).
        const LineVertex* v = static_cast<const LineVertex*>(b->hostVertices);
        for (u32 i = range.firstVertex; i < range.endVertex; ++i) EXPECT_EQ(v[i].sourceFlags & 1, r->flags & 1u) << n;
        u32 zeros = 0;
        for (u32 i = range.firstIndex; i < range.endIndex; ++i) {
            const u32 index = b->hostIndices[i];
            if (index == 0 && range.firstVertex != 0) {
                ++zeros;
                continue;
            }
            EXPECT_GE(index, range.firstVertex);
            EXPECT_LT(index, range.endVertex);
        }
        u32 routed = 0;
        for (u32 k = 1; k < 3; ++k) routed += ProjectionPresent(r->flags, k);
        if (range.firstVertex != 0) {
            EXPECT_EQ(zeros, 2 * routed) << n;
        }
    }
    // Tract points after the first carry the tract bit.
    u32 tractPoints = 0;
    const LineVertex* v = static_cast<const LineVertex*>(b->hostVertices);
    for (u32 i = 0; i < b->vertexCount; ++i) tractPoints += (v[i].sourceFlags >> 1) & 1;
    u32 expected = 0;
    for (u32 n = 0; n < 24; ++n)
        for (u32 k = 1; k < 3; ++k) expected += ProjectionPresent(NeuronRecordFromIndex(block, n)->flags, k) ? 7 : 0;
    EXPECT_EQ(tractPoints, expected);
}

TEST_F(LineGeometryTest, OneAndSixteenThreadsWriteTheSameBytes) {
    CMiniNet net(64, 2);
    CRendererTestContext renderers;
    CNeuroDrawLine one(renderers.context), sixteen(renderers.context);
    one.BuildGeometry(CSimulationView(net.Block()), 1);
    sixteen.BuildGeometry(CSimulationView(net.Block()), 16);
    const std::vector<u8> a = Bytes(one), b = Bytes(sixteen);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
}

TEST_F(LineGeometryTest, BatchesSplitAtTheIndexLimit) {
    CMiniNet net(40, 2);
    CRendererTestContext renderers;
    CNeuroDrawLine line(renderers.context);
    line.maxBatchIndices = 64;
    line.BuildGeometry(CSimulationView(net.Block()), 4);
    ASSERT_GT(line.batches.size(), 3u);
    u32 previousBatch = 0;
    for (u32 n = 0; n < 40; ++n) {
        const SNeuronLineRange& r = line.neuronRanges[n];
        ASSERT_LT(r.batch, line.batches.size());
        EXPECT_GE(r.batch, previousBatch);  // in neuron order
        previousBatch = r.batch;
        EXPECT_LE(r.endIndex, line.batches[r.batch]->indexCount);
        EXPECT_LE(r.endVertex, line.batches[r.batch]->vertexCount);
    }
    for (const DrawBatch* b : line.batches) {
        // A batch goes past the limit only when one neuron alone needs more.
        if (b->indexCount > 64) {
            u32 neurons = 0;
            for (u32 n = 0; n < 40; ++n) neurons += line.batches[line.neuronRanges[n].batch] == b;
            EXPECT_EQ(neurons, 1u);
        }
    }
}

TEST_F(LineGeometryTest, BatchesNeverSpanTwoPartitionsAndTexelsCountWithinTheirPartition) {
    CMiniNet net(24, 2);
    CRendererTestContext renderers;
    CNeuroDrawLine line(renderers.context);
    STextureDesc table[2] = {};
    table[0].firstNeuron = 0;
    table[0].neuronCount = 10;
    table[1].firstNeuron = 10;
    table[1].neuronCount = 14;
    line.voltage.SetPartitions(table, 2);
    line.BuildGeometry(CSimulationView(net.Block()), 2);
    ASSERT_EQ(line.batches.size(), 2u);
    EXPECT_EQ(line.batches[0]->partition, 0u);
    EXPECT_EQ(line.batches[1]->partition, 1u);
    EXPECT_EQ(line.neuronRanges[9].batch, 0u);
    EXPECT_EQ(line.neuronRanges[10].batch, 1u);
    EXPECT_EQ(line.neuronRanges[10].firstVertex, 0u);
    // Neuron 12 is texel 2 of the second partition.
    const LineVertex* v = static_cast<const LineVertex*>(line.batches[1]->hostVertices);
    EXPECT_EQ((v[line.neuronRanges[12].firstVertex].sourceFlags >> 4) & 0xFFF, 2u * 2);
}

TEST_F(LineGeometryTest, TerminalsOnVisualTargetsOfMappedNeuronsAreLeftOut) {
    CMiniNet net(24, 2);
    CRendererTestContext renderers, v1Renderers(MiniNetSources(true));
    CNeuroDrawLine all(renderers.context);
    all.BuildGeometry(CSimulationView(net.Block()), 1);
    CNeuroDrawLine mapped(v1Renderers.context);
    mapped.BuildGeometry(CSimulationView(net.Block()), 1);
    // The same counts (the places stay reserved), fewer segments written: those to even neurons.
    ASSERT_EQ(mapped.batches[0]->indexCount, all.batches[0]->indexCount);
    u32 written[2] = {0, 0};
    const CNeuroDrawLine* lines[2] = {&all, &mapped};
    for (int i = 0; i < 2; ++i)
        for (u32 k = 0; k + 1 < lines[i]->batches[0]->indexCount; k += 2)
            written[i] += lines[i]->batches[0]->hostIndices[k] != 0 || lines[i]->batches[0]->hostIndices[k + 1] != 0;
    EXPECT_LT(written[1], written[0]);
}

class LineLogTest : public LogCaptureTest {};

TEST_F(LineLogTest, VideoMemoryInKibibytesUpToOneMebibyte) {
    ReportLineVideoMemory(1048576);
    EXPECT_TRUE(Logged("3D visualization (linerender) video memory usage: 1024 KiB")) << log;
    ReportLineVideoMemory(1048577);
    EXPECT_TRUE(Logged("3D visualization (linerender) video memory usage: 1 MiB")) << log;
    ReportLineVideoMemory(0);
    EXPECT_TRUE(Logged("3D visualization (linerender) video memory usage: 0 KiB")) << log;
}

// ---- Mesh renderer -----------------------------------------------------------------------

class MeshTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeEngineProcess();
        // The mini brain's surfaces lie in a volume of 32, the mini network in one of 16: the
        // surfaces are halved, and the first left vertex moved onto neuron 0's soma (2, 2, 2).
        BuildMiniBrain(model, net.Block());
        for (u32 s = 0; s < 5; ++s)
            for (u32 v = 0; v < model.vertexCount[s]; ++v) {
                model.vertices[s][v].x *= 0.5f;
                model.vertices[s][v].y *= 0.5f;
                model.vertices[s][v].z *= 0.5f;
            }
        model.vertices[0][0] = {2, 2, 2, 0};
        SNetworkSources sources = MiniNetSources();
        sources.brain = &model;
        renderers = std::make_unique<CRendererTestContext>(sources);
    }
    void TearDown() override { model.Clear(); }
    CMiniNet net{64, 2};
    CBrainModel model;
    std::unique_ptr<CRendererTestContext> renderers;
};

TEST_F(MeshTest, CellListsHoldEachTriangleOncePerCell) {
    CNeuroDrawMesh mesh(renderers->context);
    mesh.BuildMesh(CSimulationView(net.Block()));
    ASSERT_EQ(mesh.triangleCount, 8u);
    ASSERT_EQ(mesh.meshVertices.size(), 24u);
    size_t entries = 0;
    for (u32 cell = 0; cell < mesh.cellTriangles.size(); ++cell) {
        const auto& list = mesh.cellTriangles[cell];
        entries += list.size();
        for (u32 t : list) {
            bool corner = false;
            for (u32 k = 0; k < 3; ++k) corner |= mesh.cornerCells[3 * t + k] == cell;
            EXPECT_TRUE(corner) << "triangle " << t << " in cell " << cell;
        }
        for (size_t i = 1; i < list.size(); ++i) EXPECT_NE(list[i], list[i - 1]);
    }
    u32 distinct = 0;
    for (u32 t = 0; t < 8; ++t) {
        const u32 a = mesh.cornerCells[3 * t], b = mesh.cornerCells[3 * t + 1], c = mesh.cornerCells[3 * t + 2];
        distinct += 1 + (b != a) + (c != a && c != b);
    }
    EXPECT_EQ(entries, distinct);
    // A coordinate past either end of an axis takes its last cell.
    const f32 low[3] = {-3, 0, 0}, high[3] = {1000, 0, 0};
    EXPECT_EQ(mesh.CellOf(low), 15u);
    EXPECT_EQ(mesh.CellOf(high), 15u);
    // Base colours: the label's colour / 4, grey without a label.
    EXPECT_EQ(mesh.baseColours[0], 64);  // corner 0 of triangle 0 has label 0
    EXPECT_EQ(mesh.baseColours[3], 200 / 4);
}

TEST_F(MeshTest, ActivityBrightensAndFadesAcrossEmptyCells) {
    CNeuroDrawMesh mesh(renderers->context);
    SSimulationBlock* block = net.Block();
    mesh.BuildMesh(CSimulationView(block));
    // No conductance anywhere: no NaN, the shown colours are the base colours.
    mesh.UpdateMeshColours();
    EXPECT_EQ(mesh.shownColours, mesh.baseColours);
    // Conductance on the neuron whose cell holds the first corner of the first triangle.
    const u32 cell = mesh.cornerCells[0];
    ASSERT_GT(block->neuronVoxelGrid.neuronVoxelRecords[cell].count, 0u) << "the mini brain touches the network";
    const u32 neuron = block->neuronVoxelGrid.neuronVoxelList[block->neuronVoxelGrid.neuronVoxelRecords[cell].start];
    NeuronRecordFromIndex(block, neuron)->compartments[0].gAmpa = 3.0f;
    mesh.UpdateMeshColours();
    EXPECT_EQ(mesh.shownColours[0], 255);  // the peak cell is white
    // The next corners in empty cells take half the previous corner's intensity.
    f32 e = 1.0f;
    for (u32 v = 1; v < 3; ++v) {
        if (block->neuronVoxelGrid.neuronVoxelRecords[mesh.cornerCells[v]].count > 0) break;
        e *= 0.5f;
        const u8 base = mesh.baseColours[3 * v];
        EXPECT_EQ(mesh.shownColours[3 * v], u8(base + u32(e * f32(255 - base)))) << v;
    }
}

}  // namespace
