// Small checked text and binary output and number parsing shared by the toolkit's file writers.
#pragma once

#include "io/GzFile.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <type_traits>

namespace tractkit {

/// A plain file written through a buffer, with the text forms the toolkit's files use; Close says
/// whether everything reached the file.
class CheckedFile {
public:
    bool Open(const std::string& name) { return m_out.Open(name, GzOutputFile::Form::Plain); }
    /// A failed write is remembered; later writes are dropped.
    void Write(const void* p, size_t n) { m_out.Write(p, n); }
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
    bool Close() { return m_out.IsOpen() && m_out.Close(); }

private:
    GzOutputFile m_out;
};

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
