#include "library/EngineHooks.h"

#include "circuit/CircuitHooks.h"
#include "circuit/NetworkBuild.h"
#include "circuit/SynapseWiring.h"
#include "compute/ComputeMgr.h"
#include "compute/EngineWords.h"
#include "compute/MeasureNetwork.h"
#include "console/StandaloneFrontEnd.h"
#include "control/ControlHooks.h"
#include "control/FrontEndHost.h"

#include "varnel/VarnelLog.h"

#include <mutex>
#include <string_view>
#include <vector>

namespace {

// The layers that fill simulation control's record; without the Qt front end the window system's
// entries keep their headless start values, which are then what the engine has.
#if BRENMOOR_ENGINE_QT_FRONTEND
constexpr const char* kWindowSystem = "frontend";
#else
constexpr const char* kWindowSystem = "own";
#endif

// The upward records as they were before any installer ran, to tell an installed entry from a
// start value.
struct SStartValues {
    SComputeHooks compute;
    SNetworkView view;
    SRetinaWiring retinaWiring;
    SNetworkBuildServices networkBuild;
    SFrontEndHost frontEnd;
    FatalMessageFn fatalMessage;
};
SStartValues startValues{};
bool installed = false;
std::mutex tableLock;
std::vector<SEngineHookEntry> table;

// Every record, entry by entry: the lower layer's record first, then its entries with the layer
// that fills them.
void FillTable() {
    table.clear();
    // An entry of layer `by` ("windowSystem": the layer that fills simulation control's window
    // system entries in this build), told from its start value in a copy of its record.
    auto add = [](const char* record, const char* entry, const char* by, const void* value, const void* start) {
        const std::string_view layer = by;
        const char* filledBy = layer == "windowSystem" ? kWindowSystem : by;
        table.push_back(
            SEngineHookEntry{record, entry, filledBy, value, value != start || std::string_view(filledBy) == "own"});
    };

    // objectlib: the log reporter of the engine's copy.
    add("log reporter", "fatalMessage", "windowSystem", EntryAddress(FatalMessageHandler()),
        EntryAddress(startValues.fatalMessage));

    // compute <- circuit, control: the records as their lists declare them.
    BRENMOOR_HOOK_TABLE(add, computeHooks, startValues.compute, BRENMOOR_COMPUTE_HOOKS);
    BRENMOOR_HOOK_TABLE(add, networkView, startValues.view, BRENMOOR_NETWORK_QUERIES);

    // circuit <- control: the wiring's record and the build's services.
    BRENMOOR_HOOK_TABLE(add, retinaWiring, startValues.retinaWiring, BRENMOOR_RETINA_WIRING);
    BRENMOOR_HOOK_TABLE(add, networkBuildServices, startValues.networkBuild, BRENMOOR_NETWORK_BUILD_SERVICES);

    // control <- console, NeuroDraw, visualisation, frontend: simulation control's record.
    BRENMOOR_HOOK_TABLE(add, frontEndHost, startValues.frontEnd, BRENMOOR_FRONT_END_HOST);
    // The layers' other replaceable parts are handed to their owners when these are made (the
    // simulation's services, the circuit's phases, the compute manager's release geometry, ...),
    // not kept for the whole process, and compute's synapse storage operations are a table fixed at
    // compile time (kSynapseStorageOps): they have no rows here.
    // console, NeuroDraw, visualisation, frontend have no records of their own: what the renderers,
    // the 3-D window and the dialogs ask of the program around them is given to them when they are
    // made.
}

// Stands in for the library's process-attach notification: the records are complete before a
// program calls the library's first entry.
__attribute__((constructor)) void EngineHooksAtLoad() { InstallEngineHooks(); }

}  // namespace

void InstallEngineHooks() {
    std::lock_guard<std::mutex> guard(tableLock);
    if (installed) return;
    startValues = SStartValues{computeHooks, networkView, retinaWiring, networkBuildServices, frontEndHost,
                              FatalMessageHandler()};
    // Lowest first: an upper layer may replace what a lower one put in.
    InstallCircuitHooks();
    InstallControlHooks();
    InstallConsoleHooks();
    installed = true;
}

u32 BrenmoorEngineHooks(const SEngineHookEntry** entries) {
    std::lock_guard<std::mutex> guard(tableLock);
    FillTable();
    if (entries) *entries = table.data();
    return u32(table.size());
}
