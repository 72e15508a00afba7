/*
 * Draws a network as one small box per neuron, coloured from its voltage texel, with a layer of
 * faint tract lines where one is wanted. Create measures the bounds of somas and tract points,
 * then stores corners and line points as 16-bit coordinates within those bounds; Draw undoes this
 * with one translation and scale. The geometry goes into OpenGL buffer objects, or stays in host
 * arrays when these are disabled or fail, and buffersCreated tells the draw methods which to use.
 * Draw only marks the voltages as due, and UpdateFromSimulation, which must follow it, refreshes
 * the textures. Release undoes Create and may be called repeatedly.
 */
#include "NeuroDraw/boxRender.h"

#include "NeuroDraw/SimulationView.h"
#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "circuit/TractData.h"
#include "neuronData.h"
#include "runtime/managedWork.h"

#include "varnel/VarnelLog.h"

#include "platform/Random.h"
#include "platform/Thread.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

// Corner directions, multiplied by the half edge and added to the soma position. BoxQuadIndexTable
// refers to corners by their row here, so the two tables must change together.
const i8 BoxCornerTable[8][3] = {{1, 1, 1},  {-1, 1, 1},  {-1, -1, 1}, {1, -1, 1},
                                 {1, -1, -1}, {1, 1, -1}, {-1, 1, -1}, {-1, -1, -1}};
// Six faces of four corners each: z+, x+, y+, x-, y-, z-. The first, 0 1 2 3, joins the four rows
// whose z is 1.
const u8 BoxQuadIndexTable[24] = {0, 1, 2, 3, 0, 3, 4, 5, 0, 5, 6, 1, 1, 6, 7, 2, 7, 4, 3, 2, 4, 7, 6, 5};

namespace {

// Network construction's tracts: its records, each with the polyline it came from.
class CNetworkConstructionTracts final : public ITractLineSource {
public:
    u32 Count(const CSimulationView&) const override { return TractData.Records ? TractData.RecordCount : 0; }
    bool Tract(const CSimulationView&, u32 index, STractPolyline* out) const override {
        if (!TractData.Records || index >= TractData.RecordCount) return false;
        const SWhiteMatterTract& record = TractData.Records[index];
        u32 count = 0;
        // A record without a polyline still returns true, but with null points and a count of 0,
        // so callers have to test these as well as the result.
        const f32* points = TractPolyline(TractData, record.TractIndex, &count);
        *out = STractPolyline{points, points ? count : 0, u8(record.Flags & 0xFF), record.IsResolved()};
        return true;
    }
};

}  // namespace

const ITractLineSource& NetworkConstructionTracts() {
    // Made at the first call and kept until the program ends, so renderers may hold the reference.
    static const CNetworkConstructionTracts source;
    return source;
}

namespace {

constexpr const char* kUnit = "boxRender";
constexpr u32 kVerticesPerNeuron = 8;
constexpr u32 kIndicesPerNeuron = 24;
// Host-memory drawing hands the index list over in pieces of this size.
constexpr u32 kHostIndexChunk = 524288;

// Type 1 gives (v, v, 1), a blue that pales to white as the voltage rises; type 0 gives (1, v, v),
// the same in red. With factor 1.2 and minimum 0.4, V = 0.5 gives v = 0.6, while V = 0.2 gives
// 0.24 and is lifted to 0.4. Alpha is the unscaled V. BoxShaderColour repeats this arithmetic on
// the CPU and must be kept in step.
const char* const kBoxVertexShader = R"(#version 130
in vec2 sourcePos;
in uint sourceType;
uniform sampler2D voltageTex;
uniform float colorFacP;
uniform float colorMinP;
void main()
{
    float V = texture2D(voltageTex, sourcePos).r;
    float type = float(sourceType);
    float v = max(colorMinP, colorFacP * V);
    float T = 1.0 - v;
    float K = type * T;
    gl_FrontColor = clamp(vec4(v + T - K, v, v + K, V), 0.0, 1.0);
    gl_Position = gl_ModelViewProjectionMatrix * gl_Vertex;
}
)";

const char* const kBoxFragmentShader = R"(#version 130
void main()
{
    gl_FragColor = gl_Color;
}
)";

// Multiply-with-carry numbers for the order in which tracts enter the layer.
struct SMwc {
    u32 z, w;
    // Each word keeps its 16-bit value in the low half and the carry in the high half; the result
    // joins the two low halves.
    u32 Next() {
        z = 18000u * (z & 0xFFFFu) + (z >> 16);
        w = 30903u * (w & 0xFFFFu) + (w >> 16);
        return (z << 16) + (w & 0xFFFFu);
    }
};

