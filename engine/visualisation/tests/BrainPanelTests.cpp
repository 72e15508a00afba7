// The brain surface renderer without a display: the depth sorter's order over tables of points
// and view matrices, the mesh's colour rules, its sort thread (sorting, handing over and stopping,
// also under ThreadSanitizer), and the BOLD model of the slice panel against its closed form.
#include "BrainTestModels.h"
#include "GlTestSupport.h"
#include "MiniNet.h"

#include "NeuroDraw/brainDraw.h"
#include "anatomy/ThalamicNuclei.h"
#include "visualisation/SidePanels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace {

// A column-order model-view matrix: rotation of `degrees` about the axis, then a translation.
void RotationMatrix(f32 degrees, f32 ax, f32 ay, f32 az, f32 tz, f32 m[16]) {
    const f32 a = degrees * 3.14159265f / 180.0f, c = std::cos(a), s = std::sin(a), t = 1.0f - c;
    const f32 r[3][3] = {{t * ax * ax + c, t * ax * ay - s * az, t * ax * az + s * ay},
                         {t * ax * ay + s * az, t * ay * ay + c, t * ay * az - s * ax},
                         {t * ax * az - s * ay, t * ay * az + s * ax, t * az * az + c}};
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) m[4 * col + row] = r[row][col];
    m[3] = m[7] = m[11] = 0.0f;
    m[12] = m[13] = 0.0f;
    m[14] = tz;
    m[15] = 1.0f;
}

struct SSortCase {
    const char* name;
    std::vector<std::array<f32, 3>> points;
    f32 degrees, ax, ay, az, tz;
    std::vector<u32> order;  // farthest first
};

}  // namespace

TEST(DepthSorter, PutsTheFarthestPointFirstForEachView) {
    const std::vector<std::array<f32, 3>> line = {{0, 0, 1}, {0, 0, -3}, {0, 0, 2}, {0, 0, -1}};
    const std::vector<std::array<f32, 3>> plane = {{1, 0, 0}, {-2, 5, 0}, {3, -1, 0}, {0, 2, 0}};
    const SSortCase cases[] = {
        {"identity: ascending z", line, 0, 0, 1, 0, 0, {1, 3, 0, 2}},
        {"a translation changes nothing", line, 0, 0, 1, 0, -50, {1, 3, 0, 2}},
        {"half a turn about y: descending z", line, 180, 0, 1, 0, -10, {2, 0, 3, 1}},
        {"a quarter turn about y: depth is -x", plane, 90, 0, 1, 0, 0, {2, 0, 3, 1}},
        {"a quarter turn about x: depth is y", plane, 90, 1, 0, 0, 0, {2, 0, 3, 1}},
        {"minus a quarter turn about x: depth is -y", plane, -90, 1, 0, 0, 0, {1, 3, 0, 2}},
    };
    for (const SSortCase& c : cases) {
        DepthSorter sorter(u32(c.points.size()));
        for (u32 i = 0; i < c.points.size(); ++i) sorter.SetPoint(i, c.points[i][0], c.points[i][1], c.points[i][2]);
        RotationMatrix(c.degrees, c.ax, c.ay, c.az, c.tz, sorter.matrix);
        const u32* order = sorter.Sort();
        EXPECT_EQ(std::vector<u32>(order, order + sorter.count), c.order) << c.name;
    }
}

TEST(DepthSorter, OrdersManyPointsWithTiesByAscendingDepth) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> coordinate(-20, 20);  // many equal depths
    for (u32 n : {0u, 1u, 2u, 3u, 17u, 1000u, 20000u}) {
        DepthSorter sorter(n);
        for (u32 i = 0; i < n; ++i)
            sorter.SetPoint(i, f32(coordinate(random)), f32(coordinate(random)), f32(coordinate(random)));
        RotationMatrix(37, 0.6f, 0.8f, 0.0f, -100, sorter.matrix);
        const u32* order = sorter.Sort();
        std::vector<u32> seen(order, order + n);
        std::sort(seen.begin(), seen.end());
        for (u32 i = 0; i < n; ++i) ASSERT_EQ(seen[i], i) << "every point once, n = " << n;
        for (u32 i = 1; i < n; ++i)
            ASSERT_LE(sorter.points[4 * order[i - 1] + 3], sorter.points[4 * order[i] + 3]) << "n = " << n << " at " << i;
    }
}

