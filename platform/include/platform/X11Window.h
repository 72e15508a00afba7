#pragma once
// The 3-D view's window on X11 with OpenGL through GLX. The window thread owns one display
// connection (X11Display): it makes the window, reads its events and moves or resizes it. The
// render thread makes its own connection and OpenGL context for that window (GlxRenderContext),
// so the two threads never share an Xlib connection.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

/// What happened to a window, in the terms the window code needs.
enum class WindowEventKind : int {
    Nothing = 0,
    Resize,      ///< the client area has a new size (width, height)
    Close,       ///< the window manager asks to close the window
    KeyDown,     ///< a key went down (keysym, keycode, modifiers)
    KeyUp,       ///< a key went up
    ButtonDown,  ///< a mouse button went down (button, x, y, modifiers)
    ButtonUp,    ///< a mouse button went up
    Motion,      ///< the pointer moved (x, y, modifiers)
    Wheel,       ///< the wheel turned (wheel: +120 per notch away from the user, x, y)
    Activated,   ///< the window became active (focus came in)
};

/// Modifier bits of SWindowEvent::modifiers.
enum WindowModifier : uint32_t {
    ModifierShift = 0x1,
    ModifierControl = 0x4,
    ModifierButton1 = 0x100,  ///< left button held
    ModifierButton2 = 0x200,  ///< middle button held
    ModifierButton3 = 0x400,  ///< right button held
};

struct SWindowEvent {
    WindowEventKind kind = WindowEventKind::Nothing;
    uint64_t window = 0;     ///< the window it concerns
    int x = 0, y = 0;        ///< pointer position in the client area, y from the top
    int width = 0, height = 0;
    uint32_t keysym = 0;     ///< the key's symbol without modifiers (lower-case letters)
    uint32_t keycode = 0;    ///< the key's hardware code
    uint32_t virtualKey = 0; ///< the key's Windows-style virtual-key code (VirtualKeyFromKeysym)
    uint32_t modifiers = 0;  ///< WindowModifier bits
    int button = 0;          ///< 1 left, 2 middle, 3 right
    int wheel = 0;           ///< signed wheel delta
};

/// What a new window should be.
struct SX11WindowRequest {
    int width = 0;                ///< client size
    int height = 0;
    std::string title;            ///< window title (UTF-8)
    std::string className;        ///< WM_CLASS name and class
    uint64_t parent = 0;          ///< a host's window to live in (0: a top-level window)
    bool fullScreen = false;      ///< ask the window manager for the whole screen
    int fbConfigId = 0;           ///< the GLX configuration to use; 0: the plain double-buffered RGBA8 one
    bool hideCursor = false;      ///< an empty cursor over the window
};

class X11GlWindow;

/// One connection to the X display, used by one thread.
class X11Display {
public:
    /// Opens the display named by DISPLAY; null, with the reason in `why`, when there is none or
    /// it offers no GLX.
    static std::unique_ptr<X11Display> Open(std::string* why);
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    /// Size of the default screen in pixels.
    int ScreenWidth() const;
    int ScreenHeight() const;
    /// The GLX extension string of the default screen.
    std::string GlxExtensions() const;
    /// The id of a double-buffered RGBA8 configuration with 24 depth and 8 stencil bits and at
    /// least `samples` samples (0: without multisampling); 0 when the driver has none.
    int FindFbConfig(int samples) const;
    /// Whether a window manager that follows the extended hints runs.
    bool WindowManagerPresent() const;

    /// Makes a window (not yet shown); null, with the reason in `error`, on failure.
    std::unique_ptr<X11GlWindow> CreateWindow(const SX11WindowRequest& request, std::string* error);

    /// The next event of this connection's windows, waiting up to `timeoutMs`; false when none
    /// came. Events that the window code does not use are swallowed.
    bool NextEvent(SWindowEvent* event, int timeoutMs);
    /// Sends an event to this connection's own windows to end a wait in NextEvent from another
    /// thread (a NextEvent that receives it returns kind Nothing).
    void Wake(uint64_t window);

