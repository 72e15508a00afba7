/*
 * Draws the network's neurons as line segments coloured by voltage. A counting pass gives each
 * neuron its own vertex and index range inside a batch; worker threads then take neurons from a
 * work-stealing queue and fill those ranges without locks, because the ranges do not overlap.
 * Counting and writing must therefore agree on how much room a neuron needs. The geometry is
 * uploaded once and stays fixed: each vertex carries the texel of its neuron, so later only the
 * voltage textures change. Draw notes when a voltage refresh is due and UpdateFromSimulation
 * carries it out.
 */
#include "NeuroDraw/lineRender.h"

#include "NeuroDraw/SimulationView.h"
#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "SynapseLookup.h"
#include "circuit/NeuronClassification.h"
#include "circuit/TractData.h"
#include "circuit/brainMesh.h"
#include "neuronData.h"
#include "runtime/managedWork.h"

#include "varnel/VarnelLog.h"

#include "platform/Thread.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace {

constexpr u32 kMaxGeometryThreads = 64;
// No tract count can exceed this value, so the range check in ProjectionTractPoints rejects it
// without a test of its own.
constexpr u32 kNoTract = ~0u;

// ---- Network construction's data ---------------------------------------------------------

bool PlacedNeuron(const CSimulationView& simulation, u32 neuron) {
    // The construction arrays and the simulation have separate counts, so an index must lie inside
    // both before the tables are read.
    return BrainGeometry.NeuronTriangle && neuron < BrainGeometry.NeuronCount &&
           neuron < simulation.NeuronCount();
}

// Keeps no state of its own and only reads the global construction data, so the geometry workers
// can share one instance while those globals stay unchanged.
class CNetworkConstructionLines final : public ILineNetworkSource {
public:
    u32 SomaTriangle(const CSimulationView& simulation, u32 neuron) const override {
        return PlacedNeuron(simulation, neuron) ? BrainGeometry.NeuronTriangle[neuron] : kNoTriangle;
    }
    // On false the outputs are left untouched. A negative stored tract is not a failure: the
    // triangle is still filled in and the tract becomes kNoTract.
    bool Projection(const CSimulationView& simulation, u32 neuron, u32 k, u32* triangle, u32* tract) const override {
        if (!PlacedNeuron(simulation, neuron) || !BrainGeometry.AxonTargets || k >= kAxonTargetSlots) return false;
        const SAxonTargets& t = BrainGeometry.AxonTargets[neuron];
        *triangle = t.Triangle[k];
        *tract = t.Tract[k] < 0 ? kNoTract : u32(t.Tract[k]);
        return true;
    }
    // Without point data the count is 0, so every tract index fails the caller's range check.
    u32 TractCount(const CSimulationView&) const override { return TractData.TractPoints ? TractData.TractCount : 0; }
    const f32* TractPoints(const CSimulationView&, u32 tract, u32* count) const override {
        return TractPolyline(TractData, tract, count);
    }
    // Without retinal input no neuron is mapped, which also switches off the V1 filter in
    // CNeuronWriter::Write.
    bool Mapped(const CSimulationView& simulation, u32 neuron) const override {
        u8 side = 0;
        return simulation.RetinalInput() && PlacedNeuron(simulation, neuron) &&
               GetNeuronMapSide(simulation.Block(), neuron, &side);
    }
    bool OnV1(const CSimulationView& simulation, u32 neuron) const override {
        return simulation.RetinalInput() && PlacedNeuron(simulation, neuron) &&
               IsOnV1Triangle(simulation.Block(), neuron);
    }
};

// ---- Shaders -----------------------------------------------------------------------------

const char* const kLineVertexShader = R"(#version 130
in uint sourceFlags;
uniform sampler2D voltageTex;
uniform float alphaFac;
uniform float colorFacP;
uniform float colorMinP;
void main()
{
    uint tx = (sourceFlags & 0x0000FFF0u) >> 4u;
    uint ty = (sourceFlags & 0xFFFF0000u) >> 16u;
    float tract = float((sourceFlags >> 1u) & 1u);
    float excitatory = float(sourceFlags & 1u);
    float V = texture2D(voltageTex, vec2(float(tx) * 0.000244140625, float(ty) * 0.0000152587890625)).r;
    float v = max(colorMinP, 1.5 * colorFacP * V);
    float K = excitatory * (1.0 - v);
    gl_FrontColor = clamp(vec4(1.0 - K, v, v + K, V * alphaFac * (1.0 + tract)), 0.0, 1.0);
    gl_Position = gl_ModelViewProjectionMatrix * gl_Vertex;
}
)";

