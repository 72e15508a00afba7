// Saving a mesh to a stream: the header, then the MG1 or BPCK body.
#include "anatomy/LzmaCodec.h"
#include "anatomy/MeshContext.h"
#include "anatomy/MeshFormat.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

using namespace meshformat;

namespace {

struct SFree {
    void operator()(void* p) const { free(p); }
};
using Buffer = std::unique_ptr<u8, SFree>;

// The counterpart of the reader's SMeshIn: its methods write the same fields in the same byte
// order through the caller's write callback.
struct SMeshOut {
    CMeshContext* c;
    u64 offset;  ///< bytes written so far

    // A short write counts as a failure and is not retried; the bytes that did go out are still
    // added, so the message gives the true position. For n = 0 the callback is not called, which
    // lets String pass a null pointer.
    bool Bytes(const void* data, size_t n) {
        size_t put = n ? c->write(data, n, c->user) : 0;
        if (put > n) put = n;
        offset += put;
        if (put == n) return true;
        return MeshFail(c, MeshErrorFile, "writing failed after %llu bytes", (unsigned long long)offset);
    }

    bool U32(u32 v) {
        const u8 b[4] = {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)};
        return Bytes(b, 4);
    }

    // Stores the exact bits, so the reader gets back the same float without rounding.
    bool F32(float f) {
        u32 v;
        memcpy(&v, &f, 4);
        return U32(v);
    }

    bool Tag(const char tag[4]) { return Bytes(tag, 4); }

    // The length comes first and no terminating zero is written. A null and an empty string both
    // become length 0, which loads as null.
    bool String(const char* s) {
        const u32 n = s ? u32(strlen(s)) : 0;
        return U32(n) && Bytes(s, n);
    }

    /// `count` elements of `components` words (in memory order) as one packed array.
    bool Packed(const void* words, u32 count, u32 components, bool isSigned, const char* what) {
        const u64 bytes = u64(count) * components * 4;
        if (bytes > kMaxUnpackedBytes)
            return MeshFail(c, MeshErrorInvalidMesh, "the %s (%llu bytes) are too large for a packed array", what,
                            (unsigned long long)bytes);
        // Incompressible data grows a little under LZMA; the buffer allows for the worst case.
        const size_t capacity = LzmaCompressBound(bytes);
        Buffer layers(static_cast<u8*>(malloc(bytes))), packed(static_cast<u8*>(malloc(capacity)));
        if (!layers || !packed) return MeshFail(c, MeshErrorOutOfMemory, "out of memory for packing the %s", what);
        SplitLayers(words, count, components, isSigned, layers.get());
        u8 props[kLzmaPropsSize];
        // Both sizes go in as the room available and come back as the bytes used. The checks below
        // need the returned values: the reader expects exactly kLzmaPropsSize property bytes, and
        // the packed size has to fit its 32-bit field.
        size_t propsSize = sizeof props, packedSize = capacity;
        const int level = int(c->compressionLevel);
        const int rc = LzmaCompress(packed.get(), &packedSize, layers.get(), bytes, props, &propsSize, level, 0, -1,
                                    -1, -1, -1, -1, level ? 1 : 0);
        if (rc != 0 || propsSize != sizeof props || packedSize > 0xFFFFFFFFull)
            return MeshFail(c, MeshErrorLzma, "LZMA packing of the %s failed (code %d)", what, rc);
        // The size written counts the packed data alone, without the properties that stand between
        // them.
        return U32(u32(packedSize)) && Bytes(props, sizeof props) && Bytes(packed.get(), packedSize);
    }
};

// The order of fields must match ReadHeader. The normals flag comes from the presence of the
// array, and the body writers test the same pointer, so flag and chunk agree.
bool WriteHeader(SMeshOut& out) {
    const CMeshContext* c = out.c;
    const char* tag = c->method == MeshMethodBPCK ? kTagBPCK : (c->method == MeshMethodMG1 ? kTagMG1 : kTagRaw);
    return out.Tag(kMagic) && out.U32(kVersion) && out.Tag(tag) && out.U32(c->vertexCount) &&
           out.U32(c->triangleCount) && out.U32(c->uvMapCount) && out.U32(c->attribMapCount) &&
           out.U32(c->normals ? kFlagNormals : 0) && out.String(c->comment);
}

