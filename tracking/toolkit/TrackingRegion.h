// A region of interest: voxels of the fibre volume's grid, edited, measured, painted and saved by
// the toolkit. Points are kept ascending in voxel order (z, then y, then x) without duplicates, and
// every search relies on that order.
//
// The tracking library's region (which loads region files) with the toolkit's surface model and
// operations.
#pragma once

#include "RegionSurface.h"
#include "TrackingTypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tractkit {

class TrackingRegion : public ::TrackingRegion {
public:
    TrackingRegion() = default;
    TrackingRegion(const VolumeGeometry& geometry, const float voxelSize[3]);

    // AddPoints and Flip set `modified`.
    RegionSurfaceModel surfaceModel;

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

}  // namespace tractkit
