// Whole-set measures that map tracts onto voxels: the direction-coloured density, the region
// connectivity matrix and the anisotropy summed along the tracts' mean directions.
#include "TractSet.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace tractkit {

// Sums the absolute unit directions of the mapped segments per voxel, then turns each sum into a
// colour: the axis mix sets the hue and the total, relative to the largest one in the image, sets
// the brightness. The matrix holds three rows of four and maps tract coordinates to image voxels.
void TractSet::ComputeDirectionDensity(RgbVolume& image, const float m[12], bool endsOnly) const {
    VolumeGeometry& g = image.geometry;
    const size_t voxels = size_t(g.VoxelCount64());
    if (image.colors.size() < voxels)
        image.colors.resize(voxels);
    std::vector<float> X(voxels, 0.0f), Y(voxels, 0.0f), Z(voxels, 0.0f);
    auto map = [&](const float* p, float out[3]) {
        out[0] = m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3];
        out[1] = m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7];
        out[2] = m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11];
    };
    for (const Tract& t : tracts) {
        const size_t n = t.size() / 3;
        if (n < 2)
            continue;
        // Each step handles the segment from point j - 1 to point j and credits it to the voxel of
        // point j.
        for (size_t j = 1; j < n;) {
            float a[3], b[3];
            map(&t[(j - 1) * 3], a);
            map(&t[j * 3], b);
            float s[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
            const float len = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
            // Repeated points give a zero-length segment; it stays a zero vector and adds nothing,
            // where a division would spread NaN into the sums.
            if (len != 0)
                for (float& c : s)
                    c /= len;
            const int64_t x = RoundToVoxel(b[0]), y = RoundToVoxel(b[1]), z = RoundToVoxel(b[2]);
            if (g.Contains(x, y, z)) {
                const size_t i = size_t(g.Index(x, y, z));
                // Absolute values make a segment count the same whichever way its tract runs;
                // signed sums would cancel.
                X[i] += std::fabs(s[0]);
                Y[i] += std::fabs(s[1]);
                Z[i] += std::fabs(s[2]);
            }
            // With ends only the walk jumps from the first segment to the last.
            if (endsOnly)
                j = j == 1 && n > 2 ? n - 1 : n;
            else
                ++j;
        }
    }
    // The largest total has to be known before any voxel can be coloured, hence a separate pass.
    float M = 0;
    for (size_t i = 0; i < voxels; ++i)
        M = std::max(M, X[i] + Y[i] + Z[i]);
    for (size_t i = 0; i < voxels; ++i) {
        const float sum = X[i] + Y[i] + Z[i];
        if (M == 0 || sum == 0) {
            image.colors[i] = 0;
            continue;
        }
        float u = X[i], v = Y[i], w = Z[i];
        const float len = std::sqrt(u * u + v * v + w * w);
        if (len != 0) {
            u /= len;
            v /= len;
            w /= len;
        }
        // A voxel with sums 3, 4, 0 that is also the maximum (7) gets b = 255 and the direction
        // 0.6, 0.8, 0, so red 153, green 204, blue 0.
        const float b = float(255.0 * double(sum) / double(M));
        const uint32_t r = uint32_t(int32_t(b * u)) & 0xFF, gr = uint32_t(int32_t(b * v)) & 0xFF,
                       bl = uint32_t(int32_t(b * w)) & 0xFF;
        image.colors[i] = r << 16 | gr << 8 | bl;
    }
}

