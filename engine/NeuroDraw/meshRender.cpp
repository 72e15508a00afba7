/*
 * Draws the two cortical surfaces as one triangle mesh tinted by synaptic conductance. Create has
 * BuildMesh lay out vertices, base colours and the grid cell of each corner, then tries to put
 * them into buffer objects, with the host arrays as fallback. Draw calls UpdateMeshColours, which
 * turns neuron conductances into cell averages and those into corner colours, and then submits the
 * mesh and the volume's wire frame. Both steps find cells through CellOf, so the cell counts and
 * scales that BuildMesh sets must be in place first. Release returns the renderer to its empty
 * state.
 */
#include "NeuroDraw/meshRender.h"

#include "NeuroDraw/SimulationView.h"
#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "anatomy/BrainModel.h"
#include "circuit/brainMesh.h"
#include "neuronData.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

constexpr const char* kUnit = "meshRender";

// Doubles the stored position and shifts it by the extent. With an extent of 256, p = 100 gives
// 200 + 0.5 - 256 = -55.5.
f32 MeshDisplayCoordinate(f32 p, f32 volumeSize) { return f32(f64(2.0f * p) + 0.5 - f64(volumeSize)); }

// Index into the grid along one axis: truncated, and limited to the last index with an unsigned
// comparison, so a negative coordinate also lands on the last index.
u32 AxisCell(f32 value, f32 scale, u32 count) {
    const f32 scaled = std::floor(value * scale);
    // Converting a NaN or an infinity to an integer is undefined, so such values become -1 and end
    // on the last index like negative ones. With 32 cells, -1 turns into a huge unsigned number,
    // exceeds 31 and yields 31.
    const i64 i = std::isfinite(scaled) ? i64(scaled) : -1;
    // An axis without cells gives index 0 instead of wrapping round, so callers must still check
    // that the grid has cells before indexing with it.
    const u32 last = count ? count - 1 : 0;
    return u64(i) > u64(last) ? last : u32(i);
}

}  // namespace

CNeuroDrawMesh::CNeuroDrawMesh(const SRendererContext& context)
    : gl(*context.gl), settings(*context.settings), model(context.sources.brain) {
    gl.InvalidateArrayState();
}

// Release goes through the context's GL state, which therefore has to outlive this renderer.
CNeuroDrawMesh::~CNeuroDrawMesh() { Release(); }

u32 CNeuroDrawMesh::CellOf(const f32 p[3]) const {
    const u32 ix = AxisCell(p[0], scaleXY, cells[0]);
    const u32 iy = AxisCell(p[1], scaleXY, cells[1]);
    const u32 iz = AxisCell(p[2], scaleZ, cells[2]);
    return ix + cells[1] * iy + cells[0] * cells[1] * iz;
}

