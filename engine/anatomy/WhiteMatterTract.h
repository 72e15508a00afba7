#pragma once
// A white-matter tract as network construction keeps it in the simulation block's tract list.
// The brain model reads only the two end triangles; the other fields are network construction's.
#include "varnel/VarnelTypes.h"

/// Global triangle index of an end that no triangle was found for.
inline constexpr u32 kUnresolvedTriangle = 0xFFFFFFFFu;

struct SWhiteMatterTract {
    f32 Start[3];             ///< first point of the tract (in the simulated volume)
    u32 Flags;                ///< brainstem levels, thalamic end, axon mark, descending (network construction)
    f32 End[3];               ///< last point
    u32 BrainstemInfoIndex;   ///< entry of the brainstem descriptors; 0 without a brainstem mark
    f32 Length;               ///< length of the polyline
    u32 TractIndex;           ///< index of the polyline in the tract list
    u32 startTriangle;        ///< global triangle index of the first point, or kUnresolvedTriangle
    u32 endTriangle;          ///< global triangle index of the last point, or kUnresolvedTriangle
    f32 StartMatch[2];        ///< weights of corners 0 and 1 of the start triangle; first < 0 when unset
    f32 EndMatch[2];          ///< the same for the end triangle

    /// Both ends found a triangle.
    bool IsResolved() const { return startTriangle != kUnresolvedTriangle && endTriangle != kUnresolvedTriangle; }
};
static_assert(sizeof(SWhiteMatterTract) == 64);

/// A record of nothing but its two end triangles (the rest zero, the matches unset).
inline SWhiteMatterTract TractBetween(u32 startTriangle, u32 endTriangle) {
    SWhiteMatterTract t = {};
    t.startTriangle = startTriangle;
    t.endTriangle = endTriangle;
    t.StartMatch[0] = t.EndMatch[0] = -1.0f;
    return t;
}
