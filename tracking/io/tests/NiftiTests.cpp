// NIfTI-1 and Analyze images written by nibabel (each data type, both byte orders, pairs), and
// malformed headers of our own.
#include "io/NiftiImageFile.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace {

bool Load(const std::string& path, FloatVolume& volume, std::string* error = nullptr) {
    NiftiImageFile f;
    const bool ok = f.LoadFromFile(path) && f.ReadVolumeAsFloat(volume);
    if (error) *error = f.GetErrorText();
    return ok;
}

double Sum(const FloatVolume& v) { return std::accumulate(v.values.begin(), v.values.end(), 0.0); }

class NiftiDatatypes : public ::testing::TestWithParam<int> {};

TEST_P(NiftiDatatypes, BothByteOrdersGiveNibabelsValues) {
    for (const char* suffix : {".nii", "_be.nii"}) {
        const std::string name = "dt" + std::to_string(GetParam()) + suffix;
        FloatVolume v;
        ASSERT_TRUE(Load(DataPath(name), v)) << name;
        EXPECT_EQ(v.geometry, VolumeGeometry(4, 3, 2)) << name;
        EXPECT_DOUBLE_EQ(Sum(v), Expected("dt" + std::to_string(GetParam()) + "_sum")) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, NiftiDatatypes, ::testing::Values(2, 4, 8, 16, 64, 256, 512, 768));

TEST(Nifti, PairsAnalyzeAndFourDimensions) {
    for (const char* name : {"pair.hdr", "analyze.hdr", "analyze_be.hdr"}) {
        FloatVolume v;
        ASSERT_TRUE(Load(DataPath(name), v)) << name;
        EXPECT_DOUBLE_EQ(Sum(v), 276.0) << name;
        EXPECT_EQ(v.values[1], 1.0f) << name;
    }
    NiftiImageFile analyze;
    ASSERT_TRUE(analyze.LoadFromFile(DataPath("analyze_be.hdr")));
    EXPECT_FALSE(analyze.IsNifti());
    EXPECT_TRUE(analyze.IsByteSwapped());
    FloatVolume four;
    ASSERT_TRUE(Load(DataPath("four_d.nii"), four));
    EXPECT_EQ(four.values.size(), 24u);
    EXPECT_DOUBLE_EQ(Sum(four), Expected("four_d_sum"));
}

struct HeaderCase {
    const char* name;
    Bytes bytes;
    bool loads;
    const char* error;
};

TEST(Nifti, MalformedHeadersAreRefused) {
    const u8 rgb[3] = {30, 60, 91};
    Bytes good = NiftiHeaderBytes(1, 1, 1, 128, 24, 352.0f, "n+1");
    good.resize(352, 0);
    Append(good, rgb, 3);
    Bytes mismatch = NiftiHeaderBytes(2, 2, 2, 16, 64, 352.0f, "n+1");
    mismatch.resize(352 + 64, 0);
    Bytes negative = NiftiHeaderBytes(2, -2, 2, 2, 8, 352.0f, "n+1");
    negative.resize(360, 0);
    Bytes shortData = NiftiHeaderBytes(4, 4, 4, 4, 16, 352.0f, "n+1");
    shortData.resize(352 + 100, 0);
    Bytes badSize = NiftiHeaderBytes(1, 1, 1, 2, 8, 352.0f, "n+1");
    badSize[0] = 0x5D;
    Bytes farOffset = NiftiHeaderBytes(1, 1, 1, 2, 8, 1.0e12f, "n+1");
    Bytes nanOffset = NiftiHeaderBytes(1, 1, 1, 2, 8, NAN, "n+1");
    const HeaderCase cases[] = {
        {"rgb", good, true, ""},
        {"bitpix 64 for float", mismatch, false, "bitpix 64 does not match datatype 16"},
        {"negative dimension", negative, false, "negative dimension"},
        {"data shorter than the grid", shortData, false, "the image data end before the last voxel"},
        {"header size", badSize, false, "not a NIfTI or Analyze header"},
        {"vox_offset far beyond", farOffset, false, ""},
        {"vox_offset NaN", nanOffset, false, "vox_offset lies outside the file"},
        {"header cut", Bytes(good.begin(), good.begin() + 100), false, "the header is incomplete"},
    };
    for (const HeaderCase& c : cases) {
        ScratchDir dir;
        WriteBytes(dir.Path("x.nii"), c.bytes);
        FloatVolume v;
        std::string error;
        EXPECT_EQ(Load(dir.Path("x.nii"), v, &error), c.loads) << c.name;
        if (*c.error) {
            EXPECT_EQ(error, c.error) << c.name;
        }
        if (c.loads) {
            EXPECT_EQ(v.values.at(0), 60.0f);
        }
    }
}

TEST(Nifti, GzipSingleFileAndMissingPair) {
    FloatVolume v;
    ASSERT_TRUE(Load(DataPath("resample.nii.gz"), v));
    EXPECT_EQ(v.geometry, VolumeGeometry(20, 20, 20));
    EXPECT_DOUBLE_EQ(Sum(v), 7.0);
    ScratchDir dir;
    WriteBytes(dir.Path("lonely.hdr"), NiftiHeaderBytes(1, 1, 1, 2, 8, 0.0f, "ni1"));
    EXPECT_FALSE(Load(dir.Path("lonely.hdr"), v));
}

}  // namespace
