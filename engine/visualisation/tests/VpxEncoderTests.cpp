// The VP8 capture encoder: its colour conversion, configuration and time stamps, and recordings of
// synthetic frames that ffprobe, ffmpeg and libwebm's parser read back.
#include "CaptureTestSupport.h"
#include "WebmParse.h"

#include "visualisation/VpxEncoder.h"

#include "FatalRecorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Frame rates are given in frames per 1000 seconds, so 60000 means 60 frames per second.
constexpr u32 kFps60 = 60000;

/// An encoder with the capture defaults (constant quality 4, quantizers 0 to 16, 196,608 kbit/s).
std::unique_ptr<CVPXEncoder> MakeEncoder(i32 width, i32 height, const std::string& path, u8* stop = nullptr,
                                         u32 threads = 2, u32 mode = 1, u32 frameRate = kFps60) {
    // The encoder notices a change made to `*stop` after construction, so the caller's byte must
    // outlive the encoder. Tests that need no stop flag pass null.
    return std::make_unique<CVPXEncoder>(width, height, path.c_str(), 0, 4, 16, stop, threads, 196608, mode, frameRate);
}

// Holds the three I420 planes without row padding, each stride being the plane's width. Chroma
// sizes round up, so a 5 x 3 picture has 3 x 2 samples in each chroma plane.
struct SPlanes {
    // The order of these members matters: `v` takes its size from `u.size()`, so `u` has to be
    // initialised first.
    std::vector<u8> y, u, v;
    u32 width, height, chromaWidth, chromaHeight;
    SPlanes(u32 w, u32 h)
        : y(size_t(w) * h), u(size_t((w + 1) / 2) * ((h + 1) / 2)), v(u.size()), width(w), height(h),
          chromaWidth((w + 1) / 2), chromaHeight((h + 1) / 2) {}
    // Expects width * height * 4 bytes with the bottom picture row first.
    void Convert(const std::vector<u8>& bgra) {
        ConvertBgraToI420(bgra.data(), width, height, y.data(), width, u.data(), chromaWidth, v.data(), chromaWidth);
    }
};

/// Encodes `frames` moving-square frames and deletes the encoder, which completes the file.
void Record(const std::string& path, u32 width, u32 height, u32 frames) {
    auto encoder = MakeEncoder(i32(width), i32(height), path);
    // A failed ASSERT leaves this helper but not the calling test, which then goes on to read
    // whatever file there is.
    ASSERT_TRUE(encoder->Ready());
    for (u32 i = 0; i < frames; ++i) {
        const std::vector<u8> frame = MakeFrame(width, height, kRed, kBlue, int(i));
        ASSERT_TRUE(encoder->SubmitFrame(frame.data(), i32(width), i32(height)));
    }
}

// Drops empty lines, so a trailing line break or a blank line does not add to the counts the tests
// compare.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

TEST(VpxEncoder, ColoursConvertToTheirLumaAndChroma) {
    // Inputs are in blue, green, red order. The expected values come from integer arithmetic that
    // truncates: red gives 30 * 255 / 100 = 76 for Y, (12800 - 17 * 255) / 100 = 84 for U and
    // (12800 + 50 * 255) / 100 = 255 for V.
    const struct {
        const char* name;
        SBgr in;
        u8 y, u, v;
    } cases[] = {
        {"black", {0, 0, 0}, 0, 128, 128},     {"white", {255, 255, 255}, 255, 128, 128},
        {"red", {0, 0, 255}, 76, 84, 255},     {"green", {0, 255, 0}, 150, 43, 20},
        {"blue", {255, 0, 0}, 28, 255, 107},   {"grey", {128, 128, 128}, 128, 128, 128},
    };
    for (const auto& c : cases) {
        SPlanes planes(4, 2);
        planes.Convert(MakeFrame(4, 2, c.in, c.in));
        for (u8 y : planes.y) EXPECT_EQ(y, c.y) << c.name;
        for (u8 u : planes.u) EXPECT_EQ(u, c.u) << c.name;
        for (u8 v : planes.v) EXPECT_EQ(v, c.v) << c.name;
    }
}

