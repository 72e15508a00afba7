// Speed of recording the window: the colour conversion (MB/s of BGRA read-back), whole frames
// through the VP8 capture encoder (frames per second, with the capture defaults and the machine's
// processor count as the thread setting) and JPEG frames.
//
//   build/bin/capture_bench
#include "visualisation/JpegWriter.h"
#include "visualisation/VpxEncoder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFrames = 8;

/// Frames of a textured scene that scrolls a few pixels per frame, with a moving bright square:
/// detail and motion in every block, as a running network view has, rather than flat colour.
std::vector<std::vector<u8>> SceneFrames(u32 width, u32 height) {
    std::mt19937 random(7);
    const u32 tw = width + 64;
    std::vector<u8> texture(size_t(tw) * height * 4);
    for (size_t i = 0; i < texture.size(); ++i) texture[i] = u8((i / 4 % tw) / 3 + (random() & 63));
    std::vector<std::vector<u8>> frames(kFrames, std::vector<u8>(size_t(width) * height * 4));
    for (int f = 0; f < kFrames; ++f) {
        for (u32 y = 0; y < height; ++y)
            std::copy_n(&texture[(size_t(y) * tw + u32(f) * 4) * 4], size_t(width) * 4, &frames[f][size_t(y) * width * 4]);
        for (u32 y = 40; y < 120 && y < height; ++y)
            for (u32 x = u32(f) * 16; x < u32(f) * 16 + 80 && x < width; ++x)
                for (int c = 0; c < 3; ++c) frames[f][(size_t(y) * width + x) * 4 + c] = 255;
    }
    return frames;
}

std::string ScratchFile(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string("capture-bench-") + name)).string();
}

void ConvertBgraToI420Bench(benchmark::State& state) {
    const u32 w = u32(state.range(0)), h = u32(state.range(1));
    const auto frames = SceneFrames(w, h);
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
    const auto frames = SceneFrames(u32(w), u32(h));
    const std::string path = ScratchFile("encode.webm");
    const u32 threads = std::thread::hardware_concurrency();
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
    const auto frames = SceneFrames(w, h);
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
BENCHMARK(EncodeFramesBench)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(JpegFrameBench)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
