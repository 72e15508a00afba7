#pragma once
// The small OpenGL helpers that every renderer and the window's 2-D drawing share: the state of
// one OpenGL context that skips repeated state calls (capabilities, current colour, viewport,
// client arrays), the scope guards on one capability, the texture holder, the error messages after
// buffer binds and the default lighting. Everything here runs on the render thread and needs no
// lock.
//
// The render thread makes one CGlState with its context, and the renderers and the window's
// drawing reach the context's state through it; a test makes a fresh one for each context. The
// cached calls go through the calls the state is made with (IGlStateCalls), the real OpenGL
// functions unless a test counts the calls that actually reach OpenGL.
#include <GL/glew.h>

#include "varnel/VarnelTypes.h"

/// The OpenGL state functions that the caches call.
class IGlStateCalls {
public:
    virtual ~IGlStateCalls() = default;
    virtual void Enable(GLenum capability) = 0;
    virtual void Disable(GLenum capability) = 0;
    virtual void Color4ubv(const GLubyte* rgba) = 0;
    virtual void Viewport(GLint x, GLint y, GLsizei width, GLsizei height) = 0;
    virtual void VertexPointer(GLint size, GLenum type, GLsizei stride, const void* pointer) = 0;
    virtual void NormalPointer(GLenum type, GLsizei stride, const void* pointer) = 0;
    virtual void BindBuffer(GLenum target, GLuint buffer) = 0;
};

/// The real OpenGL functions (a counting test double derives from it and forwards).
class CDirectGlCalls : public IGlStateCalls {
public:
    void Enable(GLenum capability) override;
    void Disable(GLenum capability) override;
    void Color4ubv(const GLubyte* rgba) override;
    void Viewport(GLint x, GLint y, GLsizei width, GLsizei height) override;
    void VertexPointer(GLint size, GLenum type, GLsizei stride, const void* pointer) override;
    void NormalPointer(GLenum type, GLsizei stride, const void* pointer) override;
    void BindBuffer(GLenum target, GLuint buffer) override;
};
/// The one set of real calls (it holds nothing).
IGlStateCalls& DirectGlCalls();

/// Capability enumerants the cache covers (all of OpenGL's fixed-function ones lie below this).
inline constexpr u32 kGlCapabilityCacheSize = 0x10000;

/// The client-array pointers last given; all bits set in a field means unknown.
struct SGlArrayStateCache {
    u64 vertexPointer;
    i32 vertexSize;
    i32 vertexStride;
    u32 vertexType;
    u64 normalPointer;
    i32 normalStride;
    u32 normalType;
};

/// The viewport last set.
struct SViewportCache {
    i32 x, y, width, height;
};

/// Packs RGBA bytes as the colour cache holds them.
inline constexpr u32 PackColour(u8 r, u8 g, u8 b, u8 a) {
    return u32(r) | (u32(g) << 8) | (u32(b) << 16) | (u32(a) << 24);
}
/// A float colour component as a byte: rounded, clamped to 0..255.
u8 ColourByte(f32 value);

/// What the engine last set in one OpenGL context, so that a repeated state call does not reach
/// OpenGL. Made in step with a fresh context (Reset); lives as long as the context.
class CGlState {
public:
    /// The state of a fresh context, whose state calls go to `calls` (kept by reference).
    explicit CGlState(IGlStateCalls& calls = DirectGlCalls());
    CGlState(const CGlState&) = delete;
    CGlState& operator=(const CGlState&) = delete;

    /// Puts the caches in step with a freshly made context: every capability disabled, the colour
    /// opaque white, the viewport and the client arrays unknown.
    void Reset();

    /// Enables or disables a capability when its cache entry says otherwise.
    void SetCapability(GLenum capability, bool enabled);
    /// The cache's view of a capability.
    bool CapabilityEnabled(GLenum capability) const;
    /// Records a capability that was set past the cache (a direct glEnable of the context's set-up).
    void NoteCapability(GLenum capability, bool enabled);

    /// Sets the current colour unless it is the cached one.
    void SetColour(u8 r, u8 g, u8 b, u8 a);
    /// The same from floats 0..1 (rounded, clamped).
    void SetColourF(f32 r, f32 g, f32 b, f32 a);
    /// Forgets the cached colour: drawing with a colour array leaves OpenGL's current colour
    /// undefined, so the next SetColour must reach OpenGL whatever it asks for.
    void InvalidateColour();
    /// The RGBA bytes last given to glColor4ubv (byte 0 red).
    u32 Colour() const { return colour; }

