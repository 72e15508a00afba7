/*
 * Tests named and unnamed events in one thread, between threads and between processes. Single
 * events are driven through CVarnelEvent, and groups through WaitForVarnelEvents. For the cases
 * with a second process, the test creates the event first, starts the peer program from the build
 * folder with a command and the event's name, and reads the outcome from the peer's exit code.
 * Waits that must time out are kept to a few milliseconds.
 */
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"

#include "platform/Clock.h"
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Generous bound for waits that must succeed; it only keeps a broken build from hanging.
constexpr u32 kLongWait = 30000;

// The tag separates the events of one run, and the process id keeps test runs at the same time
// from opening each other's events.
std::string UniqueName(const char* tag) {
    return std::string("Global\\BrenmoorTest") + tag + std::to_string(getpid());
}

// Looks for the file that backs a named event. No slash is added after /dev/shm, so the converted
// name has to bring its own.
bool SharedMemoryExists(const std::string& windowsName) {
    struct stat st;
    return stat(("/dev/shm" + platform::SharedObjectName(windowsName.c_str())).c_str(), &st) == 0;
}

// Runs the peer program; returns its pid.
pid_t StartPeer(const std::vector<std::string>& args) {
    const std::string program = std::string(BRENMOOR_BINARY_DIR) + "/tests/varnel_event_peer";
    // The pointers refer to the strings of `program` and `args`, which outlive the spawn call; the
    // list must end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number directly instead of setting errno, so anything but 0 is
    // a failed start.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Blocks until the peer ends and collects it, so it can be used once for each pid. A peer ended by
// a signal gives -1, which no exit code can equal.
int PeerExitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// `context` must be a std::string that lives as long as the sink is set. The length is passed on,
// so the text need not end with a null character.
void CaptureSink(void* context, const char* text, size_t length) {
    static_cast<std::string*>(context)->append(text, length);
}

TEST(VarnelEvent, StatusCodesOfSetResetAndWait) {
    struct Case {
        const char* what;
        u8 initialState, manualReset;
        SVarnelStatus first, second;  // two Wait(0) in a row
    };
    // StatusNoContext is what a wait returns when its time runs out. The second wait shows whether
    // the first one took the signal: an automatic event gives StatusOk and then StatusNoContext, a
    // manual one StatusOk twice.
    const Case cases[] = {
        {"auto, unsignalled", 0, 0, StatusNoContext, StatusNoContext},
        {"auto, signalled", 1, 0, StatusOk, StatusNoContext},
        {"manual, unsignalled", 0, 1, StatusNoContext, StatusNoContext},
        {"manual, signalled", 1, 1, StatusOk, StatusOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CVarnelEvent event(nullptr, c.initialState, c.manualReset);
        ASSERT_TRUE(event.HasHandle());
        EXPECT_EQ(event.Wait(0), c.first);
        EXPECT_EQ(event.Wait(0), c.second);
        EXPECT_EQ(event.Set(), StatusOk);
        EXPECT_EQ(event.Wait(10), StatusOk);
        EXPECT_EQ(event.Wait(0), c.manualReset ? StatusOk : StatusNoContext);
        // The automatic event is already unsignalled here, since the wait before took its signal;
        // Reset must report StatusOk all the same.
        EXPECT_EQ(event.Reset(), StatusOk);
        EXPECT_EQ(event.Wait(1), StatusNoContext);
        // The same without the watch.
        EXPECT_EQ(event.WaitAsleep(1), StatusNoContext);
        EXPECT_EQ(event.Set(), StatusOk);
        EXPECT_EQ(event.WaitAsleep(10), StatusOk);
        EXPECT_EQ(event.WaitAsleep(0), c.manualReset ? StatusOk : StatusNoContext);
        event.Reset();
    }
    {
        // Asleep in the kernel, woken by a Set from another thread.
        CVarnelEvent event(nullptr, 0, 0);
        // The pause lets the main thread fall asleep first. Should Set come earlier, the event
        // stays signalled and the endless wait still returns.
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            event.Set();
        });
        EXPECT_EQ(event.WaitAsleep(kVarnelInfinite), StatusOk);
        setter.join();
    }
    CVarnelEvent event(nullptr, 0, 0);
    void* out = nullptr;
    EXPECT_EQ(event.QueryInterface(&out, IID_IVarnelEvent), StatusOk);
    // The cast matters: the result must be the address of the interface part, which need not be
    // that of the whole object.
    EXPECT_EQ(out, static_cast<IVarnelEvent*>(&event));
}

