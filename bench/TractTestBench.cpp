// Speed of the tract-surface tests on a brain of measured-surface size: the synthetic data set at
// its finest usual level (about 540,000 cortical triangles), placed in the default 32-unit volume
// and voxelised on the 160-cell grid, with 100,000 tracts of 32 points that run from a random
// cortical triangle (drawn by area) through the middle of the brain to a random thalamic triangle.
// Network construction asks these questions of every tract it traces.
//
//   tract_test_bench [--benchmark_filter=...]
//
// The figure to read is "segments/s": segments of the tracts put through the test per second
// (with threads, summed over them; the Time column of a threaded run is per thread iteration
// divided by the thread count). "found" is the share of tracts for which the test answers true.
#include "SimulationBlock.h"
#include "anatomy/BrainGeometry.h"
#include "anatomy/BrainModel.h"
#include "anatomy/TractTests.h"
#include "circuit/brainMesh.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef BRENMOOR_BRAIN_SYNTH
#error "BRENMOOR_BRAIN_SYNTH must name the generator"
#endif

namespace {

constexpr u32 kTracts = 100000;
constexpr u32 kPoints = 32;

struct SBenchBrain {
    std::filesystem::path dir;
    std::unique_ptr<SSimulationBlock> block;
    std::vector<f32> tracts;  ///< kTracts x kPoints x 3
    bool ok = false;

