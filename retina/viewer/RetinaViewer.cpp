/*
 * Runs the viewer's window and its frame loop on the calling thread. A pass draws the texture
 * filled by the pass before, lays the tweak bar over it, refreshes the texture and then polls
 * input. The shown view is held by the model's m_view; the bar edits a local copy that the loop
 * keeps in step with it. Views 1 to 7 are read from the retina's stages and the spike views from
 * the ganglion-cell display, while 11 and 12 use a second texture that is filled through the
 * model's callbacks. The GL calls need the context that RunRetinaViewer makes current, so the
 * helpers stay on its thread.
 */
#include "RetinaViewer.h"

#include "TweakBar.h"
#include "filters/RetinaMessages.h"
#include "model/SpikingRetinaModel.h"
#include "pipeline/ContrastGainControl.h"
#include "pipeline/OPL.h"

#include "platform/Clock.h"
#include "platform/Thread.h"
#include "varnel/VarnelLog.h"

#include <GLFW/glfw3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

// The position in this table matters as well as the value: playback offers the entries from index
// 7 on, so the seven stage views have to stay in front. Value 7 stands before 6, so an index
// cannot be turned into a value by adding one.
const SRetinaViewLabel kRetinaViews[12] = {
    {1, "Receptor Layer"},
    {2, "Outer Plexiform Layer Signal"},
    {3, "Bipolar Layer"},
    {4, "Horizontal Signal"},
    {5, "Fast Adaptation Layer"},
    {7, "'OFF' Retinal Ganglion Cell Current"},
    {6, "'ON' Retinal Ganglion Cell Current"},
    {8, "'ON' Retinal Ganglion Cell Output"},
    {9, "'OFF' Retinal Ganglion Cell Output"},
    {10, "Combined Retinal Ganglion Cell Output"},
    {11, "[CUDA ONLY] 'OFF' Thalamic Lateral Geniculate Nucleus Layer"},
    {12, "[CUDA ONLY] 'ON' Thalamic Lateral Geniculate Nucleus Layer"},
};

namespace {

// Two separate atomics, read probe first and context second; SetRetinaViewerProbe writes them in
// the opposite order.
std::atomic<RetinaViewerProbe> g_probe{nullptr};
std::atomic<void*> g_probeContext{nullptr};

const char* const kBarDefinition =
    "Mirrorpane label='Mirrorpane - Retina + dLGN' size='500 32' text=light alpha='200' color='32 32 64' "
    "valueswidth=320";
const char* const kViewDefinition = " keyIncr='<' keyDecr='>' help='Change object shape.' ";
constexpr int kWindowWidth = 640, kWindowHeight = 480;
constexpr int kVolumeWidth = 160, kVolumeHeight = 120;
// An update of the volume texture needs more than this many milliseconds since the last one, so at
// a gap of exactly 30 it still waits.
constexpr uint64_t kVolumeUpdateMs = 30;

// The reader behind a retina-stage view (1 to 7), null when the stage is missing.
const CImgReader* StageReader(SpikingRetinaModel& model, int32_t view) {
    // Each level may be absent: the retina, its two stage objects and the single ganglion layers
    // are tested before use, and the caller skips the upload on null.
    Retina* retina = model.m_pRetina.get();
    if (!retina) return nullptr;
    OPLLayers* opl = retina->opl;
    ContrastGainControl* cgc = retina->contrastGainControl;
    switch (view) {
    case 1: return opl ? opl->centerReader : nullptr;
    case 2: return opl ? opl->outputReader : nullptr;
    case 3: return cgc ? cgc->outputReader : nullptr;
    case 4: return opl ? opl->surroundReader : nullptr;
    case 5: return cgc ? cgc->adaptationReader : nullptr;
    // The numbers run against the layer order: view 7 reads layer 0 and view 6 reads layer 1. With
    // a single layer, 7 still works and 6 gives null.
    case 7: return retina->ganglionLayers.size() > 0 ? &retina->ganglionLayers[0]->poolFilter : nullptr;
    case 6: return retina->ganglionLayers.size() > 1 ? &retina->ganglionLayers[1]->poolFilter : nullptr;
    default: return nullptr;
    }
}

void Upload(GLuint texture, int32_t view, const float* pixels, int width, int height) {
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Specifies the whole texture anew, so the size may differ from one view to the next. Rows of
    // floats are multiples of 4 bytes, which is why an alignment of 4 adds no padding.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, width, height, 0, GL_LUMINANCE, GL_FLOAT, pixels);
    RetinaViewerProbe probe = g_probe.load();
    if (!probe) return;
    // Reading back makes the CPU wait for the GL, so this part runs only with a probe set. The
    // buffer lives until the end of this call; a probe that wants the pixels later has to copy
    // them.
    std::vector<float> shown(size_t(width) * size_t(height));
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_LUMINANCE, GL_FLOAT, shown.data());
    probe(view, shown.data(), width, height, g_probeContext.load());
}

