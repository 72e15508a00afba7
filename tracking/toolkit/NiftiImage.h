// NIfTI-1 single-file images as the toolkit writes them (tract density, region masks), and the
// output file that writes plain or gzip-compressed by the file name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <zlib.h>

namespace tractkit {

/// An output file written through a gzip stream when its name ends in ".gz", else as a plain
/// binary file.
class GzOutputFile {
public:
    GzOutputFile() = default;
    ~GzOutputFile() { Close(); }
    GzOutputFile(const GzOutputFile&) = delete;
    GzOutputFile& operator=(const GzOutputFile&) = delete;

    /// False when the file cannot be created, in either form.
    bool Open(const std::string& name);
    /// False when the bytes did not all reach the file; a failed file takes no further writes.
    bool Write(const void* data, size_t bytes);
    /// Closes whichever stream is open; false when a write or the close failed.
    bool Close();

private:
    gzFile gz = nullptr;
    FILE* file = nullptr;
    bool failed = false;
};

#pragma pack(push, 1)
/// The published 348-byte NIfTI-1 header, native little-endian.
struct NiftiHeader {
    int32_t sizeof_hdr;
    char data_type[10];
    char db_name[18];
    int32_t extents;
    int16_t session_error;
    char regular;
    char dim_info;
    int16_t dim[8];
    float intent_p1, intent_p2, intent_p3;
    int16_t intent_code;
    int16_t datatype;
    int16_t bitpix;
    int16_t slice_start;
    float pixdim[8];
    float vox_offset;
    float scl_slope, scl_inter;
    int16_t slice_end;
    char slice_code;
    char xyzt_units;
    float cal_max, cal_min;
    float slice_duration;
    float toffset;
    int32_t glmax, glmin;
    char descrip[80];
    char aux_file[24];
    int16_t qform_code;
    int16_t sform_code;
    float quatern_b, quatern_c, quatern_d;
    float qoffset_x, qoffset_y, qoffset_z;
    float srow_x[4], srow_y[4], srow_z[4];
    char intent_name[16];
    char magic[4];
};
#pragma pack(pop)
static_assert(sizeof(NiftiHeader) == 348, "NIfTI-1 header size");

class NiftiImageFile {
public:
    NiftiImageFile() { ResetHeader(); }

    /// A cleared header with the single-file defaults: sizeof_hdr 348, vox_offset 352, sform_code 1,
    /// quatern_c 1, unit srow diagonal, magic "n+1".
    void ResetHeader();
    /// pixdim 1 everywhere, then the three voxel sizes; the srow diagonal follows them when it was 1.
    void SetVoxelSize(const float size[3]);
    /// The three rows of four floats of a voxel-to-world transform.
    void SetTransform(const float rows[12]);
    /// dim[1..3] = the sizes, dim[4..7] = 1 and dim[0] the number of leading sizes above 1.
    void SetDimensions(int32_t width, int32_t height, int32_t depth);

    /// Writes the header, 4 zero bytes and the attached data, gzip-compressed when the name ends in
    /// ".gz"; detaches the data. False when nothing is attached or the file could not be written.
    bool SaveToFile(const std::string& name);

    NiftiHeader header;
    uint8_t extension[4] = {0, 0, 0, 0};  ///< byte 0: the header is a NIfTI header
    const void* data = nullptr;           ///< the caller's voxel bytes for the next save
    uint64_t dataBytes = 0;
};

}  // namespace tractkit
