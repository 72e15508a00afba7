#include "varnel/ThreadBarrier.h"

#include "Eventually.h"
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/Spin.h"
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the crossings observed; the callback and the participants check each other.
struct SCrossingLog {
    u32 participants = 0;
    std::unique_ptr<std::atomic<u64>[]> arrivals;  ///< per participant: Arrive calls begun
    std::atomic<u64> callbacks{0};
    std::atomic<u32> inCallback{0};
    std::atomic<u64> overlaps{0};       ///< callbacks that found another callback running
    std::atomic<u64> notAlone{0};       ///< callbacks that found a participant not waiting in this crossing
    std::atomic<u64> wrongArgs{0};      ///< callbacks whose arguments were not this crossing's
    std::atomic<u64> earlyReleases{0};  ///< participants released before their crossing's callback ran
    std::atomic<u64> lastCrossing{~u64(0)};  ///< participants leave after this crossing (set by the callback)
    u64 target = 0;                     ///< crossings wanted

    explicit SCrossingLog(u32 n) : participants(n), arrivals(new std::atomic<u64>[n]) {
        for (u32 i = 0; i < n; ++i) arrivals[i] = 0;
    }
};

void CheckingCallback(u32 arg, u32 index, void* userData, u64 extra) {
    auto* log = static_cast<SCrossingLog*>(userData);
    if (log->inCallback.exchange(1) != 0) ++log->overlaps;
    const u64 crossing = log->callbacks.load() + 1;
    // Alone: every participant has begun exactly this crossing and none has gone on to the next.
    for (u32 i = 0; i < log->participants; ++i)
        if (log->arrivals[i].load() != crossing) ++log->notAlone;
    if (arg != u32(crossing) || extra != crossing * 3 || index >= log->participants) ++log->wrongArgs;
    // The serial end decides when to stop, so every participant leaves after the same crossing.
    if (crossing >= log->target) log->lastCrossing.store(crossing);
    log->callbacks.store(crossing);
    log->inCallback.store(0);
}

std::unique_ptr<CThreadBarrier> MakeBarrier(u8 blocking, u32 count, BarrierCallback cb, void* userData) {
    auto barrier = std::make_unique<CThreadBarrier>(blocking);
    barrier->callback = cb;
    barrier->userData = userData;
    barrier->SetParticipantCount(count);
    barrier->Arm();
    return barrier;
}

// `tokens` (one per participant) must outlive the barrier, as a participant's token does.
// Returns the crossings done.
u64 RunCrossings(CThreadBarrier& barrier, SBarrierToken* tokens, SCrossingLog& log, u64 crossings) {
    log.target = crossings;
    std::vector<std::thread> threads;
    for (u32 t = 0; t < log.participants; ++t) {
        threads.emplace_back([&, t] {
            SBarrierToken& token = tokens[t];
            u32 index = 0;
            ASSERT_EQ(barrier.Register(&index, &token), StatusOk);
            for (u64 k = 1;; ++k) {
                log.arrivals[index].store(k);
                barrier.Arrive(index, u32(k), k * 3);
                if (log.callbacks.load() != k) ++log.earlyReleases;
                if (k >= log.lastCrossing.load()) break;
            }
        });
    }
    for (auto& t : threads) t.join();
    return log.lastCrossing.load();
}

class BarrierModes : public ::testing::TestWithParam<u8> {};

INSTANTIATE_TEST_SUITE_P(Modes, BarrierModes, ::testing::Values(u8(BarrierBlocking), u8(BarrierSpinning), u8(BarrierAdaptive)),
                         [](const auto& info) {
                             return info.param == BarrierBlocking   ? "Blocking"
                                    : info.param == BarrierSpinning ? "Spinning"
                                                                    : "Adaptive";
                         });

