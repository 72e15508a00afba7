/*
 * Owns the memory of the anatomical brain model and answers which region and which side a global
 * triangle belongs to. Construction and clearing share one release routine, so both end in the
 * same empty state; a load then fills the arrays through the zeroing allocator here. The queries
 * turn a global triangle index into a surface and a local index using the triangle counts and
 * structure ranges, so they need a completed load. They take no locks, so nothing may clear the
 * model while they run.
 */
#include "anatomy/BrainModel.h"

#include "SimulationBlock.h"
#include "varnel/VarnelLog.h"
#include "varnel/VarnelMemory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

CBrainModel theBrainModel;
u32 dumpBrainSwitch = 0;

namespace {

struct SDataFileRow {
    const char* name;
    const char* description;
};

// Rows are looked up by position, so their order must match the BrainDataFile enum: row 5, for
// example, is FileLeftAnnotation. A row left out would still compile, shift the later ones and
// leave a null name at the end.
const SDataFileRow kDataFiles[kBrainDataFileCount] = {
    {"lh.pial.bin", "left pial surface"},     {"rh.pial.bin", "right pial surface"},
    {"lh.thalamus.bin", "left thalamus surface"}, {"rh.thalamus.bin", "right thalamus surface"},
    {"brainstem.bin", "brainstem surface"},   {"lh.aparc.annot", "left pial labels"},
    {"rh.aparc.annot", "right pial labels"},  {"lh.thickness", "left pial thickness"},
    {"rh.thickness", "right pial thickness"}, {"lh.v1map.bin", "left V1 UV map"},
    {"rh.v1map.bin", "right V1 UV map"},      {"lh.V1.vert", "left V1 tri map"},
    {"rh.V1.vert", "right V1 tri map"},       {"lh.lgnuv.bin", "left LGN UV map"},
    {"rh.lgnuv.bin", "right LGN UV map"},     {"lh.lgn.tris", "left LGN tri map"},
    {"rh.lgn.tris", "right LGN tri map"},     {"dsi.fib.bin", "DSI fibers"},
    {"brainmask2.txt", nullptr},
};

// Taking the pointer by reference lets the member itself become null, so a second release does
// nothing, as free accepts null. No destructors run, so this suits only plain data from the C
// allocator.
template <typename T>
void Release(T*& p) {
    free(p);
    p = nullptr;
}

// Frees from the inside out: the entries, then the slot array, then the table. Empty slots are
// null and pass harmlessly through free.
void FreeColorTable(SAnnotColorTable*& table) {
    if (!table) return;
    if (table->entries) {
        for (i32 i = 0; i < table->entryCount; ++i) free(table->entries[i]);
        free(table->entries);
    }
    free(table);
    table = nullptr;
}

}  // namespace

const char* BrainDataFileName(u32 file) { return file < kBrainDataFileCount ? kDataFiles[file].name : nullptr; }
const char* BrainDataFileDescription(u32 file) {
    return file < kBrainDataFileCount ? kDataFiles[file].description : nullptr;
}

// FreeBuffers frees whatever the pointers hold, so each owned pointer must be null before it is
// called here. The counts, boxes and scales are left to that call, and settings has its own
// default initialisers.
CBrainModel::CBrainModel() {
    // Every pointer none, every count and flag zero, then the clean state of FreeBuffers.
    anatomy = nullptr;
    memset(v1TriangleCount, 0, sizeof v1TriangleCount);
    memset(v1Triangles, 0, sizeof v1Triangles);
    memset(mapSlots, 0, sizeof mapSlots);
    thalamicTractEndCount = 0;
    thalamicTractEnds = nullptr;
    globalIndices = nullptr;
    triangleAreas = nullptr;
    areaBuckets = nullptr;
    memset(vertices, 0, sizeof vertices);
    memset(v1Uv, 0, sizeof v1Uv);
    memset(vertexNormals, 0, sizeof vertexNormals);
    memset(faceNormals, 0, sizeof faceNormals);
    memset(mapCentroids, 0, sizeof mapCentroids);
    memset(indices, 0, sizeof indices);
    memset(triangleLabels, 0, sizeof triangleLabels);
    memset(triangleV1Codes, 0, sizeof triangleV1Codes);
    memset(vertexNucleusCodes, 0, sizeof vertexNucleusCodes);
    memset(triangleNucleusCodes, 0, sizeof triangleNucleusCodes);
    memset(lgnUv, 0, sizeof lgnUv);
    leftThickness = nullptr;
    leftValidFlags = nullptr;
    memset(v1Flags, 0, sizeof v1Flags);
    memset(lgnEdgeRecords, 0, sizeof lgnEdgeRecords);
    rightThickness = nullptr;
    rightValidFlags = nullptr;
    meanThickness = nullptr;
    maxThickness = nullptr;
    validFlags = nullptr;
    memset(colorTables, 0, sizeof colorTables);
    memset(annotationValues, 0, sizeof annotationValues);
    memset(vertexLabels, 0, sizeof vertexLabels);
    memset(vertexV1Codes, 0, sizeof vertexV1Codes);
    voxelCells = nullptr;
    voxelTriangleList = nullptr;
    geometry = nullptr;
    visualSettings = nullptr;
    memset(&blockHome, 0, sizeof blockHome);
    FreeBuffers();
}

