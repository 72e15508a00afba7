/*
 * Samples a simulation's speed and memory bandwidth into two graphs and turns their statistics
 * into a benchmark result. The sampling thread calls Pass, which reads the block's run settings,
 * step counter and performance counters, adds samples after the warm-up and then tests whether the
 * run has reached its last step. If so, EndOfBenchmark writes the text or CSV result once and,
 * with benchexit, stops the simulation before it ends the process. The path helpers resolve a
 * result path by the same rule for opening, for checking before a run and for log messages.
 */
#include "control/PmuView.h"

#include "SimulationBlock.h"
#include "compute/ComputeInterfaces.h"
#include "compute/ComputeMgr.h"
#include "compute/PerfCounter.h"
#include "control/EngineContext.h"
#include "control/SimulationController.h"
#include "control/simulationControl.h"
#include "runtime/HomeFile.h"
#include "varnel/VarnelLog.h"

#include "platform/Clock.h"
#include "platform/ErrorText.h"
#include "platform/Thread.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

SBenchmarkSettings benchmarkSettings;
std::atomic<CPmuView*> pmuView{nullptr};

namespace {

// The periodic report counts passes, so its period follows this interval: 12 passes of 200 ms make
// 2.4 s.
constexpr u32 kPmuViewIntervalMs = 200;
constexpr u32 kGraphCapacity = 1024;

// `series` must be at most 3, the number of colour rows. The descriptors stay in the entry after
// the graph is made, because Pass puts each new value into them and hands the same array to
// AddSample.
void MakeEntry(SGraphEntry* entry, u32 series) {
    static const f32 colours[3][4] = {{1, 1, 1, 1}, {1, 1, 0, 1}, {0, 1, 1, 1}};
    entry->descs.assign(series, SGraphSeriesDesc{});
    for (u32 k = 0; k < series; ++k) {
        std::copy(colours[k], colours[k] + 4, entry->descs[k].colour);
        entry->descs[k].capacity = kGraphCapacity;
        entry->descs[k].valueType = 0;
    }
    entry->graph = std::make_unique<CGenericGraph>();
    entry->graph->CreateSeries(series, entry->descs.data());
}

u64 StepCount(const SSimulationBlock* block) { return StepCounterOf(block); }

// A paused simulation does not count as running, so a pause adds no samples and leaves the
// averages alone.
bool Running(SSimulationBlock* block) {
    return std::atomic_ref<u32>(block->simulationState).load(std::memory_order_acquire) == SimulationRunning;
}

}  // namespace

FILE* OpenBenchmarkResult(const char* path, const char* mode) {
    // No system call has failed here, so errno is set by hand to give the caller a reason along
    // with the null.
    if (!path || !*path) {
        errno = ENOENT;
        return nullptr;
    }
    // A path from the root names the file the user means; another one lies in the home directory.
    if (path[0] == '/') return fopen(path, mode);
    SHomeDirectory home;
    CurrentHomeDirectory(&home);
    return OpenHomeFile(&home, path, mode);
}

// Builds a name for messages and opens nothing. With the home directory "/data", "./run.txt" loses
// its "./", the folder gains its missing slash, and the result is "/data/run.txt".
std::string BenchmarkResultPath(const char* path) {
    if (!path) return "";
    if (path[0] == '/') return path;
    SHomeDirectory home;
    CurrentHomeDirectory(&home);
    if (!home.enabled) return path;
    const char* name = path;
    while (name[0] == '.' && name[1] == '/') name += 2;
    std::string folder = home.path;
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + name;
}

