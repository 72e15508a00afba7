// The tracking command line and its splitter, the tract cache files, the resolution reduction,
// and the tract pipeline's groups on a deterministic tract set over the synthetic brain.
#include "WorldTest.h"
#include "circuit/TractEndpoints.h"
#include "circuit/TractMapping.h"
#include "circuit/TractTriSearch.h"
#include "circuit/dsiTracking.h"

#include "anatomy/BrainGeometry.h"
#include "anatomy/BrainModel.h"
#include "platform/Module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ---- The command line ---------------------------------------------------------------------------

TEST(SplitCommandLine, Words) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"a 'b c'd", {"a", "b cd"}},
        {"x\\y", {"x\\y"}},
        {"  one\t two  ", {"one", "two"}},
        {"", {}},
        {"\"a 'b' c\" d", {"a 'b' c", "d"}},
        {"'a \"b\" c'", {"a \"b\" c"}},
        {"a\\\"b c\\\"", {"ab c"}},  // a backslash before a double quote goes; the quote opens and closes
        {"\\x", {"\\x"}},
        {"--source='/tmp/a b/dsi.fib.bin' --x=1", {"--source=/tmp/a b/dsi.fib.bin", "--x=1"}},
        {"''", {""}},  // a quote between words starts a word, even an empty one
        {"a '' b", {"a", "", "b"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_TRUE(SplitCommandLine(c.text, &words, &error)) << c.text;
        EXPECT_EQ(words, c.words) << c.text;
    }
    for (const char* open : {"a 'b c", "\"", "x \"y 'z' w"}) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_FALSE(SplitCommandLine(open, &words, &error)) << open;
        EXPECT_EQ(error, "Starting quote has no ending quote.") << open;
    }
}

TEST(TrackingCommandLine, ExactTextAndAQuotedSource) {
    SSimulationBlock block = {};
    block.DsiTractSmoothing = 0.0f;
    block.DsiFaThreshold = 1.5f;
    block.DsiTurningAngle = 60.0f;
    block.DsiStepLength = -0.5f;
    block.DsiTractMinLength = 25.0f;
    block.DsiTractMaxLength = 250.0f;
    block.workerCount = 16;
    std::string line;
    ASSERT_TRUE(MakeTrackingCommandLine(TractInputsOf(block), "./brain/dsi.fib.bin", 163840, &line));
    EXPECT_EQ(line,
              "trk --silent=1 --interpolation 1 --source='./brain/dsi.fib.bin' --initial_dir=0 --method=1 "
              "--fiber_count=163840 --smoothing=0.0000 --fa_threshold=1.5000 --turning_angle=60.0000 "
              "--step_size=-0.5000 --min_length=25.000 --max_length=250.000 --thread_count=16");
    // A path with a blank reaches the library as one word.
    ASSERT_TRUE(MakeTrackingCommandLine(TractInputsOf(block), "/home/x y/brain/dsi.fib.bin", 10, &line));
    std::vector<std::string> words;
    std::string error;
    ASSERT_TRUE(SplitCommandLine(line.c_str(), &words, &error));
    ASSERT_EQ(words.size(), 15u);
    EXPECT_EQ(words[0], "trk");
    EXPECT_EQ(words[4], "--source=/home/x y/brain/dsi.fib.bin");
    // A path with a single quote goes in double quotes; one with both kinds cannot be passed.
    ASSERT_TRUE(MakeTrackingCommandLine(TractInputsOf(block), "/data/it's here", 10, &line));
    ASSERT_TRUE(SplitCommandLine(line.c_str(), &words, &error));
    EXPECT_EQ(words[4], "--source=/data/it's here");
    EXPECT_FALSE(MakeTrackingCommandLine(TractInputsOf(block), "/data/\"it's\"", 10, &line));
}

