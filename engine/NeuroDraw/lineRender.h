#pragma once
// The line renderer, the main renderer of the full network view ("wireframe"): every neuron's
// compartments as a chain from the soma, each axon projection along its white-matter tract where
// the network routes it through one, and a segment from a projection point to each axon
// terminal's target compartment. Every vertex carries its neuron's voltage texel, so a shader
// colours it from the present membrane voltage and only the voltage textures change per frame.
// The geometry is built once on up to 64 threads into draw batches with 16-bit positions; a
// batch never spans two voltage-texture partitions, and each is drawn with its partition's
// texture.
#include "NeuroDraw/NeuroDraw.h"
#include "NeuroDraw/vboDrawObject.h"

#include <cfloat>
#include <vector>

/// A vertex of the line renderer (12 bytes).
struct LineVertex {
    i16 x, y, z;
    u16 pad;
    u32 sourceFlags;  ///< bit 0 excitatory, bit 1 tract point, 4-15 texel column, 16-31 texel row
};
static_assert(sizeof(LineVertex) == 12);
static_assert(offsetof(LineVertex, sourceFlags) == 8);

/// Where a neuron's geometry lies in its batch.
struct SNeuronLineRange {
    u32 firstVertex, endVertex, firstIndex, endIndex, batch;
};

/// A neuron's counts by the counting rule.
struct SLineCounts {
    u32 vertices, indices, segments;
};

/// What network construction tells the line renderer (and the neuron panel) beyond the neuron
/// records: network construction's placement and tract data for the engine's renderers, a test's
/// own otherwise. Read from the renderer's geometry threads too.
class ILineNetworkSource {
public:
    virtual ~ILineNetworkSource() = default;
    /// The surface triangle the soma was placed on.
    virtual u32 SomaTriangle(const CSimulationView& simulation, u32 neuron) const = 0;
    /// Projection k's target triangle and tract polyline (tract ~0u: none); false when unknown.
    virtual bool Projection(const CSimulationView& simulation, u32 neuron, u32 k, u32* triangle, u32* tract) const = 0;
    /// Number of tract polylines.
    virtual u32 TractCount(const CSimulationView& simulation) const = 0;
    /// Tract polyline `tract`: x, y, z per point.
    virtual const f32* TractPoints(const CSimulationView& simulation, u32 tract, u32* count) const = 0;
    /// Whether the neuron has a visual-map placement.
    virtual bool Mapped(const CSimulationView& simulation, u32 neuron) const = 0;
    /// Whether the neuron lies on a V1 triangle.
    virtual bool OnV1(const CSimulationView& simulation, u32 neuron) const = 0;
};
/// The source that reads network construction's data.
const ILineNetworkSource& NetworkConstructionLines();

/// Projection k of a neuron with these record flags is present: 0 always, 1 with bit 2, 2 with
/// bits 2 and 3.
bool ProjectionPresent(u8 flags, u32 k);
/// The counts of a neuron: vertices 1 + C + T + sum(1 + P_k), indices 2C + 2T + sum 2 P_k,
/// segments C + T + sum P_k over the projections present, with P_k the points of projection k's
/// tract (0 when it is not routed through one). 32-bit throughout.
SLineCounts NeuronLineCounts(u32 compartments, u32 terminals, u8 flags, const u32 tractPoints[3]);
/// The packed flags of a vertex for neuron texel (column, row) of a texture width x height.
u32 PackSourceFlags(bool excitatory, bool tractPoint, u32 column, u32 row, u32 width, u32 height);
/// Display coordinate of a stored position on an axis of extent `volumeSize`: (0.5 - volumeSize)
/// + 2p, the product in single and the sum in double precision.
f32 LineDisplayCoordinate(f32 p, f32 volumeSize);
/// floor((d - boxMin) x quantScale - 32768.5), clamped to -32768 .. 32767.
i16 QuantiseLineCoordinate(f32 d, f32 boxMin, f32 quantScale);
/// The projection a terminal whose target lies at `target` goes to: 0 unless flags bit 2; with
/// bit 2 alone the nearer of 0 and 1; with bits 2 and 3 the nearest of 0, 1 and 2; ties to the
/// lower number.
u32 AssignTerminal(const f32 target[3], const f32 points[3][3], u8 flags);

/// Most indices of one batch.
inline constexpr u32 kMaxBatchIndices = 0x6300000;

class CNeuroDrawLine : public INeuroDraw {
public:
    /// A renderer drawing with the context's state and settings, its network data from the
    /// context's source and, nested in its frame, the context's brain renderer.
    explicit CNeuroDrawLine(const SRendererContext& context);
    ~CNeuroDrawLine() override;

    bool Create(const CSimulationView& simulation) override;
    bool Release() override;
    void SetOption(const void*, u32) override {}
    bool Draw(u32 width, u32 height, u32 flags) override;
    void OnViewChanged() override {}
    void UpdateFromSimulation() override;

    /// Steps of Create without OpenGL: partitions, box, ranges, batches, host arrays and the
    /// geometry on `threads` threads (0: by the block, at most 64).
    void BuildGeometry(const CSimulationView& simulation, u32 threads);
    /// The upload pass: every batch into its buffer objects, host copies released.
    void UploadBatches();

    CSimulationView simulation;
    u8 released = 0;
    u8 buffersReady = 0;
    u8 refreshRequested = 0;
    std::vector<DrawBatch*> batches;
    std::vector<SNeuronLineRange> neuronRanges;
    f32 boxMin[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    f32 boxMax[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    f32 quantScale[3] = {0, 0, 0};
    f32 quantStep[3] = {0, 0, 0};
    f32 boxCentre[3] = {0, 0, 0};
    u64 vertexStride = sizeof(LineVertex);
    u64 videoMemoryBytes = 0;
    u32 vertexShader = 0, fragmentShader = 0, program = 0;
    i32 flagsAttribute = -1;
    u32 lastStep = kNoStepShown;
    u32 maxBatchIndices = kMaxBatchIndices;  ///< tests lower it
    CVoltageTextures voltage;
    /// Where the network's placement and tract data come from.
    const ILineNetworkSource& network;

private:
    CGlState& gl;
    SRendererSettings& settings;
    INeuroDraw* const brainRenderer;

    void SetBox();
    void CountBatches();
};
