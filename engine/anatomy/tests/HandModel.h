#pragma once
// A brain model made by hand from a few triangles per surface, for tests that need geometry
// placed exactly (which voxel a vertex falls into, where a segment meets a triangle).
#include "SimulationBlock.h"
#include "anatomy/BrainGeometry.h"
#include "anatomy/BrainModel.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

/// One surface: its vertices and triangles (local indices).
struct SHandSurface {
    std::vector<std::array<f32, 3>> vertices;
    std::vector<std::array<u32, 3>> triangles;

    /// Adds a triangle with its own three vertices.
    void Triangle(std::array<f32, 3> a, std::array<f32, 3> b, std::array<f32, 3> c) {
        const u32 n = u32(vertices.size());
        vertices.insert(vertices.end(), {a, b, c});
        triangles.push_back({n, n + 1, n + 2});
    }
    /// Adds a square of two triangles at height z over [x0, x1] x [y0, y1], facing +z.
    void Plate(f32 x0, f32 x1, f32 y0, f32 y1, f32 z) {
        const u32 n = u32(vertices.size());
        vertices.insert(vertices.end(), {{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}});
        triangles.push_back({n, n + 1, n + 2});
        triangles.push_back({n, n + 2, n + 3});
    }
};

/// A simulation block of volume edge 32 with a grid of 160 voxels per axis over it, zero
/// otherwise (network construction sets the grid up the same way).
inline std::unique_ptr<SSimulationBlock> MakeTestBlock() {
    auto block = std::make_unique<SSimulationBlock>();
    memset(block.get(), 0, sizeof(SSimulationBlock));
    for (int a = 0; a < 3; ++a) {
        block->volumeEdge[a] = 32.0f;
        block->volumeCentre[a] = 16.0f;
    }
    SBrainVoxelGrid& grid = block->brainVoxelGrid;
    grid.voxelCells[0] = grid.voxelCells[1] = grid.voxelCells[2] = 160;
    grid.voxelTotal = 160 * 160 * 160;
    grid.voxelZStride = 160 * 160;
    grid.voxelYStride = 160;
    grid.voxelEdge = 32.0f / 160.0f;
    grid.voxelsPerUnit = 160.0f / 32.0f;
    return block;
}

/// What network construction hands the brain model, made by the tests themselves so that the
/// model's spatial services are tested apart from it: the surfaces' triangles in global order as
/// three vertices each, and one edge table per node. The arrays live as long as this object.
struct STestGeometry : SBrainGeometry {
    STestGeometry() : SBrainGeometry{} {}
    STestGeometry(const STestGeometry&) = delete;
    STestGeometry& operator=(const STestGeometry&) = delete;

    /// Joins the model's surfaces with `nodes` edge tables and points the model at them.
    void Join(CBrainModel& model, u32 nodes) {
        Release();
        const u32 total = model.totalTriangleCount;
        corners.resize(3 * size_t(total));
        for (u32 s = 0; s < StructureCount; ++s)
            for (u32 t = 0; t < model.indexCount[s] / 3; ++t)
                for (u32 k = 0; k < 3; ++k)
                    corners[3 * size_t(model.firstTriangle[s] + t) + k] = model.vertices[s][model.indices[s][3 * size_t(t) + k]];
        tables.assign(nodes, std::vector<STriangleEdgeRecord>(total));
        for (u32 t = 0; t < total; ++t) {
            const SVertex4 &a = corners[3 * size_t(t)], &b = corners[3 * size_t(t) + 1], &c = corners[3 * size_t(t) + 2];
            tables[0][t] = {{a.x, a.y, a.z, 0}, {b.x - a.x, b.y - a.y, b.z - a.z, 0}, {c.x - a.x, c.y - a.y, c.z - a.z, 0}};
        }
        for (u32 n = 1; n < nodes; ++n) tables[n] = tables[0];
        triangleVertices = corners.data();
        triangleCount = total;
        vertexCount = model.totalVertexCount;
        nodeCount = nodes;
        for (u32 n = 0; n < nodes; ++n) edgeTables[n] = tables[n].data();
        model.geometry = this;
    }
    /// Forgets the arrays (a model that still points here must not be used afterwards).
    void Release() {
        corners.clear();
        tables.clear();
        SBrainGeometry& view = *this;
        view = SBrainGeometry{};
    }

