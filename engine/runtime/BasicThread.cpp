/*
 * Runs a body on a system thread steered by flags and one condition variable, and keeps a registry
 * of the bodies now running. Create starts the system thread, which blocks in Entry until Resume
 * or RequestStop opens the gate. Entry then applies priority and placement, joins the work queue,
 * registers, calls Run, unregisters and marks the thread finished. Those who wait for a pause or
 * an end sleep on the same condition variable as the body, so wake-ups go to all of them and each
 * rechecks its own condition.
 */
#include "runtime/BasicThread.h"

#include "runtime/managedWork.h"

#include "varnel/VarnelLog.h"

#include "platform/Event.h"
#include "platform/Thread.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;

// Waits on `cv` until `done` or the time-out; kThreadWaitInfinite waits for good.
template <class Done>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, u32 timeoutMs, Done done) {
    if (timeoutMs == kThreadWaitInfinite) {
        cv.wait(lk, done);
        return true;
    }
    // Returns the condition's value at the deadline, so a time-out of 0 is a plain check of the
    // state.
    return cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), done);
}

void ReportNotStopped(const BasicThread& thread, u32 timeoutMs) {
    LogMessage(LogError, 0, "Thread \"%s\" did not stop within %u ms; it is left running until it returns.",
               thread.Name().c_str(), timeoutMs);
}

}  // namespace

SWaitableEvent::SWaitableEvent() : event(platform::Event::Create(nullptr, false, false)) {}
// Defined here because the header only forward-declares platform::Event, and the unique_ptr needs
// the complete type to delete it.
SWaitableEvent::~SWaitableEvent() = default;

ThreadRegistry::ThreadRegistry(SWaitableEvent& waitableEvent) : waitable(waitableEvent), counts{0, 0, 0}, live(0) {}

ThreadRegistry::~ThreadRegistry() {
    std::lock_guard<std::mutex> guard(lock);
    threads.clear();
    counts[0] = counts[1] = counts[2] = 0;
    live = 0;
}

void ThreadRegistry::Register(BasicThread* thread) {
    std::lock_guard<std::mutex> guard(lock);
    threads.push_back(thread);
    // The remainder keeps an unexpected category inside the three counters: 4 is counted under 1.
    // Unregister maps it the same way, so the category must not change while the body runs.
    ++counts[thread->category % 3];
    ++live;
}

void ThreadRegistry::Unregister(BasicThread* thread) {
    std::lock_guard<std::mutex> guard(lock);
    threads.erase(std::remove(threads.begin(), threads.end(), thread), threads.end());
    --counts[thread->category % 3];
    if (--live == 0 && waitable.event) waitable.event->Set();
}

i32 ThreadRegistry::Live() const {
    std::lock_guard<std::mutex> guard(lock);
    return live;
}

i32 ThreadRegistry::Count(u8 category) const {
    std::lock_guard<std::mutex> guard(lock);
    return counts[category % 3];
}

std::vector<std::string> ThreadRegistry::Names() const {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> names;
    names.reserve(threads.size());
    // Name() takes the thread's own lock while the registry's is held. Register and Unregister
    // must therefore not be called under a thread's lock, or the two orders could deadlock; Entry
    // calls them outside it.
    for (const BasicThread* t : threads) names.push_back(t->Name());
    return names;
}

ThreadRegistry& EngineThreadRegistry() {
    // Declared before the registry that refers to it, so it is destroyed after it.
    static SWaitableEvent event;
    static ThreadRegistry registry(event);
    return registry;
}

BasicThread::BasicThread(ThreadRegistry* threadRegistry, bool createNow, u8 threadCategory, SWorkStealQueue* queue)
    : stopRequested(0),
      running(0),
      created(0),
      finished(0),
      exitCode(0),
      category(threadCategory),
      workQueue(queue),
      workerIndex(-1),
      placement{},
      placementValid(0),
      registry(threadRegistry),
      name("Thread") {
    if (createNow) Create();
}

BasicThread::~BasicThread() {
    // A late thread is reported by Stop and then waited for without limit, because Entry still
    // uses this object's members.
    if (created && !finished && !Stop(kThreadDestructorWaitMs)) Wait(kThreadWaitInfinite);
    std::lock_guard<std::mutex> guard(joinLock);
    if (handle.joinable()) handle.join();
}

i32 BasicThread::Reserved() { return 0; }
i32 BasicThread::Run() { return 0; }

bool BasicThread::Create() {
    std::lock_guard<std::mutex> guard(lock);
    if (created) return true;
    try {
        // The new thread may run at once, but Entry first needs the lock held here, so the handle,
        // name and placement are set before it gets past the gate.
        handle = std::thread(&BasicThread::Entry, this);
    } catch (const std::system_error&) {
        // `created` stays 0, so a later call can try again.
        return false;
    }
    created = 1;
    platform::SetThreadName(handle.native_handle(), name.c_str());
    if (placementValid) ApplyPlacement();
    return true;
}

bool BasicThread::Resume() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!created) return false;
        // Only the first call opens the gate, and it leaves a pause requested earlier in force:
        // the body then parks at its first CheckPoint. Lifting that takes another call.
        if (!resumed) {
            resumed = true;
            running = 1;
        } else {
            pauseRequested = 0;
        }
    }
    cv.notify_all();
    return true;
}

