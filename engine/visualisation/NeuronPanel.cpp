/*
 * Shows the selected neuron in three ways: a text column of its identity, location, synapses,
 * spikes and model parameters; running traces of eight signals; and its detail in the 3D scene,
 * with synapse labels and a marker at the soma. The two panel functions and the scene entry point
 * first turn the shared selection into a record of the current simulation, and without one they
 * draw a prompt or nothing. Text is gathered as lines with their spacing, and only then fitted to
 * the room the layout leaves. The render state passed to each drawing function carries what
 * outlives a frame: the view, the trace buffers with their write position, and the close-up's
 * gathered data.
 */
#include "control/EngineContext.h"
#include "visualisation/NeuronPanel.h"

#include "NeuroDraw/GlHelpers.h"
#include "NeuroDraw/LgnInputView.h"
#include "NeuroDraw/NeuroDraw.h"
#include "NeuroDraw/SimulationView.h"
#include "NeuroDraw/lineRender.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/TypeTables.h"
#include "NeuronEnums.h"
#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "SynapseLookup.h"
#include "anatomy/BrainModel.h"
#include "circuit/NeuronClassification.h"
#include "circuit/brainMesh.h"
#include "compute/EngineWords.h"
#include "compute/MeasureNetwork.h"
#include "compute/StandardEeg.h"
#include "compute/SynapticDelivery.h"
#include "neuronData.h"
#include "visualisation/KeyCommands.h"
#include "visualisation/NeuronCloseUp.h"
#include "visualisation/RenderThread.h"
#include "visualisation/TextEngine.h"
#include "visualisation/ViewState.h"
#include "visualisation/WindowInput.h"
#include "visualisation/glUtils.h"

#include <GL/glu.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <cwchar>

// Places labels greedily: sorted by priority, each is projected to a pixel box and drawn only if
// that box lies inside the viewport and touches no box accepted before it. The sort reorders the
// caller's list.
void DrawSynapseLabels(CRenderState& render, std::vector<SSynapseLabel>& labels) {
    if (labels.empty()) return;
    CGlState& gl = render.gl;
    CTextEngine* textEngine = render.text.get();
    const SCamera& camera = render.view.camera;
    // Where the scene's transform puts each label on the screen.
    GLdouble model[16], projection[16];
    GLint viewport[4];
    glGetDoublev(GL_MODELVIEW_MATRIX, model);
    glGetDoublev(GL_PROJECTION_MATRIX, projection);
    glGetIntegerv(GL_VIEWPORT, viewport);
    // Half of a 45 degree vertical field of view. The pixel sizes below hold only while the
    // scene's projection uses that same angle.
    const f32 tanHalf = std::tan(22.5f * 3.14159265f / 180.0f);
    const STextBox view{f32(viewport[0]), f32(viewport[1]), f32(viewport[0] + viewport[2]), f32(viewport[1] + viewport[3])};
    CTextPanelScope panel(textEngine, 0, "close-up", view);
    // The strongest synapses of the selected compartment keep their labels where labels crowd.
    std::stable_sort(labels.begin(), labels.end(),
                     [](const SSynapseLabel& a, const SSynapseLabel& b) { return a.priority > b.priority; });
    // Boxes accepted so far, in window pixels. Each new label is tested against all of them, so
    // the sort order alone decides which of two colliding labels survives.
    std::vector<STextBox> placed;
    for (const SSynapseLabel& label : labels) {
        const f64* m = model;
        // The third row of the column-major modelview matrix gives the eye-space z. The eye looks
        // along -z, so the sign is turned to make the depth positive in front of it.
        const f64 depth = -(m[2] * label.point[0] + m[6] * label.point[1] + m[10] * label.point[2] + m[14]);
        if (depth <= 1.0) continue;  // at or behind the eye
        GLdouble sx = 0, sy = 0, sz = 0;
        if (gluProject(label.point[0], label.point[1], label.point[2], model, projection, viewport, &sx, &sy, &sz) != GL_TRUE)
            continue;
        // Pixels per scene unit at the label's depth, and its size: as its distance asks, but
        // never smaller or larger on the screen than text can be read at.
        const f32 pixelsPerUnit = f32(viewport[3]) / (2.0f * f32(depth) * tanHalf);
        // Squared distance to the camera's eye, which sets the label's scale; the depth above,
        // measured along the viewing direction, only converts scene units to pixels. With a
        // viewport 800 pixels high and depth 10, one unit is 800 / (2 x 10 x 0.4142), about 97
        // pixels.
        const f32 dx = label.point[0] - camera.eye[0], dy = label.point[1] - camera.eye[1],
                  dz = label.point[2] - camera.eye[2];
        const f32 em = std::clamp(Text3DScale(dx * dx + dy * dy + dz * dz) * pixelsPerUnit, kSynapseLabelSmallestEm,
                                  kSynapseLabelLargestEm);
        // The projected point is the left end of the text's base line. Window y grows upwards, so
        // the descender is taken off below and the ascender added above.
        const STextBox box{f32(sx), f32(sy) - kLabelDescender * em, f32(sx) + LabelTextEms(label.text) * em,
                           f32(sy) + kLabelAscender * em};
        // A label that would be cut by the edge of the viewport is dropped whole.
        if (!box.Inside(view)) continue;
        bool free = true;
        for (const STextBox& b : placed) free = free && !box.Overlaps(b);
        if (!free) continue;
        placed.push_back(box);
        if (textEngine)
            textEngine->Buffer(0).AddSceneLabel(std::wstring(label.text, label.text + strlen(label.text)), box);
        gl.SetColour(label.colour[0], label.colour[1], label.colour[2], label.colour[3]);
        // The clamped pixel size is divided back into scene units, so the text drawn in the scene
        // covers the same box that was tested for overlap.
        DrawText3DScaledCulled(gl, camera, em / pixelsPerUnit, kLabelListBase, label.point[0], label.point[1],
                               label.point[2], "%s", label.text);
    }
}

