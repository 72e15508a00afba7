// Volume sampling beside the trilinear one: separable cubic (Catmull-Rom) interpolation over the
// 4 × 4 × 4 neighbourhood of a point, prepared trilinear samples of a periodic 16³ lattice, and the
// direction colour image of a fibre volume.
#pragma once

#include "TrackingTypes.h"

#include <cstdint>

namespace tractkit {

/// A prepared tricubic sample: the fractional offsets with their powers and the 64 voxel indices
/// (x outermost, z innermost; offsets -1, 0, +1, +2 around the point's voxel, clamped to the grid).
struct TricubicWeights {
    float fx, fx2, fx3, fy, fy2, fy3, fz, fz2, fz3;
    uint32_t index[64];

    /// False when the point is outside: a coordinate below 0 (or not a number) or beyond the
    /// dimension itself; points up to one voxel past the last centre are accepted.
    bool Compute(VolumeGeometry& geometry, const float point[3]);
};

/// The interpolated value of a float image of the sample's grid, never below 0 (a result that is
/// not a number gives 0); also stored through out when it is given.
float TricubicEstimate(const TricubicWeights& w, const float* image, float* out = nullptr);

/// A trilinear sample of the periodic 16 × 16 × 16 lattice (index x + 16 y + 256 z) that adds the
/// interpolated value, times a scale, to one element of an output array.
struct LatticeSample {
    float weights[8];
    int32_t indices[8];
    uint32_t target;

    /// Coordinates wrap around the lattice on every axis, so every corner index lies inside it; a
    /// coordinate that is not finite gives a sample that adds 0.
    LatticeSample(uint32_t target, float x, float y, float z, float scale);
    /// Adds the interpolated source value to output[target] and returns the element's new value.
    float Accumulate(const float* source, float* output) const;
};

/// One colour per voxel (0x00RRGGBB): |x|, |y|, |z| of the level's fibre direction times its
/// anisotropy x 255, each channel cut to its low 8 bits; black where the anisotropy is 0 or the
/// voxel has no direction.
void GetDirectionColorImage(const FibVolume& volume, unsigned level, uint32_t* out);

}  // namespace tractkit
