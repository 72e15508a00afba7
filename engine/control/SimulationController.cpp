/*
 * Creates simulation controllers, keeps a list of the live ones, and carries out a host's commands
 * on the simulation block, project and project server that each controller owns. Start, stop,
 * pause and resume check the state on the caller's thread, then hand a static procedure to a
 * detached thread, which does the work and posts events to the host's callback. Two recursive
 * locks order this: commandLock lets one command in at a time, stateLock covers the block's
 * lifetime, state changes and event delivery. Where both are needed commandLock comes first, and
 * the detached procedures take stateLock alone, because a waiting command still holds commandLock.
 */
#include "control/SimulationController.h"

#include "NeuroProject/NeuroProject.h"
#include "SimulationBlock.h"
#include "control/EngineContext.h"
#include "control/ProjectStartup.h"
#include "control/VisController.h"
#include "control/simulationControl.h"
#include "runtime/HomeFile.h"
#include "runtime/OutOfMemory.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"
#include "varnel/VarnelMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

// The factory's list of the controllers it made. Its storage outlives every controller.
std::mutex& FactoryLock() {
    static std::mutex lock;
    return lock;
}
// Touched only with FactoryLock held. The list holds plain addresses: a controller that was never
// released is not deleted when the list goes.
std::vector<CSimulationController*>& CreatedControllers() {
    static std::vector<CSimulationController*> created;
    return created;
}

[[noreturn]] void MallocFailed() {
    MallocErrorExit();
}

// The event is shared by the thread and a waiting creator: whoever lets go of it last deletes it,
// so that a creator woken by the signal never frees it while the signal is still being given.
void LetGo(CVarnelEvent* event) {
    if (event && event->Release() == 0) delete event;
}

}  // namespace

// Runs on the new thread. Who frees the call record depends on autoFree: 0 means a creator waits
// and frees it, 1 means this thread is its last user.
void DetachedCallThreadProc(SDetachedCall* call) {
    call->fn(call->arg);
    // Copied out of the record first, since a waiting creator may free the record as soon as the
    // event is set.
    auto* event = static_cast<CVarnelEvent*>(call->event);
    if (!call->autoFree) {
        if (event) event->Set();
        LetGo(event);
        return;
    }
    LetGo(event);
    free(call);
}

