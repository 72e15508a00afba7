/*
 * Draws one selected neuron close up as OpenGL lines: its compartments, the inputs reaching them,
 * its axon projections with their tracts, and the connections to its targets. SetSimulation comes
 * first and SetNeuron second, which caches up to three projections and builds the target lines
 * from them. The draw calls then read that cache. Inputs come from other neurons, so their
 * projections are looked up afresh at each draw through the free functions.
 */
#include "visualisation/NeuronCloseUp.h"

#include "CorticalLayers.h"
#include "NeuroDraw/GlHelpers.h"
#include "NeuroDraw/NeuroDraw.h"
#include "NeuroDraw/SimulationView.h"
#include "NeuroDraw/lineRender.h"
#include "NeuroProject/TypeTables.h"
#include "NeuronEnums.h"
#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "SynapseLookup.h"
#include "anatomy/BrainModel.h"
#include "circuit/TractData.h"
#include "circuit/brainMesh.h"
#include "circuit/geoUtils.h"
#include "neuronData.h"
#include "visualisation/ViewState.h"
#include "visualisation/glUtils.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cmath>

namespace {

// Offset along the normal of a point that has no cortical depth of its own.
constexpr f32 kNoDepth = 1.1920929e-07f;
constexpr const char* kSourceFile = "neuroDraw";

f32 Dot(const f32 a[3], const f32 b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Left squared, since its callers only compare distances with each other.
f32 DistanceSq(const f32 a[3], const f32 b[3]) {
    const f32 d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return Dot(d, d);
}
void Copy3(f32 out[3], const f32 in[3]) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
}
// p - n x s.
void BelowAlong(const f32 p[3], const SVertex4& n, f32 s, f32 out[3]) {
    out[0] = p[0] - n.x * s;
    out[1] = p[1] - n.y * s;
    out[2] = p[2] - n.z * s;
}

// A point in the view's coordinates.
void ViewVertex(const CSimulationView& simulation, const f32 p[3]) {
    // Each axis is converted with its own edge length, so the volume need not be a cube.
    const f32* edge = simulation.Volume().edge;
    glVertex3f(DrawCoordinate(p[0], edge[0]), DrawCoordinate(p[1], edge[1]), DrawCoordinate(p[2], edge[2]));
}
// Two vertices make one line, so this belongs between glBegin(GL_LINES) and glEnd.
void ViewSegment(const CSimulationView& simulation, const f32 a[3], const f32 b[3]) {
    ViewVertex(simulation, a);
    ViewVertex(simulation, b);
}

// Sets the colour for the vertices that follow. Swapping a and b changes nothing, because
// DirectionColour uses absolute components.
void SetDirectionColour(CGlState& gl, const f32 a[3], const f32 b[3], u8 alpha) {
    u8 rgb[3];
    DirectionColour(b[0] - a[0], b[1] - a[1], b[2] - a[2], rgb);
    gl.SetColour(rgb[0], rgb[1], rgb[2], alpha);
}

// Points into the record itself, and callers read three consecutive floats from it, so it is good
// only as long as the record is.
const f32* ProjectionPoint(const SNeuronRecord* record, u32 k) { return &record->axonTargets[k].x; }

// What network construction placed for a neuron: its soma triangle, projection k's triangle and
// tract, the placement of projection k.
u32 SomaTriangleOf(const ILineNetworkSource& s, const CSimulationView& simulation, u32 neuron) {
    return s.SomaTriangle(simulation, neuron);
}
void ProjectionOf(const ILineNetworkSource& s, const CSimulationView& simulation, u32 neuron, u32 k, u32* triangle,
                  u32* tract) {
    *triangle = kNoTriangle;
    *tract = ~0u;
    s.Projection(simulation, neuron, k, triangle, tract);
}
const f32* TractOf(const ILineNetworkSource& s, const CSimulationView& simulation, u32 tract, u32* count) {
    *count = 0;
    // The value ~0, which stands for no tract, fails this range test too and yields null with a
    // count of 0.
    if (tract >= s.TractCount(simulation)) return nullptr;
    const f32* points = s.TractPoints(simulation, tract, count);
    if (!points) *count = 0;
    return points;
}
// The table holds three placements per neuron: neuron 5, projection 2 is entry 17. Without a table
// or for an index beyond it, the shared zero placement is returned. Its zero normal makes
// BelowAlong give back the point unchanged, so callers need no test of their own.
const SNeuronPlacement& PlacementOf(u32 neuron, u32 k) {
    static const SNeuronPlacement kNone = {};
    if (!BrainGeometry.AxonTargetPlacement || neuron >= BrainGeometry.NeuronCount) return kNone;
    return BrainGeometry.AxonTargetPlacement[3 * size_t(neuron) + k];
}
// Cortical triangles of both surfaces are numbered first and without a gap, so an index below this
// sum is cortical.
u32 CorticalTriangleCountOf(const CBrainModel& model) { return model.triangleCount[0] + model.triangleCount[1]; }
// The built-in count stands in when there is no anatomy or it gives no layers.
u32 CorticalLayerCount(const CBrainModel& model) {
    return model.anatomy && model.anatomy->layerCount ? model.anatomy->layerCount : kCorticalLayerCount;
}

// The band for layer f of a thickness map below P, t the cortical thickness there.
void LayerBand(const f32 P[3], const SVertex4& n, const SLayerThicknessMap& map, u32 f, f32 t, f32 start[3],
               f32 end[3]) {
    const f32 height = map.heights[f];
    // The bounds are fractions of the thickness, turned round so that a larger bound lies nearer
    // to P. With height 0.2, bounds 0 and 0.2 and t = 3, a is 0.9 and b is 0.7: the band runs from
    // 2.7 to 2.1 below P.
    const f32 a = 1.0f - 0.5f * height - map.layerBounds[f][0];
    const f32 b = 1.0f - 0.5f * height - map.layerBounds[f][1];
    BelowAlong(P, n, a * t, start);
    BelowAlong(P, n, b * t, end);
}

// The other end of a compartment's dendrite segment: its parent, or the soma for one without.
const f32* SegmentOtherEnd(const SNeuronRecord* record, const SCompartment& c) {
    const u8 parent = ParentOf(c);
    // A parent index beyond the record counts as no parent. For compartment 0 without a parent
    // both ends coincide, and the segment shrinks to a point.
    return parent != kNoParentCompartment && parent < record->compartmentCount ? record->compartments[parent].position
                                                                               : record->compartments[0].position;
}

}  // namespace

