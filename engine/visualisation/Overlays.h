#pragma once
// The text overlays of the window: the status lines over a running or paused simulation's view,
// the idle message that stands in for the view when nothing is drawn, and the help panel (F1).
#include "varnel/VarnelTypes.h"

#include <atomic>

class CSimulationView;
class CRenderState;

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
void DrawStatusLines(CRenderState& render, const CSimulationView& simulation);
/// The idle message (text buffer 0) for the simulation's state, with the right column.
void DrawIdleMessage(CRenderState& render, const CSimulationView& simulation);
/// The idle message's second line before the process's one simulation.
inline constexpr const wchar_t* kIdleStartLine =
    L"To start a new simulation, use the toolbox window (if not visible, press the 'C' key on the keyboard to show "
    L"it).";
/// The idle message's second line once the process has had its one simulation.
inline constexpr const wchar_t* kIdleNewRunLine =
    L"The simulation has ended. A new simulation needs a new run of Tallowin: press Escape to quit, then start it "
    L"again.";
/// The idle message of a stopped simulation (text buffer 0, without the right column) with `second`
/// as its second line: kIdleStartLine or kIdleNewRunLine.
void DrawStoppedIdleMessage(CRenderState& render, const wchar_t* second);
/// The help panel: a translucent quad and the help lines in style 11 (text buffer 1).
void DrawHelpOverlay(CRenderState& render);

/// Where the help panel and its lines go in a window of w x h. At the sizes the panel was drawn
/// for (900 pixels high and more) it takes the window less 11 % at the top and bottom, its lines
/// 15 pixels apart per gap; in a lower window its margins shrink first (the top one no further
/// than below the status lines), then the blank lines between its sections halve and its lines
/// close up to the height of their text, then it covers the status lines, and only then does its
/// text get smaller.
struct SHelpLayout {
    f32 bottom, top;       ///< the panel's lower and upper edge
    f32 firstBaseline;     ///< base line of the first line
    f32 pitch;             ///< pixels per line moved down
    f32 blankShare;        ///< share of a line that each further blank line of a gap takes
    f32 scale;             ///< of the text
    bool coversStatusLines;
};
/// For a window of w x h and the help style's font at its own size: ascender and descender of
/// its lines, the widest line's advance.
SHelpLayout ComputeHelpLayout(f32 w, f32 h, f32 statusStyleSize, f32 ascender, f32 descender, f32 widest);
/// The help layout of the window and text styles of `render` (no text engine: the nominal one).
SHelpLayout CurrentHelpLayout(CRenderState& render);
/// How far below the previous line help line `i` goes in a layout.
inline f32 HelpLineDrop(const SHelpLayout& l, u8 gap) {
    return gap == 0 ? 0.0f : l.pitch * (1.0f + f32(gap - 1) * l.blankShare);
}

/// Where the status lines start and how far apart they are for a style-1 size s: the first base
/// line at height - s - 2, each further line s + 1 lower.
inline f32 StatusLineTop(f32 windowHeight, f32 styleSize) { return windowHeight - styleSize - 2.0f; }
inline f32 StatusLineStep(f32 styleSize) { return styleSize + 1.0f; }
