// Regions: voxel edits and searches, statistics and painting, the smoothing filters, the surface
// (closed, oriented, outward) and the region files byte for byte.
#include "ToolkitTestUtil.h"
#include "TrackingRegion.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

using namespace tractkit;
using namespace tktest;

namespace {

using tractkit::TrackingRegion;

// Drives the region class and its surface mesh through small grids whose results can be worked out
// by hand. Region() hands out a region with its change mark cleared, so a check sees only what the
// next call did. The voxel tests rest on one rule: the point list stays sorted and free of
// duplicates, because searches and file output follow that order. The mesh tests combine
// ClosedAndOriented, which finds holes and flipped triangles, with Euler, which tells a single
// sphere-like piece from several pieces or handles. File tests write into a scratch directory and
// compare offsets in the bytes read back.
const float kUnit[3] = {1, 1, 1};

using Points = std::vector<VoxelPoint>;

// Takes the points by value because AddPoints rewrites the list it is given. The default grid is
// 10 × 10 × 10, so valid coordinates run from 0 to 9.
TrackingRegion Region(Points pts = {}, VolumeGeometry g = VolumeGeometry(10, 10, 10)) {
    TrackingRegion r(g, kUnit);
    if (!pts.empty())
        r.AddPoints(pts, false);
    // AddPoints may have set the mark already; without this reset, the cases that expect 0 could
    // not tell an untouched region from an edited one.
    r.modified = 0;
    return r;
}

// The comparison is strict, so two equal neighbours fail as well: true means ascending and without
// duplicates. Lists of zero or one point pass.
bool Sorted(const Points& p) {
    for (size_t i = 1; i < p.size(); ++i)
        if (!VoxelLess(p[i - 1], p[i]))
            return false;
    return true;
}

TEST(RegionVoxels, AddAndRemove) {
    struct Case {
        const char* what;
        Points start;
        Points list;
        bool remove;
        Points result;
        // What AddPoints leaves in the caller's list, which is part of its contract: points
        // outside the grid are dropped and the rest sorted, or the list ends up empty when it
        // filled an empty region.
        Points listAfter;
        uint8_t modified;
    };
    // The expected order has z as the most significant key, then y, then x, so (2, 0, 0) comes
    // before (1, 1, 0), and (0, 0, 1) comes last. The mark goes to 1 even when a union or removal
    // changes no voxel; it stays 0 only where no listed point lies inside the grid. In the last
    // case the list keeps its duplicate (1, 1, 1), while the region itself never holds one.
    const std::vector<Case> cases = {
        {"all outside: nothing changes", {{1, 1, 1}}, {{-1, 0, 0}, {10, 0, 0}, {0, 0, 10}}, false, {{1, 1, 1}}, {}, 0},
        {"into an empty region: the sorted list without duplicates",
         {},
         {{2, 0, 0}, {1, 1, 0}, {2, 0, 0}, {0, 0, 1}},
         false,
         {{2, 0, 0}, {1, 1, 0}, {0, 0, 1}},
         {},
         1},
        {"points already there", {{1, 1, 1}, {2, 2, 2}}, {{2, 2, 2}}, false, {{1, 1, 1}, {2, 2, 2}}, {{2, 2, 2}}, 1},
        {"a union, the list left filtered and sorted",
         {{5, 5, 5}},
         {{9, 9, 9}, {-3, 0, 0}, {1, 0, 0}, {5, 5, 5}},
         false,
         {{1, 0, 0}, {5, 5, 5}, {9, 9, 9}},
         {{1, 0, 0}, {5, 5, 5}, {9, 9, 9}},
         1},
        {"removing points that are not there", {{1, 1, 1}}, {{3, 3, 3}}, true, {{1, 1, 1}}, {{3, 3, 3}}, 1},
        {"removing some", {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, {{3, 3, 3}, {1, 1, 1}, {1, 1, 1}}, true, {{2, 2, 2}},
         {{1, 1, 1}, {1, 1, 1}, {3, 3, 3}}, 1},
    };
    for (const Case& c : cases) {
        TrackingRegion r = Region(c.start);
        // A copy, since the call modifies its argument and the table is const.
        Points list = c.list;
        r.AddPoints(list, c.remove);
        EXPECT_EQ(r.points, c.result) << c.what;
        EXPECT_EQ(list, c.listAfter) << c.what;
        EXPECT_EQ(r.modified, c.modified) << c.what;
        EXPECT_TRUE(Sorted(r.points)) << c.what;
    }
}

TEST(RegionVoxels, SearchFlipShift) {
    TrackingRegion empty = Region();
    EXPECT_FALSE(empty.Contains({0, 0, 0}));
    empty.Flip(1);
    // Flipping marks the region as modified even when it has no points to move.
    EXPECT_EQ(empty.modified, 1);

    const Points pts = {{1, 2, 3}, {4, 2, 3}, {0, 0, 0}, {9, 9, 9}, {3, 7, 1}};
    TrackingRegion r = Region(pts);
    for (const VoxelPoint& p : pts)
        EXPECT_TRUE(r.Contains(p));
    // In sort order this point falls between the stored (1, 2, 3) and (4, 2, 3), so a search that
    // stops at the nearest entry without testing for equality would wrongly report it.
    EXPECT_FALSE(r.Contains({2, 2, 3}));
    EXPECT_FALSE(r.Intersects({}));
    EXPECT_FALSE(r.Intersects({{5, 5, 5}, {8, 8, 8}}));
    EXPECT_TRUE(r.Intersects({{5, 5, 5}, {3, 7, 1}}));

    const Points before = r.points;
    for (int axis = 0; axis < 3; ++axis) {
        r.Flip(axis);
        // Sorted again, so every flipped point is found.
        EXPECT_TRUE(Sorted(r.points)) << axis;
        for (VoxelPoint p : before) {
            int16_t& c = axis == 0 ? p.x : axis == 1 ? p.y : p.z;
            // On an axis of 10 voxels a flip maps c to 9 - c: (1, 2, 3) becomes (8, 2, 3) along x.
            // Doing it twice gives back the original list, which the end of the loop checks.
            c = int16_t(9 - c);
            EXPECT_TRUE(r.Contains(p)) << axis;
        }
        r.Flip(axis);
        EXPECT_EQ(r.points, before) << axis;
    }

    // The surface is built separately from five other voxels, because the point here is only that
    // Shift carries an existing mesh along with the voxels.
    ASSERT_TRUE(r.surfaceModel.BuildFromPoints({{4, 4, 4}, {4, 5, 4}, {5, 4, 4}, {5, 5, 4}, {4, 4, 5}}, 1.0));
    const SurfacePoint v0 = r.surfaceModel.surface->vertices[0];
    r.modified = 0;
    // Shift does not clip: (0, 0, 0) becomes (1, -2, 3) although y is now outside the grid. It
    // also leaves the modified mark alone, unlike Flip.
    r.Shift({1, -2, 3});
    EXPECT_EQ(r.points[0], (VoxelPoint{1, -2, 3}));
    EXPECT_EQ(r.modified, 0);
    EXPECT_EQ(r.surfaceModel.surface->vertices[0], (SurfacePoint{v0[0] + 1, v0[1] - 2, v0[2] + 3}));
}

// The images hold x, 2x and 3x, so each expected mean follows directly from the x coordinates of
// the voxels and shows which image it came from.
TEST(RegionVoxels, StatisticsAndRasterize) {
    MemoryFib fib;
    FibVolume& v = fib.v;
    fib.SetGrid(VolumeGeometry(10, 10, 10));
    const char* names[3] = {"fa0", "color", "md"};
    for (int k = 0; k < 3; ++k) {
        std::vector<float> img(1000);
        for (size_t i = 0; i < img.size(); ++i)
            img[i] = float(k + 1) * float(i % 10);  // x times (k + 1)
        fib.AddIndexImage(names[k], fib.Keep(img));
    }
    v.baseEntryCount = 2;

    const float vs[3] = {2, 2, 0.5f};
    TrackingRegion empty(VolumeGeometry(10, 10, 10), vs);
    std::vector<float> out = {42};
    empty.GetStatistics(v, out);
    // Results are appended: the 42 already in the vector survives, and an empty region adds just
    // two zeros instead of the full set of values.
    EXPECT_EQ(out, (std::vector<float>{42, 0, 0}));

    TrackingRegion one(VolumeGeometry(10, 10, 10), vs);
    Points p = {{3, 4, 5}};
    one.AddPoints(p, false);
    out.clear();
    one.GetStatistics(v, out);
    // One voxel of 2 × 2 × 0.5 mm gives count 1 and volume 2. Its position follows three times, as
    // centre and as the two ends of its bounding box, and then a mean and deviation for fa0 (3, 0)
    // and md (9, 0). The color image would have given 6, and is left out.
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 3, 4, 5, 3, 4, 5, 3, 0, 9, 0}));

    TrackingRegion two(VolumeGeometry(10, 10, 10), vs);
    p = {{2, 0, 0}, {6, 1, 2}};
    two.AddPoints(p, false);
    out.clear();
    two.GetStatistics(v, out);
    // Eleven values describe the shape, followed by two for each of the two images reported. The
    // size is asserted first because the lines below index up to 13.
    ASSERT_EQ(out.size(), 11u + 2 * 2);
    EXPECT_EQ(out[2], 4.0f);
    EXPECT_EQ(out[11], 4.0f);   // fa0 mean of 2 and 6
    // The deviation divides by the number of voxels: for 2 and 6 around the mean 4 it is sqrt((4 +
    // 4) / 2) = 2. Dividing by one less would give about 2.83.
    EXPECT_EQ(out[12], 2.0f);   // its standard deviation
    EXPECT_EQ(out[13], 12.0f);  // md: 3x

    ByteVolume b;
    two.Shift({4, 0, 0});  // (6, 0, 0) and (10, 1, 2): the second falls outside
    two.Rasterize(b, 7);
    ASSERT_EQ(b.data.size(), 1000u);
    EXPECT_EQ(b.data[6], 7);
    size_t set = 0;
    for (uint8_t x : b.data)
        set += x != 0;
    // Without a bounds check, (10, 1, 2) would have the linear index 10 + 10 + 200 = 220 and paint
    // voxel (0, 2, 2).
    EXPECT_EQ(set, 1u);
    // Painting an empty region into the used volume must also erase the 7 left by the previous
    // call.
    Region().Rasterize(b, 7);
    EXPECT_EQ(std::count(b.data.begin(), b.data.end(), 0), 1000);
}