void UpdateTexture(SpikingRetinaModel& model, const GLuint* textures, uint64_t& lastVolumeUpdate) {
    // Read once into a local, so that a change of m_view from another thread cannot mix two views
    // within one refresh.
    const int32_t view = model.m_view.load(std::memory_order_relaxed);
    if (view >= 1 && view <= 7) {
        const CImgReader* reader = StageReader(model, view);
        if (!reader) return;
        CImg<float> image(reader->read());
        if (image.is_empty()) return;
        // Views 2 and 3 are uploaded with the values they have; the other stage views are rescaled
        // to 0 to 1.
        if (view != 2 && view != 3) {
            // Stretched to its own range; a uniform map shows black.
            float high = 0.0f;
            // min_max returns the minimum and writes the maximum to its argument. With a range of
            // -2 to 6, a value of 0 becomes (0 + 2) / 8 = 0.25. The test below also keeps a
            // uniform map from dividing by zero.
            const float low = image.min_max(high);
            if (high > low) {
                image -= low;
                image /= high - low;
            } else {
                image.fill(0.0f);
            }
        }
        Upload(textures[0], view, image.data(), image.width(), image.height());
        return;
    }
    if (view == 11 || view == 12) {
        // The texture is announced once, on the first refresh that shows view 11 or 12. While the
        // callback is null the flag stays unset, so a callback set later is still served.
        if (!model.m_volumeTextureAnnounced.load() && model.m_pfnSetVolumeTexture) {
            model.m_pfnSetVolumeTexture(textures[1], textures[1], kVolumeWidth, kVolumeHeight,
                                        model.m_pVolumeTextureContext);
            model.m_volumeTextureAnnounced.store(true);
        }
        const uint64_t now = platform::TickCountMs();
        // atomic_ref needs a non-const object, hence the cast; the counter is only loaded here.
        // Without a counter the step is 0, and once 0 has been stored as the last step no further
        // update follows.
        const uint64_t step = model.m_pStepCounter
                                  ? std::atomic_ref<uint64_t>(*const_cast<uint64_t*>(model.m_pStepCounter)).load()
                                  : 0;
        // Both conditions must hold: enough time has passed and the simulation has moved on. A
        // paused simulation therefore causes no repeated updates.
        if (model.m_pfnUpdateVolumeTexture && now - lastVolumeUpdate > kVolumeUpdateMs &&
            step != model.m_lastVolumeStep.load()) {
            // View 11 asks for layer index 0 and view 12 for index 1.
            model.m_pfnUpdateVolumeTexture(view == 11 ? 0 : 1, model.m_pVolumeTextureContext);
            model.m_lastVolumeStep.store(step);
            lastVolumeUpdate = now;
        }
        return;
    }
    // Any value outside 1 to 7, 11 and 12 ends here, not just 8 to 10.
    RgcArray* rgc = model.m_pRgc.get();
    if (!rgc || rgc->m_display.is_empty()) return;
    // In playback the workers do not run: the spikes are drawn here from the played flags.
    if (model.m_spikeFileMode == RetinaSpikeFile::Playback) rgc->redrawDisplay();
    Upload(textures[0], view, rgc->m_display.data(), rgc->m_display.width(), rgc->m_display.height());
}

// The window's input goes to the tweak bar.
CTweakBar* BarOf(GLFWwindow* window) { return static_cast<CTweakBar*>(glfwGetWindowUserPointer(window)); }

void CharCallback(GLFWwindow* window, unsigned codepoint) {
    if (CTweakBar* bar = BarOf(window)) bar->OnChar(codepoint);
}

void MouseButtonCallback(GLFWwindow* window, int button, int action, int) {
    // Left stays 0 and the others move up by one (right, 1 in GLFW, becomes 2). The bar acts on 0
    // alone.
    if (CTweakBar* bar = BarOf(window)) bar->OnMouseButton(button == GLFW_MOUSE_BUTTON_LEFT ? 0 : button + 1, action == GLFW_PRESS);
}

