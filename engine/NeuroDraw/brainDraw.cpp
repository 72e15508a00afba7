/*
 * Merges the cortex, thalamus and brainstem surfaces of a brain model into one indexed triangle
 * mesh with 16-bit positions and draws it with OpenGL, from buffer objects or from host arrays. A
 * worker thread keeps the triangles in depth order. Draw hands it the current model-view matrix,
 * the worker sorts the triangle centroids and rewrites the index list, and UpdateFromSimulation
 * uploads the finished list on a later call. The matrix, the request counters and the finished
 * list pass between the threads under one mutex, with an event to wake the worker. The worker
 * reads the index array and the sorter without a lock, so both must be complete before it starts
 * and must stay alive until it has been joined.
 */
#include "NeuroDraw/brainDraw.h"

#include "NeuroDraw/SimulationView.h"
#include "NeuroDraw/boxRender.h"
#include "SimulationBlock.h"
#include "anatomy/BrainModel.h"
#include "anatomy/ThalamicNuclei.h"

#include "varnel/VarnelLog.h"

#include "platform/Thread.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr const char* kUnit = "brainDraw";
// The quantisation box is widened by this much on every side, so that no extent is 0.
constexpr f32 kBoundsMargin = 1.1920929e-07f;

// A range of the order array still to be sorted.
struct SDepthRange {
    // Both ends are inclusive, and high < low means an empty range. The type is signed because a
    // partition starting at 0 can yield high = -1.
    i64 low, high;
};

}  // namespace

// Scales by 32768.5, rounds down and clamps to the 16-bit range: 0.5 gives 16384, 1.0 gives 32768
// and is clamped to 32767, and -1.0 gives -32769 and is clamped to -32768.
i16 QuantiseNormalComponent(f32 n) {
    const f64 q = std::floor(f64(n) * 32768.5);
    // The negated comparison also catches NaN, whose conversion to an integer would be undefined;
    // it becomes -32768.
    if (!(q > -32768.0)) return -32768;
    if (q > 32767.0) return 32767;
    return i16(q);
}

// ---- DepthSorter --------------------------------------------------------------------------

DepthSorter::DepthSorter(u32 n) : count(n) {
    order = static_cast<u32*>(RendererAlloc(size_t(std::max<u32>(n, 1)) * sizeof(u32)));
    // Four floats per point: x, y, z and the depth that Sort writes into the fourth.
    points = static_cast<f32*>(RendererAlloc(size_t(std::max<u32>(n, 1)) * 4 * sizeof(f32)));
    matrix = static_cast<f32*>(RendererAlloc(256));
    // Starts as the identity. Sort only swaps entries, so the array stays a permutation of 0 ..
    // n-1 and each sort begins from the order the last one left.
    for (u32 i = 0; i < n; ++i) order[i] = i;
}

DepthSorter::~DepthSorter() {
    free(order);
    free(points);
    free(matrix);
}

// Stores the position only; the depth slot is filled in by Sort. The index must be below the count
// given to the constructor.
void DepthSorter::SetPoint(u32 i, f32 x, f32 y, f32 z) {
    points[4 * size_t(i)] = x;
    points[4 * size_t(i) + 1] = y;
    points[4 * size_t(i) + 2] = z;
}

