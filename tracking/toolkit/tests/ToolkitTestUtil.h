// Helpers of the toolkit's tests: a scratch directory, whole-file reads and writes, gzip reads.
#pragma once

#include "MatFile.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace tktest {

/// A fresh directory for one test's files, removed again with the object.
struct TempDir {
    std::filesystem::path dir;
    explicit TempDir(const std::string& name) {
        dir = std::filesystem::path(BRENMOOR_BINARY_DIR) / "test-toolkit" / (name + "-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~TempDir() { std::filesystem::remove_all(dir); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return (dir / name).string(); }
};

/// Makes a directory the current one for the object's life (for names without a folder).
struct InDir {
    std::filesystem::path previous;
    explicit InDir(const std::filesystem::path& dir) : previous(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InDir() { std::filesystem::current_path(previous); }
    InDir(const InDir&) = delete;
    InDir& operator=(const InDir&) = delete;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const void* p, size_t n) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(p), std::streamsize(n));
}

inline void WriteText(const std::string& path, const std::string& s) { WriteBytes(path, s.data(), s.size()); }

/// The decompressed bytes of a gzip file.
inline std::vector<uint8_t> ReadGzip(const std::string& path) {
    std::vector<uint8_t> out;
    gzFile g = gzopen(path.c_str(), "rb");
    if (!g)
        return out;
    uint8_t buf[65536];
    int n;
    while ((n = gzread(g, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    gzclose(g);
    return out;
}

inline bool IsGzip(const std::vector<uint8_t>& b) { return b.size() >= 2 && b[0] == 0x1f && b[1] == 0x8b; }

/// A little-endian value read at a byte offset.
template <typename T>
T At(const std::vector<uint8_t>& b, size_t offset) {
    T v{};
    if (offset + sizeof(T) <= b.size())
        memcpy(&v, b.data() + offset, sizeof(T));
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
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

/// A matrix of a loaded MAT file as elements of T: its data (null when absent) and shape.
template <typename T>
struct MatView {
    const T* data = nullptr;
    uint32_t rows = 0, cols = 0;
};

template <typename T>
MatView<T> ReadMat(tractkit::MatReader& r, const std::string& name) {
    const int32_t code = std::is_same_v<T, float>     ? tractkit::MatFloat
                         : std::is_same_v<T, int32_t> ? tractkit::MatInt32
                         : std::is_same_v<T, int16_t> ? tractkit::MatInt16
                                                      : tractkit::MatUint8;
    MatView<T> v;
    v.data = static_cast<const T*>(r.FindMatrixAs(name, v.rows, v.cols, code));
    return v;
}

/// Builds MAT v4 bytes record by record, as an outside writer would.
struct MatBytes {
    std::vector<uint8_t> bytes;
    template <typename T>
    MatBytes& Record(int32_t type, int32_t rows, int32_t cols, const std::string& name, const std::vector<T>& data) {
        const int32_t head[5] = {type, rows, cols, 0, int32_t(name.size() + 1)};
        Raw(head, sizeof head);
        Raw(name.c_str(), name.size() + 1);
        Raw(data.data(), data.size() * sizeof(T));
        return *this;
    }
    MatBytes& Raw(const void* p, size_t n) {
        bytes.insert(bytes.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
        return *this;
    }
};

}  // namespace tktest
