#include "NeuroDraw/GlHelpers.h"

#include "runtime/OutOfMemory.h"

#include "varnel/VarnelLog.h"

#include <cmath>
#include <cstring>

namespace {

void DirectEnable(GLenum c) { glEnable(c); }
void DirectDisable(GLenum c) { glDisable(c); }
void DirectColor(const GLubyte* rgba) { glColor4ubv(rgba); }
void DirectViewport(GLint x, GLint y, GLsizei w, GLsizei h) { glViewport(x, y, w, h); }
void DirectVertexPointer(GLint size, GLenum type, GLsizei stride, const void* p) { glVertexPointer(size, type, stride, p); }
void DirectNormalPointer(GLenum type, GLsizei stride, const void* p) { glNormalPointer(type, stride, p); }
void DirectBindBuffer(GLenum target, GLuint buffer) { glBindBufferARB(target, buffer); }

constexpr u64 kUnknown64 = ~u64(0);
constexpr i32 kUnknown32 = -1;

}  // namespace

const SGlDispatch GlDirectDispatch = {DirectEnable,        DirectDisable,       DirectColor,     DirectViewport,
                                      DirectVertexPointer, DirectNormalPointer, DirectBindBuffer};
SGlDispatch GlDispatch = GlDirectDispatch;

u8 GlCapabilityCache[kGlCapabilityCacheSize];
SGlArrayStateCache GlArrayStateCache = {kUnknown64, kUnknown32, kUnknown32, ~0u, kUnknown64, kUnknown32, ~0u};
u32 ColourCache = 0;
namespace {
bool colourKnown = false;
}
SViewportCache ViewportCache = {kUnknown32, kUnknown32, kUnknown32, kUnknown32};

void InvalidateArrayStateCache() {
    GlArrayStateCache = SGlArrayStateCache{kUnknown64, kUnknown32, kUnknown32, ~0u, kUnknown64, kUnknown32, ~0u};
}

void CachedVertexPointer(GLint size, GLenum type, GLsizei stride, const void* pointer) {
    SGlArrayStateCache& c = GlArrayStateCache;
    const u64 p = u64(reinterpret_cast<uintptr_t>(pointer));
    if (c.vertexPointer == p && c.vertexSize == size && c.vertexStride == stride && c.vertexType == type) return;
    GlDispatch.vertexPointer(size, type, stride, pointer);
    c.vertexPointer = p;
    c.vertexSize = size;
    c.vertexStride = stride;
    c.vertexType = type;
}

void CachedNormalPointer(GLenum type, GLsizei stride, const void* pointer) {
    SGlArrayStateCache& c = GlArrayStateCache;
    const u64 p = u64(reinterpret_cast<uintptr_t>(pointer));
    if (c.normalPointer == p && c.normalStride == stride && c.normalType == type) return;
    GlDispatch.normalPointer(type, stride, pointer);
    c.normalPointer = p;
    c.normalStride = stride;
    c.normalType = type;
}

void SetColour(u8 r, u8 g, u8 b, u8 a) {
    const u32 wanted = PackColour(r, g, b, a);
    if (colourKnown && wanted == ColourCache) return;
    ColourCache = wanted;
    colourKnown = true;
    GlDispatch.color4ubv(reinterpret_cast<const GLubyte*>(&ColourCache));
}

void InvalidateColourCache() { colourKnown = false; }

u8 ColourByte(f32 value) {
    const f32 scaled = std::floor(value * 255.0f + 0.5f);
    if (!(scaled > 0.0f)) return 0;
    if (scaled >= 255.0f) return 255;
    return u8(scaled);
}

void SetColourF(f32 r, f32 g, f32 b, f32 a) { SetColour(ColourByte(r), ColourByte(g), ColourByte(b), ColourByte(a)); }

void SetViewport(i32 x, i32 y, i32 width, i32 height) {
    SViewportCache& v = ViewportCache;
    if (v.x == x && v.y == y && v.width == width && v.height == height) return;
    v = SViewportCache{x, y, width, height};
    GlDispatch.viewport(x, y, width, height);
}

void SetPixelProjection(i32 width, i32 height) {
    SetViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0.0, f64(width), 0.0, f64(height), -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
}

void SetCapability(GLenum capability, bool enabled) {
    if (capability >= kGlCapabilityCacheSize) {
        (enabled ? GlDispatch.enable : GlDispatch.disable)(capability);
        return;
    }
    if (GlCapabilityCache[capability] == u8(enabled)) return;
    GlCapabilityCache[capability] = u8(enabled);
    (enabled ? GlDispatch.enable : GlDispatch.disable)(capability);
}

bool CapabilityEnabled(GLenum capability) {
    return capability < kGlCapabilityCacheSize && GlCapabilityCache[capability] != 0;
}

