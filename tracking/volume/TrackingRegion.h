#pragma once
// Regions that constrain tracking: voxel lists read from text, MAT v4, NIfTI or Analyze files,
// resampled onto the fibre volume's grid when the image has a grid of its own.
#include "io/NiftiImageFile.h"
#include "io/VolumeGeometry.h"

#include <string>
#include <vector>

struct AxisTurn;

/// One voxel of a region.
struct VoxelPoint {
    i16 x = 0;
    i16 y = 0;
    i16 z = 0;
    bool operator==(const VoxelPoint& o) const { return x == o.x && y == o.y && z == o.z; }
};

/// Voxel order: by z, then y, then x.
inline bool VoxelLess(const VoxelPoint& p, const VoxelPoint& q) {
    if (p.z != q.z) return p.z < q.z;
    if (p.y != q.y) return p.y < q.y;
    return p.x < q.x;
}

/// Sorts by z, then y, then x.
void SortVoxelPoints(std::vector<VoxelPoint>& points);

/// 4 x 4 matrices in row order.
bool InvertMatrix4x4(const float* in, float* out);
void MultiplyMatrix4x4(const float* left, const float* right, float* out);

/// A region: its voxels (after a load ascending in voxel order, without duplicates) on the grid it
/// lives in. The analysis toolkit's region adds the surface model and the edits.
class TrackingRegion {
public:
    std::vector<VoxelPoint> points;
    VolumeGeometry geometry;
    float voxelSize[3] = {1.0f, 1.0f, 1.0f};
    u8 modified = 0;
    std::string name;

    TrackingRegion() = default;
    TrackingRegion(const VolumeGeometry& geometry, const float voxelSize[3], std::string name = std::string());

    /// Loads the file by its suffix (".txt", ".mat", ".nii", ".hdr" or a name ending in .nii.gz);
    /// `fibreTransform` maps the fibre volume's voxels to world coordinates (16 values or empty).
    bool LoadFromFile(const std::string& fileName, const std::vector<float>& fibreTransform);
    /// Every voxel of the image that is not 0 (a value that is not a number counts as not 0).
    void LoadFromImage(const FloatVolume& image);
    /// The region's voxels whose image voxel (through `mapping`, rounded) lies inside the image and
    /// is not 0.
    void LoadFromResampledImage(const FloatVolume& image, const float* mapping);
    void LoadFromResampledImage(const MaskVolume& image, const float* mapping);

    /// The most voxels an image on another grid than `grid` may have to be resampled onto it: 27
    /// times the grid's, at least 16 Mi.
    static u64 MostImageVoxels(const VolumeGeometry& grid);

    /// Why the last load failed.
    const std::string& GetErrorText() const { return m_error; }
    /// What the last load passed over without failing, one line each.
    const std::vector<std::string>& GetNotes() const { return m_notes; }

private:
    bool LoadText(const std::string& fileName);
    bool LoadMat(const std::string& fileName);
    bool LoadImage(const std::string& fileName, const std::vector<float>& fibreTransform);
    bool LoadTurnedImage(NiftiImageFile& file, const VolumeGeometry& grid, const AxisTurn& turn);

    std::string m_error;
    std::vector<std::string> m_notes;
};
