#pragma once
// The brain geometry as network construction hands it to the brain model's spatial services:
// every triangle of the five surfaces as three vertices in one flat array, in global triangle
// order, and the triangles in edge form (first vertex and the two edges from it), one copy per
// NUMA node so that every worker reads its own node's memory. Also the nearest-triangle search
// around a point.
//
// Network construction joins the surfaces and owns the arrays; what lives here is the view of
// them that the brain model's voxel grid, segment tests and area table read.
#include "anatomy/BrainModel.h"
#include "varnel/VarnelTypes.h"

struct SSimulationBlock;
struct SBrainVoxelGrid;

/// NUMA node entries of the edge table list.
inline constexpr u32 kEdgeTableNodes = 256;

/// One triangle in the form the segment tests read: its first vertex and the edges to the
/// second and third vertex (the fourth value of each is not read).
struct alignas(16) STriangleEdgeRecord {
    SVertex4 origin;  ///< first vertex
    SVertex4 edge1;   ///< second vertex - first
    SVertex4 edge2;   ///< third vertex - first
};
static_assert(sizeof(STriangleEdgeRecord) == 48);
static_assert(offsetof(STriangleEdgeRecord, edge1) == 16);
static_assert(offsetof(STriangleEdgeRecord, edge2) == 32);

/// The joined geometry of the five surfaces.
struct SBrainGeometry {
    SVertex4* triangleVertices;   ///< three vertices per triangle, in global triangle order (not owned)
    u32 triangleCount;            ///< triangles of the five surfaces
    u32 vertexCount;              ///< vertices of the five surfaces
    u32 nodeCount;                ///< NUMA nodes that have an edge table
    u32 reserved;
    STriangleEdgeRecord* edgeTables[kEdgeTableNodes];  ///< per NUMA node, by global triangle index (not owned)
};

/// The view of `theBrainModel`'s joined geometry; network construction fills it (and owns the
/// arrays it points to) when it joins the surfaces.
extern SBrainGeometry theBrainGeometry;

/// The voxel of a coordinate on one axis: floor(c x voxelsPerUnit), at least 0 and at most
/// cells - 1. A negative or undefined coordinate is voxel 0; converting it straight to an
/// unsigned number would be undefined and put it into the far voxel of the axis.
inline u32 VoxelCoordinate(f32 c, f32 voxelsPerUnit, u32 cells) {
    const f32 f = __builtin_floorf(c * voxelsPerUnit);
    if (!(f >= 0.0f)) return 0;
    if (f >= f32(cells)) return cells ? cells - 1 : 0;
    return u32(i64(f));
}

/// Settings of the nearest-triangle search, kept in the block's `nearestTriangleSettings`.
struct SNearestTriangleSettings {
    f32 searchRadius;   ///< farthest triangle distance that counts (model units)
    u32 reserved[15];
};
static_assert(sizeof(SNearestTriangleSettings) == 64);

/// Structure kinds of the nearest-triangle search.
enum NearestTriangleKind : u8 {
    NearestThalamus = 2,   ///< a thalamus (side 0 left, 1 right, 255 either)
    NearestBrainstem = 3,  ///< the brainstem
};
/// Side value of the search that accepts either side.
inline constexpr u8 kAnySide = 255;

/// The triangle of a structure nearest to `point` among those listed in the voxels within the
/// search radius of `voxel`; -1 in `triangle` when none lies within the radius. `marks` is one
/// byte per global triangle, all zero on entry, and all zero again on return. `option` is
/// reserved (0).
void FindNearestTriangle(const SNearestTriangleSettings* settings, const i32 voxel[3], const f32 point[3],
                         const SSimulationBlock* block, const SBrainVoxelGrid* grid, u8* marks, i32* triangle,
                         u8 kind, u8 side, u32 option);
/// The same over any model's structures and joined geometry.
void FindNearestTriangle(const CBrainModel& model, const SNearestTriangleSettings* settings, const i32 voxel[3],
                         const f32 point[3], const SBrainVoxelGrid* grid, u8* marks, i32* triangle, u8 kind, u8 side,
                         u32 option);
