// The fibre-tracking records the toolkit works on: the voxel grid, voxel points, the direction field
// that tracking follows and the loaded fibre volume with its index images.
//
// The toolkit's own copy, kept to what the toolkit reads: once the tracking library's volume and
// tracker land, these names become aliases of its types.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tractkit {

class MatReader;
class SubjectDatabase;

/// A 3-D voxel grid: width, height, depth, and the plane size and voxel count cached on first use
/// (0 = not computed yet).
struct VolumeGeometry {
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 0;
    uint32_t planeSize = 0;   ///< width × height, cached
    uint32_t voxelCount = 0;  ///< plane size × depth, cached

    VolumeGeometry() = default;
    VolumeGeometry(int32_t w, int32_t h, int32_t d) : width(w), height(h), depth(d) {}

    /// Fills the cached plane size and voxel count when they are still 0.
    void Compute() {
        if (width != 0 && voxelCount == 0) {
            planeSize = uint32_t(width) * uint32_t(height);
            voxelCount = planeSize * uint32_t(depth);
        }
    }
    uint32_t PlaneSize() {
        Compute();
        return planeSize;
    }
    uint32_t VoxelCount() {
        Compute();
        return voxelCount;
    }
    /// The voxel count without 32-bit wrap-around, for sizing buffers; 0 for a negative dimension.
    uint64_t VoxelCount64() const {
        if (width <= 0 || height <= 0 || depth <= 0)
            return 0;
        return uint64_t(width) * uint64_t(height) * uint64_t(depth);
    }
    /// Whether the voxel (x, y, z) lies inside the grid.
    bool Contains(int16_t x, int16_t y, int16_t z) const {
        return x >= 0 && y >= 0 && z >= 0 && x < width && y < height && z < depth;
    }
    bool ContainsWide(int64_t x, int64_t y, int64_t z) const {
        return x >= 0 && y >= 0 && z >= 0 && x < width && y < height && z < depth;
    }
    /// Linear index of an inside voxel: x + (y + z × height) × width.
    uint64_t Index(int64_t x, int64_t y, int64_t z) const {
        return uint64_t(x) + (uint64_t(y) + uint64_t(z) * uint64_t(height)) * uint64_t(width);
    }
};

/// One voxel as three int16 coordinates.
struct VoxelPoint {
    int16_t x = 0;
    int16_t y = 0;
    int16_t z = 0;
    bool operator==(const VoxelPoint&) const = default;
};

/// Voxel order: by z, then y, then x.
inline bool VoxelLess(const VoxelPoint& p, const VoxelPoint& q) {
    if (p.z != q.z)
        return p.z < q.z;
    if (p.y != q.y)
        return p.y < q.y;
    return p.x < q.x;
}

/// floor(c + 0.5) in double, the voxel of a coordinate. Values far outside any grid (and NaN)
/// saturate instead of overflowing the integer, so a corrupt file cannot make the conversion undefined.
inline int64_t RoundToVoxel(double c) {
    const double r = std::floor(c + 0.5);
    if (!(r > -9.0e18))
        return INT64_MIN;
    if (r > 9.0e18)
        return INT64_MAX;
    return int64_t(r);
}

/// The same rounding stored as int16 (keeps the low 16 bits, as a 16-bit store does).
inline int16_t RoundToVoxel16(double c) { return int16_t(RoundToVoxel(c)); }

/// Truncation toward zero to int32 that saturates instead of being undefined out of range.
inline int32_t TruncToInt32(double v) {
    if (!(v > -2147483649.0))
        return v != v ? 0 : INT32_MIN;
    if (v >= 2147483648.0)
        return INT32_MAX;
    return int32_t(v);
}

