/*
 * Runs real threads through their life: creation, start, pause, stop, worker indexes and
 * placement. Each fixture test has its own registry, tied to an event that is signalled once the
 * last registered thread has ended. Stopping and pausing are cooperative, so a test first waits
 * until the thread has reached a known state, then makes its request, then reads the flags, exit
 * code or round count the thread left behind.
 */
#include "runtime/BasicThread.h"
#include "runtime/managedWork.h"

#include "platform/Event.h"
#include "platform/Thread.h"

#include "LogCapture.h"
#include "TestThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

class ThreadTest : public LogCaptureTest {
protected:
    // Declared before the registry, which is constructed with it: members are built in this order
    // and destroyed in reverse, so the event outlives its user.
    SWaitableEvent event;
    ThreadRegistry registry{event};
};

TEST_F(ThreadTest, StopOfAThreadThatNeverRanLetsItReturnNormally) {
    // Created but not resumed, so Stop has to let the body run. Run then finds the request before
    // its first round and returns 7; a thread stopped while counting returns 1.
    PollingThread t(&registry, true);
    EXPECT_EQ(t.created, 1);
    EXPECT_EQ(t.running, 0);
    EXPECT_EQ(t.Name(), "Thread");
    EXPECT_EQ(t.workerIndex, -1);
    EXPECT_TRUE(t.Stop(kGenerous));
    EXPECT_EQ(t.finished, 1);
    EXPECT_EQ(t.exitCode, 7);  // the body saw the request at its start
    EXPECT_EQ(t.stopRequested, 0);
    EXPECT_EQ(t.running, 0);
    EXPECT_EQ(registry.Live(), 0);
    EXPECT_TRUE(t.Stop(0));  // finished: nothing to do
    EXPECT_FALSE(Logged("did not stop")) << log;
}

TEST_F(ThreadTest, AThreadThatIsNeverCreatedNeedsNoStop) {
    // Without a system thread there is nothing to resume, so Resume fails, while Stop and Wait
    // succeed even with a timeout of 0.
    PollingThread t(&registry, false);
    EXPECT_EQ(t.created, 0);
    EXPECT_FALSE(t.Resume());
    EXPECT_TRUE(t.Stop(0));
    EXPECT_TRUE(t.Wait(0));
}

TEST_F(ThreadTest, AThreadThatDoesNotStopIsReportedNotKilled) {
    auto t = std::make_unique<StubbornThread>(&registry);
    t->SetName("QUIV_LocalCpuComputeThread");
    t->Resume();
    ASSERT_TRUE(Eventually([&] { return t->started.load(); }));
    // The body spins until it is released and never looks at the request, so the 20 ms are bound
    // to run out and Stop reports failure.
    EXPECT_FALSE(t->Stop(20));
    EXPECT_TRUE(Logged("Thread \"QUIV_LocalCpuComputeThread\" did not stop within 20 ms; it is left running until "
                       "it returns."))
        << log;
    EXPECT_EQ(t->finished, 0);
    EXPECT_EQ(registry.Count(ThreadCategoryCompute), 1);  // still registered: it still runs
    t->release = true;
    EXPECT_TRUE(t->Wait(kGenerous));
    EXPECT_EQ(t->exitCode, 3);  // its own return, not a kill
    EXPECT_EQ(registry.Count(ThreadCategoryCompute), 0);
    t.reset();
}

TEST_F(ThreadTest, RegistryCountsByCategoryAndSignalsWhenTheLastEnds) {
    std::vector<std::unique_ptr<PollingThread>> threads;
    for (u8 category : {u8(ThreadCategoryCompute), u8(ThreadCategoryCompute), u8(ThreadCategoryServer)}) {
        threads.push_back(std::make_unique<PollingThread>(&registry, true, category));
        threads.back()->Resume();
    }
    // Renamed while it may already be running; the registry must list the new name.
    threads[0]->SetName("QUIV_LocalCpuComputeThread");
    ASSERT_TRUE(Eventually([&] { return registry.Live() == 3; }));
    EXPECT_EQ(registry.Count(ThreadCategoryCompute), 2);
    EXPECT_EQ(registry.Count(ThreadCategoryServer), 1);
    EXPECT_EQ(registry.Count(ThreadCategoryOther), 0);
    // A multiset keeps both threads still called "Thread" and makes the order of Names()
    // irrelevant.
    std::multiset<std::string> names;
    for (const std::string& n : registry.Names()) names.insert(n);
    EXPECT_EQ(names, (std::multiset<std::string>{"QUIV_LocalCpuComputeThread", "Thread", "Thread"}));

    // Ends the threads out of creation order. With one still live the event must stay clear; only
    // the step from one to zero signals it.
    EXPECT_TRUE(threads[2]->Stop(kGenerous));
    EXPECT_TRUE(threads[0]->Stop(kGenerous));
    EXPECT_EQ(registry.Live(), 1);
    EXPECT_FALSE(event.event->IsSignalled());
    EXPECT_TRUE(threads[1]->Stop(kGenerous));
    EXPECT_EQ(registry.Live(), 0);
    EXPECT_EQ(registry.Count(ThreadCategoryCompute), 0);
    EXPECT_TRUE(event.event->IsSignalled());
}