void BasicThread::ApplyPlacement() {
    const SWorkerPlacement& p = placement;
    // Processors are numbered across groups of 64, so group 1, number 5 gives 69. A filler has no
    // ideal processor and passes -1.
    const int ideal = p.filler ? -1 : int(p.idealProcessor.group) * 64 + int(p.idealProcessor.number);
    platform::PlaceThread(handle.native_handle(), p.affinity.group, p.affinity.mask, ideal);
}

void BasicThread::SetPlacement(const SWorkerPlacement& p) {
    std::lock_guard<std::mutex> guard(lock);
    placement = p;
    placementValid = 1;
    if (created && !finished) ApplyPlacement();
}

void BasicThread::SetPriority(i32 value) {
    std::lock_guard<std::mutex> guard(lock);
    priority = value;
    prioritySet = true;
    // The id is 0 until the gate opens; before that the value is only stored, and Entry applies
    // it.
    const int id = systemId;
    if (id && !finished) platform::SetThreadPriority(id, value);
}

void BasicThread::SetName(const char* text) {
    std::lock_guard<std::mutex> guard(lock);
    name = text ? text : "";
    if (created && !finished) platform::SetThreadName(handle.native_handle(), name.c_str());
}

std::string BasicThread::Name() const {
    std::lock_guard<std::mutex> guard(lock);
    return name;
}

void BasicThread::RequestStop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        // A stop asked for before Create is not remembered.
        if (!created || finished) return;
        stopRequested = 1;
        // A thread that never ran must run its body to see the request and return.
        if (!resumed) {
            resumed = true;
            running = 1;
        }
    }
    cv.notify_all();
}

bool BasicThread::Wait(u32 timeoutMs) {
    {
        std::unique_lock<std::mutex> lk(lock);
        if (!created) return true;
        if (!WaitFor(cv, lk, timeoutMs, [&] { return finished != 0; })) return false;
    }
    std::lock_guard<std::mutex> guard(joinLock);
    // A thread cannot join itself, so a call from the body's own thread leaves the handle for a
    // later Wait or the destructor.
    if (handle.joinable() && handle.get_id() != std::this_thread::get_id()) handle.join();
    return true;
}

bool BasicThread::Stop(u32 timeoutMs) {
    if (!created) return true;
    if (finished) return Wait(0);
    RequestStop();
    if (Wait(timeoutMs)) return true;
    ReportNotStopped(*this, timeoutMs);
    return false;
}

void BasicThread::RequestPause() {
    pauseRequested = 1;
}

bool BasicThread::WaitPaused(u32 timeoutMs) {
    std::unique_lock<std::mutex> lk(lock);
    return WaitFor(cv, lk, timeoutMs, [&] { return parked || finished != 0; });
}

bool BasicThread::CheckPoint() {
    // The flags are read without the lock to keep the usual pass cheap. The wait tests them again
    // under it, so a Resume in between is not missed. A stop outranks a pause, and a parked body
    // wakes for either.
    if (pauseRequested && !stopRequested) {
        std::unique_lock<std::mutex> lk(lock);
        parked = true;
        cv.notify_all();
        cv.wait(lk, [&] { return !pauseRequested || stopRequested; });
        parked = false;
    }
    return !stopRequested;
}

void BasicThread::Entry(BasicThread* self) {
    {
        std::unique_lock<std::mutex> lk(self->lock);
        self->cv.wait(lk, [&] { return self->resumed; });
        self->systemId = platform::CurrentThreadId();
        if (self->prioritySet && self->priority != 0) platform::SetThreadPriority(self->systemId, self->priority);
        // Placing from inside moves the thread to its processor now, not at its next wake-up.
        if (self->placementValid) self->ApplyPlacement();
    }
    if (self->workQueue) {
        const i32 ticket = i32(JoinWorkStealQueue(self->workQueue));
        i32 unset = -1;
        // Takes the ticket only if the index is still -1; an index assigned beforehand is kept.
        self->workerIndex.compare_exchange_strong(unset, ticket);
    }
    if (self->registry) self->registry->Register(self);
    self->running = 1;
    self->exitCode = self->Run();
    self->running = 0;
    // Unregistered before it counts as finished, so that whoever saw it finish sees the counts drop.
    if (self->registry) self->registry->Unregister(self);
    {
        std::lock_guard<std::mutex> guard(self->lock);
        // Cleared at the end, so after the body has returned this flag no longer tells whether a
        // stop was asked for.
        self->stopRequested = 0;
        self->finished = 1;
        self->systemId = 0;
        self->cv.notify_all();
    }
}

u32 StopThreads(BasicThread* const* threads, u32 count, u32 timeoutMs) {
    // All are asked before any is waited for, so they wind down side by side.
    for (u32 i = 0; i < count; ++i)
        if (threads[i]) threads[i]->RequestStop();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    u32 notStopped = 0;
    for (u32 i = 0; i < count; ++i) {
        if (!threads[i]) continue;
        // What remains of the shared time: with 100 ms, a first thread that takes 70 leaves 30 for
        // the second. Once it is used up, the remaining threads are just checked with a time-out
        // of 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!threads[i]->Wait(u32(left > 0 ? left : 0))) {
            ReportNotStopped(*threads[i], timeoutMs);
            ++notStopped;
        }
    }
    return notStopped;
}