bool BenchmarkResultWritable(const char* path, std::string* why) {
    std::error_code error;
    SHomeDirectory home;
    CurrentHomeDirectory(&home);
    char joined[kMaxHomeJoinedPath + 1] = "";
    const bool absolute = path && path[0] == '/';
    // snprintf returns the length the whole path needs, so a result of sizeof joined or more means
    // it was cut short. A cut path is refused, since the existence test and the removal below
    // would act on a different file.
    if (!path || !*path || (absolute ? snprintf(joined, sizeof joined, "%s", path) >= int(sizeof joined)
                                     : !JoinHomePath(&home, path, joined, sizeof joined))) {
        if (why) *why = "no usable file name";
        return false;
    }
    // Asked before the probe, because opening with "ab" creates a missing file. Only a file that
    // was not there before is removed again, so earlier results survive the check.
    const bool existed = std::filesystem::exists(joined, error);
    FILE* probe = OpenBenchmarkResult(path, "ab");  // appends nothing: the file stays as it is
    if (!probe) {
        if (why) *why = platform::ErrorText(errno);
        return false;
    }
    fclose(probe);
    if (!existed) std::filesystem::remove(joined, error);
    return true;
}

void StopAfterBenchmark(SSimulationBlock* block) {
    if (CSimulationController* controller = FindOwner(block, &SEngineContext::controller))
        controller->Stop(true);
    else
        StopSimulation(block);
}

void ExitAfterBenchmark(int status) { std::exit(status); }

namespace {

/// The services of a block, the production ones for a block without a context.
const SSimulationServices& ServicesOf(const SSimulationBlock* block) {
    const SEngineContext* context = FindEngineContext(block);
    return context ? context->services : ProductionSimulationServices();
}

}  // namespace

// Any preset outside 1 to 4 gives "CUSTOM", but the report leaves out the type line for preset 0,
// so there the name appears only for values above 4.
const char* BenchmarkPresetName(u32 preset) {
    switch (preset) {
        case 1: return "Small (Desktop)";
        case 2: return "Small (Desktop) - Maximum Memory Bandwidth";
        case 3: return "Large (Server)";
        case 4: return "Large (Server) - Maximum Memory Bandwidth";
        default: return "CUSTOM";
    }
}

CPmuView::CPmuView(SSimulationBlock* measured, bool sampling)
    : block(measured),
      stopAfterBenchmark(ServicesOf(measured).stopAfterBenchmark),
      exitAfterBenchmark(ServicesOf(measured).exitAfterBenchmark) {
    graphs.resize(2);
    MakeEntry(&graphs[0], 1);
    speedGraph = 0;
    const CIntelPmu* pmu = FindOwner(block, &SEngineContext::intelPmu);
    // Decided once, since it fixes the number of bandwidth series. Pass uses the same flag to
    // choose between three measured values and one estimate, so it must keep matching the graph.
    hardwareBandwidth = pmu && pmu->Initialised() && pmu->MemoryMetricsAvailable();
    MakeEntry(&graphs[1], hardwareBandwidth ? 3 : 1);
    // The speed curve is yellow; the total bandwidth white, its read and write parts yellow and cyan.
    const f32 yellow[4] = {1, 1, 0, 1};
    std::copy(yellow, yellow + 4, graphs[0].descs[0].colour);
    // Started last, because the thread's Pass uses the graphs and hardwareBandwidth set up above.
    if (sampling) sampler.Start("BenchmarkView", kPmuViewIntervalMs, [this] { Pass(); });
}

// Sampling stops before any member is destroyed, because Pass works on them through `this`.
CPmuView::~CPmuView() { sampler.Stop(); }

