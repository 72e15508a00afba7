#pragma once
// Whether a window system is there to show windows on: the X display that DISPLAY names, tried
// once, so that a program can run without windows instead of failing inside a toolkit.
#include <string>

namespace platform {

/// Whether the X display of DISPLAY accepts a connection; the reason in `why` when not.
bool X11DisplayReachable(std::string* why);

}  // namespace platform
