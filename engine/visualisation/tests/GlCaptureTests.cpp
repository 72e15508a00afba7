// The capture step over a real OpenGL read-back: a context of the test's own (Mesa under a
// virtual X server) draws known frames, and the JPEG files and the video that the step makes are
// decoded by ffmpeg.
#include "CaptureTestSupport.h"

#include "visualisation/FrameCapture.h"
#include "visualisation/GlFrameSource.h"

#include "compute/EngineWords.h"
#include "SimulationBlock.h"

#include "FatalRecorder.h"

#include "platform/GlxContext.h"

#include <GL/gl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

constexpr u32 kWidth = 320, kHeight = 240;

/// One context for the whole program, kept until the process ends: Mesa's software driver loses
/// two small allocations whenever a display connection that drew is closed, which would hide the
/// leak check's findings about the capture itself.
platform::GlxContext* Context(std::string* error) {
    static platform::GlxContext* context = platform::GlxContext::Create(int(kWidth), int(kHeight), error).release();
    return context;
}

class GlCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        context = Context(&error);
        ASSERT_TRUE(context) << error;
        block = std::make_unique<SSimulationBlock>();
        InitializeStateLock(block.get());
        block->workerCount = 2;
        settings.capPath = scratch.dir.string();
        settings.captureFile = scratch / "capture.webm";
        settings.captureAsWebm = 0;
        recordingFlag.store(0);
    }
    void TearDown() override {
        capture.reset();
        recordingFlag.store(0);
        if (block) DeleteStateLock(block.get());
    }

    /// Clears the window to `bottom` and its upper half to `top`.
    void Draw(SBgr top, SBgr bottom) {
        glViewport(0, 0, GLsizei(kWidth), GLsizei(kHeight));
        glDisable(GL_SCISSOR_TEST);
        glClearColor(bottom.r / 255.0f, bottom.g / 255.0f, bottom.b / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glEnable(GL_SCISSOR_TEST);
        glScissor(0, GLint(kHeight / 2), GLsizei(kWidth), GLsizei(kHeight - kHeight / 2));
        glClearColor(top.r / 255.0f, top.g / 255.0f, top.b / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
    }

    /// A window's capture with the test's settings, opened for the window's size.
    void Open() {
        capture = std::make_unique<CWindowCapture>(settings);
        capture->Open(kWidth, kHeight);
    }
    /// One frame of the render loop: draw, capture before the swap, swap.
    void Frame(u64 step, SBgr top, SBgr bottom) {
        Draw(top, bottom);
        block->stepCounter = step;
        capture->Step(CSimulationView(block.get()), &source);
        context->SwapBuffers();
    }

    SScratchDir scratch{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    platform::GlxContext* context = nullptr;
    std::unique_ptr<SSimulationBlock> block;
    SCaptureSettings settings;
    CGlFrameSource source{[](u32* w, u32* h) {
        *w = kWidth;
        *h = kHeight;
    }};
    std::unique_ptr<CWindowCapture> capture;
};

}  // namespace

TEST_F(GlCaptureTest, TheJpegSequenceHoldsTheDrawnFramesUpright) {
    Open();
    recordingFlag.store(1);
    for (u64 step = 1; step <= 6; ++step) Frame(step, kRed, kBlue);
    for (u32 i = 0; i < 3; ++i) {
        const std::string path = scratch / ("frame" + std::to_string(i) + ".jpg");
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        const SDecodedImage image = DecodeImage(path);
        ASSERT_EQ(image.width, kWidth);
        ASSERT_EQ(image.height, kHeight);
        ASSERT_FALSE(image.rgb.empty());
        for (u32 x = 0; x < kWidth; x += 31) {
            EXPECT_TRUE(Near(image.At(x, 0), kRed)) << x;
            EXPECT_TRUE(Near(image.At(x, kHeight / 2 - 4), kRed)) << x;
            EXPECT_TRUE(Near(image.At(x, kHeight / 2 + 4), kBlue)) << x;
            EXPECT_TRUE(Near(image.At(x, kHeight - 1), kBlue)) << x;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(scratch / "frame3.jpg"));
}

TEST_F(GlCaptureTest, EachFileHoldsTheFrameDrawnJustBeforeIt) {
    settings.capNthFrame = 1;
    Open();
    recordingFlag.store(1);
    const SBgr colours[] = {kRed, kGreen, kBlue};
    for (u64 step = 1; step <= 6; ++step) Frame(step, colours[step % 3], colours[(step + 1) % 3]);
    for (u64 step = 1; step <= 6; ++step) {
        const SDecodedImage image = DecodeImage(scratch / ("frame" + std::to_string(step - 1) + ".jpg"));
        ASSERT_FALSE(image.rgb.empty()) << step;
        EXPECT_TRUE(Near(image.At(kWidth / 2, 10), colours[step % 3])) << step;
        EXPECT_TRUE(Near(image.At(kWidth / 2, kHeight - 10), colours[(step + 1) % 3])) << step;
    }
}

TEST_F(GlCaptureTest, AMissingFolderStopsCaptureWithItsMessage) {
    settings.capPath = scratch / "absent";
    Open();
    recordingFlag.store(1);
    FatalRecorder recorder;
    logThreshold = 2;
    Frame(2, kRed, kBlue);
    logThreshold = 1;
    EXPECT_EQ(recordingFlag.load(), 0);
    EXPECT_NE(recorder.console.find("Error during frame capture process. Stopping capture."), std::string::npos)
        << recorder.console;
}

TEST_F(GlCaptureTest, TheVideoHoldsTheDrawnFrames) {
    settings.captureAsWebm = 1;
    Open();
    recordingFlag.store(1);
    for (u64 step = 1; step <= 20; ++step) Frame(step, kRed, kBlue);
    capture->Close();
    EXPECT_EQ(ProbeStream(settings.captureFile), "vp8,320,240,10");
    const SDecodedImage first = DecodeImage(settings.captureFile);
    ASSERT_EQ(first.width, kWidth);
    ASSERT_FALSE(first.rgb.empty());
    EXPECT_TRUE(Near(first.At(kWidth / 2, 10), kRed, 40));
    EXPECT_TRUE(Near(first.At(kWidth / 2, kHeight - 10), kBlue, 40));
}
