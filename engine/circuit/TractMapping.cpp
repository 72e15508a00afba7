// Tract records: reduction, transform, end mapping, classification, viability, groups, statistics.
#include "circuit/TractMapping.h"

#include "circuit/CircuitWorkers.h"
#include "circuit/TractEndpoints.h"
#include "circuit/TractTriSearch.h"
#include "circuit/brainMesh.h"
#include "circuit/dsiTracking.h"

#include "anatomy/BrainModel.h"
#include "anatomy/ThalamicNuclei.h"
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

// Turns traced fiber polylines into tract records that name a surface triangle at each end, then
// judges, thins out and groups them. MapWhiteMatterTracts runs the steps in a fixed order: records
// are prepared, ends mapped, brainstem tracts classified, false mappings cleared, viable records
// kept, and the rest sorted, grouped and counted. The steps hand their results on through the
// global TractData and not by return values. Filtering and sorting move records, so from then on a
// record finds its polyline only through its TractIndex. Mapping, classification and elimination
// split the records into ranges over all workers, and each worker writes only to the records of
// its own range.
bool Cortical(u32 t) { return theBrainModel.structures[GroupCortex].Contains(t); }
bool Thalamic(u32 t) { return theBrainModel.structures[GroupThalamus].Contains(t); }
// A number at or past the triangle count, such as an unresolved end, gives 2 without touching the
// geometry.
u8 SideOf(u32 t) { return t < BrainGeometry.TriangleCount ? TriangleSide(theBrainModel, t) : 2; }

/// Runs body(first, end) over the records [0, count) on all workers through a work-stealing queue.
template <typename Body>
void ForRecordRanges(const STractInputs& in, u32 count, Body&& body, u32 roundMs = 0, std::atomic<u32>* progress = nullptr) {
    // The call returns when the record ranges are used up. The body also gets the worker's node,
    // which the triangle searches use to pick their copy of the triangle frames.
    const u32 workers = in.workers.count;
    SWorkStealQueue* queue = CreateWorkStealQueue(in.workers.layout, workers, count, true);
    // Without a queue the body never runs, so the records stay as they were.
    if (!queue) return;
    CProgressLine line("tracts", count);
    RunPhaseWorkers(
        in.workers, workers,
        [&](u32, u8 node) {
            // Each worker joins once and keeps its number for all the ranges it takes.
            const u32 worker = JoinWorkStealQueue(queue);
            u32 range[2];
            while (TakeWorkRange(worker, queue, range)) {
                body(range[0], range[1], node);
                if (progress) progress->fetch_add(range[1] - range[0]);
            }
        },
        roundMs,
        [&] {
            // The line is reported only when the caller passes a counter; the other passes stay
            // silent.
            if (progress) line.Report(progress->load());
        });
    if (progress) line.End();
    DestroyWorkStealQueue(queue);
}

}  // namespace

// ---- Records ------------------------------------------------------------------------------------

void ReduceTractResolution(std::vector<float>* tract) {
    // Each round replaces the interior points by the midpoints of pairs and then measures again.
    // With 100 points 1 apart, the first round gives 52 points about 2 apart and the second 28
    // about 4 apart; their mean square of about 16 ends the loop. Every round shortens the list,
    // so the loop must end.
    std::vector<float>& t = *tract;
    for (;;) {
        const size_t n = t.size() / 3;
        if (n < 7) return;
        // Mean squared length of the segments between points 2 and n - 2.
        double sum = 0.0;
        // There are n - 4 such segments: with n = 7 they start at points 2, 3 and 4. The outermost
        // segments are left out because their points are kept as they are.
        for (size_t i = 2; i + 1 <= n - 2; ++i) sum += DistanceSquared(&t[3 * i], &t[3 * (i + 1)]);
        // The negated test also stops on a mean that is not a number.
        if (!(sum / double(n - 4) < 9.0)) return;
        // The two outer points at each end survive unchanged, which keeps the direction of the end
        // segments that MapTractEndByExtension prolongs.
        std::vector<float> halved(t.begin(), t.begin() + 6);
        // An odd interior loses its last point: with n = 7 only the pair (2, 3) is averaged, point
        // 4 is dropped and 5 points remain. With n = 8 both pairs count and 6 remain.
        for (size_t i = 2; i < n - 3; i += 2)
            for (int a = 0; a < 3; ++a) halved.push_back(0.5f * (t[3 * i + a] + t[3 * (i + 1) + a]));
        halved.insert(halved.end(), t.end() - 6, t.end());
        t = std::move(halved);
    }
}

