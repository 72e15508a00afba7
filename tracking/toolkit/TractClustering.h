// Tract clustering: the clusterers' common base and the voxel-overlap clusterer, which joins tracts
// that run through the same cells of a coarse grid and have similar lengths.
//
// A caller makes a clusterer, hands it the tracts one at a time (AddTract), runs it and reads the
// clusters, each a list of tract numbers (the order of the AddTract calls), largest first.
#pragma once

#include "TrackingTypes.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tractkit {

/// One cluster: its tracts in the order they joined, and its position in the owner's list.
struct ClusterEntry {
    std::vector<uint32_t> members;
    uint32_t id = 0;
};

class BasicCluster {
public:
    virtual ~BasicCluster();
    /// Hands over one tract: coordCount floats, three per point.
    virtual void AddTract(const float* coords, uint32_t coordCount) = 0;
    /// Clusters (or orders) what was added; false when the clusterer refuses its settings.
    virtual bool Run() = 0;

    std::vector<std::unique_ptr<ClusterEntry>> clusters;

protected:
    /// Orders the clusters by member count, largest first (equal counts keep their order), and
    /// renumbers their ids.
    void SortClusters();
    /// Rebuilds the clusters from one label per tract: one cluster per label that occurs, tracts
    /// ascending, then sorted.
    template <typename Label>
    void ClustersFromLabels(const std::vector<Label>& labels);
};

/// A cell of a grid and its linear index.
struct GridCell {
    int32_t x = 0, y = 0, z = 0;
    int32_t index = 0;
    /// The cells inside the grid that share a face, an edge or a corner with the cell (at most 26;
    /// not the cell itself).
    static void Neighbours(const GridCell& cell, const VolumeGeometry& grid, std::vector<GridCell>& out);
};

class TractCluster : public BasicCluster {
public:
    /// A grid of floor(extent / cellSize + 1) cells per axis; cells are centred on the multiples of
    /// the cell size. A cell size that is not positive, or a grid too large to index, leaves an
    /// empty grid in which every point is outside.
    TractCluster(float extentX, float extentY, float extentZ, float cellSize);

    void AddTract(const float* coords, uint32_t coordCount) override;
    bool Run() override;

    std::vector<uint32_t>& RegisterInCell(uint32_t cell, uint32_t tract);
    void Merge(uint32_t added, uint32_t earlier);
    void AssignCluster(const std::vector<uint32_t>& tracts, ClusterEntry* entry);

    VolumeGeometry cellGrid;
    float cellSize = 1;
    /// Cell lists, made on first use. Cell indices are 32-bit, so cells of grids above 65,536 cells
    /// stay apart.
    std::unordered_map<uint32_t, std::vector<uint32_t>> cellTracts;
    std::vector<ClusterEntry*> tractCluster;                 ///< per tract: its cluster, or null
    std::vector<std::vector<uint32_t>> tractCells;           ///< per tract: its cells, ascending
    std::vector<std::vector<uint32_t>> tractNeighbourCells;  ///< per tract: their neighbours, ascending
    std::vector<uint32_t> tractLengths;                      ///< per tract: its coordCount

private:
    std::vector<GridCell> neighbours;
};

}  // namespace tractkit
