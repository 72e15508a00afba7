/*
 * Writes matrices one after another through a single sink: a gzip stream, a bzip2 stream laid over
 * a stdio file, or the file alone. The constructor picks the sink from the path's ending, Write
 * sends header, name and data through Put, and Close finishes the stream. One flag, m_ok, joins
 * them: after a first failure Put writes nothing more, so a caller may check only the result of
 * Close.
 */
#include "FibWriter.h"

#include <bzlib.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

struct FibWriter::Sink {
    FILE* file = nullptr;
    gzFile gz = nullptr;
    BZFILE* bz = nullptr;
};

namespace {

bool EndsWith(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

u32 ElementSize(u32 code) {
    switch (code) {
        case 0: return 8;
        case 10: case 20: return 4;
        case 30: case 40: return 2;
        default: return 1;
    }
}

}  // namespace

FibWriter::FibWriter(const std::string& path) : m_sink(std::make_unique<Sink>()) {
    if (path.size() > 3 && EndsWith(path, ".gz")) {
        m_sink->gz = gzopen(path.c_str(), "wb6");
        return;
    }
    m_sink->file = fopen(path.c_str(), "wb");
    if (m_sink->file && path.size() > 4 && EndsWith(path, ".bin")) {
        int err = BZ_OK;
        m_sink->bz = BZ2_bzWriteOpen(&err, m_sink->file, 9, 0, 0);
        // The file stays open here, so IsOpen still answers true; the failure shows in Write and
        // Close.
        if (err != BZ_OK) m_sink->bz = nullptr, m_ok = false;
    }
}

FibWriter::~FibWriter() { Close(); }

bool FibWriter::IsOpen() const { return m_sink->gz || m_sink->file; }

bool FibWriter::Put(const void* data, size_t bytes) {
    if (!m_ok || bytes == 0) return m_ok;
    const char* p = static_cast<const char*>(data);
    while (bytes > 0 && m_ok) {
        // The compressors take the count as an int, so larger data go out in pieces of at most 1
        // GiB.
        const size_t n = bytes > (1u << 30) ? (1u << 30) : bytes;
        if (m_sink->gz) {
            m_ok = gzwrite(m_sink->gz, p, unsigned(n)) == int(n);
        } else if (m_sink->bz) {
            int err = BZ_OK;
            BZ2_bzWrite(&err, m_sink->bz, const_cast<char*>(p), int(n));
            m_ok = err == BZ_OK;
        } else if (m_sink->file) {
            m_ok = fwrite(p, 1, n, m_sink->file) == n;
        } else {
            m_ok = false;
        }
        p += n;
        bytes -= n;
    }
    return m_ok;
}

bool FibWriter::Write(const std::string& name, u32 code, u32 rows, u32 cols, const void* data) {
    // The name's length counts its closing zero byte, which is written too: "fa0" gives 3.
    const u32 header[5] = {code, rows, cols, 0, u32(name.size() + 1)};
    Put(header, sizeof header);
    Put(name.c_str(), name.size() + 1);
    return Put(data, size_t(rows) * cols * ElementSize(code));
}

bool FibWriter::Close() {
    // The bzip2 stream must end before its file is closed, since ending it still writes to that
    // file. Handles are set to null, so the destructor's second call does nothing.
    if (m_sink->bz) {
        int err = BZ_OK;
        BZ2_bzWriteClose(&err, m_sink->bz, 0, nullptr, nullptr);
        m_ok = m_ok && err == BZ_OK;
        m_sink->bz = nullptr;
    }
    if (m_sink->gz) {
        m_ok = gzclose(m_sink->gz) == Z_OK && m_ok;
        m_sink->gz = nullptr;
    }
    if (m_sink->file) {
        m_ok = fclose(m_sink->file) == 0 && m_ok;
        m_sink->file = nullptr;
    }
    return m_ok;
}