// One bounds worker's box.
struct alignas(64) SBoundsWorker {
    CSimulationView simulation;
    const ITractLineSource* source;
    SWorkStealQueue* neurons;
    SWorkStealQueue* tracts;
    // In drawing coordinates. Only the owning worker writes these during the pass, so no lock is
    // needed, and the 64-byte alignment keeps two workers' boxes off the same 64-byte block.
    f32 min[3];
    f32 max[3];
};

// Converts to drawing coordinates first, because the vertices are quantised in them: p = 10 on an
// axis of extent 40 becomes 20 + 0.5 - 40 = -19.5.
void Fold(SBoundsWorker* w, const f32 p[3]) {
    for (int a = 0; a < 3; ++a) {
        const f32 q = DrawCoordinate(p[a], w->simulation.Volume().edge[a]);
        w->min[a] = std::min(w->min[a], q);
        w->max[a] = std::max(w->max[a], q);
    }
}

// Run by each worker: takes ranges of neurons until that queue is empty, then ranges of tracts,
// growing only its own box. ComputeBounds merges the boxes afterwards.
void BoundsWork(void* argument) {
    auto* w = static_cast<SBoundsWorker*>(argument);
    const CSimulationView& simulation = w->simulation;
    u32 range[2];
    const u32 ticket = JoinWorkStealQueue(w->neurons);
    while (TakeWorkRange(ticket, w->neurons, range)) {
        for (u32 k = range[0]; k < range[1]; ++k) {
            const SNeuronRecord* r = simulation.Neuron(k);
            // Compartment 0 supplies the soma position, here and in BuildNeurons. Neurons without
            // compartments do not affect the bounds.
            if (r && r->compartments && r->compartmentCount) Fold(w, r->compartments[0].position);
        }
    }
    if (!w->tracts) return;
    const u32 tractTicket = JoinWorkStealQueue(w->tracts);
    while (TakeWorkRange(tractTicket, w->tracts, range)) {
        for (u32 t = range[0]; t < range[1]; ++t) {
            STractPolyline line{};
            // Every resolved tract with points counts, whether or not its flags select it for the
            // line layer, so the bounds can be wider than what is drawn.
            if (!w->source->Tract(simulation, t, &line) || !line.resolved || !line.points) continue;
            for (u32 p = 0; p < line.pointCount; ++p) Fold(w, line.points + 3 * p);
        }
    }
}

}  // namespace

// Maps min..max linearly onto the i16 range, rounding to nearest. With bounds -50..50, x = 25
// gives 0.75 x 65536 - 32768 = 16384, and Draw's scale of 100/65536 turns that back into 25. Needs
// max > min, which ComputeBounds ensures.
i16 QuantiseBoxCoordinate(f32 x, f32 min, f32 max) {
    const f64 q = std::floor(f64(x - min) / f64(max - min) * 65536.0 - 32768.0 + 0.5);
    // Written as a negation so that NaN, which fails every comparison, also ends here and never
    // reaches the cast.
    if (!(q > -32768.0)) return -32768;
    // x = max gives 32768, one more than an i16 holds.
    if (q > 32767.0) return 32767;
    return i16(q);
}

// The more line vertices, the fainter each line. Linear between the rows and constant outside
// them: 225,000 vertices lie halfway between 0.0666 and 0.045, which gives 0.0558.
f32 TractLineAlpha(u32 vertexCount) {
    static const struct {
        u32 count;
        f32 alpha;
    } kRows[] = {{1, 0.07f},           {150000, 0.0666f},  {300000, 0.045f},  {500000, 0.03f},
                 {1000000, 0.0275f}, {1500000, 0.0225f}, {2000000, 0.015f}};
    constexpr u32 n = sizeof kRows / sizeof kRows[0];
    if (vertexCount <= kRows[0].count) return kRows[0].alpha;
    if (vertexCount >= kRows[n - 1].count) return kRows[n - 1].alpha;
    for (u32 i = 1; i < n; ++i) {
        if (vertexCount <= kRows[i].count) {
            // The count is above the previous row here, so the unsigned subtraction cannot wrap.
            const f64 t = f64(vertexCount - kRows[i - 1].count) / f64(kRows[i].count - kRows[i - 1].count);
            return f32(kRows[i - 1].alpha + t * (kRows[i].alpha - kRows[i - 1].alpha));
        }
    }
    return kRows[n - 1].alpha;
}

