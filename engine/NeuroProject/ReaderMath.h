#pragma once
// Small numeric helpers shared by the cell-library and anatomy readers.
#include "varnel/VarnelTypes.h"

/// Smallest positive value the readers accept where zero would divide.
inline constexpr f32 kReaderEpsilon = 1.1920929e-7f;

/// Clamps into [lo, hi]. A NaN (which passes both range tests) becomes lo, so that no reader
/// hands a NaN on to the counts and radii derived from it.
inline f32 ClampReal(f32 value, f32 lo, f32 hi) {
    if (!(value >= lo)) return lo;
    return value > hi ? hi : value;
}
