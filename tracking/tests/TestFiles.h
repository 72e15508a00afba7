#pragma once
// Shared helpers of the tracking tests: the fixture folder written by make_fixtures.py, a scratch
// folder, and small writers of our own for files that no ordinary writer would make.
#include "varnel/VarnelTypes.h"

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

private:
    std::string m_path;
};

using Bytes = std::vector<u8>;

void Append(Bytes& b, const void* data, size_t n);
void AppendU32(Bytes& b, u32 v);
/// One MAT v4 record with every header field as given (name bytes as given, no NUL added).
Bytes MatRecord(u32 type, u32 rows, u32 cols, u32 nameLength, const std::string& nameBytes, const Bytes& data);
/// A well-formed record: name with its NUL, data of the code's element size.
Bytes MatMatrixBytes(const std::string& name, u32 type, u32 rows, u32 cols, const void* data);
void WriteBytes(const std::string& path, const Bytes& bytes);
void WriteGzip(const std::string& path, const Bytes& bytes);
void WriteBzip2(const std::string& path, const Bytes& bytes);
/// A 348-byte NIfTI-1 header (little-endian) with the given fields and an identity sform.
Bytes NiftiHeaderBytes(i16 w, i16 h, i16 d, i16 datatype, i16 bitpix, float voxOffset, const char magic[4]);
