// Tract-end triangle searches and the identification of subcortical tracts.
#include "circuit/TractTriSearch.h"

#include "circuit/CircuitWorkers.h"
#include "anatomy/RingWalk.h"
#include "circuit/brainMesh.h"

#include "anatomy/TractTests.h"
#include "runtime/OutOfMemory.h"
#include "runtime/ProgressLine.h"
#include "runtime/managedWork.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Finds the surface triangle for a tract end and marks the tracts that end in the thalamus or
// brainstem. Both triangle searches walk the voxel cells in rings outward from the end, keep the
// best candidate so far, and end at the radius, by SRingStop, or when outer rings can no longer
// win. One takes the nearest triangle; the other prolongs the tract's end segment and takes the
// surface it crosses nearest to the end. ClassifyTractEnds has to run before either, because its
// marks choose the search radius and the direction of the prolonged segment.
constexpr f32 kEpsilon = 1.1920929e-07f;
// Compared with squared distances, so it reaches about 5.66 units.
constexpr f32 kNonCorticalLimit = 32.0f;

/// Squared distance from p to the edge A-B.
f32 EdgeDistance(const f32 p[3], const SVertex4& A, const SVertex4& B) {
    const f32 ap[3] = {p[0] - A.x, p[1] - A.y, p[2] - A.z};
    const f32 ab[3] = {B.x - A.x, B.y - A.y, B.z - A.z};
    // s / ee is where the foot of p falls along the edge. With A at the origin, B at (4, 0, 0) and
    // p at (1, 3, 0), s is 4 and ee is 16, and the result is 10 - 16 / 16 = 9. An edge of length
    // zero has s = 0 and returns at the next line.
    const f32 s = Dot3(ap, ab), ee = Dot3(ab, ab);
    if (s <= 0.0f) return Dot3(ap, ap);
    if (s >= ee) {
        const f32 bp[3] = {p[0] - B.x, p[1] - B.y, p[2] - B.z};
        return Dot3(bp, bp);
    }
    return Dot3(ap, ap) - s * s / (ee + kEpsilon);
}

/// A ring walk's stop after the rings: level 0 ends one ring after the first acceptance; a
/// level L > 0 counts rings by the search's own rule and ends at L + 1.
struct SRingStop {
    // Comes from the mapLevel input; higher levels search longer after the first find.
    u8 level;
    bool accepted = false;
    u32 counted = 0;
    /// After a ring: whether the walk ends (`acceptedInRing`: something was accepted in it;
    /// `countFromFirst`: count every ring from the first acceptance on, else only quiet rings).
    bool After(bool acceptedBefore, bool acceptedInRing, bool countFromFirst) {
        // The state before the ring is what counts, so one more ring is walked after the first
        // find: a triangle listed further out can still be nearer.
        if (level == 0) return acceptedBefore;
        // At level 1 with a first find in ring 3, counting from the first ends after ring 4,
        // because rings 3 and 4 make 2. Counting quiet rings ends after ring 5 if rings 4 and 5
        // bring nothing, and later if they do.
        if (acceptedInRing && !accepted) {
            accepted = true;
            if (countFromFirst) ++counted;
        } else if (accepted && (countFromFirst || !acceptedInRing)) {
            ++counted;
        }
        return counted >= u32(level) + 1;
    }
};

/// The search radius of a tract's ends: the larger one for tracts that reach the thalamus or the
/// brainstem.
i32 EndRadius(const STractData* data, const SWhiteMatterTract* record) {
    const u32 i = record->TractIndex;
    // Missing mark arrays count as unmarked. The marks are indexed by tract, not by record.
    const bool marked = (data->ThalamusMarks && data->ThalamusMarks[i]) || (data->BrainstemMarks && data->BrainstemMarks[i]);
    return i32(marked ? data->MarkedEndSearchRadius : data->EndSearchRadius);
}

const SVoxelCell& CellAt(const SBrainVoxelGrid& grid, i32 x, i32 y, i32 z) {
    // No range check: the callers stay inside the grid by walking only the box from RingWalkBox.
    return grid.voxelCellRecords[u32(x) + grid.voxelYStride * u32(y) + grid.voxelZStride * u32(z)];
}

