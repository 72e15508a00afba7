#include "console/StandaloneFrontEnd.h"

#include "SimulationBlock.h"
#include "anatomy/BrainModel.h"
#include "circuit/NetworkBuild.h"
#include "circuit/SensoryStimulator.h"
#include "circuit/SynapseWiring.h"
#include "circuit/dsiTracking.h"
#include "compute/ComputeMgr.h"
#include "compute/EngineWords.h"
#include "compute/StatisticsPrintouts.h"
#include "console/CommandLine.h"
#include "console/FrontEndSwitches.h"
#include "control/ControlWindow.h"
#include "control/EngineContext.h"
#include "control/PmuView.h"
#include "control/SwitchedBlockSettings.h"
#include "control/simulationControl.h"
#include "runtime/HomeFile.h"
#include "runtime/ProcessSetup.h"
#include "runtime/RandomStreams.h"
#include "runtime/Topology.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"
#include "varnel/VarnelMemory.h"

#include "platform/Clock.h"
#include "platform/ConsoleInput.h"
#include "platform/ProcessControl.h"
#include "platform/StopSignals.h"
#include "platform/Thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr SFrontEndSettings kInitialSettings = {0, 0, 0};

}  // namespace

SFrontEndSettings frontEndSettings = kInitialSettings;

namespace {

// The process's simulation block, once made.
std::atomic<SSimulationBlock*> CurrentBlock{nullptr};
SHomeDirectory frontEndHome;

constexpr int kConsoleKeysPerPass = 32;
constexpr int kIdleWaitMs = 10;
constexpr u16 kKeyF2 = platform::KeyF1 + 1;
constexpr u16 kKeyF5 = platform::KeyF1 + 4;
constexpr u16 kKeyF6 = platform::KeyF1 + 5;

constexpr u32 kMaxSupportedExtraNodes = 128;
constexpr u32 kDefaultTractCount = 150000;
constexpr u32 kTractDrawLimitBase = 524288;

u32 StateOf(SSimulationBlock* block) { return block ? GetSimulationState(block) : SimulationStopped; }

bool Active(u32 state) { return state == SimulationRunning || state == SimulationPaused; }

// The process's exit code once the loop ends: 0 after an orderly quit, -1 after a benchmark run
// with "benchexit".
std::atomic<int> exitStatus{0};

// The fixed sequence of the "fixrand" switch: its call counter, and whether the front end put it
// in place of the system's source.
u32 fixedSequenceCalls = 1;
bool fixedSequenceInstalled = false;

// The ends a run asks for itself ("stopbyframe", "benchexit") stop the simulation as Ctrl+C does
// (one stop at a time, through FrontEndStopIfActive) and then end the message loop, so that TalloExec
// returns with their exit code: an exit from the stopping thread would run the process's exit handlers
// while the main thread and the stop-signal watcher still run.
void StopAtSetStep(SSimulationBlock* block) { FrontEndStopIfActive(block); }

void QuitWithStatus(int status) {
    exitStatus.store(status);
    frontEndState.quitRequested.store(1);
}

// The hooks of those ends, in place while TalloExec runs (the benchmark view's end is the front
// end's block's own: see MakeTheBlock).
struct SRunEndHooks {
    SRunEndHooks() : savedStopProcedure(computeHooks.stopProcedure) {
        computeHooks.stopProcedure = [](SSimulationBlock* block, CComputeMgr*) { StopAtSetStep(block); };
        SetStopAtStepExitHook(QuitWithStatus);
    }
    ~SRunEndHooks() {
        computeHooks.stopProcedure = savedStopProcedure;
        SetStopAtStepExitHook(nullptr);
    }
    StopProcedureHook savedStopProcedure;
};

void OnStopSignal(platform::StopSignalKind kind, int signal, void*) {
    if (FrontEndPhaseNow() == PhaseStarting) {
        // The build cannot be left half-way: the process ends as the signal has it, and says why.
        const char* what = kind == platform::StopInterrupt ? "Ctrl+C"
                           : kind == platform::StopHangUp  ? "The terminal closed"
                                                           : "A termination request";
        LogMessage(LogNormal, 0,
                   "%s while the simulation was being made: it will not start, and Tallowin ends now without it.",
                   what);
        platform::RestoreConsoleInput();
        platform::EndProcessBySignal(signal);
    }
    const u32 event = kind == platform::StopInterrupt ? ConsoleCtrlC
                      : kind == platform::StopHangUp  ? ConsoleClose
                                                      : ConsoleShutdown;
    ConsoleCtrlHandler(event);
    frontEndState.quitRequested.store(1);
}

// The main thread stays on NUMA node 0, preferring processor 1.
void PlaceMainThread() {
    if (processInfo.numaUnavailable) return;
    for (u32 i = 0; i < LogicalCpuTable.count; ++i) {
        const SLogicalCpu& cpu = LogicalCpuTable.entries[i];
        if (cpu.node != 0) continue;
        const int ideal = cpu.affinity.group == 0 && (cpu.affinity.mask & 2u) ? 1 : -1;
        platform::PlaceThread(pthread_self(), cpu.affinity.group, cpu.affinity.mask, ideal);
        return;
    }
}

void PrintBanner() {
    static const char kStars[] = "**************************************************************\n";
    static const char kDashes[] =
        "--------------------------------------------------------------------------\n";
    static const char kNotice[3][64] = {
        "  A simulator of large spiking cortical networks for research\n",
        "  and teaching. It comes with no warranty of any kind; see the\n",
        "  documentation for its terms of use.\n",
    };
    static const char kDataSource[8][80] = {
        "  The white-matter tracts of the simulated brain are traced in a\n",
        "  diffusion MRI data set of the human brain that its providers made\n",
        "  available to research. The simulator thanks them and the\n",
        "  volunteers who took part in the scans.\n",
        "  The data set keeps its own terms of use: it serves research and\n",
        "  teaching, and no clinical or diagnostic use.\n",
        "  Publications that use results of this simulator should cite the\n",
        "  data set as its providers ask.\n",
    };
    fputs("\n", stderr);
    fputs(kStars, stderr);
    fputs(frontEndState.bannerTitle, stderr);
    fputs("\n", stderr);
    for (const char* line : kNotice) fputs(line, stderr);
    fputs(kStars, stderr);
    fputs("\n", stderr);
    fputs(kDashes, stderr);
    fputs(" DIFFUSION MRI DATA SOURCE NOTICE:\n\n", stderr);
    for (const char* line : kDataSource) fputs(line, stderr);
    fputs(kDashes, stderr);
    fputs("\n", stderr);
    fputs("Press F1 in the visualization window for help.\n\n", stderr);
    fflush(stderr);
}

// ---- Presets -------------------------------------------------------------------------------

constexpr i32 kKeep = -1;      // a field the preset leaves
constexpr f32 kKeepF = -1.0f;

struct SPreset {
    i32 cortexdemo;
    u32 neurons;
    u32 tracts;
    u32 grid;  // VolumeGrid in each axis; VolumeSize is the same as a float
    u32 synCountMax;
    f32 weightMaxE, weightDefaultE, weightRandomMaxE;
    f32 tractEndRadius;
    f32 gmTractMaxDist;
    i32 highPriorityGui, idlePriorityWorkers, mpspStatusOverlay, thalamicMpsp, demoMode;
    f32 geometryScale;
    f32 presetScale;
};

constexpr SPreset kPresets[] = {
    {999, 1024, 10000, 16, 384, 15, 10, kKeepF, 0.2f, kKeepF, kKeep, kKeep, kKeep, kKeep, 1, 8.0f, 3.0f},
    {2, 131072, 524288, 32, 512, 15, 10, 6.0f, kKeepF, kKeepF, 1, 1, kKeep, kKeep, kKeep, 16.0f, 1.5f},
    {222, 110592, 442368, 32, 640, 15, 10, kKeepF, kKeepF, kKeepF, 0, 1, kKeep, kKeep, kKeep, 16.0f, 1.5f},
    {33, 373248, 1492992, 32, 512, 10, 6, kKeepF, kKeepF, kKeepF, 0, 1, 1, kKeep, 1, 16.0f, 1.5f},
    {4, 524288, 4194304, 32, 512, 10, 6, kKeepF, kKeepF, 1.5f, kKeep, kKeep, 1, kKeep, kKeep, 16.0f, 1.2f},
    {5, 1404928, 5000000, 32, 640, 15, 10, kKeepF, kKeepF, kKeepF, 0, 1, 0, kKeep, 1, 16.0f, 0.8f},
    {6, 2097152, 8388608, 32, 640, 15, 10, kKeepF, kKeepF, kKeepF, 0, 1, 0, 0, 1, 16.0f, 0.75f},
};

void ApplyPreset(const SPreset& p, SSwitchedBlockSettings& set) {
    set.neuronCount = p.neurons;
    set.tractCount = p.tracts;
    set.volumeGrid = p.grid;
    set.synapseCountMax = p.synCountMax;
    set.synapseWeightMaxE = p.weightMaxE;
    set.synapseWeightDefaultE = p.weightDefaultE;
    if (p.weightRandomMaxE != kKeepF) set.synapseWeightMaxRandomE = p.weightRandomMaxE;
    if (p.tractEndRadius != kKeepF) set.tractEndRadius = p.tractEndRadius;
    if (p.gmTractMaxDist != kKeepF) set.greyMatterTractMaxDistance = p.gmTractMaxDist;
    if (p.highPriorityGui != kKeep) set.renderThreadsHighPriority = u8(p.highPriorityGui);
    if (p.idlePriorityWorkers != kKeep) set.idlePriority = u8(p.idlePriorityWorkers);
    if (p.mpspStatusOverlay != kKeep) set.releaseStatusOverlay = u8(p.mpspStatusOverlay);
    if (p.thalamicMpsp != kKeep) set.thalamicRelease = u8(p.thalamicMpsp);
    if (p.demoMode != kKeep) viewFlags.DemoMode = u8(p.demoMode);
    set.geometryScale = p.geometryScale;
    set.presetScale = p.presetScale;
}

// The "small" and "large" groups change no geometry; with a benchmark preset they set the
// spontaneous release (none for the maximum-bandwidth presets, which also skip the warm-up).
void ApplyGroup(SFrontEndSwitches* s, SSwitchedBlockSettings& set, i32 maxBandwidthPreset) {
    if (s->benchpreset == 0) return;
    set.corticalRelease = 0;
    if (s->benchpreset == maxBandwidthPreset) {
        set.thalamicRelease = 0;
        s->nowarmup = true;
    } else {
        set.thalamicRelease = 1;
    }
}

const SPreset* PresetOf(i32 cortexdemo) {
    for (const SPreset& p : kPresets)
        if (p.cortexdemo == cortexdemo) return &p;
    return nullptr;
}

i32 Clamp(i32 v, i32 lo, i32 hi) { return v < lo ? lo : v > hi ? hi : v; }

void LogInstructionSetAndMachine() {
    const u32 level = processInfo.cpuLevel;
    if (level >= 12) {
        LogMessage(LogNormal, 0, "CPU has AVX Instruction Set - Enabling AVX Optimizations");
    } else if (level >= 8) {
        LogMessage(LogNormal, 0, "CPU has SSE4 Instruction Set - Enabling SSE4 Optimizations");
    } else {
        LogMessage(LogNormal, 0, "CPU has SSE3 Instruction Set");
    }
    LogMessage(LogNormal, 0, "Number of detected CPU cores: %u (logical: %u)", processInfo.cpuSummary.coreCount,
               processInfo.cpuSummary.logicalCount);
    const u32 extraNodes = processInfo.numaUnavailable ? 0 : processInfo.cpuSummary.highestNode;
    if (extraNodes > 0) {
        if (extraNodes >= kMaxSupportedExtraNodes)
            LogMessage(LogFatal, 0,
                       "This build of Brenmoor supports at most %u NUMA nodes, but this system has %u. Please "
                       "restrict the nodes the process may use.",
                       kMaxSupportedExtraNodes, extraNodes + 1);
        LogMessage(LogNormal, 0, "NUMA system detected (%u nodes).", extraNodes + 1);
        LogMessage(LogNormal, 0, "Memory allocation and thread scheduling");
        LogMessage(LogNormal, 0, "will be optimized for the NUMA system layout.");
    }
    if (processInfo.largePagesEnabled)
        LogMessage(LogNormal, 0, "Will attempt to use large memory pages (%u MiB)",
                   unsigned(processInfo.largePageMinimum >> 20));
}

void LogTopology() {
    if (!processInfo.groupsAvailable) return;
    LogMessage(LogNormal, 0, "Number of discovered CPU cores: %u", LogicalCpuTable.count);
    for (u32 i = 0; i < LogicalCpuTable.count; ++i) {
        const SLogicalCpu& c = LogicalCpuTable.entries[i];
        LogMessage(LogNormal, 0, "[CPU %u] - Node: %u, Group: %u, Mask: 0x%llx, LocalIndex: %u", c.index, c.node,
                   unsigned(c.affinity.group), static_cast<unsigned long long>(c.affinity.mask),
                   unsigned(c.processorNumber.number));
    }
}

// The engine's home directory; the block's copy (with its '/') is where the brain loads.
void ApplyHomeDirectory(const char* path, SSwitchedBlockSettings& set) {
    if (!SetHomeDirectory(&frontEndHome, path)) return;  // refused and logged: the defaults stay
    const size_t n = strlen(path);
    const bool slash = n > 0 && path[n - 1] == '/';
    if (n + (slash ? 0 : 1) >= sizeof SSimulationBlock::homeDirectory) return;
    set.homeDirectory = std::string(path) + (slash ? "" : "/");
}

// A dialog the window system could not make is said with the system's reason; without
// a window system (no display, said once already) none is tried.
void* CreateHostDialog(u32 id, SSimulationBlock* block, const char* failure) {
    void* dialog = frontEndHost.createDialog(id, block);
    if (!dialog) LogMessage(LogError, LogLastError, "%s", failure);
    return dialog;
}

void VisualisationThread(SSimulationBlock* block) { RunVisualisationThread(block, platform::PriorityHighest); }

void RunMessageLoop(SSimulationBlock* block) {
    struct SRawConsole {
        SRawConsole() { platform::EnterRawConsoleInput(); }
        ~SRawConsole() { platform::RestoreConsoleInput(); }
    } console;
    platform::ConsoleKey keys[kConsoleKeysPerPass];
    while (!frontEndState.quitRequested.load()) {
        const bool message = frontEndHost.pumpMessage();
        // The console is read without waiting after a window message, else for up to the idle
        // pause; without a terminal, or while a question holds the console, the loop only pauses.
        int count = 0;
        std::unique_lock<std::mutex> console(ConsoleLock(), std::try_to_lock);
        if (console.owns_lock() && platform::ConsoleInputIsRaw()) {
            count = platform::ReadConsoleKeys(keys, kConsoleKeysPerPass, message ? 0 : kIdleWaitMs);
        } else if (!message) {
            platform::SleepMs(kIdleWaitMs);
        }
        if (console.owns_lock()) console.unlock();
        u8 pressed[kConsoleKeysPerPass];
        int pressedCount = 0;
        for (int k = 0; k < count; ++k) {
            const u16 code = keys[k].code;
            if (code == 0 || code >= 256) continue;
            const u8 entry = code == platform::KeyF1 ? kKeyTableF1Entry : u8(code);
            frontEndState.keyStateTable[entry] = 1;
            pressed[pressedCount++] = entry;
        }
        frontEndHost.processKeyCommands(frontEndState.keyStateTable, block);
        // A terminal reports presses only: each ends once the key commands have seen it.
        for (int k = 0; k < pressedCount; ++k) frontEndState.keyStateTable[pressed[k]] = 0;
    }
}

}  // namespace

