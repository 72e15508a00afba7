// Named mutexes between processes, child processes, and shared memory opened for writing.
#include "platform/NamedMutex.h"
#include "platform/Process.h"
#include "platform/SharedMemory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The process id keeps test programs running at the same time apart, and the counter keeps calls
// within one program apart. In process 4711 the first two calls end in ".4711.1" and ".4711.2",
// whatever their stems.
std::string UniqueName(const char* stem) {
    static int n = 0;
    return std::string("Global\\") + stem + "." + std::to_string(getpid()) + "." + std::to_string(++n);
}

}  // namespace

TEST(NamedMutex, CreateIsExclusiveAndOpenFindsIt) {
    const std::string name = UniqueName("BrenmoorMutexTest");
    auto mutex = platform::NamedMutex::Create(name.c_str());
    ASSERT_NE(mutex, nullptr);
    // Cleared first, so that the EEXIST below can only come from the refused second Create.
    errno = 0;
    EXPECT_EQ(platform::NamedMutex::Create(name.c_str()), nullptr);
    EXPECT_EQ(errno, EEXIST);
    auto other = platform::NamedMutex::Open(name.c_str());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(mutex->Lock(100), platform::MutexWait::Acquired);
    // A second thread does the waiting, so this is contention between threads and not the owner
    // locking again. The join comes before Unlock, so the 50 ms run out while the lock is still
    // held.
    std::thread waiter([&] { EXPECT_EQ(other->Lock(50), platform::MutexWait::TimedOut); });
    waiter.join();
    mutex->Unlock();
    EXPECT_EQ(other->Lock(100), platform::MutexWait::Acquired);
    other->Unlock();
    // The name goes with its creator, even though the handle in other is still alive.
    mutex.reset();
    EXPECT_EQ(platform::NamedMutex::Open(name.c_str()), nullptr);
    EXPECT_EQ(platform::NamedMutex::Open(""), nullptr);
}

TEST(NamedMutex, OwnerThatDiesAbandonsIt) {
    const std::string name = UniqueName("BrenmoorMutexAbandon");
    auto mutex = platform::NamedMutex::Create(name.c_str());
    ASSERT_NE(mutex, nullptr);
    const pid_t child = fork();
    if (child == 0) {
        auto mine = platform::NamedMutex::Open(name.c_str());
        // _exit runs no destructors, so the child ends while it still holds the lock. Exit code 0
        // tells the parent that the lock really was taken; without that the Abandoned check below
        // would prove nothing.
        _exit(mine && mine->Lock(1000) == platform::MutexWait::Acquired ? 0 : 1);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    ASSERT_EQ(WEXITSTATUS(raw), 0);
    // Abandoned still hands over the lock, hence the Unlock after it. The mark is reported once:
    // the next Lock gives a plain Acquired.
    EXPECT_EQ(mutex->Lock(1000), platform::MutexWait::Abandoned);
    mutex->Unlock();
    EXPECT_EQ(mutex->Lock(1000), platform::MutexWait::Acquired);
    mutex->Unlock();
}

TEST(NamedMutex, AnObjectOfAnotherKindIsNoMutex) {
    const std::string name = UniqueName("BrenmoorNotAMutex");
    platform::SharedMemoryError error;
    auto memory = platform::SharedMemory::Create(name.c_str(), 8, &error);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(platform::NamedMutex::Open(name.c_str()), nullptr);
}

TEST(SharedMemory, OpenReadWriteSharesWrites) {
    const std::string name = UniqueName("BrenmoorShmRw");
    platform::SharedMemoryError error;
    auto made = platform::SharedMemory::Create(name.c_str(), 4096, &error);
    ASSERT_NE(made, nullptr);
    auto peer = platform::SharedMemory::OpenReadWrite(name.c_str(), 4096, &error);
    ASSERT_NE(peer, nullptr);
    // Six bytes are the five letters and the closing zero, so the other view can be compared as a
    // string.
    std::memcpy(peer->Data(), "frame", 6);
    EXPECT_STREQ(static_cast<const char*>(made->Data()), "frame");
    // The name exists but holds only 4096 bytes, so the error is Map and not Object.
    EXPECT_EQ(platform::SharedMemory::OpenReadWrite(name.c_str(), 8192, &error), nullptr);
    EXPECT_EQ(error, platform::SharedMemoryError::Map);
}

TEST(Process, StartWaitAndKill) {
    const pid_t done = platform::StartProcess("/bin/sh", {"sh", "-c", "exit 3"});
    ASSERT_GT(done, 0);
    int status = -1;
    EXPECT_TRUE(platform::WaitProcess(done, 5000, &status));
    // The status is the exit code itself, not the raw word of waitpid, which would be 3 * 256 =
    // 768 on Linux.
    EXPECT_EQ(status, 3);

    const pid_t sleeper = platform::StartProcess("/bin/sleep", {"sleep", "30"});
    ASSERT_GT(sleeper, 0);
    // False means that the time ran out with the child still running.
    EXPECT_FALSE(platform::WaitProcess(sleeper, 20, &status));
    platform::KillProcess(sleeper);
    EXPECT_TRUE(platform::WaitProcess(sleeper, 0, &status));  // collected already

    // Only absolute paths: no search of the working directory or the path.
    errno = 0;
    EXPECT_EQ(platform::StartProcess("sh", {"sh", "-c", "exit 0"}), -1);
    EXPECT_EQ(errno, EINVAL);
    // A program that does not exist is reported by the start itself, not by a child that starts
    // and then fails.
    EXPECT_EQ(platform::StartProcess("/no/such/program", {"x"}), -1);
}

TEST(Process, ModuleDirOfThisProgram) {
    const std::string dir = platform::ModuleDirOf(reinterpret_cast<const void*>(&platform::ModuleDirOf));
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir[0], '/');
    EXPECT_NE(dir.back(), '/');
}
