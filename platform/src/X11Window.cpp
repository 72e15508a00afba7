/*
 * Makes X11 windows with an OpenGL-capable visual, turns their X events into SWindowEvent records
 * and draws to them through GLX. X11Display owns one connection, on which windows are created and
 * events are read; GlxRenderContext opens a second one of its own for rendering. The two sides
 * meet through plain numbers, the window id and the framebuffer configuration id, because Xlib and
 * GLX handles belong to a single connection. A window must exist before its context is created,
 * and an X11Display must outlive its windows, which reach the connection through owner_.
 */
#include "platform/X11Window.h"

#include <GL/glx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <cstring>
#include <mutex>

namespace platform {

namespace {

Display* Dpy(void* p) { return static_cast<Display*>(p); }

// The render thread's connection and the window thread's live side by side; Xlib must know
// before the first connection is opened.
void InitThreadsOnce() {
    // X11Display::Open and GlxRenderContext::Create both come through here, so whichever runs
    // first sets up Xlib's locking.
    static std::once_flag once;
    std::call_once(once, [] { XInitThreads(); });
}

// The configuration attributes every window of the view asks for; samples > 0 adds multisampling.
GLXFBConfig ChooseConfig(Display* display, int samples) {
    // Room for the longest list: ten fixed pairs and two for multisampling take 24 entries, and
    // the closing None is the 25th.
    int attributes[32];
    int n = 0;
    auto add = [&](int key, int value) {
        attributes[n++] = key;
        attributes[n++] = value;
    };
    add(GLX_X_RENDERABLE, True);
    add(GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT);
    add(GLX_RENDER_TYPE, GLX_RGBA_BIT);
    add(GLX_X_VISUAL_TYPE, GLX_TRUE_COLOR);
    add(GLX_DOUBLEBUFFER, True);
    add(GLX_RED_SIZE, 8);
    add(GLX_GREEN_SIZE, 8);
    add(GLX_BLUE_SIZE, 8);
    add(GLX_DEPTH_SIZE, 24);
    add(GLX_STENCIL_SIZE, 8);
    if (samples > 0) {
        add(GLX_SAMPLE_BUFFERS, 1);
        add(GLX_SAMPLES, samples);
    }
    attributes[n] = None;
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), attributes, &count);
    if (!configs) return nullptr;
    GLXFBConfig chosen = nullptr;
    // Without multisampling take the first configuration that has none (the list is sorted with
    // the fewest samples first, but a driver may list a multisampled one before).
    for (int i = 0; i < count && !chosen; ++i) {
        int buffers = 0;
        glXGetFBConfigAttrib(display, configs[i], GLX_SAMPLE_BUFFERS, &buffers);
        // A multisampled request already filtered the list, so its first entry wins; otherwise
        // entries with sample buffers are passed over.
        if (samples > 0 || buffers == 0) chosen = configs[i];
    }
    // Reached when every listed configuration is multisampled although none was asked for: one
    // with samples is better than no window.
    if (!chosen && count > 0) chosen = configs[0];
    // Frees just the array; the chosen handle stays valid for as long as the display connection is
    // open.
    XFree(configs);
    return chosen;
}

// Finds this connection's own handle for a configuration that was picked on another one. The id is
// the server's and means the same to both, the handle does not.
GLXFBConfig ConfigById(Display* display, int id) {
    int count = 0;
    GLXFBConfig* configs = glXGetFBConfigs(display, DefaultScreen(display), &count);
    if (!configs) return nullptr;
    GLXFBConfig found = nullptr;
    for (int i = 0; i < count && !found; ++i) {
        int value = 0;
        if (glXGetFBConfigAttrib(display, configs[i], GLX_FBCONFIG_ID, &value) == Success && value == id)
            found = configs[i];
    }
    XFree(configs);
    return found;
}

// Keeps Shift, Control and the first three buttons in X's own bit positions. Caps Lock, Num Lock,
// Alt and the wheel buttons are dropped, so a lock key left on does not change the result.
uint32_t Modifiers(unsigned state) {
    return state & (ShiftMask | ControlMask | Button1Mask | Button2Mask | Button3Mask);
}

}  // namespace

