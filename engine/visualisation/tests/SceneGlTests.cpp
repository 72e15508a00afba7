// The whole scene and the head-mounted display path in a real context: the scene of a paused
// network drawn without an OpenGL error, and a fake headset whose two eyes are drawn into the
// off-screen frame buffer and warped onto the window.
#include "GlTestSupport.h"
#include "MiniNet.h"

#include "NeuroDraw/boxRender.h"
#include "SimulationBlock.h"
#include "runtime/ProcessSetup.h"
#include "visualisation/Hmd.h"
#include "visualisation/RenderThread.h"
#include "visualisation/TextEngine.h"
#include "visualisation/ViewState.h"
#include "visualisation/glUtils.h"

#include <GL/glu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The width is even so that the headset test can give each eye exactly half of the window, 320
// pixels.
constexpr int kW = 640, kH = 400;

// A renderer that fills the view with one colour: a large quad at the origin, facing the viewer.
class CWallRenderer : public INeuroDraw {
public:
    explicit CWallRenderer(CGlState& state) : gl(state) {}
    bool Create(const CSimulationView&) override { return true; }
    bool Release() override { return true; }
    void SetOption(const void*, u32) override {}
    bool Draw(u32, u32, u32) override {
        ++draws;
        // Without lighting or culling the quad keeps its exact colour and shows whichever way it
        // faces, which the pixel comparison in the headset test relies on. Both states come back
        // when the scope ends.
        CGLScopedStateDisabler lighting(gl, GL_LIGHTING);
        CGLScopedStateDisabler culling(gl, GL_CULL_FACE);
        gl.SetColour(40, 200, 90, 255);
        glBegin(GL_QUADS);
        glVertex3f(-500, -500, 0);
        glVertex3f(500, -500, 0);
        glVertex3f(500, 500, 0);
        glVertex3f(-500, 500, 0);
        glEnd();
        return true;
    }
    void OnViewChanged() override {}
    void UpdateFromSimulation() override {}
    CGlState& gl;
    // Lets a test see how many times the scene was drawn in one frame.
    int draws = 0;
};

class SceneGlTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A skip here keeps the test body from running, but gtest still calls TearDown, which must
        // therefore cope with a start that did not succeed.
        if (!StartTextDrawing(test.render, kW, kH, &why)) GTEST_SKIP() << why;
    }
    void TearDown() override {
        // The renderer goes before the drawing state it was made on. The tests release it
        // themselves, but a failed ASSERT leaves the body early, and then this is where it is let
        // go.
        test.render.mainRenderer.reset();
        EndTextDrawing(test.render);
    }
    CTestWindow test;
    // Refers into the member above, so it has to be declared after it: members are initialised in
    // the order of declaration.
    CRenderState& render = test.render;
};

TEST_F(SceneGlTest, TheSceneOfAPausedNetworkDrawsWithoutAnError) {
    CMiniNet net(64, 2);
    SSimulationBlock* block = net.Block();
    net.AttachComputeManager();
    ReshapeView(render, CSimulationView(block), kW, kH);
    test.view.ResetCamera(CSimulationView(block), false);
    ASSERT_TRUE(BuildDisplayListFonts());
    render.mainRenderer = std::make_unique<CNeuroDrawBox>(render.RendererContext());
    INeuroDraw& box = *render.mainRenderer;
    box.Create(CSimulationView(block));
    test.view.renderer.showAxes.store(1);
    test.view.pickerSlice = 8;
    // Drawn once before the renderer has had any update from the simulation and once after, since
    // the window may ask for a frame in either state.
    EXPECT_TRUE(DrawScene(render, CSimulationView(block)));
    box.UpdateFromSimulation();
    EXPECT_TRUE(DrawScene(render, CSimulationView(block)));
    // OpenGL keeps an error until it is read, so one check here covers the setup and both draws.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    const std::vector<u8> picture = ReadPixelsRgba(0, 0, kW, kH);
    WritePng(ArtefactFolder() + "/scene.png", picture, kW, kH);
    // The picker plane's yellow outline lies in the right-hand view.
    size_t yellow = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = kW / 2; x < kW; ++x) {
            const u8* p = &picture[(size_t(y) * kW + x) * 4];
            // The comparison adds 0 or 1 per pixel. Strong red and green with little blue is
            // yellow; the margins leave room for blended edges.
            yellow += p[0] > 200 && p[1] > 200 && p[2] < 60;
        }
    EXPECT_GT(yellow, 50u);
    // The status lines went into text buffer 0 (after the lower band's text).
    bool statusLines = false;
    // Searches inside the runs because the count is only part of a longer status line; 64 is the
    // size given to the network above.
    for (const STextRun& run : render.text->Buffer(0).Runs())
        statusLines |= run.text.find(L"64 Neurons") != std::wstring::npos;
    EXPECT_TRUE(statusLines);
    DeleteDisplayListFonts();
    // The renderer was created on a view of the local network's block. The network ends with this
    // body, before TearDown runs, so the renderer has to go first.
    render.mainRenderer.reset();
}

