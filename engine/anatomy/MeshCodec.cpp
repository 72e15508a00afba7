// The mesh context: creation, error latch, queries, map records and the file variants of load
// and save. The stream reader and writer live in MeshReader.cpp and MeshWriter.cpp.
#include "anatomy/MeshContext.h"

#include "runtime/HomeFile.h"
#include "varnel/VarnelLog.h"

#include "platform/ErrorText.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Shared by all contexts and used by MeshLoad and MeshSave to resolve paths. The pointer is kept
// without a copy, so the directory object must outlive those calls.
const SHomeDirectory* g_meshHome = nullptr;

// Longest path a save may join (the home directory joined with the name, plus the suffix).
constexpr size_t kMaxPath = kMaxHomeJoinedPath + 16;
// MeshSave writes under the target name plus this suffix until the file is complete.
constexpr char kPartialSuffix[] = ".part";

// Sets the fields whose starting value is not zero; the rest rely on the zeroed memory from
// MeshNewContext.
void SetDefaults(CMeshContext* c, u32 mode) {
    c->mode = mode;
    c->method = MeshMethodMG1;
    c->compressionLevel = 1;
    c->vertexPrecision = 0.0009765625f;  // 2^-10
    c->normalPrecision = 0.00390625f;    // 2^-8
}

// Turns a map identifier into its list node. An identifier is the base of its kind plus the
// position in that kind's list, so MeshUVMapBase + 2 is the third UV map. On failure the error is
// latched and null returned, so callers need not report it again. isUV may be null.
SMeshMap* FindMap(CMeshContext* c, u32 map, bool* isUV) {
    SMeshMap* list = nullptr;
    u32 n = 0, count = 0;
    if (map >= MeshUVMapBase && map < MeshUVMapBase + kMeshMaxMaps) {
        list = c->uvMaps, n = map - MeshUVMapBase, count = c->uvMapCount;
        if (isUV) *isUV = true;
    } else if (map >= MeshAttribMapBase && map < MeshAttribMapBase + kMeshMaxMaps) {
        list = c->attribMaps, n = map - MeshAttribMapBase, count = c->attribMapCount;
        if (isUV) *isUV = false;
    } else {
        MeshFail(c, MeshErrorInvalidArgument, "unknown map identifier 0x%x", map);
        return nullptr;
    }
    if (n >= count) {
        MeshFail(c, MeshErrorInvalidArgument, "map 0x%x does not exist (%u maps)", map, count);
        return nullptr;
    }
    for (u32 i = 0; list && i < n; ++i) list = list->next;
    // The index was below the stored count, so running off the list means that count and list
    // disagree: an internal error, not a bad argument.
    if (!list) MeshFail(c, MeshErrorInternal, "map 0x%x is missing from the map list", map);
    return list;
}

// Keeps UV queries from reaching attribute maps and the reverse. If FindMap fails, its error
// stands and none is added.
SMeshMap* FindMapOfKind(CMeshContext* c, u32 map, bool wantUV) {
    bool isUV = false;
    SMeshMap* m = FindMap(c, map, &isUV);
    if (m && isUV != wantUV) {
        MeshFail(c, MeshErrorInvalidArgument, "0x%x is not %s map", map, wantUV ? "a UV" : "an attribute");
        return nullptr;
    }
    return m;
}

// Returns the identifier of the first map with this name. 0 means not found and latches no error,
// so a caller can probe for optional maps. Maps without a name are passed over.
u32 FindNamedMap(CMeshContext* c, const SMeshMap* list, const char* name, u32 base) {
    if (!name) return 0;
    for (u32 n = 0; list; list = list->next, ++n)
        if (list->name && strcmp(list->name, name) == 0) return base + n;
    return 0;
}

bool ExportOnly(CMeshContext* c, const char* operation) {
    if (c->mode == MeshModeExport) return true;
    return MeshFail(c, MeshErrorInvalidOperation, "%s needs an export context", operation);
}