namespace {

// These names are also stored in the view as plain pointers by NeuronInfoLines, so they have to
// outlive the call; string literals do.
constexpr const char* kPpt = "pedunculopontine tegmental area";
constexpr const char* kReticular = "reticular thalamic nucleus";
// A path length at or below this is a local target.
constexpr f32 kLocalLength = 1.1920929e-07f;

// Formats into a fixed buffer of 1024 wide characters. Text that does not fit, or a narrow string
// that cannot be converted, makes vswprintf return a negative count, and the result is then an
// empty string rather than a cut one. Callers pass narrow strings for %s and wide ones for %ls.
std::wstring Wide(const wchar_t* format, ...) {
    wchar_t text[1024];
    va_list arguments;
    va_start(arguments, format);
    const int n = vswprintf(text, 1024, format, arguments);
    va_end(arguments);
    return n < 0 ? std::wstring() : std::wstring(text);
}

// Null when the block has no project or the index lies past its type list; callers test for it
// before reading the type.
const SNeuron* TypeOf(const CSimulationView& simulation, u8 typeIndex) {
    const CNeuroProject* project = ProjectOf(simulation.Block());
    if (!project || typeIndex >= project->neuronTypes.size()) return nullptr;
    return project->neuronTypes[typeIndex];
}

// The type's cortical layer index: its home slot, 0 .. 5 in the cortex, above for other homes.
u32 LayerIndexOf(const SNeuron* type) { return type ? type->homeSlot : 255u; }

const char* SideName(u8 side) { return side ? "right" : "left"; }

// The hemisphere of a neuron: by its triangle, or for a neuron on no triangle of the brain model by
// its soma's x against the midline.
u8 NeuronSide(const CSimulationView& simulation, const SNeuronRecord* record, u32 triangle) {
    const CBrainModel& model = theBrainModel;
    // An index at or past the total triangle count stands for no triangle, and the soma's position
    // decides instead. A record without compartments then counts as left.
    if (triangle < model.totalTriangleCount) return model.IsRightSideTriangle(triangle) ? 1 : 0;
    const f32 midline = simulation.Volume().centre[0];
    return record->compartments && record->compartments[0].position[0] >= midline ? 1 : 0;
}

// The record behind the shared selection, or null when nothing is selected or the index is not
// valid in this simulation. The selected index is read once, so the validity test and the lookup
// concern the same neuron.
const SNeuronRecord* SelectedNeuronRecord(const CViewState& view, const CSimulationView& simulation) {
    if (!view.neuronSelected.load()) return nullptr;
    const u32 n = selectedNeuron.load();
    return simulation.NeuronValid(n) ? simulation.Neuron(n) : nullptr;
}

// Weight of synapse x of a compartment (excitatory ones first).
f32 SynapseWeight(const SCompartment& c, u32 x) {
    if (!c.synapseState) return 0.0f;
    const bool excitatory = x < c.excitatorySynapseCount;
    // Inhibitory synapses follow the excitatory ones in x but are numbered from 0 in their own
    // groups of four. With 6 excitatory synapses, x = 11 is inhibitory element 5, found in lane 5
    // % 4 = 1 of its group.
    const u32 element = excitatory ? x : x - c.excitatorySynapseCount;
    return SynapseStateGroupOf(c, excitatory, element)->weight[element % 4];
}

// Height of the LGN weight grid below its caption's line: the caption one line down, the grids
// a line below it, and as many rows of cells as the longer list needs (at least the dark squares).
f32 LgnGridDepth(const CLgnInputView& view) {
    // Both lists are capped at the number of inputs the view can hold, and rows of four are
    // rounded up. 18 inputs give (18 + 3) / 4 = 5 rows, 40 high, so 52 with the line; up to 16
    // inputs stay at 12 + 32 = 44.
    const u32 inputs = std::max(std::min(view.onCount, MaxLgnInputs), std::min(view.offCount, MaxLgnInputs));
    return 12.0f + std::max(32.0f, 8.0f * f32((inputs + 3) / 4));
}

// The caption at y (one line down from the column's last line) and the grids below it.
void DrawLgnGrid(CRenderState& render, const CSimulationView& simulation, CLgnInputView& view, f32 x, f32 y) {
    CGlState& gl = render.gl;
    // The view's weights are refreshed only in a frame whose step is a multiple of 1000; frames in
    // between draw the values kept from the last refresh.
    if (simulation.Step() % 1000 == 0) view.UpdateWeights();
    render.text->Print(0, x, y, 17, L"LGN Syn Weights (ON, OFF, RF):");
    const f32 g = y - 12.0f;
    CGLScopedStateDisabler lighting(gl, GL_LIGHTING);
    gl.SetColour(0, 0, 0, 0);
    // Dark backgrounds for the three grids, each 32 square, which is 4 x 4 cells of 8. Further
    // rows extend below them.
    for (f32 left : {x, x + 48.0f, x + 96.0f}) FillRect2D(left, g - 32.0f, left + 32.0f, g);
    // Draws cell k, filling rows of four from the top left downwards: k = 6 is column 2 of row 1,
    // 16 to the right and 8 below the corner. Levels outside 0 to 1 are clamped before they become
    // a grey byte.
    auto cell = [&](f32 left, u32 k, f32 level) {
        const u8 grey = u8(std::lround(std::clamp(level, 0.0f, 1.0f) * 255.0f));
        gl.SetColour(grey, grey, grey, 255);
        const f32 cx = left + 8.0f * f32(k % 4), cy = g - 8.0f * f32(k / 4);
        FillRect2D(cx, cy - 8.0f, cx + 8.0f, cy);
    };
    const u32 on = std::min(view.onCount, MaxLgnInputs), off = std::min(view.offCount, MaxLgnInputs);
    for (u32 k = 0; k < on; ++k) cell(x, k, view.onWeights[k]);
    for (u32 k = 0; k < off; ++k) cell(x + 48.0f, k, view.offWeights[k]);
    // The third grid shows ON minus OFF, moved from -1 .. 1 to 0 .. 1, so equal weights are mid
    // grey. ON 0.8 and OFF 0.2 give 0.6 x 0.5 + 0.5 = 0.8, grey 204.
    for (u32 k = 0; k < off; ++k) cell(x + 96.0f, k, (view.onWeights[k] - view.offWeights[k]) * 0.5f + 0.5f);
}

constexpr u32 kHintStyle = 17;

// The hint under the slice panel, on one line where it clears the text column, else wrapped to
// the slice's width where there is room below it; the lowest point the column may reach.
f32 PrintSliceHint(CTextEngine* textEngine, const SViewLayout& l, f32 columnX, const wchar_t* hint) {
    const f32 s17 = textEngine->Style(kHintStyle).size;
    const f32 y = l.slicePanelBottom - s17;
    // The hint is measured before anything is printed, because its width decides between the
    // layouts below. Where it clears the column or is wrapped beside it, the column may run down
    // to 1; otherwise it has to end above the hint.
    const STextBox line = textEngine->TextBoxAt(kHintStyle, hint, l.slicePanelLeft, y);
    const f32 limit = columnX - 4.0f;
    if (line.right > limit) {
        const std::vector<std::wstring> lines = WrapText(textEngine, kHintStyle, hint, limit - l.slicePanelLeft);
        CTextFont* font = textEngine->StyleFont(kHintStyle);
        const f32 pitch = font ? std::ceil(font->Ascender() + font->Descender()) + 1.0f : 12.0f;
        // The bottom of the last wrapped line including its descender; wrapping is accepted only
        // if this stays at least 1 above the window's lower edge.
        const f32 lowest = y - pitch * f32(lines.size() - 1) - (font ? font->Descender() : 3.0f);
        bool narrow = lowest >= 1.0f;
        for (const std::wstring& text : lines)
            narrow = narrow && textEngine->TextAdvance(kHintStyle, text) <= limit - l.slicePanelLeft;
        // Wrapping is used only when every line also measured within the slice's width, so no line
        // can run into the column beside it.
        if (narrow) {
            f32 at = y;
            for (const std::wstring& text : lines) {
                textEngine->Print(0, l.slicePanelLeft, at, kHintStyle, L"%ls", text.c_str());
                at -= pitch;
            }
            return 1.0f;
        }
        // No room below the slice (a band of the height it was drawn for): one line, and the
        // column stops above it.
        textEngine->Print(0, l.slicePanelLeft, y, kHintStyle, L"%ls", hint);
        return line.top + 1.0f;
    }
    textEngine->Print(0, l.slicePanelLeft, y, kHintStyle, L"%ls", hint);
    return 1.0f;
}

// The text column from its first base line y0 down to `bottom`, within `right`: as drawn for
// the band's full height when it fits; else the blank lines between its sections close up, then
// its text gets smaller (to three quarters); a line wider than the column is narrowed by itself;
// lines that still find no room are left out. The base line of its last line, and the scale.
struct SColumnFit {
    f32 lastBaseline;
    f32 scale;
    size_t shown;
};
SColumnFit PrintInfoColumn(CTextEngine* textEngine, const std::vector<SInfoLine>& lines, f32 x, f32 y0, f32 bottom,
                           f32 right, f32 extraDepth) {
    CTextFont* base = textEngine->BaseStyleFont(15);
    const f32 baseDescender = base ? base->Descender() : 3.0f;
    // The text's depth below the first base line with a share of the section gaps, at scale 1.
    auto steps = [&](f32 gapShare) {
        f32 d = 0.0f;
        for (size_t i = 1; i < lines.size(); ++i) d += 12.0f + (lines[i].down - 12.0f) * gapShare;
        return d + baseDescender;
    };
    // The extra depth is kept free for what the caller draws under the text.
    const f32 room = y0 - bottom - extraDepth;
    f32 gapShare = 1.0f, scale = 1.0f;
    const f32 open = steps(1.0f), closed = steps(0.0f);
    // With an open depth of 300 and a closed one of 240, room for 270 keeps (270 - 240) / 60 = 0.5
    // of the gaps, less 0.001 so that rounding cannot push the last line out. Room for 200 closes
    // the gaps and scales the text to 200 / 240 = 0.83. Room for 150 would ask for 0.63, is held
    // at 0.75, and the loop below then drops the lines that do not fit.
    if (open > room) {
        if (closed <= room)
            // Only as much of the section gaps goes as the room asks for.
            gapShare = open > closed ? std::clamp((room - closed) / (open - closed) - 1e-3f, 0.0f, 1.0f) : 0.0f;
        else
            gapShare = 0.0f, scale = std::clamp(room / closed, 0.75f, 1.0f);
    }
    CTextScale columnScale(textEngine, scale);
    f32 y = y0;
    size_t shown = 0;
    // Fetched while the column's scale is in force, unlike the base font above, which serves the
    // measuring at scale 1.
    CTextFont* font = textEngine->StyleFont(15);
    const f32 descender = font ? font->Descender() : 3.0f;
    for (size_t i = 0; i < lines.size(); ++i) {
        const SInfoLine& line = lines[i];
        const f32 step = i == 0 ? 0.0f : (gapShare >= 1.0f ? line.down : 12.0f + (line.down - 12.0f) * gapShare) * scale;
        // Stops before the first line whose descender would pass the bottom, with a little
        // tolerance for rounding. The position then still belongs to the last line printed, and
        // the count shown falls short of the list, which callers use to notice the cut.
        if (y - step - descender < bottom - 0.01f) break;
        y -= step;
        const f32 width = right - (x + line.indent * scale);
        // The line's own factor narrows only this line, to no less than half; it is multiplied
        // with the column's scale so that both apply.
        const f32 own = FitScale(textEngine, line.style, line.text, width, 0.5f);
        CTextScale lineScale(textEngine, scale * own);
        textEngine->Print(0, x + line.indent * scale, y, line.style, L"%ls", line.text.c_str());
        ++shown;
    }
    return SColumnFit{y, scale, shown};
}

}  // namespace

