#pragma once
// The render thread of the visualisation window: it owns the window's OpenGL context, checks
// that the driver offers what the renderers need, and draws every frame: it takes over size and
// view changes, creates the renderers when a simulation starts (which releases the simulation's
// start) and deletes them when it stops, draws the scene, the text and the overlays, swaps, runs
// the capture step, accounts render time and paces itself to 50 frames per second.
//
// What it draws with is its render state (CRenderState): made on the render thread once its
// context exists, handed to every drawing function of the window, ended before the context goes.
// A test with a context of its own makes one the same way.
#include "NeuroDraw/GlHelpers.h"
#include "NeuroDraw/SimulationView.h"
#include "visualisation/AnalysisPanels.h"
#include "visualisation/GraphDraw.h"
#include "visualisation/NeuronCloseUp.h"
#include "visualisation/SidePanels.h"
#include "visualisation/TextEngine.h"
#include "visualisation/ViewState.h"

#include "runtime/ColorManager.h"

#include "varnel/VarnelTypes.h"

#include <atomic>
#include <cstdint>
#include <memory>

struct GLUquadric;
struct SHmdLayer;
class CVisualisationWindow;
class IWindowServices;

/// The recorded-trace buffers (n samples per trace, eight traces) and their buffer objects.
struct STraceBuffers {
    f32* samples;         ///< 8 x n floats, 16-byte aligned
    f32* vertices;        ///< 8 x n x 2 floats
    u16* indices;         ///< 8 x n indices 0, 1, 2, ...
    f32* sampleTrace[8];  ///< trace i's n samples
    f32 ranges[8][2];     ///< running {max, min} of each trace
    u32 vertexBuffers[8];
    u32 indexBuffers[8];
    u32 length;  ///< n
};

/// What the render thread of one window draws with.
class CRenderState {
public:
    /// The render state of `window` (its view, settings, headset layer and services are kept by
    /// reference), whose context's state calls go to `calls`. Nothing of OpenGL is touched yet.
    explicit CRenderState(CVisualisationWindow& window, IGlStateCalls& calls = DirectGlCalls());
    /// Deletes the renderers (the context must still be current when they made anything).
    ~CRenderState();
    CRenderState(const CRenderState&) = delete;
    CRenderState& operator=(const CRenderState&) = delete;

    CViewState& view;                 ///< the window's view
    const SWindowSettings& settings;  ///< the window's settings
    SHmdLayer& hmd;                   ///< the window's headset layer
    IWindowServices& services;        ///< where the renderers come from
    SNetworkSources sources;          ///< where the renderers and panels read the network (the services')

    CGlState gl;                                        ///< the state of the render context
    std::unique_ptr<CTextEngine> text;                  ///< the window's text (null until the text is set up)
    std::unique_ptr<INeuroDraw> brainRenderer;          ///< the brain surfaces of the simulation
    std::unique_ptr<INeuroDraw> mainRenderer;           ///< the box, line or mesh view of the network
    STraceBuffers traces{};                             ///< the selected neuron's eight traces
    u32 traceHead = 0;                                  ///< newest slot of the eight trace rings (0 .. length - 1)
    GLUquadric* infoPanelQuadric = nullptr;             ///< the filled quadric of the neuron panel's soma marker
    u32 retinaPreviewTexture = 0;                       ///< made when the retina is simulated
    i32 renderTargetWidth = 0, renderTargetHeight = 0;  ///< head-mounted display render target
    i32 statusTextWidth = 0;                            ///< width of the widest status text in the 16-pixel font
    u64 lastDrawnStep = ~u64(0);                        ///< step of the last frame drawn while running
    CNeuroDraw closeUp;                                 ///< the selected neuron's close-up
    SBoldSignal bold;                                   ///< the slice panel's BOLD values
    SAnalysisPanelState analysis;                       ///< the analysis and EEG panels' buffers
    SGraphDrawings graphs;                              ///< the benchmark view's graph buffers
    ColorManager colours;  ///< the window's colour table (the background and the hosted panels)

    /// The context the window's renderers are made with (its brain renderer nested in the main one).
    SRendererContext RendererContext();
    /// Calls OnViewChanged of the renderers that exist.
    void NotifyRenderersViewChanged();
};

