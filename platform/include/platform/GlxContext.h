#pragma once
// An OpenGL context with a window of its own on the X display: for programs and tests that draw
// and read frames back without the visualisation window (under Xvfb in the tests).
#include <memory>
#include <string>

namespace platform {

struct SGlxContextState;

class GlxContext {
public:
    /// Opens the display named by DISPLAY, makes a width x height window with a double-buffered
    /// 8-bit RGBA configuration and a context, maps the window and makes the context current on
    /// the calling thread. Null, with the reason in `error`, when any of that fails.
    static std::unique_ptr<GlxContext> Create(int width, int height, std::string* error);
    GlxContext(const GlxContext&) = delete;
    GlxContext& operator=(const GlxContext&) = delete;
    /// Releases the context, the window and the display connection.
    ~GlxContext();

    /// Shows the back buffer.
    void SwapBuffers();
    int Width() const { return width_; }
    int Height() const { return height_; }

private:
    GlxContext() = default;
    std::unique_ptr<SGlxContextState> state_;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace platform
