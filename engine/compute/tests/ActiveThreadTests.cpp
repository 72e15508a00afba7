// How many compute threads step: the decision after each window from the time the stepping
// threads waited for a processor, and the pool following it on a real run.
#include "compute/ActiveThreads.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr u64 kWindow = kActiveWindowNanos;

// The decision over a series of windows, each given as (waited in all, waited by the most
// crowded thread) in shares of the window; returns the stepping threads after each.
std::vector<u32> Decide(SActiveThreadControl* c, const std::vector<std::pair<double, double>>& windows) {
    std::vector<u32> after;
    for (const auto& [sum, most] : windows)
        after.push_back(DecideActiveThreads(c, kWindow, u64(sum * kWindow), u64(most * kWindow)));
    return after;
}

TEST(ActiveThreads, TakenProcessorsLetThreadsRestAndCalmBringsThemBack) {
    SActiveThreadControl c{};
    StartActiveThreadControl(&c, 16, true);
    EXPECT_EQ(c.active, 16u);
    // Waits that add up to 4.6 processors, one thread waiting 60 % of the window: four rest.
    // Then a small one: one more rests. Then calm: after two calm windows one comes back, and so on.
    const std::vector<u32> after =
        Decide(&c, {{4.6, 0.6}, {0.3, 0.2}, {0.1, 0.05}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.1, 0.1}});
    EXPECT_EQ(after, (std::vector<u32>{12, 11, 11, 12, 12, 13, 13}));
    EXPECT_EQ(c.crowded, 2u);
    EXPECT_EQ(c.fewest, 11u);
    EXPECT_EQ(c.windows, 7u);
}

TEST(ActiveThreads, AThreadBroughtBackIntoTakenProcessorsWaitsLongerNextTime) {
    SActiveThreadControl c{};
    StartActiveThreadControl(&c, 8, true);
    Decide(&c, {{1.0, 0.5}});  // 7 step
    ASSERT_EQ(c.active, 7u);
    // Two calm windows bring the 8th back; it finds the processors taken: back to 7, and now
    // four calm windows are needed, then eight.
    EXPECT_EQ(Decide(&c, {{0, 0}, {0, 0}}), (std::vector<u32>{7, 8}));
    EXPECT_EQ(Decide(&c, {{1.0, 0.5}}), (std::vector<u32>{7}));
    EXPECT_EQ(c.calmNeeded, 4u);
    EXPECT_EQ(Decide(&c, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}), (std::vector<u32>{7, 7, 7, 8}));
    EXPECT_EQ(Decide(&c, {{1.0, 0.5}}), (std::vector<u32>{7}));
    EXPECT_EQ(c.calmNeeded, 8u);
    // A return that finds a processor makes the next as quick as the first.
    for (int i = 0; i < 8; ++i) Decide(&c, {{0, 0}});
    EXPECT_EQ(c.active, 8u);
    Decide(&c, {{0, 0}});
    EXPECT_EQ(c.calmNeeded, kCalmWindowsFirst);
    // However taken the machine, one thread steps.
    EXPECT_EQ(Decide(&c, {{40.0, 1.0}}), (std::vector<u32>{1}));
    EXPECT_EQ(Decide(&c, {{40.0, 1.0}}), (std::vector<u32>{1}));
}

TEST(ActiveThreads, WaitsBelowTheShareAndAControlThatDoesNotFollowChangeNothing) {
    SActiveThreadControl c{};
    StartActiveThreadControl(&c, 16, true);
    // Many threads waiting a little each (their wake-ups): no thread waited a good share.
    EXPECT_EQ(Decide(&c, {{1.5, kCrowdedShare * 0.9}}), (std::vector<u32>{16}));
    SActiveThreadControl off{};
    StartActiveThreadControl(&off, 16, false);
    EXPECT_EQ(Decide(&off, {{8.0, 0.9}}), (std::vector<u32>{16}));
    EXPECT_EQ(off.windows, 0u);
}

}  // namespace