// The colour is settled per vertex. With the excitatory bit set, red and green equal v and blue is
// 1, so lines run from blue to white as v rises; with it clear, red is 1 and the others equal v,
// so they run from red to white. Alpha follows the voltage and doubles at tract points.
const char* const kLineFragmentShader = R"(#version 130
void main()
{
    gl_FragColor = gl_Color;
}
)";

// ---- Geometry ----------------------------------------------------------------------------

// Points of projection k's tract when the projection runs through one, else 0.
u32 ProjectionTractPoints(const ILineNetworkSource& s, const CSimulationView& simulation, u32 neuron, u32 k,
                          const f32** points) {
    *points = nullptr;
    // CountBatches and CNeuronWriter both call this function, so the room reserved for tract
    // points and the points written rest on the same conditions.
    u32 triangle = 0, tract = kNoTract;
    if (!s.Projection(simulation, neuron, k, &triangle, &tract)) return 0;
    // A projection that ends on the soma's own triangle runs through no tract, even if one is
    // stored for it.
    if (triangle == s.SomaTriangle(simulation, neuron) || tract >= s.TractCount(simulation)) return 0;
    u32 count = 0;
    *points = s.TractPoints(simulation, tract, &count);
    return *points ? count : 0;
}

// One entry per worker, all with the same pointers. The aligned size is what RunManagedWork
// receives as the entry size.
struct alignas(64) SLineGeometryJob {
    CNeuroDrawLine* renderer;
    SWorkStealQueue* queue;
};

// A worker's lists for the terminals of the neuron it writes: kept from neuron to neuron, so
// that a network of millions of neurons is not millions of allocations.
struct STerminalScratch {
    // These point into the compartment records rather than copying them, so they hold only while
    // the records stay in place.
    std::vector<const f32*> targets;  // the terminals' target positions
    std::vector<u32> assigned[3];     // per projection, indices into targets
};

// Writes one neuron's geometry into its range of its batch.
class CNeuronWriter {
public:
    CNeuronWriter(CNeuroDrawLine* r, u32 neuron, STerminalScratch& scratch) : line(r), n(neuron), scratch(scratch) {}

