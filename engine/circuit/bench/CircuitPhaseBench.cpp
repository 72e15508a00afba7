// Time of each phase of network construction that places and orders the neurons, on the synthetic
// brain at a measured brain's fineness (level 7, about 540,000 cortical triangles) with the small
// test cell library, for each network size asked for:
//
//   circuit_phase_bench [--level N] [--neurons 32768,1404928] [--repeat R]
//
// Phases: joining the geometry for the network (with the per-neuron arrays), soma placement
// (counts, types, cortex with the exclusion test, thalamus), triangle clustering, the neuron
// sort, the soma and activity grids (with the provisional soma compartments they read), axon
// creation over the stand-in tracts of the tests, and the cell builders with each type's own
// synapse counts (this last for networks up to 131,072 neurons: their compartments take about
// 3 kB a neuron). Axons and cells run on one thread here.
// The generators start from a fixed replacement source, so runs repeat exactly; the best of R
// runs of each phase is printed, in milliseconds.
#include "BenchArgs.h"
#include "testsupport/circuit/CircuitWorld.h"
#include "platform/ProgramUsage.h"
#include "circuit/BuilderWorkers.h"
#include "circuit/CircuitBuilder.h"
#include "circuit/Model_PyramidalCell.h"
#include "circuit/NeuronSort.h"
#include "circuit/NeuronVoxelGrid.h"
#include "circuit/TriangleClusters.h"
#include "NeuroProject/TypeTables.h"
#include "runtime/RandomStreams.h"
#include "runtime/cachedMalloc.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kUsage[] = "usage: circuit_phase_bench [--level N] [--neurons n1,n2,...] [--repeat R]\n";

int Usage() {
    fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int exitCode =
        platform::CheckProgramOptions(argc, argv, kUsage, {{"--level", 1}, {"--neurons", 1}, {"--repeat", 1}});
    if (exitCode >= 0) return exitCode;
    int level = 7, repeat = 1;
    std::vector<u32> sizes = {32768, 1404928};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--level" && i + 1 < argc) {
            level = atoi(argv[++i]);
            if (level < 2 || level > 8) return Usage();
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, atoi(argv[++i]));
        } else if (a == "--neurons" && i + 1 < argc) {
            if (!ReadCountList(argv[++i], 16000000, &sizes)) return Usage();
        } else {
            return Usage();
        }
    }
    u32 start = 1;
    SetInitialStateSource(CountingInitialStateSource, &start);
    logThreshold = LogWarning;

    const auto setUp = std::chrono::steady_clock::now();
    CCircuitWorld world(level);
    if (!world.ok) {
        fprintf(stderr, "the synthetic brain or the test library did not load\n");
        return 1;
    }
    printf("synthetic brain level %d: %u triangles (%u cortical), set up in %.0f ms\n", level,
           theBrainModel.totalTriangleCount, theBrainModel.triangleCount[2], MillisecondsSince(setUp));
    printf("%10s %10s %10s %10s %10s %10s %10s %10s %10s\n", "neurons", "join", "placement", "clusters", "sort", "grids",
           "axons", "cells", "total");

    for (u32 n : sizes) {
        constexpr int kPhases = 7;
        double best[kPhases];
        for (double& b : best) b = 1e30;
        for (int r = 0; r < repeat; ++r) {
            double t[kPhases] = {};
            auto at = std::chrono::steady_clock::now();
            world.Network(n);
            t[0] = MillisecondsSince(at);
            SSimulationBlock* block = world.block.get();

            SMwcRandom4 random;
            random.Seed();
            at = std::chrono::steady_clock::now();
            PlaceNeuronSomata(block, &random, 0, 0);
            t[1] = MillisecondsSince(at);

            at = std::chrono::steady_clock::now();
            STriangleClusters clusters = {};
            BuildTriangleClusters(&clusters, kTargetClusterSize, theBrainModel);
            t[2] = MillisecondsSince(at);

            at = std::chrono::steady_clock::now();
            coarseCells = kSortCoarseCells;
            SortNeuronsByClusters(block, clusters.ClusterOfTriangle);
            t[3] = MillisecondsSince(at);
            FreeTriangleClusters(&clusters);

            at = std::chrono::steady_clock::now();
            std::vector<SCompartment> somata(n);
            for (u32 i = 0; i < n; ++i) {
                SNeuronRecord& record = world.pool[i];
                memcpy(somata[i].position, &record.axonTargets[0].x, 3 * sizeof(f32));
                record.compartments = &somata[i];
            }
            u64 allocated = 0;
            BuildNeuronVoxelGrid(block, &allocated);
            t[4] = MillisecondsSince(at);

            for (u32 i = 0; i < n; ++i) memset(world.pool[i].axonTargets, 0, sizeof world.pool[i].axonTargets);
            SBuilderWorkerState state = {};
            state.Random.Seed();
            SBuilderThreadArgs args = {};
            const SBuildShape shape = ReadBuildShape(block);
            args.Block = block;
            args.Shape = &shape;
            args.State = &state;
            args.AxonRandom.Seed();
            at = std::chrono::steady_clock::now();
            for (u32 i = 0; i < n; ++i) CreateNeuronAxons(&args, i, &args.AxonRandom);
            t[5] = MillisecondsSince(at);

            if (n <= 131072) {
                block->cachedMalloc = CachedMallocInit(&block->claimedMemory, 1, 16);
                CPyramidalCellBuilder pyramidal(0);
                CSpinyStellateCellBuilder stellate(0);
                pyramidal.Attach(block);
                stellate.Attach(block);
                at = std::chrono::steady_clock::now();
                for (u32 i = 0; i < n; ++i) {
                    SNeuronRecord& record = world.pool[i];
                    const u8 category = NeuronTypeTables.typeCategory[record.typeIndex];
                    const bool apical = category == 16 || category == 18 || category == 19;
                    INeuronBuilder& builder = apical ? static_cast<INeuronBuilder&>(pyramidal) : stellate;
                    builder.BeginNeuron(&record);
                    builder.Build(0, 0);
                }
                t[6] = MillisecondsSince(at);
                for (u32 i = 0; i < n; ++i) world.pool[i].compartmentCount = 0;
                CachedMallocShutdown(block->cachedMalloc);
                block->cachedMalloc = nullptr;
            }
            for (u32 i = 0; i < n; ++i) world.pool[i].compartments = nullptr;
            FreeNeuronVoxelGrid(block);
            for (int k = 0; k < kPhases; ++k) best[k] = std::min(best[k], t[k]);
        }
        double total = 0;
        for (double b : best) total += b;
        printf("%10u %10.0f %10.0f %10.0f %10.0f %10.0f %10.0f %10.0f %10.0f\n", n, best[0], best[1], best[2], best[3],
               best[4], best[5], best[6], total);
        fflush(stdout);
    }
    SetInitialStateSource(nullptr, nullptr);
    return 0;
}
