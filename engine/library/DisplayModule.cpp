// The display part's load (libBrenmoor64Display<suffix>.so): the installers of the layers that draw
// and show windows, run when the engine loads the part, and their own records for the engine's
// table. In the static engine of the tests it is linked in and runs at start.
#include "library/EngineHooks.h"

#include "NeuroDraw/GlHelpers.h"
#include "NeuroDraw/NeuroDraw.h"
#include "NeuroDraw/boxRender.h"
#include "NeuroDraw/lineRender.h"
#include "control/DisplayPart.h"
#include "visualisation/Hmd.h"
#include "visualisation/KeyCommands.h"
#include "visualisation/RenderThread.h"
#include "visualisation/VisualisationWindow.h"
#if BRENMOOR_ENGINE_QT_FRONTEND
#include "frontend/ControlDialogs.h"
#include "frontend/PropertyGrid.h"
#include "frontend/QtFrontEnd.h"
#endif

#include <mutex>

namespace {

void ListDisplayEntries(void (*own)(const char* record, const char* entry, const void* value)) {
    // NeuroDraw
    own("GlDispatch", "enable", EntryAddress(GlDispatch.enable));
    own("GlDispatch", "disable", EntryAddress(GlDispatch.disable));
    own("GlDispatch", "color4ubv", EntryAddress(GlDispatch.color4ubv));
    own("GlDispatch", "viewport", EntryAddress(GlDispatch.viewport));
    own("GlDispatch", "vertexPointer", EntryAddress(GlDispatch.vertexPointer));
    own("GlDispatch", "normalPointer", EntryAddress(GlDispatch.normalPointer));
    own("GlDispatch", "bindBuffer", EntryAddress(GlDispatch.bindBuffer));
    own("TractLineSource", "count", EntryAddress(TractLineSource.count));
    own("TractLineSource", "tract", EntryAddress(TractLineSource.tract));
    own("LineNetworkSource", "somaTriangle", EntryAddress(LineNetworkSource.somaTriangle));
    own("LineNetworkSource", "projection", EntryAddress(LineNetworkSource.projection));
    own("LineNetworkSource", "tractCount", EntryAddress(LineNetworkSource.tractCount));
    own("LineNetworkSource", "tractPoints", EntryAddress(LineNetworkSource.tractPoints));
    own("LineNetworkSource", "mapped", EntryAddress(LineNetworkSource.mapped));
    own("LineNetworkSource", "onV1", EntryAddress(LineNetworkSource.onV1));

    // visualisation
    own("WindowMessageBox", "", EntryAddress(WindowMessageBox));
    own("MakeHmdDevice", "", EntryAddress(MakeHmdDevice));
    own("RendererFactory", "main", EntryAddress(RendererFactory.main));
    own("RendererFactory", "brain", EntryAddress(RendererFactory.brain));
    own("ToolboxActions", "pauseResume", EntryAddress(ToolboxActions.pauseResume));
    own("ToolboxActions", "toggleVisualisation", EntryAddress(ToolboxActions.toggleVisualisation));

#if BRENMOOR_ENGINE_QT_FRONTEND
    // frontend
    own("gridDialogs", "chooseColour", EntryAddress(gridDialogs.chooseColour));
    own("gridDialogs", "chooseFont", EntryAddress(gridDialogs.chooseFont));
    own("gridDialogs", "chooseFile", EntryAddress(gridDialogs.chooseFile));
    own("gridDialogs", "chooseFolder", EntryAddress(gridDialogs.chooseFolder));
    own("configurationSheetDialogs", "chooseFolder", EntryAddress(configurationSheetDialogs.chooseFolder));
#endif
}

std::once_flag installOnce;

// Stands in for the display part's process-attach notification.
__attribute__((constructor)) void DisplayPartAtLoad() { BrenmoorDisplayInstall(); }

}  // namespace

void BrenmoorDisplayInstall() {
    std::call_once(installOnce, [] {
        // The engine's own layers first (a no-op when the engine library's load did it), so that
        // the table tells what this part put in from the records' start values.
        InstallEngineHooks();
        InstallNeuroDrawHooks();
        InstallVisualisationHooks();
#if BRENMOOR_ENGINE_QT_FRONTEND
        InstallQtFrontEnd();
#endif
        SetDisplayHookLister(ListDisplayEntries);
        displayPartInstalled.store(true);
    });
}
