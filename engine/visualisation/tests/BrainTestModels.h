#pragma once
// Brains and grids made in code for the tests of the brain surface renderer and the panels:
//  - a labelled brain of a few triangles whose corners carry the cases of the colour rules (a
//    first corner without label, corners without colour entry, unknown nucleus codes);
//  - a synthetic brain for pictures: two hemispheres flattened at the midline with six coloured
//    regions and an unlabelled medial wall, two thalami with their nuclei, a brainstem;
//  - the activity grid of a network, made as network construction makes it (count, then fill).
#include "anatomy/BrainModel.h"
#include "anatomy/tests/HandModel.h"

#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "neuronData.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/// Region names and colours of the test brains' colour table (entry 0 unused, 7 entries).
inline constexpr u32 kTestRegionCount = 7;
inline constexpr u8 kTestRegionColours[kTestRegionCount][3] = {
    {0, 0, 0}, {220, 60, 40}, {40, 180, 60}, {60, 80, 230}, {230, 200, 40}, {200, 60, 220}, {40, 210, 210}};

/// A colour table of `entries` slots whose slots 1 .. entries - 1 hold the test regions.
inline SAnnotColorTable* MakeTestColourTable(u32 entries) {
    auto* table = static_cast<SAnnotColorTable*>(calloc(1, sizeof(SAnnotColorTable)));
    table->entryCount = i32(entries);
    table->version = 2;
    snprintf(table->name, sizeof table->name, "test");
    table->entries = static_cast<SAnnotColorEntry**>(calloc(entries, sizeof(SAnnotColorEntry*)));
    for (u32 e = 1; e < entries && e < kTestRegionCount; ++e) {
        auto* entry = static_cast<SAnnotColorEntry*>(calloc(1, sizeof(SAnnotColorEntry)));
        snprintf(entry->name, sizeof entry->name, "region%u", e);
        entry->red = kTestRegionColours[e][0];
        entry->green = kTestRegionColours[e][1];
        entry->blue = kTestRegionColours[e][2];
        entry->alpha = 255;
        table->entries[e] = entry;
    }
    return table;
}

/// Labels of the labelled brain's vertices. Left: triangle (0,1,2) and (0,2,3) drawn (first
/// corner label 1; corner 2 has label 5, which the table of 3 slots does not hold), triangles
/// (4,5,6) and (4,6,7) not drawn (first corner label 0, although the others carry labels).
/// Right: (0,1,2) and (0,2,3) drawn but grey (label 5 without entry, then no labels), (4,5,6)
/// and (4,6,7) drawn with the entries' colours.
inline constexpr u16 kLabelledBrainLabels[2][8] = {{1, 2, 5, 2, 0, 1, 1, 0xFFFF}, {5, 0xFFFF, 0, 5, 1, 2, 2, 1}};
/// Nucleus codes of the labelled brain's thalamic triangles: left, then right.
inline constexpr u16 kLabelledBrainNuclei[2][2] = {{0x8001, 0xFFFF}, {0x800D, 0x1234}};

/// The labelled brain (volume edge 32).
inline void BuildLabelledBrain(CBrainModel& model, SSimulationBlock* block) {
    SHandSurface surfaces[5];
    surfaces[0].Plate(2, 8, 10, 20, 20);
    surfaces[0].Plate(2, 8, 20, 30, 21);
    surfaces[1].Plate(24, 30, 10, 20, 20);
    surfaces[1].Plate(24, 30, 20, 30, 21);
    surfaces[2].Plate(12, 15, 12, 15, 12);
    surfaces[3].Plate(17, 20, 12, 15, 12);
    surfaces[4].Triangle({14, 2, 8}, {15, 8, 8}, {14, 8, 9});
    surfaces[4].Triangle({17, 2, 8}, {18, 8, 8}, {17, 8, 9});
    BuildHandModel(model, surfaces, block);
    for (u32 h = 0; h < 2; ++h) {
        model.vertexLabels[h] = model.AllocateArray<u16>(8);
        memcpy(model.vertexLabels[h], kLabelledBrainLabels[h], sizeof kLabelledBrainLabels[h]);
        model.colorTables[h] = MakeTestColourTable(3);
        model.triangleNucleusCodes[h] = model.AllocateArray<i16>(2);
        for (u32 t = 0; t < 2; ++t) model.triangleNucleusCodes[h][t] = i16(kLabelledBrainNuclei[h][t]);
    }
}

