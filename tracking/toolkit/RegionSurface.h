// Region surfaces: a byte image of one byte per voxel with its smoothing filters, and the closed
// triangle mesh that marching cubes makes of a byte, float or label image at a level.
//
// Vertices shared by neighbouring cubes are merged by exact position; every vertex gets a unit
// normal that points from the values above the level toward those at or below it (out of a region
// painted above the level). The triangles are also kept in six orders along the axes, so that a
// viewer can draw them back to front without sorting.
#pragma once

#include "TrackingTypes.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tractkit {

/// One byte per voxel in linear voxel order, with the grid (all five values computed).
struct ByteVolume {
    VolumeGeometry geometry;
    std::vector<uint8_t> data;

    ByteVolume() = default;
    /// A volume of the geometry's voxel count, all 0.
    explicit ByteVolume(VolumeGeometry g);

    /// 3 × 3 × 3 mean in place (linear offsets: at the end of a row they reach the next row).
    void BoxSmooth();
    /// Weighted 3-D smoothing in place: 4 for the voxel, 2 for the face neighbours, 1 for the edge
    /// neighbours and the voxels two steps away along an axis, divided by 34.
    void WeightedSmooth();
    /// Reverses the bytes of every z-plane (x and y mirrored).
    void ReversePlanes();
};

using SurfacePoint = std::array<float, 3>;

class RegionSurface {
public:
    /// The mesh of a float image at a level, closed where the shape reaches the border: the image
    /// is marched with two layers of background (a value at or below the level) around it.
    RegionSurface(const FloatVolume& volume, float level);
    /// The mesh of a byte image at a level, closed at the border the same way (background 0). The
    /// volume may itself hold `margin` layers around the grid that the vertices count from.
    RegionSurface(const ByteVolume& volume, uint8_t level, int32_t margin = 0);
    RegionSurface() = default;

    std::map<SurfacePoint, uint32_t> vertexIndex;  ///< merges vertices at exactly equal positions
    std::vector<SurfacePoint> vertices;            ///< voxel units: voxel (x, y, z) is at (x, y, z)
    std::vector<SurfacePoint> normals;             ///< unit normal per vertex (0 when undefined)
    std::vector<std::array<uint32_t, 3>> triangles;
    SurfacePoint edgePoints[12] = {};  ///< the crossing points of the cube in hand
    uint32_t planeSize = 0;
    uint32_t rowLength = 0;
    int32_t margin = 0;  ///< layers around the volume being marched: vertex coordinates count from inside them

    /// Adds the triangles of the cube whose first corner is voxel (x, y, z) at linear index i.
    template <typename Volume>
    void PolygonizeCube(const Volume& volume, int32_t x, int32_t y, int32_t z, uint32_t i, double level);
    uint32_t GetEdgeVertex(int edge);
    void ComputeNormals();

    /// The layers of padding around the grid with which every build marches.
    static constexpr int32_t kBorderLayers = 2;

private:
    template <typename Volume, typename Value>
    void Build(const Volume& volume, Value level, int32_t margin);
};

/// A copy of the volume with `layers` layers of `background` around it.
FloatVolume PaddedVolume(const FloatVolume& volume, int32_t layers, float background);
ByteVolume PaddedVolume(const ByteVolume& volume, int32_t layers, uint8_t background);

/// The values of the 3 × 3 × 3 block around voxel (x, y, z) that lie inside the volume.
template <typename Value>
void GatherNeighbourhood(const Value* data, const VolumeGeometry& g, int32_t x, int32_t y, int32_t z, uint32_t i,
                         std::vector<Value>& out);

class RegionSurfaceModel {
public:
    RegionSurfaceModel() = default;
    RegionSurfaceModel(const RegionSurfaceModel& other) { *this = other; }
    RegionSurfaceModel& operator=(const RegionSurfaceModel& other);

    std::unique_ptr<RegionSurface> surface;
    std::vector<uint32_t> sortedTriangles[6];  ///< by x, y, z ascending, then the three reversed
    float displayValue = 0.6f;
    uint32_t color = 0xFFFFFF;

    /// The smoothed surface of a voxel list (value 200, box mean, level 20); vertices divided by
    /// scale when it is not 1. True when the model has a surface afterwards.
    bool BuildFromPoints(const std::vector<VoxelPoint>& points, double scale);
    /// The surface of a float image at a threshold (0: 0.85 × the mean positive value of the middle
    /// plane). True when the surface has a vertex.
    bool BuildFromFloatVolume(const FloatVolume& volume, float threshold);
    /// The smoothed surface of the voxels whose value is above the threshold (level 50).
    bool BuildFromLabels(const uint32_t* values, VolumeGeometry geometry, uint32_t threshold);
    void BuildSortedLists();
    void Translate(const float offset[3]);

private:
    /// The surface of a painted byte volume after the box mean, at a level.
    bool BuildSmoothed(ByteVolume& volume, uint8_t level);
};

}  // namespace tractkit
