// What the front end makes of its switches: presets, overrides, view parameters, window size,
// capture and the engine words; and the console's key commands.
#include "LogCapture.h"
#include "SimulationBlock.h"
#include "anatomy/BrainModel.h"
#include "compute/EngineWords.h"
#include "circuit/dsiTracking.h"
#include "console/CommandLine.h"
#include "console/FrontEndSwitches.h"
#include "console/StandaloneFrontEnd.h"
#include "control/PmuView.h"
#include "control/SwitchedBlockSettings.h"
#include "control/simulationControl.h"
#include "runtime/HomeFile.h"
#include "runtime/ProcessSetup.h"
#include "runtime/Topology.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs command lines through the parser and ApplyFrontEndSwitches and checks what lands in the
// simulation block and in globals such as viewFlags and runSwitches. Apply carries the whole path:
// parse into frontEndSwitches, make a zeroed block, give it defaults, then lay the switches over
// it. The globals outlive a case, so tables call ResetFrontEndState between cases where leftovers
// could matter, and the fixture resets around each test. The key command tests build on the same
// block, setting entries of the key table and reading the flags afterwards. View parameters, value
// checks and SSwitchedBlockSettings are also tested directly, without Apply.
class FrontEndSwitchTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        InitializeEngineProcess();
        ResetFrontEndState();
    }
    void TearDown() override {
        // The state lock was initialised on the block, so it has to go before the unique_ptr frees
        // the memory. The block is null in a test that never called Apply, such as the one for
        // refused values.
        if (block) DeleteStateLock(block.get());
        ResetFrontEndState();
        ResetEngineWords();
        // Apply fills this global from the switches. Left alone, a later test that asks for block
        // defaults would get them for this test's precision or window size.
        simulationDefaultsContext = SDefaultsContext{};
        dumpBrainSwitch = 0;
        showTopology = 0;
        // -homedir sets the process's home folder, which later cases' relative files would open in.
        SHomeDirectory none{};
        SetHomeDirectory(&none, "");
        LogCaptureTest::TearDown();
    }

    // Parses `words` (plus a project) and applies them to a block given its defaults the way the
    // front end does; returns the start flag.
    bool Apply(std::vector<std::string> words, bool withProject = true) {
        // Takes the place of argv[0], the program name, so the switches start at index 1 as on a
        // real command line.
        words.insert(words.begin(), "Tallowin64");
        if (withProject) words.insert(words.end(), {"-project", "p.xml"});
        // The strings are copied into a member before their addresses are taken: the vector no
        // longer grows once pointers into it exist, and both vectors outlive this call, so a
        // pointer kept from the parse stays good until the next Apply.
        text = words;
        pointers.clear();
        for (std::string& w : text) pointers.push_back(w.data());
        // argv ends with a null pointer by C convention. The count passed below is text.size(),
        // which leaves it out.
        pointers.push_back(nullptr);
        const char* name = nullptr;
        // EXPECT and not ASSERT, because ASSERT can return only from a void function. After a
        // failed parse the rest still runs, so later failures in the same case may follow from
        // this one.
        EXPECT_EQ(CmdLineParse(int(text.size()), pointers.data(), nullptr, CommandLineSwitchTable, true, &name),
                  CmdLineOk);
        // The old block's lock must be deleted before the assignment below frees that block.
        if (block) DeleteStateLock(block.get());
        block = std::make_unique<SSimulationBlock>();
        memset(block.get(), 0, sizeof *block);
        const SFrontEndSwitches& s = frontEndSwitches;
        // Must be set after the parse and before SetBlockDefaults, which gets no switches as an
        // argument. With -uhd4k, for instance, the capture bitrate comes out as 524288 and not
        // 196608.
        simulationDefaultsContext = SDefaultsContext{u8(s.highprec), u8(s.wireframe), u8(s.pmu), u8(s.uhd4k)};
        SetBlockDefaults(block.get(), true);
        InitializeStateLock(block.get());
        // Drops what parsing and the defaults logged, so that the tests see lines of
        // ApplyFrontEndSwitches alone. The checks that a note is absent depend on this.
        log.clear();
        // May throw FatalExit, for example without a project. The block and its lock are complete
        // by then, so the next Apply or TearDown can clean up as usual.
        return ApplyFrontEndSwitches(&frontEndSwitches, block.get());
    }

    std::vector<std::string> text;
    std::vector<char*> pointers;
    std::unique_ptr<SSimulationBlock> block;
};

