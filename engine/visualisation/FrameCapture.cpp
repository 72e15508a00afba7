/*
 * Turns drawn frames of a visualisation window into JPEG files or a video. CWindowCapture::Step
 * decides whether the present simulation step is due; SaveFrameJpeg then names the frame and asks
 * for its size, and GrabFrame reads the pixels and hands them to the encoder or the JPEG writer.
 * The shared recordingFlag switches the work on, and a failed capture clears it. Open must come
 * before a frame can be captured, and Close releases the record and with it the encoder.
 */
#include "visualisation/FrameCapture.h"

#include "NeuroDraw/SimulationView.h"
#include "visualisation/JpegWriter.h"
#include "visualisation/VpxEncoder.h"

#include "compute/EngineWords.h"
#include "runtime/OutOfMemory.h"
#include "SimulationBlock.h"

#include "platform/Module.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr u32 kMaxQuantizer = 63;
constexpr u32 kMinBitrate = 32;
constexpr u32 kMaxBitrate = 262144;
constexpr u32 kUhd4kBitrate = 524288;

}  // namespace

// The order matters for the bit rate: -uhd4k is applied first, so a non-zero -capbitrate replaces
// it. A given rate of 10 becomes 32, and a given 524288 becomes 262144.
void ApplyCaptureSwitches(const SCaptureSwitches& s, SCaptureSettings* settings) {
    if (s.uhd4k) settings->capBitrate = kUhd4kBitrate;
    if (s.capfile) settings->captureFile = *s.capfile;
    if (s.capbitrate && *s.capbitrate != 0) settings->capBitrate = std::clamp(*s.capbitrate, kMinBitrate, kMaxBitrate);
    // The step counter is divided by it: 0 would end the process at the first captured frame.
    if (s.capnthframe) settings->capNthFrame = *s.capnthframe ? *s.capnthframe : 1;
    if (s.capbitmode && *s.capbitmode >= 1 && *s.capbitmode <= 3) settings->capBitMode = *s.capbitmode - 1;
    if (s.capminq) {
        // The two limits are sorted, not taken in the order given: 20 with 10 gives 10 to 20. A
        // missing -capmaxq counts as 0, so 40 alone gives 0 to 40.
        const u32 a = std::min(*s.capminq, kMaxQuantizer);
        const u32 b = std::min(s.capmaxq.value_or(0), kMaxQuantizer);
        settings->capMinQ = u8(std::min(a, b));
        settings->capMaxQ = u8(std::max(a, b));
    }
    if (s.capqlevel) settings->capQLevel = u8(std::min(*s.capqlevel, kMaxQuantizer));
    if (s.cappath) settings->capPath = *s.cappath;
    if (s.jpeg) {
        settings->captureAsWebm = 0;
        LogMessage(LogNormal, 0, "Frame capture output set to JPEG image sequence");
    }
    if (s.startcapture) recordingFlag.store(1, std::memory_order_relaxed);
}

SCaptureState* CreateJpegCapture(bool useWebm, u32 width, u32 height) {
    SCaptureState* state = static_cast<SCaptureState*>(AlignedZeroed(sizeof(SCaptureState)));
    // Widening to size_t first keeps the product from wrapping at 32 bits for a very large window.
    state->pixels = static_cast<u8*>(AlignedZeroed(size_t(width) * height * 4));
    state->width = width;
    state->height = height;
    state->useWebm = useWebm ? 1 : 0;
    state->frameNumber = 0;
    state->encoder = nullptr;
    state->encoderCreated = 0;
    return state;
}

void ReleaseJpegCapture(SCaptureState* state) {
    if (!state) return;
    free(state->pixels);
    if (state->useWebm) delete state->encoder;
    free(state);
}

