#include "compute/ActiveThreads.h"

#include <algorithm>
#include <cmath>

void StartActiveThreadControl(SActiveThreadControl* c, u32 threads, bool follow) {
    *c = SActiveThreadControl{};
    c->threads = threads ? threads : 1;
    c->active = c->kept = c->asked = c->threads;
    c->fewest = c->threads;
    c->follow = follow ? 1 : 0;
    c->waitFewerNext = c->waitMoreNext = kTryWaitFirst;
}

namespace {

// The processors the other programs of window `w` leave to the pool (with `active` stepping; the
// window knows the machine's count). The threads look at the start of a step, when every stepping
// thread has just been released and is running or ready: the rest are the others', less one (the
// monitor thread that the step's end woke, or a task of the desktop's that comes and goes).
f64 FreeProcessors(const SActiveWindow& w, u32 active) {
    const f64 others = std::max(0.0, w.runnable - f64(active) - 1.0);
    return f64(w.processors) - others;
}

// Whether the other programs of window `w` left no processor free (with `active` stepping). A
// processor that the others take less than three quarters of the time counts as free.
bool NoProcessorFree(const SActiveWindow& w, u32 active) { return w.runnable >= 0 && FreeProcessors(w, active) < 1.0; }

}  // namespace

u32 AskedActiveThreads(const SActiveWindow& w, u32 active, u32 threads, u32 least) {
    if (w.elapsed == 0 || active == 0) return active;
    const f64 span = f64(w.elapsed);
    if (w.runnable < 0) {
        // Without the machine's count: rest as many as the waiting adds up to in processors when a
        // thread waited a good share of the window, one more steps when none did.
        if (f64(w.waitedMost) / span > kCrowdedShare)
            return std::max(least, active - std::min(active, std::max<u32>(1, u32(f64(w.waitedSum) / span))));
        return std::min(threads, active + 1);
    }
    // No processor free: half as many threads, each of them the scheduler's to keep waiting for
    // a slice of another program's, and the try keeps them only when they step faster (a count
    // that does steps down again, to the least).
    if (NoProcessorFree(w, active)) return std::max(least, active / 2);
    const f64 free = FreeProcessors(w, active);
    const u32 most = w.processors >= kHelperProcessorFrom ? std::min(threads, w.processors - 1) : threads;
    return std::clamp<u32>(u32(std::floor(free + 0.75)), least, std::max(least, most));
}

u32 DecideActiveThreads(SActiveThreadControl* c, const SActiveWindow& w, u32 fewestAllowed) {
    if (!c->follow || w.elapsed == 0) return c->active;
    ++c->windows;
    const f64 rate = f64(w.steps) * 1e9 / f64(w.elapsed);
    c->crowded += f64(w.waitedMost) / f64(w.elapsed) > kCrowdedShare ? 1 : 0;
    const u32 least = std::clamp<u32>(fewestAllowed, 1, c->threads);
    auto finish = [&] {
        c->activeSum += c->active;
        c->fewest = std::min(c->fewest, c->active);
        return c->active;
    };
    auto change = [&](u32 count, u8 trial) {
        c->active = count;
        c->trying = trial;
        c->sinceChange = 0;
        c->tryRateSum = 0;
        c->askedWindows = 0;
    };
    // The first window after a change carries the threads' going to rest or coming back.
    if (c->sinceChange++ == 0) return finish();

    if (c->trying) {
        c->tryRateSum += rate;
        if (c->sinceChange <= kTryWindows) return finish();
        const f64 tried = c->tryRateSum / kTryWindows;
        const bool fewer = c->trying == 1;
        u32& wait = fewer ? c->waitFewer : c->waitMore;
        u32& next = fewer ? c->waitFewerNext : c->waitMoreNext;
        if (tried >= (fewer ? kFewerKeptAt : kMoreKeptAt) * c->keptRate) {
            c->kept = c->active;
            c->keptRate = tried;
            c->trying = 0;
            next = kTryWaitFirst;
        } else {
            // It did not pay: back, and the next such try twice as late.
            wait = next;
            next = std::min(2 * next, kTryWaitMost);
            change(c->kept, 0);
        }
        return finish();
    }

    // The rate of the count in hand, kept up to date.
    c->keptRate = c->sinceChange == 2 ? rate : 0.5 * (c->keptRate + rate);
    if (c->waitFewer) --c->waitFewer;
    if (c->waitMore) --c->waitMore;
    const u32 asked = AskedActiveThreads(w, c->active, c->threads, least);
    if (asked != c->asked) {
        c->asked = asked;
        c->askedWindows = 0;
    }
    ++c->askedWindows;
    if (c->askedWindows < kAskedWindows) return finish();
    if (asked < c->active && c->waitFewer == 0)
        change(asked, 1);
    else if (asked > c->active && c->waitMore == 0)
        change(asked, 2);
    else if (asked < c->active && c->waitMore == 0 && c->active < c->threads && NoProcessorFree(w, c->active))
        // On a full machine every window asks for fewer, and a rate that a try met by chance must
        // not hold the count down: while fewer are not due, twice as many are tried.
        change(std::min(c->threads, 2 * c->active), 2);
    return finish();
}
