#pragma once
// The simulation controller: the object through which a host program (the desktop IDE) drives
// one simulation inside the engine. It owns the simulation block and the project; every start,
// stop, pause and resume runs on a short-lived worker thread of its own, and state changes reach
// the host through its event callback.
//
// Locks, in this order: the command lock (serialises the host's commands), the state lock (held
// by a worker body for its whole run and by every event delivery), the block's state lock. Both
// controller locks are recursive, so a body may post events from inside the start.
#include "control/SimulationServices.h"
#include "varnel/VarnelTypes.h"

#include <mutex>
#include <string>

struct SSimulationBlock;
class CNeuroProject;
class CProjectServer;

/// Event categories and codes a controller posts.
inline constexpr i32 kSimulationEventCategory = 1;
enum SimulationEventCode : i32 {
    SimStarting = 0x100,
    SimRunning = 0x101,
    SimPaused = 0x102,
    SimStopping = 0x103,
    SimStopped = 0x104,
    ProjectLoaded = 0x200,
    ProjectLoadFailed = 0x201,
    ProjectPathSet = 0x202,
};

class CSimulationController;

/// The record a host's callback receives, valid only during the call.
struct alignas(16) SSimulationEvent {
    CSimulationController* sender;  ///< the posting controller
    u64 data;                       ///< 0 for every event the engine posts
    void* userData;                 ///< the context given to SetEventCallback
    i32 category;                   ///< 1 simulation state, 2 project
    i32 code;                       ///< a SimulationEventCode
};
static_assert(sizeof(SSimulationEvent) == 32);

using SimulationEventCallback = void (*)(SSimulationEvent* event);

/// One call handed to a detached worker thread.
struct SDetachedCall {
    void (*fn)(void* arg);  ///< the body to run
    void* arg;              ///< its argument (the controller)
    void* event;            ///< an automatic-reset event (CVarnelEvent), unsignalled
    u8 autoFree;            ///< 1: the thread frees the record and the event; 0: it signals the event
};
static_assert(sizeof(SDetachedCall) == 32);

/// Id of the one parameter GetParameter answers: the stimulus panel's window.
inline constexpr u32 kParameterStimulusPanel = 0x1000;
/// Status of GetParameter for a buffer that is too small.
inline constexpr u32 kParameterBufferTooSmall = 0x80000000u;
/// Command codes of SendCommand.
inline constexpr u32 kCommandThalamicReleaseOff = 0x30000;
inline constexpr u32 kCommandThalamicReleaseOn = 0x30001;

class ISimulationController {
public:
    virtual bool Initialize() = 0;
    virtual bool LoadProject(const std::string& path) = 0;
    virtual void GetState(int* out) = 0;
    virtual void GetStepCount(u64* out) = 0;
    virtual void Start(bool wait) = 0;
    virtual void Stop(bool wait) = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    virtual u32 GetParameter(u32 id, u32 reserved, u32 size, void* buffer) = 0;
    virtual u32 SendCommand(u32 code) = 0;
    virtual void SetEventCallback(SimulationEventCallback callback, void* context) = 0;
    virtual void ClearEventCallback() = 0;
    virtual void OnCreated() = 0;
    virtual void Release() = 0;
    virtual ~ISimulationController() = default;
};

/// Starts a detached worker thread running `call` (the controller's way, given when it is made, so
/// that a test can make thread creation fail). False when no thread could be made.
using DetachedThreadStarter = bool (*)(SDetachedCall* call);
/// The default starter: a detached thread running DetachedCallThreadProc.
bool StartDetachedThread(SDetachedCall* call);

class CSimulationController final : public ISimulationController {
public:
    /// A controller whose block starts and stops through `services`, and whose commands run on
    /// the threads `startThread` makes.
    explicit CSimulationController(const SSimulationServices& services = ProductionSimulationServices(),
                                   DetachedThreadStarter startThread = &StartDetachedThread);
    /// Frees the block and destroys the project; the host stops the simulation first.
    ~CSimulationController() override;
    CSimulationController(const CSimulationController&) = delete;
    CSimulationController& operator=(const CSimulationController&) = delete;

