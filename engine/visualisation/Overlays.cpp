/*
 * Draws the text laid over the 3D views: status lines, an idle message when the network is not
 * drawn, and the F1 help panel. Text goes through the render state's text engine, status and idle
 * text into buffer 0 and help into buffer 1, and without an engine nothing is drawn. The left
 * column is printed first, and the text runs it added are counted so that the right column can
 * step around them. The help geometry is computed in one place, used both to draw the panel and to
 * decide whether the status lines must give way to it. Heights grow upwards, so each further line
 * subtracts from y.
 */
#include "control/EngineContext.h"
#include "visualisation/Overlays.h"

#include "NeuroDraw/GlHelpers.h"
#include "NeuroDraw/SimulationView.h"
#include "SimulationBlock.h"
#include "compute/EngineWords.h"
#include "compute/PerfCounter.h"
#include "control/simulationControl.h"
#include "visualisation/RenderThread.h"
#include "visualisation/TextEngine.h"
#include "visualisation/ViewState.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

// Each entry is flags, gap, text: flag bit 0 centres the line, and gap is how many line units it
// lies below the previous one, so 2 leaves one blank line and 3 leaves two. The title has gap 0
// because it sits on the first baseline. Adding a line or a gap changes the height that
// ComputeHelpLayout has to fit.
const SHelpLine HelpLines[kHelpLineCount] = {
    {1, 0, "Tallowin Help"},
    {0, 1, "MOUSE SHORTCUTS"},
    {0, 2, "Left button click on the 2D neuron picker - View individual neuron properties"},
    {0, 1, "Drag with pressed left button - Camera rotation"},
    {0, 1, "Drag with pressed right button - Camera zoom"},
    {0, 1, "Mouse wheel - Camera zoom"},
    {0, 1, "Drag with pressed left button + SHIFT key - Camera pan"},
    {0, 3, "KEYBOARD SHORTCUTS"},
    {0, 2, "A, D, W, S keys - Move the camera LEFT, RIGHT, UP and DOWN respectively"},
    {0, 1, "7, 8, 9 keys - Toggle rendering of neurons / brain mesh / tracts in the BoxRender mode"},
    {0, 1, "0 key - Toggle rendering of axes"},
    {0, 1, "F1 key - Toggle help display ON/OFF (during simulation)"},
    {0, 1, "F2 key - Toggle verbose EEG"},
    {0, 1, "F12 key - Toggle neural network rendering mode ('boxes', 'full network view')"},
    {0, 1, "F5 key - Toggle spike and synaptic weight analysis ON/OFF"},
    {0, 1, "F6 key - Show benchmark data (in -bench mode only) ON/OFF"},
    {0, 1, "F11 key - 100% Visualization View"},
    {0, 1, "F10 key - Start / stop screen capture (simulation is captured to series of JPEG files)"},
    {0, 1, "P key - Pause / resume simulation"},
    {0, 1, "I key - Inject short depolarizing current into currently selected neuron (force spike)"},
    {0, 1, "O key - Inject short hyperpolarizing current into currently selected neuron"},
    {0, 1, "L key - Start / Stop injecting regular stimuli (learning test)"},
    {0, 1, "V key - Toggle 3D visualization ON/OFF"},
    {0, 1, "C key - Toggle toolbox window ON/OFF"},
    {0, 1, "X key - Reset the camera to the default position"},
    {0, 1, "K key - Toggle synaptic weights display ON/OFF"},
    {0, 1, "F key - Toggle Retina Preview Display ON/OFF (retinal simulations only)"},
    {0, 1, "M key - Toggle thalamic miniature post-synaptic potentials (mPSPs or 'minis') ON/OFF"},
    {0, 1, "N key - Toggle cortical miniature post-synaptic potentials (mPSPs or 'minis') ON/OFF"},
    {0, 1, "Y key - Print compartment connectivity statistics for the selected neuron/compartment"},
    {0, 1, "U key - Print axon terminals for the selected neuron"},
    {0, 1, "UP/DOWN keys - Move 2D neuron selection pane along the Z axis"},
    {0, 1, "PGUP/PGDOWN keys - Move 2D neuron selection pane along the Z axis (fast)"},
    {0, 1, "HOME/END keys - Move 2D neuron selection pane to the beginning/end"},
    {0, 1, "ESC key - Exit Tallowin"},
    {0, 3, "COMMAND LINE OPTIONS"},
    {0, 2, "Use -h switch to get help"},
};

