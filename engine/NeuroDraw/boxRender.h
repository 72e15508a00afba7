#pragma once
// The box renderer, the default main renderer: every neuron a small cube coloured from its
// voltage texel by a shader, an optional layer of white-matter tract lines, the brain surfaces
// (through the brain renderer) and the outline of the network volume. All geometry is built once
// in Create with 16-bit quantised positions, in buffer objects (or host memory with
// "disablevbo"); per frame only the voltage textures change.
#include "NeuroDraw/NeuroDraw.h"

#include <cfloat>

/// The SetOption record of the box renderer (3 bytes).
struct SBoxViewOptions {
    u8 showBrain;
    u8 showTractLines;
    u8 showNeurons;
};
static_assert(sizeof(SBoxViewOptions) == 3);

/// A neuron corner as the box renderer stores it (12 bytes).
struct BoxVertex {
    i16 x, y, z;       ///< quantised position
    u16 u, v;          ///< texel position, read normalised
    u8 sourceType;     ///< 1: excitatory neuron
    u8 pad;
};
static_assert(sizeof(BoxVertex) == 12);
static_assert(offsetof(BoxVertex, u) == 6);
static_assert(offsetof(BoxVertex, sourceType) == 10);

/// A tract-line point (10 bytes).
struct TractLineVertex {
    i16 x, y, z;
    u8 r, g, b, a;
};
static_assert(sizeof(TractLineVertex) == 10);

/// The eight corners of a unit box and the six quads over them.
extern const i8 BoxCornerTable[8][3];
extern const u8 BoxQuadIndexTable[24];

/// One white-matter tract as the tract-line layer reads it.
struct STractPolyline {
    const f32* points;   ///< x, y, z per point (network coordinates)
    u32 pointCount;
    u8 flags;            ///< bit 6 selects the tract for the tract-line layer
    bool resolved;       ///< both end triangles are known
};

/// Where the tract-line layer finds the network's tracts: network construction's tract records for
/// the engine's renderers, a test's own otherwise. Read from the renderer's bounds workers too.
class ITractLineSource {
public:
    virtual ~ITractLineSource() = default;
    virtual u32 Count(const CSimulationView& simulation) const = 0;
    /// Tract `index`; false when there is none.
    virtual bool Tract(const CSimulationView& simulation, u32 index, STractPolyline* out) const = 0;
};
/// The source that reads network construction's tract records.
const ITractLineSource& NetworkConstructionTracts();

/// Flag bit of a tract drawn in the tract-line layer.
inline constexpr u8 kTractLineLayerFlag = 0x40;

/// Quantisation of a coordinate into the box [min, max] of one axis:
/// floor((x - min) / (max - min) x 65536 - 32768 + 0.5), clamped to -32768 .. 32767.
i16 QuantiseBoxCoordinate(f32 x, f32 min, f32 max);

/// Alpha of the tract lines for a layer of `vertexCount` points: linear between the rows of the
/// table (1: 0.07, 150,000: 0.0666, 300,000: 0.045, 500,000: 0.03, 1,000,000: 0.0275,
/// 1,500,000: 0.0225, 2,000,000: 0.015), the end rows' values outside it.
f32 TractLineAlpha(u32 vertexCount);

/// The colour of a tract segment: its absolute direction (|dx|, |dy|, |dz|) / length, each channel
/// floor(c x 256) clamped to 255; black for a segment shorter than 1e-10.
void TractSegmentColour(const f32* from, const f32* to, u8 rgb[3]);

/// The box renderer's colour of a neuron as its shader computes it: v' = max(minimum, factor x V),
/// an inhibitory neuron (1, v', v'), an excitatory one (v', v', 1), alpha V; clamped to 0..1.
void BoxShaderColour(f32 voltage, bool excitatory, f32 factor, f32 minimum, f32 rgba[4]);

class CNeuroDrawBox : public INeuroDraw {
public:
    /// A renderer drawing with the context's state and settings, its tracts from the context's
    /// source and, nested in its frame, the context's brain renderer.
    explicit CNeuroDrawBox(const SRendererContext& context);
    ~CNeuroDrawBox() override;

    bool Create(const CSimulationView& simulation) override;
    bool Release() override;
    void SetOption(const void* data, u32 size) override;
    bool Draw(u32 width, u32 height, u32 flags) override;
    void OnViewChanged() override {}
    void UpdateFromSimulation() override;

    /// The bytes of video memory the renderer's buffer objects hold (0 without them).
    u64 VideoMemoryBytes() const;

    // State (read by the tests).
    CSimulationView simulation;
    u8 hasTractLayer = 1;
    u8 buffersCreated = 0;
    u8 created = 0;
    u8 released = 0;
    u8 updatePending = 0;
    u32 neuronVertexBuffer = 0, neuronIndexBuffer = 0, tractVertexBuffer = 0, tractIndexBuffer = 0;
    BoxVertex* neuronVertices = nullptr;
    u32* neuronIndices = nullptr;
    TractLineVertex* tractVertices = nullptr;
    u32* tractIndices = nullptr;
    u32 neuronCount = 0;
    u8 showBrain = 1, showNeurons = 1, showTractLines = 1;
    u32 tractVertexCount = 0, tractIndexCount = 0;
    i32 sourcePosLocation = -1, sourceTypeLocation = -1;
    u32 lastStep = kNoStepShown;
    f32 boundsMin[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
    f32 boundsMax[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
    f32 scale[3] = {0, 0, 0};
    f32 centre[3] = {0, 0, 0};
    u8 packed = 0;
    u32 vertexShader = 0, fragmentShader = 0, program = 0;
    CVoltageTextures voltage;

private:
    CGlState& gl;
    SRendererSettings& settings;
    const ITractLineSource& tracts;
    INeuroDraw* const brainRenderer;

    void ComputeBounds();
    void BuildNeurons();
    void BuildTractLayer();
    void CreateBuffers();
    void DrawTractLines();
    void DrawNeurons();
    void DrawVolumeOutline();
};