// Returns the point numbers by ascending eye-space z. OpenGL looks down the negative z axis, so
// the farthest point comes first, the order blending needs. The array belongs to the sorter and is
// reordered by the next call.
u32* DepthSorter::Sort() {
    const f32* m = matrix;
    for (u32 i = 0; i < count; ++i) {
        f32* p = points + 4 * size_t(i);
        // The z row of a column-major matrix times the point. With an identity rotation and m[14]
        // = -10, points at z = 2 and z = 5 get depths -8 and -5, so the first one, farther away,
        // is drawn first.
        p[3] = p[0] * m[2] + p[1] * m[6] + p[2] * m[10] + m[14];
    }
    // Takes a place in the order array, not a point number, so its result changes as entries are
    // swapped.
    auto depth = [&](u32 k) { return points[4 * size_t(order[k]) + 3]; };
    // Quicksort on an explicit stack: the median of the first, middle and last element as the
    // pivot, the elements equal to it gathered in the middle, the smaller side sorted first and
    // the larger one deferred (so the stack stays logarithmic).
    std::vector<SDepthRange> stack;
    if (count > 1) stack.push_back({0, i64(count) - 1});
    while (!stack.empty()) {
        SDepthRange r = stack.back();
        stack.pop_back();
        while (r.high > r.low) {
            const i64 mid = r.low + (r.high - r.low) / 2;
            const f32 a = depth(u32(r.low)), b = depth(u32(mid)), c = depth(u32(r.high));
            // Median of three without branches: for 7, 2, 5 it is max(min(7, 2), min(7, 5)) =
            // max(2, 5) = 5. It keeps an already sorted order, common when the view has barely
            // moved, from degrading to quadratic time.
            const f32 pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
            // Three-way partition: [low, lt) below, [lt, gt] equal, (gt, high] above.
            i64 lt = r.low, i = r.low, gt = r.high;
            // The places i .. gt are still unexamined. A NaN depth fails both comparisons and
            // counts as equal, so the loop still ends.
            while (i <= gt) {
                const f32 d = depth(u32(i));
                // A swap with lt brings in an element already examined, so i may advance. A swap
                // with gt brings in an unexamined one, so i has to stay and look at it next.
                if (d < pivot)
                    std::swap(order[lt++], order[i++]);
                else if (d > pivot)
                    std::swap(order[i], order[gt--]);
                else
                    ++i;
            }
            // The pivot itself lies in lt .. gt, so both remaining ranges are shorter than the one
            // split and the sort must end.
            const SDepthRange below{r.low, lt - 1}, above{gt + 1, r.high};
            // For the range 0 .. 9 with lt = 3 and gt = 4, below is 0 .. 2 and above is 5 .. 9;
            // above is pushed and below is sorted at once.
            const bool belowSmaller = below.high - below.low < above.high - above.low;
            stack.push_back(belowSmaller ? above : below);
            r = belowSmaller ? below : above;
        }
    }
    return order;
}

// ---- The renderer -------------------------------------------------------------------------

CNeuroDrawBrain::CNeuroDrawBrain(const SRendererContext& context)
    : gl(*context.gl),
      settings(*context.settings),
      model(context.sources.brain),
      sortEvent(platform::Event::Create(nullptr, false, false)) {
    if (!sortEvent) RendererOutOfMemory();
    gl.InvalidateArrayState();
}

// Harmless after an explicit Release: by then the thread is joined, the pointers are null and the
// counts are 0.
CNeuroDrawBrain::~CNeuroDrawBrain() { Release(); }

// Geometry comes first because the buffers are filled from its arrays. A failure to create buffers
// does not fail the call, since Draw can read the host arrays instead. Before a second Create,
// Release must free the old arrays and reset the bounds.
bool CNeuroDrawBrain::Create(const CSimulationView& simulationView) {
    BuildGeometry(simulationView, *model);
    if (!settings.disableVbo) CreateBuffers();
    created = 1;
    const u64 bytes = buffersCreated ? u64(vertexCount) * sizeof(BrainVertex) + u64(indexCount) * sizeof(u32) : 0;
    bool mebibytes = false;
    const u64 figure = VideoMemoryFigure(bytes, &mebibytes);
    LogMessage(LogNormal, 0, mebibytes ? "3D visualization (brainmodel) video memory usage: %d MiB"
                                       : "3D visualization (brainmodel) video memory usage: %d KiB",
               int(figure));
    LogMessage(LogNormal, 0, "3D visualization is started.");
    return true;
}

