/*
 * Tests the X display by really connecting, and holds the connection until destruction.
 */
#include "platform/DisplayProbe.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace platform {

X11DisplayProbe::X11DisplayProbe() {
    const char* display = getenv("DISPLAY");
    if (!display || !*display) {
        why = "DISPLAY is not set";
        return;
    }
    xcb_connection_t* c = xcb_connect(display, nullptr);
    // Stored before the check, because a failed xcb connection is still an object that needs
    // xcb_disconnect.
    connection = c;
    reachable = xcb_connection_has_error(c) == 0;
    if (!reachable) why = std::string("the X display ") + display + " cannot be reached";
}

X11DisplayProbe::~X11DisplayProbe() {
    if (connection) xcb_disconnect(static_cast<xcb_connection_t*>(connection));
}

}  // namespace platform
