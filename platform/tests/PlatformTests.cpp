/*
 * Exercises the thin wrappers over the system's clock, random source, page allocation,
 * shared-library loading, error codes and terminal. The tests share no state and can run in any
 * order. They check results against the C library where it offers an independent answer, and
 * otherwise test the edges: zero sizes, null pointers, missing names and the last byte of a block.
 */
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/ErrorText.h"
#include "platform/Module.h"
#include "platform/NumaMemory.h"
#include "platform/Random.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

TEST(Clock, MonotonicAndUtc) {
    uint64_t a = platform::MonotonicNanos();
    platform::SleepMs(2);
    uint64_t b = platform::MonotonicNanos();
    // 2 ms are 2000000 ns. There is no upper bound, because a busy machine may wake the sleeper
    // late.
    EXPECT_GE(b - a, 2000000u);

    time_t now = time(nullptr);
    tm t;
    gmtime_r(&now, &t);
    platform::UtcTime u = platform::UtcNow();
    // struct tm counts years from 1900 and months from 0, while UtcTime holds calendar values:
    // tm_mon 0 is month 1.
    EXPECT_EQ(u.year, t.tm_year + 1900);
    EXPECT_EQ(u.month, t.tm_mon + 1);
    EXPECT_GE(u.millisecond, 0);
    EXPECT_LT(u.millisecond, 1000);
}

TEST(Random, FillsAndDiffers) {
    unsigned char a[64] = {}, b[64] = {};
    ASSERT_EQ(platform::CryptoRandom(a, sizeof a), 0);
    ASSERT_EQ(platform::CryptoRandom(b, sizeof b), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    uint32_t w = 0;
    EXPECT_EQ(platform::CryptoRandom32(&w), 0);
}

TEST(NumaMemory, CommittedAndReleased) {
    EXPECT_EQ(platform::AllocCommitted(0, 0), nullptr);
    auto* p = static_cast<unsigned char*>(platform::AllocCommitted(1 << 20, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % platform::PageSize(), 0u);
    p[0] = 1;
    // Writing the last byte shows that the whole MiB is usable, not just its first page.
    p[(1 << 20) - 1] = 2;
    platform::FreeCommitted(p);
    platform::FreeCommitted(nullptr);
    EXPECT_GE(platform::NumaMaxNode(), 0);
}

TEST(Module, FileNames) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"Kilnworks64.dll", "libKilnworks64.so"}, {"Kilnworks64", "libKilnworks64.so"},
                 {"libKilnworks64.so", "libKilnworks64.so"}, {"Kilnworks64.so", "libKilnworks64.so"},
                 {"./plugins/libX.so", "./plugins/libX.so"}};
    // A ".dll" ending is replaced and a missing "lib" or ".so" added; a name that has both comes
    // back unchanged, so converting twice does no harm.
    for (auto& c : cases) EXPECT_EQ(platform::ModuleFileName(c.in), c.out) << c.in;
}

TEST(Module, MissingModuleAndSymbol) {
    EXPECT_EQ(platform::LoadModule("NoSuchModule12345.dll"), nullptr);
    // The message carries the converted file name, not the one asked for.
    EXPECT_NE(platform::ModuleError().find("libNoSuchModule12345.so"), std::string::npos);
    void* libc = platform::LoadModule("/lib/x86_64-linux-gnu/libc.so.6");
    ASSERT_NE(libc, nullptr);
    EXPECT_NE(platform::FindSymbol(libc, "strlen"), nullptr);
    EXPECT_EQ(platform::FindSymbol(libc, "no_such_symbol_here"), nullptr);
    EXPECT_FALSE(platform::ModuleError().empty());
    platform::UnloadModule(libc);
    EXPECT_FALSE(platform::ExecutableDir().empty());
}

TEST(ErrorText, Texts) {
    EXPECT_EQ(platform::ErrorText(ENOENT), "No such file or directory");
    errno = EACCES;
    EXPECT_EQ(platform::LastErrorCode(), EACCES);
}

TEST(Console, NoWaitWithoutTerminal) {
    // With a terminal the call would wait for somebody to press a key. Without one, returning at
    // all is the check.
    if (platform::StdinIsTerminal()) GTEST_SKIP() << "interactive run";
    platform::WaitForKeyPress();  // returns at once
    SUCCEED();
}

}  // namespace
