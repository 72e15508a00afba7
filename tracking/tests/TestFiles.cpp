/*
 * Finds fixtures and their expected figures, manages temporary folders, and reads and writes whole
 * files for the tests. The byte builders assemble records and headers in memory, which a test can
 * alter before a writer puts them on disk. Failed writes throw, whereas the readers return empty
 * contents for a file that cannot be opened.
 */
#include "TestFiles.h"

#include <bzlib.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

std::string DataPath(const std::string& name) { return std::string(TRACKING_TEST_DATA) + "/" + name; }

double Expected(const std::string& key) {
    // The table is read once, at the first call, and shared by later ones.
    static const std::map<std::string, double> table = [] {
        std::map<std::string, double> t;
        std::ifstream in(DataPath("expected.txt"));
        std::string k;
        double v;
        while (in >> k >> v) t[k] = v;
        return t;
    }();
    const auto it = table.find(key);
    // An unknown key throws, so a misspelt one cannot pass as a figure of zero.
    if (it == table.end()) throw std::runtime_error("no expected figure " + key);
    return it->second;
}

ScratchDir::ScratchDir() {
    const char* tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tracking-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so afterwards the pattern is the path of the new
    // folder.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error code overload keeps the destructor from throwing when something cannot be removed.
    std::filesystem::remove_all(m_path, ignored);
}

// The former directory is recorded in the initialiser, before the change, so that the destructor
// can go back to it.
InDir::InDir(const std::filesystem::path& dir) : m_previous(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

InDir::~InDir() {
    std::error_code ignored;
    std::filesystem::current_path(m_previous, ignored);
}

Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// zlib hands through a file that is not compressed as it is, so a result from here does not prove
// that the file was gzip.
Bytes ReadGzip(const std::string& path) {
    Bytes out;
    gzFile g = gzopen(path.c_str(), "rb");
    if (!g) return out;
    u8 buffer[65536];
    int n;
    while ((n = gzread(g, buffer, sizeof buffer)) > 0) out.insert(out.end(), buffer, buffer + n);
    gzclose(g);
    return out;
}

void Append(Bytes& b, const void* data, size_t n) {
    const u8* p = static_cast<const u8*>(data);
    b.insert(b.end(), p, p + n);
}

void AppendU32(Bytes& b, u32 v) { Append(b, &v, 4); }

Bytes MatRecord(u32 type, u32 rows, u32 cols, u32 nameLength, const std::string& nameBytes, const Bytes& data) {
    Bytes b;
    // The fixed zero is the flag for an imaginary part: these records hold real data only.
    for (u32 v : {type, rows, cols, 0u, nameLength}) AppendU32(b, v);
    Append(b, nameBytes.data(), nameBytes.size());
    Append(b, data.data(), data.size());
    return b;
}

Bytes MatMatrixBytes(const std::string& name, u32 type, u32 rows, u32 cols, const void* data) {
    static const u32 kSizes[10] = {8, 4, 4, 2, 2, 1, 0, 0, 0, 0};
    // The tens digit of the type selects the element size: type 50 gives index 5 and one byte,
    // type 0 gives eight.
    const u32 size = kSizes[(type % 100) / 10];  // a text matrix too: by the element type it was stored with
    Bytes payload;
    Append(payload, data, size_t(rows) * cols * size);
    // The name length counts the closing NUL.
    return MatRecord(type, rows, cols, u32(name.size() + 1), name + std::string(1, '\0'), payload);
}

// A fixture that could not be written would otherwise show up as a reader's fault. The writers
// clear errno first, so that a reason left from before is not given as theirs.
[[noreturn]] static void WriteFailed(const std::string& path) {
    throw std::runtime_error("the test could not write " + path + (errno ? std::string(": ") + strerror(errno) : ""));
}

void WriteBytes(const std::string& path, const Bytes& bytes) { WriteBytes(path, bytes.data(), bytes.size()); }

void WriteBytes(const std::string& path, const void* data, size_t n) {
    errno = 0;
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), std::streamsize(n));
    // Closing comes before the check because buffered bytes may fail only when they are flushed.
    out.close();
    if (!out) WriteFailed(path);
}

void WriteText(const std::string& path, const std::string& text) { WriteBytes(path, text.data(), text.size()); }

void WriteGzip(const std::string& path, const Bytes& bytes) {
    errno = 0;
    gzFile gz = gzopen(path.c_str(), "wb");
    if (!gz) WriteFailed(path);
    // gzwrite returns 0 for no bytes as well as on an error, so an empty input skips it and still
    // leaves a valid gzip file.
    const bool written = bytes.empty() || gzwrite(gz, bytes.data(), unsigned(bytes.size())) == int(bytes.size());
    // gzclose stands first in the condition so that it runs even after a failed write.
    if (gzclose(gz) != Z_OK || !written) WriteFailed(path);
}

void WriteBzip2(const std::string& path, const Bytes& bytes) {
    errno = 0;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) WriteFailed(path);
    int err = BZ_OK;
    BZFILE* bz = BZ2_bzWriteOpen(&err, f, 9, 0, 0);
    bool written = err == BZ_OK;
    if (written && !bytes.empty()) {
        BZ2_bzWrite(&err, bz, const_cast<u8*>(bytes.data()), int(bytes.size()));
        written = err == BZ_OK;
    }
    // The compressed stream is finished before the file is closed, since ending it writes the last
    // block. An earlier failure is kept even if this step succeeds.
    if (bz) {
        BZ2_bzWriteClose(&err, bz, 0, nullptr, nullptr);
        written = written && err == BZ_OK;
    }
    if (fclose(f) != 0 || !written) WriteFailed(path);
}

Bytes NiftiHeaderBytes(i16 w, i16 h, i16 d, i16 datatype, i16 bitpix, float voxOffset, const char magic[4]) {
    Bytes b(348, 0);
    const auto put = [&](size_t at, const void* v, size_t n) { memcpy(b.data() + at, v, n); };
    const i32 size = 348;
    put(0, &size, 4);
    // The first entry is the number of dimensions in use; the unused ones are 1.
    const i16 dim[8] = {3, w, h, d, 1, 1, 1, 1};
    put(40, dim, 16);
    put(70, &datatype, 2);
    put(72, &bitpix, 2);
    put(108, &voxOffset, 4);
    const float one = 1.0f;
    // The three ones form the diagonal of the sform rows, which start at bytes 280, 296 and 312.
    put(280, &one, 4);
    put(300, &one, 4);
    put(320, &one, 4);
    // Four bytes are copied, so a literal such as "n+1" brings its closing NUL along.
    put(344, magic, 4);
    return b;
}