TEST(ByteVolumeFilters, BoxAndWeightedSmoothing) {
    ByteVolume v(VolumeGeometry(5, 5, 5));
    v.data[62] = 255;  // the centre voxel (2, 2, 2)
    ByteVolume box = v;
    box.BoxSmooth();
    // Integer division: 255 / 27 is 9. The 27 voxels of the 3 × 3 × 3 block around the centre each
    // get that value, and the far corner stays 0.
    EXPECT_EQ(box.data[62], 255 / 27);
    EXPECT_EQ(box.data[0], 0);
    EXPECT_EQ(std::count(box.data.begin(), box.data.end(), uint8_t(9)), 27);
    ByteVolume w = v;
    w.WeightedSmooth();
    // The divisor 34 matches a weight of 4 for the centre, 2 for each of the 6 face neighbours,
    // and 1 for each of the 12 edge neighbours and the 6 voxels two steps along an axis: 4 + 12 +
    // 12 + 6. The centre thus keeps 1020 / 34 = 30.
    EXPECT_EQ(w.data[62], 4 * 255 / 34);
    EXPECT_EQ(w.data[61], 2 * 255 / 34);
    EXPECT_EQ(w.data[60], 255 / 34);       // two steps along x
    EXPECT_EQ(w.data[62 + 6], 255 / 34);   // an edge neighbour (+1 +width)
    EXPECT_EQ(w.data[62 + 31], 0);         // a corner neighbour has no weight
    // Linear offsets reach into the next row at the end of a row.
    ByteVolume row(VolumeGeometry(4, 3, 1));
    row.data[3] = 27;
    row.BoxSmooth();
    // Voxel 4 is (0, 1, 0), the linear successor of (3, 0, 0) though not its neighbour in space.
    // It receives 27 / 27 = 1.
    EXPECT_EQ(row.data[4], 1);
    ByteVolume r(VolumeGeometry(3, 2, 2));
    for (size_t i = 0; i < r.data.size(); ++i)
        r.data[i] = uint8_t(i);
    r.ReversePlanes();
    // Each plane of six bytes is reversed on its own, which mirrors x and y together while the
    // order of the planes stays the same.
    EXPECT_EQ(r.data, (std::vector<uint8_t>{5, 4, 3, 2, 1, 0, 11, 10, 9, 8, 7, 6}));
}

