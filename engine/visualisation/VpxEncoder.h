#pragma once
// The capture encoder: records the visualisation window as VP8 video in a WebM file. The frame
// capture step makes it at the first captured frame, hands it every captured frame from the
// render thread and deletes it when the window closes; the deletion completes the file. Each
// frame is converted from the window's BGRA read-back to I420, encoded on a thread of the
// encoder's own and written through the WebM writer. The render thread waits until each frame
// has been encoded and written, so the encoder holds at most one frame.
#include "visualisation/WebmWriter.h"

#include "varnel/VarnelTypes.h"

#include <vpx/vpx_encoder.h>

#include <atomic>
#include <cstdio>
#include <memory>

namespace platform {
class Event;
}

/// Frames narrower or lower than this many pixels are not recorded.
inline constexpr i32 kMinCaptureSide = 16;
/// Most codec threads.
inline constexpr u32 kMaxCodecThreads = 32;

/// BGRA pixels (the bottom row first, as OpenGL reads a framebuffer back) into the three I420
/// planes, upright: Y = (30 R + 59 G + 11 B) / 100 for every pixel, and per 2 x 2 block the
/// chroma of the right-hand pixel of its lower row (point-sampled, as recordings have always
/// been), U = (50 B - 17 R - 33 G + 12800) / 100, V = (50 R - 42 G - 8 B + 12800) / 100. Odd sizes
/// take the last pixel of the block that exists. Chroma planes hold (width + 1) / 2 by
/// (height + 1) / 2 samples.
void ConvertBgraToI420(const u8* bgra, u32 width, u32 height, u8* yPlane, u32 yStride, u8* uPlane, u32 uStride,
                       u8* vPlane, u32 vStride);

/// The token-partition control for a frame size: 0 (one partition) below 640 x 480 pixels, 1
/// below 1024 x 768, 2 below 1440 x 900, else 3 (eight).
u32 TokenPartitionsFor(i32 width, i32 height);

/// Time stamp and duration of frame n (1 = the first) in units of `timeBase` seconds at
/// `frameRate` frames per second (both as num / den).
void CaptureFrameTime(u32 n, SWebmRational timeBase, SWebmRational frameRate, i64* pts, i64* duration);

class CVPXEncoder {
public:
    /// Builds the encoder; afterwards Ready() says whether frames can be encoded. `frameRate1000`
    /// is frames per second x 1000; `rateControlMode` 0 constant bit rate, 1 constant quality, 2
    /// variable bit rate; `simulationStop` the simulation's stop byte (may be null).
    CVPXEncoder(i32 width, i32 height, const char* fileName, u8 minQuantizer, u8 qualityLevel, u8 maxQuantizer,
                u8* simulationStop, u32 threadCount, u32 targetBitrate, u32 rateControlMode, u32 frameRate1000);
    CVPXEncoder(const CVPXEncoder&) = delete;
    CVPXEncoder& operator=(const CVPXEncoder&) = delete;
    /// Stops the encoder thread (waiting for a frame it may still be encoding), closes the codec,
    /// completes and closes the file.
    virtual ~CVPXEncoder();

    /// Encodes one frame of width x height BGRA pixels, the bottom row first, and returns when it
    /// has been written. False, without waiting, when the encoder is not ready (never was, or its
    /// thread ended on the simulation's stop) or the frame has another size than the recording.
    bool SubmitFrame(const u8* pixels, i32 width, i32 height);

    /// Frames can be submitted.
    bool Ready() const { return ready.load(std::memory_order_acquire) != 0; }
    i32 FrameWidth() const { return frameWidth; }
    i32 FrameHeight() const { return frameHeight; }
    /// The codec configuration as applied.
    const vpx_codec_enc_cfg_t& Config() const { return config; }
    /// The values sent with the speed and token-partition controls.
    u32 CpuUsedSent() const { return cpuUsedSent; }
    u32 TokenPartitionsSent() const { return tokenPartitionsSent; }

private:
    class EncoderThread;
    void EncoderLoop();
    bool StopByteSet() const;

    FILE* file = nullptr;
    vpx_codec_ctx_t codec{};
    vpx_codec_enc_cfg_t config{};
    vpx_image_t* image = nullptr;
    i32 frameWidth;
    i32 frameHeight;
    SWebmWriter writer{};
    u32 trackUidHash = 0;               ///< running MurmurHash2 of the packets: the track UID
    SWebmRational frameRate{};          ///< frames per second as {fps x 1000, 1000}
    u32 framesIn = 0;                   ///< frames handed to the codec so far
    u32 threadCount;
    u32 targetBitrate;
    u32 rateControlMode;
    u32 cpuUsedSent = 0;
    u32 tokenPartitionsSent = 0;
    bool codecInitialised = false;
    bool headerWritten = false;
    bool sizeMismatchReported = false;
    bool encodeErrorReported = false;
    std::atomic<u8> ready{0};
    std::unique_ptr<platform::Event> frameReadyEvent;
    std::unique_ptr<platform::Event> frameEncodedEvent;
    std::unique_ptr<EncoderThread> encoderThread;
    std::atomic<u8> stopEncoder{0};
    std::atomic<u8> threadEnded{0};     ///< the thread has left its loop; nothing waits on it any more
    u8* simulationStop;
};
