// The tract density image: header bytes by offset, plane order, counting rules, gzip output and
// write failures.
#include "io/NiftiImageFile.h"
#include "ToolkitTestUtil.h"
#include "TractSet.h"
#include "volume/TrackingRegion.h"

#include <gtest/gtest.h>

using namespace tractkit;
using namespace tktest;

namespace {

const float kUnit[3] = {1, 1, 1};
const float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// Counts of a density image read back from the file, in voxel order (planes un-reversed).
std::vector<int32_t> Counts(const std::vector<uint8_t>& file, int w, int h, int d) {
    std::vector<int32_t> c(size_t(w) * h * d);
    for (int z = 0; z < d; ++z)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t stored = size_t(z) * w * h + size_t(h - 1 - y) * w + size_t(w - 1 - x);
                c[size_t(z) * w * h + size_t(y) * w + x] = At<int32_t>(file, 352 + stored * 4);
            }
    return c;
}

TEST(Density, CountingRules) {
    TractSet s(VolumeGeometry(6, 5, 4), kUnit);
    s.tracts = {
        {1, 1, 1, 1.2f, 1, 1, 0.9f, 1.1f, 1, 1, 1, 1.4f, 1, 1, 0.6f},  // the same voxel five times
        {1, 1, 1, 2, 1, 1, 3, 1, 1},                                    // through three voxels
        {5, 4, 3, 9, 9, 9, -1, 0, 0},                                   // outside points ignored
        {},
    };
    s.tractColors.assign(4, 0);
    CountVolume all{VolumeGeometry(6, 5, 4), std::vector<int32_t>(120, 0)};
    s.AccumulateDensity(all, kIdentity, false);
    EXPECT_EQ(all.counts[all.geometry.Index(1, 1, 1)], 2);
    EXPECT_EQ(all.counts[all.geometry.Index(2, 1, 1)], 1);
    EXPECT_EQ(all.counts[all.geometry.Index(5, 4, 3)], 1);
    int64_t total = 0;
    for (int32_t c : all.counts)
        total += c;
    EXPECT_EQ(total, 5);

    CountVolume ends{VolumeGeometry(6, 5, 4), std::vector<int32_t>(120, 0)};
    s.AccumulateDensity(ends, kIdentity, true);
    EXPECT_EQ(ends.counts[ends.geometry.Index(1, 1, 1)], 2);  // tract 0 once: both ends in one voxel
    EXPECT_EQ(ends.counts[ends.geometry.Index(2, 1, 1)], 0);
    EXPECT_EQ(ends.counts[ends.geometry.Index(3, 1, 1)], 1);
    EXPECT_EQ(ends.counts[ends.geometry.Index(5, 4, 3)], 1);
}

TEST(Density, ImageHeaderAndPlaneOrder) {
    ScratchDir tmp;
    const float vs[3] = {2, 3, 4};
    TractSet s(VolumeGeometry(4, 3, 2), vs);
    s.tracts = {{3, 2, 0, 0, 0, 1}, {3, 2, 0}};
    s.tractColors.assign(2, 0);
    ASSERT_TRUE(s.SaveDensityImage(tmp / "d.nii", false, false));
    const auto b = ReadBytes(tmp / "d.nii");
    ASSERT_EQ(b.size(), 352u + 24 * 4);

    // The expected header, built field by field from the published offsets.
    std::vector<uint8_t> h(352, 0);
    auto put = [&](size_t off, auto v) { memcpy(h.data() + off, &v, sizeof v); };
    put(0, int32_t(348));
    const int16_t dim[8] = {3, 4, 3, 2, 1, 1, 1, 1};
    memcpy(h.data() + 40, dim, 16);
    put(70, int16_t(8));
    put(72, int16_t(32));
    const float pixdim[8] = {1, 2, 3, 4, 1, 1, 1, 1};
    memcpy(h.data() + 76, pixdim, 32);
    put(108, 352.0f);
    put(254, int16_t(1));
    put(260, 1.0f);
    put(280, 2.0f);
    put(300, 3.0f);
    put(320, 4.0f);
    memcpy(h.data() + 344, "n+1", 4);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 352), h);
    EXPECT_EQ(b[344], 0x6e);
    EXPECT_EQ(b[345], 0x2b);
    EXPECT_EQ(b[346], 0x31);
    EXPECT_EQ(b[347], 0x00);

    // The first stored value is voxel (width - 1, height - 1, 0).
    EXPECT_EQ(At<int32_t>(b, 352), 2);
    const auto c = Counts(b, 4, 3, 2);
    EXPECT_EQ(c[0 + 0 * 4 + 1 * 12], 1);
    EXPECT_EQ(c[3 + 2 * 4], 2);

    ASSERT_TRUE(s.SaveDensityImage(tmp / "d.nii.gz", false, false));
    const auto z = ReadBytes(tmp / "d.nii.gz");
    EXPECT_TRUE(IsGzip(z));
    EXPECT_EQ(ReadGzip(tmp / "d.nii.gz"), b);
}

