/*
 * Converts between plain vectors and mesh files or byte buffers by driving a short-lived mesh
 * context inside each call. Writers go through Define, which lends the caller's arrays to an
 * export context and applies the options, and they save only when it succeeds. Readers load an
 * import context and let Collect copy its contents out before it is released. Failures stay
 * latched in the context until Finish turns them into the returned code and message, so no earlier
 * step may call MeshGetError.
 */
#include "anatomy/MeshFile.h"

#include "anatomy/MeshContext.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

struct SContextDeleter {
    void operator()(CMeshContext* c) const { MeshFreeContext(c); }
};
using ContextPtr = std::unique_ptr<CMeshContext, SContextDeleter>;

// Reading the error clears it, so this has to be the last use of a context. The message is copied
// because its text lives in the context, which the caller frees on return.
u32 Finish(CMeshContext* c, std::string* message) {
    const u32 error = MeshGetError(c);
    if (message) *message = error ? MeshGetErrorMessage(c) : "";
    return error;
}

u32 NoContext(std::string* message) {
    if (message) *message = "Mesh: out of memory for a context";
    return MeshErrorOutOfMemory;
}

// Fills an export context with the mesh and its settings; false when a setting was refused.
bool Define(CMeshContext* c, const SMeshData& mesh, const SMeshWriteOptions& options) {
    // The counts are rounded down, so multiplying back exposes a partial triple: 10 floats give V
    // = 3, and 9 differs from 10. It also catches sizes whose count does not fit 32 bits.
    const u32 V = mesh.VertexCount(), T = mesh.TriangleCount();
    if (mesh.vertices.size() != size_t(V) * 3 || mesh.indices.size() != size_t(T) * 3 ||
        (!mesh.normals.empty() && mesh.normals.size() != mesh.vertices.size()))
        return MeshFail(c, MeshErrorInvalidArgument, "array sizes are not whole vertices and triangles");
    // The context keeps these pointers, so `mesh` must stay alive and unchanged until the save
    // ends. This call also drops map records and therefore has to precede addMaps.
    MeshDefineMesh(c, mesh.vertices.data(), V, mesh.indices.data(), T,
                   mesh.normals.empty() ? nullptr : mesh.normals.data());
    if (c->lastError) return false;
    auto addMaps = [&](const std::vector<SMeshMapData>& maps, bool uv) {
        for (const SMeshMapData& m : maps) {
            if (m.values.size() != size_t(V) * (uv ? 2 : 4))
                return MeshFail(c, MeshErrorInvalidArgument, "map \"%s\" has %zu values for %u vertices",
                                m.name.c_str(), m.values.size(), V);
            const u32 id = uv ? MeshAddUVMap(c, m.values.data(), m.name.c_str(), m.fileName.c_str())
                              : MeshAddAttribMap(c, m.values.data(), m.name.c_str());
            if (!id) return false;
            if (m.precision != 0) {
                if (uv)
                    MeshUVCoordPrecision(c, id, m.precision);
                else
                    MeshAttribPrecision(c, id, m.precision);
                if (c->lastError) return false;
            }
        }
        return true;
    };
    if (!addMaps(mesh.uvMaps, true) || !addMaps(mesh.attribMaps, false)) return false;
    MeshSetMethod(c, options.method);
    MeshSetCompressionLevel(c, options.compressionLevel);
    // The relative step comes second so that it replaces the absolute one. It needs the mesh
    // defined above because it scales the mean edge length: 0.01 with a mean of 2 gives 0.02.
    if (options.vertexPrecision != 0) MeshSetVertexPrecision(c, options.vertexPrecision);
    if (options.relativePrecision != 0) MeshVertexPrecisionRel(c, options.relativePrecision);
    if (options.normalPrecision != 0) MeshSetNormalPrecision(c, options.normalPrecision);
    MeshSetComment(c, mesh.comment.c_str());
    MeshSetMetadata(c, mesh.metadata.data());
    return c->lastError == MeshErrorNone;
}

// Expects an emptied `mesh`: maps are appended, and absent normals leave the old vector as it is.
void Collect(CMeshContext* c, SMeshData* mesh) {
    const u32 V = MeshGetInteger(c, MeshPropVertexCount), T = MeshGetInteger(c, MeshPropTriangleCount);
    mesh->vertices.assign(c->vertices, c->vertices + size_t(V) * 3);
    mesh->indices.assign(c->indices, c->indices + size_t(T) * 3);
    if (c->normals) mesh->normals.assign(c->normals, c->normals + size_t(V) * 3);
    for (const SMeshMap* m = c->uvMaps; m; m = m->next)
        mesh->uvMaps.push_back({m->name ? m->name : "", m->fileName ? m->fileName : "", m->precision,
                                std::vector<float>(m->values, m->values + size_t(V) * 2)});
    for (const SMeshMap* m = c->attribMaps; m; m = m->next)
        mesh->attribMaps.push_back(
            {m->name ? m->name : "", "", m->precision, std::vector<float>(m->values, m->values + size_t(V) * 4)});
    mesh->comment = c->comment ? c->comment : "";
    memcpy(mesh->metadata.data(), c->metadata, sizeof c->metadata);
    mesh->method = c->method;
    mesh->vertexPrecision = c->method == MeshMethodBPCK ? c->vertexPrecision : 0;
}

template <typename LoadFn>
u32 Read(SMeshData* mesh, std::string* message, LoadFn load) {
    *mesh = SMeshData{};
    ContextPtr c(MeshNewContext(MeshModeImport));
    if (!c) return NoContext(message);
    load(c.get());
    if (c->lastError == MeshErrorNone) {
        try {
            Collect(c.get(), mesh);
        } catch (const std::bad_alloc&) {
            *mesh = SMeshData{};
            // Latching the failure here lets Finish report it like a failed load.
            MeshFail(c.get(), MeshErrorOutOfMemory, "out of memory for a copy of the mesh");
        }
    }
    return Finish(c.get(), message);
}

// A short count is how the stream reports a write error, so running out of memory becomes 0 and no
// exception crosses the codec.
size_t AppendBytes(const void* data, size_t size, void* user) {
    auto* out = static_cast<std::vector<u8>*>(user);
    try {
        out->insert(out->end(), static_cast<const u8*>(data), static_cast<const u8*>(data) + size);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return size;
}

}  // namespace

u32 WriteMeshFile(const char* path, const SMeshData& mesh, const SMeshWriteOptions& options, std::string* message) {
    ContextPtr c(MeshNewContext(MeshModeExport));
    if (!c) return NoContext(message);
    if (Define(c.get(), mesh, options)) MeshSave(c.get(), path);
    return Finish(c.get(), message);
}

u32 EncodeMesh(const SMeshData& mesh, const SMeshWriteOptions& options, std::vector<u8>* bytes, std::string* message) {
    bytes->clear();
    ContextPtr c(MeshNewContext(MeshModeExport));
    if (!c) return NoContext(message);
    // Output is appended as the codec delivers it, so `bytes` counts only when the answer is
    // MeshErrorNone.
    if (Define(c.get(), mesh, options)) MeshSaveCustom(c.get(), AppendBytes, bytes);
    return Finish(c.get(), message);
}

u32 ReadMeshFile(const char* path, SMeshData* mesh, std::string* message) {
    return Read(mesh, message, [&](CMeshContext* c) { MeshLoad(c, path); });
}

u32 ReadMeshMemory(const void* data, size_t size, SMeshData* mesh, std::string* message) {
    return Read(mesh, message, [&](CMeshContext* c) { MeshLoadMemory(c, data, size); });
}
