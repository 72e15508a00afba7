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
    const auto own = +[](const char* record, const char* entry, const void* value) {
        table.push_back(SEngineHookEntry{record, entry, "own", value, true});
    };

    // objectlib: the log reporter of the engine's copy.
    add("log reporter", "fatalMessage", kWindowSystem, EntryAddress(FatalMessageHandler()),
        EntryAddress(startValues.fatalMessage));

    // compute <- circuit, control
    const SComputeHooks& c = computeHooks;
    add("computeHooks", "retinaBarrier", "control", EntryAddress(c.retinaBarrier), EntryAddress(startValues.compute.retinaBarrier));
    add("computeHooks", "sensoryStimulus", "circuit", EntryAddress(c.sensoryStimulus),
        EntryAddress(startValues.compute.sensoryStimulus));
    add("computeHooks", "stopProcedure", "control", EntryAddress(c.stopProcedure), EntryAddress(startValues.compute.stopProcedure));
    const SNetworkView& v = networkView;
    const SNetworkView& v0 = startValues.view;
    add("networkView", "isV1SensoryNeuron", "circuit", EntryAddress(v.isV1SensoryNeuron), EntryAddress(v0.isV1SensoryNeuron));
    add("networkView", "getNeuronMapUv", "circuit", EntryAddress(v.getNeuronMapUv), EntryAddress(v0.getNeuronMapUv));
    add("networkView", "getV1VisualFieldPos", "circuit", EntryAddress(v.getV1VisualFieldPos), EntryAddress(v0.getV1VisualFieldPos));
    add("networkView", "isMappedThalamicRelayNeuron", "circuit", EntryAddress(v.isMappedThalamicRelayNeuron),
        EntryAddress(v0.isMappedThalamicRelayNeuron));
    add("networkView", "getMapCell", "circuit", EntryAddress(v.getMapCell), EntryAddress(v0.getMapCell));
    own("synapseStorageOps", "size", EntryAddress(synapseStorageOps.size));
    own("synapseStorageOps", "allocate", EntryAddress(synapseStorageOps.allocate));
    own("synapseStorageOps", "release", EntryAddress(synapseStorageOps.release));
    own("synapseStorageOps", "reset", EntryAddress(synapseStorageOps.reset));
    own("releaseGeometry", "corticalRegionOfTriangle", EntryAddress(releaseGeometry.corticalRegionOfTriangle));
    own("releaseGeometry", "thalamicNucleusOfTriangle", EntryAddress(releaseGeometry.thalamicNucleusOfTriangle));
    own("simulationDescribers", "classifyNeuron", EntryAddress(simulationDescribers.classifyNeuron));

    // circuit
    own("circuitPhases", "buildWhiteMatterTracts", EntryAddress(circuitPhases.buildWhiteMatterTracts));
    own("circuitPhases", "runSomaBuilders", EntryAddress(circuitPhases.runSomaBuilders));
    own("circuitPhases", "runSynapseBuilders", EntryAddress(circuitPhases.runSynapseBuilders));
    own("circuitPhaseObserver", "", EntryAddress(circuitPhaseObserver));
    own("DsiBenchExit", "", EntryAddress(DsiBenchExit));

    // control <- NeuroDraw, visualisation, frontend
    const SFrontEndHost& h = frontEndHost;
    const SFrontEndHost& h0 = startValues.frontEnd;
    auto host = [&](const char* entry, const char* by, const void* value, const void* start) {
        add("frontEndHost", entry, by, value, start);
    };
    host("createDialog", kWindowSystem, EntryAddress(h.createDialog), EntryAddress(h0.createDialog));
    host("destroyDialog", kWindowSystem, EntryAddress(h.destroyDialog), EntryAddress(h0.destroyDialog));
    host("updateToolboxButtons", kWindowSystem, EntryAddress(h.updateToolboxButtons), EntryAddress(h0.updateToolboxButtons));
    host("pumpMessage", kWindowSystem, EntryAddress(h.pumpMessage), EntryAddress(h0.pumpMessage));
    host("runVisualisationWindow", "visualisation", EntryAddress(h.runVisualisationWindow),
         EntryAddress(h0.runVisualisationWindow));
    host("processKeyCommands", "own", EntryAddress(h.processKeyCommands), EntryAddress(h0.processKeyCommands));
    host("messageBox", kWindowSystem, EntryAddress(h.messageBox), EntryAddress(h0.messageBox));
    host("showDialog", kWindowSystem, EntryAddress(h.showDialog), EntryAddress(h0.showDialog));
    host("toggleDialogs", kWindowSystem, EntryAddress(h.toggleDialogs), EntryAddress(h0.toggleDialogs));
    host("enableControls", kWindowSystem, EntryAddress(h.enableControls), EntryAddress(h0.enableControls));
    host("activateDialog", kWindowSystem, EntryAddress(h.activateDialog), EntryAddress(h0.activateDialog));
    host("updateTransparencyControls", kWindowSystem, EntryAddress(h.updateTransparencyControls),
         EntryAddress(h0.updateTransparencyControls));
    host("dialogFrame", kWindowSystem, EntryAddress(h.dialogFrame), EntryAddress(h0.dialogFrame));
    host("placeDialog", kWindowSystem, EntryAddress(h.placeDialog), EntryAddress(h0.placeDialog));
    host("startWindowSystem", kWindowSystem, EntryAddress(h.startWindowSystem), EntryAddress(h0.startWindowSystem));
    host("stopWindowSystem", kWindowSystem, EntryAddress(h.stopWindowSystem), EntryAddress(h0.stopWindowSystem));
    host("logWindowOf", kWindowSystem, EntryAddress(h.logWindowOf), EntryAddress(h0.logWindowOf));
    host("buildColourTables", "visualisation", EntryAddress(h.buildColourTables), EntryAddress(h0.buildColourTables));
    host("shaderUniformsChanged", "NeuroDraw", EntryAddress(h.shaderUniformsChanged), EntryAddress(h0.shaderUniformsChanged));
    host("createLgnInputView", "NeuroDraw", EntryAddress(h.createLgnInputView), EntryAddress(h0.createLgnInputView));
    own("networkBuildServices", "createRetina", EntryAddress(networkBuildServices.createRetina));
    own("networkBuildServices", "allocateRetinaTargets", EntryAddress(networkBuildServices.allocateRetinaTargets));
    own("networkBuildServices", "publishRetinaTargets", EntryAddress(networkBuildServices.publishRetinaTargets));
    own("networkBuildServices", "createStimulator", EntryAddress(networkBuildServices.createStimulator));
    own("simulationServices", "startRetina", EntryAddress(simulationServices.startRetina));
    own("simulationServices", "connectRetina", EntryAddress(simulationServices.connectRetina));
    own("simulationServices", "stopRetina", EntryAddress(simulationServices.stopRetina));
    own("simulationServices", "destroyRetina", EntryAddress(simulationServices.destroyRetina));
    own("simulationServices", "destroyStimulator", EntryAddress(simulationServices.destroyStimulator));
    own("simulationServices", "releaseNetworkData", EntryAddress(simulationServices.releaseNetworkData));
    own("simulationServices", "releaseGeometry", EntryAddress(simulationServices.releaseGeometry));
    own("retinaWiring", "addTerminal", EntryAddress(retinaWiring.addTerminal));
    own("networkBuild", "", EntryAddress(networkBuild));
    own("projectEventPost", "", EntryAddress(projectEventPost));
    own("detachedThreadStarter", "", EntryAddress(detachedThreadStarter));
    own("benchmarkExit", "", EntryAddress(benchmarkExit));
    own("benchmarkStop", "", EntryAddress(benchmarkStop));

    // NeuroDraw, visualisation, frontend: their own records, listed by the display part when it is
    // loaded (engine/library/DisplayModule.cpp).
    if (displayEntries) displayEntries(own);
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