namespace {

constexpr u8 kStatusStyle = 1;
constexpr u8 kStimulusIdleStyle = 17;

// Works without a text engine too, from the built-in style table, because CurrentHelpLayout needs
// a status line size even then.
f32 StyleSize(CTextEngine* textEngine) {
    return textEngine ? textEngine->Style(kStatusStyle).size : BuiltinTextStyle(kStatusStyle).size;
}

// A steps-per-millisecond rate of zero or less is replaced by 1 to avoid the division by zero; the
// step count then stands in for the time. At 10 steps per ms, step 25000 gives 2500 ms.
f64 SimulationTimeMs(const CSimulationView& simulation) {
    const f32 stepsPerMs = simulation.Timing().stepsPerMs;
    const f32 perMs = stepsPerMs > 0.0f ? stepsPerMs : 1.0f;
    return f64(f32(simulation.Step()) / perMs);
}

void PrintCounts(CTextEngine* textEngine, const CSimulationView& simulation, f32 x, f32 y) {
    const SViewNetworkSize size = simulation.NetworkSize();
    if (simulation.State() == SimulationPaused)
        textEngine->Print(0, x, y, kStatusStyle, L"%u Neurons - %u Compartments - %" PRIu64 " Synapses [PAUSED]",
                          size.neurons, size.compartments, size.synapses);
    else
        textEngine->Print(0, x, y, kStatusStyle, L"%u Neurons - %u Compartments - %" PRIu64 " Synapses",
                          size.neurons, size.compartments, size.synapses);
}

// Takes a snapshot rather than the counter, so a caller can print further lines from the same set
// of figures.
void PrintTimeAndSpeed(CTextEngine* textEngine, const CSimulationView& simulation, const SPerfCounterStats& p, f32 x,
                       f32 y) {
    textEngine->Print(0, x, y, kStatusStyle, L"Simulation time: %.1f ms (Real time factor: %.4fx recent, %.4fx avg.)",
                      SimulationTimeMs(simulation), f64(p.Speed), f64(p.AvgSpeed));
}

// The right column: each switch that is on takes the next line, and in a window too narrow for
// the two columns side by side, the next line below the left column's text that it would cover.
void PrintRightColumn(CRenderState& render, const CSimulationView& simulation, u8 stimulusStyle, size_t leftRuns) {
    CTextEngine* textEngine = render.text.get();
    const f32 s = StyleSize(textEngine);
    const f32 x = f32(render.view.width.load()) - 180.0f;
    f32 y = StatusLineTop(f32(render.view.height.load()), s);
    // A copy, since the prints below add runs to the same buffer. It also keeps this column's own
    // lines out of the overlap test; they stay apart because y moves on after each one.
    const std::vector<STextRun> left(textEngine->Buffer(0).Runs().end() - i64(leftRuns),
                                     textEngine->Buffer(0).Runs().end());
    auto print = [&](u8 style, const wchar_t* text) {
        // Goes down one line at a time until the text's box is clear of every left run. In a
        // window 500 wide x is 320 and the tested box starts at 312, so a left line at the same
        // height that ends at 315 still pushes the text down.
        for (;;) {
            // A little room between the columns.
            STextBox box = textEngine->TextBoxAt(style, text, x, y);
            box.left -= 8.0f;
            bool free = true;
            for (const STextRun& r : left) free = free && !box.Overlaps(r.box);
            if (free) break;
            y -= StatusLineStep(s);
        }
        textEngine->Print(0, x, y, style, L"%ls", text);
        y -= StatusLineStep(s);
    };
    if (simulation.ThalamicRelease()) print(kStatusStyle, L"mPSPs (Thalamus): ON");
    if (simulation.CorticalRelease()) print(kStatusStyle, L"mPSPs (Cortex): ON");
    if (render.view.stimuliEnabled.load()) print(stimulusStyle, L"Stimuli: ON");
}

// The status lines' panel: the whole window (the lines lie over the views).
STextBox StatusPanel(const CViewState& view) {
    return STextBox{0.0f, 0.0f, f32(view.width.load()), f32(view.height.load())};
}

}  // namespace

