// The retina viewer in a real window (run under Xvfb): each view's texture read back and compared
// with the stage it shows, the tweak bar's keys, the thalamus texture callbacks, and Escape, which
// stops the whole model.
#include "Eventually.h"
#include "FakeEngine.h"
#include "TestClips.h"
#include "model/SpikingRetinaModel.h"
#include "pipeline/ContrastGainControl.h"
#include "pipeline/OPL.h"
#include "viewer/RetinaViewer.h"
#include "viewer/TweakBar.h"
#include "filters/RetinaMessages.h"
#include "varnel/VarnelLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {
/// Set in a death test's child alone: an array asked for without an exception is refused.
std::atomic<bool> refuseArrays{false};
}  // namespace

void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
    if (refuseArrays.load()) return nullptr;
    try {
        return ::operator new[](bytes);
    } catch (...) {
        return nullptr;
    }
}

namespace {

struct SProbeLog {
    std::mutex lock;
    std::map<int32_t, int> uploads;
    std::map<int32_t, std::vector<float>> last;
};

void Probe(int32_t view, const float* pixels, int width, int height, void* context) {
    auto* log = static_cast<SProbeLog*>(context);
    std::lock_guard<std::mutex> g(log->lock);
    ++log->uploads[view];
    log->last[view].assign(pixels, pixels + size_t(width) * size_t(height));
}

struct SVolumeLog {
    std::atomic<int> announced{0};
    std::atomic<uint32_t> a{0}, b{0}, w{0}, h{0};
    std::atomic<int> updates[2] = {0, 0};
};

void Announce(uint32_t a, uint32_t b, uint32_t w, uint32_t h, void* context) {
    auto* log = static_cast<SVolumeLog*>(context);
    log->a = a;
    log->b = b;
    log->w = w;
    log->h = h;
    ++log->announced;
}

void Update(uint32_t layer, void* context) { ++static_cast<SVolumeLog*>(context)->updates[layer & 1]; }

// The window of this process, found by xdotool.
std::string WindowId() {
    const std::string command = "xdotool search --sync --onlyvisible --pid " + std::to_string(getpid()) + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "";
    char line[64] = {0};
    const bool got = fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    std::string id = got ? line : "";
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

bool SendKey(const std::string& window, const char* key) {
    const std::string command = "xdotool key --window " + window + " " + key;
    return std::system(command.c_str()) == 0;
}

// A left click, as a user makes it, at (x, y) of the window.
bool Click(const std::string& window, int x, int y) {
    const std::string command = "xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
                                std::to_string(y) + " sleep 0.1 click 1";
    return std::system(command.c_str()) == 0;
}

// One turn of the wheel at (x, y): away from the user (`up`, button 4) or towards them (5).
bool Wheel(const std::string& window, int x, int y, bool up) {
    const std::string command = "xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
                                std::to_string(y) + " sleep 0.1 click " + (up ? "4" : "5");
    return std::system(command.c_str()) == 0;
}

std::vector<float> Expected(const CImg<float>& map, bool stretch) {
    std::vector<float> out(map.begin(), map.end());
    const float low = *std::min_element(out.begin(), out.end()), high = *std::max_element(out.begin(), out.end());
    for (float& v : out) v = stretch ? (high > low ? (v - low) / (high - low) : 0.0f) : std::clamp(v, 0.0f, 1.0f);
    return out;
}

}  // namespace

TEST(TweakBar, DefinitionAndKeys) {
    CTweakBar bar("Mirrorpane", "Mirrorpane label='Mirrorpane - Retina + dLGN' size='500 32' text=light alpha='200' "
                                "color='32 32 64' valueswidth=320");
    EXPECT_EQ(bar.label, "Mirrorpane - Retina + dLGN");
    EXPECT_EQ(bar.width, 500);
    EXPECT_EQ(bar.height, 32);
    EXPECT_EQ(bar.alpha, 200);
    EXPECT_EQ(bar.colour[2], 64);
    int32_t view = 10;
    std::vector<STweakEnumValue> values;
    for (const SRetinaViewLabel& v : kRetinaViews) values.push_back({v.value, v.label});
    bar.AddEnum("View", values, &view, " keyIncr='<' keyDecr='>' help='Change object shape.' ");
    EXPECT_EQ(bar.keyIncr, '<');
    EXPECT_EQ(bar.keyDecr, '>');
    EXPECT_EQ(bar.CurrentLabel(), "Combined Retinal Ganglion Cell Output");
    EXPECT_TRUE(bar.OnChar('<'));
    EXPECT_EQ(view, 11);
    EXPECT_TRUE(bar.OnChar('>'));
    EXPECT_TRUE(bar.OnChar('>'));
    EXPECT_EQ(view, 9);
    // The enumeration lists 7 before 6.
    view = 5;
    bar.OnChar('<');
    EXPECT_EQ(view, 7);
    bar.OnChar('<');
    EXPECT_EQ(view, 6);
    EXPECT_FALSE(bar.OnChar('x'));
}

// The bar's mouse and keys, in window pixels of a window twice the drawn area's size: the arrows
// step, the value opens the list, a row picks its value, the wheel over the bar steps, a click
// elsewhere closes the list, and Up, Down and Enter work the open list.
TEST(TweakBar, MouseWheelAndKeysAsTheWindowRoutesThem) {
    CTweakBar bar("Mirrorpane", "Mirrorpane label='Mirrorpane - Retina + dLGN' size='500 32' text=light alpha='200' "
                                "color='32 32 64' valueswidth=320");
    EXPECT_EQ(bar.valuesWidth, 320);
    int32_t view = 10;
    std::vector<STweakEnumValue> values;
    for (const SRetinaViewLabel& v : kRetinaViews) values.push_back({v.value, v.label});
    bar.AddEnum("View", values, &view, " keyIncr='<' keyDecr='>' help='Change object shape.' ");
    bar.OnWindowSize(1280, 960);
    const CTweakBar::SBox field = bar.ValueBox();
    const float y = (field.y0 + field.y1) / 2;
    auto at = [&](float x, float yy) { return bar.OnMousePos(2.0 * x, 2.0 * yy); };
    auto click = [&](float x, float yy) {
        at(x, yy);
        const bool down = bar.OnMouseButton(0, true);
        bar.OnMouseButton(0, false);
        return down;
    };
    // Arrows: the next and the previous value.
    EXPECT_TRUE(click(field.x1 - 5, y));
    EXPECT_EQ(view, 11);
    EXPECT_TRUE(click(field.x0 + 5, y));
    EXPECT_TRUE(click(field.x0 + 5, y));
    EXPECT_EQ(view, 9);
    // Only the left button; not outside the bar.
    at(field.x1 - 5, y);
    EXPECT_FALSE(bar.OnMouseButton(1, true));
    EXPECT_FALSE(click(320, 300));
    EXPECT_EQ(view, 9);
    // The wheel over the bar steps forward and back, elsewhere it is the window's.
    at(100, 30);
    EXPECT_TRUE(bar.OnMouseWheel(1.0));
    EXPECT_EQ(view, 10);
    EXPECT_TRUE(bar.OnMouseWheel(-2.0));
    EXPECT_EQ(view, 9);
    at(320, 300);
    EXPECT_FALSE(bar.OnMouseWheel(1.0));
    EXPECT_EQ(view, 9);
    // The value opens the list, marked at the current value; a row picks its value.
    EXPECT_FALSE(bar.ListOpen());
    EXPECT_TRUE(click((field.x0 + field.x1) / 2, y));
    ASSERT_TRUE(bar.ListOpen());
    EXPECT_EQ(bar.MarkedRow(), 8);
    const CTweakBar::SBox list = bar.ListBox();
    EXPECT_EQ(list.y1 - list.y0, 12 * CTweakBar::kRowHeight);
    EXPECT_LE(list.x1, CTweakBar::kAreaWidth);
    int row = -1;
    EXPECT_EQ(bar.PartAt(list.x0 + 10, list.y0 + 2.5f * CTweakBar::kRowHeight, &row), ETweakPart::ListRow);
    EXPECT_EQ(row, 2);
    at(list.x0 + 10, list.y0 + 2.5f * CTweakBar::kRowHeight);
    EXPECT_EQ(bar.MarkedRow(), 2);  // the mark follows the cursor
    EXPECT_TRUE(click(list.x0 + 10, list.y0 + 2.5f * CTweakBar::kRowHeight));
    EXPECT_EQ(view, 3);
    EXPECT_FALSE(bar.ListOpen());
    // A click beside the open list closes it and changes nothing.
    click((field.x0 + field.x1) / 2, y);
    ASSERT_TRUE(bar.ListOpen());
    click(320, 400);
    EXPECT_FALSE(bar.ListOpen());
    EXPECT_EQ(view, 3);
    // Keys work the open list only.
    EXPECT_FALSE(bar.OnKey(ETweakKey::Down, true));
    click((field.x0 + field.x1) / 2, y);
    EXPECT_TRUE(bar.OnKey(ETweakKey::Down, true));
    EXPECT_TRUE(bar.OnKey(ETweakKey::Down, true));
    EXPECT_TRUE(bar.OnKey(ETweakKey::Up, true));
    EXPECT_EQ(bar.MarkedRow(), 3);
    EXPECT_TRUE(bar.OnKey(ETweakKey::Enter, true));
    EXPECT_EQ(view, 4);
    EXPECT_FALSE(bar.ListOpen());
    click((field.x0 + field.x1) / 2, y);
    EXPECT_TRUE(bar.OnKey(ETweakKey::End, true));
    EXPECT_TRUE(bar.OnKey(ETweakKey::Enter, true));
    EXPECT_EQ(view, 12);
    // The enumeration's characters still step from anywhere.
    EXPECT_TRUE(bar.OnChar('<'));
    EXPECT_EQ(view, 1);
}

TEST(RetinaViewer, AViewerWithoutAWindowSystemEndsTheProcessAtOnce) {
    // The viewer's thread runs beside the simulation's: its failure must not run the exit
    // handlers under them (the handler here would change the status).
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            std::atexit([] { std::_Exit(3); });
            RunRetinaViewer(nullptr);
        },
        ::testing::ExitedWithCode(kRetinaFatalStatus), "Failed to initialize GLFW");
}

