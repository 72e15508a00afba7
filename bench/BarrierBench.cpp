// The crossing of the compute threads' barrier alone: threads that do nothing between their
// arrivals, each on a processor of its own, cross the object library's barrier (the one the step
// cycle crosses twice a step) again and again, and the time of a crossing is the time of many
// divided by their number. An empty serial end, as the last arriver runs it, is part of it.
//
//   barrier_bench [--threads 2,4,8,16] [--crossings N] [--rounds N] [--mode adaptive|spinning|blocking]
//
// Prints, per thread count, the median and the best of the rounds in microseconds per crossing,
// and one "RESULT {...}" line per count for scripts.
#include <BrenmoorVersion.h>
#include "BarrierCrossings.h"
#include "BenchOptions.h"
#include "varnel/ThreadBarrier.h"

#include "platform/Clock.h"
#include "platform/Thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct SOptions {
    std::vector<u32> threads = {2, 4, 8, 16};
    u32 crossings = 20000;
    u32 rounds = 7;
    u8 mode = BarrierAdaptive;
};

[[noreturn]] void Usage(const char* problem) {
    FILE* out = problem ? stderr : stdout;
    if (problem) fprintf(stderr, "barrier_bench: %s\n", problem);
    fputs("usage: barrier_bench [--threads t1,t2,...] [--crossings N] [--rounds N] [--mode adaptive|spinning|blocking]\n"
          "Times a crossing of the compute threads' barrier alone: threads that do nothing between their\n"
          "arrivals, each pinned to a processor of its own, with an empty serial end.\n"
          "  --threads LIST   thread counts (default 2,4,8,16)\n"
          "  --crossings N    crossings per round (default 20000)\n"
          "  --rounds N       rounds per count; the median and the best are printed (default 7)\n"
          "  --mode MODE      how the waiters wait: adaptive (the engine's), spinning or blocking\n",
          out);
    exit(problem ? 2 : 0);
}

u32 Count(const char* text, u32 low, u32 high, const char* name) {
    u64 v = 0;
    if (!ReadCount(text, low, high, &v))
        Usage((std::string(name) + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high)).c_str());
    return u32(v);
}

SOptions Parse(int argc, char** argv) {
    SOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") Usage(nullptr);
        if (a == "--version") {
            printf("barrier_bench (Brenmoor) %s\n", BRENMOOR_VERSION);
            exit(0);
        }
        if (i + 1 >= argc) Usage(("missing value of " + a).c_str());
        const char* v = argv[++i];
        if (a == "--crossings") {
            o.crossings = Count(v, 1, 100000000, "--crossings");
        } else if (a == "--rounds") {
            o.rounds = Count(v, 1, 1000, "--rounds");
        } else if (a == "--mode") {
            const std::string m = v;
            if (m == "adaptive") o.mode = BarrierAdaptive;
            else if (m == "spinning") o.mode = BarrierSpinning;
            else if (m == "blocking") o.mode = BarrierBlocking;
            else Usage("--mode takes adaptive, spinning or blocking");
        } else if (a == "--threads") {
            if (!ReadCountList(v, 1, 64, &o.threads)) Usage("--threads takes counts from 1 to 64");
        } else {
            Usage(("unknown option " + a).c_str());
        }
    }
    return o;
}

/// Microseconds per crossing of `threads` threads crossing `crossings` times.
f64 TimeCrossings(u32 threads, u32 crossings, u8 mode) {
    const u32 processors = std::max(1u, std::thread::hardware_concurrency());
    return TimeBarrierCrossings(threads, crossings, mode, [processors](u32 t) { return t % processors; });
}

}  // namespace

int main(int argc, char** argv) {
    const SOptions o = Parse(argc, argv);
    const char* modeName = o.mode == BarrierAdaptive ? "adaptive" : (o.mode == BarrierSpinning ? "spinning" : "blocking");
    printf("barrier crossings alone (%s waits, empty serial end, %u crossings a round, %u rounds)\n", modeName,
           o.crossings, o.rounds);
    printf("threads  median us  best us\n");
    for (u32 t : o.threads) {
        std::vector<f64> us;
        for (u32 r = 0; r < o.rounds; ++r) us.push_back(TimeCrossings(t, o.crossings, o.mode));
        std::sort(us.begin(), us.end());
        const f64 median = us[us.size() / 2], best = us.front();
        printf("%7u %10.3f %8.3f\n", t, median, best);
        printf("RESULT {\"threads\": %u, \"mode\": \"%s\", \"crossing_us_median\": %.4f, \"crossing_us_best\": %.4f}\n", t,
               modeName, median, best);
        fflush(stdout);
    }
    return 0;
}
