#include "compute/ActiveThreads.h"

#include <algorithm>

void StartActiveThreadControl(SActiveThreadControl* c, u32 threads, bool follow) {
    *c = SActiveThreadControl{};
    c->threads = threads ? threads : 1;
    c->active = c->threads;
    c->fewest = c->threads;
    c->calmNeeded = kCalmWindowsFirst;
    c->follow = follow ? 1 : 0;
}

u32 DecideActiveThreads(SActiveThreadControl* c, u64 elapsed, u64 waitedSum, u64 waitedMost) {
    if (!c->follow || elapsed == 0) return c->active;
    ++c->windows;
    const f64 most = f64(waitedMost) / f64(elapsed);
    if (most > kCrowdedShare) {
        ++c->crowded;
        // As many threads rest as the waiting adds up to in processors, at least one.
        const u32 drop = std::max<u32>(1, u32(f64(waitedSum) / f64(elapsed)));
        c->active = c->active > drop ? c->active - drop : 1;
        // A thread brought back that finds the processors taken again: wait longer next time.
        if (c->justRaised) c->calmNeeded = std::min(2 * c->calmNeeded, kCalmWindowsMost);
        c->calmWindows = 0;
        c->justRaised = 0;
    } else {
        // A thread brought back that found a processor: the next may come as soon.
        if (c->justRaised) c->calmNeeded = kCalmWindowsFirst;
        c->justRaised = 0;
        if (++c->calmWindows >= c->calmNeeded && c->active < c->threads) {
            ++c->active;
            c->calmWindows = 0;
            c->justRaised = 1;
        }
    }
    c->activeSum += c->active;
    c->fewest = std::min(c->fewest, c->active);
    return c->active;
}
