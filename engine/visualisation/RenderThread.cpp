/*
 * Runs the window's OpenGL drawing on a thread of its own, from making the context to giving it
 * up. RenderThread makes the context first, then a CRenderState, runs StartRendering once, and
 * loops over Frame and a pacing sleep until shutdownRequested is set; EndContext then releases
 * what was made while the context is still current. Other threads leave their requests in the
 * atomics of the view state, which Frame takes over at its start. Frame holds the simulation's
 * lock while it creates, deletes or draws with the renderers, and gives it up for the text passes
 * and the swap. The flag renderersReady ties the renderers to the simulation's state: they are
 * made when it runs or is paused and deleted when it has stopped.
 */
#include "control/EngineContext.h"
#include "visualisation/RenderThread.h"

#include "NeuroDraw/boxRender.h"
#include "NeuroDraw/brainDraw.h"
#include "NeuroDraw/lineRender.h"
#include "NeuroDraw/SimulationView.h"
#include "NeuroDraw/meshRender.h"
#include "SimulationBlock.h"
#include "compute/EngineWords.h"
#include "compute/PerfCounter.h"
#include "control/PmuView.h"
#include "runtime/ColorManager.h"
#include "runtime/OutOfMemory.h"
#include "runtime/ProcessSetup.h"
#include "visualisation/AnalysisPanels.h"
#include "visualisation/FrameCapture.h"
#include "visualisation/GlFrameSource.h"
#include "visualisation/GraphDraw.h"
#include "visualisation/Hmd.h"
#include "visualisation/NeuronCloseUp.h"
#include "visualisation/Overlays.h"
#include "visualisation/SidePanels.h"
#include "visualisation/TextEngine.h"
#include "visualisation/VisualisationWindow.h"
#include "visualisation/WindowInput.h"
#include "visualisation/glUtils.h"

#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"

#include "platform/Clock.h"
#include "platform/Random.h"
#include "platform/TimeStamp.h"
#include "platform/X11Window.h"

#include <GL/glu.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The source unit named in the buffer-object messages of this file.
constexpr const char* kUnit = "opengl";
// Samples per trace. The eight traces share one run of 16-bit indices, so 8 x this length must not
// exceed 65536; 8 x 1024 = 8192 does not.
constexpr u32 kTraceLength = 1024;
// 20 ms per frame gives the 50 frames per second of the limit.
constexpr u32 kFramePeriodMs = 20;
constexpr u32 kIdleSleepMs = 250;
// In units of the serialised time stamp; a frame must take more than this between its two stamps
// to reach the performance counter.
constexpr u64 kCountedFrameCycles = 500000;

// The widest status text, measured in the 16-pixel sans font (the metric-compatible Liberation
// font when it is installed, else DejaVu).
constexpr const char* kStatusTextSample = "Last spike: 8888888888888888.888 ms";
// A width of zero or less is taken to mean that the first font could not be measured, and the
// second font is measured instead.
f32 StatusTextWidthOf(const char* text) {
    const f32 liberation = MeasureTextWidth("LiberationSans-Regular.ttf", 16.0f, text);
    return liberation > 0.0f ? liberation : MeasureTextWidth("DejaVuSans.ttf", 16.0f, text);
}

// The built-in colour table's first entry is the window's background.
const u8* BackgroundColourId() { return BuiltinColorTable[0].id; }

const char* const kHeadlessHint = "Brenmoor can run in headless mode (compute only) by adding -noopengl command line switch";

// The specific warning is logged before the fatal line, so that the reason stands in the log ahead
// of the hint.
void CheckCapability(bool supported, const char* message) {
    if (supported) return;
    LogMessage(LogWarning, 0, "%s", message);
    LogMessage(LogFatal, 0, "%s", kHeadlessHint);
}

}  // namespace

// The GLEW flags hold answers once glewInit has run with a context current, so StartContext asks
// after that call.
SGlCapabilities QueryGlCapabilities() {
    return SGlCapabilities{GLEW_ARB_vertex_shader != 0,      GLEW_ARB_vertex_program != 0, GLEW_ARB_fragment_shader != 0,
                           GLEW_ARB_fragment_program != 0,   GLEW_EXT_draw_range_elements != 0,
                           GLEW_ARB_vertex_buffer_object != 0};
}

