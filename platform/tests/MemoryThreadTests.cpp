#include "platform/NumaMemory.h"
#include "platform/Spin.h"
#include "platform/Thread.h"
#include "platform/VirtualMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <string>
#include <thread>

namespace {

TEST(VirtualMemory, ReserveCommitPiecesAndReleaseTail) {
    const size_t page = platform::PageSize();
    auto* p = static_cast<unsigned char*>(platform::ReserveAddressSpace(16 * page, false));
    ASSERT_NE(p, nullptr);
    // Commit in pieces, on node 0 where NUMA exists, else anywhere.
    EXPECT_TRUE(platform::CommitMemory(p, 4 * page, 0) || platform::CommitMemory(p, 4 * page, -1));
    EXPECT_TRUE(platform::CommitMemory(p + 4 * page, 4 * page, -1));
    memset(p, 0x5A, 8 * page);
    EXPECT_EQ(p[8 * page - 1], 0x5A);
    // A node that does not exist is refused and changes nothing, so the caller can retry anywhere.
    EXPECT_FALSE(platform::CommitMemory(p + 8 * page, page, 200));
    EXPECT_TRUE(platform::CommitMemory(p + 8 * page, page, -1));
    p[8 * page] = 1;
    // The tail goes back alone; the head stays usable.
    platform::ReleaseAddressSpace(p + 8 * page, 8 * page);
    EXPECT_EQ(p[0], 0x5A);
    platform::ReleaseAddressSpace(p, 8 * page);
    EXPECT_EQ(platform::ReserveAddressSpace(0, false), nullptr);
    EXPECT_FALSE(platform::CommitMemory(nullptr, page, -1));
}

TEST(VirtualMemoryDeathTest, ReservedButUncommittedMemoryIsNotAccessible) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const size_t page = platform::PageSize();
    auto* p = static_cast<volatile unsigned char*>(platform::ReserveAddressSpace(2 * page, false));
    ASSERT_NE(p, nullptr);
    EXPECT_DEATH(p[page] = 1, "");
    platform::ReleaseAddressSpace(const_cast<unsigned char*>(p), 2 * page);
}

TEST(VirtualMemory, ReserveAndCommitFallsBackToAnyNode) {
    const size_t page = platform::PageSize();
    for (int node : {-1, 0, 200}) {
        auto* p = static_cast<unsigned char*>(platform::ReserveAndCommit(3 * page + 5, node, false));
        ASSERT_NE(p, nullptr) << node;
        p[3 * page + 4] = 7;
        platform::AdviseHugePages(p, 3 * page + 5);
        platform::ReleaseAddressSpace(p, 3 * page + 5);
    }
    // Huge pages exist only where the kernel keeps some in reserve; either way nothing is left over.
    const size_t huge = size_t(2) << 20;
    void* h = platform::ReserveAndCommit(huge, 0, true);
    if (h) {
        static_cast<unsigned char*>(h)[huge - 1] = 1;
        platform::ReleaseAddressSpace(h, huge);
    }
    EXPECT_EQ(platform::ReserveAndCommit(size_t(1) << 62, -1, false), nullptr);
}

TEST(VirtualMemory, MemoryStatus) {
    platform::MemoryStatus s = platform::QueryMemoryStatus();
    EXPECT_GT(s.totalPhysical, 0u);
    EXPECT_LE(s.availablePhysical, s.totalPhysical);
}

TEST(Thread, NamePlacementAndPriority) {
    std::thread t([] {
        const pthread_t self = pthread_self();
        EXPECT_TRUE(platform::SetThreadName(self, "QUIV_LocalCpuComputeThread"));
        char name[32] = {};
        ASSERT_EQ(pthread_getname_np(self, name, sizeof name), 0);
        EXPECT_STREQ(name, "QUIV_LocalCpuCo");  // the system keeps 15 characters

        // Processor 0 exists everywhere; the thread ends up on the set, moved to its ideal processor.
        EXPECT_TRUE(platform::PlaceThread(self, 0, 0x1, 0));
        cpu_set_t set;
        ASSERT_EQ(pthread_getaffinity_np(self, sizeof set, &set), 0);
        EXPECT_EQ(CPU_COUNT(&set), 1);
        EXPECT_TRUE(CPU_ISSET(0, &set));
        EXPECT_EQ(sched_getcpu(), 0);
        // A set without a usable processor is refused and the old set stays.
        EXPECT_FALSE(platform::PlaceThread(self, 100, ~uint64_t(0), -1));
        EXPECT_FALSE(platform::PlaceThread(self, 0, 0, -1));
        ASSERT_EQ(pthread_getaffinity_np(self, sizeof set, &set), 0);
        EXPECT_TRUE(CPU_ISSET(0, &set));

        const int tid = platform::CurrentThreadId();
        EXPECT_TRUE(platform::SetThreadPriority(tid, platform::PriorityIdle));
        EXPECT_EQ(sched_getscheduler(tid), SCHED_IDLE);
        // Lowering is always allowed.
        EXPECT_TRUE(platform::SetThreadPriority(tid, platform::PriorityLowest));
        // Raising may be refused without the right to; it must not fail the thread.
        platform::SetThreadPriority(tid, platform::PriorityHighest);
    });
    t.join();
}

}  // namespace

