#pragma once
// The view of one visualisation window: its settings, fixed before it opens, and what its window
// thread (messages, mouse and key commands) and its render thread share while it is open. The
// window makes the view when it is made and hands it to its render thread, its key commands and
// its input; the view ends with the window. Values that one thread writes while another reads
// them without the block's state lock are atomics; the camera and the layout are changed and read
// under the state lock.
//
// The selected neuron and the current injection live with the compute threads' words
// (compute/EngineWords.h: selectedNeuron, currentPulseRequest), recording with the capture gate
// (recordingFlag); the overlays' switches are the front end's view flags (below).
#include "NeuroDraw/NeuroDraw.h"
#include "control/VisController.h"
#include "visualisation/FrameCapture.h"

#include "varnel/VarnelTypes.h"

#include <atomic>
#include <string>
#include <vector>

class CSimulationView;

/// What a window is opened with: the front end's switches (the standalone front end fills them
/// from its view flags), a host's window, the recording's settings.
struct SWindowSettings {
    u32 forcedWidth = 0;       ///< "-width" (0: not forced)
    u32 forcedHeight = 0;      ///< "-height" (0: not forced)
    u8 fullHd = 0;             ///< "-fullhd": the 1920 x 1088 demonstration size (F11 changes the view's copy)
    u8 uhd4k = 0;              ///< "-uhd4k": the 4096 x 2304 demonstration size
    u8 hmdRequested = 0;       ///< "-oculus"
    u8 hmdKeepWindow = 0;      ///< "-ornoresize" with "-oculus"
    u8 fullscreen = 0;         ///< "-fullscreen"
    u32 msaaSamples = 4;       ///< "-msaa" (0..32; default 4, 0 on Intel graphics)
    f32 renderScale = 2.0f;    ///< "-osfac" (1 <= value < 16.01; default 2.0)
    u64 hostWindow = 0;        ///< a host program's window (hosted mode)
    u8 hosted = 0;             ///< the window is a child of hostWindow
    u8 meshView = 0;           ///< the MRI view (no front-end switch turns it on)
    std::string title;         ///< the window's title (UTF-8)
    std::string bannerLine;    ///< product, version and word size, shown while recording
    SCaptureSettings capture;  ///< the recording's settings
};

/// The camera (changed under the block's state lock).
struct SCamera {
    f32 eye[3] = {0, 0, 0};
    f32 centre[3] = {0, 0, 0};
    f32 pitch = 30.0f;
    f32 yaw = 140.0f;
    f32 autoRotateAngle = 0.0f;
    f32 zoom = 0.0f;
    f32 zoomStep = 0.0f;
};

/// Panel layout, recomputed by ReshapeView.
struct SViewLayout {
    f32 halfWidth, upperHeight, panelHeight;
    f32 slicePanelLeft, slicePanelBottom, slicePanelTop, slicePanelSide, slicePanelRight;
    f32 slicePixelsPerUnit, slicePixelsPerVoxel, sliceUnitsPerVoxel;
    f32 graphRowUnit, graphLeft;
    f32 graphRowTop[8];
    f32 graphRowHeight[8];
};

/// Distance from the electrode within which neurons feed it.
inline constexpr f32 kElectrodeRadius = 2.0f;

/// The view of one window.
class CViewState {
public:
    /// The view of a window opened with `settings` (kept by reference: they live as long as the
    /// window): the camera and selection reset, the overlays' own switches at their defaults.
    explicit CViewState(const SWindowSettings& settings);
    CViewState(const CViewState&) = delete;
    CViewState& operator=(const CViewState&) = delete;

    const SWindowSettings& settings;  ///< what the window was opened with

    // ---- Window state ----------------------------------------------------------------------
    std::atomic<i32> width{0};  ///< client size of the GL window
    std::atomic<i32> height{0};
    std::atomic<u8> fullHd{0};              ///< the demonstration layout's full-HD size (settings, then F11)
    f32 cameraDistanceScale = 1.0f;         ///< factor of the reset camera distance
    u8 lcdGlyphs = 1;                       ///< text may use sub-pixel glyphs
    std::atomic<u32> exitMessageLoop{0};    ///< ends the message loop after the current message
    std::atomic<u32> shutdownRequested{0};  ///< the window is going away; the render thread ends

    // ---- Render state ----------------------------------------------------------------------
    std::atomic<u8> renderersReady{0};    ///< the renderers of the current simulation exist
    std::atomic<u8> recreateRenderer{0};  ///< rebuild the main renderer at the next frame
    std::atomic<u8> viewChanged{0};       ///< the camera moved: the renderers hear of it at the next frame
    std::atomic<u32> pendingWidth{0};     ///< client size reported by the window (0: none)
    std::atomic<u32> pendingHeight{0};
    std::atomic<u8> layoutDirty{0};      ///< recompute projection and layout at the next frame
    std::atomic<u64> renderedFrames{0};  ///< frames the render thread completed
    std::atomic<u64> scenesDrawn{0};     ///< frames in which the scene was drawn
    i32 lineHeight = 12;                 ///< the text line height of the layout
    f32 statusStyleSize = 10.0f;         ///< pixel size of the status lines' style (the render thread's text sets it)
    SRendererSettings renderer;          ///< what the window's renderers read

