#pragma once
// Triangle clustering: the triangles of all brain surfaces grouped into small patches of
// adjacent triangles (grown over shared vertices of the brain model's combined mesh from random
// start triangles), the patches numbered in the order of the mean index of their members. The
// neuron sort keeps neurons of one patch together.
#include "circuit/MwcRandom4.h"

#include "varnel/VarnelTypes.h"

class CBrainModel;

/// One patch: its members in the order they joined (the start triangle first) and its key.
struct STriangleCluster {
    u32 Seed;         ///< the first triangle
    u32 MemberCount;  ///< members so far
    u32 Capacity;     ///< room in Members
    u32* Members;     ///< triangle indices
    f32 Key;          ///< mean member index
};

/// The triangles that use one vertex, ascending.
struct SVertexTriangles {
    u32 Count;
    u32* Triangles;
};

/// The clustering context (every array 16-byte aligned and zeroed when made).
struct STriangleClusters {
    u32* ClusterOfTriangle;            ///< cluster number per triangle, 0xFFFFFFFF for none
    SMwcRandom4 Random;                ///< the generator of the start triangles
    u32 TargetClusterSize;             ///< triangles per cluster wanted
    u32 ClusterCount;                  ///< TriangleCount / TargetClusterSize
    u32 TriangleCount;                 ///< triangles of the combined mesh
    u32 AssignedCount;                 ///< triangles in a cluster so far
    u32 MeshVertexCount;               ///< vertices of the combined mesh
    SVertexTriangles* VertexTriangles; ///< per vertex its triangles (lists inside VertexTriangleStore)
    u32* VertexTriangleStore;          ///< the lists of all vertices, one after the other
    STriangleCluster* Clusters;        ///< the clusters, in key order after the build
    u8* Assigned;                      ///< per triangle: 1 once it belongs to a cluster
    u8* Expanded;                      ///< per triangle: 1 once its neighbours were offered
};

/// Triangles per cluster that the neuron sort asks for.
inline constexpr u32 kTargetClusterSize = 16;
/// Growth passes at most.
inline constexpr u32 kClusterGrowthPasses = 8;

/// Clusters the triangles of `model`'s combined mesh (its triangle k is global triangle k). The
/// generator is seeded from the system's random source.
void BuildTriangleClusters(STriangleClusters* context, u32 targetSize, const CBrainModel& model);
/// The same on a mesh given as its corner index list (three per triangle) and vertex count, with
/// the generator as it is (tests set its starting state themselves).
void BuildTriangleClustersOfMesh(STriangleClusters* context, u32 targetSize, const u32* indices, u32 indexCount,
                                 u32 vertexCount);
/// Releases every array of the context and nulls its pointers; missing arrays are passed over.
void FreeTriangleClusters(STriangleClusters* context);
/// -1 when a's key is smaller, 1 when larger, else 0.
int CompareClusterKeys(const void* a, const void* b);
