/*
 * Groups tracts that occupy nearly the same cells of a coarse grid. Clustering happens while
 * tracts are added: AddTract turns a tract into sorted cell lists, looks up earlier tracts through
 * the cells they registered in, and calls Merge for the ones that match. Tract numbers index the
 * parallel per-tract lists, and every cluster's id equals its position in the cluster list, which
 * Merge and SortClusters both maintain. Run therefore only orders the result. The base class can
 * also build clusters from ready-made labels, and ComputeTractFeatures reduces a tract to a
 * fixed-size vector.
 */
#include "TractClustering.h"

#include "FeatureClustering.h"

#include <algorithm>
#include <cmath>

namespace tractkit {

BasicCluster::~BasicCluster() = default;

// Sorting moves the owning pointers, not the entries, so raw ClusterEntry pointers held per tract
// stay valid. The ids must be rewritten afterwards because Merge uses an id as a list position.
void BasicCluster::SortClusters() {
    std::stable_sort(clusters.begin(), clusters.end(),
                     [](const auto& a, const auto& b) { return a->members.size() > b->members.size(); });
    for (uint32_t i = 0; i < clusters.size(); ++i)
        clusters[i]->id = i;
}

template <typename Label>
void BasicCluster::ClustersFromLabels(const std::vector<Label>& labels) {
    clusters.clear();
    std::vector<uint32_t> order(labels.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Sorting tract numbers by label puts equal labels side by side, and stability keeps the
    // numbers ascending within a label. Labels 2, 0, 2, 1 give the order 1, 3, 0, 2 and, after the
    // size sort, the clusters {0, 2}, {1}, {3}.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return labels[a] < labels[b]; });
    for (size_t i = 0; i < order.size(); ++i) {
        if (i == 0 || labels[order[i]] != labels[order[i - 1]]) {
            clusters.push_back(std::make_unique<ClusterEntry>());
            clusters.back()->id = uint32_t(clusters.size() - 1);
        }
        clusters.back()->members.push_back(order[i]);
    }
    SortClusters();
}

// The template body lives in this source file, so each label type used from another one needs an
// instantiation here.
template void BasicCluster::ClustersFromLabels<uint8_t>(const std::vector<uint8_t>&);

void GridCell::Neighbours(const GridCell& c, const VolumeGeometry& g, std::vector<GridCell>& out) {
    out.clear();
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                if (!dx && !dy && !dz)
                    continue;
                const int32_t x = c.x + dx, y = c.y + dy, z = c.z + dz;
                // Checked per axis before indexing, since a step over the edge of a row could
                // otherwise yield the index of a cell in another row.
                if (x < 0 || y < 0 || z < 0 || x >= g.width || y >= g.height || z >= g.depth)
                    continue;
                out.push_back({x, y, z, int32_t(g.Index(x, y, z))});
            }
}

TractCluster::TractCluster(float extentX, float extentY, float extentZ, float size) : cellSize(size) {
    const float e[3] = {extentX, extentY, extentZ};
    int64_t dims[3] = {0, 0, 0};
    for (int a = 0; a < 3; ++a) {
        // An extent of 10 with cells of 4 gives floor(3.5) = 3 cells.
        const float n = std::floor(e[a] / size + 1);
        // NaN and infinite quotients fail this test and become 0, so the cast sees only values it
        // can represent.
        dims[a] = n >= 1 && n < 2147483647.0f ? int64_t(n) : 0;
    }
    // Cell indices must fit 32 bits.
    if (!(size > 0) || dims[0] * dims[1] * dims[2] > int64_t(INT32_MAX))
        dims[0] = dims[1] = dims[2] = 0;
    cellGrid = VolumeGeometry(int32_t(dims[0]), int32_t(dims[1]), int32_t(dims[2]));
    cellGrid.Compute();
}

std::vector<uint32_t>& TractCluster::RegisterInCell(uint32_t cell, uint32_t tract) {
    std::vector<uint32_t>& list = cellTracts[cell];
    list.push_back(tract);
    return list;
}

namespace {

// Whether every value of the sorted list a is in the sorted list b.
bool Includes(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace

// The tract's number is its position in the per-tract lists, so all four lists grow by one entry
// even when no point falls inside the grid.
void TractCluster::AddTract(const float* coords, uint32_t coordCount) {
    const uint32_t t = uint32_t(tractCluster.size());
    tractCluster.push_back(nullptr);
    tractLengths.push_back(coordCount);
    std::vector<uint32_t> passed, near;
    // Signed and 64 bits wide, so that -1 differs from every 32-bit cell index.
    int64_t previous = -1;
    for (uint32_t k = 0; k + 3 <= coordCount; k += 3) {
        // Rounds to the nearest cell centre: with cells of 4, a coordinate of 5.9 falls in cell 1
        // and 6 in cell 2.
        const float c[3] = {std::floor(coords[k] / cellSize + 0.5f), std::floor(coords[k + 1] / cellSize + 0.5f),
                            std::floor(coords[k + 2] / cellSize + 0.5f)};
        // Written as a negated condition so that NaN is rejected too, and tested in float so that
        // only values inside the grid are cast to int.
        if (!(c[0] >= 0 && c[1] >= 0 && c[2] >= 0 && c[0] <= float(cellGrid.width - 1) &&
              c[1] <= float(cellGrid.height - 1) && c[2] <= float(cellGrid.depth - 1)))
            continue;
        const GridCell cell{int32_t(c[0]), int32_t(c[1]), int32_t(c[2]), 0};
        const uint32_t index = uint32_t(cellGrid.Index(cell.x, cell.y, cell.z));
        // Consecutive points in one cell add nothing new to either list.
        if (int64_t(index) == previous)
            continue;
        previous = index;
        passed.push_back(index);
        GridCell::Neighbours(cell, cellGrid, neighbours);
        for (const GridCell& n : neighbours)
            near.push_back(uint32_t(n.index));
    }
    std::sort(passed.begin(), passed.end());
    passed.erase(std::unique(passed.begin(), passed.end()), passed.end());
    std::sort(near.begin(), near.end());
    near.erase(std::unique(near.begin(), near.end()), near.end());

    if (!passed.empty() && !near.empty()) {
        // A tract registers in its lowest and highest cell only; the candidates are the earlier
        // tracts registered in one of those two cells.
        std::vector<uint32_t> candidates = RegisterInCell(passed.front(), t);
        const std::vector<uint32_t>& high = RegisterInCell(passed.back(), t);
        candidates.insert(candidates.end(), high.begin(), high.end());
        // The tract has just registered itself and must be taken out: its own cell lists are not
        // stored until the end of this method.
        candidates.erase(std::remove(candidates.begin(), candidates.end(), t), candidates.end());
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        for (uint32_t J : candidates) {
            // An earlier candidate in this loop may already have brought both tracts into one
            // cluster.
            if (tractCluster[t] && tractCluster[t] == tractCluster[J])
                continue;
            // Lengths of 30 and 27 floats differ by 0.1 and pass; 30 and 24 give 0.2f and are
            // skipped.
            const float lj = float(tractLengths[J]), lt = float(tractLengths[t]);
            const float r = std::fabs((lj - lt) / std::max(lj, lt));
            // Compared widened with the double 0.2: a quotient of exactly 0.2f is above it.
            if (double(r) > 0.2)
                continue;
            // The match must hold both ways: every cell of the earlier tract borders a cell of
            // this one, and the reverse. One direction alone would let a short tract match any
            // longer one beside it.
            if (Includes(tractCells[J], near) && Includes(passed, tractNeighbourCells[J]))
                Merge(t, J);
        }
    }
    tractCells.push_back(std::move(passed));
    tractNeighbourCells.push_back(std::move(near));
}

void TractCluster::AssignCluster(const std::vector<uint32_t>& tracts, ClusterEntry* entry) {
    for (uint32_t t : tracts)
        tractCluster[t] = entry;
}

// A null cluster means the tract has matched nothing yet, so there are four cases: join two
// clusters, extend either one, or start a new one.
void TractCluster::Merge(uint32_t a, uint32_t b) {
    if (a == b)
        return;
    ClusterEntry* A = tractCluster[a];
    ClusterEntry* B = tractCluster[b];
    if (A && B) {
        if (A == B)
            return;
        // The smaller cluster is absorbed, which keeps the number of reassigned tracts low; on a
        // tie the cluster of the first argument survives.
        ClusterEntry* target = B->members.size() > A->members.size() ? B : A;
        ClusterEntry* other = target == A ? B : A;
        target->members.insert(target->members.end(), other->members.begin(), other->members.end());
        // Must come before the removal below, which destroys the absorbed entry along with its
        // member list.
        AssignCluster(other->members, target);
        // The last entry takes over the removed entry's position and id.
        const uint32_t pos = other->id;
        // With five clusters and id 1 absorbed, entry 4 moves to position 1 and gets id 1. If the
        // absorbed entry is already last, dropping it is enough.
        if (pos + 1 != clusters.size()) {
            clusters[pos] = std::move(clusters.back());
            clusters[pos]->id = pos;
        }
        clusters.pop_back();
    } else if (A) {
        A->members.push_back(b);
        tractCluster[b] = A;
    } else if (B) {
        B->members.push_back(a);
        tractCluster[a] = B;
    } else {
        auto entry = std::make_unique<ClusterEntry>();
        entry->id = uint32_t(clusters.size());
        entry->members = {b, a};
        tractCluster[a] = tractCluster[b] = entry.get();
        clusters.push_back(std::move(entry));
    }
}

// Tracts that matched nothing are in no cluster; their tractCluster entry stays null.
bool TractCluster::Run() {
    SortClusters();
    return true;
}

// Packs first point, last point, a point near the middle and a length measure into ten values.
// Fewer than 3 floats give all zeros.
TractFeatures ComputeTractFeatures(const float* c, uint32_t n) {
    TractFeatures f{};
    if (n < 3)
        return f;
    // Half the point count, rounded down, times 3. For 12 floats (4 points) M is 6 and the middle
    // point starts at float 3, the second point.
    const uint32_t M = 3 * (n / 6);
    // A tract of one point has no point before its middle: its first point stands in.
    const uint32_t mid = M >= 3 ? M - 3 : 0;
    for (int k = 0; k < 3; ++k) {
        f[size_t(k)] = double(c[k]);
        f[size_t(3 + k)] = double(c[n - 3 + uint32_t(k)]);
        f[size_t(6 + k)] = double(c[mid + uint32_t(k)]);
    }
    f[9] = double(M);
    return f;
}

}  // namespace tractkit
