#include "control/EngineContext.h"
#include "control/FrontEndHost.h"

#include "SimulationBlock.h"
#include "compute/EngineWords.h"
#include "control/DisplayPart.h"
#include "control/PmuView.h"
#include "control/simulationControl.h"
#include "runtime/ProcessSetup.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"

#include "platform/Clock.h"
#include "platform/ConsoleInput.h"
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

constinit SFrontEndHost frontEndHost = {BRENMOOR_HOOK_START_VALUES(BRENMOOR_FRONT_END_HOST)};
SViewFlags viewFlags = kInitialViewFlags;
SFrontEndState frontEndState;

namespace {

// The copyright line of the banner.
char BannerNotice[256] = {};

std::atomic<u8> phase{PhaseSetUp};

// Serialises what the main thread (keys, teardown) and the stop-signal watcher do to the
// simulation: a stop never runs twice or beside a pause.
std::mutex actionLock;

// How long the headless stand-in for the 3-D window sleeps between looks at the quit request.
constexpr int kHeadlessWaitMs = 100;

u32 StateOf(SSimulationBlock* block) { return block ? GetSimulationState(block) : SimulationStopped; }

bool Active(u32 state) { return state == SimulationRunning || state == SimulationPaused; }

// A question on the console takes the console from the message loop while it waits for its
// answer (a question may come from the 3-D window's thread).
std::mutex consoleLock;

char AskOnConsole(const char* question) {
    std::lock_guard<std::mutex> console(consoleLock);
    char text[512];
    const int n = snprintf(text, sizeof text, "%s [y/n/c] ", question);
    LogConsoleWrite(text, size_t(n > 0 ? std::min<int>(n, sizeof text - 1) : 0));
    char answer = 'c';
    // Without a terminal no answer can come: the question is cancelled.
    while (platform::ConsoleInputIsRaw() && !frontEndState.quitRequested.load()) {
        platform::ConsoleKey key;
        const int got = platform::ReadConsoleKeys(&key, 1, 100);
        if (got < 0) break;
        if (got == 0) continue;
        if (key.code == 'Y' || key.code == 'N' || key.code == 'C') {
            answer = char(key.code - 'A' + 'a');
            break;
        }
        if (key.code == platform::KeyEscape) break;
    }
    const char line[] = {answer, '\n'};
    LogConsoleWrite(line, sizeof line);
    return answer;
}

}  // namespace

std::mutex& ConsoleLock() { return consoleLock; }

void SetFrontEndPhase(FrontEndPhase now) { phase.store(now); }

FrontEndPhase FrontEndPhaseNow() { return FrontEndPhase(phase.load()); }

// ---- Visualisation thread ------------------------------------------------------------------

void RunVisualisationThread(SSimulationBlock* block, int priority) {
    platform::SetThreadName(pthread_self(), "Visualisation");
    platform::SetThreadPriority(platform::CurrentThreadId(),
                                block->renderThreadsHighPriority ? int(platform::PriorityTimeCritical) : priority);
    frontEndHost.runVisualisationWindow(block);
}

// ---- Banner --------------------------------------------------------------------------------

void PrepareBannerTexts() {
    SFrontEndState& s = frontEndState;
    snprintf(s.bannerTitle, sizeof s.bannerTitle, "    Brenmoor %s - Cortical Neural Network Simulator\n",
             kFrontEndVersion);
    snprintf(BannerNotice, sizeof BannerNotice,
             "Brenmoor %s (64-bit) - Copyright (c) the Brenmoor developers. All rights reserved.", kFrontEndVersion);
    swprintf(s.windowTitle, std::size(s.windowTitle), L"Brenmoor %ls (64-bit), Press 'F1' for Help",
             kFrontEndVersionWide);
}

// ---- Simulation commands of the dialogs and keys -------------------------------------------

void FrontEndStartOrStop(SSimulationBlock* block) {
    std::lock_guard<std::mutex> guard(actionLock);
    if (StateOf(block) != SimulationStopped) {
        StopSimulation(block);
        return;
    }
    phase.store(PhaseStarting);
    StartSimulation(block);
    phase.store(PhaseRunning);
}

