#pragma once
// Named matrices of a MAT v4 container, read whole from a plain, gzip- or bzip2-compressed file, and
// the writing side: matrices written to a plain or gzip-compressed file, or queued until one is open.
//
// A record is five little-endian int32 (type code, rows, cols, imaginary flag, name length), the name
// with its terminating zero, then rows x cols elements in column order.
#include "io/GzFile.h"
#include "varnel/VarnelTypes.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

/// Element type codes of a MAT v4 record as this library records them.
enum MatTypeCode : u32 {
    MatDouble = 0,
    MatFloat = 10,
    MatInt32 = 20,  ///< signed, as the published layout and every other writer have it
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
    bool skip = false;  ///< a text matrix of characters: read over, not kept
};

/// Why a record whose header reads as `raw` (its position `index` in the file) cannot be taken
/// with `left` bytes after its header; empty when it can.
std::string MatRecordRefusal(size_t index, const u32 raw[5], u64 left);

/// Checks a raw type code (at most 100, units digit 0 or 1). A text matrix stored as doubles (code
/// 1) becomes a double matrix; one stored with another element type (scipy writes 51, characters
/// as bytes) keeps its element type and is marked to be skipped.
bool AcceptMatTypeCode(u32& code, bool& skip);

/// The note a reader keeps for a text matrix it skipped.
std::string SkippedTextNote(const std::string& name);

/// Refuses sizes that this reader cannot hold: element counts or byte sizes of 2^32 and more, and a
/// name length of 2^32 - 1 (its terminated buffer would wrap to nothing). Fills the data byte count.
bool MatRecordSizeAllowed(const MatRecordHeader& header, u64& dataBytes);

/// The form of a MAT file by its name, as MatReader::LoadFromFile reads it: gzip when the name ends
/// in ".gz", bzip2 when it ends in ".bin", else plain.
GzOutputFile::Form MatFileForm(const std::string& path);

/// Writes one record: the header, the name with its zero, then rows x cols elements of the code's
/// size from `data` as they lie. False when a write failed.
bool WriteMatRecord(GzOutputFile& out, u32 code, const std::string& name, const void* data, u32 rows, u32 cols);

/// One named matrix; its data is converted in place by typed access. A matrix queued for writing
/// refers to the caller's data instead of owning a buffer.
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

    /// Takes the header fields and the caller's data, which must stay valid until it is written.
    void Refer(u32 code, std::string name, const void* data, u32 rows, u32 cols);
    /// The bytes that a write puts out: the caller's data of a queued matrix, else the buffer.
    const void* WrittenData() const { return m_external ? m_external : m_buffer.data(); }

    /// The elements as `code`, converted in place unless the target is wider (then a new buffer);
    /// null for a code that cannot be converted to, from a recorded code without an element type, or
    /// for a matrix that does not own its data.
    void* ConvertTo(u32 code);

private:
    std::vector<u8> m_buffer;
    const void* m_external = nullptr;
};

/// The matrices of one MAT v4 file.
class MatReader {
public:
    MatReader() = default;
    /// Closes a file still open for writing.
    ~MatReader();
    MatReader(const MatReader&) = delete;
    MatReader& operator=(const MatReader&) = delete;

    /// Reads every record; the form follows the name (".gz" gzip, ".bin" bzip2, else plain).
    bool LoadFromFile(const std::string& path);

    u32 GetMatrixCount() const { return u32(m_matrices.size()); }
    const char* GetMatrixName(u32 position) const;
    const std::string& GetErrorText() const { return m_error; }
    /// What made the last load fail, beyond the error text ("cannot open: No such file or
    /// directory", "record 3 (\"fa0\") needs 96000 bytes, 512 are left"); empty when it is not known.
    const std::string& GetErrorCause() const { return m_cause; }
    /// What the last load passed over without failing (text matrices), one line each.
    const std::vector<std::string>& GetNotes() const { return m_notes; }

    /// The named matrix as `code` (null when absent or not convertible; rows and cols untouched then).
    void* FindMatrixAs(const std::string& name, u32& rows, u32& cols, u32 code);
    /// The matrix at `position` as `code`.
    void* MatrixAtAs(u32 position, u32& rows, u32& cols, u32 code);
    /// Element count of the matrix at `position` (0 past the list).
    u32 MatrixCountAt(u32 position) const;

    bool ReadFloatMatrix(const std::string& name, u32& rows, u32& cols, const float*& data);
    bool ReadInt32Matrix(const std::string& name, u32& rows, u32& cols, const i32*& data);
    bool ReadInt16Matrix(const std::string& name, u32& rows, u32& cols, const i16*& data);
    bool ReadUint16Matrix(const std::string& name, u32& rows, u32& cols, const u16*& data);
    bool ReadUint8Matrix(const std::string& name, u32& rows, u32& cols, const u8*& data);
    bool ReadFloatMatrixAt(u32 position, u32& rows, u32& cols, const float*& data);
    bool ReadInt16MatrixAt(u32 position, u32& rows, u32& cols, const i16*& data);
    bool ReadUint16MatrixAt(u32 position, u32& rows, u32& cols, const u16*& data);

    /// Opens the file for writing (gzip when compressed; ".gz" is then appended unless the name ends
    /// so) and writes every matrix already in the list, leaving out those whose name `skip` picks.
    /// True when the file is open and those matrices were written.
    bool OpenForWrite(const std::string& name, bool compressed,
                      const std::function<bool(const std::string&)>& skip = nullptr);
    /// Writes one matrix, or queues it (keeping the caller's pointer) while no file is open. False
    /// when a write failed (or rows or cols is negative).
    bool WriteMatrix(const std::string& name, const float* data, i32 rows, i32 cols);
    bool WriteMatrix(const std::string& name, const i32* data, i32 rows, i32 cols);
    bool WriteMatrix(const std::string& name, const i16* data, i32 rows, i32 cols);
    bool WriteMatrix(const std::string& name, const u8* data, i32 rows, i32 cols);
    /// Closes the output file. False when none was open, or a write since the open or the close
    /// itself failed, so a full disk is reported rather than leaving a silently cut file.
    bool CloseOutput();
    bool IsOpenForWrite() const { return m_output.IsOpen(); }
    /// The name actually opened for writing.
    const std::string& GetOutputName() const { return m_outputName; }

private:
    bool Write(u32 code, const std::string& name, const void* data, i32 rows, i32 cols);
    bool LoadPlain(const std::string& path, std::vector<std::unique_ptr<MatMatrix>>& out,
                   std::vector<std::string>& notes);
    bool LoadGzip(const std::string& path, std::vector<std::unique_ptr<MatMatrix>>& out,
                  std::vector<std::string>& notes);
    bool LoadBzip2(const std::string& path, std::vector<std::unique_ptr<MatMatrix>>& out,
                   std::vector<std::string>& notes);

    std::vector<std::unique_ptr<MatMatrix>> m_matrices;
    std::map<std::string, u32> m_index;
    std::string m_error;
    std::string m_cause;
    std::vector<std::string> m_notes;
    GzOutputFile m_output;
    std::string m_outputName;
};
