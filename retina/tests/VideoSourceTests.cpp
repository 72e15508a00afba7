// Video sources: a lossless clip made here by ffmpeg, played at the retina's pace and in a loop;
// a missing camera; the camera server's client against Glimmerd with its synthetic camera.
#include "Eventually.h"
#include "TestClips.h"
#include "video/EyeCamCapture.h"
#include "video/VideoCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The level of every pixel of frame k of the test clip.
int Level(int k) { return 10 + 20 * k; }

// A clip of `count` uniform frames of the given size, frame k at Level(k).
std::string MakeLevelClip(const char* stem, int width, int height, int count) {
    // Levels run from 10 for frame 0 to 190 for frame 9. The cast to a byte holds up to frame 12
    // (250); frame 13 would be 270 and wrap.
    return MakeClip(stem, width, height, count, [](int k, std::vector<unsigned char>& bgr) {
        std::fill(bgr.begin(), bgr.end(), static_cast<unsigned char>(Level(k)));
    });
}

// One channel of the centre pixel is enough because each test frame is one uniform grey, which
// resizing keeps. A null frame gives -1, which no Level(k) equals.
int FrameLevel(const cv::Mat* frame) { return frame ? frame->at<cv::Vec3b>(frame->rows / 2, frame->cols / 2)[0] : -1; }

// ffmpeg runs once, on the first call, and the tests of this process share the result. An empty
// path means encoding failed, so each user asserts on it first.
const std::string& Clip() {
    static const std::string clip = MakeLevelClip("retina_clip", 320, 240, 10);
    return clip;
}

}  // namespace

TEST(FileSource, NewFrameEveryIntervalAndLoopAtTheEnd) {
    ASSERT_FALSE(Clip().empty());
    CVideoCapture_CV_FileSource source;
    ASSERT_EQ(source.Open(Clip().c_str(), 320, 240, 25.0f, 0.01f), 1);
    EXPECT_EQ(source.videoWidth, 320);
    // A frame at 25 per second lasts 40 ms, which is 4 steps of 0.01 s.
    EXPECT_EQ(source.frameInterval, 4u);
    EXPECT_FALSE(source.needResize);
    uint64_t sequence = 0;
    // Frame k is shown from call 4k (call 1 for the first) to call 4k + 3; after the tenth frame,
    // call 40 starts again at the first.
    for (uint64_t call = 1; call <= 48; ++call) {
        const cv::Mat* frame = source.AcquireFrame(&sequence);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(sequence, call);
        // The size asked for is the clip's own, so the decoded frame itself is handed out and not
        // the resized copy.
        EXPECT_EQ(frame, &source.currentFrame);
        // Integer division puts calls 1 to 3 on frame 0, call 4 on frame 1 and call 39 on frame 9.
        // Call 48 gives 12 % 10 = 2, so the loop runs well into the second pass.
        const int shown = int((call / 4) % 10);
        EXPECT_EQ(FrameLevel(frame), Level(shown)) << "call " << call;
        source.ReleaseFrame(frame);
    }
}

TEST(FileSource, IntervalTableAndResizing) {
    EXPECT_EQ(FileFrameInterval(0.01f, 25.0f), 4u);
    // 40 ms over 1 ms suggests 40, but the float 0.001f lies slightly above 0.001, so the exact
    // quotient is just under 40 and its whole part is 39.
    EXPECT_EQ(FileFrameInterval(0.001f, 25.0f), 39u);
    EXPECT_EQ(FileFrameInterval(0.01f, 0.0f), 0u);
    EXPECT_EQ(FileFrameInterval(0.0f, 25.0f), 0u);

    ASSERT_FALSE(Clip().empty());
    CVideoCapture_CV_FileSource everyCall;
    // A rate of 0 gives interval 0, which means a new frame on every call. Twelve calls pass the
    // end of the ten frames, so calls 10 and 11 show frames 0 and 1 again.
    ASSERT_EQ(everyCall.Open(Clip().c_str(), 160, 120, 0.0f, 0.01f), 1);
    uint64_t sequence = 0;
    for (int call = 0; call < 12; ++call) {
        const cv::Mat* frame = everyCall.AcquireFrame(&sequence);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame, &everyCall.resizedFrame);
        EXPECT_EQ(frame->cols, 160);
        EXPECT_EQ(frame->rows, 120);
        EXPECT_EQ(FrameLevel(frame), Level(call % 10));
    }

    CVideoCapture_CV_FileSource slow;
    ASSERT_EQ(slow.Open(Clip().c_str(), 320, 240, 25.0f, 0.001f), 1);
    std::vector<int> levels;
    for (int call = 1; call <= 80; ++call) levels.push_back(FrameLevel(slow.AcquireFrame(&sequence)));
    // levels[i] belongs to call i + 1, so index 37 is call 38, the last one before the first
    // change at call 39; the second change comes at 2 * 39 = 78.
    EXPECT_EQ(levels[37], Level(0));
    EXPECT_EQ(levels[38], Level(1));  // call 39
    EXPECT_EQ(levels[76], Level(1));
    EXPECT_EQ(levels[77], Level(2));  // call 78
}