// Appends a map and returns its identifier, or 0 after latching an error. Adding at the tail keeps
// the identifiers handed out earlier valid, since they encode list positions.
u32 AddMap(CMeshContext* c, const float* values, const char* name, const char* fileName, float precision,
           bool uv) {
    u32& count = uv ? c->uvMapCount : c->attribMapCount;
    SMeshMap*& list = uv ? c->uvMaps : c->attribMaps;
    const char* kind = uv ? "UV" : "attribute";
    // MeshFail returns false; the comma operator drops that and returns 0, the identifier that
    // means failure.
    if (!values) return MeshFail(c, MeshErrorInvalidArgument, "the %s map has no values", kind), 0;
    if (count >= kMeshMaxMaps)
        return MeshFail(c, MeshErrorInvalidArgument, "a mesh holds at most %u %s maps", kMeshMaxMaps, kind), 0;
    if ((name && strlen(name) > kMeshMaxString) || (fileName && strlen(fileName) > kMeshMaxString))
        return MeshFail(c, MeshErrorInvalidArgument, "a map name is longer than %u bytes", kMeshMaxString), 0;
    auto* map = static_cast<SMeshMap*>(calloc(1, sizeof(SMeshMap)));
    // If the first copy fails, map->name is null and freeing it does nothing. The file name is
    // copied last, so when that fails there is only the name to release.
    if (!map || !MeshCopyString(name, &map->name) || (uv && !MeshCopyString(fileName, &map->fileName))) {
        if (map) {
            free(map->name);
            free(map);
        }
        return MeshFail(c, MeshErrorOutOfMemory, "out of memory for a %s map", kind), 0;
    }
    map->precision = precision;
    // The array is borrowed and must stay alive until the save is done. MeshFreeMap leaves values
    // alone in an export context.
    map->values = const_cast<float*>(values);
    SMeshMap** tail = &list;
    while (*tail) tail = &(*tail)->next;
    *tail = map;
    // Uses the count before the increment: the first UV map gets MeshUVMapBase itself.
    return (uv ? MeshUVMapBase : MeshAttribMapBase) + count++;
}

void SetMapPrecision(CMeshContext* c, u32 map, float precision, bool uv) {
    if (!ExportOnly(c, uv ? "MeshUVCoordPrecision" : "MeshAttribPrecision")) return;
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too; infinity needs the second test.
    if (!(precision > 0) || !std::isfinite(precision)) {
        MeshFail(c, MeshErrorInvalidArgument, "a map precision must be above 0 (got %g)", double(precision));
        return;
    }
    if (SMeshMap* m = FindMapOfKind(c, map, uv)) m->precision = precision;
}

// An element size of 1 makes fread and fwrite return bytes, so a short transfer shows its exact
// length.
size_t ReadFile(void* buffer, size_t bytes, void* user) { return fread(buffer, 1, bytes, static_cast<FILE*>(user)); }
size_t WriteFile(const void* buffer, size_t bytes, void* user) {
    return fwrite(buffer, 1, bytes, static_cast<FILE*>(user));
}

// Read position over a caller's buffer. ReadMemory keeps offset at or below size, so size - offset
// cannot wrap.
struct SMemoryStream {
    const u8* data;
    size_t size;
    size_t offset;
};

size_t ReadMemory(void* buffer, size_t bytes, void* user) {
    auto* m = static_cast<SMemoryStream*>(user);
    // Gives what is left when more is asked for: with size 10 and offset 8, a request for 4 yields
    // 2 and the next one 0, the same way fread reports the end of a file.
    size_t n = bytes < m->size - m->offset ? bytes : m->size - m->offset;
    // An empty buffer may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) memcpy(buffer, m->data + m->offset, n);
    m->offset += n;
    return n;
}

// Ends a load or save. The user pointer may refer to a closed file or to a local variable of the
// caller, and source to the caller's string, so none of them may stay in the context. Later errors
// then no longer carry the file name.
void EndStream(CMeshContext* c) {
    c->read = nullptr;
    c->write = nullptr;
    c->user = nullptr;
    c->source = nullptr;
}

}  // namespace