TEST_F(FrontEndSwitchTest, EveryDemonstrationPreset) {
    // The last two columns follow from the neuron count by the bands tested in ByNeuronCount.
    // Preset 2 has 131072 neurons, which lies between 100000 and 199999 and so gives draw size
    // 0.15 and transparency 0.035. Changing a preset's count can therefore change its view as
    // well.
    const struct {
        i32 id;
        u32 neurons, tracts, grid, synCountMax;
        f32 maxE, defaultE, randomMaxE, tractEndRadius, gmTractMaxDist;
        u8 highPriorityGui, idleWorkers, mpspOverlay, thalamicMpsp, demoMode;
        f32 geometryScale, presetScale;
        f32 drawSize, transparency;
    } cases[] = {
        // Fields a preset leaves keep the defaults (random max E 10, end radius 0.4, distance 3,
        // priorities 0, overlay 0, thalamic insertion 0, demo mode 0).
        {999, 1024, 10000, 16, 384, 15, 10, 10, 0.2f, 3, 0, 0, 0, 0, 1, 8, 3, 0.4f, 0.1f},
        {2, 131072, 524288, 32, 512, 15, 10, 6, 0.4f, 3, 1, 1, 0, 0, 0, 16, 1.5f, 0.15f, 0.035f},
        {222, 110592, 442368, 32, 640, 15, 10, 10, 0.4f, 3, 0, 1, 0, 0, 0, 16, 1.5f, 0.15f, 0.035f},
        {33, 373248, 1492992, 32, 512, 10, 6, 10, 0.4f, 3, 0, 1, 1, 0, 1, 16, 1.5f, 0.133f, 0.025f},
        {4, 524288, 4194304, 32, 512, 10, 6, 10, 0.4f, 1.5f, 0, 0, 1, 0, 0, 16, 1.2f, 0.1f, 0.025f},
        {5, 1404928, 5000000, 32, 640, 15, 10, 10, 0.4f, 3, 0, 1, 0, 0, 1, 16, 0.8f, 0.0666f, 0.025f},
        {6, 2097152, 8388608, 32, 640, 15, 10, 10, 0.4f, 3, 0, 1, 0, 0, 1, 16, 0.75f, 0.05f, 0.025f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Without the reset, flags of the preset before could show through: 999 leaves DemoMode at
        // 1, while preset 2 expects 0.
        ResetFrontEndState();
        EXPECT_TRUE(Apply({"-cortexdemo", std::to_string(c.id)}));
        const SSimulationBlock& b = *block;
        EXPECT_EQ(b.NumNeurons, c.neurons);
        EXPECT_EQ(b.TractCount, c.tracts);
        for (int a = 0; a < 3; ++a) {
            // The grid is a cube, and volumeEdge repeats the same number as a float: grid 32 gives
            // size 32 and edge 32.0 on each axis.
            EXPECT_EQ(b.volumeSize[a], c.grid);
            EXPECT_EQ(b.volumeEdge[a], f32(c.grid));
        }
        EXPECT_EQ(b.SynCountMax, c.synCountMax);
        EXPECT_EQ(b.SynWeightMaxE, c.maxE);
        EXPECT_EQ(b.SynWeightDefaultE, c.defaultE);
        EXPECT_EQ(b.SynWeightMaxRandomE, c.randomMaxE);
        EXPECT_EQ(b.TractEndRadius, c.tractEndRadius);
        EXPECT_EQ(b.GmTractMaxDist, c.gmTractMaxDist);
        EXPECT_EQ(b.renderThreadsHighPriority, c.highPriorityGui);
        EXPECT_EQ(b.idlePriority, c.idleWorkers);
        EXPECT_EQ(b.mpspStatusOverlay, c.mpspOverlay);
        EXPECT_EQ(b.thalamicMpspInsertion, c.thalamicMpsp);
        EXPECT_EQ(viewFlags.DemoMode, c.demoMode);
        EXPECT_EQ(b.geometryScale, c.geometryScale);
        EXPECT_EQ(b.presetScaleEnabled, 1);
        EXPECT_EQ(b.presetScale, c.presetScale);
        // The float comparisons are exact. They hold because the table uses float literals: 0.15f
        // equals a stored 0.15f, while the double 0.15 would not.
        EXPECT_EQ(b.neuronDrawSize, c.drawSize);
        EXPECT_EQ(b.neuronTransparency, c.transparency);
        EXPECT_EQ(viewFlags.SpikeAnalysisOverlay, 1);
    }
}

TEST_F(FrontEndSwitchTest, GroupsAndBenchmarkPresets) {
    // The start flag is true for -demo, for a known -cortexdemo preset and for a -benchpreset.
    // Benchmark presets 1 and 3 insert the thalamic kind, 2 and 4 skip the warmup. A preset
    // overwrites the -mini switches in both directions: with both given, preset 2 still ends at 0
    // and 0, and -miniscortex with preset 1 ends at 1 and 0.
    const struct {
        std::vector<std::string> words;
        bool start;
        u8 thalamic, cortical, pmu, visualisation, spikeOverlay, benchOverlay;
        u32 skipWarmup;
    } cases[] = {
        {{}, false, 0, 0, 0, 1, 0, 0, 0},
        {{"-demo"}, true, 0, 0, 0, 1, 0, 0, 0},
        {{"-cortexdemo", "1"}, true, 0, 0, 0, 1, 1, 0, 0},
        {{"-cortexdemo", "3"}, true, 0, 0, 0, 1, 1, 0, 0},
        {{"-cortexdemo", "7"}, false, 0, 0, 0, 1, 0, 0, 0},  // no such preset
        {{"-benchpreset", "1"}, true, 1, 0, 1, 0, 0, 1, 0},
        {{"-benchpreset", "2"}, true, 0, 0, 1, 0, 0, 1, 1},
        {{"-benchpreset", "3"}, true, 1, 0, 1, 0, 0, 1, 0},
        {{"-benchpreset", "4"}, true, 0, 0, 1, 0, 0, 1, 1},
        {{"-ministhalamus", "-miniscortex"}, false, 1, 1, 0, 1, 0, 0, 0},
        {{"-ministhalamus", "-miniscortex", "-benchpreset", "2"}, true, 0, 0, 1, 0, 0, 1, 1},
        {{"-miniscortex", "-benchpreset", "1"}, true, 1, 0, 1, 0, 0, 1, 0},
        {{"-nowarmup"}, false, 0, 0, 0, 1, 0, 0, 1},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& w : c.words) joined += w + " ";
        SCOPED_TRACE(joined);
        ResetFrontEndState();
        EXPECT_EQ(Apply(c.words), c.start);
        EXPECT_EQ(block->thalamicMpspInsertion, c.thalamic);
        EXPECT_EQ(block->corticalMpspInsertion, c.cortical);
        EXPECT_EQ(block->pmuEnabled, c.pmu);
        // The pmu column can serve for the benchmark flag too, because no row here uses -bench,
        // which turns on the benchmark without the counters.
        EXPECT_EQ(runSwitches.benchmark, c.pmu != 0);
        EXPECT_EQ(block->visualizationEnabled, c.visualisation);
        EXPECT_EQ(viewFlags.SpikeAnalysisOverlay, c.spikeOverlay);
        EXPECT_EQ(viewFlags.BenchmarkOverlay, c.benchOverlay);
        // The column has the sense of the switch and the flag has the opposite one: -nowarmup is 1
        // in the table and leaves warmupNoise false.
        EXPECT_EQ(runSwitches.warmupNoise, c.skipWarmup == 0);
        EXPECT_EQ(block->NumNeurons, 32768u);  // the groups change no geometry
    }
}

