// Single tracts: on scipy's straight tube, and on small fields built in memory for exact lengths.
#include "tracker/TractTracer.h"

#include "MemoryField.h"
#include "TestFiles.h"
#include "volume/FibVolume.h"

#include <gtest/gtest.h>

namespace {

/// A tracer over a field with its own parameters and regions.
struct Rig {
    // Tests change the parameters and regions after the tracer is built and expect it to follow.
    // It works on these very members, so a Rig has to stay where it was constructed.
    TrackingParameters parameters;
    TrackingRegionSet regions;
    TrackingRandom random;
    std::unique_ptr<TractTracer> tracer;

    // Lengths count values, three per point: a minimum of 30 means 10 points. The field is not
    // owned and must outlive the rig.
    Rig(const DirectionField& field, u32 minValues, u32 maxValues, std::unique_ptr<basic_interpolation> interp) {
        parameters.minLength = minValues;
        parameters.maxLength = maxValues;
        // One voxel per step on each axis, which lets the tests work out point counts by hand.
        for (int i = 0; i < 3; ++i) parameters.stepPerAxis[i] = 1.0f;
        tracer = std::make_unique<TractTracer>(std::move(interp), field, parameters, regions);
    }
    /// Starts at `at` (primary direction) and traces; the points when accepted.
    bool Trace(std::array<float, 3> at, u8 method, std::vector<float>* points = nullptr, bool filter = false) {
        // A refused start and a rejected tract both give false, and in both cases the caller's
        // points stay as they were.
        if (!tracer->StartAt(InitialPrimary, at.data(), random)) return false;
        if (!tracer->Track(method, filter)) return false;
        const float* p = tracer->OrientedPoints();
        // The index difference counts values, not points. They are copied out because the tracer
        // is used again for further traces.
        if (points) points->assign(p, p + (tracer->EndIndex() - tracer->StartIndex()));
        return true;
    }
    // Each call appends a new mask holding a single voxel, so two calls make two separate regions
    // even when they mark the same voxel.
    void AddMask(std::vector<std::unique_ptr<VoxelMask>>& list, const VolumeGeometry& g, std::array<int, 3> at) {
        list.push_back(std::make_unique<VoxelMask>(g));
        list.back()->Mark(at[0], at[1], at[2]);
    }
};

/// Voxels x = first..last of row (y, z) = (1, 1) along +x.
MemoryField Row(int first, int last, int fibres = 1) {
    MemoryField m(16, 3, 3, fibres);
    for (int x = first; x <= last; ++x) m.Set(0, x, 1, 1, 0.6f, {1, 0, 0});
    return m;
}

// Starts in the middle of the tube, so the tract has to be traced both ways to cover x from below
// 1 to above 37.
TEST(TractTracer, StraightTubeStartsAtTheSmallestX) {
    FibVolume volume;
    ASSERT_TRUE(volume.LoadFromFile(DataPath("tube.fib"))) << volume.error;
    TrackingContext context(&volume, volume.geometry, volume.voxelSize);
    context.directionField->faThreshold = 0.3f;
    // A cosine of 0.5 is a turning angle of 60 degrees.
    context.directionField->turningCosine = 0.5f;
    Rig rig(*context.directionField, 6, 3000, std::make_unique<trilinear_interpolation>());
    std::vector<float> pts;
    ASSERT_TRUE(rig.Trace({20.0f, 10.0f, 10.0f}, MethodStreamline, &pts));
    ASSERT_GE(pts.size(), 6u);
    EXPECT_LT(pts[0], 1.0f);
    // Three values before the end is the x of the last point.
    EXPECT_GT(pts[pts.size() - 3], 37.0f);
    for (size_t i = 3; i < pts.size(); i += 3) {
        EXPECT_GE(pts[i], pts[i - 3]);
        EXPECT_FLOAT_EQ(pts[i + 1], 10.0f);
    }
    // Runge-Kutta on the same tube gives the same straight line.
    std::vector<float> rk;
    // The same tracer is used again, so a new start must leave nothing of the first tract behind.
    ASSERT_TRUE(rig.Trace({20.0f, 10.0f, 10.0f}, MethodRungeKutta, &rk));
    EXPECT_GT(rk.size(), 90u);
    EXPECT_LT(rk[0], 1.0f);
}

// The minimum is inclusive and is applied to the finished tract. With the row 0 to 6 the points
// run from x = -1 to 7, which is 9; with 0 to 7 they run from -1 to 8, which is 10, or exactly 30
// values.
TEST(TractTracer, MinimumLengthCountsValuesAfterTheTrace) {
    const struct {
        int last;
        bool kept;
    } cases[] = {{6, false}, {7, true}};  // the tract runs one voxel past each end of the row:
                                          // 9 points (27 values) fail a minimum of 30, 10 points pass
    for (const auto& c : cases) {
        MemoryField m = Row(0, c.last);
        Rig rig(m.field, 30, 300, std::make_unique<nearest_direction>());
        std::vector<float> pts;
        EXPECT_EQ(rig.Trace({4.0f, 1.0f, 1.0f}, MethodStreamline, &pts), c.kept) << c.last;
        if (c.kept) {
            EXPECT_EQ(pts.size(), 30u);
        }
    }
}

// An ROA rejects a tract that touches it, each ROI must be met, and ENDs look at the two end
// points alone. With several ENDs, the two end points must fall into two different ones.
TEST(TractTracer, RegionRules) {
    MemoryField m = Row(1, 12);  // the tract runs from x = 0 to x = 13
    const VolumeGeometry& g = m.field.geometry;
    // In "two ENDs, both at one end" two masks share voxel 13, so one end point satisfies both and
    // the other none, and the tract is rejected. In the last case the unmet END at 5 does no harm,
    // since 0 and 13 already match two others.
    const struct {
        const char* name;
        std::vector<std::array<int, 3>> roa, roi, end;
        bool kept;
    } cases[] = {
        {"no regions", {}, {}, {}, true},
        {"start inside the ROA", {{6, 1, 1}}, {}, {}, false},
        {"ROA at the far end", {{12, 1, 1}}, {}, {}, false},
        {"ROA off the tract", {{6, 2, 1}}, {}, {}, true},
        {"two ROIs met", {}, {{2, 1, 1}, {10, 1, 1}}, {}, true},
        {"second ROI missed", {}, {{2, 1, 1}, {10, 2, 2}}, {}, false},
        {"one END at either end", {}, {}, {{13, 1, 1}}, true},
        {"one END in the middle", {}, {}, {{6, 1, 1}}, false},
        {"two ENDs, one each", {}, {}, {{0, 1, 1}, {13, 1, 1}}, true},
        {"two ENDs, both at one end", {}, {}, {{13, 1, 1}, {13, 1, 1}}, false},
        {"three ENDs, ends in two", {}, {}, {{5, 1, 1}, {0, 1, 1}, {13, 1, 1}}, true},
    };
    for (const auto& c : cases) {
        // A new rig for each case, so that regions of one don't carry over into the next.
        Rig rig(m.field, 6, 300, std::make_unique<nearest_direction>());
        for (const auto& p : c.roa) {
            // All ROA points share one mask, as touching any of them is enough to reject. ROIs and
            // ENDs are judged one by one and need a mask each.
            if (!rig.regions.roa) rig.regions.roa = std::make_unique<VoxelMask>(g);
            rig.regions.roa->Mark(p[0], p[1], p[2]);
        }
        for (const auto& p : c.roi) rig.AddMask(rig.regions.roi, g, p);
        for (const auto& p : c.end) rig.AddMask(rig.regions.end, g, p);
        EXPECT_EQ(rig.Trace({6.0f, 1.0f, 1.0f}, MethodStreamline), c.kept) << c.name;
    }
}

// The field points towards smaller x, so tracing from the start goes down first. The points handed
// out are turned round to begin at the smallest x: the row 2 to 10 plus one voxel on either side
// gives 1 to 11.
TEST(TractTracer, DescendingTractIsReturnedRising) {
    MemoryField m(16, 3, 3, 1);
    for (int x = 2; x <= 10; ++x) m.Set(0, x, 1, 1, 0.6f, {-1, 0, 0});
    Rig rig(m.field, 6, 300, std::make_unique<nearest_direction>());
    std::vector<float> pts;
    ASSERT_TRUE(rig.Trace({6.0f, 1.0f, 1.0f}, MethodStreamline, &pts));
    EXPECT_EQ(pts.front(), 1.0f);
    EXPECT_EQ(pts[pts.size() - 3], 11.0f);
}

TEST(TractTracer, StartKinds) {
    MemoryField m(4, 4, 4, 2, 0.2f);
    m.Set(0, 1, 1, 1, 0.2f, {1, 0, 0});  // FA0 equal to the threshold: a primary start succeeds
    m.Set(1, 1, 1, 1, 0.3f, {0, 1, 0});
    Rig rig(m.field, 6, 300, std::make_unique<trilinear_interpolation>());
    const float at[3] = {1.2f, 0.9f, 1.0f}, outside[3] = {-0.6f, 1.0f, 1.0f};
    EXPECT_TRUE(rig.tracer->StartAt(InitialPrimary, at, rig.random));
    EXPECT_EQ(rig.tracer->direction[0], 1.0f);
    EXPECT_FALSE(rig.tracer->StartAt(InitialPrimary, outside, rig.random));
    // Repeated calls walk through the voxel's fibres, one per call: fibre 0, then fibre 1, then
    // false when none is left. The cursor lives in the tracer between calls, so the order of these
    // lines matters.
    EXPECT_TRUE(rig.tracer->StartAt(InitialAllDirections, at, rig.random));
    EXPECT_TRUE(rig.tracer->StartAt(InitialAllDirections, at, rig.random));
    EXPECT_EQ(rig.tracer->direction[1], 1.0f);
    EXPECT_FALSE(rig.tracer->StartAt(InitialAllDirections, at, rig.random));
    EXPECT_TRUE(rig.tracer->StartAt(InitialAllDirections, at, rig.random));  // the cursor started over
    // A kind that is not known is refused and not treated as a primary start.
    EXPECT_FALSE(rig.tracer->StartAt(7, at, rig.random));
}

// Calls single steps on a uniform field along y, with the direction set by hand, so that each
// result can be computed on paper.
TEST(TractTracer, StepMethods) {
    // Streamline with smoothing 0.5: the new direction is the normalised mean of old and field.
    MemoryField m(6, 6, 6, 1, 0.1f, 90.0f);
    for (int z = 0; z < 6; ++z)
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 6; ++x) m.Set(0, x, y, z, 0.5f, {0, 1, 0});
    Rig rig(m.field, 6, 300, std::make_unique<nearest_direction>());
    rig.parameters.smoothing = 0.5f;
    const float at[3] = {2, 2, 2};
    ASSERT_TRUE(rig.tracer->StartAt(InitialPrimary, at, rig.random));
    rig.tracer->direction[0] = 1.0f;
    // The small y component keeps the dot product positive, so the field's direction is taken with
    // its sign unchanged.
    rig.tracer->direction[1] = 0.2f;
    rig.tracer->StreamlineStep();
    // Half of (1, 0.2) plus half of (0, 1) is (0.5, 0.6), whose squared length is 0.25 + 0.36 =
    // 0.61.
    const float mean[2] = {0.5f, 0.6f}, len = std::sqrt(0.61f);
    EXPECT_FLOAT_EQ(rig.tracer->direction[0], mean[0] / len);
    EXPECT_FLOAT_EQ(rig.tracer->direction[1], mean[1] / len);
    // Runge-Kutta ignores the smoothing.
    ASSERT_TRUE(rig.tracer->StartAt(InitialPrimary, at, rig.random));
    // Set again because the streamline step has overwritten the direction.
    rig.tracer->direction[0] = 1.0f;
    rig.tracer->direction[1] = 0.2f;
    rig.tracer->RungeKuttaStep();
    EXPECT_FLOAT_EQ(rig.tracer->direction[0], 0.0f);
    // One step of length 1 along the field takes y from 2 to 3; nothing of the old direction is
    // left in it.
    EXPECT_FLOAT_EQ(rig.tracer->position[1], 3.0f);
    // Voxel steps land on voxel centres.
    std::vector<float> pts;
    // A separate rig, since the first one still has its smoothing set.
    Rig voxel(m.field, 6, 300, std::make_unique<nearest_direction>());
    ASSERT_TRUE(voxel.Trace({2, 2, 2}, MethodVoxel, &pts));
    for (float c : pts) EXPECT_EQ(c, std::floor(c));
}

// Traces the same start twice, without and with the filter. The filter may move points but must
// not add or drop any, so the two lists can be compared value by value.
TEST(TractTracer, VoxelSmoothingMovesTheEndsTowardsTheirNeighbours) {
    MemoryField m(12, 12, 3, 1, 0.1f, 60.0f);
    for (int i = 0; i < 11; ++i) {
        m.Set(0, i, i, 1, 0.6f, {1, 1, 0});
        // The second voxel beside each diagonal one widens the path to a staircase; i + 1 reaches
        // 11, the last x of the grid.
        m.Set(0, i + 1, i, 1, 0.6f, {1, 1, 0});
    }
    Rig rig(m.field, 6, 300, std::make_unique<nearest_direction>());
    std::vector<float> raw, smooth;
    ASSERT_TRUE(rig.Trace({5, 5, 1}, MethodVoxel, &raw, false));
    ASSERT_TRUE(rig.Trace({5, 5, 1}, MethodVoxel, &smooth, true));
    ASSERT_EQ(raw.size(), smooth.size());
    bool changed = false;
    for (size_t i = 0; i < raw.size(); ++i) changed = changed || raw[i] != smooth[i];
    EXPECT_TRUE(changed);
}

}  // namespace
