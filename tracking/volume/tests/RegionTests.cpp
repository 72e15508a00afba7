// Region files: text of our own, MAT v4 from scipy, NIfTI from nibabel with chosen affines.
#include "volume/TrackingRegion.h"
#include "volume/VoxelFrame.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

namespace {

const float kVoxel[3] = {2.0f, 2.0f, 2.0f};
const VolumeGeometry kTubeGrid(40, 20, 20);
const std::vector<float> kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

std::vector<VoxelPoint> P(std::initializer_list<std::array<int, 3>> list) {
    std::vector<VoxelPoint> out;
    for (const auto& p : list) out.push_back({i16(p[0]), i16(p[1]), i16(p[2])});
    return out;
}

struct TextCase {
    const char* text;
    std::vector<VoxelPoint> points;
};

TEST(Region, TextFiles) {
    const TextCase cases[] = {
        {"1 2 3\n4 5 6\n", P({{1, 2, 3}, {4, 5, 6}})},
        {"1 2 3 4", P({{1, 2, 3}})},
        {"0.5\t1.49 -0.5", P({{1, 1, 0}})},
        {"", {}},
        {"5 5 2 1 1 1", P({{1, 1, 1}, {5, 5, 2}})},
        {"10.4 20.5 -0.5", P({{10, 21, 0}})},
        {"1 2 3 x 4 5 6", P({{1, 2, 3}})},
        {"1e9 2 3 7 8 9", P({{7, 8, 9}})},
    };
    for (const TextCase& c : cases) {
        ScratchDir dir;
        std::ofstream(dir.Path("r.txt")) << c.text;
        TrackingRegion r(kTubeGrid, kVoxel, "roi");
        ASSERT_TRUE(r.LoadFromFile(dir.Path("r.txt"), {})) << c.text;
        EXPECT_EQ(r.points, c.points) << c.text;
        EXPECT_TRUE(r.modified);
    }
}

TEST(Region, SuffixesAndMissingFiles) {
    ScratchDir dir;
    for (const char* name : {"r.TXT", "r.txt.gz", "x.txt"}) std::ofstream(dir.Path(name)) << "1 1 1";
    TrackingRegion r(kTubeGrid, kVoxel);
    EXPECT_FALSE(r.LoadFromFile(dir.Path("r.TXT"), {}));
    EXPECT_FALSE(r.LoadFromFile(dir.Path("r.txt.gz"), {}));
    EXPECT_FALSE(r.LoadFromFile(".txt", {}));
    EXPECT_EQ(r.GetErrorText(), "a region file's name ends in .txt, .mat, .nii, .nii.gz or .hdr");
    EXPECT_FALSE(r.LoadFromFile(dir.Path("m.img"), {}));
    EXPECT_EQ(r.GetErrorText(), "a region file's name ends in .txt, .mat, .nii, .nii.gz or .hdr");
    EXPECT_TRUE(r.LoadFromFile(dir.Path("x.txt"), {}));
    // A region that cannot be read is refused, not taken as empty.
    EXPECT_FALSE(r.LoadFromFile(dir.Path("absent.txt"), {}));
    EXPECT_EQ(r.GetErrorText(), "cannot open " + dir.Path("absent.txt"));
    EXPECT_TRUE(r.points.empty());
}

TEST(Region, MatFromScipy) {
    TrackingRegion r(kTubeGrid, kVoxel);
    ASSERT_TRUE(r.LoadFromFile(DataPath("region.mat"), {}));
    EXPECT_EQ(r.points, P({{1, 2, 3}, {5, 6, 7}}));  // 0.5 converts to 0, 1.5 to 1, -3 stays
    EXPECT_TRUE(r.GetNotes().empty());
    // A string among the matrices is passed over with a note; signed 32-bit values stay signed.
    ASSERT_TRUE(r.LoadFromFile(DataPath("region_text.mat"), {})) << r.GetErrorText();
    EXPECT_EQ(r.points, P({{1, 2, 3}, {5, 6, 7}}));  // the int32 image holds -3, 1 and 0
    EXPECT_EQ(r.GetNotes(), std::vector<std::string>{"skipped the text matrix \"descrip\""});
    EXPECT_FALSE(r.LoadFromFile(DataPath("noimage.mat"), {}));
    EXPECT_EQ(r.GetErrorText(), "no image of one value per voxel");
    TrackingRegion other(VolumeGeometry(40, 20, 21), kVoxel);
    EXPECT_FALSE(other.LoadFromFile(DataPath("region.mat"), {}));
    ScratchDir dir;
    const double d[1] = {1.0};
    const Bytes cut = MatMatrixBytes("dimension", 0, 1, 1, d);
    WriteBytes(dir.Path("cut.mat"), Bytes(cut.begin(), cut.end() - 1));
    EXPECT_FALSE(r.LoadFromFile(dir.Path("cut.mat"), {}));
}

TEST(Region, NiftiOrientationOnTheSameGrid) {
    const struct {
        const char* file;
        std::vector<VoxelPoint> has;
    } cases[] = {
        {"rows_flipped.nii", P({{3, 19, 0}, {10, 15, 5}, {30, 7, 15}})},
        {"as_is.nii", P({{3, 0, 0}, {10, 4, 5}, {30, 12, 15}})},
        {"both_flipped.nii.gz", P({{36, 19, 0}, {29, 15, 5}, {9, 7, 15}})},
    };
    for (const auto& c : cases) {
        TrackingRegion r(kTubeGrid, kVoxel);
        ASSERT_TRUE(r.LoadFromFile(DataPath(c.file), {})) << c.file;
        std::vector<VoxelPoint> want = c.has;
        SortVoxelPoints(want);
        EXPECT_EQ(r.points, want) << c.file;
        EXPECT_EQ(r.points.size(), size_t(Expected("region_points")));
    }
}

// Images that nibabel wrote with the region in other layouts: a qform without an sform, neither
// form (Analyze's convention), an Analyze pair, the x and y axes exchanged, stored values that
// scl_inter moves. The points are those that nibabel's own reorientation of the array to the
// fibre volume's axes gives.
TEST(Region, NiftiOrientationAsNibabelPlacesIt) {
    const struct {
        const char* file;
        const char* key;
    } cases[] = {
        {"qform_only.nii", "qform_only"},   {"no_codes.nii", "no_codes"},         {"analyze_mask.hdr", "analyze_mask"},
        {"permuted.nii", "permuted"},       {"scaled_region.nii", "scaled_region"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TrackingRegion r(kTubeGrid, kVoxel);
        ASSERT_TRUE(r.LoadFromFile(DataPath(c.file), {})) << r.GetErrorText();
        std::vector<double> got, want;
        for (const VoxelPoint& p : r.points) got.push_back(double(kTubeGrid.Index(p.x, p.y, p.z)));
        const int count = int(Expected(std::string(c.key) + "_count"));
        for (int i = 0; i < count; ++i) want.push_back(Expected(std::string(c.key) + "_" + std::to_string(i)));
        EXPECT_EQ(got, want);
    }
}

// On the same grid an image is turned to the axes of the fibre volume's own transform when it has
// one: an image with that transform's affine is taken as it is stored, whatever its signs.
TEST(Region, NiftiOnTheSameGridFollowsTheFibreTransform) {
    const std::vector<float> positive = {2, 0, 0, -40, 0, 2, 0, -20, 0, 0, 2, -20, 0, 0, 0, 1};
    TrackingRegion r(kTubeGrid, kVoxel);
    ASSERT_TRUE(r.LoadFromFile(DataPath("both_flipped.nii.gz"), positive));  // affine diag(2, 2, 2)
    EXPECT_EQ(r.points, P({{3, 0, 0}, {10, 4, 5}, {30, 12, 15}}));
    ASSERT_TRUE(r.LoadFromFile(DataPath("as_is.nii"), positive));  // diag(-2, -2, 2): x and y reversed
    EXPECT_EQ(r.points, P({{36, 19, 0}, {29, 15, 5}, {9, 7, 15}}));
}

TEST(Region, NiftiResampledThroughTheAffines) {
    TrackingRegion r(VolumeGeometry(64, 64, 64), kVoxel);
    ASSERT_TRUE(r.LoadFromFile(DataPath("resample.nii.gz"), kIdentity));
    // Region voxels whose image voxel rounds to (10, 10, 10): x 29..30, y 39..40, z 49..50.
    EXPECT_EQ(r.points.size(), 8u);
    EXPECT_NE(std::find(r.points.begin(), r.points.end(), VoxelPoint{30, 40, 50}), r.points.end());
    for (const VoxelPoint& p : r.points) EXPECT_TRUE(p.x >= 29 && p.x <= 30 && p.y >= 39 && p.y <= 40 && p.z >= 49 && p.z <= 50);
    EXPECT_FALSE(r.LoadFromFile(DataPath("resample.nii.gz"), {}));
    // An affine without an inverse would place the region anywhere.
    EXPECT_FALSE(r.LoadFromFile(DataPath("singular.nii"), kIdentity));
    EXPECT_EQ(r.GetErrorText(), "the image affine gives its axes no directions");
}

// The origin field of an Analyze header places the image as nibabel's Spm2AnalyzeImage places it:
// the points resampled onto the tube's grid are those nibabel finds, in either byte order; an origin
// far outside the grid is passed over as nibabel passes it over.
TEST(Region, AnalyzeOriginPlacesTheImageAsNibabelDoes) {
    const std::vector<float> transform = {2, 0, 0, -40, 0, 2, 0, -20, 0, 0, 2, -20, 0, 0, 0, 1};
    for (const char* key : {"origin_mask", "origin_mask_be", "origin_far"}) {
        SCOPED_TRACE(key);
        TrackingRegion r(kTubeGrid, kVoxel);
        ASSERT_TRUE(r.LoadFromFile(DataPath(std::string(key) + ".hdr"), transform)) << r.GetErrorText();
        std::vector<double> got, want;
        for (const VoxelPoint& p : r.points) got.push_back(double(kTubeGrid.Index(p.x, p.y, p.z)));
        for (int i = 0; i < int(Expected(std::string(key) + "_count")); ++i)
            want.push_back(Expected(std::string(key) + "_" + std::to_string(i)));
        EXPECT_EQ(got, want);
    }
    // The affine itself, for origins inside, at and beyond the limits nibabel sets.
    const i32 dims[3] = {11, 9, 7};
    const float zooms[3] = {2, 3, 4};
    for (int n = 0; n < 8; ++n) {
        const std::string key = "origin_affine_" + std::to_string(n) + "_";
        const i16 origin[3] = {i16(Expected(key + "origin0")), i16(Expected(key + "origin1")), i16(Expected(key + "origin2"))};
        SCOPED_TRACE(std::to_string(origin[0]) + " " + std::to_string(origin[1]) + " " + std::to_string(origin[2]));
        float affine[16];
        AnalyzeBaseAffine(dims, zooms, origin, affine);
        for (int k = 0; k < 12; ++k) EXPECT_EQ(affine[k], float(Expected(key + std::to_string(k)))) << k;
    }
}

// A region image on another grid is resampled from a mask of one byte a voxel, and one far larger
// than the fibre grid is refused from its header alone: a small gzip file claiming 640^3 voxels
// costs nothing (its data are never read, so the headroom given is never touched).
TEST(Region, AnImageFarLargerThanTheGridIsRefusedBeforeItsData) {
    ScratchDir dir;
    Bytes b = NiftiHeaderBytes(640, 640, 640, 2, 8, 352.0f, "n+1");
    b.resize(352 + 4096, 0);
    WriteGzip(dir.Path("huge.nii.gz"), b);
    const auto load = [&](const std::vector<float>& transform, std::string& error) {
        TrackingRegion r(kTubeGrid, kVoxel);
        const bool ok = r.LoadFromFile(dir.Path("huge.nii.gz"), transform);
        error = r.GetErrorText();
        return ok;
    };
    std::string error;
    EXPECT_FALSE(load(kIdentity, error));
    EXPECT_EQ(error, "the image claims 640 x 640 x 640 voxels, more than a region of the fibre volume's 40 x 20 x 20 "
                     "may be resampled from (16777216 voxels); refused before its data are read");
    EXPECT_FALSE(load({}, error));
    EXPECT_EQ(error, "its grid (640 x 640 x 640) differs from the fibre volume's (40 x 20 x 20), which has no "
                     "transform to resample it through");
    EXPECT_EQ(TrackingRegion::MostImageVoxels(VolumeGeometry(256, 256, 256)), 27u * 256 * 256 * 256);
#ifndef BRENMOOR_SANITIZED
    EXPECT_EQ(WithMemoryHeadroom(u64(32) << 20, [&] { return load(kIdentity, error) ? 1 : 0; }), 0);
#endif
}

// The grids' rule takes an image of the fibre volume's dimensions voxel for voxel; when its affine
// puts it elsewhere than the fibre volume's frame (here the library's own: no transform), a note
// says so. nibabel wrote both masks; the moved one lies 4 mm (2 voxels) off along x.
TEST(Region, AnImageOnTheSameGridWhoseAffineDisagreesIsReported) {
    TrackingRegion r(kTubeGrid, kVoxel);
    ASSERT_TRUE(r.LoadFromFile(DataPath("aligned.nii"), {})) << r.GetErrorText();
    const std::vector<VoxelPoint> aligned = r.points;
    EXPECT_TRUE(r.GetNotes().empty());
    ASSERT_TRUE(r.LoadFromFile(DataPath("moved.nii"), {})) << r.GetErrorText();
    EXPECT_EQ(r.points, aligned);
    EXPECT_EQ(r.GetNotes(), std::vector<std::string>{"the image has the fibre volume's dimensions and is taken voxel "
                                                     "for voxel, though its affine places its voxels up to 2 voxels "
                                                     "from the fibre volume's own frame (the volume has no transform)"});
    EXPECT_EQ(aligned.size(), size_t(Expected("region_points")));
}

TEST(Region, NanVoxelsBelongAndResampledCoordinatesStayInside) {
    FloatVolume image;
    image.geometry = VolumeGeometry(3, 1, 1);
    image.values = {0.0f, NAN, 1.0f};
    TrackingRegion r(VolumeGeometry(3, 1, 1), kVoxel);
    r.LoadFromImage(image);
    EXPECT_EQ(r.points, P({{1, 0, 0}, {2, 0, 0}}));
    // x - 0.6 rounds to -1 (outside), x - 0.4 to 0.
    const float shiftA[16] = {1, 0, 0, -0.6f, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float shiftB[16] = {1, 0, 0, -0.4f, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    image.values = {1.0f, 0.0f, 0.0f};
    r.LoadFromResampledImage(image, shiftA);
    EXPECT_EQ(r.points, P({{1, 0, 0}}));
    r.LoadFromResampledImage(image, shiftB);
    EXPECT_EQ(r.points, P({{0, 0, 0}}));
}

TEST(Matrix4x4, InvertAndMultiply) {
    const float swap[16] = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float out[16], product[16];
    ASSERT_TRUE(InvertMatrix4x4(swap, out));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], swap[i]);
    const float scaled[16] = {2, 0, 0, 10, 0, 3, 0, 20, 0, 0, 4, 30, 0, 0, 0, 1};
    ASSERT_TRUE(InvertMatrix4x4(scaled, out));
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[5], 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(out[3], -5.0f);
    EXPECT_FLOAT_EQ(out[7], -20.0f / 3.0f);
    EXPECT_FLOAT_EQ(out[11], -7.5f);
    MultiplyMatrix4x4(scaled, out, product);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(product[i], i % 5 == 0 ? 1.0f : 0.0f, 1e-6f);
    const float proportional[16] = {1, 2, 3, 4, 2, 4, 6, 8, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_FALSE(InvertMatrix4x4(proportional, out));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], proportional[i]);
}

}  // namespace
