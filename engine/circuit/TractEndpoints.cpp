/*
 * Sorts the two ends of the tract records into voxel grids and answers from them which tract an
 * axon at a given position should follow. Each record is classified by the structures and sides of
 * its end triangles, and that code decides which per-kind grid it enters. A lookup picks a grid by
 * the same kind code and walks outward from the position's cell to the nearest acceptable end.
 * Primary visual tracts bypass the grids: they are gathered into index lists and scanned in full.
 * The records and group counts in the shared tract data must be final before the grids and lists
 * are built, because both store record indices.
 */
#include "circuit/TractEndpoints.h"

#include "anatomy/RingWalk.h"
#include "circuit/BuildShape.h"
#include "circuit/brainMesh.h"

#include "anatomy/BrainModel.h"
#include "runtime/OutOfMemory.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The value 2 has no name here; like any other unlisted value it makes InTargetStructure accept
// every far end.
enum TargetStructure : u8 { TargetsCortex = 0, TargetsThalamus = 1, TargetsBrainstem = 3 };

/// The side of a triangle by the global ranges; 2 for an index outside them (never a wanted side).
u8 SideOf(u32 triangle) {
    return triangle < BrainGeometry.TriangleCount ? TriangleSide(theBrainModel, triangle) : 2;
}

bool InTargetStructure(u32 triangle, u8 target) {
    const CBrainModel& m = theBrainModel;
    switch (target) {
    case TargetsCortex:
        return triangle < BrainGeometry.CorticalTriangleCount;
    case TargetsThalamus:
        return m.structures[GroupThalamus].Contains(triangle);
    case TargetsBrainstem:
        return m.structures[GroupBrainstem].Contains(triangle);
    default:
        return true;
    }
}

}  // namespace

// Takes the cube root so that there is about one cell or more per item, rounded up to a multiple
// of 16. For 5000 items the root is 18 and the edge 32; 0 items still give 16, and the cap of 512
// bounds the memory.
u32 DynamicVoxelEdge(u32 itemCount) {
    const u32 root = u32(std::ceil(std::cbrt(f64(itemCount))));
    return std::clamp<u32>((root + 15) / 16 * 16, 16, 512);
}

CDynamicVoxel::CDynamicVoxel(u32 itemCount, u32 edge, f32 volumeEdge)
    : Cells(nullptr), Entries(nullptr), Header(nullptr), VolumeEdge(volumeEdge), EntryCount(0) {
    // The header must exist before Reset, which writes the edge and scale into it.
    Header = static_cast<SDynamicVoxelHeader*>(AlignedZeroed(sizeof(SDynamicVoxelHeader)));
    Reset(itemCount, edge);
}

CDynamicVoxel::~CDynamicVoxel() {
    free(Cells);
    free(Entries);
    free(Header);
}

// Leaves every cell count at 0, which VoxelizeTractEndpoints relies on when it starts counting. An
// edge of 0 asks for one derived from the item count; otherwise the item count is ignored.
void CDynamicVoxel::Reset(u32 itemCount, u32 edge) {
    if (edge == 0) edge = DynamicVoxelEdge(itemCount);
    free(Cells);
    free(Entries);
    Entries = nullptr;
    EntryCount = 0;
    Header->EdgeX = Header->EdgeY = Header->EdgeZ = edge;
    Header->CellCount = edge * edge * edge;
    const f32 volume = VolumeEdge;
    Header->VoxelSize = u32(volume / f32(edge));
    Header->VoxelsPerUnit = f32(edge) / volume;
    Cells = static_cast<SNeuronVoxel*>(AlignedZeroed(sizeof(SNeuronVoxel) * size_t(Header->CellCount)));
}

// x runs fastest, then y, then z. FindTractForAxon repeats this formula for its cells, so the two
// must change together.
u32 CDynamicVoxel::CellOf(const f32 p[3]) const {
    const u32 e = Header->EdgeX;
    const u32 x = VoxelCoordinate(p[0], Header->VoxelsPerUnit, e);
    const u32 y = VoxelCoordinate(p[1], Header->VoxelsPerUnit, e);
    const u32 z = VoxelCoordinate(p[2], Header->VoxelsPerUnit, e);
    return x + y * e + z * e * e;
}