void PrepareTractRecords(const STractInputs& in, STractData* data) {
    // The points are thinned and moved in place, so this must run once on a given set of tracts.
    // `data` has to be the global TractData, because ClassifyTractEnds writes its marks there.
    // Tracts must not be null; MapWhiteMatterTracts checks that first.
    STractData& d = *data;
    TractList& tracts = *d.Tracts;
    d.LineVertexCount = d.PointCount = d.VisualTractCount = 0;
    free(d.Records);
    d.Records = nullptr;
    FreeVisualTractLists();
    for (STractGroup& g : d.Groups) g = STractGroup{0, 0};
    // A quarter of the grid's x cells, but at least 16: 256 cells give 64, and 40 cells give 16.
    d.SearchCubeRadius = u16(std::max<u32>(16, in.brainGrid->voxelCells[0] / 4));
    d.RecordCount = u32(tracts.size());
    for (const std::vector<float>& t : tracts) {
        const u32 n = u32(t.size() / 3);
        d.PointCount += n;
        // A polyline of n points is drawn as n - 1 separate lines of two vertices: 5 points give
        // 8. The test for 0 keeps the unsigned 2 * n - 2 from wrapping. Both sums are taken before
        // the thinning below.
        d.LineVertexCount += n ? 2 * n - 2 : 0;
    }

    LogMessage(LogNormal, 0, "Performing resolution reduction of traced fibers for visualization purposes...");
    for (std::vector<float>& t : tracts)
        if (t.size() / 3 > 6) ReduceTractResolution(&t);

    // Into the simulated volume: the tracking frame turned to the engine's, its box moved to 0,
    // scaled with the brain, centred on the volume.
    f32 lo[3] = {1e21f, 1e21f, 1e21f};
    // Three passes over all points are needed: the scaling needs the lowest corner of the whole
    // turned set, and the centring needs its highest corner after scaling.
    for (std::vector<float>& t : tracts)
        for (size_t i = 0; i + 2 < t.size(); i += 3) {
            // The point (10, 20, 30) becomes x = -15, y = 30, z = 45 and is stored as (-15, 45,
            // -30): the tracking z axis ends up as the height y.
            const f32 x = -1.5f * t[i], y = 1.5f * t[i + 1], z = 1.5f * t[i + 2];
            t[i] = x, t[i + 1] = z, t[i + 2] = -y;
            for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], t[i + a]);
        }
    f32 scale[3], hi[3] = {-1e21f, -1e21f, -1e21f};
    // Each axis has its own switch factor on top of the common brain scale, so the set can be
    // stretched unevenly.
    for (int a = 0; a < 3; ++a) scale[a] = dsiSwitches.scale[a] * in.brainScaleFactor;
    for (std::vector<float>& t : tracts)
        for (size_t i = 0; i + 2 < t.size(); i += 3)
            for (int a = 0; a < 3; ++a) {
                t[i + a] = (t[i + a] - lo[a]) * scale[a];
                hi[a] = std::max(hi[a], t[i + a]);
            }
    f32 shift[3];
    for (int a = 0; a < 3; ++a) {
        // After the second pass the box runs from 0 to hi, so its middle is hi / 2. With hi 100,
        // volume centre 128 and offset 0 the shift is 78, and the box covers 78 to 178 around 128.
        shift[a] = dsiSwitches.offset[a] + in.volumeCentre[a] - 0.5f * hi[a];
        d.BoundsMin[a] = 1e21f;
        d.BoundsMax[a] = -1e21f;
    }
    for (std::vector<float>& t : tracts)
        for (size_t i = 0; i + 2 < t.size(); i += 3)
            for (int a = 0; a < 3; ++a) {
                t[i + a] += shift[a];
                d.BoundsMin[a] = std::min(d.BoundsMin[a], t[i + a]);
                d.BoundsMax[a] = std::max(d.BoundsMax[a], t[i + a]);
            }
    for (int a = 0; a < 3; ++a) d.BoundsExtent[a] = d.BoundsMax[a] - d.BoundsMin[a];
    // Comes after the last change to the points and before anything below reads a polyline.
    RefreshTractViews(&d);

    free(d.ThalamusMarks);
    free(d.BrainstemMarks);
    // One byte per tract, indexed by tract number. The marks must start at zero because
    // ClassifyTractEnds only ever writes ones.
    d.ThalamusMarks = static_cast<u8*>(AlignedZeroed(d.TractCount));
    d.BrainstemMarks = static_cast<u8*>(AlignedZeroed(d.TractCount));
    // The zeroed memory matters: Length is summed up from 0 further down.
    d.Records = static_cast<SWhiteMatterTract*>(AlignedZeroed(sizeof(SWhiteMatterTract) * size_t(d.RecordCount)));
    AddClaimedBytes(in, sizeof(SWhiteMatterTract) * u64(d.RecordCount));

    // The nearest-triangle search of the point-in-structure test looks as far as the end search
    // of marked tracts will (the radius in cells of the tract end-point grids, as a length).
    SNearestTriangleSettings search = {};
    const f32 perUnit = in.brainGrid->voxelsPerUnit;
    // Half of 32 end radii in cells, rounded up and capped at half the search cube. With endRadius
    // 1 and 0.5 cells per unit that is 8 cells; a cube radius of 16 allows 8 as well, so the
    // search radius becomes 8 / 0.5 = 16 units.
    const u32 cells = std::min<u32>(u32(std::ceil(in.endRadius * 32.0f * perUnit * 0.5f)), d.SearchCubeRadius / 2u);
    search.searchRadius = perUnit > 0.0f ? f32(cells) / perUnit : 0.0f;
    // Has to be in place before ClassifyTractEnds runs its inside tests.
    if (in.nearestTriangleSettings) memcpy(in.nearestTriangleSettings, &search, sizeof search);
    LogMessage(LogNormal, 0, "Identifying subcortical white matter tracts...");
    u32 thalamic = 0, brainstem = 0;
    ClassifyTractEnds(in, &thalamic, &brainstem);

    double sum = 0.0;
    f32 minLength = 1e21f, maxLength = 0.0f;
    for (u32 i = 0; i < d.RecordCount; ++i) {
        SWhiteMatterTract& r = d.Records[i];
        u32 n;
        const f32* p = TractPolyline(d, i, &n);
        memcpy(r.Start, p, sizeof r.Start);
        memcpy(r.End, p + 3 * size_t(n - 1), sizeof r.End);
        // The length follows the thinned and scaled polyline, so it is in units of the simulated
        // volume, as EliminateFalseTracts expects.
        for (u32 k = 1; k < n; ++k) r.Length += std::sqrt(DistanceSquared(p + 3 * size_t(k - 1), p + 3 * size_t(k)));
        // Here record and tract numbers are equal; this field keeps the link when the records are
        // later moved.
        r.TractIndex = i;
        sum += r.Length;
        minLength = std::min(minLength, r.Length);
        maxLength = std::max(maxLength, r.Length);
    }
    // Without records the average and maximum are 0 and the minimum stays at its start value of
    // 1e21.
    d.AverageTractLength = d.RecordCount ? f32(sum / d.RecordCount) : 0.0f;
    d.MinTractLength = minLength;
    d.MaxTractLength = maxLength;
    LogMessage(LogProgress, 0, "AVG TRACT LENGTH: %f, MIN: %f, MAX: %f", double(d.AverageTractLength), double(minLength),
               double(maxLength));
}

