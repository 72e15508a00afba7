#pragma once
// The settings of one run: how many workers build and step it, how it starts, when it stops, its
// warm-up and benchmark, and the parts the network build makes or leaves out. Simulation control
// gathers them once when a simulation starts (the front end's switches, the system configuration
// and the project that the block holds by then), checks them there once, and hands the record by
// const reference to the thread layout, the network build and the compute manager, which read
// these settings from it and from nowhere else.
//
// The block keeps its fields of the same name (workerCount, for the parts of the engine that copy
// the block, such as the compute threads and the configuration sheet); the start writes them from
// the record, in one place.
#include "varnel/VarnelTypes.h"

#include <string>
#include <vector>

/// The benchmark report's file when no other is named.
inline constexpr const char* kDefaultBenchmarkReportPath = "./Harrowmark.txt";
/// Frames of the warm-up when no other count is given.
inline constexpr u32 kDefaultWarmupSamples = 100;

struct SRunSettings {
    // Workers.
    u32 workerCount = 0;  ///< workers of the build and the CPU node; 0 until the start fills it

    // The start.
    bool startPaused = false;  ///< "paused": the simulation stays paused until an explicit resume
    bool benchmark = false;    ///< "bench" (or what implies it): the run is a benchmark

    // Steps.
    u32 stopAtStep = 0;                         ///< "stopbyframe": the run stops, and the process ends, at this step (0 never)
    bool warmupNoise = true;                    ///< spontaneous release during the first steps ("nowarmup" clears it)
    u32 warmupSamples = kDefaultWarmupSamples;  ///< frames of the warm-up before the benchmark counts
    u32 benchmarkSamples = 0;                   ///< frames the benchmark counts
    bool writeBenchmarkReport = false;          ///< "benchwrite": the benchmark writes its report
    std::string benchmarkReportPath = kDefaultBenchmarkReportPath;  ///< where the report goes

    // The network build.
    bool endBuildAfterRegistry = false;    ///< "earlyexit": no stimulator, terminals or delays
    bool endBuildAfterStatistics = false;  ///< "earlyexit2": no injected-current tables, statistics or type check
    bool retinaLockStep = false;           ///< "syncretina": the retina runs in lock-step with the steps
    bool retinaViewer = true;              ///< the retina shows its viewer ("noretinagl" or "noopengl" clear it)
    bool retinaTweakBar = true;            ///< the viewer has its tweak bar ("noretinatwbar" or "noopengl" clear it)
};

/// One setting a record cannot run with: the setting's name as the record spells it, and why.
struct SRunSettingProblem {
    const char* setting;
    std::string cause;
};

/// Every setting of the record that no run can use, in the record's order; empty when the record
/// can be run. What can be put right is put right before this (the start limits the worker
/// count to the machine's and says so); what is left is a value the record cannot hold for a run:
/// no workers or more than the block's worker tables hold, a benchmark report without a file
/// name, a warm-up and benchmark longer together than a 32-bit frame count.
std::vector<SRunSettingProblem> RunSettingProblems(const SRunSettings& settings);

/// The problems as one line each, "<setting>: <cause>", for the start's fatal message.
std::string DescribeRunSettingProblems(const std::vector<SRunSettingProblem>& problems);
