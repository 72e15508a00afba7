// Tract files, exports and their failures: exact bytes of the three formats, loading rules, damaged
// files refused with the set unchanged, and write failures reported.
#include "io/MatReader.h"
#include "ToolkitTestUtil.h"
#include "TractSet.h"

#include <gtest/gtest.h>

using namespace tractkit;
using namespace tktest;

namespace {

// Checks the tract readers and writers by round trips through a scratch folder. The tests build
// small sets in memory, save them, and compare raw bytes, exact text or MAT matrices with values
// worked out by hand. For the loading side they write text, patched track files or hand-built MAT
// records, then load them into a set. Where a load must fail, the set is copied first and compared
// afterwards, and for damaged files the start of the reported reason is checked too. The byte
// offsets assume the 1000-byte track header followed directly by the records.
const float kUnit[3] = {1, 1, 1};
const float kTwo[3] = {2, 2, 2};

// Both tracts hold whole points, two and three of them. The last values are picked for number
// formatting: with six significant digits 1.23456789f becomes 1.23457 and 100000000 becomes 1e+08
// in text, while the binary formats must return the latter exactly. The grid's three sides differ,
// so swapped axes show up in the header and the matrix.
std::unique_ptr<TractSet> TwoTracts(const float* voxelSize = kUnit) {
    auto s = std::make_unique<TractSet>(VolumeGeometry(10, 20, 30), voxelSize);
    s->tracts = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 1.5f, 2.5f, 3.5f, 0.25f, 1.23456789f, 100000000}};
    s->tractColors = {0x11, 0x22};
    return s;
}

// Lists that a failed load must leave as they were.
struct Snapshot {
    TractList tracts, deleted;
    std::vector<uint32_t> colors, deletedColors, batches, labels;
    std::vector<TractRun> runs;
    // Takes copies, so whatever a load does to the set afterwards cannot reach the values kept
    // here.
    explicit Snapshot(const TractSet& s)
        : tracts(s.tracts), deleted(s.deletedTracts), colors(s.tractColors), deletedColors(s.deletedColors),
          batches(s.undoBatchSizes), labels(s.clusterLabels), runs(s.redoRuns) {}
    bool Same(const TractSet& s) const {
        return tracts == s.tracts && deleted == s.deletedTracts && colors == s.tractColors &&
               deletedColors == s.deletedColors && batches == s.undoBatchSizes && labels == s.clusterLabels &&
               runs == s.redoRuns;
    }
};

// A set with an edit history, so a failed load has more than tracts and colours to damage. One
// deletion is undone and a second one stands, which leaves two of the three tracts. The labels are
// assigned last so that their two entries match the two tracts that remain.
std::unique_ptr<TractSet> BusySet() {
    auto s = TwoTracts();
    s->tracts.push_back({9, 9, 9, 8, 8, 8});
    s->tractColors.push_back(0x33);
    s->DeleteTracts({2});
    s->Undo();
    s->DeleteTracts({0});
    s->clusterLabels = {5, 6};
    return s;
}