void ResetGlStateCaches() {
    memset(GlCapabilityCache, 0, sizeof GlCapabilityCache);
    ColourCache = PackColour(255, 255, 255, 255);
    colourKnown = true;
    ViewportCache = SViewportCache{kUnknown32, kUnknown32, kUnknown32, kUnknown32};
    InvalidateArrayStateCache();
}

CGLScopedStateDisabler::CGLScopedStateDisabler(GLenum cap) : capability(cap), wasEnabled(CapabilityEnabled(cap)) {
    if (wasEnabled) {
        GlCapabilityCache[capability] = 0;
        GlDispatch.disable(capability);
    }
}

CGLScopedStateDisabler::~CGLScopedStateDisabler() {
    if (wasEnabled && GlCapabilityCache[capability] == 0) {
        GlCapabilityCache[capability] = 1;
        GlDispatch.enable(capability);
    }
}

CGLScopedStateEnabler::CGLScopedStateEnabler(GLenum cap) : capability(cap), wasEnabled(CapabilityEnabled(cap)) {
    if (!wasEnabled && capability < kGlCapabilityCacheSize) {
        GlCapabilityCache[capability] = 1;
        GlDispatch.enable(capability);
    }
}

CGLScopedStateEnabler::~CGLScopedStateEnabler() {
    if (!wasEnabled && capability < kGlCapabilityCacheSize && GlCapabilityCache[capability] == 1) {
        GlCapabilityCache[capability] = 0;
        GlDispatch.disable(capability);
    }
}

GlTexture::GlTexture(i32 internal, u32 fmt, u32 typ) : internalFormat(internal), format(fmt), type(typ) {}

GlTexture::~GlTexture() {
    if (name) glDeleteTextures(1, &name);
}

GLenum CheckBindBufferError(GLenum target, GLuint buffer, const char* unit, int line) {
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR)
        LogMessage(LogError, 0,
                   "glBindBufferARB(0x%x, %d) OpenGL API call returned an error 0x%x (File: %s, line: %d).",
                   unsigned(target), int(buffer), unsigned(error), unit, line);
    return error;
}

GLenum BindBufferChecked(GLenum target, GLuint buffer, const char* unit, int line) {
    GlDispatch.bindBuffer(target, buffer);
    return CheckBindBufferError(target, buffer, unit, line);
}

bool CreateBufferChecked(GLenum target, u32* name, GLsizeiptrARB bytes, const void* data, GLenum usage,
                         const char* unit, int line) {
    bool ok = true;
    glGenBuffersARB(1, name);
    if (const GLenum e = glGetError()) {
        LogMessage(LogError, 0, "glGenBuffersARB() OpenGL API call returned an error 0x%x.", unsigned(e));
        ok = false;
    }
    InvalidateArrayStateCache();
    if (BindBufferChecked(target, *name, unit, line)) ok = false;
    glBufferDataARB(target, bytes, data, usage);
    if (const GLenum e = glGetError()) {
        LogMessage(LogError, 0, "glBufferDataARB() OpenGL API call returned an error: 0x%x.", unsigned(e));
        ok = false;
    }
    if (BindBufferChecked(target, 0, unit, line)) ok = false;
    InvalidateArrayStateCache();
    return ok;
}

void SetDefaultLighting() {
    for (GLenum light = GL_LIGHT1; light <= GL_LIGHT5; ++light) SetCapability(light, false);
    const GLfloat ambient[4] = {0.33f, 0.33f, 0.33f, 1.0f};
    const GLfloat diffuse[4] = {0.75f, 0.75f, 0.75f, 1.0f};
    const GLfloat specular[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    const GLfloat position[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    glLightfv(GL_LIGHT0, GL_AMBIENT, ambient);
    glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
    glLightfv(GL_LIGHT0, GL_SPECULAR, specular);
    // The light sits at the eye whatever the model view is when this runs (a renderer's Create
    // runs in the middle of a frame): its position is given in eye coordinates.
    GLint mode = GL_MODELVIEW;
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glLightfv(GL_LIGHT0, GL_POSITION, position);
    glPopMatrix();
    glMatrixMode(GLenum(mode));
    SetCapability(GL_LIGHT0, true);
}

void RendererOutOfMemory() { BookkeepingAllocationFailed(); }

void* RendererAlloc(size_t bytes) { return AlignedZeroed(bytes); }

u64 VideoMemoryFigure(u64 bytes, bool* mebibytes) {
    *mebibytes = bytes > 1048576;
    return *mebibytes ? bytes / 1048576 : bytes / 1024;
}

void ReportVideoMemory(u64 bytes) {
    bool mebibytes = false;
    const u64 figure = VideoMemoryFigure(bytes, &mebibytes);
    if (mebibytes)
        LogMessage(LogNormal, 0, "3D visualization data video memory usage (explicit): %d MiB", int(figure));
    else
        LogMessage(LogNormal, 0, "3D visualization data video memory usage (explicit): %d KiB", int(figure));
}
