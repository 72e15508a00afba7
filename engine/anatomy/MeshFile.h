#pragma once
// Whole-file reading and writing of meshes for C++ callers (tools and generators): one call
// with plain vectors instead of a context.
#include "anatomy/MeshCodec.h"

#include <array>
#include <string>
#include <vector>

/// One named UV map (two values per vertex) or attribute map (four values per vertex).
struct SMeshMapData {
    std::string name;           ///< "" for none
    std::string fileName;       ///< UV maps only; "" for none
    float precision = 0;        ///< BPCK step; 0 takes the default (1/4096 UV, 1/256 attribute)
    std::vector<float> values;  ///< per vertex, in vertex order
};

/// A whole mesh file.
struct SMeshData {
    std::vector<float> vertices;             ///< x, y, z per vertex
    std::vector<u32> indices;                ///< three per triangle
    std::vector<float> normals;              ///< empty, or x, y, z per vertex
    std::vector<SMeshMapData> uvMaps;        ///< in file order
    std::vector<SMeshMapData> attribMaps;    ///< in file order
    std::string comment;                     ///< "" for none
    std::array<float, 7> metadata{};         ///< BPCK metadata (nothing interprets it)
    u32 method = MeshMethodMG1;              ///< method the file was read with
    float vertexPrecision = 0;               ///< BPCK vertex step of the file read

    u32 VertexCount() const { return u32(vertices.size() / 3); }
    u32 TriangleCount() const { return u32(indices.size() / 3); }
};

/// How a mesh is written.
struct SMeshWriteOptions {
    u32 method = MeshMethodMG1;     ///< MeshMethodMG1 (lossless) or MeshMethodBPCK (quantised)
    u32 compressionLevel = 1;       ///< LZMA level 0 to 9
    float vertexPrecision = 0;      ///< BPCK absolute step; 0 for the default 2^-10
    float relativePrecision = 0;    ///< when above 0: step = this x the mean edge length (wins)
    float normalPrecision = 0;      ///< BPCK normal step; 0 for the default 2^-8
};

/// Writes `mesh` to `path` (relative to the home directory when one is set). Answers the mesh
/// error code (MeshErrorNone on success); `message` receives the failure's description.
u32 WriteMeshFile(const char* path, const SMeshData& mesh, const SMeshWriteOptions& options = {},
                  std::string* message = nullptr);

/// Reads the file at `path` into `mesh` (replacing its contents). Answers the mesh error code.
u32 ReadMeshFile(const char* path, SMeshData* mesh, std::string* message = nullptr);

/// Reads a mesh from `size` bytes in memory.
u32 ReadMeshMemory(const void* data, size_t size, SMeshData* mesh, std::string* message = nullptr);

/// Encodes `mesh` into bytes, as WriteMeshFile would write them.
u32 EncodeMesh(const SMeshData& mesh, const SMeshWriteOptions& options, std::vector<u8>* bytes,
               std::string* message = nullptr);
