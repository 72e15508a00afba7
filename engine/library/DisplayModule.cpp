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
    BRENMOOR_HOOK_ENTRY(own, GlDispatch, enable);
    BRENMOOR_HOOK_ENTRY(own, GlDispatch, disable);
    BRENMOOR_HOOK_ENTRY(own, GlDispatch, color4ubv);
    BRENMOOR_HOOK_ENTRY(own, GlDispatch, viewport);
    BRENMOOR_HOOK_ENTRY(own, GlDispatch, vertexPointer);
    BRENMOOR_HOOK_ENTRY(own, GlDispatch, normalPointer);
    BRENMOOR_HOOK_ENTRY(own, GlDispatch, bindBuffer);
    BRENMOOR_HOOK_ENTRY(own, TractLineSource, count);
    BRENMOOR_HOOK_ENTRY(own, TractLineSource, tract);
    BRENMOOR_HOOK_ENTRY(own, LineNetworkSource, somaTriangle);
    BRENMOOR_HOOK_ENTRY(own, LineNetworkSource, projection);
    BRENMOOR_HOOK_ENTRY(own, LineNetworkSource, tractCount);
    BRENMOOR_HOOK_ENTRY(own, LineNetworkSource, tractPoints);
    BRENMOOR_HOOK_ENTRY(own, LineNetworkSource, mapped);
    BRENMOOR_HOOK_ENTRY(own, LineNetworkSource, onV1);

    // visualisation
    BRENMOOR_HOOK_FUNCTION(own, WindowMessageBox);
    BRENMOOR_HOOK_FUNCTION(own, MakeHmdDevice);
    BRENMOOR_HOOK_ENTRY(own, RendererFactory, main);
    BRENMOOR_HOOK_ENTRY(own, RendererFactory, brain);
    BRENMOOR_HOOK_ENTRY(own, ToolboxActions, pauseResume);
    BRENMOOR_HOOK_ENTRY(own, ToolboxActions, toggleVisualisation);

#if BRENMOOR_ENGINE_QT_FRONTEND
    // frontend
    BRENMOOR_HOOK_ENTRY(own, gridDialogs, chooseColour);
    BRENMOOR_HOOK_ENTRY(own, gridDialogs, chooseFont);
    BRENMOOR_HOOK_ENTRY(own, gridDialogs, chooseFile);
    BRENMOOR_HOOK_ENTRY(own, gridDialogs, chooseFolder);
    BRENMOOR_HOOK_ENTRY(own, configurationSheetDialogs, chooseFolder);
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
