// The fibre-tracking records the toolkit works on are the tracking library's own: the voxel grid
// (`VolumeGeometry`), voxel points (`VoxelPoint`), the direction field that tracking follows
// (`DirectionField`), the loaded fibre volume with its index images (`FibVolume`, `IndexImage`),
// float images (`FloatVolume`) and the MAT v4 files (`MatReader`). This header brings them in and
// adds the toolkit's rounding rules for tract coordinates.
#pragma once

#include "io/MatReader.h"
#include "io/NiftiImageFile.h"
#include "io/VolumeGeometry.h"
#include "tracker/TrackingContext.h"
#include "volume/FibVolume.h"
#include "volume/TrackingRegion.h"

#include <cmath>
#include <cstdint>

namespace tractkit {

/// floor(c + 0.5) in double, the voxel of a coordinate. Values far outside any grid (and NaN)
/// saturate instead of overflowing the integer, so a corrupt file cannot make the conversion undefined.
inline int64_t RoundToVoxel(double c) {
    const double r = std::floor(c + 0.5);
    if (!(r > -9.0e18))
        return INT64_MIN;
    if (r > 9.0e18)
        return INT64_MAX;
    return int64_t(r);
}

/// The same rounding stored as int16 (keeps the low 16 bits, as a 16-bit store does).
inline int16_t RoundToVoxel16(double c) { return int16_t(RoundToVoxel(c)); }

/// Truncation toward zero to int32 that saturates instead of being undefined out of range.
inline int32_t TruncToInt32(double v) {
    if (!(v > -2147483649.0))
        return v != v ? 0 : INT32_MIN;
    if (v >= 2147483648.0)
        return INT32_MAX;
    return int32_t(v);
}

}  // namespace tractkit
