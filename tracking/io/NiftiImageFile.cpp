/*
 * Reads NIfTI-1 and Analyze images into float or mask volumes and writes NIfTI files. LoadFromFile
 * brings the header into native byte order, checks it and leaves m_input at the voxel data. The
 * volume readers then go through CheckVolume and ReadVolumeRuns, which pulls runs through
 * ReadVoxelsAsFloat, where bytes are swapped, converted and scaled. The position in m_input is
 * shared state: a read continues where the last one ended. After a load the header is native while
 * the voxels are still in file order, which m_swapped records.
 */
#include "io/NiftiImageFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// A run of `count` adjacent fields, each `width` bytes, starting at byte `offset`: {40, 2, 8}
// covers the eight 16-bit dimensions in bytes 40 to 55.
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
// The last run ends at 316 + 8 x 4 = 348, the header size. Bytes 148 to 315 have no run and keep
// the file's order, which GetAnalyzeOrigin relies on.
constexpr SwapRun kAnalyzeFields[] = {
    {0, 4, 1},  {32, 4, 1},  {36, 2, 1},  {40, 2, 8},  {56, 2, 7},  {70, 2, 3},
    {76, 4, 8}, {108, 4, 10}, {316, 4, 8},
};

void Reverse(u8* p, size_t width) { std::reverse(p, p + width); }