bool GrabFrame(CSimulationView simulation, const SCaptureSettings& settings, SCaptureState* state, u32 width,
               u32 height, const std::string& path, ICaptureFrameSource* source) {
    if (width != state->width || height != state->height) {
        free(state->pixels);
        state->pixels = static_cast<u8*>(AlignedZeroed(size_t(width) * height * 4));
        state->width = width;
        state->height = height;
    }
    if (!source->ReadPixels(width, height, state->pixels)) {
        LogMessage(LogWarning, 0, "The frame could not be read back from the window.");
        return false;
    }

    if (state->useWebm) {
        // The encoder is made with the size of the first captured frame, so a window that never
        // records makes none.
        if (!state->encoderCreated) {
            // Made once even when it does not become ready, so that a failed encoder is not tried again.
            state->encoder = new CVPXEncoder(i32(width), i32(height), settings.captureFile.c_str(), settings.capMinQ,
                                             settings.capQLevel, settings.capMaxQ, simulation.StopFlag(),
                                             simulation.WorkerCount(),
                                             settings.capBitrate, settings.capBitMode, settings.capFrameRate);
            state->encoderCreated = 1;
        }
        // Frames for an encoder that is not ready are dropped and still count as success, so
        // recording is not switched off.
        if (state->encoder->Ready()) state->encoder->SubmitFrame(state->pixels, i32(width), i32(height));
        return true;
    }

    std::string error;
    if (!WriteJpegFrame(path.c_str(), state->pixels, width, height, settings.jpegQuality, &error)) {
        LogMessage(LogWarning, 0, "%s", error.c_str());
        return false;
    }
    return true;
}

bool SaveFrameJpeg(CSimulationView simulation, const SCaptureSettings& settings, SCaptureState* state,
                   ICaptureFrameSource* source) {
    std::string folder = settings.capPath.empty() ? platform::ExecutableDir() : settings.capPath;
    // The folder "out" and frame 7 give "out/frame7.jpg"; the path is built for video too, where
    // GrabFrame does not use it.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    const std::string path = folder + "frame" + std::to_string(state->frameNumber) + ".jpg";
    u32 width = 0, height = 0;
    source->ClientSize(&width, &height);
    const bool result = GrabFrame(simulation, settings, state, width, height, path, source);
    state->frameNumber += 1;
    return result;
}

void CWindowCapture::Step(CSimulationView simulation, ICaptureFrameSource* source) {
    if (!recordingFlag.load(std::memory_order_relaxed)) return;
    const auto lock = simulation.LockState();
    // With capNthFrame at 2, steps 2, 4 and 6 are captured; a step that is drawn again is not.
    const u64 step = simulation.Step();
    // capNthFrame divides the step counter; 0 from any setter counts as every step.
    const u64 nth = settings.capNthFrame ? settings.capNthFrame : 1;
    // A step is captured at most once; a counter that went back (a new simulation in the same
    // window) is captured again rather than skipped until it passes the old run's last step.
    if (state && step != 0 && step % nth == 0 && step != lastCapturedStep) {
        if (!SaveFrameJpeg(simulation, settings, state, source)) {
            recordingFlag.store(0, std::memory_order_relaxed);
            LogMessage(LogWarning, 0, "Error during frame capture process. Stopping capture.");
        }
        lastCapturedStep = step;
    }
    // Set for steps that were not captured as well, or the gate would wait for a frame that is not
    // coming.
    CaptureFrameDoneEvent()->Set();
}

IVarnelEvent* CaptureFrameDoneEvent() {
    static CVarnelEvent* event = new CVarnelEvent(nullptr, 0, 0);
    return event;
}

void CWindowCapture::Open(u32 width, u32 height) {
    Close();
    state = CreateJpegCapture(settings.captureAsWebm != 0, width, height);
    frameDoneEvent.store(CaptureFrameDoneEvent(), std::memory_order_release);
}

void CWindowCapture::Close() {
    // Reset ahead of the null test, so it happens even when nothing is open; all ones stands for
    // no step captured.
    lastCapturedStep = ~u64(0);
    if (!state) return;
    frameDoneEvent.store(nullptr, std::memory_order_release);
    ReleaseJpegCapture(state);
    state = nullptr;
}
