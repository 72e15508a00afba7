// Tracking runs: quotas, counting modes, workers, the voxelwise order, regions and the start cap.
#include "tracker/FiberTracker.h"

#include "MemoryField.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace {

/// A 16 x 5 x 5 field with a bundle along x, three voxels wide, about (y, z) = (2, 2).
MemoryField Bundle() {
    // FA 0.6 inside the bundle is well above the threshold of 0.3. Voxels outside it, such as (0,
    // 0, 0), cannot start a tract.
    MemoryField m(16, 5, 5, 1, 0.3f);
    for (int z = 1; z <= 3; ++z)
        for (int y = 1; y <= 3; ++y)
            for (int x = 0; x < 16; ++x) m.Set(0, x, y, z, 0.6f, {1, 0, 0});
    return m;
}

std::vector<VoxelPoint> BundleStarts() {
    std::vector<VoxelPoint> s;
    // Gives 14 points on the bundle's axis, x from 1 to 14, already in ascending order; the
    // voxelwise test relies on both.
    for (int x = 1; x < 15; ++x) s.push_back({i16(x), 2, 2});
    return s;
}

// A worker's quota is the whole part of limit / workers, plus one: 10000 / 3 gives 3334, and 1 / 4
// gives 1. A thread count of 0 runs one worker, so a limit of 20 gives 21.
TEST(FiberTracker, QuotasAndProgress) {
    const struct {
        u32 limit;
        i32 threads;
        u32 quota;
    } cases[] = {{10000, 3, 3334}, {1, 4, 1}, {100, 3, 34}, {20, 0, 21}};
    for (const auto& c : cases) {
        MemoryField m = Bundle();
        u32 progress = 0;
        FiberTracker t(&progress);
        t.method = MethodRungeKutta;
        t.parameters.maxLength = 300;
        t.AddRegion(m.field.geometry, BundleStarts(), RegionSeed);
        t.Run(m.field, c.threads, c.limit, true);
        const u32 workers = u32(std::max(c.threads, 1));
        EXPECT_EQ(t.WorkerCount(), workers);
        EXPECT_EQ(t.Quota(), c.quota);
        // Collecting tracts needs the geometry and voxel size but no volume, so null is passed for
        // it.
        TrackingContext context(nullptr, m.field.geometry, m.field.voxelSize);
        ASSERT_TRUE(t.HandOverTracts(context)) << c.limit << " " << c.threads;
        // Each worker fills its own quota, so four workers with a limit of 1 still produce four
        // tracts.
        EXPECT_EQ(context.tracts.size(), size_t(c.quota) * workers) << c.limit;
        EXPECT_EQ(progress, context.tracts.size());
        EXPECT_EQ(context.tractColors, std::vector<u32>(context.tracts.size(), kDefaultTractColour));
        // The first call moved the tracts out, so a second one finds nothing to hand over.
        EXPECT_FALSE(t.HandOverTracts(context));
    }
}

TEST(FiberTracker, CountingStartPointsAndAllDirections) {
    MemoryField m = Bundle();
    FiberTracker t(nullptr);
    // With 0 the limit counts start points instead of tracts: 500 / 2 + 1 = 251 starts for each
    // worker, whatever becomes of them.
    t.countTracts = 0;
    t.AddRegion(m.field.geometry, {{0, 0, 0}, {1, 2, 2}}, RegionSeed);  // the last start point is never drawn: all fail
    t.Run(m.field, 2, 500, true);
    EXPECT_EQ(t.SeedCount(0), 251u);
    EXPECT_EQ(t.SeedCount(1), 251u);
    EXPECT_LT(t.TractCount(0), 251u);

    FiberTracker all(nullptr);
    all.initialDirection = InitialAllDirections;
    all.AddRegion(m.field.geometry, BundleStarts(), RegionSeed);
    all.Run(m.field, 8, 10, true);
    // Starting in all directions runs with one worker, even though eight were asked for.
    EXPECT_EQ(all.WorkerCount(), 1u);
}

// Voxelwise runs shuffle the start points the same way each time. Sorting must give back the
// original list, which shows that none was lost or doubled.
TEST(FiberTracker, VoxelwiseOrderIsFixedAndEachStartUsedOnce) {
    std::vector<std::vector<VoxelPoint>> orders;
    for (int run = 0; run < 2; ++run) {
        MemoryField m = Bundle();
        FiberTracker t(nullptr);
        t.voxelwise = 1;
        t.AddRegion(m.field.geometry, BundleStarts(), RegionSeed);
        // The quota of 501 is out of reach with 14 start points, so the run ends when the points
        // are used up.
        t.Run(m.field, 2, 1000, true);
        orders.push_back(t.StartPoints());
        EXPECT_EQ(t.SeedCount(0), 7u);  // the cursors take 0, 2, 4, ... and 1, 3, 5, ... of 14
        EXPECT_EQ(t.SeedCount(1), 7u);
    }
    EXPECT_EQ(orders[0], orders[1]);
    EXPECT_NE(orders[0], BundleStarts());
    auto sorted = orders[0];
    SortVoxelPoints(sorted);
    EXPECT_EQ(sorted, BundleStarts());
}

