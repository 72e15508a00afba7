#pragma once
// The render thread of the visualisation window: it owns the window's OpenGL context, checks
// that the driver offers what the renderers need, and draws every frame: it takes over size and
// view changes, creates the renderers when a simulation starts (which releases the simulation's
// start) and deletes them when it stops, draws the scene, the text and the overlays, swaps, runs
// the capture step, accounts render time and paces itself to 50 frames per second.
#include "visualisation/ViewState.h"

#include "varnel/VarnelTypes.h"

#include <atomic>
#include <cstdint>

struct SSimulationBlock;
struct GLUquadric;

/// What the window thread hands the render thread: the window and its pixel format.
struct SRenderThreadStart {
    SSimulationBlock* block;
    uint64_t window;     ///< the X window
    int fbConfigId;      ///< its GLX configuration
};

/// The thread entry (the window thread starts it and waits for it).
void RenderThread(SRenderThreadStart start);

/// Builds the palette and the renderers of a simulation and releases its start.
void CreateRenderers(SSimulationBlock* block);
/// Deletes the main renderer (and clears RenderersReady).
void DeleteMainRenderer();

/// Makes the renderers; tests replace them. Null brain factory: no brain renderer.
struct SRendererFactory {
    INeuroDraw* (*main)(SSimulationBlock* block);   ///< by the block's wireframe flag and MeshViewEnabled
    INeuroDraw* (*brain)(SSimulationBlock* block);
};
extern SRendererFactory RendererFactory;
/// The main renderer the block asks for (the box renderer until the others exist).
INeuroDraw* MakeMainRenderer(SSimulationBlock* block);
/// The MRI view's switch (no front-end switch turns it on).
extern u8 MeshViewEnabled;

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

/// Initial OpenGL state of the render context; 1.
int InitGlState();

/// The recorded-trace buffers (n samples per trace, eight traces) and their buffer objects.
struct STraceBuffers {
    f32* samples;          ///< 8 x n floats, 16-byte aligned
    f32* vertices;         ///< 8 x n x 2 floats
    u16* indices;          ///< 8 x n indices 0, 1, 2, ...
    f32* sampleTrace[8];   ///< trace i's n samples
    f32 ranges[8][2];      ///< running {max, min} of each trace
    u32 vertexBuffers[8];
    u32 indexBuffers[8];
    u32 length;            ///< n
};
extern STraceBuffers TraceBuffers;
void AllocateTraceBuffers(u32 n);
void ReleaseTraceBuffers();

/// The height the lower band keeps in windows less than 900 pixels high (at most half the window).
inline constexpr f32 kLowerBandHeight = 300.0f;
/// The share of a narrow window's width that the slice panel takes at most.
inline constexpr f32 kSliceShareOfWidth = 0.205f;
/// The panel layout for a client size (a pure function of its arguments), in the window layout or
/// the demonstration layout.
SViewLayout ComputeViewLayout(f32 width, f32 height, f32 lineHeight, f32 statusTextWidth, f32 volumeSizeX,
                              u32 voxelGridX, bool demoLayout = false);
/// Viewport, projection and layout for a client size.
void ReshapeView(SSimulationBlock* block, i32 width, i32 height);
/// Selection and camera reset of a new simulation's view.
void ResetView(SSimulationBlock* block);

/// The filled quadric of the neuron panel's soma marker (render thread).
extern GLUquadric* InfoPanelQuadric;

/// Frames completed by the render thread since the process started (tests and the front end).
extern std::atomic<u64> RenderedFrames;
/// Frames in which the scene was drawn.
extern std::atomic<u64> ScenesDrawn;

/// One frame's pacing: how long to sleep after a frame that took `elapsedMs`, with the limit of
/// 50 frames per second on or off, and the visualisation on or off.
u32 FramePacingSleepMs(u64 elapsedMs, bool limitTo50Fps, bool visualisationEnabled);

/// One text buffer drawn over the whole window (the frame's text passes).
void TextPass(u8 buffer);

/// The scene of a running or paused simulation (camera, renderers, volume box, status lines).
bool DrawScene(SSimulationBlock* block);
/// The scene's perspective (45 degrees, near 1, far 1,000,000) for a view of width x height.
void SetPerspectiveProjection(f32 width, f32 height);
/// The start of every frame's scene: the auto-rotation's step, the cleared buffers, lighting and
/// back-face culling on.
void BeginSceneFrame();