// Shader and program support count as one requirement per stage: with vertexShader true and
// vertexProgram false the vertex message is logged once.
void CheckRenderCapabilities(const SGlCapabilities& c) {
    CheckCapability(c.vertexShader && c.vertexProgram,
                    "Unable to confirm support for vertex shaders. Brenmoor render cannot continue and will now quit.  "
                    "Please note that Tallowin visualization requires OpenGL 2.0 support");
    CheckCapability(c.fragmentShader && c.fragmentProgram,
                    "Brenmoor to confirm support for pixel shaders. Tallowin render cannot continue and will now quit.  "
                    "Please note that Tallowin requires OpenGL 2.0 support");
    CheckCapability(c.drawRangeElements,
                    "Unable to confirm support for GlDrawRangeElements() API. Brenmoor render cannot continue and will "
                    "now quit.  Please note that Tallowin requires OpenGL 2.0 support");
    CheckCapability(c.vertexBufferObject,
                    "Unable to confirm support for OpenGL Vertex Buffer Objects (VBOs). Brenmoor render cannot continue "
                    "and will now quit.  Please note that Tallowin requires OpenGL 2.0 support");
}

namespace {

bool StateDrawsScene(u32 state) { return state == SimulationRunning || state == SimulationPaused; }

// A failed trace-buffer step: the error, then the fatal line.
void TraceBufferFailure() { LogMessage(LogFatal, 0, "OpenGL error - unable to allocate VBOs"); }

}  // namespace

// Members are initialised in the order of their declaration, and closeUp comes after view, sources
// and gl in the class, so the references it is given refer to members already set up. Moving
// closeUp above them would break that.
CRenderState::CRenderState(CVisualisationWindow& window, IGlStateCalls& calls)
    : view(window.view),
      settings(window.settings),
      hmd(window.hmd),
      services(window.services),
      sources(window.services.NetworkSources()),
      gl(calls),
      closeUp(gl, view, sources) {}

// The main renderer goes first because its context may hold a plain pointer to the brain renderer.
CRenderState::~CRenderState() {
    mainRenderer.reset();
    brainRenderer.reset();
}

// The brain renderer is passed as a non-owning pointer, null as long as none exists. A context
// fetched before the brain renderer is made therefore lacks it, which is why CreateRenderers asks
// for a fresh one for the main renderer.
SRendererContext CRenderState::RendererContext() {
    return SRendererContext{&gl, &view.renderer, sources, brainRenderer.get()};
}

void CRenderState::NotifyRenderersViewChanged() {
    if (mainRenderer) mainRenderer->OnViewChanged();
    if (brainRenderer) brainRenderer->OnViewChanged();
}

// Draw style 1 takes precedence: the mesh view setting has no effect then, and chooses between
// mesh and box for the other styles.
std::unique_ptr<INeuroDraw> MakeEngineMainRenderer(const CSimulationView& simulation, const SWindowSettings& settings,
                                                   const SRendererContext& context) {
    if (simulation.DrawStyle() == 1) return std::make_unique<CNeuroDrawLine>(context);
    if (settings.meshView) return std::make_unique<CNeuroDrawMesh>(context);
    return std::make_unique<CNeuroDrawBox>(context);
}

// Clearing the flag makes the next frame build the renderers again if the simulation still runs or
// is paused.
void DeleteMainRenderer(CRenderState& render) {
    render.mainRenderer.reset();
    render.view.renderersReady.store(0);
}

// A renderer that cannot make its objects has said why; the process ends at once, as the
// simulation's threads still run and an exit would tear them down under them.
[[noreturn]] void RendererCreateFailed() {
    EndProcessAtOnce(-1);
}

// The order matters: colour tables, brain renderer, old main renderer out, new main renderer in.
// An existing brain renderer is kept, so a recreation replaces the main one alone. A null brain
// renderer is accepted and simply not drawn with, whereas a null main renderer counts as out of
// memory.
void CreateRenderers(CRenderState& render, CSimulationView simulation) {
    render.view.BuildColourTables();
    if (!render.brainRenderer) {
        render.brainRenderer = render.services.MakeBrainRenderer(simulation, render.RendererContext());
        if (render.brainRenderer && !render.brainRenderer->Create(simulation)) RendererCreateFailed();
    }
    if (render.mainRenderer) DeleteMainRenderer(render);
    // Made on first use and then kept, so a later recreation of the renderers finds the same
    // object.
    if (!pmuView.load()) pmuView.store(new CPmuView(simulation.ControlBlock()));
    std::unique_ptr<INeuroDraw> renderer =
        render.services.MakeMainRenderer(simulation, render.settings, render.RendererContext());
    if (!renderer) RendererOutOfMemory();
    render.mainRenderer = std::move(renderer);
    LogMessage(LogNormal, 0, "Creating 3D objects...");
    if (!render.mainRenderer->Create(simulation)) RendererCreateFailed();
    // Ready before the start is released: whoever waits for the start finds the renderers there.
    render.view.renderersReady.store(1);
    // A recreation in mid-run comes through here as well and sets the event once more.
    if (processInfo.startEvent) processInfo.startEvent->Set();
}