// Latches the error code, formats and logs the message, and returns false so that callers can fail
// in a single return statement. A later failure replaces both code and message of an earlier one.
bool MeshFail(CMeshContext* c, u32 code, const char* format, ...) {
    c->lastError = code;
    int n = c->source ? snprintf(c->message, sizeof c->message, "Mesh file %s: ", c->source)
                      : snprintf(c->message, sizeof c->message, "Mesh: ");
    // snprintf returns the length it needed, not what it wrote. If the prefix with a long path
    // does not fit, the text starts at 0 and the reason replaces the prefix; otherwise the size
    // left below would wrap around.
    if (n < 0 || size_t(n) >= sizeof c->message) n = 0;
    va_list args;
    va_start(args, format);
    vsnprintf(c->message + n, sizeof c->message - n, format, args);
    va_end(args);
    // Passed as an argument, not as the format, because a path in the message may contain percent
    // signs.
    LogMessage(LogError, 0, "%s", c->message);
    return false;
}

// Null and empty text both succeed and give a null copy, so false means that memory ran out and
// nothing else. The copy belongs to the caller.
bool MeshCopyString(const char* text, char** out) {
    *out = nullptr;
    if (!text || !*text) return true;
    size_t n = strlen(text);
    *out = static_cast<char*>(malloc(n + 1));
    if (!*out) return false;
    memcpy(*out, text, n + 1);
    return true;
}

// Frees the node and its strings; the values are freed in import mode alone, since export maps
// borrow the caller's arrays. The node must be unlinked first, as MeshDropMesh does.
void MeshFreeMap(CMeshContext* c, SMeshMap* map) {
    free(map->name);
    free(map->fileName);
    if (c->mode == MeshModeImport) free(map->values);
    free(map);
}

// Releases the geometry and the maps. An import context owns its arrays, an export context merely
// forgets them. Method, level, precisions, comment and metadata are kept.
void MeshDropMesh(CMeshContext* c) {
    if (c->mode == MeshModeImport) {
        free(const_cast<float*>(c->vertices));
        free(const_cast<u32*>(c->indices));
        free(const_cast<float*>(c->normals));
    }
    c->vertices = nullptr;
    c->indices = nullptr;
    c->normals = nullptr;
    c->vertexCount = c->triangleCount = 0;
    for (SMeshMap** list : {&c->uvMaps, &c->attribMaps}) {
        // The head moves on before the node is freed, because its next pointer is gone afterwards.
        while (SMeshMap* m = *list) {
            *list = m->next;
            MeshFreeMap(c, m);
        }
    }
    c->uvMapCount = c->attribMapCount = 0;
}

