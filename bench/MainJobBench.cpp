// The main job's network, built once and stepped at several thread counts: where its steps go.
//
//   main_job_bench [--home DIR] [--project FILE] [--threads 1,2,4,8,16] [--steps N] [--warmup N]
//                  [--settle N] [--fixed] [--bound]
//
// It measures what the launcher runs: the engine build the launcher loads on this processor
// (BenchLevel.h), the network scripts/run.sh runs (the default project on the synthetic brain,
// built by the front end's own start with its switches -noopengl -demo, the project's folder as
// the current directory, the machine's default worker count), and for each thread count the
// layout the launcher's start makes for that many <WorkerThreads>, with the compute manager's
// own observers. The home folder (the synthetic brain and its tract caches) is made as
// scripts/run.sh makes it when it is missing. The network is stepped --warmup steps on the
// largest thread count (not measured: the release warm-up and the first rates), then on each
// thread count in turn with a compute manager of its own, carrying on from where the last left
// off: --settle steps while its threads start and the pool settles how many of them step, then
// --steps timed steps. For every thread count it prints the steps per second and the real-time
// factor, what an average step did (compartments, spikes, events), and where the step's time
// went: per compute thread part (mean and slowest thread), the serial end's parts and
// observers, and the monitor thread's observers. A RESULT line per thread count repeats the
// figures for scripts.
//
// --fixed gives the front end its -fixrand switch (every generator from one fixed sequence, so that
// the build and the spikes repeat) and prints a digest of every neuron's spike count after each
// run: the same build and list of thread counts give the same digests. Each run's generators take
// the next values of the one sequence after the runs before it (the workers of each take some),
// so where a run draws in its steps (the thalamic noise current, spontaneous release), a thread
// count's digest depends on the counts before it in the list. --bound measures what this machine
// gives the step's parts on each thread count (the update's stream, random cache-line updates, a
// barrier crossing alone) and prints the bound they make, part by part, and the share of it the
// step reaches.
#include "BarrierCrossings.h"
#include "BenchOptions.h"
#include "BenchLevel.h"
#include <BrenmoorVersion.h>
#include "NeuroProject/NeuroProject.h"
#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "compute/ComputeMgr.h"
#include "compute/ComputeThreadPool.h"
#include "compute/CpuComputeNode.h"
#include "compute/CpuComputeThread.h"
#include "compute/PerfCounter.h"
#include "compute/StepProfile.h"
#include "console/CommandLine.h"
#include "console/FrontEndSwitches.h"
#include "console/StandaloneFrontEnd.h"
#include "control/EngineContext.h"
#include "control/simulationControl.h"
#include "runtime/ProcessSetup.h"
#include "runtime/Topology.h"

#include "varnel/ThreadBarrier.h"
#include "varnel/VarnelLog.h"

#include "platform/Clock.h"
#include "platform/SysInfo.h"
#include "platform/Thread.h"
#include "platform/VirtualMemory.h"
#include "testsupport/compute/RunSettingsOf.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct SOptions {
    std::string home = BRENMOOR_BINARY_DIR "/home";
    std::string project = BRENMOOR_SOURCE_DIR "/projects/default/Project.xml";
    std::vector<u32> threads = {1, 2, 4, 8, 16};
    u64 steps = 2000;
    u64 warmup = 300;
    u64 settle = 200;
    std::vector<u32> busy;  ///< busy-desktop runs: processors taken by other programs
    u32 rounds = 5;
    bool fixed = false;
    bool bound = false;
    bool rates = false;
    bool followFree = true;  ///< the pool's count of stepping threads follows the free processors
};

/// --follow-free off: every thread of a run steps, whatever the machine's load (to compare counts).
bool followFreeProcessors = true;

[[noreturn]] void Usage(const char* problem) {
    FILE* out = problem ? stderr : stdout;
    if (problem) fprintf(stderr, "main_job_bench: %s\n", problem);
    fputs("usage: main_job_bench [--home DIR] [--project FILE] [--threads t1,t2,...] [--steps N] [--warmup N]\n"
          "                      [--settle N] [--fixed] [--bound] [--rates] [--busy n1,n2,... [--rounds N]]\n"
          "Builds the main job's network (the default project on the synthetic brain) once and steps it on\n"
          "each thread count: steps per second, real-time factor, what a step did and where its time went.\n"
          "  --home DIR       the home folder with the synthetic brain and its tract caches, made when\n"
          "                   missing (default: the build's home folder, as scripts/run.sh makes it)\n"
          "  --project FILE   the project (default: projects/default/Project.xml)\n"
          "  --threads LIST   compute thread counts (default 1,2,4,8,16)\n"
          "  --steps N        measured steps per thread count (default 2000)\n"
          "  --warmup N       steps before the first measured run, on the largest count (default 300)\n"
          "  --settle N       steps of each thread count before its timed ones: its threads start and the\n"
          "                   pool settles how many of them step (default 200)\n"
          "  --fixed          the front end's -fixrand: the network and its spikes repeat; spike digests\n"
          "  --bound          measure what the machine gives each part of the step on each thread count\n"
          "                   (stream, random lines, a barrier crossing alone) and print the bound they make\n"
          "  --rates          the mean firing rate of every neuron type over each thread count's steps\n"
          "  --busy LIST      a busy desktop: on the largest thread count, runs with that many other programs\n"
          "                   busy beside the job (one busy loop each), each after a quiet run, --rounds times\n"
          "                   over; prints the speed kept against the quiet runs beside it\n"
          "  --rounds N       rounds of the busy-desktop runs (default 5)\n"
          "  --follow-free on|off  whether the pool lets fewer threads step when processors are taken\n"
          "                   (default on; off: every thread of the count steps)\n",
          out);
    exit(problem ? 2 : 0);
}

