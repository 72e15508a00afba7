/*
 * Filters repeated OpenGL state changes through a cache for one context: a cached setter compares
 * the request with its last record, returns when they agree, and otherwise updates the record and
 * forwards the call to the IGlStateCalls object. The records are only as good as their upkeep, so
 * code that changes state past the cache has to call the matching Note or Invalidate function. The
 * scope guards read and write the same capability entries, so nested guards see each other's
 * changes. Buffer creation and default lighting mix cached calls with direct OpenGL calls and need
 * the context current.
 */
#include "NeuroDraw/GlHelpers.h"

#include "runtime/OutOfMemory.h"

#include "varnel/VarnelLog.h"

#include <cmath>
#include <cstring>

void CDirectGlCalls::Enable(GLenum c) { glEnable(c); }
void CDirectGlCalls::Disable(GLenum c) { glDisable(c); }
void CDirectGlCalls::Color4ubv(const GLubyte* rgba) { glColor4ubv(rgba); }
void CDirectGlCalls::Viewport(GLint x, GLint y, GLsizei w, GLsizei h) { glViewport(x, y, w, h); }
void CDirectGlCalls::VertexPointer(GLint size, GLenum type, GLsizei stride, const void* p) {
    glVertexPointer(size, type, stride, p);
}
void CDirectGlCalls::NormalPointer(GLenum type, GLsizei stride, const void* p) { glNormalPointer(type, stride, p); }
void CDirectGlCalls::BindBuffer(GLenum target, GLuint buffer) { glBindBufferARB(target, buffer); }

IGlStateCalls& DirectGlCalls() {
    static CDirectGlCalls direct;
    return direct;
}

namespace {

// No valid request equals these values, since sizes, strides, widths and heights are not negative
// there. The first comparison after an invalidation therefore fails and the call goes through.
constexpr u64 kUnknown64 = ~u64(0);
constexpr i32 kUnknown32 = -1;
constexpr SGlArrayStateCache kUnknownArrays = {kUnknown64, kUnknown32, kUnknown32, ~0u, kUnknown64, kUnknown32, ~0u};
constexpr SViewportCache kUnknownViewport = {kUnknown32, kUnknown32, kUnknown32, kUnknown32};

}  // namespace

// Capabilities start at zero, meaning disabled, while colourKnown starts false, so the first
// SetColour reaches OpenGL even if it asks for colour 0.
CGlState::CGlState(IGlStateCalls& c) : calls(&c), arrays(kUnknownArrays), viewport(kUnknownViewport) {}

void CGlState::InvalidateArrayState() { arrays = kUnknownArrays; }

void CGlState::VertexPointer(GLint size, GLenum type, GLsizei stride, const void* pointer) {
    SGlArrayStateCache& c = arrays;
    const u64 p = u64(reinterpret_cast<uintptr_t>(pointer));
    // With a buffer bound, the pointer is an offset into it, and the cache does not record which
    // buffer that was. Offset 0 in two different buffers compares equal, so switching buffers
    // calls for InvalidateArrayState first.
    if (c.vertexPointer == p && c.vertexSize == size && c.vertexStride == stride && c.vertexType == type) return;
    calls->VertexPointer(size, type, stride, pointer);
    c.vertexPointer = p;
    c.vertexSize = size;
    c.vertexStride = stride;
    c.vertexType = type;
}

void CGlState::NormalPointer(GLenum type, GLsizei stride, const void* pointer) {
    SGlArrayStateCache& c = arrays;
    const u64 p = u64(reinterpret_cast<uintptr_t>(pointer));
    if (c.normalPointer == p && c.normalStride == stride && c.normalType == type) return;
    calls->NormalPointer(type, stride, pointer);
    c.normalPointer = p;
    c.normalStride = stride;
    c.normalType = type;
}

void CGlState::SetColour(u8 r, u8 g, u8 b, u8 a) {
    const u32 wanted = PackColour(r, g, b, a);
    if (colourKnown && wanted == colour) return;
    colour = wanted;
    colourKnown = true;
    // PackColour puts red in the lowest byte, so on a little-endian machine the word lies in
    // memory as r, g, b, a, the order OpenGL reads. For example (255, 128, 0, 255) packs to
    // 0xFF0080FF and is stored as FF 80 00 FF.
    calls->Color4ubv(reinterpret_cast<const GLubyte*>(&colour));
}

void CGlState::InvalidateColour() { colourKnown = false; }

u8 ColourByte(f32 value) {
    // Adding a half before the floor rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
    const f32 scaled = std::floor(value * 255.0f + 0.5f);
    // The negated test also catches NaN, which compares false with everything and so becomes 0
    // instead of reaching the cast.
    if (!(scaled > 0.0f)) return 0;
    if (scaled >= 255.0f) return 255;
    return u8(scaled);
}

void CGlState::SetColourF(f32 r, f32 g, f32 b, f32 a) {
    SetColour(ColourByte(r), ColourByte(g), ColourByte(b), ColourByte(a));
}

void CGlState::SetViewport(i32 x, i32 y, i32 width, i32 height) {
    SViewportCache& v = viewport;
    if (v.x == x && v.y == y && v.width == width && v.height == height) return;
    v = SViewportCache{x, y, width, height};
    calls->Viewport(x, y, width, height);
}

void CGlState::InvalidateViewport() { viewport = kUnknownViewport; }

void CGlState::SetPixelProjection(i32 width, i32 height) {
    SetViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // glOrtho rejects equal left and right or bottom and top, so width and height must not be
    // zero. The previous projection is overwritten, not pushed; a caller that needs it has to save
    // it.
    glOrtho(0.0, f64(width), 0.0, f64(height), -1.0, 1.0);
    glMatrixMode(GL_MODELVIEW);
}

