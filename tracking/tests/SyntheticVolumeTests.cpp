// The synthetic fibre volume: its options, and the brain data set's "dsi.fib.bin", which must be the
// same volume and one that the library loads and tracks in.
#include "FibSynthesis.h"
#include "TestFiles.h"
#include "tracker/TrackFibers.h"
#include "tracker/TrackingContext.h"
#include "volume/FibVolume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(SyntheticVolume, OptionsAndFailures) {
    ScratchDir dir;
    struct Case {
        const char* what;
        SyntheticFibOptions options;
        std::string path;
        FibSynthResult result;
    };
    const Case cases[] = {
        {"a 0.5 mm grid", {0.5, 3.0, 0.5, 4.0}, dir / "a.fib", FibSynthResult::BadOptions},
        {"a radius of 0", {2.0, 3.0, 0.5, 0.0}, dir / "a.fib", FibSynthResult::BadOptions},
        {"an anisotropy that is no number", {2.0, NAN, 0.5, 4.0}, dir / "a.fib", FibSynthResult::BadOptions},
        {"a negative anisotropy", {2.0, -5.0, 0.5, 4.0}, dir / "a.fib", FibSynthResult::BadOptions},
        {"a background above the bundles", {2.0, 3.0, 1e30, 4.0}, dir / "a.fib", FibSynthResult::BadOptions},
        {"a folder that is not there", {8.0, 3.0, 0.5, 4.0}, dir / "none/a.fib", FibSynthResult::WriteFailed},
        {"8 mm, plain", {8.0, 3.0, 0.5, 4.0}, dir / "a.fib", FibSynthResult::Written},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(WriteSyntheticFib(c.path, c.options, message), c.result) << c.what;
        EXPECT_FALSE(message.empty()) << c.what;
    }
    FibVolume v;
    ASSERT_TRUE(v.LoadFromFile(dir / "a.fib")) << v.error;
    EXPECT_EQ(v.geometry, VolumeGeometry(18, 22, 19));
    EXPECT_EQ(v.voxelSize[0], 8.0f);
    EXPECT_EQ(v.fib.fibreCount, 3u);
    EXPECT_EQ(v.transform.size(), 16u);
}

TEST(SyntheticVolume, EngineFrameTurnsTheAxes) {
    // Data-set (x, y, z) is grid (-x, -y, z): the same bundles, mirrored in x and y, on the turned box.
    ScratchDir dir;
    SyntheticFibOptions brain, engine;
    brain.voxel = engine.voxel = 8.0;
    engine.engineFrame = true;
    std::string message;
    ASSERT_EQ(WriteSyntheticFib(dir / "b.fib", brain, message), FibSynthResult::Written) << message;
    ASSERT_EQ(WriteSyntheticFib(dir / "e.fib", engine, message), FibSynthResult::Written) << message;
    FibVolume b, e;
    ASSERT_TRUE(b.LoadFromFile(dir / "b.fib")) << b.error;
    ASSERT_TRUE(e.LoadFromFile(dir / "e.fib")) << e.error;
    EXPECT_EQ(b.geometry, VolumeGeometry(18, 22, 19));
    EXPECT_EQ(e.geometry, VolumeGeometry(18, 22, 19));
    // Voxel (i, j, k) of the data set's grid is voxel (17 - i, 21 - j, k) of the engine's.
    const float* fb = b.Fa0();
    const float* fe = e.Fa0();
    ASSERT_TRUE(fb && fe);
    u32 compared = 0, equal = 0;
    for (u32 k = 0; k < 19; ++k)
        for (u32 j = 0; j < 22; ++j)
            for (u32 i = 0; i < 18; ++i) {
                const float vb = fb[i + 18 * (j + 22 * k)], ve = fe[(17 - i) + 18 * ((21 - j) + 22 * k)];
                if (vb == 0.0f && ve == 0.0f) continue;
                ++compared;
                equal += std::fabs(vb - ve) < 1e-3f;
            }
    EXPECT_GT(compared, 500u);
    EXPECT_GE(equal, compared * 99 / 100);
}

#ifdef BRENMOOR_BRAIN_SYNTH
TEST(SyntheticVolume, BrainDataSetHoldsATrackableVolume) {
    ScratchDir dir;
    const std::string brain = dir / "brain";
    ASSERT_EQ(std::system((std::string(BRENMOOR_BRAIN_SYNTH) + " '" + brain + "' --level 4 > /dev/null").c_str()), 0);
    const std::string fib = brain + "/dsi.fib.bin";

    // The generator's own volume, byte for byte (bzip2 by the name, a 4 mm grid at level 4).
    SyntheticFibOptions options;
    options.voxel = 4.0;
    std::string message;
    ASSERT_EQ(WriteSyntheticFib(dir / "own.fib.bin", options, message), FibSynthResult::Written) << message;
    const Bytes written = ReadBytes(fib);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written, ReadBytes(dir / "own.fib.bin"));

    FibVolume v;
    ASSERT_TRUE(v.LoadFromFile(fib)) << v.error;
    EXPECT_EQ(v.geometry, VolumeGeometry(36, 44, 38));
    EXPECT_EQ(v.fib.fibreCount, 3u);

    // Whole-brain tracking above the network build's threshold, as the engine calls it.
    std::vector<std::string> words = {"trk", "--source=" + fib, "--fa_threshold=1.5", "--fiber_count=40",
                                      "--thread_count=2", "--min_length=10", "--silent=1"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    TrackingContext* context = nullptr;
    TractList* tracts = nullptr;
    u32 progress = 0;
    testing::internal::CaptureStdout();
    const int result = TrackFibers(nullptr, nullptr, &context, &progress, &tracts, int(argv.size()), argv.data());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 1);
    ASSERT_NE(tracts, nullptr);
    EXPECT_GE(tracts->size(), 40u);  // each worker's share rounds up
    EXPECT_EQ(progress, tracts->size());
    for (const std::vector<float>& t : *tracts) {
        ASSERT_GE(t.size(), 6u);
        for (size_t k = 0; k + 3 <= t.size(); k += 3) {
            EXPECT_TRUE(t[k] >= -0.5f && t[k] < 35.5f && t[k + 1] >= -0.5f && t[k + 1] < 43.5f && t[k + 2] >= -0.5f &&
                        t[k + 2] < 37.5f);
        }
    }
    destroy_tracking_context(context);
}
#endif

}  // namespace