// Maps -80 to 0 onto the 512 palette entries: -80 gives 0, -40 gives 256, and 0 gives 512, which
// is capped at 511. Values below -80 and values that are not numbers end at entry 0.
u16 ClosePaletteIndex(f32 v) {
    const f32 x = std::max(0.0f, (v + 80.0f) * 0.0125f) * 512.0f;
    return x >= 511.0f ? 511 : u16(x);
}

// Colours a line by its direction, whatever its sense: x goes to red, z to green and y to blue.
// The offset (3, 0, 4) has length 5 and gives (153, 204, 0).
void DirectionColour(f32 dx, f32 dy, f32 dz, u8 rgb[3]) {
    const f32 length = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Too short to have a direction, so it becomes black and the division is avoided. The negated
    // test also catches a length that is not a number.
    if (!(length >= 1e-10f)) {
        rgb[0] = rgb[1] = rgb[2] = 0;
        return;
    }
    const f32 c[3] = {std::fabs(dx) / length, std::fabs(dz) / length, std::fabs(dy) / length};
    for (int i = 0; i < 3; ++i) rgb[i] = c[i] >= 1.0f ? 255 : (c[i] <= 0.0f ? 0 : u8(c[i] * 255.0f + 0.5f));
}

// SegmentClosestParameters finds how far along each segment its nearest point lies; the points are
// then interpolated, with 0 giving the first end and 1 the second.
void ClosestSegmentPoints(const f32 p1[3], const f32 q1[3], const f32 p2[3], const f32 q2[3], f32 onFirst[3],
                          f32 onSecond[3]) {
    f32 s, t;
    SegmentClosestParameters(p1, q1, p2, q2, &s, &t);
    for (int i = 0; i < 3; ++i) {
        onFirst[i] = p1[i] + s * (q1[i] - p1[i]);
        onSecond[i] = p2[i] + t * (q2[i] - p2[i]);
    }
}

// The range test has to come first, because only a cortical index can be split into a surface and
// its corners. The label of the first corner decides for the whole triangle.
bool IsLabelledCorticalTriangle(const CBrainModel& model, u32 triangle) {
    if (triangle >= CorticalTriangleCountOf(model)) return false;
    u32 h = 0;
    const u32* corner = CorticalTriangleVertices(model, triangle, &h);
    if (!model.indices[h] || !model.vertexLabels[h]) return false;
    const u16 label = model.vertexLabels[h][corner[0]];
    // Two values mean unlabelled here: 0 and kNoRegionCode.
    return label != 0 && label != kNoRegionCode;
}

