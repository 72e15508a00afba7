// The brain voxel grid (which triangles touch each voxel of the simulation volume), the segment
// query on it, and the area-weighted draw of a cortical triangle.
#include "anatomy/BrainGeometry.h"
#include "anatomy/BrainModel.h"
#include "anatomy/TractTests.h"

#include "SimulationBlock.h"
#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

/// The cell index of a vertex in the grid.
u32 CellOf(const SBrainVoxelGrid& grid, const SVertex4& p) {
    // The x index is added unscaled while y and z go through their strides, so cells that are
    // neighbours in x are adjacent in the array. With strides of 10 and 100, indices (3, 2, 1)
    // give 3 + 20 + 100 = 123.
    const u32 i = VoxelCoordinate(p.x, grid.voxelsPerUnit, grid.voxelCells[0]);
    const u32 j = VoxelCoordinate(p.y, grid.voxelsPerUnit, grid.voxelCells[1]);
    const u32 k = VoxelCoordinate(p.z, grid.voxelsPerUnit, grid.voxelCells[2]);
    return i + grid.voxelYStride * j + grid.voxelZStride * k;
}

}  // namespace

// Builds the grid once; a repeated call returns true without touching it. The flag is set only at
// the end, so a call refused for absent input can be made again after the geometry is joined.
bool CBrainModel::VoxelizeBrain() {
    if (voxelised) {
        LogMessage(LogNormal, 0, "Brain geometry voxelization complete.");
        return true;
    }
    if (!settings.voxelGrid || !geometry || (!geometry->triangleVertices && totalTriangleCount)) {
        LogMessage(LogError, 0, "Brain geometry cannot be voxelized before it is joined into the simulation block.");
        return false;
    }
    LogMessage(LogNormal, 0, "Voxelizing brain 3D data");
    SBrainVoxelGrid& grid = *settings.voxelGrid;
    const SVertex4* flat = geometry->triangleVertices;
    const u32 total = geometry->triangleCount;

    free(voxelCells);
    free(voxelTriangleList);
    voxelCells = AllocateArray<SVoxelCell>(grid.voxelTotal, false);
    // The model owns and frees both arrays while the grid only points to them, so the grid's
    // pointers must be renewed with each reallocation.
    grid.voxelCellRecords = voxelCells;

    // Count, prefix sums, fill: a triangle goes into each distinct voxel of its three vertices,
    // so the list needs no per-voxel containers and keeps ascending order within a voxel.
    u64 pairs = 0;
    // Both passes go through this one walk, so the fill visits exactly the pairs that were counted
    // and cannot overrun a voxel's range.
    const auto forEachVoxel = [&](auto&& visit) {
        for (u32 t = 0; t < total; ++t) {
            if (!validFlags[t]) continue;
            const u32 a = CellOf(grid, flat[3 * size_t(t)]);
            const u32 b = CellOf(grid, flat[3 * size_t(t) + 1]);
            const u32 c = CellOf(grid, flat[3 * size_t(t) + 2]);
            visit(t, a);
            if (b != a) visit(t, b);
            // Cells 7, 9, 7 give two visits, not three, so no voxel lists a triangle twice.
            if (c != a && c != b) visit(t, c);
        }
    };
    forEachVoxel([&](u32, u32 cell) {
        ++voxelCells[cell].count;
        ++pairs;
    });
    voxelTriangleList = AllocateArray<u32>(pairs, false);
    grid.voxelTriangles = voxelTriangleList;
    grid.voxelTriangleCount = 0;
    if (settings.claimedMemory) __atomic_fetch_add(settings.claimedMemory, u64(pairs * sizeof(u32)), __ATOMIC_RELAXED);
    // Counts 2, 0, 3 give starts 0 and 2 for the filled voxels and a total of 5. The count is
    // zeroed because the fill reuses it as a write cursor, which brings it back to its old value.
    for (u32 v = 0; v < grid.voxelTotal; ++v) {
        SVoxelCell& cell = voxelCells[v];
        if (!cell.count) continue;
        cell.start = grid.voxelTriangleCount;
        grid.voxelTriangleCount += cell.count;
        cell.count = 0;
    }
    forEachVoxel([&](u32 t, u32 cell) {
        SVoxelCell& c = voxelCells[cell];
        voxelTriangleList[c.start + c.count++] = t;
    });
    // Searches that walk outward from a cell end once no triangle listed further out can be near.
    f32 reach = 0.0f;
    // The reach is the longest edge of the valid triangles. No point of a triangle lies further
    // than that from any of its vertices, and the vertices decide where it is listed.
    for (u32 t = 0; t < total; ++t) {
        if (!validFlags[t]) continue;
        const SVertex4* v = flat + 3 * size_t(t);
        for (u32 k = 0; k < 3; ++k) {
            const SVertex4 &a = v[k], &b = v[(k + 1) % 3];
            const f32 d[3] = {a.x - b.x, a.y - b.y, a.z - b.z};
            reach = std::max(reach, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
        }
    }
    grid.triangleReach = reach;

    for (u32 s = StructureLeftThalamus; s < StructureCount; ++s) {
        SBrainStructure& r = Surface(s);
        for (int a = 0; a < 3; ++a) {
            r.voxelBoxMin[a] = VoxelCoordinate(r.boxMin[a], grid.voxelsPerUnit, grid.voxelCells[a]);
            r.voxelBoxMax[a] = VoxelCoordinate(r.boxMax[a], grid.voxelsPerUnit, grid.voxelCells[a]);
        }
    }
    voxelised = 1;
    LogMessage(LogNormal, 0, "Brain geometry voxelization complete.");
    return true;
}

// Tests the segment against one structure's triangle range within a box of voxels. It also returns
// false when the grid or the node's edge table does not exist yet.
bool SBrainVoxelGrid::SegmentHitsStructure(const u32 boxMin[3], const u32 boxMax[3], const f32 start[4],
                                           const f32 end[4], u8 group, u8 structure, u8 node) const {
    const CBrainModel& model = theBrainModel;
    if (!model.geometry || !model.geometry->edgeTables[node] || !voxelCellRecords) return false;
    const u32 record = structure == 0 ? group : u32(structure) + 3;
    if (record >= u32(GroupCount) + u32(StructureCount)) return false;
    const SBrainStructure& r = model.structures[record];
    // The box comes from the caller: keep the walk inside the grid.
    u32 hi[3];
    // With 64 cells, a box of 60 to 70 is cut to 60 to 63, and one starting at 66 is rejected as
    // wholly outside.
    for (int a = 0; a < 3; ++a) {
        hi[a] = boxMax[a] < voxelCells[a] ? boxMax[a] : voxelCells[a] - 1;
        if (boxMin[a] > hi[a]) return false;
    }
    u32 t;
    f32 u, v;
    return SegmentHitsListedTriangle(*this, model.geometry->edgeTables[node], r.firstTriangle, r.endTriangle, boxMin, hi,
                                     start, end, &t, &u, &v);
}

// Halving search over the buckets' ranges of "before". An empty bucket has a huge minimum, so it
// sends the search down. With buckets 2 to 4 filled and b inside bucket 3, the last steps go 4, 2,
// 3. The result is only a starting point for the caller's scan.
u32 CBrainModel::FindAreaBucket(f32 b) const {
    const SAreaBucket* buckets = areaBuckets;
    u32 e = b <= buckets[0].maxBefore ? 0 : 0x8000;
    for (u32 step = 0x4000; step >= 1; step >>= 1) {
        if (b < buckets[e].minBefore)
            e = e >= step ? e - step : 0;
        else if (b > buckets[e].maxBefore)
            e += step;
    }
    return e;
}

u32 CBrainModel::GenerateRandomCorticalTriIdx(SMwcRandomState* random) const {
    // Four numbers are made at a time and handed out one per call, so the state advances only when
    // the lane wraps to 0.
    const u32 lane = random->counter & 3;
    if (lane == 0) {
        for (u32 k = 0; k < 4; ++k) {
            random->z[k] = random->zMultiplier[k] * (random->z[k] & random->mask[k]) + (random->z[k] >> 16);
            random->w[k] = random->wMultiplier[k] * (random->w[k] & random->mask[k]) + (random->w[k] >> 16);
            random->output[k] = (random->z[k] << 16) + (random->w[k] & random->mask[k]);
        }
    }
    const u32 value = random->output[lane];
    // The counter moves before the table check, so a draw that fails still uses up a number.
    ++random->counter;
    if (!areaBuckets || !(totalArea > 0.0f)) return 0xFFFFFFFFu;

    // The quotient spans 0 to 1 inclusive, so b can equal the total area, which is the last valid
    // triangle's "after".
    const f32 b = f32(double(value) / 4294967295.0 * double(totalArea));
    const u32 e = FindAreaBucket(b);
    // Starts two buckets early, since the search can stop slightly past the right one: 5 becomes
    // 3.
    const u32 from = e >= 0x10000 ? 0xFFFD : (e < 2 ? 0 : e - 2);
    for (u32 k = from; k < kAreaBucketCount; ++k) {
        const SAreaBucket& bucket = areaBuckets[k];
        if (bucket.firstTriangle > bucket.lastTriangle) continue;
        for (u32 t = bucket.firstTriangle; t <= bucket.lastTriangle; ++t) {
            const STriangleArea& a = triangleAreas[t];
            // Invalid triangles can sit inside a bucket's index range, and their zero interval
            // would match b = 0 without the flag test. With areas 2 and 3 the intervals are [0, 2]
            // and [2, 5], so b = 3 picks the second.
            if (validFlags[t] && a.before <= b && b <= a.after) return t;
        }
    }
    LogMessage(LogFatal, 0, "Unknown error occured in CBrainModel::GenerateRandomCorticalTriIdx()");
    return 0xFFFFFFFFu;
}