    /// The Xlib display (for the window code of this library only).
    void* Native() const { return display_; }

private:
    X11Display() = default;
    void* display_ = nullptr;
    unsigned long deleteAtom_ = 0, protocolsAtom_ = 0, wakeAtom_ = 0;
    friend class X11GlWindow;
};

/// A window with an OpenGL-capable visual.
class X11GlWindow {
public:
    ~X11GlWindow();
    X11GlWindow(const X11GlWindow&) = delete;
    X11GlWindow& operator=(const X11GlWindow&) = delete;

    uint64_t Id() const { return window_; }
    int FbConfigId() const { return fbConfigId_; }
    /// Maps the window and waits until it is shown.
    void Show();
    /// Client size now (asks the server).
    void ClientSize(int* width, int* height) const;
    /// Changes the client size.
    void Resize(int width, int height);
    /// Position of a client point on the screen.
    void ClientToScreen(int x, int y, int* screenX, int* screenY) const;
    /// Puts the pointer at a client point.
    void WarpPointer(int x, int y);
    /// Sets the title.
    void SetTitle(const std::string& title);
    /// Shows or hides the window frame's decorations (resizing border and buttons), for a
    /// fixed-size recording.
    void SetFixedFrame(bool fixed);
    /// Tells a host window, with a client message of type "_BRENMOOR_HOST_HANDSHAKE" carrying
    /// `magic` and this window's id, that the window is ready to be taken; waits until the
    /// server has it.
    void SendHostHandshake(uint64_t host, uint32_t magic);
    /// Client size of another window (a host's); false when it does not exist.
    bool WindowClientSize(uint64_t window, int* width, int* height) const;

private:
    X11GlWindow() = default;
    X11Display* owner_ = nullptr;
    uint64_t window_ = 0;
    unsigned long colormap_ = 0;
    unsigned long cursor_ = 0;
    int fbConfigId_ = 0;
    friend class X11Display;
};

/// An OpenGL context for a window, on a display connection of its own: made, used and ended on
/// the render thread.
class GlxRenderContext {
public:
    /// Opens a connection, makes a context for `window` with its configuration `fbConfigId` and
    /// makes it current on the calling thread; null, with the reason in `error`, on failure.
    static std::unique_ptr<GlxRenderContext> Create(uint64_t window, int fbConfigId, std::string* error);
    /// Makes no context current, ends the context and closes the connection.
    ~GlxRenderContext();
    GlxRenderContext(const GlxRenderContext&) = delete;
    GlxRenderContext& operator=(const GlxRenderContext&) = delete;

    /// Whether the GLX extension string names `name` as a whole word.
    bool HasGlxExtension(const char* name) const;
    /// Replaces the context by one made through the context-creation extension for version
    /// major.minor (flags 0, nothing shared) and makes it current; false (the old context stays)
    /// when that fails.
    bool Recreate(int major, int minor);
    /// Whether a swap interval can be set.
    bool HasSwapControl() const;
    /// Swap interval: 1 waits for the display's refresh, 0 does not.
    void SetSwapInterval(int interval);
    /// Shows the back buffer.
    void SwapBuffers();

private:
    GlxRenderContext() = default;
    void* display_ = nullptr;
    void* context_ = nullptr;
    void* config_ = nullptr;
    uint64_t window_ = 0;
};

/// The Windows-style virtual-key code that the window code indexes its key tables with, for an
/// X key symbol: letters by their capital ('A'..'Z'), digits, F1..F12 (0x70..0x7B), Escape 0x1B,
/// Space 0x20, Page Up/Down 0x21/0x22, End 0x23, Home 0x24, the arrows 0x25..0x28, Shift 0x10,
/// Control 0x11, the keypad digits 0x60..0x69; 0 for any other key.
uint32_t VirtualKeyFromKeysym(uint32_t keysym);

/// Whether `name` occurs in the space-separated list `extensions` as a whole word.
bool ExtensionListed(const char* extensions, const char* name);

}  // namespace platform
