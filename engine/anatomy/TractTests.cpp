// Bounding spheres of the subcortical structures, the point tests, and the tests of fibre
// tracts against the surfaces through the brain voxel grid.
#include "anatomy/TractTests.h"

#include "SimulationBlock.h"
#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Answers whether points lie inside the subcortical structures and where fibre tracts cross the
// surfaces. ComputeBoundingVolumes has to run before the point tests: it fills boundingSpheres,
// with which IsPointInStructureBounds turns away far points before IsPointInsideStructure starts a
// nearest triangle search. The crossing tests take a tract segment by segment, turn each segment
// into a range of voxel cells with SegmentVoxelRange, and let SegmentHitsListedTriangle test the
// triangles listed there. A sphere starts from the two points furthest apart along the main axis
// of the vertices and grows until it holds them all.
SBoundingSphere ComputeRitterEigenSphere(const SVertex4* points, u32 count) {
    SBoundingSphere sphere = {};
    if (count == 0) return sphere;

    // Covariance about the mean.
    double mean[3] = {0, 0, 0};
    for (u32 i = 0; i < count; ++i) {
        mean[0] += points[i].x;
        mean[1] += points[i].y;
        mean[2] += points[i].z;
    }
    for (double& m : mean) m /= count;
    double C[3][3] = {};
    for (u32 i = 0; i < count; ++i) {
        const double d[3] = {points[i].x - mean[0], points[i].y - mean[1], points[i].z - mean[2]};
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) C[a][b] += d[a] * d[b];
    }
    for (auto& row : C)
        for (double& c : row) c /= count;

    // Jacobi rotations towards the eigenvectors (columns of V).
    double V[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double previous = 0;
    for (int iteration = 0; iteration < 50; ++iteration) {
        // Picks the off-diagonal element of largest magnitude, with p < q in each case; the
        // rotation below brings it to zero.
        int p = 0, q = 1;
        if (std::fabs(C[0][2]) > std::fabs(C[p][q])) p = 0, q = 2;
        if (std::fabs(C[1][2]) > std::fabs(C[p][q])) p = 1, q = 2;
        double c = 1, s = 0;
        if (std::fabs(C[p][q]) > 1e-4) {
            // t is the tangent of the rotation angle, the smaller root of t * t + 2 * r * t - 1 =
            // 0. Choosing the form by the sign of r avoids subtracting nearly equal numbers and
            // keeps the angle within 45 degrees. With equal diagonal elements r is 0, t is 1, and
            // c and s are both about 0.707.
            const double r = (C[q][q] - C[p][p]) / (2 * C[p][q]);
            const double t = r >= 0 ? 1 / (r + std::sqrt(1 + r * r)) : -1 / (-r + std::sqrt(1 + r * r));
            c = 1 / std::sqrt(1 + t * t);
            s = t * c;
        }
        double J[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        J[p][p] = c, J[p][q] = s, J[q][p] = -s, J[q][q] = c;
        double VJ[3][3] = {}, CJ[3][3] = {}, JtCJ[3][3] = {};
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                for (int k = 0; k < 3; ++k) {
                    VJ[a][b] += V[a][k] * J[k][b];
                    CJ[a][b] += C[a][k] * J[k][b];
                }
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                for (int k = 0; k < 3; ++k) JtCJ[a][b] += J[k][a] * CJ[k][b];
        memcpy(V, VJ, sizeof V);
        memcpy(C, JtCJ, sizeof C);
        const double off = 2 * (C[0][1] * C[0][1] + C[0][2] * C[0][2] + C[1][2] * C[1][2]);
        // At least four rounds run. Once the largest element is 1e-4 or less, J is the identity,
        // the sum stays equal and the loop ends here.
        if (iteration >= 3 && off >= previous) break;
        previous = off;
    }
    // The diagonal now holds the variances along the rotated axes; the largest marks the direction
    // in which the points spread most.
    int axis = 0;
    for (int a = 1; a < 3; ++a)
        if (std::fabs(C[a][a]) > std::fabs(C[axis][axis])) axis = a;
    const double e[3] = {V[0][axis], V[1][axis], V[2][axis]};

    // The points of smallest and largest projection on the axis span the first diameter.
    u32 lo = 0, hi = 0;
    double loP = 0, hiP = 0;
    for (u32 i = 0; i < count; ++i) {
        const double proj = points[i].x * e[0] + points[i].y * e[1] + points[i].z * e[2];
        if (i == 0 || proj < loP) lo = i, loP = proj;
        if (i == 0 || proj > hiP) hi = i, hiP = proj;
    }
    double centre[3] = {0.5 * (double(points[lo].x) + points[hi].x), 0.5 * (double(points[lo].y) + points[hi].y),
                        0.5 * (double(points[lo].z) + points[hi].z)};
    const double dx = double(points[hi].x) - points[lo].x, dy = double(points[hi].y) - points[lo].y,
                 dz = double(points[hi].z) - points[lo].z;
    double radius = 0.5 * std::sqrt(dx * dx + dy * dy + dz * dz);

    for (u32 i = 0; i < count; ++i) {
        const double d[3] = {points[i].x - centre[0], points[i].y - centre[1], points[i].z - centre[2]};
        const double d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        if (d2 <= radius * radius) continue;
        const double dist = std::sqrt(d2);
        // The new sphere touches both the far side of the old one and the point. With radius 2 and
        // a point at distance 4, grown is 3, shift is 0.25 and the centre moves by 1. Since the
        // old sphere stays inside, points already passed remain covered and one pass is enough.
        const double grown = 0.5 * (radius + dist);
        const double shift = (grown - radius) / dist;
        for (int a = 0; a < 3; ++a) centre[a] += shift * d[a];
        radius = grown;
    }
    for (int a = 0; a < 3; ++a) sphere.centre[a] = f32(centre[a]);
    sphere.radius = f32(radius);
    sphere.radiusSquared = sphere.radius * sphere.radius;
    // Rounding to floats may leave a point just outside; the test reads the float sphere, so
    // it must hold every point in float arithmetic.
    for (u32 i = 0; i < count; ++i) {
        const f32 d[3] = {points[i].x - sphere.centre[0], points[i].y - sphere.centre[1], points[i].z - sphere.centre[2]};
        const f32 d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        if (d2 > sphere.radiusSquared) sphere.radiusSquared = d2;
    }
    // The point test compares radiusSquared, so that is raised first and the radius follows; the
    // two need not be an exact square and root.
    if (sphere.radius * sphere.radius < sphere.radiusSquared) sphere.radius = std::sqrt(sphere.radiusSquared);
    return sphere;
}

void SegmentVoxelRange(const SBrainVoxelGrid& grid, const f32 p0[3], const f32 p1[3], u32 lo[3], u32 hi[3]) {
    for (int a = 0; a < 3; ++a) {
        const u32 v0 = VoxelCoordinate(p0[a], grid.voxelsPerUnit, grid.voxelCells[a]);
        const u32 v1 = VoxelCoordinate(p1[a], grid.voxelsPerUnit, grid.voxelCells[a]);
        lo[a] = std::min(v0, v1);
        hi[a] = std::max(v0, v1);
    }
}

// Returns the first hit in cell order, z outermost, which need not be the one nearest to p0. The
// caller must have made sure that the cell records exist, as TractTestInputs does.
bool SegmentHitsListedTriangle(const SBrainVoxelGrid& grid, const STriangleEdgeRecord* edges, u32 first, u32 end,
                               const u32 boxMin[3], const u32 boxMax[3], const f32 p0[3], const f32 p1[3],
                               u32* triangle, f32* u, f32* v) {
    const f32 edge = grid.voxelEdge;
    const SVoxelCell* cells = grid.voxelCellRecords;
    const u32* list = grid.voxelTriangles;
    for (u32 k = boxMin[2]; k <= boxMax[2]; ++k) {
        for (u32 j = boxMin[1]; j <= boxMax[1]; ++j) {
            for (u32 i = boxMin[0]; i <= boxMax[0]; ++i) {
                const f32 lo[3] = {f32(i) * edge, f32(j) * edge, f32(k) * edge};
                if (!SegmentOverlapsVoxel(lo, edge, p0, p1)) continue;
                const SVoxelCell& cell = cells[i + grid.voxelYStride * j + grid.voxelZStride * k];
                const u32* listed = list + cell.start;
                for (u32 n = 0; n < cell.count; ++n) {
                    const u32 t = listed[n];
                    // Listed triangles carry model-wide numbers; this half-open range picks those
                    // of the wanted structure before the intersection test.
                    if (t < first || t >= end) continue;
                    if (SegmentHitsTriangle(edges[t], p0, p1, u, v)) {
                        *triangle = t;
                        return true;
                    }
                }
            }
        }
    }
    return false;
}

// ---- CBrainModel -------------------------------------------------------------------------

namespace {

/// The grid and edge table the model's tests read; false when either is missing.
bool TractTestInputs(const CBrainModel& model, const SBrainVoxelGrid** grid, const STriangleEdgeRecord** edges) {
    if (!model.settings.voxelGrid || !model.geometry || !model.geometry->edgeTables[0]) return false;
    *grid = model.settings.voxelGrid;
    *edges = model.geometry->edgeTables[0];
    return (*grid)->voxelCellRecords != nullptr;
}

}  // namespace

void CBrainModel::ComputeBoundingVolumes() {
    LogMessage(LogNormal, 0, "Computing bounding volumes of brain structures...");
    // Sphere 0 belongs to the left thalamus, and readers subtract the same offset. The spheres are
    // a snapshot of the vertices and must be recomputed when those move.
    for (u32 s = StructureLeftThalamus; s < StructureCount; ++s)
        boundingSpheres[s - StructureLeftThalamus] = ComputeRitterEigenSphere(vertices[s], vertexCount[s]);
}

bool CBrainModel::IsPointInStructureBounds(const f32 p[3], u32 structure) const {
    if (structure < StructureLeftThalamus || structure > StructureBrainstem) return false;
    const SBoundingSphere& sphere = boundingSpheres[structure - StructureLeftThalamus];
    const f32 d[3] = {p[0] - sphere.centre[0], p[1] - sphere.centre[1], p[2] - sphere.centre[2]};
    // Written as a negation so that a NaN coordinate, for which the comparison is false, is turned
    // away; the box test below does the same.
    if (!(sphere.radiusSquared >= d[0] * d[0] + d[1] * d[1] + d[2] * d[2])) return false;
    const SBrainStructure& r = Surface(structure);
    for (int a = 0; a < 3; ++a)
        if (!(r.boxMin[a] <= p[a] && p[a] <= r.boxMax[a])) return false;
    return true;
}

bool CBrainModel::IsPointInsideStructure(const f32 p[3], const i32 voxel[3], u32 structure, u8* marks,
                                         u32 searchOption) const {
    if (!IsPointInStructureBounds(p, structure)) return false;
    if (!settings.voxelGrid || !settings.nearestTriangleSettings) return false;
    SNearestTriangleSettings search;
    memcpy(&search, settings.nearestTriangleSettings, sizeof search);
    const u8 kind = structure == StructureBrainstem ? NearestBrainstem : NearestThalamus;
    const u8 side = structure == StructureBrainstem ? kAnySide : u8(structure - StructureLeftThalamus);
    // A value still negative after the call means that no triangle was found, and the point counts
    // as outside.
    i32 t = -1;
    FindNearestTriangle(*this, &search, voxel, p, settings.voxelGrid, marks, &t, kind, side, searchOption);
    if (t < 0) return false;
    const SBrainStructure& r = Surface(structure);
    const u32 local = u32(t) - r.firstTriangle;
    const SVertex4& a = r.vertices[r.indices[3 * size_t(local)]];
    const SVertex4& n = r.faceNormals[local];
    // The sign tells on which side of the nearest triangle's plane p lies; this needs face normals
    // that point outwards. With normal (0, 0, 1) and the corner at z 5, a point at z 4 gives -1
    // and is inside; a point exactly on the plane is not.
    return (p[0] - a.x) * n.x + (p[1] - a.y) * n.y + (p[2] - a.z) * n.z < 0.0f;
}

bool CBrainModel::TractTouchesVoxelBox(const f32* points, u32 pointCount, const u32 boxMin[3],
                                       const u32 boxMax[3]) const {
    if (pointCount < 2 || !settings.voxelGrid) return false;
    const SBrainVoxelGrid& grid = *settings.voxelGrid;
    for (u32 s = 0; s + 1 < pointCount; ++s) {
        u32 lo[3], hi[3];
        SegmentVoxelRange(grid, points + 3 * size_t(s), points + 3 * size_t(s + 1), lo, hi);
        // Only cell ranges are compared, so a slanting segment may count as touching although it
        // passes the box by. Sharing one cell is enough: cells 6 to 9 touch a box of 4 to 6.
        if (lo[0] <= boxMax[0] && hi[0] >= boxMin[0] && lo[1] <= boxMax[1] && hi[1] >= boxMin[1] &&
            lo[2] <= boxMax[2] && hi[2] >= boxMin[2])
            return true;
    }
    return false;
}

bool CBrainModel::TractCrossesStructure(const f32* points, u32 pointCount, u32 first, u32 end) const {
    const SBrainVoxelGrid* grid;
    const STriangleEdgeRecord* edges;
    if (pointCount < 2 || !TractTestInputs(*this, &grid, &edges)) return false;
    for (u32 s = 0; s + 1 < pointCount; ++s) {
        const f32* p0 = points + 3 * size_t(s);
        const f32* p1 = p0 + 3;
        u32 lo[3], hi[3], t;
        f32 u, v;
        SegmentVoxelRange(*grid, p0, p1, lo, hi);
        if (SegmentHitsListedTriangle(*grid, edges, first, end, lo, hi, p0, p1, &t, &u, &v)) return true;
    }
    return false;
}

// Side 0 is tried first, so a tract that crosses both hemispheres is reported as 0; side is not
// written when neither is crossed.
bool CBrainModel::FindTractCorticalSide(const f32* points, u32 pointCount, u8* side) const {
    for (u8 h = 0; h < 2; ++h) {
        const SBrainStructure& r = Surface(h);
        if (TractCrossesStructure(points, pointCount, r.firstTriangle, r.endTriangle)) {
            *side = h;
            return true;
        }
    }
    return false;
}

bool CBrainModel::FindTractStructureCrossings(const f32* points, u32 pointCount, u32 structure, u32 triangles[2],
                                              u32 segments[2], f32 uv[4]) const {
    // Segment numbers are full 32-bit values: a tract of more than 256 points must still name
    // the segment that crossed.
    triangles[0] = triangles[1] = 0xFFFFFFFFu;
    const SBrainVoxelGrid* grid;
    const STriangleEdgeRecord* edges;
    // The early returns come after triangles is reset, so a caller sees 0xFFFFFFFF there and no
    // old values; segments and uv are written only for crossings found.
    if (structure < StructureLeftThalamus || structure > StructureBrainstem) return false;
    if (pointCount < 2 || !TractTestInputs(*this, &grid, &edges)) return false;
    const SBrainStructure& r = Surface(structure);
    u32 found = 0;
    for (u32 s = 0; s + 1 < pointCount && found < 2; ++s) {
        const f32* p0 = points + 3 * size_t(s);
        const f32* p1 = p0 + 3;
        u32 lo[3], hi[3];
        SegmentVoxelRange(*grid, p0, p1, lo, hi);
        bool overlaps = true;
        for (int a = 0; a < 3; ++a) overlaps &= lo[a] <= r.voxelBoxMax[a] && hi[a] >= r.voxelBoxMin[a];
        if (!overlaps) continue;
        u32 t;
        f32 u, v;
        // One hit per segment is taken, so a segment that enters and leaves the structure counts
        // as one crossing. Crossings come in tract order, the second with its u and v in uv[2] and
        // uv[3].
        if (!SegmentHitsListedTriangle(*grid, edges, r.firstTriangle, r.endTriangle, lo, hi, p0, p1, &t, &u, &v))
            continue;
        triangles[found] = t;
        segments[found] = s;
        uv[2 * found] = u;
        uv[2 * found + 1] = v;
        ++found;
    }
    return found > 0;
}

bool CBrainModel::FindTractThalamicEnd(const f32* points, u32 pointCount, u8* side, u32 triangles[2], u32 segments[2],
                                       f32 uv[4]) const {
    for (u8 h = 0; h < 2; ++h) {
        // Each call resets triangles, so a hit on the second side is not mixed with results from
        // the first. A tract through both thalami is reported for side 0 alone.
        if (FindTractStructureCrossings(points, pointCount, StructureLeftThalamus + h, triangles, segments, uv)) {
            *side = h;
            return true;
        }
    }
    return false;
}