void MapTractEnds(const STractInputs& in, STractData* data) {
    // The marks and the two end search radii must already be set, since both searches read them
    // through EndRadius. Workers share the grid and the tracts for reading and write only to their
    // own records.
    STractData& d = *data;
    const SBrainVoxelGrid& grid = *in.brainGrid;
    const u8 precision = in.mappingPrecision;
    std::atomic<u32> progress{0};
    ForRecordRanges(
        in, d.RecordCount,
        [&](u32 first, u32 end, u8 node) {
            for (u32 i = first; i < end; ++i) {
                SWhiteMatterTract& r = d.Records[i];
                // Both ends are cleared first, so an end that is never searched counts as
                // unresolved. A match weight of -1 means that no point inside a triangle is known.
                r.startTriangle = r.endTriangle = kUnresolvedTriangle;
                r.StartMatch[0] = r.EndMatch[0] = -1.0f;
                i32 cells[2][3];
                for (int a = 0; a < 3; ++a) {
                    cells[0][a] = i32(VoxelCoordinate(r.Start[a], grid.voxelsPerUnit, grid.voxelCells[a]));
                    cells[1][a] = i32(VoxelCoordinate(r.End[a], grid.voxelsPerUnit, grid.voxelCells[a]));
                }
                const f32* points[2] = {r.Start, r.End};
                // Brainstem tracts use the nearest-triangle search whatever the precision setting,
                // and their second end is tried only after the first was found.
                if (d.BrainstemMarks && d.BrainstemMarks[r.TractIndex]) {
                    MapTractEndToTriangle(0, &d, &r, cells[0], points[0], in, node);
                    if (r.startTriangle != kUnresolvedTriangle) MapTractEndToTriangle(1, &d, &r, cells[1], points[1], in, node);
                    continue;
                }
                // The chosen search, then the default one again for a cached tract or at
                // precision 2.
                const bool retry = precision == 2 || r.TractIndex >= d.TracedCount;
                for (u8 e = 0; e < 2; ++e) {
                    u32& field = e == 0 ? r.startTriangle : r.endTriangle;
                    if (precision)
                        MapTractEndByExtension(e, &d, &r, cells[e], points[e], in, node);
                    else
                        MapTractEndToTriangle(e, &d, &r, cells[e], points[e], in, node);
                    if (field == kUnresolvedTriangle && retry && precision)
                        MapTractEndToTriangle(e, &d, &r, cells[e], points[e], in, node);
                    // A failed start leaves the end at kUnresolvedTriangle and saves its search.
                    if (field == kUnresolvedTriangle) break;
                }
            }
        },
        500, &progress);
}

