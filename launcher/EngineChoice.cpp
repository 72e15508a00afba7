/*
 * Turns an instruction-set level into one engine build, which an override number can replace with
 * a build that is no higher. The caller passes the number from ReadBuildOverride to
 * ChooseEngineBuild, which takes the table's build from EngineBuildForLevel and then asks
 * BuildOverrideOf. Comparing builds and looking up their file names both rest on the order of
 * EngineBuild, so kFileNames and kLines must follow it.
 */
#include "EngineChoice.h"

#include <cerrno>
#include <cstdlib>

namespace {

constexpr const char* kFileNames[] = {
    "libBrenmoor64.so", "libBrenmoor64_SSE4.so", "libBrenmoor64_AVX.so", "libBrenmoor64_AVX2.so",
    "libBrenmoor64_AVX512.so",
};

}  // namespace

const char* EngineBuildFileName(EngineBuild build) {
    return build < EngineBuildNone ? kFileNames[build] : nullptr;
}

EngineBuild EngineBuildForLevel(u32 level) {
    if (level >= 15) return EngineBuildAvx512;
    if (level >= 13) return EngineBuildAvx2;
    if (level == 12) return EngineBuildAvx;
    if (level >= 8) return EngineBuildSse4;
    if (level >= kLowestEngineLevel) return EngineBuildSse3;
    return EngineBuildNone;
}

u32 ReadBuildOverride(FILE* file) {
    // As "%u" reads it, without the undefined result of a scanf overflow (which counts as no
    // build here).
    if (!file) return 0;
    char text[64] = {};
    const size_t n = fread(text, 1, sizeof text - 1, file);
    text[n] = 0;
    errno = 0;
    char* end = nullptr;
    // strtoul accepts a sign: "-1" wraps to the largest value without ERANGE, and the result is
    // 0xFFFFFFFF, which forces nothing.
    const unsigned long v = strtoul(text, &end, 10);
    if (end == text) return 0;
    if (errno == ERANGE || v > 0xFFFFFFFFul) return 0xFFFFFFFFu;
    return u32(v);
}

bool BuildOverrideOf(u32 value, EngineBuild* build, const char** line) {
    static constexpr const char* kLines[] = {"DEBUG: FORCING SSE3", "DEBUG: FORCING SSE4", "DEBUG: FORCING AVX",
                                             "DEBUG: FORCING AVX2"};
    if (value < 1 || value > 4) return false;
    *build = EngineBuild(value - 1);
    *line = kLines[value - 1];
    return true;
}

SEngineChoice ChooseEngineBuild(u32 level, bool overrideGiven, u32 overrideValue) {
    SEngineChoice choice{EngineBuildForLevel(level), nullptr, false};
    EngineBuild forced;
    const char* line;
    if (choice.build == EngineBuildNone || !overrideGiven || !BuildOverrideOf(overrideValue, &forced, &line))
        return choice;
    choice.forcedLine = line;
    // Level 8 with value 4 gives AVX2 above SSE4: SSE4 stays, yet forcedLine remains set.
    if (forced > choice.build) {
        choice.overrideRefused = true;
    } else {
        choice.build = forced;
    }
    return choice;
}