TEST(DepthSorter, AnOrderThatIsSortedAlreadyOrReversedStaysCorrect) {
    for (bool reversed : {false, true}) {
        DepthSorter sorter(5000);
        for (u32 i = 0; i < 5000; ++i) sorter.SetPoint(i, 0, 0, reversed ? -f32(i) : f32(i));
        RotationMatrix(0, 0, 1, 0, 0, sorter.matrix);
        const u32* order = sorter.Sort();
        for (u32 i = 0; i < 5000; ++i) ASSERT_EQ(order[i], reversed ? 4999 - i : i);
    }
}

class BrainGeometryTest : public ::testing::Test {
protected:
    void SetUp() override {
        block = MakeTestBlock();
        BuildLabelledBrain(model, block.get());
    }
    void TearDown() override {
        model.settings = SBrainLoadSettings{};
        model.Clear();
    }
    // The colour bytes of vertex v of surface s.
    std::array<u8, 4> Colour(const CNeuroDrawBrain& brain, u32 s, u32 v) const {
        u32 base = 0;
        for (u32 k = 0; k < s; ++k) base += model.vertexCount[k];
        const BrainVertex& x = brain.vertices[base + v];
        return {x.red, x.green, x.blue, x.alpha};
    }
    std::unique_ptr<SSimulationBlock> block;
    CBrainModel model;
    CRendererTestContext renderers;
};

TEST_F(BrainGeometryTest, ACortexTriangleIsDrawnOnlyWhenItsFirstCornerHasALabel) {
    CNeuroDrawBrain brain(renderers.context);
    brain.BuildGeometry(CSimulationView(block.get()), model);
    // Left: two of four cortex triangles; right: all four; thalami 2 + 2; brainstem 2.
    EXPECT_EQ(brain.cortexIndexCount, 3u * 6u);
    EXPECT_EQ(brain.thalamusIndexCount, 3u * 4u);
    EXPECT_EQ(brain.brainstemIndexCount, 3u * 2u);
    EXPECT_EQ(brain.indexCount, 3u * 12u);
    EXPECT_EQ(brain.vertexCount, 8u + 8u + 4u + 4u + 6u);
    EXPECT_EQ(brain.sorter->count, 12u);
    // The drawn triangles in drawing order, their vertex numbers offset by the structures before.
    const std::vector<u32> expected = {0, 1, 2, 0, 2, 3,              // left (0,1,2), (0,2,3)
                                       8, 9, 10, 8, 10, 11, 12, 13, 14, 12, 14, 15,  // right
                                       16, 17, 18, 16, 18, 19,        // left thalamus
                                       20, 21, 22, 20, 22, 23,        // right thalamus
                                       24, 25, 26, 27, 28, 29};       // brainstem
    EXPECT_EQ(std::vector<u32>(brain.indices, brain.indices + brain.indexCount), expected);
}

TEST_F(BrainGeometryTest, ColoursFollowLabelsNucleiAndStructure) {
    CNeuroDrawBrain brain(renderers.context);
    brain.BuildGeometry(CSimulationView(block.get()), model);
    auto half = [](u32 region) {
        return std::array<u8, 4>{u8(kTestRegionColours[region][0] / 2), u8(kTestRegionColours[region][1] / 2),
                                 u8(kTestRegionColours[region][2] / 2), 64};
    };
    const std::array<u8, 4> grey = {128, 128, 128, 64};
    // Left: corner 2 (label 5, no entry) takes the colour of the corner before it in each
    // triangle; it is shared, so the later triangle (0,2,3) decides: region 1.
    EXPECT_EQ(Colour(brain, 0, 0), half(1));
    EXPECT_EQ(Colour(brain, 0, 1), half(2));
    EXPECT_EQ(Colour(brain, 0, 2), half(1));
    EXPECT_EQ(Colour(brain, 0, 3), half(2));
    // Corners of undrawn triangles keep no colour.
    EXPECT_EQ(Colour(brain, 0, 5), (std::array<u8, 4>{0, 0, 0, 0}));
    // Right: corners without entries in a triangle whose first corner has none are grey.
    EXPECT_EQ(Colour(brain, 1, 0), grey);
    EXPECT_EQ(Colour(brain, 1, 1), grey);
    EXPECT_EQ(Colour(brain, 1, 2), grey);
    EXPECT_EQ(Colour(brain, 1, 3), grey);
    EXPECT_EQ(Colour(brain, 1, 4), half(1));
    EXPECT_EQ(Colour(brain, 1, 5), half(2));
    EXPECT_EQ(Colour(brain, 1, 6), half(2));
    EXPECT_EQ(Colour(brain, 1, 7), half(1));
    // Thalami: the nucleus colour with alpha 96, grey for no nucleus and for an unknown code.
    u8 r, g, b;
    GetThalamicNucleusColor(0x8001, &r, &g, &b);
    EXPECT_EQ(Colour(brain, 2, 1), (std::array<u8, 4>{r, g, b, 96}));  // only in the first triangle
    EXPECT_EQ(Colour(brain, 2, 3), (std::array<u8, 4>{128, 128, 128, 96}));
    GetThalamicNucleusColor(0x800D, &r, &g, &b);
    EXPECT_EQ(Colour(brain, 3, 1), (std::array<u8, 4>{r, g, b, 96}));
    EXPECT_EQ(Colour(brain, 3, 3), (std::array<u8, 4>{128, 128, 128, 96}));
    for (u32 v = 0; v < 6; ++v) EXPECT_EQ(Colour(brain, 4, v), (std::array<u8, 4>{96, 96, 192, 96}));
}