// The time is taken as at least 1000 ms, so a few early spikes do not read as a huge rate, and
// zero steps do not divide by zero. 5 spikes in 2000 steps of 0.1 ms (200 ms) give 5/s; 30 spikes
// in 20000 such steps give 15/s.
f32 SpikeRatePerSecond(u32 spikes, u64 steps, f32 stepMs) {
    return f32(spikes) / std::max(1000.0f, f32(steps) * stepMs) * 1000.0f;
}

// Plain sum of the neurons' transmembrane currents. Neurons without a record or compartments add
// nothing, and an empty list gives 0.
f32 ElectrodeSignalOf(const CSimulationView& simulation, const u32* neurons, u32 count) {
    f32 sum = 0.0f;
    for (u32 i = 0; i < count; ++i) {
        const SNeuronRecord* r = simulation.Neuron(neurons[i]);
        if (r && r->compartments) sum += NeuronTransmembraneCurrent(r);
    }
    return sum;
}

f32 ComputeElectrodeSignal(const CViewState& view, const CSimulationView& simulation) {
    return ElectrodeSignalOf(simulation, view.electrodeNeurons.data(), u32(view.electrodeNeurons.size()));
}

// Builds the column's lines from top to bottom without drawing them. The list is empty without a
// record, and ends before the model section when the type has no base neuron. For two categories
// it also writes the region name into the view.
std::vector<SInfoLine> NeuronInfoLines(CViewState& view, const ILineNetworkSource& network,
                                       const CSimulationView& simulation, u32 n) {
    std::vector<SInfoLine> lines;
    const SNeuronRecord* r = simulation.Neuron(n);
    if (!r) return lines;
    const SNeuron* type = TypeOf(simulation, r->typeIndex);
    const SBaseNeuron* base = type ? type->base : nullptr;
    const u8 category = NeuronTypeTables.typeCategory[r->typeIndex];
    // Counts as zero when the compartment array is missing, so every later read of the soma or the
    // dendrites can be guarded by this one number.
    const u32 count = r->compartments ? r->compartmentCount : 0;
    const f32* soma = count ? r->compartments[0].position : nullptr;
    const CBrainModel& model = theBrainModel;
    // The first argument is the step from the previous base line: 12 is the normal pitch, and
    // anything above it opens a section gap that PrintInfoColumn may close when room is short.
    auto add = [&](f32 down, std::wstring text, u32 style = 15, f32 indent = 0.0f) {
        lines.push_back(SInfoLine{down, style, indent, std::move(text)});
    };

    add(0, Wide(L"%s", NeuronTypeName(simulation.Block(), r->typeIndex)), 19);
    add(f32(view.lineHeight), Wide(L"Neuron Id: %u,  Pos: %.2f %.2f %.2f", n, soma ? f64(soma[0]) : 0.0,
                                   soma ? f64(soma[1]) : 0.0, soma ? f64(soma[2]) : 0.0));
    f32 u = 0, v = 0;
    u8 mapSide = 0;
    const bool placed = BrainGeometry.Placement && BrainGeometry.NeuronTriangle && n < BrainGeometry.NeuronCount;
    // The map coordinates are tried first and the visual field position only if they fail; the
    // line is left out when neither call succeeds.
    if (simulation.RetinalInput() && placed &&
        (GetNeuronMapUv(simulation.Block(), n, &mapSide, &u, &v) ||
         GetNeuronVisualFieldPos(simulation.Block(), n, &u, &v)))
        add(12, Wide(L"Retinal Coords: u: %.2f v: %.2f", f64(u), f64(v)));

    // Location: side, structure and layer.
    const u32 triangle = network.SomaTriangle(simulation, n);
    const char* side = SideName(NeuronSide(simulation, r, triangle));
    const char* structure = view.electrodeRegionName;
    if (category == CategoryBrainstemPpt) structure = view.electrodeRegionName = kPpt;
    if (category == CategoryThalamicReticular) structure = view.electrodeRegionName = kReticular;
    // Indices 0 to 5 print as L1 to L6. Homes outside the cortex, and a missing type with its 255,
    // are above 5 and get no layer number.
    const u32 layer = LayerIndexOf(type);
    if (structure) {
        if (category == CategoryBrainstemPpt || layer > 5)
            add(12, Wide(L"Location: %s %s", side, structure));
        else
            add(12, Wide(L"Location: %s %s L%d", side, structure, int(layer + 1)));
    } else {
        const wchar_t* layerName = L"";
        // Without a region name the layer's own name stands in for it; a missing type or name
        // leaves just the side.
        if (type) GetNeuronLayerName(simulation.Block(), r, &layerName);
        add(12, Wide(L"Location: %s %ls", side, layerName ? layerName : L""));
    }

    // Cortical placement.
    const bool cortical = triangle < model.triangleCount[0] + model.triangleCount[1];
    const SNeuronPlacement* placement =
        BrainGeometry.Placement && n < BrainGeometry.NeuronCount ? &BrainGeometry.Placement[n] : nullptr;
    if (cortical) {
        const f32 thickness =
            placement ? CorticalThicknessAt(model, triangle, placement->BaryU, placement->BaryV, placement->BaryW) : 0.0001f;
        add(12, Wide(L"Cortex thickness at location: %.2f mm", f64(thickness)));
        add(12, Wide(L"Soma location depth: %.2f mm", placement ? f64(placement->Depth) : 0.0));
    }
    // Bit 0 of the flags marks an excitatory neuron; the brainstem category is named first,
    // whatever that bit says.
    const char* kind = category == CategoryBrainstemPpt ? "Target Specific" : ((r->flags & 1) ? "Excitatory" : "Inhibitory");
    add(cortical ? 18.0f : 12.0f, Wide(L"Class: %s   Compartments: %u", kind, count));

    u32 total = 0, excitatory = 0;
    for (u32 c = 0; c < count; ++c) {
        total += r->compartments[c].synapseCount;
        excitatory += r->compartments[c].excitatorySynapseCount;
    }
    add(18, Wide(L"Syn. receptors (total): %d (Exci: %d, Inhi: %d)", int(total), int(excitatory), int(total - excitatory)));
    // The selected compartment is kept in the view apart from the neuron and may lie past this
    // neuron's count; the line is then left out.
    if (view.selectedCompartment < count) {
        const SCompartment& c = r->compartments[view.selectedCompartment];
        add(12, Wide(view.selectedCompartment == 0 ? L"Syn. receptors (soma): %d (Exci: %d, Inhi: %d)"
                                                   : L"Syn. receptors (compartment): %d (Exci: %d, Inhi: %d)",
                     int(c.synapseCount), int(c.excitatorySynapseCount),
                     int(c.synapseCount) - int(c.excitatorySynapseCount)));
    }
    // Target 1 is listed for every neuron; targets 2 and 3 only when their flag is set. Each extra
    // target is one branching of the axon, so one gives 1 bifurcation and both give 2.
    const bool second = (r->flags & NeuronTarget2Valid) != 0, third = (r->flags & NeuronTarget3Valid) != 0;
    if (second || third)
        add(12, Wide(L"Axon Terminals: %d, Bifurcations: %d", int(r->axonTerminalCount), (second && third) ? 2 : 1));
    else
        add(12, Wide(L"Axon Terminals: %d", int(r->axonTerminalCount)));

    // Axon targets.
    static const wchar_t* const kFar[3] = {L"target 1: %s %s, l: %.1f mm", L"target 2: %s %s, l: %.1f mm",
                                           L"target 3: %s %s, l: %.1f mm"};
    static const wchar_t* const kLocal[3] = {L"target 1: %s %s (local)", L"target 2: %s %s (local)",
                                             L"target 3: %s %s, (local)"};
    const SAxonTargets* targets = BrainGeometry.AxonTargets && n < BrainGeometry.NeuronCount ? &BrainGeometry.AxonTargets[n] : nullptr;
    const bool present[3] = {true, second, third};
    for (u32 k = 0; k < 3; ++k) {
        if (!present[k]) continue;
        // These defaults mean no triangle and no tract. A target left without a triangle prints an
        // empty name and the side "left".
        u32 t = kNoTriangle, tract = ~0u;
        network.Projection(simulation, n, k, &t, &tract);
        u8 hemisphere = 0;
        const char* name = t < model.totalTriangleCount ? TriangleStructureName(model, t, &hemisphere) : nullptr;
        if (k == 0 && category == CategoryBrainstemPpt) name = kPpt;
        const char* targetSide = SideName(t < model.totalTriangleCount ? (model.IsRightSideTriangle(t) ? 1 : 0) : 0);
        const f32 length = targets ? std::max(0.0f, targets->PathLength[k]) : 0.0f;
        // Missing target data and negative lengths have already become 0 here, so they are listed
        // as local, without a length.
        if (length > kLocalLength)
            add(12, Wide(kFar[k], targetSide, name ? name : "", f64(length)), 15, 8.0f);
        else
            add(12, Wide(kLocal[k], targetSide, name ? name : ""), 15, 8.0f);
    }

    const u64 steps = simulation.Step();
    const f32 stepLength = simulation.Timing().stepLength;
    add(18, Wide(L"Tot. spikes: %d (%.1f/s)", int(r->spikeCount), f64(SpikeRatePerSecond(r->spikeCount, steps, stepLength))));
    if (type && type->metaplasticityEnabled)
        add(12, Wide(L"Metaplasticity rate tgt: %.2f Hz", f64(type->MetaTargetFiringRate)));
    else
        add(12, L"Metaplasticity: OFF");
    const u64 last = count ? r->compartments[0].lastSpikeStep : ~0ull;
    // All bits set is the step number for "has not fired"; a spike count of zero is treated the
    // same way. Otherwise the step becomes whole milliseconds: step 12345 at 0.1 ms prints as
    // 1234.
    if (last == ~0ull || r->spikeCount == 0)
        add(12, L"Last spike: Never");
    else
        add(12, Wide(L"Last spike@ ~%u ms", u32(f64(last) * f64(stepLength))));

    if (!base) return lines;
    const f32* p = base->somaParams;
    const f32* d = base->dendriteParams;
    // The two models keep different quantities in the parameter array, so the model has to be
    // known before any slot specific to one of them is read. The slots for a, b, Vr, Vt, Vpeak and
    // C are read for both.
    if (NeuronTypeTables.typeModel[r->typeIndex] == ModelAdex) {
        add(18, L"Model: Adaptive Exponential I&F (AdEx)");
        add(12, Wide(L"a=%.2f  b=%.2f gL=%.3f  El=%.0f", f64(p[ParamA]), f64(p[ParamB]), f64(p[ParamAdexGL]),
                     f64(p[ParamAdexEl])));
        add(12, Wide(L"dt = %.3f  tw = %.3f", f64(p[ParamAdexDeltaT]), f64(p[ParamAdexTw])));
        add(12, Wide(L"Vr=%.2f mV  Vt=%.2f mV", f64(p[ParamVr]), f64(p[ParamVt])));
    } else {
        add(18, L"Model: Izhikevich Adaptive Quadratic I&F");
        add(12, Wide(L"a=%.2f  b=%.2f c=%.3f  d=%.0f", f64(p[ParamA]), f64(p[ParamB]), f64(p[ParamIzhC]),
                     f64(p[ParamIzhD])));
        if (count) add(12, Wide(L"c (dendr) = %.3f", f64(d[ParamIzhC])));
        add(12, Wide(L"Vr=%.2f mV  Vt=%.2f mV  k=%.2f", f64(p[ParamVr]), f64(p[ParamVt]), f64(p[ParamIzhK])));
    }
    if (count)
        add(12, Wide(L"Vpeak=%.2f mV  Vpeak(dendr)=%.2f", f64(p[ParamVp]), f64(d[ParamVp])));
    else
        add(12, Wide(L"Vpeak=%.2f mV", f64(p[ParamVp])));
    add(24, Wide(L"C = %.0f uF  Gu: %.1f  Gd: %.1f", f64(p[ParamC]), f64(r->Gup), f64(r->Gdn)));
    return lines;
}

