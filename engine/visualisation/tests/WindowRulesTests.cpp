// The window's rules that need no display: the size table, the panel layout, the pacing, the
// camera reset, the colour table, the capability messages, extension names and key codes.
#include "FatalRecorder.h"

#include "SimulationBlock.h"
#include "visualisation/RenderThread.h"
#include "visualisation/TextEngine.h"
#include "visualisation/ViewState.h"
#include "visualisation/VisualisationWindow.h"
#include "visualisation/WindowInput.h"

#include "platform/X11Window.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The cases pin an order. A size forced in both directions wins over the presets, and one forced
// in a single direction counts as not forced. Next come the 4K preset and then the full-HD one.
// Without any of these the desktop decides: at least 1400 wide and at least 900 high gives 1280 x
// 900, anything less 1024 x 800.
TEST(WindowSize, FirstRuleThatAppliesChoosesTheClientArea) {
    struct Case {
        const char* what;
        i32 desktopW, desktopH;
        u32 forcedW, forcedH;
        bool hmd, demo, fullHd, uhd;
        i32 w, h;
        // Whether the choice also brings the camera closer. It holds for the large desktop's size,
        // the presets and the headset, but not for a forced size or the 1024 x 800 fallback.
        bool scaled;
    } cases[] = {
        {"1920 x 1080 desktop", 1920, 1080, 0, 0, false, false, false, false, 1280, 900, true},
        {"1366 x 768 desktop", 1366, 768, 0, 0, false, false, false, false, 1024, 800, false},
        {"1400 x 899: too low", 1400, 899, 0, 0, false, false, false, false, 1024, 800, false},
        {"1399 x 900: too narrow", 1399, 900, 0, 0, false, false, false, false, 1024, 800, false},
        {"1400 x 900 is enough", 1400, 900, 0, 0, false, false, false, false, 1280, 900, true},
        {"forced size", 1920, 1080, 1600, 1000, false, false, false, false, 1600, 1000, false},
        {"forced size beats the presets", 1920, 1080, 1600, 1000, false, true, true, true, 1600, 1000, false},
        {"only the width forced", 1366, 768, 1600, 0, false, false, false, false, 1024, 800, false},
        {"only the height forced", 1920, 1080, 0, 1000, false, false, false, false, 1280, 900, true},
        {"-fullhd", 1920, 1080, 0, 0, false, true, true, false, 1920, 1088, true},
        {"-uhd4k", 1920, 1080, 0, 0, false, true, false, true, 4096, 2304, true},
        {"-uhd4k with -fullhd", 1920, 1080, 0, 0, false, true, true, true, 4096, 2304, true},
        {"demo without a preset size", 1366, 768, 0, 0, false, true, false, false, 1024, 800, false},
        {"headset resolution", 1920, 1080, 0, 0, true, false, false, false, 1280, 800, true},
    };
    for (const Case& c : cases) {
        // The headset's 1280 x 800 is passed in every case, so the cases with hmd false also show
        // that it is ignored until the flag is set.
        const SWindowSizeChoice s =
            ChooseWindowSize(c.desktopW, c.desktopH, c.forcedW, c.forcedH, c.hmd, 1280, 800, c.demo, c.fullHd, c.uhd);
        EXPECT_EQ(s.width, c.w) << c.what;
        EXPECT_EQ(s.height, c.h) << c.what;
        EXPECT_EQ(s.scaledDistance, c.scaled) << c.what;
    }
}