// Every edge of a closed, consistently oriented mesh is used once in each direction.
bool ClosedAndOriented(const RegionSurface& s) {
    std::map<std::pair<uint32_t, uint32_t>, int> directed;
    for (const auto& t : s.triangles)
        for (int k = 0; k < 3; ++k)
            ++directed[{t[k], t[(k + 1) % 3]}];
    for (const auto& [e, n] : directed) {
        // A count of 2 means that two neighbouring triangles run along the edge in the same
        // direction, so one is flipped, or that more than two meet there. A missing reverse edge
        // is a hole. A mesh without triangles passes, so callers that need a real surface must
        // check that separately.
        if (n != 1)
            return false;
        const auto back = directed.find({e.second, e.first});
        if (back == directed.end() || back->second != 1)
            return false;
    }
    return true;
}

// Vertices minus edges plus faces: 2 for one closed piece without handles, as in a tetrahedron
// with 4 - 6 + 4. Two separate such pieces give 4, and a handle lowers the result by 2. Sorting
// the two ends makes an edge shared by two triangles count once.
int64_t Euler(const RegionSurface& s) {
    std::set<std::pair<uint32_t, uint32_t>> edges;
    for (const auto& t : s.triangles)
        for (int k = 0; k < 3; ++k)
            edges.insert(std::minmax(t[k], t[(k + 1) % 3]));
    return int64_t(s.vertices.size()) - int64_t(edges.size()) + int64_t(s.triangles.size());
}

