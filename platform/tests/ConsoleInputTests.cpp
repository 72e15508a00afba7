// Console keys from a raw terminal, the stop-signal watch, and the process helpers of programs.
#include "platform/Console.h"
#include "platform/ConsoleInput.h"
#include "platform/ProcessControl.h"
#include "platform/StopSignals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::ConsoleKey;

// Polls a condition that another thread or the kernel brings about. It returns as soon as the
// condition holds, and false after 30 seconds, so a broken case fails instead of hanging. The
// condition runs again on each turn and may have side effects.
template <class Done>
bool Soon(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(ConsoleKeys, DecodesCharactersAndTerminalSequences) {
    // Each row gives raw terminal bytes and the key codes expected from them. Letters have the
    // code of their capital, so "a" gives 'A'; several sequences can stand for one key, as
    // terminals differ.
    const struct {
        const char* bytes;
        std::vector<uint16_t> codes;
    } cases[] = {
        {"a", {'A'}},
        {"Z9", {'Z', '9'}},
        {" ", {platform::KeySpace}},
        {"\r\n", {platform::KeyEnter, platform::KeyEnter}},
        {"\x7f", {platform::KeyBackspace}},
        {"\x1b", {platform::KeyEscape}},
        {"\x1bx", {platform::KeyEscape, 'X'}},  // Alt+x: an escape, then the key
        {"\x1bOP", {platform::KeyF1}},
        {"\x1bOQ", {platform::KeyF1 + 1}},
        {"\x1b[11~", {platform::KeyF1}},
        {"\x1b[[A", {platform::KeyF1}},
        {"\x1b[[E", {platform::KeyF1 + 4}},
        {"\x1b[15~", {platform::KeyF1 + 4}},
        {"\x1b[17~", {platform::KeyF1 + 5}},
        {"\x1b[24~", {platform::KeyF12}},
        {"\x1b[A\x1b[D", {platform::KeyUp, platform::KeyLeft}},
        {"\x1b[1;5C", {platform::KeyRight}},
        {"\x1b[3~", {platform::KeyDelete}},
        {"+-", {platform::KeyPlus, platform::KeyMinus}},
        {"\x1b[99~p", {0, 'P'}},  // an unknown sequence is one unknown key
        {"\x1b[", {0}},
        {"\x1bO", {0}},
    };
    for (const auto& c : cases) {
        // Eight places are more than any row needs, so the count depends on the bytes and not on
        // the array.
        ConsoleKey keys[8];
        size_t used = 0;
        const int n = platform::DecodeConsoleKeys(c.bytes, strlen(c.bytes), keys, 8, &used);
        // Printing from the second byte keeps a leading escape out of the failure message, where
        // the terminal would act on it.
        ASSERT_EQ(n, int(c.codes.size())) << c.bytes + 1;
        for (int i = 0; i < n; ++i) EXPECT_EQ(keys[i].code, c.codes[i]) << c.bytes + 1 << " key " << i;
        // Unfinished sequences such as "\x1b[" must be used up too, not left over.
        EXPECT_EQ(used, strlen(c.bytes)) << c.bytes + 1;
    }
    ConsoleKey keys[2];
    size_t used = 0;
    // With room for two keys, decoding stops after "ab" and reports two bytes used, so a caller
    // can go on with "c". The text keeps the typed 'a' where the code is 'A'.
    EXPECT_EQ(platform::DecodeConsoleKeys("abc", 3, keys, 2, &used), 2);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(keys[0].text, 'a');
}

// Makes a pseudo-terminal, or /dev/null, the process's standard input for a while.
class StdinSwap {
public:
    explicit StdinSwap(int fd) : saved(dup(0)) { dup2(fd, 0); }
    ~StdinSwap() {
        // Comes first, while descriptor 0 is still the test's terminal, so a test that stops at an
        // ASSERT does not leave raw mode behind for the next one.
        platform::RestoreConsoleInput();
        dup2(saved, 0);
        close(saved);
    }

private:
    int saved;
};

// A pseudo-terminal pair: a test writes to the master what a user would type, and the terminal end
// becomes standard input. O_NOCTTY keeps it from becoming the controlling terminal of the test
// process.
struct Pty {
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        if (terminal >= 0) close(terminal);
        // A test that closes the master itself sets it to -1, so that the number is not closed a
        // second time.
        if (master >= 0) close(master);
    }
    termios Modes() const {
        termios t = {};
        tcgetattr(terminal, &t);
        return t;
    }
    int master = -1;
    int terminal = -1;
};