// The band for an arbitrary neuron, used for the sources of inputs. Only the selected neuron has
// its projections cached, so triangle, region and thickness are looked up on each call.
void GetNeuronLayerBand(const ILineNetworkSource& network, const CSimulationView& simulation, u32 source, u32 k, u32 f,
                        f32 start[3], f32 end[3]) {
    const SNeuronRecord* record = simulation.Neuron(source);
    const f32* P = ProjectionPoint(record, k);
    // Both ends start at the projection point, so each early return below leaves a band of zero
    // length rather than unset values.
    Copy3(start, P);
    Copy3(end, P);
    u32 triangle = kNoTriangle, tract = ~0u;
    ProjectionOf(network, simulation, source, k, &triangle, &tract);
    const CBrainModel& model = theBrainModel;
    if (triangle >= CorticalTriangleCountOf(model)) return;
    // A cortical triangle without a region, a region without a layer map or a compartment in no
    // cortical layer has no band: the projection point stands for it.
    const u16 label = model.GetTriangleRegionCode(triangle);
    // The layer has to pass both the model's own count and the built-in one before it indexes the
    // map.
    if (label == kNoRegionCode || f >= CorticalLayerCount(model) || f >= kCorticalLayerCount) return;
    const SLayerThicknessMap* map = RegionLayerMap(model, label);
    if (!map) return;
    const SNeuronPlacement& placement = PlacementOf(source, k);
    // The placement's three weights locate the point inside its triangle, and the thickness is
    // taken there.
    const f32 t = CorticalThicknessAt(model, triangle, placement.BaryU, placement.BaryV, placement.BaryW);
    LayerBand(P, placement.Normal, *map, f, t, start, end);
}

// Opens its own glBegin and glEnd, so it must not be called between another pair. The path is the
// tract itself plus one line joining the projection point to the tract's nearer end.
void DrawProjectionTract(CGlState& gl, const ILineNetworkSource& network, const CSimulationView& simulation, u32 k,
                         const SNeuronRecord* record, const f32 point[3]) {
    const u32 s = simulation.IndexOf(record);
    u32 triangle = kNoTriangle, tractIndex = ~0u;
    ProjectionOf(network, simulation, s, k, &triangle, &tractIndex);
    if (triangle == SomaTriangleOf(network, simulation, s)) return;  // a local axon
    u32 m = 0;
    const f32* p = TractOf(network, simulation, tractIndex, &m);
    if (!p || m == 0) return;
    f32 T[3];
    BelowAlong(point, PlacementOf(s, k).Normal, kNoDepth, T);
    glBegin(GL_LINES);
    // m points make m - 1 segments; a tract of one point draws only the joining line after the
    // loop.
    for (u32 i = 1; i < m; ++i) {
        SetDirectionColour(gl, p + 3 * size_t(i), p + 3 * size_t(i - 1), 13);
        ViewSegment(simulation, p + 3 * size_t(i - 1), p + 3 * size_t(i));
    }
    const f32* first = p;
    const f32* last = p + 3 * size_t(m - 1);
    // The stored order of a tract does not tell which end is near, so both are measured; a tie
    // goes to the last point.
    const f32* E = DistanceSq(last, T) <= DistanceSq(first, T) ? last : first;
    SetDirectionColour(gl, T, E, 26);
    ViewSegment(simulation, T, E);
    glEnd();
}

// ---- CNeuroDraw ---------------------------------------------------------------------------

CNeuroDraw::CNeuroDraw(CGlState& state, const CViewState& windowView, const SNetworkSources& networkSources)
    : gl(state), view(windowView), sources(networkSources) {}

void CNeuroDraw::SetPaletteColour(f32 v, bool dimmed) {
    const u8* c = view.closePalette[ClosePaletteIndex(v)];
    // Dimming cuts the opacity to a third, 255 to 85, and keeps the colour.
    gl.SetColour(c[0], c[1], c[2], dimmed ? u8(c[3] / 3) : c[3]);
}

void CNeuroDraw::SetSimulation(const CSimulationView& simulationView) {
    simulation = simulationView;
    // The cached neuron belongs to the earlier view, so the cache is dropped whenever the view is
    // replaced.
    Forget();
}