// Colours a segment by its direction: red, green and blue are the shares of x, y and z, without
// sign, so both directions along a line look alike. A step of (3, 0, 4) has length 5 and gives
// (153, 0, 204).
void TractSegmentColour(const f32* from, const f32* to, u8 rgb[3]) {
    const f64 d[3] = {f64(to[0]) - from[0], f64(to[1]) - from[1], f64(to[2]) - from[2]};
    const f64 length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (int a = 0; a < 3; ++a) {
        // Coinciding points have no direction; they become black instead of dividing by zero.
        if (length < 1e-10) {
            rgb[a] = 0;
            continue;
        }
        const f64 c = std::floor(std::fabs(d[a]) / length * 256.0);
        // A segment parallel to an axis reaches 256, which would wrap to 0 in a byte.
        rgb[a] = u8(std::min(c, 255.0));
    }
}

// The vertex shader's colour for one voltage, computed on the CPU. With factor 1.2 and minimum
// 0.4, a voltage of 0.5 gives (0.6, 0.6, 1, 0.5) when excitatory and (1, 0.6, 0.6, 0.5) otherwise.
void BoxShaderColour(f32 voltage, bool excitatory, f32 factor, f32 minimum, f32 rgba[4]) {
    const f32 type = excitatory ? 1.0f : 0.0f;
    const f32 v = std::max(minimum, factor * voltage);
    const f32 t = 1.0f - v;
    const f32 k = type * t;
    const f32 raw[4] = {v + t - k, v, v + k, voltage};
    for (int i = 0; i < 4; ++i) rgba[i] = std::clamp(raw[i], 0.0f, 1.0f);
}

// Binds references to what the context points at, so all its pointers but brainRenderer must be
// non-null. None of it is owned, and Release leaves it alone.
CNeuroDrawBox::CNeuroDrawBox(const SRendererContext& context)
    : gl(*context.gl),
      settings(*context.settings),
      tracts(*context.sources.tracts),
      brainRenderer(context.brainRenderer) {
    gl.InvalidateArrayState();
}

CNeuroDrawBox::~CNeuroDrawBox() { Release(); }

// The order matters: BuildNeurons reads the partition table that voltage.Create makes, both build
// steps quantise against the bounds, and CreateBuffers frees host arrays they have filled. Failing
// buffer objects do not fail Create, since drawing falls back to host memory.
bool CNeuroDrawBox::Create(const CSimulationView& simulationView) {
    simulation = simulationView;
    voltage.Create(simulation);
    packed = 1;
    neuronCount = simulation.NeuronCount();
    ComputeBounds();
    BuildNeurons();
    if (hasTractLayer) BuildTractLayer();
    if (!settings.disableVbo) CreateBuffers();
    created = 1;

    static const char* const kAttributes[2] = {"sourcePos", "sourceType"};
    program = BuildShaderProgram(kBoxVertexShader, kBoxFragmentShader, &vertexShader, &fragmentShader, kAttributes, 2);
    // The location is -1 when the linked program has no such attribute; DrawNeurons then draws
    // nothing.
    sourcePosLocation = glGetAttribLocation(program, "sourcePos");
    sourceTypeLocation = glGetAttribLocation(program, "sourceType");
    glUseProgram(program);
    // Texture unit 1, where DrawNeurons binds each partition's texture. Uniforms go to the current
    // program, hence the glUseProgram before.
    glUniform1i(glGetUniformLocation(program, "voltageTex"), 1);
    glUniform1f(glGetUniformLocation(program, "colorFacP"), settings.colours.boxColorFactor);
    glUniform1f(glGetUniformLocation(program, "colorMinP"), settings.colours.boxColorMin);
    glUseProgram(0);

    // From here on Draw and UpdateFromSimulation may refresh the voltage textures.
    released = 0;
    SetDefaultLighting(gl);
    ReportVideoMemory(VideoMemoryBytes());
    LogMessage(LogNormal, 0, "3D visualization is started.");
    return true;
}

u64 CNeuroDrawBox::VideoMemoryBytes() const {
    // Geometry in host arrays takes no video memory.
    if (!buffersCreated) return 0;
    const u64 neurons = u64(neuronCount) * (kVerticesPerNeuron * sizeof(BoxVertex) + kIndicesPerNeuron * sizeof(u32));
    const u64 tracts = u64(tractVertexCount) * sizeof(TractLineVertex) + u64(tractIndexCount) * sizeof(u32);
    return neurons + tracts;
}

