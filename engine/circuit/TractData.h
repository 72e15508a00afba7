#pragma once
// The engine's white-matter tract data: the tract records of the brain model's tract list with
// the polylines they come from, the brainstem descriptors, the record groups that axon creation
// and soma placement draw from, and the visual tract lists. One record for the process (one
// network at a time); the brain model reads the records through the block's tract list.
#include <atomic>
#include "BrenmoorTracto.h"
#include "anatomy/WhiteMatterTract.h"

#include "circuit/CircuitWorkers.h"

#include "varnel/VarnelTypes.h"

#include <string>

struct SSimulationBlock;
class CDynamicVoxel;

/// What the tract build reads of the simulation block: the tracing settings, the volume and the
/// brain grid the records are mapped into, the end search settings and the workers. Its entries
/// (BuildWhiteMatterTracts, MapWhiteMatterTracts, the end-point grids) read it once with
/// TractInputsOf and the work below takes it. The two pointers are where the work writes back
/// while it runs: the bytes it claims, and the nearest-triangle search settings that the brain
/// model's point-in-structure test reads from the block during the end classification.
struct STractInputs {
    SPhaseWorkers workers;                     ///< the build's workers
    const SBrainVoxelGrid* brainGrid = nullptr;  ///< the brain voxel grid the ends are searched in
    f32 volumeCentre[3] = {};                  ///< the records are centred on it; its x is the midline
    f32 volumeEdge = 32.0f;                    ///< the volume's x edge: the scale of the end-point grids
    f32 brainScaleFactor = 1.0f;               ///< the brain's scale in the volume
    f32 endRadius = 0.0f;                      ///< radius around a tract end (TractEndRadius)
    f32 greyMatterReach = 0.0f;                ///< farthest grey matter from a tract end (GmTractMaxDist)
    u8 mappingPrecision = 0;                   ///< 0 the default end search, 1 the alternate, 2 both
    u8 mapLevel = 0;                           ///< the ring walk's stop level (dsiMapLevel)
    // Tracing.
    u32 tractCount = 0;                        ///< tracts to trace
    f32 stepLength = 0.0f, turningAngle = 0.0f, smoothing = 0.0f, faThreshold = 0.0f;
    f32 minLength = 0.0f, maxLength = 0.0f;    ///< shortest and longest tract traced
    std::string homeDirectory;                 ///< the engine's home, with its trailing '/', or empty
    // Written while the build runs.
    u64* claimedMemory = nullptr;              ///< the block's count of claimed bytes, or null
    u8* nearestTriangleSettings = nullptr;     ///< the block's nearest-triangle search settings, or null
};

/// The tract build's inputs from the block.
STractInputs TractInputsOf(SSimulationBlock& block);
/// Adds `bytes` to the claimed memory of the inputs' block (nothing without one).
void AddClaimedBytes(const STractInputs& inputs, u64 bytes);
/// What the tract build made, as the block keeps it: the records the mapping kept (0 once the
/// tracts are freed).
void KeepWhiteMatterTractCount(SSimulationBlock* block, u32 records);

/// Where a brainstem tract runs: per level (medulla, pons, midbrain) its first and last segment
/// in the level (0xFF: none), and what the thalamic-end test found.
struct SBrainstemTractInfo {
    u8 Levels[3][3];           ///< {first segment, last segment, 0xFF} of medulla, pons, midbrain
    u8 Reserved[3];
    f32 HitValues[4];          ///< first-hit a, second-hit a, first-hit b, second-hit b
    u32 ThalamicTriangles[2];  ///< first and second thalamic hit (global index or 0xFFFFFFFF)
    u8 HitSegments[2];         ///< polyline segment of each hit
    u8 Side;                   ///< 0 left, 1 right thalamus
    u8 Reserved2;
};
static_assert(sizeof(SBrainstemTractInfo) == 40);

/// Level rows of SBrainstemTractInfo::Levels.
enum BrainstemLevel : u8 { LevelMedulla = 0, LevelPons = 1, LevelMidbrain = 2 };

/// Bits of SWhiteMatterTract::Flags.
enum TractFlags : u32 {
    TractReachesMedulla = 0x1,
    TractReachesPons = 0x2,
    TractReachesMidbrain = 0x4,
    TractReachesBrainstem = 0x7,  ///< any of the three levels
    TractThalamicEnd = 0x8,
    TractUsedByAxon = 0x40,      ///< an axon runs along it: the renderers draw it
    TractDescends = 0x80000000u,
};