// Packs the kind into the high half and the side change into the low half: a tract from the left
// thalamus to the right cortex gives kind 2 and crossing 1, so 0x20001. The order of the two ends
// does not matter. An unresolved end returns 0 before any side is compared.
u32 GetConnectionKind(const SWhiteMatterTract& r) {
    const CBrainModel& m = theBrainModel;
    const u32 s = r.startTriangle, e = r.endTriangle;
    if (s == kUnresolvedTriangle || e == kUnresolvedTriangle) return 0;
    const auto cortical = [&](u32 t) { return m.structures[GroupCortex].Contains(t); };
    const auto thalamic = [&](u32 t) { return m.structures[GroupThalamus].Contains(t); };
    const auto brainstem = [&](u32 t) { return m.structures[GroupBrainstem].Contains(t); };
    u32 kind = 0;
    if (cortical(s) && cortical(e))
        kind = 0;
    else if ((thalamic(s) && cortical(e)) || (cortical(s) && thalamic(e)))
        kind = 2;
    else if ((brainstem(s) && (thalamic(e) || cortical(e))) || (brainstem(e) && (thalamic(s) || cortical(s))))
        kind = 3;
    const u32 crossing = SideOf(s) != SideOf(e) ? 1 : 0;
    return (kind << 16) | crossing;
}

// 0xFFFF in either half of the filter matches anything there, so 0x2FFFF takes kind 2 whether or
// not it crosses.
bool TractPassesFilter(const SWhiteMatterTract& r, u32 filter) {
    if (filter == kFilterAll) return true;
    const u32 code = GetConnectionKind(r);
    const u32 kind = filter >> 16, crossing = filter & 0xFFFF;
    return (kind == 0xFFFF || kind == code >> 16) && (crossing == 0xFFFF || crossing == (code & 0xFFFF));
}

// A counting sort in two passes: the first counts the ends per cell, the second writes the record
// indices into one shared array. Both passes must see the same records and filter, or the slots
// would not fit. A record with both ends in one cell is entered there once.
void VoxelizeTractEndpoints(const STractInputs& in, STractData* data, u32 filter, CDynamicVoxel* grid) {
    const auto forEachEnd = [&](auto&& visit) {
        for (u32 i = 0; i < data->RecordCount; ++i) {
            const SWhiteMatterTract& r = data->Records[i];
            if (!TractPassesFilter(r, filter)) continue;
            const u32 a = grid->CellOf(r.Start), b = grid->CellOf(r.End);
            visit(a, i);
            if (b != a) visit(b, i);
        }
    };
    SNeuronVoxel* cells = grid->Cells;
    u32 total = 0;
    forEachEnd([&](u32 cell, u32) {
        ++cells[cell].count;
        ++total;
    });
    free(grid->Entries);
    grid->Entries = static_cast<u32*>(AlignedZeroed(sizeof(u32) * size_t(total)));
    AddClaimedBytes(in, sizeof(u32) * u64(total));
    u32 running = 0;
    for (u32 c = 0; c < grid->Header->CellCount; ++c) {
        if (!cells[c].count) continue;
        // Counts of 2, 0 and 3 give starts 0 and 2 for the filled cells and 5 entries in all. The
        // count is then cleared to serve as the write cursor of the second pass, which brings it
        // back to its value.
        cells[c].start = running;
        running += cells[c].count;
        cells[c].count = 0;
    }
    forEachEnd([&](u32 cell, u32 record) { grid->Entries[cells[cell].start + cells[cell].count++] = record; });
    grid->EntryCount = total;
}

