// Fibre volumes from scipy's writer, malformed volumes of our own writer, and the threshold estimate.
#include "volume/FibVolume.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> ImageNames(const FibVolume& v) {
    std::vector<std::string> names;
    for (const auto& image : v.indexImages) names.push_back(image.name);
    return names;
}

TEST(FibVolume, TubeFromScipy) {
    FibVolume v;
    ASSERT_TRUE(v.LoadFromFile(DataPath("tube.fib.gz"))) << v.error;
    EXPECT_EQ(v.geometry, VolumeGeometry(40, 20, 20));
    EXPECT_EQ(v.voxelCount, 16000u);
    EXPECT_EQ(v.voxelSize[0], 2.0f);
    EXPECT_EQ(v.fib.fibreCount, 1u);
    EXPECT_EQ(v.fib.indexNames, std::vector<std::string>{"fa"});
    EXPECT_EQ(ImageNames(v), (std::vector<std::string>{"fa0", "color", "gfa"}));
    EXPECT_EQ(v.baseEntryCount, 2u);
    EXPECT_EQ(v.fib.directions.size(), 6u);
    EXPECT_EQ(v.fib.halfCount, 3u);
    EXPECT_FLOAT_EQ(v.indexImages[0].maximum, 0.6f);
    EXPECT_EQ(v.indexImages[2].zeroInsideMask, 0);
    EXPECT_EQ(v.subjects, nullptr);
}

TEST(FibVolume, FurtherIndicesOdfBlocksAndExtraImages) {
    FibVolume v;
    ASSERT_TRUE(v.LoadFromFile(DataPath("extras.fib"))) << v.error;
    EXPECT_EQ(v.fib.fibreCount, 3u);
    // fa10 is image 0 of an index "fa1", partial0 and odf05 single images: all dropped (one image of three).
    EXPECT_EQ(v.fib.indexNames, (std::vector<std::string>{"qa", "nqa"}));
    // The names dropped above stay in this list as plain images; they are only missing from the
    // indices that SelectIndex accepts.
    EXPECT_EQ(ImageNames(v), (std::vector<std::string>{"qa0", "qa1", "qa2", "color", "nqa0", "nqa1", "nqa2", "partial0",
                                                       "fa10", "odf05", "gfa"}));
    EXPECT_EQ(v.indexImages.back().zeroInsideMask, 1);
    // The size is asserted first because the next lines read up to element 12. The list can have
    // gaps: element 0 is null while 5 and 12 are set.
    ASSERT_GE(v.fib.odf.blocks.size(), 13u);
    EXPECT_NE(v.fib.odf.blocks[5], nullptr);
    EXPECT_NE(v.fib.odf.blocks[12], nullptr);
    EXPECT_EQ(v.fib.odf.blocks[0], nullptr);
    // Kept so that addresses can be compared after the switch: going back to "qa" must restore the
    // same array, not an equal copy.
    const float* qa0 = v.fib.faImages[0];
    ASSERT_TRUE(v.SelectIndex("nqa"));
    EXPECT_EQ(v.fib.faImages[1][0], 0.25f);
    EXPECT_FALSE(v.SelectIndex("partial"));
    EXPECT_FALSE(v.SelectIndex("fa1"));
    ASSERT_TRUE(v.SelectIndex("qa"));
    EXPECT_EQ(v.fib.faImages[0], qa0);
}