// The order matters: the slice hint is printed first because it fixes how far down the column may
// go, and the column comes before the LGN grids because they hang from its last line.
void DrawNeuronInfoColumn(CRenderState& render, const CSimulationView& simulation) {
    CTextEngine* textEngine = render.text.get();
    if (!textEngine) return;
    CViewState& view = render.view;
    const SViewLayout& l = view.layout;
    const f32 L = f32(view.lineHeight);
    const f32 x = l.slicePanelSide + 2.0f * L;
    const f32 y0 = l.panelHeight - 2.0f - L;
    const f32 s17 = textEngine->Style(kHintStyle).size;
    const SNeuronRecord* r = SelectedNeuronRecord(view, simulation);
    // The column's panel reaches the traces (the whole band while no neuron is selected).
    const f32 W = f32(view.width.load());
    const f32 right = r && view.graphWidth.load() > 0 ? l.graphLeft - 8.0f : W;
    CTextPanelScope panel(textEngine, 0, "neuron information", STextBox{0.0f, 0.0f, right, l.panelHeight});
    {
        const wchar_t* click = L"Click below to select neuron:";
        // Shrinks the prompt, to 0.6 at the least, so that it ends short of the text column.
        CTextScale fit(textEngine, FitScale(textEngine, kHintStyle, click, x - 4.0f - l.slicePanelLeft, 0.6f));
        textEngine->Print(0, l.slicePanelLeft, l.panelHeight - s17, kHintStyle, L"%ls", click);
    }
    const f32 bottom = PrintSliceHint(
        textEngine, l, x,
        r && r->compartments ? L"UP/DOWN keys change the Z plane, '1'/'2' Change the dendritic compartment"
                             : L"UP/DOWN keys change the Z plane, 'I' key injects current in the selected neuron");
    if (!r) {
        std::vector<SInfoLine> lines = {
            {0, 19, 0, L"NO NEURON SELECTED"},
            {2.0f * L, 17, 0, L"Click inside the fMRI simulation box on the left side to select a neuron"},
            {24, 17, 0, L"Use UP/DOWN/HOME/END keys to change the simulated fMRI slice"}};
        PrintInfoColumn(textEngine, lines, x, y0, bottom, right - 2.0f, 0.0f);
        return;
    }
    const u32 n = selectedNeuron.load();
    // Null unless the simulation has retinal input and the neuron is a V1 sensory one; the grids
    // and the room kept for them both depend on it.
    CLgnInputView* lgnView = simulation.RetinalInput() && ViewIsV1SensoryNeuron(simulation.Block(), n)
                                 ? simulation.Find(&SEngineContext::lgnInputView)
                                 : nullptr;
    const std::vector<SInfoLine> lines = NeuronInfoLines(view, *render.sources.network, simulation, n);
    // The room reserved is one line down to the caption plus the grids' own depth: 12 + 44 = 56
    // for up to 16 inputs.
    const SColumnFit fit =
        PrintInfoColumn(textEngine, lines, x, y0, bottom, right - 2.0f, lgnView ? 12.0f + LgnGridDepth(*lgnView) : 0.0f);
    // The grids appear only when every text line found room; after a cut there is no space left
    // for them.
    if (lgnView && fit.shown == lines.size()) DrawLgnGrid(render, simulation, *lgnView, x, fit.lastBaseline - 12.0f);
}

