#pragma once
// The result of a tracking call (its tracts) and the read-only view of the fibre volume that the
// tracker's workers read while it runs.
#include "io/VolumeGeometry.h"

#include <array>
#include <memory>
#include <vector>

class FibVolume;

/// The tracts as the caller reads them: a list of tracts, each x, y, z per point, in voxel coordinates.
using TractList = std::vector<std::vector<float>>;
// Callers read the list in memory as three pointers over tracts of three pointers.
static_assert(sizeof(TractList) == 3 * sizeof(void*) && sizeof(std::vector<float>) == 3 * sizeof(void*));

class DirectionField {
public:
    VolumeGeometry geometry;
    float voxelSize[3] = {1.0f, 1.0f, 1.0f};
    u8 fibreCount = 0;
    std::vector<const float*> dirImages;  ///< three values per voxel; empty when directions come from the table
    std::vector<const float*> faImages;
    std::vector<const i16*> indexImages;
    std::vector<std::array<float, 3>> directions;
    float faThreshold = 0.0f;
    float turningCosine = 0.0f;

    float Fa(u32 fibre, u32 voxel) const { return faImages[fibre][voxel]; }
    /// Direction of `fibre` at `voxel`: from its dir image, else from the table by its index image.
    const float* Direction(u32 fibre, u32 voxel) const {
        if (!dirImages.empty()) return dirImages[fibre] + 3 * size_t(voxel);
        return directions[size_t(indexImages[fibre][voxel])].data();
    }
    /// The fibre at `voxel` closest to `reference` (or its reverse) within the turning angle,
    /// signed to follow the reference.
    bool ClosestFiberDirection(u32 voxel, const float reference[3], float out[3]) const;
    /// Forgets every pointer into the volume (it is released when the call returns).
    void Detach();
};

class TrackingContext {
public:
    VolumeGeometry geometry;
    float voxelSize[3];
    FibVolume* volume = nullptr;  ///< valid only while the tracking call runs
    std::unique_ptr<DirectionField> field;
    TractList tracts;
    std::vector<std::vector<u32>> clusters;  ///< filled by the tract analysis toolkit
    std::vector<u32> colours;
    std::vector<std::vector<u32>> toolkitLists[4];

    TrackingContext(FibVolume* volume, const VolumeGeometry& geometry, const float voxelSize[3]);

    /// Moves every non-empty tract of `list` to the end of the tract list, one colour each.
    void AddTracts(TractList& list);
    /// Drops the volume pointer and the field's views of it.
    void DetachVolume();
};

inline constexpr u32 kDefaultTractColour = 0xC8641E;
