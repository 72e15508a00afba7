// Segment tests against the brain surfaces (through the brain voxel grid) and the measurement of
// the cortical surface.
#include "circuit/brainMesh.h"

#include "anatomy/TractTests.h"
#include "CorticalLayers.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cmath>

namespace {

/// Line that the measurement's fatal message names.
constexpr u32 kMeasureRegionLine = 2628;

/// A long diagonal segment's box holds far more cells than the segment passes: each layer of
/// cells (z) and each row in it (y) is narrowed to the cells that the part of the segment inside
/// that layer, and that row, can reach, widened by one cell on every side so that no cell the
/// exact test accepts is left out. The cells visited, and their order, are those of the box walk.
struct SSegmentSpan {
    const f32* a;
    f32 d[3];
    f32 cell, perUnit;
    /// The part [t0, t1] of the segment within the slab of cells [from, to] of axis `axis`
    /// (widened by a cell); false when it has none.
    bool Clip(int axis, u32 from, u32 to, f32* t0, f32* t1) const {
        const f32 low = (f32(from) - 1.0f) * cell, high = (f32(to) + 2.0f) * cell;
        if (__builtin_fabsf(d[axis]) < 1e-12f) return a[axis] >= low && a[axis] <= high;
        f32 s0 = (low - a[axis]) / d[axis], s1 = (high - a[axis]) / d[axis];
        if (s0 > s1) std::swap(s0, s1);
        *t0 = std::max(*t0, s0);
        *t1 = std::min(*t1, s1);
        return *t0 <= *t1;
    }
    /// The cells of axis `axis` that the part [t0, t1] spans, widened by a cell, within [lo, hi].
    bool Range(int axis, f32 t0, f32 t1, u32 lo, u32 hi, u32* from, u32* to) const {
        const f32 p0 = a[axis] + d[axis] * t0, p1 = a[axis] + d[axis] * t1;
        const f32 c0 = __builtin_floorf(std::min(p0, p1) * perUnit) - 1.0f;
        const f32 c1 = __builtin_floorf(std::max(p0, p1) * perUnit) + 1.0f;
        if (!(c1 >= f32(lo)) || !(c0 <= f32(hi))) return false;
        *from = c0 > f32(lo) ? u32(c0) : lo;
        *to = c1 < f32(hi) ? u32(c1) : hi;
        return true;
    }
};

/// Calls `visit` with the triangle list of every cell of the segment's box that the segment
/// overlaps (z outermost, then y, then x), until it answers false; answers whether it never did.
template <typename Visit>
bool WalkSegmentCells(const SBrainVoxelGrid& grid, const f32 a[3], const f32 b[3], Visit&& visit) {
    u32 lo[3], hi[3];
    SegmentVoxelRange(grid, a, b, lo, hi);
    const f32 c = grid.voxelEdge;
    const SSegmentSpan span{a, {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, c, grid.voxelsPerUnit};
    for (u32 z = lo[2]; z <= hi[2]; ++z) {
        f32 z0 = 0.0f, z1 = 1.0f;
        u32 yFrom, yTo;
        if (!span.Clip(2, z, z, &z0, &z1) || !span.Range(1, z0, z1, lo[1], hi[1], &yFrom, &yTo)) continue;
        for (u32 y = yFrom; y <= yTo; ++y) {
            f32 t0 = z0, t1 = z1;
            u32 xFrom, xTo;
            if (!span.Clip(1, y, y, &t0, &t1) || !span.Range(0, t0, t1, lo[0], hi[0], &xFrom, &xTo)) continue;
            for (u32 x = xFrom; x <= xTo; ++x) {
                const f32 corner[3] = {f32(x) * c, f32(y) * c, f32(z) * c};
                if (!SegmentOverlapsVoxel(corner, c, a, b)) continue;
                const SVoxelCell& cell = grid.voxelCellRecords[x + grid.voxelYStride * y + grid.voxelZStride * z];
                if (!visit(grid.voxelTriangles + cell.start, cell.count)) return false;
            }
        }
    }
    return true;
}

/// The node's copies; a node without copies reads node 0's.
u8 CopyNode(u8 node) { return node < BrainGeometry.NodeCount && BrainGeometry.NodeTriangles[node] ? node : 0; }

}  // namespace

bool SegmentHitsTriangle(const f32 start[3], const f32 direction[3], const STriangleFrame& triangle) {
    f32 u, v;
    return SegmentAlongHitsTriangle(triangle, start, direction, &u, &v);
}

bool IsSegmentClearOfCortex(const SBrainVoxelGrid* grid, const f32 a[3], const f32 b[3], u8 node) {
    if (!grid->voxelCellRecords) return true;
    node = CopyNode(node);
    const STriangleFrame* surface = BrainGeometry.NodeTriangles[node];
    const STriangleFrame* inner = BrainGeometry.NodeInnerTriangles[node];
    if (!surface) return true;
    const u32 cortical = BrainGeometry.CorticalTriangleCount;
    const f32 d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    return WalkSegmentCells(*grid, a, b, [&](const u32* list, u32 count) {
        for (u32 i = 0; i < count; ++i) {
            const u32 t = list[i];
            if (SegmentHitsTriangle(a, d, surface[t])) return false;
            if (t < cortical && inner && SegmentHitsTriangle(a, d, inner[t])) return false;
        }
        return true;
    });
}

bool IsSegmentClearOfSurface(const SBrainVoxelGrid* grid, const f32 a[3], const f32 b[3], u8 node) {
    if (!grid->voxelCellRecords) return true;
    const STriangleFrame* surface = BrainGeometry.NodeTriangles[CopyNode(node)];
    if (!surface) return true;
    const f32 d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    // A triangle that lies in several cells is usually met again in the next cells: the last
    // four tested are not tested again.
    u32 recent[4] = {kNoTriangle, kNoTriangle, kNoTriangle, kNoTriangle};
    u32 tested = 0;
    return WalkSegmentCells(*grid, a, b, [&](const u32* list, u32 count) {
        for (u32 i = 0; i < count; ++i) {
            const u32 t = list[i];
            if (t == recent[0] || t == recent[1] || t == recent[2] || t == recent[3]) continue;
            recent[tested++ & 3] = t;
            if (SegmentHitsTriangle(a, d, surface[t])) return false;
        }
        return true;
    });
}

void MeasureCorticalSurface(SSimulationBlock* /*block*/, f32* area, f32 shares[7], f32* volume) {
    const CBrainModel& model = theBrainModel;
    const STriangleFrame* frames = BrainGeometry.NodeTriangles[0];
    const u32 cortical = BrainGeometry.CorticalTriangleCount;
    const u32 layers = model.anatomy ? std::min<u32>(model.anatomy->layerCount, kCorticalLayerCount) : 0;
    // Sums in double: a cortex of hundreds of thousands of small triangles would lose the
    // last triangles' share in a float sum.
    double areaSum = 0.0, volumeSum = 0.0, shareSum[7] = {};
    for (u32 t = 0; t < cortical && frames; ++t) {
        if (!model.validFlags[t]) continue;
        const STriangleFrame& f = frames[t];
        const f32 n[3] = {f.edge1.y * f.edge2.z - f.edge1.z * f.edge2.y, f.edge1.z * f.edge2.x - f.edge1.x * f.edge2.z,
                          f.edge1.x * f.edge2.y - f.edge1.y * f.edge2.x};
        const f32 a = 0.5f * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        areaSum += a;
        volumeSum += double(model.meanThickness[t]) * a;
        const u16 region = model.GetTriangleRegionCode(t);
        const SLayerThicknessMap* map = region == kNoRegionCode ? nullptr : RegionLayerMap(model, region);
        if (!map) {
            LogMessage(LogFatal, 0, "Internal error occurred (file: %s, line: %u)", kBrainMeshModule, kMeasureRegionLine);
            return;
        }
        for (u32 j = 0; j < layers; ++j) shareSum[j] += double(map->heights[j]) * a;
    }
    for (u32 j = 0; j < 7; ++j) shares[j] += f32(shareSum[j]);
    *area = f32(areaSum);
    *volume = f32(volumeSum);
}
