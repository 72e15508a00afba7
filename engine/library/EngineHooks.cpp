#include "library/EngineHooks.h"

#include "circuit/CircuitHooks.h"
#include "circuit/ThalamocorticalSystem.h"
#include "circuit/dsiTracking.h"
#include "compute/ComputeMgr.h"
#include "compute/CpuComputeThread.h"
#include "compute/EngineWords.h"
#include "compute/MeasureNetwork.h"
#include "compute/Simulation.h"
#include "compute/SynapticDelivery.h"
#include "control/NetworkBuild.h"
#include "control/PmuView.h"
#include "control/ProjectStartup.h"
#include "control/SimulationController.h"
#include "control/StandaloneFrontEnd.h"
#include "control/SynapseWiring.h"
#include "control/simulationControl.h"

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
    SFrontEndHost frontEnd;
    FatalMessageFn fatalMessage;
};
SStartValues startValues{};
bool installed = false;
DisplayHookLister displayEntries = nullptr;
std::mutex tableLock;
std::vector<SEngineHookEntry> table;

// Every record, entry by entry: the lower layer's record first, then its entries with the layer
// that fills them.
void FillTable() {
    table.clear();
    auto add = [](const char* record, const char* entry, const char* by, const void* value, const void* start) {
        table.push_back(SEngineHookEntry{record, entry, by, value, value != start || by == std::string_view("own")});
    };
    // An entry that layer `by` fills, told from its start value in `start` (a copy of the record).
#define FILLED(record, start, entry, by) add(#record, #entry, by, EntryAddress(record.entry), EntryAddress(start.entry))
    const auto own = +[](const char* record, const char* entry, const void* value) {
        table.push_back(SEngineHookEntry{record, entry, "own", value, true});
    };

    // objectlib: the log reporter of the engine's copy.
    add("log reporter", "fatalMessage", kWindowSystem, EntryAddress(FatalMessageHandler()),
        EntryAddress(startValues.fatalMessage));

    // compute <- circuit, control
    FILLED(computeHooks, startValues.compute, retinaBarrier, "control");
    FILLED(computeHooks, startValues.compute, sensoryStimulus, "circuit");
    FILLED(computeHooks, startValues.compute, stopProcedure, "control");
    FILLED(networkView, startValues.view, isV1SensoryNeuron, "circuit");
    FILLED(networkView, startValues.view, getNeuronMapUv, "circuit");
    FILLED(networkView, startValues.view, getV1VisualFieldPos, "circuit");
    FILLED(networkView, startValues.view, isMappedThalamicRelayNeuron, "circuit");
    FILLED(networkView, startValues.view, getMapCell, "circuit");
    BRENMOOR_HOOK_ENTRY(own, synapseStorageOps, size);
    BRENMOOR_HOOK_ENTRY(own, synapseStorageOps, allocate);
    BRENMOOR_HOOK_ENTRY(own, synapseStorageOps, release);
    BRENMOOR_HOOK_ENTRY(own, synapseStorageOps, reset);
    BRENMOOR_HOOK_ENTRY(own, releaseGeometry, corticalRegionOfTriangle);
    BRENMOOR_HOOK_ENTRY(own, releaseGeometry, thalamicNucleusOfTriangle);
    BRENMOOR_HOOK_ENTRY(own, simulationDescribers, classifyNeuron);

    // circuit
    BRENMOOR_HOOK_ENTRY(own, circuitPhases, buildWhiteMatterTracts);
    BRENMOOR_HOOK_ENTRY(own, circuitPhases, runSomaBuilders);
    BRENMOOR_HOOK_ENTRY(own, circuitPhases, runSynapseBuilders);
    BRENMOOR_HOOK_FUNCTION(own, circuitPhaseObserver);
    BRENMOOR_HOOK_FUNCTION(own, DsiBenchExit);

    // control <- NeuroDraw, visualisation, frontend
    FILLED(frontEndHost, startValues.frontEnd, createDialog, kWindowSystem);
    FILLED(frontEndHost, startValues.frontEnd, destroyDialog, kWindowSystem);
    FILLED(frontEndHost, startValues.frontEnd, updateToolboxButtons, kWindowSystem);
    FILLED(frontEndHost, startValues.frontEnd, pumpMessage, kWindowSystem);
    FILLED(frontEndHost, startValues.frontEnd, runVisualisationWindow, "visualisation");
    FILLED(frontEndHost, startValues.frontEnd, processKeyCommands, "own");
    FILLED(frontEndHost, startValues.frontEnd, messageBox, kWindowSystem);
    FILLED(frontEndHost, startValues.frontEnd, showDialog, kWindowSystem);
    FILLED(frontEndHost, startValues.frontEnd, toggleDialogs, kWindowSystem);
    FILLED(frontEndHost, startValues.frontEnd, enableControls, kWindowSystem);
    FILLED(frontEndHost, startValues.frontEnd, activateDialog, kWindowSystem);
    FILLED(frontEndHost, startValues.frontEnd, updateTransparencyControls, kWindowSystem);
    FILLED(frontEndHost, startValues.frontEnd, dialogFrame, kWindowSystem);
    FILLED(frontEndHost, startValues.frontEnd, placeDialog, kWindowSystem);
    FILLED(frontEndHost, startValues.frontEnd, startWindowSystem, kWindowSystem);
    FILLED(frontEndHost, startValues.frontEnd, stopWindowSystem, kWindowSystem);
    FILLED(frontEndHost, startValues.frontEnd, logWindowOf, kWindowSystem);
    FILLED(frontEndHost, startValues.frontEnd, buildColourTables, "visualisation");
    FILLED(frontEndHost, startValues.frontEnd, shaderUniformsChanged, "NeuroDraw");
    FILLED(frontEndHost, startValues.frontEnd, createLgnInputView, "NeuroDraw");
    BRENMOOR_HOOK_ENTRY(own, networkBuildServices, createRetina);
    BRENMOOR_HOOK_ENTRY(own, networkBuildServices, allocateRetinaTargets);
    BRENMOOR_HOOK_ENTRY(own, networkBuildServices, publishRetinaTargets);
    BRENMOOR_HOOK_ENTRY(own, networkBuildServices, createStimulator);
    BRENMOOR_HOOK_ENTRY(own, simulationServices, startRetina);
    BRENMOOR_HOOK_ENTRY(own, simulationServices, connectRetina);
    BRENMOOR_HOOK_ENTRY(own, simulationServices, stopRetina);
    BRENMOOR_HOOK_ENTRY(own, simulationServices, destroyRetina);
    BRENMOOR_HOOK_ENTRY(own, simulationServices, destroyStimulator);
    BRENMOOR_HOOK_ENTRY(own, simulationServices, releaseNetworkData);
    BRENMOOR_HOOK_ENTRY(own, simulationServices, releaseGeometry);
    BRENMOOR_HOOK_ENTRY(own, retinaWiring, addTerminal);
    BRENMOOR_HOOK_FUNCTION(own, networkBuild);
    BRENMOOR_HOOK_FUNCTION(own, projectEventPost);
    BRENMOOR_HOOK_FUNCTION(own, detachedThreadStarter);
    BRENMOOR_HOOK_FUNCTION(own, benchmarkExit);
    BRENMOOR_HOOK_FUNCTION(own, benchmarkStop);

    // NeuroDraw, visualisation, frontend: their own records, listed by the display part when it is
    // loaded (engine/library/DisplayModule.cpp).
    if (displayEntries) displayEntries(own);
#undef FILLED
}

// Stands in for the library's process-attach notification: the records are complete before a
// program calls the library's first entry.
__attribute__((constructor)) void EngineHooksAtLoad() { InstallEngineHooks(); }

}  // namespace

void InstallEngineHooks() {
    std::lock_guard<std::mutex> guard(tableLock);
    if (installed) return;
    startValues = SStartValues{computeHooks, networkView, frontEndHost, FatalMessageHandler()};
    // Lowest first: an upper layer may replace what a lower one put in.
    InstallCircuitHooks();
    InstallControlHooks();
    installed = true;
}

void SetDisplayHookLister(DisplayHookLister lister) {
    std::lock_guard<std::mutex> guard(tableLock);
    displayEntries = lister;
}

u32 BrenmoorEngineHooks(const SEngineHookEntry** entries) {
    std::lock_guard<std::mutex> guard(tableLock);
    FillTable();
    if (entries) *entries = table.data();
    return u32(table.size());
}
