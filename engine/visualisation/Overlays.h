#pragma once
// The text overlays of the window: the status lines over a running or paused simulation's view,
// the idle message that stands in for the view when nothing is drawn, and the help panel (F1).
#include "varnel/VarnelTypes.h"

#include <atomic>

struct SSimulationBlock;

/// One line of the help panel.
struct SHelpLine {
    u8 flags;          ///< bit 0: centred
    u8 gap;            ///< lines of 15 pixels to move down before this line
    const char* text;  ///< shown as it stands (never used as a format)
};
inline constexpr u32 kHelpLineCount = 37;
extern const SHelpLine HelpLines[kHelpLineCount];

/// The status lines (text buffer 0): counts, simulation time, speed and frame figures on the
/// left; the spontaneous-release and stimulus switches on the right.
void DrawStatusLines(SSimulationBlock* block);
/// The idle message (text buffer 0) for the simulation's state, with the right column.
void DrawIdleMessage(SSimulationBlock* block);
/// The help panel: a translucent quad and the help lines in style 11 (text buffer 1).
void DrawHelpOverlay();

/// The regular stimuli of the learning test are being injected (key L).
extern std::atomic<u8> StimuliEnabled;

/// Where the status lines start and how far apart they are for a style-1 size s: the first base
/// line at height - s - 2, each further line s + 1 lower.
inline f32 StatusLineTop(f32 windowHeight, f32 styleSize) { return windowHeight - styleSize - 2.0f; }
inline f32 StatusLineStep(f32 styleSize) { return styleSize + 1.0f; }