    // Terminals are sorted into projections before anything is written, because their segments
    // need the index of the projection's hub, which exists only once its path has been written.
    void Write() {
        const CSimulationView& simulation = line->simulation;
        const SNeuronLineRange& range = line->neuronRanges[n];
        DrawBatch* batch = line->batches[range.batch];
        vertices = static_cast<LineVertex*>(batch->hostVertices) + range.firstVertex;
        indices = batch->hostIndices + range.firstIndex;
        // Indices count from the start of the batch, not of the neuron: with firstVertex 100, the
        // neuron's third vertex has index 102.
        firstVertex = range.firstVertex;
        vertexRoom = range.endVertex - range.firstVertex;
        indexRoom = range.endIndex - range.firstIndex;
        const SNeuronRecord* record = simulation.Neuron(n);
        if (!record) return;
        // The neuron's texel within its partition's texture.
        const STextureDesc* table = line->voltage.Table();
        u8 partition = 0;
        u32 first = 0;
        FindTextureRangeOfNeuron(table, line->voltage.PartitionCount(), n, &partition, &first);
        // The row is scaled by this height when packed, so it has to be the height of the texture
        // the neuron's voltage is stored in.
        const u32 height = line->voltage.PartitionCount()
                               ? table[partition].height
                               : VoltageTextureHeight(simulation.NeuronCount());
        // The texel number within the partition. For a texture width W, a local number of 2W + 3
        // gives column 3, row 2.
        const u32 local = n - first;
        flags = PackSourceFlags(record->flags & 1, false, local % kVoltageTextureWidth, local / kVoltageTextureWidth,
                                kVoltageTextureWidth, height);
        const ILineNetworkSource& source = line->network;
        const bool mapped = source.Mapped(simulation, n);

        f32 points[3][3];
        for (u32 k = 0; k < 3; ++k) {
            points[k][0] = record->axonTargets[k].x;
            points[k][1] = record->axonTargets[k].y;
            points[k][2] = record->axonTargets[k].z;
        }
        std::vector<const f32*>& targets = scratch.targets;
        std::vector<u32>(&assigned)[3] = scratch.assigned;
        targets.clear();
        for (auto& list : assigned) list.clear();
        const SMemoryManager* memory = simulation.MemoryManager();
        // Room was reserved for every terminal in the record, so each one skipped here leaves part
        // of the neuron's range unused.
        for (u32 t = 0; t < record->axonTerminalCount; ++t) {
            const SAxonTerminal& terminal = record->axonTerminals[t];
            if (!memory || terminal.node >= memory->nodeCount) continue;
            const SSynapse* synapse = simulation.Synapse(terminal.node, terminal.synapse);
            const SSynapseTarget target = CompartmentOfSynapse(*synapse);
            if (!simulation.NeuronValid(target.neuron)) continue;
            const SNeuronRecord* to = simulation.Neuron(target.neuron);
            if (!to || !to->compartments || to->compartmentCount == 0) continue;
            // A mapped neuron's terminals on V1 targets are left out of the picture.
            if (mapped && source.OnV1(simulation, target.neuron)) continue;
            // A compartment number out of range falls back to 0, which exists because an empty
            // compartment list was turned away above.
            const u8 c = target.compartment < to->compartmentCount ? target.compartment : 0;
            const f32* position = to->compartments[c].position;
            // The size before the push is the slot the position takes on the next line.
            assigned[AssignTerminal(position, points, record->flags)].push_back(u32(targets.size()));
            targets.push_back(position);
        }
        for (u32 k = 0; k < 3; ++k) {
            // AssignTerminal picks only projections that pass this same test, so no terminal is
            // lost in a skipped list.
            if (!ProjectionPresent(record->flags, k)) continue;
            const u32 hub = WriteProjectionPath(record, k);
            for (u32 i : assigned[k]) Segment(hub, Vertex(targets[i], false));
        }
        // The soma and the compartment chain, in compartment order.
        static const f32 origin[3] = {0, 0, 0};
        const u32 count = record->compartments ? record->compartmentCount : 0;
        // This is the constant 1 in NeuronLineCounts. A neuron without compartments gets this
        // vertex at the origin and no chain segments.
        const u32 soma = Vertex(count ? record->compartments[0].position : origin, false);
        if (count > 0) {
            // Compartment 0 gets a vertex besides the soma's, so a chain of 3 compartments takes 4
            // vertices and 3 segments, as counted.
            u32 previous = Vertex(record->compartments[0].position, false);
            Segment(soma, previous);
            for (u32 c = 1; c < count; ++c) {
                const u32 next = Vertex(record->compartments[c].position, false);
                Segment(previous, next);
                previous = next;
            }
        }
    }

private:
    // Returns the index of the hub, the vertex at the axon target from which the projection's
    // terminals fan out.
    u32 WriteProjectionPath(const SNeuronRecord* record, u32 k) {
        const f32* tract = nullptr;
        const u32 points = ProjectionTractPoints(line->network, line->simulation, n, k, &tract);
        u32 previous = 0;
        for (u32 p = 0; p < points; ++p) {
            // The first tract point stays unflagged, so the doubled alpha starts at the second.
            const u32 v = Vertex(tract + 3 * size_t(p), p > 0);
            if (p > 0) Segment(previous, v);
            previous = v;
        }
        const f32 hub[3] = {record->axonTargets[k].x, record->axonTargets[k].y, record->axonTargets[k].z};
        return Vertex(hub, false);
    }
    // Returns the batch index of the new vertex. When the range is full nothing is stored, which
    // keeps a worker out of the range another may be filling.
    u32 Vertex(const f32* p, bool tractPoint) {
        const u32 value = firstVertex + cursor;
        if (cursor >= vertexRoom) return value;  // never past the neuron's own range
        LineVertex& v = vertices[cursor++];
        const f32* edge = line->simulation.Volume().edge;
        // SetBox passes the volume bounds through the same LineDisplayCoordinate, so position and
        // box are compared in one space.
        v.x = QuantiseLineCoordinate(LineDisplayCoordinate(p[0], edge[0]), line->boxMin[0], line->quantScale[0]);
        v.y = QuantiseLineCoordinate(LineDisplayCoordinate(p[1], edge[1]), line->boxMin[1], line->quantScale[1]);
        v.z = QuantiseLineCoordinate(LineDisplayCoordinate(p[2], edge[2]), line->boxMin[2], line->quantScale[2]);
        v.pad = 0;
        // The neuron's flags were packed with the tract bit clear; it is added per vertex, in the
        // bit PackSourceFlags uses for it.
        v.sourceFlags = flags | (tractPoint ? 2u : 0u);
        return value;
    }
    // Both indices are written or neither, since half a pair would shift every later segment by
    // one index.
    void Segment(u32 a, u32 b) {
        if (indexCursor + 2 > indexRoom) return;
        indices[indexCursor++] = a;
        indices[indexCursor++] = b;
    }