// Fills the cache that all later drawing depends on; the record must not be null. It points into
// the record, the brain geometry and the tract data without copying them, so these have to outlive
// its use.
void CNeuroDraw::SetNeuron(const SNeuronRecord* record) {
    const u32 i = simulation.IndexOf(record);
    // Index and address must both match, since the same index may come back with its record at
    // another address.
    if (i == neuronIndex && record == neuron) return;
    neuron = record;
    neuronIndex = i;
    node = simulation.NodeOf(i);
    compartments = record->compartments;
    tractLink = nullptr;
    brainstemInfo = nullptr;
    // Follows neuron to tract to brainstem entry, checking each index against its table. If a step
    // fails, brainstemInfo stays null and DrawTractPath draws the whole tract.
    if (BrainGeometry.NeuronTractLink && i < BrainGeometry.NeuronCount) {
        tractLink = &BrainGeometry.NeuronTractLink[i];
        if (tractLink->Linked && TractData.Records && tractLink->Tract < TractData.RecordCount) {
            const u32 info = TractData.Records[tractLink->Tract].BrainstemInfoIndex;
            if (TractData.BrainstemInfo && info < TractData.BrainstemInfoCount) brainstemInfo = &TractData.BrainstemInfo[info];
        }
    }
    category = NeuronTypeTables.typeCategory[record->typeIndex];
    // Cleared up front because the loop below only sets these flags.
    hasTract[0] = hasTract[1] = hasTract[2] = 0;
    hasSecondProjection = (record->flags & NeuronTarget2Valid) ? 1 : 0;
    hasThirdProjection = (record->flags & NeuronTarget3Valid) ? 1 : 0;
    const CBrainModel& model = theBrainModel;
    for (u32 k = 0; k < 3; ++k) {
        // A skipped slot keeps what an earlier neuron left in it. Code that reads the slots must
        // therefore test the projection flags or hasTract first.
        if ((k == 1 && !hasSecondProjection) || (k == 2 && !hasThirdProjection)) continue;
        projection[k] = ProjectionPoint(record, k);
        u32 tractIndex = ~0u;
        ProjectionOf(*sources.network, simulation, i, k, &projectionTriangle[k], &tractIndex);
        projectionPlacement[k] = &PlacementOf(i, k);
        projectionInCortex[k] = IsLabelledCorticalTriangle(model, projectionTriangle[k]) ? 1 : 0;
        // Outside labelled cortex the white matter point practically coincides with the projection
        // point; inside it lies one full cortical thickness below.
        f32 d = kNoDepth;
        layerMap[k] = nullptr;
        if (projectionInCortex[k]) {
            const SNeuronPlacement& p = *projectionPlacement[k];
            d = CorticalThicknessAt(model, projectionTriangle[k], p.BaryU, p.BaryV, p.BaryW);
            const u16 label = model.GetTriangleRegionCode(projectionTriangle[k]);
            // The corner label was accepted above, so a triangle without a region code here means
            // that the two disagree, which is reported as fatal.
            if (label == kNoRegionCode)
                LogMessage(LogFatal, 0, "Internal error occurred (file: %s, line: %u)", kSourceFile, u32(__LINE__));
            layerMap[k] = RegionLayerMap(model, label);
        }
        BelowAlong(projection[k], projectionPlacement[k]->Normal, d, whiteMatterPoint[k]);
        u32 count = 0;
        tract[k] = TractOf(*sources.network, simulation, tractIndex, &count);
        tractPointCount[k] = count;
        // A tract without a point has nothing to draw.
        if (tract[k] && count) {
            hasTract[k] = 1;
            OrderTractEnds(tract[k], count, tractNearEnd[k], tractFarEnd[k]);
        }
    }
    // Has to come last: the target lines are measured against the projections, placements and
    // layer maps set in the loop.
    RebuildTargetLines();
}

// Needs at least one point, or count - 1 wraps around. When both ends are equally far from the
// soma, the last one counts as near.
void CNeuroDraw::OrderTractEnds(const f32* points, u32 count, f32 nearEnd[3], f32 farEnd[3]) const {
    const f32* first = points;
    const f32* last = points + 3 * size_t(count - 1);
    // Without compartments the first point stands in for the soma, which makes it the near end.
    const f32* soma = compartments ? compartments[0].position : first;
    const bool lastFarther = DistanceSq(last, soma) > DistanceSq(first, soma);
    Copy3(nearEnd, lastFarther ? first : last);
    Copy3(farEnd, lastFarther ? last : first);
}