// Maps a keysym to a virtual key code, or to 0 when there is none. Ranges are shifted as a block:
// XK_q lies 16 after XK_a and gives 'Q', XK_F5 gives 0x70 + 4 = 0x74, and XK_KP_7 gives 0x67.
// Capital letters and digits pass unchanged, as their keysyms equal their ASCII codes.
uint32_t VirtualKeyFromKeysym(uint32_t keysym) {
    if (keysym >= XK_a && keysym <= XK_z) return 'A' + (keysym - XK_a);
    if (keysym >= XK_A && keysym <= XK_Z) return keysym;
    if (keysym >= XK_0 && keysym <= XK_9) return keysym;
    if (keysym >= XK_F1 && keysym <= XK_F12) return 0x70 + (keysym - XK_F1);
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return 0x60 + (keysym - XK_KP_0);
    switch (keysym) {
        case XK_Escape: return 0x1B;
        case XK_space: return 0x20;
        case XK_Prior: return 0x21;
        case XK_Next: return 0x22;
        case XK_End: return 0x23;
        case XK_Home: return 0x24;
        case XK_Left: return 0x25;
        case XK_Up: return 0x26;
        case XK_Right: return 0x27;
        case XK_Down: return 0x28;
        case XK_Shift_L:
        case XK_Shift_R: return 0x10;
        case XK_Control_L:
        case XK_Control_R: return 0x11;
        case XK_Return:
        case XK_KP_Enter: return 0x0D;
        case XK_Tab: return 0x09;
        case XK_BackSpace: return 0x08;
        default: return 0;
    }
}

// Looks for a whole word in a space-separated list. A plain strstr would find GLX_EXT_swap_control
// inside GLX_EXT_swap_control_tear; here the character after the hit is '_', so the search moves
// on by one and continues.
bool ExtensionListed(const char* extensions, const char* name) {
    if (!extensions || !name || !*name) return false;
    const size_t length = strlen(name);
    for (const char* p = extensions; (p = strstr(p, name)) != nullptr; ++p) {
        // The test for the list's start comes first, so p[-1] is not read in front of the string.
        const bool starts = p == extensions || p[-1] == ' ';
        const bool ends = p[length] == ' ' || p[length] == '\0';
        if (starts && ends) return true;
    }
    return false;
}

// ---- X11Display --------------------------------------------------------------------------

std::unique_ptr<X11Display> X11Display::Open(std::string* why) {
    auto fail = [&](const char* text) {
        if (why) *why = text;
        return std::unique_ptr<X11Display>();
    };
    InitThreadsOnce();
    Display* display = XOpenDisplay(nullptr);
    if (!display) return fail("no X display can be opened (is DISPLAY set?)");
    int errorBase = 0, eventBase = 0;
    if (!glXQueryExtension(display, &errorBase, &eventBase)) {
        // No X11Display owns the connection yet, so it has to be closed by hand on this path.
        XCloseDisplay(display);
        return fail("the X display offers no OpenGL (GLX)");
    }
    std::unique_ptr<X11Display> result(new X11Display());
    result->display_ = display;
    // Interned once for the display's lifetime, so that CreateWindow, NextEvent and Wake need no
    // round trip for them. False creates an atom that the server does not know yet.
    result->deleteAtom_ = XInternAtom(display, "WM_DELETE_WINDOW", False);
    result->protocolsAtom_ = XInternAtom(display, "WM_PROTOCOLS", False);
    result->wakeAtom_ = XInternAtom(display, "_BRENMOOR_WAKE", False);
    return result;
}

X11Display::~X11Display() {
    if (display_) XCloseDisplay(Dpy(display_));
}

int X11Display::ScreenWidth() const { return DisplayWidth(Dpy(display_), DefaultScreen(Dpy(display_))); }
int X11Display::ScreenHeight() const { return DisplayHeight(Dpy(display_), DefaultScreen(Dpy(display_))); }

std::string X11Display::GlxExtensions() const {
    const char* text = glXQueryExtensionsString(Dpy(display_), DefaultScreen(Dpy(display_)));
    return text ? text : "";
}

