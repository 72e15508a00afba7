/*
 * Builds a NIfTI-1 header and writes it with the caller's voxels to a plain or gzip file. The
 * setters fill the header, the caller attaches data and dataBytes, and SaveToFile sends it all
 * through GzOutputFile. No method here sets datatype or bitpix, so these are the caller's to fill.
 */
#include "NiftiImage.h"

#include "TextIo.h"

#include <algorithm>
#include <cstring>

namespace tractkit {

bool GzOutputFile::Open(const std::string& name) {
    Close();
    failed = false;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
        gz = gzopen(name.c_str(), "wb");
        return gz != nullptr;
    }
    // A plain file that cannot be created is a failure too: the writes would go nowhere.
    file = fopen(name.c_str(), "wb");
    return file != nullptr;
}

bool GzOutputFile::Write(const void* data, size_t bytes) {
    if (failed || (!gz && !file))
        return false;
    if (gz) {
        failed = !GzWriteAll(gz, data, bytes);
        return !failed;
    }
    if (bytes > 0 && fwrite(data, 1, bytes, file) != bytes)
        failed = true;
    return !failed;
}

bool GzOutputFile::Close() {
    bool ok = !failed;
    if (gz) {
        // The close stands before && so that it runs even after a failed write.
        ok = gzclose(gz) == Z_OK && ok;
        gz = nullptr;
    }
    if (file) {
        ok = fclose(file) == 0 && ok;
        file = nullptr;
    }
    failed = false;
    return ok;
}

void NiftiImageFile::ResetHeader() {
    memset(&header, 0, sizeof header);
    memset(extension, 0, sizeof extension);
    header.sizeof_hdr = 348;
    // The voxels follow 348 header bytes and the 4 bytes SaveToFile adds.
    header.vox_offset = 352.0f;
    header.sform_code = 1;
    header.quatern_c = 1.0f;
    header.srow_x[0] = header.srow_y[1] = header.srow_z[2] = 1.0f;
    memcpy(header.magic, "n+1", 4);
    extension[0] = 1;
}

void NiftiImageFile::SetVoxelSize(const float size[3]) {
    for (float& p : header.pixdim)
        p = 1.0f;
    header.pixdim[1] = size[0];
    header.pixdim[2] = size[1];
    header.pixdim[3] = size[2];
    // A first diagonal entry other than 1 counts as a transform already set and is kept.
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

void NiftiImageFile::SetDimensions(int32_t width, int32_t height, int32_t depth) {
    for (int16_t& d : header.dim)
        d = 1;
    header.dim[1] = int16_t(width);
    header.dim[2] = int16_t(height);
    header.dim[3] = int16_t(depth);
    // Stops at the first size of 1: 100 × 100 × 1 stops at k = 3 and gives dim[0] = 2.
    int k = 1;
    while (k < 8 && header.dim[k] != 1)
        ++k;
    header.dim[0] = int16_t(k - 1);
}

bool NiftiImageFile::SaveToFile(const std::string& name) {
    if (!data)
        return false;
    if (!extension[0]) {
        header.sizeof_hdr = 348;
        header.vox_offset = 352.0f;
        header.qform_code = 1;
        memcpy(header.magic, "n+1", 4);
    }
    GzOutputFile out;
    bool ok = out.Open(name);
    if (ok) {
        const uint8_t zero[4] = {0, 0, 0, 0};
        ok = out.Write(&header, sizeof header) && out.Write(zero, 4) && out.Write(data, size_t(dataBytes));
    }
    // Detached even when the write failed, so a retry must attach the data again.
    data = nullptr;
    dataBytes = 0;
    return out.Close() && ok;
}

}  // namespace tractkit
