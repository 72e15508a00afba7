#include "circuit/geoUtils.h"

#include "circuit/brainMesh.h"

#include "CorticalLayers.h"
#include "NeuroProject/NeuroProject.h"
#include "neuronData.h"
#include "NeuronIndex.h"

#include "varnel/VarnelLog.h"

#include <cmath>
#include <cstring>

namespace {

/// Line that the arbor limits' fatal message names.
constexpr u32 kArborRegionLine = 90;

constexpr f32 kFloatEpsilon = 1.1920929e-7f;

void Fill(SArborLimit& limit, const f32 top[4], const f32 bottom[4], f32 spread, f32 spreadSquared) {
    memcpy(limit.Top, top, sizeof limit.Top);
    memcpy(limit.Bottom, bottom, sizeof limit.Bottom);
    limit.Spread = spread;
    limit.SpreadSquared = spreadSquared;
    const f32 d[3] = {top[0] - bottom[0], top[1] - bottom[1], top[2] - bottom[2]};
    limit.Length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    limit.LengthSquared = limit.Length * limit.Length;
}

}  // namespace

void ComputePointArborLimits(SSimulationBlock* block, u32 neuron, u32 triangle, const f32 position[4], u8 selector,
                             SArborLimit limits[kArborSlots]) {
    const CBrainModel& model = theBrainModel;
    const SNeuronRecord* record = NeuronRecordFromIndex(block, neuron);
    if (!record) return;
    const SNeuron* type = block->project->neuronTypes.at(record->typeIndex);
    const bool soma = selector == kSomaPoint;
    const f32* spread = soma ? type->dendSpreadBySlot : type->axonSpreadBySlot;
    const f32* spreadSquared = soma ? type->dendSpreadSqBySlot : type->axonSpreadSqBySlot;
    const SNeuronPlacement& placement =
        soma ? BrainGeometry.Placement[neuron] : BrainGeometry.AxonTargetPlacement[kAxonTargetSlots * size_t(neuron) + selector];

    if (triangle >= model.structures[GroupCortex].endTriangle) {
        for (u32 s = 0; s < kArborSlots; ++s) Fill(limits[s], position, position, spread[s], spreadSquared[s]);
        return;
    }
    const f32 thickness =
        CorticalThicknessAt(model, triangle, placement.BaryU, placement.BaryV, placement.BaryW) + kFloatEpsilon;
    const u16 region = model.GetTriangleRegionCode(triangle);
    const SLayerThicknessMap* map = region == kNoRegionCode ? nullptr : RegionLayerMap(model, region);
    if (!map) {
        LogMessage(LogFatal, 0,
                   "Internal error occurred while calculating axonal/dendritic arbor bounding limits (file: %s, line: %u)",
                   kGeoUtilsModule, kArborRegionLine);
        return;
    }
    const f32 n[4] = {placement.Normal.x, placement.Normal.y, placement.Normal.z, placement.Normal.w};
    for (u32 s = 0; s < kCorticalLayerCount; ++s) {
        const f32 down = (1.0f - map->layerBounds[s][0]) * thickness, downBottom = (1.0f - map->layerBounds[s][1]) * thickness;
        f32 top[4], bottom[4];
        for (int k = 0; k < 4; ++k) {
            top[k] = position[k] - down * n[k];
            bottom[k] = position[k] - downBottom * n[k];
        }
        Fill(limits[s], top, bottom, spread[s], spreadSquared[s]);
    }
    Fill(limits[6], position, position, spread[6], spreadSquared[6]);
}

void ComputeArborLimits(SSimulationBlock* block, const SNeuronRecord* record, SNeuronArborLimits* limits) {
    const u32 neuron = NeuronIndexFromRecord(block, record);
    if (neuron == 0xFFFFFFFFu) return;
    const f32* soma = record->compartments ? record->compartments[0].position : &record->axonTargets[0].x;
    const f32 somaPoint[4] = {soma[0], soma[1], soma[2], 0.0f};
    ComputePointArborLimits(block, neuron, BrainGeometry.NeuronTriangle[neuron], somaPoint, kSomaPoint,
                            limits->Points[0]);
    const SAxonTargets& targets = BrainGeometry.AxonTargets[neuron];
    for (u8 k = 0; k < kAxonTargetSlots; ++k) {
        if (k == 1 && !(record->flags & NeuronTarget2Valid)) continue;
        if (k == 2 && !(record->flags & NeuronTarget3Valid)) continue;
        ComputePointArborLimits(block, neuron, targets.Triangle[k], &record->axonTargets[k].x, k, limits->Points[1 + k]);
    }
}