TEST_F(ThreadTest, PauseIsCooperativeAndResumeLiftsIt) {
    PollingThread t(&registry, true);
    t.Resume();
    ASSERT_TRUE(Eventually([&] { return t.rounds.load() > 10; }));
    t.RequestPause();
    // The count may be read only after the thread has parked: a request alone lets the current
    // round finish, and the number could still change.
    ASSERT_TRUE(t.WaitPaused(kGenerous));
    const u64 parked = t.rounds.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(t.rounds.load(), parked);  // parked threads do not run
    EXPECT_EQ(t.finished, 0);
    t.Resume();
    EXPECT_TRUE(Eventually([&] { return t.rounds.load() > parked; }));
    // A paused thread still sees a stop.
    t.RequestPause();
    ASSERT_TRUE(t.WaitPaused(kGenerous));
    // Stop has to wake the parked thread. Its check point then returns false and the body leaves
    // its loop with 1.
    EXPECT_TRUE(t.Stop(kGenerous));
    EXPECT_EQ(t.exitCode, 1);
}

TEST_F(ThreadTest, StopThreadsJoinsMoreThanSixtyFourThreads) {
    // Mended: waiting for all threads at once covered at most 64 of up to 128 workers.
    std::vector<std::unique_ptr<BasicThread>> threads;
    // Together with the stubborn thread this makes 129. The 64 with an odd index are resumed; the
    // other 64 must be started by the stop itself.
    for (int i = 0; i < 128; ++i) {
        auto t = std::make_unique<PollingThread>(&registry, true);
        if (i % 2) t->Resume();  // half of them never ran
        threads.push_back(std::move(t));
    }
    auto stubborn = std::make_unique<StubbornThread>(&registry);
    stubborn->Resume();
    ASSERT_TRUE(Eventually([&] { return stubborn->started.load(); }));
    std::vector<BasicThread*> all;
    for (auto& t : threads) all.push_back(t.get());
    all.push_back(stubborn.get());
    // The result is the number of threads still running at the timeout, here only the stubborn
    // one.
    EXPECT_EQ(StopThreads(all.data(), u32(all.size()), 2000), 1u);
    for (auto& t : threads) EXPECT_EQ(t->finished, 1);
    EXPECT_EQ(registry.Live(), 1);
    EXPECT_TRUE(Logged("did not stop within 2000 ms")) << log;
    stubborn->release = true;
    // The same list again, now with 128 threads that have already finished; those must count as
    // stopped.
    EXPECT_EQ(StopThreads(all.data(), u32(all.size()), kGenerous), 0u);
    EXPECT_EQ(registry.Live(), 0);
}

TEST_F(ThreadTest, WorkersDrawDistinctIndexesFromTheirQueue) {
    SWorkStealQueue* q = CreateWorkStealQueue(nullptr, 6, 100, false);
    // Has no Run of its own, so the base class body runs and draws the index from the queue. The
    // null registry keeps these threads out of the fixture's counts.
    class QueueThread final : public BasicThread {
    public:
        explicit QueueThread(SWorkStealQueue* q) : BasicThread(nullptr, true, ThreadCategoryCompute, q) {}
        ~QueueThread() override { Stop(kGenerous); }
    };
    std::vector<std::unique_ptr<QueueThread>> threads;
    for (int i = 0; i < 5; ++i) threads.push_back(std::make_unique<QueueThread>(q));
    threads[4]->workerIndex = 5;  // a thread that knows its index keeps it
    std::set<i32> indexes;
    for (auto& t : threads) {
        t->Resume();
        // Each thread is waited for before the next one starts, so the draws do not overlap and
        // the first four get 0 to 3.
        EXPECT_TRUE(t->Wait(kGenerous));
        indexes.insert(t->workerIndex);
    }
    EXPECT_EQ(indexes, (std::set<i32>{0, 1, 2, 3, 5}));
    // The fifth thread used up ticket 4 although it kept index 5, so tickets 0 to 4 are gone and
    // this call draws 5.
    EXPECT_EQ(JoinWorkStealQueue(q), 5u);  // every thread took a ticket
    // The threads hold a pointer to the queue, so they have to be gone before it is destroyed.
    threads.clear();
    DestroyWorkStealQueue(q);
}

TEST_F(ThreadTest, PlacementAndPriorityAreBestEffort) {
    PollingThread t(&registry, false);
    SWorkerPlacement p{};
    p.affinity.mask = ~u64(0);  // the processors of group 0, preferring processor 0
    p.node = 0;
    // Placement and priority are set while no system thread exists yet; the placement is recorded
    // as valid all the same, and creation must still succeed.
    t.SetPlacement(p);
    EXPECT_EQ(t.placementValid, 1);
    t.SetPriority(platform::PriorityLowest);
    ASSERT_TRUE(t.Create());
    t.Resume();
    ASSERT_TRUE(Eventually([&] { return t.rounds.load() > 0; }));
    // A placement on processors the machine does not have is refused and the thread runs on.
    p.affinity.group = 200;
    t.SetPlacement(p);
    t.SetPriority(platform::PriorityNormal);
    // Read after both calls, so any further round proves that the thread survived the refused
    // placement.
    const u64 before = t.rounds.load();
    EXPECT_TRUE(Eventually([&] { return t.rounds.load() > before; }));
    EXPECT_TRUE(t.Stop(kGenerous));
}

TEST(EngineThreadRegistry, IsOneProcessWideRegistry) {
    EXPECT_EQ(&EngineThreadRegistry(), &EngineThreadRegistry());
    // The fixture's threads register with their own registry and cannot show up here, but a live
    // thread registered with this one would make the check fail.
    EXPECT_EQ(EngineThreadRegistry().Live(), 0);
}

}  // namespace