// A solid ball around voxel (c, c, c). Coordinates run from 0 to 2c - 1, so the radius must stay
// below c or the ball is cut off. With c = 10 and radius 7 it spans 3 to 17.
Points Sphere(int c, int radius) {
    Points p;
    for (int z = 0; z < 2 * c; ++z)
        for (int y = 0; y < 2 * c; ++y)
            for (int x = 0; x < 2 * c; ++x)
                if ((x - c) * (x - c) + (y - c) * (y - c) + (z - c) * (z - c) <= radius * radius)
                    p.push_back({int16_t(x), int16_t(y), int16_t(z)});
    return p;
}

TEST(RegionSurfaceMesh, SphereIsClosedAndOutward) {
    for (int radius : {2, 4, 7}) {
        SCOPED_TRACE(radius);
        RegionSurfaceModel m;
        ASSERT_TRUE(m.BuildFromPoints(Sphere(10, radius), 1.0));
        const RegionSurface& s = *m.surface;
        EXPECT_GT(s.triangles.size(), 20u);
        EXPECT_TRUE(ClosedAndOriented(s));
        EXPECT_EQ(Euler(s), 2);
        ASSERT_EQ(s.normals.size(), s.vertices.size());
        for (size_t i = 0; i < s.vertices.size(); ++i) {
            const float d[3] = {s.vertices[i][0] - 10, s.vertices[i][1] - 10, s.vertices[i][2] - 10};
            // Seen from the centre of a ball, an outward normal has a positive dot product with
            // the vector to its vertex. Reversed winding passes the closedness check, so only this
            // one notices it.
            ASSERT_GT(d[0] * s.normals[i][0] + d[1] * s.normals[i][1] + d[2] * s.normals[i][2], 0) << i;
            const float len = std::sqrt(s.normals[i][0] * s.normals[i][0] + s.normals[i][1] * s.normals[i][1] +
                                        s.normals[i][2] * s.normals[i][2]);
            EXPECT_NEAR(len, 1.0f, 1e-5f);
        }
        // Halved by a scale of 2, with the sorted lists of the unscaled mesh.
        RegionSurfaceModel half;
        ASSERT_TRUE(half.BuildFromPoints(Sphere(10, radius), 2.0));
        EXPECT_EQ(half.surface->vertices[5][0], s.vertices[5][0] / 2);
        EXPECT_EQ(half.sortedTriangles[0], m.sortedTriangles[0]);
    }
}

TEST(RegionSurfaceMesh, RandomShapesAreClosed) {
    // Blobs of random voxels away from the border: whatever the cases met, no hole and no flipped
    // triangle, for bytes and floats alike.
    std::mt19937 gen(11);
    for (int round = 0; round < 20; ++round) {
        ByteVolume b(VolumeGeometry(12, 11, 10));
        // 1320 is 12 × 11 × 10. The loops below fill x 2 to 9, y 2 to 8 and z 2 to 7, which leaves
        // two empty layers on every side.
        FloatVolume f{VolumeGeometry(12, 11, 10), std::vector<float>(1320, 0)};
        std::uniform_int_distribution<int> coin(0, 2);
        for (int z = 2; z < 8; ++z)
            for (int y = 2; y < 9; ++y)
                for (int x = 2; x < 10; ++x)
                    if (coin(gen) == 0) {
                        b.data[size_t(x + 12 * (y + 11 * z))] = 100;
                        // Values are 0.5, 1.5 or 2.5. At the level 0.75 the 0.5 voxels count as
                        // outside, so the float mesh gets a different shape from the byte mesh.
                        f.values[size_t(x + 12 * (y + 11 * z))] = 0.5f + float(coin(gen));
                    }
        RegionSurface sb(b, uint8_t(50));
        EXPECT_TRUE(ClosedAndOriented(sb)) << round;
        RegionSurface sf(f, 0.75f);
        EXPECT_TRUE(ClosedAndOriented(sf)) << round;
    }
}

