/*
 * Turns BGRA frames into VP8 packets and passes them to the WebM writer, with the submitting
 * thread and one encoder thread working in lock step. SubmitFrame fills the single shared image,
 * signals frameReadyEvent and waits; EncoderLoop encodes that image, writes the packets and
 * answers with frameEncodedEvent, so the image needs no lock. The constructor builds the parts in
 * stages and returns early on failure with ready still 0. The destructor undoes the stages that
 * were reached: first the thread, then the codec, the footer and the file.
 */
#include "visualisation/VpxEncoder.h"

#include "runtime/BasicThread.h"
#include "runtime/HomeFile.h"

#include "platform/Event.h"
#include "platform/Thread.h"
#include "varnel/VarnelLog.h"

#include <vpx/vp8cx.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

/// The encoder thread's wait for a frame, in slices.
constexpr u32 kFrameWaitSliceMs = 200;

}  // namespace

void ConvertBgraToI420(const u8* bgra, u32 width, u32 height, u8* yPlane, u32 yStride, u8* uPlane, u32 uStride,
                       u8* vPlane, u32 vStride) {
    // Rounded up, so an odd width keeps a chroma sample for its last column: width 5 gives 3
    // samples.
    const u32 chromaWidth = (width + 1) / 2;
    for (u32 y = 0; y < height; ++y) {
        // Flips the picture: with height 4, output row 0 reads source row 3. The size_t cast keeps
        // the byte offset from wrapping in 32 bits.
        const u8* row = bgra + size_t(height - 1 - y) * width * 4;
        u8* luma = yPlane + size_t(y) * yStride;
        for (u32 x = 0; x < width; ++x) {
            const u32 b = row[4 * x], g = row[4 * x + 1], r = row[4 * x + 2];
            // The weights add up to 100, so white gives 255 * 100 / 100 = 255 and no clamp is
            // needed.
            luma[x] = u8((30 * r + 59 * g + 11 * b) / 100);
        }
        // The chroma that stays is that of the block's last pixel in row order: its lower row,
        // right-hand column (the last row or column that exists at an odd edge).
        if ((y & 1) == 0 && y + 1 < height) continue;
        // Reached on odd rows and on an even row that is the last: height 5 writes chroma rows 0,
        // 1 and 2 from output rows 1, 3 and 4.
        u8* u = uPlane + size_t(y / 2) * uStride;
        u8* v = vPlane + size_t(y / 2) * vStride;
        for (u32 cx = 0; cx < chromaWidth; ++cx) {
            // With width 5 the columns are 1, 3 and 4; the minimum stops the last one from reading
            // past the row.
            const u32 x = std::min(2 * cx + 1, width - 1);
            const i32 b = row[4 * x], g = row[4 * x + 1], r = row[4 * x + 2];
            // 12800 is the chroma midpoint 128 times 100. It also keeps the sum positive: the
            // extremes are 12800 - 50 * 255 = 50 and 12800 + 50 * 255 = 25550, which give 0 and
            // 255. The channels are signed here because the partial sums can go below zero.
            u[cx] = u8((50 * b - 17 * r - 33 * g + 12800) / 100);
            v[cx] = u8((50 * r - 42 * g - 8 * b + 12800) / 100);
        }
    }
}

// The result is the base-2 logarithm of the partition count, as the codec control expects it. A
// size exactly on a limit falls in the higher class: 640 x 480 gives 1, and 1280 x 720 = 921600
// pixels gives 2.
u32 TokenPartitionsFor(i32 width, i32 height) {
    const i64 pixels = i64(width) * height;
    if (pixels < 307200) return 0;
    if (pixels < 786432) return 1;
    if (pixels < 1296000) return 2;
    return 3;
}