// Needs the context current and the caches of `gl` freshly reset, as StartRendering does. Calls
// that bypass `gl` must be reported to it with NoteCapability, or a later request through the
// cache could be judged against a wrong state.
int InitGlState(CGlState& gl, ColorManager& colours, bool multisample) {
    if (multisample) glEnable(GL_MULTISAMPLE_ARB);
    glShadeModel(GL_SMOOTH);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_LIGHTING);
    glEnable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    // The direct calls above are mirrored, so that the caches describe the context.
    gl.NoteCapability(GL_TEXTURE_2D, true);
    gl.NoteCapability(GL_LIGHTING, true);
    gl.NoteCapability(GL_CULL_FACE, true);
    gl.NoteCapability(GL_BLEND, true);
    gl.SetColour(255, 255, 255, 128);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // The tracked parameters are chosen before the enable, since enabling copies the current
    // colour into them at once.
    glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
    glEnable(GL_COLOR_MATERIAL);
    gl.NoteCapability(GL_COLOR_MATERIAL, true);
    // The defaults must be in the table before the background is looked up in it.
    colours.LoadDefaults();
    const float* background = colours.GetColor(BackgroundColourId());
    glClearColor(background[0], background[1], background[2], background[3]);
    glClearStencil(0);
    glClearDepth(1.0);
    // Comes after the three clear values above, because glClear fills the buffers with the values
    // set at that moment.
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    SetDefaultLighting(gl);
    // Stays enabled for the life of the context; EndContext turns it off.
    glEnableClientState(GL_VERTEX_ARRAY);
    return 1;
}

// ---- Trace buffers -----------------------------------------------------------------------

void AllocateTraceBuffers(CRenderState& render, u32 n) {
    CGlState& gl = render.gl;
    STraceBuffers& t = render.traces;
    t.length = n;
    // Bytes for eight traces: 32 n is 8 x n floats, 64 n is 8 x n pairs of floats, 16 n is 8 x n
    // 16-bit indices. With n = 1024 that makes 32768, 65536 and 16384 bytes.
    t.samples = static_cast<f32*>(AlignedZeroed(size_t(32) * n));
    t.vertices = static_cast<f32*>(AlignedZeroed(size_t(64) * n));
    t.indices = static_cast<u16*>(AlignedZeroed(size_t(16) * n));
    for (u32 i = 0; i < 8; ++i) {
        // The traces lie one behind the other in a single block: with n = 1024, trace 3 starts at
        // sample 3072. These pointers own nothing and end with `samples`.
        t.sampleTrace[i] = t.samples + size_t(i) * n;
        // Maximum and minimum start crossed over, at -10,000,000 and 10,000,000, so that the first
        // sample between these bounds replaces both.
        t.ranges[i][0] = -10000000.0f;
        t.ranges[i][1] = 10000000.0f;
    }
    // The highest index is 8 n - 1 and has to fit in 16 bits: 8191 for n = 1024.
    for (u32 i = 0; i < 8 * n; ++i) t.indices[i] = u16(i);
    for (u32 i = 0; i < 8; ++i) {
        glGenBuffersARB(1, &t.vertexBuffers[i]);
        if (GLenum e = glGetError()) {
            LogMessage(LogError, 0, "glGenBuffersARB() OpenGL API call returned an error 0x%x.", unsigned(e));
            TraceBufferFailure();
        }
        // The cached array state is dropped before the binds and again after them, so that nothing
        // remembered about arrays is carried into or out of this setup.
        gl.InvalidateArrayState();
        if (gl.BindBuffer(GL_ARRAY_BUFFER_ARB, t.vertexBuffers[i], kUnit, 1112)) TraceBufferFailure();
        // A vertex is two floats, hence n x 8 bytes (8192 for n = 1024), and trace i's part begins
        // i x n x 2 floats into the block. The stream hint suits contents that are replaced often;
        // the indices below are uploaded as static.
        glBufferDataARB(GL_ARRAY_BUFFER_ARB, GLsizeiptrARB(n) * 8, t.vertices + size_t(i) * n * 2, GL_STREAM_DRAW_ARB);
        if (GLenum e = glGetError()) {
            LogMessage(LogError, 0, "glBufferDataARB() OpenGL API call returned an error: 0x%x.", unsigned(e));
            TraceBufferFailure();
        }
        if (gl.BindBuffer(GL_ARRAY_BUFFER_ARB, 0, kUnit, 1130)) TraceBufferFailure();
        glGenBuffersARB(1, &t.indexBuffers[i]);
        if (GLenum e = glGetError()) {
            LogMessage(LogError, 0, "glGenBuffersARB() OpenGL API call returned an error 0x%x.", unsigned(e));
            TraceBufferFailure();
        }
        if (gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, t.indexBuffers[i], kUnit, 1147)) TraceBufferFailure();
        glBufferDataARB(GL_ELEMENT_ARRAY_BUFFER_ARB, GLsizeiptrARB(n) * 2, t.indices + size_t(i) * n, GL_STATIC_DRAW_ARB);
        if (GLenum e = glGetError()) {
            LogMessage(LogError, 0, "glBufferDataARB() OpenGL API call returned an error: 0x%x.", unsigned(e));
            TraceBufferFailure();
        }
        if (gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, 0, kUnit, 1164)) TraceBufferFailure();
        gl.InvalidateArrayState();
    }
}