// Returns the id to put into a window request, or 0 when nothing fits. CreateWindow reads 0 as
// "choose one without multisampling", so passing a failed result on still yields an ordinary
// window.
int X11Display::FindFbConfig(int samples) const {
    GLXFBConfig config = ChooseConfig(Dpy(display_), samples);
    if (!config) return 0;
    int id = 0;
    glXGetFBConfigAttrib(Dpy(display_), config, GLX_FBCONFIG_ID, &id);
    return id;
}

bool X11Display::WindowManagerPresent() const {
    Display* d = Dpy(display_);
    // True asks for the atom without creating it: if the server has no such name, no window
    // manager can have set the property.
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Length 1 means one 32-bit unit, enough for the single window id that a window manager leaves
    // on the root window.
    const int status = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format,
                                          &items, &after, &data);
    const bool present = status == Success && type == XA_WINDOW && items == 1;
    if (data) XFree(data);
    return present;
}

std::unique_ptr<X11GlWindow> X11Display::CreateWindow(const SX11WindowRequest& request, std::string* error) {
    auto fail = [&](const char* text) {
        if (error) *error = text;
        return std::unique_ptr<X11GlWindow>();
    };
    Display* d = Dpy(display_);
    GLXFBConfig config = request.fbConfigId ? ConfigById(d, request.fbConfigId) : ChooseConfig(d, 0);
    if (!config) return fail("no suitable OpenGL pixel format");
    XVisualInfo* visual = glXGetVisualFromFBConfig(d, config);
    if (!visual) return fail("no X visual for the OpenGL pixel format");
    const Window parent = request.parent ? Window(request.parent) : RootWindow(d, visual->screen);
    std::unique_ptr<X11GlWindow> w(new X11GlWindow());
    // Set before anything is created, since the destructor needs the owner to free the colormap if
    // a later step fails.
    w->owner_ = this;
    glXGetFBConfigAttrib(d, config, GLX_FBCONFIG_ID, &w->fbConfigId_);
    w->colormap_ = XCreateColormap(d, RootWindow(d, visual->screen), visual->visual, AllocNone);
    XSetWindowAttributes attributes{};
    attributes.colormap = w->colormap_;
    // The visual's depth may differ from the parent's. A border pixel and colormap of its own are
    // then required, as the inherited ones would make the server reject the window with BadMatch.
    attributes.border_pixel = 0;
    attributes.background_pixmap = None;
    attributes.event_mask = StructureNotifyMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                            ButtonReleaseMask | PointerMotionMask | FocusChangeMask | ExposureMask;
    // X refuses a window with a side of zero, so missing or negative sizes become 1.
    const int width = request.width > 0 ? request.width : 1;
    const int height = request.height > 0 ? request.height : 1;
    w->window_ = XCreateWindow(d, parent, 0, 0, unsigned(width), unsigned(height), 0, visual->depth, InputOutput,
                               visual->visual, CWColormap | CWBorderPixel | CWBackPixmap | CWEventMask, &attributes);
    XFree(visual);
    if (!w->window_) return fail("the X window could not be made");
    // A child window has no dealings with the window manager. For a top-level one,
    // WM_DELETE_WINDOW turns the close button into a message that NextEvent reports as Close;
    // without it the window manager may cut the connection.
    if (!request.parent) {
        Atom protocols[1] = {Atom(deleteAtom_)};
        XSetWMProtocols(d, Window(w->window_), protocols, 1);
        // A fixed position at the origin, as asked, rather than the window manager's choice.
        XSizeHints hints{};
        hints.flags = PPosition | USPosition;
        XSetWMNormalHints(d, Window(w->window_), &hints);
    }
    if (!request.className.empty()) {
        XClassHint hint{};
        hint.res_name = const_cast<char*>(request.className.c_str());
        hint.res_class = const_cast<char*>(request.className.c_str());
        XSetClassHint(d, Window(w->window_), &hint);
    }
    w->SetTitle(request.title);
    if (request.hideCursor) {
        // The same blank bitmap serves as shape and mask. With no mask bit set, no cursor pixel is
        // drawn.
        static const char empty[8] = {};
        const Pixmap blank = XCreateBitmapFromData(d, Window(w->window_), empty, 8, 8);
        XColor black{};
        w->cursor_ = XCreatePixmapCursor(d, blank, blank, &black, &black, 0, 0);
        // The bitmap may go at once, as the server keeps what the cursor needs; the cursor itself
        // lives until the destructor.
        XFreePixmap(d, blank);
        XDefineCursor(d, Window(w->window_), Cursor(w->cursor_));
    }
    if (request.fullScreen) {
        // Written straight into the property because the window is not mapped yet: a window
        // manager reads the initial state when Show() maps it. Format 32 data is handed to Xlib as
        // longs, which is what an Atom is.
        const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
        const Atom full = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
        XChangeProperty(d, Window(w->window_), state, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&full), 1);
    }
    // Makes sure the server has created the window before its id is used on another connection,
    // such as the one of GlxRenderContext.
    XSync(d, False);
    return w;
}

