#include "visualisation/RenderThread.h"

#include "NeuroDraw/boxRender.h"
#include "NeuroDraw/brainDraw.h"
#include "NeuroDraw/lineRender.h"
#include "NeuroDraw/meshRender.h"
#include "SimulationBlock.h"
#include "control/PerfCounter.h"
#include "control/PmuView.h"
#include "compute/EngineWords.h"
#include "runtime/ColorManager.h"
#include "runtime/OutOfMemory.h"
#include "runtime/ProcessSetup.h"
#include "visualisation/AnalysisPanels.h"
#include "visualisation/FrameCapture.h"
#include "visualisation/GlFrameSource.h"
#include "visualisation/GraphDraw.h"
#include "visualisation/Hmd.h"
#include "visualisation/NeuronCloseUp.h"
#include "visualisation/SidePanels.h"
#include "visualisation/WindowInput.h"
#include "visualisation/Overlays.h"
#include "visualisation/TextEngine.h"
#include "visualisation/glUtils.h"
#include "visualisation/VisualisationWindow.h"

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

SRendererFactory RendererFactory = {MakeMainRenderer, MakeBrainRenderer};
u8 MeshViewEnabled = 0;
STraceBuffers TraceBuffers = {};
std::atomic<u64> RenderedFrames{0};
std::atomic<u64> ScenesDrawn{0};
GLUquadric* InfoPanelQuadric = nullptr;

namespace {

// The source unit named in the buffer-object messages of this file.
constexpr const char* kUnit = "opengl";
constexpr u32 kTraceLength = 1024;
constexpr u32 kFramePeriodMs = 20;
constexpr u32 kIdleSleepMs = 250;
constexpr u64 kCountedFrameCycles = 500000;

// The colour manager of the window (the background colour).
ColorManager& WindowColours() {
    static ColorManager manager;
    return manager;
}

// The widest status text, measured in the 16-pixel sans font (the metric-compatible Liberation
// font when it is installed, else DejaVu).
constexpr const char* kStatusTextSample = "Last spike: 8888888888888888.888 ms";
f32 StatusTextWidthOf(const char* text) {
    const f32 liberation = MeasureTextWidth("LiberationSans-Regular.ttf", 16.0f, text);
    return liberation > 0.0f ? liberation : MeasureTextWidth("DejaVuSans.ttf", 16.0f, text);
}

// The built-in colour table's first entry is the window's background.
const u8* BackgroundColourId() { return BuiltinColorTable[0].id; }

const char* const kHeadlessHint = "Brenmoor can run in headless mode (compute only) by adding -noopengl command line switch";

void CheckCapability(bool supported, const char* message) {
    if (supported) return;
    LogMessage(LogWarning, 0, "%s", message);
    LogMessage(LogFatal, 0, "%s", kHeadlessHint);
}

}  // namespace

SGlCapabilities QueryGlCapabilities() {
    return SGlCapabilities{GLEW_ARB_vertex_shader != 0,      GLEW_ARB_vertex_program != 0, GLEW_ARB_fragment_shader != 0,
                           GLEW_ARB_fragment_program != 0,   GLEW_EXT_draw_range_elements != 0,
                           GLEW_ARB_vertex_buffer_object != 0};
}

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

INeuroDraw* MakeMainRenderer(SSimulationBlock* block) {
    if (block->wireframe == 1) return new CNeuroDrawLine();
    if (MeshViewEnabled) return new CNeuroDrawMesh();
    return new CNeuroDrawBox();
}

void DeleteMainRenderer() {
    delete MainRenderer;
    MainRenderer = nullptr;
    RenderersReady.store(0);
}

void CreateRenderers(SSimulationBlock* block) {
    BuildColourTables(block);
    if (!BrainRenderer && RendererFactory.brain) {
        BrainRenderer = RendererFactory.brain(block);
        if (BrainRenderer && !BrainRenderer->Create(block)) exit(-1);
    }
    if (MainRenderer) DeleteMainRenderer();
    if (!pmuView.load()) pmuView.store(new CPmuView(block));
    INeuroDraw* renderer = RendererFactory.main ? RendererFactory.main(block) : nullptr;
    if (!renderer) RendererOutOfMemory();
    MainRenderer = renderer;
    LogMessage(LogNormal, 0, "Creating 3D objects...");
    if (!MainRenderer->Create(block)) exit(-1);
    // Ready before the start is released: whoever waits for the start finds the renderers there.
    RenderersReady.store(1);
    if (processInfo.startEvent) processInfo.startEvent->Set();
}