namespace {

// The traces' title over their area: as it stands where it fits, a little smaller where that
// makes it fit, else on as many lines as it needs.
void PrintTraceTitle(CRenderState& render, const SNeuronRecord* r, const SViewLayout& l) {
    CTextEngine* textEngine = render.text.get();
    const f32 titleY = l.graphRowTop[0] - 19.2f - l.graphRowUnit;
    const u32 count = r->compartments ? r->compartmentCount : 0;
    const u32 c = render.view.selectedCompartment;
    // Compartment 0 and an index past the neuron's count both read as somatic, matching the trace
    // sampling, which falls back to compartment 0 in the same cases.
    std::wstring title;
    if (count == 0)
        title = L"Neuron Electrophysiology";
    else if (c == 0 || c >= count)
        title = L"Neuron Electrophysiology (Somatic Compartment)";
    else if (r->compartments[c].layer <= 5)
        title = Wide(L"Neuron Electrophysiology (Compartment: %u, Cortical layer: %u)", c, u32(r->compartments[c].layer) + 1);
    else
        title = Wide(L"Neuron Electrophysiology (Compartment: %u, Thalamus)", c);
    const f32 width = f32(render.view.width.load()) - l.graphLeft - 2.0f;
    const f32 scale = FitScale(textEngine, 1, title, width, 0.8f);
    // The fit stops at 0.8 even if the title is still too wide, so the width is measured again
    // before settling for one line.
    if (textEngine->TextAdvance(1, title) * scale <= width + 0.01f) {
        CTextScale fit(textEngine, scale);
        textEngine->Print(0, l.graphLeft, titleY, 1, L"%ls", title.c_str());
        return;
    }
    CTextFont* font = textEngine->StyleFont(1);
    const f32 pitch = font ? font->Ascender() + font->Descender() + 0.5f : 12.0f;
    f32 y = titleY;
    for (const std::wstring& line : WrapText(textEngine, 1, title, width)) {
        CTextScale fit(textEngine, FitScale(textEngine, 1, line, width, 0.5f));
        textEngine->Print(0, l.graphLeft, y, 1, L"%ls", line.c_str());
        y -= pitch;
    }
}

}  // namespace