// Works in passes: count vertices and triangles, allocate, find the quantisation box, write the
// vertices, then write the triangles with their colours and sort points. The sort thread is
// started last.
void CNeuroDrawBrain::BuildGeometry(const CSimulationView& simulationView, const CBrainModel& model) {
    simulation = simulationView;
    packed = 1;
    const u32 left = model.vertices[StructureLeftPial] ? model.vertexCount[StructureLeftPial] : 0;
    const u32 right = model.vertices[StructureRightPial] ? model.vertexCount[StructureRightPial] : 0;
    // A surface whose array is absent counts as empty, which makes the loops below skip it.
    auto surfaceVertices = [&](u32 s) { return model.vertices[s] ? model.vertexCount[s] : 0u; };
    auto surfaceTriangles = [&](u32 s) { return model.indices[s] ? model.indexCount[s] / 3 : 0u; };
    cortexVertexCount = left + right;
    thalamusVertexCount = surfaceVertices(StructureLeftThalamus) + surfaceVertices(StructureRightThalamus);
    brainstemVertexCount = surfaceVertices(StructureBrainstem);
    vertexCount = cortexVertexCount + thalamusVertexCount + brainstemVertexCount;

    // A cortex triangle is drawn when its first corner carries a label (neither 0 nor 0xFFFF).
    auto labelOf = [&](u32 hemisphere, u32 vertex) -> u16 {
        // Without a label array, or for a vertex outside it, the answer is "no region", so a
        // hemisphere without labels contributes no triangles.
        const u16* labels = model.vertexLabels[hemisphere];
        return labels && vertex < model.vertexCount[hemisphere] ? labels[vertex] : kNoRegionCode;
    };
    auto labelled = [](u16 label) { return label != 0 && label != kNoRegionCode; };
    // This count sizes the index arrays and the sorter, so the test here must stay the same as the
    // one in the loop that writes the triangles; a looser test there would write past their ends.
    u32 cortexTriangles = 0;
    for (u32 h = 0; h < 2; ++h)
        for (u32 t = 0; t < surfaceTriangles(h); ++t) cortexTriangles += labelled(labelOf(h, model.indices[h][3 * t]));
    cortexIndexCount = 3 * cortexTriangles;
    thalamusIndexCount = 3 * (surfaceTriangles(StructureLeftThalamus) + surfaceTriangles(StructureRightThalamus));
    brainstemIndexCount = 3 * surfaceTriangles(StructureBrainstem);
    indexCount = cortexIndexCount + thalamusIndexCount + brainstemIndexCount;

    vertices = static_cast<BrainVertex*>(RendererAlloc(size_t(std::max<u32>(vertexCount, 1)) * sizeof(BrainVertex)));
    indices = static_cast<u32*>(RendererAlloc(size_t(std::max<u32>(indexCount, 1)) * sizeof(u32)));
    sortedIndices = static_cast<u32*>(RendererAlloc(size_t(std::max<u32>(indexCount, 1)) * sizeof(u32)));
    // The worker fills this array while sortedIndices still holds the last finished order; the two
    // are swapped when a sort is done.
    sortWork = static_cast<u32*>(RendererAlloc(size_t(std::max<u32>(indexCount, 1)) * sizeof(u32)));
    // One sort point per triangle, numbered as the triangles are in the index array.
    sorter = std::make_unique<DepthSorter>(indexCount / 3);

    // The quantisation box over the drawing positions of every vertex.
    const f32* edge = simulation.Volume().edge;
    for (u32 s = 0; s < StructureCount; ++s) {
        // Covers vertices of undrawn triangles too, because they are also stored and quantised.
        for (u32 v = 0; v < surfaceVertices(s); ++v) {
            const SVertex4& p = model.vertices[s][v];
            const f32 q[3] = {DrawCoordinate(p.x, edge[0]), DrawCoordinate(p.y, edge[1]), DrawCoordinate(p.z, edge[2])};
            for (int a = 0; a < 3; ++a) {
                boundsMin[a] = std::min(boundsMin[a], q[a]);
                boundsMax[a] = std::max(boundsMax[a], q[a]);
            }
        }
    }
    for (int a = 0; a < 3; ++a) {
        // With no vertices the bounds still hold their starting extremes, and their difference
        // would overflow.
        if (!vertexCount) boundsMin[a] = boundsMax[a] = 0.0f;
        boundsMax[a] += kBoundsMargin;
        boundsMin[a] -= kBoundsMargin;
        // The size of one quantised step. For a box from -1 to 1 it is 2 / 65536 with centre 0:
        // the coordinate 0.5 is stored as 16384, and 16384 x 2 / 65536 gives 0.5 back in Draw.
        scale[a] = (boundsMax[a] - boundsMin[a]) * (1.0f / 65536.0f);
        centre[a] = boundsMin[a] + (boundsMax[a] - boundsMin[a]) * 0.5f;
    }

    // Vertices in the order left cortex, right cortex, left thalamus, right thalamus, brainstem.
    u32 base[StructureCount];
    u32 next = 0;
    for (u32 s = 0; s < StructureCount; ++s) {
        // Surface indices count from 0 within their own surface; adding this base turns them into
        // indices of the merged vertex array.
        base[s] = next;
        const SVertex4* normals = model.vertexNormals[s];
        for (u32 v = 0; v < surfaceVertices(s); ++v) {
            const SVertex4& p = model.vertices[s][v];
            BrainVertex& out = vertices[next + v];
            out.x = QuantiseBoxCoordinate(DrawCoordinate(p.x, edge[0]), boundsMin[0], boundsMax[0]);
            out.y = QuantiseBoxCoordinate(DrawCoordinate(p.y, edge[1]), boundsMin[1], boundsMax[1]);
            out.z = QuantiseBoxCoordinate(DrawCoordinate(p.z, edge[2]), boundsMin[2], boundsMax[2]);
            if (normals) {
                out.nx = QuantiseNormalComponent(normals[v].x);
                out.ny = QuantiseNormalComponent(normals[v].y);
                out.nz = QuantiseNormalComponent(normals[v].z);
            }
        }
        next += surfaceVertices(s);
    }

    // Triangles in the same order. The sort points are the centroids in the space the draw's
    // model-view matrix applies to (the quantised positions), so that depth follows the view
    // whatever the proportions of the quantisation box.
    u32 written = 0;
    auto colour = [&](u32 vertex, const u8 rgba[4]) {
        vertices[vertex].red = rgba[0];
        vertices[vertex].green = rgba[1];
        vertices[vertex].blue = rgba[2];
        vertices[vertex].alpha = rgba[3];
    };
    // Appends one triangle and its centroid and returns its surface-local corner indices for
    // colouring. As written grows by 3, written / 3 is the triangle number under which the sorter
    // knows it.
    auto addTriangle = [&](u32 s, u32 t) {
        const u32* local = model.indices[s] + 3 * size_t(t);
        f32 sum[3] = {0, 0, 0};
        for (u32 c = 0; c < 3; ++c) {
            const u32 v = base[s] + local[c];
            indices[written + c] = v;
            const SVertex4& p = model.vertices[s][local[c]];
            const f32 q[3] = {DrawCoordinate(p.x, edge[0]), DrawCoordinate(p.y, edge[1]), DrawCoordinate(p.z, edge[2])};
            // Undoes centre and scale without rounding: in a box from -1 to 1, a corner at 0.5
            // adds 16384 to the sum.
            for (int a = 0; a < 3; ++a) sum[a] += (q[a] - centre[a]) / scale[a];
        }
        sorter->SetPoint(written / 3, sum[0] * 0.33333334f, sum[1] * 0.33333334f, sum[2] * 0.33333334f);
        written += 3;
        return local;
    };
    for (u32 h = 0; h < 2; ++h) {
        const SAnnotColorTable* table = model.colorTables[h];
        for (u32 t = 0; t < surfaceTriangles(h); ++t) {
            if (!labelled(labelOf(h, model.indices[h][3 * size_t(t)]))) continue;
            const u32* local = addTriangle(h, t);
            // A corner without label or colour entry takes the previous corner's colour, the
            // first corner grey.
            u8 rgba[4] = {128, 128, 128, kCortexAlpha};
            for (u32 c = 0; c < 3; ++c) {
                const u16 label = labelOf(h, local[c]);
                const SAnnotColorEntry* entry = labelled(label) && table && table->entries && label < table->entryCount
                                                    ? table->entries[label]
                                                    : nullptr;
                if (entry) {
                    // Each channel is halved, so 255 becomes 127.
                    rgba[0] = u8(entry->red / 2);
                    rgba[1] = u8(entry->green / 2);
                    rgba[2] = u8(entry->blue / 2);
                }
                // Colours belong to vertices, which neighbouring triangles share. A corner without
                // a colour of its own therefore ends up with the colour given by the last triangle
                // that touches it.
                colour(base[h] + local[c], rgba);
            }
        }
    }
    // Thalamic triangles, left then right: the nucleus code of each, grey for none.
    for (u32 s = StructureLeftThalamus; s <= StructureRightThalamus; ++s) {
        const i16* codes = model.triangleNucleusCodes[s - StructureLeftThalamus];
        for (u32 t = 0; t < surfaceTriangles(s); ++t) {
            const u32* local = addTriangle(s, t);
            // The codes are stored signed; the cast turns -1 into 0xFFFF.
            const u16 code = codes ? u16(codes[t]) : kNoRegionCode;
            u8 rgba[4] = {0, 0, 0, kThalamusAlpha};
            GetThalamicNucleusColor(code, &rgba[0], &rgba[1], &rgba[2]);
            // A vertex on the border of two nuclei keeps the colour of the triangle written last.
            for (u32 c = 0; c < 3; ++c) colour(base[s] + local[c], rgba);
        }
    }
    for (u32 t = 0; t < surfaceTriangles(StructureBrainstem); ++t) {
        const u32* local = addTriangle(StructureBrainstem, t);
        for (u32 c = 0; c < 3; ++c) colour(base[StructureBrainstem] + local[c], kBrainstemColour);
    }
    indexCount = written;
    // Gives the exchange array a valid order, the build order, before any sort has finished.
    memcpy(sortedIndices, indices, size_t(indexCount) * sizeof(u32));
    // Must stay the last step: the worker reads the indices, their count and the sorter without a
    // lock.
    StartSortThread();
}