TEST_F(BrainGeometryTest, PositionsAndNormalsAreQuantisedInTheWidenedBox) {
    CNeuroDrawBrain brain(renderers.context);
    brain.BuildGeometry(CSimulationView(block.get()), model);
    // Drawing positions 2p + 0.5 - 32: x from 2 x 2 - 31.5 to 2 x 30 - 31.5, y from -27.5 to
    // 28.5, z from -15.5 (brainstem) to 10.5.
    EXPECT_FLOAT_EQ(brain.boundsMin[0], -27.5f - 1.1920929e-07f);
    EXPECT_FLOAT_EQ(brain.boundsMax[0], 28.5f + 1.1920929e-07f);
    EXPECT_FLOAT_EQ(brain.boundsMin[1], -27.5f);
    EXPECT_FLOAT_EQ(brain.boundsMax[2], 10.5f);
    for (int a = 0; a < 3; ++a) {
        EXPECT_FLOAT_EQ(brain.scale[a], (brain.boundsMax[a] - brain.boundsMin[a]) / 65536.0f);
        EXPECT_FLOAT_EQ(brain.centre[a], brain.boundsMin[a] + 0.5f * (brain.boundsMax[a] - brain.boundsMin[a]));
    }
    EXPECT_EQ(brain.vertices[0].x, -32768);  // left edge of the box
    // The plates face +z: normal z = floor(32768.5) clamped to 32767; x and y 0.
    EXPECT_EQ(brain.vertices[0].nz, 32767);
    EXPECT_EQ(brain.vertices[0].nx, 0);
    EXPECT_EQ(QuantiseNormalComponent(-1.0f), -32768);
    EXPECT_EQ(QuantiseNormalComponent(0.5f), 16384);
    EXPECT_EQ(QuantiseNormalComponent(-0.5f), -16385);
}

TEST_F(BrainGeometryTest, TheSortThreadOrdersTheTrianglesBackToFrontForTheView) {
    CNeuroDrawBrain brain(renderers.context);
    brain.BuildGeometry(CSimulationView(block.get()), model);
    std::vector<u32> sorted(brain.indexCount);
    EXPECT_FALSE(brain.TakeSortedIndices(sorted.data())) << "nothing sorted yet";
    for (f32 degrees : {0.0f, 90.0f, 180.0f, 270.0f}) {
        f32 m[16];
        RotationMatrix(degrees, 0, 1, 0, -40, m);
        brain.RequestSort(m);
        brain.WaitForSorts();
        ASSERT_TRUE(brain.TakeSortedIndices(sorted.data()));
        EXPECT_FALSE(brain.TakeSortedIndices(sorted.data())) << "one hand-over per sort";
        // Every triangle once, and the eye-space depth of the quantised centroids ascending.
        auto depthOf = [&](const u32* t) {
            f32 z = 0;
            for (int c = 0; c < 3; ++c) {
                const BrainVertex& v = brain.vertices[t[c]];
                z += (f32(v.x) * m[2] + f32(v.y) * m[6] + f32(v.z) * m[10]) / 3.0f;
            }
            return z;
        };
        std::vector<std::array<u32, 3>> a, b;
        for (u32 k = 0; k < brain.indexCount; k += 3) {
            a.push_back({sorted[k], sorted[k + 1], sorted[k + 2]});
            b.push_back({brain.indices[k], brain.indices[k + 1], brain.indices[k + 2]});
            if (k) {
                EXPECT_LE(depthOf(&sorted[k - 3]), depthOf(&sorted[k]) + 2.0f) << degrees << " degrees, triangle " << k / 3;
            }
        }
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
    }
}