TEST(VpxEncoder, ConversionStandsThePictureUprightAndPointSamplesChroma) {
    // Every pixel of a 4 x 4 frame different; the input holds the bottom row first.
    const u32 w = 4, h = 4;
    std::vector<u8> bgra(w * h * 4);
    // The largest values, at x = 3 and y = 3, are 33, 127 and 189, so nothing wraps in a u8 and
    // all 16 pixels stay distinct.
    auto pixelOf = [](u32 x, u32 y) { return SBgr{u8(10 * x + 3), u8(40 * y + 7), u8(13 * x + 50 * y)}; };
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) {
            const SBgr c = pixelOf(x, y);  // picture row y from the top
            // Picture row 0 goes to the last buffer row: for x = 0, y = 0 the offset is (3 * 4 +
            // 0) * 4 = 48 bytes.
            u8* p = &bgra[((h - 1 - y) * w + x) * 4];
            p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
        }
    SPlanes planes(w, h);
    planes.Convert(bgra);
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) {
            const SBgr c = pixelOf(x, y);
            // Pixel (1, 1) is blue 13, green 47, red 63, so its luma is 4806 / 100 = 48. A picture
            // left upside down would put row 2's values here.
            EXPECT_EQ(planes.y[y * w + x], (30 * c.r + 59 * c.g + 11 * c.b) / 100) << x << "," << y;
        }
    // Each chroma sample is the block's lower right-hand pixel's.
    for (u32 cy = 0; cy < 2; ++cy)
        for (u32 cx = 0; cx < 2; ++cx) {
            // Distinct pixels tell point sampling from averaging: block (0, 0) takes U = 108 from
            // pixel (1, 1), while the mean of its four pixels would give 117.
            const SBgr c = pixelOf(2 * cx + 1, 2 * cy + 1);
            // The 12800 is the chroma midpoint 128 times 100. It keeps the numerator between 50
            // and 25550, so the division never truncates a negative number and the result fits 0
            // to 255.
            EXPECT_EQ(planes.u[cy * 2 + cx], (50 * c.b - 17 * c.r - 33 * c.g + 12800) / 100) << cx << "," << cy;
            EXPECT_EQ(planes.v[cy * 2 + cx], (50 * c.r - 42 * c.g - 8 * c.b + 12800) / 100) << cx << "," << cy;
        }
}

TEST(VpxEncoder, OddSizesStayInsideTheirPlanes) {
    // Planes of exactly the I420 sizes: the address sanitizer catches a write past any of them.
    for (auto [w, h] : {std::pair<u32, u32>{17, 15}, {1, 1}, {3, 2}, {2, 3}}) {
        SPlanes planes(w, h);
        planes.Convert(MakeFrame(w, h, kRed, kRed));
        // The planes start zeroed, so a red value in the last sample of each shows that the
        // conversion reached the final row and column, even at 1 x 1.
        EXPECT_EQ(planes.y.back(), 76) << w << "x" << h;
        EXPECT_EQ(planes.u.back(), 84) << w << "x" << h;
        EXPECT_EQ(planes.v.back(), 255) << w << "x" << h;
    }
    // The last column and row of an odd frame take their own pixel's chroma.
    SPlanes planes(5, 3);
    std::vector<u8> frame = MakeFrame(5, 3, kBlue, kBlue);
    u8* topRight = &frame[((3 - 1) * 5 + 4) * 4];  // picture row 0, column 4
    topRight[0] = 0, topRight[2] = 255;
    planes.Convert(frame);
    EXPECT_EQ(planes.u[2], 255);  // block (2, 0) holds column 4 of rows 0 and 1: row 1's blue, not row 0's red
    // Index 1 * 3 + 2 = 5 is the last of the six chroma samples, which covers just the pixel at
    // column 4 of row 2. Red gives V = 255 there, blue would give 107.
    planes.Convert(MakeFrame(5, 3, kBlue, kRed));
    EXPECT_EQ(planes.v[1 * 3 + 2], 255);  // the last row is a block row of its own
}

TEST(VpxEncoder, TokenPartitionsFollowThePixelCount) {
    // The pairs sit close around two of the steps: 639 x 480 is 306,720 pixels and 640 x 480 is
    // 307,200, while 1439 x 900 is 1,295,100 and 1440 x 900 is 1,296,000.
    const struct {
        i32 w, h;
        u32 partitions;
    } cases[] = {{640, 400, 0}, {639, 480, 0}, {640, 480, 1}, {800, 600, 1}, {1024, 768, 2},
                 {1439, 900, 2}, {1440, 900, 3}, {1920, 1080, 3}, {16, 16, 0}};
    for (const auto& c : cases) EXPECT_EQ(TokenPartitionsFor(c.w, c.h), c.partitions) << c.w << "x" << c.h;
}

