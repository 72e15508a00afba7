#pragma once
// The fibre direction at any position, blended from the neighbouring voxels' choices.
#include "tracker/TrackingContext.h"

class basic_interpolation {
public:
    virtual ~basic_interpolation() = default;
    /// False when no direction can be given at `position`; else the direction nearest `reference`.
    virtual bool EvaluateDirection(const DirectionField& field, const float position[3], const float reference[3],
                                   float out[3]) const = 0;
};

class trilinear_interpolation : public basic_interpolation {
public:
    bool EvaluateDirection(const DirectionField& field, const float position[3], const float reference[3],
                           float out[3]) const override;
};

class trilinear_interpolation_with_gaussian_basis : public basic_interpolation {
public:
    bool EvaluateDirection(const DirectionField& field, const float position[3], const float reference[3],
                           float out[3]) const override;
};

class nearest_direction : public basic_interpolation {
public:
    bool EvaluateDirection(const DirectionField& field, const float position[3], const float reference[3],
                           float out[3]) const override;
};

/// The eight voxels around a position and their weights.
struct CornerSet {
    u32 index[8];
    float weight[8];
    float fraction[3];

    /// False when the position lacks any of its eight neighbours in the grid (the geometry's plane
    /// size must be computed).
    bool Locate(const VolumeGeometry& geometry, const float position[3]);
    /// Locate, then the trilinear weights of the eight voxels.
    bool LocateTrilinear(const VolumeGeometry& geometry, const float position[3]);
};
