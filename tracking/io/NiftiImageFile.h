#pragma once
// NIfTI-1 and Analyze 7.5 images (single files, header/image pairs, gzip-compressed, either byte
// order), read as one float volume; NIfTI-1 single files written from the caller's voxels.
#include "io/GzFile.h"
#include "io/VolumeGeometry.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

/// Float voxel values, x fastest, with their grid.
struct FloatVolume {
    VolumeGeometry geometry;
    std::vector<float> values;
};

/// One byte per voxel, x fastest, with the grid: 1 where the image's value is not 0 (a value that
/// is not a number counts as not 0), else 0. What a region needs of an image, at a quarter of the
/// floats' cost.
struct MaskVolume {
    VolumeGeometry geometry;
    std::vector<u8> values;
};

#pragma pack(push, 1)
/// The published 348-byte NIfTI-1 header as it stands in the file (an Analyze 7.5 header shares its
/// size and the fields up to the magic).
struct NiftiHeader {
    i32 sizeof_hdr;
    char data_type[10];
    char db_name[18];
    i32 extents;
    i16 session_error;
    char regular;
    char dim_info;
    i16 dim[8];
    float intent_p1, intent_p2, intent_p3;
    i16 intent_code;
    i16 datatype;
    i16 bitpix;
    i16 slice_start;
    float pixdim[8];
    float vox_offset;
    float scl_slope, scl_inter;
    i16 slice_end;
    char slice_code;
    char xyzt_units;
    float cal_max, cal_min;
    float slice_duration;
    float toffset;
    i32 glmax, glmin;
    char descrip[80];
    char aux_file[24];
    i16 qform_code;
    i16 sform_code;
    float quatern_b, quatern_c, quatern_d;
    float qoffset_x, qoffset_y, qoffset_z;
    float srow_x[4], srow_y[4], srow_z[4];
    char intent_name[16];
    char magic[4];

    u8* Bytes() { return reinterpret_cast<u8*>(this); }
};
#pragma pack(pop)
static_assert(sizeof(NiftiHeader) == 348, "NIfTI-1 header size");

class NiftiImageFile {
public:
    NiftiImageFile();
    ~NiftiImageFile();

    /// All header and extension bytes 0, then the defaults of a new single-file NIfTI image:
    /// sizeof_hdr 348, vox_offset 352, sform_code 1, quatern_c 1, unit srow diagonal, magic "n+1"
    /// and the extension flag set.
    void ResetHeader();
    /// Opens the file, reads and checks the header, and leaves the input at the first voxel.
    bool LoadFromFile(const std::string& name);
    /// Reverses every multi-byte header field (NIfTI-1 or Analyze 7.5 layout by the NIfTI flag).
    void SwapHeaderBytes();
    /// Reads the first volume, scaled by scl_slope and scl_inter (NIfTI only, as nibabel does). False,
    /// with the volume untouched, when the header claims more voxels than one volume can hold or
    /// than the file holds (checked before anything is allocated for them), or when the input ends
    /// before the last voxel.
    bool ReadVolumeAsFloat(FloatVolume& volume);
    /// The first volume as a mask (see MaskVolume), checked and read as ReadVolumeAsFloat reads it;
    /// only the bytes of the mask are held, and they grow as the data arrive. A caller that has
    /// bounded the grid may have room for all of it taken at once (`reserveWhole`): its pages are
    /// touched only as the data arrive, and the bytes are never copied to grow.
    bool ReadVolumeAsMask(MaskVolume& mask, bool reserveWhole = false);
    /// The grid of the first volume, checked as ReadVolumeAsFloat checks it, without reading any
    /// voxel; false with the error text set when it would be refused.
    bool CheckVolume(VolumeGeometry& geometry);
    /// Reads the first volume in runs of voxels in file order, each converted and scaled as
    /// ReadVolumeAsFloat does and handed to `take` with the position of its first voxel; at most
    /// one run (a few MiB) is held at a time. False as ReadVolumeAsFloat is (`take` may have seen
    /// runs by then).
    bool ReadVolumeRuns(const std::function<void(const float* values, u64 first, u64 count)>& take);
    /// Reads and converts `count` voxels at the input position, scaled as above.
    bool ReadVoxelsAsFloat(float* values, u64 count);

    /// pixdim 1 everywhere, then the three voxel sizes; the srow diagonal follows them when it was 1.
    void SetVoxelSize(const float size[3]);
    /// The three rows of four floats of a voxel-to-world transform.
    void SetTransform(const float rows[12]);
    /// dim[1..3] = the sizes, dim[4..7] = 1 and dim[0] the number of leading sizes above 1.
    void SetDimensions(i32 width, i32 height, i32 depth);
    /// Writes the header, 4 zero bytes and the attached data, gzip-compressed when the name ends in
    /// ".gz"; detaches the data. False when nothing is attached or the file could not be written.
    bool SaveToFile(const std::string& name);

    /// The origin field of an Analyze header (bytes 253 to 258: three 16-bit voxel coordinates,
    /// counted from 1, that SPM reads as the position of the world's origin), in this machine's
    /// byte order; all 0 for a NIfTI header, which keeps other fields there.
    void GetAnalyzeOrigin(i16 out[3]) const;

    bool IsNifti() const { return extension[0] != 0; }
    bool IsByteSwapped() const { return m_swapped; }
    const std::string& GetErrorText() const { return m_error; }

    NiftiHeader header;
    u8 extension[4] = {0, 0, 0, 0};  ///< byte 0: the header is a NIfTI header
    const void* data = nullptr;      ///< the caller's voxel bytes for the next save
    u64 dataBytes = 0;

private:
    void ApplyScaling(float* values, u64 count) const;
    /// Stored bytes of one voxel (4 for floats whatever bitpix says).
    u64 BytesPerVoxel() const;

    std::unique_ptr<GzInputFile> m_input;
    bool m_swapped = false;
    std::string m_error;
};
