#include "varnel/ThreadBarrier.h"

#include "Eventually.h"
#include "platform/Clock.h"
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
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
    u64 budgetMs = 0;                   ///< 0: none; else the callback ends the run early once it has passed
    u64 startMs = platform::TickCountMs();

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
    if (crossing >= log->target ||
        (log->budgetMs && platform::TickCountMs() - log->startMs > log->budgetMs))
        log->lastCrossing.store(crossing);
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
u64 RunCrossings(CThreadBarrier& barrier, SBarrierToken* tokens, SCrossingLog& log, u64 crossings, u64 budgetMs = 0) {
    log.target = crossings;
    log.budgetMs = budgetMs;
    log.startMs = platform::TickCountMs();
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

INSTANTIATE_TEST_SUITE_P(Modes, BarrierModes, ::testing::Values(u8(1), u8(0)),
                         [](const auto& info) { return info.param ? "Blocking" : "Spinning"; });

// 16 participants, 100,000 crossings: the callback runs once per crossing, on one thread, while
// all others wait, and nobody leaves a crossing before its callback has finished. A blocking
// crossing costs a kernel wake-up per waiter (a hundred microseconds or more on some virtual
// machines), so the run takes a while; the time budget only guards against a hang.
TEST_P(BarrierModes, StressSixteenThreads) {
    constexpr u32 kThreads = 16;
    constexpr u64 kCrossings = 100000;
    constexpr u64 kBudgetMs = 240000;
    SCrossingLog log(kThreads);
    std::vector<SBarrierToken> tokens(kThreads);
    auto barrier = MakeBarrier(GetParam(), kThreads, CheckingCallback, &log);
    const u64 start = platform::TickCountMs();
    const u64 done = RunCrossings(*barrier, tokens.data(), log, kCrossings, kBudgetMs);
    std::printf("%llu crossings of %u threads in %llu ms%s\n", (unsigned long long)done, kThreads,
                (unsigned long long)(platform::TickCountMs() - start), done < kCrossings ? " (time budget reached)" : "");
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

// A blocking barrier's waiter sleeps on its event at once: it uses next to no processor time
// while it waits. With a watch set (the engine's compute barrier) it first watches the release.
TEST(ThreadBarrier, BlockingWaitersSleepAtOnceUnlessAWatchIsSet) {
    for (const u64 watch : {u64(0), u64(250000000)}) {
        SCOPED_TRACE(watch);
        auto barrier = MakeBarrier(1, 2, nullptr, nullptr);
        barrier->SetWatch(watch);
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
        platform::SleepMs(300);
        EXPECT_EQ(barrier->Arrive(ib, 0, 0), StatusOk);
        waiter.join();
        EXPECT_EQ(waited.load(), StatusOk);
        if (watch == 0)
            EXPECT_LT(waitedCpu.load(), 10000000u);  // asleep for nearly all of 300 ms
        else
            EXPECT_GT(waitedCpu.load(), 1000000u);   // awake, watching, for part of its 250 ms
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