TEST(VarnelEvent, FailedCreationLeavesNoHandle) {
    std::string console;
    SetLogConsoleSink(CaptureSink, &console);
    // A name of 300 characters is too long for the system, which makes the creation fail.
    const std::string tooLong(300, 'x');
    CVarnelEvent event(tooLong.c_str(), 0, 0);
    // The sink points at a local string, so it is removed as soon as the constructor has logged
    // its message.
    SetLogConsoleSink(nullptr, nullptr);
    EXPECT_FALSE(event.HasHandle());
    // Without a handle, Set and Reset answer StatusNotReady, but both kinds of wait answer
    // StatusInvalidArgument.
    EXPECT_EQ(event.Set(), StatusNotReady);
    EXPECT_EQ(event.Reset(), StatusNotReady);
    EXPECT_EQ(event.Wait(0), StatusInvalidArgument);
    EXPECT_EQ(event.WaitAsleep(0), StatusInvalidArgument);
    EXPECT_NE(console.find("CVarnelEvent::CVarnelEvent failed while creating/opening Win32 event!\n"
                           "Win32 GetLastError() is 36: "),
              std::string::npos)
        << console;
}

TEST(VarnelEvent, SameNameIsTheSameEventAndVanishesWithItsLastHandle) {
    const std::string name = UniqueName("Same");
    // The name without its prefix must lead to the same event, which opening `second` by it
    // proves.
    const std::string bare = name.substr(strlen("Global\\"));
    {
        CVarnelEvent first(name.c_str(), 0, 1);  // manual reset
        ASSERT_TRUE(first.HasHandle());
        EXPECT_FALSE(first.Existed());
        EXPECT_TRUE(SharedMemoryExists(name));
        CVarnelEvent second(bare.c_str(), 1, 0);  // the existing event keeps its mode and state
        ASSERT_TRUE(second.HasHandle());
        EXPECT_TRUE(second.Existed());
        EXPECT_EQ(second.Wait(0), StatusNoContext);
        EXPECT_EQ(first.Set(), StatusOk);
        EXPECT_EQ(second.Wait(0), StatusOk);
        EXPECT_EQ(second.Wait(0), StatusOk);  // manual reset, as the creator made it
        EXPECT_EQ(second.Reset(), StatusOk);
        EXPECT_EQ(first.Wait(0), StatusNoContext);
    }
    // Both handles were closed at the end of the block, so the name is gone and the next
    // constructor creates a new event instead of finding the old one.
    EXPECT_FALSE(SharedMemoryExists(name));
    CVarnelEvent again(name.c_str(), 0, 0);
    EXPECT_FALSE(again.Existed());
}

