// Grows the test library's network on the synthetic brain with the whole network build (cells,
// synapses, terminals, delays) and, when asked, steps it with the CPU compute node:
//
//   network_growth_bench [--level N] [--neurons n1,n2,...] [--threads t1,t2,...] [--steps S]
//                        [--step-threads T] [--synapse-scale F]
//
// For every network size and build thread count it prints network construction's own line
// ("Thalamocortical system successfully generated in %d ms."), the whole build's time, the
// synapses made and the peak resident size so far; with --steps the network is then stepped
// (background current 60 pA and spontaneous release, the drive of the tests) and the step rate
// and the mean firing rate of each cell family are printed. --synapse-scale multiplies every
// type's synapse counts (a network too large for the machine can be grown thinner). The
// generators start from a fixed replacement source, so runs repeat on one build thread.
#include "testsupport/circuit/CircuitWorld.h"
#include "BenchOptions.h"

#include "NeuroProject/TypeTables.h"
#include "NeuronIndex.h"
#include "circuit/NetworkBuild.h"
#include "circuit/ThalamocorticalSystem.h"
#include "compute/ComputeMgr.h"
#include "compute/EngineWords.h"
#include "control/simulationControl.h"
#include "runtime/ProcessSetup.h"
#include "runtime/RandomStreams.h"
#include "runtime/Topology.h"

#include "platform/ProgramUsage.h"
#include "varnel/VarnelLog.h"
#include "testsupport/compute/RunSettingsOf.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The defaults build one network twice, first on 16 threads and then on 1. A step count of 0 means
// no stepping, and the command line cannot ask for 0, since its numbers start at 1.
struct SOptions {
    int level = 7;
    std::vector<u32> neurons = {32768};
    std::vector<u32> threads = {16, 1};
    u64 steps = 0;
    u32 stepThreads = 16;
    f32 synapseScale = 1.0f;
};

const char kUsage[] =
    "usage: network_growth_bench [--level N] [--neurons n1,n2,...] [--threads t1,t2,...] [--steps S]\n"
    "                            [--step-threads T] [--synapse-scale F]\n";

// A null problem means help was asked for: the text goes to standard output and the exit code is
// 0. Otherwise both go to standard error with code 2.
[[noreturn]] void Usage(const char* problem) {
    if (problem) fprintf(stderr, "network_growth_bench: %s\n", problem);
    fputs(kUsage, problem ? stderr : stdout);
    exit(problem ? 2 : 0);
}

/// A comma-separated list of whole numbers in [1, max].
std::vector<u32> NumberList(const char* text, u64 max) {
    // ReadCountList takes an empty text as a valid empty list, so emptiness is refused separately.
    // Callers rely on that when they read entry [0] without a check.
    std::vector<u32> out;
    if (!ReadCountList(text, 1, max, &out)) Usage("a list needs whole numbers from 1 on");
    if (out.empty()) Usage("an empty list");
    return out;
}

SOptions Parse(int argc, char** argv) {
    const int exitCode = platform::CheckProgramOptions(argc, argv, kUsage,
                                                       {{"--level", 1}, {"--neurons", 1}, {"--threads", 1}, {"--steps", 1},
                                                        {"--step-threads", 1}, {"--synapse-scale", 1}});
    // A negative code means the options passed the check and parsing goes on; zero or more is the
    // exit code to end with.
    if (exitCode >= 0) exit(exitCode);
    SOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") Usage(nullptr);
        if (i + 1 >= argc) Usage(("missing value of " + a).c_str());
        const char* v = argv[++i];
        if (a == "--level") o.level = int(NumberList(v, 8)[0]);
        else if (a == "--neurons") o.neurons = NumberList(v, 16000000);
        else if (a == "--threads") o.threads = NumberList(v, kMaxUsableWorkers);
        else if (a == "--steps") o.steps = NumberList(v, 1000000)[0];
        else if (a == "--step-threads") o.stepThreads = NumberList(v, kMaxUsableWorkers)[0];
        else if (a == "--synapse-scale") {
            // atof gives 0 for text that is no number, which the range test refuses. Writing the
            // test as a negated condition also refuses NaN, for which both comparisons are false.
            o.synapseScale = f32(atof(v));
            if (!(o.synapseScale > 0.0f && o.synapseScale <= 1.0f)) Usage("--synapse-scale takes a share in (0, 1]");
        } else {
            Usage(("unknown option " + a).c_str());
        }
    }
    // NumberList only bounds a level to 1 to 8, so the lower limit of 2 is enforced here, on
    // whatever value the loop left.
    if (o.level < 2) Usage("--level takes 2 to 8");
    return o;
}

