#pragma once
// Whether a window system is there to show windows on: the X display that DISPLAY names, tried
// once, so that a program can run without windows instead of failing inside a toolkit.
#include <string>

namespace platform {

/// A connection to the X display of DISPLAY, held while it lives: an X server resets when its
/// last client leaves and refuses connections meanwhile, so the toolkit connects while the probe
/// still holds its own.
class X11DisplayProbe {
public:
    X11DisplayProbe();
    ~X11DisplayProbe();
    X11DisplayProbe(const X11DisplayProbe&) = delete;
    X11DisplayProbe& operator=(const X11DisplayProbe&) = delete;

    /// Whether the display accepted the connection.
    bool Reachable() const { return reachable; }
    /// Why not, when it did not.
    const std::string& Why() const { return why; }

private:
    void* connection = nullptr;
    bool reachable = false;
    std::string why;
};

}  // namespace platform
