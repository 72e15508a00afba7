#pragma once
// The window's input: what the window thread does with each event of the GL window. It never
// draws; it records what the user did for the render thread and the key commands: size changes,
// which keys are down (by the system's virtual-key codes), the camera steered with the mouse,
// and the close of the window.
#include "varnel/VarnelTypes.h"

#include <atomic>

struct SSimulationBlock;
namespace platform {
struct SWindowEvent;
class X11GlWindow;
}  // namespace platform

/// 1 while a key is down and its command not yet taken, indexed by virtual-key code; F1 at 254.
extern u8 WindowKeyTable[256];
/// Index of F1 in the key tables.
inline constexpr u32 kKeyIndexF1 = 254;

/// The key-table index of a virtual-key code: F1 (0x70) is kept at 254, every other code at itself.
inline u32 KeyTableIndex(u32 virtualKey) { return virtualKey == 0x70 ? kKeyIndexF1 : virtualKey & 0xFF; }

/// Handles one event of the GL window on the window thread; sets `*quit` when the window is to
/// close (after stopping a running simulation).
void GlWindowProc(SSimulationBlock* block, const platform::SWindowEvent& event, bool* quit);

/// The window thread's GL window while it exists (window thread only).
extern platform::X11GlWindow* GlWindow;
