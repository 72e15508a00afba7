// Small checked text and binary output and number parsing shared by the toolkit's file writers.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

#include <zlib.h>

namespace tractkit {

/// A file written through a buffer; remembers whether any write failed, and Close says whether
/// everything reached the file.
class CheckedFile {
public:
    CheckedFile() = default;
    ~CheckedFile() {
        if (f)
            fclose(f);
    }
    CheckedFile(const CheckedFile&) = delete;
    CheckedFile& operator=(const CheckedFile&) = delete;

    bool Open(const std::string& name) {
        f = fopen(name.c_str(), "wb");
        return f != nullptr;
    }
    void Write(const void* p, size_t n) {
        if (f && !failed && n > 0 && fwrite(p, 1, n, f) != n)
            failed = true;
    }
    void Text(const std::string& s) { Write(s.data(), s.size()); }
    /// The value as printf's %g writes it (6 significant digits), then one space.
    void Float(float v) {
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::general, 6);
        *r.ptr = ' ';
        Write(buf, size_t(r.ptr - buf) + 1);
    }
    /// A signed decimal integer, then `after`.
    void Int(int64_t v, char after) {
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf - 1, v);
        *r.ptr = after;
        Write(buf, size_t(r.ptr - buf) + 1);
    }
    void Char(char c) { Write(&c, 1); }
    /// Closes the file; false when it was not open, a write failed or the close failed.
    bool Close() {
        if (!f)
            return false;
        const bool ok = fclose(f) == 0 && !failed;
        f = nullptr;
        return ok;
    }

private:
    FILE* f = nullptr;
    bool failed = false;
};

/// Writes all bytes through a gzip stream (in pieces that its int counts can hold); false when a
/// piece did not go through.
inline bool GzWriteAll(gzFile g, const void* data, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (bytes > 0) {
        const unsigned chunk = unsigned(bytes < (1u << 30) ? bytes : (1u << 30));
        if (gzwrite(g, p, chunk) != int(chunk))
            return false;
        p += chunk;
        bytes -= chunk;
    }
    return true;
}

/// Skips white space; true when a number of type T starts at p and was parsed (p moves past it).
/// Like a stream's extraction: an optional sign, then the number; stops at anything else, and a
/// float that is not finite or out of range stops it too.
template <typename T>
bool ParseNext(const char*& p, const char* end, T& value) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f'))
        ++p;
    const char* q = p;
    if (q < end && *q == '+')
        ++q;
    if (q < end && *q == '-' && q != p)
        return false;
    T v{};
    const auto r = std::from_chars(q, end, v);
    if (r.ec != std::errc())
        return false;
    if constexpr (std::is_floating_point_v<T>) {
        if (!(v - v == 0))
            return false;
        // from_chars reads "inf" and "nan", which a stream does not.
        const char c = *q == '-' ? q[1] : *q;
        if (!((c >= '0' && c <= '9') || c == '.'))
            return false;
    }
    value = v;
    p = r.ptr;
    return true;
}

}  // namespace tractkit
