#pragma once
// The keyboard commands of the visualisation window. Key presses are recorded in a key-state
// table (1 while a key is down and its command not yet taken, by virtual-key code, F1 at 254);
// ProcessKeyCommands runs after every message of the window, performs the command of every key
// that is down, in a fixed order, and takes the entry. Commands that change what the render
// thread reads under the block's state lock (renderer options, selection, picker plane, camera,
// capture, render style) hold the lock.
#include "NeuroDraw/SimulationView.h"
#include "varnel/VarnelTypes.h"

#include <atomic>
#include <vector>

class CVisualisationWindow;
namespace platform {
class X11GlWindow;
}

/// Virtual-key codes of the commands.
enum KeyCode : u32 {
    KeySpace = 0x20, KeyPageUp = 0x21, KeyPageDown = 0x22, KeyEnd = 0x23, KeyHome = 0x24, KeyUp = 0x26,
    KeyDown = 0x28, KeyEscape = 0x1B, KeyF2 = 0x71, KeyF5 = 0x74, KeyF6 = 0x75, KeyF10 = 0x79, KeyF11 = 0x7A,
    KeyF12 = 0x7B, KeyShift = 0x10,
};

/// Performs every pending command of `keyTable` (256 entries) in `window` and takes the entries.
/// `glWindow` is the window that F10 restyles and F11 resizes (none: not done).
void ProcessKeyCommands(CVisualisationWindow& window, u8* keyTable, CSimulationView simulation,
                        platform::X11GlWindow* glWindow);

/// Whether a neuron's type feeds the electrode: pyramidal cells (base categories 16, 18, 19 and
/// 48). Counting and collecting use this one test, so the list's length is the number written.
bool IsElectrodeNeuron(const CSimulationView& simulation, u32 neuron);
/// Electrode neurons whose soma lies strictly within `radius` of `point`.
u32 CountElectrodeNeurons(const CSimulationView& simulation, const f32 point[3], f32 radius);
/// With `fill`, writes their indices in ascending order into `out` (room for the count) and
/// returns how many; without, counts as CountElectrodeNeurons does.
u32 CollectElectrodeNeurons(const CSimulationView& simulation, const f32 point[3], f32 radius, u32* out, u32 fill);
/// The picker plane moved: the electrode list is rebuilt (the BOLD display's maximum of the new
/// plane is reset by the slice panel at its next draw).
void PickerPlaneChanged(CVisualisationWindow& window, const CSimulationView& simulation);
