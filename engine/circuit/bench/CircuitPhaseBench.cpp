// Time of each phase of network construction that places and orders the neurons, on the synthetic
// brain at a measured brain's fineness (level 7, about 650,000 cortical triangles) with the small
// test cell library, for each network size asked for:
//
//   circuit_phase_bench [--level N] [--neurons 32768,1404928] [--repeat R]
//
// Phases: joining the geometry for the network (with the per-neuron arrays), soma placement
// (counts, types, cortex with the exclusion test, thalamus), triangle clustering, the neuron
// sort, and the soma and activity grids (with the provisional soma compartments they read).
// The generators start from a fixed replacement source, so runs repeat exactly; the best of R
// runs of each phase is printed, in milliseconds.
#include "../tests/CircuitWorld.h"
#include "circuit/CircuitBuilder.h"
#include "circuit/NeuronSort.h"
#include "circuit/NeuronVoxelGrid.h"
#include "circuit/TriangleClusters.h"
#include "runtime/RandomStreams.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double Milliseconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

int Usage() {
    fprintf(stderr, "usage: circuit_phase_bench [--level N] [--neurons n1,n2,...] [--repeat R]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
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
            sizes.clear();
            for (char* p = argv[++i]; *p;) {
                char* end = nullptr;
                const unsigned long n = strtoul(p, &end, 10);
                if (end == p || n == 0 || n > 16000000) return Usage();
                sizes.push_back(u32(n));
                p = *end == ',' ? end + 1 : end;
            }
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
           theBrainModel.totalTriangleCount, theBrainModel.triangleCount[2], Milliseconds(setUp));
    printf("%10s %10s %10s %10s %10s %10s %10s\n", "neurons", "join", "placement", "clusters", "sort", "grids", "total");

    for (u32 n : sizes) {
        double best[5] = {1e30, 1e30, 1e30, 1e30, 1e30};
        for (int r = 0; r < repeat; ++r) {
            double t[5];
            auto at = std::chrono::steady_clock::now();
            world.Network(n);
            t[0] = Milliseconds(at);

            SMwcRandom4 random;
            random.Seed();
            at = std::chrono::steady_clock::now();
            PlaceNeuronSomata(world.block.get(), &random, 0, 0);
            t[1] = Milliseconds(at);

            at = std::chrono::steady_clock::now();
            STriangleClusters clusters = {};
            BuildTriangleClusters(&clusters, kTargetClusterSize, theBrainModel);
            t[2] = Milliseconds(at);

            at = std::chrono::steady_clock::now();
            CoarseCellFactor = 0.125f;
            CoarseCellStrideY = 8;
            CoarseCellStrideZ = 64;
            SortNeuronsByClusters(world.block.get(), clusters.ClusterOfTriangle);
            t[3] = Milliseconds(at);
            FreeTriangleClusters(&clusters);

            at = std::chrono::steady_clock::now();
            std::vector<SCompartment> somata(n);
            for (u32 i = 0; i < n; ++i) {
                SNeuronRecord& record = world.pool[i];
                memcpy(somata[i].position, &record.axonTargets[0].x, 3 * sizeof(f32));
                record.compartments = &somata[i];
            }
            u64 allocated = 0;
            BuildNeuronVoxelGrid(world.block.get(), &allocated);
            t[4] = Milliseconds(at);
            for (u32 i = 0; i < n; ++i) world.pool[i].compartments = nullptr;
            FreeNeuronVoxelGrid(world.block.get());
            for (int k = 0; k < 5; ++k) best[k] = std::min(best[k], t[k]);
        }
        printf("%10u %10.0f %10.0f %10.0f %10.0f %10.0f %10.0f\n", n, best[0], best[1], best[2], best[3], best[4],
               best[0] + best[1] + best[2] + best[3] + best[4]);
        fflush(stdout);
    }
    SetInitialStateSource(nullptr, nullptr);
    return 0;
}
