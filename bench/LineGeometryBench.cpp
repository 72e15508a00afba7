// How fast the line renderer builds the geometry of the full network view: the default network
// (the synthetic network of the network benchmark: 32,768 neurons with 500 synapses each, so
// 16 million terminal segments) built on 1 and on 16 geometry threads, without OpenGL.
//
//   line_geometry_bench [--neurons N] [--synapses S] [--compartments C] [--threads 1,16]
#include "NeuroDraw/lineRender.h"
#include "SyntheticNetwork.h"

#include "platform/Clock.h"
#include "platform/ProgramUsage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const int exitCode = platform::CheckProgramOptions(
        argc, argv, "usage: line_geometry_bench [--neurons N] [--synapses N] [--compartments N] [--threads t1,t2,...]\n",
        {{"--neurons", 1}, {"--synapses", 1}, {"--compartments", 1}, {"--threads", 1}});
    if (exitCode >= 0) return exitCode;
    SSyntheticNetworkOptions options;
    options.compartments = 4;
    std::vector<u32> threadCounts = {1, 16};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--neurons") options.neurons = u32(strtoul(value, nullptr, 10));
        else if (name == "--synapses") options.synapsesPerNeuron = u32(strtoul(value, nullptr, 10));
        else if (name == "--compartments") options.compartments = u32(strtoul(value, nullptr, 10));
        else if (name == "--threads") {
            threadCounts.clear();
            for (const char* p = value; *p;) {
                threadCounts.push_back(u32(strtoul(p, const_cast<char**>(&p), 10)));
                if (*p == ',') ++p;
            }
        } else {
            fprintf(stderr, "unknown option %s\n", name.c_str());
            return 1;
        }
    }
    options.threads = 16;
    std::string error;
    if (!ValidateSyntheticOptions(options, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    CSyntheticNetwork network(options);
    printf("network: %u neurons, %u compartments each, %llu synapses\n", options.neurons, options.compartments,
           static_cast<unsigned long long>(network.synapseCount));
    // The engine's renderer context: network construction's data (the synthetic network has no
    // tracts), no OpenGL (the geometry is built on the host only).
    CGlState gl;
    SRendererSettings settings;
    const SRendererContext context{&gl, &settings, EngineNetworkSources()};
    f64 single = 0;
    for (u32 threads : threadCounts) {
        f64 best = 1e30;
        u64 segments = 0;
        for (int run = 0; run < 3; ++run) {
            CNeuroDrawLine line(context);
            const u64 start = platform::MonotonicNanos();
            line.BuildGeometry(CSimulationView(network.block), threads);
            const f64 seconds = f64(platform::MonotonicNanos() - start) * 1e-9;
            best = seconds < best ? seconds : best;
            segments = 0;
            for (const DrawBatch* b : line.batches) segments += b->lineCount;
        }
        if (threads == 1) single = best;
        printf("%2u geometry threads: %.3f s, %.1f million segments/s%s\n", threads, best, f64(segments) / best * 1e-6,
               single > 0 && threads != 1 ? (" (" + std::to_string(single / best).substr(0, 5) + "x one thread)").c_str() : "");
    }
    return 0;
}