// Worked through for 900 pixels of height: the band is 300.006 high, the slice runs from 18 to
// 280.006, and its side is therefore 262.006. Across 16 units that makes about 16.38 pixels per
// unit, across 64 voxels about 4.09 per voxel, and 64 / 16 gives the 4.
TEST(ViewLayout, PanelsFollowTheClientSize) {
    const SViewLayout v = ComputeViewLayout(1280, 900, 12, 300, 16, 64);
    EXPECT_FLOAT_EQ(v.halfWidth, 640);
    EXPECT_FLOAT_EQ(v.upperHeight, 0.66666f * 900);
    const f32 p = 0.33334f * 900;
    EXPECT_FLOAT_EQ(v.panelHeight, p);
    EXPECT_FLOAT_EQ(v.slicePanelBottom, 18);
    EXPECT_FLOAT_EQ(v.slicePanelTop, p - 20);
    EXPECT_FLOAT_EQ(v.slicePanelSide, std::fabs(18 - (p - 20)));
    EXPECT_FLOAT_EQ(v.slicePanelRight, v.slicePanelSide + 16);
    EXPECT_FLOAT_EQ(v.slicePixelsPerUnit, v.slicePanelSide / 16);
    EXPECT_FLOAT_EQ(v.slicePixelsPerVoxel, v.slicePanelSide / 64);
    EXPECT_FLOAT_EQ(v.sliceUnitsPerVoxel, 4);
    const f32 u = (p - 44) / 5;
    EXPECT_FLOAT_EQ(v.graphRowUnit, u);
    // The traces start right of the slice, at 48 + 300 + 262.006 = 610.006, so a wider slice
    // pushes them to the right.
    EXPECT_FLOAT_EQ(v.graphLeft, 48 + 300 + v.slicePanelSide);
    // Graphs with the same top stand side by side in one row. The rows are u, 2u, u and u high
    // with a gap of 28 below the first. As u is (p - 44) / 5, the lowest row ends at p - 28 - 5u =
    // 16 above the window's bottom edge, whatever the height.
    const f32 tops[8] = {p, p - 28 - u, p - 28 - u, p - 28 - u, p - 28 - 3 * u, p - 28 - 3 * u, p - 28 - 4 * u, p - 28 - 4 * u};
    const f32 heights[8] = {u, 2 * u, 2 * u, 2 * u, u, u, u, u};
    for (int i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(v.graphRowTop[i], tops[i]) << i;
        EXPECT_FLOAT_EQ(v.graphRowHeight[i], heights[i]) << i;
    }
    // Without a voxel grid the per-voxel figures stay 0 rather than infinite.
    const SViewLayout none = ComputeViewLayout(1280, 900, 12, 300, 16, 0);
    EXPECT_EQ(none.slicePixelsPerVoxel, 0);
    EXPECT_EQ(none.sliceUnitsPerVoxel, 0);
}

// Under 900 pixels a third of the height would leave the band too low, so it becomes 300 or half
// the window, whichever is less: 299.5 for a height of 599 and 240 for 480. The slice side then
// comes from the width instead of the band, for example 0.205 x 640 = 131.2.
TEST(ViewLayout, BelowNineHundredPixelsTheBandKeepsItsHeightAndANarrowWindowItsTraces) {
    struct Case {
        f32 w, h;
        bool demo;
        f32 band, side;
    } cases[] = {
        // The sizes it was drawn for keep their places.
        {1280, 900, false, 0.33334f * 900, std::fabs(18 - (0.33334f * 900 - 20))},
        {1920, 1080, false, 0.33334f * 1080, std::fabs(18 - (0.33334f * 1080 - 20))},
        // The desktop program's view: 300 pixels of band, the slice a fifth of the width.
        {818, 599, false, 300.0f < 0.5f * 599 ? 300.0f : 0.5f * 599, 0.205f * 818},
        // A small window: half of it at most.
        {640, 480, false, 240, 0.205f * 640},
        // The demonstration layout keeps its third.
        {818, 599, true, 0.33334f * 599, std::fabs(18 - (0.33334f * 599 - 20))},
    };
    for (const Case& c : cases) {
        const SViewLayout v = ComputeViewLayout(c.w, c.h, 12, 300, 16, 64, c.demo);
        EXPECT_FLOAT_EQ(v.panelHeight, c.band) << c.w << "x" << c.h;
        // The band and the upper view always share out the whole height, so what a small window
        // adds to the band is taken from the 3-D view.
        EXPECT_FLOAT_EQ(v.upperHeight + v.panelHeight, c.h) << c.w << "x" << c.h;
        EXPECT_FLOAT_EQ(v.slicePanelSide, c.side) << c.w << "x" << c.h;
        // The slice hangs below its top line; the picking scales follow its side.
        EXPECT_FLOAT_EQ(v.slicePanelTop, c.band - 20);
        // With the side derived from the band this gives the fixed bottom of 18. With the side
        // derived from the width the slice ends higher: for 818 x 599 at 279.5 - 167.69 = 111.81.
        EXPECT_FLOAT_EQ(v.slicePanelBottom, v.slicePanelTop - v.slicePanelSide);
        EXPECT_FLOAT_EQ(v.slicePixelsPerUnit, v.slicePanelSide / 16);
        EXPECT_FLOAT_EQ(v.graphLeft, 48 + 300 + v.slicePanelSide);
        // The tightest case is 640 wide: 348 + 131.2 = 479.2, which stays below 540.
        EXPECT_LT(v.graphLeft, c.w - 100) << "the traces keep room";
    }
}

