#pragma once
// Shared helpers of the tracking and toolkit tests: the fixture folder written by make_fixtures.py,
// a scratch folder, whole-file reads and writes, and small writers of our own for files that no
// ordinary writer would make.
#include "varnel/VarnelTypes.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

/// A file of the fixture folder.
std::string DataPath(const std::string& name);
/// A figure that make_fixtures.py computed with numpy.
double Expected(const std::string& key);

/// A folder of its own under the temporary directory, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    std::string Path(const std::string& name) const { return m_path + "/" + name; }
    std::string operator/(const std::string& name) const { return Path(name); }
    std::filesystem::path Dir() const { return m_path; }

private:
    std::string m_path;
};

/// Makes a directory the current one for the object's life (for names without a folder).
class InDir {
public:
    explicit InDir(const std::filesystem::path& dir);
    ~InDir();
    InDir(const InDir&) = delete;
    InDir& operator=(const InDir&) = delete;

private:
    std::filesystem::path m_previous;
};

using Bytes = std::vector<u8>;

Bytes ReadBytes(const std::string& path);
std::string ReadText(const std::string& path);
/// The decompressed bytes of a gzip file (empty when it cannot be opened).
Bytes ReadGzip(const std::string& path);
inline bool IsGzip(const Bytes& b) { return b.size() >= 2 && b[0] == 0x1f && b[1] == 0x8b; }

/// A little-endian value read at a byte offset (0 past the end).
template <typename T>
T At(const Bytes& b, size_t offset) {
    T v{};
    if (offset + sizeof(T) <= b.size()) memcpy(&v, b.data() + offset, sizeof(T));
    return v;
}

/// Runs fn in a child process whose files may not grow beyond `bytes` (a stand-in for a full disk
/// that any path can have); the child's exit code, or -1 when it did not exit normally.
template <typename Fn>
int WithFileSizeLimit(rlim_t bytes, Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &lim);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

/// Runs fn in a child process whose address space may grow by at most `bytes` beyond what it has
/// now (so that a reader that allocates what a header claims fails there); the child's exit code,
/// or -1 when it did not exit normally (std::bad_alloc ends it abnormally).
template <typename Fn>
int WithMemoryHeadroom(u64 bytes, Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        u64 pages = 0;
        if (FILE* f = fopen("/proc/self/statm", "r")) {
            if (fscanf(f, "%lu", &pages) != 1) pages = 0;
            fclose(f);
        }
        const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + rlim_t(bytes);
        rlimit lim{limit, limit};
        setrlimit(RLIMIT_AS, &lim);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

void Append(Bytes& b, const void* data, size_t n);
void AppendU32(Bytes& b, u32 v);
/// One MAT v4 record with every header field as given (name bytes as given, no NUL added).
Bytes MatRecord(u32 type, u32 rows, u32 cols, u32 nameLength, const std::string& nameBytes, const Bytes& data);
/// A well-formed record: name with its NUL, data of the code's element size.
Bytes MatMatrixBytes(const std::string& name, u32 type, u32 rows, u32 cols, const void* data);
void WriteBytes(const std::string& path, const Bytes& bytes);
void WriteBytes(const std::string& path, const void* data, size_t n);
void WriteText(const std::string& path, const std::string& text);
void WriteGzip(const std::string& path, const Bytes& bytes);
void WriteBzip2(const std::string& path, const Bytes& bytes);
/// A 348-byte NIfTI-1 header (little-endian) with the given fields and an identity sform.
Bytes NiftiHeaderBytes(i16 w, i16 h, i16 d, i16 datatype, i16 bitpix, float voxOffset, const char magic[4]);