// Run settings, step and state are read once, so every test in a pass judges the same moment.
// Sampling needs a running simulation; the tests for the end and for the periodic report do not.
void CPmuView::Pass() {
    const SBenchmarkSettings& s = benchmarkSettings;
    const SRunSettings run = RunSettingsInHand(block);
    const u64 step = StepCount(block);
    const bool running = Running(block);
    bool snapshotTaken = false;
    SPerfCounterStats snapshot{};
    CPerfCounter* counter = FindOwner(block, &SEngineContext::perfCounter);
    if (counter && running && step > run.warmupSamples) {
        snapshot = counter->Snapshot();
        snapshotTaken = true;
        // A snapshot without a speed keeps the previous one, which is then added to the graph
        // again. The initial -1 means nothing has been measured yet and keeps the graph empty.
        if (snapshot.Speed > 0.0f) lastSpeed = snapshot.Speed;
    }
    if (step > run.warmupSamples && !graphs.empty() && running) {
        if (lastSpeed > -1.0f) {
            graphs[speedGraph].descs[0].value.f = lastSpeed;
            graphs[speedGraph].graph->AddSample(graphs[speedGraph].descs.data());
        }
        SGraphEntry& bw = graphs[bandwidthGraph];
        if (CIntelPmu* pmu = FindOwner(block, &SEngineContext::intelPmu); pmu && pmu->Initialised()) {
            // Copied even when the bandwidth is only estimated, because the text report takes the
            // frequency, socket and core figures from this record.
            metrics = pmu->LastMetrics();
            if (hardwareBandwidth) {
                // Series 0 is the total, 1 the read part and 2 the write part; the report's lines
                // rely on this order.
                bw.descs[0].value.f = f32(metrics.ImcReadBandwidth + metrics.ImcWriteBandwidth);
                bw.descs[1].value.f = f32(metrics.ImcReadBandwidth);
                bw.descs[2].value.f = f32(metrics.ImcWriteBandwidth);
                bw.graph->AddSample(bw.descs.data());
            }
        }
        // Estimates of 0.1 or less are dropped, so they do not pull down the average and minimum.
        if (!hardwareBandwidth && snapshotTaken && snapshot.EstimatedBandwidth > 0.1f) {
            bw.descs[0].value.f = snapshot.EstimatedBandwidth;
            bw.graph->AddSample(bw.descs.data());
        }
    }
    // The warm-up is added to the benchmark's length: with 100 warm-up and 1000 benchmark steps,
    // the first pass that sees step 1100 or later ends it. The cast makes the sum 64 bits wide, so
    // it cannot wrap at 32.
    if (benchmarkSettings.benchwrite.load() && step >= u64(run.benchmarkSamples) + run.warmupSamples) EndOfBenchmark();
    if (s.noopengl && passes % 12 == 0 && step > run.warmupSamples) WriteBenchmarkReport(nullptr);
    ++passes;
}

u32 CPmuView::WarmupSamples() const { return RunSettingsInHand(block).warmupSamples; }

void CPmuView::EndOfBenchmark() {
    // The exchange tests and clears the flag in one step, so a later pass, which still finds the
    // step count past the end, writes no second result.
    if (!benchmarkSettings.benchwrite.exchange(0)) return;  // once
    const std::string path = RunSettingsInHand(block).benchmarkReportPath;
    if (benchmarkSettings.benchcsv)
        AppendBenchmarkCsv(path.c_str());
    else
        WriteBenchmarkReport(path.c_str());
    if (!benchmarkSettings.benchexit) return;
    // The result is already written and closed here. The simulation stops before its counters are
    // shut down, and the exit comes last because the production one, std::exit, does not return.
    if (stopAfterBenchmark) stopAfterBenchmark(block);
    if (CIntelPmu* pmu = FindOwner(block, &SEngineContext::intelPmu); pmu && pmu->Initialised()) pmu->Shutdown();
    if (exitAfterBenchmark) exitAfterBenchmark(-1);
}