// Both ends are computed from the frame number instead of by adding durations, so rounding never
// accumulates and each frame starts where the previous one ended. With a time base of 1/1000 and a
// rate of 30000/1000, frames 1, 2 and 3 start at 0, 33 and 66 and last 33, 33 and 34. Both
// numerators must be non-zero.
void CaptureFrameTime(u32 n, SWebmRational timeBase, SWebmRational frameRate, i64* pts, i64* duration) {
    const i64 start = i64(timeBase.den) * (i64(n) - 1) * frameRate.den / timeBase.num / frameRate.num;
    const i64 end = i64(timeBase.den) * i64(n) * frameRate.den / timeBase.num / frameRate.num;
    *pts = start;
    *duration = end - start;
}

class CVPXEncoder::EncoderThread : public BasicThread {
public:
    explicit EncoderThread(CVPXEncoder* owner) : BasicThread(nullptr, false, ThreadCategoryOther, nullptr), owner(owner) {}
    // Waits here, while the derived object is still whole, because Run uses owner. The loop must
    // have been told to stop before this, or the wait has no end.
    ~EncoderThread() override { Wait(kThreadWaitInfinite); }
    i32 Run() override {
        owner->EncoderLoop();
        return 0;
    }

private:
    CVPXEncoder* owner;
};

CVPXEncoder::CVPXEncoder(i32 width, i32 height, const char* fileName, u8 minQuantizer, u8 qualityLevel,
                         u8 maxQuantizer, u8* simulationStop, u32 threadCount, u32 targetBitrate, u32 rateControlMode,
                         u32 frameRate1000)
    : frameWidth(width),
      frameHeight(height),
      frameRate{i32(frameRate1000), 1000},
      threadCount(threadCount),
      targetBitrate(targetBitrate),
      rateControlMode(rateControlMode),
      simulationStop(simulationStop) {
    if (width < kMinCaptureSide || height < kMinCaptureSide || !fileName || !fileName[0]) return;
    // Every time stamp divides by the frame rate.
    if (frameRate.num <= 0) {
        // The rate is held as an i32, so a frameRate1000 above 2147483647 has become negative and
        // is refused along with 0.
        LogMessage(LogWarning, 0, "WebMEnc: A frame rate of %u / 1000 cannot be recorded.", frameRate1000);
        return;
    }

    // An absolute name is the user's own path; others open below the engine's home directory.
    if (fileName[0] == '/') {
        file = fopen(fileName, "wb");
    } else {
        SHomeDirectory home;
        CurrentHomeDirectory(&home);
        file = OpenHomeFile(&home, fileName, "wb");
    }
    if (!file) {
        LogMessage(LogWarning, 0, "WebMEnc: Unable to create the capture file %s: %s", fileName, strerror(errno));
        return;
    }
    // The writer borrows the stream. On every later return the destructor still runs and closes
    // it, so the early exits below release nothing themselves.
    writer.file = file;
    trackUidHash = 0;
    vpx_codec_iface_t* iface = vpx_codec_vp8_cx();
    LogMessage(LogWarning, 0, "WebMEnc: Using %s", vpx_codec_iface_name(iface));

    const vpx_codec_err_t configResult = vpx_codec_enc_config_default(iface, &config, 0);
    if (configResult != VPX_CODEC_OK) {
        LogMessage(LogWarning, 0, "WebMEnc: Failed to get config: %s\n", vpx_codec_err_to_string(configResult));
        return;
    }
    // Time stamps count in thousandths of a second; the numerator stays at the codec's default of
    // 1.
    config.g_timebase.den = 1000;
    image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, u32(width), u32(height), 1);
    if (!image) {
        LogMessage(LogWarning, 0, "WebMEnc: Unable to allocate input frame buffer.");
        LogMessage(LogWarning, 0, "WebMEnc: Encoding will not be available.");
        return;
    }

    config.rc_target_bitrate = targetBitrate;
    switch (rateControlMode) {
    case 0: config.rc_end_usage = VPX_CBR; break;
    case 1: config.rc_end_usage = VPX_CQ; break;
    case 2: config.rc_end_usage = VPX_VBR; break;
    default: break;
    }
    config.rc_min_quantizer = minQuantizer;
    config.rc_max_quantizer = maxQuantizer;
    config.g_w = u32(width);
    config.g_h = u32(height);
    config.g_threads = std::min(threadCount, kMaxCodecThreads);

    if (vpx_codec_enc_init(&codec, iface, &config, 0) != VPX_CODEC_OK) {
        LogMessage(LogWarning, 0, "WebMEnc: Failed to initialize encoder\n");
        return;
    }
    // Set as soon as the codec exists, because the destructor destroys the codec on this flag
    // alone.
    codecInitialised = true;
    vpx_codec_enc_config_set(&codec, &config);

    // The speed control takes the thread count as it is: recordings have always been made so.
    cpuUsedSent = threadCount;
    tokenPartitionsSent = TokenPartitionsFor(width, height);
    vpx_codec_control(&codec, VP8E_SET_CPUUSED, int(cpuUsedSent));
    vpx_codec_control(&codec, VP8E_SET_TOKEN_PARTITIONS, int(tokenPartitionsSent));
    if (rateControlMode == 1) vpx_codec_control(&codec, VP8E_SET_CQ_LEVEL, u32(qualityLevel));

    WriteWebmHeader(&writer, width, height, frameRate);
    // From here on the destructor writes the footer, even if the events or the thread cannot be
    // made, so the open Segment still gets its final size.
    headerWritten = true;

    frameReadyEvent = platform::Event::Create(nullptr, false, false);
    frameEncodedEvent = platform::Event::Create(nullptr, false, false);
    if (!frameReadyEvent || !frameEncodedEvent) {
        LogMessage(LogWarning, 0, "WebMEnc: Unable to create the encoder's events.");
        return;
    }
    auto thread = std::make_unique<EncoderThread>(this);
    thread->SetName("Video encoder");
    thread->SetPriority(platform::PriorityTimeCritical);
    if (!thread->Create()) {
        LogMessage(LogWarning, 0, "WebMEnc: Unable to start the encoder thread.");
        return;
    }
    encoderThread = std::move(thread);
    // Stored before the thread is let run, so that the 0 EncoderLoop stores when it ends is the
    // later value.
    ready.store(1, std::memory_order_release);
    encoderThread->Resume();
}