    std::vector<SVertex4> corners;
    std::vector<std::vector<STriangleEdgeRecord>> tables;
};

/// Fills `model` with the five surfaces as a load would (counts, ranges, arrays, normals,
/// structure boxes), every triangle valid, and points it at `block`.
inline void BuildHandModel(CBrainModel& model, const SHandSurface (&surfaces)[5], SSimulationBlock* block) {
    model.settings = SBrainLoadSettings{};  // forget any earlier block before the arrays go
    model.Clear();
    model.settings.voxelGrid = &block->brainVoxelGrid;
    model.settings.nearestTriangleSettings = block->nearestTriangleSettings;
    model.settings.claimedMemory = &block->claimedMemory;
    u32 first = 0, vertexTotal = 0;
    for (u32 s = 0; s < 5; ++s) {
        const SHandSurface& h = surfaces[s];
        const u32 n = u32(h.vertices.size()), t = u32(h.triangles.size());
        model.vertexCount[s] = n;
        model.indexCount[s] = 3 * t;
        model.firstTriangle[s] = first;
        model.vertices[s] = model.AllocateArray<SVertex4>(n);
        model.vertexNormals[s] = model.AllocateArray<SVertex4>(n);
        model.faceNormals[s] = model.AllocateArray<SVertex4>(t);
        model.indices[s] = model.AllocateArray<u32>(3 * size_t(t));
        if (s < 4) model.mapCentroids[s] = model.AllocateArray<SMapUv>(2 * size_t(t));
        for (u32 v = 0; v < n; ++v) model.vertices[s][v] = {h.vertices[v][0], h.vertices[v][1], h.vertices[v][2], 0};
        for (u32 i = 0; i < t; ++i)
            for (u32 k = 0; k < 3; ++k) model.indices[s][3 * i + k] = h.triangles[i][k];
        SBrainStructure& r = model.Surface(s);
        r.vertices = model.vertices[s];
        r.faceNormals = model.faceNormals[s];
        r.indices = model.indices[s];
        r.vertexCount = n;
        r.firstTriangle = first;
        r.endTriangle = first + t;
        r.triangleCount = t;
        for (int a = 0; a < 3; ++a) r.boxMin[a] = 3.4028235e38f, r.boxMax[a] = -3.4028235e38f;
        for (const auto& v : h.vertices)
            for (int a = 0; a < 3; ++a) r.boxMin[a] = std::min(r.boxMin[a], v[a]), r.boxMax[a] = std::max(r.boxMax[a], v[a]);
        first += t;
        vertexTotal += n;
    }
    const u32 t0 = u32(surfaces[0].triangles.size()), t1 = u32(surfaces[1].triangles.size());
    model.triangleCount[0] = t0;
    model.triangleCount[1] = t1;
    model.triangleCount[2] = t0 + t1;
    model.triangleCount[3] = u32(surfaces[2].triangles.size());
    model.triangleCount[4] = u32(surfaces[3].triangles.size());
    model.triangleCount[5] = u32(surfaces[4].triangles.size());
    model.totalTriangleCount = first;
    model.totalVertexCount = vertexTotal;
    model.totalIndexCount = 3 * first;
    model.structures[GroupCortex].firstTriangle = 0;
    model.structures[GroupCortex].endTriangle = t0 + t1;
    model.structures[GroupThalamus].firstTriangle = model.firstTriangle[2];
    model.structures[GroupThalamus].endTriangle = model.firstTriangle[4];
    model.structures[GroupBrainstem].firstTriangle = model.firstTriangle[4];
    model.structures[GroupBrainstem].endTriangle = first;
    for (u32 g = 0; g < GroupCount; ++g)
        model.structures[g].triangleCount = model.structures[g].endTriangle - model.structures[g].firstTriangle;
    model.validFlags = model.AllocateArray<u8>(first);
    memset(model.validFlags, 1, first);
    model.leftValidFlags = model.AllocateArray<u8>(t0);
    model.rightValidFlags = model.AllocateArray<u8>(t1);
    memset(model.leftValidFlags, 1, t0);
    memset(model.rightValidFlags, 1, t1);
    model.triangleAreas = model.AllocateArray<STriangleArea>(t0 + t1);
    model.validTriangleCount = first;
    model.ComputeNormals();
    model.loaded = 1;
}