// On false no thread has taken the record, so it and the event holds still belong to the caller.
bool StartDetachedThread(SDetachedCall* call) {
    try {
        std::thread(DetachedCallThreadProc, call).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// ---- The factory ---------------------------------------------------------------------------

ISimulationController* CreateSimulationWith(const SSimulationServices& services, DetachedThreadStarter startThread) {
    // Held until the new controller is listed, so a release on another thread finds it either
    // absent or fully entered.
    std::lock_guard<std::mutex> guard(FactoryLock());
    auto* controller = new (std::nothrow) CSimulationController(services, startThread);
    if (!controller) {
        LogMessage(LogError, 0, "ISimulationControllerClassFactory: Unable to create simulation instance!");
        return nullptr;
    }
    controller->OnCreated();
    CreatedControllers().push_back(controller);
    return controller;
}

extern "C" ISimulationController* CreateSimulation() { return CreateSimulationWith(ProductionSimulationServices()); }

extern "C" void InitializeSimulationControllerFactory() {
    // The lock is a function-local static, ready on first use; nothing else to prepare.
    (void)FactoryLock();
}

// A null controller, or one of another class, fails the cast and gives null.
extern "C" CNeuroProject* SimulationControllerProject(ISimulationController* controller) {
    auto* own = dynamic_cast<CSimulationController*>(controller);
    return own ? own->ProjectObject() : nullptr;
}

// Answers 0 when the folder was taken, and 1 for a foreign or null controller or a refused path.
extern "C" u32 SimulationControllerSetHomeDirectory(ISimulationController* controller, const char* path) {
    auto* own = dynamic_cast<CSimulationController*>(controller);
    return own && own->SetHomeDirectory(path) ? 0u : 1u;
}

// The pointer is only compared with the list before anything is read through it, so an address
// that is not listed is ignored. Of two threads releasing the same controller, only the one that
// removes the entry deletes it.
void ReleaseSimulationController(CSimulationController* controller) {
    CSimulationController* found = nullptr;
    {
        std::lock_guard<std::mutex> guard(FactoryLock());
        auto& created = CreatedControllers();
        auto it = std::find(created.begin(), created.end(), controller);
        if (it == created.end()) return;
        found = *it;
        created.erase(it);
    }
    // Outside the factory lock: the destructor waits for stateLock and stops the server, and
    // creating or releasing other controllers need not wait for that.
    delete found;
}

// ---- The controller ------------------------------------------------------------------------

void PostProjectEvent(CSimulationController* controller, i32 category, i32 code, u64 data) {
    controller->PostEvent(category, code, data);
}

// No block exists yet. Initialize or GetSimulationBlock makes it, and until then Start, Stop,
// Pause, Resume and LoadProject return without doing anything.
CSimulationController::CSimulationController(const SSimulationServices& services, DetachedThreadStarter startThread)
    : services(services), startThread(startThread) {}

// Takes stateLock, so it waits for a detached procedure that is at work under it. The project goes
// last because both the server and the block's context refer to it.
CSimulationController::~CSimulationController() {
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    delete projectServer;  // stops the server before its project goes
    projectServer = nullptr;
    if (block) {
        EndEngineContext(block);
        DeleteStateLock(block);
        ::operator delete(block, std::align_val_t(16));
        block = nullptr;
    }
    delete project;
    project = nullptr;
}

// Block, project and server are made together, so a block that exists means a project exists too;
// a failed project allocation takes the block down again. The caller holds stateLock. Later calls
// find the block and change nothing.
bool CSimulationController::MakeBlockAndProject() {
    if (!block) {
        void* memory = ::operator new(sizeof(SSimulationBlock), std::align_val_t(16), std::nothrow);
        if (!memory) MallocFailed();
        // The block comes from raw memory without a constructor, so this gives every field its
        // first value.
        memset(memory, 0, sizeof(SSimulationBlock));
        block = static_cast<SSimulationBlock*>(memory);
        EngineContextOf(block).controller = this;
        EngineContextOf(block).services = services;
        project = new (std::nothrow) CNeuroProject();
        if (!project) {
            EndEngineContext(block);
            ::operator delete(block, std::align_val_t(16));
            block = nullptr;
            return false;
        }
        projectServer = new (std::nothrow) CProjectServer(project, this);
        if (!projectServer) BookkeepingAllocationFailed();
        SetProjectOf(block, project);
        EngineContextOf(block).projectServer = projectServer;
        InitializeStateLock(block);
    }
    return true;
}

bool CSimulationController::Initialize() {
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    const bool fresh = !block;
    MakeBlockAndProject();
    if (block) {
        SetBlockDefaults(block, false);
        // Written after the defaults, so the chosen folder stands whatever they put there.
        ApplyHomeDirectory();
        if (!fresh) DeleteStateLock(block);
        InitializeStateLock(block);
    }
    return block && project;
}

// Stores the folder with exactly one slash at its end: "/data//" is trimmed to "/data" and kept as
// "/data/", while "/" stays "/". A null, empty or overlong path is refused and the earlier folder
// stays.
bool CSimulationController::SetHomeDirectory(const char* path) {
    std::lock_guard<std::recursive_mutex> command(commandLock);
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    std::string folder = path ? path : "";
    if (folder.empty()) return false;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // The process-wide copy (dumps, benchmark reports) refuses a path it would cut; the block's
    // copy holds twice as much.
    static SHomeDirectory processHome;
    // Leaves room for the added slash and a terminating zero, which ApplyHomeDirectory relies on
    // when it copies without checking the length.
    static_assert(sizeof processHome.path + 1 < sizeof SSimulationBlock::homeDirectory);
    if (!::SetHomeDirectory(&processHome, folder.c_str())) return false;
    homeDirectory = folder == "/" ? folder : folder + "/";
    ApplyHomeDirectory();
    return true;
}

// A folder set before the block exists waits in homeDirectory until Initialize or LoadProject
// calls this.
void CSimulationController::ApplyHomeDirectory() {
    if (!block || homeDirectory.empty()) return;
    memset(block->homeDirectory, 0, sizeof block->homeDirectory);
    memcpy(block->homeDirectory, homeDirectory.data(), homeDirectory.size());
}

SSimulationBlock* CSimulationController::GetSimulationBlock() {
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    MakeBlockAndProject();
    return block;
}

// Ends a simulation in progress, resets the block and records the new path. False means there is
// no block or project yet.
bool CSimulationController::LoadProject(const std::string& path) {
    std::lock_guard<std::recursive_mutex> command(commandLock);
    if (!block || !project) return false;
    if (std::atomic_ref<u32>(block->simulationState).load() != SimulationStopped) {
        std::lock_guard<std::recursive_mutex> guard(stateLock);
        // Read again under the lock: a detached start or stop may have finished while this thread
        // waited for it.
        const u32 state = std::atomic_ref<u32>(block->simulationState).load();
        if (state == SimulationRunning || state == SimulationPaused) {
            PostEvent(kSimulationEventCategory, SimStopping, 0);
            StopSimulation(block);
            PostEvent(kSimulationEventCategory, SimStopped, 0);
        }
    }
    {
        std::lock_guard<std::recursive_mutex> guard(stateLock);
        // The request/reply server goes first: its thread reads the block and takes the state
        // lock for every request, and a request served while the lock is made anew below waited
        // on the old one for ever (the next project never came, its server never stopped).
        projectServer->Stop();
        // The old lock is deleted before the defaults can overwrite it, and the new one is made
        // after them.
        DeleteStateLock(block);
        SetBlockDefaults(block, true);
        ApplyHomeDirectory();
        InitializeStateLock(block);
        // Project and server outlive the reset, so the block is pointed at them again.
        SetProjectOf(block, project);
        EngineContextOf(block).projectServer = projectServer;
        projectServer->ResetProject();
        memset(block->projectPath, 0, sizeof block->projectPath);
        // A longer path is cut to leave the last byte zero, so the stored path always ends.
        const size_t n = std::min(path.size(), sizeof block->projectPath - 1);
        memcpy(block->projectPath, path.data(), n);
        block->projectReloadPending = 1;
        PostEvent(kProjectEventCategory, ProjectPathSet, 0);
    }
    return true;
}

// Takes no lock, so a host can poll while a start or stop holds stateLock. Without a block the
// output is left as it was.
void CSimulationController::GetState(int* out) {
    if (block && out) *out = int(std::atomic_ref<u32>(block->simulationState).load(std::memory_order_acquire));
}

void CSimulationController::GetStepCount(u64* out) {
    if (block && out) *out = StepCounterOf(block);
}

// Runs body on a detached thread, with this controller as its argument. With wait the event has
// two holds, the thread's and the creator's, and whichever is dropped second deletes it; without
// wait the thread's hold is the only one. The failedStateEvent is posted if no thread starts, for
// example SimPaused when a stop was asked of a paused simulation.
void CSimulationController::RunDetached(void (*body)(void*), bool wait, i32 failedStateEvent) {
    auto* call = static_cast<SDetachedCall*>(calloc(1, sizeof(SDetachedCall)));
    if (!call) return;  // nothing is started
    auto* done = new (std::nothrow) CVarnelEvent(nullptr, 0, 0);
    if (done) done->AddRef();                // the thread's hold
    if (done && wait) done->AddRef();        // and the waiting creator's
    call->fn = body;
    call->arg = this;
    call->event = done;
    call->autoFree = wait ? 0 : 1;
    if (!startThread(call)) {
        // No thread: the command did nothing, and the host hears the state it stays in.
        if (done && wait) done->Release();  // the creator's hold; LetGo drops the thread's
        LetGo(done);
        free(call);
        LogMessage(LogError, 0, "SimulationController: no thread could be created for the command; it was not carried out.");
        std::lock_guard<std::recursive_mutex> guard(stateLock);
        PostEvent(kSimulationEventCategory, failedStateEvent, 0);
        return;
    }
    if (!wait) return;
    // The caller still holds commandLock here, so a body that took that lock would never finish.
    // Nor may the caller hold stateLock, as it does inside an event callback, because the body
    // needs it.
    if (done) done->Wait(kVarnelInfinite);
    LetGo(done);
    free(call);
}

void CSimulationController::Start(bool wait) {
    std::lock_guard<std::recursive_mutex> command(commandLock);
    if (!block || !project) return;
    RunDetached(&CSimulationController::StartProc, wait, SimStopped);
}

void CSimulationController::Stop(bool wait) {
    std::lock_guard<std::recursive_mutex> command(commandLock);
    if (!block || !project) return;
    const u32 state = std::atomic_ref<u32>(block->simulationState).load();
    if (state != SimulationRunning && state != SimulationPaused) return;
    RunDetached(&CSimulationController::StopProc, wait, state == SimulationRunning ? SimRunning : SimPaused);
}

void CSimulationController::Pause() {
    std::lock_guard<std::recursive_mutex> command(commandLock);
    if (!block || !project || std::atomic_ref<u32>(block->simulationState).load() != SimulationRunning) return;
    RunDetached(&CSimulationController::PauseProc, false, SimRunning);
}

void CSimulationController::Resume() {
    std::lock_guard<std::recursive_mutex> command(commandLock);
    if (!block || !project || std::atomic_ref<u32>(block->simulationState).load() != SimulationPaused) return;
    RunDetached(&CSimulationController::ResumeProc, false, SimPaused);
}

// Holds stateLock from the first event to the last, so no other event comes between on another
// thread; PostEvent takes the lock again, which a recursive mutex allows.
void CSimulationController::StartProc(void* arg) {
    auto* self = static_cast<CSimulationController*>(arg);
    std::lock_guard<std::recursive_mutex> guard(self->stateLock);
    if (!self->block || !self->project) return;
    self->PostEvent(kSimulationEventCategory, SimStarting, 0);
    StartSimulation(self->block);
    self->PostEvent(kSimulationEventCategory, SimRunning, 0);
}

void CSimulationController::StopProc(void* arg) {
    auto* self = static_cast<CSimulationController*>(arg);
    std::lock_guard<std::recursive_mutex> guard(self->stateLock);
    if (!self->block || !self->project) return;
    // Checked again because the state may have changed since Stop looked. Two quick stops can both
    // see a running simulation and start two threads; the second finds it stopped and posts
    // nothing.
    const u32 state = std::atomic_ref<u32>(self->block->simulationState).load();
    if (state != SimulationRunning && state != SimulationPaused) return;
    self->PostEvent(kSimulationEventCategory, SimStopping, 0);
    StopSimulation(self->block);
    self->PostEvent(kSimulationEventCategory, SimStopped, 0);
}

void CSimulationController::PauseProc(void* arg) {
    auto* self = static_cast<CSimulationController*>(arg);
    // Waits for a start still in hand, so SimPaused reaches the host after that start's
    // SimRunning.
    std::lock_guard<std::recursive_mutex> guard(self->stateLock);
    if (!self->block || !self->project) return;
    PauseIfRunning(self->block);
    self->PostEvent(kSimulationEventCategory, SimPaused, 0);
}

void CSimulationController::ResumeProc(void* arg) {
    auto* self = static_cast<CSimulationController*>(arg);
    std::lock_guard<std::recursive_mutex> guard(self->stateLock);
    if (!self->block || !self->project) return;
    ResumeIfPaused(self->block);
    self->PostEvent(kSimulationEventCategory, SimRunning, 0);
}

// A null buffer with size 0 asks for the size needed, which is 8 where pointers have 8 bytes.
// Otherwise 0 means the pointer was copied, but an unknown id also gives 0 and leaves the buffer
// untouched.
u32 CSimulationController::GetParameter(u32 id, u32, u32 size, void* buffer) {
    std::lock_guard<std::recursive_mutex> command(commandLock);
    if (id != kParameterStimulusPanel) return 0;
    if (!buffer) return size == 0 ? u32(sizeof(void*)) : kParameterBufferTooSmall;
    if (size < sizeof(void*)) return kParameterBufferTooSmall;
    // The panel is the process's: the visualisation controller's Start made it (or none).
    void* panel = hostedWindows.stimulusPanel.load();
    // Copies the pointer, not the panel, and makes no demand on the buffer's alignment.
    memcpy(buffer, &panel, sizeof(void*));
    return 0;
}

// Unknown codes are ignored and answered 0; 1 means a known command found no block. The flag is
// stored atomically without stateLock, so the switch does not wait for a start or stop.
u32 CSimulationController::SendCommand(u32 code) {
    std::lock_guard<std::recursive_mutex> command(commandLock);
    if (code != kCommandThalamicReleaseOn && code != kCommandThalamicReleaseOff) return 0;
    if (!block) return 1;
    std::atomic_ref<u8>(block->thalamicMpspInsertion).store(code == kCommandThalamicReleaseOn ? 1 : 0);
    return 0;
}

void CSimulationController::SetEventCallback(SimulationEventCallback fn, void* context) {
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    callback = fn;
    callbackContext = context;
    callbackSet = true;
}

// Events are delivered under the same lock, so once this returns no other thread is still inside
// the old callback or will use its context.
void CSimulationController::ClearEventCallback() {
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    callbackSet = false;
    callback = nullptr;
    callbackContext = nullptr;
}

void CSimulationController::OnCreated() {}

// Deletes this object if it is listed, so the caller must not use the pointer afterwards.
void CSimulationController::Release() { ReleaseSimulationController(this); }

// Calls the host on the posting thread with stateLock held, so a slow callback delays state
// changes. With no callback set the event is dropped, not kept for later.
void CSimulationController::PostEvent(i32 category, i32 code, u64 data) {
    std::lock_guard<std::recursive_mutex> guard(stateLock);
    if (!callbackSet || !callback) return;
    void* memory = ::operator new(sizeof(SSimulationEvent), std::align_val_t(16), std::nothrow);
    if (!memory) MallocFailed();
    auto* event = new (memory) SSimulationEvent{this, data, callbackContext, category, code};
    // The event is freed as soon as the callback returns, so the host must copy what it wants to
    // keep.
    callback(event);
    ::operator delete(memory, std::align_val_t(16));
}
