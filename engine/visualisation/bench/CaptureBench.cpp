// Speed of recording the window: the colour conversion (MB/s of BGRA read-back), whole frames
// through the VP8 capture encoder (frames per second, with the capture defaults and the machine's
// processor count as the thread setting) and JPEG frames.
//
//   build/bin/capture_bench
#include "visualisation/JpegWriter.h"
#include "visualisation/VpxEncoder.h"

#include "varnel/VarnelLog.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFrames = 8;

/// Frames like the network view's: a dark background with a few thousand small coloured boxes
/// that drift a pixel per frame and change colour (the voltage colours), and a bright box that
/// crosses the picture. Content 0 is the flat picture of the tests: two colours and a moving square.
std::vector<std::vector<u8>> SceneFrames(u32 width, u32 height, int content) {
    std::mt19937 random(7);
    std::vector<std::vector<u8>> frames(kFrames, std::vector<u8>(size_t(width) * height * 4));
    struct Box {
        u32 x, y;
        u8 colour[3];
    };
    std::vector<Box> boxes(content ? size_t(width) * height / 150 : 0);
    for (Box& b : boxes) b = {u32(random() % width), u32(random() % height), {u8(random()), u8(random()), u8(random())}};
    for (int f = 0; f < kFrames; ++f) {
        std::vector<u8>& frame = frames[size_t(f)];
        for (u32 y = 0; y < height; ++y)
            for (u32 x = 0; x < width; ++x) {
                u8* p = &frame[(size_t(y) * width + x) * 4];
                const u8 shade = content ? u8(20 + 30 * y / height) : (y < height / 2 ? 200 : 40);
                p[0] = shade, p[1] = u8(shade / 2), p[2] = u8(content ? shade / 2 : 255 - shade), p[3] = 255;
            }
        for (Box& b : boxes) {
            if (random() % 10 == 0) b.colour[random() % 3] = u8(random());
            const u32 bx = (b.x + u32(f)) % width;
            for (u32 y = b.y; y < b.y + 3 && y < height; ++y)
                for (u32 x = bx; x < bx + 3 && x < width; ++x) std::copy_n(b.colour, 3, &frame[(size_t(y) * width + x) * 4]);
        }
        for (u32 y = 40; y < 120 && y < height; ++y)
            for (u32 x = u32(f) * 16; x < u32(f) * 16 + 80 && x < width; ++x)
                for (int c = 0; c < 3; ++c) frame[(size_t(y) * width + x) * 4 + c] = 255;
    }
    return frames;
}

std::string ScratchFile(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string("capture-bench-") + name)).string();
}

void ConvertBgraToI420Bench(benchmark::State& state) {
    const u32 w = u32(state.range(0)), h = u32(state.range(1));
    const auto frames = SceneFrames(w, h, 1);
    std::vector<u8> y(size_t(w) * h), u(size_t((w + 1) / 2) * ((h + 1) / 2)), v(u.size());
    int f = 0;
    for (auto _ : state) {
        ConvertBgraToI420(frames[f].data(), w, h, y.data(), w, u.data(), (w + 1) / 2, v.data(), (w + 1) / 2);
        benchmark::DoNotOptimize(y.data());
        f = (f + 1) % kFrames;
    }
    state.SetBytesProcessed(i64(state.iterations()) * w * h * 4);
}

void EncodeFramesBench(benchmark::State& state) {
    const i32 w = i32(state.range(0)), h = i32(state.range(1));
    const auto frames = SceneFrames(u32(w), u32(h), int(state.range(2)));
    const std::string path = ScratchFile("encode.webm");
    const u32 threads = std::thread::hardware_concurrency();
    logThreshold = LogError;  // the encoder's start and end lines would break up the table
    {
        CVPXEncoder encoder(w, h, path.c_str(), 0, 4, 16, nullptr, threads, 196608, 1, 60000);
        if (!encoder.Ready()) {
            state.SkipWithError("the encoder did not start");
            return;
        }
        int f = 0;
        for (auto _ : state) {
            encoder.SubmitFrame(frames[f].data(), w, h);
            f = (f + 1) % kFrames;
        }
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["MB_per_frame"] = double(std::filesystem::file_size(path)) / 1e6 / double(state.iterations());
    std::filesystem::remove(path);
}

void JpegFrameBench(benchmark::State& state) {
    const u32 w = u32(state.range(0)), h = u32(state.range(1));
    const auto frames = SceneFrames(w, h, 1);
    const std::string path = ScratchFile("frame.jpg");
    int f = 0;
    for (auto _ : state) {
        if (!WriteJpegFrame(path.c_str(), frames[f].data(), w, h, 100, nullptr)) state.SkipWithError("write failed");
        f = (f + 1) % kFrames;
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    std::filesystem::remove(path);
}

}  // namespace

BENCHMARK(ConvertBgraToI420Bench)->Args({640, 480})->Args({1280, 900})->Args({1920, 1080})->Args({4096, 2304});
// Arguments: width, height, content (0 flat, 1 network-like).
BENCHMARK(EncodeFramesBench)
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(JpegFrameBench)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