TEST(TractFiles, TrackFileBytes) {
    ScratchDir tmp;
    auto s = TwoTracts(kTwo);
    s->tracts[1].resize(9);
    ASSERT_TRUE(s->SaveToFile(tmp / "o.trk"));
    auto b = ReadBytes(tmp / "o.trk");
    // A record is a 4-byte point count and 12 bytes per point. Two points take 4 + 24 and three
    // take 4 + 36, so the file has 1068 bytes.
    ASSERT_EQ(b.size(), 1000u + 4 + 24 + 4 + 36);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), 6), std::string("TRACK\0", 6));
    EXPECT_EQ(At<int16_t>(b, 6), 10);
    EXPECT_EQ(At<int16_t>(b, 8), 20);
    EXPECT_EQ(At<int16_t>(b, 10), 30);
    EXPECT_EQ(At<float>(b, 12), 2.0f);
    EXPECT_EQ(At<float>(b, 20), 2.0f);
    EXPECT_EQ(At<int16_t>(b, 36), 0);
    EXPECT_EQ(At<int16_t>(b, 238), 0);
    // The voxel order fills four bytes at 948 with its terminator, and the next four bytes repeat
    // it. The explicit length 8 is needed because a plain C string would end at the first zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 948), 8), std::string("LPS\0LPS\0", 8));
    const float orientation[6] = {1, 0, 0, 0, 1, 0};
    EXPECT_EQ(memcmp(b.data() + 956, orientation, 24), 0);
    EXPECT_EQ(At<int32_t>(b, 988), 2);
    EXPECT_EQ(At<int32_t>(b, 992), 2);
    EXPECT_EQ(At<int32_t>(b, 996), 1000);
    // The voxel-to-RAS matrix of the library's own frame: x to the left, y to the back, voxel
    // (width - 1, height - 1, 0) at the origin.
    const float toRas[16] = {-2, 0, 0, 18, 0, -2, 0, 38, 0, 0, 2, 0, 0, 0, 0, 1};
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(At<float>(b, 440 + 4 * size_t(k)), toRas[k]) << k;
    // The matrix is 16 floats from 440 and so ends at 504; from there up to the voxel order at 948
    // the header must be zero.
    for (size_t k = 504; k < 948; ++k)
        ASSERT_EQ(b[k], 0) << k;
    EXPECT_EQ(At<int32_t>(b, 1000), 2);
    EXPECT_EQ(At<float>(b, 1004), 3.0f);   // millimetres from the voxel corner: x (1 + 0.5) × 2
    EXPECT_EQ(At<float>(b, 1024), 13.0f);  // z (6 + 0.5) × 2
    EXPECT_EQ(At<int32_t>(b, 1028), 3);

    const TractSet* one[1] = {s.get()};
    ASSERT_TRUE(SaveTractSets(tmp / "c.trk", {one[0]}));
    b = ReadBytes(tmp / "c.trk");
    // Saving through SaveTractSets adds one float property to each record, so the size grows from
    // 1068 by 2 × 4 bytes. The first property follows the count and the 24 bytes of points.
    ASSERT_EQ(b.size(), 1076u);
    EXPECT_EQ(At<int16_t>(b, 238), 1);
    EXPECT_EQ(At<float>(b, 1000 + 4 + 24), 0.0f);  // the set's position as the property
}

TEST(TractFiles, TextFileBytes) {
    ScratchDir tmp;
    auto s = TwoTracts();
    s->tracts.push_back({1e-7f, -2, 3});
    s->tractColors.push_back(0);
    ASSERT_TRUE(s->SaveToFile(tmp / "o.txt"));
    EXPECT_EQ(ReadText(tmp / "o.txt"),
              "1 2 3 4 5 6 \n7 8 9 1.5 2.5 3.5 0.25 1.23457 1e+08 \n1e-07 -2 3 \n");
    auto t = TwoTracts(), u = TwoTracts();
    ASSERT_TRUE(SaveTractSets(tmp / "c.txt", {t.get(), u.get()}));
    const std::string c = ReadText(tmp / "c.txt");
    // Each tract line is followed by a line with its set's position, here 0 for the first set and
    // 1 for the last. The reader turns such lines back into cluster labels, which is why the four
    // tracts return with 0, 0, 1, 1.
    EXPECT_EQ(c.substr(0, 15), "1 2 3 4 5 6 \n0\n");
    EXPECT_EQ(c.substr(c.size() - 4), " \n1\n");
    // The one-point tract is dropped when the file is read back.
    TractSet back(VolumeGeometry(10, 20, 30), kUnit);
    ASSERT_TRUE(back.LoadFromFile(tmp / "o.txt", false));
    EXPECT_EQ(back.tracts.size(), 2u);
    ASSERT_TRUE(back.LoadFromFile(tmp / "c.txt", false));
    EXPECT_EQ(back.tracts.size(), 4u);
    EXPECT_EQ(back.clusterLabels, (std::vector<uint32_t>{0, 0, 1, 1}));
}

