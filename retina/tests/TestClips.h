#pragma once
// Lossless video clips made by ffmpeg for the tests: raw frames of our own, encoded with FFV1, so
// that every decoded pixel is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

/// Writes `count` frames of `width` x `height` (blue-green-red bytes, filled by `paint` for frame
/// k) into a clip at 25 frames per second; the clip's path, or "" when ffmpeg failed.
inline std::string MakeClip(const char* stem, int width, int height, int count,
                            const std::function<void(int k, std::vector<unsigned char>& bgr)>& paint) {
    const std::string path = ::testing::TempDir() + stem + "." + std::to_string(getpid()) + ".mkv";
    const std::string command = "ffmpeg -y -v error -f rawvideo -pix_fmt bgr24 -s " + std::to_string(width) + "x" +
                                std::to_string(height) + " -r 25 -i - -c:v ffv1 -pix_fmt bgr0 '" + path + "'";
    FILE* pipe = popen(command.c_str(), "w");
    if (!pipe) return "";
    std::vector<unsigned char> frame(size_t(width) * size_t(height) * 3);
    for (int k = 0; k < count; ++k) {
        paint(k, frame);
        fwrite(frame.data(), 1, frame.size(), pipe);
    }
    return pclose(pipe) == 0 ? path : "";
}

/// Frame k: grey 60 with a bright square of side height/3 that moves right by width/count a frame.
inline std::string MakeMovingSquareClip(const char* stem, int width, int height, int count) {
    return MakeClip(stem, width, height, count, [=](int k, std::vector<unsigned char>& bgr) {
        std::fill(bgr.begin(), bgr.end(), 60);
        const int side = height / 3, x0 = (k * width / count) % width, y0 = height / 3;
        for (int y = y0; y < y0 + side; ++y)
            for (int x = x0; x < std::min(width, x0 + side); ++x)
                for (int c = 0; c < 3; ++c) bgr[(size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(c)] = 220;
    });
}