int InitGlState() {
    if (MsaaFormatFound) glEnable(GL_MULTISAMPLE_ARB);
    glShadeModel(GL_SMOOTH);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_LIGHTING);
    glEnable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    // The direct calls above are mirrored, so that the caches describe the context.
    GlCapabilityCache[GL_TEXTURE_2D] = 1;
    GlCapabilityCache[GL_LIGHTING] = 1;
    GlCapabilityCache[GL_CULL_FACE] = 1;
    GlCapabilityCache[GL_BLEND] = 1;
    SetColour(255, 255, 255, 128);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
    glEnable(GL_COLOR_MATERIAL);
    GlCapabilityCache[GL_COLOR_MATERIAL] = 1;
    WindowColours().LoadDefaults();
    const float* background = WindowColours().GetColor(BackgroundColourId());
    glClearColor(background[0], background[1], background[2], background[3]);
    glClearStencil(0);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    SetDefaultLighting();
    glEnableClientState(GL_VERTEX_ARRAY);
    return 1;
}

// ---- Trace buffers -----------------------------------------------------------------------

void AllocateTraceBuffers(u32 n) {
    STraceBuffers& t = TraceBuffers;
    t.length = n;
    t.samples = static_cast<f32*>(AlignedZeroed(size_t(32) * n));
    t.vertices = static_cast<f32*>(AlignedZeroed(size_t(64) * n));
    t.indices = static_cast<u16*>(AlignedZeroed(size_t(16) * n));
    for (u32 i = 0; i < 8; ++i) {
        t.sampleTrace[i] = t.samples + size_t(i) * n;
        t.ranges[i][0] = -10000000.0f;
        t.ranges[i][1] = 10000000.0f;
    }
    for (u32 i = 0; i < 8 * n; ++i) t.indices[i] = u16(i);
    for (u32 i = 0; i < 8; ++i) {
        glGenBuffersARB(1, &t.vertexBuffers[i]);
        if (GLenum e = glGetError()) {
            LogMessage(LogError, 0, "glGenBuffersARB() OpenGL API call returned an error 0x%x.", unsigned(e));
            TraceBufferFailure();
        }
        InvalidateArrayStateCache();
        if (BindBufferChecked(GL_ARRAY_BUFFER_ARB, t.vertexBuffers[i], kUnit, 1112)) TraceBufferFailure();
        glBufferDataARB(GL_ARRAY_BUFFER_ARB, GLsizeiptrARB(n) * 8, t.vertices + size_t(i) * n * 2, GL_STREAM_DRAW_ARB);
        if (GLenum e = glGetError()) {
            LogMessage(LogError, 0, "glBufferDataARB() OpenGL API call returned an error: 0x%x.", unsigned(e));
            TraceBufferFailure();
        }
        if (BindBufferChecked(GL_ARRAY_BUFFER_ARB, 0, kUnit, 1130)) TraceBufferFailure();
        glGenBuffersARB(1, &t.indexBuffers[i]);
        if (GLenum e = glGetError()) {
            LogMessage(LogError, 0, "glGenBuffersARB() OpenGL API call returned an error 0x%x.", unsigned(e));
            TraceBufferFailure();
        }
        if (BindBufferChecked(GL_ELEMENT_ARRAY_BUFFER_ARB, t.indexBuffers[i], kUnit, 1147)) TraceBufferFailure();
        glBufferDataARB(GL_ELEMENT_ARRAY_BUFFER_ARB, GLsizeiptrARB(n) * 2, t.indices + size_t(i) * n, GL_STATIC_DRAW_ARB);
        if (GLenum e = glGetError()) {
            LogMessage(LogError, 0, "glBufferDataARB() OpenGL API call returned an error: 0x%x.", unsigned(e));
            TraceBufferFailure();
        }
        if (BindBufferChecked(GL_ELEMENT_ARRAY_BUFFER_ARB, 0, kUnit, 1164)) TraceBufferFailure();
        InvalidateArrayStateCache();
    }
}