    CNeuroDrawLine* line;
    u32 n;
    STerminalScratch& scratch;
    LineVertex* vertices = nullptr;
    u32* indices = nullptr;
    u32 firstVertex = 0, cursor = 0, indexCursor = 0, vertexRoom = 0, indexRoom = 0, flags = 0;
};

void LineGeometryWork(void* argument) {
    auto* job = static_cast<SLineGeometryJob*>(argument);
    const u32 worker = JoinWorkStealQueue(job->queue);
    STerminalScratch scratch;
    u32 range[2];
    // The range is half open: {100, 164} means neurons 100 to 163.
    while (TakeWorkRange(worker, job->queue, range))
        for (u32 n = range[0]; n < range[1]; ++n) CNeuronWriter(job->renderer, n, scratch).Write();
}

}  // namespace

const ILineNetworkSource& NetworkConstructionLines() {
    static const CNetworkConstructionLines source;
    return source;
}

// Projection 2 needs both bits: flags 0x08 alone leave only projection 0, and 0x0C gives all
// three. A k above 2 is never present.
bool ProjectionPresent(u8 flags, u32 k) {
    if (k == 0) return true;
    if (k == 1) return (flags & 0x04) != 0;
    return k == 2 && (flags & 0x0C) == 0x0C;
}

// An upper bound of what CNeuronWriter::Write emits. With 3 compartments, 10 terminals, flags 0x04
// and tract points {5, 0, 0}: 14 + 6 + 1 = 21 vertices, 26 + 10 = 36 indices and 13 + 5 = 18
// segments.
SLineCounts NeuronLineCounts(u32 compartments, u32 terminals, u8 flags, const u32 tractPoints[3]) {
    SLineCounts c{1 + compartments + terminals, 2 * compartments + 2 * terminals, compartments + terminals};
    for (u32 k = 0; k < 3; ++k) {
        if (!ProjectionPresent(flags, k)) continue;
        c.vertices += 1 + tractPoints[k];
        c.indices += 2 * tractPoints[k];
        c.segments += tractPoints[k];
    }
    return c;
}

// Must match the bit layout the vertex shader unpacks. Column and row are stored as fractions of
// 4096 and 65536, so the shader needs no texture size: column 5 of width 1024 is stored as 20, and
// 20 / 4096 = 5 / 1024. This is exact only when the sizes divide 4096 and 65536. A zero size
// counts as 1 to avoid dividing by zero.
u32 PackSourceFlags(bool excitatory, bool tractPoint, u32 column, u32 row, u32 width, u32 height) {
    const u32 columnField = (column * (4096u / (width ? width : 1))) & 0xFFFu;
    const u32 rowField = (row * (65536u / (height ? height : 1))) & 0xFFFFu;
    return (excitatory ? 1u : 0u) | (tractPoint ? 2u : 0u) | (columnField << 4) | (rowField << 16);
}

// Doubles the coordinate and shifts it so that the middle of the volume lands on 0.5: for size 4,
// p = 0, 2 and 4 give -3.5, 0.5 and 4.5.
f32 LineDisplayCoordinate(f32 p, f32 volumeSize) {
    const f32 twice = 2.0f * p;
    return f32((0.5 - f64(volumeSize)) + f64(twice));
}

// Maps the box onto the full i16 range. For a box from 0 to 1, d = 0 gives -32769 and is clamped
// to -32768, d = 0.5 gives -1 and d = 1 gives 32767.
i16 QuantiseLineCoordinate(f32 d, f32 boxMin, f32 quantScale) {
    const f32 q = std::floor((d - boxMin) * quantScale - 32768.5f);
    // Written as a negated comparison so that a NaN also ends here instead of reaching the integer
    // cast.
    if (!(q > -32768.0f)) return -32768;
    if (q > 32767.0f) return 32767;
    return i16(q);
}