// ---- Classification ----------------------------------------------------------------------------

void ClassifyBrainstemTracts(const STractInputs& in) {
    // Needs BrainstemMarks, so it must run before FilterViableTracts releases them. It works from
    // the polylines and does not look at the mapped triangles, so unresolved records are
    // classified too.
    STractData& d = TractData;
    const CBrainModel& m = theBrainModel;
    u32 marked = 0;
    // Counting first lets the table be allocated once at its final size; the workers then only
    // take places in it.
    for (u32 i = 0; i < d.RecordCount; ++i) marked += d.BrainstemMarks && d.BrainstemMarks[d.Records[i].TractIndex];
    free(d.BrainstemInfo);
    d.BrainstemInfo = static_cast<SBrainstemTractInfo*>(AlignedZeroed(sizeof(SBrainstemTractInfo) * size_t(marked)));
    d.BrainstemInfoCount = marked;
    // The brainstem's levels along y: medulla below p, pons below q, midbrain above.
    const f32 p = m.brainstemSegments[3], q = m.brainstemSegments[5];
    std::atomic<u32> next{0}, medulla{0}, pons{0}, midbrain{0}, thalamus{0};
    ForRecordRanges(in, d.RecordCount, [&](u32 first, u32 end, u8) {
        u32 counts[4] = {};
        for (u32 i = first; i < end; ++i) {
            SWhiteMatterTract& r = d.Records[i];
            u32 n;
            const f32* pts = TractPolyline(d, r.TractIndex, &n);
            // For tracts without a brainstem mark the flags are cleared again just below, so the
            // direction lasts only for marked ones.
            if (n && pts[3 * size_t(n - 1) + 1] < pts[1]) r.Flags |= TractDescends;
            if (!d.BrainstemMarks || !d.BrainstemMarks[r.TractIndex]) {
                r.Flags = 0;
                // Index 0 is also a real entry, so the index means something only for a record
                // with brainstem flags.
                r.BrainstemInfoIndex = 0;
                continue;
            }
            // Workers draw their places from one counter, so which entry a record gets can differ
            // from run to run, but no two share one.
            const u32 index = next.fetch_add(1);
            if (index >= marked) continue;
            r.BrainstemInfoIndex = index;
            SBrainstemTractInfo& info = d.BrainstemInfo[index];
            // The lower end decides, and the levels are nested. With p = 10 and q = 20, an end at
            // 5 sets all three flags, one at 15 pons and midbrain, one at 25 the midbrain only.
            // The logged counts overlap in the same way.
            const f32 y = std::min(r.Start[1], r.End[1]);
            if (y < p) {
                r.Flags |= TractReachesMedulla | TractReachesPons | TractReachesMidbrain;
                ++counts[0], ++counts[1], ++counts[2];
            } else if (y < q) {
                r.Flags |= TractReachesPons | TractReachesMidbrain;
                ++counts[1], ++counts[2];
            } else {
                r.Flags |= TractReachesMidbrain;
                ++counts[2];
            }
            // 0xFF says that the tract has no segment at that level.
            memset(info.Levels, 0xFF, sizeof info.Levels);
            // Together with the two branches below, this makes entry 0 the segment at the lower
            // side of a level and entry 1 the one at its upper side. A descending tract with
            // segments 4 to 9 in the pons stores 9 and 4, an ascending one 4 and 9.
            const bool ascending = !(pts[1] > pts[3 * size_t(n - 1) + 1]);
            // Segment numbers are bytes: a tract of 256 points or more keeps its first 255.
            for (u32 s = 0; s + 1 < n && s < 255; ++s)
                for (u32 k = 0; k < 2; ++k) {
                    const f32* pt = pts + 3 * size_t(s + k);
                    if (!m.IsPointInStructureBounds(pt, StructureBrainstem)) continue;
                    const u32 level = pt[1] < p ? LevelMedulla : (pt[1] < q ? LevelPons : LevelMidbrain);
                    u8* l = info.Levels[level];
                    if (l[0] == 0xFF) {
                        l[0] = l[1] = u8(s);
                    } else if (ascending) {
                        l[0] = std::min<u8>(l[0], u8(s));
                        l[1] = std::max<u8>(l[1], u8(s));
                    } else {
                        l[0] = std::max<u8>(l[0], u8(s));
                        l[1] = std::min<u8>(l[1], u8(s));
                    }
                }
            u8 side = 0;
            u32 triangles[2], segments[2];
            f32 uv[4] = {};
            if (m.FindTractThalamicEnd(pts, n, &side, triangles, segments, uv)) {
                // The hit whose triangle lies lower comes first. With only one hit there is
                // nothing to compare and the order stays.
                if (triangles[0] != kUnresolvedTriangle && triangles[1] != kUnresolvedTriangle &&
                    BrainGeometry.Centroids[triangles[1]].y < BrainGeometry.Centroids[triangles[0]].y) {
                    std::swap(triangles[0], triangles[1]);
                    std::swap(segments[0], segments[1]);
                    // uv holds one pair per hit, so both halves must move along with the triangle
                    // and segment.
                    std::swap(uv[0], uv[2]);
                    std::swap(uv[1], uv[3]);
                }
                // The stored order differs from uv: first the leading value of both hits, then the
                // second value of both.
                info.HitValues[0] = uv[0];
                info.HitValues[1] = uv[2];
                info.HitValues[2] = uv[1];
                info.HitValues[3] = uv[3];
                info.ThalamicTriangles[0] = triangles[0];
                info.ThalamicTriangles[1] = triangles[1];
                info.HitSegments[0] = u8(std::min<u32>(segments[0], 255));
                info.HitSegments[1] = u8(std::min<u32>(segments[1], 255));
                info.Side = side;
                r.Flags |= TractThalamicEnd;
                ++counts[3];
            }
        }
        // The totals are added once per range, which keeps the shared counters out of the inner
        // loop.
        medulla.fetch_add(counts[0]);
        pons.fetch_add(counts[1]);
        midbrain.fetch_add(counts[2]);
        thalamus.fetch_add(counts[3]);
    });
    LogMessage(LogNormal, 0, "Tracts reaching medulla: %u", medulla.load());
    LogMessage(LogNormal, 0, "Tracts reaching pons: %u", pons.load());
    LogMessage(LogNormal, 0, "Tracts reaching midbrain: %u", midbrain.load());
    LogMessage(LogNormal, 0, "Brainstem tracts passing through thalamus: %u", thalamus.load());
}

