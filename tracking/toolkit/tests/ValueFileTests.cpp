// Per-tract value files: the colour file's text, loading into longer and shorter sets, and the
// sampled value files with their refusals.
#include "ToolkitTestUtil.h"
#include "TractSet.h"

#include <gtest/gtest.h>

using namespace tractkit;
using namespace tktest;

namespace {

const float kUnit[3] = {1, 1, 1};

TEST(ValueFiles, Colours) {
    ScratchDir tmp;
    TractSet s(VolumeGeometry(4, 4, 4), kUnit);
    s.tracts = {{1, 1, 1}, {2, 2, 2}};
    // 0xC8641E is 13132830 in decimal, the form the file uses, with a space after each value.
    s.tractColors = {0xC8641E, 0};
    ASSERT_TRUE(s.SaveTractColors(tmp / "c.txt"));
    EXPECT_EQ(ReadText(tmp / "c.txt"), "13132830 0 ");

    TractSet three(VolumeGeometry(4, 4, 4), kUnit);
    three.tracts = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
    three.tractColors = {5, 6, 7};
    // The file holds two values for three tracts, so the third colour stays 7.
    ASSERT_TRUE(three.LoadTractColors(tmp / "c.txt"));
    EXPECT_EQ(three.tractColors, (std::vector<uint32_t>{0xC8641E, 0, 7}));

    WriteText(tmp / "more.txt", "1 2 3 4\n");
    TractSet one(VolumeGeometry(4, 4, 4), kUnit);
    one.tracts = {{1, 1, 1}};
    one.tractColors = {9};
    // Values beyond the last tract are ignored, so the colour list does not grow.
    ASSERT_TRUE(one.LoadTractColors(tmp / "more.txt"));
    EXPECT_EQ(one.tractColors, (std::vector<uint32_t>{1}));

    // Reading stops at the first word that is no number. Nothing is changed here, yet the load
    // still succeeds because the file could be opened.
    WriteText(tmp / "words.txt", "red 1 2");
    ASSERT_TRUE(three.LoadTractColors(tmp / "words.txt"));
    EXPECT_EQ(three.tractColors, (std::vector<uint32_t>{0xC8641E, 0, 7}));
    // -1 wraps to 0xFFFFFFFF. Reading ends at the value that does not fit, so the 3 is never used
    // and the other colours stay.
    WriteText(tmp / "half.txt", "-1 99999999999 3");  // the second value is no 32-bit integer
    ASSERT_TRUE(three.LoadTractColors(tmp / "half.txt"));
    EXPECT_EQ(three.tractColors, (std::vector<uint32_t>{0xFFFFFFFF, 0, 7}));

    EXPECT_FALSE(three.LoadTractColors(tmp / "missing.txt"));
    EXPECT_FALSE(s.SaveTractColors(tmp / "no-dir/c.txt"));
    // On Linux /dev/full opens normally but refuses written data, so the save has to notice a
    // failed write, not only a failed open.
    std::filesystem::create_symlink("/dev/full", tmp / "full.txt");
    EXPECT_FALSE(s.SaveTractColors(tmp / "full.txt"));
}

TEST(ValueFiles, SampledValues) {
    ScratchDir tmp;
    MemoryFib fib;
    FibVolume& v = fib.v;
    fib.SetGrid(VolumeGeometry(4, 4, 4));
    // One value for each of the 4 x 4 x 4 voxels, all 0.5, so samples between voxels also give
    // 0.5.
    fib.AddIndexImage("md", fib.Keep(std::vector<float>(64, 0.5f)));
    TractSet s(&v, v.geometry, kUnit);
    s.tracts = {{1, 1, 1, 1.5f, 2, 2}, {3, 3, 3}};
    s.tractColors = {0, 0};
    ASSERT_TRUE(s.SaveTractIndexValues(tmp / "md.txt", "md"));
    // The second tract lies in the last slab, which never samples: 0.
    EXPECT_EQ(ReadText(tmp / "md.txt"), "0.5 0.5 \n0 \n");
    EXPECT_FALSE(s.SaveTractIndexValues(tmp / "fa.txt", "fa"));
    // An unknown index name must be refused before the output file is created.
    EXPECT_FALSE(std::filesystem::exists(tmp / "fa.txt"));
    EXPECT_FALSE(s.SaveTractIndexValues(tmp / "no-dir/md.txt", "md"));

    // Without anisotropy images every point samples the threshold.
    s.directionField->faThreshold = 0.25f;
    ASSERT_TRUE(s.SaveTractAnisotropy(tmp / "fa.txt"));
    EXPECT_EQ(ReadText(tmp / "fa.txt"), "0.25 0.25 \n0.25 \n");
    // A set without tracts is refused by both savers, and no file is left behind.
    TractSet empty(&v, v.geometry, kUnit);
    EXPECT_FALSE(empty.SaveTractAnisotropy(tmp / "e.txt"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "e.txt"));
    EXPECT_FALSE(empty.SaveTractIndexValues(tmp / "e.txt", "md"));
}

}  // namespace
