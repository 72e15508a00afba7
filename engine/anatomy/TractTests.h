#pragma once
// Geometric tests of fibre tracts against the brain surfaces: bounding spheres, segment against
// voxel, segment against triangle, and the voxel walk that joins them. Each rejects early
// (sphere and box, then only the voxels a segment overlaps, then only the triangles listed
// there), since network construction asks them for every tract and many candidate somata.
#include "anatomy/BrainGeometry.h"
#include "anatomy/BrainModel.h"

struct SBrainVoxelGrid;

/// A sphere around the x, y, z of `count` 16-byte points: the principal axis of their
/// covariance gives the first diameter, then every point grows the sphere to reach it.
SBoundingSphere ComputeRitterEigenSphere(const SVertex4* points, u32 count);

/// Whether the segment p0 -> p0 + U crosses the triangle at a point p0 + t U with 0 < t <= 1
/// (a segment parallel to the triangle never does); the crossing's barycentric coordinates go
/// to u and v.
inline bool SegmentAlongHitsTriangle(const STriangleEdgeRecord& r, const f32 p0[3], const f32 U[3], f32* u, f32* v) {
    const f32 e1[3] = {r.edge1.x, r.edge1.y, r.edge1.z}, e2[3] = {r.edge2.x, r.edge2.y, r.edge2.z};
    const f32 h[3] = {U[1] * e2[2] - U[2] * e2[1], U[2] * e2[0] - U[0] * e2[2], U[0] * e2[1] - U[1] * e2[0]};
    const f32 det = e1[0] * h[0] + e1[1] * h[1] + e1[2] * h[2];
    const f32 s[3] = {p0[0] - r.origin.x, p0[1] - r.origin.y, p0[2] - r.origin.z};
    const f32 q[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0]};
    const f32 a = s[0] * h[0] + s[1] * h[1] + s[2] * h[2];
    const f32 b = U[0] * q[0] + U[1] * q[1] + U[2] * q[2];
    if (det > 1e-8f) {
        if (a < 0 || a > det || b < 0 || a + b > det) return false;
    } else if (det < -1e-8f) {
        if (a > 0 || a < det || b > 0 || a + b < det) return false;
    } else {
        return false;
    }
    const f32 t = (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det;
    if (!(t > 0.0f && t <= 1.0f)) return false;
    *u = a / det;
    *v = b / det;
    return true;
}

/// The same for the segment p0 -> p1.
inline bool SegmentHitsTriangle(const STriangleEdgeRecord& r, const f32 p0[3], const f32 p1[3], f32* u, f32* v) {
    const f32 U[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    return SegmentAlongHitsTriangle(r, p0, U, u, v);
}

/// Whether the segment p0 -> p1 and the cube [lo, lo + edge] overlap (separating axes, in
/// doubled quantities so that no halving is needed).
inline bool SegmentOverlapsVoxel(const f32 lo[3], f32 edge, const f32 p0[3], const f32 p1[3]) {
    f32 M[3], U[3], A[3];
    for (int k = 0; k < 3; ++k) {
        M[k] = (p0[k] + p1[k]) - (lo[k] + lo[k] + edge);
        U[k] = p1[k] - p0[k];
        if (__builtin_fabsf(M[k]) > edge + __builtin_fabsf(U[k])) return false;
        A[k] = __builtin_fabsf(U[k]) + 1e-6f;
    }
    if (__builtin_fabsf(M[1] * U[2] - M[2] * U[1]) > edge * (A[1] + A[2])) return false;
    if (__builtin_fabsf(M[2] * U[0] - M[0] * U[2]) > edge * (A[0] + A[2])) return false;
    if (__builtin_fabsf(M[0] * U[1] - M[1] * U[0]) > edge * (A[0] + A[1])) return false;
    return true;
}

/// The walk shared by every segment query: the voxels of the box [boxMin, boxMax] (z outermost,
/// x innermost) that the segment overlaps, and in each the listed triangles of the global range
/// [first, end), tested in list order. True at the first crossing, with its triangle and (u, v).
bool SegmentHitsListedTriangle(const SBrainVoxelGrid& grid, const STriangleEdgeRecord* edges, u32 first, u32 end,
                               const u32 boxMin[3], const u32 boxMax[3], const f32 p0[3], const f32 p1[3],
                               u32* triangle, f32* u, f32* v);

/// The voxel range a segment spans: per axis the voxels of its two ends, lower first.
void SegmentVoxelRange(const SBrainVoxelGrid& grid, const f32 p0[3], const f32 p1[3], u32 lo[3], u32 hi[3]);
