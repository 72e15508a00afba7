#include "circuit/TractData.h"

#include "SimulationBlock.h"
#include "runtime/OutOfMemory.h"

#include <atomic>
#include <cstdlib>

STractData TractData = {};

STractInputs TractInputsOf(SSimulationBlock& block) {
    STractInputs in;
    in.workers = PhaseWorkersOf(&block);
    in.brainGrid = &block.brainVoxelGrid;
    for (int a = 0; a < 3; ++a) in.volumeCentre[a] = block.volumeCentre[a];
    in.volumeEdge = block.volumeEdge[0];
    in.brainScaleFactor = block.brainScaleFactor;
    in.endRadius = block.TractEndRadius;
    in.greyMatterReach = block.GmTractMaxDist;
    in.mappingPrecision = block.MappingPrecision;
    in.mapLevel = block.dsiMapLevel;
    in.tractCount = block.TractCount;
    in.stepLength = block.DsiStepLength;
    in.turningAngle = block.DsiTurningAngle;
    in.smoothing = block.DsiTractSmoothing;
    in.faThreshold = block.DsiFaThreshold;
    in.minLength = block.DsiTractMinLength;
    in.maxLength = block.DsiTractMaxLength;
    in.homeDirectory = block.homeDirectory;
    in.claimedMemory = &block.claimedMemory;
    in.nearestTriangleSettings = block.nearestTriangleSettings;
    return in;
}

void AddClaimedBytes(const STractInputs& inputs, u64 bytes) {
    if (inputs.claimedMemory) std::atomic_ref<u64>(*inputs.claimedMemory).fetch_add(bytes, std::memory_order_relaxed);
}

void FreeTractViews(STractData* data) {
    free(const_cast<const f32**>(data->TractPoints));
    free(const_cast<u32*>(data->TractPointCounts));
    data->TractPoints = nullptr;
    data->TractPointCounts = nullptr;
    data->TractCount = 0;
}

void RefreshTractViews(STractData* data) {
    FreeTractViews(data);
    if (!data->Tracts) return;
    const size_t n = data->Tracts->size();
    auto* points = static_cast<const f32**>(AlignedZeroed(sizeof(const f32*) * n));
    auto* counts = static_cast<u32*>(AlignedZeroed(sizeof(u32) * n));
    for (size_t i = 0; i < n; ++i) {
        const std::vector<float>& t = (*data->Tracts)[i];
        points[i] = t.data();
        counts[i] = u32(t.size() / 3);
    }
    data->TractPoints = points;
    data->TractPointCounts = counts;
    data->TractCount = u32(n);
}