/// Adds an ellipsoid of `rings` x `segments` quads to a surface, every triangle facing outwards;
/// `squash` moves points beyond the plane x = `wall` (on the side of sign(wall - centre x)) onto it.
inline void AddEllipsoid(SHandSurface& s, const f32 c[3], const f32 r[3], u32 rings, u32 segments, bool flatten = false,
                         f32 wall = 0.0f) {
    const u32 first = u32(s.vertices.size());
    constexpr f32 kPi = 3.14159265f;
    for (u32 i = 0; i <= rings; ++i) {
        const f32 theta = kPi * f32(i) / f32(rings);
        for (u32 j = 0; j < segments; ++j) {
            const f32 phi = 2.0f * kPi * f32(j) / f32(segments);
            f32 x = c[0] + r[0] * std::sin(theta) * std::cos(phi);
            if (flatten && ((wall > c[0] && x > wall) || (wall < c[0] && x < wall))) x = wall;
            s.vertices.push_back({x, c[1] + r[1] * std::cos(theta), c[2] + r[2] * std::sin(theta) * std::sin(phi)});
        }
    }
    auto at = [&](u32 i, u32 j) { return first + i * segments + j % segments; };
    auto add = [&](u32 a, u32 b, u32 d) {
        const auto &A = s.vertices[a], &B = s.vertices[b], &D = s.vertices[d];
        const f32 u[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]}, v[3] = {D[0] - A[0], D[1] - A[1], D[2] - A[2]};
        const f32 n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const f32 out[3] = {(A[0] + B[0] + D[0]) / 3 - c[0], (A[1] + B[1] + D[1]) / 3 - c[1], (A[2] + B[2] + D[2]) / 3 - c[2]};
        if (n[0] * n[0] + n[1] * n[1] + n[2] * n[2] < 1e-12f) return;
        if (n[0] * out[0] + n[1] * out[1] + n[2] * out[2] >= 0)
            s.triangles.push_back({a, b, d});
        else
            s.triangles.push_back({a, d, b});
    };
    for (u32 i = 0; i < rings; ++i) {
        for (u32 j = 0; j < segments; ++j) {
            add(at(i, j), at(i + 1, j), at(i + 1, j + 1));
            add(at(i, j), at(i + 1, j + 1), at(i, j + 1));
        }
    }
}