// Fills the host arrays from scratch, so a second call replaces the earlier mesh. The counts and
// scales come first because CellOf reads them for each corner.
void CNeuroDrawMesh::BuildMesh(const CSimulationView& simulationView) {
    simulation = simulationView;
    const SNeuronVoxelGrid& grid = simulation.NeuronVoxelGrid();
    const f32* edge = simulation.Volume().edge;
    for (int a = 0; a < 3; ++a) cells[a] = grid.neuronVoxelCells[a];
    scaleXY = grid.neuronVoxelsPerUnit;
    // The z scale is derived from the layer count and the edge: 8 layers over an edge of 64 give
    // 0.125, so z = 20 falls in layer 2. An edge of zero gives scale 0, which puts finite
    // positions in layer 0 and avoids a division by zero.
    scaleZ = edge[2] > 0.0f ? f32(cells[2]) / edge[2] : 0.0f;
    const u32 cellCount = cells[0] * cells[1] * cells[2];
    cellTriangles.assign(cellCount, {});
    cellActivity.assign(cellCount, 0.0f);
    simulation.ClaimMemory(u64(cellCount) * (sizeof(f32) + sizeof(void*) + 4));

    // Without a model both counts are 0 and the loop below never runs, which is what keeps its
    // uses of the model pointer valid.
    const u32 left = model ? model->triangleCount[0] : 0, right = model ? model->triangleCount[1] : 0;
    triangleCount = left + right;
    // Corners are not shared between triangles: each triangle owns three consecutive vertices, so
    // a vertex number is also its index and colours can differ from triangle to triangle.
    const u32 vertices = 3 * triangleCount;
    meshVertices.assign(vertices, MeshVertex{});
    meshIndices.resize(vertices);
    baseColours.assign(size_t(vertices) * 3, 0);
    shownColours.assign(size_t(vertices) * 3, 0);
    cornerCells.assign(vertices, 0);
    // The joined geometry's corners when network construction made it for this brain, else the
    // model's own vertices.
    const bool joined = BrainGeometry.Positions && BrainGeometry.CorticalTriangleCount == triangleCount;
    for (u32 t = 0; t < triangleCount; ++t) {
        // Both surfaces share one triangle numbering, the first surface leading. With 100
        // triangles in the first, t = 130 is triangle 30 of the second.
        const u32 h = t < left ? 0 : 1;
        const u32 local = h ? t - left : t;
        const u32* tri = model->indices[h] + 3 * size_t(local);
        const SAnnotColorTable* table = model->colorTables[h];
        for (u32 k = 0; k < 3; ++k) {
            const u32 v = 3 * t + k;
            const u32 vertex = tri[k];
            // Joined positions are addressed by corner, the model's own by vertex number. The
            // joined array must therefore follow this loop's triangle order; normals and labels
            // come from the model in either case.
            const SVertex4& p = joined ? BrainGeometry.Positions[v] : model->vertices[h][vertex];
            const f32 stored[3] = {p.x, p.y, p.z};
            cornerCells[v] = CellOf(stored);
            MeshVertex& m = meshVertices[v];
            m.x = MeshDisplayCoordinate(p.x, edge[0]);
            m.y = MeshDisplayCoordinate(p.y, edge[1]);
            m.z = MeshDisplayCoordinate(p.z, edge[2]);
            // Without normals in the model, the zeros from the assign above remain.
            if (model->vertexNormals[h]) {
                const SVertex4& n = model->vertexNormals[h][vertex];
                m.nx = n.x;
                m.ny = n.y;
                m.nz = n.z;
            }
            // Dark grey for a vertex with no usable table entry. Parcellation colours are cut to a
            // quarter, 200 becoming 50, which leaves room to brighten them with activity.
            u8 rgb[3] = {64, 64, 64};
            const u16 label = model->vertexLabels[h] ? model->vertexLabels[h][vertex] : 0xFFFF;
            if (table && label != 0xFFFF && i32(label) < table->entryCount && table->entries[label]) {
                const SAnnotColorEntry& e = *table->entries[label];
                rgb[0] = u8(std::clamp(e.red, 0, 255) / 4);
                rgb[1] = u8(std::clamp(e.green, 0, 255) / 4);
                rgb[2] = u8(std::clamp(e.blue, 0, 255) / 4);
            }
            for (int c = 0; c < 3; ++c) baseColours[size_t(v) * 3 + c] = shownColours[size_t(v) * 3 + c] = rgb[c];
            meshIndices[v] = v;
        }
        // The cells the triangle's corners lie in, each once.
        const u32 c0 = cornerCells[3 * t], c1 = cornerCells[3 * t + 1], c2 = cornerCells[3 * t + 2];
        // CellOf returns 0 even for a grid without cells, so this check keeps the empty list from
        // being indexed. Corners in cells 5, 7 and 5 add the triangle once to 5 and once to 7.
        if (cellCount) {
            cellTriangles[c0].push_back(t);
            if (c1 != c0) cellTriangles[c1].push_back(t);
            if (c2 != c0 && c2 != c1) cellTriangles[c2].push_back(t);
        }
    }
    viewChanged = 1;
}