// Checks that the mesh is complete, that the indices stay below the vertex count and that the
// values are finite. It stops at the first problem, whose element the message names, and changes
// nothing but the error state.
bool MeshCheckMesh(CMeshContext* c) {
    const u32 V = c->vertexCount, T = c->triangleCount;
    if (!c->vertices || !c->indices || V == 0 || T == 0)
        return MeshFail(c, MeshErrorInvalidMesh, "the mesh has no vertices or no triangles");
    // Counted in 64 bits: three times 1431655766 triangles is 4294967298, which would wrap to 2 in
    // 32 bits and leave the rest unchecked.
    for (u64 i = 0; i < u64(T) * 3; ++i)
        if (c->indices[i] >= V)
            return MeshFail(c, MeshErrorInvalidMesh, "triangle %llu refers to vertex %u, but there are %u vertices",
                            (unsigned long long)(i / 3), c->indices[i], V);
    // Scans V * perVertex values and divides the failing index to name the vertex: coordinate
    // value 7 with three per vertex belongs to vertex 2. UV maps have two values per vertex,
    // attribute maps four. The index check has to come first only for the triangles; this scan
    // does not use them.
    auto finite = [&](const float* values, u32 perVertex, const char* what) {
        for (u64 i = 0; i < u64(V) * perVertex; ++i)
            if (!std::isfinite(values[i]))
                return MeshFail(c, MeshErrorInvalidMesh, "%s of vertex %llu is not finite (%g)", what,
                                (unsigned long long)(i / perVertex), double(values[i]));
        return true;
    };
    if (!finite(c->vertices, 3, "a coordinate")) return false;
    if (c->normals && !finite(c->normals, 3, "a normal component")) return false;
    char what[48];
    u32 n = 0;
    for (const SMeshMap* m = c->uvMaps; m; m = m->next, ++n) {
        if (!m->values) return MeshFail(c, MeshErrorInvalidMesh, "UV map %u has no values", n);
        snprintf(what, sizeof what, "a value of UV map %u", n);
        if (!finite(m->values, 2, what)) return false;
    }
    n = 0;
    for (const SMeshMap* m = c->attribMaps; m; m = m->next, ++n) {
        if (!m->values) return MeshFail(c, MeshErrorInvalidMesh, "attribute map %u has no values", n);
        snprintf(what, sizeof what, "a value of attribute map %u", n);
        if (!finite(m->values, 4, what)) return false;
    }
    return true;
}

// Returns null for an unknown mode or when memory runs out. There is no context yet to latch an
// error in, so the bad mode is logged directly. The caller frees the result with MeshFreeContext.
CMeshContext* MeshNewContext(u32 mode) {
    if (mode != MeshModeImport && mode != MeshModeExport) {
        LogMessage(LogError, 0, "Mesh: unknown context mode 0x%x", mode);
        return nullptr;
    }
    auto* c = static_cast<CMeshContext*>(calloc(1, sizeof(CMeshContext)));
    if (!c) return nullptr;
    SetDefaults(c, mode);
    return c;
}

void MeshFreeContext(CMeshContext* c) {
    if (!c) return;
    // Comes before freeing the context, whose mode decides which arrays are owned.
    MeshDropMesh(c);
    free(c->comment);
    free(c);
}

// Reading the error also clears it, so a second call reports none until something else fails; the
// message text stays. Load and save return nothing, so this is how a caller learns their outcome.
u32 MeshGetError(CMeshContext* c) {
    if (!c) return MeshErrorInvalidContext;
    u32 e = c->lastError;
    c->lastError = MeshErrorNone;
    return e;
}

const char* MeshGetErrorMessage(const CMeshContext* c) { return c ? c->message : ""; }

// 0 is both a possible value and the answer to an unknown property; MeshGetError tells them apart.
u32 MeshGetInteger(CMeshContext* c, u32 property) {
    if (!c) return 0;
    switch (property) {
        case MeshPropVertexCount: return c->vertexCount;
        case MeshPropTriangleCount: return c->triangleCount;
        case MeshPropHasNormals: return c->normals ? 1 : 0;
        case MeshPropUVMapCount: return c->uvMapCount;
        case MeshPropAttribMapCount: return c->attribMapCount;
        case MeshPropMethod: return c->method;
    }
    MeshFail(c, MeshErrorInvalidArgument, "MeshGetInteger: unknown property 0x%x", property);
    return 0;
}

// The returned array is the context's own pointer, not a copy. In an import context it dies when
// the mesh is dropped or the context freed.
const u32* MeshGetIntegerArray(CMeshContext* c, u32 property) {
    if (!c) return nullptr;
    if (property == MeshPropIndices) return c->indices;
    MeshFail(c, MeshErrorInvalidArgument, "MeshGetIntegerArray: unknown property 0x%x", property);
    return nullptr;
}

// Map identifiers share the parameter with the array properties, so whatever is neither vertices
// nor normals goes to FindMap, which latches the error if no such map exists. Missing normals give
// null without an error.
const float* MeshGetFloatArray(CMeshContext* c, u32 property) {
    if (!c) return nullptr;
    if (property == MeshPropVertices) return c->vertices;
    if (property == MeshPropNormals) return c->normals;
    if (SMeshMap* m = FindMap(c, property, nullptr)) return m->values;
    return nullptr;
}