TEST(RetinaViewer, AViewerWithoutMemoryForItsTextureEndsTheProcessAtOnce) {
    // The child runs the viewer on a window system of its own (the parent's may have one open).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto withoutMemory = [](bool hostEnd) {
        if (hostEnd) SetFatalExitHook([](int status) { std::_Exit(status == -1 ? 41 : 42); });
        std::atexit([] { std::_Exit(3); });
        refuseArrays.store(true);
        RunRetinaViewer(nullptr);
        std::_Exit(6);
    };
    EXPECT_EXIT(withoutMemory(false), ::testing::ExitedWithCode(255), "malloc\\(\\) error!");
    EXPECT_EXIT(withoutMemory(true), ::testing::ExitedWithCode(41), "malloc\\(\\) error!");
    GTEST_FLAG_SET(death_test_style, "fast");
}

TEST(RetinaViewer, ViewsKeysVolumeTextureAndEscape) {
    const std::string clip = MakeMovingSquareClip("viewer_clip", 320, 240, 25);
    ASSERT_FALSE(clip.empty());
    SProbeLog probe;
    SetRetinaViewerProbe(&Probe, &probe);
    CFakeEngine engine(0, false);
    engine.SetStepCounter(1);
    IRetinaInterface* model = nullptr;
    RetinaInterfaceFactory(&model, 1, 1, 2, 0.01f, 320, 240, 0, 320, 240, 25, &engine.state, &engine.stepCounter,
                           clip.c_str(), 0, nullptr, 0, "");
    auto* real = static_cast<SpikingRetinaModel*>(model);
    SVolumeLog volume;
    model->SetVolumeTextureCallbacks(&Announce, &Update, &volume);
    model->Start();
    ASSERT_TRUE(Eventually([&] { return real->m_steps.load() >= 30; }));
    // The default view is the combined spike output.
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> g(probe.lock);
        return probe.uploads[10] >= 2;
    }));

    // Paused, the stages hold still: each view shows its stage, stretched or as it is.
    engine.SetState(2);
    // A step already under way when the state changed still completes (slowly, on a busy machine
    // or under the sanitizers): the stages hold still once the count has not moved for a while.
    ASSERT_TRUE(Eventually([&] {
        const uint64_t seen = real->m_steps.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        return real->m_steps.load() == seen;
    }));
    Retina& retina = *real->m_pRetina;
    auto* opl = static_cast<LinearOPL*>(retina.opl);
    struct SViewCase {
        int32_t view;
        const CImg<float>* map;
        bool stretch;
    } cases[] = {
        {1, &opl->centerReader->read(), true},
        {2, &opl->outputReader->read(), false},
        {3, &retina.contrastGainControl->outputReader->read(), false},
        {4, &opl->surroundReader->read(), true},
        {5, &retina.contrastGainControl->adaptationReader->read(), true},
        {7, &retina.ganglionLayers[0]->poolFilter.read(), true},
        {6, &retina.ganglionLayers[1]->poolFilter.read(), true},
        {10, &real->m_pRgc->m_display, false},
        {8, &real->m_pRgc->m_display, false},
    };
    for (const SViewCase& c : cases) {
        int before;
        {
            std::lock_guard<std::mutex> g(probe.lock);
            before = probe.uploads[c.view];
        }
        real->m_view.store(c.view);
        ASSERT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> g(probe.lock);
            return probe.uploads[c.view] >= before + 2;
        })) << c.view;
        std::vector<float> shown;
        {
            std::lock_guard<std::mutex> g(probe.lock);
            shown = probe.last[c.view];
        }
        const std::vector<float> want = Expected(*c.map, c.stretch);
        ASSERT_EQ(shown.size(), want.size()) << c.view;
        float worst = 0;
        for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(shown[i] - want[i]));
        EXPECT_LE(worst, 1.0f / 255.0f + 1e-4f) << "view " << c.view;
        const auto [low, high] = std::minmax_element(shown.begin(), shown.end());
        EXPECT_GE(*low, 0.0f);
        EXPECT_LE(*high, 1.0f);
        if (c.stretch && c.view != 5) {
            EXPECT_EQ(*low, 0.0f) << c.view;
            EXPECT_EQ(*high, 1.0f) << c.view;
        }
    }

    // The thalamus views: one announcement of texture B (160 x 120), updates only after new steps.
    real->m_view.store(11);
    ASSERT_TRUE(Eventually([&] { return volume.updates[0].load() >= 1; }));
    EXPECT_EQ(volume.announced.load(), 1);
    EXPECT_EQ(volume.a.load(), volume.b.load());
    EXPECT_EQ(volume.b.load(), real->m_viewerTexture[1]);
    EXPECT_EQ(volume.w.load(), 160u);
    EXPECT_EQ(volume.h.load(), 120u);
    const int updates = volume.updates[0].load();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(volume.updates[0].load(), updates);  // the step counter did not move
    // The view first, then the steps: the viewer may have read the view (still 11) just before the
    // store and then see the step, which goes to layer 0; a later step finds view 12.
    real->m_view.store(12);
    uint64_t step = 1;
    ASSERT_TRUE(Eventually([&] {
        engine.SetStepCounter(++step);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return volume.updates[1].load() >= 1;
    }));
    EXPECT_EQ(volume.announced.load(), 1);

    // The tweak bar's keys step through the views.
    const std::string window = WindowId();
    ASSERT_FALSE(window.empty());
    // The viewer takes the view over before the key arrives, or the key would step from the old one.
    int shownBefore;
    {
        std::lock_guard<std::mutex> g(probe.lock);
        shownBefore = probe.uploads[10];
    }
    real->m_view.store(10);
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> g(probe.lock);
        return probe.uploads[10] > shownBefore;
    }));
    ASSERT_TRUE(SendKey(window, "less"));
    EXPECT_TRUE(Eventually([&] { return real->m_view.load() == 11; }));
    ASSERT_TRUE(SendKey(window, "greater"));
    EXPECT_TRUE(Eventually([&] { return real->m_view.load() == 10; }));

    // The mouse: the value field's right arrow, the wheel over the bar, and a row of the list the
    // value opens (the window is 640 x 480, the bar's own area).
    CTweakBar layout("Mirrorpane", "Mirrorpane size='500 32' valueswidth=320");
    const CTweakBar::SBox field = layout.ValueBox();
    const int y = int((field.y0 + field.y1) / 2);
    ASSERT_TRUE(Click(window, int(field.x1) - 8, y));
    EXPECT_TRUE(Eventually([&] { return real->m_view.load() == 11; }));
    ASSERT_TRUE(Wheel(window, int(field.x0) + 60, y, false));
    EXPECT_TRUE(Eventually([&] { return real->m_view.load() == 10; }));
    ASSERT_TRUE(Click(window, int(field.x0 + field.x1) / 2, y));
    ASSERT_TRUE(Click(window, int(field.x0) + 30, int(layout.StripBox().y1 + 2 + 2.5f * CTweakBar::kRowHeight)));
    EXPECT_TRUE(Eventually([&] { return real->m_view.load() == 3; }));
    real->m_view.store(10);

    // Escape closes the window and stops the whole model.
    engine.SetState(1);
    // The window may be gone before xdotool sends the key's release: its status says nothing here.
    SendKey(window, "Escape");
    EXPECT_TRUE(Eventually([&] { return real->m_viewerClosed.load(); }));
    EXPECT_TRUE(real->m_stop.load());
    const uint64_t stopped = real->m_steps.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(real->m_steps.load(), stopped);
    DestroyRetinaInterface(&model);
    SetRetinaViewerProbe(nullptr, nullptr);
}