TEST(TractFiles, MatFileLayout) {
    ScratchDir tmp;
    auto s = TwoTracts();
    s->tracts[1].resize(9);
    ASSERT_TRUE(s->SaveToFile(tmp / "o.mat"));
    MatReader r;
    ASSERT_TRUE(r.LoadFromFile(tmp / "o.mat"));
    ASSERT_EQ(r.GetMatrixCount(), 2u);
    const auto p = ReadMat<float>(r, "tracts");
    ASSERT_TRUE(p.data);
    // One column per point, stored column by column: 2 + 3 points give 5 columns. Element 8 is
    // therefore the z of the third point, the first point of the second tract, and element 14 is
    // the last z.
    EXPECT_EQ(p.rows, 3u);
    EXPECT_EQ(p.cols, 5u);
    EXPECT_EQ(p.data[8], 9.0f);
    EXPECT_EQ(p.data[14], 1e8f);
    const auto len = ReadMat<int32_t>(r, "length");
    ASSERT_TRUE(len.data);
    EXPECT_EQ(len.rows, 1u);
    EXPECT_EQ(len.cols, 2u);
    EXPECT_EQ(len.data[0], 2);
    EXPECT_EQ(len.data[1], 3);
    auto t = TwoTracts();
    ASSERT_TRUE(SaveTractSets(tmp / "c.mat", {t.get(), s.get()}));
    TractSet back(VolumeGeometry(10, 20, 30), kUnit);
    ASSERT_TRUE(back.LoadFromFile(tmp / "c.mat", false));
    EXPECT_EQ(back.tracts.size(), 4u);
    EXPECT_EQ(back.tracts[3], s->tracts[1]);
    EXPECT_EQ(back.clusterLabels, (std::vector<uint32_t>{0, 0, 1, 1}));
}

TEST(TractFiles, LoadingRules) {
    ScratchDir tmp;
    WriteText(tmp / "a.txt", "1 2 3 4 5 6\n7\n");
    // A line that yields a single number labels the tract before it. -2.7 is cut towards zero to
    // -2 and then wraps to an unsigned value; "2 x 5" stops at the x, so it yields only 2 and
    // counts as a label, not as a point.
    WriteText(tmp / "labels.txt", "1 2 3 4 5 6\n-2.7\n1 1 1 2 2 2 3 3 3\n2 x 5\n");
    // The lines of 7 and 8 numbers are cut to 6, two whole points. The line of 5 keeps at most one
    // whole point and is dropped like any other one-point tract.
    WriteText(tmp / "ragged.txt", "1 2 3 4 5 6 7\n1 2 3 4 5 6 7 8\n1 2 3 4 5\n");
    WriteText(tmp / "short.txt", "1 2 3\n\n4 5\n");
    WriteText(tmp / "a.txt.trk", "1 2 3 4 5 6\n");

    TractSet s(VolumeGeometry(10, 10, 10), kUnit);
    ASSERT_TRUE(s.LoadFromFile(tmp / "a.txt", false));
    EXPECT_EQ(s.tracts, (TractList{{1, 2, 3, 4, 5, 6}}));
    EXPECT_EQ(s.clusterLabels, (std::vector<uint32_t>{7}));
    EXPECT_EQ(s.tractColors, (std::vector<uint32_t>{0}));

    ASSERT_TRUE(s.LoadFromFile(tmp / "labels.txt", false));
    EXPECT_EQ(s.tracts.size(), 2u);
    EXPECT_EQ(s.clusterLabels, (std::vector<uint32_t>{uint32_t(-2), 2}));

    // Whole points only, so a later save writes counts that agree with its floats.
    ASSERT_TRUE(s.LoadFromFile(tmp / "ragged.txt", false));
    EXPECT_EQ(s.tracts, (TractList{{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}}));
    EXPECT_TRUE(s.clusterLabels.empty());
    ASSERT_TRUE(s.SaveToFile(tmp / "ragged.trk"));
    // Two tracts of two points each; a leftover float from the ragged lines would make the records
    // longer than their counts say.
    EXPECT_EQ(ReadBytes(tmp / "ragged.trk").size(), 1000u + 2 * (4 + 24));

    ASSERT_TRUE(s.LoadFromFile(tmp / "a.txt.trk", false));  // ".txt" is found first
    EXPECT_EQ(s.tracts.size(), 1u);

    const Snapshot before(s);
    // No line here makes a tract of two points, so the load fails rather than replacing the set
    // with an empty one. The two loads below fail on an absent file and on a name without a known
    // format.
    EXPECT_FALSE(s.LoadFromFile(tmp / "short.txt", false));
    EXPECT_FALSE(s.LoadFromFile(tmp / "missing.txt", false));
    EXPECT_FALSE(s.LoadFromFile(tmp / "a.dat", false));
    EXPECT_TRUE(before.Same(s));
}