TEST_F(SceneGlTest, AFakeHeadsetsTwoEyesAreDrawnAndWarped) {
    SHmdLayer& hmd = test.window.hmd;
    // The layer owns the headset; the reference below only borrows it for as long as the layer
    // keeps the device.
    hmd.device = std::make_unique<CFakeHeadset>(kW / 2, kH);
    CFakeHeadset& headset = static_cast<CFakeHeadset&>(*hmd.device);
    hmd.active = 1;
    hmd.camera.Init();
    ASSERT_FLOAT_EQ(test.window.settings.renderScale, 2.0f);
    // The eyes are drawn at twice the window's size in each direction, 640 * 2 by 400 * 2, and
    // brought down to the window when they are presented.
    render.renderTargetWidth = i32(kW * test.window.settings.renderScale);
    render.renderTargetHeight = i32(kH * test.window.settings.renderScale);
    EXPECT_EQ(render.renderTargetWidth, 1280);
    EXPECT_EQ(render.renderTargetHeight, 800);
    COculusFboHelper helper(render.gl);
    helper.Create(render.renderTargetWidth, render.renderTargetHeight, kW, kH);
    ASSERT_NE(helper.frameBuffer, 0u);
    render.mainRenderer = std::make_unique<CWallRenderer>(render.gl);
    CWallRenderer& wall = static_cast<CWallRenderer&>(*render.mainRenderer);
    CMiniNet net(8, 2);
    // Everything drawn between Begin and End goes to the off-screen buffer, so the clear colour
    // and the stereo frame have to stay inside the pair.
    helper.Begin();
    glClearColor(0, 0, 0, 1);
    RenderStereoFrame(render, CSimulationView(net.Block()));
    helper.End();
    EXPECT_EQ(wall.draws, 2);  // once per eye
    glClearColor(0, 0, 0, 1);
    // The window is blacked out before the warped eyes are laid on it. The corner check below
    // depends on this: pixels that the warp does not cover must show black and not an earlier
    // picture.
    glClear(GL_COLOR_BUFFER_BIT);
    SHmdEyeParams left{}, right{};
    headset.GetEyeParams(1, &left);
    headset.GetEyeParams(2, &right);
    helper.Present(left);
    helper.Present(right);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    const std::vector<u8> picture = ReadPixelsRgba(0, 0, kW, kH);
    WritePng(ArtefactFolder() + "/headset.png", picture, kW, kH);
    auto at = [&](int x, int y) { return &picture[(size_t(y) * kW + x) * 4]; };
    // Each eye's lens centre shows the scene's colour; the warp leaves the far corners black.
    for (int eye = 0; eye < 2; ++eye) {
        // The lens centres mirror each other about the middle of the window, as 0.288 + 0.712 = 1:
        // columns 184 and 455 of 640. Each channel may be off by 3 after filtering.
        const u8* centre = at(eye == 0 ? int(0.288f * kW) : int(0.712f * kW), kH / 2);
        EXPECT_TRUE(Near(centre[0], 40, 3) && Near(centre[1], 200, 3) && Near(centre[2], 90, 3))
            << "eye " << eye << ": " << int(centre[0]) << "," << int(centre[1]) << "," << int(centre[2]);
        // One pixel in from the window's outer edge, columns 1 and 638. The sum is 0 only if all
        // three channels are.
        const u8* corner = at(eye == 0 ? 1 : kW - 2, 1);
        EXPECT_EQ(corner[0] + corner[1] + corner[2], 0) << "eye " << eye;
    }
    // The buffer is given back by hand while the context is still there, before TearDown ends the
    // drawing.
    helper.Destroy();
    render.mainRenderer.reset();
}

}  // namespace