// Ends the process with a report when the crossings stop moving for `idleMs`: a hung barrier
// fails the test instead of holding it for ever, however slowly a busy machine lets it cross.
class HangGuard {
public:
    HangGuard(const std::atomic<u64>& progress, u64 idleMs) : progress_(progress) {
        watcher_ = std::thread([this, idleMs] {
            u64 seen = progress_.load(), since = platform::TickCountMs();
            std::unique_lock<std::mutex> lk(lock_);
            while (!done_) {
                changed_.wait_for(lk, std::chrono::milliseconds(500));
                const u64 now = platform::TickCountMs(), p = progress_.load();
                if (p != seen) {
                    seen = p;
                    since = now;
                } else if (now - since > idleMs) {
                    std::fprintf(stderr, "no crossing for %llu ms after %llu crossings: the barrier hangs\n",
                                 (unsigned long long)idleMs, (unsigned long long)p);
                    std::abort();
                }
            }
        });
    }
    ~HangGuard() {
        {
            std::lock_guard<std::mutex> lk(lock_);
            done_ = true;
        }
        changed_.notify_all();
        watcher_.join();
    }

private:
    const std::atomic<u64>& progress_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread watcher_;
};

// 16 participants, 20,000 crossings: every crossing happens, in order, its callback once, on one
// thread, while all others wait, and nobody leaves a crossing before its callback has finished.
// On a busy machine this takes as long as it takes (a blocking crossing costs a kernel wake-up
// per waiter); only a crossing that never comes fails it.
TEST_P(BarrierModes, StressSixteenThreads) {
    constexpr u32 kThreads = 16;
    constexpr u64 kCrossings = 20000;
    SCrossingLog log(kThreads);
    std::vector<SBarrierToken> tokens(kThreads);
    auto barrier = MakeBarrier(GetParam(), kThreads, CheckingCallback, &log);
    const u64 start = platform::TickCountMs();
    u64 done = 0;
    {
        HangGuard guard(log.callbacks, 300000);
        done = RunCrossings(*barrier, tokens.data(), log, kCrossings);
    }
    std::printf("%llu crossings of %u threads in %llu ms\n", (unsigned long long)done, kThreads,
                (unsigned long long)(platform::TickCountMs() - start));
    EXPECT_EQ(done, kCrossings);
    EXPECT_EQ(log.callbacks.load(), done);
    EXPECT_EQ(log.overlaps.load(), 0u);
    EXPECT_EQ(log.notAlone.load(), 0u);
    EXPECT_EQ(log.wrongArgs.load(), 0u);
    EXPECT_EQ(log.earlyReleases.load(), 0u);
}

TEST_P(BarrierModes, OneParticipantRunsTheCallbackAtOnce) {
    SCrossingLog log(1);
    auto barrier = MakeBarrier(GetParam(), 1, CheckingCallback, &log);
    SBarrierToken token;
    u32 index = 7;
    ASSERT_EQ(barrier->Register(&index, &token), StatusOk);
    EXPECT_EQ(index, 0u);
    for (u64 k = 1; k <= 5; ++k) {
        log.arrivals[0].store(k);
        EXPECT_EQ(barrier->Arrive(0, u32(k), k * 3), StatusOk);
        EXPECT_EQ(log.callbacks.load(), k);
    }
    EXPECT_EQ(log.notAlone.load() + log.wrongArgs.load(), 0u);
}

TEST_P(BarrierModes, DestroyingAnArmedBarrierWakesItsWaiters) {
    auto barrier = MakeBarrier(GetParam(), 3, nullptr, nullptr);
    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    SBarrierToken tokens[2];
    u32 indices[2];
    for (int t = 0; t < 2; ++t) ASSERT_EQ(barrier->Register(&indices[t], &tokens[t]), StatusOk);
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            barrier->Arrive(indices[t], 0, 0);
            ++returned;
        });
    ASSERT_TRUE(Eventually([&] { return barrier->state->remaining.load() == 1; }));
    EXPECT_EQ(returned.load(), 0);
    barrier.reset();
    ASSERT_TRUE(Eventually([&] { return returned.load() == 2; }));
    for (auto& t : threads) t.join();
    EXPECT_EQ(tokens[0].event, nullptr);  // closed by the destruction
}

