/*
 * Turns voxel volumes into triangle meshes by marching cubes. A RegionSurfaceModel makes a volume
 * from points or labels and smooths it, or takes a float volume as it is, and hands it to
 * RegionSurface. That class pads the volume, and Build sets margin, rowLength and planeSize before
 * it sends the cubes near the level to PolygonizeCube. Each cube leaves its crossing points in
 * edgePoints, from which GetEdgeVertex makes shared vertices. Normals are computed once all
 * triangles exist, and the model then orders the triangles along each axis.
 */
#include "RegionSurface.h"

#include <algorithm>
#include <cmath>

namespace tractkit {

namespace {

#include "CubeTables.inc"

// Corner k of a cube: offsets along x, y, z.
const int kCorner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
// Edges 0 to 3 run round the z = 0 face, 4 to 7 round z = 1, and 8 to 11 join the two. The
// numbering must agree with the bits of kCubeEdgeTable and the entries of kCubeTriangleTable.
const int kEdgeCorners[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                 {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

// These overloads hide the different member names of the two volume types, so Build and
// PolygonizeCube can be written once for both.
const float* ValuesOf(const FloatVolume& v) { return v.values.data(); }
const uint8_t* ValuesOf(const ByteVolume& v) { return v.data.data(); }
size_t SizeOf(const FloatVolume& v) { return v.values.size(); }
size_t SizeOf(const ByteVolume& v) { return v.data.size(); }

// Adds data shifted by a linear offset into the sums, weight times, wherever the shifted voxel lies
// inside the data.
void AddShifted(const std::vector<uint8_t>& data, std::vector<uint16_t>& sums, int64_t offset, uint16_t weight) {
    const int64_t n = int64_t(data.size());
    if (offset >= n || -offset >= n)
        return;
    // Limits i so that i + offset stays inside the data: with 10 voxels, offset 3 covers i = 0 to
    // 6 and offset -3 covers 3 to 9. The offset is linear, so at a row's end it reaches into the
    // next row.
    const int64_t from = offset < 0 ? -offset : 0, to = offset > 0 ? n - offset : n;
    for (int64_t i = from; i < to; ++i)
        sums[size_t(i)] = uint16_t(sums[size_t(i)] + weight * data[size_t(i + offset)]);
}

}  // namespace

ByteVolume::ByteVolume(VolumeGeometry g) : geometry(g) {
    geometry.Compute();
    data.assign(size_t(geometry.VoxelCount64()), 0);
}

// Replaces each voxel by the mean of its 3 × 3 × 3 block. The sums start as a copy of the data,
// which is why the loop leaves out the centre. The divisor stays 27 at the ends of the data too,
// so missing neighbours count as 0. The division truncates: a lone 200 becomes 200 / 27 = 7. The
// largest sum, 27 * 255 = 6885, fits 16 bits.
void ByteVolume::BoxSmooth() {
    std::vector<uint16_t> sums(data.begin(), data.end());
    const int64_t w = geometry.width, p = int64_t(geometry.width) * geometry.height;
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (dx || dy || dz)
                    AddShifted(data, sums, dz * p + dy * w + dx, 1);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(sums[i] / 27);
}

// The weights are 4 for the centre, 2 for the 6 direct neighbours, 1 for the 6 voxels two steps
// away and 1 for the 12 edge diagonals: 4 + 12 + 6 + 12 = 34, the divisor below. A uniform area
// therefore keeps its value away from the ends of the data.
void ByteVolume::WeightedSmooth() {
    std::vector<uint16_t> sums(data.size(), 0);
    const int64_t w = geometry.width, p = int64_t(geometry.width) * geometry.height;
    AddShifted(data, sums, 0, 4);
    for (int64_t axis : {int64_t(1), w, p}) {
        AddShifted(data, sums, axis, 2);
        AddShifted(data, sums, -axis, 2);
        AddShifted(data, sums, 2 * axis, 1);
        AddShifted(data, sums, -2 * axis, 1);
    }
    const int64_t pairs[3][2] = {{1, w}, {1, p}, {w, p}};
    for (const auto& pair : pairs)
        for (int s0 : {-1, 1})
            for (int s1 : {-1, 1})
                AddShifted(data, sums, s0 * pair[0] + s1 * pair[1], 1);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(sums[i] / 34);
}

// Reversing a whole plane mirrors it in x and y together: in a 3 × 2 plane, voxel (1, 0) at index
// 1 moves to (1, 1) at index 4. The order of the planes stays.
void ByteVolume::ReversePlanes() {
    const size_t plane = size_t(std::max(geometry.width, 0)) * size_t(std::max(geometry.height, 0));
    // A plane size of 0 would keep the loop below from advancing.
    if (plane == 0)
        return;
    for (size_t start = 0; start + plane <= data.size(); start += plane)
        std::reverse(data.begin() + ptrdiff_t(start), data.begin() + ptrdiff_t(start + plane));
}

// Collects the block around a voxel, clipped at the volume's borders: 27 values inside, 8 at a
// corner of a volume at least 2 voxels wide each way. The index i must belong to (x, y, z), since
// the coordinates serve just for the border tests.
template <typename Value>
void GatherNeighbourhood(const Value* data, const VolumeGeometry& g, int32_t x, int32_t y, int32_t z, uint32_t i,
                         std::vector<Value>& out) {
    out.clear();
    const int64_t w = g.width, p = int64_t(g.width) * g.height;
    for (int dz = -1; dz <= 1; ++dz) {
        if (z + dz < 0 || z + dz >= g.depth)
            continue;
        for (int dy = -1; dy <= 1; ++dy) {
            if (y + dy < 0 || y + dy >= g.height)
                continue;
            for (int dx = -1; dx <= 1; ++dx) {
                if (x + dx < 0 || x + dx >= g.width)
                    continue;
                out.push_back(data[int64_t(i) + dz * p + dy * w + dx]);
            }
        }
    }
}

// The template body lives in this source file, so the element types used elsewhere must be
// instantiated here.
template void GatherNeighbourhood<float>(const float*, const VolumeGeometry&, int32_t, int32_t, int32_t, uint32_t,
                                         std::vector<float>&);
template void GatherNeighbourhood<uint8_t>(const uint8_t*, const VolumeGeometry&, int32_t, int32_t, int32_t,
                                           uint32_t, std::vector<uint8_t>&);

namespace {

// The member pointer names the vector that holds the voxels, which lets one body serve both volume
// types.
template <typename Volume, typename Value>
Volume Padded(const Volume& volume, int32_t layers, Value background, std::vector<Value> Volume::*values) {
    const VolumeGeometry& g = volume.geometry;
    Volume out;
    out.geometry = VolumeGeometry(g.width + 2 * layers, g.height + 2 * layers, g.depth + 2 * layers);
    const size_t w = size_t(out.geometry.width), plane = w * size_t(out.geometry.height);
    (out.*values).assign(size_t(out.geometry.VoxelCount64()), background);
    const std::vector<Value>& in = volume.*values;
    // A volume with fewer values than its geometry claims gives a result of background alone
    // instead of reading past its end.
    if (in.size() < g.VoxelCount64())
        return out;
    // Here i walks the source row by row while the target is shifted by the layers. With a 4 × 4 ×
    // 4 source and one layer, rows are 6 long and planes 36, so the first voxel lands at 36 + 6 +
    // 1 = 43.
    size_t i = 0;
    for (int32_t z = 0; z < g.depth; ++z)
        for (int32_t y = 0; y < g.height; ++y, i += size_t(g.width))
            std::copy(in.begin() + ptrdiff_t(i), in.begin() + ptrdiff_t(i + size_t(g.width)),
                      (out.*values).begin() +
                          ptrdiff_t(size_t(z + layers) * plane + size_t(y + layers) * w + size_t(layers)));
    return out;
}

}  // namespace

FloatVolume PaddedVolume(const FloatVolume& volume, int32_t layers, float background) {
    return Padded(volume, layers, background, &FloatVolume::values);
}

ByteVolume PaddedVolume(const ByteVolume& volume, int32_t layers, uint8_t background) {
    return Padded(volume, layers, background, &ByteVolume::data);
}

RegionSurface::RegionSurface(const FloatVolume& volume, float level) {
    // The background is the image's lowest value, at most the level, so that a shape reaching the
    // border closes between its last voxel and the padding.
    float background = level;
    for (float v : volume.values)
        if (v < background)
            background = v;
    Build(PaddedVolume(volume, kBorderLayers, background), level, kBorderLayers);
}

// The outerMargin counts layers the caller has already put round the grid. It is added to the
// padding made here, so that vertices come out in the coordinates of the volume before both.
RegionSurface::RegionSurface(const ByteVolume& volume, uint8_t level, int32_t outerMargin) {
    Build(PaddedVolume(volume, kBorderLayers, uint8_t(0)), level, kBorderLayers + outerMargin);
}

template <typename Volume, typename Value>
void RegionSurface::Build(const Volume& volume, Value level, int32_t layers) {
    // Only cubes whose 27-voxel block lies inside the volume are looked at; the padding puts every
    // cube that reaches the grid's border among them.
    margin = layers;
    VolumeGeometry g = volume.geometry;
    g.Compute();
    rowLength = uint32_t(g.width);
    planeSize = g.planeSize;
    const uint64_t count = g.VoxelCount64();
    // Voxel indices are 32-bit from here on, so larger grids are refused. The mesh then stays
    // empty, which callers see as having no vertices.
    if (count == 0 || SizeOf(volume) < count || count > UINT32_MAX)
        return;
    const Value* data = ValuesOf(volume);
    // Which 27-voxel blocks hold values on both sides of the level: bit 0 marks a value at or below
    // it, bit 1 one above, and the bits are OR-ed over the block one axis at a time. The result is
    // that of gathering each voxel's block and comparing its values with the voxel's own.
    const int64_t w = g.width, p = int64_t(g.planeSize), n = int64_t(count);
    std::vector<uint8_t> side(static_cast<size_t>(count)), spread(static_cast<size_t>(count));
    for (int64_t i = 0; i < n; ++i)
        side[size_t(i)] = data[i] <= level ? 1 : 2;
    auto orAlong = [&](const std::vector<uint8_t>& from, std::vector<uint8_t>& to, int64_t step) {
        for (int64_t i = 0; i < n; ++i) {
            uint8_t v = from[size_t(i)];
            if (i - step >= 0)
                v |= from[size_t(i - step)];
            if (i + step < n)
                v |= from[size_t(i + step)];
            to[size_t(i)] = v;
        }
    };
    // The two buffers take turns as source and target, so the final result is in spread. The
    // linear steps mix neighbouring rows at the borders, but the loop below skips those voxels,
    // and the inner ones do not depend on them.
    orAlong(side, spread, 1);
    orAlong(spread, side, w);
    orAlong(side, spread, p);
    uint32_t i = 0;
    for (int32_t z = 0; z < g.depth; ++z)
        for (int32_t y = 0; y < g.height; ++y)
            for (int32_t x = 0; x < g.width; ++x, ++i) {
                // Only cubes whose 27-voxel block lies wholly inside are looked at.
                if (x < 1 || y < 1 || z < 1 || x > g.width - 2 || y > g.height - 2 || z > g.depth - 2)
                    continue;
                // The value 3 means the block has voxels on both sides. The cube's eight corners
                // lie within that block, so a block on one side cannot yield a triangle and the
                // costlier step is saved.
                if (spread[i] == 3)
                    PolygonizeCube(volume, x, y, z, i, double(level));
            }
    ComputeNormals();
}

template <typename Volume>
void RegionSurface::PolygonizeCube(const Volume& volume, int32_t x, int32_t y, int32_t z, uint32_t i, double level) {
    const auto* data = ValuesOf(volume);
    const uint32_t w = rowLength, p = planeSize;
    double value[8];
    // Corners at or below the level set their bit. If only corner 0 does, cube is 1 and the
    // crossed edges are 0, 3 and 8, the ones that touch corner 0 in kEdgeCorners.
    int cube = 0;
    for (int k = 0; k < 8; ++k) {
        value[k] = double(data[i + uint32_t(kCorner[k][0]) + uint32_t(kCorner[k][1]) * w + uint32_t(kCorner[k][2]) * p]);
        if (value[k] <= level)
            cube |= 1 << k;
    }
    const int mask = kCubeEdgeTable[cube];
    if (mask == 0)
        return;
    for (int e = 0; e < 12; ++e) {
        if (!(mask & (1 << e)))
            continue;
        const int ca = kEdgeCorners[e][0], cb = kEdgeCorners[e][1];
        // Subtracting margin undoes the padding: with a margin of 2, padded voxel 5 is voxel 3 of
        // the caller's grid.
        const SurfacePoint a = {float(x + kCorner[ca][0] - margin), float(y + kCorner[ca][1] - margin),
                                float(z + kCorner[ca][2] - margin)};
        const SurfacePoint b = {float(x + kCorner[cb][0] - margin), float(y + kCorner[cb][1] - margin),
                                float(z + kCorner[cb][2] - margin)};
        const double va = value[ca], vb = value[cb];
        // A corner that sits on the level is used as it is, so the edges meeting there give the
        // same point. The third test, for nearly equal ends, keeps the division below away from
        // zero.
        if (std::fabs(level - va) < 1e-10) {
            edgePoints[e] = a;
        } else if (std::fabs(level - vb) < 1e-10) {
            edgePoints[e] = b;
        } else if (std::fabs(va - vb) < 1e-10) {
            edgePoints[e] = a;
        } else {
            // Linear interpolation between the ends: for level 20, va = 7 and vb = 59, mu is 13 /
            // 52 = 0.25, so the point lies a quarter of the way from a to b.
            const double mu = (level - va) / (vb - va);
            const float m = float(mu), m1 = float(1 - mu);
            for (int k = 0; k < 3; ++k)
                edgePoints[e][k] = a[k] * m1 + b[k] * m;
        }
    }
    // Edge numbers come in threes, and a negative entry ends the row. The edges they name must
    // have been filled in above, since edgePoints still holds points of earlier cubes for the
    // others.
    for (int t = 0; t < 16 && kCubeTriangleTable[cube][t] >= 0; t += 3) {
        const uint32_t v0 = GetEdgeVertex(kCubeTriangleTable[cube][t]);
        const uint32_t v1 = GetEdgeVertex(kCubeTriangleTable[cube][t + 1]);
        const uint32_t v2 = GetEdgeVertex(kCubeTriangleTable[cube][t + 2]);
        triangles.push_back({v0, v1, v2});
    }
}

template void RegionSurface::PolygonizeCube<FloatVolume>(const FloatVolume&, int32_t, int32_t, int32_t, uint32_t,
                                                         double);
template void RegionSurface::PolygonizeCube<ByteVolume>(const ByteVolume&, int32_t, int32_t, int32_t, uint32_t,
                                                        double);

// Looks the point up by position, so cubes that produce an equal point share one vertex and its
// normal is averaged over all their triangles. New vertices get the next index, which stays valid
// because vertices are only appended.
uint32_t RegionSurface::GetEdgeVertex(int edge) {
    const SurfacePoint& p = edgePoints[edge];
    const auto it = vertexIndex.find(p);
    if (it != vertexIndex.end())
        return it->second;
    const uint32_t index = uint32_t(vertices.size());
    vertices.push_back(p);
    vertexIndex.emplace(p, index);
    return index;
}

// Each triangle adds a normal of unit length to its three corners, so large and small triangles
// weigh the same in the average.
void RegionSurface::ComputeNormals() {
    normals.assign(vertices.size(), SurfacePoint{0, 0, 0});
    for (const auto& t : triangles) {
        const SurfacePoint &A = vertices[t[0]], &B = vertices[t[1]], &C = vertices[t[2]];
        const float u[3] = {A[0] - B[0], A[1] - B[1], A[2] - B[2]};
        const float v[3] = {B[0] - C[0], B[1] - C[1], B[2] - C[2]};
        float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // A triangle whose corners coincide or lie on a line has no direction. It adds zero rather
        // than dividing by zero.
        if (len != 0)
            for (float& c : n)
                c /= len;
        for (uint32_t vi : t)
            for (int k = 0; k < 3; ++k)
                normals[vi][k] += n[k];
    }
    for (SurfacePoint& n : normals) {
        const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (len != 0)
            for (float& c : n)
                c /= len;
    }
}

// Copies the mesh itself, not a pointer to it, so moving one model later leaves the other in
// place. Fields that serve the building, such as edgePoints and margin, are not carried over.
RegionSurfaceModel& RegionSurfaceModel::operator=(const RegionSurfaceModel& other) {
    if (this == &other)
        return *this;
    if (other.surface) {
        auto copy = std::make_unique<RegionSurface>();
        copy->vertexIndex = other.surface->vertexIndex;
        copy->vertices = other.surface->vertices;
        copy->normals = other.surface->normals;
        copy->triangles = other.surface->triangles;
        surface = std::move(copy);
    } else {
        surface.reset();
    }
    for (int k = 0; k < 6; ++k)
        sortedTriangles[k] = other.sortedTriangles[k];
    displayValue = other.displayValue;
    color = other.color;
    return *this;
}

// Fills six index lists with three vertex indices per triangle: lists 0 to 2 ascend along x, y and
// z, and 3 to 5 run the other way. The lists hold indices, so they must be rebuilt whenever the
// triangles change.
void RegionSurfaceModel::BuildSortedLists() {
    for (auto& list : sortedTriangles)
        list.clear();
    if (!surface)
        return;
    const auto& tris = surface->triangles;
    std::vector<std::pair<float, uint32_t>> order(tris.size());
    for (int k = 0; k < 3; ++k) {
        // Triangles are placed by their first vertex alone. The triangle number in the pair
        // settles ties, which keeps the order reproducible.
        for (uint32_t t = 0; t < tris.size(); ++t)
            order[t] = {surface->vertices[tris[t][0]][k], t};
        std::sort(order.begin(), order.end());
        std::vector<uint32_t>& list = sortedTriangles[k];
        list.reserve(tris.size() * 3);
        for (const auto& [coord, t] : order)
            list.insert(list.end(), tris[t].begin(), tris[t].end());
        // Reversing the flat list also turns the vertex order inside each triangle: 0 1 2 3 4 5
        // becomes 5 4 3 2 1 0.
        sortedTriangles[k + 3].assign(list.rbegin(), list.rend());
    }
}

bool RegionSurfaceModel::BuildFromPoints(const std::vector<VoxelPoint>& points, double scale) {
    int32_t mx = 0, my = 0, mz = 0;
    for (const VoxelPoint& p : points) {
        mx = std::max<int32_t>(mx, p.x);
        my = std::max<int32_t>(my, p.y);
        mz = std::max<int32_t>(mz, p.z);
    }
    // Leaves two free voxels past the largest coordinate: a maximum of 10 gives 13 voxels, 0 to
    // 12. Each side is capped at 512, and points beyond the cap or below 0 are dropped by the
    // Contains test.
    ByteVolume volume(VolumeGeometry(std::min(mx + 3, 512), std::min(my + 3, 512), std::min(mz + 3, 512)));
    for (const VoxelPoint& p : points)
        if (volume.geometry.Contains(p.x, p.y, p.z))
            volume.data[size_t(volume.geometry.Index(p.x, p.y, p.z))] = 200;
    // With set voxels at 200, the mean exceeds 20 once 3 of the 27 are set (600 / 27 = 22, but 400
    // / 27 = 14). One or two points therefore give no surface, and the result is false.
    if (!BuildSmoothed(volume, 20))
        return false;
    // Brings vertices from the points' finer grid back to voxel units: at scale 2, a coordinate of
    // 11 becomes 5.5. The sorted lists are already built, and dividing by a positive scale keeps
    // their order.
    if (scale != 1.0)
        for (SurfacePoint& v : surface->vertices)
            for (float& c : v)
                c = float(c / scale);
    return true;
}

bool RegionSurfaceModel::BuildFromFloatVolume(const FloatVolume& volume, float threshold) {
    // A threshold of 0 asks for an automatic one: 0.85 times the mean of the positive values in
    // one plane's worth of data from the middle, so a mean of 100 gives 85. Without a positive
    // value there, the call fails and the old surface stays.
    if (threshold == 0) {
        VolumeGeometry g = volume.geometry;
        g.Compute();
        const size_t n = volume.values.size(), start = n / 2;
        const size_t end = std::min(n, start + size_t(g.planeSize));
        float sum = 0;
        size_t count = 0;
        for (size_t i = start; i < end; ++i)
            if (volume.values[i] > 0) {
                sum += volume.values[i];
                ++count;
            }
        if (count == 0)
            return false;
        threshold = float(double(sum / float(count)) * 0.85);
    }
    surface = std::make_unique<RegionSurface>(volume, threshold);
    BuildSortedLists();
    // Unlike BuildSmoothed, this keeps the new surface even when it has no vertices, so the old
    // one is gone although the result is false.
    return !surface->vertices.empty();
}

// The labels must hold one value per voxel of the geometry. A label equal to the threshold stays
// outside. At level 50 a smoothed voxel is inside once 7 of its 27 are set (1400 / 27 = 51, but
// 1200 / 27 = 44).
bool RegionSurfaceModel::BuildFromLabels(const uint32_t* values, VolumeGeometry geometry, uint32_t threshold) {
    ByteVolume volume(geometry);
    for (size_t i = 0; i < volume.data.size(); ++i)
        volume.data[i] = threshold < values[i] ? 200 : 0;
    return BuildSmoothed(volume, 50);
}

bool RegionSurfaceModel::BuildSmoothed(ByteVolume& volume, uint8_t level) {
    // One layer of 0 around the grid first: the mean's linear offsets would otherwise carry a
    // border voxel into the far end of the neighbouring row or plane, and the smoothed shape
    // reaches one voxel beyond the border.
    ByteVolume padded = PaddedVolume(volume, 1, uint8_t(0));
    padded.BoxSmooth();
    // The final 1 is the layer added above, so the vertices come out in the coordinates of the
    // volume passed in.
    auto made = std::make_unique<RegionSurface>(padded, level, 1);
    // Without a vertex the model keeps no surface, and its sorted lists stay as they were.
    if (made->vertices.empty()) {
        surface.reset();
        return false;
    }
    surface = std::move(made);
    BuildSortedLists();
    return true;
}

// A shift changes neither the normals nor the order of the triangles along an axis, so only the
// vertices are touched.
void RegionSurfaceModel::Translate(const float offset[3]) {
    if (!surface)
        return;
    for (SurfacePoint& v : surface->vertices)
        for (int k = 0; k < 3; ++k)
            v[k] += offset[k];
}

}  // namespace tractkit