// The preset is applied after the wireframe defaults, so the view expected is that of its 131072
// neurons, the same 0.15 and 0.035 as without -wireframe.
TEST_F(FrontEndSwitchTest, WireframeWithAPresetTakesTheCountsView) {
    EXPECT_TRUE(Apply({"-wireframe", "-cortexdemo", "2"}));
    EXPECT_EQ(block->wireframe, 1u);
    EXPECT_EQ(block->neuronTransparency, 0.035f);
    EXPECT_EQ(block->neuronDrawSize, 0.15f);
}

TEST(FrontEndViewParameters, ByNeuronCount) {
    // Rows come in pairs, the first and last count of each band, so a limit moved by one neuron
    // fails. Size and transparency do not change at the same counts: at 40000 only the
    // transparency drops, at 50000 only the size. The last band is open and runs to the largest
    // u32.
    const struct {
        u32 neurons;
        f32 size, transparency;
    } cases[] = {
        {0, 0.4f, 0.1f},          {29999, 0.4f, 0.1f},       {30000, 0.3f, 0.1f},       {39999, 0.3f, 0.1f},
        {40000, 0.3f, 0.065f},    {49999, 0.3f, 0.065f},     {50000, 0.225f, 0.065f},   {99999, 0.225f, 0.065f},
        {100000, 0.15f, 0.035f},  {199999, 0.15f, 0.035f},   {200000, 0.133f, 0.025f},  {499999, 0.133f, 0.025f},
        {500000, 0.1f, 0.025f},   {799999, 0.1f, 0.025f},    {800000, 0.0666f, 0.025f}, {1499999, 0.0666f, 0.025f},
        {1500000, 0.05f, 0.025f}, {0xFFFFFFFFu, 0.05f, 0.025f},
    };
    for (const auto& c : cases) {
        // No band gives -1, so an output that was never written fails the comparison.
        f32 size = -1, transparency = -1;
        ViewParametersForNeuronCount(c.neurons, &size, &transparency);
        EXPECT_EQ(size, c.size) << c.neurons;
        EXPECT_EQ(transparency, c.transparency) << c.neurons;
    }
}

TEST_F(FrontEndSwitchTest, WindowSizeIsLimitedOnlyAsAPair) {
    // With both values nonzero, the width is held to 640 to 7680 and the height to 480 to 4800, so
    // 9000x300 becomes 7680x480. If either is 0 neither is touched, and 0x100000 passes as it is.
    // A negative number counts as given: -5 becomes 640.
    const struct {
        i32 width, height, expectWidth, expectHeight;
    } cases[] = {
        {100, 100000, 640, 4800}, {1000, 0, 1000, 0},   {0, 100000, 0, 100000},
        {9000, 300, 7680, 480},   {-5, 700, 640, 700},  {1920, 1080, 1920, 1080},
    };
    for (const auto& c : cases) {
        // Each case gives both switches, so no size from the case before can take part and no
        // reset is needed.
        Apply({"-width", std::to_string(c.width), "-height", std::to_string(c.height)});
        EXPECT_EQ(viewFlags.width, c.expectWidth) << c.width << "x" << c.height;
        EXPECT_EQ(viewFlags.height, c.expectHeight) << c.width << "x" << c.height;
        EXPECT_EQ(frontEndSwitches.width, c.expectWidth);  // the switch values themselves change
    }
}

TEST_F(FrontEndSwitchTest, CaptureSettings) {
    // A given bitrate is held to 32 to 262144, while the -uhd4k default of 524288 lies above that
    // range. The rate mode is the switch less one, so 3 is stored as 2, and 4 leaves the default
    // 1. Quantizers are held to 0 to 63 and put in order: 50 and 10 become 10 and 50. With
    // -capminq 70 alone, 70 is cut to 63 and the other end comes out as 0. Frame steps below 1
    // become 1.
    const struct {
        std::vector<std::string> words;
        u32 bitrate, rateMode;
        u8 minQ, maxQ, quality;
        u64 nth;
        u8 webm, encoder;
    } cases[] = {
        {{}, 196608, 1, 0, 16, 4, 2, 1, 1},
        {{"-uhd4k"}, 524288, 1, 0, 16, 4, 2, 1, 1},
        {{"-capbitrate", "10"}, 32, 1, 0, 16, 4, 2, 1, 1},
        {{"-capbitrate", "999999"}, 262144, 1, 0, 16, 4, 2, 1, 1},
        {{"-capbitrate", "-4"}, 32, 1, 0, 16, 4, 2, 1, 1},
        {{"-capbitmode", "1"}, 196608, 0, 0, 16, 4, 2, 1, 1},
        {{"-capbitmode", "3"}, 196608, 2, 0, 16, 4, 2, 1, 1},
        {{"-capbitmode", "4"}, 196608, 1, 0, 16, 4, 2, 1, 1},
        {{"-capminq", "50", "-capmaxq", "10"}, 196608, 1, 10, 50, 4, 2, 1, 1},
        {{"-capminq", "70"}, 196608, 1, 0, 63, 4, 2, 1, 1},
        {{"-capminq", "-3", "-capmaxq", "200"}, 196608, 1, 0, 63, 4, 2, 1, 1},
        {{"-capmaxq", "30"}, 196608, 1, 0, 16, 4, 2, 1, 1},  // applied only with -capminq
        {{"-capqlevel", "99"}, 196608, 1, 0, 16, 63, 2, 1, 1},
        {{"-capnthframe", "5"}, 196608, 1, 0, 16, 4, 5, 1, 1},
        {{"-capnthframe", "-5"}, 196608, 1, 0, 16, 4, 1, 1, 1},
        {{"-jpeg"}, 196608, 1, 0, 16, 4, 2, 0, 0},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& w : c.words) joined += w + " ";
        SCOPED_TRACE(joined);
        ResetFrontEndState();
        Apply(c.words);
        EXPECT_EQ(block->captureBitrate, c.bitrate);
        EXPECT_EQ(block->captureRateMode, c.rateMode);
        EXPECT_EQ(block->captureMinQuantizer, c.minQ);
        EXPECT_EQ(block->captureMaxQuantizer, c.maxQ);
        EXPECT_EQ(block->captureQualityLevel, c.quality);
        EXPECT_EQ(block->captureEveryNthFrame, c.nth);
        EXPECT_EQ(viewFlags.CaptureAsWebm, c.webm);
        EXPECT_EQ(viewFlags.VideoEncoderWanted, c.encoder);
        // Compares two truths, so the line must appear with -jpeg and must be absent in the other
        // cases.
        EXPECT_EQ(Logged("Frame capture output set to JPEG image sequence\n"), c.webm == 0) << log;
    }
}

