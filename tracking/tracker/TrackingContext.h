#pragma once
// The result of a tracking call (its tracts, and the bookkeeping lists with which the analysis
// toolkit edits them as its tract set) and the read-only view of the fibre volume that the tracker's
// workers read while it runs.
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
    // The loader checks a volume's images once; fields put together elsewhere (mappings, images made
    // in memory) may lack an image or hold a table position outside the table, and are read through
    // these checked forms.
    /// The anisotropy of a slot at a voxel; 0 for a slot without an image.
    float Anisotropy(u32 fibre, u32 voxel) const {
        if (fibre >= faImages.size() || !faImages[fibre]) return 0.0f;
        return faImages[fibre][voxel];
    }
    /// The direction of a slot at a voxel, or null where the field has none.
    const float* FindDirection(u32 fibre, u32 voxel) const {
        if (!dirImages.empty()) {
            if (fibre >= dirImages.size() || !dirImages[fibre]) return nullptr;
            return dirImages[fibre] + 3 * size_t(voxel);
        }
        if (fibre >= indexImages.size() || !indexImages[fibre]) return nullptr;
        const i32 v = indexImages[fibre][voxel];
        if (v < 0 || size_t(v) >= directions.size()) return nullptr;
        return directions[size_t(v)].data();
    }
    /// The fibre at `voxel` closest to `reference` (or its reverse) within the turning angle,
    /// signed to follow the reference.
    bool ClosestFiberDirection(u32 voxel, const float reference[3], float out[3]) const;
    /// Forgets every pointer into the volume (it is released when the call returns).
    void Detach();
};

/// A range of tract positions that an undo filled.
struct TractRun {
    u32 first = 0;
    u32 count = 0;
    bool operator==(const TractRun&) const = default;
};

class TrackingContext {
public:
    VolumeGeometry geometry;
    float voxelSize[3];
    const FibVolume* fibVolume = nullptr;  ///< not owned; the tracking call's volume lives only while it runs
    std::unique_ptr<DirectionField> directionField;
    TractList tracts;
    // Tracking fills only the colours; the toolkit keeps its edits in the rest.
    TractList deletedTracts;              ///< undo store, oldest removal first
    std::vector<u32> tractColors;         ///< one per tract, 0x00RRGGBB (0 = none)
    std::vector<u32> deletedColors;       ///< one per entry of the undo store
    std::vector<u32> undoBatchSizes;
    std::vector<TractRun> redoRuns;
    std::vector<u32> clusterLabels;  ///< meaningful while it has one entry per tract
    /// The fibre volume's voxel-to-world transform (4 x 4, row order; empty when it has none), kept
    /// when the volume is released: the world in which the tracts' files place them.
    std::vector<float> voxelToWorld;

    /// An empty set on the grid whose direction field views the volume (an empty field without one).
    TrackingContext(const FibVolume* volume, const VolumeGeometry& geometry, const float voxelSize[3]);
    TrackingContext(const TrackingContext&) = delete;
    TrackingContext& operator=(const TrackingContext&) = delete;

    /// Moves every non-empty tract of `list` to the end of the tract list, one colour each.
    void AddTracts(TractList& list);
    /// Drops the volume pointer and the field's views of it.
    void DetachVolume();
};

inline constexpr u32 kDefaultTractColour = 0xC8641E;
