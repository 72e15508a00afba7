#include "platform/AddressWait.h"
#include "platform/Clock.h"
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

TEST(Event, SharedObjectNames) {
    struct Case {
        const char* name;
        const char* shared;
    };
    const Case cases[] = {
        {nullptr, ""},
        {"", ""},
        {"Global\\X", "/X"},
        {"Local\\X", "/X"},
        {"X", "/X"},
        {"BrenmoorMmapEvent1a2b3c4d", "/BrenmoorMmapEvent1a2b3c4d"},
        {"Global\\a/b\\c d:e", "/a_b_c_d_e"},
        {"global\\x", "/global_x"},  // the prefix is case-sensitive, as the namespace names are
        {"x.y-z_0", "/x.y-z_0"},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::SharedObjectName(c.name), c.shared) << (c.name ? c.name : "null");
}

TEST(Event, OpenFindsOnlyExistingEvents) {
    const std::string name = "Global\\BrenmoorPlatformOpen" + std::to_string(getpid());
    errno = 0;
    EXPECT_EQ(platform::Event::Open(name.c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    auto created = platform::Event::Create(name.c_str(), false, false);
    ASSERT_NE(created, nullptr);
    auto opened = platform::Event::Open(name.c_str());
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(opened->Existed());
    EXPECT_EQ(opened->SharedName(), created->SharedName());
    opened->Set();
    EXPECT_EQ(created->Wait(0), platform::WaitResult::Signalled);
    EXPECT_EQ(platform::Event::Open(nullptr), nullptr);
}

TEST(Event, RemovedNameLeavesOpenHandlesWorking) {
    const std::string name = "BrenmoorTestRemoved" + std::to_string(getpid());
    auto creator = platform::Event::Create(name.c_str(), false, false);
    ASSERT_TRUE(creator);
    auto opener = platform::Event::Open(name.c_str());
    ASSERT_TRUE(opener);
    creator->RemoveName();
    errno = 0;
    EXPECT_FALSE(platform::Event::Open(name.c_str()));
    EXPECT_EQ(errno, ENOENT);
    // The two handles still share their event.
    creator->Set();
    EXPECT_EQ(opener->Wait(1000), platform::WaitResult::Signalled);
    // A new event of the name is another event, and the old ones' end leaves its name alone.
    auto fresh = platform::Event::Create(name.c_str(), false, false);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->Existed());
    creator->Set();
    EXPECT_EQ(fresh->Wait(0), platform::WaitResult::TimedOut);
    creator.reset();
    opener.reset();
    EXPECT_TRUE(platform::Event::Open(name.c_str()));
}

TEST(Event, NamesUpTo255Characters) {
    std::string longest = "L" + std::to_string(getpid());
    longest += std::string(255 - longest.size(), 'n');
    auto event = platform::Event::Create(longest.c_str(), false, false);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->SharedName(), "/" + longest);
    errno = 0;
    EXPECT_EQ(platform::Event::Create((longest + "n").c_str(), false, false), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(Event, TimedWaitExpires) {
    auto event = platform::Event::Create(nullptr, false, false);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->Wait(0), platform::WaitResult::TimedOut);
    const uint64_t start = platform::MonotonicNanos();
    EXPECT_EQ(event->Wait(30), platform::WaitResult::TimedOut);
    EXPECT_GE(platform::MonotonicNanos() - start, 30000000u);  // never earlier than asked
    platform::Event* one[] = {event.get()};
    size_t index = 0;
    EXPECT_EQ(platform::WaitForEvents(one, 1, false, 15, &index), platform::WaitResult::TimedOut);
}

// A waiter first watches the signal for a moment before it sleeps: a Set that comes while it
// watches, or after it fell asleep, wakes it once, and an automatic-reset event's signal is taken
// by that wake; a time-out shorter than the watch still ends the wait.
TEST(Event, SetWhileWatchingOrSleepingWakesOnce) {
    auto event = platform::Event::Create(nullptr, false, false);
    ASSERT_NE(event, nullptr);
    for (int round = 0; round < 120; ++round) {
        std::atomic<int> woken{0};
        // Half the rounds with the long watch that gives the processor away between looks.
        const bool longWatch = round >= 60;
        std::thread waiter([&] {
            const platform::WaitResult r = longWatch ? event->Wait(platform::kWaitInfinite, 2000000)
                                                     : event->Wait(platform::kWaitInfinite);
            if (r == platform::WaitResult::Signalled) woken.fetch_add(1);
        });
        // From at once to well after the watch ended.
        const uint64_t delay = uint64_t(round % 20) * 20000u * (round % 3 == 2 ? 10u : 1u);
        const uint64_t until = platform::MonotonicNanos() + delay;
        while (platform::MonotonicNanos() < until) {
        }
        event->Set();
        waiter.join();
        EXPECT_EQ(woken.load(), 1) << round;
        EXPECT_FALSE(event->IsSignalled()) << round;
    }
    EXPECT_EQ(event->Wait(1), platform::WaitResult::TimedOut);
    EXPECT_EQ(event->Wait(1, 2000000), platform::WaitResult::TimedOut);
}

// Two threads wait for all of the same two events named in opposite orders while a third
// signals them: the locks are taken in one order, so neither deadlocks.
TEST(Event, WaitsForAllInOppositeOrdersDoNotDeadlock) {
    auto a = platform::Event::Create(nullptr, false, false);
    auto b = platform::Event::Create(nullptr, false, false);
    constexpr int kRounds = 2000;
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    auto waiter = [&](platform::Event* first, platform::Event* second) {
        platform::Event* list[] = {first, second};
        size_t index = 0;
        while (!stop.load()) {
            if (platform::WaitForEvents(list, 2, true, 5, &index) == platform::WaitResult::Signalled) ++taken;
        }
    };
    std::thread t1(waiter, a.get(), b.get());
    std::thread t2(waiter, b.get(), a.get());
    for (int i = 0; i < kRounds; ++i) {
        const int before = taken.load();
        a->Set();
        b->Set();
        const uint64_t start = platform::TickCountMs();
        while (taken.load() == before && platform::TickCountMs() - start < 30000) std::this_thread::yield();
        ASSERT_EQ(taken.load(), before + 1);
    }
    stop = true;
    t1.join();
    t2.join();
    EXPECT_EQ(taken.load(), kRounds);
}

}  // namespace

// Sleeping on a word: returns at once when the word holds another value, after the time-out when
// nobody wakes it, and when another thread changes the word and wakes its sleepers.
TEST(AddressWait, SleepsWhileTheWordHoldsItsValue) {
    std::atomic<uint32_t> word{7};
    platform::WaitOnAddress(&word, 8, platform::kWaitForeverNanos);  // not 8: back at once
    const auto before = std::chrono::steady_clock::now();
    platform::WaitOnAddress(&word, 7, 20000000);  // 20 ms, nobody wakes it
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(15));
    std::atomic<bool> woken{false};
    std::thread sleeper([&] {
        while (word.load() == 7) platform::WaitOnAddress(&word, 7, platform::kWaitForeverNanos);
        woken = true;
    });
    word.store(9);
    platform::WakeByAddressAll(&word);
    sleeper.join();
    EXPECT_TRUE(woken.load());
}