void CGlState::SetCapability(GLenum capability, bool enabled) {
    // Enumerants past the table have no entry, so these calls are forwarded each time.
    if (capability >= kGlCapabilityCacheSize) {
        enabled ? calls->Enable(capability) : calls->Disable(capability);
        return;
    }
    if (capabilities[capability] == u8(enabled)) return;
    capabilities[capability] = u8(enabled);
    enabled ? calls->Enable(capability) : calls->Disable(capability);
}

bool CGlState::CapabilityEnabled(GLenum capability) const {
    return capability < kGlCapabilityCacheSize && capabilities[capability] != 0;
}

void CGlState::NoteCapability(GLenum capability, bool enabled) {
    if (capability < kGlCapabilityCacheSize) capabilities[capability] = u8(enabled);
}

// Makes no OpenGL call; it only rewrites the records. Opaque white is the current colour OpenGL
// gives a new context, which is why the colour can be marked known here.
void CGlState::Reset() {
    memset(capabilities, 0, sizeof capabilities);
    colour = PackColour(255, 255, 255, 255);
    colourKnown = true;
    viewport = kUnknownViewport;
    InvalidateArrayState();
}

CGLScopedStateDisabler::CGLScopedStateDisabler(CGlState& state, GLenum cap)
    : gl(state), capability(cap), wasEnabled(state.CapabilityEnabled(cap)) {
    // A capability outside the cache reads as disabled, so the guard leaves it alone.
    if (wasEnabled) {
        gl.NoteCapability(capability, false);
        gl.Calls().Disable(capability);
    }
}

CGLScopedStateDisabler::~CGLScopedStateDisabler() {
    // If code inside the scope has already switched the capability back on through the cache,
    // there is nothing left to restore.
    if (wasEnabled && !gl.CapabilityEnabled(capability)) {
        gl.NoteCapability(capability, true);
        gl.Calls().Enable(capability);
    }
}

CGLScopedStateEnabler::CGLScopedStateEnabler(CGlState& state, GLenum cap)
    : gl(state), capability(cap), wasEnabled(state.CapabilityEnabled(cap)) {
    // The range test matters because an uncached capability reads as off: without it the guard
    // would switch off at the end something that may have been on before.
    if (!wasEnabled && capability < kGlCapabilityCacheSize) {
        gl.NoteCapability(capability, true);
        gl.Calls().Enable(capability);
    }
}

CGLScopedStateEnabler::~CGLScopedStateEnabler() {
    if (!wasEnabled && capability < kGlCapabilityCacheSize && gl.CapabilityEnabled(capability)) {
        gl.NoteCapability(capability, false);
        gl.Calls().Disable(capability);
    }
}

GlTexture::GlTexture(i32 internal, u32 fmt, u32 typ) : internalFormat(internal), format(fmt), type(typ) {}

GlTexture::~GlTexture() {
    if (name) glDeleteTextures(1, &name);
}

GLenum CheckBindBufferError(GLenum target, GLuint buffer, const char* unit, int line) {
    // glGetError returns whatever error is pending and clears it, so one left by an earlier call
    // is logged here too.
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR)
        LogMessage(LogError, 0,
                   "glBindBufferARB(0x%x, %d) OpenGL API call returned an error 0x%x (File: %s, line: %d).",
                   unsigned(target), int(buffer), unsigned(error), unit, line);
    return error;
}

GLenum CGlState::BindBuffer(GLenum target, GLuint buffer, const char* unit, int line) {
    calls->BindBuffer(target, buffer);
    return CheckBindBufferError(target, buffer, unit, line);
}

bool CGlState::CreateBuffer(GLenum target, u32* name, GLsizeiptrARB bytes, const void* data, GLenum usage,
                            const char* unit, int line) {
    bool ok = true;
    glGenBuffersARB(1, name);
    if (const GLenum e = glGetError()) {
        LogMessage(LogError, 0, "glGenBuffersARB() OpenGL API call returned an error 0x%x.", unsigned(e));
        ok = false;
    }
    // Binding changes what an array pointer means, so the cached pointers are forgotten before the
    // buffer is bound and again after it is unbound.
    InvalidateArrayState();
    // A failed step only clears ok; the sequence runs on to the unbind, so one call can log
    // several errors.
    if (BindBuffer(target, *name, unit, line)) ok = false;
    glBufferDataARB(target, bytes, data, usage);
    if (const GLenum e = glGetError()) {
        LogMessage(LogError, 0, "glBufferDataARB() OpenGL API call returned an error: 0x%x.", unsigned(e));
        ok = false;
    }
    if (BindBuffer(target, 0, unit, line)) ok = false;
    InvalidateArrayState();
    return ok;
}

void SetDefaultLighting(CGlState& gl) {
    for (GLenum light = GL_LIGHT1; light <= GL_LIGHT5; ++light) gl.SetCapability(light, false);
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
    // The matrix mode is saved because the caller may be in the middle of another matrix's set-up;
    // the push and pop likewise keep its model view.
    glGetIntegerv(GL_MATRIX_MODE, &mode);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glLightfv(GL_LIGHT0, GL_POSITION, position);
    glPopMatrix();
    glMatrixMode(GLenum(mode));
    gl.SetCapability(GL_LIGHT0, true);
}

void RendererOutOfMemory() { BookkeepingAllocationFailed(); }

void* RendererAlloc(size_t bytes) { return AlignedZeroed(bytes); }

u64 VideoMemoryFigure(u64 bytes, bool* mebibytes) {
    *mebibytes = bytes > 1048576;
    // Division truncates and the limit itself still counts as KiB: 1,048,576 bytes give 1024 KiB,
    // 1,048,577 give 1 MiB and 3,000,000 give 2 MiB.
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