// Takes one sample of eight signals per frame while the simulation runs, into a ring of fixed
// length, and draws the strips. While paused it redraws the samples already held, so the traces
// stay on screen.
void UpdateAndDrawTraces(CRenderState& render, const CSimulationView& simulation) {
    CViewState& view = render.view;
    STraceBuffers& t = render.traces;
    u32& TraceHead = render.traceHead;
    const SNeuronRecord* r = SelectedNeuronRecord(view, simulation);
    const i32 width = view.graphWidth.load();
    // Returns before the selection flag is consumed, so a new selection still resets the traces
    // once there is something to draw.
    if (!t.length || !r || width <= 0) return;
    const u32 n = t.length;
    // Reads and clears the flag in one atomic step, so a selection made at the same moment by
    // another thread is not lost between the two.
    if (view.selectionChanged.exchange(0)) {
        for (auto& range : t.ranges) {
            // Entry 0 is the highest value seen and entry 1 the lowest. They start far on the
            // wrong side, so the first sample sets both.
            range[0] = -10000000.0f;
            range[1] = 10000000.0f;
        }
        TraceHead = 0;
        // Eight traces of n samples each; the vertices take twice as many floats. Clearing both
        // keeps the previous neuron's curve from showing in slots not yet written.
        memset(t.samples, 0, size_t(8) * n * sizeof(f32));
        memset(t.vertices, 0, size_t(16) * n * sizeof(f32));
        for (u32 i = 0; i < 8 * n; ++i) t.indices[i] = u16(i);
    }
    bool updateVertices = false;
    if (u32(width) != view.traceLayoutWidth) {
        view.traceLayoutWidth = u32(width);
        updateVertices = true;
    }
    const bool running = simulation.State() == SimulationRunning && simulation.Step() != 0;
    const bool sampled = running && r->compartments && r->compartmentCount;
    if (sampled) {
        const u32 selected = view.selectedCompartment;
        // An index outside this neuron falls back to the soma.
        const u32 c = selected != 0 && selected < r->compartmentCount ? selected : 0;
        const SCompartment& comp = r->compartments[c];
        // The position in this array is the strip's number and the index of its range. The
        // electrode signal sums a group of neurons, the other seven come from the chosen
        // compartment, and the transmembrane current is shown with its sign turned.
        const f32 sample[8] = {ComputeElectrodeSignal(view, simulation),
                               comp.u,
                               -CompartmentTransmembraneCurrent(r, c),
                               comp.v,
                               comp.gAmpa,
                               comp.gNmda,
                               comp.gGabaA,
                               comp.gGabaB};
        for (u32 i = 0; i < 8; ++i) {
            t.sampleTrace[i][TraceHead] = sample[i];
            // The voltage strip has a fixed scale of -100 to 50 mV; the other ranges only widen
            // until the selection changes.
            if (i == 3) {
                t.ranges[3][0] = -100.0f;
                t.ranges[3][1] = 50.0f;
                continue;
            }
            if (sample[i] > t.ranges[i][0]) t.ranges[i][0] = sample[i];
            if (sample[i] < t.ranges[i][1]) t.ranges[i][1] = sample[i];
        }
        updateVertices = true;
    }
    const SViewLayout& l = view.layout;
    // The labels show the newest sample: the slot just taken while running, the one before the
    // next slot while paused.
    const u32 newest = sampled ? TraceHead : (TraceHead + n - 1) % n;
    CTextEngine* textEngine = render.text.get();
    CTextPanelScope panel(textEngine, 0, "traces",
                          STextBox{l.graphLeft - 8.0f, 0.0f, f32(view.width.load()), l.panelHeight});
    if (textEngine) PrintTraceTitle(render, r, l);
    const f32 windowSize[2] = {f32(view.width.load()), f32(view.height.load())};
    DrawTraceStrips(render.gl, textEngine, f32(view.lineHeight), windowSize, t.samples, int(n), width, l.graphLeft,
                    l.graphRowTop, l.graphRowHeight, 8, t.ranges, t.vertices, t.vertexBuffers, t.indexBuffers,
                    int(newest), true, updateVertices, 0);
    // Moves on only after drawing, because the strips and their labels were given the slot just
    // filled as the newest one.
    if (running) TraceHead = TraceHead + 1 >= n ? 0 : TraceHead + 1;
}