TEST(RegionSurfaceMesh, SameMeshAsGatheringEachBlock) {
    // The cubes polygonised are those whose 27-voxel block holds values on both sides of the level,
    // as gathering each block finds them, over the volume with two layers of its lowest value around
    // it (the values reach the border everywhere).
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> value(0, 1);
    FloatVolume f{VolumeGeometry(9, 8, 7), std::vector<float>(504)};
    for (float& v : f.values)
        v = value(gen) < 0.8f ? 0.2f : value(gen);
    const float lowest = *std::min_element(f.values.begin(), f.values.end());
    for (float level : {0.2f, 0.5f, 0.9f}) {
        RegionSurface fast(f, level);
        // (At 0.2, the value of most voxels, crossings fall onto corners and triangles collapse.)
        if (level != 0.2f) {
            EXPECT_TRUE(ClosedAndOriented(fast)) << level;
        }
        // Taking the smaller of the two keeps the padding from lying above the level, even in a
        // volume whose values all do. Two layers per side turn 9 × 8 × 7 into 13 × 12 × 11.
        const FloatVolume p = PaddedVolume(f, 2, std::min(lowest, level));
        RegionSurface slow;
        // The constructor used for the fast mesh takes a volume and a level; here the grid layout
        // has to be filled in by hand, for the padded size, before PolygonizeCube is called.
        slow.rowLength = 13;
        slow.planeSize = 13 * 12;
        slow.margin = 2;
        std::vector<float> block;
        uint32_t i = 0;
        for (int z = 0; z < 11; ++z)
            for (int y = 0; y < 12; ++y)
                for (int x = 0; x < 13; ++x, ++i) {
                    GatherNeighbourhood(p.values.data(), p.geometry, x, y, z, i, block);
                    // Fewer than 27 values means that the block sticks out of the padded volume.
                    if (block.size() != 27)
                        continue;
                    // A value equal to the level counts as below, and both sides of the test must
                    // treat it alike. At level 0.2 this decides the side of most voxels.
                    const bool below = p.values[i] <= level;
                    if (std::any_of(block.begin(), block.end(), [&](float v) { return below ? v > level : v <= level; }))
                        slow.PolygonizeCube(p, x, y, z, i, double(level));
                }
        // Runs once, after the last cube, when the list of triangles is complete.
        slow.ComputeNormals();
        EXPECT_EQ(fast.triangles, slow.triangles) << level;
        EXPECT_EQ(fast.vertices, slow.vertices) << level;
        EXPECT_EQ(fast.normals, slow.normals) << level;
        EXPECT_FALSE(fast.triangles.empty());
    }
    std::vector<float> corner;
    GatherNeighbourhood(f.values.data(), f.geometry, 0, 0, 0, 0, corner);
    // A corner voxel has 2 × 2 × 2 values in reach, and a voxel on one face has 2 × 3 × 3 = 18.
    // The second call gives 18 and not 26, so the output is replaced on each call.
    EXPECT_EQ(corner.size(), 8u);
    GatherNeighbourhood(f.values.data(), f.geometry, 8, 3, 3, 8 + 3 * 9 + 3 * 72, corner);
    EXPECT_EQ(corner.size(), 18u);
}

// A region that touches the grid's border, low or high, on any axis, is closed there: points at the
// corner of the working volume, labels and float images that fill a grid to its faces.
TEST(RegionSurfaceMesh, ClosedAtTheGridBorder) {
    Points corner;
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                corner.push_back({int16_t(x), int16_t(y), int16_t(z)});
    RegionSurfaceModel points;
    ASSERT_TRUE(points.BuildFromPoints(corner, 1.0));
    EXPECT_TRUE(ClosedAndOriented(*points.surface));
    EXPECT_EQ(Euler(*points.surface), 2);
    float low[3] = {1e9f, 1e9f, 1e9f};
    for (const SurfacePoint& v : points.surface->vertices)
        for (int k = 0; k < 3; ++k)
            low[k] = std::min(low[k], v[k]);
    for (float c : low)
        EXPECT_LT(c, 0.0f);  // the surface closes just outside voxel 0

    const VolumeGeometry g(7, 6, 5);
    std::vector<uint32_t> labels(210, 0);
    FloatVolume full{g, std::vector<float>(210, 0.0f)};
    for (int z = 0; z < 5; ++z)
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 7; ++x) {
                const bool inside = x <= 3 || y >= 4 || z == 4;  // reaches five of the six faces
                labels[size_t(g.Index(x, y, z))] = inside ? 9 : 0;
                full.values[size_t(g.Index(x, y, z))] = inside ? 2.0f : 0.5f;
            }
    RegionSurfaceModel fromLabels;
    ASSERT_TRUE(fromLabels.BuildFromLabels(labels.data(), g, 1));
    EXPECT_TRUE(ClosedAndOriented(*fromLabels.surface));
    RegionSurfaceModel fromFloats;
    ASSERT_TRUE(fromFloats.BuildFromFloatVolume(full, 1.0f));
    EXPECT_TRUE(ClosedAndOriented(*fromFloats.surface));
    EXPECT_EQ(Euler(*fromFloats.surface), 2);
    // Every value above the level: the whole grid is the shape, closed by the padding.
    FloatVolume all{g, std::vector<float>(210, 3.0f)};
    // The padding cannot be lower than the smallest value here, 3, unless the level is taken into
    // account; otherwise there would be no crossing and no surface.
    RegionSurface box(all, 1.0f);
    EXPECT_TRUE(ClosedAndOriented(box));
    EXPECT_EQ(Euler(box), 2);
}