// While recording, the banner comes first and the speed and frame rate lines are left out, so the
// left column's height varies. That is why the right column gets a count of runs instead of a
// fixed number of lines.
void DrawStatusLines(CRenderState& render, const CSimulationView& simulation) {
    CTextEngine* textEngine = render.text.get();
    if (!textEngine) return;
    // A help panel that needs the whole height of a small window covers these lines.
    if (ShowHelp.load() && CurrentHelpLayout(render).coversStatusLines) return;
    CTextPanelScope panel(textEngine, 0, "status lines", StatusPanel(render.view));
    const size_t before = textEngine->Buffer(0).Runs().size();
    const f32 s = StyleSize(textEngine);
    const f32 d = StatusLineStep(s);
    f32 y = StatusLineTop(f32(render.view.height.load()), s);
    const f32 x = 8.0f;
    const bool capturing = recordingFlag.load() != 0;
    if (capturing) {
        textEngine->Print(0, x, y, kStatusStyle, L"%s", render.settings.bannerLine.c_str());
        y -= d;
    }
    PrintCounts(textEngine, simulation, x, y);
    y -= d;
    if (capturing) {
        textEngine->Print(0, x, y, kStatusStyle, L"Simulation time: %.1f ms", SimulationTimeMs(simulation));
    } else if (CPerfCounter* counter = simulation.Find(&SEngineContext::perfCounter)) {
        const SPerfCounterStats p = counter->Snapshot();
        PrintTimeAndSpeed(textEngine, simulation, p, x, y);
        y -= d;
        textEngine->Print(0, x, y, kStatusStyle,
                          L"%.2f FPS (Avg: %.2f) :: Frame render time: %.2f Mcycles (avg: %.2f Mcycles)", f64(p.Fps),
                          f64(p.AvgFps), p.LastFrameCycles * 1e-6, p.AvgFrameCycles * 1e-6);
    }
    PrintRightColumn(render, simulation, kStatusStyle, textEngine->Buffer(0).Runs().size() - before);
}

namespace {

// A line of the idle message at (x, y): as it stands where the window is wide enough, a little
// smaller where that makes it fit, else wrapped onto further lines `step` apart; how far the
// lines after it move down.
f32 PrintWithinWindow(CRenderState& render, f32 x, f32 y, const wchar_t* text, f32 step) {
    CTextEngine* textEngine = render.text.get();
    const f32 width = f32(render.view.width.load()) - x - 4.0f;
    const f32 scale = FitScale(textEngine, kStatusStyle, text, width, 0.85f);
    {
        CTextScale fit(textEngine, scale);
        // FitScale's limit may leave the text too wide, so it is measured again with the scale in
        // force. The 0.01 absorbs rounding when the text was scaled to exactly the width.
        if (textEngine->TextAdvance(kStatusStyle, text) <= width + 0.01f) {
            textEngine->Print(0, x, y, kStatusStyle, L"%ls", text);
            return 0.0f;
        }
    }
    f32 drop = 0.0f;
    for (const std::wstring& line : WrapText(textEngine, kStatusStyle, text, width)) {
        // Wrapping was done at full size, so a line that is still too wide is shrunk by itself,
        // down to half size; the scale ends with each pass and does not carry over to the next
        // line.
        CTextScale fit(textEngine, FitScale(textEngine, kStatusStyle, line, width, 0.5f));
        textEngine->Print(0, x, y - drop, kStatusStyle, L"%ls", line.c_str());
        drop += step;
    }
    return drop - step;
}

}  // namespace

