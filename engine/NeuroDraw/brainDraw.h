#pragma once
// The brain surface renderer: the five surfaces of the brain model (left and right cortex, left
// and right thalamus, brainstem) as one lit, translucent triangle mesh, coloured by cortical
// parcellation, thalamic nucleus and structure. A translucent mesh must be drawn back to front,
// so the triangles are re-sorted for the current view whenever the camera moved: the render
// thread hands the view's matrix to a sort thread of the renderer, which orders the triangles by
// depth with a DepthSorter, and the render thread uploads the new order at its next refresh.
#include "NeuroDraw/NeuroDraw.h"

#include "platform/Event.h"

#include <atomic>
#include <cfloat>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class CBrainModel;

/// A vertex of the brain mesh (16 bytes): quantised position, normal x 32768.5, colour.
struct BrainVertex {
    i16 x, y, z;
    i16 nx, ny, nz;
    u8 red, green, blue, alpha;
};
static_assert(sizeof(BrainVertex) == 16);
static_assert(offsetof(BrainVertex, nx) == 6);
static_assert(offsetof(BrainVertex, red) == 12);

/// A normal component as the mesh stores it: floor(n x 32768.5), clamped to -32768 .. 32767.
i16 QuantiseNormalComponent(f32 n);

/// Orders points back to front for a view: the one with the most negative eye-space z first.
class DepthSorter {
public:
    explicit DepthSorter(u32 count);
    virtual ~DepthSorter();
    DepthSorter(const DepthSorter&) = delete;
    DepthSorter& operator=(const DepthSorter&) = delete;

    /// Sets point i (its depth is computed by Sort).
    void SetPoint(u32 i, f32 x, f32 y, f32 z);
    /// Depth of every point by the third row of `matrix` (a model-view matrix in OpenGL's column
    /// order), then the order array by ascending depth; returns the order array (count entries).
    /// Equal depths end in no particular order.
    u32* Sort();

    u32 count;
    u32* order;      ///< 0 .. count - 1 at construction
    f32* points;     ///< x, y, z, depth per point
    f32* matrix;     ///< 16 floats in column order (inside a zeroed 256-byte block)
};

/// Colour of the whole brainstem and the alpha of the three structures.
inline constexpr u8 kBrainstemColour[4] = {96, 96, 192, 96};
inline constexpr u8 kCortexAlpha = 64;
inline constexpr u8 kThalamusAlpha = 96;
/// Colour mode of the option record: bit 1 set draws the per-vertex colours; otherwise the
/// caller's current colour (the box and line renderers set mode 1).
inline constexpr i32 kBrainColourModeUniform = 1;
inline constexpr i32 kBrainColourModeVertex = 2;

class CNeuroDrawBrain : public INeuroDraw {
public:
    /// A renderer drawing with the context's state and settings the context's brain model.
    explicit CNeuroDrawBrain(const SRendererContext& context);
    /// Stops the sort thread (it finishes a sort in progress first), then releases everything.
    ~CNeuroDrawBrain() override;

    bool Create(const CSimulationView& simulation) override;
    bool Release() override;
    void SetOption(const void* data, u32 size) override;
    bool Draw(u32 width, u32 height, u32 flags) override;
    void OnViewChanged() override { sortRequested.store(1, std::memory_order_relaxed); }
    /// Uploads the order of a finished sort into the index buffer.
    void UpdateFromSimulation() override;

    /// Steps of Create without OpenGL: counts, host arrays, the sort thread and the sorter, bounds,
    /// vertices, triangles and colours, from `model` (the context's brain model in Create).
    void BuildGeometry(const CSimulationView& simulation, const CBrainModel& model);
    /// Hands the sort thread a model-view matrix and wakes it (what Draw does after a view change).
    void RequestSort(const f32 modelView[16]);
    /// Waits until the sort thread has finished every sort requested so far (tests).
    void WaitForSorts();
    /// The order of the last finished sort, when one finished since the last take (tests and the
    /// upload); false otherwise.
    bool TakeSortedIndices(u32* out);

    // State (read by the tests).
    CSimulationView simulation;
    u8 buffersCreated = 0;
    u8 created = 0;
    u32 vertexBuffer = 0, indexBuffer = 0, spareBuffer = 0;
    BrainVertex* vertices = nullptr;
    u32* indices = nullptr;
    u32* sortedIndices = nullptr;
    u32 vertexCount = 0;
    u32 cortexVertexCount = 0, thalamusVertexCount = 0, brainstemVertexCount = 0;
    u32 indexCount = 0;
    u32 cortexIndexCount = 0, thalamusIndexCount = 0, brainstemIndexCount = 0;
    i32 colourMode = kBrainColourModeVertex;
    f32 boundsMin[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    f32 boundsMax[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    f32 scale[3] = {0, 0, 0};
    f32 centre[3] = {0, 0, 0};
    u8 packed = 1;
    u32 frameCounter = 0;
    std::atomic<u8> sortRequested{1};
    std::unique_ptr<DepthSorter> sorter;

private:
    CGlState& gl;
    SRendererSettings& settings;
    const CBrainModel* model;

    void StartSortThread();
    void StopSortThread();
    void SortThreadMain();
    void CreateBuffers();

    // The sort thread and what it shares with the render thread: the view matrix of the next
    // sort and the finished order, each handed over under `exchange`.
    std::unique_ptr<platform::Event> sortEvent;
    std::thread sortThread;
    std::atomic<u8> stopSort{0};
    std::atomic<u8> sortedReady{0};
    std::mutex exchange;
    f32 pendingMatrix[16] = {};
    u64 sortsRequested = 0;   ///< under `exchange`
    u64 sortsFinished = 0;    ///< under `exchange`
    std::condition_variable sortFinished;
    u32* sortWork = nullptr;  ///< the sort thread's own copy of the order it builds
};
