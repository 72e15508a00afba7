#pragma once
// The small OpenGL helpers that every renderer and the window's 2-D drawing share: the caches
// that skip repeated state calls (capabilities, current colour, viewport, client arrays), the
// scope guards on one capability, the texture holder, the error messages after buffer binds and
// the default lighting. Everything here runs on the render thread and needs no lock.
//
// The cached calls go through GlDispatch, a table of the few state functions that the caches
// guard; tests swap it to count the calls that actually reach OpenGL.
#include <GL/glew.h>

#include "varnel/VarnelTypes.h"

/// The OpenGL state functions that the caches call.
struct SGlDispatch {
    void (*enable)(GLenum capability);
    void (*disable)(GLenum capability);
    void (*color4ubv)(const GLubyte* rgba);
    void (*viewport)(GLint x, GLint y, GLsizei width, GLsizei height);
    void (*vertexPointer)(GLint size, GLenum type, GLsizei stride, const void* pointer);
    void (*normalPointer)(GLenum type, GLsizei stride, const void* pointer);
    void (*bindBuffer)(GLenum target, GLuint buffer);
};
/// The table in use (the real OpenGL functions unless a test replaced them).
extern SGlDispatch GlDispatch;
/// The real functions, for restoring the table and for counting wrappers that forward.
extern const SGlDispatch GlDirectDispatch;

/// Capability enumerants the cache covers (all of OpenGL's fixed-function ones lie below this).
inline constexpr u32 kGlCapabilityCacheSize = 0x10000;
/// One byte per capability: 1 enabled, 0 disabled, as the engine last set it.
extern u8 GlCapabilityCache[kGlCapabilityCacheSize];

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
extern SGlArrayStateCache GlArrayStateCache;
/// Marks every field of the client-array cache unknown.
void InvalidateArrayStateCache();
/// glVertexPointer unless the cache holds these values already.
void CachedVertexPointer(GLint size, GLenum type, GLsizei stride, const void* pointer);
/// glNormalPointer unless the cache holds these values already.
void CachedNormalPointer(GLenum type, GLsizei stride, const void* pointer);

/// The RGBA bytes last given to glColor4ubv (byte 0 red).
extern u32 ColourCache;
/// Sets the current colour unless it is the cached one.
void SetColour(u8 r, u8 g, u8 b, u8 a);
/// Forgets the cached colour: drawing with a colour array leaves OpenGL's current colour
/// undefined, so the next SetColour must reach OpenGL whatever it asks for.
void InvalidateColourCache();
/// The same from floats 0..1 (rounded, clamped).
void SetColourF(f32 r, f32 g, f32 b, f32 a);
/// Packs RGBA bytes as the colour cache holds them.
inline constexpr u32 PackColour(u8 r, u8 g, u8 b, u8 a) {
    return u32(r) | (u32(g) << 8) | (u32(b) << 16) | (u32(a) << 24);
}
/// A float colour component as a byte: rounded, clamped to 0..255.
u8 ColourByte(f32 value);

/// The viewport last set.
struct SViewportCache {
    i32 x, y, width, height;
};
extern SViewportCache ViewportCache;
/// glViewport unless the cached viewport is the same.
void SetViewport(i32 x, i32 y, i32 width, i32 height);
/// A 2-D pass over width x height pixels: the viewport over all of them, a projection of one unit
/// a pixel with the origin at the bottom left, and the model-view matrix mode.
void SetPixelProjection(i32 width, i32 height);

/// Enables or disables a capability when its cache entry says otherwise.
void SetCapability(GLenum capability, bool enabled);
/// The cache's view of a capability.
bool CapabilityEnabled(GLenum capability);

/// Puts the caches in step with a freshly made context: every capability disabled, the colour
/// opaque white, the viewport and the client arrays unknown.
void ResetGlStateCaches();

/// Switches a capability off for a scope (when the cache says it is on) and back on at its end.
class CGLScopedStateDisabler {
public:
    explicit CGLScopedStateDisabler(GLenum capability);
    virtual ~CGLScopedStateDisabler();
    CGLScopedStateDisabler(const CGLScopedStateDisabler&) = delete;
    CGLScopedStateDisabler& operator=(const CGLScopedStateDisabler&) = delete;

private:
    u32 capability;
    u8 wasEnabled;
};

/// Switches a capability on for a scope (when the cache says it is off) and back off at its end.
class CGLScopedStateEnabler {
public:
    explicit CGLScopedStateEnabler(GLenum capability);
    virtual ~CGLScopedStateEnabler();
    CGLScopedStateEnabler(const CGLScopedStateEnabler&) = delete;
    CGLScopedStateEnabler& operator=(const CGLScopedStateEnabler&) = delete;

private:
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
/// Binds a buffer through the dispatch table and checks the bind as above.
GLenum BindBufferChecked(GLenum target, GLuint buffer, const char* unit, int line);

/// Generates a buffer object into *name and fills it with `bytes` of `data` for `usage`, leaving
/// no buffer bound; each failing step logs its error (binds name `unit` and `line`). False when
/// any step failed.
bool CreateBufferChecked(GLenum target, u32* name, GLsizeiptrARB bytes, const void* data, GLenum usage,
                         const char* unit, int line);

/// Lights 1 to 5 off; light 0 grey ambient, light grey diffuse, white specular, at the eye (in eye
/// coordinates, whatever the model view), on.
void SetDefaultLighting();

/// "malloc() error!" on standard error and exit code -1.
[[noreturn]] void RendererOutOfMemory();
/// 16-byte aligned, zero-filled memory for a renderer; running out ends the process as above.
void* RendererAlloc(size_t bytes);

/// Logs the video memory a renderer uses at level 1: in KiB up to 1,048,576 bytes, in MiB above.
void ReportVideoMemory(u64 bytes);
/// The number that ReportVideoMemory prints, and whether it is in MiB.
u64 VideoMemoryFigure(u64 bytes, bool* mebibytes);