namespace {

/// The grid of all records: reset when it exists, else made with the brain grid's edge.
void BuildAllRecordsGrid(const STractInputs& in) {
    STractData& d = TractData;
    if (d.EndpointGrid)
        d.EndpointGrid->Reset(2 * d.RecordCount, 0);
    else
        d.EndpointGrid = new CDynamicVoxel(0, in.brainGrid->voxelCells[0], in.volumeEdge);
    VoxelizeTractEndpoints(in, &d, kFilterAll, d.EndpointGrid);
}

void SetEndSearchRadii(const STractInputs& in) {
    STractData& d = TractData;
    const f32 perUnit = in.brainGrid->voxelsPerUnit;
    // Both radii are capped at half the search cube, so SearchCubeRadius must be set first; at 0
    // both become 0. With 4 voxels per unit, a reach of 3 asks for 6 voxels, but a cube radius of
    // 8 allows only 4.
    const u32 half = d.SearchCubeRadius / 2u;
    d.EndSearchRadius = u16(std::min<u32>(u32(std::ceil(in.greyMatterReach * perUnit * 0.5f)), half));
    d.MarkedEndSearchRadius = u16(std::min<u32>(u32(std::ceil(in.endRadius * 32.0f * perUnit * 0.5f)), half));
    LogMessage(LogNormal, 0, "White matter tract endpoint voxelization complete.");
    LogMessage(LogNormal, 0, "Computing brain connectome...");
}

}  // namespace

void BuildTractEndpointGrid(SSimulationBlock* block) { BuildTractEndpointGrid(TractInputsOf(*block)); }

void BuildTractEndpointGrids(SSimulationBlock* block) { BuildTractEndpointGrids(TractInputsOf(*block)); }

// Rebuilds only the grid of all records; the per-kind grids stay as they were, and lookups of
// kinds 0, 2 and 3 go on using those.
void BuildTractEndpointGrid(const STractInputs& in) {
    BuildAllRecordsGrid(in);
    SetEndSearchRadii(in);
}

void BuildTractEndpointGrids(const STractInputs& in) {
    BuildAllRecordsGrid(in);
    STractData& d = TractData;
    const u8 slots[4] = {GroupIpsilateralCortical, GroupContralateralCortical, GroupThalamocortical, GroupBrainstemTracts};
    const u32 filters[4] = {kFilterIpsilateralCortical, kFilterContralateralCortical, kFilterThalamocortical,
                            kFilterBrainstem};
    // The index k is the one FindTractForAxon uses to choose a grid, so slots, filters and that
    // choice must keep one order. The group count sets only the resolution; the entry array is
    // sized by the ends actually counted.
    for (u32 k = 0; k < 4; ++k) {
        delete d.EndpointGridsByKind[k];
        d.EndpointGridsByKind[k] = new CDynamicVoxel(2 * d.Groups[slots[k]].Count, 0, in.volumeEdge);
        VoxelizeTractEndpoints(in, &d, filters[k], d.EndpointGridsByKind[k]);
    }
    SetEndSearchRadii(in);
}

// The null pointers make later lookups return -1 and let the next build create its grids anew.
void FreeTractEndpointGrids() {
    STractData& d = TractData;
    delete d.EndpointGrid;
    d.EndpointGrid = nullptr;
    for (CDynamicVoxel*& g : d.EndpointGridsByKind) {
        delete g;
        g = nullptr;
    }
}

i32 FindTractForAxon(const SSimulationBlock* block, u32 sourceTriangle, const f32 position[3], u32* farTriangle,
                     u8* farEnd, u8 side, u32 filter, u8 wide, u8 targetStructure) {
    return FindTractForAxon(ReadBuildShape(block).greyMatterReach, sourceTriangle, position, farTriangle, farEnd, side, filter,
                            wide, targetStructure);
}

