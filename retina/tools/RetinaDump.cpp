// retinadump: runs the retina pipeline on a video file or a synthetic pattern and writes the OFF
// and ON ganglion signal maps of chosen steps as PFM files.
#include "Pfm.h"
#include "pipeline/ContrastGainControl.h"
#include "pipeline/OPL.h"
#include "pipeline/Retina.h"
#include "platform/ProgramUsage.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>

namespace {

const char* const kUsage =
    "usage: retinadump (--input VIDEO | --pattern uniform|step|bar|noise) [--size WxH] [--step SECONDS]\n"
    "                  [--steps N] [--write all|N,N,...] [--out DIRECTORY]\n"
    "Writes DIRECTORY/off_NNNNN.pfm and on_NNNNN.pfm for each written step (steps count from 1).\n";

// Once ParseOptions succeeds, exactly one of input and pattern is non-empty. The set write holds
// step numbers counted from 1, so a number given twice is kept once.
struct SOptions {
    std::string input;
    std::string pattern;
    int width = 320;
    int height = 240;
    float step = 0.01f;
    int steps = 10;
    bool writeAll = false;
    std::set<int> write;
    std::string out = ".";
};

// Accepts text only if all of it is a decimal number from low to 1000000000, and leaves *value
// alone otherwise. The upper limit keeps the cast to int exact.
bool ParseInt(const char* text, int low, int* value) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would reject
    // a good number.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < low || v > 1000000000) return false;
    *value = int(v);
    return true;
}

// Reads the arguments as pairs of option and value. A repeated option replaces the earlier value,
// except --write, whose numbers add up. On false, *error is set and *o may be partly filled.
bool ParseOptions(int argc, char** argv, SOptions* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) {
            *error = "missing value after " + name;
            return false;
        }
        const char* value = argv[++i];
        if (name == "--input") {
            o->input = value;
        } else if (name == "--pattern") {
            o->pattern = value;
            if (o->pattern != "uniform" && o->pattern != "step" && o->pattern != "bar" && o->pattern != "noise") {
                *error = "unknown pattern " + o->pattern;
                return false;
            }
        } else if (name == "--size") {
            int w = 0, h = 0;
            char tail = 0;
            // The extra %c catches trailing text: "320x240" converts two items and passes,
            // "320x240p" converts three and is refused.
            if (std::sscanf(value, "%dx%d%c", &w, &h, &tail) != 2 || w < 1 || h < 1 || w > 8192 || h > 8192) {
                *error = std::string("bad size ") + value;
                return false;
            }
            o->width = w;
            o->height = h;
        } else if (name == "--step") {
            char* end = nullptr;
            o->step = std::strtof(value, &end);
            // Written as !(step > 0) so that NaN, which fails every comparison, is refused too.
            if (end == value || *end || !(o->step > 0.0f) || o->step > 10.0f) {
                *error = std::string("bad step ") + value;
                return false;
            }
        } else if (name == "--steps") {
            if (!ParseInt(value, 1, &o->steps)) {
                *error = std::string("bad step count ") + value;
                return false;
            }
        } else if (name == "--write") {
            if (std::strcmp(value, "all") == 0) {
                o->writeAll = true;
                continue;
            }
            std::string list = value;
            size_t start = 0;
            // For "3,7" the first pass reads "3" and moves start to 2; the second finds no comma,
            // reads "7" and moves start to 4, past the size of 3. The <= lets an empty last item,
            // as in "3,", reach ParseInt and be refused.
            while (start <= list.size()) {
                const size_t comma = std::min(list.find(',', start), list.size());
                int n = 0;
                if (!ParseInt(list.substr(start, comma - start).c_str(), 1, &n)) {
                    *error = std::string("bad step list ") + value;
                    return false;
                }
                o->write.insert(n);
                start = comma + 1;
            }
        } else if (name == "--out") {
            o->out = value;
        } else {
            *error = "unknown option " + name;
            return false;
        }
    }
    // Equal emptiness means that both or neither were given.
    if (o->input.empty() == o->pattern.empty()) {
        *error = "give either --input or --pattern";
        return false;
    }
    return true;
}