TEST_F(FrontEndSwitchTest, LimitsOfTheOtherValues) {
    // The draw limit is 524288 doubled once per level: level 3 gives 524288 * 8 = 4194304, and 9
    // is cut to 5, giving 16777216. Without the switch it equals level 2. Map levels are held to 0
    // to 2, the V1 interval to 1000 to 1000000 and MSAA to 0 to 32. For tracts, 5 and 44444 are
    // taken as given, while -3 and 150000 end at the default 163840.
    const struct {
        std::vector<std::string> words;
        u32 drawLimit, tracts, v1Interval;
        u8 mapLevel;
        u32 msaa;
    } cases[] = {
        {{}, 2097152, 163840, 20000, 2, 4},
        {{"-trdrawlimit", "0"}, 524288, 163840, 20000, 2, 4},
        {{"-trdrawlimit", "3"}, 4194304, 163840, 20000, 2, 4},
        {{"-trdrawlimit", "9"}, 16777216, 163840, 20000, 2, 4},
        {{"-trdrawlimit", "-2"}, 524288, 163840, 20000, 2, 4},
        {{"-oculus"}, 2097152, 163840, 20000, 2, 4},
        {{"-oculus", "-trdrawlimit", "1"}, 1048576, 163840, 20000, 2, 4},
        {{"-tracts", "150000"}, 2097152, 163840, 20000, 2, 4},
        {{"-tracts", "5"}, 2097152, 5, 20000, 2, 4},
        {{"-tracts", "44444"}, 2097152, 44444, 20000, 2, 4},
        {{"-tracts", "-3"}, 2097152, 163840, 20000, 2, 4},
        {{"-dsimaplevel", "7"}, 2097152, 163840, 20000, 2, 4},
        {{"-dsimaplevel", "0"}, 2097152, 163840, 20000, 0, 4},
        {{"-dsimaplevel", "-1"}, 2097152, 163840, 20000, 0, 4},
        {{"-dumpv1interval", "5"}, 2097152, 163840, 1000, 2, 4},
        {{"-dumpv1interval", "5000000"}, 2097152, 163840, 1000000, 2, 4},
        {{"-dumpv1interval", "2500"}, 2097152, 163840, 2500, 2, 4},
        {{"-msaa", "64"}, 2097152, 163840, 20000, 2, 32},
        {{"-msaa", "-1"}, 2097152, 163840, 20000, 2, 0},
        {{"-msaa", "8"}, 2097152, 163840, 20000, 2, 8},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& w : c.words) joined += w + " ";
        SCOPED_TRACE(joined);
        ResetFrontEndState();
        Apply(c.words);
        EXPECT_EQ(block->tractDrawLimit, c.drawLimit);
        EXPECT_EQ(block->TractCount, c.tracts);
        EXPECT_EQ(block->dumpV1Interval, c.v1Interval);
        EXPECT_EQ(block->dsiMapLevel, c.mapLevel);
        EXPECT_EQ(viewFlags.MsaaSamples, c.msaa);
    }
}

// CheckFrontEndSwitchValues is a separate step from applying. Apply quietly turns -tracts -3 into
// the default and -stopbyframe -7 into 0, whereas this check refuses such numbers with a message.
// A -width of 100 is accepted because the window limits can correct it.
TEST_F(FrontEndSwitchTest, ValuesNoLimitPutsRightAreRefusedNamingTheSwitch) {
    // The process id in the name keeps two runs of the tests at the same time out of each other's
    // folders.
    const std::filesystem::path scratch = std::filesystem::temp_directory_path() /
                                          ("brenmoor-switch-values-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch / "full");
    std::filesystem::create_directories(scratch / "empty");
    { FILE* f = fopen((scratch / "full" / "brain").c_str(), "w"); if (f) fclose(f); }
    { FILE* f = fopen((scratch / "file").c_str(), "w"); if (f) fclose(f); }
    const std::string dir = scratch.string();
    // The folder cases use the scratch tree: full holds one file, empty holds none, file is not a
    // folder, and missing is never made. An empty home folder is accepted with a notice, a full
    // one silently. The notice shows the path tidied, so /./empty/ is expected as /empty.
    const struct {
        std::vector<std::string> words;
        bool accepted;
        std::string line;  // the one line logged, or empty for none
    } cases[] = {
        {{"-stopbyframe", "-3"}, false,
         "wrong value for switch -stopbyframe: -3 (it takes the step to stop at, 0 to run until stopped, not a negative number)"},
        {{"-tracts", "-3"}, false, "wrong value for switch -tracts: -3 (it takes a number of tracts, not a negative number)"},
        {{"-trdrawlimit", "-2"}, false,
         "wrong value for switch -trdrawlimit: -2 (it takes a tract drawing level, 0 to 5, not a negative number)"},
        {{"-warmupsamples", "-1"}, false,
         "wrong value for switch -warmupsamples: -1 (it takes a number of frames, not a negative number)"},
        {{"-cortexdemo", "7"}, false,
         "wrong value for switch -cortexdemo: 7 (it takes a preset: 1, 2, 3, 4, 5, 6, 33, 222 or 999; 0 for none)"},
        {{"-benchpreset", "5"}, false, "wrong value for switch -benchpreset: 5 (it takes a preset from 1 to 4; 0 for none)"},
        {{"-homedir", dir + "/missing"}, false,
         "wrong value for switch -homedir: the home folder " + dir + "/missing does not exist"},
        {{"-homedir", dir + "/file"}, false,
         "wrong value for switch -homedir: the home folder " + dir + "/file is not a folder"},
        {{"-homedir", dir + "/./empty/"}, true,
         "-homedir: the home folder " + dir + "/empty is empty: the brain data and the tract caches are looked for there"},
        {{"-homedir", dir + "/full"}, true, ""},
        {{"-stopbyframe", "0", "-tracts", "0", "-cortexdemo", "222", "-benchpreset", "4", "-width", "100"}, true, ""},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& w : c.words) joined += w + " ";
        SCOPED_TRACE(joined);
        // Nothing resets the switches between these cases, so the test relies on each parse
        // starting them afresh. If the -3 of the first case remained, the accepted cases at the
        // end would be refused.
        std::vector<std::string> words = c.words;
        words.insert(words.begin(), "Tallowin64");
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const char* name = nullptr;
        // ASSERT here, since the check below reads frontEndSwitches and would judge old or partial
        // values after a failed parse.
        ASSERT_EQ(CmdLineParse(int(words.size()), argv.data(), nullptr, CommandLineSwitchTable, true, &name), CmdLineOk);
        log.clear();
        EXPECT_EQ(CheckFrontEndSwitchValues(frontEndSwitches), c.accepted);
        if (c.line.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_TRUE(Logged(c.line + "\n")) << log;
            // Together with the line above this means exactly one message: the expected line and
            // no second complaint about another switch.
            EXPECT_EQ(LineCount(), 1u) << log;
        }
    }
    std::filesystem::remove_all(scratch);
}