/// The bytes of a track file in the other byte order: every header number and every record word.
std::vector<uint8_t> Swapped(std::vector<uint8_t> b) {
    // Offset, width and count of each run of numbers in the header. The voxel order at 948 is text
    // and must stay out of this table, since reversing it would change its letters.
    const struct {
        size_t offset, width, count;
    } fields[] = {{6, 2, 3}, {12, 4, 3}, {24, 4, 3}, {36, 2, 1}, {238, 2, 1}, {440, 4, 16}, {956, 4, 6}, {988, 4, 3}};
    for (const auto& f : fields)
        for (size_t i = 0; i < f.count; ++i)
            std::reverse(b.begin() + ptrdiff_t(f.offset + i * f.width), b.begin() + ptrdiff_t(f.offset + (i + 1) * f.width));
    // Counts, coordinates and properties are all 4-byte words, so the records can be reversed
    // without parsing them. For example, a point count of 2 turns from 02 00 00 00 into 00 00 00
    // 02.
    for (size_t at = 1000; at + 4 <= b.size(); at += 4)
        std::reverse(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + 4));
    return b;
}

// The size checks are ASSERTs because the loops index both lists; a mismatch leaves this helper
// but not the calling test. The tolerance allows for rounding when coordinates go to millimetres
// and back.
void ExpectNear(const TractList& got, const TractList& want, float tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t t = 0; t < want.size(); ++t) {
        ASSERT_EQ(got[t].size(), want[t].size()) << t;
        for (size_t k = 0; k < want[t].size(); ++k)
            EXPECT_NEAR(got[t][k], want[t][k], tolerance) << t << " " << k;
    }
}

// Reading places the file's millimetres by its own voxel size, voxel order and voxel-to-RAS matrix;
// files of the older layout (no matrix) read as they always did.
TEST(TractFiles, TrackPlacementCountAndByteOrder) {
    ScratchDir tmp;
    auto s = TwoTracts(kTwo);
    s->tracts[1].resize(9);
    ASSERT_TRUE(s->SaveToFile(tmp / "o.trk"));
    const auto bytes = ReadBytes(tmp / "o.trk");
    auto patched = [&](const std::vector<std::pair<size_t, int32_t>>& words) {
        auto b = bytes;
        for (const auto& [offset, value] : words)
            memcpy(b.data() + offset, &value, 4);
        return b;
    };
    // The same tracts in the older layout: version 1, no matrix, millimetres from voxel centres.
    auto older = bytes;
    // All 64 bytes are cleared, including the matrix's last element. A zero there is how a track
    // file says that it records no matrix.
    memset(older.data() + 440, 0, 64);
    const int32_t one = 1;
    memcpy(older.data() + 992, &one, 4);
    // Walks the records in step with the tracts, stepping over each 4-byte count and rewriting
    // only the coordinates. The half voxel is left out: x = 1 becomes 2 mm here, where the newer
    // layout stores 3 mm.
    for (size_t t = 0, at = 1000; t < s->tracts.size(); ++t) {
        at += 4;
        for (float v : s->tracts[t]) {
            const float mm = v * 2;
            memcpy(older.data() + at, &mm, 4);
            at += 4;
        }
    }
    // The set's voxels through the world: the file's frame (voxel size 2) into a unit frame of
    // 10 x 10 x 10, x' = 9 - (18 - 2x), y' = 9 - (38 - 2y), z' = 2z.
    TractList throughWorld = s->tracts;
    // The point (1, 2, 3) becomes (-7, -25, 6). That lies outside the unit grid and is still
    // expected, so loading must not clip points to the grid.
    for (Tract& t : throughWorld)
        for (size_t p = 0; p + 2 < t.size(); p += 3) {
            t[p] = 2 * t[p] - 9;
            t[p + 1] = 2 * t[p + 1] - 29;
            t[p + 2] = 2 * t[p + 2];
        }
    // Without a matrix the file's own voxel size plays no part: millimetres written as 2v and
    // divided by the loading set's voxel size of 1 give 2v.
    TractList doubled = s->tracts;
    for (Tract& t : doubled)
        for (float& v : t)
            v *= 2;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool unitSet;
        const TractList* want;
    };
    const Case cases[] = {
        {"the same grid back", bytes, false, &s->tracts},
        {"a track count of 0: records to the end of the file", patched({{988, 0}}), false, &s->tracts},
        {"the other byte order", Swapped(bytes), false, &s->tracts},
        {"the voxel order in lower case, as nibabel reads it", [&] {
             auto b = bytes;
             memcpy(b.data() + 948, "lps", 4);
             return b;
         }(), false, &s->tracts},
        {"another grid: placed through the world", bytes, true, &throughWorld},
        {"the older layout: millimetres over the loading set's voxel size", older, true, &doubled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(tmp / "in.trk", c.bytes.data(), c.bytes.size());
        // Fresh sets for each case, so a load cannot pass on what an earlier one left behind.
        TractSet same(VolumeGeometry(10, 20, 30), kTwo), unit(VolumeGeometry(10, 10, 10), kUnit);
        TractSet& into = c.unitSet ? unit : same;
        ASSERT_TRUE(into.LoadFromFile(tmp / "in.trk", false));
        ExpectNear(into.tracts, *c.want, 1e-4f);
    }
}

