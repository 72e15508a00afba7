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

// Voxels are converted in slabs of at most this many stored bytes, so that the values (and the
// temporary buffer) grow only as the data arrive, whatever the header claims.
constexpr u64 kSlabBytes = u64(16) << 20;

}  // namespace

template <class T>
T NiftiHeader::Get(size_t offset) const {
    return Load<T>(bytes + offset);
}

template <class T>
void NiftiHeader::Set(size_t offset, T value) {
    memcpy(bytes + offset, &value, sizeof value);
}

template i16 NiftiHeader::Get<i16>(size_t) const;
template i32 NiftiHeader::Get<i32>(size_t) const;
template float NiftiHeader::Get<float>(size_t) const;
template void NiftiHeader::Set<i16>(size_t, i16);
template void NiftiHeader::Set<i32>(size_t, i32);
template void NiftiHeader::Set<float>(size_t, float);

GzInputFile::~GzInputFile() { Close(); }

bool GzInputFile::Open(const std::string& name) {
    Close();
    if (name.size() >= 4 && name.compare(name.size() - 3, 3, ".gz") == 0) {
        m_gz = gzopen(name.c_str(), "rb");
        return m_gz != nullptr;
    }
    m_file.clear();
    m_file.open(name, std::ios::binary);
    return true;
}

void GzInputFile::Close() {
    if (m_gz) {
        gzclose(m_gz);
        m_gz = nullptr;
    }
    if (m_file.is_open()) m_file.close();
}

size_t GzInputFile::Read(void* buffer, size_t bytes) {
    if (m_gz) {
        size_t done = 0;
        while (done < bytes) {
            const unsigned want = unsigned(std::min<size_t>(bytes - done, 1u << 30));
            const int got = gzread(m_gz, static_cast<u8*>(buffer) + done, want);
            if (got < 0) {
                Close();
                return done;
            }
            done += size_t(got);
            if (unsigned(got) < want) break;
        }
        return done;
    }
    if (!m_file.is_open() || !m_file) return 0;
    m_file.read(static_cast<char*>(buffer), std::streamsize(bytes));
    return size_t(m_file.gcount());
}

bool GzInputFile::Seek(u64 offset) {
    if (m_gz) {
        if (gzseek(m_gz, z_off_t(offset), SEEK_SET) == -1) {
            Close();
            return false;
        }
        return true;
    }
    if (!m_file.is_open() || !m_file) return false;
    m_file.seekg(std::streamoff(offset));
    return bool(m_file);
}

bool GzInputFile::IsOpen() const { return m_gz != nullptr || (m_file.is_open() && !m_file.fail()); }

NiftiImageFile::NiftiImageFile() { ResetHeader(); }

NiftiImageFile::~NiftiImageFile() = default;

void NiftiImageFile::ResetHeader() {
    memset(m_header.bytes, 0, sizeof m_header.bytes);
    m_header.Set<i32>(0, 348);
    m_header.Set<float>(108, 352.0f);
    m_header.Set<i16>(254, 1);       // sform_code
    m_header.Set<float>(260, 1.0f);  // quatern_c
    m_header.Set<float>(280, 1.0f);
    m_header.Set<float>(300, 1.0f);
    m_header.Set<float>(320, 1.0f);
    memcpy(m_header.bytes + 344, "n+1", 4);
    m_nifti = true;
}

void NiftiImageFile::SwapHeaderBytes() {
    const auto swapRuns = [this](const SwapRun* runs, size_t n) {
        for (size_t r = 0; r < n; ++r)
            for (u32 i = 0; i < runs[r].count; ++i) Reverse(m_header.bytes + runs[r].offset + i * runs[r].width, runs[r].width);
    };
    if (m_nifti)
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
    if (m_input->Read(m_header.bytes, sizeof m_header.bytes) != sizeof m_header.bytes) {
        m_error = "the header is incomplete";
        return false;
    }
    const char* magic = m_header.Magic();
    m_nifti = magic[0] == 'n' && magic[2] == '1' && (magic[1] == 'i' || magic[1] == '+');
    m_swapped = false;
    if (u32(m_header.SizeofHdr()) == 0x5C010000u) {
        SwapHeaderBytes();
        m_swapped = true;
    }
    if (m_header.SizeofHdr() != 348) {
        m_error = "not a NIfTI or Analyze header";
        return false;
    }
    // The data are read by the datatype's element width but sized by bitpix: both must agree, and
    // no dimension may be negative, or the reads would run past the buffers.
    for (int i = 1; i <= 3; ++i)
        if (m_header.Dim(i) < 0) {
            m_error = "negative dimension";
            return false;
        }
    const int expected = ExpectedBitpix(m_header.Datatype());
    if (expected != 0 && m_header.Bitpix() != expected) {
        m_error = "bitpix " + std::to_string(m_header.Bitpix()) + " does not match datatype " +
                  std::to_string(m_header.Datatype());
        return false;
    }
    if (m_nifti && magic[1] == '+') {
        const float offset = m_header.VoxOffset();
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
    volume.geometry = VolumeGeometry(m_header.Dim(1), m_header.Dim(2), m_header.Dim(3));
    const u64 count = volume.geometry.VoxelCount64();
    const u64 stored = std::max<u64>(4, m_header.Bitpix() >= 8 ? u64(m_header.Bitpix()) / 8 : 0);
    const u64 slab = std::max<u64>(1, kSlabBytes / stored);
    volume.values.clear();
    for (u64 done = 0; done < count;) {
        const u64 n = std::min(count - done, slab);
        volume.values.resize(size_t(done + n), 0.0f);
        if (!ReadVoxelsAsFloat(volume.values.data() + done, n)) {
            // Data that end early are refused rather than read as zeros.
            m_error = "the image data end before the last voxel";
            volume.values.resize(size_t(count), 0.0f);
            return false;
        }
        done += n;
    }
    return true;
}

bool NiftiImageFile::ReadVoxelsAsFloat(float* values, u64 count) {
    const int bitpix = m_header.Bitpix();
    const u64 b = bitpix >= 8 ? u64(bitpix) / 8 : 0;
    const int datatype = m_header.Datatype();
    if (datatype == 16) {
        const size_t bytes = size_t(count * 4);
        if (m_input->Read(values, bytes) != bytes) return false;
        if (m_swapped)
            for (u64 i = 0; i < count; ++i) Reverse(reinterpret_cast<u8*>(values + i), 4);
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
    return true;
}
