/*
 * Runs one function on a set of threads, each bound to the processor place and node that the
 * thread layout gives its worker index, and waits for them all. The threads report their end
 * through a counting semaphore, which the calling thread takes once per worker. A worker whose
 * thread cannot be made runs on the calling thread instead and reports in the same way.
 */
#include "circuit/CircuitWorkers.h"

#include "runtime/BasicThread.h"
#include "runtime/Topology.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <semaphore>
#include <string>
#include <vector>

namespace {

class CPhaseWorker : public BasicThread {
public:
    CPhaseWorker(const std::function<void(u32, u8)>& body, u32 worker, u8 node, std::counting_semaphore<>& done)
        : BasicThread(nullptr, false, ThreadCategoryOther, nullptr), body_(body), worker_(worker), node_(node), done_(done) {
        SetName(("Build worker " + std::to_string(worker)).c_str());
    }
    // Run reads this class's members, so the thread has to be over before they go.
    ~CPhaseWorker() override { Stop(kThreadWaitInfinite); }
    i32 Run() override {
        body_(worker_, node_);
        done_.release();
        return 0;
    }

private:
    // A reference, like done_: both objects must outlive the thread.
    const std::function<void(u32, u8)>& body_;
    u32 worker_;
    u8 node_;
    std::counting_semaphore<>& done_;
};

}  // namespace

// The count was checked when the simulation started (ValidWorkerCount).
SPhaseWorkers PhaseWorkersOf(const SSimulationBlock* block) { return {block->threadLayout, block->workerCount}; }

u8 PhaseWorkerNode(const SPhaseWorkers& workers, u32 worker) {
    const SThreadLayout* layout = workers.layout;
    if (!layout || worker >= layout->workerCount || worker >= kMaxLayoutWorkers) return 0;
    return layout->workerNode[worker];
}

void RunPhaseWorkers(const SPhaseWorkers& placement, u32 workers, const std::function<void(u32, u8)>& body, u32 roundMs,
                     const std::function<void()>& afterWait) {
    std::counting_semaphore<> done(0);
    // Declared after the semaphore and so destroyed before it: each thread has stopped by the time
    // the semaphore goes.
    std::vector<std::unique_ptr<CPhaseWorker>> threads;
    u32 started = 0;
    for (u32 w = 0; w < workers; ++w) {
        auto thread = std::make_unique<CPhaseWorker>(body, w, PhaseWorkerNode(placement, w), done);
        const SThreadLayout* layout = placement.layout;
        if (layout && w < layout->workerCount && w < kMaxLayoutWorkers) thread->SetPlacement(layout->workers[w]);
        if (thread->Create() && thread->Resume()) {
            ++started;
        } else {
            // A thread the system will not make: its share is done here.
            body(w, PhaseWorkerNode(placement, w));
            done.release();
            ++started;
        }
        threads.push_back(std::move(thread));
    }
    // A round that times out counts no worker but still reaches afterWait.
    for (u32 ended = 0; ended < started;) {
        if (roundMs == 0) {
            done.acquire();
            ++ended;
        } else if (done.try_acquire_for(std::chrono::milliseconds(roundMs))) {
            ++ended;
        }
        if (afterWait) afterWait();
    }
}