/// Console output goes on to standard output; the build's own time is picked from it.
struct SLogTap {
    // Stays -1 until the construction line has been seen; main puts it back before each build.
    int generatedMs = -1;
    static void Sink(void* context, const char* text, size_t length) {
        auto* tap = static_cast<SLogTap*>(context);
        fwrite(text, 1, length, stdout);
        // The text comes with a length, so it is copied into a string, which gives atoi the
        // terminator it needs.
        const std::string line(text, length);
        const size_t at = line.find("successfully generated in ");
        // The searched phrase is 26 characters long, so the number starts at + 26: "generated in
        // 412 ms." gives 412, as atoi stops at the space.
        if (at != std::string::npos) tap->generatedMs = atoi(line.c_str() + at + 26);
    }
};

double PeakResidentMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB. It is a high-water mark that does not fall, so a small
    // network built after a large one still shows the large one's peak.
    return f64(usage.ru_maxrss) / 1024.0;
}

/// Threads evenly spread as compute workers over the machine's first processors, one node.
void Layout(SSimulationBlock* block, SThreadLayout* layout, u32 neurons, u32 threads) {
    memset(layout, 0, sizeof *layout);
    // hardware_concurrency may return 0, hence the floor of 1; the cap of 64 is the width of the
    // affinity mask.
    const u32 cpus = std::max<u32>(1, std::min<u32>(std::thread::hardware_concurrency(), 64));
    layout->workerCount = layout->logicalCount = threads;
    layout->nodeCount = 1;
    for (u32 w = 0; w < threads; ++w) {
        // Every worker may run on all the counted processors; 8 of them give the mask 0xFF. A
        // shift by 64 would be undefined, so 64 processors take the all-ones case.
        layout->workers[w].affinity.mask = cpus >= 64 ? ~0ull : ((1ull << cpus) - 1);
        // Ideal processors go round in turn: with 8 processors, worker 9 gets processor 1.
        layout->workers[w].idealProcessor.number = u8(w % cpus);
        layout->workers[w].cpuIndex = w % cpus;
    }
    layout->nodes[0].workerCount = layout->nodes[0].allWorkerCount = u16(threads);
    layout->nodes[0].endNeuron = neurons;
    block->NumNeurons = neurons;
    block->nodeCount = 1;
    block->nodeRanges[0] = SNeuronIndexRange{0, neurons};
    // The block keeps the pointer and not a copy, so the layout must live as long as the block
    // uses it. Step refills the same object in place.
    block->threadLayout = layout;
    block->workerCount = threads;
}

// Counts runs that reached their stop step. Step waits for a change from the value it read
// earlier, so the counter needs no reset between runs; it is atomic because the hook may run on
// another thread.
std::atomic<u32> stops{0};

/// When each phase of network construction began (milliseconds since the build's start).
struct SPhaseClock {
    // Kept at file scope so that main's observer, a lambda without captures, can reach it.
    std::chrono::steady_clock::time_point start;
    std::vector<std::pair<CircuitPhase, f64>> entered;
} phaseClock;

const char* PhaseName(CircuitPhase phase) {
    // Indexed by the phase's value, so the names must stand in the order of CircuitPhase, with one
    // for each phase that is printed.
    static const char* const names[] = {"geometry", "tracts", "somata", "sort", "relay lists", "provisional",
                                        "neuron grid", "soma builders", "target grid", "arbor limits",
                                        "reservation", "synapse builders", "prune", "release"};
    return names[u32(phase)];
}

