#pragma once
// Which engine build the desktop program loads, and the loading itself: the build that suits the
// processor's instruction-set level (the desktop column of the build table, which never picks the
// AVX2 or AVX-512 builds), or the one that the build-override file forces when the processor can
// run it; loaded by absolute path from the program's installation, its entries found by name.
#include "EngineApi.h"

#include <cstdio>
#include <string>

/// The builds the desktop program chooses among, lowest instruction set first.
enum DesktopBuild : u32 {
    DesktopBuildSse3,
    DesktopBuildSse4,
    DesktopBuildAvx,
};

/// The file that forces a build, read from the current directory.
inline constexpr const char* kDesktopBuildOverrideFile = "tallowin.debug";

/// The build's library file name ("libBrenmoor64.so", "libBrenmoor64_SSE4.so", "libBrenmoor64_AVX.so").
const char* DesktopBuildFileName(DesktopBuild build);

/// The build for a level: 12 and above AVX, 8 to 11 SSE4, below 8 SSE3.
DesktopBuild DesktopBuildForLevel(u32 level);

/// The override file's word: up to four bytes, little-endian, missing high bytes 0.
u32 ReadDesktopBuildOverride(FILE* file);

/// The build an override word forces: 0x11111111 SSE3, 0x22222222 SSE4, 0x33333333 AVX; false for
/// any other word.
bool DesktopBuildOverrideOf(u32 word, DesktopBuild* build);

struct SDesktopBuildChoice {
    DesktopBuild build = DesktopBuildSse3;  ///< the build to load
    bool forced = false;                    ///< the override chose it
    bool refused = false;                   ///< the override named a build the processor cannot run
    DesktopBuild refusedBuild = DesktopBuildSse3;  ///< that build
};

/// Chooses for `level`, with the override word when `overrideGiven`. A forced build above the
/// table's choice for this processor would stop at its first instruction the processor lacks: it
/// is refused and the table's choice stays.
SDesktopBuildChoice ChooseDesktopBuild(u32 level, bool overrideGiven, u32 overrideWord);

/// One loaded engine build and the entries found in it.
struct SEngineModule {
    void* module = nullptr;  ///< null when loading failed
    std::string error;       ///< the system's reason when loading failed
    CreateSimulationFn createSimulation = nullptr;
    CreateVisualizationFn createVisualization = nullptr;
    SetHomeDirectoryFn setHomeDirectory = nullptr;  ///< null in a build without the entry
    SProjectTreeReaders readers;
};

/// Loads `file` by absolute path: from `folder` when it is not empty, else from the program's own
/// folder or the "lib" folder beside it; never through a library search path or the current
/// directory. Loads the engine's display part (BrenmoorLoadDisplay) and finds the entries in what
/// it loaded.
SEngineModule LoadEngineModule(const std::string& file, const std::string& folder);
