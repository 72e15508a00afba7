#pragma once
// White-matter tracts of a network build: the fibre-tracking library bound by instruction-set
// level, its command line, the tracking thread with its progress line, the two tract cache files
// appended to what it traced, the mapping, classification and reduction of the tracts (Parts of
// the same pipeline live in TractTriSearch and TractEndpoints), and the release of it all.
#include "circuit/TractData.h"

#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

#include <string>
#include <vector>

/// Splits a command line into words: blanks and tabs separate; single or double quotes group
/// (the quotes are not kept); a backslash is kept unless a double quote follows it. False, with
/// `error` "Starting quote has no ending quote.", when the text ends inside quotes.
bool SplitCommandLine(const char* text, std::vector<std::string>* words, std::string* error);

/// The tracking library's file for an instruction-set level ("BrenmoorTractoLib64_AVX2" for 13 on, ...).
const char* TractographyLibraryName(u32 cpuLevel);
/// Uses the library at `path` instead of the one the processor's level names (tests); null
/// restores the choice by level.
void SetTractographyLibraryPath(const char* path);
/// Loads the library and finds its entry points, once per process; fatal on failure.
bool BindTractographyLibrary();

/// The command line the tracking thread hands to TrackFibers (the source path quoted, so that a
/// path with blanks stays one word). False when the path holds both kinds of quote.
bool MakeTrackingCommandLine(const STractInputs& inputs, const char* source, u32 tractCount, std::string* line);
/// The tracking library's thread count: the build's workers, or one when the run's generators
/// start from a fixed sequence (the library's threads share their start points' generator).
u32 TrackingThreadCount(const STractInputs& inputs);

/// Traces `tractCount` tracts on a thread of its own and waits for it, printing the progress.
/// True when the library made tracts; the tracts are in TractData.
bool RunDsiFiberTracking(const STractInputs& inputs, u32 tractCount);
bool RunDsiFiberTracking(SSimulationBlock* block, u32 tractCount);

/// The tract cache files, as the engine opens them.
inline constexpr const char* kBrainstemTractCache = "./DuzoZuvev/bst.tracts";
inline constexpr const char* kVisualTractCache = "./DuzoZuvev/v1.tracts";

/// Appends the tracts of a cache file's bytes to `tracts`. False, appending nothing, when the bytes
/// are not a whole cache: a count or a point list that runs past the end, a tract of fewer than
/// two points, a point that is not a finite number, or bytes left over.
bool ParseTractCache(const u8* bytes, size_t size, TractList* tracts);
/// Reads a cache file (below the block's home directory when it has one) and appends its tracts;
/// a file that cannot be opened or read whole is fatal.
bool ReadTractCache(SSimulationBlock* block, TractList* tracts, const char* fileName);
/// Writes `tracts` as a cache file. False when it cannot be written.
bool WriteTractCache(const char* path, const TractList& tracts);

/// The whole tract build: tracing, the caches, mapping and classification, the brain model's
/// visual pathway maps.
void BuildWhiteMatterTracts(SSimulationBlock* block);
/// Releases the tract data; a second call does nothing.
void FreeWhiteMatterTracts(SSimulationBlock* block);

/// The front-end switches of the tract build.
struct SDsiSwitches {
    /// `dsibench`: the build ends the process with code 0 right after the tract statistics (a
    /// timing run of the tract pipeline).
    u8 bench = 0;
    /// The scale and offset of the tract transform (`dsix`, `dsiy`, `dsiz` and `dsixt`, `dsiyt`,
    /// `dsizt`).
    f32 scale[3] = {1.0f, 1.0f, 1.0f};
    f32 offset[3] = {0.029f, -1.887996f, -0.068f};
};
extern SDsiSwitches dsiSwitches;