/// The four most recently accepted triangles of a search.
struct SRecent {
    // A triangle can be listed in several cells. Remembering the last accepted ones only saves
    // work: a forgotten triangle that is measured again cannot be strictly nearer than the best.
    u32 slots[4] = {kNoTriangle, kNoTriangle, kNoTriangle, kNoTriangle};
    u32 count = 0;
    bool Has(u32 t) const { return slots[0] == t || slots[1] == t || slots[2] == t || slots[3] == t; }
    // The fifth entry overwrites the first.
    void Add(u32 t) { slots[count++ & 3] = t; }
    void Clear() { *this = SRecent{}; }
};

}  // namespace

f32 PointTriangleDistance(u32 t, const f32 p[3], f32* w0, f32* w1, f32* w2) {
    // Projects p onto the triangle of the inner surface and returns a squared distance. For
    // corners (0,0,0), (4,0,0), (0,4,0) and p = (1,1,2), v and w are 0.25, u is 0.5, the foot is
    // (1,1,0) and the result 4. The dot products of the edges are stored per triangle, so only the
    // two with f are computed here.
    const STriangleBary& b = BrainGeometry.InnerBary[t];
    const SVertex4* P = BrainGeometry.InnerPositions + 3 * size_t(t);
    const f32 f[3] = {p[0] - P[0].x, p[1] - P[0].y, p[2] - P[0].z};
    const f32 e1[3] = {b.Edge1.x, b.Edge1.y, b.Edge1.z}, e2[3] = {b.Edge2.x, b.Edge2.y, b.Edge2.z};
    const f32 f1 = Dot3(f, e1), f2 = Dot3(f, e2);
    const f32 v = (b.Dot22 * f1 - b.Dot12 * f2) * b.InvDenominator;
    const f32 w = (b.Dot11 * f2 - b.Dot12 * f1) * b.InvDenominator;
    if (v >= 0.0f && w >= 0.0f && v + w < 1.0f) {
        const f32 u = 1.0f - v - w;
        const f32 q[3] = {u * P[0].x + v * P[1].x + w * P[2].x, u * P[0].y + v * P[1].y + w * P[2].y,
                          u * P[0].z + v * P[1].z + w * P[2].z};
        const f32 d[3] = {p[0] - q[0], p[1] - q[1], p[2] - q[2]};
        *w0 = u, *w1 = v, *w2 = w;
        return Dot3(d, d);
    }
    *w0 = *w1 = -1.0f;
    *w2 = -1.0f;
    // The foot lies outside, so the nearest point is on an edge; weights of -1 tell the caller
    // that there is no inner point.
    return std::min({EdgeDistance(p, P[0], P[1]), EdgeDistance(p, P[0], P[2]), EdgeDistance(p, P[1], P[2])});
}

void MapTractEndToTriangle(u8 end, STractData* data, SWhiteMatterTract* record, const i32 cell[3], const f32 p[3],
                           const STractInputs& in, u8 node) {
    const SBrainVoxelGrid& grid = *in.brainGrid;
    u32& field = end == 0 ? record->startTriangle : record->endTriangle;
    f32* match = end == 0 ? record->StartMatch : record->EndMatch;
    // Cleared first, so each way out without a find leaves the end unresolved.
    field = kNoTriangle;
    if (!grid.voxelCellRecords) return;
    // A node number without a copy of its own falls back to the first copy.
    const STriangleFrame* frames = BrainGeometry.NodeTriangles[node < BrainGeometry.NodeCount ? node : 0];
    const u32 cortical = BrainGeometry.CorticalTriangleCount;
    const i32 R = EndRadius(data, record);
    i32 lo[3], hi[3];
    RingWalkBox(cell, R, grid.voxelCells, lo, hi);
    f32 best = 1e21f;
    SRingStop stop{in.mapLevel};
    // Starts at the end's own cell. Finds in near rings shrink `best` early, which spares the
    // costly tests further out.
    for (i32 k = 0;; ++k) {
        const bool acceptedBefore = field != kNoTriangle;
        bool acceptedInRing = false;
        SRecent ring;
        WalkRing(cell, k, lo, hi, [&](i32 x, i32 y, i32 z) {
            const SVoxelCell& c = CellAt(grid, x, y, z);
            for (u32 n = 0; n < c.count; ++n) {
                const u32 t = grid.voxelTriangles[c.start + n];
                if (ring.Has(t)) continue;
                // An end above a cortical triangle cannot belong to it; other structures have no
                // such test.
                if (t < cortical && IsPointAboveTriangle(t, p)) continue;
                f32 w0, w1, w2;
                const f32 d = PointTriangleDistance(t, p, &w0, &w1, &w2);
                // The fixed limit holds for cortical triangles too. On equal distances the first
                // one found stays, and a distance that is not a number is refused.
                if (!(d < kNonCorticalLimit && d < best)) continue;
                if (t < cortical) {
                    // The path from the triangle's inner centre to the end must not cross its own
                    // outer face nor any other surface.
                    const SVertex4& ic = BrainGeometry.InnerCentroids[t];
                    const f32 from[3] = {ic.x, ic.y, ic.z};
                    const f32 along[3] = {p[0] - ic.x, p[1] - ic.y, p[2] - ic.z};
                    // These are the most expensive tests, so they run only for a triangle that
                    // would become the new best.
                    if (SegmentHitsTriangle(from, along, frames[t]) || !IsSegmentClearOfSurface(&grid, from, p, node)) continue;
                }
                field = t;
                // Two weights are enough, as the three add up to 1; both are -1 when the nearest
                // point is on an edge.
                match[0] = w0;
                match[1] = w1;
                best = d;
                ring.Add(t);
                acceptedInRing = true;
            }
            return true;
        });
        // Rings 0 to R - 1 are walked, and ring 0 even when R is 0. Only rings without a find
        // count towards the stop at levels above 0.
        if (k + 1 >= R || stop.After(acceptedBefore, acceptedInRing, false)) break;
        // Nothing further out can be accepted: the rest of the walk would change nothing.
        if (RingWalkBeyondReach(p, cell, k, lo, hi, grid.voxelEdge, BrainGeometry.InnerReach, std::min(best, kNonCorticalLimit)))
            break;
    }
}

