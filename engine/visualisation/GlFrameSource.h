#pragma once
// The capture's read-back from OpenGL: the frame being drawn, read from the buffer the context
// draws into (the back buffer of a double-buffered window), so it must run before the swap.
#include "visualisation/FrameCapture.h"

#include <functional>

class CGlFrameSource : public ICaptureFrameSource {
public:
    /// `clientSize` reports the window's client size (the window knows it; OpenGL does not).
    explicit CGlFrameSource(std::function<void(u32*, u32*)> clientSize) : clientSize(std::move(clientSize)) {}

    void ClientSize(u32* width, u32* height) override { clientSize(width, height); }
    /// Reads with the calling thread's current context; false on an OpenGL error.
    bool ReadPixels(u32 width, u32 height, u8* bgra) override;

private:
    std::function<void(u32*, u32*)> clientSize;
};