void PrintPhases() {
    std::string line = "  phases (ms):";
    // A phase lasts until the next one begins, so the last entry only closes the one before it and
    // is not printed. Entries at 0, 12 and 40 ms print 12 and 28.
    for (size_t i = 0; i + 1 < phaseClock.entered.size(); ++i) {
        char part[64];
        snprintf(part, sizeof part, " %s %.0f,", PhaseName(phaseClock.entered[i].first),
                 phaseClock.entered[i + 1].second - phaseClock.entered[i].second);
        line += part;
    }
    printf("%s\n", line.c_str());
}

/// Steps the built network `steps` times on `threads` threads; prints its speed and rates.
void Step(SSimulationBlock* block, SThreadLayout* layout, u64 steps, u32 threads) {
    // Laid out afresh because stepping may use another thread count than the build did.
    Layout(block, layout, block->NumNeurons, threads);
    block->InjectCurrent = block->InjectCurrentTha = 60.0f;
    block->corticalMpspInsertion = block->thalamicMpspInsertion = 1;
    std::vector<u32> before(block->NumNeurons);
    // The counts before the run are kept so that the rates below cover only the spikes of these
    // steps.
    for (u32 n = 0; n < block->NumNeurons; ++n) before[n] = NeuronRecordFromIndex(block, n)->spikeCount;
    auto mgr = std::make_unique<CComputeMgr>();
    SRunSettings settings = RunSettingsOf(block);
    // main set the step counter to 0 before the build, so the stop step equals the number of
    // steps. The cast loses nothing, as Parse allows at most 1,000,000.
    settings.stopAtStep = u32(steps);
    mgr->AttachSimulationData(block, settings);
    // Read before the run starts, so that a stop is noticed even if it comes before the wait below
    // begins.
    const u32 stopped = stops.load();
    SetStopAtStepExitHook([](int) { stops.fetch_add(1); });
    mgr->DiscoverComputeNodes();
    // Attaching the data and discovering the nodes lie outside the measured time. The wait polls
    // every 5 ms, so a very short run reads somewhat slow.
    const auto t0 = std::chrono::steady_clock::now();
    mgr->RunSimulation();
    while (stops.load() == stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const f64 seconds = std::chrono::duration<f64>(std::chrono::steady_clock::now() - t0).count();
    // The manager is destroyed first, so the hook stays in place for its whole life.
    mgr.reset();
    SetStopAtStepExitHook(nullptr);

    std::map<u8, std::pair<u64, u64>> families;  // category: cells, spikes
    u64 spikes = 0;
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        const SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
        auto& f = families[NeuronTypeTables.typeCategory[r.typeIndex]];
        ++f.first;
        f.second += r.spikeCount - before[n];
        spikes += r.spikeCount - before[n];
    }
    // Simulated seconds, with the step length in milliseconds: 1000 steps of 0.5 make 0.5 s. In
    // that time 250 spikes of 100 cells are 5 Hz.
    const f64 simulated = f64(steps) * block->stepLength * 1e-3;
    printf("stepped %llu steps on %u threads in %.2f s (%.1f steps/s); mean rate %.2f Hz\n", (unsigned long long)steps,
           threads, seconds, f64(steps) / seconds, f64(spikes) / f64(block->NumNeurons) / simulated);
    // A family gets its entry with its first cell, so the division by the cell count never meets
    // zero. The map prints the categories in ascending order.
    for (const auto& [category, f] : families)
        printf("  category %3u: %9llu cells, %7.2f Hz\n", category, (unsigned long long)f.first,
               f64(f.second) / f64(f.first) / simulated);
}

}  // namespace

