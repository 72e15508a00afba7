/*
 * Builds an OpenGL context on a mapped X window over its own display connection. Create fills the
 * state step by step, and a failure after the connection opens goes through Release, which the
 * destructor uses too. On success the context is current on the thread that called Create.
 */
#include "platform/GlxContext.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace platform {

struct SGlxContextState {
    Display* display = nullptr;
    Window window = 0;
    Colormap colormap = 0;
    GLXContext context = nullptr;
};

namespace {

// Copes with a half-built state by skipping handles that are still zero. Clearing `display` at the
// end makes a second call harmless: a failed Create calls this, and the destructor of the dropped
// result calls it again.
void Release(SGlxContextState* s) {
    if (!s->display) return;
    if (s->context) {
        // A context that is current is not really destroyed until it is released, so it is unbound
        // first.
        glXMakeCurrent(s->display, None, nullptr);
        glXDestroyContext(s->display, s->context);
    }
    if (s->window) XDestroyWindow(s->display, s->window);
    if (s->colormap) XFreeColormap(s->display, s->colormap);
    XCloseDisplay(s->display);
    s->display = nullptr;
}

}  // namespace

std::unique_ptr<GlxContext> GlxContext::Create(int width, int height, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return std::unique_ptr<GlxContext>();
    };
    std::unique_ptr<GlxContext> result(new GlxContext());
    result->state_ = std::make_unique<SGlxContextState>();
    SGlxContextState* s = result->state_.get();
    s->display = XOpenDisplay(nullptr);
    if (!s->display) return fail("no X display (is DISPLAY set?)");

    const int attributes[] = {GLX_X_RENDERABLE, True, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE,
                              GLX_RGBA_BIT, GLX_DOUBLEBUFFER, True, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8,
                              GLX_BLUE_SIZE, 8, GLX_ALPHA_SIZE, 8, GLX_DEPTH_SIZE, 24, None};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(s->display, DefaultScreen(s->display), attributes, &count);
    if (!configs || count == 0) {
        if (configs) XFree(configs);
        Release(s);
        return fail("no double-buffered RGBA8 GLX configuration");
    }
    // XFree releases only the array; the configuration handle copied from it stays valid.
    const GLXFBConfig config = configs[0];
    XFree(configs);
    XVisualInfo* visual = glXGetVisualFromFBConfig(s->display, config);
    if (!visual) {
        Release(s);
        return fail("no X visual for the GLX configuration");
    }
    const Window root = RootWindow(s->display, visual->screen);
    // The chosen visual may differ from the root window's, and then a window cannot inherit the
    // root's colormap.
    s->colormap = XCreateColormap(s->display, root, visual->visual, AllocNone);
    XSetWindowAttributes windowAttributes{};
    windowAttributes.colormap = s->colormap;
    // Selected before the window is mapped; without it no MapNotify would arrive and the loop
    // below would block for ever.
    windowAttributes.event_mask = StructureNotifyMask;
    s->window = XCreateWindow(s->display, root, 0, 0, unsigned(width), unsigned(height), 0, visual->depth, InputOutput,
                              visual->visual, CWColormap | CWEventMask, &windowAttributes);
    XFree(visual);
    if (!s->window) {
        Release(s);
        return fail("the X window could not be made");
    }
    XMapWindow(s->display, s->window);
    // Waits until the window is mapped; other structure events that come first are dropped.
    for (XEvent event;;) {
        XWindowEvent(s->display, s->window, StructureNotifyMask, &event);
        if (event.type == MapNotify) break;
    }
    s->context = glXCreateNewContext(s->display, config, GLX_RGBA_TYPE, nullptr, True);
    if (!s->context || !glXMakeCurrent(s->display, s->window, s->context)) {
        Release(s);
        return fail("the GLX context could not be made current");
    }
    result->width_ = width;
    result->height_ = height;
    return result;
}

GlxContext::~GlxContext() {
    if (state_) Release(state_.get());
}

void GlxContext::SwapBuffers() { glXSwapBuffers(state_->display, state_->window); }

}  // namespace platform
