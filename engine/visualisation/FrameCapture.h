#pragma once
// Recording of the visualisation window: a numbered JPEG sequence or one WebM video per opening of
// the window. Recording is on while `Capturing` is set (the engine word `recordingFlag`, which the
// capture gate at the end of each simulation step reads too). The window keeps one capture
// (CWindowCapture) for its whole life; the render loop runs the capture step once per frame.
//
// The render loop's part, per frame: after everything is drawn into the back buffer and BEFORE
// the buffers are swapped (after a swap the back buffer's contents are undefined), call
// RunCaptureStep with a frame source that reads the back buffer (CGlFrameSource); then swap.
// The step sets the frame-done event, so the gate lets the next simulation step run.
#include "NeuroDraw/SimulationView.h"
#include "varnel/VarnelTypes.h"

#include <optional>
#include <string>

class CVPXEncoder;
class IVarnelEvent;

/// The capture settings of a window, filled by the front end from its switches (see
/// ApplyCaptureSwitches) or its configuration pages before the window opens.
struct SCaptureSettings {
    std::string capPath;                               ///< folder of the JPEG files ("-cappath"); "" = the program's folder
    std::string captureFile = "./TalloCapture.webm";   ///< the video file ("-capfile")
    u64 capNthFrame = 2;                               ///< capture every N-th step ("-capnthframe"); 0 counts as 1
    u32 capBitrate = 196608;                           ///< kbit/s ("-capbitrate"; 524288 with "-uhd4k")
    u32 capFrameRate = 60000;                          ///< frames per second x 1000
    u32 capBitMode = 1;                                ///< 0 constant bit rate, 1 constant quality, 2 variable bit rate ("-capbitmode" 1-3)
    u8 capMinQ = 0;                                    ///< smallest quantizer ("-capminq" with "-capmaxq")
    u8 capQLevel = 4;                                  ///< constant-quality level ("-capqlevel")
    u8 capMaxQ = 16;                                   ///< largest quantizer
    u8 jpegQuality = 100;                              ///< JPEG quality
    u8 captureAsWebm = 1;                              ///< video rather than JPEG files (cleared by "-jpeg"; never set when hosted)
};

/// The capture switches as the front end read them: a value for each switch that was given.
struct SCaptureSwitches {
    std::optional<std::string> capfile;
    std::optional<u32> capbitrate;
    std::optional<u64> capnthframe;
    std::optional<u32> capbitmode;
    std::optional<u32> capminq;
    std::optional<u32> capmaxq;
    std::optional<u32> capqlevel;
    std::optional<std::string> cappath;
    bool jpeg = false;          ///< "-jpeg"
    bool uhd4k = false;         ///< "-uhd4k": the larger default bit rate
    bool startcapture = false;  ///< "-startcapture"
};

/// Applies the switches to `settings`: "-uhd4k" raises the default bit rate to 524288; a
/// "-capbitrate" other than 0 is kept within 32 .. 262144; "-capnthframe" 0 is taken as 1;
/// "-capbitmode" 1, 2, 3 select modes 0, 1, 2 (other values keep the default); "-capminq" (at
/// most 63) sets the smallest quantizer to the smaller and the largest to the larger of its value
/// and "-capmaxq"'s (at most 63, 0 when not given), and "-capmaxq" alone is not applied;
/// "-capqlevel" at most 63; "-jpeg" selects the JPEG sequence (and logs so). "-startcapture"
/// sets `recordingFlag`.
void ApplyCaptureSwitches(const SCaptureSwitches& switches, SCaptureSettings* settings);

/// Where the capture step gets its pixels: the window's client size and a read-back of the frame
/// being drawn.
class ICaptureFrameSource {
public:
    virtual ~ICaptureFrameSource() = default;
    /// The window's client size now.
    virtual void ClientSize(u32* width, u32* height) = 0;
    /// Reads width x height pixels into `bgra` (width x height x 4 bytes): blue, green, red,
    /// alpha per pixel, the bottom row first. False when the read-back failed.
    virtual bool ReadPixels(u32 width, u32 height, u8* bgra) = 0;
};

/// The capture record of a visualisation window.
struct SCaptureState {
    u8* pixels;            ///< width x height 32-bit pixels, the last read-back (16-byte aligned)
    CVPXEncoder* encoder;  ///< the video encoder (WebM format only); none until the first captured frame
    u32 width;             ///< size of `pixels`
    u32 height;
    u8 useWebm;            ///< set: WebM video; clear: JPEG sequence
    u32 frameNumber;       ///< number of the next frame file; starts at 0
    u8 encoderCreated;     ///< the encoder has been made (or its making was tried)
};

/// Allocates a capture record with a zero-filled pixel buffer of width x height x 4 bytes.
SCaptureState* CreateJpegCapture(bool useWebm, u32 width, u32 height);
/// Frees the record; in WebM format deletes the encoder, which completes the video file. Null is
/// ignored.
void ReleaseJpegCapture(SCaptureState* state);

/// Captures one frame: the next file "frame<N>.jpg" of the capture folder, or the next frame of
/// the video. The frame number advances also in WebM format and after a failure.
bool SaveFrameJpeg(CSimulationView simulation, const SCaptureSettings& settings, SCaptureState* state,
                   ICaptureFrameSource* source);
/// The read-back and the format's work for one frame of width x height pixels.
bool GrabFrame(CSimulationView simulation, const SCaptureSettings& settings, SCaptureState* state, u32 width,
               u32 height, const std::string& path, ICaptureFrameSource* source);

/// The recording of one window: its settings, its capture record while it is open and the step
/// of the last frame it captured.
class CWindowCapture {
public:
    /// A capture with the window's settings; nothing is open yet.
    explicit CWindowCapture(const SCaptureSettings& settings) : settings(settings) {}
    ~CWindowCapture() { Close(); }
    CWindowCapture(const CWindowCapture&) = delete;
    CWindowCapture& operator=(const CWindowCapture&) = delete;

    /// The window's side of opening: makes the capture record for the client size (format from
    /// settings.captureAsWebm) and publishes the frame-done event to the capture gate.
    void Open(u32 width, u32 height);
    /// The window's side of closing, after its render thread has ended: withdraws the frame-done
    /// event from the gate (which then no longer waits), releases the record (completing a video)
    /// and forgets the last captured step. Nothing when none is open.
    void Close();
    /// The capture step of one rendered frame (does nothing while `recordingFlag` is clear): under
    /// the block's state lock, captures the frame when the step counter is above 0, a multiple of
    /// capNthFrame and not the last captured step; a failed capture switches recording off with
    /// "Error during frame capture process. Stopping capture."; then sets the frame-done event.
    void Step(CSimulationView simulation, ICaptureFrameSource* source);

    /// The capture record (null while none is open).
    SCaptureState* State() const { return state; }
    /// Step counter of the last captured frame; all ones when none was.
    u64 LastCapturedStep() const { return lastCapturedStep; }

    SCaptureSettings settings;  ///< what the window records with

private:
    SCaptureState* state = nullptr;
    u64 lastCapturedStep = ~u64(0);
};

/// The frame-done event (automatic reset). It lives as long as the process, so that a gate
/// waiting on it while a window closes never waits on a freed event.
IVarnelEvent* CaptureFrameDoneEvent();