// Opens no text panel of its own; DrawIdleMessage calls it with its panel already open. `second`
// is the middle line, and if it wraps, the F1 hint moves down by the same amount.
void DrawStoppedIdleMessage(CRenderState& render, const wchar_t* second) {
    CTextEngine* textEngine = render.text.get();
    if (!textEngine) return;
    const f32 s = StyleSize(textEngine);
    const f32 d = StatusLineStep(s);
    const f32 y0 = StatusLineTop(f32(render.view.height.load()), s);
    const f32 x = 16.0f;
    textEngine->Print(0, x, y0, kStatusStyle, L"No simulation is currently active.");
    const f32 extra = PrintWithinWindow(render, x, y0 - d, second, d);
    PrintWithinWindow(render, x, y0 - d - (2.0f * s + 2.0f) - extra,
                      L"During simulation press F1 for help regarding available commands.", d);
}

// Any state other than stopped or initialising is treated as a simulation whose visualization is
// switched off, which is why that branch also shows the counts and the timing.
void DrawIdleMessage(CRenderState& render, const CSimulationView& simulation) {
    CTextEngine* textEngine = render.text.get();
    if (!textEngine) return;
    CTextPanelScope panel(textEngine, 0, "idle message", StatusPanel(render.view));
    const size_t before = textEngine->Buffer(0).Runs().size();
    const f32 s = StyleSize(textEngine);
    const f32 d = StatusLineStep(s);
    const f32 y0 = StatusLineTop(f32(render.view.height.load()), s);
    const f32 x = 16.0f;
    const u32 state = simulation.State();
    // Height added by wrapping in the last branch. Each later line there subtracts it, so a new
    // line below the wrapped one must do so as well.
    f32 extra = 0.0f;
    if (state == SimulationStopped) {
        // After the process's one simulation, the toolbox can only end the run.
        DrawStoppedIdleMessage(render, NewSimulationNeedsNewRun() ? kIdleNewRunLine : kIdleStartLine);
    } else if (state == SimulationInitialising) {
        textEngine->Print(0, x, y0, kStatusStyle, L"New simulation is initializing now.");
        PrintWithinWindow(render, x, y0 - d,
                          L"This process might take some time, depending on the number of neurons and synapses in the "
                          L"simulation.",
                          d);
    } else {
        textEngine->Print(0, x, y0, kStatusStyle, L"Simulation visualization is currently disabled.");
        extra += PrintWithinWindow(render, x, y0 - d,
                                   L"To enable the visualization, press the 'V' key or use the toolbox window.", d);
        textEngine->Print(0, x, y0 - 2.0f * d - extra, kStatusStyle, L"(if hidden, press 'C' key to show it).");
        const f32 y3 = y0 - 2.0f * d - (2.0f * s + 2.0f) - extra;
        textEngine->Print(0, x, y3, kStatusStyle, L"Currently running simulation statistics:");
        PrintCounts(textEngine, simulation, x, y3 - 2.0f * d);
        if (CPerfCounter* counter = simulation.Find(&SEngineContext::perfCounter))
            PrintTimeAndSpeed(textEngine, simulation, counter->Snapshot(), x, y3 - 3.0f * d);
    }
    // Runs for every state, and the count includes what DrawStoppedIdleMessage printed, as that
    // goes into buffer 0 too.
    PrintRightColumn(render, simulation, kStimulusIdleStyle, textEngine->Buffer(0).Runs().size() - before);
}

