#include "visualisation/WindowInput.h"

#include "SimulationBlock.h"
#include "control/SimulationController.h"
#include "control/simulationControl.h"
#include "visualisation/ViewState.h"

#include "platform/X11Window.h"

u8 WindowKeyTable[256] = {};
platform::X11GlWindow* GlWindow = nullptr;

namespace {

// The stop of a window that closes: through the controller that owns the block when there is
// one, so that its host hears of it.
void StopForClose(SSimulationBlock* block) {
    if (GetSimulationState(block) == SimulationStopped) return;
    if (block->controller)
        block->controller->Stop(true);
    else
        StopSimulation(block);
}

}  // namespace

void GlWindowProc(SSimulationBlock* block, const platform::SWindowEvent& event, bool* quit) {
    using platform::WindowEventKind;
    switch (event.kind) {
        case WindowEventKind::Resize:
            if (event.width > 0 && event.height > 0 &&
                (event.width != WindowWidth.load() || event.height != WindowHeight.load())) {
                PendingWidth.store(u32(event.width));
                PendingHeight.store(u32(event.height));
                LayoutDirty.store(1);
            }
            break;
        case WindowEventKind::Close:
            StopForClose(block);
            *quit = true;
            break;
        case WindowEventKind::KeyDown:
            if (event.virtualKey) WindowKeyTable[KeyTableIndex(event.virtualKey)] = 1;
            break;
        case WindowEventKind::KeyUp:
            if (event.virtualKey) WindowKeyTable[KeyTableIndex(event.virtualKey)] = 0;
            break;
        default:
            break;
    }
}
