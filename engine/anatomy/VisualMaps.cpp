// The visual pathway maps: the LGN of each thalamus and V1 of each hemisphere with their
// visual-field positions, and the queries that find the triangle serving a position.
#include "anatomy/BrainGeometry.h"
#include "anatomy/BrainModel.h"
#include "anatomy/ThalamicNuclei.h"
#include "anatomy/WhiteMatterTract.h"

#include "varnel/VarnelLog.h"

#include <cstdlib>

// Builds the thalamic and cortical visual maps and answers nearest-position queries by a linear
// search over triangle centroids. Loading is ordered: nuclei are assigned, the LGN triangles are
// read (a failure ends the load with false), the counting pass writes the V1 triangle lists, and
// the centroid pass walks those lists. The searches then read the same codes, lists and centroids.
// Tables are indexed by triangle within a surface; adding firstTriangle makes an index global.
bool CBrainModel::LoadVisualPathwayMaps(const SWhiteMatterTract* tracts, u32 tractCount) {
    AssignThalamicNuclei(tracts, tractCount);
    CollectThalamicTractEnds(tracts, tractCount);
    if (!LoadLgnTriangles()) return false;
    CountVisualPathwayTriangles();
    ComputeMapCentroids();
    return true;
}

// Each hemisphere is walked twice: the first pass counts, so the list is allocated at its exact
// size, and the second fills it in ascending local index. That order lets the lower index win ties
// in FindVisualMapTriangle. Freeing the old list first lets a repeated load replace it.
void CBrainModel::CountVisualPathwayTriangles() {
    u32 lgn[2] = {0, 0};
    for (u32 side = 0; side < 2; ++side) {
        const SBrainStructure& r = Surface(StructureLeftThalamus + side);
        for (u32 t = r.firstTriangle; t < r.endTriangle; ++t) lgn[side] += GetTriangleRegionCode(t) == NucleusLateralGeniculate;
    }
    for (u32 h = 0; h < 2; ++h) {
        u32 count = 0;
        // Codes are stored as i16; the cast keeps one with its top bit set, such as 0x8004, from
        // being compared as a negative number.
        for (u32 t = 0; t < triangleCount[h]; ++t) count += u16(triangleV1Codes[h][t]) == kV1Code;
        free(v1Triangles[h]);
        v1Triangles[h] = AllocateArray<u32>(count);
        v1TriangleCount[h] = count;
        u32 n = 0;
        for (u32 t = 0; t < triangleCount[h]; ++t)
            if (u16(triangleV1Codes[h][t]) == kV1Code) v1Triangles[h][n++] = t;
    }
    LogMessage(LogNormal, 0, "Lateral Geniculate Nucleus tri count: %u (l: %u  r: %u)", lgn[0] + lgn[1], lgn[0], lgn[1]);
    LogMessage(LogNormal, 0, "V1 Cortex tri count: %u (l: %u  r: %u)", v1TriangleCount[0] + v1TriangleCount[1],
               v1TriangleCount[0], v1TriangleCount[1]);
}

void CBrainModel::ComputeMapCentroids() {
    const auto centroid = [](const SMapUv* uv, const u32* tri) {
        return SMapUv{(uv[tri[0]].u + uv[tri[1]].u + uv[tri[2]].u) * 0.33333334f,
                      (uv[tri[0]].v + uv[tri[1]].v + uv[tri[2]].v) * 0.33333334f};
    };
    for (u32 side = 0; side < 2; ++side) {
        const u32 s = StructureLeftThalamus + side;
        for (u32 t = 0; t < indexCount[s] / 3; ++t)
            if (u16(triangleNucleusCodes[side][t]) == NucleusLateralGeniculate)
                mapCentroids[s][t] = centroid(lgnUv[side], indices[s] + 3 * size_t(t));
    }
    for (u32 h = 0; h < 2; ++h) {
        // The V1 map is read by the project load; without it the V1 centroids stay at (0, 0).
        if (!v1Uv[h]) continue;
        for (u32 i = 0; i < v1TriangleCount[h]; ++i) {
            const u32 t = v1Triangles[h][i];
            mapCentroids[h][t] = centroid(v1Uv[h], indices[h] + 3 * size_t(t));
        }
    }
}