// The cached counterpart of GetNeuronLayerBand for the selected neuron; k must be a projection
// that SetNeuron has filled.
void CNeuroDraw::GetProjectionLayerBand(u32 k, u32 f, f32 start[3], f32 end[3]) const {
    const f32* P = projection[k];
    const SVertex4& n = projectionPlacement[k]->Normal;
    const CBrainModel& model = theBrainModel;
    if (!projectionInCortex[k] || !layerMap[k] || f >= CorticalLayerCount(model) || f >= kCorticalLayerCount) {
        // No band here, so both ends collapse onto the projection point, and the closest-point
        // search still has a segment to work with.
        BelowAlong(P, n, kNoDepth, start);
        Copy3(end, start);
        return;
    }
    const SNeuronPlacement& p = *projectionPlacement[k];
    const f32 t = CorticalThicknessAt(model, projectionTriangle[k], p.BaryU, p.BaryV, p.BaryW);
    LayerBand(P, n, *layerMap[k], f, t, start, end);
}

void CNeuroDraw::RebuildTargetLines() {
    // Emptied before the early return, so no lines of the previous neuron remain when there is
    // nothing to build.
    for (auto& list : targetLines) list.clear();
    const SMemoryManager* memory = simulation.MemoryManager();
    if (!neuron || !memory) return;
    f32 points[3][3];
    for (u32 k = 0; k < 3; ++k) Copy3(points[k], ProjectionPoint(neuron, k));
    for (u32 j = 0; j < neuron->axonTerminalCount; ++j) {
        const SAxonTerminal& terminal = neuron->axonTerminals[j];
        // A terminal may name a node outside this memory; its synapse cannot be looked up and it
        // gets no line.
        if (terminal.node >= memory->nodeCount) continue;
        const SSynapseTarget target = CompartmentOfSynapse(*simulation.Synapse(terminal.node, terminal.synapse));
        const SNeuronRecord* m = simulation.Neuron(target.neuron);
        if (!m || !m->compartments || target.compartment >= m->compartmentCount) continue;
        const SCompartment& C = m->compartments[target.compartment];
        // Each terminal is assigned to one of the neuron's projections, and its line goes into
        // that projection's list.
        const u32 k = AssignTerminal(C.position, points, neuron->flags);
        f32 start[3], end[3], onBand[3], onDendrite[3];
        // The target compartment's layer picks the band, so the line leaves the axon at the depth
        // where the dendrite lies. It then joins the nearest points of band and dendrite.
        GetProjectionLayerBand(k, C.layer, start, end);
        ClosestSegmentPoints(start, end, C.position, SegmentOtherEnd(m, C), onBand, onDendrite);
        targetLines[k].emplace_back(onBand, onDendrite);
    }
}

void CNeuroDraw::DrawCompartments() {
    if (!neuron || !compartments || !neuron->compartmentCount) return;
    // Only the selected compartment's inputs are drawn at full strength. The soma is handled apart
    // because it has no preceding compartment to draw a line from.
    DrawCompartmentInputs(0, view.selectedCompartment != 0);
    for (u32 i = 1; i < neuron->compartmentCount; ++i) {
        SetPaletteColour(compartments[i].v, false);
        glBegin(GL_LINES);
        ViewSegment(simulation, compartments[i - 1].position, compartments[i].position);
        glEnd();
        DrawCompartmentInputs(i, i != view.selectedCompartment);
    }
}

// Draws each input as the source's tract and a short line from its axon band to this compartment's
// dendrite. The sources are read at every call, so their colours follow the running simulation.
void CNeuroDraw::DrawCompartmentInputs(u32 index, bool dimmed) {
    const SCompartment& C = compartments[index];
    const SMemoryManager* memory = simulation.MemoryManager();
    if (!memory || node >= memory->nodeCount) return;
    for (u32 x = 0; x < C.synapseCount; ++x) {
        // Widened before the addition, so that a high first index plus x cannot overflow 32 bits.
        const SSynapse& s = *simulation.Synapse(node, u64(C.firstSynapse) + x);
        // An external source is skipped before its number would be taken for a neuron's.
        if (IsExternalSource(s)) continue;
        const u32 source = SourceNeuron(s);
        const SNeuronRecord* R = simulation.Neuron(source);
        if (!R || NeuronTypeTables.typeCategory[R->typeIndex] == CategoryBrainstemPpt) continue;
        f32 points[3][3];
        for (u32 k = 0; k < 3; ++k) Copy3(points[k], ProjectionPoint(R, k));
        const u32 k = AssignTerminal(C.position, points, R->flags);
        f32 start[3], end[3], X[3], Y[3];
        GetNeuronLayerBand(*sources.network, simulation, source, k, C.layer, start, end);
        ClosestSegmentPoints(start, end, C.position, SegmentOtherEnd(neuron, C), X, Y);
        // Called before the glBegin below, because it opens a pair of its own.
        DrawProjectionTract(gl, *sources.network, simulation, k, R, ProjectionPoint(R, k));
        // The colour shows the source's soma, not this compartment. A source without compartments
        // gets -80, the lowest palette entry.
        SetPaletteColour(R->compartments && R->compartmentCount ? R->compartments[0].v : -80.0f, dimmed);
        glBegin(GL_LINES);
        ViewSegment(simulation, X, Y);
        glEnd();
    }
}