void CNeuroDrawBrain::CreateBuffers() {
    // Vertices never change after the build, hence the static hint; the index buffer below is
    // dynamic because finished sorts are uploaded into it.
    bool ok = gl.CreateBuffer(GL_ARRAY_BUFFER_ARB, &vertexBuffer, GLsizeiptrARB(vertexCount) * sizeof(BrainVertex),
                              vertices, GL_STATIC_DRAW_ARB, kUnit, __LINE__);
    ok &= gl.CreateBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, &indexBuffer, GLsizeiptrARB(indexCount) * sizeof(u32), indices,
                          GL_DYNAMIC_DRAW_ARB, kUnit, __LINE__);
    // The spare buffer gets a name only.
    glGenBuffersARB(1, &spareBuffer);
    if (const GLenum e = glGetError()) {
        LogMessage(LogError, 0, "glGenBuffersARB() OpenGL API call returned an error 0x%x.", unsigned(e));
        ok = false;
    }
    if (gl.BindBuffer(GL_ARRAY_BUFFER_ARB, spareBuffer, kUnit, __LINE__)) ok = false;
    if (gl.BindBuffer(GL_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__)) ok = false;
    gl.InvalidateArrayState();
    if (!ok) {
        LogMessage(LogNormal, 0,
                   "BrainRender: Unable to allocate OpenGL VBOs. Will fall back to host-sided geometry buffers. 3D "
                   "rendering performance will be impaired.");
        // All or nothing: names obtained before the failure are deleted and buffersCreated stays
        // 0, so Draw uses the host arrays, which are still allocated.
        for (u32* name : {&vertexBuffer, &indexBuffer, &spareBuffer}) {
            if (*name) glDeleteBuffersARB(1, name);
            *name = 0;
        }
        return;
    }
    buffersCreated = 1;
    // Draw now reads the vertices from the buffer, and the sort thread never touches them. The
    // host indices must stay, being the source every sort copies from.
    free(vertices);
    vertices = nullptr;
}

