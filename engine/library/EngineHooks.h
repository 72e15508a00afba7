#pragma once
// The engine library's load: every record through which a layer of the engine reaches the layers
// above it (and the replaceable entries each layer gives itself) is listed here in one table, and
// the library fills every upward entry when it is loaded, by calling each upper layer's installer
// in layer order. A program that loads the library (the launcher, the IDE) finds it complete;
// BrenmoorEngineHooks lets a test read the table of the loaded library and fail on an empty entry.
//
// Each record is declared in the lower layer that calls through it and filled by one install
// function of each layer above (InstallCircuitHooks, InstallControlHooks, InstallNeuroDrawHooks,
// InstallVisualisationHooks, InstallQtFrontEnd), so that a library per layer would run its own
// installer when it is loaded.
#include "varnel/VarnelTypes.h"

/// One entry of a record as the loaded library holds it.
struct SEngineHookEntry {
    const char* record;    ///< the record (or global) the entry belongs to
    const char* entry;     ///< the entry's name in it
    const char* filledBy;  ///< the layer that installs it at load ("own" for the lower layer's own default)
    const void* value;     ///< what the entry holds now (null: empty)
    bool installedAtLoad;  ///< the entry holds what its layer's installer put there, not the record's start value
};

/// Fills every upward entry of the engine's records (once; later calls do nothing). The library's
/// constructor calls it; it is also what a program linked with the engine statically runs.
void InstallEngineHooks();

/// The table of the loaded library: the number of entries, and (when `entries` is not null) the
/// entries themselves, valid until the next call.
extern "C" __attribute__((visibility("default"))) u32 BrenmoorEngineHooks(const SEngineHookEntry** entries);
