/*
 * Moves line geometry from host arrays into a pair of OpenGL buffer objects and draws it. A
 * DrawBatch gets its counts first, then AllocateHost provides arrays to fill,
 * VboDrawObject::Upload copies them and ReleaseHost frees them. Afterwards Draw needs just the
 * buffers. Uploading, drawing and destroying a filled object all need the OpenGL context to be
 * current.
 */
#include "NeuroDraw/vboDrawObject.h"

#include "varnel/VarnelLog.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kUnit = "vboDrawObject";

[[noreturn]] void HostOutOfMemory() {
    fputs("Out of memory error. Brenmoor will now exit.\n", stdout);
    // Flushed explicitly, since buffered text could be lost when the process ends without a normal
    // exit.
    fflush(stdout);
    // At once: the simulation's threads still run, and an exit would tear them down under them.
    EndProcessAtOnce(-1);
}

}  // namespace

VboDrawObject::~VboDrawObject() {
    const struct {
        GLenum target;
        u32* name;
    } buffers[] = {{GL_ARRAY_BUFFER_ARB, &vertexBuffer}, {GL_ELEMENT_ARRAY_BUFFER_ARB, &indexBuffer}};
    for (const auto& b : buffers) {
        // A name of 0 was never generated, so an object whose upload stopped halfway is cleaned up
        // correctly too.
        if (!*b.name) continue;
        gl.BindBuffer(b.target, 0, kUnit, __LINE__);
        glDeleteBuffersARB(1, b.name);
        *b.name = 0;
    }
}

// Meant for one call per object, as a second would overwrite the names of the first pair.
// uploadFailed is cleared at the very end, so each early return leaves it set.
void VboDrawObject::Upload(u32 vertices, u32 indices, u64 stride, const void* hostVertices, const u32* hostIndices) {
    glGenBuffersARB(1, &vertexBuffer);
    GLenum error = glGetError();
    if (error == GL_NO_ERROR) {
        glGenBuffersARB(1, &indexBuffer);
        error = glGetError();
    }
    if (error != GL_NO_ERROR) {
        LogMessage(LogError, 0, "glGenBuffersARB() OpenGL API call returned an error 0x%x.", unsigned(error));
        LogMessage(LogError, 0, "Failed to generate OpenGL VBO buffer!");
        return;
    }
    indexBytes = u64(indices) * 4;
    // Widened before multiplying: 400,000,000 vertices of 12 bytes are 4,800,000,000 bytes, beyond
    // 32 bits.
    vertexBytes = u64(vertices) * stride;
    vertexCount = vertices;
    indexCount = indices;
    vertexStride = stride;
    primitive = GL_LINES;
    gl.InvalidateArrayState();
    const struct {
        GLenum target;
        u32 name;
        u64 bytes;
        const void* data;
    } steps[] = {{GL_ARRAY_BUFFER_ARB, vertexBuffer, vertexBytes, hostVertices},
                 {GL_ELEMENT_ARRAY_BUFFER_ARB, indexBuffer, indexBytes, hostIndices}};
    for (const auto& s : steps) {
        gl.BindBuffer(s.target, s.name, kUnit, __LINE__);
        // A batch with a zero count has a null array; its buffer then gets no storage and this
        // does not count as a failure.
        if (s.data) {
            glBufferDataARB(s.target, GLsizeiptrARB(s.bytes), s.data, GL_STATIC_DRAW_ARB);
            error = glGetError();
            if (error != GL_NO_ERROR) {
                LogMessage(LogError, 0, "glBufferDataARB() OpenGL API call returned an error: 0x%x.", unsigned(error));
                gl.BindBuffer(s.target, 0, kUnit, __LINE__);
                return;
            }
        }
        gl.BindBuffer(s.target, 0, kUnit, __LINE__);
    }
    uploadFailed = 0;
}

void VboDrawObject::Draw(const std::function<void()>& setupPointers) {
    gl.InvalidateArrayState();
    gl.BindBuffer(GL_ARRAY_BUFFER_ARB, vertexBuffer, kUnit, __LINE__);
    // Attribute pointers record the vertex buffer bound when they are set, so the callback must
    // run after that binding and pass offsets, not host addresses.
    setupPointers();
    gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, indexBuffer, kUnit, __LINE__);
    // With an index buffer bound, the null pointer means offset 0 into it.
    glDrawElements(GLenum(primitive), GLsizei(indexCount), GL_UNSIGNED_INT, nullptr);
    gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
    gl.BindBuffer(GL_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
    gl.InvalidateArrayState();
}

DrawBatch::~DrawBatch() {
    // The batch owns its buffer object pair, so vbo must come from new and have no other owner.
    delete vbo;
    vbo = nullptr;
    ReleaseHost();
}

// Set both counts before calling, and release earlier arrays first, because their pointers are
// overwritten.
u64 DrawBatch::AllocateHost() {
    if (vertexCount) {
        hostVertices = calloc(vertexCount, vertexStride);
        if (!hostVertices) HostOutOfMemory();
    }
    if (indexCount) {
        hostIndices = static_cast<u32*>(calloc(indexCount, sizeof(u32)));
        if (!hostIndices) HostOutOfMemory();
    }
    // The size is reported when both arrays exist, otherwise 0: 1,000 vertices of 12 bytes with
    // 2,000 indices give 20,000.
    return hostVertices && hostIndices ? u64(vertexCount) * vertexStride + u64(indexCount) * 4 : 0;
}

void DrawBatch::ReleaseHost() {
    free(hostVertices);
    free(hostIndices);
    // Cleared so that the destructor can call this again after an earlier release.
    hostVertices = nullptr;
    hostIndices = nullptr;
}

void ReportLineVideoMemory(u64 bytes) {
    bool mebibytes = false;
    // The helper returns the figure already converted and reports its unit through the flag.
    const u64 figure = VideoMemoryFigure(bytes, &mebibytes);
    if (mebibytes)
        LogMessage(LogNormal, 0, "3D visualization (linerender) video memory usage: %d MiB", int(figure));
    else
        LogMessage(LogNormal, 0, "3D visualization (linerender) video memory usage: %d KiB", int(figure));
}
