/*
 * Reads and writes files either as they stand or through a compressor, behind one set of calls.
 * Reading picks zlib or a binary stream from the file name at Open, and later calls branch on
 * whether m_gz is set; a running byte count feeds the error texts. Writing adds a bzip2 form that
 * runs on top of an ordinary FILE. A failed write sticks in m_failed, which stops later writes and
 * comes out of Close, so a caller may write many pieces and check the result once at the end.
 */
#include "io/GzFile.h"

#include "platform/ErrorText.h"

#include <bzlib.h>

#include <algorithm>
#include <cerrno>

namespace {

// A name that is nothing but ".gz" counts as plain, since something must come before the ending.
bool EndsWithGz(const std::string& name) { return name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0; }

/// zlib's reason for the last failure of a gzip stream, without the file name it puts first.
std::string GzipErrorText(gzFile gz) {
    int code = Z_OK;
    const char* text = gzerror(gz, &code);
    if (code == Z_ERRNO) return platform::ErrorText(errno);
    if (code == Z_OK) return "the data end before it";
    std::string t = text ? text : "";
    // The text has the form "path: reason", so "vol.gz: incorrect data check" gives "incorrect
    // data check". The search runs from the end because the path may hold a colon itself.
    const size_t colon = t.rfind(": ");
    return colon == std::string::npos ? t : t.substr(colon + 2);
}

}  // namespace

GzInputFile::~GzInputFile() { Close(); }

bool GzInputFile::Open(const std::string& name) {
    Close();
    m_error.clear();
    m_delivered = 0;
    // gzopen can fail without setting errno when it runs out of memory; with errno cleared first,
    // a zero afterwards stands for that case.
    errno = 0;
    if (EndsWithGz(name)) {
        m_gz = gzopen(name.c_str(), "rb");
        if (!m_gz) m_error = "cannot open " + name + ": " + platform::ErrorText(errno ? errno : ENOMEM);
        return m_gz != nullptr;
    }
    m_file.clear();
    m_file.open(name, std::ios::binary);
    if (!m_file) m_error = "cannot open " + name + ": " + platform::ErrorText(errno ? errno : ENOENT);
    return true;
}

void GzInputFile::Close() {
    if (m_gz) {
        gzclose(m_gz);
        m_gz = nullptr;
    }
    if (m_file.is_open()) m_file.close();
}

size_t GzInputFile::Read(void* buffer, size_t bytes) {
    if (m_gz) {
        size_t done = 0;
        while (done < bytes) {
            // gzread returns its count as an int, so one call asks for at most 1 GiB; a 3 GiB
            // request takes three calls.
            const unsigned want = unsigned(std::min<size_t>(bytes - done, 1u << 30));
            const int got = gzread(m_gz, static_cast<u8*>(buffer) + done, want);
            if (got < 0) {
                // The reason has to be fetched before Close, which frees the zlib state it comes
                // from.
                m_error = "the gzip data are broken after " + std::to_string(m_delivered + done) + " bytes: " +
                          GzipErrorText(m_gz);
                Close();
                m_delivered += done;
                return done;
            }
            done += size_t(got);
            if (unsigned(got) < want) break;
        }
        m_delivered += done;
        // zlib reads a file without the gzip signature as it stands: worth saying when it ends short.
        if (done < bytes)
            m_error = std::string(ReadsAsStored() ? "the file is not gzip-compressed (it does not start with 1f 8b), and its "
                                                  : "the ") +
                      "data end after " + std::to_string(m_delivered) + " bytes";
        return done;
    }
    // A read that runs into the end leaves the stream failed, so later reads deliver 0 and Seek
    // returns false until the next Open.
    if (!m_file.is_open() || !m_file) return 0;
    m_file.read(static_cast<char*>(buffer), std::streamsize(bytes));
    const size_t done = size_t(m_file.gcount());
    m_delivered += done;
    if (done < bytes) m_error = "the file ends after " + std::to_string(m_delivered) + " bytes";
    return done;
}

bool GzInputFile::Seek(u64 offset) {
    if (m_gz) {
        if (gzseek(m_gz, z_off_t(offset), SEEK_SET) == -1) {
            m_error = "cannot reach byte " + std::to_string(offset) + " of the gzip data: " + GzipErrorText(m_gz);
            Close();
            return false;
        }
        m_delivered = offset;
        return true;
    }
    if (!m_file.is_open() || !m_file) return false;
    m_file.seekg(std::streamoff(offset));
    m_delivered = offset;
    return bool(m_file);
}

i64 GzInputFile::BytesLeft() {
    if (m_gz || !m_file.is_open() || !m_file) return -1;
    const std::streamoff at = m_file.tellg();
    // The length is found by going to the end and back; at position 352 of a 1000-byte file the
    // result is 648.
    m_file.seekg(0, std::ios::end);
    const std::streamoff end = m_file.tellg();
    m_file.seekg(at);
    if (at < 0 || end < at || !m_file) return -1;
    return i64(end - at);
}

bool GzInputFile::IsOpen() const { return m_gz != nullptr || (m_file.is_open() && !m_file.fail()); }

bool GzOutputFile::Open(const std::string& name) { return Open(name, EndsWithGz(name) ? Form::Gzip : Form::Plain); }

bool GzOutputFile::Open(const std::string& name, Form form) {
    Close();
    m_failed = false;
    if (form == Form::Gzip) {
        m_gz = gzopen(name.c_str(), "wb");
        return m_gz != nullptr;
    }
    // A plain file that cannot be created is a failure too: the writes would go nowhere.
    m_file = fopen(name.c_str(), "wb");
    if (!m_file) return false;
    if (form == Form::Bzip2) {
        int err = BZ_OK;
        m_bz = BZ2_bzWriteOpen(&err, m_file, 9, 0, 0);
        if (err != BZ_OK || !m_bz) {
            m_bz = nullptr;
            fclose(m_file);
            m_file = nullptr;
            return false;
        }
    }
    return true;
}

bool GzOutputFile::Write(const void* data, size_t bytes) {
    if (m_failed || !IsOpen()) return false;
    const auto* p = static_cast<const u8*>(data);
    // Pieces that the compressors' int counts can hold.
    while (bytes > 0 && !m_failed) {
        const size_t n = std::min<size_t>(bytes, 1u << 30);
        if (m_gz) {
            m_failed = gzwrite(m_gz, p, unsigned(n)) != int(n);
        } else if (m_bz) {
            int err = BZ_OK;
            BZ2_bzWrite(&err, static_cast<BZFILE*>(m_bz), const_cast<u8*>(p), int(n));
            m_failed = err != BZ_OK;
        } else {
            m_failed = fwrite(p, 1, n, m_file) != n;
        }
        p += n;
        bytes -= n;
    }
    return !m_failed;
}

bool GzOutputFile::Close() {
    bool ok = !m_failed;
    if (m_bz) {
        int err = BZ_OK;
        // The bzip2 stream writes its last block through m_file, so it must end before the fclose
        // below. After a failed write it is abandoned instead of flushed.
        BZ2_bzWriteClose(&err, static_cast<BZFILE*>(m_bz), m_failed ? 1 : 0, nullptr, nullptr);
        ok = ok && err == BZ_OK;
        m_bz = nullptr;
    }
    if (m_gz) {
        ok = gzclose(m_gz) == Z_OK && ok;
        m_gz = nullptr;
    }
    if (m_file) {
        ok = fclose(m_file) == 0 && ok;
        m_file = nullptr;
    }
    // The failure is reported once: a second Close finds nothing open and returns true.
    m_failed = false;
    return ok;
}