// ---- Console control -----------------------------------------------------------------------

bool ConsoleCtrlHandler(u32 event) {
    (void)event;
    FrontEndStopIfActive(CurrentBlock.load());
    // The timer period of `setquantum` is a Windows timer setting: nothing to give back here.
    return false;
}

// ---- Key commands --------------------------------------------------------------------------

void ProcessKeyCommands(u8* keyState, SSimulationBlock* block) {
    auto take = [keyState](u32 entry) {
        if (!keyState[entry]) return false;
        keyState[entry] = 0;
        return true;
    };
    const u32 state = StateOf(block);
    const bool active = Active(state);
    SViewFlags& v = viewFlags;

    if (take(platform::KeyEscape)) {
        if (state == SimulationStopped) {
            frontEndState.quitRequested.store(1);
        } else if (active && ConfirmQuit()) {
            frontEndState.quitRequested.store(1);
        }
    }
    const bool pause = take('P');
    if ((take(platform::KeySpace) || pause) && active) {
        // With a control window the action also keeps its buttons in step.
        if (frontEndState.toolboxWindow) {
            StartToolboxAction(frontEndState.toolboxWindow, block, ToolboxPauseResume);
        } else {
            FrontEndPauseOrResume(block);
        }
    }
    if (take('V') && active) StartToolboxAction(frontEndState.toolboxWindow, block, ToolboxToggleVisualisation);
    if (take('C')) ToggleControlWindows();
    if (take('B')) ToggleExperimentPanel();
    if (take('R')) v.CameraAutoRotation ^= 1;
    // The spiking statistics of every neuron type (J), or of the V1 sensory neurons only (H).
    const bool statistics = take('J');
    const bool statisticsV1 = take('H');
    if (statistics && active) {
        PrintSpikingStatistics(block, false, networkView);
        PrintSensoryStimulus(block, stdout);
    }
    if (statisticsV1 && active) PrintSpikingStatistics(block, true, networkView);
    if (take(kKeyTableF1Entry)) {
        v.HelpOverlay ^= 1;
        if (v.HelpOverlay) v.SpikeAnalysisOverlay = 0;
    }
    if (take(kKeyF6) && block && block->pmuEnabled) {
        v.BenchmarkOverlay ^= 1;
        if (v.BenchmarkOverlay) v.HelpOverlay = v.SpikeAnalysisOverlay = v.VerboseEeg = 0;
    }
    if (take(kKeyF5) && active) {
        v.SpikeAnalysisOverlay ^= 1;
        if (v.SpikeAnalysisOverlay) {
            v.HelpOverlay = v.BenchmarkOverlay = 0;
            if (!v.DemoMode) v.VerboseEeg = 0;
        }
    }
    if (take(kKeyF2) && active) {
        v.VerboseEeg ^= 1;
        if (v.VerboseEeg) {
            v.HelpOverlay = v.BenchmarkOverlay = 0;
            if (!v.DemoMode) v.SpikeAnalysisOverlay = 0;
        }
    }
}