// Works on an empty state too: free accepts null pointers and a length of 0 skips the buffer
// objects. StartRendering relies on this when it calls here before the first allocation.
void ReleaseTraceBuffers(CRenderState& render) {
    CGlState& gl = render.gl;
    STraceBuffers& t = render.traces;
    free(t.samples);
    free(t.vertices);
    free(t.indices);
    gl.InvalidateArrayState();
    if (t.length) {
        // Both targets are unbound through the cache before the buffers are deleted, so that the
        // cache does not go on naming a deleted buffer.
        gl.BindBuffer(GL_ARRAY_BUFFER_ARB, 0, kUnit, 1013);
        gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, 0, kUnit, 1018);
        glDeleteBuffersARB(8, t.vertexBuffers);
        glDeleteBuffersARB(8, t.indexBuffers);
    }
    // Back to null pointers and length 0, so that a second release does not free the same memory
    // again.
    t = STraceBuffers{};
}

// ---- Layout and view ---------------------------------------------------------------------

SViewLayout ComputeViewLayout(f32 w, f32 h, f32 l, f32 statusTextWidth, f32 volumeSizeX, u32 voxelGridX,
                              bool demoLayout) {
    SViewLayout v{};
    v.halfWidth = 0.5f * w;
    // The lower band is a third of the window; in a window less than 900 pixels high it keeps the
    // 300 pixels its text and traces need (at most half the window), and the views above shrink.
    const f32 third = 0.33334f * h;
    // Worked heights: 1080 gives a third of about 360, which stands; 800 gives about 267, raised
    // to 300; 500 gives half the window, 250, as 300 would exceed it.
    v.panelHeight = demoLayout ? third : std::max(third, std::min(kLowerBandHeight, 0.5f * h));
    // Outside the demonstration layout the upper part is exactly what the band leaves: 500 of 800
    // pixels.
    v.upperHeight = demoLayout ? 0.66666f * h : h - v.panelHeight;
    v.slicePanelLeft = 16.0f;
    v.slicePanelTop = v.panelHeight - 20.0f;
    // Puts the square's lower edge 1.5 text lines above the window's bottom. With l = 12 and a
    // band of 360 the top is 340, the side |18 - 340| = 322 and the bottom 18. The absolute value
    // keeps the side from going negative in a very low band.
    v.slicePanelSide = std::fabs(1.5f * l - (v.panelHeight - 20.0f));
    // In a narrow window the slice keeps to a fifth of the width (below its top line) and leaves
    // the rest of the band to the text column and the traces.
    if (!demoLayout) v.slicePanelSide = std::min(v.slicePanelSide, kSliceShareOfWidth * w);
    // Taken from the side after the width limit, so a narrow window raises the lower edge and
    // leaves the top where it is: at 1000 pixels wide and a top of 340 the side is 205 and the
    // bottom 135.
    v.slicePanelBottom = v.slicePanelTop - v.slicePanelSide;
    v.slicePanelRight = v.slicePanelSide + 16.0f;
    // A volume without extent, or a grid without cells in the next line, gives a scale of 0
    // instead of a division by zero.
    v.slicePixelsPerUnit = volumeSizeX > 0.0f ? v.slicePanelSide / volumeSizeX : 0.0f;
    v.slicePixelsPerVoxel = voxelGridX ? v.slicePanelSide / f32(voxelGridX) : 0.0f;
    v.sliceUnitsPerVoxel = v.slicePixelsPerVoxel > 0.0f ? v.slicePixelsPerUnit / v.slicePixelsPerVoxel : 0.0f;
    const f32 p = v.panelHeight;
    // The band's height, less 16 pixels at the bottom and 28 near the top, is split into five
    // equal units: a band of 300 gives u = 51.2.
    const f32 u = (p - 16.0f - 28.0f) / 5.0f;
    v.graphRowUnit = u;
    // The graphs start to the right of the slice and the text column: l = 12, a text width of 250
    // and a side of 322 give 48 + 250 + 322 = 620.
    v.graphLeft = 4.0f * l + statusTextWidth + v.slicePanelSide;
    // Heights count upwards from the window's bottom. For a band of 300 the tops are 300, then
    // 220.8 three times, 118.4 twice and 67.2 twice. The rows two units high end at 118.4, where
    // the next ones begin, and the lowest end at 67.2 - 51.2 = 16, the bottom margin.
    const f32 tops[8] = {p, p - 28 - u, p - 28 - u, p - 28 - u, p - 28 - 3 * u, p - 28 - 3 * u, p - 28 - 4 * u,
                         p - 28 - 4 * u};
    const f32 heights[8] = {u, 2 * u, 2 * u, 2 * u, u, u, u, u};
    for (int i = 0; i < 8; ++i) {
        v.graphRowTop[i] = tops[i];
        v.graphRowHeight[i] = heights[i];
    }
    return v;
}