void ReleaseTraceBuffers() {
    STraceBuffers& t = TraceBuffers;
    free(t.samples);
    free(t.vertices);
    free(t.indices);
    InvalidateArrayStateCache();
    if (t.length) {
        BindBufferChecked(GL_ARRAY_BUFFER_ARB, 0, kUnit, 1013);
        BindBufferChecked(GL_ELEMENT_ARRAY_BUFFER_ARB, 0, kUnit, 1018);
        glDeleteBuffersARB(8, t.vertexBuffers);
        glDeleteBuffersARB(8, t.indexBuffers);
    }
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
    v.panelHeight = demoLayout ? third : std::max(third, std::min(kLowerBandHeight, 0.5f * h));
    v.upperHeight = demoLayout ? 0.66666f * h : h - v.panelHeight;
    v.slicePanelLeft = 16.0f;
    v.slicePanelTop = v.panelHeight - 20.0f;
    v.slicePanelSide = std::fabs(1.5f * l - (v.panelHeight - 20.0f));
    // In a narrow window the slice keeps to a fifth of the width (below its top line) and leaves
    // the rest of the band to the text column and the traces.
    if (!demoLayout) v.slicePanelSide = std::min(v.slicePanelSide, kSliceShareOfWidth * w);
    v.slicePanelBottom = v.slicePanelTop - v.slicePanelSide;
    v.slicePanelRight = v.slicePanelSide + 16.0f;
    v.slicePixelsPerUnit = volumeSizeX > 0.0f ? v.slicePanelSide / volumeSizeX : 0.0f;
    v.slicePixelsPerVoxel = voxelGridX ? v.slicePanelSide / f32(voxelGridX) : 0.0f;
    v.sliceUnitsPerVoxel = v.slicePixelsPerVoxel > 0.0f ? v.slicePixelsPerUnit / v.slicePixelsPerVoxel : 0.0f;
    const f32 p = v.panelHeight;
    const f32 u = (p - 16.0f - 28.0f) / 5.0f;
    v.graphRowUnit = u;
    v.graphLeft = 4.0f * l + statusTextWidth + v.slicePanelSide;
    const f32 tops[8] = {p, p - 28 - u, p - 28 - u, p - 28 - u, p - 28 - 3 * u, p - 28 - 3 * u, p - 28 - 4 * u,
                         p - 28 - 4 * u};
    const f32 heights[8] = {u, 2 * u, 2 * u, 2 * u, u, u, u, u};
    for (int i = 0; i < 8; ++i) {
        v.graphRowTop[i] = tops[i];
        v.graphRowHeight[i] = heights[i];
    }
    return v;
}

void ReshapeView(SSimulationBlock* block, i32 width, i32 height) {
    SetViewport(0, 0, width, height);
    SetPerspectiveProjection(f32(width), f32(height));
    ViewLayout = ComputeViewLayout(f32(width), f32(height), f32(LineHeight), f32(StatusTextWidth), block->volumeEdge[0],
                                   block->neuronVoxelGrid.neuronVoxelCells[0], DemoMode.load() != 0);
    GraphWidth.store(i32(std::floor(f32(width) - ViewLayout.graphLeft)));
}

void ResetView(SSimulationBlock* block) {
    PickedCellX = PickedCellY = -1;
    selectedNeuron.store(0);
    SelectedCompartment = 0;
    NeuronSelected.store(0);
    PickerSlice = u8(block->volumeSize[2] / 2);
    GraphWidth.store(0);
    // The views of the last network's neurons and activity start again with the new one.
    ResetBoldSignal();
    NeuronCloseUp.Forget();
    ResetCamera(block, DemoMode.load() != 0);
}

u32 FramePacingSleepMs(u64 elapsedMs, bool limitTo50Fps, bool visualisationEnabled) {
    if (!visualisationEnabled) return kIdleSleepMs;
    if (limitTo50Fps && elapsedMs < kFramePeriodMs) return u32(kFramePeriodMs - elapsedMs);
    return 0;
}

void TextPass(u8 buffer) {
    const i32 w = WindowWidth.load(), h = WindowHeight.load();
    SetPixelProjection(w, h);
    glPushMatrix();
    glLoadIdentity();
    SetColour(255, 255, 255, 255);
    CGLScopedStateDisabler lighting(GL_LIGHTING);
    CGLScopedStateDisabler culling(GL_CULL_FACE);
    glActiveTexture(GL_TEXTURE0);
    TextEngine->Render(buffer);
    glPopMatrix();
}

// ---- The thread --------------------------------------------------------------------------