void ToggleControlWindows() {
    if (!frontEndState.toolboxWindow) return;
    void* dialogs[2] = {frontEndState.toolboxWindow, frontEndState.stimulusPanelWindow};
    frontEndHost.toggleDialogs(dialogs, frontEndState.stimulusPanelWindow ? 2 : 1);
}

void ToggleExperimentPanel() {
    if (frontEndState.experimentPanelWindow) frontEndHost.toggleDialogs(&frontEndState.experimentPanelWindow, 1);
}

bool ConfirmQuit() {
    return frontEndHost.messageBox("An active simulation was detected. Are you sure you want to quit?", "Exit Tallowin?",
                                   kMessageBoxYesNoCancel) == kMessageBoxAnswerYes;
}

void ArrangeFrontEndDialogs(const SScreenRect& window, i32 screenWidth, i32 screenHeight) {
    if (!frontEndState.toolboxWindow) return;
    SScreenRect toolbox{0, 0, 0, 0}, panel{0, 0, 0, 0};
    if (!frontEndHost.dialogFrame(frontEndState.toolboxWindow, &toolbox)) return;
    // Beside the window's right edge; a screen too narrow for that keeps them at its own edge.
    auto onScreen = [&](i32 x, i32 y, const SScreenRect& frame, i32* outX, i32* outY) {
        *outX = std::max(0, std::min(x, screenWidth - frame.width));
        *outY = std::max(0, std::min(y, screenHeight - frame.height));
    };
    i32 x = 0, y = 0;
    onScreen(window.x + window.width + 16, window.y + 16, toolbox, &x, &y);
    frontEndHost.placeDialog(frontEndState.toolboxWindow, x, y);
    if (frontEndState.stimulusPanelWindow && frontEndHost.dialogFrame(frontEndState.stimulusPanelWindow, &panel)) {
        const i32 toolboxBottom = y + toolbox.height;
        onScreen(window.x + window.width + 16, toolboxBottom + 16, panel, &x, &y);
        frontEndHost.placeDialog(frontEndState.stimulusPanelWindow, x, y);
    }
}