u64 Whole(const char* text, u64 max, const char* name) {
    u64 v = 0;
    if (!ReadCount(text, 0, max, &v)) Usage((std::string(name) + " needs a whole number up to " + std::to_string(max)).c_str());
    return v;
}

SOptions Parse(int argc, char** argv) {
    SOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") Usage(nullptr);
        if (a == "--version") {
            // Each level's program by its own name.
            const char* name = strrchr(argv[0], '/');
            printf("%s (Brenmoor) %s\n", name ? name + 1 : argv[0], BRENMOOR_VERSION);
            exit(0);
        }
        if (a == "--fixed") {
            o.fixed = true;
            continue;
        }
        if (a == "--bound") {
            o.bound = true;
            continue;
        }
        if (a == "--rates") {
            o.rates = true;
            continue;
        }
        if (i + 1 >= argc) Usage(("missing value of " + a).c_str());
        const char* v = argv[++i];
        if (a == "--home") o.home = v;
        else if (a == "--project") o.project = v;
        else if (a == "--steps") o.steps = std::max<u64>(2, Whole(v, 100000000, "--steps"));
        else if (a == "--warmup") o.warmup = Whole(v, 100000000, "--warmup");
        else if (a == "--settle") o.settle = Whole(v, 100000000, "--settle");
        else if (a == "--rounds") o.rounds = u32(std::max<u64>(1, Whole(v, 1000, "--rounds")));
        else if (a == "--follow-free") {
            if (std::string(v) == "on") o.followFree = true;
            else if (std::string(v) == "off") o.followFree = false;
            else Usage("--follow-free takes on or off");
        }
        else if (a == "--busy") {
            if (!ReadCountList(v, 0, 1024, &o.busy)) Usage("--busy takes counts of busy programs from 0 to 1024");
            if (o.busy.empty()) Usage("--busy needs at least one count");
        }
        else if (a == "--threads") {
            if (!ReadCountList(v, 1, kMaxComputeThreads, &o.threads))
                Usage(("--threads takes counts from 1 to " + std::to_string(kMaxComputeThreads)).c_str());
            if (o.threads.empty()) Usage("--threads needs at least one count");
        } else {
            Usage(("unknown option " + a).c_str());
        }
    }
    return o;
}

