// brenmoor-stimulus-video: writes the visual stimuli that the visual project plays into its retina
// as lossless video clips (FFV1 in Matroska): a drifting grating followed by a moving bar, or
// either alone, or a uniform grey field of the same mean luminance as a control.
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const kUsage =
    "usage: brenmoor-stimulus-video OUTPUT.mkv [--pattern grating-and-bar|grating|bar|grey] [--seconds S]\n"
    "                               [--fps N] [--size WxH]\n"
    "Writes a lossless clip (FFV1) of S seconds (default 4) at N frames per second (default 100),\n"
    "320 x 240 by default. grating-and-bar: a square-wave grating drifting to the right (12.5 Hz) for\n"
    "the first half, then a bright bar crossing a grey field every 0.8 s; grey: the mean grey alone.\n";

constexpr double kPi = 3.14159265358979323846;
/// Mean luminance of every pattern, and the grating's and bar's deviation from it.
constexpr double kMeanLevel = 128.0;
constexpr double kGratingAmplitude = 96.0;
constexpr double kBarLevel = 240.0;

struct SOptions {
    std::string output;
    std::string pattern = "grating-and-bar";
    double seconds = 4.0;
    int fps = 100;
    int width = 320;
    int height = 240;
};

bool ParseNumber(const char* text, double low, double high, double* value) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno || end == text || *end || !(v >= low && v <= high)) return false;
    *value = v;
    return true;
}

bool ParseOptions(int argc, char** argv, SOptions* o, std::string* error, bool* help) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "-h" || name == "--help") {
            *help = true;
            return true;
        }
        if (name.empty() || name[0] != '-') {
            if (!o->output.empty()) {
                *error = "more than one output file";
                return false;
            }
            o->output = name;
            continue;
        }
        if (name != "--pattern" && name != "--seconds" && name != "--fps" && name != "--size") {
            *error = "unknown option " + name;
            return false;
        }
        if (i + 1 >= argc) {
            *error = "missing value after " + name;
            return false;
        }
        const char* value = argv[++i];
        double number = 0;
        if (name == "--pattern") {
            o->pattern = value;
            if (o->pattern != "grating-and-bar" && o->pattern != "grating" && o->pattern != "bar" && o->pattern != "grey") {
                *error = "unknown pattern " + o->pattern;
                return false;
            }
        } else if (name == "--seconds") {
            if (!ParseNumber(value, 0.01, 3600, &number)) {
                *error = "--seconds takes a duration of 0.01 to 3600 seconds";
                return false;
            }
            o->seconds = number;
        } else if (name == "--fps") {
            if (!ParseNumber(value, 1, 1000, &number) || number != std::floor(number)) {
                *error = "--fps takes a whole number of 1 to 1000 frames per second";
                return false;
            }
            o->fps = int(number);
        } else if (name == "--size") {
            int w = 0, h = 0;
            char tail = 0;
            if (std::sscanf(value, "%dx%d%c", &w, &h, &tail) != 2 || w < 16 || h < 16 || w > 4096 || h > 4096) {
                *error = "--size takes WxH, each 16 to 4096";
                return false;
            }
            o->width = w;
            o->height = h;
        }
    }
    if (o->output.empty()) {
        *error = "no output file";
        return false;
    }
    return true;
}

uchar Level(double v) { return uchar(std::clamp(std::lround(v), 0L, 255L)); }

/// The grating at time t: vertical bars a twentieth of the width wide that drift to the right by
/// one period (a bright and a dark bar) every 80 ms. The retina's cells follow luminance changes
/// rather than steady levels, so a grating that changes each pixel at 12.5 Hz drives about twice
/// as many ganglion spikes as a grey field.
void PaintGrating(cv::Mat& frame, double t) {
    const double period = std::max(4.0, frame.cols / 10.0);
    const double drift = period / 0.08;  // pixels per second
    for (int x = 0; x < frame.cols; ++x) {
        const double phase = 2.0 * kPi * (x - drift * t) / period;
        const uchar level = Level(kMeanLevel + (std::sin(phase) >= 0 ? kGratingAmplitude : -kGratingAmplitude));
        for (int y = 0; y < frame.rows; ++y) frame.at<cv::Vec3b>(y, x) = cv::Vec3b(level, level, level);
    }
}

/// The moving bar: a bright vertical bar a twentieth of the width wide crosses the grey field from
/// left to right in 0.8 s, again and again.
void PaintBar(cv::Mat& frame, double t) {
    frame.setTo(cv::Scalar(kMeanLevel, kMeanLevel, kMeanLevel));
    const int width = std::max(2, frame.cols / 20);
    const double travel = frame.cols + width;
    const int left = int(std::fmod(t / 0.8, 1.0) * travel) - width;
    const int x0 = std::max(0, left), x1 = std::min(frame.cols, left + width);
    if (x1 > x0) frame.colRange(x0, x1).setTo(cv::Scalar(kBarLevel, kBarLevel, kBarLevel));
}

}  // namespace

int main(int argc, char** argv) {
    SOptions o;
    std::string error;
    bool help = false;
    const bool parsed = argc >= 2 && ParseOptions(argc, argv, &o, &error, &help);
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!parsed) {
        if (!error.empty()) std::fprintf(stderr, "brenmoor-stimulus-video: %s\n", error.c_str());
        std::fputs(kUsage, stderr);
        return 2;
    }
    const int frames = std::max(1, int(std::lround(o.seconds * o.fps)));
    cv::VideoWriter writer;
    if (!writer.open(o.output, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), double(o.fps),
                     cv::Size(o.width, o.height), true)) {
        std::fprintf(stderr, "brenmoor-stimulus-video: cannot write %s\n", o.output.c_str());
        return 1;
    }
    cv::Mat frame(o.height, o.width, CV_8UC3);
    for (int k = 0; k < frames; ++k) {
        const double t = double(k) / o.fps;
        if (o.pattern == "grey") {
            frame.setTo(cv::Scalar(kMeanLevel, kMeanLevel, kMeanLevel));
        } else if (o.pattern == "grating") {
            PaintGrating(frame, t);
        } else if (o.pattern == "bar") {
            PaintBar(frame, t);
        } else if (k < frames / 2) {
            PaintGrating(frame, t);
        } else {
            PaintBar(frame, t - o.seconds / 2);
        }
        writer.write(frame);
    }
    writer.release();
    std::printf("Wrote %d frames of %dx%d at %d frames per second (%s) to %s\n", frames, o.width, o.height, o.fps,
                o.pattern.c_str(), o.output.c_str());
    return 0;
}