void InstallConsoleHooks() { frontEndHost.processKeyCommands = ProcessKeyCommands; }

// ---- Switches ------------------------------------------------------------------------------

void ViewParametersForNeuronCount(u32 n, f32* drawSize, f32* transparency) {
    struct SRow {
        u32 below;
        f32 size, transparency;
    };
    static constexpr SRow kRows[] = {
        {30000, 0.4f, 0.1f},      {40000, 0.3f, 0.1f},      {50000, 0.3f, 0.065f},
        {100000, 0.225f, 0.065f}, {200000, 0.15f, 0.035f},  {500000, 0.133f, 0.025f},
        {800000, 0.1f, 0.025f},   {1500000, 0.0666f, 0.025f},
    };
    for (const SRow& r : kRows) {
        if (n < r.below) {
            *drawSize = r.size;
            *transparency = r.transparency;
            return;
        }
    }
    *drawSize = 0.05f;
    *transparency = 0.025f;
}

namespace {

// The groups of switches, in the order ApplyFrontEndSwitches takes them: where two groups both
// log, the lines come in this order.

void ApplyWindowSizeSwitches(const SFrontEndSwitches& s, SViewFlags& v) {
    v.FullHdWindow = s.fullhd ? 1 : 0;
    v.Uhd4kWindow = s.uhd4k ? 1 : 0;
    if (s.fullhd || s.uhd4k) v.DemoMode = 1;
}

void ApplyDiagnosticSwitches(const SFrontEndSwitches& s, SSwitchedBlockSettings& set) {
    if (s.topology) {
        showTopology = 1;
        LogTopology();
    }
    if (s.disablevbo) LogMessage(LogNormal, 0, "Config. override: will not attempt to use OpenGL VBOs");
    if (s.vv) logThreshold = 0;
    if (s.lowprio) platform::SetProcessIdlePriority();
    if (s.highprec) {
        set.halfMillisecondStep = true;
        LogMessage(LogNormal, 0, "Config. override: using 0.5 ms integration step (high precision)");
    }
}

/// The demonstration and benchmark presets; true when one of them (or -demo) starts the run.
bool ApplyPresetSwitches(SFrontEndSwitches& s, SSwitchedBlockSettings& set, SViewFlags& v) {
    bool start = s.demo;
    if (s.wireframe) set.wireframe = 1;
    auto presetApplies = [&] {
        v.SpikeAnalysisOverlay = 1;
        start = true;
    };
    auto preset = [&](i32 id) {
        if (s.cortexdemo != id) return;
        ApplyPreset(*PresetOf(id), set);
        presetApplies();
    };
    preset(999);
    if (s.cortexdemo == 1 || s.benchpreset == 1 || s.benchpreset == 2) {
        ApplyGroup(&s, set, 2);
        presetApplies();
    }
    preset(2);
    preset(222);
    if (s.cortexdemo == 3 || s.benchpreset == 3 || s.benchpreset == 4) {
        ApplyGroup(&s, set, 4);
        presetApplies();
    }
    preset(33);
    preset(4);
    preset(5);
    preset(6);
    return start;
}

/// The tracts' drawing limit, the forced GPU device and the tract transform.
void ApplyTractAndDeviceSwitches(const SFrontEndSwitches& s, SSwitchedBlockSettings& set) {
    if (s.oculusGiven) set.tractDrawLimit = 2097152;
    if (s.cudeviceGiven) set.forcedComputeDevice = s.cudevice;
    if (s.trdrawlimitGiven) set.tractDrawLimit = kTractDrawLimitBase << Clamp(s.trdrawlimit, 0, 5);
    const struct {
        i32 given;
        f32 value;
        f32* target;
    } dsi[] = {
        {s.dsixGiven, s.dsix, &dsiSwitches.scale[0]},   {s.dsiyGiven, s.dsiy, &dsiSwitches.scale[1]},
        {s.dsizGiven, s.dsiz, &dsiSwitches.scale[2]},   {s.dsixtGiven, s.dsixt, &dsiSwitches.offset[0]},
        {s.dsiytGiven, s.dsiyt, &dsiSwitches.offset[1]}, {s.dsiztGiven, s.dsizt, &dsiSwitches.offset[2]},
    };
    for (const auto& d : dsi)
        if (d.given) *d.target = d.value;
    dsiSwitches.bench = s.dsibench ? 1 : 0;
    if (s.benchpreset == 0) {
        if (s.ministhalamus) set.thalamicRelease = 1;
        if (s.miniscortex) set.corticalRelease = 1;
    }
}

/// The home and capture paths, and the switches that turn drawing off.
void ApplyPathAndRenderSwitches(const SFrontEndSwitches& s, SSwitchedBlockSettings& set, SViewFlags& v) {
    if (s.homedirGiven && s.homedir) ApplyHomeDirectory(s.homedir, set);
    if (s.cappathGiven && s.cappath) {
        const size_t n = strlen(s.cappath);
        if (n >= 1 && n <= 259) set.captureFolder = s.cappath;
    }
    if (s.capfileGiven && s.capfile) v.CaptureFileName = s.capfile;
    if (s.norender) set.visualization = 0;
    if (s.noresize) v.NoWindowReposition = 1;
}

/// The project's path into the block. A path cut to fit would name another file: a longer one is
/// refused.
bool TakeTheProjectPath(const SFrontEndSwitches& s, SSwitchedBlockSettings& set) {
    if (!s.projectGiven || !s.project || !*s.project) {
        LogMessage(LogFatal, 0, "Project file must be specified!");
        return false;
    }
    constexpr size_t kPathBytes = sizeof SSimulationBlock::projectPath;
    const size_t projectLength = strlen(s.project);
    if (projectLength >= kPathBytes) {
        LogMessage(LogFatal, 0, "Project file path is too long (%zu characters; at most %zu)!", projectLength,
                   kPathBytes - 1);
        return false;
    }
    set.projectPath = s.project;
    return true;
}

void ApplyPrioritySwitches(const SFrontEndSwitches& s, u32 workerCount, SSwitchedBlockSettings& set) {
    LogMessage(LogNormal, 0, "Brenmoor engine is configured to use %d worker threads.", int(workerCount));
    if (s.idleprio) set.idlePriority = 1;
    if (s.hpgui) set.renderThreadsHighPriority = 1;
}

/// The benchmark and counter switches (a benchmark preset implies the counters, the counters the
/// benchmark) and the fixed random sequences that both imply.
void ApplyBenchmarkAndRandomSwitches(SFrontEndSwitches& s, SSwitchedBlockSettings& set, SViewFlags& v,
                                     SFrontEndSettings& settings) {
    settings.FixedRandomSequences = s.fixrand ? 1 : 0;
    if (s.benchpreset != 0) {
        s.pmu = true;
        set.visualization = 0;
    }
    auto benchmarkOverlays = [&] {
        settings.FixedRandomSequences = 1;
        v.BenchmarkOverlay = 1;
        v.HelpOverlay = v.SpikeAnalysisOverlay = v.VerboseEeg = 0;
    };
    if (s.pmu) {
        set.hardwareCounters = 1;
        s.bench = true;
        benchmarkOverlays();
        if (!s.spawned && !platform::ProcessIsElevated()) {
            // No elevated copy of the process is started on this system: the counters the kernel
            // grants are read, the others are reported as not available.
            LogMessage(LogNormal, 0, "NOTE: Hardware sampling requires administrator privileges.");
            LogMessage(LogNormal, 0, "Counters that the system does not grant to this user will be reported as not available.");
        }
    } else if (s.bench) {
        benchmarkOverlays();
    }
    if (settings.FixedRandomSequences) {
        // Every generator of the run starts from the next values of one fixed sequence instead of
        // the system's source: the network, its weights and the spontaneous release repeat from
        // run to run (at one thread count: each worker takes values of the sequence).
        fixedSequenceCalls = 1;
        SetInitialStateSource(CountingInitialStateSource, &fixedSequenceCalls);
        fixedSequenceInstalled = true;
        LogMessage(LogNormal, 0, "Note: PRNG is configured to generate fixed sequence of numbers");
    }
}

void ApplyWindowDimensionSwitches(SFrontEndSwitches& s, SViewFlags& v) {
    if (s.width != 0 && s.height != 0) {
        s.width = Clamp(s.width, 640, 7680);
        s.height = Clamp(s.height, 480, 4800);
    }
    v.width = s.width;
    v.height = s.height;
}

void ApplyCaptureSwitches(SFrontEndSwitches& s, SSwitchedBlockSettings& set, SViewFlags& v) {
    if (s.jpeg) {
        v.CaptureAsWebm = 0;
        LogMessage(LogNormal, 0, "Frame capture output set to JPEG image sequence");
    }
    if (v.CaptureAsWebm == 1) v.VideoEncoderWanted = 1;
    if (s.capbitrate != 0) set.captureBitrate = u32(Clamp(s.capbitrate, 32, 262144));
    if (s.capnthframeGiven) set.captureEveryNthFrame = u64(i64(s.capnthframe) < 1 ? 1 : s.capnthframe);
    if (s.capbitmode >= 1 && s.capbitmode <= 3) set.captureRateMode = u32(s.capbitmode - 1);
    if (s.capminqGiven) {
        s.capminq = Clamp(s.capminq, 0, 63);
        s.capmaxq = Clamp(s.capmaxq, 0, 63);
        if (s.capmaxq < s.capminq) std::swap(s.capminq, s.capmaxq);
        set.captureMinQuantizer = u8(s.capminq);
        set.captureMaxQuantizer = u8(s.capmaxq);
    }
    if (s.capqlevelGiven) set.captureQualityLevel = u8(Clamp(s.capqlevel, 0, 63));
}

/// The tract map's level and count, and the window's multisampling.
void ApplyTractCountAndSamplingSwitches(const SFrontEndSwitches& s, SSwitchedBlockSettings& set, SViewFlags& v) {
    if (s.dsimaplevelGiven) set.tractMapLevel = u8(Clamp(s.dsimaplevel, 0, 2));
    if (s.tracts != i32(kDefaultTractCount)) {
        if (s.tracts < 0) {
            LogMessage(LogWarning, 0, "Ignoring -tracts %d: a tract count cannot be negative.", s.tracts);
        } else {
            set.tractCount = u32(s.tracts);
        }
    }
    if (s.msaaGiven) v.MsaaSamples = u32(Clamp(s.msaa, 0, 32));
    if (processInfo.intelGraphics && v.MsaaSamples == 0) {
        LogMessage(LogNormal, 0,
                   "NOTE: Intel HD Graphics detected. MSAA anti-aliasing is switched off for performance reasons.");
        LogMessage(LogNormal, 0, "You can manually re-enable Nx MSAA with -msaa <N> switch");
    }
    if (s.startcapture) v.CaptureActive = 1;
    if (s.dumpv1tuningGiven) set.dumpV1Tuning = 1;
    if (s.dumpv1intervalGiven) set.dumpV1Interval = u32(Clamp(s.dumpv1interval, 1000, 1000000));
}

/// Switches that other parts of the engine read through their own words: the run's settings that
/// every start takes (the start, the network build, the compute manager) and the benchmark's view.
void PassTheSwitchesOn(const SFrontEndSwitches& s) {
    SBenchmarkSettings& bench = benchmarkSettings;
    bench.bench = s.bench ? 1 : 0;
    bench.benchwrite.store(s.benchwrite ? 1 : 0);
    bench.benchcsv = s.benchcsv ? 1 : 0;
    bench.benchpreset = u32(std::max(s.benchpreset, 0));
    bench.benchexit = s.benchexit ? 1 : 0;
    SRunSettings& run = runSwitches;
    run.startPaused = s.paused;
    run.benchmark = s.bench;
    run.stopAtStep = u32(std::max(s.stopbyframe, 0));
    run.warmupNoise = !s.nowarmup;
    run.warmupSamples = u32(std::max(s.warmupsamples, 0));
    run.benchmarkSamples = u32(std::max(s.benchsamples, 0));
    run.writeBenchmarkReport = s.benchwrite;
    run.benchmarkReportPath = s.benchpathGiven && s.benchpath ? s.benchpath : kDefaultBenchmarkReportPath;
    run.endBuildAfterRegistry = s.earlyexit;
    run.endBuildAfterStatistics = s.earlyexit2;
    run.retinaLockStep = s.syncretina;
    const bool openGl = !(s.noopenglGiven && s.noopengl);
    run.retinaViewer = openGl && !s.noretinagl;
    run.retinaTweakBar = openGl && !s.noretinatwbar;
    dumpBrainSwitch = s.dumpbrain ? 1 : 0;
}

/// A benchmark whose result cannot be written is refused before it runs for nothing.
bool BenchmarkResultCanBeWritten(const SFrontEndSwitches& s) {
    const std::string& path = runSwitches.benchmarkReportPath;
    std::string why;
    if (!s.benchwrite || BenchmarkResultWritable(path.c_str(), &why)) return true;
    LogMessage(LogFatal, 0,
               "Benchmark results cannot be written to %s (%s): give -benchpath a file in a folder that can be "
               "written.",
               path.c_str(), why.c_str());
    return false;
}

}  // namespace