TEST(ThreadBarrier, CapacityInterfaceAndUnarmedUse) {
    CThreadBarrier barrier(1);
    EXPECT_EQ(barrier.GetCapacity(), 64u);
    void* out = nullptr;
    EXPECT_EQ(barrier.QueryInterface(&out, IID_IThreadBarrier), StatusOk);
    EXPECT_EQ(out, static_cast<IThreadBarrier*>(&barrier));
    barrier.Arm();  // count 0: stays unarmed
    EXPECT_EQ(barrier.state->armed.load(), 0);
    EXPECT_EQ(barrier.state->tokens, nullptr);
    SBarrierToken token;
    u32 index = 0;
    EXPECT_EQ(barrier.Register(&index, &token), StatusInvalidArgument);
    EXPECT_EQ(barrier.Arrive(0, 0, 0), StatusNotReady);
    EXPECT_EQ(barrier.Register(nullptr, &token), StatusInvalidArgument);
}

// The participant count is checked before the token table is written: a third participant of a
// two-participant barrier learns its index but writes nothing past the table.
TEST(ThreadBarrier, RegistrationBeyondTheCountIsRefusedBeforeWriting) {
    std::atomic<int> callbacks{0};
    auto barrier = MakeBarrier(1, 2, [](u32, u32, void* c, u64) { ++*static_cast<std::atomic<int>*>(c); }, &callbacks);
    SBarrierToken a, b, extra;
    u32 ia = 0, ib = 0, ix = 0;
    ASSERT_EQ(barrier->Register(&ia, &a), StatusOk);
    ASSERT_EQ(barrier->Register(&ib, &b), StatusOk);
    EXPECT_EQ(barrier->Register(&ix, &extra), StatusInvalidArgument);
    EXPECT_EQ(ix, 2u);
    EXPECT_EQ(extra.event, nullptr);
    EXPECT_EQ(barrier->state->tokens[0], &a);
    EXPECT_EQ(barrier->state->tokens[1], &b);

    // An index that was never registered is refused without counting as an arrival.
    EXPECT_EQ(barrier->Arrive(2, 0, 0), StatusInvalidArgument);
    EXPECT_EQ(barrier->Arrive(500, 0, 0), StatusInvalidArgument);
    EXPECT_EQ(barrier->state->remaining.load(), 2u);
    std::thread other([&] { barrier->Arrive(ib, 0, 0); });
    barrier->Arrive(ia, 0, 0);
    other.join();
    EXPECT_EQ(callbacks.load(), 1);
}

// Spinning mode: a participant whose release came before it started to wait returns at once and
// resets its event, so the signal of that release cannot end its next wait early.
TEST(ThreadBarrier, ReleasedBeforeWaitingReturnsAtOnceAndResetsItsEvent) {
    auto barrier = MakeBarrier(0, 2, nullptr, nullptr);
    SBarrierToken a, b;
    u32 ia = 0, ib = 0;
    ASSERT_EQ(barrier->Register(&ia, &a), StatusOk);
    ASSERT_EQ(barrier->Register(&ib, &b), StatusOk);
    a.released.store(1);
    a.event->Set();
    EXPECT_EQ(barrier->Arrive(ia, 0, 0), StatusOk);
    EXPECT_EQ(a.released.load(), 0);
    EXPECT_FALSE(a.event->IsSignalled());
    EXPECT_EQ(barrier->state->remaining.load(), 1u);
}

// Blocking mode: a signal left over from an earlier crossing wakes the participant, which finds
// itself not released and waits again until the real release.
TEST(ThreadBarrier, StaleSignalInBlockingModeWaitsAgain) {
    std::atomic<int> callbacks{0};
    auto barrier = MakeBarrier(1, 2, [](u32, u32, void* c, u64) { ++*static_cast<std::atomic<int>*>(c); }, &callbacks);
    SBarrierToken a, b;
    u32 ia = 0, ib = 0;
    ASSERT_EQ(barrier->Register(&ia, &a), StatusOk);
    ASSERT_EQ(barrier->Register(&ib, &b), StatusOk);
    std::atomic<bool> returned{false};
    a.event->Set();  // the stale signal
    std::thread waiter([&] {
        barrier->Arrive(ia, 0, 0);
        returned = true;
    });
    // The waiter takes the stale signal (the event goes back to unsignalled) and keeps waiting.
    ASSERT_TRUE(Eventually([&] { return barrier->state->remaining.load() == 1 && !a.event->IsSignalled(); }));
    platform::SleepMs(20);
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(callbacks.load(), 0);
    barrier->Arrive(ib, 0, 0);
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(callbacks.load(), 1);
}