bool CastTractExtension(const STractInputs& in, const f32 E[3], const f32 g[3], const f32 h[3], const f32 F[3],
                        f32 match[2], f32 hit[3], u32* triangle, i32 radius, bool reversed, u8 node) {
    // E is the tract's end, g and h are the two points of its end segment, and F is the far point.
    // The ray starts at h. `match` and `hit` are written only when a triangle is found.
    const SBrainVoxelGrid& grid = *in.brainGrid;
    *triangle = kNoTriangle;
    if (!grid.voxelCellRecords) return false;
    const STriangleFrame* frames = BrainGeometry.NodeTriangles[node < BrainGeometry.NodeCount ? node : 0];
    const i32 c[3] = {i32(VoxelCoordinate(E[0], grid.voxelsPerUnit, grid.voxelCells[0])),
                      i32(VoxelCoordinate(E[1], grid.voxelsPerUnit, grid.voxelCells[1])),
                      i32(VoxelCoordinate(E[2], grid.voxelsPerUnit, grid.voxelCells[2]))};
    i32 lo[3], hi[3];
    RingWalkBox(c, radius, grid.voxelCells, lo, hi);
    // The far point F lies very far away: a crossing measured from there in single precision
    // loses its place (the terms cancel). Every crossing the walk can meet lies within the walked
    // cube, give or take a triangle's reach, so the segment is cut there and measured from h
    // outward: the same crossings, each found where it is.
    const f32 away[3] = {F[0] - h[0], F[1] - h[1], F[2] - h[2]};
    const f32 far = std::sqrt(Dot3(away, away));
    const f32 toEnd[3] = {h[0] - E[0], h[1] - E[1], h[2] - E[2]};
    // The factor 1.7320508 turns the cube's edge into its diagonal. With h at E, radius 8, cell
    // edge 2 and triangle reach 5, the span is 18 * 2 * 1.732 + 5, about 67.4 units.
    const f32 span = std::sqrt(Dot3(toEnd, toEnd)) + f32(2 * radius + 2) * grid.voxelEdge * 1.7320508f + grid.triangleReach;
    // A ray already shorter than the span stays as it is, which also avoids dividing by zero.
    const f32 cut = far > span ? span / far : 1.0f;
    const f32 D[3] = {cut * away[0], cut * away[1], cut * away[2]};
    const f32 near[3] = {h[0] + D[0], h[1] + D[1], h[2] + D[2]};
    const f32 own[3] = {h[0] - g[0], h[1] - g[1], h[2] - g[2]};
    f32 best = 1e21f;
    // Kept for the whole walk, while the nearest-triangle search starts a new list in each ring.
    SRecent accepted;
    SRingStop stop{in.mapLevel};
    for (i32 k = 0;; ++k) {
        const bool acceptedBefore = *triangle != kNoTriangle;
        bool acceptedInRing = false;
        WalkRing(c, k, lo, hi, [&](i32 x, i32 y, i32 z) {
            const SVoxelCell& cell = CellAt(grid, x, y, z);
            if (cell.count == 0) return true;
            const f32 corner[3] = {f32(x) * grid.voxelEdge, f32(y) * grid.voxelEdge, f32(z) * grid.voxelEdge};
            // Cells the ray misses are skipped before any of their triangles is tested.
            if (!SegmentOverlapsVoxel(corner, grid.voxelEdge, near, h)) return true;
            for (u32 n = 0; n < cell.count; ++n) {
                const u32 t = grid.voxelTriangles[cell.start + n];
                if (accepted.Has(t)) continue;
                f32 u, v;
                if (!SegmentAlongHitsTriangle(frames[t], h, D, &u, &v)) continue;
                // At a tract's start the ray from h first runs back over the tract's own segment
                // to g. A triangle crossed there lies before the end, so it is passed over. A
                // reversed ray leaves h away from g and needs no such test.
                if (!reversed && SegmentHitsTriangle(g, own, frames[t])) continue;
                const SVertex4* P = BrainGeometry.Positions + 3 * size_t(t);
                const f32 w = 1.0f - u - v;
                const f32 X[3] = {w * P[0].x + u * P[1].x + v * P[2].x, w * P[0].y + u * P[1].y + v * P[2].y,
                                  w * P[0].z + u * P[1].z + v * P[2].z};
                // Measured from the end E and not from the ray's start h, so the crossing nearest
                // to the end wins.
                const f32 d[3] = {X[0] - E[0], X[1] - E[1], X[2] - E[2]};
                const f32 dd = Dot3(d, d);
                if (!(dd < best)) continue;
                best = dd;
                *triangle = t;
                // The weights of corners 0 and 1, the same order as in the nearest-triangle
                // search.
                match[0] = w;
                match[1] = u;
                memcpy(hit, X, sizeof X);
                accepted.Add(t);
                acceptedInRing = true;
            }
            return true;
        });
        // Here every ring from the first find on counts, so at levels above 0 the walk ends after
        // a fixed number of further rings.
        if (k + 1 >= radius || stop.After(acceptedBefore, acceptedInRing, true)) break;
        if (RingWalkBeyondReach(E, c, k, lo, hi, grid.voxelEdge, BrainGeometry.InnerReach, best)) break;
    }
    return *triangle != kNoTriangle;
}

