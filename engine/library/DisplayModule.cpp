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

template <class Fn>
const void* Address(Fn fn) {
    return reinterpret_cast<const void*>(fn);
}

void ListDisplayEntries(void (*own)(const char* record, const char* entry, const void* value)) {
    // NeuroDraw
    own("GlDispatch", "enable", Address(GlDispatch.enable));
    own("GlDispatch", "disable", Address(GlDispatch.disable));
    own("GlDispatch", "color4ubv", Address(GlDispatch.color4ubv));
    own("GlDispatch", "viewport", Address(GlDispatch.viewport));
    own("GlDispatch", "vertexPointer", Address(GlDispatch.vertexPointer));
    own("GlDispatch", "normalPointer", Address(GlDispatch.normalPointer));
    own("GlDispatch", "bindBuffer", Address(GlDispatch.bindBuffer));
    own("TractLineSource", "count", Address(TractLineSource.count));
    own("TractLineSource", "tract", Address(TractLineSource.tract));
    own("LineNetworkSource", "somaTriangle", Address(LineNetworkSource.somaTriangle));
    own("LineNetworkSource", "projection", Address(LineNetworkSource.projection));
    own("LineNetworkSource", "tractCount", Address(LineNetworkSource.tractCount));
    own("LineNetworkSource", "tractPoints", Address(LineNetworkSource.tractPoints));
    own("LineNetworkSource", "mapped", Address(LineNetworkSource.mapped));
    own("LineNetworkSource", "onV1", Address(LineNetworkSource.onV1));

    // visualisation
    own("WindowMessageBox", "", Address(WindowMessageBox));
    own("MakeHmdDevice", "", Address(MakeHmdDevice));
    own("RendererFactory", "main", Address(RendererFactory.main));
    own("RendererFactory", "brain", Address(RendererFactory.brain));
    own("ToolboxActions", "pauseResume", Address(ToolboxActions.pauseResume));
    own("ToolboxActions", "toggleVisualisation", Address(ToolboxActions.toggleVisualisation));

#if BRENMOOR_ENGINE_QT_FRONTEND
    // frontend
    own("gridDialogs", "chooseColour", Address(gridDialogs.chooseColour));
    own("gridDialogs", "chooseFont", Address(gridDialogs.chooseFont));
    own("gridDialogs", "chooseFile", Address(gridDialogs.chooseFile));
    own("gridDialogs", "chooseFolder", Address(gridDialogs.chooseFolder));
    own("configurationSheetDialogs", "chooseFolder", Address(configurationSheetDialogs.chooseFolder));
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
