// The capture step of the render loop with a window double (no OpenGL): which steps are captured,
// the JPEG sequence's names and pictures as ffmpeg decodes them, the frame-done event that the
// capture gate waits on, failures that stop capture, the video through the same step, and the
// front end's capture switches.
#include "CaptureTestSupport.h"

#include "visualisation/FrameCapture.h"
#include "visualisation/VpxEncoder.h"

#include "compute/EngineWords.h"
#include "SimulationBlock.h"

#include "FatalRecorder.h"
#include "varnel/VarnelEvent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Drives a window capture one rendered frame at a time and checks what reaches the disk, the
// recording flag and the capture state. A test adjusts the settings, opens the capture, switches
// the process-wide recording flag on and then calls Frame with step numbers of its choice. A frame
// travels from the fake source through the capture step into a JPEG file or the video, and the
// results are read back with ffmpeg and ffprobe. The flag and the frame-done event outlive a
// fixture, so they are reset around a test. The switch tests at the end need no window and compare
// settings field by field.
class CaptureStepTest : public ::testing::Test {
protected:
    void SetUp() override {
        block = std::make_unique<SSimulationBlock>();
        InitializeStateLock(block.get());
        block->workerCount = 2;
        settings.capPath = scratch.dir.string();
        settings.captureFile = scratch / "capture.webm";
        settings.captureAsWebm = 0;
        recordingFlag.store(0);
        // A successful wait uses up the signal, so this loop drains what an earlier test left
        // behind. Without it the first Frame of a test could report a release that its own capture
        // step never made.
        while (CaptureFrameDoneEvent()->Wait(0) == StatusOk) {
        }
    }
    void TearDown() override {
        // The capture goes first, while the block and the scratch folder still exist. The lock is
        // deleted last, as the counterpart of InitializeStateLock in SetUp.
        capture.reset();
        recordingFlag.store(0);
        DeleteStateLock(block.get());
    }

    /// A window's capture with the test's settings, opened for a client size.
    void Open(u32 width, u32 height) {
        // Settings have to be final before this point, which is why the tests change them ahead of
        // Open. A second Open replaces the earlier capture, and numbering starts again at frame0.
        capture = std::make_unique<CWindowCapture>(settings);
        capture->Open(width, height);
    }
    /// One rendered frame at `step`: the capture step, then whether it released the capture gate.
    bool Frame(u64 step) {
        block->stepCounter = step;
        capture->Step(CSimulationView(block.get()), &source);
        // The zero timeout makes this a poll: it returns at once whether or not the step
        // signalled. It also consumes the signal, so the next call answers for its own frame
        // alone.
        return CaptureFrameDoneEvent()->Wait(0) == StatusOk;
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(scratch.dir)) names.push_back(e.path().filename());
        // Directory iteration has no defined order, so the names are sorted for comparison. The
        // sort is by text, which would put frame10.jpg before frame2.jpg; the expected lists stay
        // below ten frames.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared first and therefore destroyed last, after the members that may still refer to files
    // in it. The folder name is built from the test name and the process id, so parallel test
    // processes do not share one.
    SScratchDir scratch{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::unique_ptr<SSimulationBlock> block;
    SCaptureSettings settings;
    CFakeFrameSource source{96, 64};
    std::unique_ptr<CWindowCapture> capture;
};

using Names = std::vector<std::string>;

}  // namespace