// Returns the record index of the tract whose nearer end is closest to the position, or -1 with an
// unresolved far triangle. farEnd is 0 when the axon leads to the record's Start and 1 for its
// End. The crossing half of the filter is read for kind 0 only, and wide has no effect on kinds 0
// and 3.
i32 FindTractForAxon(f32 greyMatterReach, u32 sourceTriangle, const f32 position[3], u32* farTriangle, u8* farEnd, u8 side,
                     u32 filter, u8 wide, u8 targetStructure) {
    const STractData& d = TractData;
    *farTriangle = kUnresolvedTriangle;
    *farEnd = 0;
    const u16 sourceRegion = theBrainModel.GetTriangleRegionCode(sourceTriangle);
    const bool corticalSource = sourceTriangle < BrainGeometry.CorticalTriangleCount;

    const u32 kind = filter >> 16;
    const CDynamicVoxel* grid;
    bool limited;
    if (kind == 0) {
        grid = d.EndpointGridsByKind[(filter & 0xFFFF) == 1 ? 1 : 0];
        limited = true;
    } else if (kind == 2) {
        grid = d.EndpointGridsByKind[2];
        limited = wide == 0;
    } else if (kind == 3) {
        grid = d.EndpointGridsByKind[3];
        limited = false;
    } else {
        grid = d.EndpointGrid;
        limited = wide == 0;
    }
    if (!grid || !grid->Entries) return -1;
    const i32 edge = i32(grid->Header->EdgeX);
    i32 r;
    f32 limit;
    if (limited) {
        r = i32(std::ceil(greyMatterReach * 0.5f * grid->Header->VoxelsPerUnit));
        limit = d.MaxEndDistanceSq;
    } else {
        r = edge / 2;
        // Limits are squared distances, so 4096 stands for 64 units.
        limit = 4096.0f;
    }
    // The inner max keeps the clamp's bounds in order even for a one-cell grid. A SearchCubeRadius
    // of 0 means no further cap.
    r = std::clamp(r, 1, std::max(1, edge / 2));
    if (d.SearchCubeRadius) r = std::min(r, i32(d.SearchCubeRadius));

    const i32 c[3] = {i32(VoxelCoordinate(position[0], grid->Header->VoxelsPerUnit, u32(edge))),
                      i32(VoxelCoordinate(position[1], grid->Header->VoxelsPerUnit, u32(edge))),
                      i32(VoxelCoordinate(position[2], grid->Header->VoxelsPerUnit, u32(edge)))};
    i32 best = -1;
    f32 bestDistance = 3.4e38f;

    const auto test = [&](u32 index) {
        const SWhiteMatterTract& t = d.Records[index];
        const f32 d0 = DistanceSquared(position, t.Start), d1 = DistanceSquared(position, t.End);
        // The near end must lie on the wanted side; the far end is where the axon goes.
        const bool endNear = d1 <= d0;
        const f32 near = endNear ? d1 : d0;
        const u32 nearTriangle = endNear ? t.endTriangle : t.startTriangle;
        const u32 far = endNear ? t.startTriangle : t.endTriangle;
        const f32* nearPoint = endNear ? t.End : t.Start;
        // The cheap distance test comes first and spares most of the geometry work. It also
        // settles records met again through their other end: their distance is no longer below the
        // best, so they change nothing.
        if (!(near < limit && near < bestDistance) || SideOf(nearTriangle) != side) return false;
        if (corticalSource) {
            const bool throughBrainstem =
                sourceRegion == kBrainstemInputExcludedRegion && (SharedTractFlags(t) & TractReachesBrainstem) &&
                t.startTriangle < BrainGeometry.CorticalTriangleCount;
            if (throughBrainstem || IsPointAboveTriangle(sourceTriangle, nearPoint)) return false;
        }
        if (!InTargetStructure(far, targetStructure)) return false;
        best = i32(index);
        bestDistance = near;
        *farTriangle = far;
        *farEnd = endNear ? 0 : 1;
        return true;
    };

    // Shell by shell outward from the point's cell. Once something is found, three shells
    // without a nearer end end the search.
    const u32 edges[3] = {u32(edge), u32(edge), u32(edge)};
    i32 lo[3], hi[3];
    RingWalkBox(c, r, edges, lo, hi);
    u32 quietShells = 0;
    for (i32 k = 0; k <= r; ++k) {
        bool found = false;
        WalkRing(c, k, lo, hi, [&](i32 x, i32 y, i32 z) {
            const SNeuronVoxel& cell = grid->Cells[u32(x) + u32(y) * u32(edge) + u32(z) * u32(edge) * u32(edge)];
            for (u32 e = 0; e < cell.count; ++e) found |= test(grid->Entries[cell.start + e]);
            return true;
        });
        // The search goes on after a find because an end in a corner of one shell can lie farther
        // away than one in the next. Quiet shells add up without being reset: a find in shell 2, a
        // nearer one in shell 4 and nothing in 3, 5 and 6 stops after shell 6.
        if (best >= 0 && !found && ++quietShells >= 3) break;
    }
    return best;
}