void MapTractEndByExtension(u8 end, STractData* data, SWhiteMatterTract* record, const i32 /*cell*/[3], const f32 p[3],
                            const STractInputs& in, u8 node) {
    u32& field = end == 0 ? record->startTriangle : record->endTriangle;
    f32* match = end == 0 ? record->StartMatch : record->EndMatch;
    field = kNoTriangle;
    u32 n;
    const f32* points = TractPolyline(*data, record->TractIndex, &n);
    // A direction needs two points; a shorter polyline stays unresolved.
    if (!points || n < 2) return;
    f32 g[3], h[3], E[3], F[3];
    bool reversed = false;
    if (end == 0) {
        memcpy(g, points, sizeof g);
        memcpy(h, points + 3, sizeof h);
        memcpy(E, g, sizeof E);
        const bool thalamic = data->ThalamusMarks && data->ThalamusMarks[record->TractIndex];
        // An ordinary start is prolonged outward, away from the tract. A start marked as thalamic
        // is followed the other way, along its first segment into the tract. With g at 0 and h at
        // 1 on an axis, F is at -1e8 or at 1e8.
        const f32 s = thalamic ? 1e8f : -1e8f;
        for (int a = 0; a < 3; ++a) F[a] = g[a] + s * (h[a] - g[a]);
        reversed = thalamic;
    } else {
        memcpy(g, points + 3 * size_t(n - 2), sizeof g);
        memcpy(h, points + 3 * size_t(n - 1), sizeof h);
        memcpy(E, h, sizeof E);
        // The last point is always prolonged outward, whatever its marks.
        for (int a = 0; a < 3; ++a) F[a] = g[a] + 1e8f * (h[a] - g[a]);
    }
    u32 t;
    f32 X[3];
    if (!CastTractExtension(in, E, g, h, F, match, X, &t, EndRadius(data, record), reversed, node)) return;
    const SVertex4& nrm = BrainGeometry.FaceNormals[t];
    const bool cortical = t < BrainGeometry.CorticalTriangleCount;
    // The crossing is on the outer surface, while a cortical tract ends below the grey matter. So
    // the point is moved inward by the mean thickness before it is compared: a hit at height 10
    // with an upward normal and thickness 2.5 moves to about 7.5, and an end at height 6 is then
    // 2.25 away, squared.
    const f32 depth = kEpsilon + (cortical ? theBrainModel.meanThickness[t] : 0.0f);
    const f32 Q[3] = {X[0] - depth * nrm.x, X[1] - depth * nrm.y, X[2] - depth * nrm.z};
    const f32 d[3] = {Q[0] - p[0], Q[1] - p[1], Q[2] - p[2]};
    const f32 limit = cortical ? data->MaxEndDistanceSq : kNonCorticalLimit;
    // A refused hit leaves its weights in the match, so they count only together with a resolved
    // triangle.
    field = Dot3(d, d) < limit ? t : kNoTriangle;
}