// With the default interval of 2, steps 2, 4 and 6 of the six are captured and become files 0, 1
// and 2.
TEST_F(CaptureStepTest, EveryNthStepBecomesTheNextJpegFile) {
    Open(96, 64);
    recordingFlag.store(1);
    for (u64 step = 1; step <= 6; ++step) EXPECT_TRUE(Frame(step)) << step;  // the gate is released every frame
    EXPECT_EQ(Files(), (Names{"frame0.jpg", "frame1.jpg", "frame2.jpg"}));
    EXPECT_EQ(capture->LastCapturedStep(), 6u);
    // Upright pictures: red above, blue below.
    const SDecodedImage image = DecodeImage(scratch / "frame1.jpg");
    ASSERT_EQ(image.width, 96u);
    ASSERT_EQ(image.height, 64u);
    // DecodeImage empties the pixels when their number does not match the size, and At would then
    // index an empty vector. Hence an assertion that ends the test here.
    ASSERT_FALSE(image.rgb.empty());
    // The columns run 0, 19, 38, 57, 76, 95, so both edges are sampled. Rows 2 and 61 lie far from
    // the colour change at row 32, where JPEG blurs the two halves.
    for (u32 x = 0; x < 96; x += 19) {
        EXPECT_TRUE(Near(image.At(x, 2), kRed)) << x;
        EXPECT_TRUE(Near(image.At(x, 61), kBlue)) << x;
    }
}

TEST_F(CaptureStepTest, APausedSimulationWritesNothingButKeepsReleasingTheGate) {
    Open(96, 64);
    recordingFlag.store(1);
    // A repeated step number stands for a paused simulation. Step 0 is not captured although it is
    // a multiple of 2, and step 2 is captured on its first appearance only.
    const struct {
        u64 step;
        bool captured;
    } frames[] = {{0, false}, {0, false}, {1, false}, {2, true}, {2, false}, {2, false}, {3, false}, {4, true}};
    u32 reads = 0;
    for (const auto& f : frames) {
        EXPECT_TRUE(Frame(f.step));
        // The source counts its read-backs, so the difference since the previous frame shows
        // whether this very frame was read. A file count at the end could not tell which frame
        // caused a file.
        EXPECT_EQ(source.reads - reads, f.captured ? 1u : 0u) << "step " << f.step;
        reads = source.reads;
    }
    EXPECT_EQ(Files(), (Names{"frame0.jpg", "frame1.jpg"}));
}

TEST_F(CaptureStepTest, NothingHappensWhileRecordingIsOff) {
    Open(96, 64);
    // Step 2 would be due for capture, so the recording flag alone decides here. With recording
    // off the gate is not signalled either.
    EXPECT_FALSE(Frame(2));
    EXPECT_TRUE(Files().empty());
}

// Steps 2 and 4 give files 0 and 1, steps 6 and 8 pass unrecorded, and step 10 continues with file
// 2. The state then holds 3, the number for the next file.
TEST_F(CaptureStepTest, NumberingContinuesWhenRecordingIsSwitchedOffAndOn) {
    Open(96, 64);
    recordingFlag.store(1);
    for (u64 step = 1; step <= 4; ++step) Frame(step);
    recordingFlag.store(0);
    for (u64 step = 5; step <= 8; ++step) Frame(step);
    recordingFlag.store(1);
    for (u64 step = 9; step <= 10; ++step) Frame(step);
    EXPECT_EQ(Files(), (Names{"frame0.jpg", "frame1.jpg", "frame2.jpg"}));
    EXPECT_EQ(capture->State()->frameNumber, 3u);
}

TEST_F(CaptureStepTest, ANthFrameOfZeroCapturesEveryStep) {
    settings.capNthFrame = 0;  // as set by a configuration that bypassed the switch
    Open(96, 64);
    recordingFlag.store(1);
    for (u64 step = 1; step <= 3; ++step) Frame(step);
    EXPECT_EQ(Files(), (Names{"frame0.jpg", "frame1.jpg", "frame2.jpg"}));
}

TEST_F(CaptureStepTest, AFailedSaveStopsCaptureWithItsMessage) {
    settings.capPath = scratch / "no/such/folder";
    Open(96, 64);
    recordingFlag.store(1);
    FatalRecorder recorder;
    // The threshold is a global, so it is set to 1 straight after the frame and later tests do not
    // run with 2.
    logThreshold = 2;
    EXPECT_TRUE(Frame(2));  // the gate is released on the failing frame too
    logThreshold = 1;
    EXPECT_EQ(recordingFlag.load(), 0);
    EXPECT_NE(recorder.console.find("Error during frame capture process. Stopping capture."), std::string::npos)
        << recorder.console;
    EXPECT_NE(recorder.console.find("frame0.jpg"), std::string::npos) << recorder.console;  // and why
    // A failed save still uses up its number and its step: the state moves on to 1 and step 2
    // counts as captured.
    EXPECT_EQ(capture->State()->frameNumber, 1u);
    EXPECT_EQ(capture->LastCapturedStep(), 2u);
    EXPECT_FALSE(Frame(4));  // capture is off now
    EXPECT_FALSE(std::filesystem::exists(settings.capPath));
}

