#pragma once
// What the capture tests share: a scratch folder, synthetic BGRA frames, a frame source
// that needs no OpenGL, the outside programs (ffprobe, ffmpeg) as oracles, and a second,
// independent MurmurHash2.
#include "visualisation/FrameCapture.h"

#include "varnel/VarnelTypes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

/// A fresh folder for a test's files, removed with the object.
struct SScratchDir {
    std::filesystem::path dir;
    explicit SScratchDir(const std::string& name) {
        dir = std::filesystem::path(BRENMOOR_BINARY_DIR) / "test-capture" / (name + "-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~SScratchDir() { std::filesystem::remove_all(dir); }
    SScratchDir(const SScratchDir&) = delete;
    SScratchDir& operator=(const SScratchDir&) = delete;
    std::string operator/(const std::string& name) const { return (dir / name).string(); }
};

struct SBgr {
    u8 b, g, r;
};

/// A width x height BGRA frame stored bottom row first: the top half `top`, the bottom half
/// `bottom`, and a 16 x 16 square of `square` that moves with `frame` (none when frame < 0).
inline std::vector<u8> MakeFrame(u32 width, u32 height, SBgr top, SBgr bottom, int frame = -1,
                                 SBgr square = {255, 255, 255}) {
    std::vector<u8> pixels(size_t(width) * height * 4);
    for (u32 row = 0; row < height; ++row) {
        const u32 y = height - 1 - row;  // picture row from the top
        for (u32 x = 0; x < width; ++x) {
            SBgr c = y < height / 2 ? top : bottom;
            if (frame >= 0) {
                const u32 sx = (u32(frame) * 5) % (width > 16 ? width - 16 : 1);
                const u32 sy = (u32(frame) * 3) % (height > 16 ? height - 16 : 1);
                if (x >= sx && x < sx + 16 && y >= sy && y < sy + 16) c = square;
            }
            u8* p = &pixels[(size_t(row) * width + x) * 4];
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 255;
        }
    }
    return pixels;
}

inline constexpr SBgr kRed{0, 0, 255};
inline constexpr SBgr kBlue{255, 0, 0};
inline constexpr SBgr kGreen{0, 255, 0};

/// A window double: its size can change, and each read-back is a synthetic frame.
class CFakeFrameSource : public ICaptureFrameSource {
public:
    CFakeFrameSource(u32 width, u32 height) : width(width), height(height) {}
    void ClientSize(u32* w, u32* h) override {
        *w = width;
        *h = height;
    }
    bool ReadPixels(u32 w, u32 h, u8* bgra) override {
        ++reads;
        const std::vector<u8> frame = MakeFrame(w, h, top, bottom, moving ? int(reads) : -1);
        std::copy(frame.begin(), frame.end(), bgra);
        return !failReads;
    }
    u32 width, height;
    SBgr top = kRed, bottom = kBlue;
    bool moving = false;
    bool failReads = false;
    u32 reads = 0;
};

/// Runs a shell command; its standard output, and its exit status in `status`.
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int s = pclose(pipe);
    if (status) *status = s;
    return out;
}

/// What ffprobe says of the first video stream: "codec,width,height,frames" (or its messages).
inline std::string ProbeStream(const std::string& path) {
    const std::string out = RunCommand(std::string(FFPROBE) +
                                       " -v error -select_streams v:0 -count_frames -show_entries "
                                       "stream=codec_name,width,height,nb_read_frames -of default=noprint_wrappers=1 '" +
                                       path + "' 2>&1");
    std::string fields[4];
    const char* keys[4] = {"codec_name=", "width=", "height=", "nb_read_frames="};
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        bool known = false;
        for (int i = 0; i < 4; ++i)
            if (line.rfind(keys[i], 0) == 0) {
                fields[i] = line.substr(strlen(keys[i]));
                known = true;
            }
        if (!known && !line.empty()) return out;  // a message of the reader
        start = end + 1;
    }
    return fields[0] + "," + fields[1] + "," + fields[2] + "," + fields[3];
}

/// A picture (the first frame of a video) decoded by ffmpeg: rgb24 rows, top row first.
struct SDecodedImage {
    u32 width = 0, height = 0;
    std::vector<u8> rgb;
    const u8* At(u32 x, u32 y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

inline SDecodedImage DecodeImage(const std::string& path) {
    SDecodedImage image;
    const std::string size = RunCommand(std::string(FFPROBE) +
                                        " -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
                                        path + "'");
    if (sscanf(size.c_str(), "%u,%u", &image.width, &image.height) != 2) return image;
    const std::string raw =
        RunCommand(std::string(FFMPEG) + " -v error -i '" + path + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    image.rgb.assign(raw.begin(), raw.end());
    if (image.rgb.size() != size_t(image.width) * image.height * 3) image.rgb.clear();
    return image;
}

/// Whether a decoded pixel is within `tolerance` of a colour (JPEG is lossy).
inline bool Near(const u8* rgb, SBgr c, int tolerance = 24) {
    return std::abs(rgb[0] - c.r) <= tolerance && std::abs(rgb[1] - c.g) <= tolerance &&
           std::abs(rgb[2] - c.b) <= tolerance;
}

/// MurmurHash2 written again from its description, a byte at a time in 64-bit arithmetic: the
/// oracle of the writer's track UID.
inline u32 ReferenceMurmur2(const std::vector<u8>& bytes, u32 start) {
    const u64 m = 0x5BD1E995, mask = 0xFFFFFFFF;
    u64 h = (start ^ u64(bytes.size())) & mask;
    size_t i = 0;
    for (; i + 4 <= bytes.size(); i += 4) {
        u64 k = u64(bytes[i]) | u64(bytes[i + 1]) << 8 | u64(bytes[i + 2]) << 16 | u64(bytes[i + 3]) << 24;
        k = (k * m) & mask;
        k ^= k >> 24;
        k = (k * m) & mask;
        h = (h * m) & mask;
        h ^= k;
    }
    const size_t tail = bytes.size() - i;
    if (tail == 3) h ^= u64(bytes[i + 2]) << 16;
    if (tail >= 2) h ^= u64(bytes[i + 1]) << 8;
    if (tail >= 1) {
        h ^= bytes[i];
        h = (h * m) & mask;
    }
    h ^= h >> 13;
    h = (h * m) & mask;
    h ^= h >> 15;
    return u32(h);
}

/// The whole file as bytes.
inline std::vector<u8> ReadFileBytes(const std::string& path) {
    std::vector<u8> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    u8 buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    fclose(f);
    return bytes;
}