CVPXEncoder::~CVPXEncoder() {
    if (encoderThread) {
        LogMessage(LogNormal, 0, "Waiting for the video encoder to finish.");
        // The flag goes first and the signal second: the loop looks at the flag only after a
        // signal, and a signal without the flag would make it encode the old image again.
        stopEncoder.store(1, std::memory_order_release);
        frameReadyEvent->Set();
        // No time limit: a large frame may take longer than any limit to encode, and a thread
        // cut off there would leave the footer on a half-written block.
        encoderThread.reset();
    }
    // The thread is gone by now, so the codec, the writer and trackUidHash can be used here
    // without locking.
    if (codecInitialised && vpx_codec_destroy(&codec) != VPX_CODEC_OK)
        LogMessage(LogWarning, 0, "WebMEnc: Failed to destroy codec\n");
    if (headerWritten) WriteWebmFooter(&writer, trackUidHash);
    // The footer has already freed the list and set it to null; without a header the list was
    // never allocated. Either way this call is harmless.
    free(writer.cueList);
    if (image) vpx_img_free(image);
    if (file) {
        // Read before fclose, after which the stream may not be touched. fclose can fail by itself
        // when it flushes the last buffered bytes.
        const bool failed = ferror(file) != 0;
        if (fclose(file) != 0 || failed)
            LogMessage(LogWarning, 0, "WebMEnc: Writing the capture file failed; the video is incomplete.");
    }
    ready.store(0, std::memory_order_release);
}

// The byte is a plain u8 shared with the simulation, hence the atomic view of it. Without a stop
// byte the answer is false.
bool CVPXEncoder::StopByteSet() const {
    return simulationStop && std::atomic_ref<u8>(*simulationStop).load(std::memory_order_acquire) != 0;
}