/// Bits per voxel that a datatype's elements take; 0 for datatypes this reader does not convert.
int ExpectedBitpix(int datatype) {
    // A result of 0 also switches off the bitpix comparison in LoadFromFile. Datatype 128 is RGB,
    // three bytes per voxel, hence 24.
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
    // Copied rather than cast, because the byte buffer promises no alignment for T.
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Voxels are converted in runs that start small and double up to this many bytes of floats (or
// of stored values, when they are wider), so that what is held grows only as the data arrive,
// whatever the header claims.
constexpr u64 kRunBytes = u64(4) << 20;
// 65536 voxels make 256 KiB of floats, so a false header costs little before the first read fails.
constexpr u64 kFirstRunVoxels = u64(1) << 16;
// The most voxels one volume may have: its indices are 32-bit.
constexpr u64 kMostVoxels = 0x7FFFFFFFu;

/// Room for `size` elements, doubling the room up to `most`: a vector that grows by runs never
/// takes much more than what it will hold.
template <class T>
void GrowUpTo(std::vector<T>& v, u64 size, u64 most) {
    // With room for 1000, a size of 1200 and a most of 1500, doubling would give 2000 and the cap
    // makes it 1500. `most` must be at least `size`.
    if (size > v.capacity()) v.reserve(size_t(std::min(most, std::max<u64>(2 * v.capacity(), size))));
}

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
    // 348 header bytes plus the 4 extension bytes that SaveToFile writes put the voxels at 352.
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
        m_error = m_input->GetErrorText();
        m_input.reset();
        return false;
    }
    if (!m_input->IsOpen()) {
        m_error = m_input->GetErrorText();
        return false;
    }
    if (m_input->Read(&header, sizeof header) != sizeof header) {
        m_error = "the header is incomplete: " + m_input->GetErrorText();
        return false;
    }
    const char* magic = header.magic;
    extension[0] = magic[0] == 'n' && magic[2] == '1' && (magic[1] == 'i' || magic[1] == '+') ? 1 : 0;
    m_swapped = false;
    // 348 is 0x0000015C, so a header in the other byte order shows 0x5C010000. This has to be
    // settled before any other numeric field is looked at.
    if (u32(header.sizeof_hdr) == 0x5C010000u) {
        SwapHeaderBytes();
        m_swapped = true;
    }
    if (header.sizeof_hdr != 348) {
        m_error = "not a NIfTI or Analyze header: its size field holds " + std::to_string(header.sizeof_hdr) +
                  ", not 348 in either byte order" +
                  (m_input->ReadsAsStored() ? " (and the file is not gzip-compressed: it does not start with 1f 8b)" : "");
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
    // Datatype 4 (int16) passes with bitpix 16 and is refused with 8, where the conversion would
    // read two bytes per voxel from a buffer holding one.
    if (expected != 0 && header.bitpix != expected) {
        m_error = "bitpix " + std::to_string(header.bitpix) + " does not match datatype " +
                  std::to_string(header.datatype);
        return false;
    }
    // Such an intercept would turn the whole volume into non-finite values; without a usable slope
    // it is not applied and so not checked.
    if (IsNifti() && HasScaling(header) && !std::isfinite(header.scl_inter)) {
        m_error = "scl_slope scales the values but scl_inter is not a number";
        return false;
    }
    if (IsNifti() && magic[1] == '+') {
        const float offset = header.vox_offset;
        // Written as a negated range so that a NaN offset is refused too, and so that the
        // conversion to an integer is defined.
        if (!(offset >= 0.0f && offset < 2147483648.0f) || !m_input->Seek(u64(offset))) {
            m_error = "vox_offset lies outside the file (" + std::to_string(offset) + ")";
            return false;
        }
    } else {
        if (name.size() < 4) {
            m_error = "the name is too short to name the data file beside it";
            return false;
        }
        // The last four characters are exchanged: "brain.hdr" leads to "brain.img".
        const std::string data = name.substr(0, name.size() - 4) + ".img";
        m_input = std::make_unique<GzInputFile>();
        if (!m_input->Open(data)) {
            m_error = "its data file: " + m_input->GetErrorText();
            m_input.reset();
            return false;
        }
        if (!m_input->IsOpen()) m_error = "its data file: " + m_input->GetErrorText();
    }
    return m_input && m_input->IsOpen();
}

bool NiftiImageFile::CheckVolume(VolumeGeometry& out) {
    if (!m_input || !m_input->IsOpen()) {
        // A reason left by a failed load is kept, being more telling than this one.
        if (m_error.empty()) m_error = "no image is open";
        return false;
    }
    const VolumeGeometry geometry(header.dim[1], header.dim[2], header.dim[3]);
    const u64 count = geometry.VoxelCount64();
    // What the header claims is checked against what can be held and what the file holds before
    // anything is allocated for it.
    if (count > kMostVoxels) {
        m_error = "the image claims " + std::to_string(geometry.width) + " x " + std::to_string(geometry.height) +
                  " x " + std::to_string(geometry.depth) + " voxels, more than one volume can hold";
        return false;
    }
    // A negative value means the rest is not known, and a short file then shows only when
    // ReadVolumeRuns reads it. Otherwise 64 x 64 x 30 voxels of int16 need 122880 x 2 = 245760
    // bytes.
    const i64 left = m_input->BytesLeft();
    if (left >= 0 && u64(left) < count * BytesPerVoxel()) {
        m_error = "the image data end before the last voxel (" + std::to_string(left) + " bytes for " +
                  std::to_string(count * BytesPerVoxel()) + ")";
        return false;
    }
    out = geometry;
    return true;
}

u64 NiftiImageFile::BytesPerVoxel() const {
    return header.datatype == 16 ? 4 : header.bitpix >= 8 ? u64(header.bitpix) / 8 : 0;
}

// Hands `take` each run with the index of its first voxel and its length. The buffer is reused, so
// the pointer holds only during the call. Runs already handed over are not taken back when a later
// one fails, so callers gather them in a local vector and publish it only on success.
bool NiftiImageFile::ReadVolumeRuns(const std::function<void(const float*, u64, u64)>& take) {
    VolumeGeometry geometry;
    if (!CheckVolume(geometry)) return false;
    const u64 count = geometry.VoxelCount64();
    // 4 MiB give 1048576 voxels for types of up to 4 bytes and 524288 for doubles.
    const u64 largest = std::max<u64>(1, kRunBytes / std::max<u64>(4, BytesPerVoxel()));
    std::vector<float> run;
    u64 n = std::min(kFirstRunVoxels, largest);
    // `done` must advance by the run just read before `n` doubles. For 200000 voxels the runs are
    // 65536, 131072 and the remaining 3392.
    for (u64 done = 0; done < count; done += n, n = std::min(n * 2, largest)) {
        n = std::min(n, count - done);
        // Zeroed each time, so a datatype without a conversion does not show the previous run's
        // values.
        run.assign(size_t(n), 0.0f);
        if (!ReadVoxelsAsFloat(run.data(), n)) {
            // Data that end early are refused rather than read as zeros.
            m_error = "the image data end before the last voxel (" + m_input->GetErrorText() + ")";
            return false;
        }
        take(run.data(), done, n);
    }
    return true;
}

bool NiftiImageFile::ReadVolumeAsFloat(FloatVolume& volume) {
    VolumeGeometry geometry;
    if (!CheckVolume(geometry)) return false;
    const u64 count = geometry.VoxelCount64();
    std::vector<float> values;
    // The values grow as the data arrive, whatever the header claims.
    const bool ok = ReadVolumeRuns([&](const float* run, u64 first, u64 n) {
        GrowUpTo(values, first + n, count);
        values.insert(values.end(), run, run + n);
    });
    if (!ok) return false;
    volume.geometry = geometry;
    // Swapped in only now, so a failed read leaves the caller's volume as it was.
    volume.values.swap(values);
    return true;
}

bool NiftiImageFile::ReadVolumeAsMask(MaskVolume& mask, bool reserveWhole) {
    VolumeGeometry geometry;
    if (!CheckVolume(geometry)) return false;
    const u64 count = geometry.VoxelCount64();
    std::vector<u8> values;
    // One allocation of the checked count, so GrowUpTo never has to move the values.
    if (reserveWhole) values.reserve(size_t(count));
    const bool ok = ReadVolumeRuns([&](const float* run, u64 first, u64 n) {
        GrowUpTo(values, first + n, count);
        values.resize(size_t(first + n));
        u8* out = values.data() + first;
        // The test sees the scaled value; negative values and NaN count as set.
        for (u64 i = 0; i < n; ++i) out[i] = run[i] != 0.0f ? 1 : 0;
    });
    if (!ok) return false;
    mask.geometry = geometry;
    mask.values.swap(values);
    return true;
}

void NiftiImageFile::GetAnalyzeOrigin(i16 out[3]) const {
    out[0] = out[1] = out[2] = 0;
    if (IsNifti()) return;
    const u8* bytes = reinterpret_cast<const u8*>(&header);
    // The three numbers start at the odd bytes 253, 255 and 257, so they are put together
    // bytewise.
    for (int k = 0; k < 3; ++k) {
        u8 b[2] = {bytes[253 + 2 * k], bytes[254 + 2 * k]};
        // The history fields keep their bytes when the header is swapped; this one is a number.
        if (m_swapped) std::swap(b[0], b[1]);
        memcpy(&out[k], b, 2);
    }
}

bool NiftiImageFile::ReadVoxelsAsFloat(float* values, u64 count) {
    const int bitpix = header.bitpix;
    const u64 b = bitpix >= 8 ? u64(bitpix) / 8 : 0;
    const int datatype = header.datatype;
    // Floats go straight into the caller's array, without the intermediate buffer of the other
    // types.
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
    // Single bytes have no order, and the three of an RGB voxel are separate channels, so both
    // stay as read.
    if (m_swapped && (b == 2 || b == 4 || b == 8))
        for (u64 i = 0; i < count; ++i) Reverse(raw.data() + i * b, b);
    const u8* p = raw.data();
    switch (datatype) {
        case 2: for (u64 i = 0; i < count; ++i) values[i] = float(p[i]); break;
        case 4: for (u64 i = 0; i < count; ++i) values[i] = float(Load<i16>(p + 2 * i)); break;
        // A float holds 24 significant bits, so larger integers are rounded: 16777217 becomes
        // 16777216.
        case 8: for (u64 i = 0; i < count; ++i) values[i] = float(Load<i32>(p + 4 * i)); break;
        case 64: for (u64 i = 0; i < count; ++i) values[i] = float(Load<double>(p + 8 * i)); break;
        case 128:
            // The mean of the channels in integer arithmetic: 10, 20 and 25 give 55 / 3 = 18.
            for (u64 i = 0; i < count; ++i) values[i] = float((int(p[3 * i]) + p[3 * i + 1] + p[3 * i + 2]) / 3);
            break;
        // The byte is taken as signed, so 200 becomes -56.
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
    // Computed in double and rounded to float once at the end: slope 0.5 and intercept -10 turn
    // 100 into 40.
    const double slope = header.scl_slope, inter = header.scl_inter;
    for (u64 i = 0; i < count; ++i) values[i] = float(double(values[i]) * slope + inter);
}

void NiftiImageFile::SetVoxelSize(const float size[3]) {
    for (float& p : header.pixdim) p = 1.0f;
    header.pixdim[1] = size[0];
    header.pixdim[2] = size[1];
    header.pixdim[3] = size[2];
    // The diagonal follows the voxel size only while this element is exactly 1, the value
    // ResetHeader puts there; otherwise the rows are kept.
    if (header.srow_x[0] == 1.0f) {
        header.srow_x[0] = size[0];
        header.srow_y[1] = size[1];
        header.srow_z[2] = size[2];
    }
}

void NiftiImageFile::SetTransform(const float rows[12]) {
    // `rows` holds three rows of four floats, 16 bytes each, with the translation as the fourth of
    // each row.
    memcpy(header.srow_x, rows, 16);
    memcpy(header.srow_y, rows + 4, 16);
    memcpy(header.srow_z, rows + 8, 16);
}

void NiftiImageFile::SetDimensions(i32 width, i32 height, i32 depth) {
    for (i16& d : header.dim) d = 1;
    header.dim[1] = i16(width);
    header.dim[2] = i16(height);
    header.dim[3] = i16(depth);
    // dim[0] becomes the number of sizes before the first 1: 64 x 64 x 30 stops at k = 4 and gives
    // 3, 64 x 64 x 1 gives 2.
    int k = 1;
    while (k < 8 && header.dim[k] != 1) ++k;
    header.dim[0] = i16(k - 1);
}

bool NiftiImageFile::SaveToFile(const std::string& name) {
    if (!data) return false;
    // An Analyze header is turned into a single-file NIfTI one, since header and voxels go into
    // one file here.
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
    // The borrowed pointer is dropped whether or not the write succeeded, so `data` has to be set
    // again before another save.
    data = nullptr;
    dataBytes = 0;
    // Close stands first so that it runs even after a failed write.
    return out.Close() && ok;
}