namespace {

constexpr u8 kHelpStyle = 11;
constexpr f32 kHelpSideMargin = 32.0f;
constexpr f32 kHelpTextLeft = 48.0f;
constexpr f32 kHelpSmallestMargin = 8.0f;
constexpr f32 kHelpPadding = 4.0f;

// Line units of the help below its first line: one per line, and `blankShare` per blank line.
f32 HelpUnits(f32 blankShare) {
    f32 units = 0.0f;
    for (const SHelpLine& line : HelpLines)
        if (line.gap) units += 1.0f + f32(line.gap - 1) * blankShare;
    return units;
}

}  // namespace

// Tries layouts from the roomiest to the tightest and returns the first that fits. `a` and `d` are
// the font's ascender and descender and `widest` the longest line, all at scale 1. A `widest` of 0
// means no width limit.
SHelpLayout ComputeHelpLayout(f32 w, f32 h, f32 statusSize, f32 a, f32 d, f32 widest) {
    // As drawn for large windows: 11 % margins, the first base line 16 below the top edge, 15
    // pixels per line of gap.
    const f32 e = 0.11f * h;
    SHelpLayout l{e, h - e, h - 14.0f - 2.0f - e, 15.0f, 1.0f, 1.0f, false};
    const f32 rightEdge = w - kHelpSideMargin - kHelpPadding;
    const f32 widthScale = widest > 0.0f ? std::min(1.0f, (rightEdge - kHelpTextLeft) / widest) : 1.0f;
    // Baseline of the last line less its descender. For h = 900 and d = 3 the panel spans 99 to
    // 801 and the first baseline is 785; 43 units of 15 bring this to 137, above the required 101,
    // so the large layout is used.
    const f32 lowest = l.firstBaseline - l.pitch * HelpUnits(1.0f) - d;
    if (lowest >= l.bottom + 2.0f && widthScale >= 1.0f) return l;

    // The status lines take three lines at the top: the panel's top edge stays below them.
    const f32 statusBand = 3.5f * statusSize + 6.0f;
    // `top` is measured down from the window's top edge and `bottom` up from its lower edge. The
    // first baseline follows from the top edge, and the pitch spreads the remaining room over the
    // line units, capped at 15 so that a tall panel does not pull the lines apart.
    auto place = [&](f32 top, f32 bottom, f32 blank, f32 scale) {
        SHelpLayout p{bottom, h - top, 0, 15.0f, blank, scale, top < statusBand};
        p.firstBaseline = p.top - kHelpPadding - a * scale;
        const f32 room = p.firstBaseline - (p.bottom + kHelpPadding + d * scale);
        p.pitch = std::min(15.0f, room / HelpUnits(blank));
        return p;
    };
    // Scaled text height plus half a pixel: at any smaller pitch, neighbouring lines would touch.
    const f32 smallestPitch = (a + d) * widthScale + 0.5f;
    // Margins shrink, as evenly as the room allows.
    const f32 needed = a + d + 2.0f * kHelpPadding + 15.0f * HelpUnits(1.0f);
    // For h = 800, status size 12, a = 9 and d = 3, `needed` is 665 and the status band 48,
    // leaving 79 spare. Half goes to each margin, 87.5 above and 47.5 below, and the pitch comes
    // out at the full 15.
    const f32 spare = h - needed - statusBand - kHelpSmallestMargin;
    if (spare >= 0.0f && widthScale >= 1.0f)
        return place(statusBand + 0.5f * spare, kHelpSmallestMargin + 0.5f * spare, 1.0f, 1.0f);
    // Blank lines halve, lines close up; then the panel covers the status lines.
    for (f32 top : {statusBand, kHelpSmallestMargin}) {
        const SHelpLayout p = place(top, kHelpSmallestMargin, 0.5f, widthScale);
        if (p.pitch >= smallestPitch) return p;
    }
    // The text gets smaller until its lines fit without touching.
    const f32 units = HelpUnits(0.5f);
    const f32 room = h - 2.0f * kHelpSmallestMargin - 2.0f * kHelpPadding;
    // Solves for the scale at which the text height plus `units` pitches of text height + 0.5
    // fills the room exactly. For h = 480 in the example, (456 - 19.75) / (12 * 40.5) is about
    // 0.90. The floor of 0.25 matters in very low windows, where this value can reach zero or
    // less.
    const f32 fit = (room - 0.5f * units) / ((a + d) * (1.0f + units));
    return place(kHelpSmallestMargin, kHelpSmallestMargin, 0.5f, std::max(0.25f, std::min(widthScale, fit)));
}

