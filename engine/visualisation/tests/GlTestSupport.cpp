/*
 * Supports the window tests with one X display, window and OpenGL context per program, held in a
 * function-local static and set up on the first request. MakeTestGlContext has to succeed before
 * anything here draws or reads pixels; each call recreates the context, so no test inherits
 * another's GL state. The service overrides route the window's requests to a test's hooks or back
 * to the engine's own versions. The doubles at the renderer and headset interfaces record calls or
 * report fixed optics. Pictures leave either through glReadPixels, bottom row first, or through
 * the X server, top row first, and WritePng handles both orders.
 */
#include "GlTestSupport.h"

#include "NeuroDraw/GlHelpers.h"
#include "runtime/ProcessSetup.h"
#include "visualisation/RenderThread.h"
#include "visualisation/TextEngine.h"
#include "visualisation/ViewState.h"

#include "varnel/VarnelEvent.h"

#include "platform/X11Window.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace {

struct STestContext {
    std::unique_ptr<platform::X11Display> display;
    std::unique_ptr<platform::X11GlWindow> window;
    std::unique_ptr<platform::GlxRenderContext> context;
};

STestContext* Context() {
    static STestContext* context = new STestContext();  // kept to the end of the program
    return context;
}

}  // namespace

// A hook the test has set answers the call, and an empty one falls through to the engine. The
// fallback names the base class explicitly, since a plain virtual call would land in this override
// again and recurse.
int CTestWindowServices::MessageBox(const char* text, const char* caption, u32 buttons) {
    return messageBox ? messageBox(text, caption, buttons) : CEngineWindowServices::MessageBox(text, caption, buttons);
}

std::unique_ptr<IHmdDevice> CTestWindowServices::MakeHmdDevice() {
    return headset ? headset() : CEngineWindowServices::MakeHmdDevice();
}

std::unique_ptr<INeuroDraw> CTestWindowServices::MakeMainRenderer(const CSimulationView& simulation,
                                                                  const SWindowSettings& settings,
                                                                  const SRendererContext& context) {
    // The hook gets no settings; only the engine's renderer is given them.
    return mainRenderer ? mainRenderer(simulation, context)
                        : CEngineWindowServices::MakeMainRenderer(simulation, settings, context);
}

std::unique_ptr<INeuroDraw> CTestWindowServices::MakeBrainRenderer(const CSimulationView& simulation,
                                                                   const SRendererContext& context) {
    return noBrainRenderer ? nullptr : CEngineWindowServices::MakeBrainRenderer(simulation, context);
}

void CTestWindowServices::PauseResume(CSimulationView simulation) {
    pauseResume ? pauseResume(simulation) : CEngineWindowServices::PauseResume(simulation);
}

void CTestWindowServices::ToggleVisualisation(CSimulationView simulation) {
    toggleVisualisation ? toggleVisualisation(simulation) : CEngineWindowServices::ToggleVisualisation(simulation);
}

// Members are built in declaration order: the services exist before the window that takes them,
// and the window and render state before the references bound to their parts.
CTestWindow::CTestWindow(const SWindowSettings& settings, IGlStateCalls& calls)
    : window(settings, services), render(window, calls), view(window.view), gl(render.gl) {}

bool MakeTestGlContext(int width, int height, std::string* why, CGlState* gl) {
    STestContext* c = Context();
    // The context is the last of the three to be made, so its presence shows that the display and
    // window are there too.
    if (!c->context) {
        c->display = platform::X11Display::Open(why);
        if (!c->display) return false;
        // One window for every test of the program, as large as the largest of them draws.
        platform::SX11WindowRequest request;
        // Only the call that makes the window sets its size: 1280 x 600 there gives 1280 x 768,
        // and later calls change just the viewport.
        request.width = std::max(width, kTestWindowWidth);
        request.height = std::max(height, kTestWindowHeight);
        request.title = "test";
        request.fbConfigId = c->display->FindFbConfig(0);
        c->window = c->display->CreateWindow(request, why);
        if (!c->window) return false;
        c->window->Show();
        c->context = platform::GlxRenderContext::Create(c->window->Id(), c->window->FbConfigId(), why);
        if (!c->context) return false;
        // GLEW reads this flag inside glewInit, so it has to be set first.
        glewExperimental = GL_TRUE;
        glewInit();
    }
    // A fresh context for every test: what an earlier test left enabled, bound or set must not
    // reach this one, whose state caches start from the defaults of a new context.
    if (!c->context->Recreate(2, 0)) {
        if (why) *why = "the test's OpenGL context cannot be made again";
        return false;
    }
    // Takes away an error flag left by the set-up, so that a test checking glGetError does not see
    // it.
    glGetError();
    if (gl) {
        ColorManager colours;
        // The caches go back to their defaults before any state is set, to match the context that
        // was just recreated.
        gl->Reset();
        gl->SetViewport(0, 0, width, height);
        InitGlState(*gl, colours, false);
    }
    return true;
}

void SwapTestGlContext() {
    if (Context()->context) Context()->context->SwapBuffers();
}