// Finds the drawing-space box of somas and resolved tracts, and from it the scale and centre with
// which Draw turns quantised coordinates back.
void CNeuroDrawBox::ComputeBounds() {
    u32 workers = simulation.WorkerCount();  // checked when the simulation started (ValidWorkerCount)
    const u32 tractCount = tracts.Count(simulation);
    // Small networks are folded by one worker: starting threads would cost more than the pass.
    if (neuronCount + tractCount < 65536) workers = 1;
    std::vector<SBoundsWorker> records(workers);
    SWorkStealQueue* neuronQueue = CreateWorkStealQueue(nullptr, workers, neuronCount, true);
    SWorkStealQueue* tractQueue = tractCount ? CreateWorkStealQueue(nullptr, workers, tractCount, true) : nullptr;
    for (SBoundsWorker& w : records) {
        w.simulation = simulation;
        w.source = &tracts;
        w.neurons = neuronQueue;
        w.tracts = tractQueue;
        for (int a = 0; a < 3; ++a) {
            // An inverted box: the first point folded replaces both limits, and a worker that gets
            // no work changes nothing in the merge.
            w.min[a] = FLT_MAX;
            w.max[a] = -FLT_MAX;
        }
    }
    if (workers == 1)
        BoundsWork(&records[0]);
    else
        RunManagedWork(nullptr, workers, platform::PriorityNormal, BoundsWork, records.data(), sizeof(SBoundsWorker));
    DestroyWorkStealQueue(neuronQueue);
    DestroyWorkStealQueue(tractQueue);
    for (int a = 0; a < 3; ++a) {
        boundsMin[a] = FLT_MAX;
        boundsMax[a] = -FLT_MAX;
        for (const SBoundsWorker& w : records) {
            boundsMin[a] = std::min(boundsMin[a], w.min[a]);
            boundsMax[a] = std::max(boundsMax[a], w.max[a]);
        }
        // An empty or flat box has no quantisation: give it the extent of one neuron box around
        // its centre (or around the origin when nothing was folded).
        if (!(boundsMax[a] > boundsMin[a])) {
            // Limits still inverted mean that nothing was folded. A flat axis at 12 with a box
            // half edge of 0.4 becomes 11.5 to 12.5, because the half extent is at least 0.5.
            const f32 mid = boundsMin[a] <= boundsMax[a] ? boundsMin[a] : 0.0f;
            const f32 half = std::max(NeuronBoxHalfEdge(neuronCount, simulation.NeuronDrawSize()), 0.5f);
            boundsMin[a] = mid - half;
            boundsMax[a] = mid + half;
        }
        // Drawing units per quantisation step; a stored q stands for q x scale + centre.
        scale[a] = (boundsMax[a] - boundsMin[a]) * (1.0f / 65536.0f);
        centre[a] = boundsMin[a] + (boundsMax[a] - boundsMin[a]) * 0.5f;
    }
}

// Writes 8 vertices and 24 indices for every neuron, even one without a record or compartments,
// whose box lands at the drawing origin. Neuron k therefore starts at vertex 8k and index 24k,
// which DrawNeurons relies on to draw a partition's range.
void CNeuroDrawBox::BuildNeurons() {
    neuronVertices = static_cast<BoxVertex*>(RendererAlloc(size_t(neuronCount) * kVerticesPerNeuron * sizeof(BoxVertex)));
    neuronIndices = static_cast<u32*>(RendererAlloc(size_t(neuronCount) * kIndicesPerNeuron * sizeof(u32)));
    const f32 half = NeuronBoxHalfEdge(neuronCount, simulation.NeuronDrawSize());
    const f32* edge = simulation.Volume().edge;
    const STextureDesc* table = voltage.Table();
    const u32 partitions = voltage.PartitionCount();
    for (u32 k = 0; k < neuronCount; ++k) {
        u8 range = 0;
        u32 first = 0;
        // Leaves range and first at 0 when no partition holds the neuron.
        FindTextureRangeOfNeuron(table, partitions, k, &range, &first);
        const u32 width = partitions ? table[range].width : kVoltageTextureWidth;
        const u32 height = partitions ? table[range].height : VoltageTextureHeight(neuronCount);
        u16 u = 0, v = 0;
        // The eight corners share one texel, so a box has a single colour. Neuron 5000 in a 2048 x
        // 8 texture is column 904 of row 2: u = 904 x 32 = 28928, v = 2 x 8192 = 16384.
        VoltageTexel(k - first, width, height, &u, &v);
        const SNeuronRecord* r = simulation.Neuron(k);
        f32 soma[3] = {0, 0, 0};
        if (r && r->compartments && r->compartmentCount)
            for (int a = 0; a < 3; ++a) soma[a] = DrawCoordinate(r->compartments[0].position[a], edge[a]);
        const u8 type = r ? (r->flags & 1) : 0;
        BoxVertex* out = neuronVertices + size_t(k) * kVerticesPerNeuron;
        for (u32 c = 0; c < kVerticesPerNeuron; ++c) {
            out[c].x = QuantiseBoxCoordinate(soma[0] + BoxCornerTable[c][0] * half, boundsMin[0], boundsMax[0]);
            out[c].y = QuantiseBoxCoordinate(soma[1] + BoxCornerTable[c][1] * half, boundsMin[1], boundsMax[1]);
            out[c].z = QuantiseBoxCoordinate(soma[2] + BoxCornerTable[c][2] * half, boundsMin[2], boundsMax[2]);
            out[c].u = u;
            out[c].v = v;
            out[c].sourceType = type;
            out[c].pad = 0;
        }
        u32* indices = neuronIndices + size_t(k) * kIndicesPerNeuron;
        // Indices count from the start of the whole vertex array: the first face of neuron 2 is
        // 16, 17, 18, 19.
        for (u32 i = 0; i < kIndicesPerNeuron; ++i) indices[i] = BoxQuadIndexTable[i] + kVerticesPerNeuron * k;
    }
}

