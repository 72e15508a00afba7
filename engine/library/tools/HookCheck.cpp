// The engine build's completeness check of its upward records, run by the build after the
// library and its display part are linked: loads the library as a run with windows loads it (its
// display part too) and fails, naming each one, on an entry of its table that is empty or still
// holds its record's start value where the layer above should have put its own. A record entry
// that no installer fills thus fails the build itself, not a later test.
//
//     brenmoor-hook-check <engine library> [--headless]
//
// Exit status 0 when the table is complete, 1 when it is not, 2 when the library or its table
// cannot be had. The process leaves without running the loaded libraries' exit handlers.
#include "library/EngineHooks.h"

#include "platform/Module.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

using HookTableFn = u32 (*)(const SEngineHookEntry** entries);
using LoadDisplayFn = bool (*)();

[[noreturn]] void Leave(int status) {
    fflush(stdout);
    fflush(stderr);
    // The libraries' exit handlers (the toolkit's, the drivers') are no business of the check.
    _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "--headless") != 0)) {
        fprintf(stderr, "usage: brenmoor-hook-check <engine library> [--headless]\n");
        return 2;
    }
    const std::string file = argv[1];
    const bool headless = argc == 3;
    void* module = platform::LoadModule(file);
    if (!module) {
        fprintf(stderr, "%s: %s\n", file.c_str(), platform::ModuleError().c_str());
        Leave(2);
    }
    auto table = reinterpret_cast<HookTableFn>(platform::FindSymbol(module, "BrenmoorEngineHooks"));
    if (!table) {
        fprintf(stderr, "%s: exports no BrenmoorEngineHooks\n", file.c_str());
        Leave(2);
    }
    if (!headless) {
        auto loadDisplay = reinterpret_cast<LoadDisplayFn>(platform::FindSymbol(module, "BrenmoorLoadDisplay"));
        if (!loadDisplay || !loadDisplay()) {
            fprintf(stderr, "%s: its display part does not load\n", file.c_str());
            Leave(2);
        }
    }
    const SEngineHookEntry* entries = nullptr;
    const u32 count = table(&entries);
    if (count == 0 || !entries) {
        fprintf(stderr, "%s: its table is empty\n", file.c_str());
        Leave(1);
    }
    u32 missing = 0;
    for (u32 i = 0; i < count; ++i) {
        const SEngineHookEntry& e = entries[i];
        const std::string by = e.filledBy;
        // Loaded headless, the display layers' entries keep their start values, as they must.
        const bool display = by == "NeuroDraw" || by == "visualisation" || by == "frontend";
        if (headless && display) continue;
        if (e.value && e.installedAtLoad) continue;
        fprintf(stderr, "%s: %s.%s (filled by %s) is %s\n", file.c_str(), e.record, e.entry, e.filledBy,
                e.value ? "not installed" : "empty");
        ++missing;
    }
    if (missing) {
        fprintf(stderr, "%s: %u entr%s of the upward records not filled when the library is loaded\n", file.c_str(),
                missing, missing == 1 ? "y" : "ies");
        Leave(1);
    }
    printf("%s: all %u entries of its upward records are filled\n", file.c_str(), count);
    Leave(0);
}