TEST(TractFiles, TrackEmptyRecords) {
    ScratchDir tmp;

    // A record of 0 points: an empty tract when replacing, skipped when appending.
    auto e = TwoTracts();
    // The empty tract goes between the two others, so the third tract only reads correctly if the
    // reader steps over exactly the 4 bytes of the zero count.
    e->tracts.insert(e->tracts.begin() + 1, Tract{});
    e->tractColors.push_back(0);
    ASSERT_TRUE(e->SaveToFile(tmp / "e.trk"));
    TractSet r(VolumeGeometry(10, 10, 10), kUnit);
    ASSERT_TRUE(r.LoadFromFile(tmp / "e.trk", false));
    EXPECT_EQ(r.tracts.size(), 3u);
    EXPECT_TRUE(r.tracts[1].empty());
    auto busy = BusySet();
    const auto colors = busy->tractColors;
    const auto labels = busy->clusterLabels;
    ASSERT_TRUE(busy->LoadFromFile(tmp / "e.trk", true));
    // Two of the three records are appended. The existing labels and colours keep their places at
    // the front, and the labels are not extended for the new tracts.
    EXPECT_EQ(busy->tracts.size(), colors.size() + 2);
    EXPECT_EQ(busy->clusterLabels, labels);
    EXPECT_EQ(std::vector<uint32_t>(busy->tractColors.begin(), busy->tractColors.begin() + ptrdiff_t(colors.size())),
              colors);
    EXPECT_EQ(busy->tractColors.back(), kDefaultTractColour);
    EXPECT_FALSE(busy->undoBatchSizes.empty());  // appending keeps the history

    ASSERT_TRUE(busy->LoadFromFile(tmp / "e.trk", false));  // replacing clears it
    EXPECT_TRUE(busy->undoBatchSizes.empty());
    EXPECT_TRUE(busy->deletedTracts.empty());
    EXPECT_TRUE(busy->redoRuns.empty());
    EXPECT_TRUE(busy->clusterLabels.empty());
}