// Counts, for each pair of regions, the tracts that have a point in both. A tract counts once per
// pair however often it visits them, the matrix is symmetric, and the diagonal stays 0.
void TractSet::ComputeConnectivityMatrix(const std::vector<std::vector<VoxelPoint>>& regions,
                                         std::vector<std::vector<int32_t>>& matrix) const {
    const uint32_t R = uint32_t(regions.size());
    matrix.assign(R, std::vector<int32_t>(R, 0));
    VolumeGeometry g = geometry;
    const uint64_t voxels = g.VoxelCount64();
    // The regions indexed by voxel, one ascending list per voxel (compressed rows). Region and tract
    // points outside the grid are ignored rather than indexing outside it.
    std::vector<uint32_t> start(size_t(voxels) + 1, 0);
    for (const auto& region : regions)
        for (const VoxelPoint& p : region)
            if (g.Contains(p.x, p.y, p.z))
                ++start[size_t(g.Index(p.x, p.y, p.z)) + 1];
    // Turns the counts, stored one place to the right, into list starts: voxel counts 2, 0, 1
    // become 0, 2, 2, 3, so voxel v has the slots from start[v] up to start[v + 1].
    for (size_t i = 1; i < start.size(); ++i)
        start[i] += start[i - 1];
    // fill[v] is the next free slot of voxel v and, once the lists are built, their end.
    std::vector<uint32_t> listed(start.back()), fill(start.begin(), start.end() - 1);
    for (uint32_t r = 0; r < R; ++r)
        for (const VoxelPoint& p : regions[r])
            if (g.Contains(p.x, p.y, p.z)) {
                const size_t v = size_t(g.Index(p.x, p.y, p.z));
                // Regions are visited in order, so a list grows ascending; a point listed twice in
                // one region is kept once.
                if (fill[v] == start[v] || listed[fill[v] - 1] != r)
                    listed[fill[v]++] = r;
            }
    // Marks the regions the current tract has already reached. It is shared by all tracts, so it
    // has to be all zero again when the next one begins.
    std::vector<uint8_t> flag(R, 0);
    std::vector<uint32_t> hit;
    for (const Tract& t : tracts) {
        hit.clear();
        for (size_t k = 0; k + 3 <= t.size(); k += 3) {
            const int64_t x = RoundToVoxel(t[k]), y = RoundToVoxel(t[k + 1]), z = RoundToVoxel(t[k + 2]);
            if (!g.Contains(x, y, z))
                continue;
            const size_t v = size_t(g.Index(x, y, z));
            // Runs to fill[v], not start[v + 1]: points listed twice were counted when the slots
            // were laid out, and leave unused ones behind.
            for (uint32_t j = start[v]; j < fill[v]; ++j)
                if (!flag[listed[j]]) {
                    flag[listed[j]] = 1;
                    hit.push_back(listed[j]);
                }
        }
        std::sort(hit.begin(), hit.end());
        for (size_t a = 0; a < hit.size(); ++a) {
            for (size_t b = a + 1; b < hit.size(); ++b) {
                ++matrix[hit[a]][hit[b]];
                ++matrix[hit[b]][hit[a]];
            }
            flag[hit[a]] = 0;  // only the flags that were set are cleared
        }
    }
}

// Adds up the tangents of all tract points that share a voxel, normalises each sum to a mean
// direction and totals the field's anisotropy along it. Each visited voxel inside the grid
// contributes once, regardless of how many points fell there. A direction field must be set, and
// its geometry is recomputed here.
double TractSet::SumAlignedAnisotropy() const {
    DirectionField& f = *directionField;
    f.geometry.Compute();
    struct Sum {
        float d[3] = {0, 0, 0};
    };
    std::unordered_map<uint64_t, Sum> visited;
    std::vector<float> tangents;
    // Packs the three coordinates into 16 bits each. The casts through uint16_t keep a negative
    // value, such as -1 stored as 0xFFFF, from spreading ones over its neighbours' bits.
    auto key = [](int16_t x, int16_t y, int16_t z) {
        return uint64_t(uint16_t(x)) | uint64_t(uint16_t(y)) << 16 | uint64_t(uint16_t(z)) << 32;
    };
    for (const Tract& t : tracts) {
        // Read in step with the points below, so the tangent of the point at float k starts at
        // tangents[k].
        TractTangents(t, tangents);
        for (size_t k = 0; k + 3 <= t.size(); k += 3) {
            Sum& s = visited[key(RoundToVoxel16(t[k]), RoundToVoxel16(t[k + 1]), RoundToVoxel16(t[k + 2]))];
            for (int a = 0; a < 3; ++a)
                s.d[a] += tangents[k + size_t(a)];
        }
    }
    double total = 0;
    for (auto& [k, s] : visited) {
        // Undoes the packing; the cast back to int16 restores the sign.
        const int16_t x = int16_t(k & 0xFFFF), y = int16_t((k >> 16) & 0xFFFF), z = int16_t((k >> 32) & 0xFFFF);
        // A voxel outside the field's grid along any axis contributes nothing (its linear index
        // could otherwise land on another voxel).
        if (!f.geometry.Contains(x, y, z))
            continue;
        const float len = std::sqrt(s.d[0] * s.d[0] + s.d[1] * s.d[1] + s.d[2] * s.d[2]);
        // Tangents that sum to zero have no mean direction, and dividing would give NaN.
        if (len != 0)
            for (float& c : s.d)
                c /= len;
        total += AlignedAnisotropy(f, uint32_t(f.geometry.Index(x, y, z)), s.d);
    }
    return total;
}

}  // namespace tractkit
