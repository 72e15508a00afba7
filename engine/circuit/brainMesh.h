#pragma once
// The brain geometry of network construction: the five brain surfaces joined into one triangle
// index space (left pial, right pial, left thalamus, right thalamus, brainstem), the values that
// placement, path tests and tract mapping evaluate millions of times (face normals, centroids,
// a copy of every cortical triangle moved down to the bottom of the cortex, barycentric terms),
// the triangles once more in every NUMA node's memory, and the per-neuron placement arrays that
// the builders fill. Besides: the soma and axon-target placement routines, the segment tests
// against the surfaces, and the measurement of the cortical surface.
//
// One geometry for the process (one network at a time). It is built on the build thread; the
// build's workers only read it, each writing the per-neuron entries of its own neurons.
#include "anatomy/BrainGeometry.h"
#include "anatomy/BrainModel.h"
#include "circuit/MwcRandom4.h"

#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

struct SNeuronRecord;
struct SBrainVoxelGrid;
struct SLayerThicknessMap;

/// A triangle in edge form: its first corner and the edges to the second and third corner.
using STriangleFrame = STriangleEdgeRecord;

/// Barycentric terms of a triangle (the point-to-triangle distance reads them).
struct alignas(16) STriangleBary {
    SVertex4 Edge1;      ///< corner 1 - corner 0
    SVertex4 Edge2;      ///< corner 2 - corner 0
    f32 Dot11;           ///< Edge1 . Edge1
    f32 Dot12;           ///< Edge1 . Edge2
    f32 Dot22;           ///< Edge2 . Edge2
    f32 InvDenominator;  ///< 1 / (Dot11 Dot22 - Dot12^2)
};
static_assert(sizeof(STriangleBary) == 48);

/// Where a soma (or an axon target) sits on its surface.
struct alignas(16) SNeuronPlacement {
    SVertex4 Normal;  ///< surface normal at the point
    f32 MapU, MapV;   ///< visual map position (LGN pool cells)
    u16 MapX, MapY;   ///< visual map pixel
    u32 MapKind;      ///< map kind and flags (LGN pool cells)
    f32 BaryU;        ///< weight of corner 0
    f32 BaryV;        ///< weight of corner 1
    f32 BaryW;        ///< weight of corner 2
    f32 Depth;        ///< distance of the soma below its surface point
};
static_assert(sizeof(SNeuronPlacement) == 48);

/// The axon targets of a neuron: triangle, path length and tract polyline per target slot.
struct SAxonTargets {
    u32 Triangle[3];    ///< target triangle (the soma triangle until a target is found)
    f32 PathLength[3];  ///< path length (-1 unset, 0 for a local target)
    i32 Tract[3];       ///< tract polyline index (-1 none)
};
static_assert(sizeof(SAxonTargets) == 36);

/// The tract a brainstem soma was placed on.
struct SNeuronTractLink {
    u32 Tract;        ///< tract record index
    u8 Point;         ///< polyline point of the soma
    u8 SecondPoint;   ///< polyline point of the tract's first thalamic hit (axon creation)
    u8 Linked;        ///< 1 when the soma was placed on a tract
    u8 Reserved;
};
static_assert(sizeof(SNeuronTractLink) == 8);

/// Axon target slots of a neuron.
inline constexpr u32 kAxonTargetSlots = 3;
/// Global triangle index that names no triangle.
inline constexpr u32 kNoTriangle = 0xFFFFFFFFu;