void ClassifyTractEnds(const STractInputs& in, u32* thalamicCount, u32* brainstemCount) {
    // Works on the global TractData, whose two mark arrays must already be allocated and zeroed.
    STractData& d = TractData;
    const CBrainModel& model = theBrainModel;
    const SBrainVoxelGrid& grid = *in.brainGrid;
    const u32 tracts = d.TractCount;
    const u32 workers = in.workers.count;
    SWorkStealQueue* queue = CreateWorkStealQueue(in.workers.layout, workers, tracts, true);
    std::atomic<u32> progress{0}, thalamic{0}, brainstem{0};
    const auto body = [&](u32, u8) {
        // Without a queue nothing is marked and both counts come out as 0.
        if (!queue) return;
        const u32 worker = JoinWorkStealQueue(queue);
        // The nearest-triangle search marks the triangles it has measured.
        std::vector<u8> marks(BrainGeometry.TriangleCount, 0);
        u32 ownThalamic = 0, ownBrainstem = 0, range[2];
        while (TakeWorkRange(worker, queue, range)) {
            // A tract belongs to a single range, so two workers never write the same mark.
            for (u32 i = range[0]; i < range[1]; ++i) {
                u32 n;
                const f32* points = TractPolyline(d, i, &n);
                if (!points || n == 0) continue;
                // Only the two end points are tested; a tract that merely passes through a
                // structure is not marked.
                const f32* A = points;
                const f32* Z = points + 3 * size_t(n - 1);
                i32 ca[3], cz[3];
                for (int a = 0; a < 3; ++a) {
                    ca[a] = i32(VoxelCoordinate(A[a], grid.voxelsPerUnit, grid.voxelCells[a]));
                    cz[a] = i32(VoxelCoordinate(Z[a], grid.voxelsPerUnit, grid.voxelCells[a]));
                }
                // One end in either half is enough, and the tract counts once even if both ends
                // lie inside.
                if (model.IsPointInsideStructure(A, ca, StructureLeftThalamus, marks.data(), 0) ||
                    model.IsPointInsideStructure(Z, cz, StructureLeftThalamus, marks.data(), 0) ||
                    model.IsPointInsideStructure(A, ca, StructureRightThalamus, marks.data(), 0) ||
                    model.IsPointInsideStructure(Z, cz, StructureRightThalamus, marks.data(), 0)) {
                    d.ThalamusMarks[i] = 1;
                    ++ownThalamic;
                }
                // Tested on its own, so a tract can carry both marks; MapTractEnds then treats it
                // as a brainstem tract.
                if (model.IsPointInsideStructure(A, ca, StructureBrainstem, marks.data(), 0) ||
                    model.IsPointInsideStructure(Z, cz, StructureBrainstem, marks.data(), 0)) {
                    d.BrainstemMarks[i] = 1;
                    ++ownBrainstem;
                }
            }
            progress.fetch_add(range[1] - range[0]);
        }
        // Added once per worker, after its last range.
        thalamic.fetch_add(ownThalamic);
        brainstem.fetch_add(ownBrainstem);
    };
    CProgressLine line("tracts", tracts);
    RunPhaseWorkers(in.workers, workers, body, 0, [&] { line.Report(progress.load()); });
    line.End();
    DestroyWorkStealQueue(queue);
    *thalamicCount = thalamic.load();
    *brainstemCount = brainstem.load();
}