    SCamera camera;
    SViewLayout layout{};
    std::atomic<i32> graphWidth{0};  ///< floor(W - graphLeft); 0 after a view reset
    u32 traceLayoutWidth = ~0u;      ///< graph width the traces were laid out for; ~0 forces a layout

    // ---- Selection (the neuron itself is compute/EngineWords.h's selectedNeuron) -------------
    i32 pickedCellX = -1, pickedCellY = -1;
    u32 selectedCompartment = 0;
    std::atomic<u8> neuronSelected{0};
    std::atomic<u8> selectionChanged{0};
    u8 pickerSlice = 0;

    /// The electrode of the intracortical EEG: where it is, the neurons that feed it, the region.
    f32 electrodePosition[4] = {0, 0, 0, 0};
    std::vector<u32> electrodeNeurons;
    const char* electrodeRegionName = nullptr;
    /// A new pick: the demonstration layout's electrode trace starts again at its next draw.
    std::atomic<u8> restartElectrodeTrace{0};

    // ---- The window's own switches (the overlays' are the front end's view flags) ------------
    std::atomic<u8> showRetinaPreview{0};    ///< key F
    std::atomic<u8> showSynapticWeights{1};  ///< key K
    std::atomic<u8> stimuliEnabled{0};       ///< key L: the regular stimuli of the learning test are being injected
    u8 boxDrawOptions[3] = {1, 1, 1};        ///< the box renderer's options: brain mesh, tracts, neurons
    std::atomic<u8> boxOptionsChanged{0};    ///< keys 7, 8, 9: the main renderer takes the options at the next frame
    std::atomic<u32> boldPlaneReset{0};  ///< 1 + a plane whose BOLD maximum starts again at the next frame (0: none)

    /// The close-up's colour table: 512 RGBA entries.
    u8 closePalette[512][4] = {};

    // ---- Operations ------------------------------------------------------------------------

    /// The camera's reset (keys X and F11, a new simulation's view): angles 30 and 140 degrees,
    /// zoom, eye, centre and rotation cleared, zoom step and distance from the volume, the layout
    /// marked for recomputation, the renderers told.
    void ResetCamera(const CSimulationView& simulation, bool demoMode);
    /// Steps 1 and 2 of the reset (angles, zoom, eye, centre, rotation, zoom step) and steps 3 to 5
    /// (distance, layout, renderers), for the layout switch of F11 between them.
    void ResetCameraAngles(const CSimulationView& simulation);
    void ResetCameraDistance(const CSimulationView& simulation, bool demoMode);
    /// Fills closePalette: entry i = (c, c, 255, 255) with c the byte of i x 0.9 / 512.
    void BuildColourTables();
    /// Rebuilds electrodeNeurons around electrodePosition.
    void RebuildElectrodeNeurons(const CSimulationView& simulation);
};

/// Overlay switches (toggled by the key commands of the window and of the front end's console,
/// read once per frame): the front end's view flags.
inline constexpr CViewFlag ShowHelp{&SViewFlags::HelpOverlay};
inline constexpr CViewFlag ShowBenchmark{&SViewFlags::BenchmarkOverlay};
inline constexpr CViewFlag ShowSpikeAnalysis{&SViewFlags::SpikeAnalysisOverlay};
inline constexpr CViewFlag ShowVerboseEeg{&SViewFlags::VerboseEeg};
inline constexpr CViewFlag AutoRotate{&SViewFlags::CameraAutoRotation};

/// The eye distance of the reset camera of the window layout for a volume of cells x, y, z and
/// the distance scale; the quotient (z y) / (y x) is taken in floating point, so a volume flatter
/// in z than wide in x still gets a finite distance. (The demonstration layout's camera frames
/// the volume in its view: FitCameraDistance.)
f32 CameraResetDistance(u32 cellsX, u32 cellsY, u32 cellsZ, f32 scale, bool demoMode, bool fullHd, bool uhd4k);

/// A viewport of the window (pixels, from the bottom left).
struct SViewportRect {
    i32 x, y, width, height;
};
/// The demonstration layout's main 3-D view in a window of w x h: right of the slice panel (of
/// side `sliceSide`), above the band of the analysis panels and below the status lines (of text
/// size `statusSize`), so that what the camera frames is not covered.
SViewportRect DemoMainViewport(i32 w, i32 h, f32 sliceSide, f32 statusSize);
/// The eye distance at which a sphere of `radius` around the point looked at fills a view of
/// width x height (45 degrees high) but for a small margin.
f32 FitCameraDistance(f32 radius, f32 width, f32 height);
