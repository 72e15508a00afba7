#pragma once
// A white-matter tract as network construction keeps it in the simulation block's tract list.
// The brain model reads only the two end triangles; the builder's own fields follow them.
#include "varnel/VarnelTypes.h"

/// Global triangle index of an end that no triangle was found for.
inline constexpr u32 kUnresolvedTriangle = 0xFFFFFFFFu;

struct SWhiteMatterTract {
    u32 startTriangle;  ///< global triangle index of the first point, or kUnresolvedTriangle
    u32 endTriangle;    ///< global triangle index of the last point, or kUnresolvedTriangle
};