std::vector<u8> ReadPixelsRgba(int x, int y, int width, int height) {
    // Widening to size_t first keeps the product out of int arithmetic.
    std::vector<u8> pixels(size_t(width) * height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

std::string ArtefactFolder() {
    const std::string folder = std::string(BRENMOOR_BINARY_DIR) + "/tests/artefacts";
    std::error_code ignored;
    // The error_code overload does not throw; a folder that cannot be made shows up later, when
    // WritePng fails to open its file.
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

bool WritePng(const std::string& path, const std::vector<u8>& rgba, int width, int height, bool bottomUp) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to this setjmp, so a failure in any later png call
    // ends in this branch. The null checks come first because png_jmpbuf needs a valid struct.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int row = 0; row < height; ++row) {
        // PNG rows run from the top: with a height of 768 and bottomUp, row 0 takes source row
        // 767.
        const int source = bottomUp ? height - 1 - row : row;
        png_write_row(png, const_cast<png_bytep>(rgba.data() + size_t(source) * width * 4));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only at fclose, so its result counts towards success.
    return fclose(f) == 0;
}

CRecordingRenderer::CRecordingRenderer() {}
CRecordingRenderer::~CRecordingRenderer() { deleted.fetch_add(1); }

bool CRecordingRenderer::Create(const CSimulationView&) {
    // A waiting start would have taken the signal; a wait of 0 here takes nothing that is not set.
    const bool set = processInfo.startEvent->Wait(0) == StatusOk;
    if (set) processInfo.startEvent->Set();  // give it back
    // Stored before `created` goes up, so a thread that sees the new count also sees this
    // renderer's flag.
    startEventClearAtCreate.store(set ? 0 : 1);
    created.fetch_add(1);
    return true;
}

// The counters are static and shared by all instances: a renderer still alive here adds to
// `deleted` when it dies. The -1 means no Create has run since the reset.
void CRecordingRenderer::ResetCounts() {
    created = 0;
    deleted = 0;
    startEventClearAtCreate = -1;
    draws = 0;
    viewChanges = 0;
    updates = 0;
}

std::unique_ptr<INeuroDraw> MakeRecordingRenderer(const CSimulationView&, const SRendererContext&) {
    return std::make_unique<CRecordingRenderer>();
}

bool CFakeHeadset::GetDisplayInfo(SHmdDisplayInfo* out) {
    *out = SHmdDisplayInfo{2 * eyeWidth, eyeHeight, 0, 0, "fake"};
    return true;
}

bool CFakeHeadset::GetEyeParams(i32 eye, SHmdEyeParams* out) {
    *out = SHmdEyeParams{};
    out->eye = eye;
    // The eyes sit side by side: with eyeWidth 640, eye 1 starts at x = 0 and the other at x =
    // 640, filling the 1280 that GetDisplayInfo reports.
    out->viewport[0] = eye == 1 ? 0 : eyeWidth;
    out->viewport[2] = eyeWidth;
    out->viewport[3] = eyeHeight;
    out->distortion = kLens;
    // A symmetric perspective of 90 degrees, row by row; the eyes 0.064 apart.
    const f32 n = 1.0f, f = 1000.0f, a = f32(eyeHeight) / f32(eyeWidth);
    // The vertical scale of 1 is the cotangent of 45 degrees, half the field of view; 640 x 800
    // per eye gives a = 1.25. A point at z = -1 gets depth 1.002 - 2.002 = -1 with w = 1, which is
    // the near plane.
    const f32 p[16] = {a, 0, 0, 0, 0, 1, 0, 0, 0, 0, -(f + n) / (f - n), -2 * f * n / (f - n), 0, 0, -1, 0};
    memcpy(out->projection, p, sizeof p);
    const f32 v[16] = {1, 0, 0, eye == 1 ? 0.032f : -0.032f, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    memcpy(out->viewAdjust, v, sizeof v);
    return true;
}

// The context must be current before the text engine is made. On failure `render.text` is left as
// it was.
bool StartTextDrawing(CRenderState& render, int width, int height, std::string* why) {
    InitializeEngineProcess();
    if (!MakeTestGlContext(width, height, why, &render.gl)) return false;
    render.view.width.store(width);
    render.view.height.store(height);
    render.text = std::make_unique<CTextEngine>(render.gl);
    return true;
}

// GL objects are released before the engine is destroyed. The null check lets this run after a
// failed start or a second time.
void EndTextDrawing(CRenderState& render) {
    if (render.text) {
        render.text->ReleaseGl();
        render.text.reset();
    }
}

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Opens its own display connection, apart from the test context's. `width` and `height` are
// written only when an image was read, so check for an empty result first.
std::vector<u8> GrabWindow(uint64_t window, int* width, int* height) {
    std::vector<u8> rgba;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return rgba;
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, Window(window), &a)) {
        if (XImage* image = XGetImage(d, Window(window), 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap)) {
            *width = a.width;
            *height = a.height;
            rgba.resize(size_t(a.width) * a.height * 4);
            for (int y = 0; y < a.height; ++y)
                for (int x = 0; x < a.width; ++x) {
                    const unsigned long p = XGetPixel(image, x, y);
                    u8* out = &rgba[(size_t(y) * a.width + x) * 4];
                    // The shifts fit pixels with red in bits 16 to 23: 0x336699 becomes 0x33,
                    // 0x66, 0x99.
                    out[0] = u8((p & image->red_mask) >> 16);
                    out[1] = u8((p & image->green_mask) >> 8);
                    out[2] = u8(p & image->blue_mask);
                    out[3] = 255;
                }
            XDestroyImage(image);
        }
    }
    XCloseDisplay(d);
    return rgba;
}