bool CNeuroDrawBrain::Release() {
    LogMessage(LogNormal, 0, "Freeing BrainDraw resources.");
    // Has to come before anything is freed, because a running sort uses the sorter and three of
    // the arrays.
    StopSortThread();
    created = 0;
    gl.InvalidateArrayState();
    if (buffersCreated) {
        gl.BindBuffer(GL_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
        gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
        for (u32* name : {&vertexBuffer, &indexBuffer, &spareBuffer}) {
            if (*name) glDeleteBuffersARB(1, name);
            *name = 0;
        }
        buffersCreated = 0;
    }
    sorter.reset();
    for (void* p : {static_cast<void*>(vertices), static_cast<void*>(indices), static_cast<void*>(sortedIndices),
                    static_cast<void*>(sortWork)})
        free(p);
    vertices = nullptr;
    indices = sortedIndices = sortWork = nullptr;
    vertexCount = indexCount = 0;
    cortexVertexCount = thalamusVertexCount = brainstemVertexCount = 0;
    cortexIndexCount = thalamusIndexCount = brainstemIndexCount = 0;
    packed = 1;
    // Back to inverted extremes, so that the first vertex of a later build sets both bounds.
    for (int a = 0; a < 3; ++a) {
        boundsMin[a] = FLT_MAX;
        boundsMax[a] = -FLT_MAX;
        scale[a] = centre[a] = 0.0f;
    }
    return true;
}

// Accepts a 4-byte colour mode; data of another size, such as the 3-byte SBoxViewOptions record,
// leaves the mode unchanged.
void CNeuroDrawBrain::SetOption(const void* data, u32 size) {
    if (size == sizeof(i32)) memcpy(&colourMode, data, sizeof colourMode);
}

bool CNeuroDrawBrain::Draw(u32, u32, u32 flags) {
    if (packed) {
        glPushMatrix();
        // The scaling below also affects the normals, and lighting would come out wrong without
        // rescaling them.
        gl.SetCapability(GL_RESCALE_NORMAL, true);
        // Calls apply to a vertex in reverse order, so the stored integer is first multiplied by
        // the scale and then moved by the centre, the inverse of the quantisation.
        glTranslatef(centre[0], centre[1], centre[2]);
        glScalef(scale[0], scale[1], scale[2]);
    }
    {
        CGLScopedStateEnabler lighting(gl, GL_LIGHTING);
        CGLScopedStateEnabler culling(gl, GL_CULL_FACE);
        if (created && indexCount) {
            const bool perVertex = (colourMode & kBrainColourModeVertex) != 0;
            glEnableClientState(GL_NORMAL_ARRAY);
            if (perVertex) glEnableClientState(GL_COLOR_ARRAY);
            if (buffersCreated) {
                gl.InvalidateArrayState();
                gl.BindBuffer(GL_ARRAY_BUFFER_ARB, vertexBuffer, kUnit, __LINE__);
                gl.VertexPointer(3, GL_SHORT, sizeof(BrainVertex), nullptr);
                gl.NormalPointer(GL_SHORT, sizeof(BrainVertex),
                                 reinterpret_cast<const void*>(offsetof(BrainVertex, nx)));
                if (perVertex)
                    glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(BrainVertex),
                                   reinterpret_cast<const void*>(offsetof(BrainVertex, red)));
                // A request stays pending until the counter reaches a multiple of 10, which limits
                // how often the worker is started while the view keeps moving.
                if (sortRequested.load(std::memory_order_relaxed) && frameCounter % 10 == 0) {
                    sortRequested.store(0, std::memory_order_relaxed);
                    f32 modelView[16];
                    // Read after the translation and scaling above, so the matrix fits the
                    // quantised space of the sort points.
                    glGetFloatv(GL_MODELVIEW_MATRIX, modelView);
                    RequestSort(modelView);
                }
                gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, indexBuffer, kUnit, __LINE__);
                glDrawRangeElements(GL_TRIANGLES, 0, vertexCount, GLsizei(indexCount), GL_UNSIGNED_INT, nullptr);
                gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
                gl.BindBuffer(GL_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
                gl.InvalidateArrayState();
            } else {
                // Host path: no sort is requested here and the indices are drawn in build order.
                gl.VertexPointer(3, GL_SHORT, sizeof(BrainVertex), vertices);
                gl.NormalPointer(GL_SHORT, sizeof(BrainVertex), &vertices[0].nx);
                if (perVertex) glColorPointer(4, GL_UNSIGNED_BYTE, sizeof(BrainVertex), &vertices[0].red);
                glDrawRangeElements(GL_TRIANGLES, 0, vertexCount, GLsizei(indexCount), GL_UNSIGNED_INT, indices);
            }
            glDisableClientState(GL_NORMAL_ARRAY);
            if (perVertex) {
                glDisableClientState(GL_COLOR_ARRAY);
                // Drawing with a colour array leaves the current GL colour undefined, so a
                // remembered value can't be relied on.
                gl.InvalidateColour();
            }
        }
    }
    if (packed) {
        gl.SetCapability(GL_RESCALE_NORMAL, false);
        glPopMatrix();
    }
    // Only a frame of its own advances the counter that paces the sorts; a nested draw leaves it
    // unchanged.
    if (!(flags & kDrawNested)) ++frameCounter;
    return true;
}