TEST_F(CaptureStepTest, AFailedReadBackStopsCapture) {
    Open(96, 64);
    recordingFlag.store(1);
    // The fake still fills the buffer and counts the read, but returns false. The empty folder
    // shows that pixels from a failed read are not saved.
    source.failReads = true;
    FatalRecorder recorder;
    Frame(2);
    EXPECT_EQ(recordingFlag.load(), 0);
    EXPECT_TRUE(Files().empty());
}

TEST_F(CaptureStepTest, AResizedWindowGivesFilesOfTheNewSize) {
    Open(96, 64);
    recordingFlag.store(1);
    Frame(2);
    source.width = 50, source.height = 30;  // odd sizes as well
    Frame(4);
    source.width = 33, source.height = 77;
    Frame(6);
    // Entry i belongs to file i, captured at step 2, 4 or 6, so each file must have the size the
    // window had at that step.
    const std::pair<u32, u32> sizes[] = {{96, 64}, {50, 30}, {33, 77}};
    for (u32 i = 0; i < 3; ++i) {
        const SDecodedImage image = DecodeImage(scratch / ("frame" + std::to_string(i) + ".jpg"));
        EXPECT_EQ(image.width, sizes[i].first) << i;
        EXPECT_EQ(image.height, sizes[i].second) << i;
        ASSERT_FALSE(image.rgb.empty()) << i;
        EXPECT_TRUE(Near(image.At(image.width / 2, 1), kRed)) << i;
        EXPECT_TRUE(Near(image.At(image.width / 2, image.height - 2), kBlue)) << i;
    }
}

TEST_F(CaptureStepTest, TheQualityReachesTheJpegEncoder) {
    source.moving = true;  // detail that a low quality drops
    source.width = 256, source.height = 256;
    std::vector<uintmax_t> sizes;
    for (u8 quality : {5, 50, 100, 255}) {
        settings.jpegQuality = quality;
        // The square's position follows the read count, so the first read after this reset draws
        // it at x 5, y 3 for every quality. File sizes then differ through the quality alone.
        source.reads = 0;  // the same picture each time
        Open(256, 256);
        recordingFlag.store(1);
        Frame(2);
        // Each round writes frame0.jpg again. Had a save failed, the size taken below could be
        // that of the previous quality's file.
        ASSERT_EQ(recordingFlag.load(), 1) << int(quality);
        sizes.push_back(std::filesystem::file_size(scratch / "frame0.jpg"));
        capture->Close();
    }
    EXPECT_LT(sizes[0], sizes[1]);
    EXPECT_LT(sizes[1], sizes[2]);
    EXPECT_EQ(sizes[2], sizes[3]);  // the encoder takes 100 at most
}

// Ten steps give five files. The counter then falls back from 10 to 1, and numbering goes on to 7,
// so the first run's files are not overwritten.
TEST_F(CaptureStepTest, ANewSimulationInTheSameWindowIsCapturedFromItsStart) {
    Open(96, 64);
    recordingFlag.store(1);
    for (u64 step = 1; step <= 10; ++step) Frame(step);
    EXPECT_EQ(capture->State()->frameNumber, 5u);
    // The step counter starts again: steps 2 and 4 of the new run are captured.
    for (u64 step = 1; step <= 4; ++step) Frame(step);
    EXPECT_EQ(capture->State()->frameNumber, 7u);
}