TEST_F(FrontEndSwitchTest, OverridesFlagsAndEngineWords) {
    Apply({"-highprec", "-vv", "-disablevbo", "-cudevice", "3", "-idleprio", "-hpgui", "-norender", "-noresize",
           "-startcapture", "-dumpv1tuning", "-paused", "-stopbyframe", "500", "-dumpbrain", "-fullhd",
           "-dsix", "2", "-dsizt", "0.5", "-benchpath", "b.csv", "-capfile", "c.webm"});
    const SSimulationBlock& b = *block;
    // The three fields state the same step in different forms: 0.5 ms means 1 / 0.5 = 2 steps per
    // millisecond, once as a float and once as an integer. Changing one without the others would
    // put them at odds.
    EXPECT_EQ(b.stepLength, 0.5f);
    EXPECT_EQ(b.stepsPerMs, 2.0f);
    EXPECT_EQ(b.stepsPerMsInt, 2u);
    EXPECT_TRUE(Logged("Config. override: using 0.5 ms integration step (high precision)\n")) << log;
    EXPECT_TRUE(Logged("Config. override: will not attempt to use OpenGL VBOs\n")) << log;
    EXPECT_EQ(logThreshold, 0u);
    // A forced device needs the flag beside the number, because CUDA counts devices from 0 and the
    // number alone could not tell device 0 from no choice.
    EXPECT_EQ(b.forceCudaDevice, 1);
    EXPECT_EQ(b.forcedCudaDeviceId, 3);
    EXPECT_EQ(b.idlePriority, 1);
    EXPECT_EQ(b.renderThreadsHighPriority, 1);
    EXPECT_EQ(b.visualizationEnabled, 0);
    EXPECT_EQ(viewFlags.NoWindowReposition, 1);
    EXPECT_EQ(viewFlags.CaptureActive, 1);
    EXPECT_EQ(b.dumpV1Tuning, 1);
    EXPECT_TRUE(runSwitches.startPaused);
    EXPECT_EQ(runSwitches.stopAtStep, 500u);
    EXPECT_EQ(dumpBrainSwitch, 1u);
    // On although no -demo is given; the -uhd4k case at the end of this test expects the same.
    EXPECT_EQ(viewFlags.DemoMode, 1);
    EXPECT_EQ(viewFlags.FullHdWindow, 1);
    EXPECT_EQ(viewFlags.Uhd4kWindow, 0);
    // The switches set one axis each: -dsix scales axis 0 and -dsizt shifts axis 2. The other
    // values checked here are defaults that must survive.
    EXPECT_EQ(dsiSwitches.scale[0], 2.0f);
    EXPECT_EQ(dsiSwitches.scale[1], 1.0f);
    EXPECT_EQ(dsiSwitches.offset[0], 0.029f);
    EXPECT_EQ(dsiSwitches.offset[1], -1.887996f);
    EXPECT_EQ(dsiSwitches.offset[2], 0.5f);
    EXPECT_EQ(runSwitches.benchmarkReportPath, "b.csv");
    EXPECT_STREQ(viewFlags.CaptureFileName, "c.webm");
    EXPECT_STREQ(b.projectPath, "p.xml");
    // The worker count depends on the machine, so the expected text is built from the block. For
    // the two lines after it only the fixed beginning is compared.
    EXPECT_TRUE(Logged("Brenmoor engine is configured to use " + std::to_string(b.workerCount) + " worker threads.\n"))
        << log;
    EXPECT_TRUE(Logged("Number of detected CPU cores: ")) << log;
    EXPECT_TRUE(Logged("CPU has ")) << log;

    // The settings of a run without switches.
    ResetFrontEndState();
    Apply({});
    EXPECT_EQ(runSwitches.benchmarkReportPath, "./Harrowmark.txt");
    EXPECT_STREQ(viewFlags.CaptureFileName, "./TalloCapture.webm");
    EXPECT_EQ(runSwitches.stopAtStep, 0u);
    EXPECT_FALSE(runSwitches.startPaused);

    ResetFrontEndState();
    // A negative -benchsamples ends as 0, while the 10 warmup samples are kept. -bench itself is
    // not given: the preset turns the benchmark on.
    Apply({"-benchwrite", "-benchcsv", "-benchexit", "-benchpreset", "3", "-warmupsamples", "10", "-benchsamples",
           "-300"});
    EXPECT_EQ(benchmarkSettings.bench, 1);  // with the preset's counters
    EXPECT_EQ(benchmarkSettings.benchwrite.load(), 1);
    EXPECT_EQ(benchmarkSettings.benchcsv, 1);
    EXPECT_EQ(benchmarkSettings.benchexit, 1);
    EXPECT_EQ(benchmarkSettings.benchpreset, 3u);
    EXPECT_TRUE(runSwitches.writeBenchmarkReport);
    EXPECT_EQ(runSwitches.warmupSamples, 10u);
    EXPECT_EQ(runSwitches.benchmarkSamples, 0u);

    // Here -7 becomes 0, which means run until stopped. CheckFrontEndSwitchValues would have
    // refused it, but Apply does not call that check.
    Apply({"-stopbyframe", "-7", "-uhd4k"});
    EXPECT_EQ(runSwitches.stopAtStep, 0u);
    EXPECT_EQ(viewFlags.Uhd4kWindow, 1);
    EXPECT_EQ(viewFlags.DemoMode, 1);
}