/// The joined geometry and the per-neuron placement arrays (every array 16-byte aligned and
/// zero-filled when made).
struct SCircuitGeometry {
    u32 VertexCount;             ///< 3 x TriangleCount
    u32 TriangleCount;           ///< C + T + B
    u32 CorticalTriangleCount;   ///< C: left and right pial
    u32 CorticalVertexCount;     ///< 3 x C
    u32 ThalamicTriangleCount;   ///< T: left and right thalamus
    u32 ThalamicVertexCount;     ///< 3 x T
    u32 BrainstemTriangleCount;  ///< B
    u32 BrainstemVertexCount;    ///< 3 x B
    SVertex4* Positions;         ///< the three corners of every triangle, in global order
    SVertex4* InnerPositions;    ///< corners moved to the bottom of the cortex (cortex), else the corners
    SVertex4* FaceNormals;       ///< unit normal per triangle (0 for a degenerate one)
    SVertex4* Centroids;         ///< mean of the corners per triangle
    SVertex4* InnerCentroids;    ///< centroid moved along the normal
    STriangleBary* InnerBary;    ///< barycentric terms of the inner triangles
    f32 InnerReach;              ///< farthest corner, inner or outer, of a valid triangle from its first
                                 ///< outer corner: any point of a triangle or of its inner triangle lies
                                 ///< within it of a voxel the triangle is listed in
    u32 NodeCount;               ///< NUMA nodes with triangle copies
    u64 NodeTrianglesBytes[kMaxNumaNodes];       ///< mapped size of each NodeTriangles copy
    u64 NodeInnerTrianglesBytes[kMaxNumaNodes];  ///< mapped size of each NodeInnerTriangles copy
    STriangleFrame* NodeTriangles[kMaxNumaNodes];       ///< per node: every triangle
    STriangleFrame* NodeInnerTriangles[kMaxNumaNodes];  ///< per node: the inner cortical triangles

    u32 NeuronCount;                      ///< elements of each per-neuron array
    u32* NeuronTriangle;                  ///< soma triangle per neuron
    SVertex4* NeuronSurfacePoint;         ///< the soma's point on its surface
    SNeuronPlacement* Placement;          ///< the soma's placement
    SNeuronPlacement* AxonTargetPlacement;  ///< three per neuron: the targets' placements
    SAxonTargets* AxonTargets;            ///< axon target triangles, lengths, tracts
    SNeuronTractLink* NeuronTractLink;    ///< brainstem somata: their tract
    u8* NeuronGroup;                      ///< layer group per neuron (0..6)
};

/// The geometry of the process.
extern SCircuitGeometry BrainGeometry;

// ---- Joining (the geometry's lifetime) ------------------------------------------------------

/// Joins the surfaces of `theBrainModel` for the block: counts, corners, normals, centroids,
/// inner triangles, barycentric terms, bounds (the block's geometry box), one triangle copy per
/// NUMA node of the block, and zeroed per-neuron arrays of NumNeurons elements. Releases an
/// earlier geometry first and points the brain model at the joined triangles.
void TransformBrainGeometry(SSimulationBlock* block);
/// Releases the per-node triangle copies (the end of a build).
void FreeNodeTriangleCopies(SSimulationBlock* block);
/// Releases the rest; safe when nothing is allocated.
void FreeBrainGeometry();

/// The first slot of a cortical triangle's three corners in its pial mesh, and the hemisphere
/// (0 left, 1 right) whose per-vertex arrays they index.
const u32* CorticalTriangleVertices(const CBrainModel& model, u32 triangle, u32* hemisphere);

/// Sets the brain voxel grid of the block: 160 cells per axis over the volume's x edge.
void SetupVoxelGrids(SSimulationBlock* block);

// ---- Placement ----------------------------------------------------------------------------

/// Source file name that placement's fatal messages carry.
inline constexpr const char* kBrainMeshModule = "brainMesh";

/// A cortical soma (layer slots 0..5, from the area-weighted cortex) or a thalamic one placed on
/// the surface (slots 6 and 7, from the candidate list of `count` triangles). Fatal when the
/// chosen cortical triangle has no region or the slot exceeds the anatomy's layer count.
void PlaceSomaOnSurface(SSimulationBlock* block, f32 position[4], SNeuronRecord* record, u8 layerSlot,
                        SMwcRandom4* random, u32 count, const u32* triangles);