TEST(FileSource, MissingOrEmptyFileGivesNoFrame) {
    const std::string empty = ::testing::TempDir() + "empty." + std::to_string(getpid()) + ".mkv";
    FILE* f = fopen(empty.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // Two different failures: a path that does not exist, and a file that exists but holds no
    // bytes.
    for (const std::string& path : {std::string("/no/such/clip.mkv"), empty}) {
        CVideoCapture_CV_FileSource source;
        EXPECT_EQ(source.Open(path.c_str(), 320, 240, 25.0f, 0.01f), 0) << path;
        uint64_t sequence = 0;
        for (int call = 1; call <= 3; ++call) {
            EXPECT_EQ(source.AcquireFrame(&sequence), nullptr);
            // The sequence counts calls, not frames, so it advances even when there is nothing to
            // show.
            EXPECT_EQ(sequence, uint64_t(call));
        }
    }
    std::remove(empty.c_str());
}

TEST(CameraSource, MissingCameraGivesNullFrames) {
    CVideoCapture_CV_Native camera;
    // Open reports success even though no device answers; the missing camera shows only in the
    // null capture and the null frames. The test expects a machine without a camera 7.
    EXPECT_EQ(camera.Open("7", 320, 240, 0.0f, 0.01f), 1);
    EXPECT_EQ(camera.cameraIndex, 7);
    EXPECT_EQ(camera.capture, nullptr);
    // Starting at 5 shows that the caller's own value is incremented: 5 becomes 6.
    uint64_t sequence = 5;
    EXPECT_EQ(camera.AcquireFrame(&sequence), nullptr);
    EXPECT_EQ(sequence, 6u);
    CVideoCapture_CV_Native first;
    // A null name selects camera 0. The result is not checked, since a machine may or may not have
    // that camera.
    first.Open(nullptr, 0, 0, 0.0f, 0.01f);
    EXPECT_EQ(first.cameraIndex, 0);
}

TEST(EyeCamSource, CommandLineAndServerPath) {
    CVideoCapture_EyeCam client;
    ASSERT_NE(client.header, nullptr);
    const std::vector<std::string> small = client.CommandLine(320), large = client.CommandLine(640);
    ASSERT_EQ(small.size(), 6u);
    EXPECT_EQ(small[0], "Glimmerd.exe");
    EXPECT_EQ(small[1], client.sectionName);
    EXPECT_EQ(small[2], client.terminateEventName);
    EXPECT_EQ(small[3], client.mutexName);
    EXPECT_EQ(small[4], "0");
    EXPECT_EQ(small[5], "100");
    EXPECT_EQ(large[4], "1");
    // Names of this process, unlike those of another client.
    CVideoCapture_EyeCam other;
    EXPECT_NE(other.sectionName, client.sectionName);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // name differs per client.
    EXPECT_EQ(client.sectionName.rfind("Global\\TallowinEyeCaptureBuf.", 0), 0u);
    EXPECT_EQ(client.terminateEventName.rfind("Global\\TalloEyeCaptureTermEvent.", 0), 0u);
    const std::string path = CVideoCapture_EyeCam::ServerPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(client.header->slotSize, kGlimmerdSlotSize);
}

TEST(EyeCamSource, FramesFromTheSyntheticCameraThenStop) {
    // Set before Open, so that the server process started there inherits it.
    setenv("GLIMMERD_CAMERA", "synthetic", 1);
    for (unsigned width : {320u, 640u}) {
        CVideoCapture_EyeCam client;
        ASSERT_NE(client.header, nullptr);
        ASSERT_EQ(client.Open("", width, width * 3 / 4, 0.0f, 0.01f), 1);
        ASSERT_GT(client.serverProcess, 0);
        uint64_t newest = 0;
        int fresh = 0;
        const bool gotFrames = Eventually([&] {
            uint64_t sequence = 0;
            const cv::Mat* frame = client.AcquireFrame(&sequence);
            // Polling can return the same frame again, so only a higher sequence counts towards
            // the five fresh ones.
            if (frame && sequence > newest) {
                newest = sequence;
                ++fresh;
                EXPECT_EQ(frame->cols, int(width));
                EXPECT_EQ(frame->type(), CV_8UC4);
                // The synthetic camera's pixels begin with the frame's sequence number in eight
                // bytes; equality shows that the pixels and the reported sequence belong together.
                uint64_t stamp;
                memcpy(&stamp, frame->data, sizeof stamp);
                EXPECT_EQ(stamp, sequence);
            }
            client.ReleaseFrame(frame);
            return fresh >= 5;
        });
        EXPECT_TRUE(gotFrames);
        EXPECT_GE(client.header->heartbeat, 5u);
        // The server sees the stop request after its running attempt and signals its end at once
        // (Close takes that signal).
        const auto asked = std::chrono::steady_clock::now();
        client.Close();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2100));
        EXPECT_EQ(client.serverProcess, -1);
        EXPECT_FALSE(client.terminateEvent->IsSignalled());
        EXPECT_EQ(client.header->stopRequest, 1u);
        // Cleared by hand so that a second request would be visible. The header stays readable
        // after Close.
        client.header->stopRequest = 0;
        client.Close();  // a second close neither asks nor waits again
        EXPECT_EQ(client.header->stopRequest, 0u);
    }
}

