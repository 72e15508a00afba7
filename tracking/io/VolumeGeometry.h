#pragma once
// The voxel grid shared by fibre volumes, region images and tracking: x fastest, then y, then z.
#include "varnel/VarnelTypes.h"

struct VolumeGeometry {
    i32 width = 0;
    i32 height = 0;
    i32 depth = 0;
    u32 planeSize = 0;   ///< width x height, 0 until computed
    u32 voxelCount = 0;  ///< planeSize x depth, 0 until computed

    VolumeGeometry() = default;
    VolumeGeometry(i32 w, i32 h, i32 d) : width(w), height(h), depth(d) { Compute(); }

    /// Fills the plane size and voxel count (both 0 when the width is 0).
    void Compute() {
        if (width != 0 && voxelCount == 0) {
            planeSize = u32(width) * u32(height);
            voxelCount = planeSize * u32(depth);
        }
    }
    /// The plane size and voxel count, computed on first use.
    u32 PlaneSize() {
        Compute();
        return planeSize;
    }
    u32 VoxelCount() {
        Compute();
        return voxelCount;
    }
    /// Voxel count in 64 bits, for checks against buffers.
    u64 VoxelCount64() const {
        if (width <= 0 || height <= 0 || depth <= 0) return 0;
        return u64(width) * u64(height) * u64(depth);
    }
    bool Contains(i64 x, i64 y, i64 z) const {
        return x >= 0 && y >= 0 && z >= 0 && x < width && y < height && z < depth;
    }
    /// Linear index of an inside voxel: x + (y + z x height) x width.
    u64 Index(i64 x, i64 y, i64 z) const { return u64(x) + (u64(y) + u64(z) * u64(height)) * u64(width); }
    bool operator!=(const VolumeGeometry& o) const { return width != o.width || height != o.height || depth != o.depth; }
    bool operator==(const VolumeGeometry& o) const { return !(*this != o); }
};
