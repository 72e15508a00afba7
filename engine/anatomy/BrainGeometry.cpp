// The view of network construction's joined brain geometry and the nearest-triangle search.
#include "anatomy/BrainGeometry.h"
#include "anatomy/RingWalk.h"

#include "SimulationBlock.h"
#include "varnel/VarnelLog.h"
#include "varnel/VarnelMemory.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Holds the view of the joined geometry and finds the triangle of a thalamus or the brainstem that
// is nearest to a point. The search walks rings of voxels outward from the point's cell, measures
// the triangles listed there against the edge table and narrows a squared distance limit that
// starts at the search radius. The caller's `marks` keep a triangle listed in several voxels from
// being measured twice and are cleared before the search ends. The grid's voxel lists and edge
// table 0 must be filled first, otherwise the result is -1.
SBrainGeometry theBrainGeometry = {};

namespace {

/// Squared distance from p to the triangle (a, a + e1, a + e2): the closest point by the
/// triangle's Voronoi regions.
f32 PointTriangleDistanceSquared(const f32 p[3], const STriangleEdgeRecord& r) {
    const f32 a[3] = {r.origin.x, r.origin.y, r.origin.z};
    const f32 ab[3] = {r.edge1.x, r.edge1.y, r.edge1.z}, ac[3] = {r.edge2.x, r.edge2.y, r.edge2.z};
    const auto dot = [](const f32* x, const f32* y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
    const f32 ap[3] = {p[0] - a[0], p[1] - a[1], p[2] - a[2]};
    f32 q[3];
    const auto at = [&](f32 s, f32 t) {
        for (int i = 0; i < 3; ++i) q[i] = a[i] + s * ab[i] + t * ac[i];
    };
    // The offsets from the three corners to p, each projected on both edges: d1 and d2 from a, d3
    // and d4 from b, d5 and d6 from c. All region tests below use only these six values.
    const f32 d1 = dot(ab, ap), d2 = dot(ac, ap);
    const f32 bp[3] = {ap[0] - ab[0], ap[1] - ab[1], ap[2] - ab[2]};
    const f32 d3 = dot(ab, bp), d4 = dot(ac, bp);
    const f32 cp[3] = {ap[0] - ac[0], ap[1] - ac[1], ap[2] - ac[2]};
    const f32 d5 = dot(ab, cp), d6 = dot(ac, cp);
    // Unnormalised weights of c, b and a for p's projection on the plane. One that is zero or
    // negative puts p on or beyond the edge opposite that corner.
    const f32 vc = d1 * d4 - d3 * d2, vb = d5 * d2 - d1 * d6, va = d3 * d6 - d5 * d4;
    if (d1 <= 0 && d2 <= 0) {
        at(0, 0);
    } else if (d3 >= 0 && d4 <= d3) {
        at(1, 0);
    } else if (vc <= 0 && d1 >= 0 && d3 <= 0) {
        // d1 - d3 is the squared length of ab, so the quotient is the fraction along the edge.
        // With a at the origin, edges (2,0,0) and (0,2,0) and p = (1,-1,0), d1 = 2 and d3 = -2
        // give 0.5: the closest point is (1,0,0), at squared distance 1.
        at(d1 / (d1 - d3), 0);
    } else if (d6 >= 0 && d5 <= d6) {
        at(0, 1);
    } else if (vb <= 0 && d2 >= 0 && d6 <= 0) {
        at(0, d2 / (d2 - d6));
    } else if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        const f32 w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        at(1 - w, w);
    } else {
        // Only points above the face get here; dividing by the sum turns the weights into
        // fractions of the two edges.
        const f32 denom = 1.0f / (va + vb + vc);
        at(vb * denom, vc * denom);
    }
    const f32 d[3] = {p[0] - q[0], p[1] - q[1], p[2] - q[2]};
    return dot(d, d);
}

}  // namespace

