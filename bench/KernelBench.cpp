// Throughput of the step kernels on a network of the default size (32,768 neurons of 1 to 5
// compartments, 64 synapses each):
//  - compartment updates per second: phase A (currents, membrane kernel, spikes, traces) over the
//    whole network, every thread on its own slice, as the compute threads do;
//  - synaptic events per second: phase B delivery (short-term plasticity, the conductance adds,
//    depression) of sorted lists of random synapses, every thread onto the compartments of its
//    own slice of neurons alone, as a thread delivers the chunks it takes in a step (plain adds,
//    the sources' base types from a byte per neuron);
//  - ring events per second: push, sort and delivery through one thread's delay ring;
//  - sorted synapse indices per second: a thread's list of a step, sorted as the step sorts it
//    (by blocks before the crossing, then each share's part on its own).
// Multithreaded figures use wall-clock time (UseRealTime).
#include "BenchLevel.h"
#include "testsupport/compute/KernelNetwork.h"
#include "platform/BenchmarkUsage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

namespace {

constexpr u32 kNeurons = 32768;
constexpr u32 kSynapsesPerNeuron = 64;
constexpr u32 kEventsPerList = 4096;
constexpr u32 kListsPerThread = 64;
constexpr int kMaxThreads = 16;

struct SBenchNetwork {
    std::unique_ptr<CKernelNetwork> net;
    u64 compartments = 0;
    u64 synapseCount = 0;
    std::vector<u8> sourceBases;  ///< per neuron its base type, as the compute threads have it
};

SBenchNetwork& Network() {
    static SBenchNetwork bench;
    static std::once_flag once;
    std::call_once(once, [] {
        bench.net = std::make_unique<CKernelNetwork>(std::vector<u32>{kNeurons});
        CKernelNetwork& net = *bench.net;
        const f32 rs[12] = {-60, -40, 35, 100, 0.03f, -2, -50, 100, 0.7f, 0, 0, 0};
        const f32 fs[12] = {-55, -40, 25, 20, 0.2f, -2, -45, -55, 1, 0, 0, 0};
        const f32 adex[12] = {-70.6f, -50.4f, 20, 281, 4, 80.5f, -70.6f, 30, 144, 2, 0.5f, 0};
        net.SetType(0, 0, 0, 16, rs, rs);   // pyramidal, excitatory
        net.SetType(1, 1, 0, 0, fs, fs);    // basket, inhibitory
        net.SetType(2, 0, 1, 16, adex, adex);
        net.baseExcitation[0 * kKernelMaxTypes + 0] = 1;
        net.baseExcitation[0 * kKernelMaxTypes + 1] = 1;
        const SSynapseParamRecord learning = StdpPair(0.01f, -0.005f, 10.0f);
        net.SetPair(0, 0, learning);
        net.SetPair(0, 1, learning);
        const u8 glu = net.AddSynapseType(SSynapseKinetics{0.5f, 50.0f, 100.0f, 1.0f, 0.2f});
        const u8 gaba = net.AddSynapseType(SSynapseKinetics{0.25f, 20.0f, 700.0f, 1.0f, 0.1f});
        std::mt19937 random(7);
        for (u32 n = 0; n < kNeurons; ++n) {
            net.Record(n)->typeIndex = n % 10 < 8 ? 0 : (n % 10 == 8 ? 1 : 2);
            net.SetCompartments(n, 1 + n % 5);
            net.Record(n)->Gup = 0.5f;
            net.Record(n)->Gdn = 0.5f;
            bench.compartments += 1 + n % 5;
            for (u32 k = 0; k < 1 + n % 5; ++k)
                CKernelNetwork::SetState(net.Compartment(n, k), -70.0f + f32(random() % 20), 0.0f);
        }
        for (u32 n = 0; n < kNeurons; ++n) {
            for (u32 s = 0; s < kSynapsesPerNeuron; ++s) {
                const u32 source = random() % kNeurons;
                const bool inhibitory = net.Record(source)->typeIndex == 1;
                const u32 h = net.AddSynapse(n, u8(random() % (1 + n % 5)), source, SourceNetworkNeuron,
                                             inhibitory ? gaba : glu, 0.5f + f32(random() % 100) * 0.05f);
                net.AddTerminal(source, h, u16(random() % 20));
            }
        }
        net.block->InjectCurrent = 60.0f;
        net.block->workerCount = kMaxThreads;
        net.Finalize();
        bench.synapseCount = net.synapses.size();
        bench.sourceBases.resize(kNeurons);
        FillSourceBases(net.block.get(), net.ctx.tables.typeBase, kNeurons, bench.sourceBases.data());
    });
    return bench;
}

/// The context of benchmark thread `t`: a copy of the network's with its own spike list.
struct SThreadContext {
    SKernelContext ctx;
    std::vector<u32> spikes;
    std::vector<u32> events;
};

SThreadContext MakeContext(SBenchNetwork& bench, u32 capacity) {
    SThreadContext t;
    t.ctx = bench.net->ctx;
    t.spikes.resize(capacity);
    t.ctx.spikeList = t.spikes.data();
    t.ctx.spikeCapacity = capacity;
    return t;
}

void BM_CompartmentUpdates(benchmark::State& state) {
    SBenchNetwork& bench = Network();
    const u32 threads = u32(state.threads());
    const u32 slice = kNeurons / threads;
    const u32 first = u32(state.thread_index()) * slice;
    const u32 end = first + slice;
    SThreadContext t = MakeContext(bench, slice);
    u64 compartments = 0;
    for (u32 n = first; n < end; ++n) compartments += 1 + n % 5;
    u64 step = 1000;
    u64 spikes = 0;
    for (auto _ : state) {
        BeginKernelStep(&t.ctx, step++);
        UpdateNeuronRange(t.ctx, first, end);
        spikes += t.ctx.spikeCount;
    }
    state.SetItemsProcessed(i64(state.iterations() * compartments));
    state.counters["spikes/step"] = benchmark::Counter(f64(spikes) / f64(state.iterations()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_CompartmentUpdates)->Threads(1)->Threads(kMaxThreads)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Twenty steps exactly, for counting the update's instructions (valgrind --tool=callgrind).
BENCHMARK(BM_CompartmentUpdates)->Name("BM_CountedUpdates")->Iterations(20)->Unit(benchmark::kMicrosecond);

// One thread's update of the first neurons of the network, step after step: a slice that stays in
// the thread's caches (2,048 neurons, its share of sixteen threads), and the whole network, whose
// state the one thread streams through the caches.
void BM_UpdateSlice(benchmark::State& state) {
    SBenchNetwork& bench = Network();
    const u32 first = 0, end = u32(state.range(0));
    SThreadContext t = MakeContext(bench, end);
    u64 compartments = 0;
    for (u32 n = first; n < end; ++n) compartments += 1 + n % 5;
    u64 step = 1000;
    for (auto _ : state) {
        BeginKernelStep(&t.ctx, step++);
        UpdateNeuronRange(t.ctx, first, end);
    }
    state.SetItemsProcessed(i64(state.iterations() * compartments));
}
BENCHMARK(BM_UpdateSlice)->Arg(2048)->Arg(32768)->Unit(benchmark::kMicrosecond);

void BM_SynapticEvents(benchmark::State& state) {
    // Every iteration delivers another sorted list of random synapses onto the thread's slice of
    // neurons, so that the lists of a thread cover its part of the network instead of staying in
    // the caches. No other thread adds onto those compartments. The lists are as long whatever
    // the thread count: with more threads they fall more densely on each slice.
    SBenchNetwork& bench = Network();
    SThreadContext t = MakeContext(bench, 1);
    t.ctx.exclusiveTargets = 1;
    t.ctx.sourceBase = bench.sourceBases.data();
    t.ctx.sourceBaseCount = u32(bench.sourceBases.size());
    const u32 slice = kNeurons / u32(state.threads());
    const u32 first = u32(state.thread_index()) * slice;
    std::vector<u32> own;
    for (const SKernelTestSynapse& s : bench.net->synapses)
        if (s.targetNeuron >= first && s.targetNeuron < first + slice) own.push_back(s.poolIndex);
    std::mt19937 random(100 + state.thread_index());
    t.events.resize(size_t(kListsPerThread) * kEventsPerList);
    for (u32& e : t.events) e = own[random() % own.size()];
    for (u32 l = 0; l < kListsPerThread; ++l)
        std::sort(t.events.begin() + l * kEventsPerList, t.events.begin() + (l + 1) * kEventsPerList);
    u64 step = 1000;
    u32 list = 0;
    for (auto _ : state) {
        BeginKernelStep(&t.ctx, step++);
        DeliverSynapses(t.ctx, t.events.data() + size_t(list) * kEventsPerList, kEventsPerList, 0);
        list = list + 1 == kListsPerThread ? 0 : list + 1;
    }
    state.SetItemsProcessed(i64(state.iterations() * kEventsPerList));
}
BENCHMARK(BM_SynapticEvents)->Threads(1)->Threads(kMaxThreads)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Sixty-four lists exactly, for counting the delivery's instructions (valgrind --tool=callgrind).
BENCHMARK(BM_SynapticEvents)->Name("BM_CountedEvents")->Iterations(64)->Unit(benchmark::kMicrosecond);

void BM_RingPushSortDeliver(benchmark::State& state) {
    // One thread's spikes of a step (1 % of the network firing, 64 terminals each) through its
    // ring: pushed in phase A, sorted and delivered in phase B of the steps their delays pick.
    SBenchNetwork& bench = Network();
    static std::once_flag once;
    static FiringsBuffer* buffer = nullptr;
    std::call_once(once, [&] { buffer = bench.net->MakeBuffer(0, 0); });
    SThreadContext t = MakeContext(bench, 1);
    std::mt19937 random(3);
    std::vector<u32> spiking(kNeurons / 100);
    for (u32& n : spiking) n = random() % kNeurons;
    FiringsBuffer* all[1] = {buffer};
    u64 step = 1000;
    u64 delivered = 0;
    for (auto _ : state) {
        BeginKernelStep(&t.ctx, step++);
        buffer->PushSpikedNeurons(bench.net->block.get(), spiking.data(), u32(spiking.size()));
        delivered += buffer->CurrentList(0).count;
        buffer->SortCurrentSlot();
        const u32 slot = buffer->currentSlot;
        buffer->DeliverShare(t.ctx, all, 1, 0, kShareToEnd);
        buffer->ClearSlot(slot);
        buffer->Advance();
    }
    state.SetItemsProcessed(i64(delivered));
}
BENCHMARK(BM_RingPushSortDeliver)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SortSynapseLists(benchmark::State& state) {
    // A thread's list of a step, random synapse indices of a node of 16 million synapses, sorted
    // as the step sorts it: by blocks before the crossing, then in phase B each share's part
    // gathered and sorted on its own (here shares of 16 whole blocks).
    constexpr u32 kNodeSynapses = 16000000u;
    constexpr u32 kBlocksPerShare = 16;
    const u32 shift = SynapseBlockShift(kNodeSynapses);
    std::mt19937 random(11);
    std::vector<u32> indices(u64(state.range(0)));
    for (u32& i : indices) i = random() % kNodeSynapses;
    std::vector<u32> list, gathered(indices.size()), scratch(indices.size());
    for (auto _ : state) {
        list = indices;
        SortSynapseBlocks(list.data(), list.size(), shift);
        for (auto at = list.begin(); at != list.end();) {
            const u32 shareFirst = (*at >> shift) / kBlocksPerShare * kBlocksPerShare << shift;
            const auto end = std::lower_bound(at, list.end(), shareFirst + (kBlocksPerShare << shift));
            const u64 count = u64(end - at);
            const u32 highest = *std::max_element(at, end);
            std::copy(at, end, gathered.begin());
            benchmark::DoNotOptimize(
                SortSynapseShare(gathered.data(), scratch.data(), count, shareFirst, highest - shareFirst));
            at = end;
        }
    }
    state.SetItemsProcessed(i64(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SortSynapseLists)->Arg(5000)->Arg(50000)->Unit(benchmark::kMicrosecond);

}  // namespace

// The runner's main, but for the launcher's build of the kernels in place of the plain one
// (BenchLevel.h), once the options are known to be good.
int main(int argc, char** argv) {
    // The runner takes its options out of argv; the build the launcher loads gets them all.
    std::vector<char*> given(argv, argv + argc + 1);
    if (const int exitCode = platform::CheckBenchmarkOptions(argc, argv); exitCode >= 0) return exitCode;
    RunTheLaunchersBuild(given.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