// Returns false when no event came within the timeout. True with the default kind means an event
// was taken that needs no action, so callers must look at the kind; a negative timeout waits
// without limit.
bool X11Display::NextEvent(SWindowEvent* out, int timeoutMs) {
    Display* d = Dpy(display_);
    *out = SWindowEvent{};
    // Events that Xlib has already read lie in its queue, where poll on the socket cannot see
    // them, so the queue is checked before waiting.
    if (XPending(d) == 0) {
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        if (poll(&fd, 1, timeoutMs) <= 0) return false;
        // The socket can turn readable without a complete event for the queue; XNextEvent would
        // then block past the timeout.
        if (XPending(d) == 0) return false;
    }
    XEvent e;
    XNextEvent(d, &e);
    out->window = e.xany.window;
    switch (e.type) {
        case ConfigureNotify:
            out->kind = WindowEventKind::Resize;
            out->width = e.xconfigure.width;
            out->height = e.xconfigure.height;
            break;
        case ClientMessage:
            // Other client messages, Wake()'s among them, keep the default kind: getting out of
            // poll is all that a wake needs.
            if (Atom(e.xclient.message_type) == Atom(protocolsAtom_) && Atom(e.xclient.data.l[0]) == Atom(deleteAtom_))
                out->kind = WindowEventKind::Close;
            break;
        case KeyPress:
        case KeyRelease:
            out->kind = e.type == KeyPress ? WindowEventKind::KeyDown : WindowEventKind::KeyUp;
            // Index 0 is the key without Shift, so 'a' and Shift+a both give XK_a and virtual key
            // 'A'; Shift shows up in the modifiers.
            out->keysym = uint32_t(XLookupKeysym(&e.xkey, 0));
            out->virtualKey = VirtualKeyFromKeysym(out->keysym);
            out->keycode = e.xkey.keycode;
            out->modifiers = Modifiers(e.xkey.state);
            out->x = e.xkey.x;
            out->y = e.xkey.y;
            break;
        case ButtonPress:
        case ButtonRelease:
            out->x = e.xbutton.x;
            out->y = e.xbutton.y;
            out->modifiers = Modifiers(e.xbutton.state);
            // Wheel turns arrive as clicks of buttons 4 and 5. The press carries the step of 120
            // or -120; the release is left at the default kind, or each notch would count twice.
            if (e.xbutton.button == Button4 || e.xbutton.button == Button5) {
                if (e.type == ButtonPress) {
                    out->kind = WindowEventKind::Wheel;
                    out->wheel = e.xbutton.button == Button4 ? 120 : -120;
                }
                break;
            }
            out->kind = e.type == ButtonPress ? WindowEventKind::ButtonDown : WindowEventKind::ButtonUp;
            out->button = int(e.xbutton.button);
            break;
        case MotionNotify:
            out->kind = WindowEventKind::Motion;
            out->x = e.xmotion.x;
            out->y = e.xmotion.y;
            out->modifiers = Modifiers(e.xmotion.state);
            break;
        case FocusIn:
            out->kind = WindowEventKind::Activated;
            break;
        default:
            break;
    }
    return true;
}

// Ends a wait in NextEvent by sending a message to the window. With no event mask it goes to the
// client that created the window, and the flush keeps it from sitting in Xlib's output buffer.
void X11Display::Wake(uint64_t window) {
    Display* d = Dpy(display_);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = Window(window);
    e.xclient.message_type = Atom(wakeAtom_);
    e.xclient.format = 32;
    XSendEvent(d, Window(window), False, NoEventMask, &e);
    XFlush(d);
}