u32 EliminateFalseTracts(const STractInputs& in) {
    // Judges only by the mapped triangles and the polyline, so it must follow MapTractEnds. A
    // rejected record keeps its place and is removed later by FilterViableTracts.
    STractData& d = TractData;
    const CBrainModel& m = theBrainModel;
    // Cortico-cortical tracts may not run through the brainstem.
    const SBrainStructure& stem = m.Surface(StructureBrainstem);
    std::atomic<u32> eliminated{0};
    ForRecordRanges(in, d.RecordCount, [&](u32 first, u32 end, u8) {
        u32 count = 0;
        for (u32 i = first; i < end; ++i) {
            SWhiteMatterTract& r = d.Records[i];
            // Skipped records are not in the returned count, which covers only mappings rejected
            // here.
            if (!r.IsResolved()) continue;
            const u32 s = r.startTriangle, e = r.endTriangle;
            u32 n;
            const f32* pts = TractPolyline(d, r.TractIndex, &n);
            // A tract that starts and ends on the same triangle connects nothing.
            bool wrong = s == e;
            if (!wrong && Cortical(s) && Cortical(e)) {
                if (m.TractTouchesVoxelBox(pts, n, stem.voxelBoxMin, stem.voxelBoxMax)) {
                    wrong = true;
                } else if (SideOf(s) != SideOf(e)) {
                    u8 side;
                    // For ends on different sides the answer of FindTractCorticalSide alone
                    // decides; the side it writes is not used.
                    wrong = m.FindTractCorticalSide(pts, n, &side);
                } else {
                    // A same-side tract within one region is rejected only when it is too long:
                    // with a scale factor of 0.5 the limit is 60 units. The factor is needed
                    // because Length is measured after scaling.
                    wrong = m.GetTriangleRegionCode(s) == m.GetTriangleRegionCode(e) &&
                            r.Length > in.brainScaleFactor * 120.0f;
                }
            } else if (!wrong && ((Cortical(s) && Thalamic(e)) || (Thalamic(s) && Cortical(e)))) {
                const u32 cortex = Cortical(s) ? s : e, thalamic = Cortical(s) ? e : s;
                const u16 region = m.GetTriangleRegionCode(cortex);
                // The height rule applies only to the primary visual cortex and these region
                // codes; other thalamocortical pairs pass.
                const bool visual = m.IsV1Triangle(cortex) || region == 5 || region == 11 || region == 13 || region == 21 ||
                                    region == 47;
                // The height limit of a side: the middle of that side's thalamus.
                const SBrainStructure& th = m.Surface(StructureLeftThalamus + SideOf(thalamic) % 2);
                // A thalamus box from z 40 to 60 gives 50, so a thalamic triangle centred at 55 is
                // rejected for a visual cortex end.
                const f32 limit = 0.5f * (th.boxMin[2] + th.boxMax[2]);
                wrong = visual && BrainGeometry.Centroids[thalamic].z > limit;
            }
            if (wrong) {
                // Both ends are cleared together, so no half-resolved record is left behind.
                r.startTriangle = r.endTriangle = kUnresolvedTriangle;
                ++count;
            }
        }
        eliminated.fetch_add(count);
    });
    return eliminated.load();
}

