// The tract set's edits and history as tables of steps: after every step the tract order, the undo
// store, the batch sizes and the redo runs are compared, and the set's invariants are checked.
#include "TractSet.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <vector>

using namespace tractkit;

namespace {

// A voxel size of 1 on each axis, so point coordinates in the tests can be read directly as voxel
// coordinates.
const float kUnit[3] = {1, 1, 1};

// Tract i starts at x = i (its identity) and has i % 3 + 2 points; its colour is 0x100 + i.
TractSet& Fill(TractSet& set, int n, int first = 0) {
    for (int i = first; i < first + n; ++i) {
        Tract t;
        for (int p = 0; p < i % 3 + 2; ++p) {
            t.push_back(float(i));
            t.push_back(float(p));
            t.push_back(0);
        }
        set.tracts.push_back(t);
        set.tractColors.push_back(0x100 + uint32_t(i));
    }
    return set;
}

// Reads the identity back from the first x. This works for tracts made by Fill, whose points share
// one whole-number x that float holds exactly. An empty tract has no x and shows as -1.
std::vector<int> Ids(const TractList& list) {
    std::vector<int> ids;
    for (const Tract& t : list)
        ids.push_back(t.empty() ? -1 : int(t[0]));
    return ids;
}

// The invariants every operation keeps; colours are checked to have moved with their tracts.
void CheckInvariants(const TractSet& s, const std::string& where) {
    SCOPED_TRACE(where);
    // The size checks are ASSERTs because the loops below index the colours by tract position. A
    // failure leaves this function only; the calling test goes on.
    ASSERT_EQ(s.tractColors.size(), s.tracts.size());
    ASSERT_EQ(s.deletedColors.size(), s.deletedTracts.size());
    // Each stored tract belongs to exactly one batch, so the batch sizes must add up to the store.
    // After storing one tract and then two, {1, 2} matches three stored tracts.
    EXPECT_EQ(std::accumulate(s.undoBatchSizes.begin(), s.undoBatchSizes.end(), size_t(0)), s.deletedTracts.size());
    // A run names positions in the current tract list, so it must be non-empty and end within it:
    // {3, 2} needs at least five tracts.
    for (const TractRun& r : s.redoRuns) {
        EXPECT_GT(r.count, 0u);
        EXPECT_LE(size_t(r.first) + r.count, s.tracts.size());
    }
    for (size_t i = 0; i < s.tracts.size(); ++i) {
        // Empty tracts are skipped because they have no first x from which to work out the
        // expected colour.
        if (!s.tracts[i].empty()) {
            EXPECT_EQ(s.tractColors[i], 0x100 + uint32_t(s.tracts[i][0])) << "tract " << i;
        }
    }
    for (size_t i = 0; i < s.deletedTracts.size(); ++i) {
        if (!s.deletedTracts[i].empty()) {
            EXPECT_EQ(s.deletedColors[i], 0x100 + uint32_t(s.deletedTracts[i][0])) << "stored " << i;
        }
    }
}

// One operation and the whole state expected after it. Steps share one set, so each step starts
// from the state the previous one left.
struct Step {
    std::string what;
    std::function<void(TractSet&)> op;
    std::vector<int> tracts;
    // Identities in the undo store, oldest first. A -1 is an empty tract, as left by Delete({1,
    // 1}): the first 1 takes the tract out, the second stores the empty remainder, and both count
    // in the batch of 2.
    std::vector<int> store;
    std::vector<uint32_t> batches;
    std::vector<TractRun> runs;
};

struct HistoryCase {
    std::string name;
    int tractCount;
    std::vector<Step> steps;
};

// The numbers are positions in the set at that step, not identities: in 0 4 5 3 2 1, Delete({4})
// removes tract 2. The list is captured by value because the table's function outlives the
// argument.
std::function<void(TractSet&)> Delete(std::vector<uint32_t> list) {
    return [list](TractSet& s) { s.DeleteTracts(list); };
}
// Keeping deletes the other positions as one batch. The survivors stay in set order, not list
// order: with 1 2 0, Keep({2, 2, 0}) removes only position 1 and leaves 1 0. If nothing is left to
// delete, no batch is added.
std::function<void(TractSet&)> Keep(std::vector<uint32_t> list) {
    return [list](TractSet& s) { s.KeepTracts(list); };
}
void Undo(TractSet& s) { s.Undo(); }
void Redo(TractSet& s) { s.Redo(); }

// A delete stores tracts in list order and closes the gaps. An undo takes the last batch from the
// back of the store, appends it to the set and records it as a run {first, count}; a redo deletes
// a run's tracts in position order and uses the run up. Deleting {2, 0} of five leaves 1 3 4 and
// stores 2 0; undo gives 1 3 4 0 2 with run {3, 2}; redo stores 0 2. A delete shifts and shrinks
// runs instead of clearing them: removing position 0 turns {3, 2} into {2, 2}.
const std::vector<HistoryCase> kHistory = {
    {"delete, undo, redo, undo", 5,
     {{"delete {2,0}", Delete({2, 0}), {1, 3, 4}, {2, 0}, {2}, {}},
      {"undo", Undo, {1, 3, 4, 0, 2}, {}, {}, {{3, 2}}},
      {"redo", Redo, {1, 3, 4}, {0, 2}, {2}, {}},
      {"undo again", Undo, {1, 3, 4, 2, 0}, {}, {}, {{3, 2}}},
      {"undo with nothing stored", Undo, {1, 3, 4, 2, 0}, {}, {}, {{3, 2}}}}},
    {"a run moves down and disappears", 5,
     {{"delete {3,4}", Delete({3, 4}), {0, 1, 2}, {3, 4}, {2}, {}},
      {"undo", Undo, {0, 1, 2, 4, 3}, {}, {}, {{3, 2}}},
      {"delete {0}: run (3,2) becomes (2,2)", Delete({0}), {1, 2, 4, 3}, {0}, {1}, {{2, 2}}},
      {"delete the run's tracts", Delete({2, 3}), {1, 2}, {0, 4, 3}, {1, 2}, {}},
      {"redo with no run", Redo, {1, 2}, {0, 4, 3}, {1, 2}, {}}}},
    {"a run cut in part keeps its rest", 6,
     {{"delete {1,2,3}", Delete({1, 2, 3}), {0, 4, 5}, {1, 2, 3}, {3}, {}},
      {"undo", Undo, {0, 4, 5, 3, 2, 1}, {}, {}, {{3, 3}}},
      {"delete {4}", Delete({4}), {0, 4, 5, 3, 1}, {2}, {1}, {{3, 2}}},
      {"redo deletes the run's rest", Redo, {0, 4, 5}, {2, 3, 1}, {1, 2}, {}},
      {"undo brings back the last batch", Undo, {0, 4, 5, 1, 3}, {2}, {1}, {{3, 2}}},
      {"undo brings back the first", Undo, {0, 4, 5, 1, 3, 2}, {}, {}, {{3, 2}, {5, 1}}}}},
    {"empty and repeated lists", 4,
     {{"delete nothing", Delete({}), {0, 1, 2, 3}, {}, {}, {}},
      {"positions past the end are ignored", Delete({7, 4}), {0, 1, 2, 3}, {}, {}, {}},
      {"a repeated index stores an empty tract", Delete({1, 1}), {0, 2, 3}, {1, -1}, {2}, {}},
      {"undo", Undo, {0, 2, 3, -1, 1}, {}, {}, {{3, 2}}},
      {"the empty tract drops out at the next delete", Delete({0}), {2, 3, 1}, {0}, {1}, {{2, 1}}}}},
    {"keep", 3,
     {{"keep {1}", Keep({1}), {1}, {0, 2}, {2}, {}},
      {"keep every tract", Keep({0}), {1}, {0, 2}, {2}, {}},
      {"undo", Undo, {1, 2, 0}, {}, {}, {{1, 2}}},
      {"keep with duplicates", Keep({2, 2, 0}), {1, 0}, {2}, {1}, {{1, 1}}}}},
    {"take", 4,
     {{"delete {3}", Delete({3}), {0, 1, 2}, {3}, {1}, {}},
      {"take all", [](TractSet& s) {
           // Starts with two empty tracts to show that taking replaces the caller's list rather
           // than appending to it. The undo store and its batches stay behind, so the next undo
           // still works and its run starts at position 0.
           TractList mine(2);
           s.TakeTracts(mine);
           EXPECT_EQ(Ids(mine), (std::vector<int>{0, 1, 2}));
       },
       {}, {3}, {1}, {}},
      {"undo into the empty set", Undo, {3}, {}, {}, {{0, 1}}}}},
};

class History : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(History, StepsKeepTheInvariants) {
    const HistoryCase& c = GetParam();
    TractSet set(VolumeGeometry(10, 10, 10), kUnit);
    Fill(set, c.tractCount);
    CheckInvariants(set, "start");
    for (const Step& step : c.steps) {
        step.op(set);
        SCOPED_TRACE(step.what);
        // Runs before the comparisons below, so damage to the set's structure is reported as such
        // and not only as a wrong order.
        CheckInvariants(set, step.what);
        EXPECT_EQ(Ids(set.tracts), step.tracts);
        EXPECT_EQ(Ids(set.deletedTracts), step.store);
        EXPECT_EQ(set.undoBatchSizes, step.batches);
        EXPECT_EQ(set.redoRuns, step.runs);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, History, ::testing::ValuesIn(kHistory),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them unique, so case names must still differ once
                             // other characters become underscores.
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

TEST(TractSet, DeletingSwapsStorageWithoutCopying) {
    TractSet set(VolumeGeometry(10, 10, 10), kUnit);
    Fill(set, 3);
    // The address of a tract's points identifies its buffer. Tract 2 slides from position 2 to 1
    // when tract 0 goes, and an unchanged address shows that the buffer moved along without its
    // points being copied.
    const float* storage = set.tracts[2].data();
    set.DeleteTracts({0});
    EXPECT_EQ(set.tracts[1].data(), storage);
    // Read before the undo, which empties the store; the same buffer must then turn up at the end
    // of the set.
    const float* stored = set.deletedTracts[0].data();
    set.Undo();
    EXPECT_EQ(set.tracts.back().data(), stored);
}

TEST(TractSet, MergeAppendsEverythingAndShiftsRuns) {
    TractSet a(VolumeGeometry(10, 10, 10), kUnit), b(VolumeGeometry(10, 10, 10), kUnit);
    Fill(a, 10);
    Fill(b, 5, 20);
    // Puts tract 24 into b's store as a batch of one and leaves 20 to 23, so the merge has history
    // to carry over as well as tracts.
    b.DeleteTracts({4});
    // Set by hand, as no undo has run. Behind a's ten tracts the run must start at 10, so {0, 2}
    // becomes {10, 2}.
    b.redoRuns = {{0, 2}};
    a.clusterLabels = {7};
    a.Merge(b);
    CheckInvariants(a, "merged");
    EXPECT_EQ(a.tracts.size(), 14u);
    EXPECT_EQ(Ids(a.tracts).back(), 23);
    EXPECT_EQ(a.redoRuns, (std::vector<TractRun>{{10, 2}}));
    EXPECT_EQ(Ids(a.deletedTracts), (std::vector<int>{24}));
    EXPECT_EQ(a.undoBatchSizes, (std::vector<uint32_t>{1}));
    EXPECT_EQ(a.clusterLabels, (std::vector<uint32_t>{7}));
    EXPECT_EQ(b.tracts.size(), 4u);  // the other set is unchanged
}

TEST(TractSet, AddTractsMovesNonEmptyTractsWithTheTrackingColour) {
    TractSet set(VolumeGeometry(10, 10, 10), kUnit);
    // The empty middle entry must be skipped, so three entries add two tracts. The other two are
    // moved from, and the caller finds them empty afterwards.
    TractList list = {{1, 2, 3, 4, 5, 6}, {}, {7, 8, 9, 1, 1, 1}};
    set.AddTracts(list);
    EXPECT_EQ(set.tracts.size(), 2u);
    EXPECT_EQ(set.tractColors, (std::vector<uint32_t>{kDefaultTractColour, kDefaultTractColour}));
    EXPECT_TRUE(list[0].empty());
    EXPECT_TRUE(list[2].empty());
}

// Sector: the quadrant x > 0, y > 0 of the plane z = 0 (a = x axis, b = y axis, c = origin).
const float kA[3] = {1, 0, 0}, kB[3] = {0, 1, 0}, kC[3] = {0, 0, 0};

struct SectorCase {
    const char* what;
    Tract tract;
    // Index of the crossing point's first float, three per point: the third point gives 6. 0 can
    // stand for no crossing because a crossing needs a point before it, so the first point never
    // is one.
    uint32_t offset;
};

TEST(TractSet, SectorCrossings) {
    const std::vector<SectorCase> cases = {
        {"crosses upward inside the sector", {2, 3, -1, 2, 3, 1}, 3},
        {"crosses downward at the third point", {2, 3, 1, 2, 3, 0.5f, 2, 3, -1}, 6},
        {"touches the plane: -, 0, - crosses at the second point", {2, 3, -1, 2, 3, 0, 2, 3, -1}, 3},
        {"after a 0 the next point is no crossing", {-2, 3, -1, -2, 3, 0, 2, 3, -1}, 0},
        {"crosses outside the sector", {-2, 3, -1, -2, 3, 1}, 0},
        {"never reaches the plane", {2, 3, 1, 2, 3, 2}, 0},
        {"starts in the plane", {2, 3, 0, 2, 3, 1}, 0},
        {"the first counting crossing ends the walk", {-2, 3, -1, -2, 3, 1, 2, 3, -1, 2, 3, 1}, 6},
        {"no points", {}, 0},
    };
    TractSet set(VolumeGeometry(10, 10, 10), kUnit);
    for (const SectorCase& c : cases) {
        set.tracts.push_back(c.tract);
        set.tractColors.push_back(0);
    }
    // The stale 99 shows that old contents are replaced: the result holds exactly one entry per
    // tract, in tract order.
    std::vector<uint32_t> out = {99};
    set.FindSectorCrossings(kA, kB, kC, out);
    ASSERT_EQ(out.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(out[i], cases[i].offset) << cases[i].what;
}

TEST(TractSet, SectorDeleteColourAndCut) {
    // Each block below edits its tracts, so each gets a fresh set.
    auto make = [] {
        auto s = std::make_unique<TractSet>(VolumeGeometry(10, 10, 10), kUnit);
        s->tracts = {{2, 3, -1, 2, 3, 1, 2, 3, 2},  // crosses at point 1, three points
                     {5, 5, 5, 5, 5, 6},            // no crossing
                     {2, 3, -1, 2, 3, 1}};          // crosses, two points only
        s->tractColors = {0x101, 0x102, 0x103};
        return s;
    };
    {
        auto s = make();
        // With true the crossing tracts go, here positions 0 and 2, as a single batch that one
        // undo can restore; with false the tracts that do not cross go.
        s->DeleteBySector(kA, kB, kC, true);
        EXPECT_EQ(s->tracts.size(), 1u);
        EXPECT_EQ(s->undoBatchSizes, (std::vector<uint32_t>{2}));
        EXPECT_EQ(s->deletedColors, (std::vector<uint32_t>{0x101, 0x103}));
    }
    {
        auto s = make();
        s->DeleteBySector(kA, kB, kC, false);
        EXPECT_EQ(s->deletedColors, (std::vector<uint32_t>{0x102}));
    }
    {
        auto s = make();
        // Takes out the one tract without a crossing, from both parallel arrays so that positions
        // and colours still match.
        s->tracts.erase(s->tracts.begin() + 1);
        s->tractColors.erase(s->tractColors.begin() + 1);
        s->DeleteBySector(kA, kB, kC, false);  // nothing matches: no batch
        EXPECT_TRUE(s->undoBatchSizes.empty());
    }
    {
        auto s = make();
        s->ColorBySector(kA, kB, kC, 0xABCDEF);
        EXPECT_EQ(s->tractColors, (std::vector<uint32_t>{0xABCDEF, 0x102, 0xABCDEF}));
    }
    {
        auto s = make();
        // A run is planted so that its removal by the cut can be seen.
        s->redoRuns = {{0, 1}};
        // Tract 0 crosses at offset 3: its first three floats stay in place, while the other six
        // become a new tract at the end with the same colour. The cut adds no batch, so Undo
        // cannot join the pieces again.
        s->CutAtSector(kA, kB, kC);
        ASSERT_EQ(s->tracts.size(), 4u);
        EXPECT_EQ(s->tracts[0], (Tract{2, 3, -1}));
        EXPECT_EQ(s->tracts[2], (Tract{2, 3, -1, 2, 3, 1}));  // two points: untouched
        EXPECT_EQ(s->tracts[3], (Tract{2, 3, 1, 2, 3, 2}));   // the crossing point starts the tail
        EXPECT_EQ(s->tractColors, (std::vector<uint32_t>{0x101, 0x102, 0x103, 0x101}));
        EXPECT_TRUE(s->redoRuns.empty());
        EXPECT_TRUE(s->undoBatchSizes.empty());
    }
}

TEST(TractSet, PointVoxels) {
    TractSet set(VolumeGeometry(10, 10, 10), kUnit);
    // The first tract covers rounding to the nearest voxel, with halves going up: 0.4 gives 0, 0.5
    // gives 1, -0.5 gives 0 and 2.6 gives 3.
    set.tracts = {{0.4f, 0.5f, -0.5f, 2.6f, 3, 4}, {7, 8, 9}, {}, {1, 1, 1}};
    set.tractColors.assign(4, 0);
    // The entry already present must survive, as end points are appended to the caller's list.
    std::vector<VoxelPoint> ends = {{9, 9, 9}};
    set.GetEndPointVoxels(ends);
    // The scan ends at the first tract without points; a one-point tract gives its point twice.
    EXPECT_EQ(ends, (std::vector<VoxelPoint>{{9, 9, 9}, {0, 1, 0}, {3, 3, 4}, {7, 8, 9}, {7, 8, 9}}));
    std::vector<VoxelPoint> all;
    set.GetPointVoxels(all);
    // Unlike the end points, this walk passes over the empty tract and reaches {1, 1, 1}; the
    // one-point tract gives its point once.
    EXPECT_EQ(all, (std::vector<VoxelPoint>{{0, 1, 0}, {3, 3, 4}, {7, 8, 9}, {1, 1, 1}}));
}

// A tract is deleted when at least one voxel inside the grid is passed by no other tract. In the
// fourth case tract 0 shares (1,1,1) with tract 1 and (2,2,2) with tract 2, so it stays, while
// tract 2 goes because it alone passes (5,5,5).
TEST(TractSet, LoneTracts) {
    struct Case {
        const char* what;
        TractList tracts;
        std::vector<int> deleted;  // positions, ascending
    };
    const std::vector<Case> cases = {
        {"two tracts through the same voxels", {{1, 1, 1, 2, 2, 2}, {1.2f, 1, 1, 2, 2.3f, 2}}, {}},
        {"one tract inside the grid", {{1, 1, 1}}, {0}},
        {"points outside the grid do not count", {{-3, 1, 1, 1, 1, 12}}, {}},
        {"only the tracts with a voxel of their own", {{1, 1, 1, 2, 2, 2}, {1, 1, 1}, {2, 2, 2, 5, 5, 5}, {9, 9, 9}},
         {2, 3}},
        {"a tract passing its own voxel twice is still alone there", {{4, 4, 4, 4, 4, 4.2f}, {1, 1, 1}}, {0, 1}},
    };
    for (const Case& c : cases) {
        TractSet set(VolumeGeometry(10, 10, 10), kUnit);
        set.tracts = c.tracts;
        set.tractColors.assign(c.tracts.size(), 0);
        set.DeleteLoneTracts();
        EXPECT_EQ(set.deletedTracts.size(), c.deleted.size()) << c.what;
        EXPECT_EQ(set.tracts.size(), c.tracts.size() - c.deleted.size()) << c.what;
        // The second bound is needed because the size check above does not stop the test on a
        // mismatch. Deleted tracts must be stored in ascending position.
        for (size_t k = 0; k < c.deleted.size() && k < set.deletedTracts.size(); ++k)
            EXPECT_EQ(set.deletedTracts[k], c.tracts[size_t(c.deleted[k])]) << c.what;
        EXPECT_EQ(set.undoBatchSizes.size(), c.deleted.empty() ? 0u : 1u) << c.what;
    }
}

}  // namespace
