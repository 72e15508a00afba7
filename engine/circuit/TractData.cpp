/*
 * Holds the process's single tract record and the small helpers around it. Block settings are
 * copied into one input struct for the tract build, while claimed bytes and the record count are
 * written back to the block. The polyline view is two parallel arrays over the traced list, always
 * replaced together with their count.
 */
#include "circuit/TractData.h"

#include "SimulationBlock.h"
#include "circuit/BuildShape.h"
#include "runtime/OutOfMemory.h"

#include <atomic>
#include <cstdlib>

STractData TractData = {};

// The scalar settings are a snapshot, but the brain grid is a pointer into the block, so the block
// must outlive the result.
STractInputs TractInputsOf(SSimulationBlock& block) {
    const SBuildShape shape = ReadBuildShape(&block);
    return {.workers = PhaseWorkersOf(&block), .brainGrid = &block.brainVoxelGrid,
            .volumeCentre = {block.volumeCentre[0], block.volumeCentre[1], block.volumeCentre[2]},
            .volumeEdge = shape.volumeEdge[0], .brainScaleFactor = block.brainScaleFactor,
            .endRadius = shape.tractEndRadius, .greyMatterReach = shape.greyMatterReach,
            .mappingPrecision = block.MappingPrecision, .mapLevel = block.dsiMapLevel, .tractCount = block.TractCount,
            .stepLength = block.DsiStepLength, .turningAngle = block.DsiTurningAngle, .smoothing = block.DsiTractSmoothing,
            .faThreshold = block.DsiFaThreshold, .minLength = block.DsiTractMinLength, .maxLength = block.DsiTractMaxLength,
            .homeDirectory = block.homeDirectory, .claimedMemory = shape.claimedMemory,
            .nearestTriangleSettings = block.nearestTriangleSettings};
}

void AddClaimedBytes(const STractInputs& inputs, u64 bytes) {
    // The atomic add loses no bytes when workers claim at once; relaxed order suffices for a mere
    // total.
    if (inputs.claimedMemory) std::atomic_ref<u64>(*inputs.claimedMemory).fetch_add(bytes, std::memory_order_relaxed);
}

void KeepWhiteMatterTractCount(SSimulationBlock* block, u32 records) { block->whiteMatterTractCount = records; }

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
        // Borrowed, not copied: resizing a tract or changing the list can leave this pointer
        // dangling until the next refresh.
        points[i] = t.data();
        // Three floats make a point, so 12 floats count as 4.
        counts[i] = u32(t.size() / 3);
    }
    data->TractPoints = points;
    data->TractPointCounts = counts;
    data->TractCount = u32(n);
}