    bool Initialize() override;
    bool LoadProject(const std::string& path) override;
    void GetState(int* out) override;
    void GetStepCount(u64* out) override;
    void Start(bool wait) override;
    void Stop(bool wait) override;
    void Pause() override;
    void Resume() override;
    u32 GetParameter(u32 id, u32 reserved, u32 size, void* buffer) override;
    u32 SendCommand(u32 code) override;
    void SetEventCallback(SimulationEventCallback callback, void* context) override;
    void ClearEventCallback() override;
    void OnCreated() override;
    void Release() override;

    /// The block, made with the project first when missing (null when the project cannot be).
    SSimulationBlock* GetSimulationBlock();
    /// Delivers an event to the host's callback under the state lock; nothing without one.
    void PostEvent(i32 category, i32 code, u64 data);

    /// The project object (made with the block; null before Initialize).
    CNeuroProject* ProjectObject() const { return project; }

    /// The host's home directory, in place of the block's default (the program's folder): the
    /// brain data and tract caches of every later start are read below it, and the engine's other
    /// files (dumps, benchmark reports) written there. False (nothing changed) for null, "" or a
    /// path the block cannot hold.
    bool SetHomeDirectory(const char* path);

private:
    bool MakeBlockAndProject();
    /// Gives the block the host's home directory, when the host gave one (after its defaults).
    void ApplyHomeDirectory();
    void RunDetached(void (*body)(void*), bool wait, i32 failedStateEvent);
    static void StartProc(void* self);
    static void StopProc(void* self);
    static void PauseProc(void* self);
    static void ResumeProc(void* self);

    std::recursive_mutex stateLock;    ///< block, project, callback; held by the worker bodies
    std::recursive_mutex commandLock;  ///< serialises the host's commands
    CNeuroProject* project = nullptr;  ///< owned
    CProjectServer* projectServer = nullptr;  ///< owned: serves the project once loaded
    SSimulationBlock* block = nullptr; ///< owned
    const SSimulationServices services;       ///< the block's, given to its engine context
    const DetachedThreadStarter startThread;  ///< makes the worker thread of each command
    std::string homeDirectory;         ///< the host's, with its trailing '/'; empty: the default
    bool callbackSet = false;
    void* callbackContext = nullptr;
    SimulationEventCallback callback = nullptr;
};

/// Runs a detached call: fn(arg), then signals the event (autoFree 0) or frees both (autoFree 1).
void DetachedCallThreadProc(SDetachedCall* call);

/// Removes `controller` from the factory's list and deletes it; a pointer the factory did not
/// make (or made and already released) is ignored.
void ReleaseSimulationController(CSimulationController* controller);

/// A new controller whose block starts and stops through `services` and whose commands run on
/// the threads `startThread` makes, or null (logged) when it cannot be made.
ISimulationController* CreateSimulationWith(const SSimulationServices& services,
                                            DetachedThreadStarter startThread = &StartDetachedThread);

extern "C" {
/// A new controller with the production services, or null (logged) when it cannot be made.
__attribute__((visibility("default"))) ISimulationController* CreateSimulation();
/// Makes the factory's lock ready (idempotent).
__attribute__((visibility("default"))) void InitializeSimulationControllerFactory();
/// The project object of a controller this engine made, or null (also for null): a host reads
/// the project tree from it after ProjectLoaded (through the tree's exported readers).
__attribute__((visibility("default"))) CNeuroProject* SimulationControllerProject(ISimulationController* controller);
/// Sets the home directory of a controller this engine made (CSimulationController::
/// SetHomeDirectory): 0, or 1 (StatusInvalidArgument) for another controller, no path or one too
/// long.
__attribute__((visibility("default"))) u32 SimulationControllerSetHomeDirectory(ISimulationController* controller,
                                                                                const char* path);
}
