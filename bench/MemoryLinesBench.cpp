// What the memory of this machine gives to random cache-line traffic, the kind synaptic delivery
// makes: every event reads the synapse record and two storage groups at random places of memory
// far larger than the caches, and writes two of them back. Each thread walks its own random list
// of 64-byte lines of a 1 GiB region, fetching 32 lines ahead, and either reads one word per line
// or adds to it. The delivery keeps about as many lines in flight: it fetches the synapse
// records 24 events ahead and the rest of an event's lines 8 events ahead. Lines per second over
// all threads, against wall-clock time: a delivery of three lines per event can go no faster than
// a third of the update rate.
//
// DependentLoads measures what one access costs when nothing overlaps it: a pointer chase through
// a region of the given size, either one line per 4 KiB page (the lines stay in the caches up to
// large regions, so what grows is the cost of finding the page) or every line in random order
// (caches and pages both). Where the page chase slows down past a few MiB although the region is
// advised to use huge pages, the address translations are cached for 4 KiB pages only, as under
// a hypervisor that backs its guest with small pages: then nearly every random access to the
// network's synapses and storage groups pays a page walk on top of the memory's latency.
#include "platform/VirtualMemory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace {

constexpr size_t kRegionBytes = size_t(1) << 30;
constexpr size_t kLines = kRegionBytes / 64;
constexpr size_t kLinesPerPass = size_t(1) << 21;
constexpr size_t kAhead = 32;

uint8_t* Region() {
    static uint8_t* region = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        void* p = platform::ReserveAndCommit(kRegionBytes, -1, false);
        if (!p) return;
        platform::AdviseHugePages(p, kRegionBytes);
        memset(p, 1, kRegionBytes);
        region = static_cast<uint8_t*>(p);
    });
    return region;
}

std::vector<uint32_t> RandomLines(int thread) {
    std::mt19937_64 random(0x9E3779B97F4A7C15ull * uint64_t(thread + 1));
    std::vector<uint32_t> lines(kLinesPerPass);
    for (uint32_t& l : lines) l = uint32_t(random() % kLines);
    return lines;
}

template <bool Update>
void BM_RandomLines(benchmark::State& state) {
    uint8_t* region = Region();
    if (!region) {
        state.SkipWithError("no memory for the region");
        return;
    }
    const std::vector<uint32_t> lines = RandomLines(state.thread_index());
    uint64_t sum = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kLinesPerPass; ++i) {
            if (i + kAhead < kLinesPerPass) __builtin_prefetch(region + size_t(lines[i + kAhead]) * 64, 1);
            uint8_t* line = region + size_t(lines[i]) * 64;
            if (Update)
                ++*line;
            else
                sum += *line;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(int64_t(state.iterations() * kLinesPerPass));
}

void Threads(benchmark::internal::Benchmark* b) {
    for (int t : {1, 2, 4, 8, 16}) b->Threads(t);
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void BM_DependentLoads(benchmark::State& state) {
    uint8_t* region = Region();
    if (!region) {
        state.SkipWithError("no memory for the region");
        return;
    }
    const size_t bytes = size_t(state.range(0)) << 20;
    const bool everyLine = state.range(1) != 0;
    const size_t count = bytes / (everyLine ? 64 : 4096);
    // Where the chase's word for slot i lies: line i, or in page i a line that moves with i, so
    // that the pages' words fall into every cache set rather than all into the sets of offset 0.
    auto place = [everyLine](size_t i) -> uint32_t {
        return uint32_t(everyLine ? i * 64 : i * 4096 + (i * 37 % 64) * 64);
    };
    std::vector<uint32_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = uint32_t(i);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
    // Each word holds the byte offset of the next, so the chase does no arithmetic of its own.
    for (size_t i = 0; i < count; ++i) {
        const uint32_t next = place(order[(i + 1) % count]);
        memcpy(region + place(order[i]), &next, sizeof next);
    }
    constexpr size_t kHops = size_t(1) << 20;
    uint32_t at = place(order[0]);
    for (size_t i = 0; i < count && i < kHops; ++i) memcpy(&at, region + at, sizeof at);
    for (auto _ : state) {
        for (size_t i = 0; i < kHops; ++i) memcpy(&at, region + at, sizeof at);
        benchmark::DoNotOptimize(at);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kHops));
    // Seconds per load (printed with its prefix: "87n" is 87 ns).
    state.counters["s/load"] = benchmark::Counter(double(state.iterations() * kHops),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(everyLine ? "every line, random order" : "one line per 4 KiB page");
}

BENCHMARK_TEMPLATE(BM_RandomLines, false)->Name("RandomLineReads")->Apply(Threads);
BENCHMARK_TEMPLATE(BM_RandomLines, true)->Name("RandomLineUpdates")->Apply(Threads);
BENCHMARK(BM_DependentLoads)
    ->Name("DependentLoads")
    ->ArgsProduct({{4, 16, 64, 256, 1024}, {0, 1}})
    ->ArgNames({"MiB", "lines"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