// Picks the nearest axon target among the projections present, by squared distance, which orders
// the same and saves the root. On a tie between 0 and 1 the lower wins, and 2 must be strictly
// nearer than both.
u32 AssignTerminal(const f32 c[3], const f32 p[3][3], u8 flags) {
    auto d2 = [&](u32 k) {
        const f32 dx = c[0] - p[k][0], dy = c[1] - p[k][1], dz = c[2] - p[k][2];
        return dx * dx + dy * dy + dz * dz;
    };
    // Without bit 0x04 projection 2 is absent as well, whatever bit 0x08 says, as in
    // ProjectionPresent.
    if (!(flags & 0x04)) return 0;
    const f32 d0 = d2(0), d1 = d2(1);
    if (!(flags & 0x08)) return d1 < d0 ? 1 : 0;
    const f32 dd2 = d2(2);
    if (dd2 < d0 && dd2 < d1) return 2;
    return d1 < d0 ? 1 : 0;
}

// The network source, GL state and settings are held by reference and must outlive the renderer.
// Release does not delete the brain renderer.
CNeuroDrawLine::CNeuroDrawLine(const SRendererContext& context)
    : network(*context.sources.network),
      gl(*context.gl),
      settings(*context.settings),
      brainRenderer(context.brainRenderer) {
    gl.InvalidateArrayState();
}

CNeuroDrawLine::~CNeuroDrawLine() { Release(); }

// Fixes the mapping between display coordinates and stored i16 values. quantScale serves the
// writer and quantStep, its inverse, serves Draw, so the two must be set together.
void CNeuroDrawLine::SetBox() {
    const SViewVolume volume = simulation.Volume();
    for (int a = 0; a < 3; ++a) {
        boxMin[a] = LineDisplayCoordinate(volume.boundsMin[a], volume.edge[a]);
        boxMax[a] = LineDisplayCoordinate(volume.boundsMax[a], volume.edge[a]);
        const f32 width = boxMax[a] - boxMin[a];
        // A flat or empty box has no scale: every value on that axis lands on its lower end.
        quantScale[a] = width > 0.0f ? 65536.0f / width : 0.0f;
        quantStep[a] = width > 0.0f ? width * (1.0f / 65536.0f) : 0.0f;
        boxCentre[a] = boxMin[a] + 0.5f * (width > 0.0f ? width : 0.0f);
    }
}

// Neurons are laid out in index order. The ranges recorded here are the only link between a neuron
// and its place in a batch, so the host arrays can be allocated only afterwards.
void CNeuroDrawLine::CountBatches() {
    const u32 N = simulation.NeuronCount();
    neuronRanges.assign(N, SNeuronLineRange{});
    simulation.ClaimMemory(u64(N) * sizeof(SNeuronLineRange));
    const STextureDesc* table = voltage.Table();
    const u32 partitions = voltage.PartitionCount();
    auto* batch = new DrawBatch(vertexStride);
    for (u32 n = 0; n < N; ++n) {
        const SNeuronRecord* r = simulation.Neuron(n);
        u32 points[3] = {0, 0, 0};
        for (u32 k = 0; k < 3; ++k) {
            const f32* unused = nullptr;
            if (r && ProjectionPresent(r->flags, k))
                points[k] = ProjectionTractPoints(network, simulation, n, k, &unused);
        }
        // A neuron without a record gets an empty range.
        const SLineCounts c = r ? NeuronLineCounts(r->compartments ? r->compartmentCount : 0, r->axonTerminalCount,
                                                   r->flags, points)
                                : SLineCounts{0, 0, 0};
        u8 partition = 0;
        u32 first = 0;
        FindTextureRangeOfNeuron(table, partitions, n, &partition, &first);
        // A batch holds the neurons of one partition only, and at most maxBatchIndices indices.
        const bool full = u64(batch->indexCount) + c.indices > maxBatchIndices;
        const bool otherPartition = batch->partition != partition;
        // A neuron is never split: one that needs more than maxBatchIndices on its own still goes
        // whole into one batch, which takes no further neuron.
        if (full || otherPartition) {
            if (batch->vertexCount == 0 && batch->indexCount == 0 && !full) {
                batch->partition = partition;  // nothing in it yet: it changes partition
            } else {
                batches.push_back(batch);
                batch = new DrawBatch(vertexStride);
                batch->partition = partition;
            }
        }
        // The open batch is not in the list yet; batches.size() is the position it will take when
        // pushed.
        neuronRanges[n] = SNeuronLineRange{batch->vertexCount, batch->vertexCount + c.vertices, batch->indexCount,
                                           batch->indexCount + c.indices, u32(batches.size())};
        batch->vertexCount += c.vertices;
        batch->indexCount += c.indices;
        batch->lineCount += c.segments;
    }
    if (batch->indexCount != 0 || batch->vertexCount != 0)
        batches.push_back(batch);
    else
        delete batch;
}