const char* MeshGetComment(CMeshContext* c) { return c ? c->comment : nullptr; }

void MeshGetMetadata(CMeshContext* c, float out[7]) {
    if (c && out) memcpy(out, c->metadata, sizeof c->metadata);
}

u32 MeshGetNamedUVMap(CMeshContext* c, const char* name) {
    return c ? FindNamedMap(c, c->uvMaps, name, MeshUVMapBase) : 0;
}

u32 MeshGetNamedAttribMap(CMeshContext* c, const char* name) {
    return c ? FindNamedMap(c, c->attribMaps, name, MeshAttribMapBase) : 0;
}

// Null without a latched error means that the map exists but has no such string.
const char* MeshGetUVMapString(CMeshContext* c, u32 map, u32 property) {
    if (!c) return nullptr;
    SMeshMap* m = FindMapOfKind(c, map, true);
    if (!m) return nullptr;
    if (property == MeshPropMapName) return m->name;
    if (property == MeshPropMapFileName) return m->fileName;
    MeshFail(c, MeshErrorInvalidArgument, "MeshGetUVMapString: unknown property 0x%x", property);
    return nullptr;
}

float MeshGetUVMapFloat(CMeshContext* c, u32 map, u32 property) {
    if (!c) return 0;
    SMeshMap* m = FindMapOfKind(c, map, true);
    if (!m) return 0;
    if (property == MeshPropMapPrecision) return m->precision;
    MeshFail(c, MeshErrorInvalidArgument, "MeshGetUVMapFloat: unknown property 0x%x", property);
    return 0;
}

const char* MeshGetAttribMapString(CMeshContext* c, u32 map, u32 property) {
    if (!c) return nullptr;
    SMeshMap* m = FindMapOfKind(c, map, false);
    if (!m) return nullptr;
    if (property == MeshPropMapName) return m->name;
    MeshFail(c, MeshErrorInvalidArgument, "MeshGetAttribMapString: unknown property 0x%x", property);
    return nullptr;
}

float MeshGetAttribMapFloat(CMeshContext* c, u32 map, u32 property) {
    if (!c) return 0;
    SMeshMap* m = FindMapOfKind(c, map, false);
    if (!m) return 0;
    if (property == MeshPropMapPrecision) return m->precision;
    MeshFail(c, MeshErrorInvalidArgument, "MeshGetAttribMapFloat: unknown property 0x%x", property);
    return 0;
}

// The arrays are borrowed and must outlive the save. The arguments are checked before the old mesh
// is dropped, so a refused call changes nothing but the error. Dropping also removes all maps, so
// they have to be added after this call.
void MeshDefineMesh(CMeshContext* c, const float* vertices, u32 vertexCount, const u32* indices, u32 triangleCount,
                    const float* normals) {
    if (!c || !ExportOnly(c, "MeshDefineMesh")) return;
    if (!vertices || !indices || vertexCount == 0 || triangleCount == 0) {
        MeshFail(c, MeshErrorInvalidArgument, "MeshDefineMesh needs vertices and triangles");
        return;
    }
    MeshDropMesh(c);
    c->vertices = vertices;
    c->vertexCount = vertexCount;
    c->indices = indices;
    c->triangleCount = triangleCount;
    c->normals = normals;
}

// The starting precision is 1/4096, about 0.00024; MeshUVCoordPrecision can change it once the
// identifier is known.
u32 MeshAddUVMap(CMeshContext* c, const float* values, const char* name, const char* fileName) {
    return c ? AddMap(c, values, name, fileName, 1.0f / 4096, true) : 0;
}

u32 MeshAddAttribMap(CMeshContext* c, const float* values, const char* name) {
    return c ? AddMap(c, values, name, nullptr, 1.0f / 256, false) : 0;
}