TEST(VpxEncoder, FramesAreStampedInMilliseconds) {
    // Frame n starts at (n - 1) * 1000 / fps, rounded down, and lasts until the next frame's
    // start. At 60 frames per second the starts are 0, 16, 33 and 50, so the durations are 16, 17
    // and 17 and leave no gaps.
    const struct {
        i32 fps1000;
        i64 pts[3], duration[3];
    } cases[] = {{60000, {0, 16, 33}, {16, 17, 17}}, {30000, {0, 33, 66}, {33, 33, 34}}, {25000, {0, 40, 80}, {40, 40, 40}}};
    for (const auto& c : cases)
        for (u32 n = 1; n <= 3; ++n) {
            // Starting from -1 makes an output that was not written fail the comparison, since no
            // expected value is negative.
            i64 pts = -1, duration = -1;
            CaptureFrameTime(n, {1, 1000}, {c.fps1000, 1000}, &pts, &duration);
            EXPECT_EQ(pts, c.pts[n - 1]) << c.fps1000 << " frame " << n;
            EXPECT_EQ(duration, c.duration[n - 1]) << c.fps1000 << " frame " << n;
        }
}

TEST(VpxEncoder, TheConfigurationFollowsTheSettings) {
    SScratchDir scratch("config");
    // 48 threads are capped at 32 for the codec. Mode 0 selects CBR and 1 selects CQ; both 2 and
    // the out-of-range 9 give VBR.
    const struct {
        u32 threads, mode;
        u32 codecThreads;
        vpx_rc_mode endUsage;
    } cases[] = {{48, 0, 32, VPX_CBR}, {4, 1, 4, VPX_CQ}, {32, 2, 32, VPX_VBR}, {1, 9, 1, VPX_VBR}};
    for (const auto& c : cases) {
        // The encoder is deleted at the end of each pass, so the next one can create the same file
        // again.
        auto encoder = MakeEncoder(1920, 1080, scratch / "config.webm", nullptr, c.threads, c.mode);
        ASSERT_TRUE(encoder->Ready());
        const vpx_codec_enc_cfg_t& config = encoder->Config();
        EXPECT_EQ(config.g_threads, c.codecThreads);
        EXPECT_EQ(encoder->CpuUsedSent(), c.threads);  // the speed control takes the count uncapped
        EXPECT_EQ(config.rc_end_usage, c.endUsage) << c.mode;
        EXPECT_EQ(config.rc_min_quantizer, 0u);
        EXPECT_EQ(config.rc_max_quantizer, 16u);
        EXPECT_EQ(config.rc_target_bitrate, 196608u);
        EXPECT_EQ(config.g_timebase.num, 1);
        EXPECT_EQ(config.g_timebase.den, 1000);
        EXPECT_EQ(config.g_w, 1920u);
        EXPECT_EQ(config.g_h, 1080u);
        EXPECT_EQ(encoder->TokenPartitionsSent(), 3u);
    }
}

TEST(VpxEncoder, OnlyFramesOfSixteenPixelsAndMoreAreRecorded) {
    SScratchDir scratch("sizes");
    const struct {
        i32 w, h;
        bool records;
    } cases[] = {{16, 16, true}, {15, 16, false}, {16, 15, false}, {0, 0, false}, {-5, 100, false}};
    for (const auto& c : cases) {
        const std::string path = scratch / ("s" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".webm");
        {
            // The inner scope deletes the encoder before the file is examined, because deletion
            // completes the recording.
            auto encoder = MakeEncoder(c.w, c.h, path);
            EXPECT_EQ(encoder->Ready(), c.records) << c.w << "x" << c.h;
            if (c.records) {
                // A fixed 16 x 16 frame is enough, as that is the one case expected to record.
                const std::vector<u8> frame = MakeFrame(16, 16, kRed, kBlue);
                EXPECT_TRUE(encoder->SubmitFrame(frame.data(), 16, 16));
            }
        }
        // A refused size must not leave an empty file behind either.
        EXPECT_EQ(std::filesystem::exists(path), c.records) << c.w << "x" << c.h;
    }
    EXPECT_EQ(ProbeStream(scratch / "s16x16.webm"), "vp8,16,16,1");
}