// Works in three passes: sum conductance per cell, average it while finding the peak, then give
// each corner its cell's share of that peak. Intensities are thus relative to the busiest cell of
// the present frame, not to a fixed scale.
void CNeuroDrawMesh::UpdateMeshColours() {
    const SNeuronVoxelGrid& grid = simulation.NeuronVoxelGrid();
    const u32 cellCount = u32(cellActivity.size());
    std::fill(cellActivity.begin(), cellActivity.end(), 0.0f);
    for (u32 n = 0; n < simulation.NeuronCount() && cellCount; ++n) {
        const SNeuronRecord* r = simulation.Neuron(n);
        if (!r || !r->compartments || !r->compartmentCount) continue;
        // A neuron counts wholly towards the cell of its first compartment, wherever its other
        // compartments reach.
        cellActivity[CellOf(r->compartments[0].position)] += NeuronConductanceSum(*r);
    }
    f32 peak = -1e21f;
    // Besides guarding against absent records, this keeps the averaging below from dividing by a
    // zero count.
    auto occupied = [&](u32 cell) { return grid.neuronVoxelRecords && grid.neuronVoxelRecords[cell].count > 0; };
    for (u32 cell = 0; cell < cellCount; ++cell) {
        if (!occupied(cell)) continue;
        cellActivity[cell] /= f32(grid.neuronVoxelRecords[cell].count);
        peak = std::max(peak, cellActivity[cell]);
    }
    // Without a positive peak there is no activity to show: every intensity is 0 (not the
    // infinite scale of 1 / 0, whose products are not numbers).
    const f32 scale = peak > 0.0f ? 1.0f / peak : 0.0f;
    f32 previous = 0.0f;
    for (u32 v = 0; v < cornerCells.size(); ++v) {
        const u32 cell = cornerCells[v];
        // A corner in an unoccupied cell takes half the intensity of the corner before it in
        // vertex order, even across triangles. After 0.8, a run of such corners gets 0.4, 0.2,
        // 0.1.
        f32 e = cellCount && occupied(cell) ? cellActivity[cell] * scale : previous * 0.5f;
        // Written as a negated comparison so that a NaN, which fails every comparison, becomes 0
        // as well.
        if (!(e >= 0.0f)) e = 0.0f;
        if (e > 1.0f) e = 1.0f;
        for (int c = 0; c < 3; ++c) {
            const u8 base = baseColours[size_t(v) * 3 + c];
            // Moves the channel towards 255 by the fraction e: base 64 at e = 0.5 gives 64 + 95 =
            // 159. With e within 0 to 1 the sum cannot exceed 255.
            shownColours[size_t(v) * 3 + c] = u8(base + u32(e * f32(255 - base)));
        }
        previous = e;
    }
}

bool CNeuroDrawMesh::Create(const CSimulationView& simulationView) {
    BuildMesh(simulationView);
    const u32 n = u32(meshVertices.size());
    if (!settings.disableVbo && n) {
        bool ok = true;
        // After the first failure the remaining calls do nothing, so a single flag decides between
        // buffer objects and host arrays.
        auto make = [&](GLenum target, u32* name, const void* data, size_t bytes, GLenum usage, int line) {
            if (!ok) return;
            glGenBuffersARB(1, name);
            if (glGetError() != GL_NO_ERROR || !*name) {
                ok = false;
                return;
            }
            gl.InvalidateArrayState();
            gl.BindBuffer(target, *name, kUnit, line);
            if (data) {
                glBufferDataARB(target, GLsizeiptrARB(bytes), data, usage);
                if (glGetError() != GL_NO_ERROR) ok = false;
            }
            gl.BindBuffer(target, 0, kUnit, line);
        };
        make(GL_ARRAY_BUFFER_ARB, &vertexBuffer, meshVertices.data(), size_t(n) * sizeof(MeshVertex), GL_STATIC_DRAW_ARB,
             __LINE__);
        make(GL_ELEMENT_ARRAY_BUFFER_ARB, &indexBuffer, meshIndices.data(), size_t(n) * 4, GL_STATIC_DRAW_ARB, __LINE__);
        // Gets a name but no storage here, because Draw supplies the colours anew each frame.
        make(GL_ARRAY_BUFFER_ARB, &colourBuffer, nullptr, 0, GL_STREAM_DRAW_ARB, __LINE__);
        if (ok) {
            vboReady = 1;
        } else {
            LogMessage(LogNormal, 0,
                       "MRIRender: Unable to allocate OpenGL VBOs. Will fall back to host-sided geometry buffers. 3D "
                       "rendering performance will be impaired.");
        }
    }
    created = 1;
    // Counts 36 bytes per vertex, 32 for the vertex and 4 for its index; the streamed colours are
    // not included.
    ReportVideoMemory(vboReady ? u64(n) * (sizeof(MeshVertex) + 4) : 0);
    LogMessage(LogNormal, 0, "3D visualization is started.");
    return true;
}

