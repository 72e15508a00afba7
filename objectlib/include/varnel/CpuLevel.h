#pragma once
// The processor's instruction-set extensions reduced to one integer.
#include "varnel/VarnelTypes.h"

namespace platform {
struct CpuIdBits;
}

/// Level of the feature words (4 = SSE2 baseline ... 16 = AVX-512 DQ/BW/VL; 7 never occurs).
u32 ComputeCpuLevel(const platform::CpuIdBits& bits);

/// The level of this processor, computed on the first call and cached.
u32 GetCpuLevel();

/// Test seam: computes the level from `bits` instead of this processor (null restores) and
/// forgets the cached value.
void SetCpuIdOverride(const platform::CpuIdBits* bits);