// Writes the MG1 body without loss. Vertices keep their numbers, so normals and maps go out as
// they are, but the triangles are stored in a different order from the caller's.
bool WriteMG1(SMeshOut& out) {
    const CMeshContext* c = out.c;
    const u32 V = c->vertexCount, T = c->triangleCount;
    // A copy, since sorting and delta-coding work in place and the caller's indices must stay as
    // they are. Sorting has to come first, because EncodeTriangles expects sorted triangles.
    std::vector<u32> triangles(c->indices, c->indices + size_t(T) * 3);
    RotateAndSortTriangles(triangles.data(), T);
    EncodeTriangles(triangles.data(), T);
    if (!out.Tag(kChunkIndices) || !out.Packed(triangles.data(), T, 3, false, "triangles")) return false;
    triangles = {};
    if (!out.Tag(kChunkVertices) || !out.Packed(c->vertices, 3 * V, 1, false, "vertices")) return false;
    if (c->normals && (!out.Tag(kChunkNormals) || !out.Packed(c->normals, V, 3, false, "normals"))) return false;
    for (const SMeshMap* m = c->uvMaps; m; m = m->next)
        if (!out.Tag(kChunkUVMap) || !out.String(m->name) || !out.String(m->fileName) ||
            !out.Packed(m->values, V, 2, false, "UV map"))
            return false;
    for (const SMeshMap* m = c->attribMaps; m; m = m->next)
        if (!out.Tag(kChunkAttribMap) || !out.String(m->name) || !out.Packed(m->values, V, 4, false, "attribute map"))
            return false;
    return true;
}

// Sort key and origin of one vertex. After the sort in WriteBPCK, a record's position in the array
// is the vertex's new number.
struct SSortRecord {
    float x;        ///< the vertex's x
    u32 cell;       ///< its grid cell index
    u32 original;   ///< its number in the caller's order
};

// Fits the grid to the bounding box and shares out divisions in proportion to the extents. For
// 1000 vertices w is about 46.4; extents 2, 1, 1 then give 24, 12 and 12 divisions, or 3456 cells.
void ChooseGrid(const float* v, u32 V, SMeshGrid* grid) {
    for (int a = 0; a < 3; ++a) grid->min[a] = grid->max[a] = v[a];
    for (u32 i = 1; i < V; ++i)
        for (int a = 0; a < 3; ++a) {
            const float p = v[size_t(i) * 3 + a];
            // The else is enough because both bounds start at vertex 0, so a value below the
            // minimum cannot also exceed the maximum.
            if (p < grid->min[a])
                grid->min[a] = p;
            else if (p > grid->max[a])
                grid->max[a] = p;
        }
    const float extent[3] = {grid->max[0] - grid->min[0], grid->max[1] - grid->min[1], grid->max[2] - grid->min[2]};
    const float sum = extent[0] + extent[1] + extent[2];
    if (sum > 1e-30f) {
        const double w = std::cbrt(100.0 * V);
        for (int a = 0; a < 3; ++a) {
            const double d = std::ceil(w * extent[a] / sum);
            // A flat axis has extent 0 and would get 0 divisions, which the reader refuses, so it
            // gets 1.
            grid->div[a] = d < 1 ? 1 : u32(d);
        }
    } else {
        grid->div[0] = grid->div[1] = grid->div[2] = 4;
    }
    grid->ComputeCellSizes();
}

// Maps a coordinate to its cell along one axis, held within 0 to divisions - 1.
u32 CellCoordinate(float p, float min, float cell, u32 divisions) {
    // A flat axis has cells of size 0; everything on it lies in cell 0.
    if (!(cell > 0)) return 0;
    const float r = std::floor((p - min) / cell);
    // Catches NaN and negative results before the conversion to unsigned.
    if (!(r > 0)) return 0;
    // A point on the maximum lands one past the last cell: with min 0, cell size 0.5 and 4
    // divisions, p = 2 gives 4 and is put in cell 3.
    return r >= float(divisions) ? divisions - 1 : u32(r);
}