TEST(TrackingLibrary, BuildByLevel) {
    struct Case {
        u32 level;
        const char* name;
    } cases[] = {{5, "BrenmoorTractoLib64"},      {7, "BrenmoorTractoLib64"},     {8, "BrenmoorTractoLib64_SSE4"},
                 {11, "BrenmoorTractoLib64_SSE4"}, {12, "BrenmoorTractoLib64_AVX"}, {13, "BrenmoorTractoLib64_AVX2"},
                 {16, "BrenmoorTractoLib64_AVX2"}};
    for (const Case& c : cases) EXPECT_STREQ(TractographyLibraryName(c.level), c.name) << c.level;
}

// ---- Tract cache files --------------------------------------------------------------------------

/// The bytes of a cache file, written here apart from the engine's writer.
struct SCacheBytes {
    std::vector<u8> bytes;
    SCacheBytes& U32(u32 v) {
        for (int s = 0; s < 32; s += 8) bytes.push_back(u8(v >> s));
        return *this;
    }
    SCacheBytes& F32(float f) {
        u32 u;
        memcpy(&u, &f, 4);
        return U32(u);
    }
    SCacheBytes& Points(std::initializer_list<float> values) {
        for (float v : values) F32(v);
        return *this;
    }
};

TEST(TractCache, Files) {
    struct Case {
        const char* what;
        SCacheBytes bytes;
        bool ok;
        size_t tracts;
    } cases[] = {
        {"no bytes", SCacheBytes{}, false, 0},
        {"three bytes", SCacheBytes{{0, 0, 0}}, false, 0},
        {"count 0", SCacheBytes{}.U32(0), true, 0},
        {"one tract of two points", SCacheBytes{}.U32(1).U32(2).Points({1, 2, 3, 4, 5, 6}), true, 1},
        {"two tracts", SCacheBytes{}.U32(2).U32(2).Points({1, 2, 3, 4, 5, 6}).U32(3).Points({7, 8, 9, 1, 1, 1, 2, 2, 2}), true, 2},
        {"truncated inside a point", SCacheBytes{}.U32(1).U32(2).Points({1, 2, 3, 4, 5}), false, 0},
        {"a missing point count", SCacheBytes{}.U32(2).U32(2).Points({1, 2, 3, 4, 5, 6}), false, 0},
        {"a count beyond the file", SCacheBytes{}.U32(1000000).U32(2).Points({1, 2, 3, 4, 5, 6}), false, 0},
        {"the largest count", SCacheBytes{}.U32(0xFFFFFFFFu).U32(2).Points({1, 2, 3, 4, 5, 6}), false, 0},
        {"points beyond the file", SCacheBytes{}.U32(1).U32(0x20000000u).Points({1, 2, 3, 4, 5, 6}), false, 0},
        {"a one-point tract", SCacheBytes{}.U32(1).U32(1).Points({1, 2, 3}), false, 0},
        {"a point that is no number", SCacheBytes{}.U32(1).U32(2).Points({1, 2, 3, NAN, 5, 6}), false, 0},
        {"bytes left over", SCacheBytes{}.U32(1).U32(2).Points({1, 2, 3, 4, 5, 6}).U32(7), false, 0},
    };
    for (const Case& c : cases) {
        TractList tracts = {{9, 9, 9, 8, 8, 8}};
        EXPECT_EQ(ParseTractCache(c.bytes.bytes.data(), c.bytes.bytes.size(), &tracts), c.ok) << c.what;
        // A file that does not read whole appends nothing; one that does appends after what was there.
        ASSERT_EQ(tracts.size(), 1 + c.tracts) << c.what;
        EXPECT_EQ(tracts[0], (std::vector<float>{9, 9, 9, 8, 8, 8})) << c.what;
    }
    TractList tracts;
    const SCacheBytes two = SCacheBytes{}.U32(2).U32(2).Points({1, 2, 3, 4, 5, 6}).U32(3).Points({7, 8, 9, 1, 1, 1, 2, 2, 2});
    ASSERT_TRUE(ParseTractCache(two.bytes.data(), two.bytes.size(), &tracts));
    EXPECT_EQ(tracts[0], (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(tracts[1], (std::vector<float>{7, 8, 9, 1, 1, 1, 2, 2, 2}));
}

class TractCacheFileTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        home = std::filesystem::path(BRENMOOR_BINARY_DIR) / ("tract-cache-" + std::to_string(getpid()));
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home / "DuzoZuvev");
        memset(&block, 0, sizeof block);
        snprintf(block.homeDirectory, sizeof block.homeDirectory, "%s/", home.c_str());
    }
    void TearDown() override {
        std::filesystem::remove_all(home);
        LogCaptureTest::TearDown();
    }
    void Write(const char* name, const std::vector<u8>& bytes) {
        std::ofstream out(home / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    std::filesystem::path home;
    SSimulationBlock block;
};

TEST_F(TractCacheFileTest, ReadBelowTheHomeDirectoryAndWrittenBack) {
    Write("DuzoZuvev/bst.tracts", SCacheBytes{}.U32(1).U32(2).Points({1, 2, 3, 4, 5, 6}).bytes);
    TractList tracts;
    ASSERT_TRUE(ReadTractCache(&block, &tracts, kBrainstemTractCache)) << log;
    ASSERT_EQ(tracts.size(), 1u);
    EXPECT_EQ(tracts[0], (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // The engine's writer gives the same bytes as the test's own.
    const std::string path = (home / "DuzoZuvev/v1.tracts").string();
    ASSERT_TRUE(WriteTractCache(path.c_str(), tracts));
    std::ifstream in(path, std::ios::binary);
    const std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, SCacheBytes{}.U32(1).U32(2).Points({1, 2, 3, 4, 5, 6}).bytes);
}

TEST_F(TractCacheFileTest, MissingOrDamagedFilesEndTheBuild) {
    TractList tracts;
    EXPECT_THROW(ReadTractCache(&block, &tracts, kVisualTractCache), FatalExit);
    EXPECT_TRUE(Logged("Unable to load cached tracts file ./DuzoZuvev/v1.tracts")) << log;
    for (const std::vector<u8>& damaged : {std::vector<u8>{}, SCacheBytes{}.U32(5).U32(2).bytes,
                                           SCacheBytes{}.U32(1).U32(4).Points({1, 2, 3}).bytes}) {
        Write("DuzoZuvev/bst.tracts", damaged);
        log.clear();
        EXPECT_THROW(ReadTractCache(&block, &tracts, kBrainstemTractCache), FatalExit);
        EXPECT_TRUE(Logged("Unable to load cached tracts file ./DuzoZuvev/bst.tracts")) << log;
        EXPECT_TRUE(tracts.empty());
    }
}

// ---- Resolution reduction -----------------------------------------------------------------------

TEST(TractReduction, HalvesDenseInteriors) {
    // Six points stay six.
    std::vector<float> six;
    for (int i = 0; i < 6; ++i) six.insert(six.end(), {float(i), 0, 0});
    std::vector<float> t = six;
    ReduceTractResolution(&t);
    EXPECT_EQ(t, six);
    // Eight dense points: the first two, the middles of (2, 3) and (4, 5), the last two.
    std::vector<float> eight;
    for (int i = 0; i < 8; ++i) eight.insert(eight.end(), {float(i), float(i), 0});
    t = eight;
    ReduceTractResolution(&t);
    EXPECT_EQ(t, (std::vector<float>{0, 0, 0, 1, 1, 0, 2.5f, 2.5f, 0, 4.5f, 4.5f, 0, 6, 6, 0, 7, 7, 0}));
    // Sparse points (segments of 3, mean square 9) stay.
    std::vector<float> sparse;
    for (int i = 0; i < 12; ++i) sparse.insert(sparse.end(), {3.0f * float(i), 0, 0});
    t = sparse;
    ReduceTractResolution(&t);
    EXPECT_EQ(t, sparse);
    // Many dense points: halved again and again while 7 or more remain.
    std::vector<float> dense;
    for (int i = 0; i < 40; ++i) dense.insert(dense.end(), {0.1f * float(i), 0, 0});
    ReduceTractResolution(&dense);
    EXPECT_LT(dense.size() / 3, 7u);
    EXPECT_EQ(dense[0], 0.0f);
    EXPECT_FLOAT_EQ(dense[dense.size() - 3], 3.9f);
}

// ---- The pipeline on a deterministic tract set ---------------------------------------------------

class TractPipelineTest : public CWorldTest {
protected:
    void SetUp() override {
        CWorldTest::SetUp();
        if (HasFatalFailure()) return;
        saved = TractData;
        savedCount = block->whiteMatterTractCount;
        savedScale = block->brainScaleFactor;
        memcpy(savedOffset, dsiSwitches.offset, sizeof savedOffset);
        TractData = STractData{};
        block->workerCount = 3;
        block->dsiMapLevel = 2;
    }
    void TearDown() override {
        if (world) {
            FreeWhiteMatterTracts(block);
            TractData = saved;
            block->whiteMatterTractCount = savedCount;
            block->brainScaleFactor = savedScale;
            memcpy(dsiSwitches.offset, savedOffset, sizeof savedOffset);
        }
        CWorldTest::TearDown();
    }
    /// Runs the pipeline on tracts given in the volume's coordinates: they go to the tracking
    /// library's frame, and the transform is set to bring them back where they were.
    void Run(const std::vector<std::vector<f32>>& tracts) {
        f32 lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
        auto* list = new TractList;
        for (const auto& t : tracts) {
            std::vector<float> library;
            for (size_t i = 0; i < t.size(); i += 3) {
                library.insert(library.end(), {-t[i] / 1.5f, -t[i + 2] / 1.5f, t[i + 1] / 1.5f});
                for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], t[i + a]), hi[a] = std::max(hi[a], t[i + a]);
            }
            list->push_back(library);
        }
        block->brainScaleFactor = 1.0f;
        for (int a = 0; a < 3; ++a) dsiSwitches.offset[a] = 0.5f * (lo[a] + hi[a]) - block->volumeCentre[a];
        TractData.Tracts = list;
        TractData.OwnsTracts = 1;
        TractData.TracedCount = u32(list->size());
        MapWhiteMatterTracts(block);
    }
    STractData saved;
    u32 savedCount = 0;
    f32 savedScale = 0;
    f32 savedOffset[3] = {};
};