// ---- X11GlWindow -------------------------------------------------------------------------

X11GlWindow::~X11GlWindow() {
    // The display is reached through the owner, so the X11Display must still be alive here.
    if (!owner_ || !owner_->display_) return;
    Display* d = Dpy(owner_->display_);
    if (window_) XDestroyWindow(d, Window(window_));
    if (cursor_) XFreeCursor(d, Cursor(cursor_));
    if (colormap_) XFreeColormap(d, Colormap(colormap_));
    XSync(d, False);
}

void X11GlWindow::Show() {
    Display* d = Dpy(owner_->display_);
    XMapRaised(d, Window(window_));
    XSync(d, False);
    // Wait for the map, keeping every other event for the message loop.
    XEvent e;
    // Waits at most about two seconds (400 times 5 ms), and less if other traffic ends the polls
    // early, so a window that is not mapped cannot hang the caller.
    for (int tries = 0; tries < 400; ++tries) {
        if (XCheckTypedWindowEvent(d, Window(window_), MapNotify, &e)) return;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, 5);
    }
}

void X11GlWindow::ClientSize(int* width, int* height) const {
    XWindowAttributes a{};
    XGetWindowAttributes(Dpy(owner_->display_), Window(window_), &a);
    *width = a.width;
    *height = a.height;
}

bool X11GlWindow::WindowClientSize(uint64_t window, int* width, int* height) const {
    XWindowAttributes a{};
    // On failure the outputs stay as they were, so callers must test the result before using them.
    if (!XGetWindowAttributes(Dpy(owner_->display_), Window(window), &a)) return false;
    *width = a.width;
    *height = a.height;
    return true;
}

void X11GlWindow::Resize(int width, int height) {
    Display* d = Dpy(owner_->display_);
    XResizeWindow(d, Window(window_), unsigned(width > 0 ? width : 1), unsigned(height > 0 ? height : 1));
    XFlush(d);
}

void X11GlWindow::ClientToScreen(int x, int y, int* screenX, int* screenY) const {
    Display* d = Dpy(owner_->display_);
    Window child = 0;
    // Xlib insists on a place for the child window; the value is not used.
    XTranslateCoordinates(d, Window(window_), DefaultRootWindow(d), x, y, screenX, screenY, &child);
}

void X11GlWindow::WarpPointer(int x, int y) {
    Display* d = Dpy(owner_->display_);
    // None as the source window moves the pointer from wherever it is; x and y count from this
    // window's corner.
    XWarpPointer(d, None, Window(window_), 0, 0, 0, 0, x, y);
    XFlush(d);
}

// Sets the title twice: WM_NAME through XStoreName for old window managers, and _NET_WM_NAME,
// which is defined as UTF-8. The length of the second is in bytes, not characters.
void X11GlWindow::SetTitle(const std::string& title) {
    Display* d = Dpy(owner_->display_);
    XStoreName(d, Window(window_), title.c_str());
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, Window(window_), name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
    XFlush(d);
}

// Freezes the size the window has at this call: at 800 by 600, minimum and maximum both become 800
// by 600. Set the size first. The whole hint property is replaced, so false lifts the limits and
// the position flags must be repeated.
void X11GlWindow::SetFixedFrame(bool fixed) {
    Display* d = Dpy(owner_->display_);
    XSizeHints hints{};
    hints.flags = PPosition | USPosition;
    if (fixed) {
        int w = 0, h = 0;
        ClientSize(&w, &h);
        hints.flags |= PMinSize | PMaxSize;
        hints.min_width = hints.max_width = w;
        hints.min_height = hints.max_height = h;
    }
    XSetWMNormalHints(d, Window(window_), &hints);
    XFlush(d);
}

void X11GlWindow::SendHostHandshake(uint64_t host, uint32_t magic) {
    Display* d = Dpy(owner_->display_);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = Window(host);
    // ReadHostHandshake accepts the message only if this name equals kHostHandshakeAtomName, and
    // it expects the magic first and the window second.
    e.xclient.message_type = XInternAtom(d, "_BRENMOOR_HOST_HANDSHAKE", False);
    e.xclient.format = 32;
    // Xlib stores format 32 items as longs, yet sends 32 bits of each.
    e.xclient.data.l[0] = long(magic);
    e.xclient.data.l[1] = long(window_);
    XSendEvent(d, Window(host), False, NoEventMask, &e);
    XSync(d, False);
}

