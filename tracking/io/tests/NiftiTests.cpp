// NIfTI-1 and Analyze images written by nibabel (each data type, both byte orders, pairs), malformed
// headers of our own, and the writer's files.
#include "io/NiftiImageFile.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numeric>

namespace {

// Runs both steps of a read and stops at the first that fails, so no voxels are asked for after a
// refused header. The error text is copied out before the reader goes out of scope, on success as
// well.
bool Load(const std::string& path, FloatVolume& volume, std::string* error = nullptr) {
    NiftiImageFile f;
    const bool ok = f.LoadFromFile(path) && f.ReadVolumeAsFloat(volume);
    if (error) *error = f.GetErrorText();
    return ok;
}

// The start value 0.0 makes the running total a double, so float voxels are not rounded to float
// at each addition.
double Sum(const FloatVolume& v) { return std::accumulate(v.values.begin(), v.values.end(), 0.0); }

// The parameter is the datatype code of the NIfTI header; it also forms the fixture's file name
// and the key of its expected sum, for example dt16.nii and dt16_sum.
class NiftiDatatypes : public ::testing::TestWithParam<int> {};

TEST_P(NiftiDatatypes, BothByteOrdersGiveNibabelsValues) {
    // Both byte orders are held against the same expected sum, so a type whose bytes are not
    // swapped fails on the second file.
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
        // 276 is 0 + 1 + ... + 23, the total of 24 voxels that each hold their own index. A total
        // says nothing about order, so one voxel is also checked by its position.
        EXPECT_DOUBLE_EQ(Sum(v), 276.0) << name;
        EXPECT_EQ(v.values[1], 1.0f) << name;
    }
    NiftiImageFile analyze;
    ASSERT_TRUE(analyze.LoadFromFile(DataPath("analyze_be.hdr")));
    EXPECT_FALSE(analyze.IsNifti());
    EXPECT_TRUE(analyze.IsByteSwapped());
    FloatVolume four;
    ASSERT_TRUE(Load(DataPath("four_d.nii"), four));
    // The count is checked apart from the sum, because additional voxels that hold zero would
    // leave the sum as it is.
    EXPECT_EQ(four.values.size(), 24u);
    EXPECT_DOUBLE_EQ(Sum(four), Expected("four_d_sum"));
}

// One header with its outcome. An empty error means that the text is not compared, only whether
// the image loads.
struct HeaderCase {
    const char* name;
    Bytes bytes;
    bool loads;
    const char* error;
};