TEST_F(FrontEndSwitchTest, BenchmarkModeAndItsNotes) {
    Apply({"-pmu"});
    EXPECT_EQ(block->pmuEnabled, 1);
    EXPECT_EQ(frontEndSettings.FixedRandomSequences, 1);
    EXPECT_EQ(viewFlags.BenchmarkOverlay, 1);
    // The flags are unsigned, so a sum of 0 means that all three are off.
    EXPECT_EQ(viewFlags.HelpOverlay + viewFlags.SpikeAnalysisOverlay + viewFlags.VerboseEeg, 0);
    EXPECT_TRUE(Logged("Note: PRNG is configured to generate fixed sequence of numbers\n")) << log;
    // The note is meant for users without root rights, so it is expected only when the tests run
    // without them. As root nothing is checked here.
    if (geteuid() != 0) {
        EXPECT_TRUE(Logged("NOTE: Hardware sampling requires administrator privileges.\n")) << log;
    }

    ResetFrontEndState();
    // With -spawned the note about privileges must stay out of the log whoever runs the tests.
    Apply({"-pmu", "-spawned"});
    EXPECT_FALSE(Logged("NOTE: Hardware sampling")) << log;

    ResetFrontEndState();
    // -bench alone gives benchmark mode, its overlay and the fixed random sequence without turning
    // on the hardware counters.
    Apply({"-bench", "-cortexdemo", "999"});
    EXPECT_EQ(block->pmuEnabled, 0);
    EXPECT_TRUE(runSwitches.benchmark);
    EXPECT_EQ(viewFlags.BenchmarkOverlay, 1);
    EXPECT_EQ(viewFlags.SpikeAnalysisOverlay, 0);  // the preset's overlay gives way to the benchmark's
    EXPECT_TRUE(Logged("Note: PRNG is configured")) << log;

    ResetFrontEndState();
    // The fixed sequence can be had without benchmark mode: the note appears, but the benchmark
    // overlay stays off.
    Apply({"-fixrand"});
    EXPECT_EQ(frontEndSettings.FixedRandomSequences, 1);
    EXPECT_EQ(viewFlags.BenchmarkOverlay, 0);
    EXPECT_TRUE(Logged("Note: PRNG is configured")) << log;

    ResetFrontEndState();
    Apply({});
    EXPECT_FALSE(Logged("Note: PRNG")) << log;
}

TEST_F(FrontEndSwitchTest, FoldersAndTheProjectPath) {
    const std::string home = std::filesystem::temp_directory_path().string() + "/brenmoor-home";
    Apply({"-homedir", home, "-cappath", "/tmp/caps"});
    // The block keeps the folder with a closing slash, while HomeDirectoryPath returns it without
    // one. Code that joins file names has to know which of the two it holds. The folder need not
    // exist here, as Apply does not check that.
    EXPECT_EQ(std::string(block->homeDirectory), home + "/");
    EXPECT_STREQ(HomeDirectoryPath(), home.c_str());
    EXPECT_STREQ(block->captureFolder, "/tmp/caps");

    // A capture folder of 260 characters or more, or an empty one, leaves the default.
    const std::string longFolder(260, 'c');
    Apply({"-cappath", longFolder});
    EXPECT_NE(std::string(block->captureFolder), longFolder);
    EXPECT_GT(strlen(block->captureFolder), 0u);
    Apply({"-cappath", ""});
    EXPECT_GT(strlen(block->captureFolder), 0u);

    // A home directory that does not fit is refused and the block keeps its own.
    Apply({"-homedir", std::string(300, 'h')});
    EXPECT_EQ(std::string(block->homeDirectory).find("hhhh"), std::string::npos);
    EXPECT_TRUE(Logged("Home directory path is too long")) << log;

    // The project path: required, at most 511 characters, never cut.
    const std::string fits(511, 'p');
    // Passes false because Apply would otherwise add its own -project p.xml after these words.
    Apply({"-project", fits}, false);
    EXPECT_EQ(std::string(block->projectPath), fits);
    // In these tests a fatal error arrives as a FatalExit exception, so the run can go on and look
    // at the message logged before it.
    EXPECT_THROW(Apply({}, false), FatalExit);
    EXPECT_TRUE(Logged("Project file must be specified!\n")) << log;
    EXPECT_THROW(Apply({"-project", ""}, false), FatalExit);
    // One character beyond the longest path that fits, so this and the 511 case above pin the
    // limit from both sides.
    EXPECT_THROW(Apply({"-project", std::string(512, 'p')}, false), FatalExit);
    EXPECT_TRUE(Logged("Project file path is too long (512 characters; at most 511)!\n")) << log;
}