void FilterViableTracts(const STractInputs& in) {
    STractData& d = TractData;
    const f32 midline = in.volumeCentre[0];
    const f32 r = in.endRadius;
    const auto marked = [&](const u8* marks, const SWhiteMatterTract& t) { return marks && marks[t.TractIndex]; };
    // All four lowest flag bits must be set, along with the brainstem mark and both ends. Only
    // such tracts are balanced between the sides.
    const auto full = [&](const SWhiteMatterTract& t) {
        return t.IsResolved() && marked(d.BrainstemMarks, t) && (t.Flags & 0xF) == 0xF;
    };
    u32 sides[2] = {0, 0};
    for (u32 i = 0; i < d.RecordCount; ++i)
        if (full(d.Records[i])) ++sides[d.Records[i].Start[0] < midline ? 0 : 1];
    // With 30 such tracts starting on one side and 22 on the other, 22 of each are kept, the first
    // ones in record order.
    const u32 limit = std::min(sides[0], sides[1]);

    // Each record's verdict; `slots` hands out the brainstem places side by side.
    const auto keep = [&](const SWhiteMatterTract& t, u32 slots[2], bool dropUnmarkedBrainstem) {
        if (!t.IsResolved()) return false;
        const u32 kind = GetConnectionKind(t) >> 16;
        if (dropUnmarkedBrainstem && kind == 3 && !marked(d.BrainstemMarks, t)) return false;
        bool slot = false;
        if (full(t)) {
            u32& used = slots[t.Start[0] < midline ? 0 : 1];
            if (used < limit) ++used, slot = true;
        }
        // A thalamocortical tract not marked as ending inside the thalamus must at least end close
        // to the centre of its thalamic triangle. The allowed distance is the full end radius for
        // the visual codes and half of it for others: radius 2 gives squared limits of 4 and 1.
        if (kind == 2 && !marked(d.ThalamusMarks, t)) {
            const bool startThalamic = Thalamic(t.startTriangle);
            const u32 thalamic = startThalamic ? t.startTriangle : t.endTriangle;
            const u32 cortex = startThalamic ? t.endTriangle : t.startTriangle;
            const u16 region = theBrainModel.GetTriangleRegionCode(cortex);
            const f32 radius = (theBrainModel.IsV1Triangle(cortex) || region == 5 || region == 21) ? r : 0.5f * r;
            const SVertex4& c = BrainGeometry.Centroids[thalamic];
            const f32 centre[3] = {c.x, c.y, c.z};
            return DistanceSquared(startThalamic ? t.Start : t.End, centre) < radius * radius;
        }
        return full(t) ? slot : true;
    };
    u32 counted[2] = {0, 0}, kept = 0;
    u32 size = 0;
    // This pass does not yet drop unmarked brainstem records, so its count is an upper bound for
    // the pass below and the array may keep zeroed spare records at its tail. Dropping those
    // records does not change the places handed out, since only marked tracts take one.
    for (u32 i = 0; i < d.RecordCount; ++i) size += keep(d.Records[i], counted, false);
    auto* records = static_cast<SWhiteMatterTract*>(AlignedZeroed(sizeof(SWhiteMatterTract) * size_t(size)));
    AddClaimedBytes(in, sizeof(SWhiteMatterTract) * u64(size));
    u32 slots[2] = {0, 0};
    for (u32 i = 0; i < d.RecordCount; ++i)
        if (keep(d.Records[i], slots, true) && kept < size) records[kept++] = d.Records[i];
    // The marks are released only now because the verdicts above read them.
    free(d.ThalamusMarks);
    free(d.BrainstemMarks);
    d.ThalamusMarks = d.BrainstemMarks = nullptr;
    free(d.Records);
    d.Records = records;
    // Remembers how many records there were before the filter; the position of a record no longer
    // equals its tract number from here on.
    d.UnfilteredCount = d.RecordCount;
    d.RecordCount = kept;
}

