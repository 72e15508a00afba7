#include "visualisation/ViewState.h"

#include "SimulationBlock.h"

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

void ResetCameraDistance(SSimulationBlock* block, bool demoMode) {
    CameraEye[2] = CameraResetDistance(block->volumeSize[0], block->volumeSize[1], block->volumeSize[2],
                                       CameraDistanceScale, demoMode, FullHd, Uhd4k);
    if (demoMode && (FullHd || Uhd4k)) {
        CameraEye[1] = CameraCentre[1] = -0.05f * block->volumeEdge[0];
        CameraEye[0] = CameraCentre[0] = 0.2f * block->volumeEdge[0];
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
