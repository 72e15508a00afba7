/*
 * Gives a tracking direction at a position between voxel centres. The two blending methods find
 * the eight surrounding voxels through CornerSet, weight them, and let Blend average the fibre
 * each voxel offers for the reference direction; they differ only in the weights. The
 * nearest-voxel method asks one voxel and blends nothing. Each returns false where no direction
 * can be given.
 */
#include "tracker/Interpolation.h"

#include <cmath>

namespace {

constexpr double kGaussianSigma = 0.5;

// Falls from 1 at distance 0 to about 0.607 at 0.5 and 0.135 at a full voxel.
float GaussianFactor(float d) {
    const float q = float(double(d) / kGaussianSigma);
    return std::exp(-0.5f * (q * q));
}

/// Blends the corners' closest fibres; false when their weights sum below `minimum`.
bool Blend(const DirectionField& field, const CornerSet& c, const float r[3], float minimum, float out[3]) {
    float sum = 0.0f, v[3] = {0.0f, 0.0f, 0.0f};
    for (int i = 0; i < 8; ++i) {
        float d[3];
        // A corner without a fitting fibre adds neither direction nor weight, so the sum shows how
        // much of the neighbourhood agreed.
        if (!field.ClosestFiberDirection(c.index[i], r, d)) continue;
        v[0] += c.weight[i] * d[0];
        v[1] += c.weight[i] * d[1];
        v[2] += c.weight[i] * d[2];
        sum += c.weight[i];
    }
    if (sum < minimum) return false;
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Directions that cancel out leave a zero vector; dividing by its length would give NaN.
    if (len != 0.0f) {
        v[0] /= len;
        v[1] /= len;
        v[2] /= len;
    }
    out[0] = v[0];
    out[1] = v[1];
    out[2] = v[2];
    return true;
}

}  // namespace

bool CornerSet::Locate(const VolumeGeometry& g, const float p[3]) {
    if (p[0] < 0.0f || p[1] < 0.0f || p[2] < 0.0f) return false;
    // floor(p) + 1 must lie inside: the same as p below the last index, and false for NaN.
    if (!(p[0] < float(g.width - 1) && p[1] < float(g.height - 1) && p[2] < float(g.depth - 1))) return false;
    const float fl[3] = {std::floor(p[0]), std::floor(p[1]), std::floor(p[2])};
    for (int i = 0; i < 3; ++i) fraction[i] = p[i] - fl[i];
    const u32 w = u32(g.width), plane = g.planeSize;
    const u32 base = u32(fl[0]) + u32(fl[1]) * w + u32(fl[2]) * plane;
    // The order is a rule for the weights: bit 0 of a corner's number steps in x, bit 1 in y and
    // bit 2 in z.
    const u32 four[4] = {base, base + 1, base + w, base + w + 1};
    for (int i = 0; i < 4; ++i) {
        index[i] = four[i];
        index[i + 4] = four[i] + plane;
    }
    return true;
}

bool CornerSet::LocateTrilinear(const VolumeGeometry& g, const float p[3]) {
    if (!Locate(g, p)) return false;
    const float fx = fraction[0], fy = fraction[1], fz = fraction[2];
    // Weights within one plane, in the same corner order: fx = 0.25 and fy = 0.5 give 0.375,
    // 0.125, 0.375, 0.125. All eight sum to 1, so the caller's limit of 0.5 means half the weight.
    const float e[4] = {(1.0f - fx) * (1.0f - fy), fx * (1.0f - fy), (1.0f - fx) * fy, fx * fy};
    for (int i = 0; i < 4; ++i) {
        weight[i] = (1.0f - fz) * e[i];
        weight[i + 4] = e[i] * fz;
    }
    return true;
}

bool trilinear_interpolation::EvaluateDirection(const DirectionField& field, const float p[3], const float r[3],
                                                float out[3]) const {
    CornerSet c;
    if (!c.LocateTrilinear(field.geometry, p)) return false;
    return Blend(field, c, r, 0.5f, out);
}

bool trilinear_interpolation_with_gaussian_basis::EvaluateDirection(const DirectionField& field, const float p[3],
                                                                    const float r[3], float out[3]) const {
    CornerSet c;
    if (!c.Locate(field.geometry, p)) return false;
    float lower[3], upper[3];
    for (int a = 0; a < 3; ++a) {
        lower[a] = GaussianFactor(c.fraction[a]);
        upper[a] = GaussianFactor(1.0f - c.fraction[a]);
    }
    double total = 0.0;
    for (int i = 0; i < 8; ++i) {
        c.weight[i] = ((i & 1) ? upper[0] : lower[0]) * ((i & 2) ? upper[1] : lower[1]) * ((i & 4) ? upper[2] : lower[2]);
        total += c.weight[i];
    }
    // Gaussian weights do not sum to 1, so the limit is half of their actual total.
    return Blend(field, c, r, float(0.5 * total), out);
}

bool nearest_direction::EvaluateDirection(const DirectionField& field, const float p[3], const float r[3],
                                          float out[3]) const {
    const VolumeGeometry& g = field.geometry;
    // Rounds to the nearest centre, 2.5 going to 3. Positions up to half a voxel outside the
    // outermost centres can thus still be answered, unlike in the blending methods.
    const float x = std::floor(p[0] + 0.5f), y = std::floor(p[1] + 0.5f), z = std::floor(p[2] + 0.5f);
    if (!(x >= 0.0f && y >= 0.0f && z >= 0.0f && x < float(g.width) && y < float(g.height) && z < float(g.depth)))
        return false;
    const u32 v = u32(x) + (u32(y) + u32(z) * u32(g.height)) * u32(g.width);
    return field.ClosestFiberDirection(v, r, out);
}
