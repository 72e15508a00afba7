#pragma once
// Tract end points sorted into cubic voxel grids: one grid of all tract records and one per tract
// group (ipsilateral and contralateral cortical, thalamocortical, brainstem), the brain's
// connectome as axon creation sees it; the search of a group's grid for the nearest suitable
// tract end around a point; the connection kind of a record; the visual tract lookup.
#include "circuit/TractData.h"

#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

/// Size of a tract end-point grid.
struct SDynamicVoxelHeader {
    u32 EdgeX, EdgeY, EdgeZ;  ///< cells per axis (all equal)
    u32 CellCount;            ///< EdgeX^3
    u32 VoxelSize;            ///< volume x edge / cells, truncated
    f32 VoxelsPerUnit;        ///< cells / volume x edge
};

/// A cubic grid of tract record indices by the cells of their two end points.
class CDynamicVoxel {
public:
    /// A grid for `itemCount` entries over a volume of x edge `volumeEdge`; edge 0 derives the
    /// edge from the count.
    CDynamicVoxel(u32 itemCount, u32 edge, f32 volumeEdge);
    virtual ~CDynamicVoxel();
    CDynamicVoxel(const CDynamicVoxel&) = delete;
    CDynamicVoxel& operator=(const CDynamicVoxel&) = delete;

    /// Sets the edge and fresh zeroed cells; the entries are released.
    void Reset(u32 itemCount, u32 edge);
    /// The cell of a point, per axis clamped to the grid.
    u32 CellOf(const f32 p[3]) const;

    SNeuronVoxel* Cells;          ///< per cell its count and first entry
    u32* Entries;                 ///< record indices, grouped by cell
    SDynamicVoxelHeader* Header;  ///< the grid's size
    f32 VolumeEdge;               ///< the volume's x edge, which sets the scale
    u32 EntryCount;               ///< entries placed
};

/// The edge a grid derives for `itemCount` entries: the cube root rounded up to a multiple of
/// 16, then 16 .. 512.
u32 DynamicVoxelEdge(u32 itemCount);

/// Group filters: kind << 16 | crossing, 0xFFFF in a half for any, all ones for every record.
inline constexpr u32 kFilterAll = 0xFFFFFFFFu;
inline constexpr u32 kFilterIpsilateralCortical = 0;
inline constexpr u32 kFilterContralateralCortical = 1;
inline constexpr u32 kFilterThalamocortical = 0x2FFFF;
inline constexpr u32 kFilterBrainstem = 0x3FFFF;
/// The connection code axon creation asks for with a thalamic home.
inline constexpr u32 kConnectionThalamic = 0x30000;

/// kind << 16 | crossing of a record: kind 0 both ends cortical, 2 cortex and thalamus, 3 the
/// brainstem and the thalamus or cortex, 0 otherwise; crossing 1 when the ends' sides differ.
u32 GetConnectionKind(const SWhiteMatterTract& record);
/// Whether a record passes a group filter.
bool TractPassesFilter(const SWhiteMatterTract& record, u32 filter);

/// Fills `grid` with the records of `data` that pass `filter`.
void VoxelizeTractEndpoints(const STractInputs& inputs, STractData* data, u32 filter, CDynamicVoxel* grid);
/// The grid of all records and the two end search radii (before the ends are mapped).
void BuildTractEndpointGrid(const STractInputs& inputs);
void BuildTractEndpointGrid(SSimulationBlock* block);
/// The grid of all records and the four group grids (after the records are sorted).
void BuildTractEndpointGrids(const STractInputs& inputs);
void BuildTractEndpointGrids(SSimulationBlock* block);
/// Releases every tract end-point grid; a second call does nothing.
void FreeTractEndpointGrids();

/// The record whose near end lies nearest to `position` among those of the grid of `filter`
/// that suit an axon from `sourceTriangle` on `side` to `targetStructure` (0 cortex, 1 thalamus,
/// 3 brainstem, else any); its far triangle and far end (0 start, 1 end). -1 and far triangle
/// 0xFFFFFFFF when none suits. `wide` 0 limits kinds 2 and other to the near distance.
i32 FindTractForAxon(const SSimulationBlock* block, u32 sourceTriangle, const f32 position[3], u32* farTriangle,
                     u8* farEnd, u8 side, u32 filter, u8 wide, u8 targetStructure);
/// The same with the grey matter's reach from a tract end (SBuildShape::greyMatterReach) given:
/// the axon builders read it once for their phase.
i32 FindTractForAxon(f32 greyMatterReach, u32 sourceTriangle, const f32 position[3], u32* farTriangle, u8* farEnd, u8 side,
                     u32 filter, u8 wide, u8 targetStructure);

/// The primary visual tract whose near end (by the centres of its end triangles) lies nearest
/// to `position`: its record, far triangle and far end. Fatal without visual tracts.
i32 FindVisualTract(const SSimulationBlock* block, const f32 position[3], u32* farTriangle, u8* farEnd);

/// The lists of primary visual tracts (one cortical end on V1, the other in the lateral
/// geniculate or lateral pulvinar nucleus), same-side and crossing, with their mean lengths.
void BuildVisualTractLists(SSimulationBlock* block);
/// Releases the visual tract lists.
void FreeVisualTractLists();