TEST(RegionSurfaceMesh, CasesWithoutSurface) {
    RegionSurfaceModel m;
    EXPECT_FALSE(m.BuildFromPoints({{5, 5, 5}}, 1.0));  // 200 / 27 = 7 stays below 20
    EXPECT_FALSE(m.surface);
    EXPECT_FALSE(m.BuildFromPoints({}, 3.0));
    ASSERT_TRUE(m.BuildFromPoints(Sphere(6, 3), 1.0));
    const auto lists = m.sortedTriangles[2];
    EXPECT_FALSE(m.BuildFromPoints({{1, 1, 1}}, 1.0));
    // A failed build from points drops the old surface but keeps the sorted lists, so after a
    // failure the lists do not describe the current surface.
    EXPECT_FALSE(m.surface);
    EXPECT_EQ(m.sortedTriangles[2], lists);  // the previous lists stay

    FloatVolume flat{VolumeGeometry(6, 6, 6), std::vector<float>(216, 1.0f)};
    EXPECT_FALSE(m.BuildFromFloatVolume(flat, 5.0f));
    // Here the build also reports false, yet an empty surface object is left behind. Callers must
    // go by the return value, not by whether the pointer is set.
    ASSERT_TRUE(m.surface);
    EXPECT_TRUE(m.surface->vertices.empty());
    FloatVolume zero{VolumeGeometry(6, 6, 6), std::vector<float>(216, 0.0f)};
    RegionSurfaceModel keep;
    ASSERT_TRUE(keep.BuildFromPoints(Sphere(6, 3), 1.0));
    EXPECT_FALSE(keep.BuildFromFloatVolume(zero, 0.0f));  // no positive value: nothing changes
    EXPECT_FALSE(keep.surface->vertices.empty());
}

TEST(RegionSurfaceMesh, FloatThresholdLabelsAndCopies) {
    // A cube of value 10 in a 9³ volume of 0; the automatic threshold is 0.85 × 10.
    FloatVolume f{VolumeGeometry(9, 9, 9), std::vector<float>(729, 0)};
    for (int z = 3; z <= 5; ++z)
        for (int y = 3; y <= 5; ++y)
            for (int x = 3; x <= 5; ++x)
                f.values[size_t(x + 9 * (y + 9 * z))] = 10;
    RegionSurfaceModel m;
    // A threshold of 0 asks for the automatic one, taken from the largest value in the volume.
    ASSERT_TRUE(m.BuildFromFloatVolume(f, 0));
    const RegionSurface& s = *m.surface;
    EXPECT_TRUE(ClosedAndOriented(s));
    EXPECT_EQ(Euler(s), 2);
    // The crossing on the edge from (5, 4, 4) (value 10) to (6, 4, 4) (value 0) at level 8.5: mu = 0.15.
    bool found = false;
    // The position is 5 + (10 - 8.5) / (10 - 0) = 5.15.
    for (const SurfacePoint& v : s.vertices)
        found |= v[1] == 4 && v[2] == 4 && std::fabs(v[0] - 5.15f) < 1e-5f;
    EXPECT_TRUE(found);
    // A corner value equal to the level puts the crossing exactly on that corner: on a background of
    // 1 at level 1, the vertices are the 54 background voxels face-adjacent to the cube.
    FloatVolume g = f;
    for (float& v : g.values)
        v = v == 0 ? 1.0f : v;
    RegionSurfaceModel exact;
    ASSERT_TRUE(exact.BuildFromFloatVolume(g, 1.0f));
    // A cube of 3 × 3 × 3 has 6 faces of 9 voxels. Every crossing there lands on the background
    // voxel, (10 - 1) / (10 - 1) = 1 whole step out, so crossings from different edges must merge
    // into one vertex.
    EXPECT_EQ(exact.surface->vertices.size(), 54u);
    for (const SurfacePoint& v : exact.surface->vertices)
        for (float c : v)
            EXPECT_EQ(c, std::floor(c));
    // Sorted lists: list k + 3 is list k read backwards; list 0 ascends by the first vertex's x.
    for (int k = 0; k < 3; ++k) {
        const auto& up = m.sortedTriangles[k];
        // The lists hold vertex indices, three per triangle, hence the step of 3 below. Reading a
        // list backwards therefore also reverses the winding inside each triangle.
        ASSERT_EQ(up.size(), s.triangles.size() * 3);
        EXPECT_EQ(std::vector<uint32_t>(up.rbegin(), up.rend()), m.sortedTriangles[k + 3]);
        for (size_t t = 3; t < up.size(); t += 3)
            EXPECT_LE(s.vertices[up[t - 3]][k], s.vertices[up[t]][k]);
    }

    std::vector<uint32_t> labels(1331, 0);
    for (int z = 3; z <= 7; ++z)
        for (int y = 3; y <= 7; ++y)
            for (int x = 3; x <= 7; ++x)
                labels[size_t(x + 11 * (y + 11 * z))] = 3;
    RegionSurfaceModel l;
    EXPECT_FALSE(l.BuildFromLabels(labels.data(), VolumeGeometry(11, 11, 11), 3));  // 3 < 3 fails everywhere
    // A voxel is inside when its label is greater than the given number, so 2 selects label 3.
    ASSERT_TRUE(l.BuildFromLabels(labels.data(), VolumeGeometry(11, 11, 11), 2));
    EXPECT_TRUE(ClosedAndOriented(*l.surface));

    RegionSurfaceModel copy;
    // A value unlike the source's, so that the check further down shows the assignment really
    // overwrote it.
    copy.color = 1;
    copy = m;
    ASSERT_TRUE(copy.surface);
    // Assignment makes a copy of the mesh instead of sharing it, so changing one model leaves the
    // other as it was. Assigning an empty model clears both surface and lists.
    EXPECT_NE(copy.surface.get(), m.surface.get());
    EXPECT_EQ(copy.surface->triangles, s.triangles);
    EXPECT_EQ(copy.color, 0xFFFFFFu);
    EXPECT_EQ(copy.sortedTriangles[4], m.sortedTriangles[4]);
    copy = RegionSurfaceModel();
    EXPECT_FALSE(copy.surface);
    EXPECT_TRUE(copy.sortedTriangles[0].empty());
}

