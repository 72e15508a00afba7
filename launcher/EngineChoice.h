#pragma once
// Which engine build the launcher loads: the build that suits the processor's instruction-set
// level, or the one that the build-override file forces.
#include "varnel/VarnelTypes.h"

#include <cstdio>

/// The engine builds, lowest instruction set first.
enum EngineBuild : u32 {
    EngineBuildSse3,
    EngineBuildSse4,
    EngineBuildAvx,
    EngineBuildAvx2,
    EngineBuildAvx512,
    EngineBuildNone,  ///< the processor is below every build
};

/// The lowest level the engine builds run on (SSE3).
inline constexpr u32 kLowestEngineLevel = 5;

/// The file that forces a build, read from the current directory.
inline constexpr const char* kBuildOverrideFile = "tallowin.debug";

/// The build's file name ("libBrenmoor64.so", "libBrenmoor64_SSE4.so", ...); null for none.
const char* EngineBuildFileName(EngineBuild build);

/// The build for an instruction-set level: 15 and above AVX-512, 13 and 14 AVX2, 12 AVX, 8 to 11
/// SSE4, 5 to 7 SSE3; below 5 none.
EngineBuild EngineBuildForLevel(u32 level);

/// The override file's number ("%u"; 0 when the text is no number).
u32 ReadBuildOverride(FILE* file);

/// The build an override value forces and the line that says so: 1 SSE3, 2 SSE4, 3 AVX, 4 AVX2;
/// false for any other value (nothing forced).
bool BuildOverrideOf(u32 value, EngineBuild* build, const char** line);

/// The launcher's choice.
struct SEngineChoice {
    EngineBuild build;       ///< the build to load (EngineBuildNone: refuse to run)
    const char* forcedLine;  ///< the override's line, or null when no override applied
    bool overrideRefused;    ///< the override asked for a build this processor cannot run
};

/// Chooses for `level`, with the override file's value when `overrideGiven`. A forced build above
/// the table's choice for this processor is refused (it would die on its first instruction the
/// processor lacks): the table's choice stays.
SEngineChoice ChooseEngineBuild(u32 level, bool overrideGiven, u32 overrideValue);