bool ApplyFrontEndSwitches(SFrontEndSwitches* switches, SSimulationBlock* block) {
    SFrontEndSwitches& s = *switches;
    SViewFlags& v = viewFlags;
    SSwitchedBlockSettings set;
    ApplyWindowSizeSwitches(s, v);
    ApplyDiagnosticSwitches(s, set);
    const bool start = ApplyPresetSwitches(s, set, v);
    ApplyTractAndDeviceSwitches(s, set);
    LogInstructionSetAndMachine();
    ApplyPathAndRenderSwitches(s, set, v);
    // A refused project path ends the front end with what the switches before it gave in the block.
    ApplySwitchedBlockSettings(block, set);
    if (!TakeTheProjectPath(s, set)) return false;
    ApplyPrioritySwitches(s, block->workerCount, set);
    ApplyBenchmarkAndRandomSwitches(s, set, v, frontEndSettings);
    f32 drawSize = 0, transparency = 0;
    ViewParametersForNeuronCount(block->NumNeurons, &drawSize, &transparency);
    set.neuronDrawSize = drawSize;
    set.neuronTransparency = transparency;
    ApplyWindowDimensionSwitches(s, v);
    ApplyCaptureSwitches(s, set, v);
    ApplyTractCountAndSamplingSwitches(s, set, v);
    ApplySwitchedBlockSettings(block, set);
    PassTheSwitchesOn(s);
    return BenchmarkResultCanBeWritten(s) && start;
}