// A thread's own scheduler figures grow with the time it runs, and the system's count of ready
// tasks includes the thread that asks.
TEST(Thread, OwnSchedulerFiguresAndTheSystemsReadyTasks) {
    std::thread([] {
        uint64_t ran0 = 0, waited0 = 0;
        if (!platform::OwnSchedulerTimes(&ran0, &waited0)) GTEST_SKIP() << "the kernel keeps no scheduler figures";
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        volatile uint64_t spin = 0;
        while (std::chrono::steady_clock::now() < until) spin = spin + 1;
        uint64_t ran1 = 0, waited1 = 0;
        ASSERT_TRUE(platform::OwnSchedulerTimes(&ran1, &waited1));
        EXPECT_GE(ran1, ran0 + 1000000u);  // at least 1 ms more of the 20 it spun
        EXPECT_GE(waited1, waited0);
        // Another thread's figures, as a monitor reads them: this thread's by its id, no less
        // than what it read itself a moment ago; an id of no thread of the process has none.
        uint64_t ran2 = 0, waited2 = 0;
        ASSERT_TRUE(platform::SchedulerTimesOf(int(syscall(SYS_gettid)), &ran2, &waited2));
        EXPECT_GE(ran2, ran1);
        EXPECT_GE(waited2, waited1);
        EXPECT_FALSE(platform::SchedulerTimesOf(-1, &ran2, &waited2));
        EXPECT_EQ(ran2, 0u);
        uint32_t ready = 0;
        ASSERT_TRUE(platform::RunnableTaskCount(&ready));
        EXPECT_GE(ready, 1u);
    }).join();
}

// A thread's preemptions count the times another ready thread ran in its place: a yield with a
// busy thread on the same processor is one, sleeping is none. (On a loaded machine another program
// may preempt the thread during a try: a few tries are allowed for the sleep.)
TEST(Thread, PreemptionsCountOnlyAnotherThreadRunningInThePlace) {
    const platform::SavedAffinity mine = platform::SaveThreadAffinity(pthread_self());
    ASSERT_TRUE(mine.valid);
    int shared = 0;
    while (shared < CPU_SETSIZE && !CPU_ISSET(shared, &mine.set)) ++shared;
    auto pin = [shared] {
        return platform::PlaceThread(pthread_self(), uint16_t(shared / 64), uint64_t(1) << (shared % 64), -1);
    };
    std::atomic<bool> stop{false}, busyRunning{false};
    bool sleptWithout = false, yieldCounted = false, probePinned = false;
    std::thread busy([&] {
        pin();
        busyRunning = true;
        while (!stop.load(std::memory_order_relaxed)) platform::CpuPause();
    });
    std::thread probe([&] {
        probePinned = pin();
        if (!probePinned) {
            stop = true;
            return;
        }
        while (!busyRunning.load()) sched_yield();
        for (int i = 0; i < 20 && !yieldCounted; ++i) {
            const uint64_t before = platform::ThreadPreemptions();
            platform::YieldThread();  // the busy thread is ready on this processor: it runs
            yieldCounted = platform::ThreadPreemptions() > before;
        }
        stop = true;
        for (int i = 0; i < 10 && !sleptWithout; ++i) {
            const uint64_t before = platform::ThreadPreemptions();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            sleptWithout = platform::ThreadPreemptions() == before;
        }
    });
    probe.join();
    stop = true;
    busy.join();
    ASSERT_TRUE(probePinned);
    EXPECT_TRUE(yieldCounted);
    EXPECT_TRUE(sleptWithout);
}
