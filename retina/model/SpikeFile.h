#pragma once
// The retina's spike file: one gzip member whose content is one frame per retina step, each the
// step's 2 x w x h spike flags packed eight to a byte (bit 0 the lowest cell).
#include <cstdint>
#include <string>
#include <vector>

class RetinaSpikeFile {
public:
    enum Mode : uint8_t { None = 0, Playback = 1, Record = 2 };

    RetinaSpikeFile() = default;
    ~RetinaSpikeFile();
    RetinaSpikeFile(const RetinaSpikeFile&) = delete;
    RetinaSpikeFile& operator=(const RetinaSpikeFile&) = delete;

    /// Opens `path` for `mode` for a retina of `cells` = 2 x w x h cells; false (mode None) when
    /// there is no mode, no path, or the file cannot be opened.
    bool Open(const char* path, uint8_t mode, uint32_t cells);
    /// Packs `flags` (one byte per cell) and appends the frame. A write error is reported once.
    void WriteFrame(const uint8_t* flags);
    /// Reads the next frame into `flags`, from the start again after the last frame. Bytes a short
    /// read does not deliver keep the previous frame's flags.
    void ReadFrame(uint8_t* flags);
    /// Completes and closes the file (a recording's gzip member is finished here).
    void Close();

    uint8_t mode() const { return mode_; }
    /// Bytes per frame: floor(cells / 8), that is floor(w x h / 4).
    uint32_t frameBytes() const { return frameBytes_; }

    static void Pack(const uint8_t* flags, uint32_t bytes, uint8_t* packed);
    static void Unpack(const uint8_t* packed, uint32_t bytes, uint8_t* flags);

private:
    void ReportWriteError(const char* what);

    void* file_ = nullptr;  ///< the gzip stream
    uint8_t mode_ = None;
    uint32_t frameBytes_ = 0;
    std::vector<uint8_t> packed_;
    std::string path_;
    bool reported_ = false;
};