bool CNeuroDrawMesh::Draw(u32, u32, u32) {
    viewChanged = 0;
    const u32 n = u32(meshVertices.size());
    if (created && n) {
        UpdateMeshColours();
        gl.SetCapability(GL_DEPTH_TEST, true);
        // This colour applies where no colour array is enabled, as in the host-array branch.
        gl.SetColour(84, 84, 84, 255);
        glEnableClientState(GL_NORMAL_ARRAY);
        if (vboReady) {
            gl.InvalidateArrayState();
            glEnableClientState(GL_COLOR_ARRAY);
            gl.BindBuffer(GL_ARRAY_BUFFER_ARB, vertexBuffer, kUnit, __LINE__);
            gl.VertexPointer(3, GL_FLOAT, sizeof(MeshVertex), nullptr);
            // Offset 16 skips x, y, z and the padding float, landing on nx.
            gl.NormalPointer(GL_FLOAT, sizeof(MeshVertex), reinterpret_cast<const void*>(16));
            gl.BindBuffer(GL_ARRAY_BUFFER_ARB, colourBuffer, kUnit, __LINE__);
            // Respecifying the whole store lets the driver hand out fresh memory instead of
            // waiting for a previous draw to finish with the old one.
            glBufferDataARB(GL_ARRAY_BUFFER_ARB, GLsizeiptrARB(shownColours.size()), shownColours.data(), GL_STREAM_DRAW_ARB);
            // The pointer call records the buffer bound at that moment, so the colour buffer must
            // still be bound here and may be unbound afterwards.
            glColorPointer(3, GL_UNSIGNED_BYTE, 0, nullptr);
            gl.BindBuffer(GL_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
            gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, indexBuffer, kUnit, __LINE__);
            glDrawRangeElements(GL_TRIANGLES, 0, n, GLsizei(n), GL_UNSIGNED_INT, nullptr);
            gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
            gl.InvalidateArrayState();
            glDisableClientState(GL_COLOR_ARRAY);
            // Drawing with a colour array leaves OpenGL's current colour undefined, so the
            // remembered one must be dropped before the next SetColour.
            gl.InvalidateColour();
        } else {
            gl.VertexPointer(3, GL_FLOAT, sizeof(MeshVertex), &meshVertices[0].x);
            gl.NormalPointer(GL_FLOAT, sizeof(MeshVertex), &meshVertices[0].nx);
            glDrawRangeElements(GL_TRIANGLES, 0, n, GLsizei(n), GL_UNSIGNED_INT, meshIndices.data());
        }
        gl.SetCapability(GL_DEPTH_TEST, false);
    }
    // The normal array goes off before the wire frame, which is drawn without depth testing and
    // appears even when there is no mesh.
    glDisableClientState(GL_NORMAL_ARRAY);
    gl.SetColour(255, 255, 255, 128);
    DrawVolumeWireFrame(simulation);
    return true;
}

bool CNeuroDrawMesh::Release() {
    // Makes a repeated call harmless: the destructor after an explicit Release neither logs nor
    // frees again.
    if (!created && !vboReady && meshVertices.empty()) return true;
    LogMessage(LogNormal, 0, "Freeing MeshRender resources.");
    created = 0;
    gl.InvalidateArrayState();
    if (vboReady) {
        const struct {
            GLenum target;
            u32* name;
        } buffers[] = {{GL_ARRAY_BUFFER_ARB, &vertexBuffer}, {GL_ELEMENT_ARRAY_BUFFER_ARB, &indexBuffer},
                       {GL_ARRAY_BUFFER_ARB, &colourBuffer}};
        for (const auto& b : buffers) {
            if (!*b.name) continue;
            gl.BindBuffer(b.target, 0, kUnit, __LINE__);
            glDeleteBuffersARB(1, b.name);
            *b.name = 0;
        }
        vboReady = 0;
    }
    // Everything Create made goes: the mesh, its colours and the cell lists.
    meshVertices.clear();
    meshIndices.clear();
    baseColours.clear();
    shownColours.clear();
    cornerCells.clear();
    cellTriangles.clear();
    cellActivity.clear();
    return true;
}