// Works in two passes: the first adds up the points wanted to size the arrays, the second fills
// them in random order. When the limit cuts the layer, what remains is then a random choice of
// tracts, not the first ones in the table.
void CNeuroDrawBox::BuildTractLayer() {
    const u32 tractCount = tracts.Count(simulation);
    // The layer holds the points of the selected tracts, up to the block's limit.
    u64 wanted = 0;
    for (u32 t = 0; t < tractCount; ++t) {
        STractPolyline line{};
        if (tracts.Tract(simulation, t, &line) && line.resolved && (line.flags & kTractLineLayerFlag) &&
            line.pointCount > 6)
            wanted += line.pointCount;
    }
    const u32 budget = u32(std::min<u64>(wanted, simulation.TractDrawLimit()));
    tractVertexCount = 0;
    tractIndexCount = 0;
    if (budget == 0) return;
    tractVertices = static_cast<TractLineVertex*>(RendererAlloc(size_t(budget) * sizeof(TractLineVertex)));
    // Two indices per point is an upper bound, as a line of n points has n - 1 segments.
    tractIndices = static_cast<u32*>(RendererAlloc(size_t(budget) * 2 * sizeof(u32)));
    simulation.ClaimMemory(u64(budget) * sizeof(TractLineVertex) + u64(budget) * 2 * sizeof(u32));
    const f32* edge = simulation.Volume().edge;

    std::vector<u32> order(tractCount);
    for (u32 t = 0; t < tractCount; ++t) order[t] = t;
    SMwc random{0x12345678u, 0x9ABCDEF0u};
    platform::CryptoRandom(&random, sizeof random);
    // A zero word would stay zero in Next, since 18000 x 0 + 0 = 0, and half of each number would
    // never change.
    if (random.z == 0) random.z = 0x12345678u;
    if (random.w == 0) random.w = 0x9ABCDEF0u;
    // Fisher-Yates shuffle: position i - 1 swaps with one of 0 to i - 1, itself included, so every
    // tract stays in the list exactly once.
    for (u32 i = tractCount; i > 1; --i) std::swap(order[i - 1], order[random.Next() % i]);

    for (u32 visit = 0; visit < tractCount && tractVertexCount < budget; ++visit) {
        STractPolyline line{};
        if (!tracts.Tract(simulation, order[visit], &line) || !line.resolved || !(line.flags & kTractLineLayerFlag) ||
            line.pointCount <= 6 || !line.points)
            continue;
        // A tract that does not fit whole is cut at the budget.
        const u32 points = std::min(line.pointCount, budget - tractVertexCount);
        // One remaining point makes no segment. Selected tracts have more than 6 points, so this
        // happens only when the budget is down to its last vertex, and no later tract could fit
        // either.
        if (points < 2) break;
        const u32 base = tractVertexCount;
        for (u32 p = 0; p < points; ++p) {
            const f32* point = line.points + 3 * p;
            TractLineVertex& v = tractVertices[base + p];
            v.x = QuantiseBoxCoordinate(DrawCoordinate(point[0], edge[0]), boundsMin[0], boundsMax[0]);
            v.y = QuantiseBoxCoordinate(DrawCoordinate(point[1], edge[1]), boundsMin[1], boundsMax[1]);
            v.z = QuantiseBoxCoordinate(DrawCoordinate(point[2], edge[2]), boundsMin[2], boundsMax[2]);
            u8 rgb[3];
            // Each point takes the colour of the segment that leads to it; the first has none and
            // borrows the segment to the second.
            const f32* from = line.points + 3 * (p ? p - 1 : 0);
            const f32* to = line.points + 3 * (p ? p : 1);
            TractSegmentColour(from, to, rgb);
            v.r = rgb[0];
            v.g = rgb[1];
            v.b = rgb[2];
            // The last point starts no segment, which keeps neighbouring tracts apart. Three
            // points from base 10 give the pairs 10 11 and 11 12.
            if (p + 1 < points) {
                tractIndices[tractIndexCount++] = base + p;
                tractIndices[tractIndexCount++] = base + p + 1;
            }
        }
        tractVertexCount += points;
    }
    // The alpha depends on the final vertex count, so it can be written only after the loop.
    // 225,000 vertices give 0.0558 x 256, stored as 14.
    const f32 alpha = TractLineAlpha(tractVertexCount);
    const u8 a = u8(std::min(std::floor(alpha * 256.0f), 255.0f));
    for (u32 i = 0; i < tractVertexCount; ++i) tractVertices[i].a = a;
}

