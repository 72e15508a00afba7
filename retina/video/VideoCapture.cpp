/*
 * Delivers frames from a live camera or from a video file through the same Open, AcquireFrame and
 * Close calls. The camera reads a new frame at each call, while the file source repeats its
 * current frame to match the caller's time step and starts again at the end. Returned pointers
 * refer to members that later calls overwrite.
 */
#include "VideoCapture.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>

CVideoCapture_CV_Native::~CVideoCapture_CV_Native() { Close(); }

int CVideoCapture_CV_Native::Open(const char* source, unsigned width, unsigned height, float frameRate, float) {
    // Text that does not start with a number gives 0, the first camera, as a null source does.
    cameraIndex = source ? int(std::strtol(source, nullptr, 10)) : 0;
    auto camera = std::make_unique<cv::VideoCapture>();
    if (camera->open(cameraIndex, cv::CAP_V4L2)) {
        if (width) camera->set(cv::CAP_PROP_FRAME_WIDTH, width);
        if (height) camera->set(cv::CAP_PROP_FRAME_HEIGHT, height);
        if (frameRate != 0.0f) camera->set(cv::CAP_PROP_FPS, frameRate);
        capture = std::move(camera);
    }
    // A missing camera is not an error here: the frames just never come.
    return 1;
}

const cv::Mat* CVideoCapture_CV_Native::AcquireFrame(uint64_t* sequence) {
    // Advances the caller's own number, even when no frame follows.
    ++*sequence;
    if (!capture || !capture->read(frame_) || frame_.empty()) return nullptr;
    return &frame_;
}

void CVideoCapture_CV_Native::Close() { capture.reset(); }

// Calls per video frame, rounded down: a step of 0.01 s at 25 frames per second gives 4, at 30 it
// gives 3. Zero means a new frame at every call.
uint64_t FileFrameInterval(float timeStep, float frameRate) {
    if (frameRate == 0.0f) return 0;
    const float calls = 1.0f / timeStep / frameRate;
    return std::isfinite(calls) && calls >= 1.0f ? uint64_t(calls) : 0;
}

CVideoCapture_CV_FileSource::~CVideoCapture_CV_FileSource() { Close(); }

int CVideoCapture_CV_FileSource::Open(const char* source, unsigned width, unsigned height, float rate, float step) {
    requestedWidth = int(width);
    requestedHeight = int(height);
    frameRate = rate;
    timeStep = step;
    auto file = std::make_unique<cv::VideoCapture>();
    if (!source || !file->open(source, cv::CAP_FFMPEG)) return 0;
    capture = std::move(file);
    videoWidth = int(capture->get(cv::CAP_PROP_FRAME_WIDTH));
    videoHeight = int(capture->get(cv::CAP_PROP_FRAME_HEIGHT));
    frameInterval = FileFrameInterval(timeStep, frameRate);
    needResize = requestedWidth != videoWidth || requestedHeight != videoHeight;
    if (needResize) resizedFrame.create(requestedHeight, requestedWidth, CV_8UC3);
    return 1;
}

bool CVideoCapture_CV_FileSource::ReadNext() {
    cv::Mat next;
    if (!capture->read(next) || next.empty()) {
        // A failed read is taken as the end of the file, so playback rewinds and tries once more.
        capture->set(cv::CAP_PROP_POS_FRAMES, 0);
        if (!capture->read(next) || next.empty()) return false;  // an empty file has no frame at all
    }
    currentFrame = next;
    if (needResize) cv::resize(currentFrame, resizedFrame, resizedFrame.size(), 0, 0, cv::INTER_LINEAR);
    return true;
}

const cv::Mat* CVideoCapture_CV_FileSource::AcquireFrame(uint64_t* sequence) {
    *sequence = ++grabCount;
    if (!capture) return nullptr;
    // With an interval of 4, calls 1, 4, 8 and 12 read; the others return the same picture again.
    if (currentFrame.empty() || frameInterval == 0 || grabCount % frameInterval == 0) {
        // If reading fails later on, the last good frame is still returned.
        if (!ReadNext() && currentFrame.empty()) return nullptr;
    }
    return needResize ? &resizedFrame : &currentFrame;
}

void CVideoCapture_CV_FileSource::Close() { capture.reset(); }
