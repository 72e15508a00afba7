// The display part's load (libBrenmoor64Display<suffix>.so): the installers of the layers that draw
// and show windows, run when the engine loads the part. In the static engine of the tests it is
// linked in and runs at start.
#include "library/EngineHooks.h"

#include "NeuroDraw/NeuroDraw.h"
#include "control/DisplayPart.h"
#include "visualisation/VisualisationWindow.h"
#if BRENMOOR_ENGINE_QT_FRONTEND
#include "frontend/QtFrontEnd.h"
#endif

#include <mutex>

namespace {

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
        displayPartInstalled.store(true);
    });
}
