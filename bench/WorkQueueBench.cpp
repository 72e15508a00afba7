// Throughput of the work-stealing queue: 16 placed workers hand out the items of one pass, touch
// each item once (one u32 per item, like a flag per neuron) and meet at the end of the pass, as the
// compute threads do in every phase of a step. Items per second counts items handed out and touched.
#include "runtime/BasicThread.h"
#include "runtime/ProcessSetup.h"
#include "runtime/Topology.h"
#include "runtime/managedWork.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <vector>

namespace {

constexpr u32 kWorkers = 16;

struct SPassState {
    SWorkStealQueue* queue;
    std::vector<u32>* data;
    std::barrier<>* start;
    std::barrier<>* end;
    std::atomic<bool> quit{false};
};

class BenchWorker final : public BasicThread {
public:
    BenchWorker(SPassState* s, u32 index) : BasicThread(nullptr, false, ThreadCategoryCompute, nullptr), state(s), w(index) {
        SetName("QueueBenchWorker");
    }
    ~BenchWorker() override { Wait(kThreadWaitInfinite); }
    i32 Run() override {
        u32* data = state->data->data();
        for (;;) {
            state->start->arrive_and_wait();
            if (state->quit) return 0;
            u32 range[2];
            while (TakeWorkRange(w, state->queue, range))
                for (u32 i = range[0]; i < range[1]; ++i) data[i] += 1;
            state->end->arrive_and_wait();
        }
    }

private:
    SPassState* state;
    u32 w;
};

void BM_WorkStealQueuePass(benchmark::State& bench) {
    const u32 items = u32(bench.range(0));
    const bool crossNode = bench.range(1) != 0;
    SThreadLayout layout{};
    BuildThreadLayout(0, items, &layout);

    std::vector<u32> data(items, 0);
    std::barrier<> start(kWorkers + 1), end(kWorkers + 1);
    SPassState state;
    state.queue = CreateWorkStealQueue(&layout, kWorkers, items, crossNode);
    state.data = &data;
    state.start = &start;
    state.end = &end;

    std::vector<std::unique_ptr<BenchWorker>> workers;
    for (u32 w = 0; w < kWorkers; ++w) {
        workers.push_back(std::make_unique<BenchWorker>(&state, w));
        if (w < layout.workerCount) workers.back()->SetPlacement(layout.workers[w]);
        workers.back()->Create();
        workers.back()->Resume();
    }

    for (auto _ : bench) {
        ResetWorkStealQueue(state.queue);
        start.arrive_and_wait();
        end.arrive_and_wait();
    }
    state.quit = true;
    start.arrive_and_wait();
    workers.clear();

    // Every pass touched every item exactly once.
    const u64 passes = u64(bench.iterations());
    for (u32 i = 0; i < items; ++i)
        if (data[i] != passes) {
            bench.SkipWithError("an item was not handed out exactly once per pass");
            break;
        }
    bench.SetItemsProcessed(int64_t(passes) * items);
    bench.counters["workers"] = kWorkers;
    DestroyWorkStealQueue(state.queue);
    FreeThreadLayout(&layout);
}

BENCHMARK(BM_WorkStealQueuePass)
    ->ArgNames({"items", "crossNode"})
    ->Args({32768, 0})
    ->Args({32768, 1})
    ->Args({262144, 0})
    ->Args({1048576, 0})
    ->Args({1048576, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