/// What the window thread hands the render thread: the window and its pixel format.
struct SRenderThreadStart {
    CSimulationView simulation;  ///< what the window runs on
    uint64_t window;     ///< the X window
    int fbConfigId;      ///< its GLX configuration
    bool multisample;    ///< the configuration is multisampled
};

/// The thread entry (the window thread starts it and waits for it).
void RenderThread(CVisualisationWindow& window, SRenderThreadStart start);
/// What the render thread sets up once its context is current: the state caches, the initial
/// OpenGL state, the layout's figures, the view of the block, the trace buffers, the text, the
/// scene's label fonts, the retina's preview texture and the headset's frame buffer.
void StartRendering(CRenderState& render, const CSimulationView& simulation, bool multisample);
/// What the window thread asked for since the last frame, taken at the frame's start (under the
/// block's state lock): the new client size, the renderers told of a moved camera, the box
/// renderer's options, the picker plane's BOLD maximum started again.
void ApplyViewChanges(CRenderState& render);

/// Builds the palette and the renderers of a simulation and releases its start.
void CreateRenderers(CRenderState& render, CSimulationView simulation);
/// Deletes the main renderer (and clears renderersReady).
void DeleteMainRenderer(CRenderState& render);
/// The main renderer the simulation asks for: by its draw style and the settings' mesh view.
std::unique_ptr<INeuroDraw> MakeEngineMainRenderer(const CSimulationView& simulation, const SWindowSettings& settings,
                                                   const SRendererContext& context);

/// What the render thread needs of the driver.
struct SGlCapabilities {
    bool vertexShader, vertexProgram;
    bool fragmentShader, fragmentProgram;
    bool drawRangeElements;
    bool vertexBufferObject;
};
/// The current context's answers (GLEW's extension flags).
SGlCapabilities QueryGlCapabilities();
/// Each missing capability logs its message at level 2, then the headless hint at level 255.
void CheckRenderCapabilities(const SGlCapabilities& capabilities);

/// Initial OpenGL state of the render context whose state is `gl` (multisampling on when its format
/// is), its background from `colours` (loaded with their defaults); 1.
int InitGlState(CGlState& gl, ColorManager& colours, bool multisample);

void AllocateTraceBuffers(CRenderState& render, u32 n);
void ReleaseTraceBuffers(CRenderState& render);

/// The height the lower band keeps in windows less than 900 pixels high (at most half the window).
inline constexpr f32 kLowerBandHeight = 300.0f;
/// The share of a narrow window's width that the slice panel takes at most.
inline constexpr f32 kSliceShareOfWidth = 0.205f;
/// The panel layout for a client size (a pure function of its arguments), in the window layout or
/// the demonstration layout.
SViewLayout ComputeViewLayout(f32 width, f32 height, f32 lineHeight, f32 statusTextWidth, f32 volumeSizeX,
                              u32 voxelGridX, bool demoLayout = false);
/// Viewport, projection and layout for a client size.
void ReshapeView(CRenderState& render, const CSimulationView& simulation, i32 width, i32 height);
/// Selection and camera reset of a new simulation's view.
void ResetView(CRenderState& render, const CSimulationView& simulation);

/// One frame's pacing: how long to sleep after a frame that took `elapsedMs`, with the limit of
/// 50 frames per second on or off, and the visualisation on or off.
u32 FramePacingSleepMs(u64 elapsedMs, bool limitTo50Fps, bool visualisationEnabled);

/// One text buffer drawn over the whole window (the frame's text passes).
void TextPass(CRenderState& render, u8 buffer);

/// The scene of a running or paused simulation (camera, renderers, volume box, status lines).
bool DrawScene(CRenderState& render, const CSimulationView& simulation);
/// The scene's perspective (45 degrees, near 1, far 1,000,000) for a view of width x height.
void SetPerspectiveProjection(f32 width, f32 height);
/// The start of every frame's scene: the auto-rotation's step, the cleared buffers, lighting and
/// back-face culling on.
void BeginSceneFrame(CRenderState& render);
/// One stereo frame of the scene into the bound frame buffer, once per eye.
void RenderStereoFrame(CRenderState& render, const CSimulationView& simulation);