bool InRange(const SBrainStructure& r, u32 t) { return t >= r.firstTriangle && t < r.endTriangle; }

/// A polyline of `n` points from a to b.
std::vector<f32> Line(const f32 a[3], const f32 b[3], u32 n = 24) {
    std::vector<f32> out;
    for (u32 i = 0; i < n; ++i) {
        const f32 s = f32(i) / f32(n - 1);
        for (int k = 0; k < 3; ++k) out.push_back(a[k] + s * (b[k] - a[k]));
    }
    return out;
}

TEST_F(TractPipelineTest, GroupsOfADeterministicSet) {
    const CBrainModel& m = theBrainModel;
    const SCircuitGeometry& g = BrainGeometry;
    const auto below = [&](u32 t, f32 depth, f32 out[3]) {
        const SVertex4 &c = g.Centroids[t], &n = g.FaceNormals[t];
        out[0] = c.x - depth * n.x, out[1] = c.y - depth * n.y, out[2] = c.z - depth * n.z;
    };
    // A point just inside a thalamus whose nearest triangle is a thalamic one (the medial wall
    // of the synthetic hemispheres passes near the thalami), from triangle `from` of that side on.
    const auto inThalamus = [&](u32 side, u32 from, f32 out[3]) {
        const SBrainStructure& th = m.Surface(StructureLeftThalamus + side);
        for (u32 k = 0; k < th.triangleCount; ++k) {
            const u32 t = th.firstTriangle + (from + k) % th.triangleCount;
            below(t, 0.2f, out);
            f32 best = 1e30f;
            u32 nearest = 0;
            for (u32 s = 0; s < g.TriangleCount; ++s) {
                f32 w[3];
                const f32 dd = PointTriangleDistance(s, out, &w[0], &w[1], &w[2]);
                if (dd < best) best = dd, nearest = s;
            }
            if (InRange(th, nearest)) return;
        }
        FAIL() << "no thalamic point";
    };
    // Valid cortical triangles of a region that no visual rule concerns, on each side.
    std::vector<u32> plain[2];
    for (u32 t = 0; t < g.CorticalTriangleCount; ++t) {
        const u16 region = m.GetTriangleRegionCode(t);
        if (!m.validFlags[t] || region == kNoRegionCode || region == 5 || region == 11 || region == 13 || region == 21 ||
            region == 47 || region == 4)
            continue;
        plain[TriangleSide(m, t)].push_back(t);
    }
    std::vector<std::vector<f32>> tracts;
    // 12 short same-side cortical tracts between neighbouring triangles of different regions.
    u32 ipsilateral = 0;
    for (u32 k = 0; ipsilateral < 12 && k + 1 < plain[0].size(); k += 37) {
        const u32 a = plain[ipsilateral % 2][k % plain[ipsilateral % 2].size()];
        u32 b = a;
        for (u32 t : plain[ipsilateral % 2]) {
            const SVertex4 &ca = g.Centroids[a], &cb = g.Centroids[t];
            const f32 d = (ca.x - cb.x) * (ca.x - cb.x) + (ca.y - cb.y) * (ca.y - cb.y) + (ca.z - cb.z) * (ca.z - cb.z);
            if (d > 4.0f && d < 9.0f && m.GetTriangleRegionCode(t) != m.GetTriangleRegionCode(a)) {
                b = t;
                break;
            }
        }
        if (b == a) continue;
        f32 p[3], q[3];
        below(a, 0.15f, p);
        below(b, 0.15f, q);
        tracts.push_back(Line(p, q));
        ++ipsilateral;
    }
    ASSERT_EQ(ipsilateral, 12u);
    // 8 tracts that leave a triangle and come back to it: both ends map to one triangle.
    for (u32 k = 0; k < 8; ++k) {
        const u32 a = plain[k % 2][(53 * k + 11) % plain[k % 2].size()];
        f32 p[3], q[3];
        below(a, 0.15f, p);
        below(a, 0.4f, q);
        std::vector<f32> loop = Line(p, q, 6);
        std::vector<f32> back = Line(q, p, 6);
        loop.insert(loop.end(), back.begin() + 3, back.end());
        tracts.push_back(loop);
    }
    // 10 thalamocortical tracts: from inside a thalamus to below a cortical triangle of its side.
    for (u32 k = 0; k < 10; ++k) {
        const u32 side = k % 2;
        const u32 c = plain[side][(211 * k + 3) % plain[side].size()];
        f32 p[3], q[3];
        inThalamus(side, 97 * k + 5, p);
        below(c, 0.15f, q);
        tracts.push_back(Line(q, p, 40));
    }
    // 6 brainstem tracts, three per side: from low inside the brainstem up into a thalamus.
    const SBrainStructure& stem = m.Surface(StructureBrainstem);
    for (u32 k = 0; k < 6; ++k) {
        const u32 side = k % 2;
        const f32 a[3] = {0.5f * (stem.boxMin[0] + stem.boxMax[0]) + (side ? 0.3f : -0.3f),
                          0.5f * (stem.boxMin[1] + stem.boxMax[1]), stem.boxMin[2] + 1.0f + 0.3f * f32(k)};
        f32 b[3];
        inThalamus(side, 31 * k + 7, b);
        tracts.push_back(Line(a, b, 40));
    }
    Run(tracts);
    const STractData& d = TractData;
    EXPECT_EQ(d.UnfilteredCount, 36u);
    EXPECT_EQ(d.Groups[GroupIpsilateralCortical].Count, 12u) << log;
    EXPECT_EQ(d.Groups[GroupContralateralCortical].Count, 0u);
    EXPECT_EQ(d.Groups[GroupThalamocortical].Count, 10u) << log;
    EXPECT_EQ(d.Groups[GroupBrainstemTracts].Count, 6u) << log;
    EXPECT_EQ(d.RecordCount, 28u) << log;
    EXPECT_TRUE(Logged("Eliminated 8 known false tracts")) << log;
    EXPECT_TRUE(Logged("Viable white matter tracts: 28")) << log;
    EXPECT_TRUE(Logged("  12 ipsilateral cortical tracts: (42.86 %)")) << log;
    // The groups follow each other in the sorted records.
    EXPECT_EQ(d.Groups[GroupIpsilateralCortical].First, 0u);
    EXPECT_EQ(d.Groups[GroupThalamocortical].First, 12u);
    EXPECT_EQ(d.Groups[GroupBrainstemTracts].First, 22u);
    for (u32 i = 0; i < d.RecordCount; ++i) {
        EXPECT_TRUE(d.Records[i].IsResolved()) << i;
        // Thalamocortical and brainstem records end in a thalamus.
        const u32 key = TractSortKey(d.Records[i]);
        if (key >= 2) {
            EXPECT_TRUE(InRange(m.structures[GroupThalamus], d.Records[i].endTriangle)) << i;
        }
        if (key == 2) {
            EXPECT_TRUE(InRange(m.structures[GroupCortex], d.Records[i].startTriangle)) << i;
        }
        if (i) {
            EXPECT_LE(TractSortKey(d.Records[i - 1]), TractSortKey(d.Records[i])) << i;
        }
    }
    EXPECT_EQ(block->whiteMatterTractCount, 28u);
}