namespace {

struct SRenderContext {
    std::unique_ptr<platform::GlxRenderContext> glx;
};

void StartContext(SRenderContext* rc, const SRenderThreadStart& start) {
    std::string error;
    rc->glx = platform::GlxRenderContext::Create(start.window, start.fbConfigId, &error);
    if (!rc->glx) {
        LogMessage(LogFatal, 0, "Failed to obtain OpenGL rendering context.");
        return;
    }
    glewExperimental = GL_TRUE;
    const GLenum glewError = glewInit();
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
void Frame(SSimulationBlock* block, SRenderContext* rc) {
    LockSimulationState(block);
    // 2. Size changes.
    if (const u32 w = PendingWidth.exchange(0)) {
        WindowWidth.store(i32(w));
        TraceLayoutWidth = ~0u;
        LayoutDirty.store(1);
    }
    if (const u32 h = PendingHeight.exchange(0)) {
        WindowHeight.store(i32(h));
        LayoutDirty.store(1);
    }
    // 3. View changes.
    if (ViewChanged.exchange(0)) NotifyRenderersViewChanged();
    // 4. Renderers follow the simulation.
    const u32 state = block->simulationState;
    if (RecreateRenderer.exchange(0)) {
        DeleteMainRenderer();
        CreateRenderers(block);
    } else if (!RenderersReady.load() && StateDrawsScene(state)) {
        CreateRenderers(block);
        LastDrawnStep = ~u64(0);
        ResetView(block);
        if (rc->glx->HasSwapControl()) rc->glx->SetSwapInterval(block->vsync ? 1 : 0);
    }
    if (state == SimulationStopped && RenderersReady.load()) {
        DeleteMainRenderer();
        delete BrainRenderer;
        BrainRenderer = nullptr;
    }
    // 5. Layout.
    if (LayoutDirty.exchange(0)) ReshapeView(block, WindowWidth.load(), WindowHeight.load());
    // 6. The text of the last frame goes.
    TextEngine->Clear(0);
    TextEngine->Clear(1);
    // 7. Cycle stamp A; 8. the headset's frame buffer takes the drawing.
    const u64 a = platform::SerialisedTimeStamp();
    if (HmdActive && OculusFboHelper) OculusFboHelper->Begin();
    // 9. Draw.
    if (block->visualizationEnabled && state == SimulationRunning) {
        const u64 step = StepCounterOf(block);
        if (step != LastDrawnStep) {
            LastDrawnStep = step;
            HmdActive ? RenderStereoFrame(block) : void(DrawScene(block));
            ScenesDrawn.fetch_add(1);
        }
    } else if (block->visualizationEnabled && state == SimulationPaused) {
        HmdActive ? RenderStereoFrame(block) : void(DrawScene(block));
        ScenesDrawn.fetch_add(1);
    } else {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        if (!ShowBenchmark.load()) DrawIdleMessage(block);
    }
    // 11. The retina's image over the slice panel (while the lock keeps a stop from releasing
    // the retina).
    if (block->visualizationEnabled && StateDrawsScene(state)) DrawRetinaPreview(block);
    UnlockSimulationState(block);
    // 12. Text over the 3-D view, 13. the overlays, 14. cycle stamp B, 15. their text.
    TextPass(0);
    if (ShowHelp.load()) {
        DrawHelpOverlay();
    } else if (ShowBenchmark.load()) {
        DrawBenchmarkOverlay(block);
    } else if (ShowSpikeAnalysis.load()) {
        // The panel reads the measures a stop releases: under the state lock.
        LockSimulationState(block);
        DrawSpikeAnalysisPanel(block, DemoMode.load() != 0);
        UnlockSimulationState(block);
    }
    if (ShowVerboseEeg.load()) DrawVerboseEeg();
    const u64 b = platform::SerialisedTimeStamp();
    TextPass(1);
    // 16. The renderers take over the simulation's state, and 19. the render time is counted:
    // both read what a stop releases (the compute manager, the counter), so they run under the
    // state lock and only while a simulation exists.
    LockSimulationState(block);
    const u32 now = block->simulationState;
    if (StateDrawsScene(now)) {
        if (block->visualizationEnabled) {
            if (MainRenderer) MainRenderer->UpdateFromSimulation();
            if (BrainRenderer) BrainRenderer->UpdateFromSimulation();
        }
        if (block->perfCounter && block->visualizationEnabled && b - a > kCountedFrameCycles)
            block->perfCounter->CountFrame(f64(b - a));
    }
    UnlockSimulationState(block);
    // 17. The headset's two eyes, warped onto the window.
    if (HmdActive && OculusFboHelper && OculusDevice) {
        OculusFboHelper->End();
        SetViewport(0, 0, WindowWidth.load(), WindowHeight.load());
        SHmdEyeParams eyes[2]{};
        OculusDevice->GetEyeParams(1, &eyes[0]);
        OculusDevice->GetEyeParams(2, &eyes[1]);
        OculusFboHelper->Present(eyes[0]);
        OculusFboHelper->Present(eyes[1]);
    }
    // 20. The capture reads the frame back before the swap (the back buffer is undefined after
    // it), and tells the step gate that the frame is done.
    CGlFrameSource source([](u32* w, u32* h) {
        *w = u32(WindowWidth.load());
        *h = u32(WindowHeight.load());
    });
    RunCaptureStep(block, CaptureSettings, &source);
    // 18. Swap.
    rc->glx->SwapBuffers();
    RenderedFrames.fetch_add(1);
}

void EndContext(SRenderContext* rc) {
    DeleteMainRenderer();
    delete BrainRenderer;
    BrainRenderer = nullptr;
    if (OculusFboHelper) {
        OculusFboHelper->Destroy();
        delete OculusFboHelper;
        OculusFboHelper = nullptr;
    }
    ReleaseTraceBuffers();
    DeleteDisplayListFonts();
    ReleaseGraphDrawing();
    ReleaseAnalysisPanels();
    TextEngine->ReleaseGl();
    delete TextEngine;
    TextEngine = nullptr;
    if (InfoPanelQuadric) gluDeleteQuadric(InfoPanelQuadric);
    InfoPanelQuadric = nullptr;
    if (RetinaPreviewTexture) glDeleteTextures(1, &RetinaPreviewTexture);
    RetinaPreviewTexture = 0;
    glFlush();
    glFinish();
    ShutdownRequested.store(1);
    glDisableClientState(GL_VERTEX_ARRAY);
    rc->glx.reset();
}

}  // namespace

void RenderThread(SRenderThreadStart start) {
    SSimulationBlock* block = start.block;
    // The picking generator's initial values from the system's random source.
    u32 words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    platform::CryptoRandom(words, sizeof words);
    pickRandom.Start(words);
    SRenderContext rc;
    StartContext(&rc, start);
    if (!rc.glx) return;
    if (HmdActive && OculusDevice) OculusDevice->SetupStereo(WindowWidth.load(), WindowHeight.load());
    ResetGlStateCaches();
    const i32 w = WindowWidth.load(), h = WindowHeight.load();
    SetViewport(0, 0, w, h);
    SetPerspectiveProjection(f32(w), f32(h));
    InitGlState();
    LineHeight = 12;
    StatusTextWidth = i32(StatusTextWidthOf(kStatusTextSample));
    InitGraphIndexList();
    InfoPanelQuadric = gluNewQuadric();
    if (InfoPanelQuadric) gluQuadricDrawStyle(InfoPanelQuadric, GLU_FILL);
    u64 frameTimer = platform::TickCountMs();
    LockSimulationState(block);
    ResetView(block);
    UnlockSimulationState(block);
    ReleaseTraceBuffers();
    AllocateTraceBuffers(kTraceLength);
    // The text: styles at their built-in sizes (doubled for very wide windows) before any print.
    ResetTextStyles();
    TextEngine = new CTextEngine();
    if (Uhd4k || w > 3072) ScaleTextStyleSizes(2.0f);
    BuildDisplayListFonts();
    if (block->RetinalInput) {
        glGenTextures(1, &RetinaPreviewTexture);
        glBindTexture(GL_TEXTURE_2D, RetinaPreviewTexture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    RenderTargetWidth = i32(f32(w) * RenderScale);
    RenderTargetHeight = i32(f32(h) * RenderScale);
    if (HmdActive) {
        OculusFboHelper = new COculusFboHelper();
        OculusFboHelper->Create(RenderTargetWidth, RenderTargetHeight, w, h);
    }

    while (!ShutdownRequested.load()) {
        const bool wasRendering = RenderersReady.load() != 0;
        Frame(block, &rc);
        if (!wasRendering && RenderersReady.load()) frameTimer = platform::TickCountMs();
        const u64 now = platform::TickCountMs();
        const u32 sleep = FramePacingSleepMs(now - frameTimer, block->limit50Fps != 0, block->visualizationEnabled != 0);
        if (sleep) platform::SleepMs(sleep);
        frameTimer = platform::TickCountMs();
    }
    EndContext(&rc);
}