// Writes a map's values in the sorted vertex order as differences, the inverse of IntegrateMap.
bool WriteMapDifferences(SMeshOut& out, const SMeshMap* m, const std::vector<SSortRecord>& order, u32 components,
                         const char* what) {
    CMeshContext* c = out.c;
    const u32 V = c->vertexCount;
    std::vector<u32> words(size_t(V) * components);
    for (u32 k = 0; k < components; ++k) {
        u32 previous = 0;
        for (u32 i = 0; i < V; ++i) {
            const float value = m->values[size_t(order[i].original) * components + k];
            u32 q;
            if (!RoundToWord(value / m->precision, &q))
                return MeshFail(c, MeshErrorInvalidMesh, "a value of the %s (%g) is too large for its precision %g",
                                what, double(value), double(m->precision));
            // The difference is taken between rounded integers, so rounding errors do not add up
            // along the sum. With precision 0.25 the values 1.0 and 0.5 round to 4 and 2 and are
            // stored as 4 and -2.
            words[size_t(i) * components + k] = q - previous;
            previous = q;
        }
    }
    return out.Packed(words.data(), V, components, true, what);
}

// Writes the BPCK body, which is lossy: vertices are sorted by grid cell and rounded to the
// precision. Triangles, normals and maps must therefore all follow the new numbering held in
// order.
bool WriteBPCK(SMeshOut& out) {
    CMeshContext* c = out.c;
    const u32 V = c->vertexCount, T = c->triangleCount;
    const float* v = c->vertices;
    const float pv = c->vertexPrecision;
    SMeshGrid grid;
    ChooseGrid(v, V, &grid);
    if (!out.Tag(kChunkGridHeader) || !out.F32(pv) || !out.F32(c->normalPrecision)) return false;
    for (float m : grid.min)
        if (!out.F32(m)) return false;
    for (float m : grid.max)
        if (!out.F32(m)) return false;
    for (u32 d : grid.div)
        if (!out.U32(d)) return false;
    if (!out.Tag(kChunkMetadata)) return false;
    for (float m : c->metadata)
        if (!out.F32(m)) return false;

    std::vector<SSortRecord> order(V);
    for (u32 i = 0; i < V; ++i) {
        const float* p = v + size_t(i) * 3;
        u32 cc[3];
        for (int a = 0; a < 3; ++a) cc[a] = CellCoordinate(p[a], grid.min[a], grid.cell[a], grid.div[a]);
        // x runs fastest, then y, then z: with divisions 24, 12, 12 the cell (2, 1, 3) has index 2
        // + 24 * (1 + 12 * 3) = 890. 64 bits keep the sum from wrapping before the test below.
        const u64 cell = cc[0] + u64(grid.div[0]) * (cc[1] + u64(grid.div[1]) * cc[2]);
        // Staying below kNoCell lets the index fit 32 bits and keeps a real cell from equalling
        // the start value of previousCell.
        if (cell >= kNoCell) return MeshFail(c, MeshErrorInvalidMesh, "the grid of %u vertices has too many cells", V);
        order[i] = {p[0], u32(cell), i};
    }
    // Equal cells lie together with x rising, so cell steps and x differences stay small and do
    // not go negative. The original number breaks ties, which makes the result independent of how
    // std::sort treats equal elements.
    std::sort(order.begin(), order.end(), [](const SSortRecord& a, const SSortRecord& b) {
        if (a.cell != b.cell) return a.cell < b.cell;
        if (a.x != b.x) return a.x < b.x;
        return a.original < b.original;
    });

    std::vector<u32> words(size_t(V) * 3), cells(V);
    u32 previousCell = kNoCell, previousX = 0;
    float origin[3];
    for (u32 i = 0; i < V; ++i) {
        const SSortRecord& r = order[i];
        const float* p = v + size_t(r.original) * 3;
        grid.Origin(r.cell, origin);
        u32 q[3];
        for (int a = 0; a < 3; ++a)
            if (!RoundToWord((p[a] - origin[a]) / pv, &q[a]))
                return MeshFail(c, MeshErrorInvalidMesh, "vertex %u lies too far from its grid cell for precision %g",
                                r.original, double(pv));
        // x is stored as a difference within a cell and in full at the start of a new one: 10, 14,
        // 14 in one cell and 3 in the next become 10, 4, 0, 3.
        words[size_t(i) * 3] = r.cell == previousCell ? q[0] - previousX : q[0];
        words[size_t(i) * 3 + 1] = q[1];
        words[size_t(i) * 3 + 2] = q[2];
        previousX = q[0];
        previousCell = r.cell;
        cells[i] = r.cell;
    }
    if (!out.Tag(kChunkVertices) || !out.Packed(words.data(), V, 3, false, "vertices")) return false;
    std::vector<u32> cellSteps(V);
    // The absolute indices are kept in cells, as the rebuilding below needs them and not the
    // steps.
    for (u32 i = 0; i < V; ++i) cellSteps[i] = i ? cells[i] - cells[i - 1] : cells[0];
    if (!out.Tag(kChunkGridIndices) || !out.Packed(cellSteps.data(), V, 1, false, "grid cells")) return false;
    cellSteps = {};

    // The reader sees the quantised positions, so the smooth normals come from those.
    std::vector<float> rebuilt(size_t(V) * 3);
    DecodeBpckVertices(words.data(), cells.data(), V, grid, pv, rebuilt.data());
    words = {};
    cells = {};

    std::vector<u32> newNumber(V);
    // Inverts the order: if the sorted vertices were originally 2, 0, 1, then old vertex 2 becomes
    // 0, 0 becomes 1 and 1 becomes 2. The caller's indices are looked up in this table, so they
    // must be below V.
    for (u32 i = 0; i < V; ++i) newNumber[order[i].original] = i;
    std::vector<u32> triangles(size_t(T) * 3);
    for (size_t j = 0; j < triangles.size(); ++j) triangles[j] = newNumber[c->indices[j]];
    newNumber = {};
    RotateAndSortTriangles(triangles.data(), T);
    // The coded form gets its own copy, because SmoothNormals still needs the plain indices.
    std::vector<u32> coded(triangles);
    EncodeTriangles(coded.data(), T);
    if (!out.Tag(kChunkIndices) || !out.Packed(coded.data(), T, 3, false, "triangles")) return false;
    coded = {};

    if (c->normals) {
        std::vector<float> smooth(size_t(V) * 3);
        // Uses the sorted triangles, the order the reader will have, since floating-point sums
        // depend on the order of adding.
        SmoothNormals(rebuilt.data(), V, triangles.data(), T, smooth.data());
        std::vector<u32> normalWords(size_t(V) * 3);
        for (u32 i = 0; i < V; ++i)
            if (!EncodeNormal(c->normals + size_t(order[i].original) * 3, smooth.data() + size_t(i) * 3,
                              c->normalPrecision, normalWords.data() + size_t(i) * 3))
                return MeshFail(c, MeshErrorInvalidMesh, "the normal of vertex %u is too long for precision %g",
                                order[i].original, double(c->normalPrecision));
        if (!out.Tag(kChunkNormals) || !out.Packed(normalWords.data(), V, 3, false, "normals")) return false;
    }
    for (const SMeshMap* m = c->uvMaps; m; m = m->next)
        if (!out.Tag(kChunkUVMap) || !out.String(m->name) || !out.String(m->fileName) || !out.F32(m->precision) ||
            !WriteMapDifferences(out, m, order, 2, "UV map"))
            return false;
    for (const SMeshMap* m = c->attribMaps; m; m = m->next)
        if (!out.Tag(kChunkAttribMap) || !out.String(m->name) || !out.F32(m->precision) ||
            !WriteMapDifferences(out, m, order, 4, "attribute map"))
            return false;
    return true;
}

// Pass checked as true only when the mesh has already been through MeshCheckMesh. The method is
// tested before the header goes out, so a refusal here writes nothing; a later failure leaves the
// bytes already handed to the callback.
bool Save(CMeshContext* c, bool checked) {
    if (!checked && !MeshCheckMesh(c)) return false;
    if (c->method != MeshMethodMG1 && c->method != MeshMethodBPCK)
        return MeshFail(c, MeshErrorInternal, "the method 0x%x has no body writer", c->method);
    SMeshOut out{c, 0};
    if (!WriteHeader(out)) return false;
    return c->method == MeshMethodMG1 ? WriteMG1(out) : WriteBPCK(out);
}

}  // namespace

// The vectors and RotateAndSortTriangles report lack of memory by throwing, unlike the malloc
// buffers in Packed; this turns the exception into an ordinary failure for the caller.
bool MeshSaveStream(CMeshContext* c, bool checked) {
    try {
        return Save(c, checked);
    } catch (const std::bad_alloc&) {
        return MeshFail(c, MeshErrorOutOfMemory, "out of memory while saving");
    }
}