void ReshapeView(CRenderState& render, const CSimulationView& simulation, i32 width, i32 height) {
    CViewState& view = render.view;
    render.gl.SetViewport(0, 0, width, height);
    SetPerspectiveProjection(f32(width), f32(height));
    view.layout =
        ComputeViewLayout(f32(width), f32(height), f32(view.lineHeight), f32(render.statusTextWidth),
                          simulation.Volume().edge[0],
                          simulation.NeuronVoxelGrid().neuronVoxelCells[0], DemoMode.load() != 0);
    // Must follow the new layout, whose graphLeft it uses: 1920 - 620 = 1300. In a window narrower
    // than graphLeft the result is negative.
    view.graphWidth.store(i32(std::floor(f32(width) - view.layout.graphLeft)));
}

// Reads the simulation's volume, so both callers hold its state lock. StartRendering calls it
// before the first renderers exist, and NotifyRenderersViewChanged passes over the missing ones.
void ResetView(CRenderState& render, const CSimulationView& simulation) {
    CViewState& view = render.view;
    view.pickedCellX = view.pickedCellY = -1;
    selectedNeuron.store(0);
    view.selectedCompartment = 0;
    view.neuronSelected.store(0);
    // The picker starts on the middle plane: 20 for a depth of 41.
    view.pickerSlice = u8(simulation.Volume().size[2] / 2);
    view.graphWidth.store(0);
    // The views of the last network's neurons and activity start again with the new one.
    ResetBoldSignal(render.bold);
    render.closeUp.Forget();
    // The camera is reset before the renderers are told, so that they react to the new view and
    // not to the old one.
    view.ResetCamera(simulation, DemoMode.load() != 0);
    render.NotifyRenderersViewChanged();
}

// With the limit on, a frame of 5 ms sleeps 15 and one of 20 ms or more does not sleep. The
// comparison also keeps the unsigned subtraction from wrapping. With the visualisation off the
// frame's time plays no part.
u32 FramePacingSleepMs(u64 elapsedMs, bool limitTo50Fps, bool visualisationEnabled) {
    if (!visualisationEnabled) return kIdleSleepMs;
    if (limitTo50Fps && elapsedMs < kFramePeriodMs) return u32(kFramePeriodMs - elapsedMs);
    return 0;
}

void TextPass(CRenderState& render, u8 buffer) {
    CGlState& gl = render.gl;
    const i32 w = render.view.width.load(), h = render.view.height.load();
    gl.SetPixelProjection(w, h);
    // Pushed so that the identity loaded for the text does not outlast the pass; the pop at the
    // end restores the caller's matrix.
    glPushMatrix();
    glLoadIdentity();
    gl.SetColour(255, 255, 255, 255);
    // Lighting and culling are held off by these two objects until the function returns, so they
    // must stay named locals that live past the Render call.
    CGLScopedStateDisabler lighting(gl, GL_LIGHTING);
    CGLScopedStateDisabler culling(gl, GL_CULL_FACE);
    glActiveTexture(GL_TEXTURE0);
    render.text->Render(buffer);
    glPopMatrix();
}