void CursorPosCallback(GLFWwindow* window, double x, double y) {
    if (CTweakBar* bar = BarOf(window)) bar->OnMousePos(x, y);
}

void ScrollCallback(GLFWwindow* window, double, double steps) {
    if (CTweakBar* bar = BarOf(window)) bar->OnMouseWheel(steps);
}

void KeyCallback(GLFWwindow* window, int key, int, int action, int) {
    CTweakBar* bar = BarOf(window);
    // Repeats pass like presses, so holding a key keeps moving the list's mark. Releases stop
    // here, which is why OnKey below is given a constant true.
    if (!bar || action == GLFW_RELEASE) return;
    ETweakKey k = ETweakKey::Other;
    switch (key) {
        case GLFW_KEY_UP: k = ETweakKey::Up; break;
        case GLFW_KEY_DOWN: k = ETweakKey::Down; break;
        case GLFW_KEY_ENTER:
        case GLFW_KEY_KP_ENTER: k = ETweakKey::Enter; break;
        case GLFW_KEY_HOME: k = ETweakKey::Home; break;
        case GLFW_KEY_END: k = ETweakKey::End; break;
        default: break;
    }
    bar->OnKey(k, true);
}

}  // namespace

void SetRetinaViewerProbe(RetinaViewerProbe probe, void* context) {
    // The context goes first: an upload that already sees the new probe then finds its context in
    // place too.
    g_probeContext.store(context);
    g_probe.store(probe);
}