void FindNearestTriangle(const CBrainModel& model, const SNearestTriangleSettings* settings, const i32 voxel[3],
                         const f32 point[3], const SBrainVoxelGrid* grid, u8* marks, i32* triangle, u8 kind, u8 side,
                         u32 /*option*/) {
    *triangle = -1;
    // Half-open ranges of global triangle indices. A range left at 0, 0 matches no triangle, which
    // is how an unwanted side drops out.
    u32 ranges[2][2] = {{0, 0}, {0, 0}};
    if (kind == NearestThalamus) {
        for (u32 h = 0; h < 2; ++h) {
            if (side != kAnySide && side != h) continue;
            const SBrainStructure& r = model.Surface(StructureLeftThalamus + h);
            ranges[h][0] = r.firstTriangle;
            ranges[h][1] = r.endTriangle;
        }
    } else if (kind == NearestBrainstem) {
        ranges[0][0] = model.Surface(StructureBrainstem).firstTriangle;
        ranges[0][1] = model.Surface(StructureBrainstem).endTriangle;
    } else {
        return;
    }
    const STriangleEdgeRecord* edges = model.geometry ? model.geometry->edgeTables[0] : nullptr;
    // The negated comparison also turns away a radius that is not a number.
    if (!edges || !grid->voxelCellRecords || !(settings->searchRadius >= 0.0f)) return;
    const f32 radius = settings->searchRadius;
    // Rings needed to cover the radius, rounded up: radius 2.5 at 0.5 voxels per unit is 1.25, so
    // 2 rings. The limit of 256 is applied before the conversion, so a huge radius still fits an
    // i32.
    const i32 reach = i32(std::min(std::ceil(radius * grid->voxelsPerUnit), 256.0f));
    i32 lo[3], hi[3];
    RingWalkBox(voxel, reach, grid->voxelCells, lo, hi);
    const auto inRange = [&](u32 t) {
        return (t >= ranges[0][0] && t < ranges[0][1]) || (t >= ranges[1][0] && t < ranges[1][1]);
    };
    const auto listed = [&](i32 i, i32 j, i32 k) {
        const SVoxelCell& cell = grid->voxelCellRecords[u32(i) + grid->voxelYStride * u32(j) + grid->voxelZStride * u32(k)];
        return std::pair<const u32*, u32>(grid->voxelTriangles + cell.start, cell.count);
    };
    // Squared like the measured distances. Since the test below is d <= best, a triangle exactly
    // at the radius still counts.
    f32 best = radius * radius;
    // Rings outward from the point's cell, each structure triangle measured once, until no
    // triangle listed further out can come nearer than the best.
    i32 walked = 0;
    for (i32 ring = 0; ring <= reach; ++ring) {
        WalkRing(voxel, ring, lo, hi, [&](i32 i, i32 j, i32 k) {
            const auto [list, count] = listed(i, j, k);
            for (u32 n = 0; n < count; ++n) {
                const u32 t = list[n];
                if (marks[t] || !inRange(t)) continue;
                marks[t] = 1;
                const f32 d = PointTriangleDistanceSquared(point, edges[t]);
                if (d <= best) {
                    // Equal distances keep the lower index, whatever order the voxels give.
                    if (d < best || *triangle < 0 || i32(t) < *triangle) *triangle = i32(t);
                    best = d;
                }
            }
            return true;
        });
        // Set before the loop can break, so that the clearing pass covers the last ring searched
        // too.
        walked = ring;
        if (RingWalkBeyondReach(point, voxel, ring, lo, hi, grid->voxelEdge, grid->triangleReach, best)) break;
    }
    // The marks go again over the rings walked.
    for (i32 ring = 0; ring <= walked; ++ring)
        WalkRing(voxel, ring, lo, hi, [&](i32 i, i32 j, i32 k) {
            const auto [list, count] = listed(i, j, k);
            // Clears every listed triangle, also those outside the ranges; their marks were zero
            // on entry anyway.
            for (u32 n = 0; n < count; ++n) marks[list[n]] = 0;
            return true;
        });
}

void FindNearestTriangle(const SNearestTriangleSettings* settings, const i32 voxel[3], const f32 point[3],
                         const SSimulationBlock* /*block*/, const SBrainVoxelGrid* grid, u8* marks, i32* triangle,
                         u8 kind, u8 side, u32 option) {
    FindNearestTriangle(theBrainModel, settings, voxel, point, grid, marks, triangle, kind, side, option);
}
