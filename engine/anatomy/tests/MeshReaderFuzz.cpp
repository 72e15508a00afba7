// libFuzzer target of the mesh reader. Each input is loaded twice, from memory (length known)
// and from a stream (length unknown); the two must agree on whether the file is a mesh and on
// what it holds, and a mesh that loads must save again and read back bit for bit.
//
// When the corpus directory is empty it is first filled with small valid files of both methods,
// so that the fuzzer starts inside the format rather than at its magic.
#include "testsupport/anatomy/MeshTestData.h"
#include "anatomy/MeshCodec.h"
#include "anatomy/MeshFile.h"
#include "varnel/VarnelLog.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

void Quiet(void*, const char*, size_t) {}

struct SStream {
    const u8* data;
    size_t size;
    size_t at;
};

size_t Read(void* buffer, size_t bytes, void* user) {
    auto* s = static_cast<SStream*>(user);
    const size_t n = bytes < s->size - s->at ? bytes : s->size - s->at;
    if (n) memcpy(buffer, s->data + s->at, n);
    s->at += n;
    return n;
}

size_t Append(const void* data, size_t bytes, void* user) {
    auto* out = static_cast<std::vector<u8>*>(user);
    out->insert(out->end(), static_cast<const u8*>(data), static_cast<const u8*>(data) + bytes);
    return bytes;
}

void FillEmptyCorpus(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec) || !std::filesystem::is_empty(dir, ec)) return;
    SMeshData ico = MakeIcosphere(0);
    SMeshData bare = ico;
    bare.normals.clear();
    bare.uvMaps.clear();
    bare.attribMaps.clear();
    SMeshWriteOptions mg1, bpck;
    bpck.method = MeshMethodBPCK;
    int n = 0;
    for (const SMeshData* mesh : {&ico, &bare})
        for (const SMeshWriteOptions* options : {&mg1, &bpck})
            WriteMeshFile((dir / ("valid-" + std::to_string(n++) + ".bin")).c_str(), *mesh, *options);
}

bool Same(const void* a, const void* b, size_t bytes) { return (!a && !b) || (a && b && memcmp(a, b, bytes) == 0); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    SetLogConsoleSink(Quiet, nullptr);
    for (int i = 1; i < *argc; ++i)
        if ((*argv)[i][0] != '-') FillEmptyCorpus((*argv)[i]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CMeshContext* known = MeshNewContext(MeshModeImport);
    CMeshContext* stream = MeshNewContext(MeshModeImport);
    MeshLoadMemory(known, data, size);
    SStream s{data, size, 0};
    MeshLoadCustom(stream, Read, &s);
    const u32 errorKnown = MeshGetError(known), errorStream = MeshGetError(stream);
    if ((errorKnown == 0) != (errorStream == 0)) __builtin_trap();
    if (errorKnown == 0) {
        const u32 V = MeshGetInteger(known, MeshPropVertexCount), T = MeshGetInteger(known, MeshPropTriangleCount);
        const float* v = MeshGetFloatArray(known, MeshPropVertices);
        const u32* t = MeshGetIntegerArray(known, MeshPropIndices);
        const float* n = MeshGetFloatArray(known, MeshPropNormals);
        if (V != MeshGetInteger(stream, MeshPropVertexCount) || T != MeshGetInteger(stream, MeshPropTriangleCount) ||
            !Same(v, MeshGetFloatArray(stream, MeshPropVertices), size_t(V) * 12) ||
            !Same(t, MeshGetIntegerArray(stream, MeshPropIndices), size_t(T) * 12) ||
            !Same(n, MeshGetFloatArray(stream, MeshPropNormals), size_t(V) * 12))
            __builtin_trap();

        // What loads is a valid mesh: it saves (lossless MG1) and reads back the same vertices.
        CMeshContext* out = MeshNewContext(MeshModeExport);
        MeshDefineMesh(out, v, V, t, T, n);
        std::vector<u8> bytes;
        MeshSaveCustom(out, Append, &bytes);
        if (MeshGetError(out) != 0) __builtin_trap();
        CMeshContext* again = MeshNewContext(MeshModeImport);
        MeshLoadMemory(again, bytes.data(), bytes.size());
        if (MeshGetError(again) != 0 || !Same(v, MeshGetFloatArray(again, MeshPropVertices), size_t(V) * 12))
            __builtin_trap();
        MeshFreeContext(again);
        MeshFreeContext(out);
    }
    MeshFreeContext(known);
    MeshFreeContext(stream);
    return 0;
}
