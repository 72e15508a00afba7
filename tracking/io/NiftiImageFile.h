#pragma once
// NIfTI-1 and Analyze 7.5 images (single files, header/image pairs, gzip-compressed, either byte
// order), read as one float volume.
#include "io/VolumeGeometry.h"

#include <zlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

/// Float voxel values, x fastest, with their grid.
struct FloatVolume {
    VolumeGeometry geometry;
    std::vector<float> values;
};

/// An input read through zlib when the name ends in ".gz", else through a binary file stream.
class GzInputFile {
public:
    GzInputFile() = default;
    ~GzInputFile();
    GzInputFile(const GzInputFile&) = delete;
    GzInputFile& operator=(const GzInputFile&) = delete;

    bool Open(const std::string& name);
    void Close();
    /// Reads up to `bytes`; returns the number delivered (a short count means the input ended or failed).
    size_t Read(void* buffer, size_t bytes);
    bool Seek(u64 offset);
    bool IsOpen() const;

private:
    gzFile m_gz = nullptr;
    std::ifstream m_file;
};

/// The 348-byte header as it stands in the file, with typed access to the fields the reader uses.
struct NiftiHeader {
    u8 bytes[348];

    i32 SizeofHdr() const { return Get<i32>(0); }
    i16 Dim(int i) const { return Get<i16>(40 + 2 * i); }
    i16 Datatype() const { return Get<i16>(70); }
    i16 Bitpix() const { return Get<i16>(72); }
    float VoxOffset() const { return Get<float>(108); }
    float SrowX(int i) const { return Get<float>(280 + 4 * i); }
    float SrowY(int i) const { return Get<float>(296 + 4 * i); }
    float SrowZ(int i) const { return Get<float>(312 + 4 * i); }
    const char* Magic() const { return reinterpret_cast<const char*>(bytes + 344); }

    template <class T>
    T Get(size_t offset) const;
    template <class T>
    void Set(size_t offset, T value);
};

class NiftiImageFile {
public:
    NiftiImageFile();
    ~NiftiImageFile();

    /// All header bytes 0, then the defaults of a new single-file NIfTI image.
    void ResetHeader();
    /// Opens the file, reads and checks the header, and leaves the input at the first voxel.
    bool LoadFromFile(const std::string& name);
    /// Reverses every multi-byte header field (NIfTI-1 or Analyze 7.5 layout by the NIfTI flag).
    void SwapHeaderBytes();
    /// Reads the first volume; false (values as far as read) when the input ends before all voxels.
    bool ReadVolumeAsFloat(FloatVolume& volume);
    bool ReadVoxelsAsFloat(float* values, u64 count);

    const NiftiHeader& Header() const { return m_header; }
    NiftiHeader& Header() { return m_header; }
    bool IsNifti() const { return m_nifti; }
    bool IsByteSwapped() const { return m_swapped; }
    const std::string& GetErrorText() const { return m_error; }

private:
    NiftiHeader m_header;
    bool m_nifti = true;
    std::unique_ptr<GzInputFile> m_input;
    bool m_swapped = false;
    std::string m_error;
};