// With spinning switched off (the capture gate's setting) waiters sleep at once: in spinning mode
// without the spin stages, in blocking mode without the watch before sleeping. Crossings still hold.
TEST_P(BarrierModes, CrossingsHoldWithoutSpinning) {
    SCrossingLog log(4);
    std::vector<SBarrierToken> tokens(4);
    auto barrier = MakeBarrier(GetParam(), 4, CheckingCallback, &log);
    barrier->SetNoSpin(true);
    RunCrossings(*barrier, tokens.data(), log, 2000);
    EXPECT_EQ(log.callbacks.load(), 2000u);
    EXPECT_EQ(log.overlaps.load() + log.notAlone.load() + log.wrongArgs.load() + log.earlyReleases.load(), 0u);
}

// A waiter whose partner keeps it waiting long sleeps through it: a blocking one at once, an
// adaptive one after a spin far shorter than the wait. Either uses next to no processor time.
TEST(ThreadBarrier, ALongWaitIsSleptNotSpun) {
    for (const u8 mode : {u8(BarrierBlocking), u8(BarrierAdaptive)}) {
        SCOPED_TRACE(int(mode));
        auto barrier = MakeBarrier(mode, 2, nullptr, nullptr);
        SBarrierToken a, b;
        u32 ia = 0, ib = 0;
        ASSERT_EQ(barrier->Register(&ia, &a), StatusOk);
        ASSERT_EQ(barrier->Register(&ib, &b), StatusOk);
        std::atomic<u64> waitedCpu{0};
        std::atomic<SVarnelStatus> waited{StatusNotReady};
        std::thread waiter([&] {
            const u64 before = platform::ThreadCpuNanos();
            waited.store(barrier->Arrive(ia, 0, 0));
            waitedCpu.store(platform::ThreadCpuNanos() - before);
        });
        // The partner comes only once the waiter waits (and, adaptive, has stopped spinning).
        if (mode == BarrierAdaptive)
            ASSERT_TRUE(Eventually([&] { return barrier->state->parked.load() == 1; }));
        else
            ASSERT_TRUE(Eventually([&] { return barrier->state->remaining.load() == 1; }));
        EXPECT_EQ(barrier->Arrive(ib, 0, 0), StatusOk);
        waiter.join();
        EXPECT_EQ(waited.load(), StatusOk);
        EXPECT_LT(waitedCpu.load(), 10000000u);  // asleep for nearly all of the wait
        if (mode == BarrierAdaptive) {
            EXPECT_EQ(a.waits.waits, 1u);
            EXPECT_EQ(a.waits.parks, 1u);
        }
    }
}

}  // namespace

