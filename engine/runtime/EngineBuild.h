#pragma once
// What one build of the engine says about itself: its instruction-set level and word size.
#include "varnel/VarnelTypes.h"

/// Facts of an engine build.
struct SEngineBuildInfo {
    char isaName[16];       ///< "PLAIN", "SSE4", "AVX", "AVX2" or "AVX512"
    u32 wordBits;           ///< 64
    u32 requiredCpuLevel;   ///< the lowest GetCpuLevel that can run this build
    u32 processSetupRuns;   ///< times this build's process set-up has run (1 once loaded)
};
static_assert(sizeof(SEngineBuildInfo) == 28);

/// Fills `out`: 0, or 1 when `out` is null.
extern "C" VARNEL_API SVarnelStatus GetEngineBuildInfo(SEngineBuildInfo* out);

/// The lowest instruction-set level (GetCpuLevel) that runs the build of that name; 0 for an unknown name.
u32 RequiredCpuLevel(const char* isaName);