// A synthetic frame of step `n` (from 1).
void PatternFrame(const SOptions& o, int n, std::mt19937& random, CImg<float>* frame) {
    if (o.pattern == "uniform") {
        frame->fill(127.5f);
    } else if (o.pattern == "step") {
        // Steps 1 to 10 show the middle grey and step 11 is the first at full level.
        frame->fill(n <= 10 ? 127.5f : 255.0f);
    } else if (o.pattern == "bar") {
        frame->fill(0.0f);
        // The left edge moves two pixels a step and wraps: at width 320, step 159 starts at column
        // 318 and step 160 at column 0. The bar is clipped at the right edge, so step 159 shows
        // two columns of it. The limit on the step count keeps n * 2 within int.
        const int x0 = (n * 2) % o.width;
        for (int y = 0; y < o.height; ++y)
            for (int x = x0; x < std::min(o.width, x0 + 8); ++x) (*frame)(x, y) = 255.0f;
    } else {
        // Noise needs no test of its own because ParseOptions admits only four pattern names.
        std::uniform_real_distribution<float> level(0.0f, 255.0f);
        // The generator is passed by reference, so its state moves on and the next step draws new
        // values.
        for (float& v : *frame) v = level(random);
    }
}

// A video frame as the capture does it: grey, resized (bilinear) to the retina, in float.
void VideoFrame(const cv::Mat& bgr, int width, int height, CImg<float>* frame) {
    cv::Mat grey, sized, asFloat;
    if (bgr.channels() == 1)
        grey = bgr;
    else
        cv::cvtColor(bgr, grey, bgr.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
    // The size is compared with the retina's because the copy below reads exactly width by height
    // values.
    if (grey.cols != width || grey.rows != height)
        cv::resize(grey, sized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    else
        sized = grey;
    sized.convertTo(asFloat, CV_32F);
    // Copied row by row, so the copy does not depend on the Mat's rows lying without gaps in
    // memory.
    for (int y = 0; y < height; ++y) std::memcpy(frame->data(0, y), asFloat.ptr<float>(y), sizeof(float) * size_t(width));
}

}  // namespace

int main(int argc, char** argv) {
    const int exitCode = platform::CheckProgramOptions(argc, argv, kUsage,
                                                       {{"--input", 1}, {"--pattern", 1}, {"--size", 1}, {"--step", 1},
                                                        {"--steps", 1}, {"--write", 1}, {"--out", 1}});
    // A negative result means carry on; anything else is already the program's exit code.
    if (exitCode >= 0) return exitCode;
    SOptions o;
    std::string error;
    if (argc < 2 || !ParseOptions(argc, argv, &o, &error)) {
        // The message is empty when no argument was given, and then the usage text alone is
        // printed.
        if (!error.empty()) std::fprintf(stderr, "retinadump: %s\n", error.c_str());
        std::fputs(kUsage, stderr);
        return 2;
    }
    cv::VideoCapture video;
    if (!o.input.empty() && !video.open(o.input, cv::CAP_FFMPEG)) {
        std::fprintf(stderr, "retinadump: cannot open the video %s\n", o.input.c_str());
        return 1;
    }

    Retina retina(o.step);
    retina.opl = new LinearOPL();
    retina.opl->fatherRetina = &retina;
    retina.contrastGainControl = new ContrastGainControl();
    retina.contrastGainControl->fatherRetina = &retina;
    retina.adjustSizes(o.width, o.height);
    retina.allocateValues(false);

    CImg<float> frame(o.width, o.height, 1, 1, 0.0f);
    // The fixed seed makes repeated runs of the same build see the same noise.
    std::mt19937 random(12345);
    int done = 0;
    for (int n = 1; n <= o.steps; ++n) {
        if (!o.input.empty()) {
            cv::Mat bgr;
            // The end of the video ends the run early without an error; done keeps the number of
            // the last step that ran.
            if (!video.read(bgr) || bgr.empty()) break;
            VideoFrame(bgr, o.width, o.height, &frame);
        } else {
            PatternFrame(o, n, random, &frame);
        }
        retina.feedInput(frame);
        retina.tempStep();
        done = n;
        // Only the writing is skipped. With --write 7, steps 1 to 6 still pass through the retina
        // before step 7 is saved.
        if (!o.writeAll && !o.write.count(n)) continue;
        char name[64];
        for (int channel = 0; channel < 2; ++channel) {
            // %05d pads to at least five digits, so step 100000 gets six. Even a ten-digit step
            // number leaves the name well within 64 bytes.
            std::snprintf(name, sizeof name, "/%s_%05d.pfm", channel == 0 ? "off" : "on", n);
            // Layer 0 is saved as off and layer 1 as on. A map that cannot be written, for
            // instance because the output directory does not exist, ends the run at once.
            if (!WritePfm(o.out + name, retina.ganglionLayers[size_t(channel)]->poolFilter.read(), &error)) {
                std::fprintf(stderr, "retinadump: %s\n", error.c_str());
                return 1;
            }
        }
    }
    std::printf("retinadump: %d steps of %dx%d\n", done, o.width, o.height);
    // The step count is at least 1, so only a video whose first read fails gets here.
    if (done == 0) {
        std::fprintf(stderr, "retinadump: the input gave no frame\n");
        return 1;
    }
    return 0;
}