TEST_F(CaptureStepTest, VideoFramesGoToOneFileForTheWindowsLife) {
    settings.captureAsWebm = 1;
    source.moving = true;
    source.width = 64, source.height = 48;
    Open(64, 48);
    recordingFlag.store(1);
    for (u64 step = 1; step <= 8; ++step) Frame(step);  // 4 frames
    ASSERT_NE(capture->State()->encoder, nullptr);
    CVPXEncoder* encoder = capture->State()->encoder;
    EXPECT_TRUE(encoder->Ready());
    EXPECT_EQ(encoder->Config().g_threads, 2u);  // the block's worker count
    // The settings keep capBitMode at its default of 1, which arrives in the encoder as
    // constrained quality.
    EXPECT_EQ(encoder->Config().rc_end_usage, VPX_CQ);
    recordingFlag.store(0);
    Frame(10);
    recordingFlag.store(1);
    FatalRecorder recorder;
    source.width = 80;  // resized: skipped, never read past the buffers
    // Steps 12 and 14 are due but have the wrong width. They raise the frame number without
    // reaching the file: 4 + 2 + 2 gives number 8, while the video holds 4 + 2 = 6 frames.
    for (u64 step = 11; step <= 14; ++step) Frame(step);
    source.width = 64;
    for (u64 step = 15; step <= 18; ++step) Frame(step);  // 2 more
    EXPECT_EQ(capture->State()->encoder, encoder);        // one encoder for the window's life
    EXPECT_EQ(recordingFlag.load(), 1);                   // a skipped frame does not stop capture
    EXPECT_EQ(capture->State()->frameNumber, 8u);         // the number counts video frames too
    capture->Close();                                     // completes the file
    EXPECT_EQ(ProbeStream(settings.captureFile), "vp8,64,48,6");
    EXPECT_EQ(Files(), (Names{"capture.webm"}));
}

TEST_F(CaptureStepTest, AVideoThatCannotStartLeavesCaptureRunningWithoutIt) {
    settings.captureAsWebm = 1;
    settings.captureFile = scratch / "missing/capture.webm";
    Open(96, 64);
    recordingFlag.store(1);
    FatalRecorder recorder;
    // Steps 2, 4 and 6 are due, which gives three chances to start the encoder. The single message
    // checked below shows that the later two do not try again.
    for (u64 step = 1; step <= 6; ++step) EXPECT_TRUE(Frame(step));
    EXPECT_EQ(recordingFlag.load(), 1);
    ASSERT_NE(capture->State()->encoder, nullptr);
    EXPECT_FALSE(capture->State()->encoder->Ready());
    EXPECT_EQ(capture->State()->encoderCreated, 1);
    // Tried once only.
    const std::string text = "WebMEnc: Unable to create the capture file";
    const size_t first = recorder.console.find(text);
    EXPECT_NE(first, std::string::npos) << recorder.console;
    EXPECT_EQ(recorder.console.find(text, first + 1), std::string::npos);
}

