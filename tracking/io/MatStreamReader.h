#pragma once
// The uncompressed MAT v4 reader of region files: records read from a binary stream, each matrix
// converted into a new buffer on request.
#include "io/VolumeGeometry.h"

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

class MatStreamMatrix {
public:
    u32 type = 0;
    u32 rows = 0;
    u32 cols = 0;
    u32 count = 0;
    u32 nameLength = 0;
    std::string name;

    /// Reads one record; `bytesLeft` is what remains of the file after the stream position.
    bool Read(std::istream& in, u64 bytesLeft);
    void* ConvertTo(u32 code);
    void* data();

private:
    std::vector<u8> m_buffer;
};

/// A 16-bit region image and its grid.
struct RegionImage16 {
    VolumeGeometry geometry;
    std::vector<i16> values;
};

class MatStreamReader {
public:
    bool LoadFromFile(const std::string& name);
    void* FindMatrixAs(const std::string& name, u32& rows, u32& cols, u32 code);
    void ReadRegionImage(RegionImage16& image);
    u32 GetMatrixCount() const { return u32(m_matrices.size()); }

private:
    std::vector<std::unique_ptr<MatStreamMatrix>> m_matrices;
    std::map<std::string, u32> m_index;
};