void CNeuroDrawBrain::UpdateFromSimulation() {
    // The flag is cleared before the lock is taken. If the worker publishes in between, the newer
    // order is uploaded now and once more on the next call, which does no harm.
    if (!buffersCreated || !sortedReady.exchange(0)) return;
    // Held through the upload, since the worker could otherwise swap the array and start
    // overwriting it.
    std::lock_guard<std::mutex> guard(exchange);
    gl.InvalidateArrayState();
    gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, indexBuffer, kUnit, __LINE__);
    glBufferSubDataARB(GL_ELEMENT_ARRAY_BUFFER_ARB, 0, GLsizeiptrARB(indexCount) * sizeof(u32), sortedIndices);
    gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
}

// ---- The sort thread ----------------------------------------------------------------------

void CNeuroDrawBrain::RequestSort(const f32 modelView[16]) {
    {
        std::lock_guard<std::mutex> guard(exchange);
        // The newest view wins: a matrix the worker hasn't fetched yet is simply replaced.
        memcpy(pendingMatrix, modelView, sizeof pendingMatrix);
        ++sortsRequested;
    }
    sortEvent->Set();
}

void CNeuroDrawBrain::WaitForSorts() {
    std::unique_lock<std::mutex> guard(exchange);
    // Returns at once when nothing is outstanding. Since stopping the thread also evens out the
    // counters, a waiter isn't left hanging by a shutdown.
    sortFinished.wait(guard, [&] { return sortsFinished == sortsRequested; });
}