// All or nothing: if one buffer fails, those already made are deleted and the host arrays stay in
// use for neurons and tracts alike.
void CNeuroDrawBox::CreateBuffers() {
    auto make = [&](GLenum target, u32* name, const void* data, size_t bytes, int line) {
        glGenBuffersARB(1, name);
        GLenum error = glGetError();
        if (error != GL_NO_ERROR || *name == 0) {
            LogMessage(LogError, 0, "glGenBuffersARB() OpenGL API call returned an error 0x%x.", unsigned(error));
            return false;
        }
        gl.InvalidateArrayState();
        // The name already generated stays in *name, and the cleanup below deletes it.
        if (gl.BindBuffer(target, *name, kUnit, line) != GL_NO_ERROR) return false;
        glBufferDataARB(target, GLsizeiptrARB(bytes), data, GL_STATIC_DRAW_ARB);
        error = glGetError();
        // Unbinds before the result is returned, so that a failed upload leaves no buffer bound
        // either.
        gl.BindBuffer(target, 0, kUnit, line);
        gl.InvalidateArrayState();
        return error == GL_NO_ERROR;
    };
    bool ok = make(GL_ARRAY_BUFFER_ARB, &neuronVertexBuffer, neuronVertices,
                   size_t(neuronCount) * kVerticesPerNeuron * sizeof(BoxVertex), __LINE__) &&
              make(GL_ELEMENT_ARRAY_BUFFER_ARB, &neuronIndexBuffer, neuronIndices,
                   size_t(neuronCount) * kIndicesPerNeuron * sizeof(u32), __LINE__);
    if (ok && hasTractLayer && tractVertexCount) {
        ok = make(GL_ARRAY_BUFFER_ARB, &tractVertexBuffer, tractVertices, size_t(tractVertexCount) * sizeof(TractLineVertex),
                  __LINE__) &&
             make(GL_ELEMENT_ARRAY_BUFFER_ARB, &tractIndexBuffer, tractIndices, size_t(tractIndexCount) * sizeof(u32),
                  __LINE__);
    }
    if (!ok) {
        LogMessage(LogNormal, 0,
                   "BoxRender: Unable to allocate OpenGL VBOs. Will fall back to host-sided geometry buffers. 3D "
                   "rendering performance will be impaired.");
        for (u32* name : {&neuronVertexBuffer, &neuronIndexBuffer, &tractVertexBuffer, &tractIndexBuffer}) {
            if (*name) glDeleteBuffersARB(1, name);
            *name = 0;
        }
        return;
    }
    // Set only after every upload has succeeded: the neuron arrays are freed next, and the draw
    // methods must not turn to them again. The tract arrays stay allocated until Release.
    buffersCreated = 1;
    free(neuronVertices);
    free(neuronIndices);
    neuronVertices = nullptr;
    neuronIndices = nullptr;
}

void CNeuroDrawBox::SetOption(const void* data, u32 size) {
    // A record of any other size is ignored and the switches keep their values.
    if (!data || size != sizeof(SBoxViewOptions)) return;
    const u8* bytes = static_cast<const u8*>(data);
    showBrain = bytes[0];
    showTractLines = bytes[1];
    showNeurons = bytes[2];
}