int main(int argc, char** argv) {
    const SOptions options = Parse(argc, argv);
    InitializeEngineProcess();
    // The source is given this variable's address, so it is unset before main returns; the log
    // sink's pointer to the tap is handled likewise.
    u32 start = 1;
    SetInitialStateSource(CountingInitialStateSource, &start);
    SLogTap tap;
    SetLogConsoleSink(&SLogTap::Sink, &tap);

    const auto setUp = std::chrono::steady_clock::now();
    CCircuitWorld world(options.level);
    if (!world.ok) {
        fprintf(stderr, "the synthetic brain or the test library did not load\n");
        return 1;
    }
    printf("synthetic brain level %d: %u triangles (%u cortical), set up in %.0f ms\n", options.level,
           theBrainModel.totalTriangleCount, theBrainModel.triangleCount[2],
           std::chrono::duration<f64, std::milli>(std::chrono::steady_clock::now() - setUp).count());
    if (options.synapseScale < 1.0f) {
        for (SNeuron* type : world.project.neuronTypes) {
            // The slot total must match the segments, so it is summed again from the scaled
            // counts.
            type->synapseSlots = 0;
            for (NeuronSegment& segment : type->segments) {
                // Rounding up keeps at least one synapse wherever a segment had any: at a scale of
                // 0.1, 25 become 3 and 4 become 1, while 0 stays 0.
                segment.synapseCount = u16(std::ceil(f32(segment.synapseCount) * options.synapseScale));
                type->synapseSlots += segment.synapseCount;
            }
        }
    }

    SSimulationBlock* block = world.block.get();
    InitializeStateLock(block);
    hostedMode.store(true);
    std::vector<std::string> summary;
    for (u32 n : options.neurons) {
        for (u32 t : options.threads) {
            // One block serves every run, so each starts from the defaults, then the project's
            // values, then the fields set below. The defaults must come first or they would
            // overwrite the rest.
            SetBlockDefaults(block, false);
            world.project.ApplyToSimulation();
            block->visualizationEnabled = 0;
            block->stopFlag = 0;
            block->stepCounter = 0;
            auto* layout = new SThreadLayout{};
            Layout(block, layout, n, t);
            // Without this, a build that logs no construction time would show the previous
            // build's.
            tap.generatedMs = -1;
            const auto t0 = std::chrono::steady_clock::now();
            phaseClock.start = t0;
            phaseClock.entered.clear();
            // The observer goes into a copy, which leaves the world's own phases as they are.
            SCircuitPhases timed = world.phases;
            timed.observer = [](SSimulationBlock*, CircuitPhase phase) {
                phaseClock.entered.emplace_back(
                    phase, std::chrono::duration<f64, std::milli>(std::chrono::steady_clock::now() - phaseClock.start).count());
            };
            BuildNetworkWith(block, RunSettingsOf(block), timed);
            PrintPhases();
            const f64 ms = std::chrono::duration<f64, std::milli>(std::chrono::steady_clock::now() - t0).count();
            char line[256];
            snprintf(line, sizeof line,
                     "%9u neurons, %3u build threads: generated in %d ms, whole build %.0f ms, %llu synapses, peak RSS %.0f MiB",
                     n, t, tap.generatedMs, ms, (unsigned long long)block->networkTotalB, PeakResidentMiB());
            printf("%s\n", line);
            // The lines are kept and printed together at the end, since the log output separates
            // them during the runs.
            summary.push_back(line);
            if (options.steps) {
                Step(block, layout, options.steps, options.stepThreads);
                printf("peak RSS %.0f MiB\n", PeakResidentMiB());
            }
            fflush(stdout);
            // The higher threshold keeps ordinary messages of the teardown out of the output; the
            // normal one returns before the next build, whose time is read from the log.
            logThreshold = LogWarning;
            StopSimulation(block);
            logThreshold = LogNormal;
        }
    }
    SetLogConsoleSink(nullptr, nullptr);
    printf("\n");
    for (const std::string& line : summary) printf("%s\n", line.c_str());
    SetInitialStateSource(nullptr, nullptr);
    return 0;
}