// Compares the input flags, local flags and the two read limits; output and control flags are not
// looked at.
bool Same(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] &&
           a.c_cc[VTIME] == b.c_cc[VTIME];
}

TEST(RawConsole, ReadsKeysAndGivesTheModesBack) {
    Pty pty;
    ASSERT_GE(pty.terminal, 0);
    const termios before = pty.Modes();
    // Declared after the Pty and so destroyed before it: standard input is put back while the
    // terminal is still open.
    StdinSwap swap(pty.terminal);
    ASSERT_TRUE(platform::EnterRawConsoleInput());
    EXPECT_TRUE(platform::ConsoleInputIsRaw());
    EXPECT_EQ(pty.Modes().c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(pty.Modes().c_lflag & ISIG, 0u);  // Ctrl+C still signals

    ConsoleKey keys[4];
    EXPECT_EQ(platform::ReadConsoleKeys(keys, 4, 0), 0);
    // Six bytes for two keys: 'p' and the five-byte sequence of F5.
    ASSERT_EQ(write(pty.master, "p\x1b[15~", 6), 6);
    int n = 0;
    // The bytes may take a moment to pass through the terminal, hence the retries; n keeps the
    // count of the read that succeeded.
    ASSERT_TRUE(Soon([&] { return (n = platform::ReadConsoleKeys(keys, 4, 10)) > 0; }));
    ASSERT_EQ(n, 2);
    EXPECT_EQ(keys[0].code, 'P');
    EXPECT_EQ(keys[1].code, platform::KeyF1 + 4);

    platform::RestoreConsoleInput();
    EXPECT_FALSE(platform::ConsoleInputIsRaw());
    EXPECT_TRUE(Same(pty.Modes(), before));
    EXPECT_EQ(platform::ReadConsoleKeys(keys, 4, 0), 0);
    platform::RestoreConsoleInput();  // twice: nothing
    EXPECT_TRUE(Same(pty.Modes(), before));
}

TEST(RawConsole, AKeyPromptGivesTheTerminalItsOwnModes) {
    Pty pty;
    const termios before = pty.Modes();
    StdinSwap swap(pty.terminal);
    ASSERT_TRUE(platform::EnterRawConsoleInput());
    // Typed beforehand, because WaitForKeyPress blocks this thread and nobody else could send the
    // key.
    ASSERT_EQ(write(pty.master, "k", 1), 1);
    platform::WaitForKeyPress();
    EXPECT_FALSE(platform::ConsoleInputIsRaw());
    EXPECT_TRUE(Same(pty.Modes(), before));
}

TEST(RawConsole, AHungUpTerminalEndsTheInput) {
    Pty pty;
    StdinSwap swap(pty.terminal);
    ASSERT_TRUE(platform::EnterRawConsoleInput());
    close(pty.master);
    pty.master = -1;
    ConsoleKey keys[4];
    // Closing the master hangs up the terminal. A negative result means the input has ended, in
    // contrast to 0 for no key yet.
    EXPECT_TRUE(Soon([&] { return platform::ReadConsoleKeys(keys, 4, 10) < 0; }));
    EXPECT_EQ(platform::ReadConsoleKeys(keys, 4, 0), -1);  // and stays ended, without spinning on it
}

TEST(RawConsole, NoTerminalNoKeys) {
    const int null = open("/dev/null", O_RDONLY);
    StdinSwap swap(null);
    // StdinSwap has already duplicated it onto descriptor 0, so this one is no longer needed.
    close(null);
    EXPECT_FALSE(platform::EnterRawConsoleInput());
    ConsoleKey keys[4];
    EXPECT_EQ(platform::ReadConsoleKeys(keys, 4, 1000), 0);  // at once, without reading
}

// Written by the watcher's thread and read by the test's, hence the atomics. It must be
// constructed on the test's thread, as main records the thread that creates it.
struct SSignalLog {
    std::atomic<int> count{0};
    std::atomic<int> lastKind{-1};
    std::atomic<int> lastSignal{0};
    std::atomic<bool> onMainThread{false};
    pthread_t main = pthread_self();
};

TEST(StopSignals, EachArrivesOnTheWatcherThread) {
    struct sigaction before = {};
    // A null new action just reads the present one, for the comparison after the watch ends.
    sigaction(SIGINT, nullptr, &before);
    SSignalLog log;
    ASSERT_TRUE(platform::WatchStopSignals(
        [](platform::StopSignalKind kind, int signal, void* context) {
            auto* l = static_cast<SSignalLog*>(context);
            l->lastKind = kind;
            l->lastSignal = signal;
            if (pthread_equal(pthread_self(), l->main)) l->onMainThread = true;
            // Raised last: once the test sees the new count, the kind, signal and thread flag of
            // that signal are already stored.
            ++l->count;
        },
        &log));
    EXPECT_TRUE(platform::StopSignalsWatched());
    const struct {
        int signal;
        platform::StopSignalKind kind;
    } cases[] = {{SIGINT, platform::StopInterrupt}, {SIGTERM, platform::StopTerminate}, {SIGHUP, platform::StopHangUp}};
    int expected = 0;
    for (const auto& c : cases) {
        kill(getpid(), c.signal);
        ++expected;
        // Waits for each signal before sending the next, which would otherwise overwrite the
        // logged values.
        ASSERT_TRUE(Soon([&] { return log.count.load() == expected; })) << c.signal;
        EXPECT_EQ(log.lastKind.load(), c.kind);
        EXPECT_EQ(log.lastSignal.load(), c.signal);
    }
    EXPECT_FALSE(log.onMainThread.load());
    platform::EndStopSignalWatch();
    EXPECT_FALSE(platform::StopSignalsWatched());
    struct sigaction after = {};
    sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    platform::EndStopSignalWatch();  // twice: nothing
}

TEST(StopSignals, EndingTheProcessByASignal) {
    // Runs in a child, since success here means that the process dies; the parent reads the cause
    // from the wait status.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGTERM, SIG_IGN);  // the default comes back for the end
        platform::EndProcessBySignal(SIGTERM);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// A program that ends while it watches (a return from main on an error, say) ends with its own
// code: the watcher's thread does not take the process down at its end.
TEST(StopSignals, AProgramThatEndsWhileWatchingEndsWithItsOwnCode) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A code of its own tells a watch that could not start from the expected 3.
        if (!platform::WatchStopSignals([](platform::StopSignalKind, int, void*) {}, nullptr)) _exit(4);
        exit(3);  // static destructors run
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(ProcessControl, ModulesOnlyFromTheProgramsInstallation) {
    std::string error;
    int number = -1;
    // The file exists nowhere, so the message has to name it and the number has to be ENOENT.
    EXPECT_EQ(platform::LoadModuleBesideProgram("libNoSuchModule4711.so", &error, &number), nullptr);
    EXPECT_NE(error.find("libNoSuchModule4711.so"), std::string::npos) << error;
    EXPECT_EQ(number, ENOENT);
    // A library of the system's search path is not found by its bare name.
    EXPECT_EQ(platform::LoadModuleBesideProgram("libc.so.6", &error, &number), nullptr);
    EXPECT_EQ(platform::ProcessIsElevated(), geteuid() == 0);
}

TEST(ProcessControl, IdlePriorityForEveryThread) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Lowered in a child, as an unprivileged process may not be able to raise its priority again
    // and the remaining tests would run at nice 19, the lowest. _exit skips the exit handlers
    // copied from the parent.
    if (child == 0) {
        const bool ok = platform::SetProcessIdlePriority();
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0);
        _exit(ok && nice == 19 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