TEST(EyeCamSource, DamagedHeaderIsRefused) {
    CVideoCapture_EyeCam client;
    ASSERT_NE(client.header, nullptr);
    client.serverPath = "/bin/true";  // no server: this client only reads its own section
    client.Open("", 320, 240, 0.0f, 0.01f);
    uint64_t sequence = 0;
    // With no server writing, the test plays its part: slot 0 gets sequence 9, and AcquireFrame
    // must return that slot with that number.
    client.header->sequence[0] = 9;
    const cv::Mat* frame = client.AcquireFrame(&sequence);
    EXPECT_EQ(frame, &client.frames[0]);
    EXPECT_EQ(sequence, 9u);
    client.ReleaseFrame(frame);
    // Each row breaks one field: the first two use indexes beyond slots 0 and 1 with the right
    // size, the last two use valid indexes with a wrong size.
    struct SDamage {
        uint32_t slotIndex;
        uint32_t slotSize;
    } damages[] = {{2, kGlimmerdSlotSize}, {0xffffffffu, kGlimmerdSlotSize}, {0, 4000000}, {1, 1000}};
    testing::internal::CaptureStderr();
    for (const SDamage& d : damages) {
        client.header->slotIndex = d.slotIndex;
        client.header->slotSize = d.slotSize;
        sequence = 0;
        EXPECT_EQ(client.AcquireFrame(&sequence), nullptr);
        // Slot 0 still carries sequence 9, so the third row would give 9 if the slot were read
        // before the size check.
        EXPECT_EQ(sequence, 0u);
        client.ReleaseFrame(nullptr);
    }
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.find("The camera server's shared section is damaged"), 0u);
    // The first "damaged" starts at offset 38, so a search from 50 skips it and would find only a
    // second report from the four refusals.
    EXPECT_EQ(text.find("damaged", 50), std::string::npos);  // reported once
    // The mutex was given back every time.
    EXPECT_EQ(client.frameMutex->Lock(0), platform::MutexWait::Acquired);
    client.frameMutex->Unlock();
}