// The order matters: batches are split by voltage partition, so the partitions come first, and the
// box must be set before workers quantise positions against it. A thread count of 0 means the
// simulation's own worker count.
void CNeuroDrawLine::BuildGeometry(const CSimulationView& simulationView, u32 threads) {
    simulation = simulationView;
    // A table set beforehand (tests of several partitions) is kept.
    if (voltage.PartitionCount() == 0) voltage.QueryPartitions(simulation);
    SetBox();
    CountBatches();
    for (DrawBatch* b : batches) simulation.ClaimMemory(b->AllocateHost());
    const u32 workers = std::min<u32>(threads ? threads : simulation.WorkerCount(), kMaxGeometryThreads);
    SWorkStealQueue* queue = CreateWorkStealQueue(simulation.ThreadLayout(), workers, simulation.NeuronCount(), false);
    if (!queue) return;
    std::vector<SLineGeometryJob> jobs(workers, SLineGeometryJob{this, queue});
    // A single worker runs on the calling thread. Otherwise the jobs and the queue must stay alive
    // until all workers are done, so this relies on RunManagedWork returning only then.
    if (workers == 1)
        LineGeometryWork(&jobs[0]);
    else
        RunManagedWork(simulation.ThreadLayout(), workers,
                       simulation.HighPriorityRendering() ? platform::PriorityTimeCritical : platform::PriorityHighest,
                       LineGeometryWork, jobs.data(), sizeof(SLineGeometryJob));
    DestroyWorkStealQueue(queue);
}

// The host arrays are dropped batch by batch after each upload, so the whole network is not held
// twice until the end.
void CNeuroDrawLine::UploadBatches() {
    for (DrawBatch* b : batches) {
        b->vbo = new VboDrawObject(gl);
        b->vbo->Upload(b->vertexCount, b->indexCount, b->vertexStride, b->hostVertices, b->hostIndices);
        b->ReleaseHost();
        videoMemoryBytes += u64(b->vertexCount) * b->vertexStride + u64(b->indexCount) * 4;
    }
    buffersReady = 1;
}

bool CNeuroDrawLine::Create(const CSimulationView& simulationView) {
    BuildGeometry(simulationView, 0);
    // With buffers disabled, buffersReady stays unset: Draw then skips the lines and the host
    // arrays stay until Release.
    if (!settings.disableVbo) UploadBatches();
    voltage.MakeTextures();
    static const char* const kAttributes[1] = {"sourceFlags"};
    program = BuildShaderProgram(kLineVertexShader, kLineFragmentShader, &vertexShader, &fragmentShader, kAttributes, 1);
    flagsAttribute = glGetAttribLocation(program, "sourceFlags");
    glUseProgram(program);
    // The sampler reads texture unit 1, the unit Draw binds each partition's texture to.
    glUniform1i(glGetUniformLocation(program, "voltageTex"), 1);
    glUniform1f(glGetUniformLocation(program, "alphaFac"), simulation.NeuronTransparency());
    glUniform1f(glGetUniformLocation(program, "colorFacP"), settings.colours.lineColorFactor);
    glUniform1f(glGetUniformLocation(program, "colorMinP"), settings.colours.lineColorMin);
    glUseProgram(0);
    released = 0;
    SetDefaultLighting(gl);
    ReportLineVideoMemory(videoMemoryBytes);
    LogMessage(LogNormal, 0, "3D visualization is started.");
    return true;
}