// Compares the position with the centroids of the end triangles, not with the tract's end points,
// and sets no distance limit. Indexing the centroids relies on BuildVisualTractLists, which lists
// only records whose two triangles are in range. The result is a record index, not a place in the
// list.
i32 FindVisualTract(const SSimulationBlock* /*block*/, const f32 position[3], u32* farTriangle, u8* farEnd) {
    const STractData& d = TractData;
    if (d.VisualTractCount == 0 || !d.VisualTracts) {
        LogMessage(LogFatal, 0, "Internal error encountered while creating axons - FindVisualTract()");
        return -1;
    }
    i32 best = -1;
    f32 bestDistance = 1e21f;
    for (u32 k = 0; k < d.VisualTractCount; ++k) {
        const SWhiteMatterTract& t = d.Records[d.VisualTracts[k]];
        const SVertex4& a = BrainGeometry.Centroids[t.startTriangle];
        const SVertex4& b = BrainGeometry.Centroids[t.endTriangle];
        const f32 ca[3] = {a.x, a.y, a.z}, cb[3] = {b.x, b.y, b.z};
        const f32 ds = DistanceSquared(position, ca), de = DistanceSquared(position, cb);
        const f32 near = std::min(ds, de);
        if (!(near < bestDistance)) continue;
        bestDistance = near;
        best = i32(d.VisualTracts[k]);
        *farTriangle = de < ds ? t.startTriangle : t.endTriangle;
        *farEnd = de < ds ? 0 : 1;
    }
    return best;
}

// The counts must return to 0 because BuildVisualTractLists uses them as its append positions.
void FreeVisualTractLists() {
    free(TractData.VisualTracts);
    free(TractData.CrossingVisualTracts);
    TractData.VisualTracts = TractData.CrossingVisualTracts = nullptr;
    TractData.VisualTractCount = TractData.CrossingVisualTractCount = 0;
}

void BuildVisualTractLists(SSimulationBlock* /*block*/) {
    const CBrainModel& m = theBrainModel;
    STractData& d = TractData;
    FreeVisualTractLists();
    const auto visualNucleus = [&](u32 t) {
        const u16 code = t < BrainGeometry.TriangleCount ? m.GetTriangleRegionCode(t) : kNoRegionCode;
        return code == 0x800C || code == 0x800D;
    };
    // Each list has room for all records, since a record enters at most one of them and could be
    // the same one every time.
    d.VisualTracts = static_cast<u32*>(AlignedZeroed(sizeof(u32) * size_t(d.RecordCount)));
    d.CrossingVisualTracts = static_cast<u32*>(AlignedZeroed(sizeof(u32) * size_t(d.RecordCount)));
    f64 sums[4] = {}, counts[4] = {};
    const u32 cortical = m.triangleCount[2];
    for (u32 i = 0; i < d.RecordCount; ++i) {
        const SWhiteMatterTract& r = d.Records[i];
        const bool startCortical = r.startTriangle < cortical, endCortical = r.endTriangle < cortical;
        if (startCortical == endCortical) continue;  // exactly one cortical end
        const u32 cortex = startCortical ? r.startTriangle : r.endTriangle;
        const u32 other = startCortical ? r.endTriangle : r.startTriangle;
        if (!m.IsV1Triangle(cortex) || !visualNucleus(other)) continue;
        const u8 v1Side = SideOf(cortex);
        const bool crossing = v1Side != SideOf(other);
        if (crossing)
            d.CrossingVisualTracts[d.CrossingVisualTractCount++] = i;
        else
            d.VisualTracts[d.VisualTractCount++] = i;
        // Matches the order of VisualTractLength: a crossing tract from the right cortex has side
        // 1 and lands in 2 + 1 = 3.
        const u32 group = (crossing ? 2 : 0) + v1Side;
        sums[group] += r.Length;
        counts[group] += 1;
    }
    // An empty group has no mean length: 0 rather than 0 / 0.
    for (u32 g = 0; g < 4; ++g) d.VisualTractLength[g] = counts[g] > 0 ? f32(sums[g] / counts[g]) : 0.0f;
}