// ---- GlxRenderContext --------------------------------------------------------------------

std::unique_ptr<GlxRenderContext> GlxRenderContext::Create(uint64_t window, int fbConfigId, std::string* error) {
    auto fail = [&](const char* text) {
        if (error) *error = text;
        return std::unique_ptr<GlxRenderContext>();
    };
    InitThreadsOnce();
    std::unique_ptr<GlxRenderContext> c(new GlxRenderContext());
    Display* d = XOpenDisplay(nullptr);
    if (!d) return fail("no X display can be opened");
    // Handed over before the checks below, so that each later failure closes the connection
    // through the destructor.
    c->display_ = d;
    c->window_ = window;
    GLXFBConfig config = ConfigById(d, fbConfigId);
    if (!config) return fail("the window's OpenGL pixel format is unknown");
    c->config_ = config;
    GLXContext context = glXCreateNewContext(d, config, GLX_RGBA_TYPE, nullptr, True);
    if (!context) return fail("no OpenGL context");
    c->context_ = context;
    if (!glXMakeCurrent(d, Window(window), context)) return fail("the OpenGL context cannot be made current");
    return c;
}

GlxRenderContext::~GlxRenderContext() {
    Display* d = Dpy(display_);
    if (!d) return;
    // Releases the context of the calling thread, so destroy the object on the thread that
    // renders; a context still current elsewhere would outlive glXDestroyContext.
    glXMakeCurrent(d, None, nullptr);
    if (context_) glXDestroyContext(d, GLXContext(context_));
    XCloseDisplay(d);
}

bool GlxRenderContext::HasGlxExtension(const char* name) const {
    Display* d = Dpy(display_);
    return ExtensionListed(glXQueryExtensionsString(d, DefaultScreen(d)), name);
}

// Swaps the context for one of at least the asked version. Nothing is shared with the old one, so
// textures, buffers and shaders made before are lost: call it before creating any.
bool GlxRenderContext::Recreate(int major, int minor) {
    Display* d = Dpy(display_);
    using CreateFn = GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*);
    auto create = reinterpret_cast<CreateFn>(glXGetProcAddressARB(
        reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
    if (!create) return false;
    const int attributes[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, major, GLX_CONTEXT_MINOR_VERSION_ARB, minor,
                              GLX_CONTEXT_FLAGS_ARB, 0, None};
    GLXContext replacement = create(d, GLXFBConfig(config_), nullptr, True, attributes);
    // The old context is untouched up to here, so a refused version leaves the caller with a
    // working one.
    if (!replacement) return false;
    glXMakeCurrent(d, None, nullptr);
    glXDestroyContext(d, GLXContext(context_));
    context_ = replacement;
    return glXMakeCurrent(d, Window(window_), replacement);
}

bool GlxRenderContext::HasSwapControl() const {
    return HasGlxExtension("GLX_EXT_swap_control") || HasGlxExtension("GLX_MESA_swap_control") ||
           HasGlxExtension("GLX_SGI_swap_control");
}

// The EXT function names the drawable, while the MESA and SGI ones act on the current context, so
// the context must be current. The last branch assumes SGI, so ask HasSwapControl first.
void GlxRenderContext::SetSwapInterval(int interval) {
    Display* d = Dpy(display_);
    if (HasGlxExtension("GLX_EXT_swap_control")) {
        using Fn = void (*)(Display*, GLXDrawable, int);
        if (auto f = reinterpret_cast<Fn>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXSwapIntervalEXT"))))
            f(d, Window(window_), interval);
        return;
    }
    using Fn = int (*)(unsigned);
    const char* name = HasGlxExtension("GLX_MESA_swap_control") ? "glXSwapIntervalMESA" : "glXSwapIntervalSGI";
    if (auto f = reinterpret_cast<Fn>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name))))
        f(unsigned(interval));
}

void GlxRenderContext::SwapBuffers() { glXSwapBuffers(Dpy(display_), Window(window_)); }

}  // namespace platform