void FrontEndPauseOrResume(SSimulationBlock* block) {
    std::lock_guard<std::mutex> guard(actionLock);
    const u32 state = StateOf(block);
    if (state == SimulationRunning) {
        PauseIfRunning(block);
    } else if (state == SimulationPaused) {
        ResumeIfPaused(block);
    }
}

void FrontEndStopIfActive(SSimulationBlock* block) {
    std::lock_guard<std::mutex> guard(actionLock);
    if (block && Active(GetSimulationState(block))) StopSimulation(block);
}

// ---- Headless parts ------------------------------------------------------------------------

namespace HeadlessFrontEnd {

void* CreateDialog(u32, SSimulationBlock*) {
    errno = ENXIO;  // no window system: no display, or an engine built without its windows
    return nullptr;
}
void DestroyDialog(void*) {}
void UpdateToolboxButtons(void*) {}
bool PumpMessage() { return false; }
void IgnoreKeyCommands(u8*, SSimulationBlock*) {}

void RunWithoutWindow(SSimulationBlock* block) {
    benchmarkSettings.noopengl = 1;
    fatalMessageBox = 0;
    if (processInfo.startEvent) processInfo.startEvent->Set();
    bool ownView = false;
    if (!pmuView.load()) {
        pmuView.store(new CPmuView(block));
        ownView = true;
    }
    while (!frontEndState.quitRequested.load()) platform::SleepMs(kHeadlessWaitMs);
    if (ownView) delete pmuView.exchange(nullptr);
}

int ConsoleMessageBox(const char* text, const char* caption, u32 buttons) {
    if ((buttons & kMessageBoxButtons) != kMessageBoxYesNoCancel) {
        LogMessage(LogWarning, 0, "%s: %s", caption, text);
        return kMessageBoxAnswerOk;
    }
    char question[512];
    snprintf(question, sizeof question, "%s %s", caption, text);
    switch (AskOnConsole(question)) {
    case 'y': return kMessageBoxAnswerYes;
    case 'n': return kMessageBoxAnswerNo;
    default: return kMessageBoxAnswerCancel;
    }
}

void ShowDialog(void*, bool) {}
void ToggleDialogs(void* const*, u32) {}
void EnableControls(void*, const u32*, u32, bool) {}
void ActivateDialog(void*) {}
void UpdateTransparencyControls(void*) {}
bool DialogFrame(void*, SScreenRect*) { return false; }
void PlaceDialog(void*, i32, i32) {}
// The start value: the engine's windows are not loaded yet. Without a display (and without a
// toolkit platform the user named) no window opens and nothing of the window system is loaded;
// otherwise the display part is loaded and its window system started (a "-noopengl" run on a
// display still shows the dialogs, only the 3-D window stays closed).
WindowSystemState StartWindowSystem(int argc, char** argv) {
    const char* platformName = getenv("QT_QPA_PLATFORM");
    const char* display = getenv("DISPLAY");
    if ((!platformName || !*platformName) && (!display || !*display)) {
        LogMessage(LogNormal, 0,
                   "No display (DISPLAY is not set): the dialogs and the 3-D window are off, and the simulation "
                   "runs without them.");
        return WindowSystemNoDisplay;
    }
    std::string why;
    if (!LoadDisplayPart(&why)) {
        LogMessage(LogNormal, 0, "The engine's windows cannot be loaded (%s): running without them, as with -noopengl.",
                   why.c_str());
        return WindowSystemNoDisplay;
    }
    if (frontEndHost.startWindowSystem == StartWindowSystem) return WindowSystemNoDialogs;  // a build without them
    return frontEndHost.startWindowSystem(argc, argv);
}
void StopWindowSystem() {}
bool LogWindowOf(void*, SLogWindow*) { return false; }
void BuildColourTables(SSimulationBlock*) {}
void ShaderUniformsChanged() {}
void CreateLgnInputView(SSimulationBlock* block) {
    if (SEngineContext* context = FindEngineContext(block)) context->lgnInputView = nullptr;  // no display, no record
}

}  // namespace HeadlessFrontEnd
