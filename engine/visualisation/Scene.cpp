// One frame of a running or paused simulation: the 3-D views with the camera, the renderers, the
// volume box with its picker plane, and the text over them.
#include "NeuroDraw/boxRender.h"
#include "SimulationBlock.h"
#include "visualisation/RenderThread.h"
#include "visualisation/NeuronPanel.h"
#include "visualisation/Overlays.h"
#include "visualisation/SidePanels.h"
#include "visualisation/TextEngine.h"
#include "visualisation/ViewState.h"
#include "visualisation/glUtils.h"

#include <GL/glu.h>

namespace {

void CameraTransform() {
    glTranslatef(0.0f, 0.0f, CameraZoom);
    glRotatef(CameraPitch, 1.0f, 0.0f, 0.0f);
    glRotatef(AutoRotateAngle + CameraYaw, 0.0f, 1.0f, 0.0f);
}

void DrawVolumeBox(SSimulationBlock* block) {
    const f32 hx = block->volumeEdge[0] + 1.0f, hy = block->volumeEdge[1] + 1.0f;
    SetColour(255, 255, 255, 128);
    DrawVolumeWireFrame(block);
    // The picker plane.
    const f32 z = 2.0f * (f32(PickerSlice) + 1.0f) - block->volumeEdge[2] - 1.0f;
    SetColour(255, 255, 0, 255);
    glBegin(GL_LINE_STRIP);
    glVertex3f(hx, hy, z);
    glVertex3f(-hx, hy, z);
    glVertex3f(-hx, -hy, z);
    glVertex3f(hx, -hy, z);
    glVertex3f(hx, hy, z);
    glEnd();
}

void DrawAxisLabels(SSimulationBlock* block) {
    const f32 x = block->volumeEdge[0], y = block->volumeEdge[1], z = block->volumeEdge[2];
    SetColour(255, 255, 255, 128);
    DrawText3DScaled(6.0f, kLabelListBase, 0.5f, y + 4.5f, 0.5f, "+Y");
    DrawText3DScaled(6.0f, kLabelListBase, 0.5f, -7.5f - y, 0.5f, "-Y");
    DrawText3DScaled(6.0f, kLabelListBase, x + 4.5f, 0.5f, 0.5f, "+X");
    DrawText3DScaled(6.0f, kLabelListBase, -7.5f - x, 0.5f, 0.5f, "-X");
    DrawText3DScaled(6.0f, kLabelListBase, 0.5f, 0.5f, z + 4.5f, "+Z");
    DrawText3DScaled(6.0f, kLabelListBase, 0.5f, 0.5f, -7.5f - z, "-Z");
}

}  // namespace

void BeginSceneFrame() {
    if (AutoRotate.load()) {
        AutoRotateAngle += 0.2f;
        if (AutoRotateAngle >= 360.0f) AutoRotateAngle -= 360.0f;
    }
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    SetCapability(GL_LIGHTING, true);
    SetCapability(GL_CULL_FACE, true);
}

void SetPerspectiveProjection(f32 width, f32 height) {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(45.0, height > 0.0f ? f64(width) / f64(height) : 1.0, 1.0, 1000000.0);
    glMatrixMode(GL_MODELVIEW);
}

bool DrawScene(SSimulationBlock* block) {
    BeginSceneFrame();
    const f32 w = f32(WindowWidth.load()), h = f32(WindowHeight.load());
    const SViewLayout& l = ViewLayout;

    // The main view.
    if (DemoMode) {
        // Right of the slice panel, between the analysis panels and the status lines: what the
        // camera frames stays clear of them.
        const SViewportRect view = DemoMainViewport(i32(w), i32(h), l.slicePanelSide, TextStyleTable[1].size);
        SetViewport(view.x, view.y, view.width, view.height);
        SetPerspectiveProjection(f32(view.width), f32(view.height));
    } else {
        SetViewport(0, i32(h - l.upperHeight), i32(l.halfWidth), i32(l.upperHeight));
        SetPerspectiveProjection(l.halfWidth, l.upperHeight);
    }
    glLoadIdentity();
    gluLookAt(CameraEye[0], CameraEye[1], CameraEye[2], CameraCentre[0], CameraCentre[1], CameraCentre[2], 0.0, 1.0, 0.0);
    glPushMatrix();
    CameraTransform();
    if (AutoRotate.load() && BrainRenderer) BrainRenderer->OnViewChanged();
    if (MainRenderer) MainRenderer->Draw(u32(w), u32(h), 0);
    glPopMatrix();
    if (DemoMode) {
        DrawLowerBand(block, true);
        if (!ShowBenchmark.load()) DrawStatusLines(block);
        return true;
    }

    // The side view: the brain and the volume box.
    SetViewport(i32(w - l.halfWidth), i32(h - l.upperHeight), i32(l.halfWidth), i32(l.upperHeight));
    SetPerspectiveProjection(l.halfWidth, l.upperHeight);
    glPushMatrix();
    CameraTransform();
    if (BrainRenderer) {
        const u32 mode = 2;
        BrainRenderer->SetOption(&mode, sizeof mode);
        BrainRenderer->Draw(u32(w), u32(h), 0);
    }
    DrawSelectedNeuronView(block);
    if (ShowAxes) {
        CGLScopedStateDisabler lighting(GL_LIGHTING);
        DrawVolumeBox(block);
        DrawAxisLabels(block);
    }
    glPopMatrix();
    DrawLowerBand(block, false);
    if (!ShowBenchmark.load()) DrawStatusLines(block);
    return true;
}
