#pragma once
// Draw batches of the line renderer: geometry built on the host in one or more batches, each
// uploaded once into a pair of buffer objects (vertices, 32-bit indices), its host copy then
// released, and drawn with one indexed call per frame. Render thread only, except the filling
// of the host arrays by the renderer's geometry threads.
#include "NeuroDraw/GlHelpers.h"

#include "varnel/VarnelTypes.h"

#include <functional>

/// The two buffer objects of a batch.
class VboDrawObject {
public:
    /// Buffers of the context whose state `gl` is.
    explicit VboDrawObject(CGlState& gl) : gl(gl) {}
    virtual ~VboDrawObject();
    VboDrawObject(const VboDrawObject&) = delete;
    VboDrawObject& operator=(const VboDrawObject&) = delete;

    /// Generates and fills both buffers; uploadFailed stays 1 when a step fails (logged).
    void Upload(u32 vertices, u32 indices, u64 stride, const void* hostVertices, const u32* hostIndices);
    /// Binds the vertex buffer, lets `setupPointers` declare the layout, draws every index.
    void Draw(const std::function<void()>& setupPointers);

    u64 vertexStride = 0;
    u64 vertexBytes = 0;
    u64 indexBytes = 0;
    i32 primitive = GL_LINES;
    u32 vertexCount = 0;
    u32 indexCount = 0;
    u32 vertexBuffer = 0;
    u32 indexBuffer = 0;
    u8 uploadFailed = 1;

private:
    CGlState& gl;
};

/// One batch: host staging, counts and, once uploaded, its buffer objects.
struct DrawBatch {
    explicit DrawBatch(u64 stride) : vertexStride(stride) {}
    virtual ~DrawBatch();
    DrawBatch(const DrawBatch&) = delete;
    DrawBatch& operator=(const DrawBatch&) = delete;

    /// Allocates the zero-filled host arrays for the counts (nothing for a zero count); running
    /// out of memory ends the process ("Out of memory error. Brenmoor will now exit.", code -1).
    /// Returns the bytes allocated.
    u64 AllocateHost();
    /// Frees the host arrays.
    void ReleaseHost();

    void* hostVertices = nullptr;
    u32* hostIndices = nullptr;
    u32 vertexCount = 0;
    u32 indexCount = 0;
    u32 lineCount = 0;
    u64 vertexStride;
    VboDrawObject* vbo = nullptr;
    u32 partition = 0;  ///< the voltage texture partition all of the batch's neurons lie in
};

/// The "3D visualization (linerender) video memory usage" line for a tally in bytes: KiB up to
/// 1,048,576 bytes, MiB above.
void ReportLineVideoMemory(u64 bytes);