void DrawSelectedNeuronView(CRenderState& render, const CSimulationView& simulation) {
    if (const SNeuronRecord* r = SelectedNeuronRecord(render.view, simulation))
        DrawSelectedNeuronDetail(render, simulation, r);
}

// Draws the close-up, then the labels at the source neurons, then the soma marker. Each part sets
// the lighting it needs through a scope, so the state is restored for the next.
void DrawSelectedNeuronDetail(CRenderState& render, const CSimulationView& simulation, const SNeuronRecord* record) {
    CGlState& gl = render.gl;
    const CViewState& view = render.view;
    CNeuroDraw& closeUp = render.closeUp;
    // Has to come before the record test: setting a simulation forgets the selection, so the next
    // line gathers the neuron's data anew even when the record's address is unchanged.
    if (!(closeUp.simulation == simulation)) closeUp.SetSimulation(simulation);
    if (record != closeUp.neuron) closeUp.SetNeuron(record);
    {
        CGLScopedStateDisabler lighting(gl, GL_LIGHTING);
        closeUp.DrawCompartments();
        closeUp.DrawAxonTargets();
    }
    const u32 count = record->compartments ? record->compartmentCount : 0;
    const u8 node = simulation.NodeOf(selectedNeuron.load());
    const f32* edge = simulation.Volume().edge;
    const SMemoryManager* memory = simulation.MemoryManager();
    // The node picks the synapse storage read below, so it is checked against the node count
    // first.
    if (view.showSynapticWeights.load() && memory && node < memory->nodeCount) {
        std::vector<SSynapseLabel> labels;
        for (u32 t = 0; t < count; ++t) {
            const SCompartment& c = record->compartments[t];
            const u32 excitatory = c.excitatorySynapseCount, inhibitory = u32(c.synapseCount) - c.excitatorySynapseCount;
            for (u32 x = 0; x < c.synapseCount; ++x) {
                // The first index is widened to 64 bits before the addition, so the sum cannot
                // wrap.
                const SSynapse& s = *simulation.Synapse(node, u64(c.firstSynapse) + x);
                // An external source is not a neuron of the network and has no soma to carry a
                // label.
                if (IsExternalSource(s)) continue;
                const u32 source = SourceNeuron(s);
                const SNeuronRecord* from = simulation.Neuron(source);
                if (!from || !from->compartments || !from->compartmentCount) continue;
                // The label stands at the source neuron's soma, not at the synapse on the
                // dendrite.
                const f32* p = from->compartments[0].position;
                SSynapseLabel label{};
                label.point[0] = DrawCoordinate(p[0], edge[0]);
                label.point[1] = DrawCoordinate(p[1], edge[1]);
                label.point[2] = DrawCoordinate(p[2], edge[2]);
                const u8 category = NeuronTypeTables.typeCategory[from->typeIndex];
                // The offsets come from the synapse's target bits and the selected index, not from
                // random numbers, so a label keeps its place from frame to frame. They reach at
                // most 0.495 in x and z and 0.45 in y.
                if (category == CategoryThalamicReticular || category == CategoryThalamicInterneuron ||
                    category == CategoryThalamicRelay) {
                    // Thalamic sources crowd together: their labels are spread apart.
                    label.point[0] += f32((s.target & 0xFFFFFF) % 100) * 0.005f;
                    label.point[1] += f32((s.target >> 24) % 10) * 0.05f;
                    label.point[2] += f32(selectedNeuron.load() % 100) * 0.005f;
                }
                const f32 weight = SynapseWeight(c, x);
                if (t == view.selectedCompartment) {
                    const bool isExcitatory = x < excitatory;
                    // Brightness grows with the number of synapses of the same kind on the
                    // compartment: one gives 0.8, level 204; ten give 0.98, level 249. The divisor
                    // is at least 1, since this synapse is itself counted in it. Excitatory labels
                    // come out yellow, inhibitory ones cyan.
                    const f32 f = std::clamp(1.0f - 0.2f / f32(isExcitatory ? excitatory : inhibitory), 0.0f, 1.0f);
                    const u8 level = u8(255.0f * f);
                    label.colour[0] = isExcitatory ? level : 0;
                    label.colour[1] = level;
                    label.colour[2] = isExcitatory ? 0 : level;
                    label.colour[3] = 168;
                    // Starting at 1 puts the selected compartment's labels ahead of the others,
                    // whose priority is squeezed towards 1 from below. A weight of 3 gives 4 here
                    // but 3 / 4 = 0.75 there, so crowding removes the faint labels first.
                    label.priority = 1.0f + std::fabs(weight);
                } else {
                    label.colour[0] = label.colour[1] = label.colour[2] = 255;
                    label.colour[3] = 38;
                    label.priority = std::fabs(weight) / (1.0f + std::fabs(weight));
                }
                // A long type name is cut to the label's buffer, and the text stays terminated.
                snprintf(label.text, sizeof label.text, "%.3f %s", f64(weight),
                         NeuronTypeName(simulation.Block(), from->typeIndex));
                labels.push_back(label);
            }
        }
        CGLScopedStateDisabler culling(gl, GL_CULL_FACE);
        DrawSynapseLabels(render, labels);
    }
    // The marker needs a soma position and the shared quadric; without either the function ends
    // here.
    if (!count || !render.infoPanelQuadric) return;
    CGLScopedStateEnabler lighting(gl, GL_LIGHTING);
    // Neurons outside the brainstem category get a fixed blue marker. Those in it are pale yellow
    // and turn white in a frame drawn exactly one step after their last spike.
    const u8 category = NeuronTypeTables.typeCategory[record->typeIndex];
    if (category != CategoryBrainstemPpt)
        gl.SetColour(26, 26, 168, 255);
    else if (simulation.Step() - record->compartments[0].lastSpikeStep == 1)
        gl.SetColour(255, 255, 255, 255);
    else
        gl.SetColour(255, 255, 128, 255);
    const f32* p = record->compartments[0].position;
    // The translation to the soma is kept between push and pop, so what is drawn afterwards keeps
    // the scene's transform.
    glPushMatrix();
    glTranslatef(DrawCoordinate(p[0], edge[0]), DrawCoordinate(p[1], edge[1]), DrawCoordinate(p[2], edge[2]));
    gluSphere(render.infoPanelQuadric, 0.025, 10, 8);
    glPopMatrix();
}