// Damaged track and MAT files: refused with their reason, and the set keeps every list.
TEST(TractFiles, DamagedFilesAreRefused) {
    ScratchDir tmp;
    auto s = TwoTracts();
    s->tracts[1].resize(9);
    // Saved with one property per tract, so the records take 4 + 24 + 4 and 4 + 36 + 4 bytes and
    // the file ends at 1076. The sizes in the expected reasons follow from this.
    ASSERT_TRUE(SaveTractSets(tmp / "good.trk", {s.get()}));
    const auto good = ReadBytes(tmp / "good.trk");
    // Copies the low `width` bytes of the value, which on a little-endian machine gives the same
    // number in a 2-byte field, negative ones included.
    auto patched = [&](size_t offset, int32_t value, size_t width) {
        auto b = good;
        memcpy(b.data() + offset, &value, width);
        return b;
    };
    // Copies four bytes, so a three-letter literal brings its terminator along, and "LPSX"
    // overwrites the terminator with a fourth letter.
    auto order = [&](const char* codes) {
        auto b = good;
        memcpy(b.data() + 948, codes, 4);
        return b;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string why;
    };
    std::vector<Case> trk = {
        {"cut inside the header", std::vector<uint8_t>(good.begin(), good.begin() + 500),
         "the file holds 500 bytes, less than the 1000-byte header"},
        {"cut inside a record", std::vector<uint8_t>(good.begin(), good.end() - 3),
         "tract 2 claims 3 points, more than the 37 bytes left in the file hold"},
        {"more tracts than records", patched(988, 3, 4), "the header claims 3 tracts, the file ends after 2"},
        {"a negative point count", patched(1000, -1, 4), "tract 1 claims -1 points"},
        {"a point count beyond the file", patched(1000, 0x10000000, 4), "tract 1 claims 268435456 points, more than the"},
        {"negative scalars", patched(36, -2, 2), "the header claims -2 scalars, 1 properties and 2 tracts; none may be negative"},
        {"negative properties", patched(238, -1, 2), "the header claims 0 scalars, -1 properties and 2 tracts"},
        {"scalars beyond the file", patched(36, 30000, 2), "tract 1 claims 2 points, more than the"},
        {"no tracts", std::vector<uint8_t>(good.begin(), good.begin() + 1000), "the header claims 2 tracts, the file ends after 0"},
        {"no tracts counted, no records", [&] {
             auto b = patched(988, 0, 4);
             b.resize(1000);
             return b;
         }(), "the file holds no tract"},
        {"no tracts counted, cut inside a record", [&] {
             // With a count of 0 the records run to the end of the file, yet a partial record
             // there is still an error and not a quiet end.
             auto b = patched(988, 0, 4);
             b.resize(b.size() - 3);
             return b;
         }(), "tract 2 claims 3 points, more than the 37 bytes"},
        {"not a track file's header size", patched(996, 999, 4), "the header size field holds 999, not 1000 in either byte order"},
        {"a voxel-to-RAS matrix without directions", [&] {
             auto b = good;
             // Clears 15 of the 16 floats and keeps the last, which is 1. The file thus still
             // claims to have a matrix, unlike the older layout where that element is zero too.
             memset(b.data() + 440, 0, 60);
             return b;
         }(), "the voxel-to-RAS matrix gives its axes no directions"},
        // nibabel refuses these voxel orders too; taking the matrix's own order would place the
        // tracts where no other reader does.
        {"a voxel order of no axes", order("XYZ"), "the voxel order \"XYZ\" is not three of R/L, A/P, S/I, each axis once"},
        {"a voxel order of 0xff bytes", order("\xff\xff\xff"), "the voxel order \"\\xff\\xff\\xff\" is not three"},
        {"a fourth voxel order letter", order("LPSX"), "the voxel order \"LPSX\" is not three"},
        {"an axis twice", order("LLS"), "the voxel order \"LLS\" is not three"},
        {"a gap in the voxel order", order("L\0S"), "the voxel order \"L\\x00S\" is not three"},
    };
    for (const Case& c : trk) {
        SCOPED_TRACE(c.what);
        WriteBytes(tmp / "bad.trk", c.bytes.data(), c.bytes.size());
        auto busy = BusySet();
        const Snapshot before(*busy);
        std::string why;
        EXPECT_FALSE(busy->LoadFromFile(tmp / "bad.trk", false, &why));
        // rfind from position 0 matches only at the start, so the expected text may be a prefix of
        // the reason. The append below must leave the set alone just as the replacing load did.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        EXPECT_FALSE(busy->LoadFromFile(tmp / "bad.trk", true));
        EXPECT_TRUE(before.Same(*busy));
    }

    std::vector<Case> mat;
    // Nine floats make three points, so a "length" matrix fits only if it adds up to 3.
    const std::vector<float> points = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    mat.push_back({"lengths beyond the points",
                   MatBytes().Record<float>(10, 3, 3, "tracts", points).Record<int32_t>(20, 1, 2, "length", {2, 2}).bytes,
                   "\"length\" adds up to 4 points, \"tracts\" holds 3"});
    mat.push_back({"a negative length", MatBytes()
                                             .Record<float>(10, 3, 3, "tracts", points)
                                             .Record<int32_t>(20, 1, 2, "length", {-1, 2})
                                             .bytes,
                   "tract 1 has the length -1"});
    mat.push_back({"a cluster shorter than length", MatBytes()
                                                        .Record<float>(10, 3, 3, "tracts", points)
                                                        .Record<int32_t>(20, 1, 2, "length", {1, 2})
                                                        .Record<int32_t>(20, 1, 1, "cluster", {0})
                                                        .bytes,
                   "\"cluster\" holds fewer labels than \"length\" tracts"});
    mat.push_back({"length with no rows", MatBytes()
                                              .Record<float>(10, 3, 3, "tracts", points)
                                              .Record<int32_t>(20, 0, 2, "length", {})
                                              .bytes,
                   "\"length\" is empty"});
    mat.push_back({"no tracts matrix", MatBytes().Record<int32_t>(20, 1, 1, "length", {1}).bytes,
                   "no \"tracts\" and \"length\" matrices"});
    mat.push_back({"no length matrix", MatBytes().Record<float>(10, 3, 3, "tracts", points).bytes,
                   "no \"tracts\" and \"length\" matrices"});
    mat.push_back({"length of 0 columns", MatBytes()
                                              .Record<float>(10, 3, 3, "tracts", points)
                                              .Record<int32_t>(20, 1, 0, "length", {})
                                              .bytes,
                   "the file holds no tract"});
    // The header promises a 7-byte name and 3 × 3 doubles, 7 + 72 = 79 bytes, but only the name
    // follows.
    mat.push_back({"a record cut short", MatRecord(0, 3, 3, 7, std::string("tracts\0", 7), {}),
                   "read mat matrix failed: record 1 needs 79 bytes after its header, 7 are left"});
    for (const Case& c : mat) {
        SCOPED_TRACE(c.what);
        WriteBytes(tmp / "bad.mat", c.bytes.data(), c.bytes.size());
        auto busy = BusySet();
        const Snapshot before(*busy);
        std::string why;
        EXPECT_FALSE(busy->LoadFromFile(tmp / "bad.mat", false, &why));
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
        EXPECT_TRUE(before.Same(*busy));
    }
    std::string why;
    TractSet none(VolumeGeometry(10, 10, 10), kUnit);
    EXPECT_FALSE(none.LoadFromFile(tmp / "absent.trk", false, &why));
    EXPECT_EQ(why, "cannot open: No such file or directory");
    EXPECT_FALSE(none.LoadFromFile(tmp / "tracts.vtk", false, &why));
    EXPECT_EQ(why, "the name holds none of .txt, .trk and .mat");
    // Another writer's types are converted: lengths as doubles, points as doubles.
    const auto other = MatBytes()
                           .Record<double>(0, 3, 3, "tracts", {1, 2, 3, 4, 5, 6, 7, 8, 9})
                           .Record<double>(0, 1, 2, "length", {1, 2})
                           .Record<uint8_t>(50, 1, 2, "cluster", {4, 9})
                           .bytes;
    WriteBytes(tmp / "other.mat", other.data(), other.size());
    TractSet t(VolumeGeometry(10, 10, 10), kUnit);
    ASSERT_TRUE(t.LoadFromFile(tmp / "other.mat", false));
    // The first tract has a single point and is kept; unlike the text reader, the MAT reader does
    // not drop it.
    EXPECT_EQ(t.tracts, (TractList{{1, 2, 3}, {4, 5, 6, 7, 8, 9}}));
    EXPECT_EQ(t.clusterLabels, (std::vector<uint32_t>{4, 9}));
}