TEST(VpxEncoder, AFileThatCannotBeMadeLeavesTheEncoderNotReadyAndSaysWhy) {
    SScratchDir scratch("nofile");
    // Has to exist before the encoder, whose constructor already reports the failure.
    FatalRecorder recorder;
    const std::string path = scratch / "missing/folder/capture.webm";
    auto encoder = MakeEncoder(64, 48, path);
    EXPECT_FALSE(encoder->Ready());
    const std::vector<u8> frame = MakeFrame(64, 48, kRed, kBlue);
    EXPECT_FALSE(encoder->SubmitFrame(frame.data(), 64, 48));
    EXPECT_NE(recorder.console.find("WebMEnc: Unable to create the capture file " + path), std::string::npos)
        << recorder.console;
    // Calls the constructor directly because MakeEncoder takes a std::string, which cannot carry a
    // null path.
    auto unnamed = std::make_unique<CVPXEncoder>(64, 48, nullptr, 0, 4, 16, nullptr, 1, 1000, 1, kFps60);
    EXPECT_FALSE(unnamed->Ready());
    // The path here can be created, so the zero frame rate alone accounts for the refusal.
    auto noRate = MakeEncoder(64, 48, scratch / "rate.webm", nullptr, 1, 1, 0);
    EXPECT_FALSE(noRate->Ready());
}

TEST(VpxEncoder, SixtyFramesMakeAVideoThatOtherReadersAccept) {
    SScratchDir scratch("sixty");
    const std::string path = scratch / "out.webm";
    Record(path, 640, 480, 60);

    EXPECT_EQ(ProbeStream(path), "vp8,640,480,60");
    // The packets' times (ms) and key-frame flags as ffprobe reads them: the first frame at 1 ms.
    const std::vector<std::string> packets = Lines(
        RunCommand(std::string(FFPROBE) + " -v error -show_entries packet=pts,flags -of csv=p=0 '" + path + "' 2>&1"));
    // The command merges its error output into the text, so a message from ffprobe would also
    // upset this count. The ASSERT guards the indexing below.
    ASSERT_EQ(packets.size(), 60u);
    for (u32 n = 1; n <= 60; ++n) {
        i64 pts, duration;
        CaptureFrameTime(n, {1, 1000}, {60000, 1000}, &pts, &duration);
        // The first frame's computed time is 0 but it is stored as 1 ms; later frames keep their
        // computed times, starting with 16.
        const i64 expected = n == 1 ? 1 : pts;
        EXPECT_EQ(packets[n - 1].substr(0, packets[n - 1].find(',')), std::to_string(expected)) << n;
    }
    EXPECT_EQ(packets[0], "1,K_");
    EXPECT_EQ(packets[1], "16,__");
    EXPECT_EQ(packets[2], "33,__");
    // Every frame decodes without a message.
    int status = -1;
    // The null output makes ffmpeg decode all frames and discard them, so empty text together with
    // status 0 means that no error was reported.
    EXPECT_EQ(RunCommand(std::string(FFMPEG) + " -v error -i '" + path + "' -f null - 2>&1", &status), "");
    EXPECT_EQ(status, 0);

    const SParsedWebm p = ParseWebm(path, true);
    ASSERT_EQ(p.status, 0);
    ASSERT_EQ(p.blocks.size(), 60u);
    // The last frame starts at 59 * 1000 / 60 = 983 ms, and adding one frame time of 16 ms gives
    // 999.
    EXPECT_EQ(p.duration, double(p.BlockTime(59) + 16));
    size_t keys = 0;
    u32 hash = 0;
    for (size_t i = 0; i < p.blocks.size(); ++i) {
        if (p.blocks[i].keyFrame) {
            ASSERT_LT(keys, p.cues.size());
            // Each key frame opens a cluster, and its cue points there.
            EXPECT_EQ(p.blocks[i].timecode, 0);
            // Cue positions count from the Segment's data, which begins at byte 55: a 43-byte EBML
            // header, then the Segment's 4-byte id and 8-byte size.
            EXPECT_EQ(p.cues[keys].clusterPosition + 55, p.clusters[p.blocks[i].cluster].position);
            EXPECT_EQ(p.cues[keys].time, u64(p.BlockTime(i)));
            ++keys;
        }
        // Each packet's hash seeds the next, so a lost, altered or reordered packet changes the
        // final value.
        hash = ReferenceMurmur2(p.blocks[i].data, hash);
    }
    // Without a key frame the checks inside the loop would not have run at all.
    EXPECT_GE(keys, 1u);
    EXPECT_EQ(p.cues.size(), keys);
    EXPECT_EQ(p.trackUid, hash);  // the running hash of every packet, in order
}