TEST(RegionFiles, TextMatAndNifti) {
    ScratchDir tmp;
    const float vs[3] = {2, 3, 4};
    TrackingRegion r(VolumeGeometry(4, 3, 2), vs);
    Points p = {{1, 2, 1}, {0, 0, 0}, {3, 2, 0}};
    r.AddPoints(p, false);

    ASSERT_TRUE(r.SaveToFile(tmp / "r.txt", {}));
    // Points come out in stored order, not in the order they were added, and each line ends with a
    // space before the line break.
    EXPECT_EQ(ReadText(tmp / "r.txt"), "0 0 0 \n3 2 0 \n1 2 1 \n");
    // The extension is matched with its case, and a refused name must not leave an empty file
    // behind. A name that is nothing but the extension is refused in the same way below.
    EXPECT_FALSE(r.SaveToFile(tmp / "r.TXT", {}));
    EXPECT_FALSE(std::filesystem::exists(tmp / "r.TXT"));
    {
        InDir here(tmp.Dir());
        EXPECT_FALSE(r.SaveToFile(".mat", {}));
        EXPECT_FALSE(std::filesystem::exists(".mat"));
    }

    ASSERT_TRUE(r.SaveToFile(tmp / "r.mat", {}));
    const auto m = ReadBytes(tmp / "r.mat");
    // Two matrices follow each other: 20 header bytes, a 10-byte name and 12 bytes of sizes, then
    // at offset 42 another header, a 6-byte name and, from offset 68, the 24 voxels.
    ASSERT_EQ(m.size(), 2u * 20 + 10 + 12 + 6 + 24);
    EXPECT_EQ(At<int32_t>(m, 0), 20);
    EXPECT_EQ(At<int32_t>(m, 8), 3);
    EXPECT_EQ(At<int32_t>(m, 30), 4);
    EXPECT_EQ(At<int32_t>(m, 38), 2);
    EXPECT_EQ(At<int32_t>(m, 42), 50);
    EXPECT_EQ(At<int32_t>(m, 50), 24);
    EXPECT_EQ(m[68 + 0], 255);
    EXPECT_EQ(m[68 + 11], 255);
    // Voxel (1, 2, 1) lies in the second plane of 12, at 1 + 2 × 4 = 9. Likewise (3, 2, 0) is at
    // 11 in the first plane.
    EXPECT_EQ(m[68 + 12 + 9], 255);
    EXPECT_EQ(std::count(m.begin() + 68, m.end(), 255), 3);

    ASSERT_TRUE(r.SaveToFile(tmp / "r.nii", {}));
    ASSERT_TRUE(r.SaveToFile(tmp / "r.nii.gz", {}));
    const auto n = ReadBytes(tmp / "r.nii");
    EXPECT_TRUE(IsGzip(ReadBytes(tmp / "r.nii.gz")));
    EXPECT_EQ(ReadGzip(tmp / "r.nii.gz"), n);
    // Voxel data starts at offset 352, after the 348-byte NIfTI header and its 4 extension bytes.
    ASSERT_EQ(n.size(), 352u + 24);
    EXPECT_EQ(At<int16_t>(n, 40), 3);
    EXPECT_EQ(At<int16_t>(n, 70), 2);
    EXPECT_EQ(At<int16_t>(n, 72), 8);
    EXPECT_EQ(At<float>(n, 80), 2.0f);
    EXPECT_EQ(At<float>(n, 280), 2.0f);
    EXPECT_EQ(At<float>(n, 300), 3.0f);
    EXPECT_EQ(At<int16_t>(n, 252), 0);
    EXPECT_EQ(At<int16_t>(n, 254), 1);
    // Without a transform each plane is written mirrored in x and y, which moves index 11 to 0 and
    // index 0 to 11. With a transform the voxels keep their own order.
    EXPECT_EQ(n[352], 255);  // voxel (3, 2, 0) comes first without a transform
    EXPECT_EQ(n[352 + 11], 255);

    const std::vector<float> t = {1, 0, 0, 5, 0, 1, 0, 6, 0, 0, 1, 7};
    ASSERT_TRUE(r.SaveToFile(tmp / "t.nii", t));
    const auto nt = ReadBytes(tmp / "t.nii");
    EXPECT_EQ(nt[352], 255);  // voxel (0, 0, 0) comes first with one
    EXPECT_EQ(nt[352 + 11], 255);
    // The twelve numbers are stored row by row from offset 280, four floats each, so the shifts of
    // the first and third row sit at 280 + 12 and 312 + 12.
    EXPECT_EQ(At<float>(nt, 292), 5.0f);
    EXPECT_EQ(At<float>(nt, 324), 7.0f);
    // A transform must be empty or complete; three numbers are refused.
    EXPECT_FALSE(r.SaveToFile(tmp / "short.nii", {1, 2, 3}));

    // What the writer stores, the tracking library's reader finds again on the same frame: the
    // transform given to both, or none.
    const std::vector<float> oblique = {0, 2, 0, -3, -3, 0, 0, 4, 0, 0, 2, 1};
    std::vector<float> fibre(oblique);
    // The reader takes a full 4 × 4 matrix, the writer only its first three rows.
    fibre.insert(fibre.end(), {0, 0, 0, 1});
    for (const std::vector<float>* frame : {&oblique, static_cast<const std::vector<float>*>(nullptr)}) {
        ASSERT_TRUE(r.SaveToFile(tmp / "back.nii.gz", frame ? *frame : std::vector<float>{}));
        ::TrackingRegion back(r.geometry, r.voxelSize);
        ASSERT_TRUE(back.LoadFromFile(tmp / "back.nii.gz", frame ? fibre : std::vector<float>{})) << back.GetErrorText();
        EXPECT_EQ(back.points, r.points) << (frame ? "transform" : "own frame");
    }

    struct Dim {
        int w, h, d;
        int16_t dim0;
    };
    // The stored number of dimensions stops at the first axis of size 1: 4 × 1 × 3 gives 1
    // although its depth is 3. All 12 voxels are still written.
    for (const Dim& k : {Dim{4, 3, 1, 2}, Dim{4, 1, 3, 1}, Dim{4, 3, 2, 3}}) {
        TrackingRegion e(VolumeGeometry(k.w, k.h, k.d), kUnit);
        ASSERT_TRUE(e.SaveToFile(tmp / "e.nii", {}));
        const auto b = ReadBytes(tmp / "e.nii");
        EXPECT_EQ(At<int16_t>(b, 40), k.dim0);
        EXPECT_EQ(std::count(b.begin() + 352, b.end(), 0), k.w * k.h * k.d);
    }
    TrackingRegion e(VolumeGeometry(2, 2, 2), kUnit);
    ASSERT_TRUE(e.SaveToFile(tmp / "e.txt", {}));
    EXPECT_EQ(ReadText(tmp / "e.txt"), "");
    ASSERT_TRUE(e.SaveToFile(tmp / "e.mat", {}));
    // 40 header bytes, 10 + 6 for the names, 12 for the sizes and 8 voxels. An empty region still
    // writes a full, valid image of zeros.
    EXPECT_EQ(ReadBytes(tmp / "e.mat").size(), 76u);
}

