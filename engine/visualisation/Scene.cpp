// One frame of a running or paused simulation: the 3-D views with the camera, the renderers, the
// volume box with its picker plane, and the text over them.
#include "NeuroDraw/boxRender.h"
#include "NeuroDraw/SimulationView.h"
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

// GL applies these to a vertex from the last call to the first: the scene turns about y, tilts
// about x, then moves along the view axis by zoom. The automatic angle is only added here, so yaw
// itself stays untouched. The calls multiply onto the current model view, so the caller has to
// push the matrix first.
void CameraTransform(const SCamera& camera) {
    glTranslatef(0.0f, 0.0f, camera.zoom);
    glRotatef(camera.pitch, 1.0f, 0.0f, 0.0f);
    glRotatef(camera.autoRotateAngle + camera.yaw, 0.0f, 1.0f, 0.0f);
}

// The picker plane's outline reaches one unit beyond the volume's edge in x and y and moves two
// units per slice: with edge[2] = 10, slice 0 lies at z = -9 and slice 1 at z = -7.
void DrawVolumeBox(CRenderState& render, const CSimulationView& simulation) {
    CGlState& gl = render.gl;
    const f32* edge = simulation.Volume().edge;
    const f32 hx = edge[0] + 1.0f, hy = edge[1] + 1.0f;
    gl.SetColour(255, 255, 255, 128);
    DrawVolumeWireFrame(simulation);
    // The picker plane.
    const f32 z = 2.0f * (f32(render.view.pickerSlice) + 1.0f) - edge[2] - 1.0f;
    gl.SetColour(255, 255, 0, 255);
    glBegin(GL_LINE_STRIP);
    glVertex3f(hx, hy, z);
    glVertex3f(-hx, hy, z);
    glVertex3f(-hx, -hy, z);
    glVertex3f(hx, -hy, z);
    glVertex3f(hx, hy, z);
    glEnd();
}

// Labels on the negative side are anchored three units further out than those on the positive
// side: with an edge of 10, "+X" is at 14.5 and "-X" at -17.5.
void DrawAxisLabels(CRenderState& render, const CSimulationView& simulation) {
    CGlState& gl = render.gl;
    const SCamera& c = render.view.camera;
    const f32* edge = simulation.Volume().edge;
    const f32 x = edge[0], y = edge[1], z = edge[2];
    gl.SetColour(255, 255, 255, 128);
    DrawText3DScaled(gl, c, 6.0f, kLabelListBase, 0.5f, y + 4.5f, 0.5f, "+Y");
    DrawText3DScaled(gl, c, 6.0f, kLabelListBase, 0.5f, -7.5f - y, 0.5f, "-Y");
    DrawText3DScaled(gl, c, 6.0f, kLabelListBase, x + 4.5f, 0.5f, 0.5f, "+X");
    DrawText3DScaled(gl, c, 6.0f, kLabelListBase, -7.5f - x, 0.5f, 0.5f, "-X");
    DrawText3DScaled(gl, c, 6.0f, kLabelListBase, 0.5f, 0.5f, z + 4.5f, "+Z");
    DrawText3DScaled(gl, c, 6.0f, kLabelListBase, 0.5f, 0.5f, -7.5f - z, "-Z");
}

}  // namespace

// Call this once per frame and before the views: the clear is not limited to a viewport, and the
// automatic angle advances by a fixed 0.2 degrees per call, so a full turn takes 1800 frames
// however long they last.
void BeginSceneFrame(CRenderState& render) {
    CGlState& gl = render.gl;
    SCamera& camera = render.view.camera;
    if (AutoRotate.load()) {
        camera.autoRotateAngle += 0.2f;
        // 359.9 becomes 360.1 and wraps to 0.1, so the angle stays small and keeps its float
        // precision over a long run.
        if (camera.autoRotateAngle >= 360.0f) camera.autoRotateAngle -= 360.0f;
    }
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    gl.SetCapability(GL_LIGHTING, true);
    gl.SetCapability(GL_CULL_FACE, true);
}

void SetPerspectiveProjection(f32 width, f32 height) {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // A window of height 0 would divide by zero, so the aspect ratio falls back to 1.
    gluPerspective(45.0, height > 0.0f ? f64(width) / f64(height) : 1.0, 1.0, 1000000.0);
    glMatrixMode(GL_MODELVIEW);
}

bool DrawScene(CRenderState& render, const CSimulationView& simulation) {
    CGlState& gl = render.gl;
    CViewState& view = render.view;
    const SCamera& camera = view.camera;
    BeginSceneFrame(render);
    const f32 w = f32(view.width.load()), h = f32(view.height.load());
    const SViewLayout& l = view.layout;

    // The main view.
    if (DemoMode) {
        // Right of the slice panel, between the analysis panels and the status lines: what the
        // camera frames stays clear of them.
        const f32 statusSize = render.text ? render.text->Style(1).size : BuiltinTextStyle(1).size;
        const SViewportRect main = DemoMainViewport(i32(w), i32(h), l.slicePanelSide, statusSize);
        gl.SetViewport(main.x, main.y, main.width, main.height);
        SetPerspectiveProjection(f32(main.width), f32(main.height));
    } else {
        // GL counts viewport rows from the bottom: with h = 1000 and upperHeight = 700 the view
        // starts at row 300.
        gl.SetViewport(0, i32(h - l.upperHeight), i32(l.halfWidth), i32(l.upperHeight));
        SetPerspectiveProjection(l.halfWidth, l.upperHeight);
    }
    glLoadIdentity();
    gluLookAt(camera.eye[0], camera.eye[1], camera.eye[2], camera.centre[0], camera.centre[1], camera.centre[2], 0.0,
              1.0, 0.0);
    // Only the look-at matrix stays below this push. The side view pushes from it again and so
    // shares the same camera.
    glPushMatrix();
    CameraTransform(camera);
    if (AutoRotate.load() && render.brainRenderer) render.brainRenderer->OnViewChanged();
    if (render.mainRenderer) render.mainRenderer->Draw(u32(w), u32(h), 0);
    glPopMatrix();
    if (DemoMode) {
        DrawLowerBand(render, simulation, true);
        if (!ShowBenchmark.load()) DrawStatusLines(render, simulation);
        return true;
    }

    // The side view: the brain and the volume box.
    gl.SetViewport(i32(w - l.halfWidth), i32(h - l.upperHeight), i32(l.halfWidth), i32(l.upperHeight));
    SetPerspectiveProjection(l.halfWidth, l.upperHeight);
    glPushMatrix();
    CameraTransform(camera);
    if (render.brainRenderer) {
        const u32 mode = 2;
        render.brainRenderer->SetOption(&mode, sizeof mode);
        render.brainRenderer->Draw(u32(w), u32(h), 0);
    }
    DrawSelectedNeuronView(render, simulation);
    if (view.renderer.showAxes.load(std::memory_order_relaxed)) {
        // With lighting on, GL would not use the plain colours set for the box and the labels.
        CGLScopedStateDisabler lighting(gl, GL_LIGHTING);
        DrawVolumeBox(render, simulation);
        DrawAxisLabels(render, simulation);
    }
    glPopMatrix();
    // The band loads its own projection and an identity model view, so it comes after the 3-D
    // views have popped their matrix.
    DrawLowerBand(render, simulation, false);
    if (!ShowBenchmark.load()) DrawStatusLines(render, simulation);
    return true;
}