/// The synthetic brain in a volume of edge `edge` (the mini network's 16 by default): hemispheres
/// left and right of the midline around the network, labelled in six regions by longitude and
/// height, their medial walls unlabelled; thalami with all fourteen nuclei; a brainstem below.
inline void BuildSyntheticBrain(CBrainModel& model, SSimulationBlock* block, f32 edge = 16.0f) {
    const f32 m = edge * 0.5f;
    SHandSurface surfaces[5];
    const f32 rh[3] = {edge * 0.30f, edge * 0.42f, edge * 0.47f};
    const f32 left[3] = {m - edge * 0.21f, m + edge * 0.04f, m}, right[3] = {m + edge * 0.21f, m + edge * 0.04f, m};
    AddEllipsoid(surfaces[0], left, rh, 14, 28, true, m - edge * 0.01f);
    AddEllipsoid(surfaces[1], right, rh, 14, 28, true, m + edge * 0.01f);
    const f32 rt[3] = {edge * 0.08f, edge * 0.07f, edge * 0.1f};
    const f32 lt[3] = {m - edge * 0.1f, m - edge * 0.02f, m}, rtc[3] = {m + edge * 0.1f, m - edge * 0.02f, m};
    AddEllipsoid(surfaces[2], lt, rt, 6, 10);
    AddEllipsoid(surfaces[3], rtc, rt, 6, 10);
    const f32 rb[3] = {edge * 0.07f, edge * 0.22f, edge * 0.07f};
    const f32 bc[3] = {m, m - edge * 0.3f, m - edge * 0.04f};
    AddEllipsoid(surfaces[4], bc, rb, 8, 12);
    BuildHandModel(model, surfaces, block);
    for (u32 h = 0; h < 2; ++h) {
        const u32 n = model.vertexCount[h];
        model.vertexLabels[h] = model.AllocateArray<u16>(n);
        const f32 wall = h ? m + edge * 0.01f : m - edge * 0.01f;
        const f32* c = h ? right : left;
        for (u32 v = 0; v < n; ++v) {
            const SVertex4& p = model.vertices[h][v];
            if (std::fabs(p.x - wall) < 1e-4f) {
                model.vertexLabels[h][v] = 0;
                continue;
            }
            const f32 angle = std::atan2(p.z - c[2], p.y - c[1]);  // around the x axis
            const u32 sector = u32((angle + 3.14159265f) / (2.0f * 3.14159265f) * 3.0f) % 3;
            model.vertexLabels[h][v] = u16(1 + sector + (p.y > c[1] ? 3 : 0));
        }
        model.colorTables[h] = MakeTestColourTable(kTestRegionCount);
        const u32 t = model.indexCount[2 + h] / 3;
        model.triangleNucleusCodes[h] = model.AllocateArray<i16>(t);
        for (u32 k = 0; k < t; ++k) model.triangleNucleusCodes[h][k] = i16(0x8001 + (k / 6) % 14);
    }
    model.leftThickness = model.AllocateArray<f32>(model.vertexCount[0]);
    model.rightThickness = model.AllocateArray<f32>(model.vertexCount[1]);
    for (u32 v = 0; v < model.vertexCount[0]; ++v) model.leftThickness[v] = 2.5f;
    for (u32 v = 0; v < model.vertexCount[1]; ++v) model.rightThickness[v] = 2.5f;
}

/// The activity grid of the block's network: d x d columns over the volume and f layers, every
/// neuron in the cell of its soma (what network construction builds with the network).
inline void BuildTestActivityGrid(SSimulationBlock* block, u32 d, u32 f) {
    SActivityGrid& a = block->activityGrid;
    free(a.cellRecords);
    free(a.neuronList);
    a = SActivityGrid{};
    a.cells[0] = a.cells[1] = d;
    a.cells[2] = f;
    a.cellCount = d * d * f;
    a.cellRecords = static_cast<SNeuronVoxel*>(calloc(a.cellCount, sizeof(SNeuronVoxel)));
    a.neuronList = static_cast<u32*>(calloc(std::max<u32>(block->NumNeurons, 1), sizeof(u32)));
    const f32 perUnit[3] = {f32(d) / block->volumeEdge[0], f32(d) / block->volumeEdge[1], f32(f) / block->volumeEdge[2]};
    auto cellOf = [&](u32 n) {
        const f32* p = NeuronRecordFromIndex(block, n)->compartments[0].position;
        u32 c[3];
        for (int k = 0; k < 3; ++k) c[k] = std::min(u32(std::max(0.0f, p[k] * perUnit[k])), a.cells[k] - 1);
        return c[0] + d * (c[1] + d * c[2]);
    };
    for (u32 n = 0; n < block->NumNeurons; ++n) ++a.cellRecords[cellOf(n)].count;
    u32 start = 0;
    for (u32 c = 0; c < a.cellCount; ++c) {
        a.cellRecords[c].start = start;
        start += a.cellRecords[c].count;
        a.cellRecords[c].count = 0;
    }
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        SNeuronVoxel& cell = a.cellRecords[cellOf(n)];
        a.neuronList[cell.start + cell.count++] = n;
    }
    a.indexCount = block->NumNeurons;
}
inline void FreeTestActivityGrid(SSimulationBlock* block) {
    free(block->activityGrid.cellRecords);
    free(block->activityGrid.neuronList);
    block->activityGrid = SActivityGrid{};
}