// The sleep is what remains of a 20 ms frame: 5 ms elapsed leaves 15. From 20 ms on it must be 0,
// as an unsigned difference would wrap round to a huge sleep. Without the limit there is no sleep,
// but a disabled view sleeps 250 ms whatever the other two values are.
TEST(FramePacing, FiftyFramesPerSecondAndAQuarterSecondWhenOff) {
    struct Case {
        u64 elapsed;
        bool limit, enabled;
        u32 sleep;
    } cases[] = {
        {0, true, true, 20}, {5, true, true, 15}, {19, true, true, 1}, {20, true, true, 0},
        {35, true, true, 0}, {5, false, true, 0},  {5, true, false, 250}, {500, false, false, 250},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FramePacingSleepMs(c.elapsed, c.limit, c.enabled), c.sleep) << c.elapsed << c.limit << c.enabled;
}

TEST(CameraReset, DistanceByVolumeAndLayout) {
    // A 16-cell cube at scale 1: 16 x 3.5.
    EXPECT_FLOAT_EQ(CameraResetDistance(16, 16, 16, 1.0f, false, false, false), 56.0f);
    // z differing from y takes the factor 4.
    EXPECT_FLOAT_EQ(CameraResetDistance(16, 32, 16, 1.0f, false, false, false), f32(16 * 4.0 / std::sqrt(16.0 * 32 / (32.0 * 16)) ));
    // A volume flatter in z than wide in x: the quotient is taken in floating point, so the
    // distance stays finite (an integer quotient would be 0 and the distance infinite).
    const f32 flat = CameraResetDistance(32, 32, 8, 1.0f, false, false, false);
    EXPECT_TRUE(std::isfinite(flat));
    // Worked out: 8 x 4 = 32, divided by the root of 256 / 1024, which is 0.5, gives 64.
    EXPECT_FLOAT_EQ(flat, f32(8 * 4.0 / std::sqrt(8.0 * 32 / (32.0 * 32))));
}