// Requests are taken with exchange(0), which reads and clears in one step: one that arrives just
// afterwards stays set for the next frame. As 0 means no request, a width or height of zero is not
// applied.
void ApplyViewChanges(CRenderState& render) {
    CViewState& view = render.view;
    // Size changes.
    if (const u32 w = view.pendingWidth.exchange(0)) {
        view.width.store(i32(w));
        // A width that no window has, so that the trace layout no longer matches and is worked out
        // anew.
        view.traceLayoutWidth = ~0u;
        view.layoutDirty.store(1);
    }
    if (const u32 h = view.pendingHeight.exchange(0)) {
        view.height.store(i32(h));
        view.layoutDirty.store(1);
    }
    // View changes, the box renderer's options and the picker's new plane.
    if (view.viewChanged.exchange(0)) render.NotifyRenderersViewChanged();
    if (view.boxOptionsChanged.exchange(0) && render.mainRenderer)
        render.mainRenderer->SetOption(view.boxDrawOptions, sizeof view.boxDrawOptions);
    // The plane is stored one higher so that 0 can mean no request: 1 asks for plane 0, 8 for
    // plane 7.
    if (const u32 plane = view.boldPlaneReset.exchange(0)) ResetBoldPlaneMax(render.bold, plane - 1);
}

// ---- The thread --------------------------------------------------------------------------

