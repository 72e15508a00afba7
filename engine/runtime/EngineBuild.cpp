/*
 * Reports the instruction-set name compiled into this build, together with the CPU level it needs,
 * its word size and its set-up count.
 */
#include "runtime/EngineBuild.h"

#include "runtime/ProcessSetup.h"

#include <cstdio>
#include <cstring>

#ifndef BRENMOOR_ISA_NAME
#error "every engine build names its instruction-set level"
#endif

u32 RequiredCpuLevel(const char* isaName) {
    // The level at which GetCpuLevel has confirmed every extension the build's compiler flags use.
    static const struct {
        const char* name;
        u32 level;
    } kLevels[] = {{"PLAIN", 5}, {"SSE4", 10}, {"AVX", 11}, {"AVX2", 14}, {"AVX512", 16}};
    // The whole name must match, so "AVX" gives 11 and "AVX2" 14; a null name falls through to 0.
    for (const auto& l : kLevels)
        if (isaName && strcmp(isaName, l.name) == 0) return l.level;
    return 0;
}

extern "C" SVarnelStatus GetEngineBuildInfo(SEngineBuildInfo* out) {
    if (!out) return StatusInvalidArgument;
    // Clearing first leaves the bytes after the name's terminator zero as well.
    memset(out, 0, sizeof *out);
    snprintf(out->isaName, sizeof out->isaName, "%s", BRENMOOR_ISA_NAME);
    out->wordBits = u32(sizeof(void*) * 8);
    out->requiredCpuLevel = RequiredCpuLevel(BRENMOOR_ISA_NAME);
    out->processSetupRuns = ProcessSetupRuns();
    return StatusOk;
}
