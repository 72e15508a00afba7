/*
 * Each frame the lower band gets an orthographic projection in pixels, the BOLD values of the
 * shown plane advance by at most one step, and the plane is drawn as grey squares with outlines on
 * top. The values live in the render state and carry over from frame to frame; they are sized from
 * the activity grid on first use and have to be reset when another network is shown. The retina
 * image is drawn separately, as one textured quad over the same square.
 */
#include "visualisation/SidePanels.h"

#include "NeuroDraw/GlHelpers.h"
#include "NeuroDraw/NeuroDraw.h"
#include "NeuroDraw/SimulationView.h"
#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "neuronData.h"
#include "runtime/ColorManager.h"
#include "visualisation/NeuronPanel.h"
#include "visualisation/RenderThread.h"
#include "visualisation/TextEngine.h"
#include "visualisation/ViewState.h"
#include "visualisation/glUtils.h"

#include "control/EngineContext.h"
#include "optiloom/RetinaInterface.h"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>

namespace {

// A plane whose maximum is at most this shows only the black panel.
constexpr f32 kSilentPlane = 1.1920929e-07f;

// The colour manager's panel and trace backgrounds (for a window inside a host program).
const float* HostedColour(ColorManager& colours, u32 entry) {
    // The table's defaults are loaded on first need, so the lookup does not run on an empty colour
    // manager.
    if (!colours.count) colours.LoadDefaults();
    return colours.GetColor(BuiltinColorTable[entry].id);
}
constexpr u32 kPanelBackgroundEntry = 1;
constexpr u32 kTraceBackgroundEntry = 2;

// The band's viewport (raised above the status lines in the demonstration layout) with an
// orthographic projection of it and an identity model view.
void BandProjection(CRenderState& render, bool demoLayout) {
    // One unit equals one pixel and y starts at the band's bottom edge, so layout values can be
    // used as vertices directly. In the demonstration layout with H = 1000 and a line height of 16
    // the band begins at row 133 + 32 = 165. The function leaves GL_MODELVIEW as the current
    // matrix mode, which DrawRetinaPreview relies on for its pop.
    const CViewState& view = render.view;
    const i32 W = view.width.load(), H = view.height.load();
    const f32 band = view.layout.panelHeight;
    render.gl.SetViewport(0, demoLayout ? i32(0.133f * f32(H) + 2.0f * f32(view.lineHeight)) : 0, W, i32(band));
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0.0, f64(W), 0.0, f64(band), -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

void SetHostedOr(CRenderState& render, u32 entry, u8 r, u8 g, u8 b, u8 a) {
    if (render.settings.hosted) {
        const float* c = HostedColour(render.colours, entry);
        render.gl.SetColourF(c[0], c[1], c[2], c[3]);
    } else {
        render.gl.SetColour(r, g, b, a);
    }
}

}  // namespace

// The grid is recognised by the address of its cell records and its three dimensions. A new
// network whose records land at the same address with the same dimensions would look unchanged and
// keep the old values, which is why ResetBoldSignal exists.
bool PrepareBoldSignal(SBoldSignal& s, const SActivityGrid& a) {
    if (!a.cellRecords || !a.cells[0] || !a.cells[1] || !a.cells[2]) return false;
    if (s.grid == a.cellRecords && s.cellsX == a.cells[0] && s.cellsY == a.cells[1] && s.planes == a.cells[2])
        return true;
    s.grid = a.cellRecords;
    s.cellsX = a.cells[0];
    s.cellsY = a.cells[1];
    s.planes = a.cells[2];
    s.signal.assign(size_t(s.cellsX) * s.cellsY * s.planes, 0.0f);
    s.planeMax.assign(s.planes, 0.0f);
    // Both stamps are unset together, so the first update after this is not taken for a repeat.
    s.updateStep = s.updatePlane = kBoldStampUnset;
    return true;
}

void ResetBoldSignal(SBoldSignal& bold) { bold = SBoldSignal{}; }

void ResetBoldPlaneMax(SBoldSignal& bold, u32 z) {
    if (z < bold.planeMax.size()) bold.planeMax[z] = 0.0f;
}

// Only plane z advances; the other planes keep their values and go on from them when they are
// shown again.
void UpdateBoldSignalRow(SBoldSignal& s, const CSimulationView& simulation, u32 z) {
    const SActivityGrid& a = simulation.ActivityGrid();
    if (!PrepareBoldSignal(s, a)) return;
    if (z >= s.planes) return;
    const u32 step = u32(simulation.Step());
    // Several frames may show the same step, above all while paused. Without this test each of
    // them would integrate again and let the maximum decay.
    if (s.updateStep == step && s.updatePlane == z) return;
    const f32 dt = simulation.Timing().stepLength;
    const f32 tau = kBoldTimeConstantMs;
    f32& m = s.planeMax[z];
    // The slow decay lets the grey scale adapt after a burst, while the max below keeps the
    // maximum from falling under a cell's present value.
    m *= 0.99f;
    const size_t planeCells = size_t(s.cellsX) * s.cellsY;
    for (size_t c = planeCells * z; c < planeCells * (z + 1); ++c) {
        const SNeuronVoxel& cell = a.cellRecords[c];
        f32 sum = 0.0f;
        for (u32 e = 0; e < cell.count; ++e) {
            // Neurons that are not found or have no compartments add nothing; the cell still
            // decays.
            const SNeuronRecord* r = simulation.Neuron(a.neuronList[cell.start + e]);
            if (r && r->compartments) sum += NeuronConductanceSum(*r);
        }
        f32& b = s.signal[c];
        // The implicit form stays stable for every positive dt. With dt = 1 and a sum of 16, a
        // cell at 0 goes to 15 * 16 / 16 = 15, and under constant input it settles at 15 * 16 =
        // 240.
        b = tau * (b + dt * sum) / (tau + dt);
        m = std::max(m, b);
    }
    s.updatePlane = z;
    s.updateStep = step;
}

// m has to be above 0, which DrawSidePanels ensures with kSilentPlane. For b = 30 and m = 60 the
// level is 127.5, rounded to 128.
u8 BoldGreyLevel(f32 b, f32 m) {
    const f32 level = std::clamp(b / m, 0.0f, 1.0f) * 255.0f;
    return u8(std::lround(level));
}

// j has to be below cells, as the subtraction is unsigned. With 10 cells of 20 pixels and a panel
// starting at 8, column 0 begins at 188 and column 9 at 8.
f32 SliceColumnLeft(u32 cells, u32 j, f32 pixelsPerVoxel, f32 panelLeft) {
    return f32(cells - j - 1) * pixelsPerVoxel + panelLeft;
}

void DrawSidePanels(CRenderState& render, const CSimulationView& simulation, int layout) {
    CGlState& gl = render.gl;
    CViewState& view = render.view;
    CGLScopedStateDisabler lighting(gl, GL_LIGHTING);
    // Advance first, so that the squares below show the current step and the arrays have been
    // sized.
    UpdateBoldSignalRow(render.bold, simulation, view.pickerSlice);
    const SViewLayout& l = view.layout;
    const f32 W = f32(view.width.load()), H = f32(view.height.load());
    const bool selected = view.neuronSelected.load() != 0;
    if (layout == SidePanelsWindow) {
        SetHostedOr(render, kPanelBackgroundEntry, 0, 0, 51, 255);
        FillRect2D(0.0f, 0.0f, W, l.panelHeight);
        if (selected) {
            SetHostedOr(render, kTraceBackgroundEntry, 51, 51, 0, 255);
            FillRect2D(l.graphLeft - 8.0f, l.graphRowTop[0] - 4.0f - l.graphRowUnit, W, l.panelHeight);
            SetHostedOr(render, kTraceBackgroundEntry, 38, 38, 153, 84);
            FillRect2D(l.graphLeft - 8.0f, 0.0f, W, l.graphRowTop[0] - l.graphRowUnit);
        }
    }

    // The slice: black, then one grey square per cell with neurons of the shown plane.
    gl.SetColour(0, 0, 0, 255);
    FillRect2D(l.slicePanelLeft, l.slicePanelBottom, l.slicePanelRight, l.slicePanelTop);
    const SBoldSignal& s = render.bold;
    const u32 z = view.pickerSlice;
    // This also covers the state before a grid exists, when planes is 0, and keeps the later
    // division by the maximum away from zero.
    if (z < s.planes && s.planeMax[z] > kSilentPlane) {
        const f32 m = s.planeMax[z];
        // The cell size comes from the columns and serves both axes, so the cells are drawn as
        // squares.
        const f32 ppv = l.slicePanelSide / f32(s.cellsX);
        const SNeuronVoxel* cells = simulation.ActivityGrid().cellRecords;
        glBegin(GL_QUADS);
        for (u32 i = 0; i < s.cellsY; ++i) {
            for (u32 j = 0; j < s.cellsX; ++j) {
                const size_t c = size_t(z) * s.cellsX * s.cellsY + size_t(i) * s.cellsY + j;
                // Cells without neurons stay black from the panel's background.
                if (!cells[c].count) continue;
                const u8 g = BoldGreyLevel(s.signal[c], m);
                gl.SetColour(g, g, g, 255);
                const f32 x = SliceColumnLeft(s.cellsX, j, ppv, l.slicePanelLeft);
                const f32 y = f32(i) * ppv + l.slicePanelBottom;
                glVertex2f(x, y);
                glVertex2f(x + ppv, y);
                glVertex2f(x + ppv, y + ppv);
                glVertex2f(x, y + ppv);
            }
        }
        glEnd();
    }

    // The outlines: the panel, and the picked volume cell (columns mirrored).
    gl.SetColour(255, 255, 255, 255);
    OutlineRect2D(l.slicePanelLeft, l.slicePanelBottom, l.slicePanelRight, l.slicePanelTop);
    // A negative picked coordinate means that there is no cell to outline.
    if (selected && view.pickedCellX >= 0 && view.pickedCellY >= 0) {
        const f32 ppu = l.slicePixelsPerUnit;
        // The mirroring is that of SliceColumnLeft, but counted in volume units instead of
        // activity grid cells: in a volume 40 wide, cell 0 is 39 units from the panel's left edge.
        const f32 x = f32(i32(simulation.Volume().size[0]) - view.pickedCellX - 1) * ppu + l.slicePanelLeft;
        const f32 y = f32(view.pickedCellY) * ppu + l.slicePanelBottom;
        gl.SetColour(255, 255, 0, 255);
        OutlineRect2D(x, y, x + ppu, y + ppu);
    }

    if (layout == SidePanelsDemo && render.text) {
        CTextEngine* text = render.text.get();
        // Over the slice, as wide as the slice (and its margin) is.
        const f32 s17 = text->Style(17).size;
        const f32 bandBottom = 0.133f * H + 2.0f * f32(view.lineHeight);
        const STextBox area{0.0f, bandBottom, l.slicePanelRight + 8.0f, H};
        CTextPanelScope panel(text, 0, "slice panel", area);
        const wchar_t* title =
            view.showRetinaPreview.load() ? L"Retinal Ganglion Cell Activity:" : L"fMRI BOLD (Coronal View):";
        // The title may shrink to 60 % to fit the width between the slice's left edge and the
        // area's right edge.
        CTextScale fit(text, FitScale(text, 17, title, area.right - l.slicePanelLeft, 0.6f));
        text->Print(0, l.slicePanelLeft, 0.133f * H + l.slicePanelTop + 2.5f * s17, 17, L"%ls", title);
    }
}

void DrawLowerBand(CRenderState& render, const CSimulationView& simulation, bool demoLayout) {
    CGlState& gl = render.gl;
    BandProjection(render, demoLayout);
    DrawSidePanels(render, simulation, demoLayout ? SidePanelsDemo : SidePanelsWindow);
    if (demoLayout) return;
    // BeginSceneFrame switches lighting and culling on for the 3-D views; the flat column and
    // traces are drawn with both off.
    CGLScopedStateDisabler lighting(gl, GL_LIGHTING);
    CGLScopedStateDisabler culling(gl, GL_CULL_FACE);
    DrawNeuronInfoColumn(render, simulation);
    if (render.view.neuronSelected.load() && render.view.graphWidth.load() > 0) UpdateAndDrawTraces(render, simulation);
}

// Draw this after the band, since it covers the slice. It needs a preview texture that already
// exists and returns without touching GL state when an input is absent.
void DrawRetinaPreview(CRenderState& render, const CSimulationView& simulation) {
    CGlState& gl = render.gl;
    if (!render.view.showRetinaPreview.load() || !simulation.RetinalInput() || !render.retinaPreviewTexture)
        return;
    IRetinaInterface* retina = simulation.Find(&SEngineContext::retina);
    if (!retina) return;
    const SViewLayout& l = render.view.layout;
    float* image = nullptr;
    uint32_t height = 0, width = 0;
    retina->GetDisplayImage(&image, &height, &width);
    if (!image || !width || !height) return;
    // The pop at the end brings back the caller's model view only. The band's viewport and
    // projection stay set, so later drawing has to load its own.
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    BandProjection(render, DemoMode.load() != 0);
    {
        CGLScopedStateDisabler lighting(gl, GL_LIGHTING);
        CGLScopedStateEnabler texturing(gl, GL_TEXTURE_2D);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, render.retinaPreviewTexture);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        // The texture is specified anew on each call, so the image may change its size between
        // frames.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, GLsizei(width), GLsizei(height), 0, GL_LUMINANCE, GL_FLOAT, image);
        gl.SetColour(255, 255, 255, 255);
        glBegin(GL_QUADS);
        // The image's first row belongs at the top, hence t = 1 at the lower corners and t = 0 at
        // the upper ones.
        glTexCoord2f(0.0f, 1.0f);
        glVertex2f(l.slicePanelLeft, l.slicePanelBottom);
        glTexCoord2f(1.0f, 1.0f);
        glVertex2f(l.slicePanelRight, l.slicePanelBottom);
        glTexCoord2f(1.0f, 0.0f);
        glVertex2f(l.slicePanelRight, l.slicePanelTop);
        glTexCoord2f(0.0f, 0.0f);
        glVertex2f(l.slicePanelLeft, l.slicePanelTop);
        glEnd();
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    glPopMatrix();
}