TEST(FibVolume, ImageOnlyAndSubjects) {
    FibVolume image;
    ASSERT_TRUE(image.LoadFromFile(DataPath("image_only.fib"))) << image.error;
    EXPECT_EQ(image.fib.fibreCount, 1u);
    EXPECT_EQ(image.fib.faImages[0][23], 23.0f);
    EXPECT_EQ(image.fib.indexImages[0][5], 0);
    EXPECT_EQ(image.fib.directions.size(), 2u);

    FibVolume s;
    ASSERT_TRUE(s.LoadFromFile(DataPath("subjects.fib"))) << s.error;
    ASSERT_NE(s.subjects, nullptr);
    EXPECT_EQ(s.subjects->subjectCount, 4u);
    EXPECT_EQ(s.subjects->subjectNames, (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));
    EXPECT_EQ(s.subjects->r2Values, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(s.subjects->subjectData[2][22], 3.0f);
    EXPECT_EQ(s.subjects->maskVoxels.size(), 23u);  // FA0 0 at voxel 0 only
}

// One file and what loading it must give: `bytes` is the whole file and `error` the exact text,
// empty where the file loads. `name` labels a failure and picks out the voxel size case.
struct VolumeCase {
    const char* name;
    Bytes bytes;
    bool loads;
    const char* error;
};

TEST(FibVolume, MalformedVolumesAreRefusedWithTheirReason) {
    // The third factor takes `huge` past 32 bits: 65535 * 65535 is 4294836225, still under 2^32,
    // and times 65535 it is about 2.8e14.
    const u16 dim[3] = {2, 2, 2}, flat[3] = {2, 2, 0}, huge[3] = {65535, 65535, 65535};
    const u16 two[2] = {2, 2};
    const float fa[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // The vertex table has 6 directions, so positions 0 to 5 are valid: badIdx holds the first one
    // past it, in its last voxel, and negIdx has -1 in voxel 3. Values not listed are 0.
    const i16 idx[8] = {0, 1, 0, 1, 0, 1, 0, 1}, badIdx[8] = {0, 0, 0, 0, 0, 0, 0, 6}, negIdx[8] = {0, 0, 0, -1};
    const float axes[18] = {1, 0, 0, 0, 1, 0, 0, 0, 1, -1, 0, 0, 0, -1, 0, 0, 0, -1};
    const float size0[3] = {0, 2, 2};
    const float trans[15] = {};
    const float dir[21] = {};
    // `d` carries no type, so the code must agree with the array behind it: 10 goes with float
    // here, 30 with i16 and 40 with u16. The array must hold rows * cols elements.
    const auto m = [](const std::string& n, u32 code, u32 rows, u32 cols, const void* d) { return MatMatrixBytes(n, code, rows, cols, d); };
    const auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // Gives 2 x 2 x 2 = 8 voxels and 6 directions but no image, which makes it a refused case by
    // itself.
    const Bytes base = cat({m("dimension", 40, 1, 3, dim), m("odf_vertices", 10, 3, 6, axes)});
    // Several files fall just short: fa0 has 7 of 8 values, dir0 21 of the 24 that three for each
    // voxel make, trans 15 of 16. The vertices of two rows still hold all 18 values, as 2 x 9, so
    // only their row count is wrong.
    const VolumeCase cases[] = {
        {"complete", cat({base, m("fa0", 10, 1, 8, fa), m("index0", 30, 1, 8, idx)}), true, ""},
        {"no dimension", cat({m("fa0", 10, 1, 8, fa)}), false, "cannot find dimension matrix"},
        {"dimension of two values", cat({m("dimension", 40, 1, 2, two), m("fa0", 10, 1, 8, fa)}), false,
         "dimension holds fewer than 3 values"},
        {"depth 0", cat({m("dimension", 40, 1, 3, flat), m("fa0", 10, 1, 8, fa), m("index0", 30, 1, 8, idx)}), false,
         "invalid dimension"},
        {"no fibre image", base, false, "No image data found"},
        {"fa short", cat({base, m("fa0", 10, 1, 7, fa), m("index0", 30, 1, 8, idx)}), false, "too few values in fa0"},
        {"index short", cat({base, m("fa0", 10, 1, 8, fa), m("index0", 30, 1, 4, idx)}), false, "too few values in index0"},
        {"index past the table", cat({base, m("fa0", 10, 1, 8, fa), m("index0", 30, 1, 8, badIdx)}), false,
         "direction position out of range in index0"},
        {"negative index", cat({base, m("fa0", 10, 1, 8, fa), m("index0", 30, 1, 8, negIdx)}), false,
         "direction position out of range in index0"},
        {"fibre 1 without fibre 0", cat({base, m("fa1", 10, 1, 8, fa), m("index1", 30, 1, 8, idx)}), false, "missing fa0"},
        {"fa without its index", cat({base, m("fa0", 10, 1, 8, fa), m("fa1", 10, 1, 8, fa), m("index0", 30, 1, 8, idx)}),
         false, "missing index1"},
        {"dir short", cat({base, m("fa0", 10, 1, 8, fa), m("dir0", 10, 3, 7, dir)}), false, "too few values in dir0"},
        {"vertices of two rows", cat({m("dimension", 40, 1, 3, dim), m("odf_vertices", 10, 2, 9, axes), m("fa0", 10, 1, 8, fa)}),
         false, "odf_vertices must have 3 rows"},
        {"short trans", cat({base, m("fa0", 10, 1, 8, fa), m("index0", 30, 1, 8, idx), m("trans", 10, 3, 5, trans)}), false,
         "trans holds fewer than 16 values"},
        {"dimension beyond 32 bits", cat({m("dimension", 40, 1, 3, huge), m("fa0", 10, 1, 8, fa)}), false,
         "dimension too large"},
        {"voxel size product 0", cat({base, m("voxel_size", 10, 1, 3, size0), m("fa0", 10, 1, 8, fa), m("index0", 30, 1, 8, idx)}),
         true, ""},
    };
    // Each case gets its own volume, so no error text carries over from the one before. EXPECT
    // lets the remaining cases run after a failure.
    for (const VolumeCase& c : cases) {
        ScratchDir dir;
        WriteBytes(dir.Path("v.fib"), c.bytes);
        FibVolume v;
        EXPECT_EQ(v.LoadFromFile(dir.Path("v.fib")), c.loads) << c.name;
        EXPECT_EQ(v.error, c.error) << c.name;
        // Loading is not enough here: the stored sizes are 0, 2, 2, and the 0 must come back as 2.
        if (std::string(c.name) == "voxel size product 0") {
            EXPECT_EQ(v.voxelSize[0], 2.0f);
        }
    }
}

// Subject data written by an outside writer of our own: names with Windows line ends, an R2 list
// shorter than the subjects, and a subject matrix too small for the template's layout.
TEST(SubjectDatabase, ReadingRules) {
    const u16 dim[3] = {4, 3, 2};
    std::vector<float> fa(24, 0.5f);
    fa[0] = 0.0f;  // 23 mask voxels, one fibre: 23 values a subject
    const std::vector<i16> index(24, 0);
    const std::vector<float> one(23, 1.0f), two(23, 2.0f), small(22, 3.0f);
    // The file gets sizeof names - 1 = 13 characters, without the terminating 0 that the literal
    // adds.
    const char names[] = "alpha\r\nbeta\r\n";
    const float r2[1] = {0.5f};
    // Puts the same three template matrices before the given subject matrices, so the two files
    // below differ only in their subject data.
    const auto volume = [&](std::initializer_list<Bytes> subjects) {
        Bytes all;
        for (const Bytes& b : {MatMatrixBytes("dimension", 40, 1, 3, dim), MatMatrixBytes("fa0", 10, 1, 24, fa.data()),
                               MatMatrixBytes("index0", 30, 1, 24, index.data())})
            all.insert(all.end(), b.begin(), b.end());
        for (const Bytes& b : subjects) all.insert(all.end(), b.begin(), b.end());
        return all;
    };
    ScratchDir dir;
    WriteBytes(dir / "short_r2.fib", volume({MatMatrixBytes("subject0", 10, 1, 23, one.data()),
                                             MatMatrixBytes("subject1", 10, 1, 23, two.data()),
                                             MatMatrixBytes("subject_names", 50, 1, sizeof names - 1, names),
                                             MatMatrixBytes("R2", 10, 1, 1, r2)}));
    FibVolume a;
    ASSERT_TRUE(a.LoadFromFile(dir / "short_r2.fib")) << a.error;
    ASSERT_NE(a.subjects, nullptr);
    EXPECT_EQ(a.subjects->subjectCount, 2u);
    EXPECT_EQ(a.subjects->subjectNames, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(a.subjects->r2Values, (std::vector<float>{0.5f, 0.0f}));  // the missing value stays 0
    EXPECT_EQ(a.subjects->subjectData[1][22], 2.0f);
    EXPECT_EQ(a.subjects->fibVolume, &a);

    // The first subject fits and the second is one value short: a single bad subject is enough to
    // leave the volume without any.
    WriteBytes(dir / "small.fib", volume({MatMatrixBytes("subject0", 10, 1, 23, one.data()),
                                          MatMatrixBytes("subject1", 10, 1, 22, small.data())}));
    FibVolume b;
    ASSERT_TRUE(b.LoadFromFile(dir / "small.fib")) << b.error;  // the volume loads, without subjects
    EXPECT_EQ(b.subjects, nullptr);
    SubjectDatabase db;
    EXPECT_FALSE(db.LoadFromFibVolume(b));
    EXPECT_EQ(db.errorText, "subject1 holds 22 values, not the 23 of the template (1 fibres x 23 voxels)");
    EXPECT_EQ(b.subjectError, db.errorText);
    // No data may remain, not even that of subject0, which had the right size.
    EXPECT_TRUE(db.subjectData.empty());
    EXPECT_EQ(db.maskVoxels.size(), 23u);  // attached all the same
}

TEST(OtsuThreshold, Examples) {
    const float three[3] = {0.0f, 0.5f, 1.0f};
    // This is 127 / 256, just under the middle value, so 0.5 lies above the threshold. The number
    // is exact in binary, so plain equality can hold.
    EXPECT_EQ(OtsuThreshold(three, 3), 0.49609375f);
    std::vector<float> halves(200, 0.0f);
    std::fill(halves.begin() + 100, halves.end(), 1.0f);
    EXPECT_EQ(OtsuThreshold(halves.data(), halves.size()), 0.0f);
    // Equal values cannot be split, and the value itself comes back. A count of 0 gives 0, though
    // the array passed has values.
    const float constant[4] = {0.3f, 0.3f, 0.3f, 0.3f};
    EXPECT_EQ(OtsuThreshold(constant, 4), 0.3f);
    EXPECT_EQ(OtsuThreshold(three, 0), 0.0f);
}

TEST(OdfStore, SingleBlockRowsFollowAnisotropyAndZeroRows) {
    const float fa0[3] = {0.5f, 0.0f, 0.3f};
    const float withZeroRow[6] = {1, 1, 0, 0, 2, 2}, without[4] = {1, 1, 2, 2};
    OdfStore a;
    // At two values for an ODF these are three rows for three voxels, so the voxel with anisotropy
    // 0 has a row too. Row numbers count from 1.
    a.single = withZeroRow;
    a.singleCount = 6;
    a.BuildVoxelIndex(VolumeGeometry(3, 1, 1), {fa0}, 2);
    EXPECT_EQ(a.rowIndex, (std::vector<u32>{1, 2, 3}));
    OdfStore b;
    b.single = without;
    b.singleCount = 4;
    b.BuildVoxelIndex(VolumeGeometry(3, 1, 1), {fa0}, 2);
    // Two rows for three voxels: the one with anisotropy 0 gets none, marked by 0, and voxel 2
    // takes the second row.
    EXPECT_EQ(b.rowIndex, (std::vector<u32>{1, 0, 2}));
    // Blocks: an incomplete last ODF takes no voxel.
    OdfStore c;
    // Three values make one complete ODF of two, with one value left over. Voxel 0 takes the
    // complete one, voxel 1 has anisotropy 0, and nothing complete is left for voxel 2.
    c.SetBlock(2, without, 3);
    c.BuildVoxelIndex(VolumeGeometry(3, 1, 1), {fa0}, 2);
    EXPECT_EQ(c.voxelBlock, (std::vector<u32>{2, 0, 0}));
    EXPECT_EQ(c.Odf(0), without);
    EXPECT_EQ(c.Odf(1), nullptr);  // handed no ODF: none, not block 0 at offset 0
    EXPECT_EQ(c.Odf(2), nullptr);
    EXPECT_EQ(c.Odf(3), nullptr);  // past the grid
}

}  // namespace
