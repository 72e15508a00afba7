#pragma once
// Waiting in tests for what other threads bring about, with a deadline that only keeps a broken
// build from hanging.
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <set>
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

/// The ids of the process's threads as the kernel lists them now.
inline std::set<long> ProcessThreadIds() {
    std::set<long> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(std::strtol(e->d_name, nullptr, 10));
        closedir(d);
    }
    return ids;
}

/// The threads the process has now, as the kernel lists them. A thread that was just joined may still be
/// listed for a moment after the join returns: compare with Eventually.
inline unsigned ProcessThreadCount() { return unsigned(ProcessThreadIds().size()); }

/// How many of the process's threads now were not among `before`: threads that were listed
/// then and have gone since count for nothing.
inline unsigned ThreadsSince(const std::set<long>& before) {
    unsigned n = 0;
    for (long id : ProcessThreadIds()) n += before.count(id) == 0;
    return n;
}
