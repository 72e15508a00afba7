// The thread pool base (start, pause and stop of its threads together) and the multiply-with-carry
// streams with their replaceable initial-state source.
#include "runtime/BasicThreadPool.h"
#include "runtime/RandomStreams.h"
#include "runtime/managedWork.h"

#include "LogCapture.h"
#include "TestThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// Independent arithmetic of one stream pair: 64-bit products, reduced by hand.
u32 ReferenceStep(u32& z, u32& w) {
    // An unsigned long long constant widens the product, so no carry bit can be lost before the
    // high half is added. The largest case still fits 32 bits: 18000 * 65535 + 65535 = 1179695535.
    z = u32((18000ull * (z & 0xFFFFull) + (z >> 16)) & 0xFFFFFFFFull);
    w = u32((30903ull * (w & 0xFFFFull) + (w >> 16)) & 0xFFFFFFFFull);
    // The shift leaves the low 16 bits of z's part empty, so adding the low half of w cannot
    // carry. The mask drops the high half of z.
    return u32(((u64(z) << 16) + (w & 0xFFFFull)) & 0xFFFFFFFFull);
}

TEST(RandomStreams, FourStreamsAdvanceTogetherAndDrawInTurn) {
    // The first four values start z and the last four start w, as the reference arrays below split
    // them. 0xFFFFFFFF puts the largest value in both halves of a stream.
    const u32 values[8] = {1, 2, 3, 0xFFFFFFFFu, 1, 5, 7, 0x12345678u};
    SMwcStreams s;
    StartMwcStreams(&s, values);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(s.mask[k], 0xFFFFu);
        EXPECT_EQ(s.multZ[k], 18000u);
        EXPECT_EQ(s.multW[k], 30903u);
    }
    EXPECT_EQ(s.counter, 0u);
    // z = w = 1: 18000 << 16 plus 30903.
    EXPECT_EQ(DrawMwc(&s), 1179678903u);

    u32 z[4] = {1, 2, 3, 0xFFFFFFFFu}, w[4] = {1, 5, 7, 0x12345678u};
    // A fresh generator is needed because s has already given one draw, while the reference arrays
    // begin at the initial values.
    SMwcStreams t;
    StartMwcStreams(&t, values);
    for (int round = 0; round < 50; ++round) {
        u32 expected[4];
        for (int k = 0; k < 4; ++k) expected[k] = ReferenceStep(z[k], w[k]);
        // Draws come from streams 0, 1, 2, 3 in that order, so one round of the reference answers
        // four draws.
        for (int k = 0; k < 4; ++k) ASSERT_EQ(DrawMwc(&t), expected[k]) << round << "," << k;
    }
    // The counter is the running number of draws, 50 rounds of 4, and is not reduced to a stream
    // index.
    EXPECT_EQ(t.counter, 200u);
}

TEST(RandomStreams, AReplacedSourceMakesRunsRepeat) {
    u32 counter = 0;
    // The source gets &counter as its context, so its whole state lies in this local variable and
    // the test can rewind it.
    SetInitialStateSource(CountingInitialStateSource, &counter);
    SMwcStreams a, b, c;
    StartMwcStreamsFromSource(&a);
    StartMwcStreamsFromSource(&b);
    // Rewinding to 0 gives c the same input that a had. One start then moves the counter to 1,
    // which is checked below.
    counter = 0;
    StartMwcStreamsFromSource(&c);
    // The source is shared by the process and holds a pointer to a local variable, so it must be
    // put back before this test returns.
    SetInitialStateSource(nullptr, nullptr);
    EXPECT_EQ(counter, 1u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(a.z[k], c.z[k]);
        EXPECT_EQ(a.w[k], c.w[k]);
        // A stream with z = 0 would stay there, since 18000 * 0 + 0 is 0 again.
        EXPECT_NE(a.z[k], 0u);
    }
    EXPECT_NE(a.z[0], b.z[0]);  // the next generator gets values of its own

    // The system's source again: two generators practically never start alike.
    SMwcStreams d, e;
    StartMwcStreamsFromSource(&d);
    StartMwcStreamsFromSource(&e);
    // The left side is true only if both halves of the two generators match byte for byte; a
    // chance match in one array alone does not fail the test.
    EXPECT_NE(memcmp(d.z, e.z, sizeof d.z) == 0 && memcmp(d.w, e.w, sizeof d.w) == 0, true);
}

class PoolTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // Fields not set below must read as zero, for example the cpuIndex of entry 0.
        memset(&layout, 0, sizeof layout);
        layout.workerCount = 2;
        layout.nodeCount = 1;
        layout.workers[0].node = 0;
        // The two entries carry different one-bit masks, 1 and 2, so a test can tell from a
        // thread's placement which entry it was given.
        layout.workers[0].affinity.mask = 1;
        layout.workers[1].node = 0;
        layout.workers[1].affinity.mask = 2;
        layout.workers[1].cpuIndex = 1;
        layout.workers[1].idealProcessor.number = 1;
    }
    static BasicThread* MakeCounting(void*, ThreadRegistry* r, bool createNow, SWorkStealQueue* q, u32) {
        return new PollingThread(r, createNow, ThreadCategoryCompute, q);
    }
    SWaitableEvent event;
    // The registry is built from the event, so the event must stay declared before it: members are
    // constructed in this order and destroyed in reverse.
    ThreadRegistry registry{event};
    SThreadLayout layout;
};