bool Exists(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

int RunTool(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    printf("making: %s\n", line.c_str());
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        freopen("/dev/null", "w", stdout);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// The home folder as scripts/run.sh makes it: the synthetic brain, then its tract caches.
bool MakeHome(const std::string& home) {
    mkdir(home.c_str(), 0755);
    if (!Exists(home + "/brain/manifest.json") && RunTool({BRENMOOR_BRAIN_SYNTH, home + "/brain"}) != 0) return false;
    if (!Exists(home + "/DuzoZuvev/v1.tracts") &&
        RunTool({BRENMOOR_TRACT_CACHE, home + "/brain", home + "/DuzoZuvev"}) != 0)
        return false;
    return true;
}

/// The layout the launcher's start makes for `threads` compute workers (<WorkerThreads>): the
/// engine's own BuildThreadLayout.
void Layout(SSimulationBlock* block, SThreadLayout* layout, u32 threads) {
    memset(layout, 0, sizeof *layout);
    BuildThreadLayout(threads, block->NumNeurons, layout);
    block->workerCount = layout->workerCount;
}

/// What one compute thread has summed so far: its phase times, counts and steps.
struct SThreadSums {
    u64 phaseNanos[PhaseCount] = {};
    u64 compartments = 0, somatic = 0, dendritic = 0, events = 0;
    u64 steps = 0;
};

SThreadSums SumsOf(const CpuComputeThread* ct) {
    SThreadSums s;
    for (u32 p = 0; p < PhaseCount; ++p) s.phaseNanos[p] = ct->phaseNanos[p].load();
    s.compartments = ct->counts.compartments.load();
    s.somatic = ct->counts.somaticSpikes.load();
    s.dendritic = ct->counts.dendriticSpikes.load();
    s.events = ct->counts.events.load();
    s.steps = ct->stepsMade.load();
    return s;
}

/// Every compute thread's sums, by thread.
std::vector<SThreadSums> ComputeThreadSums(CComputeMgr* mgr) {
    std::vector<SThreadSums> out;
    const CLocalComputeNode* node = mgr && !mgr->Data()->localNodes.empty() ? mgr->Data()->localNodes.front() : nullptr;
    if (!node || !node->pool) return out;
    for (BasicThread* t : node->pool->threads) out.push_back(SumsOf(static_cast<const CpuComputeThread*>(t)));
    return out;
}

/// Every part of the step, per step in microseconds.
struct SFigures {
    u32 threads = 0;
    u64 steps = 0;
    f64 seconds = 0;
    f64 stepsPerSecond = 0;
    f64 realTime = 0;
    f64 stolen = -1;
    f64 meanUs[PhaseCount] = {}, slowestUs[PhaseCount] = {};
    f64 compartments = 0, somatic = 0, dendritic = 0, events = 0;  ///< per step, all threads
    f64 serialUs[SerialPartCount] = {};
    f64 serialTotalUs[2] = {};
    std::vector<std::pair<std::string, f64>> serialObservers, monitorObservers, releasedObservers;  ///< us per step
    f64 releasedUs = 0;  ///< after the second crossing's release, on the serial end's thread, per step
    f64 monitorUs = 0;
    f64 monitorWakes = 0;  ///< per step
    f64 queuedUs = -1, queuedMostUs = -1;  ///< a compute thread's time ready but off a processor, per step: mean, most
    f64 ranUs = -1;                        ///< a compute thread's time on a processor per step, mean
    f64 steppingMean = 0;                  ///< stepping threads over the pool's windows (they may rest)
    u32 steppingFewest = 0;
    u64 digest = 0;
    std::vector<std::pair<std::string, f64>> typeRates;  ///< per neuron type, Hz over the run's steps
};

const char* ObserverName(const SStepObserver& o) { return o.name ? o.name : "(unnamed)"; }

/// What the kernel's scheduler says of one thread: on a processor, and ready but waiting for one.
struct SSchedulerTimes {
    u64 ranNanos = 0, waitedNanos = 0;
    bool valid = false;
};

/// The scheduler's figures of every compute thread of the manager's first node, by thread.
std::vector<SSchedulerTimes> ComputeThreadSchedulerTimes(CComputeMgr* mgr) {
    std::vector<SSchedulerTimes> out;
    const CLocalComputeNode* node = mgr && !mgr->Data()->localNodes.empty() ? mgr->Data()->localNodes.front() : nullptr;
    if (!node || !node->pool) return out;
    for (BasicThread* t : node->pool->threads) {
        SSchedulerTimes s;
        s.valid = platform::SchedulerTimesOf(int(t->SystemId()), &s.ranNanos, &s.waitedNanos);
        out.push_back(s);
    }
    return out;
}

/// Steps the network `steps` times on `threads` compute threads with a compute manager of its own.
SFigures Run(SSimulationBlock* block, u32 threads, u64 steps, u64 settle) {
    SFigures f;
    f.threads = threads;
    SThreadLayout* built = block->threadLayout;
    auto layout = std::make_unique<SThreadLayout>();
    Layout(block, layout.get(), threads);
    block->threadLayout = layout.get();
    std::atomic_ref<u8>(block->stopFlag).store(0);

    // The threads start and settle (the pool tries how many of them step) before the timed steps.
    const u64 firstOfRun = StepCounterOf(block);
    const u64 first = firstOfRun + settle;
    std::vector<u32> spikesBefore(block->NumNeurons);
    for (u32 n = 0; n < block->NumNeurons; ++n) spikesBefore[n] = NeuronRecordFromIndex(block, n)->spikeCount;
    struct SObserved {
        u64 first, last;
        SSimulationBlock* block;
        CComputeMgr* mgr = nullptr;
        std::atomic<u64> firstEnd{0}, lastEnd{0};
        std::vector<SSchedulerTimes> atFirst, atLast;  ///< each compute thread's, at the two ends
        std::vector<SThreadSums> sumsAtFirst;          ///< each compute thread's, at the first end
    } observed{first, first + steps, block};
    // Read at the serial end, while every compute thread waits at the barrier (a thread adds a
    // step's times once the step's second crossing has released it: the sums read here are those of
    // the steps before this one).
    auto observer = [](const SStepEnd& end, void* context) {
        auto* o = static_cast<SObserved*>(context);
        if (end.step == o->first + 1) {
            o->atFirst = ComputeThreadSchedulerTimes(o->mgr);
            o->sumsAtFirst = ComputeThreadSums(o->mgr);
            o->firstEnd.store(platform::MonotonicNanos(), std::memory_order_relaxed);
        }
        if (end.step >= o->last) {
            o->atLast = ComputeThreadSchedulerTimes(o->mgr);
            o->lastEnd.store(platform::MonotonicNanos(), std::memory_order_release);
            std::atomic_ref<u8>(o->block->stopFlag).store(1, std::memory_order_release);
        }
    };
    auto* mgr = new CComputeMgr();
    observed.mgr = mgr;
    mgr->AttachSimulationData(block, RunSettingsOf(block), ProjectOf(block) ? &ProjectOf(block)->computeEngines : nullptr);
    mgr->AddStepObserver(StepObserverPlace::SerialEnd, {observer, &observed, "bench clock"});
    EngineContextOf(block).computeManager = mgr;
    mgr->DiscoverComputeNodes();
    SetSimulationState(block, SimulationRunning);
    platform::CpuTimes before{}, after{};
    const bool haveTimes = platform::ReadCpuTimes(&before);
    mgr->RunSimulation();
    if (!followFreeProcessors && !mgr->Data()->localNodes.empty() && mgr->Data()->localNodes.front()->pool)
        mgr->Data()->localNodes.front()->pool->SetFollowFreeProcessors(false);
    while (observed.lastEnd.load(std::memory_order_acquire) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (haveTimes && platform::ReadCpuTimes(&after)) f.stolen = platform::StealShare(before, after);

    // The threads' own sums over the timed steps, read before the manager goes.
    const CLocalComputeNode* node =
        mgr->Data()->localNodes.empty() ? nullptr : mgr->Data()->localNodes.front();
    u32 counted = 0;
    u64 timedSteps = 0;
    const std::vector<SThreadSums> sumsAtLast = ComputeThreadSums(mgr);
    for (size_t i = 0; i < sumsAtLast.size() && i < observed.sumsAtFirst.size(); ++i) {
        const SThreadSums &a = observed.sumsAtFirst[i], &b = sumsAtLast[i];
        const u64 made = b.steps - a.steps;
        if (made == 0) continue;
        ++counted;
        timedSteps = std::max(timedSteps, made);
        for (u32 p = 0; p < PhaseCount; ++p) {
            const f64 us = f64(b.phaseNanos[p] - a.phaseNanos[p]) * 1e-3 / f64(made);
            f.meanUs[p] += us;
            f.slowestUs[p] = std::max(f.slowestUs[p], us);
        }
        f.compartments += f64(b.compartments - a.compartments);
        f.somatic += f64(b.somatic - a.somatic);
        f.dendritic += f64(b.dendritic - a.dendritic);
        f.events += f64(b.events - a.events);
    }
    // The counts are the step's, whichever threads made them: a thread that rested a while
    // made fewer steps than the run (its phase times above are per step it made).
    if (timedSteps)
        for (f64* count : {&f.compartments, &f.somatic, &f.dendritic, &f.events}) *count /= f64(timedSteps);
    if (counted)
        for (f64& us : f.meanUs) us /= counted;
    const SSerialEndTimes& st = mgr->serialTimes;
    const f64 crossings = f64(std::max<u64>(1, st.crossings[1].load()));
    for (u32 p = 0; p < SerialPartCount; ++p) f.serialUs[p] = f64(st.nanos[p].load()) * 1e-3 / crossings;
    for (u32 k = 0; k < 2; ++k) f.serialTotalUs[k] = f64(st.totalNanos[k].load()) * 1e-3 / crossings;
    const auto& serialList = mgr->StepObservers(StepObserverPlace::SerialEnd);
    for (size_t i = 0; i < serialList.size() && i < kTimedObservers; ++i)
        f.serialObservers.emplace_back(ObserverName(serialList[i]), f64(st.observers.nanos[i].load()) * 1e-3 / crossings);
    const SMonitorTimes& mt = mgr->monitorTimes;
    const auto& monitorList = mgr->StepObservers(StepObserverPlace::Monitor);
    for (size_t i = 0; i < monitorList.size() && i < kTimedObservers; ++i)
        f.monitorObservers.emplace_back(ObserverName(monitorList[i]), f64(mt.observers.nanos[i].load()) * 1e-3 / crossings);
    f.monitorUs = f64(mt.nanos.load()) * 1e-3 / crossings;
    const SMonitorTimes& rt = mgr->releasedTimes;
    const auto& releasedList = mgr->StepObservers(StepObserverPlace::AfterRelease);
    for (size_t i = 0; i < releasedList.size() && i < kTimedObservers; ++i)
        f.releasedObservers.emplace_back(ObserverName(releasedList[i]), f64(rt.observers.nanos[i].load()) * 1e-3 / crossings);
    f.releasedUs = f64(rt.nanos.load()) * 1e-3 / crossings;
    f.monitorWakes = f64(mt.wakes.load()) / crossings;
    if (node && node->pool) {
        const SActiveThreadControl& c = node->pool->ActiveThreadFigures();
        f.steppingMean = c.windows ? f64(c.activeSum) / f64(c.windows) : f64(c.active);
        f.steppingFewest = c.windows ? c.fewest : c.active;
    }
    if (!observed.atFirst.empty() && observed.atFirst.size() == observed.atLast.size() && steps > 1) {
        f64 queued = 0, most = 0, ran = 0;
        u32 valid = 0;
        for (size_t i = 0; i < observed.atFirst.size(); ++i) {
            const SSchedulerTimes &a = observed.atFirst[i], &b = observed.atLast[i];
            if (!a.valid || !b.valid) continue;
            const f64 q = f64(b.waitedNanos - a.waitedNanos) * 1e-3 / f64(steps - 1);
            queued += q;
            most = std::max(most, q);
            ran += f64(b.ranNanos - a.ranNanos) * 1e-3 / f64(steps - 1);
            ++valid;
        }
        if (valid) {
            f.queuedUs = queued / valid;
            f.queuedMostUs = most;
            f.ranUs = ran / valid;
        }
    }

    mgr->StopSimulation();
    mgr->ReleaseRunResources();
    EngineContextOf(block).computeManager = nullptr;
    delete mgr;
    SetSimulationState(block, SimulationPaused);
    block->threadLayout = built;
    block->workerCount = built->workerCount;
    FreeThreadLayout(layout.get());

    f.steps = StepCounterOf(block) - first;
    const u64 t0 = observed.firstEnd.load(), t1 = observed.lastEnd.load();
    f.seconds = f64(t1 - t0) * 1e-9;
    if (f.seconds > 0) {
        f.stepsPerSecond = f64(f.steps - 1) / f.seconds;
        f.realTime = f.stepsPerSecond * block->stepLength * 1e-3;
    }
    // Every neuron type's mean rate over the run (its settling steps too).
    if (ProjectOf(block)) {
        const auto& types = ProjectOf(block)->neuronTypes;
        std::vector<u64> spikes(types.size()), cells(types.size());
        for (u32 n = 0; n < block->NumNeurons; ++n) {
            const SNeuronRecord* r = NeuronRecordFromIndex(block, n);
            if (r->typeIndex >= types.size()) continue;
            ++cells[r->typeIndex];
            spikes[r->typeIndex] += r->spikeCount - spikesBefore[n];
        }
        const f64 seconds = f64(StepCounterOf(block) - firstOfRun) * block->stepLength * 1e-3;
        for (size_t t = 0; t < types.size(); ++t)
            if (cells[t] && seconds > 0)
                f.typeRates.emplace_back(types[t]->name, f64(spikes[t]) / f64(cells[t]) / seconds);
    }
    // FNV-1a over every neuron's spike count.
    u64 h = 1469598103934665603ull;
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        const u32 c = NeuronRecordFromIndex(block, n)->spikeCount;
        for (int b = 0; b < 4; ++b) h = (h ^ ((c >> (8 * b)) & 0xFF)) * 1099511628211ull;
    }
    f.digest = h;
    return f;
}

/// `count` other programs that each keep a processor busy (a shell's busy loop, placed wherever the
/// system puts it), started at once; the destructor ends them, and the system ends them with the
/// bench when it is killed (made on the main thread, which lives as long as the bench).
struct SBusyPrograms {
    std::vector<pid_t> pids;
    explicit SBusyPrograms(u32 count) {
        char sh[] = "sh", c[] = "-c", loop[] = "while :; do :; done";
        char* args[] = {sh, c, loop, nullptr};
        const pid_t parent = getpid();
        for (u32 i = 0; i < count; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                // Only calls that are safe between fork and exec in a process with threads.
                if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
                execve("/bin/sh", args, environ);
                _exit(127);
            }
            if (child > 0) pids.push_back(child);
        }
        // Every one of them running before the measured run starts.
        if (count) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~SBusyPrograms() {
        for (pid_t p : pids) kill(p, SIGKILL);
        for (pid_t p : pids) waitpid(p, nullptr, 0);
    }
    SBusyPrograms(const SBusyPrograms&) = delete;
    SBusyPrograms& operator=(const SBusyPrograms&) = delete;
};

/// What this machine gives the step's two kinds of memory traffic on a number of threads.
struct SMachineRates {
    f64 randomLines = 0;  ///< random 64-byte line updates per second over memory far larger than the caches
    f64 streamBytes = 0;  ///< bytes per second read and written back in order over the update's state
    f64 crossingUs = 0;   ///< one crossing of the compute threads' barrier alone, on the layout's processors
    f64 coldStreamBytes = 0;  ///< the same stream with none of it in the caches
};


/// Microseconds of a crossing alone of `threads` threads placed as the launcher's layout places
/// its compute workers, with an empty serial end (the best of a few rounds of many crossings).
f64 MeasureCrossing(SSimulationBlock* block, u32 threads) {
    if (threads < 2) return 0;
    auto layout = std::make_unique<SThreadLayout>();
    memset(layout.get(), 0, sizeof *layout);
    BuildThreadLayout(threads, block->NumNeurons, layout.get());
    f64 best = 0;
    for (int round = 0; round < 3; ++round) {
        const f64 us = TimeBarrierCrossings(threads, 5000, BarrierAdaptive,
                                            [&](u32 t) { return u32(layout->workers[t].idealProcessor.number); });
        best = round == 0 ? us : std::min(best, us);
    }
    FreeThreadLayout(layout.get());
    return best;
}

/// Runs `work(t)` on `threads` threads at once; the slowest one's seconds.
template <class Work>
f64 TimeOnThreads(u32 threads, const Work& work) {
    std::vector<std::thread> workers;
    std::atomic<u32> ready{0};
    std::atomic<bool> go{false};
    std::vector<u64> nanos(threads);
    for (u32 t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            const u64 start = platform::MonotonicNanos();
            work(t);
            nanos[t] = platform::MonotonicNanos() - start;
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    go.store(true);
    for (std::thread& w : workers) w.join();
    return f64(*std::max_element(nanos.begin(), nanos.end())) * 1e-9;
}

/// The rates on `threads` threads. The stream covers `stateBytes` (the records and compartments
/// the update reads and writes back every step), split between the threads as the update splits
/// its neurons, several times over (the best pass counts).
SMachineRates MeasureRates(u32 threads, u64 stateBytes) {
    SMachineRates r;
    constexpr size_t kBytes = size_t(1) << 30, kLines = kBytes / 64, kPerThread = size_t(1) << 21, kAhead = 32;
    static u8* region = nullptr;
    if (!region) {
        void* p = platform::ReserveAndCommit(kBytes, -1, false);
        if (!p) return r;
        platform::AdviseHugePages(p, kBytes);
        memset(p, 1, kBytes);
        region = static_cast<u8*>(p);
    }
    std::vector<std::vector<u32>> lines(threads);
    for (u32 t = 0; t < threads; ++t) {
        std::mt19937_64 random(0x9E3779B97F4A7C15ull * (t + 1));
        lines[t].resize(kPerThread);
        for (u32& l : lines[t]) l = u32(random() % kLines);
    }
    // The best of a few passes, as for the stream below: the first passes after the region is
    // made ran up to twenty times slower here (the kernel still settling the fresh region's
    // pages), which made the bound of the first thread counts far too low.
    for (int pass = 0; pass < 4; ++pass) {
        const f64 randomSeconds = TimeOnThreads(threads, [&](u32 t) {
            const std::vector<u32>& own = lines[t];
            for (size_t i = 0; i < kPerThread; ++i) {
                if (i + kAhead < kPerThread) __builtin_prefetch(region + size_t(own[i + kAhead]) * 64, 1);
                ++region[size_t(own[i]) * 64];
            }
        });
        if (randomSeconds > 0) r.randomLines = std::max(r.randomLines, f64(kPerThread) * threads / randomSeconds);
    }
    const u64 bytes = std::min<u64>(std::max<u64>(stateBytes, 64 * threads), kBytes) & ~u64(63);
    const u64 share = bytes / threads & ~u64(63);
    // One pass over each thread's share: every 16 bytes of a line read and written, as the update
    // reads and stores every field.
    const auto streamPass = [&] {
        return TimeOnThreads(threads, [&](u32 t) {
            u8* first = region + u64(t) * share;
            for (u64 at = 0; at < share; at += 64) {
                u64* w = reinterpret_cast<u64*>(first + at);
                w[0] += 1, w[2] += 1, w[4] += 1, w[6] += 1;
            }
        });
    };
    f64 best = 0;
    for (int pass = 0; pass < 5; ++pass) {
        const f64 seconds = streamPass();
        if (seconds > 0) best = std::max(best, f64(share) * threads / seconds);
    }
    r.streamBytes = best;
    // The same stream once the caches hold none of it (the rest of the region swept through them
    // between passes): what the update gets where the step's other traffic has pushed its state out.
    f64 cold = 0;
    const u64 sweep = std::min<u64>(kBytes - bytes, u64(256) << 20) & ~u64(63);
    for (int pass = 0; pass < 3; ++pass) {
        volatile u64 sink = 0;
        u64 sum = 0;
        for (u64 at = 0; at < sweep; at += 64) sum += region[bytes + at];
        sink = sum;
        (void)sink;
        const f64 seconds = streamPass();
        if (seconds > 0) cold = std::max(cold, f64(share) * threads / seconds);
    }
    r.coldStreamBytes = cold;
    return r;
}

void Print(const SFigures& f, const SSimulationBlock* block, const SMachineRates& rates, u64 stateBytes) {
    printf("\n%u thread%s: %llu steps in %.2f s: %.1f steps/s, %.3fx real time", f.threads, f.threads == 1 ? "" : "s",
           (unsigned long long)f.steps, f.seconds, f.stepsPerSecond, f.realTime);
    if (f.stolen >= 0) printf(" (%.1f %% of the processors' time stolen by the host)", 100.0 * f.stolen);
    printf("\n  a step: %.0f compartments, %.1f somatic and %.1f dendritic spikes, %.0f events\n", f.compartments,
           f.somatic, f.dendritic, f.events);
    printf("  per step (us)                          mean thread  slowest thread\n");
    f64 total = 0;
    for (u32 p = 0; p < PhaseCount; ++p) {
        printf("    %-34s %10.1f %15.1f\n", kComputePhaseNames[p], f.meanUs[p], f.slowestUs[p]);
        total += f.meanUs[p];
    }
    printf("    %-34s %10.1f   (1e6 / steps per second: %.1f)\n", "the whole step", total,
           f.stepsPerSecond > 0 ? 1e6 / f.stepsPerSecond : 0.0);
    printf("  serial end per step (us), inside the crossings' waits above:\n");
    printf("    %-34s %10.2f\n", "first crossing, all of it", f.serialTotalUs[0]);
    printf("    %-34s %10.2f\n", "second crossing, all of it", f.serialTotalUs[1]);
    for (u32 p = SerialNodeCallbacks; p < SerialPartCount; ++p) printf("      %-32s %10.2f\n", kSerialPartNames[p], f.serialUs[p]);
    for (const auto& [name, us] : f.serialObservers) printf("        observer %-23s %10.2f\n", name.c_str(), us);
    if (f.queuedUs >= 0)
        printf("  the scheduler, per step (us): a compute thread ran %.1f and waited ready for a processor %.1f "
               "(the most: %.1f); stepping threads %.1f on average, %u at the fewest\n",
               f.ranUs, f.queuedUs, f.queuedMostUs, f.steppingMean, f.steppingFewest);
    printf("  after the second crossing's release, on the serial end's thread, per step (us):\n");
    printf("    %-34s %10.2f\n", "counters and observers", f.releasedUs);
    for (const auto& [name, us] : f.releasedObservers) printf("      observer %-25s %10.2f\n", name.c_str(), us);
    printf("  monitor thread per step (us), beside the compute threads (%.2f wake-ups per step):\n", f.monitorWakes);
    printf("    %-34s %10.2f\n", "all observers", f.monitorUs);
    for (const auto& [name, us] : f.monitorObservers) printf("      observer %-25s %10.2f\n", name.c_str(), us);
    f64 boundUs = 0;
    if (rates.randomLines > 0 && rates.streamBytes > 0) {
        // The step's parts follow each other, so their times add: the update reads and writes back
        // every record and compartment in order; the push reads each event's terminal (8 bytes,
        // a neuron's in a row) and writes its synapse index into a slot list; the sort reads and
        // writes the lists twice (two digits); each event then reads and writes the synapse record,
        // the target compartment (the fields the delivery reads, from its conductances to its
        // synapse counts, always lie on two lines of a 96-byte record) and the synapse's two
        // storage groups, five lines far apart; and the threads cross the barrier twice.
        const f64 updateUs = f64(stateBytes) / rates.streamBytes * 1e6;
        const f64 pushUs = f.events * (8 + 4) / rates.streamBytes * 1e6;
        const f64 sortUs = f.events * 4 * 2 * 2 / rates.streamBytes * 1e6;
        const f64 lines = 5.0 * f.events;
        const f64 linesUs = lines / rates.randomLines * 1e6;
        const f64 crossingsUs = 2 * rates.crossingUs;
        boundUs = updateUs + pushUs + sortUs + linesUs + crossingsUs;
        if (rates.coldStreamBytes > 0)
            printf("  the update's stream from memory, none of it in the caches: %.1f GB/s, %.1f us\n",
                   rates.coldStreamBytes * 1e-9, f64(stateBytes) / rates.coldStreamBytes * 1e6);
        printf("  bound on %u thread%s: the update's %.1f MiB stream at %.1f GB/s %.1f us + the push's and the sort's "
               "%.0f KiB at that rate %.1f + %.1f us + %.0f event lines at %.3g lines/s %.1f us + two crossings alone "
               "%.1f us = %.1f us: %.0f steps/s; the step reaches %.0f %% of it\n",
               f.threads, f.threads == 1 ? "" : "s", f64(stateBytes) / 1048576.0, rates.streamBytes * 1e-9, updateUs,
               f.events * 28 / 1024.0, pushUs, sortUs, lines, rates.randomLines, linesUs, crossingsUs, boundUs,
               1e6 / boundUs, f.stepsPerSecond > 0 ? 100.0 * boundUs / (1e6 / f.stepsPerSecond) : 0.0);
    }
    printf("RESULT {\"threads\": %u, \"steps\": %llu, \"steps_per_s\": %.2f, \"real_time\": %.4f, \"stolen\": %.4f, "
           "\"compartments\": %.0f, \"events\": %.1f, \"somatic\": %.2f, \"dendritic\": %.2f",
           f.threads, (unsigned long long)f.steps, f.stepsPerSecond, f.realTime, f.stolen, f.compartments, f.events,
           f.somatic, f.dendritic);
    static const char* const keys[PhaseCount] = {"update_us", "push_us", "sort_us", "wait1_us", "delivery_us", "wait2_us"};
    for (u32 p = 0; p < PhaseCount; ++p) printf(", \"%s\": %.2f, \"%s_slowest\": %.2f", keys[p], f.meanUs[p], keys[p], f.slowestUs[p]);
    printf(", \"serial1_us\": %.2f, \"serial2_us\": %.2f, \"monitor_us\": %.2f", f.serialTotalUs[0], f.serialTotalUs[1],
           f.monitorUs);
    printf(", \"ran_us\": %.2f, \"queued_us\": %.2f, \"queued_most_us\": %.2f, \"stepping\": %.2f", f.ranUs, f.queuedUs,
           f.queuedMostUs, f.steppingMean);
    printf(", \"bound_us\": %.2f, \"crossing_us\": %.3f, \"cold_stream_gbps\": %.2f", boundUs, rates.crossingUs,
           rates.coldStreamBytes * 1e-9);
    printf(", \"digest\": \"%016llx\"}\n", (unsigned long long)f.digest);
    (void)block;
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const SOptions o = Parse(argc, argv);
    followFreeProcessors = o.followFree;
    RunTheLaunchersBuild(argv);
    char resolved[4096];
    if (!realpath(o.project.c_str(), resolved)) {
        fprintf(stderr, "main_job_bench: no project %s\n", o.project.c_str());
        return 2;
    }
    const std::string project = resolved;
    if (!MakeHome(o.home) || !realpath(o.home.c_str(), resolved)) {
        fprintf(stderr, "main_job_bench: could not make the home folder %s\n", o.home.c_str());
        return 1;
    }
    const std::string home = resolved;
    // The project's files name each other relative to its folder.
    const std::string folder = project.substr(0, project.rfind('/'));
    if (chdir(folder.c_str()) != 0) {
        fprintf(stderr, "main_job_bench: cannot enter %s\n", folder.c_str());
        return 1;
    }

    // The front end's own start, as the launcher makes it with the main job's switches.
    InitializeEngineProcess();
    const std::string file = project.substr(project.rfind('/') + 1);
    std::vector<std::string> args = {"Tallowin", "-noopengl", "-demo", "-paused", "-project", file, "-homedir", home};
    // The front end's own switch for a run that repeats: every generator from one fixed sequence.
    if (o.fixed) args.push_back("-fixrand");
    std::vector<char*> av;
    for (std::string& a : args) av.push_back(a.data());
    const char* programName = "Tallowin";
    CmdLineInit(0);
    if (CmdLineParse(int(av.size()), av.data(), nullptr, CommandLineSwitchTable, true, &programName) != CmdLineOk) return 1;
    auto* block = static_cast<SSimulationBlock*>(aligned_alloc(16, sizeof(SSimulationBlock)));
    memset(block, 0, sizeof *block);
    SetBlockDefaults(block, true);
    InitializeStateLock(block);
    ApplyFrontEndSwitches(&frontEndSwitches, block);
    block->projectReloadPending = 1;
    const auto built0 = std::chrono::steady_clock::now();
    StartSimulation(block);
    const f64 buildSeconds = std::chrono::duration<f64>(std::chrono::steady_clock::now() - built0).count();
    if (!FindOwner(block, &SEngineContext::computeManager)) {
        fprintf(stderr, "main_job_bench: the network was not built\n");
        return 1;
    }
    // The start's manager goes: every thread count gets one of its own.
    {
        CComputeMgr* mgr = EngineContextOf(block).computeManager;
        EngineContextOf(block).computeManager = nullptr;
        mgr->StopSimulation();
        mgr->ReleaseRunResources();
        delete mgr;
        std::atomic_ref<u8>(block->stopFlag).store(0);
    }
    const u32 processors = std::max(1u, std::thread::hardware_concurrency());
    u64 compartments = 0;
    for (u32 n = 0; n < block->NumNeurons; ++n) compartments += NeuronRecordFromIndex(block, n)->compartmentCount;
    printf("\nengine build: %s\n", LinkedEngineBuild().c_str());
    printf("\nmain job network: %u neurons, %llu compartments, %llu synapses, %llu axon terminals; built in %.1f s on "
           "%u worker%s; %u processors\n",
           block->NumNeurons, (unsigned long long)compartments, (unsigned long long)block->networkTotalB,
           (unsigned long long)block->totalAxonTerminals, buildSeconds, block->workerCount,
           block->workerCount == 1 ? "" : "s", processors);
    const u64 stateBytes = u64(block->NumNeurons) * sizeof(SNeuronRecord) + compartments * sizeof(SCompartment);
    printf("state: %.1f MiB of neuron records and compartments (the update's stream), %.1f MiB of synapse records\n",
           f64(stateBytes) / 1048576.0, f64(block->networkTotalB * sizeof(SSynapse)) / 1048576.0);
    fflush(stdout);

    // How far each thread's run of delivery chunks (equal parts of the synapse indices) falls on the
    // neurons of its own update slice (equal parts of the neurons): the rest of the events reach
    // compartments that another thread's processor updates.
    {
        u64 synapses = 0;
        for (u32 n = 0; n < block->NumNeurons; ++n) {
            const SNeuronRecord* r = NeuronRecordFromIndex(block, n);
            for (u32 k = 0; r->compartments && k < r->compartmentCount; ++k) synapses += r->compartments[k].synapseCount;
        }
        printf("delivery runs on the threads' own update slices (share of the synapses):");
        for (u32 t : o.threads) {
            u64 own = 0;
            for (u32 n = 0; n < block->NumNeurons && synapses; ++n) {
                const SNeuronRecord* r = NeuronRecordFromIndex(block, n);
                const u64 slice = u64(n) * t / block->NumNeurons;
                for (u32 k = 0; r->compartments && k < r->compartmentCount; ++k) {
                    const SCompartment& c = r->compartments[k];
                    if (c.synapseCount && u64(c.firstSynapse) * t / synapses == slice) own += c.synapseCount;
                }
            }
            printf(" %u threads %.1f %%", t, synapses ? 100.0 * f64(own) / f64(synapses) : 0.0);
        }
        printf("\n");
        fflush(stdout);
    }
    const u32 most = *std::max_element(o.threads.begin(), o.threads.end());
    if (o.warmup) {
        const SFigures w = Run(block, most, o.warmup, 0);
        printf("warm-up: %llu steps on %u threads, %.1f steps/s\n", (unsigned long long)w.steps, most, w.stepsPerSecond);
    }
    if (!o.busy.empty()) {
        // The busy desktop: each loaded run between two quiet ones (the quiet run of the next one
        // counts for both), the speed kept against their mean; the target is 0.7 of the processors
        // left, and 0.3 where every processor has another program beside the job.
        const u32 processors = std::max(1u, std::thread::hardware_concurrency());
        printf("\nbusy desktop: %u threads, %llu timed steps a run after %llu to settle, %u rounds\n", most,
               (unsigned long long)o.steps, (unsigned long long)o.settle, o.rounds);
        printf("round  busy  quiet before  loaded  quiet after  kept   target  stepping fewest   (loaded run)\n");
        struct SKept {
            u32 busy;
            std::vector<f64> kept;
        };
        std::vector<SKept> table;
        for (u32 n : o.busy) table.push_back(SKept{n, {}});
        f64 quiet = Run(block, most, o.steps, o.settle).stepsPerSecond;
        for (u32 r = 1; r <= o.rounds; ++r) {
            for (SKept& row : table) {
                f64 loaded, stepping, fewest;
                {
                    SBusyPrograms programs(row.busy);
                    const SFigures f = Run(block, most, o.steps, o.settle);
                    loaded = f.stepsPerSecond;
                    stepping = f.steppingMean;
                    fewest = f.steppingFewest;
                }
                const f64 after = Run(block, most, o.steps, o.settle).stepsPerSecond;
                const f64 kept = loaded / (0.5 * (quiet + after));
                const f64 target = row.busy >= processors ? 0.3 : 0.7 * f64(processors - row.busy) / processors;
                row.kept.push_back(kept);
                printf("%5u %5u %13.1f %7.1f %12.1f %6.3f %6.3f  %8.1f %6.0f%s\n", r, row.busy, quiet, loaded, after, kept,
                       target, stepping, fewest, kept >= target ? "" : "  below");
                printf("RESULT {\"busy\": %u, \"round\": %u, \"quiet_before\": %.2f, \"loaded\": %.2f, "
                       "\"quiet_after\": %.2f, \"kept\": %.4f, \"target\": %.4f}\n",
                       row.busy, r, quiet, loaded, after, kept, target);
                fflush(stdout);
                quiet = after;
            }
        }
        printf("\nbusy  kept (least, median, most of %u rounds)  target\n", o.rounds);
        for (SKept& row : table) {
            std::sort(row.kept.begin(), row.kept.end());
            const f64 target = row.busy >= processors ? 0.3 : 0.7 * f64(processors - row.busy) / processors;
            printf("%4u  %.3f %.3f %.3f  %.3f\n", row.busy, row.kept.front(), row.kept[row.kept.size() / 2], row.kept.back(),
                   target);
        }
        fflush(stdout);
        _exit(0);
    }
    std::vector<SFigures> all;
    for (u32 t : o.threads) {
        const SFigures f = Run(block, t, o.steps, o.settle);
        SMachineRates rates;
        if (o.bound) {
            rates = MeasureRates(t, stateBytes);
            rates.crossingUs = MeasureCrossing(block, t);
        }
        Print(f, block, rates, stateBytes);
        if (o.rates) {
            printf("  mean rates over the run's %llu steps (Hz):", (unsigned long long)(f.steps + o.settle));
            for (const auto& [name, hz] : f.typeRates) printf(" %s %.3f", name.c_str(), hz);
            printf("\n");
            fflush(stdout);
        }
        all.push_back(f);
    }
    // The performance counter's sampling pass (every 200 ms on its own thread), timed on one of
    // its own that samples the same block.
    {
        CPerfCounter counter(block, false);
        constexpr int kPasses = 2000;
        const u64 t0 = platform::MonotonicNanos();
        for (int i = 0; i < kPasses; ++i) counter.Sample(platform::TickCountMs() + 200 * u64(i));
        printf("\nperformance counter: %.2f us per sampling pass (one every 200 ms)\n",
               f64(platform::MonotonicNanos() - t0) * 1e-3 / kPasses);
    }
    printf("\nthreads  steps/s  real-time  update  push  sort  wait1  delivery  wait2   (us per step, mean thread)\n");
    for (const SFigures& f : all)
        printf("%7u %8.1f %10.3f %7.1f %5.1f %5.1f %6.1f %9.1f %6.1f\n", f.threads, f.stepsPerSecond, f.realTime,
               f.meanUs[PhaseUpdate], f.meanUs[PhasePush], f.meanUs[PhaseSort], f.meanUs[PhaseFirstWait],
               f.meanUs[PhaseDelivery], f.meanUs[PhaseSecondWait]);
    fflush(stdout);
    // The network is not released: the process ends here.
    _exit(0);
}
