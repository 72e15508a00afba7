#pragma once
// Where the retina's frames come from: a camera, a video file played in a loop at the retina's
// pace, or the camera capture server. Frames are 8-bit blue-green-red images (a fourth byte per
// pixel from the server); the consumer turns them grey.
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <cstdint>
#include <memory>

class IVideoCapture {
public:
    /// 1 on success. `source` is the camera index or the file name; `frameRate` the file's frame
    /// rate (0 for cameras); `timeStep` the retina's step in seconds.
    virtual int Open(const char* source, unsigned width, unsigned height, float frameRate, float timeStep) = 0;
    /// The current frame, or null when there is none. `*sequence` tells whether it is new: the
    /// caller takes a frame as new only when the number grew past the last one it took.
    virtual const cv::Mat* AcquireFrame(uint64_t* sequence) = 0;
    /// Gives back a frame of AcquireFrame (also a null one).
    virtual void ReleaseFrame(const cv::Mat* frame) = 0;
    virtual void Close() = 0;
    virtual ~IVideoCapture() = default;
};

/// A camera through OpenCV's V4L2 back end.
class CVideoCapture_CV_Native : public IVideoCapture {
public:
    ~CVideoCapture_CV_Native() override;
    int Open(const char* source, unsigned width, unsigned height, float frameRate, float timeStep) override;
    const cv::Mat* AcquireFrame(uint64_t* sequence) override;
    void ReleaseFrame(const cv::Mat*) override {}
    void Close() override;

    std::unique_ptr<cv::VideoCapture> capture;  ///< null when closed or not opened
    int cameraIndex = 0;                        ///< the camera Open asked for

private:
    cv::Mat frame_;
};

/// A video file through OpenCV's FFmpeg back end, a new video frame every `frameInterval` calls,
/// back to the first frame at the end.
class CVideoCapture_CV_FileSource : public IVideoCapture {
public:
    ~CVideoCapture_CV_FileSource() override;
    int Open(const char* source, unsigned width, unsigned height, float frameRate, float timeStep) override;
    const cv::Mat* AcquireFrame(uint64_t* sequence) override;
    void ReleaseFrame(const cv::Mat*) override {}
    void Close() override;

    std::unique_ptr<cv::VideoCapture> capture;
    cv::Mat currentFrame;   ///< the frame last read; empty before the first read
    cv::Mat resizedFrame;   ///< the requested size, when it differs from the file's
    int videoWidth = 0;
    int videoHeight = 0;
    int requestedWidth = 0;
    int requestedHeight = 0;
    uint64_t frameInterval = 0;  ///< calls per new video frame; 0: every call
    float frameRate = 0.0f;
    float timeStep = 0.0f;
    bool needResize = false;
    uint64_t grabCount = 0;

private:
    bool ReadNext();
};

/// Calls per video frame: 1 / step / rate in single precision, truncated (39 at 0.001 s and 25
/// frames per second); 0 for a rate of 0.
uint64_t FileFrameInterval(float timeStep, float frameRate);
