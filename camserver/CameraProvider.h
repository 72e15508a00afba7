#pragma once
// The cameras the server can capture from: the first V4L2 camera of the machine, or a synthetic
// one for tests and machines without a camera, chosen by the environment variable
// GLIMMERD_CAMERA (the command line keeps its six arguments):
//   unset or "v4l2"     the first V4L2 camera through OpenCV
//   "synthetic"         frames stamped with the capture attempt, paced to the frame rate
//   "synthetic-miss-N"  the same, but every Nth attempt delivers no frame
//   "none"              no camera attached
//   "fail-create"       a camera that cannot be created
#include <cstdint>
#include <memory>

class ICameraProvider {
public:
    virtual ~ICameraProvider() = default;
    /// Number of cameras attached.
    virtual int Count() = 0;
    /// Creates camera 0 in four-byte colour at the resolution code's size and `frameRate`.
    virtual bool Create(uint32_t resolutionCode, float frameRate) = 0;
    virtual void Start() = 0;
    /// Waits at most `timeoutMs` for the camera's next frame; false when none came. The server
    /// waits here without holding the frame mutex, so that its client can take frames meanwhile.
    virtual bool WaitFrame(uint32_t timeoutMs) = 0;
    /// Writes the frame that WaitFrame announced to `destination` (a whole frame, four bytes per
    /// pixel, rows from the top).
    virtual bool ReadFrame(uint8_t* destination) = 0;
    virtual void Stop() = 0;
};

/// The camera GLIMMERD_CAMERA names.
std::unique_ptr<ICameraProvider> MakeCameraProvider();

/// The stamp a synthetic frame carries in its first eight bytes: the attempt that produced it.
uint64_t SyntheticFrameStamp(const uint8_t* frame);