// Sets the vertex precision as a fraction of the mean edge length. A triangle with sides 3, 4 and
// 5 has a mean of 4, so a relative 0.01 gives 0.04. The result is an absolute number worked out
// once: the mesh must be defined first, and a mesh defined later keeps the old value until this is
// called again.
void MeshVertexPrecisionRel(CMeshContext* c, float relative) {
    if (!c || !ExportOnly(c, "MeshVertexPrecisionRel")) return;
    if (!(relative > 0) || !std::isfinite(relative)) {
        MeshFail(c, MeshErrorInvalidArgument, "a relative precision must be above 0 (got %g)", double(relative));
        return;
    }
    if (!c->indices || !c->vertices || c->triangleCount == 0) {
        MeshFail(c, MeshErrorInvalidMesh, "MeshVertexPrecisionRel needs triangles");
        return;
    }
    double sum = 0;
    const u32* t = c->indices;
    for (u64 j = 0; j < c->triangleCount; ++j) {
        const u32 corner[3] = {t[3 * j], t[3 * j + 1], t[3 * j + 2]};
        for (int e = 0; e < 3; ++e) {
            // An index past the vertices would read outside the caller's array.
            if (corner[e] >= c->vertexCount) {
                MeshFail(c, MeshErrorInvalidMesh, "triangle %llu refers to vertex %u, but there are %u vertices",
                         (unsigned long long)j, corner[e], c->vertexCount);
                return;
            }
        }
        // The modulo closes the triangle: edges 0-1, 1-2 and 2-0. An edge shared by two triangles
        // is counted in both, which matches the divisor of three edges per triangle.
        for (int e = 0; e < 3; ++e) {
            const float* p = c->vertices + size_t(corner[e]) * 3;
            const float* q = c->vertices + size_t(corner[(e + 1) % 3]) * 3;
            // Widened to double before subtracting, so close coordinates far from the origin lose
            // no further digits.
            const double dx = double(q[0]) - p[0], dy = double(q[1]) - p[1], dz = double(q[2]) - p[2];
            sum += std::sqrt(dx * dx + dy * dy + dz * dz);
        }
    }
    const float precision = float(double(relative) * sum / (3.0 * c->triangleCount));
    // A precision of 0 (all triangles degenerate) would write a file that no reader accepts.
    if (!(precision > 0) || !std::isfinite(precision)) {
        MeshFail(c, MeshErrorInvalidMesh, "the mean edge length gives no usable precision (%g)", double(precision));
        return;
    }
    c->vertexPrecision = precision;
}

void MeshUVCoordPrecision(CMeshContext* c, u32 map, float precision) {
    if (c) SetMapPrecision(c, map, precision, true);
}

void MeshAttribPrecision(CMeshContext* c, u32 map, float precision) {
    if (c) SetMapPrecision(c, map, precision, false);
}

// An unknown method latches an error and leaves the earlier choice in force.
void MeshSetMethod(CMeshContext* c, u32 method) {
    if (!c || !ExportOnly(c, "MeshSetMethod")) return;
    if (method != MeshMethodRaw && method != MeshMethodMG1 && method != MeshMethodBPCK) {
        MeshFail(c, MeshErrorInvalidArgument, "unknown method 0x%x", method);
        return;
    }
    c->method = method;
}

void MeshSetCompressionLevel(CMeshContext* c, u32 level) {
    if (!c || !ExportOnly(c, "MeshSetCompressionLevel")) return;
    if (level > 9) {
        MeshFail(c, MeshErrorInvalidArgument, "compression level %u is not 0 to 9", level);
        return;
    }
    c->compressionLevel = level;
}

// Shared by the two setters below. They test the context themselves because they form the address
// of one of its fields before calling.
static void SetPrecision(CMeshContext* c, float precision, float* field, const char* operation) {
    if (!c || !ExportOnly(c, operation)) return;
    if (!(precision > 0) || !std::isfinite(precision)) {
        MeshFail(c, MeshErrorInvalidArgument, "%s: precision must be above 0 (got %g)", operation, double(precision));
        return;
    }
    *field = precision;
}

