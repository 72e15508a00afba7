#pragma once
// Waiting in tests for what other threads bring about, with a deadline that only keeps a broken
// build from hanging.
#include <chrono>
#include <dirent.h>
#include <thread>

/// Waits (generously: up to a minute) until `done` holds; false when it never did.
template <class Done>
bool Eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

/// The threads the process has now, as the kernel lists them. A thread that was just joined may still be
/// listed for a moment after the join returns: compare with Eventually.
inline unsigned ProcessThreadCount() {
    unsigned n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}
