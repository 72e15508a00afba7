/*
 * Reaches windows of other X11 clients over one process-wide xcb connection: it passes a handshake
 * to a host window, detaches a window from its parent and feeds it synthetic keys and wheel turns.
 * The public functions take ConnectionLock before asking Connection() for the shared state, so
 * threads take turns; the helpers in the unnamed namespace count on their caller holding that
 * lock. Without a display the public functions return false.
 */
#include "platform/X11Host.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

// One connection for the process, opened on first use and kept to the end (a failed open is
// retried on the next call, so a display that comes up later is still found).
struct SHostConnection {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t handshakeAtom = 0;
};

std::mutex& ConnectionLock() {
    static std::mutex lock;
    return lock;
}

// Call with ConnectionLock held, as the static state is filled in here without a lock of its own.
SHostConnection* Connection() {
    static SHostConnection state;
    if (state.connection) return &state;
    if (!getenv("DISPLAY")) return nullptr;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    // xcb_connect returns an object even when connecting fails, so the error state decides, and
    // the failed object still has to be released.
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return nullptr;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (!screens.rem) {
        xcb_disconnect(c);
        return nullptr;
    }
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, uint16_t(strlen(kHostHandshakeAtomName)), kHostHandshakeAtomName), nullptr);
    if (!atom) {
        xcb_disconnect(c);
        return nullptr;
    }
    state.handshakeAtom = atom->atom;
    free(atom);
    state.root = screens.data->root;
    // Stored last, because a set connection marks the state as ready: the failures above leave it
    // null and the next call starts afresh.
    state.connection = c;
    return &state;
}

// Waits until the server has handled everything sent so far (one round trip).
void Sync(xcb_connection_t* c) {
    // The focus itself does not matter: the server takes a connection's requests in order, so this
    // reply shows that the earlier ones were handled.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

bool Exists(SHostConnection* s, uint64_t window) {
    // X ids have 32 bits. Without the range test the cast would cut 0x100000005 down to 5 and ask
    // about a different window.
    if (!window || window > 0xFFFFFFFFu) return false;
    xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(
        s->connection, xcb_get_window_attributes(s->connection, xcb_window_t(window)), nullptr);
    const bool found = reply != nullptr;
    free(reply);
    return found;
}

// Input events for another client's window: xcb_send_event takes a 32-byte event record.
bool SendInput(SHostConnection* s, uint64_t window, uint8_t type, uint8_t detail, int x, int y, uint32_t state,
               uint32_t mask) {
    xcb_key_press_event_t e;  // key and button events share this layout
    memset(&e, 0, sizeof e);
    e.response_type = type;
    e.detail = detail;
    e.time = XCB_CURRENT_TIME;
    e.root = s->root;
    e.event = xcb_window_t(window);
    e.child = XCB_NONE;
    e.event_x = int16_t(x);
    e.event_y = int16_t(y);
    e.state = uint16_t(state);
    e.same_screen = 1;
    char record[32];
    memset(record, 0, sizeof record);
    memcpy(record, &e, sizeof e < sizeof record ? sizeof e : sizeof record);
    // The checked request waits for the server's verdict, so a window that vanished after Exists()
    // gives false here, not an error left in the event queue.
    xcb_void_cookie_t cookie = xcb_send_event_checked(s->connection, 0, xcb_window_t(window), mask, record);
    xcb_generic_error_t* error = xcb_request_check(s->connection, cookie);
    const bool ok = error == nullptr;
    free(error);
    return ok;
}

}  // namespace

bool ReadHostHandshake(const void* xcbEvent, SHostHandshake* out) {
    if (!xcbEvent || !out) return false;
    const auto* generic = static_cast<const xcb_generic_event_t*>(xcbEvent);
    // The top bit marks events that came through a send request: a sent client message arrives as
    // 0xA1, and masking leaves 0x21, XCB_CLIENT_MESSAGE.
    if ((generic->response_type & 0x7F) != XCB_CLIENT_MESSAGE) return false;
    const auto* message = static_cast<const xcb_client_message_event_t*>(xcbEvent);
    if (message->format != 32) return false;
    xcb_atom_t atom = 0;
    {
        // The event may come from another connection; atoms are shared by all clients of a server,
        // so the one interned here still compares correctly.
        std::lock_guard<std::mutex> guard(ConnectionLock());
        SHostConnection* s = Connection();
        if (!s) return false;
        atom = s->handshakeAtom;
    }
    if (message->type != atom) return false;
    out->host = message->window;
    out->magic = message->data.data32[0];
    out->engineWindow = message->data.data32[1];
    return true;
}

bool SendHostHandshake(uint64_t host, uint32_t magic, uint64_t engineWindow) {
    std::lock_guard<std::mutex> guard(ConnectionLock());
    SHostConnection* s = Connection();
    if (!s || !host || host > 0xFFFFFFFFu) return false;
    xcb_client_message_event_t e;
    memset(&e, 0, sizeof e);
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = xcb_window_t(host);
    e.type = s->handshakeAtom;
    e.data.data32[0] = magic;
    e.data.data32[1] = uint32_t(engineWindow);
    // With an empty event mask the server delivers the message to the client that created the host
    // window, whatever events it selected.
    xcb_send_event(s->connection, 0, xcb_window_t(host), XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
    Sync(s->connection);
    return true;
}

bool NativeWindowExists(uint64_t window) {
    std::lock_guard<std::mutex> guard(ConnectionLock());
    SHostConnection* s = Connection();
    return s && Exists(s, window);
}

bool ReleaseNativeWindow(uint64_t window) {
    std::lock_guard<std::mutex> guard(ConnectionLock());
    SHostConnection* s = Connection();
    if (!s || !Exists(s, window)) return false;
    // Unmapped first, so that the window does not appear on the screen as a child of the root.
    xcb_unmap_window(s->connection, xcb_window_t(window));
    xcb_reparent_window(s->connection, xcb_window_t(window), s->root, 0, 0);
    // A round trip: the window has left its parent before the caller destroys that one.
    free(xcb_get_input_focus_reply(s->connection, xcb_get_input_focus(s->connection), nullptr));
    return true;
}

bool PostNativeKey(uint64_t window, bool press, uint32_t keycode, uint32_t state) {
    std::lock_guard<std::mutex> guard(ConnectionLock());
    SHostConnection* s = Connection();
    if (!s || !Exists(s, window) || keycode > 255) return false;
    const bool ok = SendInput(s, window, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, uint8_t(keycode), 0, 0, state,
                              press ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE);
    xcb_flush(s->connection);
    return ok;
}

bool SendNativeWheel(uint64_t window, int delta, int x, int y, uint32_t state) {
    std::lock_guard<std::mutex> guard(ConnectionLock());
    SHostConnection* s = Connection();
    if (!s || !Exists(s, window) || delta == 0) return false;
    // X reports a wheel turn as a click of button 4 (up) or 5 (down).
    const uint8_t button = delta > 0 ? 4 : 5;
    // Each full 120 is one click: 360 gives three, -240 gives two of button 5, and a small turn
    // such as 30 is raised to one.
    int notches = (delta > 0 ? delta : -delta) / 120;
    if (notches < 1) notches = 1;
    bool ok = true;
    for (int i = 0; i < notches && ok; ++i) {
        ok = SendInput(s, window, XCB_BUTTON_PRESS, button, x, y, state, XCB_EVENT_MASK_BUTTON_PRESS) &&
             SendInput(s, window, XCB_BUTTON_RELEASE, button, x, y, state, XCB_EVENT_MASK_BUTTON_RELEASE);
    }
    Sync(s->connection);
    return ok;
}

}  // namespace platform
