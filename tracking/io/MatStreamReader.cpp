/*
 * Loads a plain MAT v4 file record by record into owned buffers, looks matrices up by name with
 * conversion on request, and writes matrices out uncompressed. LoadFromFile measures the file
 * first so that MatStreamMatrix::Read can refuse a record larger than what is left, then indexes
 * the kept matrices by name for FindMatrixAs. Matrices handed in through the Add methods only
 * borrow the caller's data, and ConvertTo gives null for them.
 */
#include "io/MatStreamReader.h"

#include "io/MatReader.h"
#include "platform/ErrorText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

bool MatStreamMatrix::Read(std::istream& in, u64 bytesLeft, u32 index, std::string& why) {
    u32 raw[5];
    const std::string record = "record " + std::to_string(index + 1);
    in.read(reinterpret_cast<char*>(raw), sizeof raw);
    if (!in) {
        why = record + " is cut off in its header";
        return false;
    }
    // A record larger than the rest of the file cannot be complete: refuse it before allocating.
    why = MatRecordRefusal(index, raw, bytesLeft - sizeof raw);
    if (!why.empty()) return false;
    type = raw[0];
    AcceptMatTypeCode(type, skip);
    rows = raw[1];
    cols = raw[2];
    nameLength = raw[4];
    MatRecordHeader h{type, rows, cols, nameLength, skip};
    u64 dataBytes = 0;
    MatRecordSizeAllowed(h, dataBytes);
    // The extra zero byte ends the name even when the file's own terminator is absent; the name
    // stops at its first zero.
    std::vector<char> field(size_t(nameLength) + 1, 0);
    in.read(field.data(), nameLength);
    name = field.data();
    count = rows * cols;
    m_buffer.assign(dataBytes, 0);
    in.read(reinterpret_cast<char*>(m_buffer.data()), std::streamsize(dataBytes));
    // One test covers both reads, because a stream that failed on the name stays failed for the
    // data.
    if (!in) {
        why = "cannot read " + record + " (\"" + name + "\")";
        return false;
    }
    return true;
}

void* MatStreamMatrix::data() {
    // An empty matrix gets this shared block instead of null, since callers take null to mean that
    // the matrix is absent or cannot be converted.
    alignas(16) static u8 empty[16];
    return m_buffer.empty() ? empty : m_buffer.data();
}

void MatStreamMatrix::Refer(u32 code, const std::string& matrixName, const void* external, u32 r, u32 c) {
    type = code;
    rows = r;
    cols = c;
    count = r * c;
    name = matrixName;
    nameLength = u32(name.size() + 1);
    m_buffer.clear();
    m_external = external;
}

void* MatStreamMatrix::ConvertTo(u32 code) {
    if (!IsMatConvertibleCode(code) || m_external) return nullptr;
    // The two 16-bit types share the stored bits and keep the recorded type, so an int16 of -1
    // asked for as uint16 reads as 65535.
    if (code == type || (code == MatInt16 && type == MatUint16) || (code == MatUint16 && type == MatInt16))
        return data();
    std::vector<u8> converted(u64(count) * MatElementSize(code), 0);
    // A stored code without an element type converts to zeros.
    if (IsMatConvertibleCode(type)) ConvertMatElements(m_buffer.data(), type, converted.data(), code, count);
    // The old buffer goes away here, so pointers from an earlier call for this matrix become
    // invalid, and later conversions start from the converted values.
    m_buffer = std::move(converted);
    type = code;
    return data();
}

bool MatStreamReader::LoadFromFile(const std::string& name) {
    m_error.clear();
    errno = 0;
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        m_error = "cannot open: " + platform::ErrorText(errno ? errno : ENOENT);
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || !in) {
        m_error = "cannot measure the file";
        return false;
    }
    for (u32 index = 0;; ++index) {
        const std::streamoff pos = in.tellg();
        if (pos < 0) {
            m_error = "cannot read the file";
            return false;
        }
        if (pos >= size) break;
        auto m = std::make_unique<MatStreamMatrix>();
        // Read subtracts the 20 header bytes from what is left, which would wrap around for a
        // shorter rest.
        if (u64(size - pos) < 20) {
            m_error = "record " + std::to_string(index + 1) + " is cut off in its header";
            return false;
        }
        if (!m->Read(in, u64(size - pos), index, m_error)) return false;
        if (m->skip)
            m_notes.push_back(SkippedTextNote(m->name));
        else
            m_matrices.push_back(std::move(m));
    }
    // Filled after the loop, with positions in the kept list; when a name occurs twice, the later
    // record wins.
    for (u32 i = 0; i < m_matrices.size(); ++i) m_index[m_matrices[i]->name] = i;
    return true;
}

void* MatStreamReader::FindMatrixAs(const std::string& name, u32& rows, u32& cols, u32 code) {
    const auto it = m_index.find(name);
    if (it == m_index.end() || it->second >= m_matrices.size()) return nullptr;
    MatStreamMatrix& m = *m_matrices[it->second];
    rows = m.rows;
    cols = m.cols;
    return m.ConvertTo(code);
}

void MatStreamReader::ReadRegionImage(RegionImage16& image) {
    u32 rows = 0, cols = 0;
    const u16* dim = static_cast<const u16*>(FindMatrixAs("dimension", rows, cols, MatUint16));
    // Either 1 x 3 or 3 x 1 is accepted; with anything else the image stays untouched.
    if (!dim || u64(rows) * cols != 3) return;
    image.geometry = VolumeGeometry(dim[0], dim[1], dim[2]);
    const u64 voxels = image.geometry.VoxelCount64();
    const i16* data = static_cast<const i16*>(FindMatrixAs("image", rows, cols, MatInt16));
    // Only an image of exactly one value per voxel is taken, so the values never outgrow the data.
    if (data && u64(rows) * cols == voxels) {
        image.values.assign(data, data + voxels);
    } else {
        image.values.clear();
    }
}

void MatStreamReader::AddInt32Matrix(const std::string& name, const i32* data, i32 rows, i32 cols) {
    auto m = std::make_unique<MatStreamMatrix>();
    m->Refer(MatInt32, name, data, u32(std::max(rows, 0)), u32(std::max(cols, 0)));
    m_matrices.push_back(std::move(m));
}

void MatStreamReader::AddUint8Matrix(const std::string& name, const u8* data, i32 rows, i32 cols) {
    auto m = std::make_unique<MatStreamMatrix>();
    m->Refer(MatUint8, name, data, u32(std::max(rows, 0)), u32(std::max(cols, 0)));
    m_matrices.push_back(std::move(m));
}

bool MatStreamReader::SaveToFile(const std::string& name) const {
    GzOutputFile out;
    // The plain form is fixed because LoadFromFile has no decompression.
    if (!out.Open(name, GzOutputFile::Form::Plain)) return false;
    for (const auto& m : m_matrices) WriteMatRecord(out, m->type, m->name, m->WrittenData(), m->rows, m->cols);
    return out.Close();
}