TEST_F(BrainGeometryTest, TheSortThreadStopsCleanlyWhileViewsKeepChanging) {
    // Requests from the render thread's side while the sort thread works; the renderer's end
    // stops the thread after the sort in progress (ThreadSanitizer watches the hand-overs).
    for (int round = 0; round < 5; ++round) {
        auto brain = std::make_unique<CNeuroDrawBrain>(renderers.context);
        brain->BuildGeometry(CSimulationView(block.get()), model);
        std::vector<u32> sorted(brain->indexCount);
        for (int i = 0; i < 200; ++i) {
            f32 m[16];
            RotationMatrix(f32(i * 7 + round), 0.3f, 0.9f, 0.1f, -40, m);
            brain->RequestSort(m);
            brain->TakeSortedIndices(sorted.data());
            if (i % 50 == 0) std::this_thread::yield();
        }
        brain.reset();
    }
    // Released with sorts pending, and released twice.
    CNeuroDrawBrain brain(renderers.context);
    brain.BuildGeometry(CSimulationView(block.get()), model);
    f32 m[16];
    RotationMatrix(10, 0, 1, 0, -40, m);
    brain.RequestSort(m);
    EXPECT_TRUE(brain.Release());
    EXPECT_TRUE(brain.Release());
    EXPECT_EQ(brain.indices, nullptr);
    EXPECT_EQ(brain.sorter, nullptr);
}

// ---- BOLD ---------------------------------------------------------------------------------

class BoldTest : public ::testing::Test {
protected:
    void SetUp() override {
        block = net.Block();
        BuildTestActivityGrid(block, 16, 16);
        ResetBoldSignal(bold);
        block->stepLength = 0.5f;
    }
    void TearDown() override {
        ResetBoldSignal(bold);
        FreeTestActivityGrid(block);
    }
    // Sets every compartment of every neuron to the same four conductances.
    void Conductances(f32 ampa, f32 nmda, f32 gabaA, f32 gabaB) {
        for (u32 n = 0; n < block->NumNeurons; ++n) {
            SNeuronRecord* r = NeuronRecordFromIndex(block, n);
            for (u32 c = 0; c < r->compartmentCount; ++c) {
                r->compartments[c].gAmpa = ampa;
                r->compartments[c].gNmda = nmda;
                r->compartments[c].gGabaA = gabaA;
                r->compartments[c].gGabaB = gabaB;
            }
        }
    }
    // S of cell c: the conductance sum over every compartment of its neurons.
    u32 CompartmentsIn(u32 c) const {
        const SNeuronVoxel& cell = block->activityGrid.cellRecords[c];
        u32 compartments = 0;
        for (u32 e = 0; e < cell.count; ++e)
            compartments += NeuronRecordFromIndex(block, block->activityGrid.neuronList[cell.start + e])->compartmentCount;
        return compartments;
    }
    CMiniNet net{24, 2};
    SBoldSignal bold;  // a window's slice panel values
    SSimulationBlock* block = nullptr;
};

TEST_F(BoldTest, AfterKUpdatesEveryCellMatchesTheClosedForm) {
    Conductances(0.5f, 0.25f, 0.125f, 0.125f);  // 1.0 per compartment
    const u32 plane = 2;  // the mini network's first layer of somata lies at z = 2
    const f32 dt = block->stepLength, tau = 15.0f, r = tau / (tau + dt);
    const u32 planeCells = 16 * 16;
    for (u32 k = 1; k <= 40; ++k) {
        block->stepCounter = k;
        UpdateBoldSignalRow(bold, CSimulationView(block), plane);
        f32 largest = 0;
        for (u32 c = plane * planeCells; c < (plane + 1) * planeCells; ++c) {
            const f32 S = f32(CompartmentsIn(c));
            const f32 expected = tau * S * (1.0f - std::pow(r, f32(k)));
            ASSERT_NEAR(bold.signal[c], expected, 1e-4f * std::max(1.0f, expected)) << "k = " << k << ", cell " << c;
            largest = std::max(largest, expected);
        }
        ASSERT_GT(largest, 0.0f);
        EXPECT_NEAR(bold.planeMax[plane], largest, 1e-4f * largest) << k;
    }
    // Other planes did not move.
    for (u32 c = 0; c < plane * planeCells; ++c) ASSERT_EQ(bold.signal[c], 0.0f);
}