// ROA points from several calls merge into one mask, while each END call adds its own. The unknown
// kind 9 changes nothing.
TEST(FiberTracker, RegionsFromPoints) {
    FiberTracker t(nullptr);
    const VolumeGeometry g(4, 4, 4);
    t.AddRegion(g, {{1, 1, 1}}, RegionRoa);
    // The last two points lie outside the 4 x 4 x 4 grid and must be skipped, as a mask has no
    // voxel for them.
    t.AddRegion(g, {{2, 2, 2}, {-1, 0, 0}, {4, 0, 0}}, RegionRoa);
    t.AddRegion(g, {{0, 0, 0}}, RegionEnd);
    t.AddRegion(g, {{3, 3, 3}}, RegionEnd);
    // Start points are kept as given, even outside the grid.
    t.AddRegion(g, {{-5, 99, 0}}, RegionSeed);
    t.AddRegion(g, {{0, 0, 0}}, 9);
    const float a[3] = {1, 1, 1}, b[3] = {2, 2, 2};
    ASSERT_NE(t.regions.roa, nullptr);
    EXPECT_TRUE(t.regions.roa->Contains(a));
    EXPECT_TRUE(t.regions.roa->Contains(b));
    EXPECT_EQ(t.regions.end.size(), 2u);
    EXPECT_TRUE(t.regions.roi.empty());
    EXPECT_EQ(t.StartPoints(), (std::vector<VoxelPoint>{{-5, 99, 0}}));
}

// When no start point can yield a tract, the workers end at their cap instead of never.
TEST(FiberTracker, RunWithoutPossibleTractEndsAtTheCap) {
    MemoryField m = Bundle();
    FiberTracker t(nullptr);
    t.AddRegion(m.field.geometry, BundleStarts(), RegionSeed);
    t.AddRegion(m.field.geometry, {{0, 0, 0}}, RegionRoi);  // an ROI that no tract meets
    // The cap holds for each worker separately, so both may try 3000 starts.
    t.seedCap = 3000;
    t.Run(m.field, 2, 10, true);
    EXPECT_EQ(t.SeedCount(0), 3000u);
    EXPECT_EQ(t.TractCount(0), 0u);
    FiberTracker defaults(nullptr);
    defaults.AddRegion(m.field.geometry, {{0, 0, 0}}, RegionSeed);  // FA 0: every start fails
    defaults.Run(m.field, 1, 10, true);
    // Without an explicit cap a worker gives up after 1000 starts per tract of its quota, and the
    // quota here is 10 / 1 + 1 = 11.
    EXPECT_EQ(defaults.SeedCount(0), 11u * 1000u);
}

TEST(FiberTracker, CancelEndsTheRun) {
    MemoryField m = Bundle();
    FiberTracker t(nullptr);
    t.AddRegion(m.field.geometry, BundleStarts(), RegionSeed);
    t.AddRegion(m.field.geometry, {{0, 0, 0}}, RegionRoi);
    // The largest value takes the cap out of play, so this run can end through cancelling alone.
    t.seedCap = ~u64(0);
    std::atomic<u64> generation{5};
    // The run belongs to generation 5; once the counter holds another value, the workers stop. The
    // counter has to outlive the run.
    t.SetCancelSource(&generation, 5);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        generation.store(6);
    });
    const auto begin = std::chrono::steady_clock::now();
    t.Run(m.field, 2, 10, true);
    // Needed before the test returns: destroying a thread that is still joinable ends the program.
    canceller.join();
    // A generous bound for slow machines; without the cancel the run would go on far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    EXPECT_EQ(t.TractCount(0), 0u);
}

TEST(TrackingContext, AddTractsSkipsEmptyOnes) {
    // The temporary array lives just until the constructor returns, so the context may not hold on
    // to this pointer.
    TrackingContext c(nullptr, VolumeGeometry(2, 2, 2), std::array<float, 3>{1, 1, 1}.data());
    TractList list = {{1, 2, 3, 4, 5, 6}, {}, {7, 8, 9, 1, 1, 1}};
    c.AddTracts(list);
    EXPECT_EQ(c.tracts.size(), 2u);
    EXPECT_EQ(c.tractColors, (std::vector<u32>{kDefaultTractColour, kDefaultTractColour}));
    // The tracts are moved out of the caller's list, not copied, and each one kept gets one colour
    // entry.
    EXPECT_TRUE(list[0].empty());
}

}  // namespace
