#pragma once
// The inside of a mesh context, shared by the codec's reader, writer and query functions.
#include "anatomy/MeshCodec.h"

/// One UV or attribute map.
struct SMeshMap {
    char* name;        ///< null when the map has no name
    char* fileName;    ///< UV maps only; null when none
    float precision;   ///< quantisation step of a BPCK file; 0 for maps read from MG1
    float* values;     ///< 2 (UV) or 4 (attribute) per vertex
    SMeshMap* next;    ///< next map in order
};

struct CMeshContext {
    u32 mode;                ///< MeshModeImport or MeshModeExport
    const float* vertices;   ///< x, y, z per vertex (the context's own in import mode)
    u32 vertexCount;         ///< V
    const u32* indices;      ///< three per triangle
    u32 triangleCount;       ///< T
    const float* normals;    ///< x, y, z per vertex, or null
    u32 uvMapCount;          ///< maps in `uvMaps`
    SMeshMap* uvMaps;        ///< in order of addition or of the file
    u32 attribMapCount;      ///< maps in `attribMaps`
    SMeshMap* attribMaps;    ///< in order of addition or of the file
    u32 lastError;           ///< latched until MeshGetError reads it
    u32 method;              ///< MeshMethodRaw, MeshMethodMG1 or MeshMethodBPCK
    u32 compressionLevel;    ///< LZMA level of the writer
    float vertexPrecision;   ///< BPCK vertex step
    float normalPrecision;   ///< BPCK normal step
    char* comment;           ///< the file comment, or null
    MeshReadFn read;         ///< stream of the load in progress
    MeshWriteFn write;       ///< stream of the save in progress
    void* user;              ///< handle given to the stream callbacks
    float metadata[7];       ///< the "META" reals of a BPCK file
    const char* source;      ///< file name of the load or save in progress, for messages
    char message[384];       ///< description of the most recent failure
};

/// Latches `code`, keeps the description (prefixed with the file in progress) and logs it.
/// Always answers false so that callers can `return MeshFail(...)`.
bool MeshFail(CMeshContext* context, u32 code, const char* format, ...) __attribute__((format(printf, 3, 4)));

/// Releases the mesh by the ownership rule (arrays of an import context, map records and their
/// names, and the map values of an import context) and sets the counts to 0.
void MeshDropMesh(CMeshContext* context);
/// Releases one map record with what it owns.
void MeshFreeMap(CMeshContext* context, SMeshMap* map);
/// Copies a non-empty string (null for null or ""); false when memory is exhausted.
bool MeshCopyString(const char* text, char** out);

/// Every array present, counts non-zero, indices below V, every value finite; else fails with 4.
bool MeshCheckMesh(CMeshContext* context);

/// Load from the installed stream; `size` is the stream's length when known, else kMeshUnknownSize.
inline constexpr u64 kMeshUnknownSize = ~u64(0);
void MeshLoadStream(CMeshContext* context, u64 size);
/// Save to the installed stream; the mesh has been checked when `checked` is set.
bool MeshSaveStream(CMeshContext* context, bool checked);
