#pragma once
// A small stand-in for the engine's side of the retina: its state word and step counter, the
// trigger event, the spike callback, and a two-phase thread barrier shared by compute-thread
// doubles and a lock-step retina (the object library's barrier, with its leave operation).
#include "optiloom/RetinaInterface.h"

#include "platform/Event.h"
#include "varnel/ThreadBarrier.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

class CFakeEngine {
public:
    /// `computeThreads` doubles; the barrier also counts the retina when `lockStep`.
    CFakeEngine(unsigned computeThreads, bool lockStep)
        : trigger(platform::Event::Create(nullptr, false, false)), barrier_(1), computeThreads_(computeThreads) {
        barrier_.callback = &CFakeEngine::SerialEnd;
        barrier_.userData = this;
        barrier_.SetParticipantCount(computeThreads + (lockStep ? 1 : 0));
        barrier_.Arm();
    }
    ~CFakeEngine() { StopComputeThreads(); }

    /// Hands the model the engine's callbacks, as the engine does when the simulation starts.
    void Connect(IRetinaInterface* retina, bool lockStep) {
        retina->SetSpikeCallback(&CFakeEngine::Submit, this);
        if (lockStep) {
            retina->SetBarrierCallbacks(&CFakeEngine::TokenSize, &CFakeEngine::Register, &CFakeEngine::Arrive, this);
            retina->SetBarrierLeaveCallback(&CFakeEngine::Leave);
        }
    }

    /// Starts the compute-thread doubles (the retina, when it is counted, must have left before
    /// they are stopped): each crosses phase 0 and phase 1 per step until told
    /// to end; the first counts the steps.
    void StartComputeThreads() {
        for (unsigned t = 0; t < computeThreads_; ++t) {
            u32 index = 0;
            auto token = std::make_unique<SBarrierToken>();
            barrier_.Register(&index, token.get());
            tokens_.push_back(std::move(token));
            threads_.emplace_back([this, index, t] {
                // The serial end of a step decides when all of them leave, after the same step.
                while (!finished_.load()) {
                    if (barrier_.Arrive(index, 0, 0) != StatusOk) break;
                    if (barrier_.Arrive(index, 1, 0) != StatusOk) break;
                    if (t == 0) std::atomic_ref<uint64_t>(stepCounter).fetch_add(1);
                }
            });
        }
    }
    void StopComputeThreads() {
        end_.store(true);
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    /// Steps completed by the barrier (phase-1 crossings).
    uint64_t Steps() const { return steps_.load(); }
    /// The spike lists of the completed steps, one per step (empty when nothing spiked).
    std::vector<std::vector<uint32_t>> SpikeLists() {
        std::lock_guard<std::mutex> g(lock_);
        return lists_;
    }
    /// Every spike callback in a free-running run.
    uint64_t Submissions() const { return submissions_.load(); }

    void SetState(uint32_t s) { std::atomic_ref<uint32_t>(state).store(s); }
    void SetStepCounter(uint64_t s) { std::atomic_ref<uint64_t>(stepCounter).store(s); }

    uint32_t state = 1;
    uint64_t stepCounter = 0;
    std::unique_ptr<platform::Event> trigger;

private:
    static uint32_t Submit(void* context, uint32_t population, uint32_t count, const uint32_t* cells) {
        auto* self = static_cast<CFakeEngine*>(context);
        std::lock_guard<std::mutex> g(self->lock_);
        self->current_.insert(self->current_.end(), cells, cells + count);
        ++self->submissions_;
        return population;
    }
    static uint32_t TokenSize(void*, uint8_t) { return 64; }
    static uint32_t Register(void* context, uint32_t* index, void* token) {
        return static_cast<CFakeEngine*>(context)->barrier_.Register(index, new (token) SBarrierToken());
    }
    static uint32_t Arrive(void* context, uint32_t index, uint32_t phase) {
        return static_cast<CFakeEngine*>(context)->barrier_.Arrive(index, phase, 0);
    }
    static uint32_t Leave(void* context, uint32_t index, uint32_t phase) {
        return static_cast<CFakeEngine*>(context)->barrier_.Leave(index, phase, 0);
    }
    // The end of phase 1 closes a step: its spikes were handed over between the two phases.
    static void SerialEnd(u32 phase, u32, void* userData, u64) {
        auto* self = static_cast<CFakeEngine*>(userData);
        if (phase != 1) return;
        std::lock_guard<std::mutex> g(self->lock_);
        self->lists_.push_back(std::move(self->current_));
        self->current_.clear();
        ++self->steps_;
        if (self->end_.load()) self->finished_.store(true);
    }

    std::vector<std::unique_ptr<SBarrierToken>> tokens_;  ///< outlive the barrier, as the engine's do
    CThreadBarrier barrier_;
    unsigned computeThreads_;
    std::vector<std::thread> threads_;
    std::atomic<bool> end_{false};       ///< asked to end
    std::atomic<bool> finished_{false};  ///< the compute threads leave after the step under way
    std::mutex lock_;
    std::vector<uint32_t> current_;
    std::vector<std::vector<uint32_t>> lists_;
    std::atomic<uint64_t> steps_{0};
    std::atomic<uint64_t> submissions_{0};
};
