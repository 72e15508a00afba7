// Speed of the mesh codec on a surface of brain-surface size (an icosphere of 163,842 vertices
// and 327,680 triangles, with normals): loading is what every project load pays five times.
#include "testsupport/anatomy/MeshTestData.h"
#include "anatomy/MeshCodec.h"
#include "anatomy/MeshFile.h"

#include <benchmark/benchmark.h>

namespace {

// Two helpers do the timed work, one loading and one saving, and the BM_ functions only bind each
// to one of two encodings. The mesh and its encoded forms are function-local statics, made on
// first use and shared by the benchmarks that follow, so the methods are measured on the same
// surface. A load gets its file ready before the timed loop starts.
const SMeshData& Surface() {
    static const SMeshData mesh = [] {
        SMeshData m = MakeIcosphere(7, 80.0);
        // Without the maps only vertices, indices and normals remain, which is what MeshBytes
        // counts.
        m.uvMaps.clear();
        m.attribMaps.clear();
        return m;
    }();
    return mesh;
}

const std::vector<u8>& Encoded(u32 method) {
    static std::vector<u8> files[2];
    // Slot 1 is for BPCK and slot 0 for any other method, so a third method would share the MG1
    // slot. The fill below takes no lock.
    std::vector<u8>& f = files[method == MeshMethodBPCK];
    if (f.empty()) {
        SMeshWriteOptions options;
        options.method = method;
        EncodeMesh(Surface(), options, &f);
    }
    return f;
}

// Bytes of mesh data (vertices, indices, normals) per pass, for the MB/s figure.
int64_t MeshBytes() { return int64_t(Surface().vertices.size() * 8 + Surface().indices.size() * 4); }

void Load(benchmark::State& state, u32 method) {
    const std::vector<u8>& file = Encoded(method);
    for (auto _ : state) {
        CMeshContext* c = MeshNewContext(MeshModeImport);
        MeshLoadMemory(c, file.data(), file.size());
        if (MeshGetError(c)) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(MeshGetFloatArray(c, MeshPropVertices));
        MeshFreeContext(c);
    }
    // The rate counts decoded bytes, not file bytes, so both methods are compared on equal work;
    // file_bytes shows the encoded size beside it.
    state.SetBytesProcessed(state.iterations() * MeshBytes());
    state.counters["file_bytes"] = double(file.size());
}

void Save(benchmark::State& state, u32 method) {
    SMeshWriteOptions options;
    options.method = method;
    std::vector<u8> bytes;
    for (auto _ : state) {
        if (EncodeMesh(Surface(), options, &bytes)) state.SkipWithError("save failed");
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * MeshBytes());
}

void BM_MeshLoadMG1(benchmark::State& state) { Load(state, MeshMethodMG1); }
void BM_MeshLoadBPCK(benchmark::State& state) { Load(state, MeshMethodBPCK); }
void BM_MeshSaveMG1(benchmark::State& state) { Save(state, MeshMethodMG1); }
void BM_MeshSaveBPCK(benchmark::State& state) { Save(state, MeshMethodBPCK); }

}  // namespace

BENCHMARK(BM_MeshLoadMG1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshLoadBPCK)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshSaveMG1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshSaveBPCK)->Unit(benchmark::kMillisecond);
