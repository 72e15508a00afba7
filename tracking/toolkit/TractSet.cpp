/*
 * Edits the live tract list and keeps its undo and redo history. Deletions by position, sector,
 * selection or voxel sharing all end in DeleteTracts, which fills the undo store; Undo takes
 * batches back from its end and Redo deletes the run that Undo recorded. The sector operations
 * share one crossing search. Tracts and their colours are parallel lists, live and deleted alike,
 * and must change together. Redo runs hold positions in the live list, so an edit that moves
 * tracts has to remap or clear them.
 */
#include "TractSet.h"

#include "volume/VoxelFrame.h"

#include <algorithm>
#include <cmath>

namespace tractkit {

TractSet::TractSet(const VolumeGeometry& g, const float vs[3]) : TrackingContext(nullptr, g, vs) {}

TractSet::TractSet(const FibVolume* volume, const VolumeGeometry& g, const float vs[3])
    : TrackingContext(volume, g, vs) {}

// The toolkit's operations are members only: a tract set is the tracking context itself.
static_assert(sizeof(TractSet) == sizeof(TrackingContext));

bool TractSet::VoxelFrame(float out[16]) const { return VoxelFrameOf(geometry, voxelSize, voxelToWorld, out); }

void TractSet::Merge(const TractSet& other) {
    // Runs of the other set move up by the tracts already here: with 100 present, a run at 5
    // becomes one at 105. The other set's undo batches go on top, so they are undone first.
    const uint32_t base = uint32_t(tracts.size());
    for (const TractRun& r : other.redoRuns)
        redoRuns.push_back({r.first + base, r.count});
    tracts.insert(tracts.end(), other.tracts.begin(), other.tracts.end());
    tractColors.insert(tractColors.end(), other.tractColors.begin(), other.tractColors.end());
    deletedTracts.insert(deletedTracts.end(), other.deletedTracts.begin(), other.deletedTracts.end());
    deletedColors.insert(deletedColors.end(), other.deletedColors.begin(), other.deletedColors.end());
    undoBatchSizes.insert(undoBatchSizes.end(), other.undoBatchSizes.begin(), other.undoBatchSizes.end());
}

void TractSet::DeleteTracts(const std::vector<uint32_t>& indices) {
    const size_t count = tracts.size();
    uint32_t moved = 0;
    for (uint32_t i : indices) {
        if (i >= count)
            continue;
        deletedTracts.emplace_back();
        // The swap leaves an empty slot behind, and emptiness is the mark by which the loop below
        // closes the gaps.
        deletedTracts.back().swap(tracts[i]);
        deletedColors.push_back(tractColors[i]);
        ++moved;
    }
    // Without a valid position, neither history changes.
    if (moved == 0)
        return;
    undoBatchSizes.push_back(moved);
    // map[j] = number of non-empty tracts in front of position j.
    std::vector<uint32_t> map(count + 1);
    uint32_t kept = 0;
    for (size_t j = 0; j < count; ++j) {
        // Recorded before kept grows. Deleting 1 and 3 of five tracts gives 0, 1, 1, 2, 2, 3, so a
        // run of 3 from position 2 becomes a run of 2 from position 1.
        map[j] = kept;
        if (!tracts[j].empty()) {
            if (kept != j) {
                tracts[kept].swap(tracts[j]);
                tractColors[kept] = tractColors[j];
            }
            ++kept;
        }
    }
    map[count] = kept;
    tracts.resize(kept);
    tractColors.resize(kept);
    size_t out = 0;
    // The list is compacted in place: out never passes the run being read. Runs reaching past the
    // old count, or with no tract left, are dropped.
    for (const TractRun& r : redoRuns) {
        if (size_t(r.first) + r.count > count)
            continue;
        const uint32_t f = map[r.first], e = map[r.first + r.count];
        if (e != f)
            redoRuns[out++] = {f, e - f};
    }
    redoRuns.resize(out);
}

// Looks for the first step through the plane spanned by a and b at c that lands between the two
// arms. The result is the float offset of the point after the step; the first point cannot count,
// so 0 means no crossing.
void TractSet::FindSectorCrossings(const float a[3], const float b[3], const float c[3],
                                   std::vector<uint32_t>& out) const {
    out.assign(tracts.size(), 0);
    const float n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    const float t = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    for (size_t i = 0; i < tracts.size(); ++i) {
        const Tract& tr = tracts[i];
        float prev = 0;
        for (size_t k = 0; k + 3 <= tr.size(); k += 3) {
            float u[3] = {tr[k] - c[0], tr[k + 1] - c[1], tr[k + 2] - c[2]};
            const float d = n[0] * u[0] + n[1] * u[1] + n[2] * u[2];
            // Landing exactly on the plane counts as the crossing, and leaving it does not count
            // again: distances -1, 0, 2 cross once, at the second point.
            const bool crosses = (prev < 0 && d >= 0) || (prev > 0 && d <= 0);
            prev = d;
            if (!crosses)
                continue;
            const float len = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
            if (len != 0) {
                u[0] /= len;
                u[1] /= len;
                u[2] /= len;
            }
            const float ua = u[0] * a[0] + u[1] * a[1] + u[2] * a[2];
            const float ub = u[0] * b[0] + u[1] * b[1] + u[2] * b[2];
            // For unit a and b, a direction between them is closer to each arm than the arms are
            // to each other. With arms 90 degrees apart t is 0: a direction midway scores 0.71 on
            // both and passes, one at 120 degrees from a scores -0.5 and fails.
            if (t < ua && t < ub) {
                out[i] = uint32_t(k);
                break;
            }
        }
    }
}

void TractSet::DeleteBySector(const float a[3], const float b[3], const float c[3], bool deleteCrossing) {
    std::vector<uint32_t> crossings;
    FindSectorCrossings(a, b, c, crossings);
    std::vector<uint32_t> list;
    list.reserve(tracts.size() / 16 + 100);
    // With deleteCrossing false the test turns round, and the tracts that miss the sector go.
    for (uint32_t i = 0; i < crossings.size(); ++i)
        if ((crossings[i] != 0) == deleteCrossing)
            list.push_back(i);
    DeleteTracts(list);
}

// The head keeps the points before the crossing and the tail starts with the point at it: 30
// floats cut at offset 12 leave 4 points and 6 points. Two-point tracts stay whole.
void TractSet::CutAtSector(const float a[3], const float b[3], const float c[3]) {
    std::vector<uint32_t> crossings;
    FindSectorCrossings(a, b, c, crossings);
    TractList tails;
    std::vector<uint32_t> colors;
    for (size_t i = 0; i < crossings.size(); ++i) {
        const uint32_t k = crossings[i];
        if (k == 0 || tracts[i].size() <= 6)
            continue;
        tails.emplace_back(tracts[i].begin() + k, tracts[i].end());
        colors.push_back(tractColors[i]);
        tracts[i].resize(k);
    }
    // Tails are appended only after the loop, so the crossing offsets keep matching their tracts,
    // and each takes its head's colour.
    for (size_t j = 0; j < tails.size(); ++j) {
        tracts.emplace_back();
        tracts.back().swap(tails[j]);
        tractColors.push_back(colors[j]);
    }
    redoRuns.clear();
}

void TractSet::GetEndPointVoxels(std::vector<VoxelPoint>& out) const {
    for (const Tract& t : tracts) {
        if (t.size() < 3)
            break;
        // Offset of the last whole point; a one-point tract therefore yields the same voxel twice.
        const size_t last = (t.size() / 3 - 1) * 3;
        out.push_back({RoundToVoxel16(t[0]), RoundToVoxel16(t[1]), RoundToVoxel16(t[2])});
        out.push_back({RoundToVoxel16(t[last]), RoundToVoxel16(t[last + 1]), RoundToVoxel16(t[last + 2])});
    }
}

void TractSet::GetPointVoxels(std::vector<VoxelPoint>& out) const {
    for (const Tract& t : tracts)
        for (size_t k = 0; k + 3 <= t.size(); k += 3)
            out.push_back({RoundToVoxel16(t[k]), RoundToVoxel16(t[k + 1]), RoundToVoxel16(t[k + 2])});
}

void TractSet::Undo() {
    if (undoBatchSizes.empty())
        return;
    const uint32_t n = undoBatchSizes.back();
    // Recorded before anything is appended, so the run starts at the old count. Popping from the
    // back returns the batch in reverse order of its deletion.
    redoRuns.push_back({uint32_t(tracts.size()), n});
    for (uint32_t i = 0; i < n && !deletedTracts.empty(); ++i) {
        tracts.emplace_back();
        tracts.back().swap(deletedTracts.back());
        tractColors.push_back(deletedColors.back());
        deletedTracts.pop_back();
        deletedColors.pop_back();
    }
    undoBatchSizes.pop_back();
}

void TractSet::Redo() {
    if (redoRuns.empty())
        return;
    const TractRun r = redoRuns.back();
    // Popped before DeleteTracts, which rewrites the remaining runs. The deletion is stored as a
    // new batch, so it can be undone again.
    redoRuns.pop_back();
    std::vector<uint32_t> list(r.count);
    for (uint32_t i = 0; i < r.count; ++i)
        list[i] = r.first + i;
    DeleteTracts(list);
}

// Flags make order and repeats in the selection irrelevant. An empty selection deletes every
// tract, as one batch.
void TractSet::KeepTracts(const std::vector<uint32_t>& indices) {
    std::vector<uint8_t> keep(tracts.size(), 0);
    for (uint32_t i : indices)
        if (i < keep.size())
            keep[i] = 1;
    std::vector<uint32_t> list;
    list.reserve(tracts.size());
    for (uint32_t i = 0; i < keep.size(); ++i)
        if (!keep[i])
            list.push_back(i);
    DeleteTracts(list);
}

void TractSet::TakeTracts(TractList& list) {
    list.clear();
    list.swap(tracts);
    tractColors.clear();
    // The runs point at tracts that have left the set. The undo store stays, so earlier deletions
    // can still be brought back.
    redoRuns.clear();
}

void TractSet::ColorBySector(const float a[3], const float b[3], const float c[3], uint32_t color) {
    std::vector<uint32_t> crossings;
    FindSectorCrossings(a, b, c, crossings);
    for (size_t i = 0; i < crossings.size(); ++i)
        if (crossings[i] != 0)
            tractColors[i] = color;
}

// Deletes the tracts that have at least one voxel to themselves. A label is T for an unvisited
// voxel, a tract's position for a single visitor, and T + 1 once shared.
void TractSet::DeleteLoneTracts() {
    const uint64_t voxels = geometry.VoxelCount64();
    const uint32_t T = uint32_t(tracts.size());
    std::vector<uint32_t> labels(voxels, T);
    for (uint32_t i = 0; i < T; ++i) {
        const Tract& t = tracts[i];
        for (size_t k = 0; k + 3 <= t.size(); k += 3) {
            const int64_t x = RoundToVoxel(t[k]), y = RoundToVoxel(t[k + 1]), z = RoundToVoxel(t[k + 2]);
            if (!geometry.Contains(x, y, z))
                continue;
            uint32_t& o = labels[geometry.Index(x, y, z)];
            // With T = 3, visits by tracts 0 and 2 take a label from 3 to 0 to 4, where it stays.
            // Repeated visits by one tract change nothing.
            if (o != T + 1 && o != i)
                o = o == T ? i : T + 1;
        }
    }
    std::vector<uint8_t> lone(T, 0);
    for (uint32_t o : labels)
        if (o < T)
            lone[o] = 1;
    std::vector<uint32_t> list;
    for (uint32_t i = 0; i < T; ++i)
        if (lone[i])
            list.push_back(i);
    DeleteTracts(list);
}

}  // namespace tractkit