/// The cortical region whose cells keep out of the brainstem tracts: axon creation sends none of
/// their axons along one, synapse growth gives them no partner whose axon came along one.
inline constexpr u16 kBrainstemInputExcludedRegion = 13;

/// Group slots of STractData::Groups.
enum TractGroupSlot : u8 {
    GroupIpsilateralCortical = 2,
    GroupContralateralCortical = 3,
    GroupThalamocortical = 5,
    GroupBrainstemTracts = 6,
    TractGroupSlots = 7,
};

/// A run of the sorted records: its length and its first record.
struct STractGroup {
    u32 Count;
    u32 First;
};

struct STractData {
    f32 BoundsMin[3];                  ///< lowest corner of all tract points
    f32 BoundsMax[3];                  ///< highest corner
    f32 BoundsExtent[3];               ///< BoundsMax - BoundsMin
    TractList* Tracts;                 ///< the tracts (x, y, z per point), traced then cached
    TrackingContext* Context;          ///< the tracking library's context that owns Tracts, or null
    u8 OwnsTracts;                     ///< Tracts was made by the engine (no tracking context)
    const f32* const* TractPoints;     ///< per tract index: x, y, z per point (a view of Tracts)
    const u32* TractPointCounts;       ///< per tract index: its point count
    u32 TractCount;                    ///< polylines in TractPoints
    SBrainstemTractInfo* BrainstemInfo;  ///< one per brainstem-marked tract
    u32 BrainstemInfoCount;            ///< entries of BrainstemInfo
    u8* ThalamusMarks;                 ///< per tract: passes through the thalamus
    u8* BrainstemMarks;                ///< per tract: passes through the brainstem
    SWhiteMatterTract* Records;        ///< one per tract, sorted into the groups
    u32 RecordCount;                   ///< records
    u32 UnfilteredCount;               ///< records before the viability filter
    u32 TracedCount;                   ///< tracts the tracking produced (cached ones not counted)
    u32 LineVertexCount;               ///< 2 x (points - 1) summed over the tracts
    u32 PointCount;                    ///< points summed over the tracts
    STractGroup Groups[TractGroupSlots];  ///< slots 2, 3, 5, 6 in use (index 0 unused)
    u32 VisualTractCount;              ///< same-side primary visual tracts
    u32 CrossingVisualTractCount;      ///< crossing primary visual tracts
    u32* VisualTracts;                 ///< their record indices
    u32* CrossingVisualTracts;         ///< their record indices
    f32 VisualTractLength[4];          ///< mean lengths: left, right same-side; left, right crossing
    f32 AverageTractLength, MinTractLength, MaxTractLength;
    f32 MaxEndDistance;                ///< GmTractMaxDist x TractEndRadius
    f32 MaxEndDistanceSq;              ///< its square
    u16 EndSearchRadius;               ///< first tract-end search radius in voxels
    u16 MarkedEndSearchRadius;         ///< the same for thalamus- or brainstem-marked tracts
    u16 SearchCubeRadius;              ///< half edge of the tract-end search neighbourhood in voxels
    void* TrackingArg[3];              ///< reserved words whose addresses the tracking library receives
    CDynamicVoxel* EndpointGrid;       ///< end points of all records
    CDynamicVoxel* EndpointGridsByKind[4];  ///< ipsilateral, contralateral cortical, thalamocortical, brainstem
};

/// The tract data of the process.
extern STractData TractData;

/// A tract record's flags as the axon builders read them while other builders mark tracts used
/// (MarkTract sets its bit with an atomic or on the same word).
inline u32 SharedTractFlags(const SWhiteMatterTract& tract) {
    return std::atomic_ref<u32>(const_cast<u32&>(tract.Flags)).load(std::memory_order_relaxed);
}

/// The polyline of tract `index`: its points (x, y, z each) and their number; null and 0 for an
/// index without a polyline.
inline const f32* TractPolyline(const STractData& data, u32 index, u32* count) {
    if (!data.TractPoints || index >= data.TractCount) {
        *count = 0;
        return nullptr;
    }
    *count = data.TractPointCounts[index];
    return data.TractPoints[index];
}

/// Points the polyline view (TractPoints, TractPointCounts, TractCount) at the tracts of
/// `Tracts`; called whenever the list changes.
void RefreshTractViews(STractData* data);
/// Releases the polyline view.
void FreeTractViews(STractData* data);
