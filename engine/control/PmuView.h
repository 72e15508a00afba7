#pragma once
// The benchmark mode: two time-series graphs (simulation speed and memory bandwidth) sampled
// every 200 ms once the warm-up is over, and the end of a benchmark run: after a set number of
// steps the result is written once, as a text report or as one CSV line, and the run can then
// stop the simulation and end the process. The window draws the graphs as an overlay; without a
// window the figures go to standard error every 2.4 s.
#include "compute/HardwareCounters.h"
#include "compute/SamplingThread.h"
#include "runtime/GenericGraph.h"

#include "varnel/VarnelTypes.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct SSimulationBlock;

/// The front end's benchmark switches that only the view reads. The warm-up, the benchmark's
/// frames and its report file are the run's settings (SRunSettings: warmupSamples,
/// benchmarkSamples, benchmarkReportPath), which the view reads from the run's record.
struct SBenchmarkSettings {
    u8 bench = 0;                    ///< "bench"
    std::atomic<u8> benchwrite{0};   ///< "benchwrite": switched off once the result is written
    u8 benchcsv = 0;                 ///< "benchcsv"
    u32 benchpreset = 0;             ///< "benchpreset"
    u8 benchexit = 0;                ///< "benchexit"
    u8 noopengl = 0;                 ///< "noopengl"
};
extern SBenchmarkSettings benchmarkSettings;

/// Stops the simulation at the end of a benchmark run with "benchexit": through the block's
/// controller when it has one, else StopSimulation (the production services' stopAfterBenchmark;
/// the standalone front end gives its own, so that it never runs beside a stop of Ctrl+C).
void StopAfterBenchmark(SSimulationBlock* block);
/// Ends the process after a benchmark run with "benchexit" (the production services'
/// exitAfterBenchmark).
void ExitAfterBenchmark(int status);

/// Opens the benchmark result `path`: a path from the root as it stands, any other one in the
/// home directory (the current folder without one). Null (errno set) when it cannot be opened.
FILE* OpenBenchmarkResult(const char* path, const char* mode);
/// The file OpenBenchmarkResult opens for `path`, as the user finds it: a path from the root as
/// it stands, another one below the home directory (a leading "./" dropped), or `path` itself
/// without a home directory.
std::string BenchmarkResultPath(const char* path);
/// Whether the result can be written to `path` (checked before a run, leaving no file behind);
/// `why` says why not.
bool BenchmarkResultWritable(const char* path, std::string* why);

/// The engine version the reports name.
inline constexpr const char* kEngineVersion = "v1.32";

/// The name of a benchmark preset in the report's type line.
const char* BenchmarkPresetName(u32 preset);

/// One graph of the view with its series descriptors.
struct SGraphEntry {
    std::vector<SGraphSeriesDesc> descs;  ///< one per series
    std::unique_ptr<CGenericGraph> graph;
};

class CPmuView {
public:
    /// Builds the speed and bandwidth graphs (three bandwidth series when the block's hardware
    /// counters measure the memory controllers) and starts sampling (unless `sampling` is false).
    /// The end of a benchmark run is the one the block's services name when the view is made.
    explicit CPmuView(SSimulationBlock* block, bool sampling = true);
    virtual ~CPmuView();
    CPmuView(const CPmuView&) = delete;
    CPmuView& operator=(const CPmuView&) = delete;

    /// Writes the text report to `path` (relative to the home directory when one is set), or
    /// without a path the figures alone to standard error.
    void WriteBenchmarkReport(const char* path);
    /// Appends the CSV line to `path`; false when the file cannot be written.
    bool AppendBenchmarkCsv(const char* path);

    /// One sampling pass (the thread's; tests call it with sampling off).
    void Pass();

    /// Frames of the measured run's warm-up (its run settings'), before which nothing is sampled.
    u32 WarmupSamples() const;

    SSimulationBlock* block;       ///< not owned
    SPmuMetrics metrics{};         ///< the last copy of the hardware counters' record
    std::vector<SGraphEntry> graphs;
    u32 speedGraph = 0;            ///< entry of the speed graph
    u32 bandwidthGraph = 1;        ///< entry of the bandwidth graph
    bool hardwareBandwidth = false;///< the bandwidth graph has read and write series

private:
    void EndOfBenchmark();
    void (*const stopAfterBenchmark)(SSimulationBlock* block);  ///< the block's services' at the view's making
    void (*const exitAfterBenchmark)(int status);               ///< likewise
    u64 passes = 0;
    f32 lastSpeed = -1.0f;
    CSamplingThread sampler;
};

/// The process's benchmark view (at most one), made by the window or the headless front end.
extern std::atomic<CPmuView*> pmuView;
