#pragma once
// What the camera capture server and its client share: the command line, the layout of the
// shared section and the rules both sides check before they touch a frame slot.
#include <atomic>
#include <cstddef>
#include <cstdint>

/// Size of the shared section.
inline constexpr uint64_t kGlimmerdSectionSize = 8388608;
/// Offset of frame slot 0 in the section.
inline constexpr uint64_t kGlimmerdFrameOffset = 1024;
/// Distance between the two slots: room for one 640 x 480 frame of four bytes per pixel.
inline constexpr uint32_t kGlimmerdSlotSize = 1228800;
/// The server checks its client's heartbeat every this many capture attempts.
inline constexpr uint64_t kGlimmerdWatchdogAttempts = 750;
/// Longest wait for one camera frame.
inline constexpr uint32_t kGlimmerdFrameTimeoutMs = 2000;
/// Bytes per pixel of a frame: blue, green, red and a fourth byte.
inline constexpr int kGlimmerdPixelBytes = 4;
/// The program name the client puts first on the server's command line.
inline constexpr const char* kGlimmerdProgramName = "Glimmerd.exe";
/// Arguments of the server's command line, its name included.
inline constexpr int kGlimmerdArgumentCount = 6;

/// Base names of the shared objects (the client makes them unique per process).
inline constexpr const char* kGlimmerdSectionName = "Global\\TallowinEyeCaptureBuf";
inline constexpr const char* kGlimmerdMutexName = "Global\\TallowinEyeCaptureMutex";
inline constexpr const char* kGlimmerdTerminateEventName = "Global\\TalloEyeCaptureTermEvent";
inline constexpr const char* kGlimmerdStartEventName = "Global\\TalloEyeCaptureStartEvent";
inline constexpr const char* kGlimmerdStopEventName = "Global\\TalloEyeCaptureStopEvent";

/// The first 1024 bytes of the section, little-endian.
struct GlimmerdSharedHeader {
    uint32_t reserved0;        ///< 0, not used
    uint32_t slotIndex;        ///< the slot the server fills next (0 or 1); the client reads it
    uint64_t heartbeat;        ///< +1 at every frame the client releases
    uint32_t stopRequest;      ///< non-zero: the server stops
    uint32_t slotSize;         ///< distance between the slots
    uint64_t sequence[2];      ///< capture attempt that produced each slot's frame; 0 = none yet
    uint32_t serverRunning;    ///< 1 once the server's camera runs
    uint32_t serverFrameArea;  ///< the server's own use
    uint64_t clientFrameArea;  ///< the client's own use
    uint8_t reserved[968];
};
static_assert(offsetof(GlimmerdSharedHeader, slotIndex) == 4);
static_assert(offsetof(GlimmerdSharedHeader, heartbeat) == 8);
static_assert(offsetof(GlimmerdSharedHeader, stopRequest) == 16);
static_assert(offsetof(GlimmerdSharedHeader, slotSize) == 20);
static_assert(offsetof(GlimmerdSharedHeader, sequence) == 24);
static_assert(offsetof(GlimmerdSharedHeader, serverRunning) == 40);
static_assert(offsetof(GlimmerdSharedHeader, serverFrameArea) == 44);
static_assert(offsetof(GlimmerdSharedHeader, clientFrameArea) == 48);
static_assert(sizeof(GlimmerdSharedHeader) == kGlimmerdFrameOffset);

/// Frame size of a resolution code: 0 is 320 x 240, 1 is 640 x 480.
inline int GlimmerdFrameWidth(uint32_t code) { return code == 1 ? 640 : 320; }
inline int GlimmerdFrameHeight(uint32_t code) { return code == 1 ? 480 : 240; }

/// Whether a slot size written by the peer is the agreed one and both slots fit in the section.
inline bool GlimmerdSlotsFit(uint32_t slotSize, uint64_t sectionSize) {
    return slotSize == kGlimmerdSlotSize && kGlimmerdFrameOffset + 2 * uint64_t(slotSize) <= sectionSize;
}

/// The words one side writes and the other reads without the mutex.
inline uint32_t GlimmerdLoad(const uint32_t& word) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_acquire);
}
inline void GlimmerdStore(uint32_t& word, uint32_t value) {
    std::atomic_ref<uint32_t>(word).store(value, std::memory_order_release);
}
