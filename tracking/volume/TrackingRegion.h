#pragma once
// Regions that constrain tracking: voxel lists read from text, MAT v4, NIfTI or Analyze files,
// resampled onto the fibre volume's grid when the image has a grid of its own.
#include "io/NiftiImageFile.h"
#include "io/VolumeGeometry.h"

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

/// One voxel of a region.
struct VoxelPoint {
    i16 x = 0;
    i16 y = 0;
    i16 z = 0;
    bool operator==(const VoxelPoint& o) const { return x == o.x && y == o.y && z == o.z; }
};

/// Sorts by z, then y, then x.
void SortVoxelPoints(std::vector<VoxelPoint>& points);

/// 4 x 4 matrices in row order.
bool InvertMatrix4x4(const float* in, float* out);
void MultiplyMatrix4x4(const float* left, const float* right, float* out);

/// A surface model of a region, built only by the tract analysis toolkit.
struct RegionSurface {
    std::map<u32, u32> map;
    std::vector<float> vertices;
    std::vector<u32> faces;
    std::vector<float> normals;
};

class TrackingRegion {
public:
    std::vector<VoxelPoint> points;
    VolumeGeometry geometry;
    float voxelSize[3];
    bool modified = false;
    bool secondFlag = false;
    std::unique_ptr<RegionSurface> surface;
    std::vector<std::vector<u32>> nestedLists;
    float opacity = 0.6f;
    u32 colour = 0xFFFFFF;
    std::string name;

    TrackingRegion(const VolumeGeometry& geometry, const float voxelSize[3], std::string name = std::string());

    /// Loads the file by its suffix (".txt", ".mat", ".nii", ".hdr" or a name ending in .nii.gz);
    /// `fibreTransform` maps the fibre volume's voxels to world coordinates (16 values or empty).
    bool LoadFromFile(const std::string& fileName, const std::vector<float>& fibreTransform);
    void LoadFromImage(const FloatVolume& image);
    void LoadFromResampledImage(const FloatVolume& image, const float* mapping);

    /// Why the last load failed (empty when the file kind alone was the reason).
    const std::string& GetErrorText() const { return m_error; }

private:
    bool LoadText(const std::string& fileName);
    bool LoadMat(const std::string& fileName);
    bool LoadImage(const std::string& fileName, const std::vector<float>& fibreTransform);

    std::string m_error;
};