bool CNeuroDrawBrain::TakeSortedIndices(u32* out) {
    // Shares its flag with UpdateFromSimulation, so a finished order goes to whichever of them
    // asks first. The caller's array must hold indexCount entries.
    if (!sortedReady.exchange(0)) return false;
    std::lock_guard<std::mutex> guard(exchange);
    memcpy(out, sortedIndices, size_t(indexCount) * sizeof(u32));
    return true;
}

void CNeuroDrawBrain::StartSortThread() {
    // Assigning to a std::thread that is still joinable would terminate the program.
    StopSortThread();
    // Cleared before the thread exists; a flag left from an earlier stop would end it at its first
    // wake-up.
    stopSort.store(0);
    sortThread = std::thread([this] { SortThreadMain(); });
}

void CNeuroDrawBrain::StopSortThread() {
    if (!sortThread.joinable()) return;
    // An orderly end: the thread finishes a sort in progress, sees the flag and returns, so no
    // sort outlives the arrays it reads and writes.
    stopSort.store(1);
    // The thread may be in its unlimited wait, where it can't see the flag; without this wake-up
    // the join would never return.
    sortEvent->Set();
    sortThread.join();
    std::lock_guard<std::mutex> guard(exchange);
    // Requests that will no longer be served count as done: with 5 requested and 3 finished, this
    // sets 5 and releases WaitForSorts.
    sortsFinished = sortsRequested;
    sortFinished.notify_all();
}

void CNeuroDrawBrain::SortThreadMain() {
    platform::SetThreadName(pthread_self(), "BrainSort");
    for (;;) {
        sortEvent->Wait(platform::kWaitInfinite);
        if (stopSort.load()) return;
        u64 ticket;
        {
            std::lock_guard<std::mutex> guard(exchange);
            // Copying under the lock lets the long sort run without it while Draw posts the next
            // matrix.
            memcpy(sorter->matrix, pendingMatrix, sizeof pendingMatrix);
            // One sort can answer several requests: if three arrive before the worker wakes, the
            // ticket is 3 and all three finish together. A fourth arriving during the sort stays
            // open, because the ticket is not read again.
            ticket = sortsRequested;
        }
        const u32* order = sorter->Sort();
        const u32 triangles = indexCount / 3;
        for (u32 k = 0; k < triangles; ++k) {
            // Copies from the build order, never from an earlier result, because the sorter's
            // numbers refer to it: order[0] = 7 moves indices 21 .. 23 to places 0 .. 2.
            const u32* from = indices + 3 * size_t(order[k]);
            u32* to = sortWork + 3 * size_t(k);
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
        }
        {
            // The two arrays trade places: the finished order is handed over without a copy.
            std::lock_guard<std::mutex> guard(exchange);
            std::swap(sortedIndices, sortWork);
            sortsFinished = ticket;
            sortedReady.store(1);
        }
        sortFinished.notify_all();
        if (stopSort.load()) return;
    }
}