// ---- The tracking thread, on a stand-in library ---------------------------------------------------

TEST_F(TractPipelineTest, TrackingThreadProgressAndRelease) {
    SetTractographyLibraryPath(BRENMOOR_FAKE_TRACTO);
    ASSERT_TRUE(BindTractographyLibrary()) << log;
    ASSERT_TRUE(BindTractographyLibrary());  // bound once per process
    void* fake = platform::LoadModule(BRENMOOR_FAKE_TRACTO);
    ASSERT_NE(fake, nullptr);
    const auto words = reinterpret_cast<const std::vector<std::string>* (*)()>(platform::FindSymbol(fake, "FakeTractoWords"))();
    const auto destroyed = reinterpret_cast<int (*)()>(platform::FindSymbol(fake, "FakeTractoDestroyed"));
    const int destroyedBefore = destroyed();

    char savedHome[sizeof block->homeDirectory];
    memcpy(savedHome, block->homeDirectory, sizeof savedHome);
    const u32 savedCount = block->TractCount;
    char* source = theBrainModel.dataFilePaths[FileDsiFibers];
    const std::string savedSource = source;
    snprintf(source, kBrainPathCapacity, "%s", "./brain/dsi.fib.bin");
    // A home folder with a blank in its name, holding the file the library is to read.
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / ("brenmoor sim home " + std::to_string(getpid()));
    std::filesystem::create_directories(home / "brain");
    { FILE* f = fopen((home / "brain" / "dsi.fib.bin").c_str(), "wb"); if (f) fclose(f); }
    snprintf(block->homeDirectory, sizeof block->homeDirectory, "%s/", home.c_str());
    block->TractCount = 5;
    const bool ran = RunDsiFiberTracking(block, 5);
    memcpy(block->homeDirectory, savedHome, sizeof savedHome);
    block->TractCount = savedCount;
    std::filesystem::remove_all(home);
    ASSERT_TRUE(ran) << log;
    // The source path with a blank below the home directory reaches the library as one word.
    ASSERT_EQ(words->size(), 15u);
    EXPECT_EQ((*words)[0], "trk");
    EXPECT_EQ((*words)[4], "--source=" + home.string() + "/./brain/dsi.fib.bin");
    EXPECT_EQ((*words)[7], "--fiber_count=5");
    // Progress above the count shows the count, never more.
    EXPECT_TRUE(Logged("Completed 5 of 5 tracts (100.0 %)\n")) << log;
    EXPECT_FALSE(Logged("Completed 10 of 5")) << log;
    EXPECT_TRUE(Logged("DSI Track: Tracked 5 white matter axonal tracts     ")) << log;
    ASSERT_NE(TractData.Tracts, nullptr);
    EXPECT_EQ(TractData.Tracts->size(), 5u);
    EXPECT_NE(TractData.Context, nullptr);

    // The library's context goes back to it once; a second release does nothing.
    FreeWhiteMatterTracts(block);
    EXPECT_EQ(destroyed(), destroyedBefore + 1);
    EXPECT_EQ(TractData.Tracts, nullptr);
    EXPECT_EQ(TractData.Records, nullptr);
    EXPECT_EQ(TractData.BrainstemInfo, nullptr);
    FreeWhiteMatterTracts(block);
    EXPECT_EQ(destroyed(), destroyedBefore + 1);

    // A source the library cannot read ends the build with the fatal line (not a silent exit).
    snprintf(block->homeDirectory, sizeof block->homeDirectory, "%s", "/tmp/unreadable/");
    log.clear();
    EXPECT_THROW(BuildWhiteMatterTracts(block), FatalExit);
    memcpy(block->homeDirectory, savedHome, sizeof savedHome);
    snprintf(source, kBrainPathCapacity, "%s", savedSource.c_str());
    EXPECT_TRUE(Logged("Unable to open DSI fiber data!")) << log;
    // Said first: the file the library would have read, by its full path.
    EXPECT_TRUE(Logged("Cannot open /tmp/unreadable/brain/dsi.fib.bin: No such file or directory\n")) << log;
    EXPECT_EQ(TractData.Tracts, nullptr);
    platform::UnloadModule(fake);
    SetTractographyLibraryPath(nullptr);
}

