#include "platform/DisplayProbe.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace platform {

bool X11DisplayReachable(std::string* why) {
    const char* display = getenv("DISPLAY");
    if (!display || !*display) {
        if (why) *why = "DISPLAY is not set";
        return false;
    }
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    if (error != 0) {
        if (why) *why = std::string("the X display ") + display + " cannot be reached";
        return false;
    }
    return true;
}

}  // namespace platform