namespace {

struct SRenderContext {
    std::unique_ptr<platform::GlxRenderContext> glx;
};

// Failure to get a context is reported by leaving rc->glx null, which RenderThread tests before it
// touches OpenGL.
void StartContext(SRenderContext* rc, const SRenderThreadStart& start) {
    std::string error;
    rc->glx = platform::GlxRenderContext::Create(start.window, start.fbConfigId, &error);
    if (!rc->glx) {
        LogMessage(LogFatal, 0, "Failed to obtain OpenGL rendering context.");
        return;
    }
    // Has to be set before glewInit, which then looks up entry points even where the driver does
    // not list the extension.
    glewExperimental = GL_TRUE;
    const GLenum glewError = glewInit();
    // A GLEW error is logged and the start goes on; whether the driver offers enough is decided by
    // the capability check at the end.
    if (glewError != GLEW_OK)
        LogMessage(LogNormal, 0, "Unable to initialize OpenGL - GLEW error: %s",
                   reinterpret_cast<const char*>(glewGetErrorString(glewError)));
    if (rc->glx->HasGlxExtension("GLX_ARB_create_context")) rc->glx->Recreate(2, 0);
    glGetError();  // GLEW's probing may leave an error behind
    const GLubyte* version = glGetString(GL_VERSION);
    LogMessage(LogNormal, 0, "OpenGL drawing context initialized: %s", version ? reinterpret_cast<const char*>(version) : "");
    CheckRenderCapabilities(QueryGlCapabilities());
}

// One frame; the caller paces.
void Frame(CVisualisationWindow& window, CRenderState& render, CSimulationView& simulation, SRenderContext* rc) {
    CViewState& view = render.view;
    SHmdLayer& hmd = render.hmd;
    CGlState& gl = render.gl;
    // Held until the scene is drawn, so that a stop cannot release the simulation's data under the
    // renderers.
    simulation.Lock();
    // Size changes, then view changes.
    ApplyViewChanges(render);
    // Renderers follow the simulation.
    const u32 state = simulation.State();
    // A recreation replaces the renderers but skips ResetView, so the camera and the selection
    // survive it. The branch below serves a newly started simulation, which begins with a fresh
    // view.
    if (view.recreateRenderer.exchange(0)) {
        DeleteMainRenderer(render);
        CreateRenderers(render, simulation);
    } else if (!view.renderersReady.load() && StateDrawsScene(state)) {
        CreateRenderers(render, simulation);
        // No step number of a new run equals this value, so its first frame is drawn even at step
        // 0.
        render.lastDrawnStep = ~u64(0);
        ResetView(render, simulation);
        if (rc->glx->HasSwapControl()) rc->glx->SetSwapInterval(simulation.Vsync() ? 1 : 0);
    }
    // The main renderer goes before the brain renderer it may point to.
    if (state == SimulationStopped && view.renderersReady.load()) {
        DeleteMainRenderer(render);
        render.brainRenderer.reset();
    }
    // Layout.
    if (view.layoutDirty.exchange(0)) ReshapeView(render, simulation, view.width.load(), view.height.load());
    // The text of the last frame goes.
    render.text->Clear(0);
    render.text->Clear(1);
    // Cycle stamp A; the headset's frame buffer takes the drawing.
    const u64 a = platform::SerialisedTimeStamp();
    if (hmd.active && hmd.fbo) hmd.fbo->Begin();
    // Draw.
    if (simulation.VisualisationEnabled() && state == SimulationRunning) {
        const u64 step = simulation.Step();
        // A running simulation is drawn once per step: a frame that finds the step unchanged draws
        // no scene and leaves scenesDrawn alone.
        if (step != render.lastDrawnStep) {
            render.lastDrawnStep = step;
            hmd.active ? RenderStereoFrame(render, simulation) : void(DrawScene(render, simulation));
            view.scenesDrawn.fetch_add(1);
        }
    } else if (simulation.VisualisationEnabled() && state == SimulationPaused) {
        // While paused the step stands still, so the scene is drawn in every frame without the
        // comparison; camera moves would not show otherwise.
        hmd.active ? RenderStereoFrame(render, simulation) : void(DrawScene(render, simulation));
        view.scenesDrawn.fetch_add(1);
    } else {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        // The benchmark view takes the place of the idle message.
        if (!ShowBenchmark.load()) DrawIdleMessage(render, simulation);
    }
    // The retina's image over the slice panel (while the lock keeps a stop from releasing
    // the retina).
    if (simulation.VisualisationEnabled() && StateDrawsScene(state)) DrawRetinaPreview(render, simulation);
    simulation.Unlock();
    // Text over the 3-D view, the overlays, cycle stamp B, their text.
    TextPass(render, 0);
    // One of these three is shown, with help before the benchmark view and that before the spike
    // analysis. The EEG display below does not depend on this choice.
    if (ShowHelp.load()) {
        DrawHelpOverlay(render);
    } else if (ShowBenchmark.load()) {
        DrawBenchmarkOverlay(render, simulation);
    } else if (ShowSpikeAnalysis.load()) {
        // The panel reads the measures a stop releases: under the state lock.
        simulation.Lock();
        DrawSpikeAnalysisPanel(render, simulation, DemoMode.load() != 0);
        simulation.Unlock();
    }
    if (ShowVerboseEeg.load()) DrawVerboseEeg(render);
    const u64 b = platform::SerialisedTimeStamp();
    // Text of buffer 1 comes after the overlays so that it lies on top of their panels, and after
    // the second stamp, so its cost is left out of the counted render time.
    TextPass(render, 1);
    // The renderers take over the simulation's state, and the render time is counted:
    // both read what a stop releases (the compute manager, the counter), so they run under the
    // state lock and only while a simulation exists.
    simulation.Lock();
    // Read again because the lock was given up in between: the state taken at the frame's start
    // may be out of date after a stop.
    const u32 now = simulation.State();
    if (StateDrawsScene(now)) {
        if (simulation.VisualisationEnabled()) {
            if (render.mainRenderer) render.mainRenderer->UpdateFromSimulation();
            if (render.brainRenderer) render.brainRenderer->UpdateFromSimulation();
        }
        CPerfCounter* counter = simulation.Find(&SEngineContext::perfCounter);
        // The counter can be null. A difference of 400,000 is left out, one of 600,000 is counted.
        if (counter && simulation.VisualisationEnabled() && b - a > kCountedFrameCycles)
            counter->CountFrame(f64(b - a));
    }
    simulation.Unlock();
    // The headset's two eyes, warped onto the window.
    if (hmd.active && hmd.fbo && hmd.device) {
        // The drawing goes back to the window before the eyes are presented, and the viewport is
        // set to the window's size for them.
        hmd.fbo->End();
        gl.SetViewport(0, 0, view.width.load(), view.height.load());
        SHmdEyeParams eyes[2]{};
        // The device numbers the eyes 1 and 2, the array 0 and 1.
        hmd.device->GetEyeParams(1, &eyes[0]);
        hmd.device->GetEyeParams(2, &eyes[1]);
        hmd.fbo->Present(eyes[0]);
        hmd.fbo->Present(eyes[1]);
    }
    // The capture reads the frame back before the swap (the back buffer is undefined after
    // it), and tells the step gate that the frame is done.
    CGlFrameSource source([&view](u32* w, u32* h) {
        *w = u32(view.width.load());
        *h = u32(view.height.load());
    });
    window.capture.Step(simulation, &source);
    // Swap.
    rc->glx->SwapBuffers();
    view.renderedFrames.fetch_add(1);
}

// Everything that deletes OpenGL objects has to run before rc->glx is reset. The renderers are
// dropped here for the same reason: the destructor of CRenderState runs after the context is gone
// and must find nothing left to delete.
void EndContext(CRenderState& render, SRenderContext* rc) {
    DeleteMainRenderer(render);
    render.brainRenderer.reset();
    if (render.hmd.fbo) {
        render.hmd.fbo->Destroy();
        render.hmd.fbo.reset();
    }
    ReleaseTraceBuffers(render);
    DeleteDisplayListFonts();
    ReleaseGraphDrawing(render.graphs);
    ReleaseAnalysisPanels(render.analysis);
    // The text engine gives up its OpenGL objects before it is destroyed itself.
    render.text->ReleaseGl();
    render.text.reset();
    if (render.infoPanelQuadric) gluDeleteQuadric(render.infoPanelQuadric);
    render.infoPanelQuadric = nullptr;
    if (render.retinaPreviewTexture) glDeleteTextures(1, &render.retinaPreviewTexture);
    render.retinaPreviewTexture = 0;
    glFlush();
    glFinish();
    render.view.shutdownRequested.store(1);
    glDisableClientState(GL_VERTEX_ARRAY);
    rc->glx.reset();
}

}  // namespace