void CNeuroDraw::DrawAxonTargets() {
    if (!neuron) return;
    for (u32 k = 0; k < 3; ++k)
        if (hasTract[k]) DrawTractPath(k);
    // The first projection needs no flag; the other two exist only when the record's flags say so.
    const bool present[3] = {true, hasSecondProjection != 0, hasThirdProjection != 0};
    for (u32 k = 0; k < 3; ++k) {
        if (!present[k]) continue;
        gl.SetColour(128, 128, 255, 255);
        glBegin(GL_LINES);
        ViewSegment(simulation, projection[k], whiteMatterPoint[k]);
        glEnd();
        gl.SetColour(255, 255, 255, 255);
        const f32* W = whiteMatterPoint[k];
        const f32* edge = simulation.Volume().edge;
        // The label, A1 to A3, sits 0.5 above the white matter point. It is drawn after glEnd,
        // since OpenGL accepts few calls inside a pair.
        DrawText3D(gl, view.camera, kLabelListBase, DrawCoordinate(W[0], edge[0]), DrawCoordinate(W[1], edge[1]) + 0.5f,
                   DrawCoordinate(W[2], edge[2]), "A%d", int(k + 1));
    }
    // One colour serves the lines of all projections, so they share a single glBegin.
    gl.SetColour(191, 191, 191, 255);
    glBegin(GL_LINES);
    for (u32 k = 0; k < 3; ++k) {
        if (!present[k]) continue;
        for (const CLine3& line : targetLines[k]) ViewSegment(simulation, line.from, line.to);
    }
    glEnd();
}

// Draws green from the soma to the tract's near end, yellow along the tract, and red from the
// axon's end to the far end. It relies on hasTract, which guarantees at least one point, so m - 1
// cannot wrap.
void CNeuroDraw::DrawTractPath(u32 k) {
    const f32* points = tract[k];
    const u32 m = tractPointCount[k];
    u32 first = 0, last = m - 1;
    const f32* nearEnd = tractNearEnd[k];
    const f32* farEnd = tractFarEnd[k];
    const f32* from = whiteMatterPoint[k];
    if (tractLink && tractLink->Linked && brainstemInfo && category == CategoryBrainstemPpt) {
        // A brainstem cell's axon runs along its tract from the soma's point to where the tract
        // meets the thalamus.
        const u32 p = tractLink->Point, q = brainstemInfo->HitSegments[0];
        // The two points may come in either order and are clamped to the tract: 40 and 12 on a
        // tract of 30 points give 12 to 29.
        first = std::min(std::min(p, q), m - 1);
        last = std::min(std::max(p, q), m - 1);
        const u32 endTriangle = brainstemInfo->ThalamicTriangles[0];
        // The red line then ends at the centre of the thalamic triangle; if that cannot be looked
        // up, the tract's own far end is kept.
        if (BrainGeometry.Centroids && endTriangle < BrainGeometry.TriangleCount)
            farEnd = &BrainGeometry.Centroids[endTriangle].x;
        from = projection[k];
    }
    glBegin(GL_LINES);
    gl.SetColour(0, 255, 0, 255);
    ViewSegment(simulation, compartments[0].position, nearEnd);
    gl.SetColour(255, 255, 0, 255);
    // With first equal to last nothing is drawn here, and only the two joining lines remain.
    for (u32 i = first; i < last; ++i) ViewSegment(simulation, points + 3 * size_t(i + 1), points + 3 * size_t(i));
    gl.SetColour(255, 0, 0, 255);
    ViewSegment(simulation, from, farEnd);
    glEnd();
}