u32 TractSortKey(const SWhiteMatterTract& t) {
    const bool sc = Cortical(t.startTriangle), ec = Cortical(t.endTriangle);
    // The brainstem flags are asked first: a flagged tract with a cortical end gets 4 even if its
    // other end is thalamic. A flagged one without a cortical end gets 3 when it has a thalamic
    // hit, otherwise 100.
    if (t.Flags & TractReachesBrainstem) {
        if (sc || ec) return 4;
        if (t.Flags & TractThalamicEnd) return 3;
    }
    if (sc && ec) return SideOf(t.startTriangle) == SideOf(t.endTriangle) ? 0 : 1;
    if ((sc && Thalamic(t.endTriangle)) || (ec && Thalamic(t.startTriangle))) return 2;
    return 100;
}

void SortTractRecords(STractData* data) {
    // Records with equal keys may come out in any order. BrainstemInfo stays valid because each
    // record carries its index along.
    std::sort(data->Records, data->Records + data->RecordCount,
              [](const SWhiteMatterTract& a, const SWhiteMatterTract& b) { return TractSortKey(a) < TractSortKey(b); });
}

void FillTractGroups(STractData* data) {
    // An empty slot keeps First at 0xFFFFFFFF, except for slots 0, 1 and 4, which start at 0.
    for (STractGroup& g : data->Groups) g = STractGroup{0, 0xFFFFFFFFu};
    data->Groups[0] = data->Groups[1] = data->Groups[4] = STractGroup{0, 0};
    const auto count = [&](u32 slot, u32 i) {
        STractGroup& g = data->Groups[slot];
        // First is the lowest record index in the group, so the records must have their final
        // order before this runs.
        if (g.Count++ == 0) g.First = i;
    };
    // Records with both ends in the thalamus, or fitting none of the cases, join no group, so the
    // group counts can add up to less than RecordCount.
    for (u32 i = 0; i < data->RecordCount; ++i) {
        const SWhiteMatterTract& t = data->Records[i];
        const bool sc = Cortical(t.startTriangle), ec = Cortical(t.endTriangle);
        if (sc && ec)
            count(SideOf(t.startTriangle) == SideOf(t.endTriangle) ? GroupIpsilateralCortical : GroupContralateralCortical, i);
        else if ((sc && Thalamic(t.endTriangle)) || (ec && Thalamic(t.startTriangle)))
            count(GroupThalamocortical, i);
        else if (Thalamic(t.startTriangle) && Thalamic(t.endTriangle))
            continue;
        else if (t.Flags & TractReachesBrainstem)
            count(GroupBrainstemTracts, i);
    }
}

