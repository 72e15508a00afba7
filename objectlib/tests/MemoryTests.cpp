#include "varnel/VarnelMemory.h"

#include "platform/CpuId.h"

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(NumaMemory, AllocateTouchFree) {
    EXPECT_EQ(_numa_malloc(0, 0), nullptr);
    _numa_free(nullptr);
    for (u64 size : {u64(1), u64(4096), u64(3 << 20) + 17}) {
        auto* p = static_cast<u8*>(_numa_malloc(size, 0));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], 0);  // committed memory starts zeroed
        memset(p, 0xAB, size);
        EXPECT_EQ(p[size - 1], 0xAB);
        _numa_free(p);
    }
    // A node beyond the machine still gives memory (placement is a preference).
    void* p = _numa_malloc(4096, 200);
    ASSERT_NE(p, nullptr);
    _numa_free(p);
}

TEST(NumaMemoryDeathTest, ExhaustionIsFatalWithTheMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_numa_malloc(u64(1) << 62, 0), ::testing::ExitedWithCode(1),
                "Out of memory error. This condition is non-recoverable, Tallowin will now exit.\nFile: "
                "VarnelMemory, line: 38, requested: 4611686018427387904 bytes");
}

// A thread that runs to the end of the process, kept where exit() would destroy it (a static):
// ending the process with exit() while it runs aborts it instead.
void KeepAThreadRunning() {
    static std::thread running([] {
        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
}

TEST(AllocationFailureDeathTest, EndsWithMinusOneFromAnyThreadWhileOthersRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            KeepAThreadRunning();
            std::thread([] { MallocErrorExit(); }).join();
        },
        ::testing::ExitedWithCode(255), "^malloc\\(\\) error!\n$");
    // An allocation that throws where no one catches it ends the same way.
    EXPECT_EXIT(
        {
            KeepAThreadRunning();
            std::thread([] { throw std::bad_alloc(); }).join();
        },
        ::testing::ExitedWithCode(255), "^malloc\\(\\) error!\n$");
#if !defined(__SANITIZE_ADDRESS__)
    // (The address sanitizer reports a size beyond its reach itself.)
    EXPECT_EXIT(
        {
            KeepAThreadRunning();
            std::thread([] {
                std::vector<char> huge(size_t(1) << 62);
                huge[0] = 1;
            }).join();
        },
        ::testing::ExitedWithCode(255), "^malloc\\(\\) error!\n$");
#endif
    // Any other reason to terminate is left as it was.
    EXPECT_EXIT(std::thread([] { throw std::runtime_error("other"); }).join(), ::testing::KilledBySignal(SIGABRT),
                "other");
}

TEST(LibraryStartup, FlushToZeroOnLoadingThread) {
    // The library's start-up ran on this (the main) thread before the tests.
    EXPECT_EQ(platform::GetFpControl() & 0x8040u, 0x8040u);
}

}  // namespace