// A participant that leaves (a lock-step retina whose thread ends) is no longer waited for: the
// crossing it leaves completes, and the others cross on without it.
TEST_P(BarrierModes, LeavingParticipantIsNotWaitedFor) {
    for (bool leaverIsLast : {false, true}) {
        std::atomic<u64> callbacks{0};
        std::atomic<u32> lastArg{99};
        auto barrier = std::make_unique<CThreadBarrier>(GetParam());
        barrier->callback = [](u32 arg, u32, void* userData, u64) {
            auto* c = static_cast<std::pair<std::atomic<u64>*, std::atomic<u32>*>*>(userData);
            ++*c->first;
            c->second->store(arg);
        };
        std::pair<std::atomic<u64>*, std::atomic<u32>*> context{&callbacks, &lastArg};
        barrier->userData = &context;
        barrier->SetParticipantCount(3);
        barrier->Arm();
        SBarrierToken tokens[3];
        u32 indices[3];
        for (int t = 0; t < 3; ++t) ASSERT_EQ(barrier->Register(&indices[t], &tokens[t]), StatusOk);
        const u64 crossings = 200;
        std::vector<std::thread> threads;
        // Two steady participants cross `crossings` times, in two phases per step.
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                for (u64 k = 0; k < crossings; ++k) EXPECT_EQ(barrier->Arrive(indices[t], u32(k % 2), 0), StatusOk);
            });
        // The third crosses ten times, then leaves in the middle of a step (phase 1 missing).
        for (u64 k = 0; k < 10; ++k) EXPECT_EQ(barrier->Arrive(indices[2], u32(k % 2), 0), StatusOk);
        EXPECT_EQ(barrier->Arrive(indices[2], 0, 0), StatusOk);
        if (leaverIsLast) {
            // Both others wait at this crossing for the leaver alone: its leave completes it.
            ASSERT_TRUE(Eventually([&] { return barrier->state->remaining.load() == 1; }));
        }
        EXPECT_EQ(barrier->Leave(indices[2], 1, 0), StatusOk);
        for (auto& t : threads) t.join();
        EXPECT_EQ(callbacks.load(), crossings);
        EXPECT_EQ(barrier->state->participating.load(), 2u);
        EXPECT_EQ(lastArg.load(), 1u);
        // Leaving twice is harmless; arriving after leaving is refused.
        EXPECT_EQ(barrier->Leave(indices[2], 0, 0), StatusOk);
        EXPECT_EQ(barrier->state->participating.load(), 2u);
        EXPECT_EQ(barrier->Arrive(indices[2], 0, 0), StatusInvalidArgument);
        EXPECT_EQ(barrier->Leave(7, 0, 0), StatusInvalidArgument);
    }
    CThreadBarrier unarmed(GetParam());
    EXPECT_EQ(unarmed.Leave(0, 0, 0), StatusNotReady);
}

// ---- Adaptive waits ---------------------------------------------------------------------

namespace {

// Records a wait of `waitUs` that followed `workUs` of work, after the waits recorded already.
void Wait(SAdaptiveWait* w, u64 workUs, u64 waitUs, bool parked = false, bool ownTaken = false) {
    const u64 arrived = (w->lastEnd ? w->lastEnd : 1000000) + workUs * 1000;
    RecordAdaptiveWait(w, arrived, arrived + waitUs * 1000, parked, ownTaken);
}

}  // namespace

// The spin of the next wait follows what the waits before it cost: about twice the typical wait,
// never beyond the cap; shortly after the waiter's processor was taken, never beyond the busy cap.
TEST(AdaptiveWait, TheSpinFollowsTheRecentWaits) {
    SAdaptiveWait w{};
    EXPECT_EQ(AdaptiveSpinNanos(w), kAdaptiveSpinStartNanos);  // nothing known yet
    for (int i = 0; i < 40; ++i) Wait(&w, 200, 10);
    EXPECT_NEAR(double(AdaptiveSpinNanos(w)), 21000.0, 500.0);
    for (int i = 0; i < 40; ++i) Wait(&w, 200, 400, true);
    EXPECT_NEAR(double(AdaptiveSpinNanos(w)), 801000.0, 5000.0);
    // Waits beyond the cap count as the cap: the spin never passes it.
    for (int i = 0; i < 40; ++i) Wait(&w, 5000, 6000, true);
    EXPECT_EQ(AdaptiveSpinNanos(w), kAdaptiveSpinMaxNanos);
    EXPECT_EQ(w.waits, 120u);
    EXPECT_EQ(w.parks, 80u);
    EXPECT_EQ(w.takenSeen, 0u);
    // One long wait does not undo what many short ones taught.
    SAdaptiveWait m{};
    for (int i = 0; i < 40; ++i) Wait(&m, 200, 10);
    Wait(&m, 2000, 30000, true);
    EXPECT_LT(AdaptiveSpinNanos(m), 2 * 10000u + 2 * kAdaptiveSpinMaxNanos / 8 + 1000u);
    // A wait whose spin found the processor taken: the next kBusyWaits spin at most the busy cap.
    Wait(&w, 200, 20, true, true);
    EXPECT_EQ(w.takenSeen, 1u);
    for (u32 i = 0; i < kBusyWaits; ++i) {
        EXPECT_LE(AdaptiveSpinNanos(w), kAdaptiveSpinBusyNanos) << i;
        Wait(&w, 5000, 6000, true);
    }
    EXPECT_EQ(AdaptiveSpinNanos(w), kAdaptiveSpinMaxNanos);
}

