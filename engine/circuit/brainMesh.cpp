// Joining the brain surfaces into network construction's geometry, and releasing it.
#include "circuit/brainMesh.h"

#include "circuit/BuildShape.h"
#include "circuit/CircuitBuilder.h"

#include "CorticalLayers.h"
#include "runtime/OutOfMemory.h"
#include "runtime/ProcessSetup.h"

#include "varnel/VarnelLog.h"

#include "platform/VirtualMemory.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Copies the corners of the brain surfaces out of the model's indexed meshes into one flat
// triangle list and derives normals, centroids, inner triangles and bounds from it. The build
// fills the triangle copies of node 0, duplicates them for the other nodes, then points the view
// theBrainGeometry at the same memory. That view owns nothing, so the release functions clear its
// pointers along with the arrays. The node copies can be released on their own while the
// per-neuron arrays live on; the full release drops both. The small functions besides these size
// the voxel grid and look up values of one triangle or region.
SCircuitGeometry BrainGeometry = {};

namespace {

// Lines that the out-of-memory report of the two per-node copies names.
constexpr int kNodeTrianglesLine = 165;
constexpr int kNodeInnerTrianglesLine = 173;

// `claimed` is the block's count of claimed bytes.
void AddClaimed(u64* claimed, u64 bytes) {
    // A null counter means the bytes go uncounted. Relaxed order is enough because the total
    // guards no other data.
    if (claimed) std::atomic_ref<u64>(*claimed).fetch_add(bytes, std::memory_order_relaxed);
}

u64 Claimed(u64* claimed) { return claimed ? std::atomic_ref<u64>(*claimed).load(std::memory_order_relaxed) : 0; }

/// A zero-filled, 16-byte aligned array of `count` elements, counted in the block's memory.
template <typename T>
T* ZeroedArray(size_t count, u64* claimed) {
    T* p = static_cast<T*>(AlignedZeroed(count * sizeof(T)));
    AddClaimed(claimed, count * sizeof(T));
    return p;
}

/// `bytes` of zeroed memory on `node`: large pages first where the process may use them (the
/// size rounded up to whole large pages), else ordinary pages. A refusal of both is fatal.
void* NodeCopy(u64* claimed, u64 bytes, u32 node, int line, u64* mapped) {
    *mapped = 0;
    // An empty request leaves a null pointer and a mapped size of 0, which the copying code must
    // skip.
    if (bytes == 0) return nullptr;
    const int preferred = processInfo.numaUnavailable ? -1 : int(node);
    const u64 large = processInfo.largePageMinimum;
    if (processInfo.largePagesEnabled && large) {
        // Rounds up to whole large pages: with 2 MiB pages, 5 MiB gives (5 MiB + 2 MiB - 1) / 2
        // MiB = 3 pages, so 6 MiB.
        const u64 size = (bytes + large - 1) / large * large;
        if (void* p = platform::ReserveAndCommit(size, preferred, true)) {
            *mapped = size;
            // Counts the rounded size, since that is what gets committed; `mapped` keeps the same
            // figure for the release.
            AddClaimed(claimed, size);
            return p;
        }
    }
    // Reached when large pages are off or were refused, so a failed large-page attempt costs only
    // the attempt.
    void* p = platform::ReserveAndCommit(bytes, preferred, false);
    if (!p) {
        ReportOutOfMemory(kBrainMeshModule, line, bytes, Claimed(claimed));
        return nullptr;
    }
    *mapped = bytes;
    AddClaimed(claimed, bytes);
    return p;
}

SVertex4 Sub(const SVertex4& a, const SVertex4& b) { return {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w}; }
SVertex4 Scaled(const SVertex4& a, f32 s) { return {a.x * s, a.y * s, a.z * s, a.w * s}; }
// Leaves w out, although Sub and Scaled carry it along, so lengths and normals depend on x, y and
// z alone.
f32 Dot3(const SVertex4& a, const SVertex4& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

}  // namespace

const u32* CorticalTriangleVertices(const CBrainModel& model, u32 triangle, u32* hemisphere) {
    // Anything at or past the left count is taken as right, so the caller must pass a cortical
    // triangle.
    const u32 h = triangle < model.triangleCount[0] ? 0 : 1;
    *hemisphere = h;
    // With 1000 left triangles, global triangle 1200 is right triangle 200 and its corners start
    // at index 600.
    return model.indices[h] + 3 * size_t(h ? triangle - model.triangleCount[0] : triangle);
}

void SetupVoxelGrids(SSimulationBlock* block) {
    SBrainVoxelGrid& grid = block->brainVoxelGrid;
    const f32 edge = ReadBuildShape(block).volumeEdge[0];
    grid.voxelCells[0] = grid.voxelCells[1] = grid.voxelCells[2] = 160;
    grid.voxelTotal = 160 * 160 * 160;
    // x runs fastest: cell (x, y, z) has the index x + 160 y + 25600 z.
    grid.voxelZStride = 160 * 160;
    grid.voxelYStride = 160;
    // Edge and cells per unit are reciprocal: a volume edge of 200 gives cells of 1.25 and 0.8
    // cells per unit.
    grid.voxelEdge = edge / 160.0f;
    grid.voxelsPerUnit = 160.0f / edge;
}

void TransformBrainGeometry(SSimulationBlock* block) {
    const SBuildShape shape = ReadBuildShape(block);
    u64* claimed = shape.claimedMemory;
    const u32 neurons = shape.neurons;
    const u32 nodes = std::min<u32>(shape.nodes, kMaxNumaNodes);
    CBrainModel& model = theBrainModel;
    // Must come before the first field is set, because it resets the whole structure; this also
    // starts InnerReach at 0 for the running maximum below.
    FreeBrainGeometry();
    LogMessage(LogNormal, 0, "Transforming brain geometry data...");

    SCircuitGeometry& g = BrainGeometry;
    const u32 C = model.triangleCount[0] + model.triangleCount[1];
    const u32 T = model.indexCount[StructureLeftThalamus] / 3 + model.indexCount[StructureRightThalamus] / 3;
    const u32 B = model.indexCount[StructureBrainstem] / 3;
    const u32 total = C + T + B;
    const size_t corners = 3 * size_t(total);

    g.Positions = ZeroedArray<SVertex4>(corners, claimed);
    g.InnerPositions = ZeroedArray<SVertex4>(corners, claimed);
    g.FaceNormals = ZeroedArray<SVertex4>(total, claimed);
    g.Centroids = ZeroedArray<SVertex4>(total, claimed);
    g.InnerCentroids = ZeroedArray<SVertex4>(total, claimed);
    g.InnerBary = ZeroedArray<STriangleBary>(total, claimed);
    g.NeuronTractLink = ZeroedArray<SNeuronTractLink>(neurons, claimed);

    g.NodeCount = nodes;
    for (u32 n = 0; n < nodes; ++n) {
        g.NodeTriangles[n] = static_cast<STriangleFrame*>(
            NodeCopy(claimed, sizeof(STriangleFrame) * u64(total), n, kNodeTrianglesLine, &g.NodeTrianglesBytes[n]));
        // Only cortex has a moved-down copy, so this array holds C entries and must not be indexed
        // with a thalamic or brainstem triangle.
        g.NodeInnerTriangles[n] = static_cast<STriangleFrame*>(
            NodeCopy(claimed, sizeof(STriangleFrame) * u64(C), n, kNodeInnerTrianglesLine, &g.NodeInnerTrianglesBytes[n]));
    }

    g.NeuronCount = neurons;
    g.NeuronTriangle = ZeroedArray<u32>(neurons, claimed);
    g.AxonTargets = ZeroedArray<SAxonTargets>(neurons, claimed);
    g.Placement = ZeroedArray<SNeuronPlacement>(neurons, claimed);
    g.AxonTargetPlacement = ZeroedArray<SNeuronPlacement>(kAxonTargetSlots * size_t(neurons), claimed);
    g.NeuronSurfacePoint = ZeroedArray<SVertex4>(neurons, claimed);
    g.NeuronGroup = ZeroedArray<u8>(neurons, claimed);
    g.VertexCount = 3 * total;
    g.TriangleCount = total;
    g.CorticalTriangleCount = C;
    g.CorticalVertexCount = 3 * C;
    g.ThalamicTriangleCount = T;
    g.ThalamicVertexCount = 3 * T;
    g.BrainstemTriangleCount = B;
    g.BrainstemVertexCount = 3 * B;

    // The corners of every triangle, in global order.
    for (u32 s = 0; s < StructureCount; ++s) {
        const SVertex4* v = model.vertices[s];
        const u32* idx = model.indices[s];
        const u32 first = model.firstTriangle[s];
        // Corner k of global triangle t lands at 3t + k. Vertices shared in the mesh are repeated
        // here, so later code needs no index lookup.
        for (u32 t = 0; t < model.indexCount[s] / 3; ++t)
            for (u32 k = 0; k < 3; ++k) g.Positions[3 * size_t(first + t) + k] = v[idx[3 * size_t(t) + k]];
    }

    // The loop writes straight into node 0's copies, so a build with triangles needs at least one
    // node.
    STriangleFrame* frames = g.NodeTriangles[0];
    STriangleFrame* inner = g.NodeInnerTriangles[0];
    for (u32 t = 0; t < total; ++t) {
        const SVertex4* P = g.Positions + 3 * size_t(t);
        SVertex4* I = g.InnerPositions + 3 * size_t(t);
        const SVertex4 e1 = Sub(P[1], P[0]), e2 = Sub(P[2], P[0]);
        frames[t] = {P[0], e1, e2};
        // The cross product of the edges, whose direction follows the corner order: (0,0,0),
        // (1,0,0), (0,1,0) gives (0,0,1). Its length is twice the area.
        SVertex4 n = {e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x, 0.0f};
        const f32 length = std::sqrt(Dot3(n, n));
        // A triangle with almost no area gets a zero normal instead of a division by a tiny
        // length; the shifts along the normal then leave its points in place.
        n = length < 1e-10f ? SVertex4{0, 0, 0, 0} : SVertex4{n.x / length, n.y / length, n.z / length, 0.0f};
        g.FaceNormals[t] = n;
        const SVertex4 centroid = {(P[0].x + P[1].x + P[2].x) / 3.0f, (P[0].y + P[1].y + P[2].y) / 3.0f,
                                   (P[0].z + P[1].z + P[2].z) / 3.0f, 0.0f};
        g.Centroids[t] = centroid;
        if (t < C) {
            // Only a triangle that carries cortex has a bottom; the others stay all zero.
            if (model.validFlags[t]) {
                u32 h;
                const u32* corner = CorticalTriangleVertices(model, t, &h);
                const f32* thickness = h ? model.rightThickness : model.leftThickness;
                // Each corner moves by its own thickness, so with 2, 3 and 4 the inner triangle is
                // tilted against the outer one.
                for (u32 k = 0; k < 3; ++k) I[k] = Sub(P[k], Scaled(n, thickness[corner[k]]));
                const f32 m = model.maxThickness[t];
                const SVertex4 base = Sub(P[0], Scaled(n, m));
                // Unlike InnerPositions, this frame moves all three corners by the same
                // maxThickness value, so it stays parallel to the surface and keeps its edges up
                // to rounding.
                inner[t] = {base, Sub(Sub(P[1], Scaled(n, m)), base), Sub(Sub(P[2], Scaled(n, m)), base)};
                g.InnerCentroids[t] = Sub(centroid, Scaled(n, m));
            }
        } else {
            for (u32 k = 0; k < 3; ++k) I[k] = P[k];
            g.InnerCentroids[t] = Sub(centroid, Scaled(n, 1e-4f));
        }
        if (model.validFlags[t])
            for (u32 k = 0; k < 3; ++k) {
                const SVertex4 outer = Sub(P[k], P[0]), down = Sub(I[k], P[0]);
                // Both distances start at the outer corner 0. A corner 3 away along the surface
                // whose inner corner lies 4 below it gives sqrt(9 + 16) = 5.
                g.InnerReach = std::max({g.InnerReach, std::sqrt(Dot3(outer, outer)), std::sqrt(Dot3(down, down))});
            }
        STriangleBary& b = g.InnerBary[t];
        b.Edge1 = Sub(I[1], I[0]);
        b.Edge2 = Sub(I[2], I[0]);
        b.Dot11 = Dot3(b.Edge1, b.Edge1);
        b.Dot12 = Dot3(b.Edge1, b.Edge2);
        b.Dot22 = Dot3(b.Edge2, b.Edge2);
        // The denominator is the square of twice the area: edges (2,0,0) and (0,3,0) give 4 * 9 -
        // 0 = 36, so 1/36 is stored.
        b.InvDenominator = 1.0f / (b.Dot11 * b.Dot22 - b.Dot12 * b.Dot12);
    }

    // The limits start inverted so that the first corner replaces them. Outer corners of all
    // triangles count, valid or not.
    f32 lo[3] = {1e21f, 1e21f, 1e21f}, hi[3] = {-1e21f, -1e21f, -1e21f};
    for (size_t i = 0; i < corners; ++i) {
        const f32 p[3] = {g.Positions[i].x, g.Positions[i].y, g.Positions[i].z};
        for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
    }
    for (int a = 0; a < 3; ++a) {
        block->geometryMin[a] = lo[a];
        block->geometryMax[a] = hi[a];
        block->geometryExtent[a] = hi[a] - lo[a];
    }

    for (u32 n = 1; n < nodes; ++n) {
        // The guards keep memcpy from null pointers, which NodeCopy returns for an empty array.
        if (total) memcpy(g.NodeTriangles[n], frames, sizeof(STriangleFrame) * size_t(total));
        if (C) memcpy(g.NodeInnerTriangles[n], inner, sizeof(STriangleFrame) * size_t(C));
    }

    // The brain model's spatial services read the joined triangles through their view.
    SBrainGeometry& view = theBrainGeometry;
    view = SBrainGeometry{};
    view.triangleVertices = g.Positions;
    view.triangleCount = total;
    // This is the model's own count of mesh vertices, not the 3 x total corners that
    // triangleVertices points to.
    view.vertexCount = model.totalVertexCount;
    view.nodeCount = nodes;
    for (u32 n = 0; n < nodes; ++n) view.edgeTables[n] = g.NodeTriangles[n];
    model.geometry = &view;

    LogMessage(LogNormal, 0, "Vertices: %d, tris: %d", int(g.VertexCount), int(g.TriangleCount));
}

// Walks all possible nodes, not just NodeCount, and uses the recorded sizes because large pages
// may have rounded them up. Clearing pointer and size keeps a later FreeBrainGeometry from
// releasing the same memory twice.
void FreeNodeTriangleCopies(SSimulationBlock* /*block*/) {
    SCircuitGeometry& g = BrainGeometry;
    for (u32 n = 0; n < kMaxNumaNodes; ++n) {
        platform::ReleaseAddressSpace(g.NodeTriangles[n], g.NodeTrianglesBytes[n]);
        platform::ReleaseAddressSpace(g.NodeInnerTriangles[n], g.NodeInnerTrianglesBytes[n]);
        g.NodeTriangles[n] = nullptr;
        g.NodeInnerTriangles[n] = nullptr;
        g.NodeTrianglesBytes[n] = g.NodeInnerTrianglesBytes[n] = 0;
        if (n < kEdgeTableNodes) theBrainGeometry.edgeTables[n] = nullptr;
    }
}

void FreeBrainGeometry() {
    // Has to run before the reset below, which would lose the node pointers and their mapped
    // sizes.
    FreeNodeTriangleCopies(nullptr);
    SCircuitGeometry& g = BrainGeometry;
    for (void* p : {static_cast<void*>(g.Positions), static_cast<void*>(g.InnerPositions),
                    static_cast<void*>(g.FaceNormals), static_cast<void*>(g.Centroids),
                    static_cast<void*>(g.InnerCentroids), static_cast<void*>(g.InnerBary),
                    static_cast<void*>(g.NeuronTriangle), static_cast<void*>(g.NeuronSurfacePoint),
                    static_cast<void*>(g.Placement), static_cast<void*>(g.AxonTargetPlacement),
                    static_cast<void*>(g.AxonTargets), static_cast<void*>(g.NeuronTractLink),
                    static_cast<void*>(g.NeuronGroup)})
        free(p);
    g = SCircuitGeometry{};
    // Detaches the model only from this view; a geometry set by someone else stays.
    if (theBrainModel.geometry == &theBrainGeometry) theBrainModel.geometry = nullptr;
    theBrainGeometry = SBrainGeometry{};
    memset(LayerGroupTable, 0, sizeof LayerGroupTable);
}

// ---- Small shared helpers -----------------------------------------------------------------

const SLayerThicknessMap* RegionLayerMap(const CBrainModel& model, u16 region) {
    const SAnatomyParams* anatomy = model.anatomy;
    if (!anatomy) return nullptr;
    // Returns the table entry as it is, so a region inside the table can still yield null; the
    // default applies only to labels beyond it.
    if (region < kRegionMapCount) return anatomy->regionMaps[region];
    // Labels beyond the region table keep the cortex's default layering.
    if (anatomy->defaultMapIndex < anatomy->layerMaps.size()) return &anatomy->layerMaps[anatomy->defaultMapIndex];
    return nullptr;
}

u8 TriangleSide(const CBrainModel& model, u32 triangle) { return model.IsRightSideTriangle(triangle) ? 1 : 0; }

f32 CorticalThicknessAt(const CBrainModel& model, u32 triangle, f32 u, f32 v, f32 w) {
    u32 h;
    const u32* corner = CorticalTriangleVertices(model, triangle, &h);
    const f32* thickness = h ? model.rightThickness : model.leftThickness;
    // Weights 0.5, 0.25, 0.25 on thicknesses 2, 3, 4 give 1 + 0.75 + 1 = 2.75. The weights are
    // expected to sum to 1, as nothing here normalises them.
    return u * thickness[corner[0]] + v * thickness[corner[1]] + w * thickness[corner[2]];
}