    /// glViewport unless the cached viewport is the same.
    void SetViewport(i32 x, i32 y, i32 width, i32 height);
    /// Forgets the viewport (something restored it behind the cache's back).
    void InvalidateViewport();
    const SViewportCache& Viewport() const { return viewport; }
    /// A 2-D pass over width x height pixels: the viewport over all of them, a projection of one
    /// unit a pixel with the origin at the bottom left, and the model-view matrix mode.
    void SetPixelProjection(i32 width, i32 height);

    /// Marks every field of the client-array cache unknown.
    void InvalidateArrayState();
    /// glVertexPointer unless the cache holds these values already.
    void VertexPointer(GLint size, GLenum type, GLsizei stride, const void* pointer);
    /// glNormalPointer unless the cache holds these values already.
    void NormalPointer(GLenum type, GLsizei stride, const void* pointer);
    const SGlArrayStateCache& ArrayState() const { return arrays; }

    /// Binds a buffer through the state calls; logs a pending OpenGL error at level 3 naming the
    /// source unit and line and returns it (0 when none).
    GLenum BindBuffer(GLenum target, GLuint buffer, const char* unit, int line);
    /// Generates a buffer object into *name and fills it with `bytes` of `data` for `usage`,
    /// leaving no buffer bound; each failing step logs its error (binds name `unit` and `line`).
    /// False when any step failed.
    bool CreateBuffer(GLenum target, u32* name, GLsizeiptrARB bytes, const void* data, GLenum usage, const char* unit,
                      int line);

    /// The calls the cached state functions go to.
    IGlStateCalls& Calls() { return *calls; }

private:
    IGlStateCalls* calls;
    u8 capabilities[kGlCapabilityCacheSize] = {};
    SGlArrayStateCache arrays{};
    u32 colour = 0;
    bool colourKnown = false;
    SViewportCache viewport{};
};

/// Switches a capability off for a scope (when the cache says it is on) and back on at its end.
class CGLScopedStateDisabler {
public:
    CGLScopedStateDisabler(CGlState& gl, GLenum capability);
    virtual ~CGLScopedStateDisabler();
    CGLScopedStateDisabler(const CGLScopedStateDisabler&) = delete;
    CGLScopedStateDisabler& operator=(const CGLScopedStateDisabler&) = delete;

private:
    CGlState& gl;
    u32 capability;
    u8 wasEnabled;
};

/// Switches a capability on for a scope (when the cache says it is off) and back off at its end.
class CGLScopedStateEnabler {
public:
    CGLScopedStateEnabler(CGlState& gl, GLenum capability);
    virtual ~CGLScopedStateEnabler();
    CGLScopedStateEnabler(const CGLScopedStateEnabler&) = delete;
    CGLScopedStateEnabler& operator=(const CGLScopedStateEnabler&) = delete;

private:
    CGlState& gl;
    u32 capability;
    u8 wasEnabled;
};

/// One OpenGL texture; deleting the holder deletes the texture (on the render thread).
class GlTexture {
public:
    GlTexture(i32 internalFormat, u32 format, u32 type);
    virtual ~GlTexture();
    GlTexture(const GlTexture&) = delete;
    GlTexture& operator=(const GlTexture&) = delete;

    u32 name = 0;
    i32 width = 0;
    i32 height = 0;
    i32 internalFormat;
    u32 format;
    u32 type;
};

/// After glBindBufferARB(target, buffer): logs a pending OpenGL error at level 3 naming the
/// source unit and line; returns the error (0 when none).
GLenum CheckBindBufferError(GLenum target, GLuint buffer, const char* unit, int line);

/// Lights 1 to 5 off; light 0 grey ambient, light grey diffuse, white specular, at the eye (in eye
/// coordinates, whatever the model view), on.
void SetDefaultLighting(CGlState& gl);

/// "malloc() error!" on standard error and exit code -1.
[[noreturn]] void RendererOutOfMemory();
/// 16-byte aligned, zero-filled memory for a renderer; running out ends the process as above.
void* RendererAlloc(size_t bytes);

/// Logs the video memory a renderer uses at level 1: in KiB up to 1,048,576 bytes, in MiB above.
void ReportVideoMemory(u64 bytes);
/// The number that ReportVideoMemory prints, and whether it is in MiB.
u64 VideoMemoryFigure(u64 bytes, bool* mebibytes);