    SBenchBrain() {
        dir = std::filesystem::temp_directory_path() / ("brenmoor-tract-bench-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        const std::string command = std::string(BRENMOOR_BRAIN_SYNTH) + " '" + dir.string() + "' --level 7 > /dev/null";
        if (std::system(command.c_str()) != 0) return;
        block = std::make_unique<SSimulationBlock>();
        memset(block.get(), 0, sizeof(SSimulationBlock));
        block->NumNeurons = 0;  // the geometry alone: no placement arrays
        for (int a = 0; a < 3; ++a) block->volumeEdge[a] = 32.0f, block->volumeCentre[a] = 16.0f;
        SetupVoxelGrids(block.get());
        CBrainModel& m = theBrainModel;
        SBrainLoadSettings settings;
        const std::string path = dir.string();
        settings.brainDataDirectory = path.c_str();
        settings.voxelGrid = &block->brainVoxelGrid;
        settings.nearestTriangleSettings = block->nearestTriangleSettings;
        settings.claimedMemory = &block->claimedMemory;
        if (!m.Load(settings)) return;
        m.ComputeExtents(32.0f);
        m.CenterAt(16.0f, 16.0f, 16.0f);
        m.ComputeBoundingVolumes();
        TransformBrainGeometry(block.get());
        if (!m.VoxelizeBrain()) return;
        m.BuildCorticalAreaTable();

        // Tracts: a quadratic curve from a cortical triangle through a point near the middle of
        // the brain to a thalamic triangle of the same side.
        SMwcRandomState random;
        const u32 init[8] = {0x1234567, 0x89abcdef, 0x2468ace0, 0x13579bdf, 0xfeedface, 0xc0ffee, 0xbadcafe, 0x5eed};
        InitializeMwcRandomState(&random, init);
        std::mt19937 rng(1);
        std::uniform_real_distribution<f32> jitter(-1.5f, 1.5f);
        const auto centroid = [&](u32 t, f32 c[3]) {
            const SVertex4* v = BrainGeometry.Positions + 3 * size_t(t);
            c[0] = (v[0].x + v[1].x + v[2].x) / 3, c[1] = (v[0].y + v[1].y + v[2].y) / 3, c[2] = (v[0].z + v[1].z + v[2].z) / 3;
        };
        tracts.reserve(size_t(kTracts) * kPoints * 3);
        for (u32 n = 0; n < kTracts; ++n) {
            const u32 cortical = m.GenerateRandomCorticalTriIdx(&random);
            const u32 side = m.IsRightSideTriangle(cortical) ? 1 : 0;
            const SBrainStructure& thalamus = m.Surface(StructureLeftThalamus + side);
            const u32 end = thalamus.firstTriangle + u32(rng() % thalamus.triangleCount);
            f32 a[3], b[3];
            centroid(cortical, a);
            centroid(end, b);
            const f32 control[3] = {0.5f * (a[0] + b[0]) + jitter(rng), 0.5f * (a[1] + b[1]) + jitter(rng),
                                    16.0f + jitter(rng)};
            for (u32 i = 0; i < kPoints; ++i) {
                const f32 s = f32(i) / (kPoints - 1), r = 1 - s;
                for (int k = 0; k < 3; ++k) tracts.push_back(r * r * a[k] + 2 * r * s * control[k] + s * s * b[k]);
            }
        }
        ok = true;
    }
    ~SBenchBrain() {
        theBrainModel.Clear();
        FreeBrainGeometry();
        std::filesystem::remove_all(dir);
    }
    const f32* Tract(u32 n) const { return tracts.data() + size_t(n) * kPoints * 3; }
};

SBenchBrain& Brain() {
    static SBenchBrain brain;
    return brain;
}

/// Runs `query` over this thread's share of the tracts and reports segments per second.
template <typename Query>
void OverTracts(benchmark::State& state, Query query) {
    SBenchBrain& b = Brain();
    if (!b.ok) {
        state.SkipWithError("the synthetic brain could not be made");
        return;
    }
    const u32 per = kTracts / u32(state.threads()), first = per * u32(state.thread_index());
    u64 found = 0;
    for (auto _ : state) {
        for (u32 n = first; n < first + per; ++n) found += query(b.Tract(n));
    }
    benchmark::DoNotOptimize(found);
    state.counters["segments/s"] = benchmark::Counter(double(state.iterations()) * per * (kPoints - 1), benchmark::Counter::kIsRate);
    state.counters["tracts/s"] = benchmark::Counter(double(state.iterations()) * per, benchmark::Counter::kIsRate);
    state.counters["found"] = benchmark::Counter(double(found) / double(state.iterations() * per), benchmark::Counter::kAvgThreads);
}

void BM_FindTractThalamicEnd(benchmark::State& state) {
    OverTracts(state, [](const f32* tract) {
        u8 side;
        u32 triangles[2], segments[2];
        f32 uv[4];
        return theBrainModel.FindTractThalamicEnd(tract, kPoints, &side, triangles, segments, uv) ? 1 : 0;
    });
}

void BM_FindTractCorticalSide(benchmark::State& state) {
    OverTracts(state, [](const f32* tract) {
        u8 side;
        return theBrainModel.FindTractCorticalSide(tract, kPoints, &side) ? 1 : 0;
    });
}

void BM_TractCrossesThalamus(benchmark::State& state) {
    OverTracts(state, [](const f32* tract) {
        const SBrainStructure& g = theBrainModel.structures[GroupThalamus];
        return theBrainModel.TractCrossesStructure(tract, kPoints, g.firstTriangle, g.endTriangle) ? 1 : 0;
    });
}

void BM_CorticalTriangleDraw(benchmark::State& state) {
    if (!Brain().ok) {
        state.SkipWithError("the synthetic brain could not be made");
        return;
    }
    SMwcRandomState random;
    const u32 init[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    InitializeMwcRandomState(&random, init);
    u64 sum = 0;
    for (auto _ : state) sum += theBrainModel.GenerateRandomCorticalTriIdx(&random);
    benchmark::DoNotOptimize(sum);
    state.counters["draws/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_VoxelizeBrain(benchmark::State& state) {
    if (!Brain().ok) {
        state.SkipWithError("the synthetic brain could not be made");
        return;
    }
    for (auto _ : state) {
        theBrainModel.voxelised = 0;
        benchmark::DoNotOptimize(theBrainModel.VoxelizeBrain());
    }
    state.counters["triangles"] = double(theBrainModel.totalTriangleCount);
}

}  // namespace

BENCHMARK(BM_FindTractThalamicEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_FindTractCorticalSide)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_TractCrossesThalamus)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1);
BENCHMARK(BM_CorticalTriangleDraw);
BENCHMARK(BM_VoxelizeBrain)->Unit(benchmark::kMillisecond)->Iterations(3);