namespace {

// Left squared, since the searches only compare distances and the order is the same without the
// root.
f32 DistanceSquared(const SMapUv& a, f32 u, f32 v) { return (a.u - u) * (a.u - u) + (a.v - v) * (a.v - v); }

/// Local index of the triangle of thalamus `side` with nucleus `code` whose LGN centroid is
/// nearest to (u, v), the earliest on equal distances; -1 when none has that code.
i32 NearestThalamicCentroid(const CBrainModel& model, u32 side, u16 code, f32 u, f32 v) {
    const u32 s = StructureLeftThalamus + side;
    const SMapUv* centroids = model.mapCentroids[s];
    i32 best = -1;
    f32 bestD = 0;
    for (u32 t = 0; t < model.indexCount[s] / 3; ++t) {
        if (u16(model.triangleNucleusCodes[side][t]) != code) continue;
        const f32 d = DistanceSquared(centroids[t], u, v);
        // best < 0 accepts the first match whatever its distance, so bestD needs no large start
        // value.
        if (best < 0 || d < bestD) best = i32(t), bestD = d;
    }
    return best;
}

}  // namespace

// The result is local to the thalamus, unlike the global index from FindVisualMapTriangle.
void CBrainModel::FindNearestRegionPoint(const SMapUv& point, u8 structure, u16 code, i32* triangle) const {
    // Only the thalami carry map coordinates.
    if (structure != StructureLeftThalamus && structure != StructureRightThalamus) {
        *triangle = -1;
        return;
    }
    *triangle = NearestThalamicCentroid(*this, structure - StructureLeftThalamus, code, point.u, point.v);
}

void CBrainModel::FindVisualMapTriangle(u8 map, f32 u, f32 v, i32* triangle) const {
    *triangle = -1;
    if (map == 2 || map == 3) {
        const u32 side = map - 2u;
        const i32 local = NearestThalamicCentroid(*this, side, NucleusLateralGeniculate, u, v);
        // The offset goes only onto a found index: local 12 in a thalamus starting at 5000 gives
        // 5012, while -1 has to stay -1.
        if (local >= 0) *triangle = i32(firstTriangle[StructureLeftThalamus + side]) + local;
        return;
    }
    // Map 1 and values above 3 both take the right hemisphere.
    const u32 h = map == 0 ? 0 : 1;
    const SMapUv* centroids = mapCentroids[h];
    i32 best = -1;
    f32 bestD = 0;
    for (u32 i = 0; i < v1TriangleCount[h]; ++i) {
        const u32 t = v1Triangles[h][i];
        const f32 d = DistanceSquared(centroids[t], u, v);
        if (best < 0 || d < bestD) best = i32(t), bestD = d;
    }
    if (best >= 0) *triangle = i32(firstTriangle[h]) + best;
}

void CBrainModel::GetTriangleMapUv(SMapUv out[3], u32 triangle, bool right) const {
    const u32 h = right ? 1 : 0;
    // The left pial surface starts at global index 0, so its indices are local already.
    const u32 local = right ? triangle - firstTriangle[StructureRightPial] : triangle;
    const u32* tri = indices[h] + 3 * size_t(local);
    for (u32 k = 0; k < 3; ++k) out[k] = v1Uv[h] ? v1Uv[h][tri[k]] : SMapUv{0, 0};
}

// Writes map positions as x and y of triangles flat at z = 0, in the record layout
// SegmentAlongHitsTriangle reads. out needs room for r.triangleCount records; for other structures
// it stays untouched.
void CBrainModel::GetRegionTriangleEdges(u8 structure, STriangleEdgeRecord* out) const {
    if (structure != StructureLeftThalamus && structure != StructureRightThalamus) return;
    const SBrainStructure& r = Surface(structure);
    const SMapUv* uv = r.mapCoordinates;
    for (u32 t = 0; t < r.triangleCount; ++t) {
        const u32* tri = r.indices + 3 * size_t(t);
        const SMapUv &a = uv[tri[0]], &b = uv[tri[1]], &c = uv[tri[2]];
        out[t].origin = {a.u, a.v, 0.0f, 0.0f};
        out[t].edge1 = {b.u - a.u, b.v - a.v, 0.0f, 0.0f};
        out[t].edge2 = {c.u - a.u, c.v - a.v, 0.0f, 0.0f};
    }
}
