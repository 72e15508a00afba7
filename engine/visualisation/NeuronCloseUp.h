#pragma once
// The close-up of the selected neuron in the upper right view: its compartment chain coloured by
// voltage; for every synapse the tract that carries the source's axon and a line from the cortical
// layer band in which that axon ends to the dendrite segment carrying the synapse; and its own
// axon: its projection points A1 to A3 with the line down to the grey/white-matter boundary, the
// path along its tract, and grey lines from the arrival layer bands to the dendrites its
// terminals reach. Drawn in immediate mode by the render thread, inside the scene of a frame that
// holds the block's state lock; the data gathered for a selection stays until the next one.
#include "NeuroDraw/SimulationView.h"
#include "varnel/VarnelTypes.h"

#include <vector>

struct SNeuronRecord;
struct SCompartment;
struct SNeuronPlacement;
struct SNeuronTractLink;
struct SBrainstemTractInfo;
struct SLayerThicknessMap;
class CBrainModel;
class CGlState;
class CViewState;
class ILineNetworkSource;
struct SNetworkSources;

/// Entry of the close-up's 512-colour palette for a voltage: the integer part of
/// max(0, (v + 80) x 0.0125) x 512, at most 511 (-80 mV and below 0, -40 mV 256, 0 mV 511).
u16 ClosePaletteIndex(f32 v);

/// The colour of a segment by its direction (dx, dy, dz): |dx|, |dz|, |dy| over its length as red,
/// green and blue bytes (rounded); black for a segment shorter than 1e-10.
void DirectionColour(f32 dx, f32 dy, f32 dz, u8 rgb[3]);

/// The closest points of the segments [p1, q1] and [p2, q2] (each clamped to its segment; squared
/// lengths of 1e-7 or less count as a point): `onFirst` on the first, `onSecond` on the second.
void ClosestSegmentPoints(const f32 p1[3], const f32 q1[3], const f32 p2[3], const f32 q2[3], f32 onFirst[3],
                          f32 onSecond[3]);

/// Whether a global triangle is cortical and its first corner carries a label (neither 0 nor
/// 0xFFFF).
bool IsLabelledCorticalTriangle(const CBrainModel& model, u32 triangle);

/// One line of a target-line list: from a layer band to a dendrite segment.
class CLine3 {
public:
    CLine3() = default;
    CLine3(const f32 a[3], const f32 b[3]) : from{a[0], a[1], a[2], 0.0f}, to{b[0], b[1], b[2], 0.0f} {}
    virtual ~CLine3() = default;
    f32 from[4] = {};
    f32 to[4] = {};
};

/// The layer band of projection k of any neuron `source` for cortical layer f (network
/// coordinates, the projections as `network` tells them): a segment one layer height long below
/// the projection point, or the projection point twice when the projection does not end on a
/// cortical triangle with a region, or when f is not a cortical layer.
void GetNeuronLayerBand(const ILineNetworkSource& network, const CSimulationView& simulation, u32 source, u32 k, u32 f,
                        f32 start[3], f32 end[3]);
/// Draws the tract that carries projection k of neuron `record` (one GL_LINES block), coloured
/// by direction, and the link from the projection point `point` to the tract's nearer end;
/// nothing for a local projection or one without a tract.
void DrawProjectionTract(CGlState& gl, const ILineNetworkSource& network, const CSimulationView& simulation, u32 k,
                         const SNeuronRecord* record, const f32 point[3]);

class CNeuroDraw {
public:
    /// The close-up of a window: drawn with the state `gl`, coloured by the palette and the
    /// selected compartment of `view`, its labels facing the view's camera, the network's
    /// projections and tracts as `sources` tell them (each kept by reference).
    CNeuroDraw(CGlState& gl, const CViewState& view, const SNetworkSources& sources);
    virtual ~CNeuroDraw() = default;
    CNeuroDraw(const CNeuroDraw&) = delete;
    CNeuroDraw& operator=(const CNeuroDraw&) = delete;

    /// Keeps the view of the simulation and forgets any selection (its pointers belong to an earlier network).
    void SetSimulation(const CSimulationView& simulation);
    /// Gathers the close-up data of a neuron; a record with the index already shown changes
    /// nothing.
    void SetNeuron(const SNeuronRecord* record);
    /// Forgets the selection (a new network is being shown).
    void Forget() { neuronIndex = 0xFFFFFFFFu; neuron = nullptr; }
    /// The compartment chain and every synapse input.
    void DrawCompartments();
    /// The neuron's own axon: tracts, projection points, labels and target lines.
    void DrawAxonTargets();

    /// The layer band of the selected neuron's projection k for layer f.
    void GetProjectionLayerBand(u32 k, u32 f, f32 start[3], f32 end[3]) const;
    /// The ends of a tract of `count` points: the one nearer to the soma and the other.
    void OrderTractEnds(const f32* points, u32 count, f32 nearEnd[3], f32 farEnd[3]) const;
    /// The target lines of every axon terminal (built once per selection).
    void RebuildTargetLines();

    const SNeuronRecord* neuron = nullptr;
    CSimulationView simulation;
    u32 neuronIndex = 0xFFFFFFFFu;
    u8 node = 0;
    const SCompartment* compartments = nullptr;
    u8 projectionInCortex[3] = {};
    const SLayerThicknessMap* layerMap[3] = {};
    const SNeuronTractLink* tractLink = nullptr;
    const SBrainstemTractInfo* brainstemInfo = nullptr;
    u8 category = 0;
    std::vector<CLine3> targetLines[3];
    u8 hasSecondProjection = 0;
    u8 hasThirdProjection = 0;
    u32 projectionTriangle[3] = {};
    const f32* projection[3] = {};
    const SNeuronPlacement* projectionPlacement[3] = {};
    f32 whiteMatterPoint[3][4] = {};
    u8 hasTract[3] = {};
    const f32* tract[3] = {};
    u32 tractPointCount[3] = {};
    f32 tractNearEnd[3][4] = {};
    f32 tractFarEnd[3][4] = {};

private:
    CGlState& gl;
    const CViewState& view;
    const SNetworkSources& sources;

    void DrawCompartmentInputs(u32 compartment, bool dimmed);
    void DrawTractPath(u32 k);
    void SetPaletteColour(f32 v, bool dimmed);
};