TEST(CaptureSwitches, SwitchesReachTheirSettings) {
    FatalRecorder recorder;
    // Fields left out of a row keep their defaults on both sides, so a row also proves that its
    // switch touches nothing else. Bit rates are clamped to 32 .. 262144, with 0 ignored, while
    // uhd4k sets 524288 beyond that range. Bit modes 1 to 3 become 0 to 2, and 4 is ignored. A
    // minimum of 50 with a maximum of 20 is put in order as 20 and 50, and a minimum of 10 alone
    // gives 0 to 10.
    const struct {
        const char* name;
        SCaptureSwitches given;
        SCaptureSettings expected;
    } cases[] = {
        {"none", {}, {}},
        {"capfile", {.capfile = "/tmp/x.webm"}, {.captureFile = "/tmp/x.webm"}},
        {"capbitrate", {.capbitrate = 5000}, {.capBitrate = 5000}},
        {"capbitrate low", {.capbitrate = 3}, {.capBitrate = 32}},
        {"capbitrate high", {.capbitrate = 999999}, {.capBitrate = 262144}},
        {"capbitrate 0", {.capbitrate = 0}, {}},
        {"uhd4k", {.uhd4k = true}, {.capBitrate = 524288}},
        {"capnthframe", {.capnthframe = 5}, {.capNthFrame = 5}},
        {"capnthframe 0", {.capnthframe = 0}, {.capNthFrame = 1}},
        {"capbitmode 1", {.capbitmode = 1}, {.capBitMode = 0}},
        {"capbitmode 3", {.capbitmode = 3}, {.capBitMode = 2}},
        {"capbitmode 4", {.capbitmode = 4}, {}},
        {"capminq alone", {.capminq = 10}, {.capMinQ = 0, .capMaxQ = 10}},
        {"capminq capmaxq", {.capminq = 10, .capmaxq = 40}, {.capMinQ = 10, .capMaxQ = 40}},
        {"capminq above capmaxq", {.capminq = 50, .capmaxq = 20}, {.capMinQ = 20, .capMaxQ = 50}},
        {"capminq too large", {.capminq = 99, .capmaxq = 70}, {.capMinQ = 63, .capMaxQ = 63}},
        {"capmaxq alone", {.capmaxq = 40}, {}},
        {"capqlevel", {.capqlevel = 12}, {.capQLevel = 12}},
        {"capqlevel too large", {.capqlevel = 200}, {.capQLevel = 63}},
        {"cappath", {.cappath = "/data/frames"}, {.capPath = "/data/frames"}},
        {"jpeg", {.jpeg = true}, {.captureAsWebm = 0}},
    };
    for (const auto& c : cases) {
        // Fresh settings for each row keep one switch from carrying over into the next.
        SCaptureSettings s;
        ApplyCaptureSwitches(c.given, &s);
        const SCaptureSettings& e = c.expected;
        EXPECT_EQ(s.captureFile, e.captureFile) << c.name;
        EXPECT_EQ(s.capPath, e.capPath) << c.name;
        EXPECT_EQ(s.capNthFrame, e.capNthFrame) << c.name;
        EXPECT_EQ(s.capBitrate, e.capBitrate) << c.name;
        EXPECT_EQ(s.capFrameRate, e.capFrameRate) << c.name;
        EXPECT_EQ(s.capBitMode, e.capBitMode) << c.name;
        EXPECT_EQ(s.capMinQ, e.capMinQ) << c.name;
        EXPECT_EQ(s.capMaxQ, e.capMaxQ) << c.name;
        EXPECT_EQ(s.capQLevel, e.capQLevel) << c.name;
        EXPECT_EQ(s.jpegQuality, e.jpegQuality) << c.name;
        EXPECT_EQ(s.captureAsWebm, e.captureAsWebm) << c.name;
    }
    EXPECT_NE(recorder.console.find("Frame capture output set to JPEG image sequence"), std::string::npos);

    // The start switch acts on the global flag, not on a settings field. Clearing it first ties
    // the 1 to this call, and clearing it afterwards keeps later tests from starting with
    // recording on.
    recordingFlag.store(0);
    SCaptureSettings started;
    ApplyCaptureSwitches({.startcapture = true}, &started);
    EXPECT_EQ(recordingFlag.load(), 1);
    recordingFlag.store(0);
}

// The literal values matter because the table test compares against default settings and would not
// notice a changed default. The step tests also count on an interval of 2.
TEST(CaptureSwitches, TheDefaultsAreTheRecordingsOwn) {
    const SCaptureSettings s;
    EXPECT_EQ(s.captureFile, "./TalloCapture.webm");
    EXPECT_EQ(s.capNthFrame, 2u);
    EXPECT_EQ(s.capBitrate, 196608u);
    EXPECT_EQ(s.capFrameRate, 60000u);
    EXPECT_EQ(s.capBitMode, 1u);
    EXPECT_EQ(s.capMinQ, 0);
    EXPECT_EQ(s.capQLevel, 4);
    EXPECT_EQ(s.capMaxQ, 16);
    EXPECT_EQ(s.jpegQuality, 100);
}