bool CNeuroDrawLine::Draw(u32, u32, u32) {
    // Only a request is noted here; the upload waits for UpdateFromSimulation.
    if (!released && VoltageRefreshDue(simulation, lastStep)) refreshRequested = 1;
    if (brainRenderer) {
        // Mode 1 makes the brain mesh take the current colour instead of its vertex colours, so
        // the faint grey has to be set before its Draw.
        const u32 mode = 1;
        brainRenderer->SetOption(&mode, sizeof mode);
        gl.SetColour(77, 77, 77, 28);
        brainRenderer->Draw(1024, 768, kDrawNested);
    }
    glPushMatrix();
    gl.SetCapability(GL_RESCALE_NORMAL, true);
    // Undoes the quantisation on the GPU: display = boxCentre + q * quantStep. For a box from -0.5
    // to 1.5, q = -32768 gives 0.5 - 1 = -0.5.
    glTranslatef(boxCentre[0], boxCentre[1], boxCentre[2]);
    glScalef(quantStep[0], quantStep[1], quantStep[2]);
    if (flagsAttribute >= 0) glEnableVertexAttribArray(GLuint(flagsAttribute));
    if (buffersReady && flagsAttribute >= 0) {
        glUseProgram(program);
        // glUniform acts on the program in use, so changed settings are applied only after
        // glUseProgram; until the buffers are ready this code leaves the flag set.
        if (settings.uniformsDirty.load(std::memory_order_acquire)) {
            glUniform1f(glGetUniformLocation(program, "alphaFac"), simulation.NeuronTransparency());
            glUniform1f(glGetUniformLocation(program, "colorFacP"), settings.colours.lineColorFactor);
            glUniform1f(glGetUniformLocation(program, "colorMinP"), settings.colours.lineColorMin);
            settings.uniformsDirty.store(0, std::memory_order_relaxed);
        }
        const GLuint attribute = GLuint(flagsAttribute);
        const GLsizei stride = GLsizei(vertexStride);
        // Passed to the buffer's Draw because offsets 0 and 8 refer to whichever vertex buffer is
        // bound when it runs. The flags sit behind four 16-bit values and need the integer pointer
        // call, as a conversion to float would spoil the packed bits.
        const auto pointers = [this, attribute, stride] {
            gl.VertexPointer(3, GL_SHORT, stride, nullptr);
            glVertexAttribIPointer(attribute, 1, GL_UNSIGNED_INT, stride, reinterpret_cast<const void*>(8));
        };
        const auto& textures = voltage.Textures();
        for (DrawBatch* b : batches) {
            if (b->indexCount == 0 || !b->vbo || b->vbo->uploadFailed) continue;
            glActiveTexture(GL_TEXTURE1);
            // One bind per batch is enough because a batch holds neurons of a single partition.
            glBindTexture(GL_TEXTURE_2D, b->partition < textures.size() ? textures[b->partition]->name : 0);
            b->vbo->Draw(pointers);
        }
        glUseProgram(0);
    }
    // Unit 0 is made active again so that later texture calls do not land on unit 1.
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
    if (flagsAttribute >= 0) glDisableVertexAttribArray(GLuint(flagsAttribute));
    gl.SetCapability(GL_RESCALE_NORMAL, false);
    glPopMatrix();
    // Drawn after the matrix is popped, since the frame is not in quantised units.
    if (settings.showAxes.load(std::memory_order_relaxed) && !DemoMode) {
        gl.SetColour(255, 255, 255, 128);
        DrawVolumeWireFrame(simulation);
    }
    return true;
}

void CNeuroDrawLine::UpdateFromSimulation() {
    if (!refreshRequested) return;
    if (!released) voltage.RefreshIfDue(simulation, &lastStep);
    // Cleared even when the renderer is released, so an old request does not linger.
    refreshRequested = 0;
}

bool CNeuroDrawLine::Release() {
    // The check looks at the batches too, so geometry from BuildGeometry without Create is still
    // freed. A repeated call, such as the destructor's, ends here.
    if (released && batches.empty() && !program && voltage.PartitionCount() == 0) return true;
    LogMessage(LogNormal, 0, "Freeing LineRender resources.");
    released = 1;
    gl.InvalidateArrayState();
    // Batches that were never uploaded ("disablevbo") are freed too, host arrays and all.
    for (DrawBatch* b : batches) delete b;
    batches.clear();
    buffersReady = 0;
    videoMemoryBytes = 0;
    neuronRanges.clear();
    neuronRanges.shrink_to_fit();
    if (!voltage.Textures().empty()) {
        // The voltage texture is unbound from unit 1 before the textures are released.
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, 0);
        glActiveTexture(GL_TEXTURE0);
    }
    voltage.Release();
    DeleteShaderProgram(&program, &vertexShader, &fragmentShader);
    flagsAttribute = -1;
    // Back to an inverted, empty box; SetBox fills it again on the next build.
    for (int a = 0; a < 3; ++a) {
        boxMin[a] = FLT_MAX;
        boxMax[a] = -FLT_MAX;
    }
    return true;
}
