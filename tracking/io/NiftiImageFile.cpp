#include "io/NiftiImageFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

struct SwapRun {
    u16 offset;
    u8 width;
    u8 count;
};

// Multi-byte fields of each header layout, as runs of equal width.
constexpr SwapRun kNiftiFields[] = {
    {0, 4, 1},   {32, 4, 1},  {36, 2, 1},   {40, 2, 8},   {56, 4, 3},   {68, 2, 4},  {76, 4, 8},
    {108, 4, 3}, {120, 2, 1}, {124, 4, 6},  {252, 2, 2},  {256, 4, 6},  {280, 4, 12},
};
constexpr SwapRun kAnalyzeFields[] = {
    {0, 4, 1},  {32, 4, 1},  {36, 2, 1},  {40, 2, 8},  {56, 2, 7},  {70, 2, 3},
    {76, 4, 8}, {108, 4, 10}, {316, 4, 8},
};

void Reverse(u8* p, size_t width) { std::reverse(p, p + width); }

/// Bits per voxel that a datatype's elements take; 0 for datatypes this reader does not convert.
int ExpectedBitpix(int datatype) {
    switch (datatype) {
        case 2: case 256: return 8;
        case 4: case 512: return 16;
        case 8: case 16: case 768: return 32;
        case 64: return 64;
        case 128: return 24;
        default: return 0;
    }
}

template <class T>
T Load(const u8* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Voxels are converted in slabs that start small and double up to this many stored bytes, so that
// the values (and the temporary buffer) grow only as the data arrive, whatever the header claims.
constexpr u64 kSlabBytes = u64(16) << 20;
constexpr u64 kFirstSlabVoxels = u64(1) << 16;
// The most voxels one volume may have: its indices are 32-bit.
constexpr u64 kMostVoxels = 0x7FFFFFFFu;

/// NIfTI's scaling of the stored values, as nibabel reads it: a slope of 0 or one that is not a
/// number means none.
bool HasScaling(const NiftiHeader& h) { return h.scl_slope != 0.0f && std::isfinite(h.scl_slope); }

}  // namespace

NiftiImageFile::NiftiImageFile() { ResetHeader(); }

NiftiImageFile::~NiftiImageFile() = default;

void NiftiImageFile::ResetHeader() {
    memset(&header, 0, sizeof header);
    memset(extension, 0, sizeof extension);
    m_input.reset();
    header.sizeof_hdr = 348;
    header.vox_offset = 352.0f;
    header.sform_code = 1;
    header.quatern_c = 1.0f;
    header.srow_x[0] = header.srow_y[1] = header.srow_z[2] = 1.0f;
    memcpy(header.magic, "n+1", 4);
    extension[0] = 1;
}

void NiftiImageFile::SwapHeaderBytes() {
    const auto swapRuns = [this](const SwapRun* runs, size_t n) {
        for (size_t r = 0; r < n; ++r)
            for (u32 i = 0; i < runs[r].count; ++i) Reverse(header.Bytes() + runs[r].offset + i * runs[r].width, runs[r].width);
    };
    if (IsNifti())
        swapRuns(kNiftiFields, std::size(kNiftiFields));
    else
        swapRuns(kAnalyzeFields, std::size(kAnalyzeFields));
}

bool NiftiImageFile::LoadFromFile(const std::string& name) {
    m_error.clear();
    m_input = std::make_unique<GzInputFile>();
    if (!m_input->Open(name)) {
        m_input.reset();
        m_error = "cannot open " + name;
        return false;
    }
    if (m_input->Read(&header, sizeof header) != sizeof header) {
        m_error = "the header is incomplete";
        return false;
    }
    const char* magic = header.magic;
    extension[0] = magic[0] == 'n' && magic[2] == '1' && (magic[1] == 'i' || magic[1] == '+') ? 1 : 0;
    m_swapped = false;
    if (u32(header.sizeof_hdr) == 0x5C010000u) {
        SwapHeaderBytes();
        m_swapped = true;
    }
    if (header.sizeof_hdr != 348) {
        m_error = "not a NIfTI or Analyze header";
        return false;
    }
    // The data are read by the datatype's element width but sized by bitpix: both must agree, and
    // no dimension may be negative, or the reads would run past the buffers.
    for (int i = 1; i <= 3; ++i)
        if (header.dim[i] < 0) {
            m_error = "negative dimension";
            return false;
        }
    const int expected = ExpectedBitpix(header.datatype);
    if (expected != 0 && header.bitpix != expected) {
        m_error = "bitpix " + std::to_string(header.bitpix) + " does not match datatype " +
                  std::to_string(header.datatype);
        return false;
    }
    if (IsNifti() && HasScaling(header) && !std::isfinite(header.scl_inter)) {
        m_error = "scl_slope scales the values but scl_inter is not a number";
        return false;
    }
    if (IsNifti() && magic[1] == '+') {
        const float offset = header.vox_offset;
        if (!(offset >= 0.0f && offset < 2147483648.0f) || !m_input->Seek(u64(offset))) {
            m_error = "vox_offset lies outside the file";
            return false;
        }
    } else {
        if (name.size() < 4) return false;
        const std::string data = name.substr(0, name.size() - 4) + ".img";
        m_input = std::make_unique<GzInputFile>();
        if (!m_input->Open(data)) {
            m_input.reset();
            m_error = "cannot open " + data;
            return false;
        }
        if (!m_input->IsOpen()) m_error = "cannot open " + data;
    }
    return m_input && m_input->IsOpen();
}

