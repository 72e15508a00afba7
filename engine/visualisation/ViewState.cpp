/*
 * Sets the camera's start angles and its distance from the volume, and fills the view's colour
 * palette and its list of neurons near the electrode. A reset first zeroes the eye position, then
 * works out the distance from the volume and, in demonstration mode, from the viewport left
 * between the panels. It ends by raising the layout and view flags.
 */
#include "visualisation/ViewState.h"

#include "NeuroDraw/SimulationView.h"
#include "SimulationBlock.h"

#include "visualisation/KeyCommands.h"

#include <algorithm>
#include <cmath>

CViewState::CViewState(const SWindowSettings& windowSettings) : settings(windowSettings) {
    // Later resets read this copy, not the settings field, whereas uhd4k is read from the settings
    // each time.
    fullHd.store(windowSettings.fullHd);
    BuildColourTables();
}

f32 CameraResetDistance(u32 cellsX, u32 cellsY, u32 cellsZ, f32 scale, bool demoMode, bool fullHd, bool uhd4k) {
    const f64 yx = f64(cellsY) * f64(cellsX);
    // The rows cancel, so q is cellsZ / cellsX and the distance grows with sqrt(cellsX * cellsZ).
    // With 40 x 160 x 160 cells q is 4, root 2, and the last return gives 160 * 3.5 / 2 = 280
    // times the scale. Zero cells fall back to 1, which avoids a division by zero.
    const f64 q = yx > 0.0 ? f64(cellsZ) * f64(cellsY) / yx : 1.0;
    const f64 root = q > 0.0 ? std::sqrt(q) : 1.0;
    const f64 z = f64(cellsZ);
    if (demoMode) {
        if (fullHd || uhd4k) return f32(f64(scale) * z * (uhd4k ? 3.0 : 2.25) / root);
        return f32(z * 3.5 * f64(scale) / root);
    }
    return f32(f64(scale) * z * (cellsZ == cellsY ? 3.5 : 4.0) / root);
}

void CViewState::ResetCameraAngles(const CSimulationView& simulation) {
    SCamera& c = camera;
    c.pitch = 30.0f;
    c.yaw = 140.0f;
    c.zoom = 0.0f;
    c.autoRotateAngle = 0.0f;
    for (int i = 0; i < 3; ++i) c.eye[i] = c.centre[i] = 0.0f;
    c.zoomStep = f32(f64(simulation.Volume().size[2]) * 5.0 / 160.0);
}

SViewportRect DemoMainViewport(i32 w, i32 h, f32 sliceSide, f32 statusSize) {
    // The analysis panels stand 16 pixels above the bottom and are 0.133 h high; the status
    // lines take three lines at the top.
    const i32 x = i32(sliceSide);
    // For h = 1088 this is ceil(164.7) = 165. The clamps here and on the top edge keep the height
    // at least 1 in a tiny window.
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
    // Sine, not tangent: the view's edge rays touch the sphere in front of its centre. A square
    // view gives about 2.74 times the radius.
    return kMargin * radius / std::sin(std::atan(tanHalf));
}

void CViewState::ResetCameraDistance(const CSimulationView& simulation, bool demoMode) {
    const bool uhd4k = settings.uhd4k != 0, fullHdNow = fullHd.load() != 0;
    if (demoMode) {
        // The whole volume (the brain it holds) framed in the demonstration layout's view, at the
        // window's size once the layout switch has resized it (a forced size, or a demonstration
        // preset's), else at its size now.
        f32 w = f32(width.load()), h = f32(height.load());
        // A forced size counts only when both sides are non-zero.
        if (settings.forcedWidth && settings.forcedHeight) {
            w = f32(settings.forcedWidth);
            h = f32(settings.forcedHeight);
        } else if (uhd4k || fullHdNow) {
            w = uhd4k ? 4096.0f : 1920.0f;
            h = uhd4k ? 2304.0f : 1088.0f;
        }
        if (w <= 0.0f || h <= 0.0f) w = 1920.0f, h = 1088.0f;
        const f32 side = std::fabs(1.5f * f32(lineHeight) - (0.33334f * h - 20.0f));
        const SViewportRect view = DemoMainViewport(i32(w), i32(h), side, statusStyleSize);
        const f32* edge = simulation.Volume().edge;
        // The floor of 1 keeps the distance above zero for an empty volume.
        const f32 radius = std::max({edge[0], edge[1], edge[2], 1.0f});
        camera.eye[2] = cameraDistanceScale * FitCameraDistance(radius, f32(view.width), f32(view.height));
    } else {
        const u32* cells = simulation.Volume().size;
        camera.eye[2] = CameraResetDistance(cells[0], cells[1], cells[2],
                                            cameraDistanceScale, demoMode, fullHdNow, uhd4k);
    }
    traceLayoutWidth = ~0u;
    layoutDirty.store(1);
    viewChanged.store(1);
}

void CViewState::ResetCamera(const CSimulationView& simulation, bool demoMode) {
    // Must come first, since it zeroes eye[2], which the distance step then sets.
    ResetCameraAngles(simulation);
    ResetCameraDistance(simulation, demoMode);
}

void CViewState::BuildColourTables() {
    for (u32 i = 0; i < 512; ++i) {
        // The step is 0.9 / 512, so u ends just below 0.9.
        const f32 u = f32(i) * 0.0017578125f;
        const u8 c = ColourByte(u);
        closePalette[i][0] = c;
        closePalette[i][1] = c;
        closePalette[i][2] = 255;
        closePalette[i][3] = 255;
    }
}

void CViewState::RebuildElectrodeNeurons(const CSimulationView& simulation) {
    electrodeNeurons.clear();
    // Both passes need the same position and radius, because this count sizes the array that the
    // second one fills.
    const u32 count = CountElectrodeNeurons(simulation, electrodePosition, kElectrodeRadius);
    if (!count) return;
    electrodeNeurons.assign(count, 0);
    CollectElectrodeNeurons(simulation, electrodePosition, kElectrodeRadius, electrodeNeurons.data(), 1);
}
