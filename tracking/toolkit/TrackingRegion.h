// A region of interest: voxels of the fibre volume's grid, edited, measured, painted and saved by
// the toolkit. Points are kept ascending in voxel order (z, then y, then x) without duplicates, and
// every search relies on that order.
//
// The toolkit's own copy of the tracking library's region record, kept to what the toolkit uses;
// loading regions belongs to tracking.
#pragma once

#include "RegionSurface.h"
#include "TrackingTypes.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tractkit {

class TrackingRegion {
public:
    TrackingRegion() = default;
    TrackingRegion(const VolumeGeometry& geometry, const float voxelSize[3]);

    std::vector<VoxelPoint> points;  ///< ascending in voxel order, no duplicates
    VolumeGeometry geometry;
    float voxelSize[3] = {1, 1, 1};
    uint8_t modified = 0;  ///< set by AddPoints and Flip
    RegionSurfaceModel surfaceModel;
    std::string name;

    /// Adds the listed voxels (or removes them); points outside the grid are dropped from the
    /// list first, and the list is left sorted.
    void AddPoints(std::vector<VoxelPoint>& list, bool remove);
    bool Contains(const VoxelPoint& p) const;
    bool Intersects(const std::vector<VoxelPoint>& list) const;
    /// Mirrors the region inside its grid along axis 0 (x), 1 (y) or 2 (z).
    void Flip(int axis);
    /// Moves the region and its surface by the offset (16-bit wrap-around, no range check).
    void Shift(const VoxelPoint& offset);
    /// Appends n, the volume, then (for a region with points) the mean, max and min coordinates and
    /// the mean and standard deviation of each index image used.
    void GetStatistics(const FibVolume& volume, std::vector<float>& out) const;
    /// The output becomes a volume of the region's grid holding value at the region's voxels.
    void Rasterize(ByteVolume& out, uint8_t value) const;

    /// Writes ".txt" (voxel list), ".mat" ("dimension", "image") or ".nii" / "*i.gz" (uint8 mask)
    /// by the last four characters of the name. The transform is empty or 12 floats. False when
    /// nothing was written or the file could not be written.
    bool SaveToFile(const std::string& name, const std::vector<float>& transform) const;
};

/// One matrix of a MAT stream writer: its header fields and the caller's data.
struct MatStreamMatrix {
    int32_t typeCode = 0;
    int32_t rows = 0;
    int32_t cols = 0;
    int32_t imaginary = 0;
    uint32_t nameLength = 0;  ///< including the 0 byte
    std::string name;
    std::vector<uint8_t> buffer;  ///< owned data (empty for matrices added for writing)
    const void* data = nullptr;
    uint32_t elementSize = 0;
};

/// The writing side of the region MAT reader: matrices that refer to the caller's data, written in
/// the order they were added.
class MatStreamReader {
public:
    std::vector<std::unique_ptr<MatStreamMatrix>> matrices;
    std::map<std::string, uint32_t> nameIndex;

    void AddInt32Matrix(const std::string& name, const int32_t* data, int32_t rows, int32_t cols);
    void AddUint8Matrix(const std::string& name, const uint8_t* data, int32_t rows, int32_t cols);
    /// False when the file cannot be created or a write or the close failed.
    bool SaveToFile(const std::string& name) const;

private:
    void Add(const std::string& name, const void* data, int32_t rows, int32_t cols, int32_t type, uint32_t size);
};

}  // namespace tractkit
