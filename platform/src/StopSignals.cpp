#include "platform/StopSignals.h"

#include "platform/Thread.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace platform {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

std::mutex g_lock;  // set-up and end of the watch
std::atomic<int> g_writeEnd{-1};
int g_readEnd = -1;
// Never destroyed: a process that ends while watching (its own return from main, say) would
// otherwise end in std::terminate at the destruction of a thread that was not joined.
std::thread* g_watcher = nullptr;
struct sigaction g_previous[kStopSignalCount];

// Only async-signal-safe work here: one byte into the pipe, errno kept.
void OnStopSignal(int signal) {
    const int saved = errno;
    const int fd = g_writeEnd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char b = static_cast<unsigned char>(signal);
        (void)!write(fd, &b, 1);
    }
    errno = saved;
}

// Byte 0 ends the watcher; any other byte is a signal number.
void WatcherLoop(int readEnd, StopSignalHandler handler, void* context) {
    for (;;) {
        unsigned char b = 0;
        const ssize_t n = read(readEnd, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) break;
        const StopSignalKind kind = b == SIGINT ? StopInterrupt : b == SIGHUP ? StopHangUp : StopTerminate;
        handler(kind, b, context);
    }
    close(readEnd);
}

void EndLocked() {
    if (g_readEnd < 0) return;
    for (int i = 0; i < kStopSignalCount; ++i) sigaction(kStopSignals[i], &g_previous[i], nullptr);
    const int writeEnd = g_writeEnd.exchange(-1);
    const unsigned char stop = 0;
    (void)!write(writeEnd, &stop, 1);
    if (g_watcher) {
        if (g_watcher->joinable()) g_watcher->join();
        delete g_watcher;
        g_watcher = nullptr;
    }
    close(writeEnd);
    g_readEnd = -1;
}

}  // namespace

bool WatchStopSignals(StopSignalHandler handler, void* context) {
    if (!handler) return false;
    std::lock_guard<std::mutex> guard(g_lock);
    EndLocked();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    // A full pipe must never block the signal handler: a lost byte only repeats a request.
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    g_readEnd = ends[0];
    g_writeEnd.store(ends[1]);
    try {
        g_watcher = new std::thread(WatcherLoop, ends[0], handler, context);
    } catch (...) {
        close(ends[0]);
        close(ends[1]);
        g_readEnd = -1;
        g_writeEnd.store(-1);
        return false;
    }
    SetThreadName(g_watcher->native_handle(), "StopSignals");
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kStopSignalCount; ++i) sigaction(kStopSignals[i], &action, &g_previous[i]);
    return true;
}

void EndStopSignalWatch() {
    std::lock_guard<std::mutex> guard(g_lock);
    EndLocked();
}

bool StopSignalsWatched() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_readEnd >= 0;
}

void EndProcessBySignal(int signal) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);  // a signal whose default is not to end the process
}

}  // namespace platform