TEST(Nifti, MalformedHeadersAreRefused) {
    // The three channels add up to 181, a third of which is 60.33. The case expects exactly 60, so
    // an unrounded mean would fail it.
    const u8 rgb[3] = {30, 60, 91};
    Bytes good = NiftiHeaderBytes(1, 1, 1, 128, 24, 352.0f, "n+1");
    // The header takes 348 bytes and four more follow it, which brings the data to the 352 given
    // as vox_offset.
    good.resize(352, 0);
    Append(good, rgb, 3);
    // Eight voxels of 64 bits fill the 64 data bytes exactly, so the length agrees with bitpix and
    // only the datatype, a 32-bit float, contradicts it.
    Bytes mismatch = NiftiHeaderBytes(2, 2, 2, 16, 64, 352.0f, "n+1");
    mismatch.resize(352 + 64, 0);
    // The eight data bytes match 2 x 2 x 2, so the sign of the dimension is the only thing wrong.
    Bytes negative = NiftiHeaderBytes(2, -2, 2, 2, 8, 352.0f, "n+1");
    negative.resize(360, 0);
    // 4 x 4 x 4 voxels of two bytes need 128 bytes, and 100 are there.
    Bytes shortData = NiftiHeaderBytes(4, 4, 4, 4, 16, 352.0f, "n+1");
    shortData.resize(352 + 100, 0);
    // 348 is 0x015C, stored low byte first; changing that byte to 0x5D makes the size field 349.
    Bytes badSize = NiftiHeaderBytes(1, 1, 1, 2, 8, 352.0f, "n+1");
    badSize[0] = 0x5D;
    Bytes farOffset = NiftiHeaderBytes(1, 1, 1, 2, 8, 1.0e12f, "n+1");
    // Comparisons with NaN are false, so a plain "offset is greater than the file size" test would
    // let this one through.
    Bytes nanOffset = NiftiHeaderBytes(1, 1, 1, 2, 8, NAN, "n+1");
    // The first case is the control: a header from the same builder that loads. It shows that the
    // others are refused for what was changed in them.
    const HeaderCase cases[] = {
        {"rgb", good, true, ""},
        {"bitpix 64 for float", mismatch, false, "bitpix 64 does not match datatype 16"},
        {"negative dimension", negative, false, "negative dimension"},
        {"data shorter than the grid", shortData, false, "the image data end before the last voxel (100 bytes for 128)"},
        {"header size", badSize, false, "not a NIfTI or Analyze header: its size field holds 349, not 348 in either byte order"},
        {"vox_offset far beyond", farOffset, false, ""},
        {"vox_offset NaN", nanOffset, false, "vox_offset lies outside the file (nan)"},
        {"header cut", Bytes(good.begin(), good.begin() + 100), false, "the header is incomplete: the file ends after 100 bytes"},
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

// What a header claims is checked before anything is allocated for it: a small file that claims a
// large grid is refused within a small memory headroom, plain or gzip-compressed, and a grid that no
// volume can hold is a clear error.
TEST(Nifti, ClaimsBeyondTheDataAreRefusedBeforeAllocating) {
#ifdef BRENMOOR_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve address space that a limit on it would refuse";
#endif
    // The dimensions are 16-bit as in the header, so 32767 is the largest that can be claimed. The
    // name's ending decides whether the file is compressed, and the error is only the beginning of
    // the expected text.
    struct Case {
        const char* name;
        i16 w, h, d;
        size_t dataBytes;
        bool loads;
        const char* error;
    };
    const Case cases[] = {
        {"x.nii", 1024, 1024, 256, 100, false, "the image data end before the last voxel (100 bytes for 268435456)"},
        {"x.nii.gz", 1024, 1024, 256, 100, false, "the image data end before the last voxel"},
        {"x.nii", 32767, 32767, 32767, 100, false, "the image claims 32767 x 32767 x 32767 voxels, more than one volume can hold"},
        {"x.nii.gz", 32767, 32767, 32767, 100, false, "the image claims 32767 x 32767 x 32767 voxels, more than one volume can hold"},
        {"x.nii.gz", 256, 256, 256, 256 * 256 * 256, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.w));
        ScratchDir dir;
        Bytes b = NiftiHeaderBytes(c.w, c.h, c.d, 2, 8, 352.0f, "n+1");
        b.resize(352 + c.dataBytes, 7);
        if (std::string(c.name).find(".gz") != std::string::npos)
            WriteGzip(dir.Path(c.name), b);
        else
            WriteBytes(dir.Path(c.name), b);
        // 64 MiB are enough for the one grid that is there (16 MiB of voxels, 64 MiB of floats are
        // not: the loading case reads through the memory it is given).
        const int code = WithMemoryHeadroom(u64(160) << 20, [&] {
            // The headroom is 160 MiB. The grid that is really there takes 16 MiB of voxel bytes
            // and 64 MiB of floats, whereas 1024 x 1024 x 256 voxels would take 256 MiB as bytes
            // and 1 GiB as floats.
            FloatVolume v;
            std::string error;
            const bool ok = Load(dir.Path(c.name), v, &error);
            // This runs in a child process, where a failed expectation would not reach the
            // parent's test result, so the outcome travels as an exit code: 1 for the wrong
            // result, 2 for the wrong text. A child ended by std::bad_alloc gives -1.
            if (ok != c.loads) return 1;
            // Searching backwards from position 0 can only match at the start, which makes this a
            // prefix test; an empty expected text matches whatever the reader says.
            if (error.rfind(c.error, 0) != 0) return 2;
            return 0;
        });
        EXPECT_EQ(code, 0);
    }
}

// scl_slope and scl_inter as nibabel applies them: files it wrote with a scaling, in both byte
// orders; a slope of 0 or not a number scales nothing; an intercept that is no number with a slope
// is refused; Analyze headers have no scaling.
TEST(Nifti, ScalingAsNibabelReadsIt) {
    for (const char* name : {"scaled.nii", "scaled_be.nii"}) {
        FloatVolume v;
        ASSERT_TRUE(Load(DataPath(name), v)) << name;
        // Dropping the four characters of ".nii" gives the key, so scaled_be.nii is compared with
        // scaled_be_sum.
        EXPECT_DOUBLE_EQ(Sum(v), Expected(std::string(name).substr(0, std::string(name).size() - 4) + "_sum")) << name;
    }
    struct Case {
        const char* what;
        float slope, inter;
        const char* magic;
        bool loads;
        float value;  // of the stored 10
    };
    // The first case gives 2 x 10 + 1 = 21. With no usable slope the intercept must be ignored
    // too: the result is 10, not 15.
    const Case cases[] = {
        {"slope 2, intercept 1", 2.0f, 1.0f, "n+1", true, 21.0f},
        {"slope 0: none", 0.0f, 5.0f, "n+1", true, 10.0f},
        {"slope not a number: none", NAN, 5.0f, "n+1", true, 10.0f},
        {"intercept not a number", 2.0f, NAN, "n+1", false, 0.0f},
        {"Analyze: the bytes are unused", 2.0f, 1.0f, "\0\0\0\0", true, 10.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        Bytes b = NiftiHeaderBytes(1, 1, 1, 4, 16, 352.0f, c.magic);
        // Bytes 112 and 116 hold scl_slope and scl_inter, which the header builder leaves at zero.
        memcpy(b.data() + 112, &c.slope, 4);
        memcpy(b.data() + 116, &c.inter, 4);
        b.resize(352, 0);
        const i16 stored = 10;
        Append(b, &stored, 2);
        const bool analyze = c.magic[0] == 0;
        if (analyze) {
            // The pair is cut from the same bytes: the header without the four bytes after it, and
            // the voxel data from 352 on. The image file thus holds just the two bytes of the
            // stored value, although vox_offset still says 352.
            WriteBytes(dir.Path("x.hdr"), Bytes(b.begin(), b.begin() + 348));
            WriteBytes(dir.Path("x.img"), Bytes(b.begin() + 352, b.end()));
        } else {
            WriteBytes(dir.Path("x.nii"), b);
        }
        FloatVolume v;
        std::string error;
        EXPECT_EQ(Load(dir.Path(analyze ? "x.hdr" : "x.nii"), v, &error), c.loads) << error;
        if (c.loads) {
            EXPECT_EQ(v.values.at(0), c.value);
        } else {
            // A single case in the table is refused, so its message can stand here instead of in
            // the table.
            EXPECT_EQ(error, "scl_slope scales the values but scl_inter is not a number");
        }
    }
}

TEST(Nifti, GzipSingleFileAndMissingPair) {
    FloatVolume v;
    ASSERT_TRUE(Load(DataPath("resample.nii.gz"), v));
    EXPECT_EQ(v.geometry, VolumeGeometry(20, 20, 20));
    EXPECT_DOUBLE_EQ(Sum(v), 7.0);
    ScratchDir dir;
    // The magic "ni1" says that the voxels are in a separate file, and none is written beside this
    // header.
    WriteBytes(dir.Path("lonely.hdr"), NiftiHeaderBytes(1, 1, 1, 2, 8, 0.0f, "ni1"));
    EXPECT_FALSE(Load(dir.Path("lonely.hdr"), v));
}

TEST(NiftiWriter, OutputFormsAndFailures) {
    ScratchDir tmp;
    const uint8_t bytes[3] = {1, 2, 3};
    struct Case {
        std::string name;
        bool gzip;
    };
    {
        // The names have no folder, so that ".gz" is the whole name. They land in the scratch
        // folder, and the former directory is restored at the end of this block, before that
        // folder is removed.
        InDir here(tmp.Dir());
        // Compression needs a lower-case ".gz" with something before it: "a.gz" is compressed,
        // while ".gz" and "a.GZ" are written plain.
        for (const Case& c : {Case{"a.nii.gz", true}, Case{"a.gz", true}, Case{".gz", false}, Case{"a.nii", false},
                              Case{"a.GZ", false}}) {
            NiftiImageFile n;
            n.data = bytes;
            n.dataBytes = 3;
            ASSERT_TRUE(n.SaveToFile(c.name)) << c.name;
            // A save detaches the data, so the pointer has to be set again before the same object
            // can save another image.
            EXPECT_EQ(n.data, nullptr);
            const auto b = ReadBytes(c.name);
            EXPECT_EQ(IsGzip(b), c.gzip) << c.name;
            // 352 bytes up to the data plus the three data bytes make 355, counted after
            // decompression where there is any.
            EXPECT_EQ((c.gzip ? ReadGzip(c.name) : b).size(), 355u) << c.name;
        }
    }
    {
        NiftiImageFile n;  // nothing attached: nothing written
        EXPECT_FALSE(n.SaveToFile(tmp / "empty.nii"));
        EXPECT_FALSE(std::filesystem::exists(tmp / "empty.nii"));
    }
    {
        // A header that is not a NIfTI header gets the single-file fields at the save.
        NiftiImageFile n;
        memset(&n.header, 0, sizeof n.header);
        n.extension[0] = 0;
        n.data = bytes;
        n.dataBytes = 3;
        ASSERT_TRUE(n.SaveToFile(tmp / "analyze.nii"));
        const auto b = ReadBytes(tmp / "analyze.nii");
        // These offsets are sizeof_hdr, vox_offset, qform_code and sform_code, read from the file
        // itself, so the check does not depend on the reader.
        EXPECT_EQ(At<int32_t>(b, 0), 348);
        EXPECT_EQ(At<float>(b, 108), 352.0f);
        EXPECT_EQ(At<int16_t>(b, 252), 1);
        EXPECT_EQ(At<int16_t>(b, 254), 0);
    }
    // A file that was never opened refuses a write, yet closing it counts as success.
    GzOutputFile out;
    EXPECT_FALSE(out.Write(bytes, 3));  // not open
    EXPECT_TRUE(out.Close());
}

// An image written by the writer reads back through the reader: header fields, voxel order, gzip.
TEST(NiftiWriter, ReadsBackThroughTheReader) {
    ScratchDir tmp;
    // The sizes differ on each axis, so a mix-up of axes shows.
    const float size[3] = {2.0f, 3.0f, 4.0f};
    std::vector<float> values(4 * 3 * 2);
    // Halves from 0 to 11.5 are exact in a float and all different, which allows an exact
    // comparison and reveals voxels out of order.
    for (size_t i = 0; i < values.size(); ++i) values[i] = float(i) * 0.5f;
    for (const char* name : {"r.nii", "r.nii.gz"}) {
        SCOPED_TRACE(name);
        NiftiImageFile out;
        out.ResetHeader();
        out.SetVoxelSize(size);
        out.SetDimensions(4, 3, 2);
        // The datatype and bitpix must agree, 16 with 32 bits, or the reader refuses the file.
        out.header.datatype = 16;
        out.header.bitpix = 32;
        // The image only points at the values, which must outlive the save. It is set for each
        // file, since the loop makes a new object each time.
        out.data = values.data();
        out.dataBytes = values.size() * sizeof(float);
        ASSERT_TRUE(out.SaveToFile(tmp / name));

        NiftiImageFile in;
        ASSERT_TRUE(in.LoadFromFile(tmp / name)) << in.GetErrorText();
        EXPECT_TRUE(in.IsNifti());
        EXPECT_FALSE(in.IsByteSwapped());
        EXPECT_EQ(in.header.dim[0], 3);
        // The spacings start at pixdim[1], so index 2 is the y size.
        EXPECT_EQ(in.header.pixdim[2], 3.0f);
        EXPECT_EQ(in.header.srow_z[2], 4.0f);  // the unit diagonal followed the voxel size
        FloatVolume v;
        ASSERT_TRUE(in.ReadVolumeAsFloat(v));
        EXPECT_EQ(v.geometry, VolumeGeometry(4, 3, 2));
        EXPECT_EQ(v.values, values);
    }
}

}  // namespace