// The switches' record writes what it holds and nothing else: an empty one leaves every byte of
// the block, and each setting changes bytes of its own fields only (each of them), so that what
// the defaults, the sheet or the project put into the other fields stays.
TEST(SwitchedBlockSettings, WritesOnlyTheFieldsItHolds) {
    // A byte range of the block: offset and length, used to decide which changed bytes a case may
    // account for.
    struct SField {
        size_t at, size;
    };
#define BLOCK_FIELD(name) SField{offsetof(SSimulationBlock, name), sizeof(SSimulationBlock::name)}
    struct SCase {
        const char* name;
        // A plain function pointer is enough, since the lambdas capture nothing.
        void (*fill)(SSwitchedBlockSettings&);
        std::vector<SField> fields;
    };
    // A held 0 differs from an unset value: thalamicRelease = 0 must write its field. The folder
    // of 600 characters has an empty list because it must be refused whole, without a cut copy
    // being left in the block.
    const SCase cases[] = {
        {"nothing", [](SSwitchedBlockSettings&) {}, {}},
        {"neuron count", [](SSwitchedBlockSettings& r) { r.neuronCount = 7; }, {BLOCK_FIELD(NumNeurons)}},
        {"volume grid", [](SSwitchedBlockSettings& r) { r.volumeGrid = 24; },
         {BLOCK_FIELD(volumeSize), BLOCK_FIELD(volumeEdge)}},
        {"preset scale", [](SSwitchedBlockSettings& r) { r.presetScale = 1.5f; },
         {BLOCK_FIELD(presetScaleEnabled), BLOCK_FIELD(presetScale)}},
        {"half-millisecond step", [](SSwitchedBlockSettings& r) { r.halfMillisecondStep = true; },
         {BLOCK_FIELD(stepLength), BLOCK_FIELD(stepsPerMs), BLOCK_FIELD(stepsPerMsInt)}},
        {"forced device", [](SSwitchedBlockSettings& r) { r.forcedComputeDevice = 3; },
         {BLOCK_FIELD(forceCudaDevice), BLOCK_FIELD(forcedCudaDeviceId)}},
        {"no thalamic release", [](SSwitchedBlockSettings& r) { r.thalamicRelease = 0; },
         {BLOCK_FIELD(thalamicMpspInsertion)}},
        {"every 5th frame", [](SSwitchedBlockSettings& r) { r.captureEveryNthFrame = 5; },
         {BLOCK_FIELD(captureEveryNthFrame)}},
        {"draw size", [](SSwitchedBlockSettings& r) { r.neuronDrawSize = 0.25f; }, {BLOCK_FIELD(neuronDrawSize)}},
        {"project path", [](SSwitchedBlockSettings& r) { r.projectPath = "p.xml"; }, {BLOCK_FIELD(projectPath)}},
        {"home directory", [](SSwitchedBlockSettings& r) { r.homeDirectory = "/h/"; }, {BLOCK_FIELD(homeDirectory)}},
        {"capture folder too long", [](SSwitchedBlockSettings& r) { r.captureFolder = std::string(600, 'c'); }, {}},
    };
#undef BLOCK_FIELD
    auto block = std::make_unique<SSimulationBlock>();
    std::vector<u8> before(sizeof(SSimulationBlock));
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Filling with a nonzero pattern makes a written 0 visible: over zeroed memory,
        // thalamicRelease = 0 would change no byte and the case would prove nothing.
        memset(block.get(), 0xA5, sizeof *block);
        memcpy(before.data(), block.get(), before.size());
        SSwitchedBlockSettings record;
        c.fill(record);
        ApplySwitchedBlockSettings(block.get(), record);
        const auto* after = reinterpret_cast<const u8*>(block.get());
        std::vector<bool> changed(c.fields.size(), false);
        // Compares the whole block byte by byte, so a stray write is found in whichever field it
        // lands, including fields added later.
        for (size_t i = 0; i < before.size(); ++i) {
            if (after[i] == before[i]) continue;
            bool inField = false;
            for (size_t f = 0; f < c.fields.size(); ++f) {
                // The range is half open: a 4-byte field at offset 8 owns bytes 8 to 11, and byte
                // 12 belongs to the next.
                if (i >= c.fields[f].at && i < c.fields[f].at + c.fields[f].size) changed[f] = inField = true;
            }
            EXPECT_TRUE(inField) << "byte " << i << " changed";
        }
        // The other direction: each listed field must show at least one changed byte. One is
        // enough, because a short string such as p.xml need not rewrite the rest of its array.
        for (size_t f = 0; f < c.fields.size(); ++f) EXPECT_TRUE(changed[f]) << "field at " << c.fields[f].at;
    }

    // The values as the fields hold them.
    memset(block.get(), 0, sizeof *block);
    // The loop above shows where bytes change, not what they become. Here several settings share
    // one record, so their values are also checked side by side: a grid of 24 is stored as an
    // integer size and as a 24.0 edge.
    SSwitchedBlockSettings record;
    record.volumeGrid = 24;
    record.halfMillisecondStep = true;
    record.forcedComputeDevice = 3;
    record.projectPath = "p.xml";
    record.homeDirectory = "/h/";
    ApplySwitchedBlockSettings(block.get(), record);
    EXPECT_EQ(block->volumeSize[2], 24u);
    EXPECT_EQ(block->volumeEdge[1], 24.0f);
    EXPECT_EQ(block->stepLength, 0.5f);
    EXPECT_EQ(block->stepsPerMs, 2.0f);
    EXPECT_EQ(block->stepsPerMsInt, 2u);
    EXPECT_EQ(block->forceCudaDevice, 1);
    EXPECT_EQ(block->forcedCudaDeviceId, 3);
    EXPECT_STREQ(block->projectPath, "p.xml");
    EXPECT_STREQ(block->homeDirectory, "/h/");
}

TEST_F(FrontEndSwitchTest, TopologyListsEveryProcessor) {
    Apply({"-topology"});
    EXPECT_EQ(showTopology, 1);
    // The processor lines are checked only where processor groups are available. Elsewhere the
    // test covers the flag alone.
    if (processInfo.groupsAvailable) {
        // The closing newline matters: without it, a count of 1 would also match a logged 16.
        EXPECT_TRUE(Logged("Number of discovered CPU cores: " + std::to_string(LogicalCpuTable.count) + "\n")) << log;
        EXPECT_TRUE(Logged("[CPU 0] - Node: ")) << log;
        // Processors are numbered from 0, so with 8 of them the last line is that of CPU 7.
        EXPECT_TRUE(Logged("[CPU " + std::to_string(LogicalCpuTable.count - 1) + "] - Node: ")) << log;
    }
}

// ---- Key commands --------------------------------------------------------------------------