TEST(VarnelEvent, AutoResetReleasesOneWaiterPerSignalManualResetAll) {
    for (u8 manual : {u8(0), u8(1)}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        CVarnelEvent event(nullptr, 0, manual);
        std::atomic<int> woken{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([&] {
                if (event.Wait(kLongWait) == StatusOk) ++woken;
            });
        // Polls until `n` threads have woken or the long bound has passed. It returns the count
        // reached, so a failed expectation shows how many woke.
        auto waitFor = [&](int n) {
            const u64 start = platform::TickCountMs();
            while (woken.load() < n && platform::TickCountMs() - start < kLongWait) platform::SleepMs(1);
            return woken.load();
        };
        if (manual) {
            event.Set();
            EXPECT_EQ(waitFor(3), 3);
            EXPECT_EQ(event.Wait(0), StatusOk);
        } else {
            // The next signal is sent only after the previous one has woken a thread. Two Sets in
            // a row on an automatic event could merge into one signal and leave a thread waiting.
            for (int n = 1; n <= 3; ++n) {
                event.Set();
                EXPECT_EQ(waitFor(n), n);
            }
            EXPECT_EQ(event.Wait(0), StatusNoContext);  // every signal was taken by exactly one waiter
        }
        // The threads use `event` and `woken` by reference, so they must end before this pass of
        // the loop does.
        for (auto& t : threads) t.join();
    }
}

TEST(VarnelEvent, WaitForSeveral) {
    // `a` and `b` reset automatically and `c` is manual, so `c` stays signalled until it is reset
    // by hand.
    CVarnelEvent a(nullptr, 0, 0), b(nullptr, 0, 0), c(nullptr, 0, 1);
    CVarnelEvent* list[] = {&a, &b, &c};
    // 99 is no index of the list, so a call that fails to write the index shows up.
    u32 index = 99;

    // Any: the lowest signalled index, and only that signal is taken.
    EXPECT_EQ(WaitForVarnelEvents(list, 3, 0, 0, &index), StatusNoContext);
    b.Set();
    EXPECT_EQ(WaitForVarnelEvents(list, 3, 0, 0, &index), StatusOk);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(b.Wait(0), StatusNoContext);
    a.Set();
    b.Set();
    EXPECT_EQ(WaitForVarnelEvents(list, 3, 0, 0, &index), StatusOk);
    EXPECT_EQ(index, 0u);
    // With `a` and `b` both signalled, only `a` was taken. This wait proves that `b` kept its
    // signal and also clears it for the next part.
    EXPECT_EQ(b.Wait(0), StatusOk);

    // All: nothing is taken until every event is signalled at once; then automatic ones reset.
    a.Set();
    b.Set();
    // `c` is still unsignalled, so this times out after 20 ms and must leave the signals of `a`
    // and `b` in place.
    EXPECT_EQ(WaitForVarnelEvents(list, 3, 1, 20, &index), StatusNoContext);
    EXPECT_TRUE(a.Handle()->IsSignalled());
    c.Set();
    EXPECT_EQ(WaitForVarnelEvents(list, 3, 1, 0, &index), StatusOk);
    EXPECT_FALSE(a.Handle()->IsSignalled());
    EXPECT_FALSE(b.Handle()->IsSignalled());
    EXPECT_TRUE(c.Handle()->IsSignalled());
    c.Reset();

    // A sleeping waiter is woken by a signal from another thread, for any and for all.
    for (u8 all : {u8(0), u8(1)}) {
        std::thread setter([&] {
            platform::SleepMs(20);
            // When waiting for all, the waiter must sleep on through the signal of `c` until `a`
            // and `b` follow. When waiting for any, `c` alone is enough.
            c.Set();
            if (all) {
                a.Set();
                b.Set();
            }
        });
        index = 99;
        EXPECT_EQ(WaitForVarnelEvents(list, 3, all, kLongWait, &index), StatusOk);
        // A wait for all reports index 0; a wait for any reports the place of `c`, which is 2.
        EXPECT_EQ(index, all ? 0u : 2u);
        // Joining before the Reset makes sure no late Set leaves `c` signalled for the second
        // pass.
        setter.join();
        c.Reset();
    }

    // Bad arguments.
    CVarnelEvent* twice[] = {&a, &a};
    CVarnelEvent noHandle(std::string(300, 'y').c_str(), 0, 0);
    CVarnelEvent* broken[] = {&a, &noHandle};
    // Each call breaks one rule: the same event twice in a wait for all, an event without a
    // handle, an empty list, and a null list.
    EXPECT_EQ(WaitForVarnelEvents(twice, 2, 1, 0, &index), StatusInvalidArgument);
    EXPECT_EQ(WaitForVarnelEvents(broken, 2, 0, 0, &index), StatusInvalidArgument);
    EXPECT_EQ(WaitForVarnelEvents(list, 0, 0, 0, &index), StatusInvalidArgument);
    EXPECT_EQ(WaitForVarnelEvents(nullptr, 1, 0, 0, &index), StatusInvalidArgument);
}

TEST(VarnelEvent, SignalledFromAnotherProcess) {
    const std::string name = UniqueName("Cross");
    // Must exist before the peer starts, because the peer exits with 2 when its open finds no
    // existing event.
    CVarnelEvent event(name.c_str(), 0, 0);
    ASSERT_TRUE(event.HasHandle());

    pid_t peer = StartPeer({"set", name});
    ASSERT_GT(peer, 0);
    EXPECT_EQ(event.Wait(kLongWait), StatusOk);
    EXPECT_EQ(PeerExitCode(peer), 0);
    // The peer's one signal was taken by the wait above, so nothing is left.
    EXPECT_EQ(event.Wait(0), StatusNoContext);

    // The other way round: the peer waits, this process signals.
    peer = StartPeer({"wait", name, std::to_string(kLongWait)});
    ASSERT_GT(peer, 0);
    // Gives the peer time to start waiting. If it is slower, the signal stays in the event, which
    // this process keeps open, and the peer's wait takes it then.
    platform::SleepMs(50);
    event.Set();
    EXPECT_EQ(PeerExitCode(peer), 0);

    // A wait for several in the peer, woken by the second event from here.
    const std::string second = UniqueName("CrossB");
    CVarnelEvent other(second.c_str(), 0, 0);
    peer = StartPeer({"waitany", std::to_string(kLongWait), name, second});
    ASSERT_GT(peer, 0);
    platform::SleepMs(50);
    other.Set();
    // The peer exits with 10 plus the index of the signalled event; `second` is at index 1 of its
    // list, hence 11.
    EXPECT_EQ(PeerExitCode(peer), 11);

    // A name that nobody created is not opened by the peer as somebody else's event.
    peer = StartPeer({"set", UniqueName("Nobody")});
    EXPECT_EQ(PeerExitCode(peer), 2);
}

}  // namespace
