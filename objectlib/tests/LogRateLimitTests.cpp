// Log lines a peer can cause: the first few of a window written, the rest counted and the count
// written once the window is over (at the next line of the kind, or at a look from its owner).
#include "LogCapture.h"
#include "varnel/LogRateLimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<u64> fakeNow{0};
u64 FakeClock() { return fakeNow.load(); }
constexpr u64 kSecond = 1000000000;

class LogRateLimitTest : public LogCaptureTest {};

TEST_F(LogRateLimitTest, TheFirstFewAreWrittenThenOnlyCounted) {
    fakeNow = 5 * kSecond;
    CLogRateLimit limit("RPC Server: refused connections", 3, 60000, &FakeClock);
    u32 written = 0;
    for (int i = 0; i < 1000; ++i) {
        if (limit.Admit()) {
            ++written;
            LogMessage(LogWarning, 0, "refused %d", i);
        }
    }
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(limit.Held(), 997u);
    EXPECT_EQ(LineCount(), 3u) << log;
    // Within the window nothing more is written, also not by a look.
    fakeNow = 64 * kSecond;
    limit.Flush();
    EXPECT_EQ(LineCount(), 3u);
    // After it, the count comes first, then a new window with its own few lines.
    fakeNow = 66 * kSecond;
    log.clear();
    EXPECT_TRUE(limit.Admit());
    EXPECT_TRUE(Logged("RPC Server: refused connections: 997 more like it in the last 61 s were not logged.")) << log;
    EXPECT_EQ(limit.Held(), 0u);
    // A window that ends without new lines has its count written at the owner's next look, once.
    EXPECT_TRUE(limit.Admit());
    EXPECT_TRUE(limit.Admit());
    EXPECT_FALSE(limit.Admit());
    fakeNow = 200 * kSecond;
    log.clear();
    limit.Flush();
    limit.Flush();
    EXPECT_EQ(LineCount(), 1u) << log;
    EXPECT_TRUE(Logged("1 more like it in the last 134 s were not logged.")) << log;
    // Nothing held back, nothing written.
    fakeNow = 400 * kSecond;
    log.clear();
    limit.Flush();
    EXPECT_TRUE(log.empty()) << log;
}

TEST_F(LogRateLimitTest, ThreadsShareTheFewLines) {
    fakeNow = kSecond;
    CLogRateLimit limit("kind", 5, 60000, &FakeClock);
    std::atomic<u32> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                if (limit.Admit()) written.fetch_add(1);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(written.load(), 5u);
    EXPECT_EQ(limit.Held(), 7995u);
}

}  // namespace