class KeyCommandTest : public FrontEndSwitchTest {
protected:
    void SetUp() override {
        FrontEndSwitchTest::SetUp();
        // Key commands need a block to act on. It comes from a run without switches, and the tests
        // then set the simulation state they need themselves.
        Apply({});
        savedAsk = frontEndHost.messageBox;
        // Replaces the host's message box so that no window waits for a user. The host holds a
        // plain function pointer, so the lambda can capture nothing, which is why the recorded
        // texts and the answer are static members.
        frontEndHost.messageBox = [](const char* text, const char* caption, u32 buttons) {
            questions.push_back(text);
            captions.push_back(caption);
            EXPECT_EQ(buttons, kMessageBoxYesNoCancel);
            return answer;
        };
        // Static members outlive a test, so questions recorded by the one before must go. The
        // answer is not reset here; a test that expects a question sets it first.
        questions.clear();
        captions.clear();
    }
    void TearDown() override {
        // The host is global, so the real function must be put back or later tests would keep
        // calling the recorder.
        frontEndHost.messageBox = savedAsk;
        FrontEndSwitchTest::TearDown();
    }
    void Press(std::initializer_list<u32> entries) {
        // Marks the entries as pressed and then runs the commands once over the whole table, so
        // several keys given together are handled in one pass. Nothing here clears them again: the
        // command code has to consume them, or a toggle such as R would fire again at the next
        // Press.
        for (u32 e : entries) frontEndState.keyStateTable[e] = 1;
        ProcessKeyCommands(frontEndState.keyStateTable, block.get());
    }

    int (*savedAsk)(const char*, const char*, u32) = nullptr;
    static inline std::vector<std::string> questions, captions;
    static inline int answer = kMessageBoxAnswerNo;
};

// Indices into keyStateTable. Escape, F2, F5 and F6 sit at their Windows virtual key codes, but F1
// is at 254 and not at 0x70, so it cannot be worked out from F2.
constexpr u32 kEscape = 0x1B, kF1 = 254, kF2 = 0x71, kF5 = 0x74, kF6 = 0x75;

TEST_F(KeyCommandTest, EscapeQuitsAtOnceWithoutASimulationElseAfterAYes) {
    Press({kEscape});
    EXPECT_EQ(frontEndState.quitRequested.load(), 1);
    EXPECT_TRUE(questions.empty());
    EXPECT_EQ(frontEndState.keyStateTable[kEscape], 0);  // consumed

    // The request stays set until someone clears it. Without this the checks after No and Cancel
    // would see the 1 from the first press.
    frontEndState.quitRequested.store(0);
    SetSimulationState(block.get(), SimulationPaused);
    answer = kMessageBoxAnswerNo;
    Press({kEscape});
    EXPECT_EQ(frontEndState.quitRequested.load(), 0);
    answer = kMessageBoxAnswerCancel;
    Press({kEscape});
    EXPECT_EQ(frontEndState.quitRequested.load(), 0);
    answer = kMessageBoxAnswerYes;
    Press({kEscape});
    EXPECT_EQ(frontEndState.quitRequested.load(), 1);
    // Three presses on the paused simulation gave three questions, and the very first press gave
    // none. ASSERT stops the test before an empty vector is indexed.
    ASSERT_EQ(questions.size(), 3u);
    EXPECT_EQ(questions[0], "An active simulation was detected. Are you sure you want to quit?");
    EXPECT_EQ(captions[0], "Exit Tallowin?");

    // While the simulation is being made nothing quits.
    frontEndState.quitRequested.store(0);
    // The answer is still Yes from above, so if this state led to the usual question, the request
    // would be set and the check below would fail.
    SetSimulationState(block.get(), SimulationInitialising);
    Press({kEscape});
    EXPECT_EQ(frontEndState.quitRequested.load(), 0);
    SetSimulationState(block.get(), SimulationStopped);
}

TEST_F(KeyCommandTest, OverlayKeysAndTheirExclusions) {
    SViewFlags& v = viewFlags;
    Press({'R'});
    EXPECT_EQ(v.CameraAutoRotation, 1);
    Press({'R'});
    EXPECT_EQ(v.CameraAutoRotation, 0);

    // F5 and F2 act only on a running or paused simulation; F6 only with the counters.
    Press({kF5, kF2, kF6});
    EXPECT_EQ(v.SpikeAnalysisOverlay + v.VerboseEeg + v.BenchmarkOverlay, 0);
    const u8* keys = frontEndState.keyStateTable;
    // Keys that have no effect are consumed all the same. Otherwise an F5 pressed too early would
    // open its overlay later, once a simulation exists.
    EXPECT_EQ(keys[kF5] + keys[kF2] + keys[kF6], 0);

    SetSimulationState(block.get(), SimulationPaused);
    Press({kF5});
    EXPECT_EQ(v.SpikeAnalysisOverlay, 1);
    Press({kF1});  // help on: spike analysis off
    EXPECT_EQ(v.HelpOverlay, 1);
    EXPECT_EQ(v.SpikeAnalysisOverlay, 0);
    Press({kF2});  // EEG on: help off
    EXPECT_EQ(v.VerboseEeg, 1);
    EXPECT_EQ(v.HelpOverlay, 0);
    Press({kF5});  // spike analysis on: EEG off outside demo mode
    EXPECT_EQ(v.SpikeAnalysisOverlay, 1);
    EXPECT_EQ(v.VerboseEeg, 0);

    // Set directly and not by a switch, since the key code reads the flag at the time of the
    // press. Spike analysis is on from the step before, so F2 now has an overlay it must leave
    // alone.
    v.DemoMode = 1;
    Press({kF2});  // in demo mode the two stay on together
    EXPECT_EQ(v.VerboseEeg, 1);
    EXPECT_EQ(v.SpikeAnalysisOverlay, 1);

    // Opens F6, which was ignored at the start of the test. Its overlay excludes the other three
    // even in demo mode, which is still on here.
    block->pmuEnabled = 1;
    Press({kF6});
    EXPECT_EQ(v.BenchmarkOverlay, 1);
    EXPECT_EQ(v.VerboseEeg + v.SpikeAnalysisOverlay + v.HelpOverlay, 0);
    Press({kF6});
    EXPECT_EQ(v.BenchmarkOverlay, 0);
    SetSimulationState(block.get(), SimulationStopped);
}

}  // namespace
