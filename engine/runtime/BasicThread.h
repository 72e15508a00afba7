#pragma once
// The one way the engine starts, pauses and stops its long-lived threads. A BasicThread owns one
// system thread that waits at a start gate until it is resumed, can be placed on a NUMA node and
// processor before it runs, registers itself in a ThreadRegistry while its body runs, and is asked
// to stop or pause through flags that its body checks at safe points. A thread is never killed or
// suspended from outside: one that does not stop in time is reported and left to finish.
#include "runtime/Topology.h"

#include "varnel/VarnelTypes.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
class Event;
}
struct SWorkStealQueue;
class BasicThread;

/// Time-out that never expires.
inline constexpr u32 kThreadWaitInfinite = 0xFFFFFFFFu;
/// How long a destructor waits for a thread that has not stopped before reporting it.
inline constexpr u32 kThreadDestructorWaitMs = 33 * 30;

/// Registry categories of the engine's threads.
enum ThreadCategory : u8 {
    ThreadCategoryOther = 0,
    ThreadCategoryCompute = 1,  ///< CPU compute threads
    ThreadCategoryServer = 2,   ///< the request/reply server thread
};

/// Base of waitable objects.
class BasicWaitable {
public:
    virtual ~BasicWaitable() = default;
};

/// An event with a name: automatic reset, initially not signalled, unnamed unless given one.
struct SWaitableEvent {
    SWaitableEvent();
    ~SWaitableEvent();
    std::unique_ptr<platform::Event> event;  ///< the event
    std::string name;                        ///< its name ("" for the engine's own)
};

/// The threads whose bodies are running, counted by category. Keeps the threads' full names
/// (the system keeps only 15 characters).
class ThreadRegistry : public BasicWaitable {
public:
    explicit ThreadRegistry(SWaitableEvent& waitable);
    ThreadRegistry(const ThreadRegistry&) = delete;
    ThreadRegistry& operator=(const ThreadRegistry&) = delete;
    ~ThreadRegistry() override;

    /// Adds a thread whose body is about to run.
    void Register(BasicThread* thread);
    /// Removes a thread whose body has returned; the last one out sets the event.
    void Unregister(BasicThread* thread);
    /// Live threads of all categories.
    i32 Live() const;
    /// Live threads of one category (0-2).
    i32 Count(u8 category) const;
    /// Full names of the live threads, in registration order.
    std::vector<std::string> Names() const;

    SWaitableEvent& waitable;           ///< set when the last live thread ends
    i32 counts[3];                      ///< live threads per category
    i32 live;                           ///< live threads of all categories
    mutable std::mutex lock;            ///< guards the counts and the list
    std::vector<BasicThread*> threads;  ///< live threads
};

/// The engine's process-wide registry (the request/reply server thread registers here).
ThreadRegistry& EngineThreadRegistry();

class BasicThread {
public:
    /// Stores the settings (worker index -1, not placed, named "Thread"); with `createNow` the
    /// system thread is created at once, waiting at its start gate. `registry` may be null.
    BasicThread(ThreadRegistry* registry, bool createNow, u8 category, SWorkStealQueue* workQueue);
    BasicThread(const BasicThread&) = delete;
    BasicThread& operator=(const BasicThread&) = delete;
    /// Stops the thread (waiting kThreadDestructorWaitMs, then reporting it and waiting for it to
    /// return). A subclass must stop its thread in its own destructor: by the time this one runs,
    /// the subclass's part of the object that its body uses is gone.
    virtual ~BasicThread();

    /// Kept for the slot order; returns 0.
    virtual i32 Reserved();
    /// The body: returns the exit code. Long bodies call CheckPoint() at safe points.
    virtual i32 Run();

    /// Creates the system thread, waiting at its start gate; false when the system refused.
    bool Create();
    /// The kernel's id of the running thread; 0 before it runs.
    int SystemId() const { return systemId.load(std::memory_order_acquire); }
    /// Opens the start gate, or lifts a pause. False when there is no thread.
    bool Resume();
    /// Places the thread (now, if it exists, and again when its body starts).
    void SetPlacement(const SWorkerPlacement& placement);
    /// Sets the priority (platform::ThreadPriority values); best effort, applied when the body
    /// starts or at once while it runs.
    void SetPriority(i32 priority);
    /// Replaces the name (the system sees its first 15 characters).
    void SetName(const char* text);
    /// The full name.
    std::string Name() const;

    /// Asks the body to end (opening the start gate of a thread that never ran, so that it can see
    /// the request) and waits up to `timeoutMs`. True when the body has returned; false, with a
    /// report, when it is still running (it is not killed).
    bool Stop(u32 timeoutMs);
    /// Asks the body to end without waiting.
    void RequestStop();
    /// Waits up to `timeoutMs` for the body to return; true when it has (or there is no thread).
    bool Wait(u32 timeoutMs);

    /// Asks the body to park at its next CheckPoint().
    void RequestPause();
    /// Waits up to `timeoutMs` until the body is parked (or has returned).
    bool WaitPaused(u32 timeoutMs);
    /// For the body, at safe points: parks while a pause is requested; false once a stop is
    /// requested (the body should then return).
    bool CheckPoint();

    std::atomic<u8> stopRequested;  ///< set by Stop; the body returns when it sees it
    std::atomic<u8> running;        ///< the thread has been resumed and its body may run
    std::atomic<u8> created;        ///< the system thread exists
    std::atomic<u8> finished;       ///< the body has returned
    i32 exitCode;                   ///< value returned by Run
    u8 category;                    ///< registry category (ThreadCategory)
    SWorkStealQueue* workQueue;     ///< the queue the worker index is drawn from, or null
    std::atomic<i32> workerIndex;   ///< -1 until the thread joins its work queue
    SWorkerPlacement placement;     ///< where the thread runs
    u8 placementValid;              ///< `placement` has been set
    ThreadRegistry* registry;       ///< where the running body is registered, or null

private:
    static void Entry(BasicThread* self);
    void ApplyPlacement();

    mutable std::mutex lock;      ///< guards the gate, the pause state, the name and creation
    std::condition_variable cv;   ///< gate opened, pause lifted or entered, body returned
    bool resumed = false;         ///< the start gate is open
    bool parked = false;          ///< the body waits in CheckPoint
    std::atomic<u8> pauseRequested{0};
    std::mutex joinLock;          ///< one joiner at a time
    std::thread handle;           ///< the system thread
    std::string name;             ///< full name
    i32 priority = 0;             ///< requested priority
    bool prioritySet = false;     ///< SetPriority was called
    std::atomic<int> systemId{0}; ///< kernel id of the running thread
};

/// Asks every thread to stop, then waits for each against one shared deadline `timeoutMs` away
/// (any number of threads). Returns how many did not stop; each of those is reported.
u32 StopThreads(BasicThread* const* threads, u32 count, u32 timeoutMs);