// A waiter that nobody waits for (the monitor) spins only while its waits are shorter than its
// cap; a waiter at the barrier spins on through waits of that length.
TEST(AdaptiveWait, WaitsBeyondTheCapAreSleptAtOnceWhereNobodyWaitsForTheWaiter) {
    for (const u64 waitUs : {u64(4), u64(400)}) {
        SCOPED_TRACE(waitUs);
        SAdaptiveWait monitor{}, barrier{};
        EXPECT_EQ(AdaptiveSpinNanos(monitor, kMonitorWaitLimits), kMonitorWaitLimits.startNanos);
        for (int i = 0; i < 40; ++i) {
            const u64 arrived = 1000000 + u64(i) * 1000000;
            RecordAdaptiveWait(&monitor, arrived, arrived + waitUs * 1000, waitUs > 20, false, kMonitorWaitLimits);
            RecordAdaptiveWait(&barrier, arrived, arrived + waitUs * 1000, waitUs > 200, false);
        }
        if (waitUs == 4) {
            EXPECT_NEAR(double(AdaptiveSpinNanos(monitor, kMonitorWaitLimits)), 9000.0, 500.0);
            EXPECT_NEAR(double(AdaptiveSpinNanos(barrier)), 9000.0, 500.0);
        } else {
            EXPECT_EQ(AdaptiveSpinNanos(monitor, kMonitorWaitLimits), 0u);
            EXPECT_NEAR(double(AdaptiveSpinNanos(barrier)), 801000.0, 5000.0);
        }
    }
}

namespace {

// The first `n` processors the test may run on (fewer where it may run on fewer).
std::vector<int> OwnProcessors(size_t n) {
    std::vector<int> cpus;
    const platform::SavedAffinity mine = platform::SaveThreadAffinity(pthread_self());
    for (int c = 0; mine.valid && c < CPU_SETSIZE && cpus.size() < n; ++c)
        if (CPU_ISSET(c, &mine.set)) cpus.push_back(c);
    return cpus;
}

// Keeps the calling thread on processor `cpu` alone.
bool PinTo(int cpu) { return platform::PlaceThread(pthread_self(), u16(cpu / 64), u64(1) << (cpu % 64), -1); }

std::atomic<u64> heldFrom{0}, heldUntil{0};

}  // namespace

// A waiter whose processor another thread takes while it spins (its look comes late) parks at
// once and leaves the processor to that thread; a later wait spins again.
TEST(ThreadBarrier, AWaiterWhoseProcessorIsTakenParksAtOnce) {
    const std::vector<int> own = OwnProcessors(1);
    ASSERT_FALSE(own.empty());
    const int shared = own[0];
    auto pin = [shared] { return PinTo(shared); };
    auto barrier = MakeBarrier(BarrierAdaptive, 2, nullptr, nullptr);
    SBarrierToken a, b;
    u32 ia = 0, ib = 0;
    ASSERT_EQ(barrier->Register(&ia, &a), StatusOk);
    ASSERT_EQ(barrier->Register(&ib, &b), StatusOk);
    // As if its waits had been 99 us: it would spin some 200 us, giving its processor away
    // between looks after the first 20.
    a.waits.waits = 1;
    a.waits.meanWait = 99000;
    std::atomic<bool> stop{false}, busyPinned{false}, busyRunning{false}, waiterPinned{false};
    std::thread busy([&] {
        busyPinned = pin();
        busyRunning = true;
        while (!stop.load(std::memory_order_relaxed)) platform::CpuPause();
    });
    std::thread waiter([&] {
        waiterPinned = pin();
        // Arrives only once the busy thread runs on the same processor, ready to take it.
        while (!busyRunning.load()) sched_yield();
        EXPECT_EQ(barrier->Arrive(ia, 0, 0), StatusOk);
    });
    ASSERT_TRUE(Eventually([&] { return barrier->state->parked.load() == 1; }));
    stop = true;
    busy.join();
    EXPECT_EQ(barrier->Arrive(ib, 0, 0), StatusOk);
    waiter.join();
    ASSERT_TRUE(busyPinned.load() && waiterPinned.load());
    EXPECT_EQ(a.waits.takenSeen, 1u);
    EXPECT_EQ(a.waits.parks, 1u);
    EXPECT_GT(AdaptiveSpinNanos(a.waits), 0u);
    EXPECT_LE(AdaptiveSpinNanos(a.waits), kAdaptiveSpinBusyNanos);
}