// ---- Early ends of the ring walks ---------------------------------------------------------------

/// The searches end once no triangle listed further out can be accepted; they must answer what
/// the walk of every ring answers (a reach too large to ever end early).
TEST_F(CWorldTest, RingWalksThatEndEarlyAnswerAsTheWholeWalk) {
    const SCircuitGeometry& g = BrainGeometry;
    const SBrainVoxelGrid& grid = block->brainVoxelGrid;
    ASSERT_GT(g.InnerReach, 0.0f);
    ASSERT_GT(grid.triangleReach, 0.0f);
    EXPECT_GE(g.InnerReach, grid.triangleReach);
    STractData data = {};
    data.EndSearchRadius = 12;
    data.MarkedEndSearchRadius = 12;
    data.MaxEndDistanceSq = 4.0f;
    std::mt19937 rng(17);
    std::uniform_real_distribution<f32> unit(0.0f, 1.0f);
    const CBrainModel& m = theBrainModel;
    u32 mapped = 0, cast = 0, aimed = 0, nearest = 0;
    for (int i = 0; i < 600; ++i) {
        // Points below and above surface triangles of every structure, at depths up to 2 units.
        const u32 t = u32(unit(rng) * f32(g.TriangleCount - 1));
        if (!m.validFlags[t]) continue;
        const f32 depth = 2.0f * unit(rng) - 0.3f;
        // Near the first corner: the voxel grid lists a triangle in the voxels of its corners.
        const SVertex4* P = g.Positions + 3 * size_t(t);
        const SVertex4& n = g.FaceNormals[t];
        const f32 c[3] = {0.9f * P[0].x + 0.05f * (P[1].x + P[2].x), 0.9f * P[0].y + 0.05f * (P[1].y + P[2].y),
                          0.9f * P[0].z + 0.05f * (P[1].z + P[2].z)};
        const f32 p[3] = {c[0] - depth * n.x, c[1] - depth * n.y, c[2] - depth * n.z};
        i32 cell[3];
        for (int a = 0; a < 3; ++a) cell[a] = i32(VoxelCoordinate(p[a], grid.voxelsPerUnit, grid.voxelCells[a]));
        for (u8 level : {u8(0), u8(2)}) {
            block->dsiMapLevel = level;
            const STractInputs in = TractInputsOf(*block);
            SWhiteMatterTract early = {}, whole = {};
            MapTractEndToTriangle(0, &data, &early, cell, p, in, 0);
            const f32 reach = g.InnerReach;
            BrainGeometry.InnerReach = 1e30f;
            MapTractEndToTriangle(0, &data, &whole, cell, p, in, 0);
            // A segment into the surface from p, extended beyond its end.
            const f32 h[3] = {p[0] + 0.1f * n.x, p[1] + 0.1f * n.y, p[2] + 0.1f * n.z};
            const f32 F[3] = {p[0] + 1e8f * (h[0] - p[0]), p[1] + 1e8f * (h[1] - p[1]), p[2] + 1e8f * (h[2] - p[2])};
            f32 matchWhole[2] = {}, hitWhole[3] = {}, matchEarly[2] = {}, hitEarly[3] = {};
            u32 castWhole, castEarly;
            CastTractExtension(in, h, p, h, F, matchWhole, hitWhole, &castWhole, 12, false, 0);
            BrainGeometry.InnerReach = reach;
            CastTractExtension(in, h, p, h, F, matchEarly, hitEarly, &castEarly, 12, false, 0);
            ASSERT_EQ(early.startTriangle, whole.startTriangle) << i;
            ASSERT_EQ(early.StartMatch[0], whole.StartMatch[0]) << i;
            ASSERT_EQ(early.StartMatch[1], whole.StartMatch[1]) << i;
            ASSERT_EQ(castEarly, castWhole) << i;
            ASSERT_EQ(matchEarly[0], matchWhole[0]) << i;
            // The extension of a segment along the normal meets the triangle at the aimed point.
            if (castEarly == t) {
                f32 off = 0;
                for (int a = 0; a < 3; ++a) off = std::max(off, std::fabs(hitEarly[a] - c[a]));
                aimed += off < 1e-3f;
            }
            mapped += early.startTriangle != kNoTriangle;
            cast += castEarly != kNoTriangle;
        }
        // The brain model's nearest-triangle search of its point-in-structure test.
        SNearestTriangleSettings search = {};
        search.searchRadius = 2.5f;
        std::vector<u8> marks(g.TriangleCount, 0);
        for (u32 s = StructureLeftThalamus; s <= StructureBrainstem; ++s) {
            const u8 kind = s == StructureBrainstem ? NearestBrainstem : NearestThalamus;
            const u8 side = s == StructureBrainstem ? kAnySide : u8(s - StructureLeftThalamus);
            i32 early = -2, whole = -2;
            FindNearestTriangle(m, &search, cell, p, &grid, marks.data(), &early, kind, side, 0);
            const f32 reach = grid.triangleReach;
            block->brainVoxelGrid.triangleReach = 1e30f;
            FindNearestTriangle(m, &search, cell, p, &grid, marks.data(), &whole, kind, side, 0);
            block->brainVoxelGrid.triangleReach = reach;
            ASSERT_EQ(early, whole) << i << " structure " << s;
            nearest += early >= 0;
        }
    }
    // The cases are not all empty ones; the crossings are found where they are (measured from the
    // far point itself, in single precision, about half of them were lost).
    EXPECT_GT(mapped, 100u);
    EXPECT_GT(cast, 500u);
    EXPECT_GE(aimed, cast * 95 / 100);
    EXPECT_GT(nearest, 50u);
}

}  // namespace
