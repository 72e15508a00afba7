#pragma once
// What the window's tests share: window services of their own (the mini network's sources, a
// renderer of the test's, a fake headset, answers to the window's questions), a window that is
// never opened with the render state its drawing functions take, one OpenGL context per test
// program on the virtual X server (kept to the end: Mesa's software driver loses a few small
// allocations whenever a connection that drew is closed), read-backs, a PNG writer for the
// pictures the tests keep, and a renderer double that records how the render thread drives it.
#include "MiniNet.h"

#include "NeuroDraw/NeuroDraw.h"
#include "visualisation/Hmd.h"
#include "visualisation/RenderThread.h"
#include "visualisation/VisualisationWindow.h"

#include "varnel/VarnelTypes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

/// The engine's window services but for what a test gives: the network's sources (the mini
/// network's unless a test sets others), the main renderer (`mainRenderer`; none: the engine's),
/// the brain renderer (off with `noBrainRenderer`), the headset (`headset`; none: the engine's,
/// which finds none), the answer to the window's questions (`messageBox`; none: the front end's)
/// and the toolbox's actions (`pauseResume`, `toggleVisualisation`; none: the engine's).
class CTestWindowServices : public CEngineWindowServices {
public:
    SNetworkSources sources = MiniNetSources();
    std::function<std::unique_ptr<INeuroDraw>(const CSimulationView&, const SRendererContext&)> mainRenderer;
    bool noBrainRenderer = false;
    std::function<std::unique_ptr<IHmdDevice>()> headset;
    std::function<int(const char*, const char*, u32)> messageBox;
    std::function<void(CSimulationView)> pauseResume, toggleVisualisation;

    int MessageBox(const char* text, const char* caption, u32 buttons) override;
    std::unique_ptr<IHmdDevice> MakeHmdDevice() override;
    SNetworkSources NetworkSources() override { return sources; }
    std::unique_ptr<INeuroDraw> MakeMainRenderer(const CSimulationView& simulation, const SWindowSettings& settings,
                                                 const SRendererContext& context) override;
    std::unique_ptr<INeuroDraw> MakeBrainRenderer(const CSimulationView& simulation,
                                                  const SRendererContext& context) override;
    void PauseResume(CSimulationView simulation) override;
    void ToggleVisualisation(CSimulationView simulation) override;
};

/// A window that is never opened, with the render state of a context of the test's own: what the
/// tests of the key commands, the input and the drawing functions work on. Made fresh for every
/// test; its settings are fixed when it is made.
class CTestWindow {
public:
    explicit CTestWindow(const SWindowSettings& settings = SWindowSettings{}, IGlStateCalls& calls = DirectGlCalls());

    CTestWindowServices services;
    CVisualisationWindow window;
    CRenderState render;
    CViewState& view;
    CGlState& gl;
};

/// What a renderer of the tests is made with: a fresh context state (its calls to `calls`),
/// renderer settings of the test's own, the network's sources (the mini network's by default).
class CRendererTestContext {
public:
    explicit CRendererTestContext(SNetworkSources sources = MiniNetSources(), IGlStateCalls& calls = DirectGlCalls())
        : gl(calls), context{&gl, &settings, sources} {}
    CRendererTestContext(const CRendererTestContext&) = delete;
    CRendererTestContext& operator=(const CRendererTestContext&) = delete;

    CGlState gl;
    SRendererSettings settings;
    SRendererContext context;
};

/// The test window's size at least (the largest picture a test draws).
inline constexpr int kTestWindowWidth = 1024, kTestWindowHeight = 768;
/// Makes (once) a window of at least width x height and, for every call, a fresh OpenGL context
/// for it, current on the calling thread, with GLEW initialised; with the state `gl` of the
/// context's user, its caches reset, the viewport at width x height and the window's initial
/// state set (InitGlState). False, with the reason, when there is no display.
bool MakeTestGlContext(int width, int height, std::string* why, CGlState* gl = nullptr);
/// Prepares a test that draws the window's text: the test context of width x height, the view's
/// size, and a new text engine in the render state. False, with the reason, when there is no
/// display.
bool StartTextDrawing(CRenderState& render, int width, int height, std::string* why);
/// Releases the text engine that StartTextDrawing made.
void EndTextDrawing(CRenderState& render);
/// Shows the back buffer of the test context.
void SwapTestGlContext();

/// RGBA bytes of a rectangle of the current read buffer, the bottom row first.
std::vector<u8> ReadPixelsRgba(int x, int y, int width, int height);
/// Whether two bytes differ by at most `tolerance`.
inline bool Near(u8 a, u8 b, int tolerance) { return (a > b ? a - b : b - a) <= tolerance; }

/// The picture of an X window as the X server holds it (what a screen grab would show), RGBA
/// top row first; empty when the display or the window cannot be read.
std::vector<u8> GrabWindow(uint64_t window, int* width, int* height);

/// Writes an RGBA picture (bottom row first, as read back) as a PNG file; false on failure.
bool WritePng(const std::string& path, const std::vector<u8>& rgba, int width, int height, bool bottomUp = true);
/// The folder where the tests keep their pictures (created on demand).
std::string ArtefactFolder();

/// A renderer that only records: when it was made, drawn, told about the view and refreshed,
/// and whether the simulation's start event was still clear when Create ran.
class CRecordingRenderer : public INeuroDraw {
public:
    CRecordingRenderer();
    ~CRecordingRenderer() override;
    bool Create(const CSimulationView& simulation) override;
    bool Release() override { return true; }
    void SetOption(const void*, u32) override {}
    bool Draw(u32, u32, u32) override {
        draws.fetch_add(1);
        return true;
    }
    void OnViewChanged() override { viewChanges.fetch_add(1); }
    void UpdateFromSimulation() override { updates.fetch_add(1); }

    static inline std::atomic<int> created{0};
    static inline std::atomic<int> deleted{0};
    static inline std::atomic<int> startEventClearAtCreate{-1};  ///< 1 clear, 0 already set
    static inline std::atomic<int> draws{0};
    static inline std::atomic<int> viewChanges{0};
    static inline std::atomic<int> updates{0};
    static void ResetCounts();
};
std::unique_ptr<INeuroDraw> MakeRecordingRenderer(const CSimulationView& simulation, const SRendererContext& context);

/// A headset whose eyes each see `eyeWidth` x `eyeHeight` pixels of the window, with the usual
/// lens and a symmetric perspective; it looks straight ahead.
class CFakeHeadset final : public IHmdDevice {
public:
    CFakeHeadset(i32 eyeWidth, i32 eyeHeight) : eyeWidth(eyeWidth), eyeHeight(eyeHeight) {}
    bool IsHmdPresent() override { return true; }
    bool IsReady() override { return true; }
    bool GetDisplayInfo(SHmdDisplayInfo* out) override;
    bool GetEyeParams(i32 eye, SHmdEyeParams* out) override;
    void SetupStereo(i32, i32) override { stereo = true; }
    bool Orientation(f32* x, f32* y, f32* z, f32* w) override {
        *x = *y = *z = 0;
        *w = 1;
        return true;
    }
    i32 eyeWidth, eyeHeight;
    bool stereo = false;
    static constexpr f32 kLens[4] = {1.0f, 0.22f, 0.24f, 0.0f};
};
