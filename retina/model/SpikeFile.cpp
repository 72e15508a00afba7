/*
 * Stores spike flags as gzip-compressed frames through zlib, one bit per cell, and plays them back
 * in a loop. Open fixes the mode and the frame size; after that WriteFrame packs and appends, or
 * ReadFrame reads and unpacks, and each does nothing in another mode or without a file. Opening
 * again closes the previous file first. Write trouble is reported once per opened file.
 */
#include "SpikeFile.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <zlib.h>

RetinaSpikeFile::~RetinaSpikeFile() { Close(); }

bool RetinaSpikeFile::Open(const char* path, uint8_t mode, uint32_t cells) {
    Close();
    mode_ = None;
    if (mode != Playback && mode != Record) return false;
    if (!path || !*path) return false;
    // Level 9, Huffman coding only: sparse spike frames compress well and quickly that way.
    gzFile f = gzopen(path, mode == Record ? "wb9h" : "rb");
    if (!f) return false;
    file_ = f;
    mode_ = mode;
    path_ = path;
    frameBytes_ = cells / 8;
    packed_.assign(frameBytes_, 0);
    reported_ = false;
    return true;
}

// The lowest bit holds the first flag: 1, 0, 1, 0, 0, 0, 0, 0 packs to 5. Any non-zero flag counts
// as a spike.
void RetinaSpikeFile::Pack(const uint8_t* flags, uint32_t bytes, uint8_t* packed) {
    for (uint32_t i = 0; i < bytes; ++i) {
        uint8_t b = 0;
        for (int k = 0; k < 8; ++k) b |= uint8_t((flags[8 * i + k] != 0) << k);
        packed[i] = b;
    }
}

void RetinaSpikeFile::Unpack(const uint8_t* packed, uint32_t bytes, uint8_t* flags) {
    for (uint32_t i = 0; i < bytes; ++i)
        for (int k = 0; k < 8; ++k) flags[8 * i + k] = uint8_t((packed[i] >> k) & 1);
}

void RetinaSpikeFile::ReportWriteError(const char* what) {
    if (reported_) return;
    reported_ = true;
    int code = 0;
    const char* text = file_ ? gzerror(static_cast<gzFile>(file_), &code) : "";
    // For Z_ERRNO the cause lies in errno, not in zlib's own text.
    if (code == Z_ERRNO) text = std::strerror(errno);
    std::cerr << "Retina spike file " << path_ << ": " << what << " failed (" << text
              << "); the recording is incomplete." << std::endl;
}

void RetinaSpikeFile::WriteFrame(const uint8_t* flags) {
    if (mode_ != Record || !file_ || frameBytes_ == 0) return;
    Pack(flags, frameBytes_, packed_.data());
    if (gzwrite(static_cast<gzFile>(file_), packed_.data(), frameBytes_) != int(frameBytes_)) ReportWriteError("writing");
}

void RetinaSpikeFile::ReadFrame(uint8_t* flags) {
    if (mode_ != Playback || !file_ || frameBytes_ == 0) return;
    gzFile f = static_cast<gzFile>(file_);
    if (gzeof(f)) gzrewind(f);
    int got = gzread(f, packed_.data(), frameBytes_);
    if (got == 0) {
        // The end was reached by the previous read: start again at once.
        gzrewind(f);
        got = gzread(f, packed_.data(), frameBytes_);
    }
    // On an error or an empty file the caller's flags stay as they were; a short read replaces
    // only the flags of the bytes it got.
    if (got <= 0) return;
    Unpack(packed_.data(), uint32_t(got), flags);
}

void RetinaSpikeFile::Close() {
    if (!file_) return;
    // zlib may still hold buffered data, so a full disk can show up only here.
    const int rc = gzclose(static_cast<gzFile>(file_));
    file_ = nullptr;
    if (rc != Z_OK && mode_ == Record) {
        const std::string saved = path_;
        if (!reported_) {
            reported_ = true;
            std::cerr << "Retina spike file " << saved << ": closing failed; the recording is incomplete." << std::endl;
        }
    }
}