CBrainModel::~CBrainModel() { FreeBuffers(); }

// Memory from here is given back with free, through Release or FreeColorTable.
void* CBrainModel::Allocate(size_t bytes, bool account) {
    // Rounds up to a multiple of 16, the alignment passed to aligned_alloc: 20 bytes become 32,
    // and 32 stay 32. A request for 0 bytes gets 16, so an empty array still has a non-null
    // pointer.
    const size_t rounded = (bytes + 15) & ~size_t(15);
    void* p = aligned_alloc(16, rounded ? rounded : 16);
    if (!p) {
        MallocErrorExit();
    }
    memset(p, 0, rounded ? rounded : 16);
    // The counter receives the requested size, not the rounded one. The add is atomic because
    // other threads may update the same counter; relaxed order is enough, since only the sum
    // matters.
    if (account && settings.claimedMemory)
        std::atomic_ref<u64>(*settings.claimedMemory).fetch_add(bytes, std::memory_order_relaxed);
    return p;
}

// Can be called repeatedly, because every release leaves null behind. The settings and the anatomy
// pointer are not touched, so they survive a clear.
void CBrainModel::FreeBuffers() {
    for (u32 h = 0; h < 2; ++h) {
        Release(v1Triangles[h]);
        Release(v1Uv[h]);
        Release(triangleLabels[h]);
        Release(triangleV1Codes[h]);
        Release(vertexNucleusCodes[h]);
        Release(triangleNucleusCodes[h]);
        Release(lgnUv[h]);
        Release(v1Flags[h]);
        Release(lgnEdgeRecords[h]);
        Release(annotationValues[h]);
        Release(vertexLabels[h]);
        Release(vertexV1Codes[h]);
        FreeColorTable(colorTables[h]);
    }
    // The loop variable must be a reference; with a copy, the array would keep its dangling
    // pointers.
    for (void*& slot : mapSlots) Release(slot);
    for (u32 s = 0; s < StructureCount; ++s) {
        Release(vertices[s]);
        Release(vertexNormals[s]);
        Release(faceNormals[s]);
        Release(indices[s]);
    }
    for (SMapUv*& c : mapCentroids) Release(c);
    Release(thalamicTractEnds);
    Release(globalIndices);
    Release(triangleAreas);
    Release(areaBuckets);
    Release(leftThickness);
    Release(leftValidFlags);
    Release(rightThickness);
    Release(rightValidFlags);
    Release(meanThickness);
    Release(maxThickness);
    Release(validFlags);
    Release(voxelCells);
    Release(voxelTriangleList);

    memset(v1TriangleCount, 0, sizeof v1TriangleCount);
    thalamicTractEndCount = 0;
    memset(indexCount, 0, sizeof indexCount);
    memset(vertexCount, 0, sizeof vertexCount);
    memset(triangleCount, 0, sizeof triangleCount);
    totalTriangleCount = 0;
    validTriangleCount = 0;
    memset(firstTriangle, 0, sizeof firstTriangle);
    totalVertexCount = 0;
    totalIndexCount = 0;
    totalArea = 0;
    bucketWidth = 0;
    memset(brainstemSegments, 0, sizeof brainstemSegments);
    memset(structures, 0, sizeof structures);
    memset(loadedBoxMin, 0, sizeof loadedBoxMin);
    memset(loadedBoxMax, 0, sizeof loadedBoxMax);
    memset(placedBoxMin, 0, sizeof placedBoxMin);
    memset(placedBoxMax, 0, sizeof placedBoxMax);
    memset(placementOffset, 0, sizeof placementOffset);
    // The neutral placement: with a scale ratio of 1, the default thickness of 5 x ratio is 5.
    scale = 1.0f;
    scaleRatio = 1.0f;
    defaultThickness = 5.0f;
    memset(dataFilePaths, 0, sizeof dataFilePaths);
    memset(regionSummary, 0, sizeof regionSummary);
    memset(boundingSpheres, 0, sizeof boundingSpheres);
    memset(mapSlotBytes, 0, sizeof mapSlotBytes);
    // These two are borrowed, so they are only forgotten, not freed.
    geometry = nullptr;
    visualSettings = nullptr;
    loaded = 0;
    voxelised = 0;
    // Resetting this lets the next load report an oversized label again.
    labelOverflowLogged = 0;
}