// DrawStatusLines and DrawHelpOverlay both call this, so the decision to hide the status lines
// matches the panel that is drawn. Without a font the zero metrics leave the text scale at 1.
SHelpLayout CurrentHelpLayout(CRenderState& render) {
    CTextEngine* textEngine = render.text.get();
    const f32 w = f32(render.view.width.load()), h = f32(render.view.height.load());
    CTextFont* font = textEngine ? textEngine->BaseStyleFont(kHelpStyle) : nullptr;
    if (!font) return ComputeHelpLayout(w, h, StyleSize(textEngine), 0.0f, 0.0f, 0.0f);
    f32 widest = 0.0f;
    {
        // The widths must be taken at scale 1, because the layout derives its own scale from them.
        CTextScale unscaled(textEngine, 1.0f);
        for (const SHelpLine& line : HelpLines) {
            std::wstring text;
            // The cast through u8 keeps a character above 127 from becoming a negative value when
            // widened.
            for (const char* c = line.text; *c; ++c) text += wchar_t(u8(*c));
            widest = std::max(widest, textEngine->TextAdvance(kHelpStyle, text));
        }
    }
    return ComputeHelpLayout(w, h, StyleSize(textEngine), font->Ascender(), font->Descender(), widest);
}

void DrawHelpOverlay(CRenderState& render) {
    CTextEngine* textEngine = render.text.get();
    CGlState& gl = render.gl;
    if (!textEngine) return;
    const f32 w = f32(render.view.width.load()), h = f32(render.view.height.load());
    const SHelpLayout layout = CurrentHelpLayout(render);
    glPushMatrix();
    gl.SetPixelProjection(i32(w), i32(h));
    glLoadIdentity();
    {
        CGLScopedStateEnabler lighting(gl, GL_LIGHTING);
        glBegin(GL_QUADS);
        // Colours are set per vertex, so the panel shades from red at the bottom edge to blue at
        // the top.
        glColor4ub(255, 51, 51, 168);
        glVertex2f(kHelpSideMargin, layout.bottom);
        glVertex2f(w - kHelpSideMargin, layout.bottom);
        glColor4ub(51, 51, 255, 168);
        glVertex2f(w - kHelpSideMargin, layout.top);
        glVertex2f(kHelpSideMargin, layout.top);
        glEnd();
        // The glColor4ub calls go straight to OpenGL, so the state wrapper has to be told that the
        // colour it knows no longer holds.
        gl.InvalidateColour();
    }
    {
        CGLScopedStateDisabler lighting(gl, GL_LIGHTING);
        CTextPanelScope panel(textEngine, 1, "help",
                              STextBox{kHelpSideMargin, layout.bottom, w - kHelpSideMargin, layout.top});
        // The same scale the layout was computed with; another value would break the fit of line
        // width and pitch.
        CTextScale scale(textEngine, layout.scale);
        f32 y = layout.firstBaseline;
        for (const SHelpLine& line : HelpLines) {
            y -= HelpLineDrop(layout, line.gap);
            if (line.flags & 1)
                textEngine->PrintCentred(1, (w - kHelpSideMargin) / 2.0f + kHelpSideMargin, y, kHelpStyle, L"%s",
                                         line.text);
            else
                textEngine->Print(1, kHelpTextLeft, y, kHelpStyle, L"%s", line.text);
        }
    }
    glPopMatrix();
}
