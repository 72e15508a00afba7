#pragma once
// Reading the plain files of the brain data set: sequential reads that remember whether any
// came up short, so that a truncated file fails its load instead of reading as zeros.
#include "varnel/VarnelLog.h"
#include "varnel/VarnelTypes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

struct SFileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, SFileCloser>;

/// Sequential reads of one data file that remember whether any read came up short.
struct SFileReader {
    FILE* file = nullptr;
    const char* path = "";
    u64 remaining = 0;  ///< bytes left in the file
    bool shortRead = false;

    SFileReader(FILE* f, const char* p) : file(f), path(p) {
        if (fseek(f, 0, SEEK_END) == 0) {
            const long size = ftell(f);
            remaining = size > 0 ? u64(size) : 0;
        }
        fseek(f, 0, SEEK_SET);
    }
    bool Bytes(void* out, size_t n) {
        if (shortRead) return false;
        const size_t got = n ? fread(out, 1, n, file) : 0;
        remaining -= std::min<u64>(remaining, got);
        if (got != n) shortRead = true;
        return !shortRead;
    }
    bool BigI32(i32* out) {
        u8 b[4];
        if (!Bytes(b, 4)) return false;
        *out = i32(u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | u32(b[3]));
        return true;
    }
    bool LittleU32(u32* out) {
        u8 b[4];
        if (!Bytes(b, 4)) return false;
        *out = u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
        return true;
    }
    bool LittleF32(f32* out) {
        u32 u;
        if (!LittleU32(&u)) return false;
        memcpy(out, &u, 4);
        return true;
    }
    /// A big-endian length and that many bytes; `keep` bytes at most go to `out` (terminated).
    bool BigString(char* out, size_t keep) {
        i32 length;
        if (!BigI32(&length)) return false;
        if (length < 0 || u64(length) > remaining) {
            shortRead = true;
            return false;
        }
        std::vector<char> text(size_t(length) + 1, 0);
        if (!Bytes(text.data(), size_t(length))) return false;
        const size_t n = std::min(strnlen(text.data(), size_t(length)), keep);
        memcpy(out, text.data(), n);
        out[n] = 0;
        return true;
    }
};

inline void LogTruncated(const char* path) { LogMessage(LogError, 0, "Brain data file %s is truncated or damaged!", path); }

