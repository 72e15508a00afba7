// MAT v4 (Level 4) matrix files: the whole-file reader of fibre data and tract files, and its
// writing side, which the tract files, the end-point export and the subject database save use.
//
// A record is five little-endian int32 (type code, rows, cols, imaginary flag, name length), the name
// with its terminating zero, then rows × cols elements in column order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

namespace tractkit {

/// Type codes: 0 double, 10 float, 20 int32, 30 int16, 40 uint16, 50 uint8.
enum MatTypeCode : int32_t {
    MatDouble = 0,
    MatFloat = 10,
    MatInt32 = 20,
    MatInt16 = 30,
    MatUint16 = 40,
    MatUint8 = 50,
};

/// Bytes of one element of a type code, by its precision digit (8, 4, 4, 2, 2, 1); 0 for a digit
/// without an element type.
size_t MatElementSize(int32_t typeCode);

/// One matrix record of a reader.
class MatMatrix {
public:
    explicit MatMatrix(const std::string& name);

    std::string name;
    int32_t typeCode = 0;
    int32_t rows = 0;
    int32_t cols = 0;
    int32_t nameLength = 0;        ///< the name's length + 1 for its terminating zero
    std::vector<uint8_t> buffer;   ///< owned data of a loaded matrix; empty for a queued one
    const void* data = nullptr;    ///< the buffer, or the caller's data of a matrix queued for writing
    bool ownsData = false;         ///< the data is the buffer (a loaded matrix)

    uint64_t ElementCount() const { return uint64_t(uint32_t(rows)) * uint64_t(uint32_t(cols)); }
    /// The data as elements of the code, converted in place (a new buffer when wider); null for a
    /// code without an element type or a matrix that does not own its data.
    void* ConvertTo(int32_t code);
    /// The owned buffer's address (a fixed one when it is empty).
    void* Data();
};

class MatReader {
public:
    MatReader();
    ~MatReader();
    MatReader(const MatReader&) = delete;
    MatReader& operator=(const MatReader&) = delete;

    /// Reads every matrix of the file: gzip when the name ends in ".gz", bzip2 when it ends in
    /// ".bin", plain otherwise. False with the error text set when the file cannot be read.
    bool LoadFromFile(const std::string& path);
    const std::string& GetErrorText() const { return errorText; }
    size_t GetMatrixCount() const { return matrices.size(); }
    const std::string& GetMatrixName(size_t i) const { return matrices[i]->name; }

    /// The named matrix's data as elements of the code (converted in place), or null.
    void* FindMatrixAs(const std::string& name, uint32_t& rows, uint32_t& cols, int32_t code);
    bool ReadFloatMatrix(const std::string& name, uint32_t& rows, uint32_t& cols, const float*& data);
    bool ReadInt32Matrix(const std::string& name, uint32_t& rows, uint32_t& cols, const int32_t*& data);
    bool ReadInt16Matrix(const std::string& name, uint32_t& rows, uint32_t& cols, const int16_t*& data);
    bool ReadUint8Matrix(const std::string& name, uint32_t& rows, uint32_t& cols, const uint8_t*& data);

    /// Opens the file for writing (gzip when compressed; ".gz" is then appended unless the name
    /// ends so) and writes every matrix already in the list. True when the file is open and those
    /// matrices were written.
    bool OpenForWrite(const std::string& name, bool compressed);
    /// The same, leaving out the listed matrices whose name the predicate picks.
    bool OpenForWrite(const std::string& name, bool compressed, const std::function<bool(const std::string&)>& skip);
    /// Writes one matrix, or queues it (keeping the caller's pointer) while no file is open.
    /// False when a write failed.
    bool WriteMatrix(const std::string& name, const float* data, int32_t rows, int32_t cols);
    bool WriteMatrix(const std::string& name, const int32_t* data, int32_t rows, int32_t cols);
    bool WriteMatrix(const std::string& name, const int16_t* data, int32_t rows, int32_t cols);
    bool WriteMatrix(const std::string& name, const uint8_t* data, int32_t rows, int32_t cols);
    /// Closes the output file. False when any write since the open or the close itself failed,
    /// so a full disk is reported rather than leaving a silently cut file.
    bool CloseOutput();
    bool IsOpenForWrite() const { return file || gz; }

    std::vector<std::unique_ptr<MatMatrix>> matrices;
    std::map<std::string, uint32_t> nameIndex;  ///< a repeated name maps to the later matrix
    FILE* file = nullptr;
    gzFile gz = nullptr;
    bool compressed = false;
    bool writeFailed = false;
    std::string errorText;
    std::string outputName;  ///< the name actually opened for writing

private:
    bool Write(int32_t code, const std::string& name, const void* data, int32_t rows, int32_t cols);
    bool WriteRecord(int32_t code, const std::string& name, const void* data, int32_t rows, int32_t cols);
    bool WriteBytes(const void* p, size_t n);
};

}  // namespace tractkit
