/*
 * Connects a host program's windows to the engine. The factory functions make and delete a
 * controller under one process-wide lock, while each controller's own lock orders attaching,
 * detaching, starting and setting the log window. A simulation controller has to be attached
 * before Start, which takes the block from it, records the host's window, switches the process to
 * hosted mode, makes the stimulus panel and hands the block to a detached view thread. The window
 * handles and the hosted flag are process-wide, so they outlast the controller.
 */
#include "control/VisController.h"

#include "SimulationBlock.h"
#include "control/FrontEndHost.h"
#include "control/SimulationController.h"
#include "control/simulationControl.h"

#include "varnel/VarnelLog.h"

#include "platform/Thread.h"

#include <new>
#include <system_error>
#include <thread>

SHostedWindows hostedWindows;

namespace {

constexpr const char* kStartFailed = "Error occurred while attempting to create visualization instance!";

std::mutex& FactoryLock() {
    static std::mutex lock;
    return lock;
}

void HostedVisualisationThread(SSimulationBlock* block) { RunVisualisationThread(block, platform::PriorityAboveNormal); }

}  // namespace

CVisControllerImpl::~CVisControllerImpl() {
    std::lock_guard<std::mutex> guard(lock);
    controller = nullptr;
}

int CVisControllerImpl::Start(u64 parentWindow) {
    // Held to the end of Start, so a detach from another thread waits until the block is no longer
    // needed here. The mutex is not recursive: nothing called from Start may call back into this
    // controller on the same thread.
    std::lock_guard<std::mutex> guard(lock);
    // Nothing to show without a simulation controller and its block.
    if (!controller) {
        LogMessage(LogNormal, 0, "%s", kStartFailed);
        return 0;
    }
    hostedWindows.hostWindow.store(parentWindow);
    // From now on StartSimulation accepts repeated starts in one process, and StopSimulation
    // leaves the project and its server in place.
    hostedMode.store(true);
    SSimulationBlock* block = controller->GetSimulationBlock();
    if (!block) {
        LogMessage(LogNormal, 0, "%s", kStartFailed);
        return 0;
    }
    block->visualizationEnabled = 1;
    // A host program without the panel's template still gets the view.
    void* panel = frontEndHost.createDialog(IDD_STIMULUS_PANEL, block);
    hostedWindows.stimulusPanel.store(panel);
    if (panel) frontEndHost.showDialog(panel, true);
    // The view's thread runs until its window ends; nothing here stops or waits for it. An engine
    // built without its 3-D window leaves the host's view empty.
    if (frontEndHost.runVisualisationWindow != HeadlessFrontEnd::RunWithoutWindow) {
        try {
            // The thread receives the block and not this controller, so releasing the controller
            // does not disturb a running view.
            std::thread(HostedVisualisationThread, block).detach();
            // Reached only if the thread was created; in a build without the window Start still
            // returns 1 while this stays false.
            visualisationStarted.store(true);
        } catch (const std::system_error&) {
            LogMessage(LogError, 0, "Unable to start the visualization thread.");
            return 0;
        }
    } else {
        LogMessage(LogNormal, 0, "No visualization window is available in this build: the host's view stays empty.");
    }
    LogMessage(LogNormal, 0, "Visualization Engine Async. Thread Started!");
    return 1;
}

void CVisControllerImpl::AttachSimulation(ISimulationController* simulation) {
    std::lock_guard<std::mutex> guard(lock);
    if (controller) controller = nullptr;  // DetachSimulation: the previous one is only forgotten
    // The cast is unchecked: the object must really be a CSimulationController. Null stays null
    // and makes Start return 0.
    controller = static_cast<CSimulationController*>(simulation);
}

void CVisControllerImpl::DetachSimulation() {
    std::lock_guard<std::mutex> guard(lock);
    controller = nullptr;
}

int CVisControllerImpl::SetLogWindow(void* editWindow) {
    std::lock_guard<std::mutex> guard(lock);
    PrepareBannerTexts();
    SLogWindow sink{};
    if (editWindow && frontEndHost.logWindowOf(editWindow, &sink)) {
        SetLogWindowTarget(&sink);
    } else {
        SetLogWindowTarget(nullptr);
    }
    static const char kStars[] = "**************************************************************";
    constexpr u32 kFlags = LogNoTimestamp | LogWindowFlags;
    LogMessage(LogNormal, kFlags, "%s", "");
    LogMessage(LogNormal, kFlags, "%s", kStars);
    LogMessage(LogNormal, kFlags, "%s", frontEndState.bannerTitle);
    LogMessage(LogNormal, kFlags, "%s", "");
    LogMessage(LogNormal, kFlags, "%s", kStars);
    LogMessage(LogNormal, kFlags, "%s", "");
    return 1;
}

void CVisControllerImpl::Release() { ReleaseVisController(this); }

CSimulationController* CVisControllerImpl::Attached() {
    std::lock_guard<std::mutex> guard(lock);
    // The lock covers only the read; it does not keep the simulation controller alive for the
    // caller.
    return controller;
}

void ReleaseVisController(CVisControllerImpl* controller) {
    std::lock_guard<std::mutex> guard(FactoryLock());
    // The destructor takes the controller's own lock, so no method may release the controller
    // while holding it.
    delete controller;
}

void RelaunchElevated() {
    static std::atomic<bool> said{false};
    // exchange returns the earlier value, so of several simultaneous callers exactly one logs.
    if (said.exchange(true)) return;
    LogMessage(LogNormal, 0,
               "An elevated copy of the program is not started on this system: it runs on with the rights it has.");
}

bool IsWow64() { return false; }

extern "C" IVisController* CreateVisualization() {
    std::lock_guard<std::mutex> guard(FactoryLock());
    auto* controller = new (std::nothrow) CVisControllerImpl();
    if (!controller) {
        LogMessage(LogError, 0, "IVisControllerFactory: Unable to create visualization instance!");
        return nullptr;
    }
    controller->OnCreated();
    return controller;
}

extern "C" void InitializeVisControllerFactory() {
    // The lock is a function-local static, ready on first use; nothing else to prepare.
    (void)FactoryLock();
}
