#pragma once
// The window's input: what the window thread does with each event of the GL window. It never
// draws; it records what the user did for the render thread and the key commands: size changes,
// which keys are down (by the system's virtual-key codes), the camera steered with the mouse, a
// neuron picked with a click into the slice panel, and the close of the window.
#include "NeuroDraw/SimulationView.h"
#include "varnel/VarnelTypes.h"

#include <atomic>

class CBrainModel;
class CVisualisationWindow;
namespace platform {
struct SWindowEvent;
class X11GlWindow;
}  // namespace platform

/// Index of F1 in the key tables (the window input's keys).
inline constexpr u32 kKeyIndexF1 = 254;

/// The key-table index of a virtual-key code: F1 (0x70) is kept at 254, every other code at itself.
inline u32 KeyTableIndex(u32 virtualKey) { return virtualKey == 0x70 ? kKeyIndexF1 : virtualKey & 0xFF; }

/// Handles one event of the GL window on the window thread; sets `*quit` when the window is to
/// close (after stopping a running simulation).
void GlWindowProc(CVisualisationWindow& window, CSimulationView simulation, const platform::SWindowEvent& event,
                  bool* quit);

/// Stops a simulation that has not stopped, as a closing window does: through the controller that
/// owns the block when there is one, so that its host hears of it.
void StopForClose(CSimulationView simulation);

/// A click at client (x, y) (y from the top) into the slice panel: selects a neuron of the voxel
/// under it, or of the first non-empty voxel around it. False when the click misses the panel,
/// no simulation runs, or nothing is found.
bool PickNeuron(CVisualisationWindow& window, const CSimulationView& simulation, i32 x, i32 y);

/// The brain structure of a global triangle: a cortical triangle's region name (from its first
/// labelled corner), a thalamic nucleus's name, "brainstem"; null for none. `hemisphere` gets 0
/// or 1 (not written for the brainstem).
const char* TriangleStructureName(const CBrainModel& model, u32 triangle, u8* hemisphere);
