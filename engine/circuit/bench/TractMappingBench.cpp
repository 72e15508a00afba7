// Time of a network's tract build on a brain data set (a home directory as circuit_tract_run reads
// it): the tracing by the tracking library once, then the mapping of the traced and cached tracts
// for each worker count asked for, whole and in its two heavy steps (the records with the
// subcortical marks, the end mapping):
//
//   circuit_tract_bench <home directory> [--brain NAME] [--tracts N] [--threads 1,16] [--repeat R]
//
// The best of R runs of each step is printed, in milliseconds.
#include "BenchArgs.h"
#include "../tools/TractHome.h"
#include "circuit/TractEndpoints.h"
#include "circuit/TractMapping.h"
#include "circuit/dsiTracking.h"
#include "platform/ProgramUsage.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: circuit_tract_bench <home directory> [--brain NAME] [--tracts N] [--threads n1,n2,...] [--repeat R]\n";

int Usage() {
    fputs(kUsage, stderr);
    return 2;
}

/// A fresh copy of the tracts for one mapping run.
void Reload(SSimulationBlock* block, const TractList& tracts, u32 traced) {
    FreeWhiteMatterTracts(block);
    TractData.Tracts = new TractList(tracts);
    TractData.OwnsTracts = 1;
    TractData.TracedCount = traced;
}

}  // namespace

int main(int argc, char** argv) {
    const int exitCode = platform::CheckProgramOptions(argc, argv, kUsage,
                                                       {{"--brain", 1}, {"--tracts", 1}, {"--threads", 1}, {"--repeat", 1}});
    if (exitCode >= 0) return exitCode;
    if (argc < 2 || argv[1][0] == '-') return Usage();
    std::string home = argv[1], brain = "brain";
    u32 tracts = 100000;
    int repeat = 1;
    std::vector<u32> threads = {1, 16};
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--brain" && i + 1 < argc) {
            brain = argv[++i];
        } else if (a == "--tracts" && i + 1 < argc) {
            tracts = u32(strtoul(argv[++i], nullptr, 10));
            if (tracts == 0 || tracts > (1u << 28)) return Usage();
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, atoi(argv[++i]));
        } else if (a == "--threads" && i + 1 < argc) {
            if (!ReadCountList(argv[++i], 255, &threads)) return Usage();
        } else {
            return Usage();
        }
    }
    const u32 most = *std::max_element(threads.begin(), threads.end());
    const std::unique_ptr<SSimulationBlock> loaded = LoadTractHome(home, brain, tracts, most);
    SSimulationBlock* block = loaded.get();
    if (!block) return 1;
    logThreshold = LogWarning;

    auto at = std::chrono::steady_clock::now();
    if (!RunDsiFiberTracking(block, tracts)) {
        fprintf(stderr, "the tracking library made no tracts\n");
        return 1;
    }
    const double tracing = MillisecondsSince(at);
    TractList all = *TractData.Tracts;
    const u32 traced = u32(all.size());
    at = std::chrono::steady_clock::now();
    if (!ReadTractCache(block, &all, kBrainstemTractCache) || !ReadTractCache(block, &all, kVisualTractCache)) return 1;
    const double caches = MillisecondsSince(at);
    printf("%u traced tracts in %.0f ms on %u threads; %zu cached tracts read in %.0f ms\n", traced, tracing, most,
           all.size() - traced, caches);
    // Every run below maps with the block's inputs, on its own worker count.
    STractInputs in = TractInputsOf(*block);
    {
        const SBrainVoxelGrid& g = *in.brainGrid;
        Reload(block, all, traced);
        MapWhiteMatterTracts(block);
        printf("triangle reach %.3f, inner reach %.3f\n", double(g.triangleReach), double(BrainGeometry.InnerReach));
        printf("grid %u x %u x %u cells of %.3f; end search radius %u cells, marked %u, cube %u\n", g.voxelCells[0],
               g.voxelCells[1], g.voxelCells[2], double(g.voxelEdge), TractData.EndSearchRadius,
               TractData.MarkedEndSearchRadius, TractData.SearchCubeRadius);
    }
    printf("%8s %10s %10s %10s %10s\n", "threads", "records", "ends", "mapping", "viable");
    for (u32 n : threads) {
        in.workers.count = n;
        double best[3] = {1e30, 1e30, 1e30};
        u32 viable = 0;
        for (int r = 0; r < repeat; ++r) {
            Reload(block, all, traced);
            at = std::chrono::steady_clock::now();
            MapWhiteMatterTracts(in);
            best[2] = std::min(best[2], MillisecondsSince(at));
            viable = TractData.RecordCount;

            Reload(block, all, traced);
            at = std::chrono::steady_clock::now();
            PrepareTractRecords(in, &TractData);
            best[0] = std::min(best[0], MillisecondsSince(at));
            BuildTractEndpointGrid(in);
            at = std::chrono::steady_clock::now();
            MapTractEnds(in, &TractData);
            best[1] = std::min(best[1], MillisecondsSince(at));
        }
        printf("%8u %10.0f %10.0f %10.0f %10u\n", n, best[0], best[1], best[2], viable);
    }
    FreeWhiteMatterTracts(block);
    FreeBrainGeometry();
    theBrainModel.Clear();
    return 0;
}