void MeshSetVertexPrecision(CMeshContext* c, float precision) {
    if (c) SetPrecision(c, precision, &c->vertexPrecision, "MeshSetVertexPrecision");
}

void MeshSetNormalPrecision(CMeshContext* c, float precision) {
    if (c) SetPrecision(c, precision, &c->normalPrecision, "MeshSetNormalPrecision");
}

void MeshSetComment(CMeshContext* c, const char* comment) {
    if (!c || !ExportOnly(c, "MeshSetComment")) return;
    if (comment && strlen(comment) > kMeshMaxString) {
        MeshFail(c, MeshErrorInvalidArgument, "a comment is longer than %u bytes", kMeshMaxString);
        return;
    }
    char* copy = nullptr;
    // The copy is made before the old comment is freed, so running out of memory keeps the old
    // one. A null or empty comment succeeds and clears it.
    if (!MeshCopyString(comment, &copy)) {
        MeshFail(c, MeshErrorOutOfMemory, "out of memory for the comment");
        return;
    }
    free(c->comment);
    c->comment = copy;
}

void MeshSetMetadata(CMeshContext* c, const float values[7]) {
    if (!c || !ExportOnly(c, "MeshSetMetadata")) return;
    if (!values) {
        MeshFail(c, MeshErrorInvalidArgument, "MeshSetMetadata needs seven values");
        return;
    }
    memcpy(c->metadata, values, sizeof c->metadata);
}

// Selects by the same identifiers as the vertex and normal arrays, but returns their precision.
// Unlike the setters it works in both modes.
float MeshGetPrecision(CMeshContext* c, u32 property) {
    if (!c) return 0;
    if (property == MeshPropVertices) return c->vertexPrecision;
    if (property == MeshPropNormals) return c->normalPrecision;
    MeshFail(c, MeshErrorInvalidArgument, "MeshGetPrecision: unknown property 0x%x", property);
    return 0;
}

void MeshUseHomeDirectory(const SHomeDirectory* home) { g_meshHome = home; }

// A callback cannot tell how much data will come, so the stream is loaded with the size marked
// unknown.
void MeshLoadCustom(CMeshContext* c, MeshReadFn read, void* user) {
    if (!c) return;
    if (c->mode != MeshModeImport) {
        MeshFail(c, MeshErrorInvalidOperation, "loading needs an import context");
        return;
    }
    if (!read) {
        MeshFail(c, MeshErrorInvalidArgument, "MeshLoadCustom needs a read callback");
        return;
    }
    c->read = read;
    c->user = user;
    MeshLoadStream(c, kMeshUnknownSize);
    EndStream(c);
}

void MeshLoadMemory(CMeshContext* c, const void* data, size_t size) {
    if (!c) return;
    if (c->mode != MeshModeImport) {
        MeshFail(c, MeshErrorInvalidOperation, "loading needs an import context");
        return;
    }
    if (!data && size) {
        MeshFail(c, MeshErrorInvalidArgument, "MeshLoadMemory needs data");
        return;
    }
    // Lives on the stack, so the context may refer to it only until EndStream. The caller's data
    // is read in place and must stay valid during the call.
    SMemoryStream stream{static_cast<const u8*>(data), size, 0};
    c->read = ReadMemory;
    c->user = &stream;
    MeshLoadStream(c, size);
    EndStream(c);
}

