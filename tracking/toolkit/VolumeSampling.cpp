/*
 * Samples images between voxels and turns fibre directions into colours. TricubicWeights::Compute
 * prepares the 64 neighbour positions and the powers of the offsets for a point, and
 * TricubicEstimate then applies them to an image; Compute must have returned true first, and one
 * result serves any image on the same grid. LatticeSample likewise fixes eight corners and weights
 * once, for repeated use by Accumulate. The direction colouring stands apart from both.
 */
#include "VolumeSampling.h"

#include <algorithm>
#include <cmath>

namespace tractkit {

bool TricubicWeights::Compute(VolumeGeometry& g, const float p[3]) {
    // Written as a negation so that a NaN coordinate is refused as well.
    if (!(p[0] >= 0) || !(p[1] >= 0) || !(p[2] >= 0))
        return false;
    if (p[0] > float(g.width) || p[1] > float(g.height) || p[2] > float(g.depth))
        return false;
    const int64_t plane = g.PlaneSize(), count = g.VoxelCount(), w = g.width;
    if (count == 0)
        return false;
    const float f[3] = {p[0] - std::floor(p[0]), p[1] - std::floor(p[1]), p[2] - std::floor(p[2])};
    fx = f[0];
    fx2 = fx * fx;
    fx3 = fx2 * fx;
    fy = f[1];
    fy2 = fy * fy;
    fy3 = fy2 * fy;
    fz = f[2];
    fz2 = fz * fz;
    fz3 = fz2 * fz;
    const int64_t r = int64_t(p[0]);
    // Neighbours past the border repeat the edge voxel: in a row of 10, position 8 uses 7, 8, 9, 9
    // and position 0 uses 0, 0, 1, 2.
    const int64_t col[4] = {std::max<int64_t>(r - 1, 0), std::min(r, w - 1), std::min(r + 1, w - 1),
                            std::min(r + 2, w - 1)};
    // Rows and planes are kept as ready index offsets, so with width 10 a y of 3.7 gives 30. The
    // upper limit also catches a coordinate equal to the grid size.
    const int64_t m = std::min(int64_t(p[1]) * w, plane - w);
    const int64_t row[4] = {std::max<int64_t>(m - w, 0), m, std::min(m + w, plane - w), std::min(m + 2 * w, plane - w)};
    const int64_t s = std::min(int64_t(p[2]) * plane, count - plane);
    const int64_t pl[4] = {std::max<int64_t>(s - plane, 0), s, std::min(s + plane, count - plane),
                           std::min(s + 2 * plane, count - plane)};
    // x varies slowest and z fastest; TricubicEstimate depends on this layout.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k)
                index[16 * i + 4 * j + k] = uint32_t(col[i] + row[j] + pl[k]);
    return true;
}

namespace {

// Twice the Catmull-Rom cubic through p0 .. p3 at offset t (with its square and cube).
inline double Pass(double p0, double p1, double p2, double p3, double t, double t2, double t3) {
    // At t = 0 this is 2 * p1 and at t = 1 it is 2 * p2, so the curve passes through both middle
    // samples.
    return 2 * p1 + (p2 - p0) * t + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t2 + (-p0 + 3 * p1 - 3 * p2 + p3) * t3;
}

}  // namespace

float TricubicEstimate(const TricubicWeights& w, const float* image, float* out) {
    double v[64];
    for (int i = 0; i < 64; ++i)
        v[i] = image[w.index[i]];
    // Each round collapses one axis, z, then y, then x: 64 values become 16, then 4, then 1.
    double yz[16];
    for (int i = 0; i < 16; ++i)
        yz[i] = Pass(v[4 * i], v[4 * i + 1], v[4 * i + 2], v[4 * i + 3], w.fz, w.fz2, w.fz3);
    double x[4];
    for (int i = 0; i < 4; ++i)
        x[i] = Pass(yz[4 * i], yz[4 * i + 1], yz[4 * i + 2], yz[4 * i + 3], w.fy, w.fy2, w.fy3);
    // Three doubled passes make a factor of 8, removed here. The cubic can undershoot next to
    // sharp edges, so negative results become 0.
    const double r = Pass(x[0], x[1], x[2], x[3], w.fx, w.fx2, w.fx3) * 0.125;
    const float result = r > 0 ? float(r) : 0.0f;
    if (out)
        *out = result;
    return result;
}

// A single coordinate that is not finite sets all eight weights to 0 while the indices stay within
// the lattice.
LatticeSample::LatticeSample(uint32_t t, float x, float y, float z, float scale) : target(t) {
    const float c[3] = {x, y, z};
    int64_t i[3];
    float f[3];
    bool finite = true;
    for (int a = 0; a < 3; ++a) {
        finite = finite && std::isfinite(c[a]);
        const float fl = finite ? std::floor(c[a]) : 0.0f;
        f[a] = finite ? c[a] - fl : 0.0f;
        // Reduced modulo 16 here, so huge coordinates cannot overflow the integer either.
        i[a] = finite ? int64_t(std::fmod(double(fl), 16.0)) : 0;
    }
    // The lattice is periodic: a corner index wraps on every side, not only once below 0.
    auto wrap = [](int64_t u) { return int32_t(((u % 16) + 16) % 16); };
    for (int k = 0; k < 8; ++k) {
        const int bx = k & 1, by = (k >> 1) & 1, bz = (k >> 2) & 1;
        // The lattice has 16 x 16 x 16 entries with x fastest, so source needs 4096 floats. An x
        // of -0.25 lies between entries 15 and 0, with weights 0.25 and 0.75.
        indices[k] = wrap(i[2] + bz) * 256 + wrap(i[1] + by) * 16 + wrap(i[0] + bx);
        const double wgt = double(bx ? f[0] : 1 - f[0]) * double(by ? f[1] : 1 - f[1]) * double(bz ? f[2] : 1 - f[2]);
        weights[k] = finite ? float(wgt) * scale : 0.0f;
    }
}

float LatticeSample::Accumulate(const float* source, float* output) const {
    float s = 0;
    for (int k = 0; k < 8; ++k)
        s += source[indices[k]] * weights[k];
    output[target] = s + output[target];
    return output[target];
}

// Red, green and blue are the absolute x, y and z parts scaled by anisotropy: 0.5 along x gives
// 127.5, cut to 127, so 0x7F0000. Missing or zero anisotropy gives black.
void GetDirectionColorImage(const FibVolume& volume, unsigned level, uint32_t* out) {
    const FiberDirections& fib = volume.fib;
    const bool hasDirs = level < fib.dirImages.size() && fib.dirImages[level];
    const float* fa = level < fib.faImages.size() ? fib.faImages[level] : nullptr;
    const int16_t* index = level < fib.indexImages.size() ? fib.indexImages[level] : nullptr;
    const size_t vertices = fib.directions.size();
    auto channel = [](float v) {
        // The integer part, cut to its low 8 bits (anisotropy above 1 can pass 255).
        const double t = std::trunc(double(v));
        return std::isfinite(t) && t >= 0 ? uint32_t(std::fmod(t, 256.0)) : 0u;
    };
    for (uint32_t i = 0; i < volume.voxelCount; ++i) {
        const float a = fa ? fa[i] : 0.0f;
        if (a == 0) {
            out[i] = 0;
            continue;
        }
        const float v = a * 255;
        const float* d = nullptr;
        // Stored vectors take precedence over the vertex table; with neither vectors nor an index
        // image, vertex 0 is used.
        if (hasDirs) {
            d = fib.dirImages[level] + size_t(i) * 3;
        } else {
            const int32_t vi = index ? index[i] : 0;
            // An index outside the vertex table has no direction: the voxel stays black.
            if (vi >= 0 && size_t(vi) < vertices)
                d = fib.directions[size_t(vi)].data();
        }
        if (!d) {
            out[i] = 0;
            continue;
        }
        out[i] = channel(std::fabs(d[0] * v)) << 16 | channel(std::fabs(d[1] * v)) << 8 | channel(std::fabs(d[2] * v));
    }
}

}  // namespace tractkit