bool CNeuroDrawBox::Draw(u32, u32, u32) {
    // Only a mark. The upload waits for UpdateFromSimulation, so the whole frame shows one state.
    if (!released && VoltageRefreshDue(simulation, lastStep)) updatePending = 1;
    if (showBrain && brainRenderer) {
        const u32 mode = 1;
        // Sent before each nested draw, so the brain renderer has this mode whatever it was given
        // in between.
        brainRenderer->SetOption(&mode, sizeof mode);
        gl.SetColour(77, 77, 77, 28);
        brainRenderer->Draw(1024, 768, kDrawNested);
    }
    glPushMatrix();
    if (packed) {
        gl.SetCapability(GL_RESCALE_NORMAL, true);
        // OpenGL applies the last transformation first: vertices are scaled, then moved to the
        // centre, which reverses QuantiseBoxCoordinate.
        glTranslatef(centre[0], centre[1], centre[2]);
        glScalef(scale[0], scale[1], scale[2]);
    }
    if (hasTractLayer && showTractLines && tractVertexCount) DrawTractLines();
    if (showNeurons) DrawNeurons();
    if (packed) gl.SetCapability(GL_RESCALE_NORMAL, false);
    // Restored before the outline, which is given in drawing coordinates and not in quantised
    // ones.
    glPopMatrix();
    if (settings.showAxes.load(std::memory_order_relaxed) && !DemoMode) DrawVolumeOutline();
    return true;
}

void CNeuroDrawBox::DrawTractLines() {
    gl.SetColour(255, 255, 255, 255);
    glEnableClientState(GL_COLOR_ARRAY);
    CGLScopedStateDisabler lighting(gl, GL_LIGHTING);
    CGLScopedStateDisabler culling(gl, GL_CULL_FACE);
    if (buffersCreated) {
        gl.InvalidateArrayState();
        gl.BindBuffer(GL_ARRAY_BUFFER_ARB, tractVertexBuffer, kUnit, __LINE__);
        gl.VertexPointer(3, GL_SHORT, sizeof(TractLineVertex), nullptr);
        // Offset 6 skips the three 16-bit coordinates. With a buffer bound the pointer argument is
        // a byte offset into it, not an address.
        glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(TractLineVertex), reinterpret_cast<const void*>(6));
        // The pointer calls have already recorded the vertex buffer, so it can be unbound here;
        // the index buffer has to stay bound during the draw.
        gl.BindBuffer(GL_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
        gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, tractIndexBuffer, kUnit, __LINE__);
        glDrawRangeElements(GL_LINES, 0, tractVertexCount, GLsizei(tractIndexCount), GL_UNSIGNED_INT, nullptr);
        gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
        gl.InvalidateArrayState();
    } else {
        gl.VertexPointer(3, GL_SHORT, sizeof(TractLineVertex), tractVertices);
        glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(TractLineVertex), &tractVertices->r);
        // The piece size is even, so no index pair is split between two calls. 1,200,000 indices
        // go out as 524,288, 524,288 and 151,424.
        for (u32 done = 0; done < tractIndexCount; done += kHostIndexChunk) {
            const u32 n = std::min(kHostIndexChunk, tractIndexCount - done);
            glDrawElements(GL_LINES, GLsizei(n), GL_UNSIGNED_INT, tractIndices + done);
        }
    }
    glDisableClientState(GL_COLOR_ARRAY);
    // Drawing with a colour array leaves OpenGL's current colour undefined, so the tracked one no
    // longer holds.
    gl.InvalidateColour();
}