TEST(CameraReset, TheDemonstrationCameraFramesTheVolumeInItsView) {
    auto block = std::make_unique<SSimulationBlock>();
    memset(block.get(), 0, sizeof *block);
    for (int a = 0; a < 3; ++a) {
        block->volumeSize[a] = 16;
        block->volumeEdge[a] = 16.0f;
    }
    // The view: right of the slice panel, above the analysis panels, below the status lines.
    const SViewportRect view = DemoMainViewport(1920, 1088, 324.7f, 10.0f);
    // The left edge is truncated, 324.7 to 324, while the lower edge is rounded up: 0.133 x 1088 +
    // 20 = 164.7 becomes 165. The top lies at 1049, so the view is 1596 x 884.
    EXPECT_EQ(view.x, 324);
    EXPECT_EQ(view.y, i32(std::ceil(0.133f * 1088 + 20)));
    EXPECT_EQ(view.y + view.height, i32(1088 - 33 - 6));
    EXPECT_EQ(view.width, 1920 - 324);
    // A sphere framed by the narrower direction of the view: a wide view by its height (45
    // degrees), a tall one by its width; farther for a larger sphere.
    const f32 wide = FitCameraDistance(16, 1600, 900), tall = FitCameraDistance(16, 450, 900);
    // Read backwards, this is the distance at which the sphere fills half of the 45 degree angle
    // with a margin of 5 per cent: 16 x 1.05 / sin(22.5 degrees), about 43.9.
    EXPECT_NEAR(16 / wide, std::sin(22.5 * M_PI / 180) / 1.05, 1e-5);
    EXPECT_GT(tall, wide);
    EXPECT_FLOAT_EQ(FitCameraDistance(32, 1600, 900), 2 * wide);
    // The reset in the demonstration layout: the full-HD preset's window, the scale applied,
    // eye and centre on the axis, the layout and the traces laid out again.
    SWindowSettings settings;
    // The preset is set while the stored size below is 800 x 600, so the reset has to take its
    // view from the preset and not from the window.
    settings.fullHd = 1;
    CViewState state(settings);
    state.width.store(800);
    state.height.store(600);
    state.cameraDistanceScale = 0.75f;
    state.camera.yaw = 10;
    state.ResetCamera(CSimulationView(block.get()), true);
    // The third argument is the slice panel's side as the layout computes it: 0.33334 x 1088 - 20
    // - 18 = 324.67.
    const SViewportRect preset = DemoMainViewport(1920, 1088, std::fabs(18 - (0.33334f * 1088 - 20)), 10.0f);
    EXPECT_FLOAT_EQ(state.camera.eye[2], 0.75f * FitCameraDistance(16, f32(preset.width), f32(preset.height)));
    EXPECT_FLOAT_EQ(state.camera.eye[0], 0.0f);
    EXPECT_FLOAT_EQ(state.camera.centre[1], 0.0f);
    EXPECT_FLOAT_EQ(state.camera.yaw, 140.0f);
    EXPECT_FLOAT_EQ(state.camera.pitch, 30.0f);
    EXPECT_FLOAT_EQ(state.camera.zoomStep, 0.5f);
    EXPECT_EQ(state.layoutDirty.load(), 1);
    EXPECT_EQ(state.viewChanged.load(), 1);  // the renderers hear of it at the next frame
    // No window is this wide, so the value marks the trace layout as out of date.
    EXPECT_EQ(state.traceLayoutWidth, ~0u);
    // Without a preset the window's own size.
    state.fullHd.store(0);
    state.ResetCamera(CSimulationView(block.get()), true);
    const SViewportRect own = DemoMainViewport(800, 600, std::fabs(18 - (0.33334f * 600 - 20)), 10.0f);
    EXPECT_FLOAT_EQ(state.camera.eye[2], 0.75f * FitCameraDistance(16, f32(own.width), f32(own.height)));
    // The scale goes back to 1 so that the ordinary layout shows the plain cube distance, 16 x 3.5
    // = 56, although the volume and the view state are the same as before.
    state.cameraDistanceScale = 1.0f;
    state.ResetCamera(CSimulationView(block.get()), false);
    EXPECT_FLOAT_EQ(state.camera.eye[2], 56.0f);
    EXPECT_FLOAT_EQ(state.camera.eye[0], 0.0f);
}

TEST(ColourTables, ClosePaletteRisesFromBlueToPale) {
    const SWindowSettings settings;
    CViewState view(settings);
    // A view has its palette from the start; the toolbox's rebuild makes the same one.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(view.closePalette[0][0], 0);
        EXPECT_EQ(view.closePalette[0][2], 255);
        EXPECT_EQ(view.closePalette[0][3], 255);
        // i x 0.9 / 512 x 255 + 0.5, truncated.
        for (u32 i : {1u, 100u, 256u, 511u}) {
            // 0.0017578125 is 0.9 / 512. Entry 100 gives 44.8 + 0.5, truncated to 45, and the last
            // entry 229.05 + 0.5, truncated to 229, so red and green stop short of 255.
            const u8 c = u8(f64(i) * 0.0017578125 * 255.0 + 0.5);
            EXPECT_EQ(view.closePalette[i][0], c) << i;
            EXPECT_EQ(view.closePalette[i][1], c) << i;
        }
        EXPECT_EQ(view.closePalette[511][0], 229);
        // The formula gives 45 here, so the second pass fails unless the rebuild really writes the
        // entry again.
        view.closePalette[100][0] = 7;
        view.BuildColourTables();
    }
}