void MeshLoad(CMeshContext* c, const char* path) {
    if (!c) return;
    if (c->mode != MeshModeImport) {
        MeshFail(c, MeshErrorInvalidOperation, "loading needs an import context");
        return;
    }
    if (!path) {
        MeshFail(c, MeshErrorInvalidArgument, "MeshLoad needs a path");
        return;
    }
    // Set before opening so that the messages, including the one for a failed open, name the file.
    // Each exit from here on goes through EndStream, since the string belongs to the caller.
    c->source = path;
    FILE* f = OpenHomeFile(g_meshHome, path, "rb");
    if (!f) {
        MeshFail(c, MeshErrorFile, "cannot open for reading: %s", platform::ErrorText(platform::LastErrorCode()).c_str());
        EndStream(c);
        return;
    }
    // The size bounds every count the file states.
    u64 size = kMeshUnknownSize;
    // Any failed step leaves the size unknown, so a source that cannot seek is still tried; rewind
    // then returns to the start as far as possible and clears the stream's error flag.
    if (fseek(f, 0, SEEK_END) == 0) {
        long end = ftell(f);
        if (end >= 0 && fseek(f, 0, SEEK_SET) == 0) size = u64(end);
    }
    if (size == kMeshUnknownSize) rewind(f);
    c->read = ReadFile;
    c->user = f;
    MeshLoadStream(c, size);
    fclose(f);
    EndStream(c);
}

void MeshSaveCustom(CMeshContext* c, MeshWriteFn write, void* user) {
    if (!c) return;
    if (c->mode != MeshModeExport) {
        MeshFail(c, MeshErrorInvalidOperation, "saving needs an export context");
        return;
    }
    if (!write) {
        MeshFail(c, MeshErrorInvalidArgument, "MeshSaveCustom needs a write callback");
        return;
    }
    c->write = write;
    c->user = user;
    // MeshSave passes true here after running MeshCheckMesh itself; this path has run no check
    // before the call.
    MeshSaveStream(c, false);
    EndStream(c);
}

// Checks the mesh, writes it to a partial file beside the target, closes it and then renames it
// over the target. Errors are latched in the context, and from the moment source is set each exit
// resets the stream fields.
void MeshSave(CMeshContext* c, const char* path) {
    if (!c) return;
    if (c->mode != MeshModeExport) {
        MeshFail(c, MeshErrorInvalidOperation, "saving needs an export context");
        return;
    }
    if (!path || !*path) {
        MeshFail(c, MeshErrorInvalidArgument, "MeshSave needs a path");
        return;
    }
    c->source = path;
    // Check before touching the file system, so that an invalid mesh never costs an existing file.
    if (!MeshCheckMesh(c)) return EndStream(c);
    // The size of the suffix includes its terminator, so a target of the greatest length still
    // fits with the suffix added.
    char target[kMaxPath], partial[kMaxPath + sizeof kPartialSuffix];
    if (!JoinHomePath(g_meshHome, path, target, sizeof target)) {
        MeshFail(c, MeshErrorFile, "the path is too long");
        return EndStream(c);
    }
    // The same directory as the target, so the rename does not have to cross file systems. A
    // leftover partial file of an earlier run is overwritten.
    snprintf(partial, sizeof partial, "%s%s", target, kPartialSuffix);
    FILE* f = fopen(partial, "wb");
    if (!f) {
        MeshFail(c, MeshErrorFile, "cannot create %s: %s", partial,
                 platform::ErrorText(platform::LastErrorCode()).c_str());
        return EndStream(c);
    }
    c->write = WriteFile;
    c->user = f;
    bool ok = MeshSaveStream(c, true);
    // Closing flushes buffered data, so a full disk may show up only here. fclose stands first in
    // the condition so that it runs even after a failed write, and the test of ok keeps the first
    // error from being replaced.
    if (fclose(f) != 0 && ok)
        ok = MeshFail(c, MeshErrorFile, "writing failed: %s", platform::ErrorText(platform::LastErrorCode()).c_str());
    // The finished file replaces the old one in one step; a failed save leaves it as it was.
    if (ok && rename(partial, target) != 0)
        ok = MeshFail(c, MeshErrorFile, "cannot replace the file: %s",
                      platform::ErrorText(platform::LastErrorCode()).c_str());
    // Covers failures in writing, closing and renaming, so no partial file is left beside the
    // target. The file must be closed by now, as some platforms refuse to delete an open one.
    if (!ok) remove(partial);
    EndStream(c);
}