void LogTractStatistics(const STractData* data) {
    const STractData& d = *data;
    const u32 viable = d.RecordCount;
    u32 pure = 0;
    // Equals the sum of the two cortical groups, as FillTractGroups tests for two cortical ends
    // first.
    for (u32 i = 0; i < viable; ++i) pure += Cortical(d.Records[i].startTriangle) && Cortical(d.Records[i].endTriangle);
    // 250 of 1000 records give 25.00; without records the share is 0 instead of a division by
    // zero.
    const auto share = [&](u32 n) { return double(viable ? f32(n) * 100.0f / f32(viable) : 0.0f); };
    LogMessage(LogNormal, 0, "White matter tract statistics: ");
    LogMessage(LogNormal, 0, "Viable white matter tracts: %u", viable);
    LogMessage(LogNormal, 0, "  %u pure cortical tracts (%.2f %%)", pure, share(pure));
    LogMessage(LogNormal, 0, "  %u ipsilateral cortical tracts: (%.2f %%)", d.Groups[GroupIpsilateralCortical].Count,
               share(d.Groups[GroupIpsilateralCortical].Count));
    LogMessage(LogNormal, 0, "  %u contralateral cortical tracts: (%.2f %%)", d.Groups[GroupContralateralCortical].Count,
               share(d.Groups[GroupContralateralCortical].Count));
    LogMessage(LogNormal, 0, "  %u thalamocortical tracts: (%.2f %%)", d.Groups[GroupThalamocortical].Count,
               share(d.Groups[GroupThalamocortical].Count));
    LogMessage(LogNormal, 0, "  %u brainstem tracts: (%.2f %%)", d.Groups[GroupBrainstemTracts].Count,
               share(d.Groups[GroupBrainstemTracts].Count));
}

// ---- The pipeline --------------------------------------------------------------------------------

void MapWhiteMatterTracts(SSimulationBlock* block) {
    // The block's count is touched only when the pipeline really ran.
    if (MapWhiteMatterTracts(TractInputsOf(*block))) KeepWhiteMatterTractCount(block, TractData.RecordCount);
}

bool MapWhiteMatterTracts(const STractInputs& in) {
    STractData& d = TractData;
    if (!d.Tracts) return false;
    // Computed only while still 0, so a distance set earlier stays in force for later runs too.
    // The squared form is the cortical limit in MapTractEndByExtension.
    if (d.MaxEndDistance == 0.0f) {
        d.MaxEndDistance = in.greyMatterReach * in.endRadius;
        d.MaxEndDistanceSq = d.MaxEndDistance * d.MaxEndDistance;
    }
    PrepareTractRecords(in, &d);
    LogMessage(LogNormal, 0, "Mapping white matter tracts to the brain structures...");
    // Must come between the records and the mapping, because it sets the end search radii that the
    // mapping reads.
    BuildTractEndpointGrid(in);
    MapTractEnds(in, &d);
    LogMessage(LogNormal, 0, "White matter tract post-processing and classification...");
    ClassifyBrainstemTracts(in);
    LogMessage(LogNormal, 0, "Eliminating incorrectly resolved tracts...");
    // RecordCount does not change here, so the percentage below refers to all the records that
    // were mapped.
    const u32 eliminated = EliminateFalseTracts(in);
    LogMessage(LogNormal, 0, "Eliminated %u known false tracts (%.2f %%).", eliminated,
               d.RecordCount ? double(eliminated) / double(d.RecordCount) * 100.0 : 0.0);
    FilterViableTracts(in);
    LogMessage(LogNormal, 0, "Sorting viable white matter tracts...");
    SortTractRecords(&d);
    FillTractGroups(&d);
    LogMessage(LogNormal, 0, "Updating voxelization data (removing invalid tracts)...");
    // The grids store record indices, so they can be built only once filtering and sorting have
    // given each record its final place.
    BuildTractEndpointGrids(in);
    LogTractStatistics(&d);
    if (dsiSwitches.bench) exit(0);  // the timing run of the tract pipeline ends here
    return true;
}
