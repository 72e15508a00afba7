#pragma once
// The view state of the visualisation window: process-wide values that the window thread (its
// messages, mouse and key commands), the front end and the render thread share. Values that one
// thread writes while another reads them without the block's state lock are atomics; the camera
// and the layout are changed and read under the state lock.
//
// The selected neuron and the current injection live with the compute threads' words
// (compute/EngineWords.h: selectedNeuron, currentPulseRequest), recording with the capture gate
// (recordingFlag).
#include "NeuroDraw/NeuroDraw.h"
#include "control/VisController.h"

#include "varnel/VarnelTypes.h"

#include <atomic>
#include <string>

struct SSimulationBlock;
class CTextEngine;

// ---- Front-end settings, set before the window opens --------------------------------------
// (The title is the front end's WindowTitle.)

extern u32 ForcedWidth;            ///< "-width" (0: not forced)
extern u32 ForcedHeight;           ///< "-height" (0: not forced)
extern u8 FullHd;                  ///< "-fullhd": the 1920 x 1088 demonstration size
extern u8 Uhd4k;                   ///< "-uhd4k": the 4096 x 2304 demonstration size
extern u8 HmdRequested;            ///< "-oculus"
extern u8 HmdKeepWindow;           ///< "-ornoresize" with "-oculus"
extern u8 FullscreenRequested;     ///< "-fullscreen"
extern u32 MsaaSamples;            ///< "-msaa" (0..32; default 4, 0 on Intel graphics)
extern f32 RenderScale;            ///< "-osfac" (1 <= value < 16.01; default 2.0)
extern u64 HostWindow;             ///< a host program's window (hosted mode)
extern u8 HostedWindow;            ///< the window is a child of HostWindow
extern std::string BannerLine;     ///< product, version and word size, shown while recording

// HostHandshakeMagic, the handshake's value, is the host interface's (control/VisController.h).

// ---- Window state ------------------------------------------------------------------------

extern std::atomic<i32> WindowWidth;    ///< client size of the GL window
extern std::atomic<i32> WindowHeight;
extern f32 CameraDistanceScale;         ///< factor of the reset camera distance
extern u8 HmdActive;                    ///< a head-mounted display is in use
extern u8 LcdGlyphs;                    ///< text may use sub-pixel glyphs
extern u8 MsaaFormatFound;              ///< a multisampled pixel format was found
extern i32 MsaaPixelFormat;             ///< its configuration id
extern i32 WindowCentre[2];             ///< screen position of the client area's centre
extern std::atomic<u32> ExitMessageLoop;   ///< ends the message loop after the current message
extern std::atomic<u32> ShutdownRequested; ///< the window is going away; the render thread ends

// ---- Render state ------------------------------------------------------------------------

extern std::atomic<u8> RenderersReady;     ///< the renderers of the current simulation exist
extern std::atomic<u8> RecreateRenderer;   ///< rebuild the main renderer at the next frame
extern std::atomic<u8> ViewChanged;        ///< the camera moved
extern std::atomic<u32> PendingWidth;      ///< client size reported by the window (0: none)
extern std::atomic<u32> PendingHeight;
extern std::atomic<u8> LayoutDirty;        ///< recompute projection and layout at the next frame
extern u64 LastDrawnStep;                  ///< step of the last frame drawn while running
extern CTextEngine* TextEngine;            ///< the text engine (render thread)
extern i32 LineHeight;                     ///< 12: the text line height of the layout
extern i32 StatusTextWidth;                ///< width of the widest status text in the 16-pixel font
extern i32 RenderTargetWidth, RenderTargetHeight;  ///< head-mounted display render target
extern u32 RetinaPreviewTexture;           ///< made when the retina is simulated

/// Camera (changed under the block's state lock).
extern f32 CameraEye[3];
extern f32 CameraCentre[3];
extern f32 CameraPitch;
extern f32 CameraYaw;
extern f32 AutoRotateAngle;
extern f32 CameraZoom;
extern f32 CameraZoomStep;

/// Panel layout, recomputed by ReshapeView.
struct SViewLayout {
    f32 halfWidth, upperHeight, panelHeight;
    f32 slicePanelLeft, slicePanelBottom, slicePanelTop, slicePanelSide, slicePanelRight;
    f32 slicePixelsPerUnit, slicePixelsPerVoxel, sliceUnitsPerVoxel;
    f32 graphRowUnit, graphLeft;
    f32 graphRowTop[8];
    f32 graphRowHeight[8];
};
extern SViewLayout ViewLayout;
extern std::atomic<i32> GraphWidth;        ///< floor(W - graphLeft); 0 after a view reset
extern u32 TraceLayoutWidth;               ///< graph width the traces were laid out for; ~0 forces a layout

/// Selection (the neuron itself is compute/EngineWords.h's selectedNeuron).
extern i32 PickedCellX, PickedCellY;
extern u32 SelectedCompartment;
extern std::atomic<u8> NeuronSelected;
extern std::atomic<u8> SelectionChanged;
extern u8 PickerSlice;

/// Overlay switches (toggled by the key commands of the window and of the front end's console,
/// read once per frame): the front end's view flags.
inline constexpr CViewFlag ShowHelp{&SViewFlags::HelpOverlay};
inline constexpr CViewFlag ShowBenchmark{&SViewFlags::BenchmarkOverlay};
inline constexpr CViewFlag ShowSpikeAnalysis{&SViewFlags::SpikeAnalysisOverlay};
inline constexpr CViewFlag ShowVerboseEeg{&SViewFlags::VerboseEeg};
inline constexpr CViewFlag AutoRotate{&SViewFlags::CameraAutoRotation};
extern std::atomic<u8> ShowRetinaPreview;
extern std::atomic<u8> ShowSynapticWeights;
/// The box renderer's options: brain mesh, tracts, neurons.
extern u8 BoxDrawOptions[3];

/// The close-up's colour table: 512 RGBA entries.
extern u8 ClosePalette[512][4];

// ---- Operations shared by the window's units ---------------------------------------------

/// The camera's reset (keys X and F11, a new simulation's view): angles 30 and 140 degrees,
/// zoom, eye, centre and rotation cleared, zoom step and distance from the volume, the layout
/// marked for recomputation, the renderers told.
void ResetCamera(SSimulationBlock* block, bool demoMode);
/// Steps 1 and 2 of the reset (angles, zoom, eye, centre, rotation, zoom step) and steps 3 to 5
/// (distance, layout, renderers), for the layout switch of F11 between them.
void ResetCameraAngles(SSimulationBlock* block);
void ResetCameraDistance(SSimulationBlock* block, bool demoMode);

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

/// Fills ClosePalette: entry i = (c, c, 255, 255) with c the byte of i x 0.9 / 512.
void BuildColourTables(SSimulationBlock* block);

/// Calls OnViewChanged of the renderers that exist.
void NotifyRenderersViewChanged();
