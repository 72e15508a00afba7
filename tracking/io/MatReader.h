#pragma once
// Named matrices of a MAT v4 container, read whole from a plain, gzip- or bzip2-compressed file.
#include "varnel/VarnelTypes.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

/// Element type codes of a MAT v4 record as this library records them.
enum MatTypeCode : u32 {
    MatDouble = 0,
    MatFloat = 10,
    MatUint32 = 20,
    MatInt16 = 30,
    MatUint16 = 40,
    MatUint8 = 50,
};

/// Bytes per element of a recorded code (0 for codes without an element type).
u32 MatElementSize(u32 code);

/// True when `code` is one that typed access can convert to.
bool IsMatConvertibleCode(u32 code);

/// Converts `count` elements of code `from` at `src` into code `to` at `dst`, element by element in
/// ascending order, so that `dst` may equal `src` when the target is not wider.
void ConvertMatElements(const u8* src, u32 from, u8* dst, u32 to, size_t count);

/// Header of a record as it stands in the file, before the name and the data.
struct MatRecordHeader {
    u32 type = 0;   ///< type code after the text-matrix rule
    u32 rows = 0;
    u32 cols = 0;
    u32 nameLength = 0;
};

/// Checks a raw type code (at most 100, units digit 0 or 1); a text matrix becomes code 0.
bool AcceptMatTypeCode(u32& code);

/// Refuses sizes that this reader cannot hold: element counts or byte sizes of 2^32 and more, and a
/// name length of 2^32 - 1 (its terminated buffer would wrap to nothing). Fills the data byte count.
bool MatRecordSizeAllowed(const MatRecordHeader& header, u64& dataBytes);

/// One named matrix; its data is converted in place by typed access.
class MatMatrix {
public:
    std::string name;
    u32 type = 0;
    u32 rows = 0;
    u32 cols = 0;
    u32 count = 0;       ///< rows x cols
    u32 nameLength = 0;  ///< as read

    /// The elements in the recorded type (never null, even without elements).
    void* data();
    u64 byteSize() const { return m_buffer.size(); }

    /// Takes a header and its data (exactly count x element size bytes).
    void Assign(const MatRecordHeader& header, std::string name, std::vector<u8> buffer);

    /// The elements as `code`, converted in place unless the target is wider (then a new buffer);
    /// null for a code that cannot be converted to, or from a recorded code without an element type.
    void* ConvertTo(u32 code);

private:
    std::vector<u8> m_buffer;
};

/// The matrices of one MAT v4 file.
class MatReader {
public:
    MatReader() = default;
    ~MatReader() = default;
    MatReader(const MatReader&) = delete;
    MatReader& operator=(const MatReader&) = delete;

    /// Reads every record; the form follows the name (".gz" gzip, ".bin" bzip2, else plain).
    bool LoadFromFile(const std::string& path);

    u32 GetMatrixCount() const { return u32(m_matrices.size()); }
    const char* GetMatrixName(u32 position) const;
    const std::string& GetErrorText() const { return m_error; }

    /// The named matrix as `code` (null when absent or not convertible; rows and cols untouched then).
    void* FindMatrixAs(const std::string& name, u32& rows, u32& cols, u32 code);
    /// The matrix at `position` as `code`.
    void* MatrixAtAs(u32 position, u32& rows, u32& cols, u32 code);
    /// Element count of the matrix at `position` (0 past the list).
    u32 MatrixCountAt(u32 position) const;

    bool ReadFloatMatrix(const std::string& name, u32& rows, u32& cols, const float*& data);
    bool ReadUint16Matrix(const std::string& name, u32& rows, u32& cols, const u16*& data);
    bool ReadFloatMatrixAt(u32 position, u32& rows, u32& cols, const float*& data);
    bool ReadInt16MatrixAt(u32 position, u32& rows, u32& cols, const i16*& data);
    bool ReadUint16MatrixAt(u32 position, u32& rows, u32& cols, const u16*& data);

private:
    bool LoadPlain(const std::string& path, std::vector<std::unique_ptr<MatMatrix>>& out);
    bool LoadGzip(const std::string& path, std::vector<std::unique_ptr<MatMatrix>>& out);
    bool LoadBzip2(const std::string& path, std::vector<std::unique_ptr<MatMatrix>>& out);

    std::vector<std::unique_ptr<MatMatrix>> m_matrices;
    std::map<std::string, u32> m_index;
    std::string m_error;
};