TEST(RegionFiles, WriteFailuresAreReported) {
    ScratchDir tmp;
    TrackingRegion r(VolumeGeometry(8, 8, 8), kUnit);
    Points p = {{1, 1, 1}};
    r.AddPoints(p, false);
    for (const char* name : {"full.txt", "full.mat", "full.nii"}) {
        // On Linux this device opens normally and fails on writing. Output this small may sit in a
        // buffer until the flush or close, so the writer has to check for errors there too. The
        // link supplies the extension that selects the format.
        std::filesystem::create_symlink("/dev/full", tmp / name);
        EXPECT_FALSE(r.SaveToFile(tmp / name, {})) << name;
    }
    for (const char* name : {"no-dir/r.txt", "no-dir/r.mat", "no-dir/r.nii", "no-dir/r.nii.gz"})
        EXPECT_FALSE(r.SaveToFile(tmp / name, {})) << name;
    EXPECT_FALSE(r.SaveToFile(tmp / "r.dat", {}));
    // Covers the compressed path, where the file can be created but the data no longer fits within
    // 32 bytes. The lambda turns the result into an int, and 0 stands for the reported failure.
    EXPECT_EQ(WithFileSizeLimit(32, [&] { return r.SaveToFile(tmp / "big.nii.gz", {}) ? 1 : 0; }), 0);
}

}  // namespace