// ---- The front end -------------------------------------------------------------------------

void ResetFrontEndState() {
    if (fixedSequenceInstalled) SetInitialStateSource(nullptr, nullptr);
    fixedSequenceInstalled = false;
    frontEndSwitches = SFrontEndSwitches{};
    runSwitches = SRunSettings{};
    viewFlags = kInitialViewFlags;
    frontEndSettings = kInitialSettings;
    dsiSwitches = SDsiSwitches{};
    CurrentBlock.store(nullptr);
    frontEndState.toolboxWindow = frontEndState.stimulusPanelWindow = frontEndState.experimentPanelWindow = nullptr;
    memset(frontEndState.keyStateTable, 0, sizeof frontEndState.keyStateTable);
    frontEndState.quitRequested.store(0);
    SetFrontEndPhase(PhaseSetUp);
    SBenchmarkSettings& bench = benchmarkSettings;
    bench.bench = 0;
    bench.benchwrite.store(0);
    bench.benchcsv = 0;
    bench.benchpreset = 0;
    bench.benchexit = 0;
    bench.noopengl = 0;
}

namespace {

// The steps of the front end, in the order TalloExec takes them.

void PrepareTheProcess() {
    InitializeEngineProcess();
    PlaceMainThread();
    platform::SleepMs(1);
    viewFlags.MsaaSamples = WindowSampleCount();
    PrepareBannerTexts();
    PrintBanner();
}

/// The switches into frontEndSwitches: false after a command-line error (said). The help switch
/// prints the usage and ends the process.
bool ParseTheCommandLine(int argc, char** argv) {
    const char* programName = "Tallowin";
    CmdLineInit(0);
    const i32 parsed = CmdLineParse(argc, argv, nullptr, CommandLineSwitchTable, true, &programName);
    if (parsed == CmdLineHelp) {
        printf("%s: help\n", programName);
        CmdLineUsage(programName, nullptr, CommandLineSwitchTable, stdout);
        fflush(stdout);
        exit(-1);
    }
    if (parsed != CmdLineOk || !CheckFrontEndSwitchValues(frontEndSwitches)) {
        LogMessage(LogNormal, 0, "command line error (\"-h\" for help)");
        return false;
    }
    return true;
}

/// The process's simulation block with its defaults and its services, watched by the stop signals.
/// A benchmark run ends as the front end's other ends do: one stop at a time, then the message
/// loop's end.
SSimulationBlock* MakeTheBlock(const SFrontEndSwitches& s, const SSimulationServices& services) {
    auto* block = static_cast<SSimulationBlock*>(aligned_alloc(16, sizeof(SSimulationBlock)));
    if (!block) MallocErrorExit();
    memset(block, 0, sizeof *block);
    SSimulationServices& own = EngineContextOf(block).services;
    own = services;
    own.stopAfterBenchmark = StopAtSetStep;
    own.exitAfterBenchmark = QuitWithStatus;
    CurrentBlock.store(block);
    platform::WatchStopSignals(OnStopSignal, nullptr);
    simulationDefaultsContext = SDefaultsContext{u8(s.highprec), u8(s.wireframe), u8(s.pmu), u8(s.uhd4k)};
    SetBlockDefaults(block, true);
    InitializeStateLock(block);
    if (s.setquantumGiven) {
        frontEndSettings.TimerQuantumGiven = 1;
        frontEndSettings.TimerQuantum = u32(std::max(s.setquantum, 0));
    }
    return block;
}

/// A stop signal that came before the start means no start.
void StartUnlessQuit(SSimulationBlock* block, bool start) {
    block->projectReloadPending = 1;
    SetFrontEndPhase(PhaseStarting);
    if (start && !frontEndState.quitRequested.load()) {
        viewFlags.CameraAutoRotation = 1;
        StartSimulation(block);
    }
    SetFrontEndPhase(PhaseRunning);
}

void OpenTheDialogs(SSimulationBlock* block) {
    SFrontEndState& s = frontEndState;
    s.toolboxWindow = CreateHostDialog(IDD_TOOLBOX, block, "Failed to create toolbox window!");
    s.stimulusPanelWindow = CreateHostDialog(IDD_STIMULUS_PANEL, block, "Failed to create activity window!");
    s.experimentPanelWindow = CreateHostDialog(IDD_EXPERIMENT_PANEL, block, "Failed to create experiment window!");
    if (s.toolboxWindow) frontEndHost.updateToolboxButtons(s.toolboxWindow);
}

/// The 3-D window's thread, or what stands in for it without one.
struct SViewRun {
    std::thread visualisation;
    bool ownView = false;  ///< the front end made the counters' view and ends it
};

SViewRun OpenTheViewOrRunHeadless(const SFrontEndSwitches& s, SSimulationBlock* block, WindowSystemState windows) {
    SViewRun run;
    bool headless = (s.noopenglGiven && s.noopengl) || windows == WindowSystemNoDisplay;
    if (!headless && frontEndHost.runVisualisationWindow == HeadlessFrontEnd::RunWithoutWindow) {
        LogMessage(LogNormal, 0, "No visualization window is available in this build: running without one, as with -noopengl.");
        headless = true;
    }
    benchmarkSettings.noopengl = headless ? 1 : 0;
    if (headless) {
        // No render thread will release the simulation: the front end does. Fatal lines go to
        // the console's key prompt, since no window can show them.
        if (processInfo.startEvent) processInfo.startEvent->Set();
        fatalMessageBox = 0;
        if (!pmuView.load()) {
            pmuView.store(new CPmuView(block));
            run.ownView = true;
        }
        return run;
    }
    if (s.fullscreenGiven) viewFlags.FullscreenWindow = s.fullscreen ? 1 : 0;
    if (s.oculusGiven) {
        viewFlags.HeadMountedDisplay = s.oculus ? 1 : 0;
        if (s.ornoresize) viewFlags.NoWindowResize = 1;
        if (s.osfacGiven && s.osfac >= 1.0f && s.osfac < 16.01f) viewFlags.HmdSupersampling = s.osfac;
    }
    run.visualisation = std::thread(VisualisationThread, block);
    return run;
}

/// A simulation still running is stopped before the process ends, so that no compute thread
/// outlives the front end; an action of the control window finishes first, and the panels go with
/// the window system.
void EndTheFrontEnd(SSimulationBlock* block, SViewRun& run, bool windowSystem) {
    WaitForToolboxActions();
    if (frontEndState.toolboxWindow) frontEndHost.destroyDialog(frontEndState.toolboxWindow);
    frontEndState.toolboxWindow = nullptr;
    if (run.visualisation.joinable()) run.visualisation.join();
    FrontEndStopIfActive(block);
    // The view's sampling thread must not outlive the front end either.
    if (run.ownView) delete pmuView.exchange(nullptr);
    for (void** panel : {&frontEndState.stimulusPanelWindow, &frontEndState.experimentPanelWindow}) {
        if (*panel) frontEndHost.destroyDialog(*panel);
        *panel = nullptr;
    }
    if (windowSystem) frontEndHost.stopWindowSystem();
    platform::EndStopSignalWatch();
}

}  // namespace