// Each case clears a single flag, the first, fourth, fifth or sixth. The texts are matched
// character for character, double spaces included, so any rewording of a message has to be made
// here too.
TEST(Capabilities, EachMissingOneSaysWhatAndEndsWithTheHeadlessHint) {
    const std::string hint = "Brenmoor can run in headless mode (compute only) by adding -noopengl command line switch";
    struct Case {
        SGlCapabilities c;
        const char* text;
    } cases[] = {
        {{false, true, true, true, true, true},
         "Unable to confirm support for vertex shaders. Brenmoor render cannot continue and will now quit.  Please note "
         "that Tallowin visualization requires OpenGL 2.0 support"},
        {{true, true, true, false, true, true},
         "Brenmoor to confirm support for pixel shaders. Tallowin render cannot continue and will now quit.  Please note "
         "that Tallowin requires OpenGL 2.0 support"},
        {{true, true, true, true, false, true},
         "Unable to confirm support for GlDrawRangeElements() API. Brenmoor render cannot continue and will now quit.  "
         "Please note that Tallowin requires OpenGL 2.0 support"},
        {{true, true, true, true, true, false},
         "Unable to confirm support for OpenGL Vertex Buffer Objects (VBOs). Brenmoor render cannot continue and will "
         "now quit.  Please note that Tallowin requires OpenGL 2.0 support"},
    };
    for (const Case& c : cases) {
        // A recorder for each case keeps the console texts apart. The fatal path has to return
        // while one is in place, or the checks after the call would not run.
        FatalRecorder recorder;
        CheckRenderCapabilities(c.c);
        const size_t message = recorder.console.find(c.text);
        const size_t fatal = recorder.console.find(hint);
        EXPECT_NE(message, std::string::npos) << recorder.console;
        EXPECT_NE(fatal, std::string::npos) << recorder.console;
        // The two checks for npos are needed as well: npos is the largest size_t, so a missing
        // hint alone would pass this comparison.
        EXPECT_LT(message, fatal);
        EXPECT_NE(FatalRecorder::exitStatus, 0);
    }
    FatalRecorder recorder;
    CheckRenderCapabilities({true, true, true, true, true, true});
    EXPECT_EQ(recorder.console, "");
    EXPECT_EQ(FatalRecorder::exitStatus, 0);
}

TEST(Extensions, WholeWordsOnly) {
    // The longer name comes first on purpose: the search must go on after a partial match to find
    // the whole word at the end.
    const char* list = "GLX_ARB_multisample_extra GLX_EXT_visual_info GLX_ARB_multisample";
    EXPECT_TRUE(platform::ExtensionListed(list, "GLX_ARB_multisample"));
    EXPECT_TRUE(platform::ExtensionListed(list, "GLX_EXT_visual_info"));
    EXPECT_FALSE(platform::ExtensionListed("GLX_ARB_multisample_extra", "GLX_ARB_multisample"));
    EXPECT_FALSE(platform::ExtensionListed("XGLX_ARB_multisample", "GLX_ARB_multisample"));
    EXPECT_FALSE(platform::ExtensionListed("", "GLX_ARB_multisample"));
    // A null list counts as one without extensions.
    EXPECT_FALSE(platform::ExtensionListed(nullptr, "GLX_ARB_multisample"));
}

// Two steps are tested together, from key symbol to virtual key and from there to table index.
// Both letter cases share an index, as do both shift keys, while the keypad digits stay apart from
// the top row. F1 stands outside the run of the other function keys, at 254.
TEST(KeyCodes, KeySymbolsMapToTheTableIndexes) {
    struct Case {
        u32 keysym, index;
    } cases[] = {
        {XK_a, 'A'},       {XK_A, 'A'},         {XK_z, 'Z'},       {XK_0, '0'},       {XK_9, '9'},
        {XK_F1, 254},      {XK_F2, 0x71},       {XK_F5, 0x74},     {XK_F6, 0x75},     {XK_F10, 0x79},
        {XK_F11, 0x7A},    {XK_F12, 0x7B},      {XK_Escape, 0x1B}, {XK_space, 0x20},  {XK_Prior, 0x21},
        {XK_Next, 0x22},   {XK_End, 0x23},      {XK_Home, 0x24},   {XK_Up, 0x26},     {XK_Down, 0x28},
        {XK_Shift_L, 0x10}, {XK_Shift_R, 0x10}, {XK_KP_0, 0x60},   {XK_KP_9, 0x69},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KeyTableIndex(platform::VirtualKeyFromKeysym(c.keysym)), c.index) << std::hex << c.keysym;
    EXPECT_EQ(platform::VirtualKeyFromKeysym(XK_F3), 0x72u);
    // A key symbol without a mapping gives 0.
    EXPECT_EQ(platform::VirtualKeyFromKeysym(XK_Multi_key), 0u);
}

}  // namespace