// Blocks until the window closes or m_stop is set. The order of the setup matters: GLFW, window
// and current context come before any GL call, and both textures exist before the loop uses them.
void RunRetinaViewer(SpikingRetinaModel* model) {
    platform::SetThreadPriority(platform::CurrentThreadId(), platform::PriorityAboveNormal);
    // The viewer runs on a thread of its own beside the simulation's: a failure ends the process at
    // once, as the retina's other fatal errors do, without running the exit handlers under them.
    if (!glfwInit()) RetinaFatal("Failed to initialize GLFW");
    if (const GLFWvidmode* mode = glfwGetVideoMode(glfwGetPrimaryMonitor())) {
        glfwWindowHint(GLFW_RED_BITS, mode->redBits);
        glfwWindowHint(GLFW_GREEN_BITS, mode->greenBits);
        glfwWindowHint(GLFW_BLUE_BITS, mode->blueBits);
    }
    glfwWindowHint(GLFW_ALPHA_BITS, 0);
    glfwWindowHint(GLFW_DEPTH_BITS, 16);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    GLFWwindow* window = glfwCreateWindow(kWindowWidth, kWindowHeight, "Mirrorpane: Visual Pathway", nullptr, nullptr);
    if (!window) RetinaFatal("Failed to open GLFW window");
    glfwMakeContextCurrent(window);
    // With sticky keys, an Escape pressed and released between two polls is still reported by
    // glfwGetKey in the loop condition.
    glfwSetInputMode(window, GLFW_STICKY_KEYS, GLFW_TRUE);
    glfwSetInputMode(window, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
    // Waiting for the display's refresh in glfwSwapBuffers is what paces the loop; it has no sleep
    // of its own.
    glfwSwapInterval(1);

    glEnable(GL_TEXTURE_2D);
    GLuint textures[2];
    glGenTextures(2, textures);
    for (GLuint t : textures) {
        glBindTexture(GL_TEXTURE_2D, t);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
        // A filter without mipmaps is required: only level 0 is uploaded, and with GL's default
        // minifying filter the texture would be incomplete.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    }
    float* zeros = new (std::nothrow) float[size_t(kVolumeWidth) * kVolumeHeight]();
    if (!zeros) {
        // Ended at once: the simulation's threads still run, and an exit would tear them down.
        std::fputs("malloc() error!\n", stderr);
        std::fflush(nullptr);
        EndProcessAtOnceAfterLine("malloc() error!", -1);
    }
    glBindTexture(GL_TEXTURE_2D, textures[1]);
    // Gives the second texture its 160 x 120 storage, black at first, before UpdateTexture hands
    // its name to the engine. glTexImage2D has copied the pixels when it returns, so the buffer
    // can go at once.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, kVolumeWidth, kVolumeHeight, 0, GL_LUMINANCE, GL_FLOAT, zeros);
    delete[] zeros;
    model->m_viewerTexture[0] = textures[0];
    model->m_viewerTexture[1] = textures[1];

    std::unique_ptr<CTweakBar> bar;
    // The bar keeps the address of this local, so it has to outlive the bar; bar.reset() below
    // runs before the function returns.
    int32_t view = model->m_view.load();
    if (model->m_showTweakBar) {
        bar = std::make_unique<CTweakBar>("Mirrorpane", kBarDefinition);
        // Playing spikes back, the retina's stages do not run: only the last five views.
        const bool playback = model->m_spikeFileMode == RetinaSpikeFile::Playback;
        std::vector<STweakEnumValue> values;
        for (size_t i = playback ? 7 : 0; i < 12; ++i) values.push_back({kRetinaViews[i].value, kRetinaViews[i].label});
        bar->AddEnum("View", values, &view, kViewDefinition);
        // Set before the callbacks, which find the bar through this pointer and do nothing while
        // it is null.
        glfwSetWindowUserPointer(window, bar.get());
        // Mouse buttons, cursor, wheel, keys and characters go to the bar.
        glfwSetMouseButtonCallback(window, MouseButtonCallback);
        glfwSetCursorPosCallback(window, CursorPosCallback);
        glfwSetScrollCallback(window, ScrollCallback);
        glfwSetKeyCallback(window, KeyCallback);
        glfwSetCharCallback(window, CharCallback);
    }
    uint64_t lastVolumeUpdate = platform::TickCountMs();
    uint64_t frames = 0;
    int knownWidth = 0, knownHeight = 0;
    while (glfwGetKey(window, GLFW_KEY_ESCAPE) != GLFW_PRESS && !glfwWindowShouldClose(window) &&
           !model->m_stop.load(std::memory_order_acquire)) {
        int width = 0, height = 0;
        glfwGetFramebufferSize(window, &width, &height);
        if (height < 1) height = 1;
        // The known sizes start at 0 and height is at least 1 here, so the first pass always
        // enters and the bar knows the window's size before the first poll.
        if (width != knownWidth || height != knownHeight) {
            // The bar maps the cursor by the window's size (in the cursor's units).
            knownWidth = width;
            knownHeight = height;
            int windowWidth = 0, windowHeight = 0;
            glfwGetWindowSize(window, &windowWidth, &windowHeight);
            if (bar) bar->OnWindowSize(windowWidth, std::max(1, windowHeight));
        }
        glViewport(0, 0, width, height);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        // A fixed 640 x 480 area with y down, stretched to whatever size the window has. Row 0 of
        // an image lands at the top, and the bar draws in the same coordinates.
        glOrtho(0, kWindowWidth, kWindowHeight, 0, -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        // The bar's variable and the model's view follow each other: the bar writes it, tests
        // and the engine may set it too.
        if (bar && view != model->m_view.load()) view = model->m_view.load();
        const int32_t shown = model->m_view.load();
        glBindTexture(GL_TEXTURE_2D, (shown == 11 || shown == 12) ? textures[1] : textures[0]);
        glBegin(GL_QUADS);
        glTexCoord2f(0, 0);
        glVertex2f(0, 0);
        glTexCoord2f(1, 0);
        glVertex2f(kWindowWidth, 0);
        glTexCoord2f(1, 1);
        glVertex2f(kWindowWidth, kWindowHeight);
        glTexCoord2f(0, 1);
        glVertex2f(0, kWindowHeight);
        glEnd();
        if (bar) bar->Draw(width, height);
        // Comes after the drawing, so a fresh upload is seen one pass later.
        UpdateTexture(*model, textures, lastVolumeUpdate);
        glfwSwapBuffers(window);
        const int32_t before = view;
        glfwPollEvents();
        // Written back only when this poll changed the local copy; otherwise a view set meanwhile
        // by another thread would be overwritten with the old one. If both changed, the bar's
        // choice wins.
        if (bar && view != before) model->m_view.store(view);
        if (++frames % 30 == 0) {
            char title[64];
            // The rate shown is the model's m_fps, not the speed of this loop.
            std::snprintf(title, sizeof title, "%.2f FPS", double(model->m_fps.load()));
            glfwSetWindowTitle(window, title);
        }
    }
    // The bar deletes its textures in its destructor, so it must go while the window's context
    // still exists.
    bar.reset();
    glfwDestroyWindow(window);
    glfwTerminate();
    // If m_stop ended the loop, somebody else is already stopping the model and nothing is called
    // here. Otherwise m_viewerClosed is set after Stop has returned.
    if (!model->m_stop.load(std::memory_order_acquire)) {
        // Closed by the user: the whole retina model stops.
        model->Stop();
        model->m_viewerClosed.store(true);
    }
}
