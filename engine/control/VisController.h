#pragma once
// The visualisation controller: how a host program (the desktop IDE) shows the engine's live 3-D
// view and stimulus panel inside its own windows. The host makes one with CreateVisualization,
// attaches its simulation controller, hands it the edit window for the engine's log, and starts it
// with the window that is to contain the view. Starting puts the whole engine into hosted mode,
// makes the stimulus panel from the host program's own dialog templates (the panel's widget is
// then what the simulation controller's GetParameter 0x1000 gives the host) and runs the 3-D
// window on a thread of its own.
//
// Window handles are the window system's: the parent is a native window id (an X11 window), the
// log window and the panel are the host's widgets as the window system sees them (the toolkit's
// widget pointers).
#include "varnel/VarnelTypes.h"

#include <atomic>
#include <mutex>

/// The value the engine's 3-D window and its host share in the host handshake: the window,
/// made inside the host's window, announces itself with an X client message
/// "_BRENMOOR_HOST_HANDSHAKE" whose first word is this value and whose second is the window's id;
/// the host takes the window only when the first word matches.
inline constexpr u32 HostHandshakeMagic = 0x42524E4Du;

class ISimulationController;
class CSimulationController;
struct SSimulationBlock;

class IVisController {
public:
    /// Starts hosted mode inside `parentWindow`; 1 started, 0 failed.
    virtual int Start(u64 parentWindow) = 0;
    /// Attaches the simulation controller (not owned); a previous one is detached first.
    virtual void AttachSimulation(ISimulationController* controller) = 0;
    virtual void DetachSimulation() = 0;
    /// Does nothing.
    virtual void Reserved() = 0;
    /// Sends the engine's log to the host's edit window, after the product banner; always 1.
    /// `editWindow` is the host's text widget itself (a QPlainTextEdit* or QTextEdit* of this
    /// process); anything else, or null, leaves the log without a window.
    virtual int SetLogWindow(void* editWindow) = 0;
    /// Does nothing.
    virtual void OnCreated() = 0;
    /// Deletes the controller.
    virtual void Release() = 0;
    virtual ~IVisController() = default;
};

class CVisControllerImpl final : public IVisController {
public:
    CVisControllerImpl() = default;
    /// Forgets the attached controller; the 3-D window's thread runs on until its window ends.
    ~CVisControllerImpl() override;
    CVisControllerImpl(const CVisControllerImpl&) = delete;
    CVisControllerImpl& operator=(const CVisControllerImpl&) = delete;

    int Start(u64 parentWindow) override;
    void AttachSimulation(ISimulationController* controller) override;
    void DetachSimulation() override;
    void Reserved() override {}
    int SetLogWindow(void* editWindow) override;
    void OnCreated() override {}
    void Release() override;

    /// The attached controller (tests).
    CSimulationController* Attached();
    /// Whether Start made the 3-D window's thread.
    bool VisualisationStarted() const { return visualisationStarted.load(); }

private:
    std::mutex lock;
    CSimulationController* controller = nullptr;  ///< not owned
    std::atomic<bool> visualisationStarted{false};
};

/// The windows of hosted mode.
struct SHostedWindows {
    /// The native window that contains the engine's 3-D view (0: none).
    std::atomic<u64> hostWindow{0};
    /// The stimulus panel that Start made (null: none, or the host carries no template 109).
    std::atomic<void*> stimulusPanel{nullptr};
};
extern SHostedWindows hostedWindows;

/// Deletes a controller that CreateVisualization made (null: nothing).
void ReleaseVisController(CVisControllerImpl* controller);

/// Starting an elevated copy of the program: this system has no such relaunch (the camera
/// server and the hardware counters need no elevation here, or are reported as unavailable), so
/// it says so once and returns.
void RelaunchElevated();
/// Whether this is a 32-bit process on a 64-bit system: never in these builds.
bool IsWow64();

extern "C" {
/// A new visualisation controller, or null (logged) when it cannot be made.
__attribute__((visibility("default"))) IVisController* CreateVisualization();
/// Readies the factory (idempotent).
__attribute__((visibility("default"))) void InitializeVisControllerFactory();
}