// A waiter held off its processor while it spins with no other thread running in its place (as a
// virtual machine's host holds a virtual processor back; here a signal whose handler sleeps) does
// not take the processor to be wanted: it goes on spinning. The waiter has a processor of its own,
// the test's threads another. A try in which another program of a loaded machine ran in the
// waiter's place does not count; where every try was so, the machine is too busy to show it.
void HoldTheWaiter(int) {
    heldFrom = platform::MonotonicNanos();
    const timespec pause{0, 300000};
    nanosleep(&pause, nullptr);
    heldUntil = platform::MonotonicNanos();
}

TEST(ThreadBarrier, AWaiterHeldBackWithoutAnotherThreadInItsPlaceGoesOnSpinning) {
    const std::vector<int> cpus = OwnProcessors(2);
    if (cpus.size() < 2) GTEST_SKIP() << "one processor: the waiter cannot have one of its own";
    auto pin = PinTo;
    struct sigaction action {}, before {};
    action.sa_handler = HoldTheWaiter;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    bool pinned = true;
    int clean = 0, takenInClean = 0;
    std::thread controller([&] {
        pinned = pin(cpus[0]);
        for (int attempt = 0; pinned && attempt < 40 && clean < 3; ++attempt) {
            auto barrier = MakeBarrier(BarrierAdaptive, 2, nullptr, nullptr);
            SBarrierToken a, b;
            u32 ia = 0, ib = 0;
            if (barrier->Register(&ia, &a) != StatusOk || barrier->Register(&ib, &b) != StatusOk) break;
            // As if its waits had been about a millisecond: it would spin some 2 ms.
            a.waits.waits = 1;
            a.waits.meanWait = 999000;
            const u64 spin = AdaptiveSpinNanos(a.waits);
            heldFrom = heldUntil = 0;
            std::atomic<u64> arriving{0}, released{0};
            std::atomic<bool> waiterPinned{false}, preempted{false};
            std::thread waiter([&] {
                waiterPinned = pin(cpus[1]);
                const u64 switches = platform::ThreadPreemptions();
                arriving = platform::MonotonicNanos();
                EXPECT_EQ(barrier->Arrive(ia, 0, 0), StatusOk);
                released = platform::MonotonicNanos();
                preempted = platform::ThreadPreemptions() != switches;
            });
            while (arriving.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            pthread_kill(waiter.native_handle(), SIGUSR1);
            while (heldUntil.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            EXPECT_EQ(barrier->Arrive(ib, 0, 0), StatusOk);
            waiter.join();
            pinned = waiterPinned.load();
            // Only a hold inside the spin, with no other thread in the waiter's place, shows it (a
            // slow machine may make the test's own release come after the spin: the waiter then
            // parks for that, which is not what is asked here).
            if (preempted || heldFrom <= arriving || heldUntil >= released || heldUntil >= arriving + spin) continue;
            ++clean;
            takenInClean += a.waits.takenSeen != 0;
        }
    });
    controller.join();
    sigaction(SIGUSR1, &before, nullptr);
    ASSERT_TRUE(pinned);
    if (clean == 0) GTEST_SKIP() << "in every try another thread ran in the waiter's place";
    EXPECT_EQ(takenInClean, 0) << "of " << clean << " tries";
}

// A resting participant is not waited for and is not woken by the crossings it sits out; the
// callback brings it back, and from the next crossing on it takes part again.
TEST(ThreadBarrier, ARestingParticipantSitsOutUntilTheCallbackBringsItBack) {
    struct SLog {
        CThreadBarrier* barrier = nullptr;
        u32 rester = 0;
        std::atomic<u64> callbacks{0};
        std::atomic<u64> resterArrivals{0};
        std::atomic<u64> wrong{0};
    } log;
    auto barrier = MakeBarrier(
        BarrierAdaptive, 3,
        [](u32, u32, void* userData, u64) {
            auto* l = static_cast<SLog*>(userData);
            const u64 c = ++l->callbacks;
            // Crossings 1-10 go without the rester; from 11 on it arrives at every one.
            const u64 expected = c <= 10 ? 0 : c - 10;
            if (l->resterArrivals.load() != expected) ++l->wrong;
            if (c == 10) l->barrier->Rejoin(l->rester);
        },
        &log);
    log.barrier = barrier.get();
    SBarrierToken tokens[3];
    u32 index[3];
    for (int t = 0; t < 3; ++t) ASSERT_EQ(barrier->Register(&index[t], &tokens[t]), StatusOk);
    log.rester = index[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 20; ++k) EXPECT_EQ(barrier->Arrive(index[t], 0, 0), StatusOk);
        });
    std::atomic<u64> callbacksWhenBack{0};
    threads.emplace_back([&] {
        EXPECT_EQ(barrier->Rest(index[2], 0, 0), StatusOk);
        callbacksWhenBack.store(log.callbacks.load());
        for (int k = 0; k < 10; ++k) {
            ++log.resterArrivals;
            EXPECT_EQ(barrier->Arrive(index[2], 0, 0), StatusOk);
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(log.callbacks.load(), 20u);
    EXPECT_EQ(log.wrong.load(), 0u);
    EXPECT_GE(callbacksWhenBack.load(), 10u);  // back only once crossing 10 was released
    EXPECT_FALSE(barrier->IsResting(index[2]));
    EXPECT_EQ(barrier->state->participating.load(), 3u);
}

// A resting participant that is dismissed, or whose barrier is disarmed or destroyed, wakes with
// 6 and takes no further part; resting is for the adaptive mode only.
TEST(ThreadBarrier, RestEndsWithTheRunOrADismissal) {
    for (const char* how : {"dismissed", "disarmed", "destroyed"}) {
        SCOPED_TRACE(how);
        auto barrier = MakeBarrier(BarrierAdaptive, 2, nullptr, nullptr);
        SBarrierToken a, b;
        u32 ia = 0, ib = 0;
        ASSERT_EQ(barrier->Register(&ia, &a), StatusOk);
        ASSERT_EQ(barrier->Register(&ib, &b), StatusOk);
        std::atomic<SVarnelStatus> rested{StatusOk};
        std::atomic<bool> returned{false};
        std::thread rester([&] {
            rested.store(barrier->Rest(ib, 0, 0));
            returned.store(true);
        });
        ASSERT_TRUE(Eventually([&] { return barrier->IsResting(ib); }));
        // The other crosses alone meanwhile.
        for (int k = 0; k < 5; ++k) EXPECT_EQ(barrier->Arrive(ia, 0, 0), StatusOk);
        EXPECT_FALSE(returned.load());
        if (std::string(how) == "dismissed")
            barrier->Dismiss(ib);
        else if (std::string(how) == "disarmed")
            barrier->Disarm();
        else
            barrier.reset();
        rester.join();
        EXPECT_EQ(rested.load(), StatusNotReady);
        if (barrier && std::string(how) == "dismissed") {
            EXPECT_EQ(barrier->Arrive(ib, 0, 0), StatusInvalidArgument);  // it left
            EXPECT_EQ(barrier->Arrive(ia, 0, 0), StatusOk);                // and is not waited for
        }
    }
    auto blocking = MakeBarrier(BarrierBlocking, 2, nullptr, nullptr);
    SBarrierToken t;
    u32 i = 0;
    ASSERT_EQ(blocking->Register(&i, &t), StatusOk);
    EXPECT_EQ(blocking->Rest(i, 0, 0), StatusInvalidArgument);
}
