// network_report: builds a project's network as the launcher does (the same switches, the same
// start), runs it for a number of steps and prints its figures: every connection rule's planned
// and made synapses, the relay axons' reach, and every cell type's rate, silent cells and ISI
// coefficient of variation.
//
//   network_report [--steps N] [--warmup N] [--threads N] [--cut] [--tracking-library FILE]
//                  [--start N] <launcher switches...>
//
// REPORT_CELLS=<file> writes a line per neuron after the run: its spikes and its synapses by
// presynaptic type; REPORT_RASTER=<file> writes its spikes, a line "step neuron" each.
//
// --warmup runs that many steps before the recorded ones (the start's transient: every cell
// begins at rest).
//
// --tracking-library traces the tracts with that build of the fibre-tracking library instead of
// the one the processor's instruction-set level picks.
//
// --start grows and runs the network from the fixed start N in place of the system's random
// source, as -fixrand does from its own start: another network than -fixrand's for another N, the
// same one on every run (without -fixrand among the launcher switches).
//
// --cut runs the network with every axon terminal removed: no spike, evoked or spontaneous,
// reaches a synapse, and the cells have only their background current.
#include "NetworkReport.h"

#include "NeuronIndex.h"
#include "circuit/dsiTracking.h"
#include "runtime/RandomStreams.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    u64 steps = 10000, warmup = 0;
    u32 threads = 0;
    bool cut = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--steps") && i + 1 < argc) {
            steps = strtoull(argv[++i], nullptr, 10);
        } else if (!strcmp(argv[i], "--warmup") && i + 1 < argc) {
            warmup = strtoull(argv[++i], nullptr, 10);
        } else if (!strcmp(argv[i], "--threads") && i + 1 < argc) {
            threads = u32(strtoul(argv[++i], nullptr, 10));
        } else if (!strcmp(argv[i], "--tracking-library") && i + 1 < argc) {
            SetTractographyLibraryPath(argv[++i]);
        } else if (!strcmp(argv[i], "--start") && i + 1 < argc) {
            // The counter the fixed source counts from; it lives as long as the process.
            static u32 startCalls = 0;
            startCalls = u32(strtoul(argv[++i], nullptr, 10));
            SetInitialStateSource(CountingInitialStateSource, &startCalls);
        } else if (!strcmp(argv[i], "--cut")) {
            cut = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    SSimulationBlock* block = nullptr;
    if (!StartAsLauncher(args, threads, &block)) {
        fprintf(stderr, "network_report: the simulation did not start\n");
        return 1;
    }
    printf("\n=== build\n%s", FormatBuildPhases(buildPhaseTimes).c_str());
    fflush(stdout);
    const SNetworkFigures network = MeasureNetwork(block);
    printf("\n=== network\n%s", FormatNetworkFigures(block, network).c_str());
    if (getenv("REPORT_TRACTS")) printf("\n=== tracts\n%s", FormatTractFigures(u32(atoi(getenv("REPORT_TRACTS")))).c_str());
    if (getenv("REPORT_TRACTS")) printf("%s", FormatRelayTracts(block, u32(atoi(getenv("REPORT_TRACTS")))).c_str());
    fflush(stdout);
    if (cut)
        for (u32 n = 0; n < block->NumNeurons; ++n) NeuronRecordFromIndex(block, n)->axonTerminalCount = 0;
    SSpikeRecorder recorder;
    if (steps) {
        RunRecorded(block, steps, &recorder, warmup);
        printf("\n=== activity%s\n%s", cut ? " (synapses cut)" : "",
               FormatActivityFigures(block, MeasureActivity(block, recorder)).c_str());
        fflush(stdout);
        if (getenv("REPORT_CELLS") && !WriteCellTable(block, recorder, getenv("REPORT_CELLS")))
            fprintf(stderr, "network_report: cannot write %s\n", getenv("REPORT_CELLS"));
        if (const char* path = getenv("REPORT_RASTER")) {
            FILE* raster = fopen(path, "w");
            if (raster) {
                for (u32 n = 0; n < recorder.times.size(); ++n)
                    for (u32 step : recorder.times[n]) fprintf(raster, "%u %u\n", step, n);
            }
            if (!raster || fclose(raster) != 0) fprintf(stderr, "network_report: cannot write %s\n", path);
        }
    }
    StopStarted(block);
    return 0;
}