TEST(VpxEncoder, EveryKeyFrameOfALongRecordingHasItsCue) {
    // The codec places a key frame at least every 128 frames by default.
    SScratchDir scratch("keys");
    const std::string path = scratch / "keys.webm";
    Record(path, 64, 48, 300);
    const SParsedWebm p = ParseWebm(path);
    ASSERT_EQ(p.status, 0);
    ASSERT_EQ(p.blocks.size(), 300u);
    std::vector<u64> keyPositions;
    for (const SParsedBlock& b : p.blocks)
        if (b.keyFrame) keyPositions.push_back(p.clusters[b.cluster].position);
    // With at most 128 frames between key frames, 300 frames need at least three, for instance
    // frames 1, 129 and 257.
    ASSERT_GE(keyPositions.size(), 3u);
    ASSERT_EQ(p.cues.size(), keyPositions.size());
    for (size_t i = 0; i < keyPositions.size(); ++i) EXPECT_EQ(p.cues[i].clusterPosition + 55, keyPositions[i]);
    EXPECT_EQ(ProbeStream(path), "vp8,64,48,300");
}

TEST(VpxEncoder, AFrameAfterTheSimulationStoppedReturnsAtOnce) {
    SScratchDir scratch("stopped");
    const std::string path = scratch / "stopped.webm";
    // Declared outside the encoder's scope so that it is still alive while the encoder is being
    // deleted.
    u8 stop = 0;
    {
        auto encoder = MakeEncoder(64, 48, path, &stop);
        const std::vector<u8> frame = MakeFrame(64, 48, kRed, kBlue);
        ASSERT_TRUE(encoder->SubmitFrame(frame.data(), 64, 48));
        ASSERT_TRUE(encoder->SubmitFrame(frame.data(), 64, 48));
        stop = 1;
        // The thread ends on the frame that finds the stop; every later frame returns at once.
        auto submit = [&] { return encoder->SubmitFrame(frame.data(), 64, 48); };
        // Runs on a thread of its own so that a submission that blocks shows up as a timeout in
        // `wait_for`.
        auto first = std::async(std::launch::async, submit);
        ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // The result is ignored on purpose: this frame may meet the stop at any point, and what
        // counts is that the call returns.
        first.get();
        EXPECT_FALSE(encoder->Ready());
        for (int i = 0; i < 3; ++i) {
            auto later = std::async(std::launch::async, submit);
            ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_FALSE(later.get());
        }
    }
    // Deleting the encoder whose thread has ended still completes the file.
    const SParsedWebm p = ParseWebm(path);
    ASSERT_EQ(p.status, 0);
    // The frame that met the stop is not in the file, just the two submitted before it.
    EXPECT_EQ(p.blocks.size(), 2u);
    EXPECT_TRUE(p.segmentEnded);
    EXPECT_EQ(ProbeStream(path), "vp8,64,48,2");
}

TEST(VpxEncoder, FramesOfAnotherSizeAreSkipped) {
    SScratchDir scratch("resize");
    const std::string path = scratch / "resize.webm";
    FatalRecorder recorder;
    {
        auto encoder = MakeEncoder(64, 48, path);
        // Buffers of exactly their own size: a conversion at the recording's size would read past them.
        for (auto [w, h] : {std::pair<i32, i32>{80, 48}, {64, 60}, {32, 24}, {63, 48}}) {
            const std::vector<u8> other = MakeFrame(u32(w), u32(h), kRed, kBlue);
            EXPECT_FALSE(encoder->SubmitFrame(other.data(), w, h)) << w << "x" << h;
        }
        // A skipped frame must not end the recording: one of the right size is still accepted
        // afterwards.
        const std::vector<u8> frame = MakeFrame(64, 48, kRed, kBlue);
        EXPECT_TRUE(encoder->SubmitFrame(frame.data(), 64, 48));
    }
    EXPECT_EQ(ProbeStream(path), "vp8,64,48,1");
    // Said once, not per frame.
    const std::string text = "frames of the new size are not recorded";
    const size_t first = recorder.console.find(text);
    EXPECT_NE(first, std::string::npos) << recorder.console;
    // If the text was not found at all, `first + 1` wraps to 0 and this search finds nothing
    // either, so the check above is the one that fails.
    EXPECT_EQ(recorder.console.find(text, first + 1), std::string::npos);
}
