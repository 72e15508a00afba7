#pragma once
// The engine library's load: every record through which a layer of the engine reaches the layers
// above it is listed here in one table, and the library fills every upward entry when it is
// loaded, by calling each upper layer's installer in layer order. A program that loads the library (the launcher, the IDE) finds it complete;
// BrenmoorEngineHooks lets the engine's build and its tests read the table of the loaded library
// and fail on an empty entry.
//
// Each record is declared once, as the list of its entries in the lower layer that calls through
// it (runtime/HookRecord.h): the record's members, its start values and its rows of the table come
// from that list. Each layer above fills its entries with one install function (InstallCircuitHooks,
// InstallControlHooks, InstallConsoleHooks here; InstallNeuroDrawHooks, InstallVisualisationHooks,
// InstallQtFrontEnd by the display part, libBrenmoor64Display.so, when the engine loads it:
// control/DisplayPart.h).
// Until then the display entries of frontEndHost and the log reporter hold their headless start
// values, and the table says so (not installed).
#include "varnel/VarnelTypes.h"


/// One entry of a record as the loaded library holds it.
struct SEngineHookEntry {
    const char* record;    ///< the record (or global) the entry belongs to
    const char* entry;     ///< the entry's name in it
    const char* filledBy;  ///< the layer that installs it at load ("own" for the lower layer's own default)
    const void* value;     ///< what the entry holds now (null: empty)
    bool installedAtLoad;  ///< the entry holds what its layer's installer put there, not the record's start value
};

/// An entry's value as the table holds it: the address of the function (or object) it names.
template <class Fn>
const void* EntryAddress(Fn fn) {
    return reinterpret_cast<const void*>(fn);
}

/// A record's entry for a table lister `list(record, entry, value)`, named as the code spells it:
/// `record.entry`, or the record itself when it is one function.
#define BRENMOOR_HOOK_ENTRY(list, record, entry) list(#record, #entry, EntryAddress(record.entry))
#define BRENMOOR_HOOK_FUNCTION(list, record) list(#record, "", EntryAddress(record))

/// The rows of a record declared by its list (runtime/HookRecord.h): for each entry
/// `add(record name, entry, filled by, value, start value)`, the record `record` now and `start`
/// a copy of it as it was before any installer ran.
#define BRENMOOR_HOOK_TABLE(add, record, start, LIST)                                                     \
    do {                                                                                                  \
        const auto& hookRecord = record;                                                                  \
        const auto& hookStart = start;                                                                    \
        const auto hookRow = [&](const char* entry, const char* by, const void* value, const void* was) { \
            add(#record, entry, by, value, was);                                                          \
        };                                                                                                \
        LIST(BRENMOOR_HOOK_TABLE_ROW)                                                                     \
    } while (0)
#define BRENMOOR_HOOK_TABLE_ROW(entry, filledBy, startValue, Return, parameters) \
    hookRow(#entry, #filledBy, EntryAddress(hookRecord.entry), EntryAddress(hookStart.entry));

/// Fills every upward entry of the engine's records (once; later calls do nothing). The library's
/// constructor calls it; it is also what a program linked with the engine statically runs.
void InstallEngineHooks();

/// The table of the loaded library: the number of entries, and (when `entries` is not null) the
/// entries themselves, valid until the next call.
extern "C" __attribute__((visibility("default"))) u32 BrenmoorEngineHooks(const SEngineHookEntry** entries);

/// The display part's installer: fills the display entries of the records (once). The display
/// part's load runs it; in the static engine of the tests it runs at start.
extern "C" __attribute__((visibility("default"))) void BrenmoorDisplayInstall();
