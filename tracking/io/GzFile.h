#pragma once
// Files read or written plain or through a compressor, chosen by the caller (or by the file name).
#include "varnel/VarnelTypes.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <string>

/// An input read through zlib when the name ends in ".gz", else through a binary file stream.
class GzInputFile {
public:
    GzInputFile() = default;
    ~GzInputFile();
    GzInputFile(const GzInputFile&) = delete;
    GzInputFile& operator=(const GzInputFile&) = delete;

    bool Open(const std::string& name);
    void Close();
    /// Reads up to `bytes`; returns the number delivered (a short count means the input ended or failed).
    size_t Read(void* buffer, size_t bytes);
    bool Seek(u64 offset);
    bool IsOpen() const;
    /// Bytes between the read position and the end of a plain file; -1 for a gzip stream, whose
    /// length is known only once it has been read.
    i64 BytesLeft();
    /// Why the last open or read failed or ended short ("cannot open NAME: reason", "the gzip data
    /// are broken: reason", "the file ends after N bytes"); empty when nothing failed.
    const std::string& GetErrorText() const { return m_error; }
    /// True when a name ending in ".gz" holds data without the gzip signature, which zlib reads as
    /// they stand.
    bool ReadsAsStored() const { return m_gz && gzdirect(m_gz); }

private:
    gzFile m_gz = nullptr;
    std::ifstream m_file;
    std::string m_error;
    u64 m_delivered = 0;  ///< bytes read since the open (or the last seek)
};

/// An output written as a plain binary file, through a gzip stream or through a bzip2 stream. It
/// remembers a failed write: a failed file takes no further writes, and Close reports it, so a full
/// disk is not mistaken for a complete file.
class GzOutputFile {
public:
    enum class Form { Plain, Gzip, Bzip2 };

    GzOutputFile() = default;
    ~GzOutputFile() { Close(); }
    GzOutputFile(const GzOutputFile&) = delete;
    GzOutputFile& operator=(const GzOutputFile&) = delete;

    /// Gzip when the name ends in ".gz", else plain. False when the file cannot be created.
    bool Open(const std::string& name);
    bool Open(const std::string& name, Form form);
    /// False when the bytes did not all reach the stream.
    bool Write(const void* data, size_t bytes);
    /// Closes whichever stream is open; false when a write or the close failed.
    bool Close();
    bool IsOpen() const { return m_file != nullptr || m_gz != nullptr; }
    /// Marks an open file failed, as a failed write would.
    void Fail() { m_failed = IsOpen(); }
    bool Failed() const { return m_failed; }

private:
    FILE* m_file = nullptr;
    gzFile m_gz = nullptr;
    void* m_bz = nullptr;  ///< the BZFILE over m_file
    bool m_failed = false;
};