/// A thalamic soma beside the thalamic end of a thalamocortical tract; false when no tract of
/// the group suits the cell.
bool PlaceThalamicSomaNearTract(SSimulationBlock* block, f32 position[4], SNeuronRecord* record, SMwcRandom4* random);
/// A soma on a given triangle (the LGN pool).
bool PlaceSomaOnTriangle(SSimulationBlock* block, u32 triangle, f32 position[4], SNeuronRecord* record,
                         SMwcRandom4* random);
/// A brainstem soma beside the midbrain part of a brainstem tract; false when none suits.
bool PlaceBrainstemSomaNearTract(SSimulationBlock* block, f32 position[4], SNeuronRecord* record, SMwcRandom4* random);
/// Axon target slot `slot` at a random point of the triangle (scattered around the anchor when
/// `scatter` is set).
void PlaceAxonTarget(SSimulationBlock* block, u8 scatter, f32 position[4], const f32 anchor[4], SNeuronRecord* record,
                     u32 triangle, SMwcRandom4* random, u8 slot);
/// The same at the given weights of corners 0 and 1.
void PlaceAxonTargetAt(SSimulationBlock* block, u8 scatter, f32 position[4], const f32 anchor[4],
                       SNeuronRecord* record, u32 triangle, SMwcRandom4* random, f32 u, f32 v, u8 slot);

/// Draws the bounded number of times a placement tries before it gives up on a tract group.
inline constexpr u32 kTractPlacementAttempts = 4096;

// ---- Segment and surface tests ------------------------------------------------------------

/// Whether the segment S .. S + D crosses the triangle (a crossing at S itself is none, one at
/// S + D is; a segment parallel to the triangle never crosses it).
bool SegmentHitsTriangle(const f32 start[3], const f32 direction[3], const STriangleFrame& triangle);
/// Whether A-B crosses no surface triangle and no inner cortical triangle of the node's copies.
bool IsSegmentClearOfCortex(const SBrainVoxelGrid* grid, const f32 a[3], const f32 b[3], u8 node);
/// Whether A-B crosses no surface triangle of the node's copy.
bool IsSegmentClearOfSurface(const SBrainVoxelGrid* grid, const f32 a[3], const f32 b[3], u8 node);
/// The valid cortex's area and volume, and per layer slot the area weighted by the slot's
/// relative height (added to `shares`, which the caller zeroes). Fatal for a valid triangle
/// without a region.
void MeasureCorticalSurface(SSimulationBlock* block, f32* area, f32 shares[7], f32* volume);

// ---- Shared small helpers -----------------------------------------------------------------

/// The dot product of two vectors over x, y, z.
inline f32 Dot3(const f32 a[3], const f32 b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
/// Whether `point` lies on the outer side of `triangle`'s face (by at least 2^-23). Inline: the
/// tract-end searches ask it of every triangle they walk past.
inline bool IsPointAboveTriangle(u32 triangle, const f32 point[3]) {
    const SVertex4& n = BrainGeometry.FaceNormals[triangle];
    const SVertex4& c = BrainGeometry.Centroids[triangle];
    return n.x * (point[0] - c.x) + n.y * (point[1] - c.y) + n.z * (point[2] - c.z) >= 1.1920929e-07f;
}
/// The squared distance of two points over x, y, z.
inline f32 DistanceSquared(const f32 a[3], const f32 b[3]) {
    const f32 d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}

/// Where a neuron's soma is: its first compartment once the build made the compartments, before
/// that the record's first point, where placement put it.
const f32* SomaPoint(const SNeuronRecord* record);

/// The layer thickness map of region `region`, or null when the anatomy has none for it.
const SLayerThicknessMap* RegionLayerMap(const CBrainModel& model, u16 region);
/// Hemisphere of a triangle by the global ranges (left cortex and thalamus 0, right 1, brainstem
/// by the side of its listed vertex).
u8 TriangleSide(const CBrainModel& model, u32 triangle);
/// Cortical thickness at weights (u, v, w) of a cortical triangle's corners.
f32 CorticalThicknessAt(const CBrainModel& model, u32 triangle, f32 u, f32 v, f32 w);
