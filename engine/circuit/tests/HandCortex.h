#pragma once
// Hand-made brain models for network construction's tests: the anatomy tests' surfaces, plus what
// placement and measurement read of the cortex (vertex thickness, triangle thickness, region
// labels with their colour table entries) and an anatomy block with one layering for every region.
#include "CorticalLayers.h"
#include "SimulationBlock.h"
#include "anatomy/BrainModel.h"
#include "anatomy/tests/HandModel.h"
#include "circuit/brainMesh.h"
#include "neuronData.h"
#include "testsupport/anatomy/Icosphere.h"

#include <array>
#include <cmath>
#include <vector>

/// An anatomy block of six layers whose every region takes one map of the given heights.
struct STestAnatomy {
    STestAnatomy(std::initializer_list<f32> heights = {0.1f, 0.2f, 0.2f, 0.2f, 0.2f, 0.1f}) {
        SLayerThicknessMap map = {};
        u32 j = 0;
        for (f32 h : heights) map.heights[j++] = h;
        f32 top = 1.0f;
        for (u32 k = 0; k < kCorticalLayerCount; ++k) {
            map.layerBounds[k][0] = top;
            map.layerBounds[k][1] = top - map.heights[k];
            top -= map.heights[k];
        }
        params.layerMaps.push_back(map);
        params.defaultMapIndex = 0;
        params.layerCount = kCorticalLayerCount;
        for (SLayerThicknessMap*& m : params.regionMaps) m = &params.layerMaps[0];
    }
    SAnatomyParams params;
};

/// Gives both pial surfaces of a hand model a thickness at every vertex, its mean and maximum per
/// triangle, and one region label at every vertex with an entry in each hemisphere's table.
inline void AddCortexData(CBrainModel& model, f32 thickness, u16 label, SAnatomyParams* anatomy) {
    model.anatomy = anatomy;
    f32** perVertex[2] = {&model.leftThickness, &model.rightThickness};
    const u32 cortical = model.triangleCount[2];
    model.meanThickness = model.AllocateArray<f32>(cortical);
    model.maxThickness = model.AllocateArray<f32>(cortical);
    for (u32 t = 0; t < cortical; ++t) model.meanThickness[t] = model.maxThickness[t] = thickness;
    for (u32 h = 0; h < 2; ++h) {
        const u32 n = model.vertexCount[h];
        *perVertex[h] = model.AllocateArray<f32>(n);
        model.vertexLabels[h] = model.AllocateArray<u16>(n);
        for (u32 v = 0; v < n; ++v) (*perVertex[h])[v] = thickness, model.vertexLabels[h][v] = label;
        model.triangleV1Codes[h] = model.AllocateArray<i16>(model.triangleCount[h]);
        auto* table = static_cast<SAnnotColorTable*>(model.Allocate(sizeof(SAnnotColorTable), false));
        table->entryCount = i32(label) + 1;
        table->entries = static_cast<SAnnotColorEntry**>(model.Allocate(sizeof(SAnnotColorEntry*) * (label + 1u), false));
        table->entries[label] = static_cast<SAnnotColorEntry*>(model.Allocate(sizeof(SAnnotColorEntry), false));
        model.colorTables[h] = table;
    }
}

/// A unit icosphere refined `level` times, as vertices and outward-wound triangles.
inline void Icosphere(int level, std::vector<std::array<f32, 3>>* points, std::vector<std::array<u32, 3>>* tris) {
    std::vector<std::array<double, 3>> p;
    RefinedIcosahedron(level, p, *tris);
    points->clear();
    for (const auto& a : p) points->push_back({f32(a[0]), f32(a[1]), f32(a[2])});
}

/// A block over a volume of edge 32 for `neurons` neurons in one pool of its own, zero otherwise.
struct STestNetwork {
    explicit STestNetwork(u32 neurons = 0) : block(MakeTestBlock()) { Resize(neurons); }
    void Resize(u32 neurons) {
        records.assign(neurons, SNeuronRecord{});
        block->NumNeurons = neurons;
        block->singleNeuronPool = records.data();
        block->nodeCount = 1;
        block->nodeRanges[0] = SNeuronIndexRange{0, neurons};
        block->nodeNeuronPools[0] = records.data();
        for (u32 a = 0; a < 3; ++a) block->volumeSize[a] = 32;
        block->TractEndRadius = 0.4f;
    }
    std::unique_ptr<SSimulationBlock> block;
    std::vector<SNeuronRecord> records;
};