void StartRendering(CRenderState& render, const CSimulationView& simulation, bool multisample) {
    CViewState& view = render.view;
    CGlState& gl = render.gl;
    // The caches are emptied first, so that the calls that follow are not judged against
    // remembered state.
    gl.Reset();
    const i32 w = view.width.load(), h = view.height.load();
    gl.SetViewport(0, 0, w, h);
    SetPerspectiveProjection(f32(w), f32(h));
    InitGlState(gl, render.colours, multisample);
    view.lineHeight = 12;
    render.statusTextWidth = i32(StatusTextWidthOf(kStatusTextSample));
    render.infoPanelQuadric = gluNewQuadric();
    if (render.infoPanelQuadric) gluQuadricDrawStyle(render.infoPanelQuadric, GLU_FILL);
    simulation.Lock();
    ResetView(render, simulation);
    simulation.Unlock();
    ReleaseTraceBuffers(render);
    AllocateTraceBuffers(render, kTraceLength);
    // The text: styles at their built-in sizes (doubled for very wide windows) before any print.
    render.text = std::make_unique<CTextEngine>(gl);
    // Scaling precedes the reading of statusStyleSize, which therefore holds the doubled size. A
    // width of exactly 3072 is not scaled, one of 3073 is.
    if (render.settings.uhd4k || w > 3072) render.text->ScaleStyleSizes(2.0f);
    view.statusStyleSize = render.text->Style(1).size;
    BuildDisplayListFonts();
    if (simulation.RetinalInput()) {
        glGenTextures(1, &render.retinaPreviewTexture);
        glBindTexture(GL_TEXTURE_2D, render.retinaPreviewTexture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
        // The default minifying filter expects mipmaps, and a texture without them would count as
        // incomplete; linear filtering does without.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    // The fraction is cut off: 1001 pixels at a scale of 1.5 give 1501.
    render.renderTargetWidth = i32(f32(w) * render.settings.renderScale);
    render.renderTargetHeight = i32(f32(h) * render.settings.renderScale);
    if (render.hmd.active) {
        render.hmd.fbo = std::make_unique<COculusFboHelper>(gl);
        render.hmd.fbo->Create(render.renderTargetWidth, render.renderTargetHeight, w, h);
    }
}

void RenderThread(CVisualisationWindow& window, SRenderThreadStart start) {
    CSimulationView simulation = start.simulation;
    // The picking generator's initial values from the system's random source.
    u32 words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The array is filled beforehand, so the generator starts from defined values even if this
    // call leaves it untouched.
    platform::CryptoRandom(words, sizeof words);
    window.input.pickRandom.Start(words);
    SRenderContext rc;
    StartContext(&rc, start);
    // Nothing but the empty context holder exists yet, so there is nothing for EndContext to
    // release.
    if (!rc.glx) return;
    CRenderState render(window);
    if (render.hmd.active && render.hmd.device)
        render.hmd.device->SetupStereo(render.view.width.load(), render.view.height.load());
    u64 frameTimer = platform::TickCountMs();
    StartRendering(render, simulation, start.multisample);
    CViewState& view = render.view;
    while (!view.shutdownRequested.load()) {
        // Remembered to notice a frame that made the renderers: the timer then restarts, and their
        // creation time does not count as frame time.
        const bool wasRendering = view.renderersReady.load() != 0;
        Frame(window, render, simulation, &rc);
        if (!wasRendering && view.renderersReady.load()) frameTimer = platform::TickCountMs();
        const u64 now = platform::TickCountMs();
        const u32 sleep = FramePacingSleepMs(now - frameTimer, simulation.Limit50Fps(),
                                              simulation.VisualisationEnabled());
        if (sleep) platform::SleepMs(sleep);
        // Restarted after the sleep, so that the next measurement covers the frame alone: a frame
        // of 8 ms sleeps 12, which makes 20 ms from start to start.
        frameTimer = platform::TickCountMs();
    }
    // Must run before `render` and `rc` leave scope, while the context still exists.
    EndContext(render, &rc);
}
