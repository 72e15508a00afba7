#pragma once
// What a host program does with a window of another thread or module on the X display: read the
// handshake by which that window announces itself, test whether it still exists, and hand it
// keys and wheel turns. Windows are X window ids; 0 is no window. Each call works on a
// connection of this module's own, so it never shares an Xlib or xcb connection with a toolkit.
#include <cstdint>

namespace platform {

/// The client message type of the handshake ("_BRENMOOR_HOST_HANDSHAKE"): a 32-bit message whose
/// first word is the shared magic value and whose second is the announcing window's id.
inline constexpr const char* kHostHandshakeAtomName = "_BRENMOOR_HOST_HANDSHAKE";

struct SHostHandshake {
    uint64_t host = 0;          ///< the window the message was sent to
    uint32_t magic = 0;         ///< the first word, compared by the host
    uint64_t engineWindow = 0;  ///< the window that announces itself
};

/// Whether `xcbEvent` (an xcb event as a toolkit's native event filter receives it) is a host
/// handshake; fills `out` when it is. False without a display.
bool ReadHostHandshake(const void* xcbEvent, SHostHandshake* out);

/// Sends the handshake to `host` for `engineWindow`, as an engine's window does (for tests and
/// hosts that stand in for one); returns once the server has it. False without a display.
bool SendHostHandshake(uint64_t host, uint32_t magic, uint64_t engineWindow);

/// Whether `window` exists on the display (false for 0 or without a display).
bool NativeWindowExists(uint64_t window);

/// Hides `window` and moves it under the root window, so that it outlives the window that holds
/// it now (the display destroys a window's children with it); returns once the server has done
/// it. False when the window does not exist or without a display.
bool ReleaseNativeWindow(uint64_t window);

/// Queues a key press or release for `window` (hardware key code and modifier state as the X
/// server numbers them) without waiting for it to be handled.
bool PostNativeKey(uint64_t window, bool press, uint32_t keycode, uint32_t state);

/// Hands `window` a wheel turn at (x, y) of its client area: one press and release of button 4
/// (away from the user) or 5 per 120 units of `delta`, at least one; returns once the server has
/// delivered them.
bool SendNativeWheel(uint64_t window, int delta, int x, int y, uint32_t state);

}  // namespace platform
