#pragma once
// The uncompressed MAT v4 reader of region files: records read from a binary stream, each matrix
// converted into a new buffer on request; and its writing side, matrices that refer to the caller's
// data, written in the order they were added.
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
    bool skip = false;  ///< a text matrix of characters, read over

    /// Reads record `index` (counted from 0); `bytesLeft` is what remains of the file after the
    /// stream position, at least a record header. False with `why` set when the record is refused.
    bool Read(std::istream& in, u64 bytesLeft, u32 index, std::string& why);
    /// Takes the header fields and the caller's data, which must stay valid until the save.
    void Refer(u32 code, const std::string& name, const void* data, u32 rows, u32 cols);
    /// Null for a matrix that refers to the caller's data.
    void* ConvertTo(u32 code);
    void* data();
    const void* WrittenData() const { return m_external ? m_external : m_buffer.data(); }

private:
    std::vector<u8> m_buffer;
    const void* m_external = nullptr;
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
    /// What the load passed over without failing (text matrices), one line each.
    const std::vector<std::string>& GetNotes() const { return m_notes; }
    /// Why the last load failed ("cannot open: ...", "record 2 needs ... bytes").
    const std::string& GetErrorText() const { return m_error; }

    /// Adds a matrix for the next save (rows and cols below 0 count as 0).
    void AddInt32Matrix(const std::string& name, const i32* data, i32 rows, i32 cols);
    void AddUint8Matrix(const std::string& name, const u8* data, i32 rows, i32 cols);
    /// Writes every matrix, plain. False when the file cannot be created or a write or the close failed.
    bool SaveToFile(const std::string& name) const;

private:
    std::vector<std::unique_ptr<MatStreamMatrix>> m_matrices;
    std::map<std::string, u32> m_index;
    std::vector<std::string> m_notes;
    std::string m_error;
};