int TalloExec(int argc, char** argv) { return RunStandaloneFrontEnd(argc, argv, ProductionSimulationServices()); }

int RunStandaloneFrontEnd(int argc, char** argv, const SSimulationServices& services) {
    PrepareTheProcess();
    if (!ParseTheCommandLine(argc, argv)) return -1;
    SFrontEndSwitches& s = frontEndSwitches;

    // The window system with the property grid's class; the engine's shared random generator takes
    // its initial value where it is made. Without a display (said once, by the window system) no
    // dialog and no 3-D window can open: the front end runs on headless.
    const WindowSystemState windows = frontEndHost.startWindowSystem(argc, argv);
    const bool windowSystem = windows == WindowSystemUp;

    const SRunEndHooks runEnds;
    exitStatus.store(0);
    SSimulationBlock* block = MakeTheBlock(s, services);
    const bool start = ApplyFrontEndSwitches(&s, block);

    // Without the dialogs only a switch starts the simulation: no window, no key and no request
    // can. A run that would wait for ever says so at once instead.
    if (!start && !windowSystem) {
        LogMessage(LogError, 0,
                   "Without windows nothing can start the simulation: give -demo (or a -cortexdemo or -benchpreset "
                   "preset) to start it at once.");
        platform::EndStopSignalWatch();
        return -1;
    }

    StartUnlessQuit(block, start);
    if (windowSystem) OpenTheDialogs(block);  // without a window system there is nothing to make
    SViewRun view = OpenTheViewOrRunHeadless(s, block, windows);
    RunMessageLoop(block);
    EndTheFrontEnd(block, view, windowSystem);
    return exitStatus.load();
}