TEST(Density, RefinedGridAndThinImages) {
    ScratchDir tmp;
    const float two[3] = {2, 2, 2};
    TractSet s(VolumeGeometry(10, 10, 10), two);
    s.tracts = {{1, 1, 1}};
    s.tractColors = {0};
    ASSERT_TRUE(s.SaveDensityImage(tmp / "r.nii", true, false));
    const auto b = ReadBytes(tmp / "r.nii");
    ASSERT_EQ(b.size(), 352u + 40 * 40 * 40 * 4);
    EXPECT_EQ(At<int16_t>(b, 42), 40);
    EXPECT_EQ(At<float>(b, 80), 0.5f);
    EXPECT_EQ(At<float>(b, 280), 0.5f);
    EXPECT_EQ(At<float>(b, 320), 0.5f);
    const auto c = Counts(b, 40, 40, 40);
    EXPECT_EQ(c[4 + 4 * 40 + 4 * 1600], 1);
    // The finer grid's voxel r lies at the set's voxel r / 4: in the library's own frame (planes
    // reversed) its stored voxel 0 is the set's voxel 9.75, 0.75 voxel short of where voxel 9 lies.
    EXPECT_EQ(At<float>(b, 292), -1.5f);
    EXPECT_EQ(At<float>(b, 308), -1.5f);
    EXPECT_EQ(At<float>(b, 324), 0.0f);

    struct Case {
        int w, h, d;
        int16_t dim0;
    };
    for (const Case& k : {Case{5, 4, 1, 2}, Case{5, 1, 3, 1}, Case{1, 4, 3, 0}, Case{3, 3, 3, 3}}) {
        TractSet t(VolumeGeometry(k.w, k.h, k.d), kUnit);
        ASSERT_TRUE(t.SaveDensityImage(tmp / "t.nii", false, false));
        EXPECT_EQ(At<int16_t>(ReadBytes(tmp / "t.nii"), 40), k.dim0) << k.w << "x" << k.h << "x" << k.d;
    }
    TractSet none(VolumeGeometry(0, 4, 4), kUnit);
    EXPECT_FALSE(none.SaveDensityImage(tmp / "none.nii", false, false));
}

// With the fibre volume's transform the counts are stored as they lie and the affine is the
// transform (over 4 on the finer grid), so every count sits where the volume puts its voxel; the
// tracking library's region reader finds the visited voxels again on the same frame.
TEST(Density, TransformOfTheFibreVolume) {
    ScratchDir tmp;
    const float vs[3] = {2, 2, 3};
    TractSet s(VolumeGeometry(6, 5, 4), vs);
    s.voxelToWorld = {0, -2, 0, 10, 2, 0, 0, -20, 0, 0, 3, 5, 0, 0, 0, 1};
    s.tracts = {{1, 2, 3, 2, 2, 3}, {5, 0, 0}};
    s.tractColors.assign(2, 0);
    for (bool refine : {false, true}) {
        SCOPED_TRACE(refine ? "refined" : "plain");
        const int k = refine ? 4 : 1;
        ASSERT_TRUE(s.SaveDensityImage(tmp / "d.nii", refine, false));
        const auto b = ReadBytes(tmp / "d.nii");
        const float rows[12] = {0, -2.0f / k, 0, 10, 2.0f / k, 0, 0, -20, 0, 0, 3.0f / k, 5};
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(At<float>(b, 280 + 4 * size_t(i)), rows[i]) << i;
        const VolumeGeometry g(6 * k, 5 * k, 4 * k);
        EXPECT_EQ(At<int32_t>(b, 352 + 4 * g.Index(1 * k, 2 * k, 3 * k)), 1);
        EXPECT_EQ(At<int32_t>(b, 352 + 4 * g.Index(5 * k, 0, 0)), 1);
        if (refine)
            continue;
        ::TrackingRegion back(VolumeGeometry(6, 5, 4), vs);
        ASSERT_TRUE(back.LoadFromFile(tmp / "d.nii", s.voxelToWorld)) << back.GetErrorText();
        EXPECT_EQ(back.points, (std::vector<VoxelPoint>{{5, 0, 0}, {1, 2, 3}, {2, 2, 3}}));
    }
    // Without it, the library's own frame: the same voxels come back from the planes stored reversed.
    s.voxelToWorld.clear();
    ASSERT_TRUE(s.SaveDensityImage(tmp / "o.nii", false, false));
    ::TrackingRegion back(VolumeGeometry(6, 5, 4), vs);
    ASSERT_TRUE(back.LoadFromFile(tmp / "o.nii", {})) << back.GetErrorText();
    EXPECT_EQ(back.points, (std::vector<VoxelPoint>{{5, 0, 0}, {1, 2, 3}, {2, 2, 3}}));
}

TEST(Density, WriteFailures) {
    ScratchDir tmp;
    TractSet s(VolumeGeometry(8, 8, 8), kUnit);
    // A plain file that cannot be created is a failure, not a silent success.
    EXPECT_FALSE(s.SaveDensityImage(tmp / "no-dir/d.nii", false, false));
    EXPECT_FALSE(s.SaveDensityImage(tmp / "no-dir/d.nii.gz", false, false));
    std::filesystem::create_symlink("/dev/full", tmp / "full.nii");
    EXPECT_FALSE(s.SaveDensityImage(tmp / "full.nii", false, false));
    EXPECT_EQ(WithFileSizeLimit(32, [&] { return s.SaveDensityImage(tmp / "limited.nii.gz", true, false) ? 1 : 0; }),
              0);
    EXPECT_EQ(WithFileSizeLimit(512, [&] { return s.SaveDensityImage(tmp / "limited.nii", false, false) ? 1 : 0; }),
              0);
}

}  // namespace
