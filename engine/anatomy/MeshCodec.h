#pragma once
// Reader and writer of the compressed triangle-mesh files ("QUIV") in which the brain data set
// keeps its surfaces. A context holds one mesh: an import context is loaded from a file or a
// stream and then queried; an export context is handed the caller's arrays and saves them.
//
// Every operation given a null context does nothing and answers 0 or null. A failing operation
// latches its error code (read and cleared by MeshGetError), keeps a one-line description of the
// failure (MeshGetErrorMessage) and logs that line once.
#include "varnel/VarnelTypes.h"

#include <cstddef>

struct CMeshContext;
struct SHomeDirectory;

/// Context modes, fixed at creation.
enum : u32 {
    MeshModeImport = 0x101,
    MeshModeExport = 0x102,
};

/// Body methods of a file.
enum : u32 {
    MeshMethodRaw = 0x201,   ///< header only; no body coder exists
    MeshMethodMG1 = 0x202,   ///< reals stored as they are (lossless)
    MeshMethodBPCK = 0x203,  ///< vertices, normals and maps quantised on a grid
};

/// Properties for MeshGetInteger, MeshGetIntegerArray, MeshGetFloatArray and the map queries.
enum : u32 {
    MeshPropVertexCount = 0x301,
    MeshPropTriangleCount = 0x302,
    MeshPropHasNormals = 0x303,
    MeshPropUVMapCount = 0x304,
    MeshPropAttribMapCount = 0x305,
    MeshPropMethod = 0x308,
    MeshPropMapName = 0x501,
    MeshPropMapFileName = 0x502,
    MeshPropMapPrecision = 0x503,
    MeshPropIndices = 0x601,
    MeshPropVertices = 0x602,
    MeshPropNormals = 0x603,
    MeshUVMapBase = 0x700,      ///< UV map n is MeshUVMapBase + n
    MeshAttribMapBase = 0x800,  ///< attribute map n is MeshAttribMapBase + n
};

/// Error codes (MeshGetError).
enum : u32 {
    MeshErrorNone = 0,
    MeshErrorInvalidContext = 1,
    MeshErrorInvalidArgument = 2,
    MeshErrorInvalidOperation = 3,
    MeshErrorInvalidMesh = 4,
    MeshErrorOutOfMemory = 5,
    MeshErrorFile = 6,
    MeshErrorBadFormat = 7,
    MeshErrorLzma = 8,
    MeshErrorInternal = 9,
    MeshErrorUnsupportedVersion = 10,
};

/// Most UV maps and most attribute maps a mesh may carry (their identifiers must not overlap).
inline constexpr u32 kMeshMaxMaps = 256;
/// Longest comment, map name or map file name, in bytes.
inline constexpr u32 kMeshMaxString = 65535;

/// Reads up to `bytes` bytes of the stream into `buffer`; answers the count delivered (fewer
/// only at the end of the stream or on a read error).
using MeshReadFn = size_t (*)(void* buffer, size_t bytes, void* user);
/// Writes `bytes` bytes to the stream; answers the count written (fewer on a write error).
using MeshWriteFn = size_t (*)(const void* buffer, size_t bytes, void* user);

/// A zero-filled context of that mode with the defaults (MG1, level 1, vertex precision 2^-10,
/// normal precision 2^-8); null for an unknown mode or when memory is exhausted.
CMeshContext* MeshNewContext(u32 mode);
/// Releases what the context owns (in an export context the mesh arrays stay the caller's).
void MeshFreeContext(CMeshContext* context);
/// The last error, which is then cleared; MeshErrorInvalidContext for a null context.
u32 MeshGetError(CMeshContext* context);
/// The description of the most recent failure ("" when there was none); not cleared by MeshGetError.
const char* MeshGetErrorMessage(const CMeshContext* context);

u32 MeshGetInteger(CMeshContext* context, u32 property);
/// The indices (three per triangle) for MeshPropIndices.
const u32* MeshGetIntegerArray(CMeshContext* context, u32 property);
/// Vertices, normals (null when none), or the values of UV map / attribute map n.
const float* MeshGetFloatArray(CMeshContext* context, u32 property);
/// The comment of the loaded file or the one set for saving; null when there is none.
const char* MeshGetComment(CMeshContext* context);
/// Copies the seven metadata reals of the context into `out`.
void MeshGetMetadata(CMeshContext* context, float out[7]);

/// First UV map whose name equals `name` byte for byte; 0 when none (no error).
u32 MeshGetNamedUVMap(CMeshContext* context, const char* name);
const char* MeshGetUVMapString(CMeshContext* context, u32 map, u32 property);
float MeshGetUVMapFloat(CMeshContext* context, u32 map, u32 property);
u32 MeshGetNamedAttribMap(CMeshContext* context, const char* name);
const char* MeshGetAttribMapString(CMeshContext* context, u32 map, u32 property);
float MeshGetAttribMapFloat(CMeshContext* context, u32 map, u32 property);

/// Export only: keeps the caller's arrays (V vertices, T triangles, optional normals) and drops
/// every map record. The arrays must outlive the context's use of them.
void MeshDefineMesh(CMeshContext* context, const float* vertices, u32 vertexCount, const u32* indices,
                    u32 triangleCount, const float* normals);
/// Appends a UV map (two values per vertex) with precision 1/4096; answers its identifier.
/// In an import context the values become the context's and must come from malloc.
u32 MeshAddUVMap(CMeshContext* context, const float* values, const char* name, const char* fileName);
/// Appends an attribute map (four values per vertex) with precision 1/256; answers its identifier.
u32 MeshAddAttribMap(CMeshContext* context, const float* values, const char* name);
/// Export only: vertex precision = relative x the mean edge length of the triangles.
void MeshVertexPrecisionRel(CMeshContext* context, float relative);
void MeshUVCoordPrecision(CMeshContext* context, u32 map, float precision);
void MeshAttribPrecision(CMeshContext* context, u32 map, float precision);

// Settings of an export context that the file carries.
void MeshSetMethod(CMeshContext* context, u32 method);
/// LZMA level 0 to 9.
void MeshSetCompressionLevel(CMeshContext* context, u32 level);
void MeshSetVertexPrecision(CMeshContext* context, float precision);
void MeshSetNormalPrecision(CMeshContext* context, float precision);
/// Copies the comment (null or "" for none).
void MeshSetComment(CMeshContext* context, const char* comment);
void MeshSetMetadata(CMeshContext* context, const float values[7]);
/// The vertex and normal precision of the context (MeshPropVertices / MeshPropNormals).
float MeshGetPrecision(CMeshContext* context, u32 property);

/// Loads the file at `path` into an import context (relative to the home directory when set).
void MeshLoad(CMeshContext* context, const char* path);
/// Loads from the caller's stream; reads exactly the bytes of one mesh.
void MeshLoadCustom(CMeshContext* context, MeshReadFn read, void* user);
/// Loads from `size` bytes in memory.
void MeshLoadMemory(CMeshContext* context, const void* data, size_t size);
/// Saves an export context to `path`. The mesh is checked first and the file is written beside
/// its final name and then renamed, so a failed save leaves an existing file as it was.
void MeshSave(CMeshContext* context, const char* path);
/// Saves to the caller's stream.
void MeshSaveCustom(CMeshContext* context, MeshWriteFn write, void* user);

/// The home directory against which MeshLoad and MeshSave resolve their paths (null: none).
/// The record must outlive its use; the engine sets it once at start.
void MeshUseHomeDirectory(const SHomeDirectory* home);