// Every format reports a file that cannot be created or written.
TEST(TractFiles, WriteFailuresAreReported) {
    ScratchDir tmp;
    auto s = TwoTracts();
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (const char* ext : {".txt", ".trk", ".mat"}) {
        SCOPED_TRACE(ext);
        const std::string full = tmp / (std::string("full") + ext);
        // /dev/full opens normally and fails each write for lack of space. Output this small can
        // sit in a buffer until the file is flushed or closed, so a saver must check that step as
        // well. The link carries the extension because the name selects the format.
        std::filesystem::create_symlink("/dev/full", full);
        EXPECT_FALSE(s->SaveToFile(full));
        EXPECT_FALSE(SaveTractSets(full, {s.get()}));
        EXPECT_FALSE(s->SaveTransformed(full, identity, false));
        EXPECT_FALSE(s->SaveToFile(tmp / (std::string("no-dir/x") + ext)));
        EXPECT_TRUE(s->SaveToFile(tmp / (std::string("ok") + ext)));
    }
    EXPECT_FALSE(s->SaveToFile(tmp / "x.dat"));
    EXPECT_FALSE(SaveTractSets(tmp / "x.txt", {}));
    // An empty list of sets is refused before the file is created, so no empty file is left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(tmp / "x.txt"));
    // Uses the links that the loop above made in the scratch folder, so these checks must come
    // after it.
    EXPECT_FALSE(s->SaveEndPoints(tmp / "full.txt"));
    EXPECT_FALSE(s->SaveEndPoints(tmp / "full.mat"));
    EXPECT_FALSE(s->SaveTransformed(tmp / "full.mat", identity, true));
    EXPECT_FALSE(s->SaveEndPoints(tmp / "x.dat"));
}