bool NiftiImageFile::ReadVolumeAsFloat(FloatVolume& volume) {
    if (!m_input || !m_input->IsOpen()) return false;
    const VolumeGeometry geometry(header.dim[1], header.dim[2], header.dim[3]);
    const u64 count = geometry.VoxelCount64();
    // What the header claims is checked against what can be held and what the file holds before
    // anything is allocated for it.
    if (count > kMostVoxels) {
        m_error = "the image claims " + std::to_string(geometry.width) + " x " + std::to_string(geometry.height) +
                  " x " + std::to_string(geometry.depth) + " voxels, more than one volume can hold";
        return false;
    }
    const u64 bytesPerVoxel = header.datatype == 16 ? 4 : header.bitpix >= 8 ? u64(header.bitpix) / 8 : 0;
    const i64 left = m_input->BytesLeft();
    if (left >= 0 && u64(left) < count * bytesPerVoxel) {
        m_error = "the image data end before the last voxel (" + std::to_string(left) + " bytes for " +
                  std::to_string(count * bytesPerVoxel) + ")";
        return false;
    }
    const u64 stored = std::max<u64>(4, bytesPerVoxel);
    const u64 largest = std::max<u64>(1, kSlabBytes / stored);
    std::vector<float> values;
    u64 slab = std::min(kFirstSlabVoxels, largest);
    for (u64 done = 0; done < count; slab = std::min(slab * 2, largest)) {
        const u64 n = std::min(count - done, slab);
        values.resize(size_t(done + n), 0.0f);
        if (!ReadVoxelsAsFloat(values.data() + done, n)) {
            // Data that end early are refused rather than read as zeros.
            m_error = "the image data end before the last voxel";
            return false;
        }
        done += n;
    }
    volume.geometry = geometry;
    volume.values.swap(values);
    return true;
}

bool NiftiImageFile::ReadVoxelsAsFloat(float* values, u64 count) {
    const int bitpix = header.bitpix;
    const u64 b = bitpix >= 8 ? u64(bitpix) / 8 : 0;
    const int datatype = header.datatype;
    if (datatype == 16) {
        const size_t bytes = size_t(count * 4);
        if (m_input->Read(values, bytes) != bytes) return false;
        if (m_swapped)
            for (u64 i = 0; i < count; ++i) Reverse(reinterpret_cast<u8*>(values + i), 4);
        ApplyScaling(values, count);
        return true;
    }
    const u64 n = count * b;
    if (n == 0) return true;
    std::vector<u8> raw(n, 0);
    if (m_input->Read(raw.data(), n) != n) return false;
    if (m_swapped && (b == 2 || b == 4 || b == 8))
        for (u64 i = 0; i < count; ++i) Reverse(raw.data() + i * b, b);
    const u8* p = raw.data();
    switch (datatype) {
        case 2: for (u64 i = 0; i < count; ++i) values[i] = float(p[i]); break;
        case 4: for (u64 i = 0; i < count; ++i) values[i] = float(Load<i16>(p + 2 * i)); break;
        case 8: for (u64 i = 0; i < count; ++i) values[i] = float(Load<i32>(p + 4 * i)); break;
        case 64: for (u64 i = 0; i < count; ++i) values[i] = float(Load<double>(p + 8 * i)); break;
        case 128:
            for (u64 i = 0; i < count; ++i) values[i] = float((int(p[3 * i]) + p[3 * i + 1] + p[3 * i + 2]) / 3);
            break;
        case 256: for (u64 i = 0; i < count; ++i) values[i] = float(i8(p[i])); break;
        case 512: for (u64 i = 0; i < count; ++i) values[i] = float(Load<u16>(p + 2 * i)); break;
        case 768: for (u64 i = 0; i < count; ++i) values[i] = float(Load<u32>(p + 4 * i)); break;
        default: break;
    }
    if (datatype != 128) ApplyScaling(values, count);
    return true;
}

void NiftiImageFile::ApplyScaling(float* values, u64 count) const {
    // Analyze 7.5 has no scaling (its bytes there are unused).
    if (!IsNifti() || !HasScaling(header)) return;
    const double slope = header.scl_slope, inter = header.scl_inter;
    for (u64 i = 0; i < count; ++i) values[i] = float(double(values[i]) * slope + inter);
}

void NiftiImageFile::SetVoxelSize(const float size[3]) {
    for (float& p : header.pixdim) p = 1.0f;
    header.pixdim[1] = size[0];
    header.pixdim[2] = size[1];
    header.pixdim[3] = size[2];
    if (header.srow_x[0] == 1.0f) {
        header.srow_x[0] = size[0];
        header.srow_y[1] = size[1];
        header.srow_z[2] = size[2];
    }
}

void NiftiImageFile::SetTransform(const float rows[12]) {
    memcpy(header.srow_x, rows, 16);
    memcpy(header.srow_y, rows + 4, 16);
    memcpy(header.srow_z, rows + 8, 16);
}

void NiftiImageFile::SetDimensions(i32 width, i32 height, i32 depth) {
    for (i16& d : header.dim) d = 1;
    header.dim[1] = i16(width);
    header.dim[2] = i16(height);
    header.dim[3] = i16(depth);
    int k = 1;
    while (k < 8 && header.dim[k] != 1) ++k;
    header.dim[0] = i16(k - 1);
}

bool NiftiImageFile::SaveToFile(const std::string& name) {
    if (!data) return false;
    if (!IsNifti()) {
        header.sizeof_hdr = 348;
        header.vox_offset = 352.0f;
        header.qform_code = 1;
        memcpy(header.magic, "n+1", 4);
    }
    GzOutputFile out;
    bool ok = out.Open(name);
    if (ok) {
        const u8 zero[4] = {0, 0, 0, 0};
        ok = out.Write(&header, sizeof header) && out.Write(zero, 4) && out.Write(data, size_t(dataBytes));
    }
    data = nullptr;
    dataBytes = 0;
    return out.Close() && ok;
}