TEST_F(PoolTest, ThreadsStartPauseResumeAndStopTogether) {
    BasicThreadPool pool(&registry, &layout, 1000);
    // Five threads on a layout of two entries force the pool to reuse entries.
    pool.CreateThreads(SThreadFactory{&PoolTest::MakeCounting, nullptr}, 5);
    ASSERT_EQ(pool.ThreadCount(), 5u);
    ASSERT_NE(pool.workQueue, nullptr);
    EXPECT_EQ(pool.workQueue->workers, 5u);
    EXPECT_EQ(pool.workQueue->items, 1000u);
    for (u32 j = 0; j < 5; ++j) {
        EXPECT_EQ(pool.threads[j]->workQueue, pool.workQueue);
        EXPECT_EQ(pool.threads[j]->placementValid, 1);
        EXPECT_EQ(pool.threads[j]->placement.affinity.mask, u64(j % 2 ? 2 : 1)) << j;  // entry j mod 2
        EXPECT_EQ(pool.threads[j]->running, 0);
    }
    pool.StartAll();
    EXPECT_EQ(pool.started, 1);
    // The cast is valid because the factory of this test makes nothing but PollingThread objects.
    auto rounds = [&](u32 j) { return static_cast<PollingThread*>(pool.threads[j])->rounds.load(); };
    ASSERT_TRUE(Eventually([&] {
        for (u32 j = 0; j < 5; ++j)
            if (rounds(j) < 3) return false;
        return true;
    }));
    EXPECT_EQ(registry.Count(1), 5);
    // A set ignores the order in which threads took their indexes but drops duplicates, so
    // equality with 0 to 4 proves that five threads got five different ones.
    std::set<i32> indexes;
    for (BasicThread* t : pool.threads) indexes.insert(t->workerIndex);
    EXPECT_EQ(indexes, (std::set<i32>{0, 1, 2, 3, 4}));

    ASSERT_TRUE(pool.SuspendAll());
    std::vector<u64> parked;
    // The counts are read after SuspendAll has reported success. A thread still polling would move
    // its count during the sleep and fail the comparison.
    for (u32 j = 0; j < 5; ++j) parked.push_back(rounds(j));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (u32 j = 0; j < 5; ++j) EXPECT_EQ(rounds(j), parked[j]);
    pool.ResumeAll();
    ASSERT_TRUE(Eventually([&] { return rounds(0) > parked[0] && rounds(4) > parked[4]; }));

    pool.StartAll();  // a second start only resumes: nothing is made twice
    EXPECT_EQ(pool.ThreadCount(), 5u);
    // The return value is the number of threads still left. At 0 the pool has also emptied its
    // list and given up the queue.
    EXPECT_EQ(pool.StopAll(kGenerous), 0u);
    EXPECT_EQ(pool.ThreadCount(), 0u);
    EXPECT_EQ(pool.workQueue, nullptr);
    EXPECT_EQ(registry.Live(), 0);
}

TEST_F(PoolTest, StopReportsAndKeepsAThreadThatDoesNotReturn) {
    BasicThreadPool pool(&registry, &layout, 0);
    StubbornThread* deaf = nullptr;
    // A lambda without captures converts to the plain function pointer the factory needs, so its
    // state travels through the context. The slot starts null: the first call fills it with the
    // stubborn thread, and the later two find it set and make polling threads.
    auto make = [](void* context, ThreadRegistry* r, bool createNow, SWorkStealQueue* q, u32) -> BasicThread* {
        auto** slot = static_cast<StubbornThread**>(context);
        if (!*slot) return *slot = new StubbornThread(r, createNow);
        return new PollingThread(r, createNow, ThreadCategoryCompute, q);
    };
    pool.CreateThreads(SThreadFactory{make, &deaf}, 3);
    // A queue size of 0 means that no queue is made, so the factory was handed none.
    EXPECT_EQ(pool.workQueue, nullptr);
    pool.StartAll();
    // Waiting here makes sure that the stubborn thread is really running when the stop is tried.
    ASSERT_TRUE(Eventually([&] { return deaf->started.load(); }));
    // The polling threads stop at once, but on a loaded machine the scheduler may not run one
    // within the 50 ms: it is then reported and kept as well, and stops at a later call.
    u32 left = pool.StopAll(50);
    // The loop ends as soon as one thread is left, and the limit of 200 further calls turns a
    // polling thread that hangs into a failed check instead of an endless test.
    for (int k = 0; k < 200 && left > 1; ++k) left = pool.StopAll(50);
    EXPECT_EQ(left, 1u);
    EXPECT_TRUE(Logged("did not stop within 50 ms")) << log;
    ASSERT_EQ(pool.ThreadCount(), 1u);  // kept, still running, not killed
    EXPECT_EQ(pool.threads[0], deaf);
    EXPECT_EQ(deaf->finished, 0);
    // The thread must be let go before the last stop, or that call would count it as left again.
    deaf->release = true;
    EXPECT_EQ(pool.StopAll(kGenerous), 0u);
    EXPECT_EQ(pool.ThreadCount(), 0u);
}

TEST_F(PoolTest, StopOfThreadsThatNeverStartedLetsThemReturn) {
    BasicThreadPool pool(&registry, &layout, 0);
    pool.CreateThreads(SThreadFactory{&PoolTest::MakeCounting, nullptr}, 4);
    // StartAll is left out on purpose: stopping must also work on threads that were created but
    // not set running.
    EXPECT_EQ(pool.StopAll(kGenerous), 0u);
    EXPECT_EQ(pool.ThreadCount(), 0u);
    EXPECT_FALSE(Logged("did not stop")) << log;
}

}  // namespace