void CNeuroDrawBox::DrawNeurons() {
    if (sourcePosLocation < 0 || sourceTypeLocation < 0) return;
    const GLuint pos = GLuint(sourcePosLocation);
    const GLuint type = GLuint(sourceTypeLocation);
    glEnableVertexAttribArray(pos);
    glEnableVertexAttribArray(type);
    {
        CGLScopedStateDisabler lighting(gl, GL_LIGHTING);
        CGLScopedStateDisabler culling(gl, GL_CULL_FACE);
        // Stays null when buffers are used, which turns the additions below into byte offsets;
        // otherwise it is the host array's address.
        const char* base = nullptr;
        const u32* indices = nullptr;
        if (buffersCreated) {
            gl.InvalidateArrayState();
            gl.BindBuffer(GL_ARRAY_BUFFER_ARB, neuronVertexBuffer, kUnit, __LINE__);
        } else {
            base = reinterpret_cast<const char*>(neuronVertices);
            indices = neuronIndices;
        }
        gl.VertexPointer(3, GL_SHORT, sizeof(BoxVertex), base);
        // GL_TRUE normalises the 16-bit texel coordinates to 0..1. The type goes through the
        // integer variant below, because the shader declares it uint.
        glVertexAttribPointer(pos, 2, GL_UNSIGNED_SHORT, GL_TRUE, sizeof(BoxVertex), base + offsetof(BoxVertex, u));
        glVertexAttribIPointer(type, 1, GL_UNSIGNED_BYTE, sizeof(BoxVertex), base + offsetof(BoxVertex, sourceType));
        if (buffersCreated) gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, neuronIndexBuffer, kUnit, __LINE__);
        glUseProgram(program);
        if (settings.uniformsDirty.load(std::memory_order_acquire)) {
            glUniform1f(glGetUniformLocation(program, "colorFacP"), settings.colours.boxColorFactor);
            glUniform1f(glGetUniformLocation(program, "colorMinP"), settings.colours.boxColorMin);
            settings.uniformsDirty.store(0, std::memory_order_relaxed);
        }
        const STextureDesc* table = voltage.Table();
        // The shader has one sampler, so each partition is a draw call of its own with its texture
        // bound. Without partitions no boxes are drawn.
        for (u32 p = 0; p < voltage.PartitionCount(); ++p) {
            // Keeps the range within the geometry built: with 10,000 neurons, a partition of 4096
            // from 8192 on draws only 1808.
            const u32 first = std::min(table[p].firstNeuron, neuronCount);
            const u32 count = std::min(table[p].neuronCount, neuronCount - first);
            if (!count) continue;
            glActiveTexture(GL_TEXTURE1);
            glBindTexture(GL_TEXTURE_2D, table[p].texture);
            // Counted in indices: first = 8192 gives 196,608, which the buffer case multiplies by
            // 4 to get bytes.
            const size_t offset = size_t(first) * kIndicesPerNeuron;
            glDrawElements(GL_QUADS, GLsizei(size_t(count) * kIndicesPerNeuron), GL_UNSIGNED_INT,
                           buffersCreated ? reinterpret_cast<const void*>(offset * sizeof(u32))
                                          : static_cast<const void*>(indices + offset));
        }
        glUseProgram(0);
        if (buffersCreated) {
            gl.BindBuffer(GL_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
            gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
            gl.InvalidateArrayState();
        }
    }
    // Leaves unit 1 empty and unit 0 active for the drawing that follows.
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
    glDisableVertexAttribArray(pos);
    glDisableVertexAttribArray(type);
}

void CNeuroDrawBox::DrawVolumeOutline() {
    gl.SetColour(255, 255, 255, 128);
    DrawVolumeWireFrame(simulation);
}

// Does nothing unless a Draw since the last call found the voltages out of date. The mark is
// cleared even when no refresh takes place; the next Draw sets it again if one is still due.
void CNeuroDrawBox::UpdateFromSimulation() {
    if (!updatePending) return;
    if (!released) voltage.RefreshIfDue(simulation, &lastStep);
    updatePending = 0;
}

bool CNeuroDrawBox::Release() {
    // Nothing is left to free, as when the destructor follows an explicit Release.
    if (released && !created && !buffersCreated && !program && voltage.PartitionCount() == 0 && !tractVertices)
        return true;
    LogMessage(LogNormal, 0, "Freeing BoxRender visualization resources.");
    released = 1;
    // Makes the first Draw after another Create refresh, whatever the step counter says.
    lastStep = kNoStepShown;
    created = 0;
    gl.InvalidateArrayState();
    if (buffersCreated) {
        const struct {
            GLenum target;
            u32* name;
        } buffers[] = {{GL_ARRAY_BUFFER_ARB, &neuronVertexBuffer},
                       {GL_ELEMENT_ARRAY_BUFFER_ARB, &neuronIndexBuffer},
                       {GL_ARRAY_BUFFER_ARB, &tractVertexBuffer},
                       {GL_ELEMENT_ARRAY_BUFFER_ARB, &tractIndexBuffer}};
        for (const auto& b : buffers) {
            if (!*b.name) continue;
            gl.Calls().BindBuffer(b.target, 0);
            glDeleteBuffersARB(1, b.name);
            *b.name = 0;
        }
        buffersCreated = 0;
    }
    // The neuron arrays are already null if they went into buffers, and free accepts null.
    free(neuronVertices);
    free(neuronIndices);
    free(tractVertices);
    free(tractIndices);
    neuronVertices = nullptr;
    neuronIndices = nullptr;
    tractVertices = nullptr;
    tractIndices = nullptr;
    tractVertexCount = tractIndexCount = 0;
    packed = 0;
    voltage.Release();
    DeleteShaderProgram(&program, &vertexShader, &fragmentShader);
    sourcePosLocation = sourceTypeLocation = -1;
    for (int a = 0; a < 3; ++a) {
        boundsMin[a] = FLT_MAX;
        boundsMax[a] = -FLT_MAX;
    }
    return true;
}