bool CBrainModel::Clear() {
    // The block outlives a project reset: take back the voxel arrays handed to its grid, so that
    // it holds no pointers into released memory. (The destructor cannot: at exit the block may
    // be gone.)
    if (settings.voxelGrid) {
        SBrainVoxelGrid& grid = *settings.voxelGrid;
        // The comparison must come before FreeBuffers, which nulls voxelCells. A grid that
        // meanwhile points at another array keeps it.
        if (voxelCells && grid.voxelCellRecords == voxelCells) grid.voxelCellRecords = nullptr;
        if (voxelTriangleList && grid.voxelTriangles == voxelTriangleList) {
            grid.voxelTriangles = nullptr;
            grid.voxelTriangleCount = 0;
        }
    }
    FreeBuffers();
    return true;
}

// The eight words are interleaved: stream k takes z from initial[2k] and w from initial[2k + 1],
// so stream 1 uses words 2 and 3.
void InitializeMwcRandomState(SMwcRandomState* state, const u32 initial[8]) {
    for (u32 k = 0; k < 4; ++k) {
        state->z[k] = initial[2 * k];
        state->w[k] = initial[2 * k + 1];
        state->mask[k] = 0xFFFF;
        state->zMultiplier[k] = 18000;
        state->wMultiplier[k] = 30903;
        state->output[k] = 0;
    }
    state->counter = 0;
}

// One flag serves all tables, so only the first oversized label is logged, whichever table it
// concerned.
void CBrainModel::WarnLabelTooLarge(u32 label, const char* where) {
    // Labels index fixed tables; one larger than a table comes from a colour table of more
    // entries than the tables were made for. Skip it rather than write past the table.
    if (labelOverflowLogged) return;
    labelOverflowLogged = 1;
    LogMessage(LogWarning, 0, "Cortical label %u is too large for the %s; regions with such labels are left out.",
               label, where);
}

// With 100 left and 120 right pial triangles, t = 130 is right triangle 30, whose vertices are at
// indices 90 to 92. Brainstem triangles fall through to kNoRegionCode.
u16 CBrainModel::GetTriangleRegionCode(u32 t) const {
    const u32 cortexEnd = triangleCount[0] + triangleCount[1];
    if (t < cortexEnd) {
        const u32 h = t < triangleCount[0] ? 0 : 1;
        const u32 local = h ? t - triangleCount[0] : t;
        const u32* tri = indices[h] + 3 * size_t(local);
        const SAnnotColorTable* table = colorTables[h];
        for (u32 k = 0; k < 3; ++k) {
            const u16 label = vertexLabels[h][tri[k]];
            // The first vertex with a usable label decides; there is no majority vote. Labels 5,
            // 7, 7 give 5, while 0, 7, 5 give 7.
            if (label == kNoRegionCode || label == 0) continue;
            // The label must also name a filled slot of the hemisphere's colour table, otherwise
            // the next vertex is tried.
            if (table && i32(label) < table->entryCount && table->entries[label]) return label;
        }
        return kNoRegionCode;
    }
    const SBrainStructure& left = Surface(StructureLeftThalamus);
    const SBrainStructure& right = Surface(StructureRightThalamus);
    // Nucleus codes are stored signed; the cast restores the unsigned form, so -4096 becomes
    // 0xF000 and -1 becomes kNoRegionCode.
    if (t >= left.firstTriangle && t < left.endTriangle) return u16(triangleNucleusCodes[0][t - left.firstTriangle]);
    if (t >= right.firstTriangle && t < right.endTriangle) return u16(triangleNucleusCodes[1][t - right.firstTriangle]);
    return kNoRegionCode;
}

// Requires a brainstem triangle: a smaller t would wrap in the unsigned subtraction and index far
// outside the array. Only the first vertex is compared, so a triangle spanning the midline gets
// that vertex's side, and x exactly on the midline counts as right.
void CBrainModel::GetBrainstemTriangleSide(u32 t, u8* side) const {
    const u32 local = t - firstTriangle[StructureBrainstem];
    const f32 x = vertices[StructureBrainstem][indices[StructureBrainstem][3 * size_t(local)]].x;
    *side = settings.volumeCentre[0] > x ? 0 : 1;
}

// The pial and thalamic ranges must be ruled out first, because whatever remains is treated as
// brainstem. The caller must therefore pass t below totalTriangleCount.
bool CBrainModel::IsRightSideTriangle(u32 t) const {
    if (t < triangleCount[0]) return false;
    if (t < triangleCount[0] + triangleCount[1]) return true;
    const SBrainStructure& left = Surface(StructureLeftThalamus);
    const SBrainStructure& right = Surface(StructureRightThalamus);
    if (t >= left.firstTriangle && t < left.endTriangle) return false;
    if (t >= right.firstTriangle && t < right.endTriangle) return true;
    u8 side = 0;
    GetBrainstemTriangleSide(t, &side);
    return side == 1;
}