TEST(TractExports, EndPointsAndTransform) {
    ScratchDir tmp;
    TractSet s(VolumeGeometry(10, 10, 10), kUnit);
    s.tracts = {{1, 2, 3, 4, 5, 6}, {}, {7, 8, 9}};
    s.tractColors = {0, 0, 0};
    ASSERT_TRUE(s.SaveEndPoints(tmp / "e.txt"));
    // Each tract gives its first and last point. The empty tract gives nothing, and the one-point
    // tract gives its point twice, which makes the four columns of the MAT file below.
    EXPECT_EQ(ReadText(tmp / "e.txt"), "1 2 3 4 5 6 7 8 9 7 8 9 ");
    ASSERT_TRUE(s.SaveEndPoints(tmp / "e.mat"));
    MatReader r;
    ASSERT_TRUE(r.LoadFromFile(tmp / "e.mat"));
    const auto p = ReadMat<float>(r, "end_points");
    ASSERT_TRUE(p.data);
    EXPECT_EQ(p.rows, 3u);
    EXPECT_EQ(p.cols, 4u);
    EXPECT_EQ(p.data[11], 9.0f);
    // Both names in one: text first, then the MAT file over it.
    ASSERT_TRUE(s.SaveEndPoints(tmp / "e.txt.mat"));
    EXPECT_EQ(ReadBytes(tmp / "e.txt.mat"), ReadBytes(tmp / "e.mat"));

    // Three rows of four, the last column being the shift: each coordinate of (1, 1, 1) becomes 2
    // × 1 + 1 = 3.
    const float m[12] = {2, 0, 0, 1, 0, 2, 0, 1, 0, 0, 2, 1};
    TractSet one(VolumeGeometry(10, 10, 10), kUnit);
    one.tracts = {{1, 1, 1}};
    one.tractColors = {0};
    ASSERT_TRUE(one.SaveTransformed(tmp / "t.txt", m, false));
    EXPECT_EQ(ReadText(tmp / "t.txt"), "3 3 3 \n");
    // The last argument selects end points only, so the single point appears twice and without a
    // line end.
    ASSERT_TRUE(one.SaveTransformed(tmp / "te.txt", m, true));
    EXPECT_EQ(ReadText(tmp / "te.txt"), "3 3 3 3 3 3 ");
    // The transform applies to what is written; the set's own tracts must stay as they were.
    EXPECT_EQ(one.tracts, (TractList{{1, 1, 1}}));

    TractSet empty(VolumeGeometry(10, 10, 10), kUnit);
    ASSERT_TRUE(empty.SaveEndPoints(tmp / "n.txt"));
    EXPECT_EQ(ReadText(tmp / "n.txt"), "");
    ASSERT_TRUE(empty.SaveEndPoints(tmp / "n.mat"));
    // With no points the matrix is still written: a 20-byte record header and the name
    // "end_points" with its terminator, 11 bytes, and no data.
    EXPECT_EQ(ReadBytes(tmp / "n.mat").size(), 20u + 11);
}

}  // namespace
