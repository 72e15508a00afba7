// The tract set: the tracking result as the toolkit edits, measures and saves it. It is the tracking
// library's TrackingContext with the toolkit's operations; it adds no data of its own.
//
// Tracts are float x, y, z lists in voxel coordinates. Deletions move tracts into an undo store in
// batches; an undo puts the last batch back at the end of the list and records the run it filled,
// so a redo can delete that run again. Tracts change place by exchanging their storage, never by
// copying points.
#pragma once

#include "TrackingTypes.h"
#include "tracker/Interpolation.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tractkit {

using Tract = std::vector<float>;

/// The anisotropy of the fibre at a voxel that best follows a unit direction: the voxel's slots are
/// scanned while their anisotropy is above the threshold, and the slot with the largest |cosine|
/// above the turning-angle cosine wins; 0 when none does or the voxel is outside the field.
float AlignedAnisotropy(const DirectionField& field, uint32_t voxel, const float dir[3]);

/// A float image of 32-bit counts with its grid (the tract density).
struct CountVolume {
    VolumeGeometry geometry;
    std::vector<int32_t> counts;
};

/// An image of 0x00RRGGBB colours; the caller sizes `colors` to the voxel count.
struct RgbVolume {
    VolumeGeometry geometry;
    std::vector<uint32_t> colors;
};

class TractSet : public TrackingContext {
public:
    /// An empty set on a grid, with no source volume and an empty direction field.
    TractSet(const VolumeGeometry& geometry, const float voxelSize[3]);
    /// A set over a fibre volume; the direction field is filled from the volume.
    TractSet(const FibVolume* volume, const VolumeGeometry& geometry, const float voxelSize[3]);

    // Tract set (editing); tracking's AddTracts appends tracts with the tracking colour.
    void Merge(const TractSet& other);
    /// Moves the listed tracts into the undo store as one batch and closes the gaps. Positions at or
    /// beyond the tract count are ignored.
    void DeleteTracts(const std::vector<uint32_t>& indices);
    void FindSectorCrossings(const float a[3], const float b[3], const float c[3], std::vector<uint32_t>& out) const;
    void DeleteBySector(const float a[3], const float b[3], const float c[3], bool deleteCrossing);
    void CutAtSector(const float a[3], const float b[3], const float c[3]);
    void GetEndPointVoxels(std::vector<VoxelPoint>& out) const;
    void GetPointVoxels(std::vector<VoxelPoint>& out) const;

    // History and selection edits.
    void Undo();
    void Redo();
    void KeepTracts(const std::vector<uint32_t>& indices);
    void TakeTracts(TractList& list);
    void ColorBySector(const float a[3], const float b[3], const float c[3], uint32_t color);
    void DeleteLoneTracts();

    // Sampling and statistics.
    void GetTractAnisotropy(uint32_t tract, std::vector<float>& out) const;
    void GetTractIndexValues(uint32_t tract, uint32_t index, std::vector<float>& out) const;
    void GetIndexValuesByName(const std::string& name, std::vector<std::vector<float>>& out) const;
    void ComputeStatistics(std::vector<float>& out) const;
    void GetStatisticsReport(std::string& out) const;
    /// Per-point values binned along an axis (type 0-2), along each tract (3) or per tract (4),
    /// smoothed with a Gaussian of sigma bins. The lists are resized, not cleared.
    void ComputeProfile(uint32_t type, float sigma, const std::string& indexName, std::vector<float>& positions,
                        std::vector<float>& values) const;

    // Density and connectivity.
    /// A direction-coloured density image: per voxel the summed |segment direction| as red, green,
    /// blue, scaled so the densest voxel is brightest.
    void ComputeDirectionDensity(RgbVolume& image, const float transform[12], bool endsOnly) const;
    /// Per pair of regions the number of tracts that pass both. Points outside the grid are ignored.
    void ComputeConnectivityMatrix(const std::vector<std::vector<VoxelPoint>>& regions,
                                   std::vector<std::vector<int32_t>>& matrix) const;
    /// The summed anisotropy of the visited voxels, each taken with the fibre that best follows the
    /// tracts' mean direction there.
    double SumAlignedAnisotropy() const;

    // Files.
    /// Where the set's voxels lie in the world (4 x 4, row order): the fibre volume's transform when
    /// it has a usable one (then true), else the library's own frame of the grid.
    bool VoxelFrame(float out[16]) const;
    bool SaveToFile(const std::string& name) const;
    /// Reads a tract file by the name's kind (".txt", ".trk", ".mat"). False when nothing was read;
    /// `why` (when given) then says what was wrong.
    bool LoadFromFile(const std::string& name, bool append, std::string* why = nullptr);
    bool SaveEndPoints(const std::string& name) const;
    bool SaveTransformed(const std::string& name, const float transform[12], bool endPointsOnly);
    bool SaveDensityImage(const std::string& name, bool refine, bool endPointsOnly) const;
    void AccumulateDensity(CountVolume& image, const float transform[12], bool endPointsOnly) const;
    bool SaveTractColors(const std::string& name) const;
    bool LoadTractColors(const std::string& name);
    void GetAllTractAnisotropy(std::vector<std::vector<float>>& out) const;
    bool SaveTractAnisotropy(const std::string& name) const;
    bool SaveTractIndexValues(const std::string& name, const std::string& indexName) const;
};

/// Writes all tracts of all sets as one cluster file: each tract carries the position of its set.
/// False for an empty list.
bool SaveTractSets(const std::string& name, const std::vector<const TractSet*>& sets);

/// Unit tangents of a tract's points: forward difference at the first point, backward at the last,
/// half the central difference between.
void TractTangents(const Tract& tract, std::vector<float>& out);

/// The 1000-byte track file header (version 2).
struct TrkHeader {
    uint8_t bytes[1000];
    /// Fills the header for a grid with 0 tracts and 0 properties: its voxel-to-RAS matrix is
    /// `voxelToRas` (the library's own frame of the grid when null) and its voxel order the matrix's.
    void Init(VolumeGeometry geometry, const float voxelSize[3], const float* voxelToRas = nullptr);
};

}  // namespace tractkit