void CPmuView::WriteBenchmarkReport(const char* path) {
    FILE* out = stderr;
    if (path) {
        out = OpenBenchmarkResult(path, "wb");
        if (!out) {
            // benchwrite is already cleared at the end of a run, so a failed open is not tried
            // again; with benchexit the run still ends.
            LogMessage(LogWarning, 0, "Unable to write benchmark results to a log file %s.", BenchmarkResultPath(path).c_str());
            return;
        }
        const platform::UtcTime t = platform::UtcNow();
        fprintf(out, "Harrowmark %s (64-bit) Benchmark Results\r\n", kEngineVersion);
        fprintf(out, "Benchmark with: %u neurons and %llu synapses\r\n", block->NumNeurons,
                static_cast<unsigned long long>(block->networkTotalB));
        if (benchmarkSettings.benchpreset != 0)
            fprintf(out, "Benchmark type: %s\r\n", BenchmarkPresetName(benchmarkSettings.benchpreset));
        fprintf(out, "Log written @: %04d-%02d-%02d %02d:%02d:%02d UTC, Simulation time step: %llu\r\n\r\n", t.year,
                t.month, t.day, t.hour, t.minute, t.second, static_cast<unsigned long long>(StepCount(block)));
    }
    if (const CIntelPmu* pmu = FindOwner(block, &SEngineContext::intelPmu); pmu && pmu->Initialised()) {
        fprintf(out, "Intel CPU microarchitecture: %s\r\n", pmu->Machine().name.c_str());
        fprintf(out, "Nominal frequency (non-turbo): %.0f MHz, CPU sockets: %u,  CPU cores: %u",
                f64(metrics.NominalFrequency) / 1000000.0, metrics.Sockets, metrics.PhysicalCores);
    }
    // A graph without samples has count 0, and its line is left out rather than printed with
    // meaningless figures.
    const SGraphSeries speed = graphs[speedGraph].graph->Statistics(0);
    if (speed.count) {
        fputs("\r\n\r\n", out);
        fprintf(out, "Achieved performance:  %.3fx real-time avg. (min: %.3fx, max: %.3fx)\r\n", f64(f32(speed.Average())),
                f64(speed.min), f64(speed.max));
    }
    CGenericGraph& bw = *graphs[bandwidthGraph].graph;
    if (bw.SeriesCount() == 3) {
        const char* lines[3] = {
            "Total memory bandwidth achieved: %.2f GiB/s avg. (min: %.2f GiB/s, max: %.2f GiB/s)\r\n",
            "Read memory bandwidth achieved: %.2f GiB/s avg. (min: %.2f GiB/s, max: %.2f GiB/s)\r\n",
            "Write memory bandwidth achieved: %.2f GiB/s avg. (min: %.2f GiB/s, max: %.2f GiB/s)\r\n"};
        for (u32 k = 0; k < 3; ++k) {
            const SGraphSeries s = bw.Statistics(k);
            if (s.count) fprintf(out, lines[k], s.Average(), f64(s.min), f64(s.max));
        }
    } else if (const SGraphSeries s = bw.Statistics(0); s.count) {
        // A graph with one series is fed from the performance counter's estimate alone, hence the
        // mark in the text.
        fprintf(out, "Total memory bandwidth achieved [ESTIMATED!]: %.2f GiB/s avg. (min: %.2f GiB/s, max: %.2f GiB/s)\r\n",
                s.Average(), f64(s.min), f64(s.max));
    }
    if (path) {
        fclose(out);
        LogMessage(LogNormal, 0, "Benchmark results written to %s", BenchmarkResultPath(path).c_str());
    } else {
        // Standard error belongs to the process, so it is flushed and not closed.
        fflush(out);
    }
}

bool CPmuView::AppendBenchmarkCsv(const char* path) {
    // Starts zeroed, so without a compute node the row still has all its columns, with an empty
    // name and zeros.
    SComputeNodeInfo info{};
    if (CComputeMgr* mgr = FindOwner(block, &SEngineContext::computeManager)) {
        void* node = nullptr;
        if (mgr->QueryNode(&node, 0) == StatusOk && node) {
            static_cast<IComputeNode*>(node)->GetNodeInfo(&info);
            static_cast<IComputeNode*>(node)->Release();
        }
    }
    FILE* out = path ? OpenBenchmarkResult(path, "ab") : stderr;
    if (!out) return false;
    const SGraphSeries speed = graphs[speedGraph].graph->Statistics(0);
    // The name is printed with %s, so a terminator is forced in case it fills the whole array.
    info.deviceName[sizeof info.deviceName - 1] = 0;
    // No heading row is written, so the eleven columns are known by position alone, and rows
    // appended to one file stay comparable only while this order holds.
    fprintf(out, "%s, %u, %u, %u, %u, %.2f, %llu, %u, %u, %llu, %.3f\n", info.deviceName, info.processingCores,
            info.coreClockKHz, info.memoryBusWidth, info.memoryClockKHz, f64(info.memoryBandwidth) / 1000000.0,
            static_cast<unsigned long long>(StepCount(block)), block->NumNeurons, block->networkTotalC,
            static_cast<unsigned long long>(block->networkTotalB), speed.Average());
    if (path) fclose(out);
    return true;
}