/// The read-only view of a fibre volume that tracking follows.
struct DirectionField {
    VolumeGeometry geometry;
    float voxelSize[3] = {1, 1, 1};
    uint8_t fibreCount = 0;
    std::vector<const float*> faImages;          ///< per fibre slot: anisotropy per voxel (slot 0 strongest)
    std::vector<const int16_t*> dirIndexImages;  ///< per fibre slot: ODF vertex index per voxel
    std::vector<const float*> dirImages;         ///< per fibre slot: x, y, z per voxel; may be empty
    std::vector<float> odfVertices;              ///< x, y, z per ODF vertex
    float faThreshold = 0;                       ///< "fa_threshold"
    float turningCosine = 0;                     ///< cosine of the largest turning angle

    /// The direction of a fibre slot at a voxel, or null when the field has none there (no image for
    /// the slot, or a vertex index outside the vertex table).
    const float* Direction(unsigned slot, uint32_t voxel) const {
        if (!dirImages.empty()) {
            if (slot >= dirImages.size() || !dirImages[slot])
                return nullptr;
            return dirImages[slot] + size_t(voxel) * 3;
        }
        if (slot >= dirIndexImages.size() || !dirIndexImages[slot])
            return nullptr;
        const int32_t v = dirIndexImages[slot][voxel];
        if (v < 0 || size_t(v) * 3 + 3 > odfVertices.size())
            return nullptr;
        return odfVertices.data() + size_t(v) * 3;
    }
    /// The anisotropy of a slot at a voxel; 0 for a slot without an image.
    float Anisotropy(unsigned slot, uint32_t voxel) const {
        if (slot >= faImages.size() || !faImages[slot])
            return 0;
        return faImages[slot][voxel];
    }
};

/// One scalar image of a fibre volume's index image list.
struct FibIndexImage {
    std::string name;
    VolumeGeometry geometry;
    const float* values = nullptr;  ///< voxel count values in linear voxel order
};

/// One named entry of a fibre volume's index table: per fibre slot an anisotropy image and a
/// direction-index image (a connectometry mapping registers itself here).
struct FibIndexEntry {
    std::string name;
    std::vector<const float*> faImages;
    std::vector<const int16_t*> dirIndexImages;
};

/// A loaded fibre volume, as far as the toolkit reads it.
class FibVolume {
public:
    FibVolume();
    ~FibVolume();
    FibVolume(const FibVolume&) = delete;
    FibVolume& operator=(const FibVolume&) = delete;

    std::unique_ptr<MatReader> reader;  ///< the file's matrices; the image pointers point into them
    VolumeGeometry geometry;
    float voxelSize[3] = {1, 1, 1};
    uint8_t fibreCount = 0;
    std::vector<const float*> faImages;
    std::vector<const int16_t*> dirIndexImages;
    std::vector<const float*> dirImages;  ///< empty when the file has none
    std::vector<float> odfVertices;       ///< x, y, z per vertex
    uint32_t voxelCount = 0;
    std::vector<FibIndexEntry> indexTable;
    std::vector<FibIndexImage> indexImages;
    uint32_t leadingCount = 0;  ///< index images made from the anisotropy images plus "color"
    std::unique_ptr<SubjectDatabase> subjectDatabase;
    std::string errorText;

    /// Loads a fibre file as far as the toolkit needs it: "dimension", "voxel_size",
    /// "odf_vertices", the "fa"/"index"/"dir" images of each fibre, the other per-voxel images as
    /// index images, and the subject database when the file holds one.
    bool LoadFromFile(const std::string& path);

    /// One colour per voxel (0x00RRGGBB): |x|, |y|, |z| of the level's fibre direction times its
    /// anisotropy × 255, each channel cut to its low 8 bits; black where the anisotropy is 0.
    void GetDirectionColorImage(unsigned level, uint32_t* out) const;

    /// Images made in memory (tests, generated volumes) that the volume keeps alive.
    std::vector<std::vector<float>> ownedFloatImages;
    std::vector<std::vector<int16_t>> ownedInt16Images;
};

/// A float image with its grid.
struct FloatVolume {
    VolumeGeometry geometry;
    std::vector<float> values;  ///< one per voxel, linear voxel order
};

}  // namespace tractkit
