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

template <class Fn>
const void* Address(Fn fn) {
    return reinterpret_cast<const void*>(fn);
}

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
    add("log reporter", "fatalMessage", kWindowSystem, Address(FatalMessageHandler()),
        Address(startValues.fatalMessage));

    // compute <- circuit, control
    const SComputeHooks& c = computeHooks;
    add("computeHooks", "retinaBarrier", "control", Address(c.retinaBarrier), Address(startValues.compute.retinaBarrier));
    add("computeHooks", "sensoryStimulus", "circuit", Address(c.sensoryStimulus),
        Address(startValues.compute.sensoryStimulus));
    add("computeHooks", "stopProcedure", "control", Address(c.stopProcedure), Address(startValues.compute.stopProcedure));
    const SNetworkView& v = networkView;
    const SNetworkView& v0 = startValues.view;
    add("networkView", "isV1SensoryNeuron", "circuit", Address(v.isV1SensoryNeuron), Address(v0.isV1SensoryNeuron));
    add("networkView", "getNeuronMapUv", "circuit", Address(v.getNeuronMapUv), Address(v0.getNeuronMapUv));
    add("networkView", "getV1VisualFieldPos", "circuit", Address(v.getV1VisualFieldPos), Address(v0.getV1VisualFieldPos));
    add("networkView", "isMappedThalamicRelayNeuron", "circuit", Address(v.isMappedThalamicRelayNeuron),
        Address(v0.isMappedThalamicRelayNeuron));
    add("networkView", "getMapCell", "circuit", Address(v.getMapCell), Address(v0.getMapCell));
    own("synapseStorageOps", "size", Address(synapseStorageOps.size));
    own("synapseStorageOps", "allocate", Address(synapseStorageOps.allocate));
    own("synapseStorageOps", "release", Address(synapseStorageOps.release));
    own("synapseStorageOps", "reset", Address(synapseStorageOps.reset));
    own("releaseGeometry", "corticalRegionOfTriangle", Address(releaseGeometry.corticalRegionOfTriangle));
    own("releaseGeometry", "thalamicNucleusOfTriangle", Address(releaseGeometry.thalamicNucleusOfTriangle));
    own("simulationDescribers", "classifyNeuron", Address(simulationDescribers.classifyNeuron));

    // circuit
    own("circuitPhases", "buildWhiteMatterTracts", Address(circuitPhases.buildWhiteMatterTracts));
    own("circuitPhases", "runSomaBuilders", Address(circuitPhases.runSomaBuilders));
    own("circuitPhases", "runSynapseBuilders", Address(circuitPhases.runSynapseBuilders));
    own("circuitPhaseObserver", "", Address(circuitPhaseObserver));
    own("DsiBenchExit", "", Address(DsiBenchExit));

    // control <- NeuroDraw, visualisation, frontend
    const SFrontEndHost& h = frontEndHost;
    const SFrontEndHost& h0 = startValues.frontEnd;
    auto host = [&](const char* entry, const char* by, const void* value, const void* start) {
        add("frontEndHost", entry, by, value, start);
    };
    host("createDialog", kWindowSystem, Address(h.createDialog), Address(h0.createDialog));
    host("destroyDialog", kWindowSystem, Address(h.destroyDialog), Address(h0.destroyDialog));
    host("updateToolboxButtons", kWindowSystem, Address(h.updateToolboxButtons), Address(h0.updateToolboxButtons));
    host("pumpMessage", kWindowSystem, Address(h.pumpMessage), Address(h0.pumpMessage));
    host("runVisualisationWindow", "visualisation", Address(h.runVisualisationWindow),
         Address(h0.runVisualisationWindow));
    host("processKeyCommands", "own", Address(h.processKeyCommands), Address(h0.processKeyCommands));
    host("messageBox", kWindowSystem, Address(h.messageBox), Address(h0.messageBox));
    host("showDialog", kWindowSystem, Address(h.showDialog), Address(h0.showDialog));
    host("toggleDialogs", kWindowSystem, Address(h.toggleDialogs), Address(h0.toggleDialogs));
    host("enableControls", kWindowSystem, Address(h.enableControls), Address(h0.enableControls));
    host("activateDialog", kWindowSystem, Address(h.activateDialog), Address(h0.activateDialog));
    host("updateTransparencyControls", kWindowSystem, Address(h.updateTransparencyControls),
         Address(h0.updateTransparencyControls));
    host("dialogFrame", kWindowSystem, Address(h.dialogFrame), Address(h0.dialogFrame));
    host("placeDialog", kWindowSystem, Address(h.placeDialog), Address(h0.placeDialog));
    host("startWindowSystem", kWindowSystem, Address(h.startWindowSystem), Address(h0.startWindowSystem));
    host("stopWindowSystem", kWindowSystem, Address(h.stopWindowSystem), Address(h0.stopWindowSystem));
    host("logWindowOf", kWindowSystem, Address(h.logWindowOf), Address(h0.logWindowOf));
    host("buildColourTables", "visualisation", Address(h.buildColourTables), Address(h0.buildColourTables));
    host("shaderUniformsChanged", "NeuroDraw", Address(h.shaderUniformsChanged), Address(h0.shaderUniformsChanged));
    host("createLgnInputView", "NeuroDraw", Address(h.createLgnInputView), Address(h0.createLgnInputView));
    own("networkBuildServices", "createRetina", Address(networkBuildServices.createRetina));
    own("networkBuildServices", "allocateRetinaTargets", Address(networkBuildServices.allocateRetinaTargets));
    own("networkBuildServices", "publishRetinaTargets", Address(networkBuildServices.publishRetinaTargets));
    own("networkBuildServices", "createStimulator", Address(networkBuildServices.createStimulator));
    own("simulationServices", "startRetina", Address(simulationServices.startRetina));
    own("simulationServices", "connectRetina", Address(simulationServices.connectRetina));
    own("simulationServices", "stopRetina", Address(simulationServices.stopRetina));
    own("simulationServices", "destroyRetina", Address(simulationServices.destroyRetina));
    own("simulationServices", "destroyStimulator", Address(simulationServices.destroyStimulator));
    own("simulationServices", "releaseNetworkData", Address(simulationServices.releaseNetworkData));
    own("simulationServices", "releaseGeometry", Address(simulationServices.releaseGeometry));
    own("retinaWiring", "addTerminal", Address(retinaWiring.addTerminal));
    own("networkBuild", "", Address(networkBuild));
    own("projectEventPost", "", Address(projectEventPost));
    own("detachedThreadStarter", "", Address(detachedThreadStarter));
    own("benchmarkExit", "", Address(benchmarkExit));
    own("benchmarkStop", "", Address(benchmarkStop));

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
