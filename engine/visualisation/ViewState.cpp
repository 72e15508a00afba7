#include "visualisation/ViewState.h"

#include "SimulationBlock.h"

#include "visualisation/TextEngine.h"

#include <algorithm>
#include <cmath>

u32 ForcedWidth = 0;
u32 ForcedHeight = 0;
u8 FullHd = 0;
u8 Uhd4k = 0;
u8 HmdRequested = 0;
u8 HmdKeepWindow = 0;
u8 FullscreenRequested = 0;
u32 MsaaSamples = 4;
f32 RenderScale = 2.0f;
u64 HostWindow = 0;
u8 HostedWindow = 0;
std::string BannerLine;

std::atomic<i32> WindowWidth{0};
std::atomic<i32> WindowHeight{0};
f32 CameraDistanceScale = 1.0f;
u8 HmdActive = 0;
u8 LcdGlyphs = 1;
u8 MsaaFormatFound = 0;
i32 MsaaPixelFormat = 0;
i32 WindowCentre[2] = {0, 0};
std::atomic<u32> ExitMessageLoop{0};
std::atomic<u32> ShutdownRequested{0};

std::atomic<u8> RenderersReady{0};
std::atomic<u8> RecreateRenderer{0};
std::atomic<u8> ViewChanged{0};
std::atomic<u32> PendingWidth{0};
std::atomic<u32> PendingHeight{0};
std::atomic<u8> LayoutDirty{0};
u64 LastDrawnStep = ~u64(0);
CTextEngine* TextEngine = nullptr;
i32 LineHeight = 12;
i32 StatusTextWidth = 0;
i32 RenderTargetWidth = 0, RenderTargetHeight = 0;
u32 RetinaPreviewTexture = 0;

f32 CameraEye[3] = {0, 0, 0};
f32 CameraCentre[3] = {0, 0, 0};
f32 CameraPitch = 30.0f;
f32 CameraYaw = 140.0f;
f32 AutoRotateAngle = 0.0f;
f32 CameraZoom = 0.0f;
f32 CameraZoomStep = 0.0f;

SViewLayout ViewLayout = {};
std::atomic<i32> GraphWidth{0};
u32 TraceLayoutWidth = ~0u;

i32 PickedCellX = -1, PickedCellY = -1;
u32 SelectedCompartment = 0;
std::atomic<u8> NeuronSelected{0};
std::atomic<u8> SelectionChanged{0};
u8 PickerSlice = 0;

std::atomic<u8> ShowRetinaPreview{0};
std::atomic<u8> ShowSynapticWeights{1};
u8 BoxDrawOptions[3] = {1, 1, 1};

u8 ClosePalette[512][4];

void NotifyRenderersViewChanged() {
    if (MainRenderer) MainRenderer->OnViewChanged();
    if (BrainRenderer) BrainRenderer->OnViewChanged();
}

f32 CameraResetDistance(u32 cellsX, u32 cellsY, u32 cellsZ, f32 scale, bool demoMode, bool fullHd, bool uhd4k) {
    const f64 yx = f64(cellsY) * f64(cellsX);
    const f64 q = yx > 0.0 ? f64(cellsZ) * f64(cellsY) / yx : 1.0;
    const f64 root = q > 0.0 ? std::sqrt(q) : 1.0;
    const f64 z = f64(cellsZ);
    if (demoMode) {
        if (fullHd || uhd4k) return f32(f64(scale) * z * (uhd4k ? 3.0 : 2.25) / root);
        return f32(z * 3.5 * f64(scale) / root);
    }
    return f32(f64(scale) * z * (cellsZ == cellsY ? 3.5 : 4.0) / root);
}

void ResetCameraAngles(SSimulationBlock* block) {
    CameraPitch = 30.0f;
    CameraYaw = 140.0f;
    CameraZoom = 0.0f;
    AutoRotateAngle = 0.0f;
    for (int i = 0; i < 3; ++i) CameraEye[i] = CameraCentre[i] = 0.0f;
    CameraZoomStep = f32(f64(block->volumeSize[2]) * 5.0 / 160.0);
}

SViewportRect DemoMainViewport(i32 w, i32 h, f32 sliceSide, f32 statusSize) {
    // The analysis panels stand 16 pixels above the bottom and are 0.133 h high; the status
    // lines take three lines at the top.
    const i32 x = i32(sliceSide);
    const i32 y = std::min(h - 1, i32(std::ceil(0.133f * f32(h) + 16.0f + 4.0f)));
    const i32 top = std::max(y + 1, i32(f32(h) - 3.0f * (statusSize + 1.0f) - 6.0f));
    return SViewportRect{x, y, std::max(1, w - x), top - y};
}

f32 FitCameraDistance(f32 radius, f32 width, f32 height) {
    constexpr f32 kMargin = 1.05f;
    const f32 tanHalfHeight = std::tan(22.5f * 3.14159265f / 180.0f);
    const f32 aspect = height > 0.0f ? width / height : 1.0f;
    // The narrower of the two directions frames the sphere.
    const f32 tanHalf = tanHalfHeight * std::min(1.0f, aspect);
    return kMargin * radius / std::sin(std::atan(tanHalf));
}

namespace {

// The window's size once the layout switch has resized it (a forced size, or a demonstration
// preset's), else its size now.
void LayoutWindowSize(bool demoMode, f32* w, f32* h) {
    *w = f32(WindowWidth.load());
    *h = f32(WindowHeight.load());
    if (ForcedWidth && ForcedHeight) {
        *w = f32(ForcedWidth);
        *h = f32(ForcedHeight);
    } else if (demoMode && (Uhd4k || FullHd)) {
        *w = Uhd4k ? 4096.0f : 1920.0f;
        *h = Uhd4k ? 2304.0f : 1088.0f;
    }
}

}  // namespace

void ResetCameraDistance(SSimulationBlock* block, bool demoMode) {
    if (demoMode) {
        // The whole volume (the brain it holds) framed in the demonstration layout's view.
        f32 w = 0, h = 0;
        LayoutWindowSize(demoMode, &w, &h);
        if (w <= 0.0f || h <= 0.0f) w = 1920.0f, h = 1088.0f;
        const f32 side = std::fabs(1.5f * f32(LineHeight) - (0.33334f * h - 20.0f));
        const SViewportRect view = DemoMainViewport(i32(w), i32(h), side, TextStyleTable[1].size);
        const f32 radius = std::max({block->volumeEdge[0], block->volumeEdge[1], block->volumeEdge[2], 1.0f});
        CameraEye[2] = CameraDistanceScale * FitCameraDistance(radius, f32(view.width), f32(view.height));
    } else {
        CameraEye[2] = CameraResetDistance(block->volumeSize[0], block->volumeSize[1], block->volumeSize[2],
                                           CameraDistanceScale, demoMode, FullHd, Uhd4k);
    }
    TraceLayoutWidth = ~0u;
    LayoutDirty.store(1);
    NotifyRenderersViewChanged();
}

void ResetCamera(SSimulationBlock* block, bool demoMode) {
    ResetCameraAngles(block);
    ResetCameraDistance(block, demoMode);
}

void BuildColourTables(SSimulationBlock*) {
    for (u32 i = 0; i < 512; ++i) {
        const f32 u = f32(i) * 0.0017578125f;
        const u8 c = ColourByte(u);
        ClosePalette[i][0] = c;
        ClosePalette[i][1] = c;
        ClosePalette[i][2] = 255;
        ClosePalette[i][3] = 255;
    }
}
