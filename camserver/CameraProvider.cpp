/*
 * Supplies camera frames as 32-bit BGRA pixels, either generated in memory or captured through
 * OpenCV from a V4L2 device, with an environment variable choosing the source. Create fixes the
 * frame size from a format code, Start sets the clock of the generated source, and each WaitFrame
 * then makes one frame current for ReadFrame to write into the caller's buffer. Generated frames
 * carry their attempt number in their first bytes, which SyntheticFrameStamp reads back.
 */
#include "CameraProvider.h"

#include "camserver/GlimmerdProtocol.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

class CSyntheticCamera : public ICameraProvider {
public:
    CSyntheticCamera(int count, bool createFails, uint64_t missEvery)
        : count_(count), createFails_(createFails), missEvery_(missEvery) {}

    int Count() override { return count_; }

    bool Create(uint32_t code, float frameRate) override {
        if (createFails_) return false;
        width_ = GlimmerdFrameWidth(code);
        height_ = GlimmerdFrameHeight(code);
        // A rate of 30 gives 33,333,333 ns; a rate of zero or below gives a zero period, which
        // turns pacing off.
        period_ = frameRate > 0 ? std::chrono::nanoseconds(int64_t(1e9 / frameRate)) : std::chrono::nanoseconds(0);
        return true;
    }

    void Start() override { next_ = std::chrono::steady_clock::now(); }

    // Frames come at the camera's pace whether or not anybody reads them: a reader that fell
    // behind waits for the next frame time, as with a camera, instead of catching up on a backlog
    // of frames back to back (which left the server taking its mutex again at once, and a client
    // on a slow machine never got it before the watchdog's check).
    bool WaitFrame(uint32_t) override {
        ++attempt_;
        next_ += period_;
        const auto now = std::chrono::steady_clock::now();
        // Skips whole periods, so frame times stay on the grid laid down by Start: with a 10 ms
        // period and next_ 35 ms behind, 3 + 1 periods are added and the frame comes 5 ms from
        // now. The test for a positive period also keeps the division from being by zero.
        if (period_.count() > 0 && next_ < now) next_ += ((now - next_) / period_ + 1) * period_;
        std::this_thread::sleep_until(next_);
        // With missEvery_ at 3, attempts 3, 6 and 9 fail after their full wait; 0 means no misses.
        // A missed attempt still counts, so the stamps skip its number.
        return !(missEvery_ && attempt_ % missEvery_ == 0);
    }

    bool ReadFrame(uint8_t* destination) override {
        const uint8_t level = uint8_t(attempt_ & 0xff);
        for (int y = 0; y < height_; ++y) {
            uint8_t* row = destination + size_t(y) * size_t(width_) * kGlimmerdPixelBytes;
            for (int x = 0; x < width_; ++x) {
                row[4 * x + 0] = level;
                row[4 * x + 1] = uint8_t((x + y) & 0xff);
                row[4 * x + 2] = uint8_t(255 - level);
                row[4 * x + 3] = 0xff;
            }
        }
        // Overwrites the first two pixels, so it must come after the fill.
        std::memcpy(destination, &attempt_, sizeof attempt_);
        return true;
    }

    void Stop() override {}

private:
    int count_;
    bool createFails_;
    uint64_t missEvery_;
    int width_ = 320;
    int height_ = 240;
    std::chrono::nanoseconds period_{0};
    std::chrono::steady_clock::time_point next_;
    uint64_t attempt_ = 0;
};

class CV4l2Camera : public ICameraProvider {
public:
    int Count() override {
        struct stat st;
        return stat("/dev/video0", &st) == 0 ? 1 : 0;
    }

    bool Create(uint32_t code, float frameRate) override {
        width_ = GlimmerdFrameWidth(code);
        height_ = GlimmerdFrameHeight(code);
        if (!capture_.open(0, cv::CAP_V4L2)) return false;
        capture_.set(cv::CAP_PROP_FRAME_WIDTH, width_);
        capture_.set(cv::CAP_PROP_FRAME_HEIGHT, height_);
        capture_.set(cv::CAP_PROP_FPS, frameRate);
        return true;
    }

    void Start() override {}

    // Only grabs; ReadFrame decodes the grabbed frame.
    bool WaitFrame(uint32_t) override { return capture_.grab(); }

    bool ReadFrame(uint8_t* destination) override {
        cv::Mat bgr;
        if (!capture_.retrieve(bgr) || bgr.empty()) return false;
        cv::Mat slot(height_, width_, CV_8UC4, destination);
        cv::Mat sized;
        if (bgr.cols != width_ || bgr.rows != height_)
            cv::resize(bgr, sized, cv::Size(width_, height_), 0, 0, cv::INTER_LINEAR);
        else
            sized = bgr;
        // slot wraps destination and already has the result's size and type, so OpenCV writes in
        // place instead of allocating; the resize above ensures this.
        cv::cvtColor(sized, slot, sized.channels() == 1 ? cv::COLOR_GRAY2BGRA : cv::COLOR_BGR2BGRA);
        return true;
    }

    void Stop() override { capture_.release(); }

private:
    cv::VideoCapture capture_;
    int width_ = 320;
    int height_ = 240;
};

}  // namespace

std::unique_ptr<ICameraProvider> MakeCameraProvider() {
    const char* choice = std::getenv("GLIMMERD_CAMERA");
    const std::string name = choice ? choice : "";
    const std::string miss = "synthetic-miss-";
    if (name == "synthetic") return std::make_unique<CSyntheticCamera>(1, false, 0);
    // "synthetic-miss-5" fails every fifth wait.
    if (name.rfind(miss, 0) == 0)
        return std::make_unique<CSyntheticCamera>(1, false, std::strtoull(name.c_str() + miss.size(), nullptr, 10));
    if (name == "none") return std::make_unique<CSyntheticCamera>(0, false, 0);
    if (name == "fail-create") return std::make_unique<CSyntheticCamera>(1, true, 0);
    return std::make_unique<CV4l2Camera>();
}

uint64_t SyntheticFrameStamp(const uint8_t* frame) {
    uint64_t stamp;
    std::memcpy(&stamp, frame, sizeof stamp);
    return stamp;
}