TEST_F(BoldTest, ASecondUpdateInTheSameStepChangesNothing) {
    Conductances(1, 0, 0, 0);
    block->stepCounter = 7;
    UpdateBoldSignalRow(bold, CSimulationView(block), 2);
    const std::vector<f32> once = bold.signal;
    const f32 m = bold.planeMax[2];
    UpdateBoldSignalRow(bold, CSimulationView(block), 2);
    EXPECT_EQ(bold.signal, once);
    EXPECT_EQ(bold.planeMax[2], m);
    EXPECT_EQ(bold.updateStep, 7u);
    EXPECT_EQ(bold.updatePlane, 2u);
    // The stamp keeps only the last plane: another plane, then the first again, in the same step
    // advance both (a plane change during a pause).
    UpdateBoldSignalRow(bold, CSimulationView(block), 5);
    UpdateBoldSignalRow(bold, CSimulationView(block), 2);
    EXPECT_NE(bold.signal, once);
    // The next step advances the plane again.
    const std::vector<f32> twice = bold.signal;
    block->stepCounter = 8;
    UpdateBoldSignalRow(bold, CSimulationView(block), 2);
    EXPECT_NE(bold.signal, twice);
}

TEST_F(BoldTest, APlaneChangeRestartsItsMaximumAndKeepsItsValues) {
    Conductances(1, 1, 0, 0);
    for (u32 k = 1; k <= 10; ++k) {
        block->stepCounter = k;
        UpdateBoldSignalRow(bold, CSimulationView(block), 2);
    }
    const std::vector<f32> before = bold.signal;
    const f32 m = bold.planeMax[2];
    // Away to plane 9 (silent: no neurons) and back; the change zeroes the new plane's maximum.
    block->stepCounter = 11;
    ResetBoldPlaneMax(bold, 9);
    UpdateBoldSignalRow(bold, CSimulationView(block), 9);
    EXPECT_EQ(bold.planeMax[9], 0.0f);
    EXPECT_EQ(bold.signal, before) << "a silent plane stays at 0, the other keeps its values";
    block->stepCounter = 12;
    ResetBoldPlaneMax(bold, 2);
    UpdateBoldSignalRow(bold, CSimulationView(block), 2);
    // M restarts from 0: it is this update's largest B, not 0.99 of the old maximum.
    f32 largest = 0;
    for (u32 c = 2 * 256; c < 3 * 256; ++c) {
        largest = std::max(largest, bold.signal[c]);
        if (before[c] > 0) {
            EXPECT_GT(bold.signal[c], before[c]) << "resumes where it stopped";
        }
    }
    EXPECT_EQ(bold.planeMax[2], largest);
    EXPECT_GT(bold.planeMax[2], m);
}

TEST_F(BoldTest, GreyLevelsAndMirroredColumns) {
    EXPECT_EQ(BoldGreyLevel(0, 2), 0);
    EXPECT_EQ(BoldGreyLevel(1, 2), 128);
    EXPECT_EQ(BoldGreyLevel(2, 2), 255);
    EXPECT_EQ(BoldGreyLevel(5, 2), 255);
    EXPECT_EQ(BoldGreyLevel(-1, 2), 0);
    // Column 0 sits at the right edge of the panel, the last column at its left edge.
    EXPECT_FLOAT_EQ(SliceColumnLeft(16, 0, 10, 16), 16 + 150);
    EXPECT_FLOAT_EQ(SliceColumnLeft(16, 15, 10, 16), 16);
    // No grid: no values, and an update does nothing.
    FreeTestActivityGrid(block);
    ResetBoldSignal(bold);
    EXPECT_FALSE(PrepareBoldSignal(bold, block->activityGrid));
    UpdateBoldSignalRow(bold, CSimulationView(block), 0);
    EXPECT_TRUE(bold.signal.empty());
}