bool CVPXEncoder::SubmitFrame(const u8* pixels, i32 width, i32 height) {
    if (!Ready()) return false;
    // The recording's size is fixed: a frame of another size (a resized window) would be read
    // past its planes.
    if (width != frameWidth || height != frameHeight) {
        if (!sizeMismatchReported) {
            LogMessage(LogWarning, 0, "WebMEnc: The window is now %dx%d; the video stays %dx%d and frames of the new size are not recorded.",
                       width, height, frameWidth, frameHeight);
            sizeMismatchReported = true;
        }
        return false;
    }
    ConvertBgraToI420(pixels, u32(width), u32(height), image->planes[VPX_PLANE_Y], u32(image->stride[VPX_PLANE_Y]),
                      image->planes[VPX_PLANE_U], u32(image->stride[VPX_PLANE_U]), image->planes[VPX_PLANE_V],
                      u32(image->stride[VPX_PLANE_V]));
    // Signalled after the conversion is complete; from here until the answer the image belongs to
    // the encoder thread.
    frameReadyEvent->Set();
    // The thread answers every frame it takes, also the one it ends on; the flag covers a thread
    // that ended before it could take this one.
    while (frameEncodedEvent->Wait(kFrameWaitSliceMs) != platform::WaitResult::Signalled)
        if (threadEnded.load(std::memory_order_acquire)) break;
    return true;
}

void CVPXEncoder::EncoderLoop() {
    const SWebmRational timeBase{i32(config.g_timebase.num), i32(config.g_timebase.den)};
    for (;;) {
        // A time-out just starts the next wait. The stop conditions are not checked on that path,
        // so whoever wants the loop to end must also signal this event.
        if (frameReadyEvent->Wait(kFrameWaitSliceMs) != platform::WaitResult::Signalled) continue;
        const bool last = stopEncoder.load(std::memory_order_acquire) || StopByteSet();
        if (last) break;

        // Counted before the time is computed, since CaptureFrameTime numbers frames from 1. A
        // frame that fails to encode still uses up its number, so later frames keep their proper
        // times.
        ++framesIn;
        i64 pts, duration;
        CaptureFrameTime(framesIn, timeBase, frameRate, &pts, &duration);
        if (vpx_codec_encode(&codec, image, pts, u64(duration), 0, VPX_DL_BEST_QUALITY) != VPX_CODEC_OK &&
            !encodeErrorReported) {
            LogMessage(LogWarning, 0, "WebMEnc: Failed to encode a frame: %s", vpx_codec_error(&codec));
            encodeErrorReported = true;
        }
        // A stop that arrives during the encode drops this frame's packets; the frame is still
        // answered below.
        if (!stopEncoder.load(std::memory_order_acquire) && !StopByteSet()) {
            vpx_codec_iter_t iter = nullptr;
            while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec, &iter)) {
                if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
                // Chained over the packets in the order they are written; the destructor passes
                // the final value to the footer as the track UID.
                trackUidHash = MurmurHash2(packet->data.frame.buf, packet->data.frame.sz, trackUidHash);
                // Points into the codec's own buffer, which the next codec call may reuse, so the
                // block is written out before the iteration goes on.
                const SWebmPacket block{packet->data.frame.buf, packet->data.frame.sz, packet->data.frame.pts,
                                        (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0,
                                        (packet->data.frame.flags & VPX_FRAME_IS_INVISIBLE) != 0};
                WriteWebmBlock(&writer, block, timeBase);
            }
        }
        frameEncodedEvent->Set();
    }
    // Not ready from here on: a frame submitted after a stop of the simulation returns at once
    // instead of waiting for a thread that is gone.
    ready.store(0, std::memory_order_release);
    // Set before the last signal: a SubmitFrame that passed its Ready() check just before the end
    // leaves its wait through either the event or this flag.
    threadEnded.store(1, std::memory_order_release);
    frameEncodedEvent->Set();
}
