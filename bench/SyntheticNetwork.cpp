#include "SyntheticNetwork.h"
#include "testsupport/compute/BaseParams.h"
#include "testsupport/compute/DescribedRecords.h"
#include "testsupport/compute/UnitStepBlock.h"

#include "NeuronEnums.h"
#include "compute/ComputeMgr.h"
#include "compute/ComputeThreadPool.h"
#include "compute/CpuComputeNode.h"
#include "compute/CpuComputeThread.h"
#include "compute/EngineWords.h"
#include "compute/FiringsBuffer.h"
#include "compute/SynapticDelivery.h"
#include "NeuronIndex.h"
#include "runtime/BasicThread.h"
#include "runtime/ProcessSetup.h"
#include "runtime/cachedMalloc.h"
#include "runtime/memoryManager.h"

#include "varnel/VarnelLog.h"

#include "platform/Clock.h"
#include "platform/SysInfo.h"
#include "platform/VirtualMemory.h"
#include "testsupport/compute/RunSettingsOf.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

// Regular-spiking pyramidal cell and fast-spiking basket cell ("izhikevich": Vr, Vt, Vp, C, a, b,
// c, d, k), the same set for soma and dendrites.
constexpr f32 kRegularSpiking[12] = {-60, -40, 35, 100, 0.03f, -2, -50, 100, 0.7f, 0, 0, 0};
constexpr f32 kFastSpiking[12] = {-55, -40, 25, 20, 0.2f, 0.025f, -45, 0, 1, 0, 0, 0};

// Synaptic weights (mean; each synapse draws from 0.5 to 1.5 times it).
constexpr f32 kExcitatoryWeight = 0.1f;
constexpr f32 kInhibitoryWeight = 0.3f;
// Upper limit of a learning weight, and the amplitude of both plasticity rules (per mV of drive).
constexpr f32 kLearningWeightLimit = 2.0f * kExcitatoryWeight;
constexpr f32 kLearningAmplitude = 0.01f * kLearningWeightLimit / 10.0f;
// Coupling between the compartments of a chain.
constexpr f32 kCoupling = 2.0f;

constexpr u8 kTypeExcitatory = 0;
constexpr u8 kTypeInhibitory = 1;
constexpr u8 kSynapseGlutamate = 0;
constexpr u8 kSynapseGaba = 1;

/// A small, fast generator per neuron, so that the connections can be drawn on many threads and
/// still come out the same for the same initial state.
struct SSplitMix {
    u64 state;
    u64 Next() {
        u64 z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /// Uniform in [0, n).
    u32 Below(u32 n) { return u32((u64(u32(Next() >> 32)) * n) >> 32); }
    /// Uniform in [0, 1).
    f32 Unit() { return f32(Next() >> 40) * (1.0f / 16777216.0f); }
};

SSplitMix StreamFor(u64 init, u64 n, u64 salt) {
    SSplitMix s{init * 0x9E3779B97F4A7C15ull + n * 0xD1B54A32D192ED03ull + salt};
    s.Next();
    return s;
}

// Synapses of compartment k of a neuron with `synapses` spread over `compartments`.
inline u32 SynapsesOfCompartment(u32 synapses, u32 compartments, u32 k) {
    return synapses / compartments + (k < synapses % compartments ? 1 : 0);
}

// Every worker of `layout` counted on node 0, which holds all `neurons`: the synthetic network
// keeps its pools on one node, whatever nodes the processors of the workers belong to.
void FoldLayoutOntoOneNode(SThreadLayout* layout, u32 neurons) {
    if (layout->nodeCount <= 1) return;
    for (u32 n = 0; n < layout->nodeCount; ++n) {
        SNodeLayout& node = layout->nodes[n];
        free(node.workerList);
        free(node.allWorkerList);
        node = SNodeLayout{};
    }
    SNodeLayout& only = layout->nodes[0];
    only.workerList = static_cast<u16*>(calloc(layout->workerCount, sizeof(u16)));
    only.allWorkerList = static_cast<u16*>(calloc(layout->workerCount, sizeof(u16)));
    if (!only.workerList || !only.allWorkerList) {
        fputs("malloc() error!\n", stderr);
        exit(-1);
    }
    for (u32 w = 0; w < layout->workerCount; ++w) {
        layout->workers[w].node = 0;
        layout->workerNode[w] = 0;
        if (!layout->workers[w].filler) only.workerList[only.workerCount++] = u16(w);
        only.allWorkerList[only.allWorkerCount++] = u16(w);
    }
    only.endNeuron = neurons;
    layout->nodeCount = 1;
}

u32 DefaultThreads() { return std::min<u32>(platform::OnlineProcessorCount(), kMaxComputeThreads); }

}  // namespace

bool ValidateSyntheticOptions(const SSyntheticNetworkOptions& o, std::string* error) {
    auto fail = [&](std::string text) {
        *error = std::move(text);
        return false;
    };
    if (o.neurons < 2 || o.neurons > kSyntheticMaxNeurons)
        return fail("neurons must be from 2 to " + std::to_string(kSyntheticMaxNeurons));
    if (o.compartments < 1 || o.compartments > kSyntheticMaxCompartments)
        return fail("compartments must be from 1 to " + std::to_string(kSyntheticMaxCompartments));
    // A compartment's synapse counts are 16 bits wide; pool indices are 32 bits wide.
    if (SynapsesOfCompartment(o.synapsesPerNeuron, o.compartments, 0) > 65535)
        return fail("at most 65,535 synapses per compartment (synapses / compartments)");
    if (u64(o.synapsesPerNeuron) * o.neurons >= (1ull << 32))
        return fail("neurons x synapses must stay below 2^32");
    if (o.delayMin > o.delayMax) return fail("the shortest delay is longer than the longest");
    if (o.delayMax > kMaxAxonalDelaySteps)
        return fail("delays must be at most " + std::to_string(kMaxAxonalDelaySteps) + " steps");
    if (!std::isfinite(o.background) || std::fabs(o.background) > 1e6f)
        return fail("the background current must be a number within +-1e6 pA");
    if (!(o.inhibitoryShare >= 0.0f && o.inhibitoryShare <= 1.0f))
        return fail("the inhibitory share must be from 0 to 1");
    if (o.threads > kMaxComputeThreads)
        return fail("threads must be from 1 to " + std::to_string(kMaxComputeThreads));
    const u64 need = EstimateSyntheticBytes(o);
    const platform::MemoryStatus memory = platform::QueryMemoryStatus();
    if (memory.totalPhysical && need > memory.totalPhysical * 3 / 4)
        return fail("the network needs about " + std::to_string(need >> 20) + " MiB, more than 3/4 of the " +
                    std::to_string(memory.totalPhysical >> 20) + " MiB of this machine");
    return true;
}

u64 EstimateSyntheticBytes(const SSyntheticNetworkOptions& o) {
    const u64 synapses = u64(o.neurons) * o.synapsesPerNeuron;
    const u64 compartments = u64(o.neurons) * o.compartments;
    // Storage: 16 bytes per synapse plus at most two part-filled groups per section.
    return u64(o.neurons) * sizeof(SNeuronRecord) + compartments * sizeof(SCompartment) +
           synapses * (sizeof(SSynapse) + 16 + sizeof(SAxonTerminal)) + compartments * 4 * 32 + (16u << 20);
}

CSyntheticNetwork::CSyntheticNetwork(const SSyntheticNetworkOptions& o) : options(o) {
    const u64 start = platform::MonotonicNanos();
    if (options.threads == 0) options.threads = DefaultThreads();
    BuildBlock();
    BuildTables();
    BuildConnections();
    buildSeconds = f64(platform::MonotonicNanos() - start) * 1e-9;
}

CSyntheticNetwork::~CSyntheticNetwork() {
    if (projectKernelSource == &source) projectKernelSource = nullptr;
    FreeThreadLayout(&layout);
    DestroyMemoryManager(block->memoryManager);
    CachedMallocShutdown(block->cachedMalloc);
    free(block);
}

void CSyntheticNetwork::BuildBlock() {
    const u32 N = options.neurons, T = options.threads;
    const size_t blockBytes = (sizeof(SSimulationBlock) + 63) & ~size_t(63);
    block = static_cast<SSimulationBlock*>(aligned_alloc(64, blockBytes));
    if (!block) {
        fputs("malloc() error!\n", stderr);
        exit(-1);
    }
    memset(block, 0, sizeof(SSimulationBlock));
    // The threads are laid out as a simulation lays out the count its user chose.
    block->workerCount = ValidWorkerCount(T);
    BuildThreadLayout(block->workerCount, N, &layout);
    FoldLayoutOntoOneNode(&layout, N);  // the network's pools are on one node
    block->threadLayout = &layout;
    block->NumNeurons = N;
    block->nodeCount = 1;
    block->nodeRanges[0] = SNeuronIndexRange{0, N};
    SetUnitStepConstants(block);
    block->InjectCurrent = options.background;
    block->InjectCurrentTha = options.background;
    block->InjectCurrentV1 = options.background;

    block->memoryManager = CreateMemoryManager(&block->claimedMemory, 1);
    block->cachedMalloc = CachedMallocInit(&block->claimedMemory, 1, 16, 1 << 20);
}

void CSyntheticNetwork::BuildTables() {
    // Type 0: regular-spiking pyramidal cell of base 0 (excitatory); type 1: fast-spiking basket
    // cell of base 1 (inhibitory).
    typeBase[kTypeExcitatory] = 0;
    typeBase[kTypeInhibitory] = 1;
    typeModel[kTypeExcitatory] = typeModel[kTypeInhibitory] = ModelIzhikevich;
    typeCategory[kTypeExcitatory] = CategoryCorticalPyramidal;
    typeCategory[kTypeInhibitory] = CategoryCorticalBasket;
    baseExcitation[0 * kKernelMaxTypes + 0] = 1;
    baseExcitation[0 * kKernelMaxTypes + 1] = 1;
    memcpy(modelParams[0].values, kRegularSpiking, sizeof kRegularSpiking);
    memcpy(modelParams[1].values, kRegularSpiking, sizeof kRegularSpiking);
    memcpy(modelParams[2].values, kFastSpiking, sizeof kFastSpiking);
    memcpy(modelParams[3].values, kFastSpiking, sizeof kFastSpiking);
    for (SKernelBaseParams& b : baseParams) b = KernelBaseParamsFor(-60.0f, 10.0f, 30.0f, 20.0f);

    // Pairs [source base x 2 + target base]. Plasticity, when on, is that of the synapses between
    // excitatory cells, as in the published studies of plasticity in balanced networks: the
    // inhibitory cells hold the rate down here, and depressing the synapses that drive them
    // would let it climb (the whole run's rate doubled within 6 s when they learned too). Both
    // amplitudes change a weight by 1 % of its upper limit per pairing at a drive of 10 mV;
    // depression still dominates, because it acts at every presynaptic arrival above the
    // threshold while potentiation waits for a postsynaptic spike, so that uncorrelated firing
    // weakens the synapses slowly and the rate stays near that of the run without plasticity.
    // The weights stay within 0 and twice their mean start value.
    for (u32 s = 0; s < 2; ++s) {
        for (u32 t = 0; t < 2; ++t) {
            SSynapseParamRecord r{};
            r.SynWeightMin = 0.0f;
            r.SynWeightMax = kLearningWeightLimit;
            r.EnableSTDP = options.stdp && s == 0 && t == 0 ? 1 : 0;  // base 0: the excitatory cells
            r.StdpAPlusFac = kLearningAmplitude;
            r.StdpAMinusFac = -kLearningAmplitude;
            pairs[s * 2 + t] = r;
            pairsT[t * 2 + s] = r;
        }
    }
    kinetics[kSynapseGlutamate] = SSynapseKinetics{0.5f, 50.0f, 100.0f, 1.0f, 0.05f};
    kinetics[kSynapseGaba] = SSynapseKinetics{0.25f, 20.0f, 100.0f, 1.0f, 0.05f};
    source.tables = SKernelTables{typeBase, typeModel, typeCategory, baseExcitation, modelParams, baseParams,
                                  pairs,    pairsT,    2,            nullptr,        nullptr,     0};
    source.neuronTypeCount = 2;
    source.synapseKinetics = kinetics;
    source.synapseTypeCount = 2;
    projectKernelSource = &source;
}

bool CSyntheticNetwork::IsInhibitory(u32 n) const {
    // Spread evenly through the index range, exactly round(share x N) of them.
    const f64 share = options.inhibitoryShare;
    return std::floor(f64(n + 1) * share + 1e-9) > std::floor(f64(n) * share + 1e-9);
}

void CSyntheticNetwork::BuildConnections() {
    const u32 N = options.neurons, K = options.compartments, S = options.synapsesPerNeuron;
    const u32 dMin = options.delayMin, dSpan = options.delayMax - options.delayMin + 1;
    const u32 workers = std::max(1u, std::min(options.threads, platform::OnlineProcessorCount()));
    SMemoryManager* mm = block->memoryManager;
    synapseCount = u64(N) * S;

    std::vector<u8> inhibitory(N);
    for (u32 n = 0; n < N; ++n) inhibitory[n] = IsInhibitory(n) ? 1 : 0;
    inhibitoryCount = u64(std::count(inhibitory.begin(), inhibitory.end(), u8(1)));

    // The network as a description: the two types in the runs that IsInhibitory spreads them in,
    // and a table of every compartment's synapses, drawn on many threads from each neuron's own
    // streams and listed in the order the pool takes them (excitatory ones first).
    SNetworkDescription d;
    d.types = {InlineCellType("RegularSpiking", CategoryCorticalPyramidal, true),
               InlineCellType("FastSpiking", CategoryCorticalBasket, false)};
    for (u32 n = 0; n < N; ++n) {
        const std::string& type = d.types[inhibitory[n]].name;
        if (d.populations.empty() || d.populations.back().type != type) d.populations.push_back({type, 0, u8(K)});
        ++d.populations.back().count;
    }
    d.randomStart = options.streamInit;
    d.workers = workers;
    SDescribedSynapseTable& table = d.table;
    table.counts.resize(size_t(N) * K);
    table.sources.resize(synapseCount);
    table.delays.resize(synapseCount);
    table.weights.resize(synapseCount);
    table.types.resize(synapseCount);
    // Each compartment's start values and excitatory synapses, for the records made here.
    std::vector<f32> startV(size_t(N) * K), startU(size_t(N) * K);
    std::vector<u16> excitatoryCount(size_t(N) * K);
    described_records::InParallel(N, workers, [&](u32 first, u32 end) {
        std::vector<u32> inh;
        std::vector<u16> inhDelay;
        for (u32 n = first; n < end; ++n) {
            SSplitMix r = StreamFor(options.streamInit, n, 1);
            u64 at = u64(n) * S;
            for (u32 k = 0; k < K; ++k) {
                const u32 count = SynapsesOfCompartment(S, K, k);
                inh.clear();
                inhDelay.clear();
                u32 e = 0;
                for (u32 j = 0; j < count; ++j) {
                    u32 s = r.Below(N - 1);
                    if (s >= n) ++s;  // no neuron synapses onto itself
                    const u16 delay = u16(dMin + r.Below(dSpan));
                    if (inhibitory[s]) {
                        inh.push_back(s);
                        inhDelay.push_back(delay);
                    } else {
                        table.sources[at + e] = s;
                        table.delays[at + e] = delay;
                        ++e;
                    }
                }
                for (u32 j = 0; j < inh.size(); ++j) {
                    table.sources[at + e + j] = inh[j];
                    table.delays[at + e + j] = inhDelay[j];
                }
                table.counts[size_t(n) * K + k] = count;
                excitatoryCount[size_t(n) * K + k] = u16(e);
                at += count;
            }
            SSplitMix w = StreamFor(options.streamInit, n, 2);
            const u8 type = inhibitory[n] ? kTypeInhibitory : kTypeExcitatory;
            at = u64(n) * S;
            for (u32 k = 0; k < K; ++k) {
                // Start values spread over the sub-threshold range, so that the cells do not
                // fire in step at the start.
                startV[size_t(n) * K + k] = -70.0f + 20.0f * w.Unit();
                // Recovery spread over up to twice the type's spike increment, so that the first
                // spikes do not come in one volley either.
                startU[size_t(n) * K + k] = 2.0f * w.Unit() * modelParams[2 * type].values[7];
                const u32 E = excitatoryCount[size_t(n) * K + k];
                for (u32 j = 0, count = SynapsesOfCompartment(S, K, k); j < count; ++j, ++at) {
                    table.types[at] = j < E ? kSynapseGlutamate : kSynapseGaba;
                    table.weights[at] = (j < E ? kExcitatoryWeight : kInhibitoryWeight) * (0.5f + w.Unit());
                }
            }
        }
    });

    // Node memory for everything of fixed size: records, compartments, storage, terminals.
    u64 storageBytes = 0;
    for (u32 n = 0; n < N; ++n)
        for (u32 k = 0; k < K; ++k)
            storageBytes += SynapseStorageLayout(SynapsesOfCompartment(S, K, k), excitatoryCount[size_t(n) * K + k]).bytes;
    const u64 recordBytes = u64(N) * sizeof(SNeuronRecord);
    const u64 compartmentBytes = u64(N) * K * sizeof(SCompartment);
    const u64 terminalBytes = synapseCount * sizeof(SAxonTerminal);
    const u64 slack = u64(N) * K * 16 + 4 * 64;
    ReserveNodeMemory(mm, 0, recordBytes + compartmentBytes + storageBytes + terminalBytes + slack,
                      processInfo.largePagesEnabled != 0);
    auto* records = static_cast<SNeuronRecord*>(AllocateNodeMemoryAligned(mm, 0, recordBytes, 64));
    auto* compartments = static_cast<SCompartment*>(AllocateNodeMemoryAligned(mm, 0, compartmentBytes, 64));
    memset(records, 0, recordBytes);
    block->singleNeuronPool = records;
    block->nodeNeuronPools[0] = records;
    bounds[0] = SNodePoolBounds{records, records + N};
    block->nodePoolBounds = bounds;
    for (u32 n = 0; n < N; ++n) {
        SNeuronRecord& rec = records[n];
        rec.compartments = compartments + size_t(n) * K;
        rec.compartmentCount = u8(K);
        rec.Gup = kCoupling;
        rec.Gdn = kCoupling;
        for (u32 k = 0; k < K; ++k) {
            SCompartment& c = rec.compartments[k];
            StartDescribedCompartment(c, k, K, LayerSlotIII, startV[size_t(n) * K + k]);
            c.u = startU[size_t(n) * K + k];
        }
    }

    // The synapses in the pool in the order of the table, their storage and the terminals: the
    // record filler's, in parallel.
    SetSynapseCapacity(mm, synapseCount, 0);
    block->delayRingLength = DelayRingLengthFor(options.delayMax);
    SDescribedRecords filled;
    std::string error;
    if (!FillDescribedRecords(block, d, &filled, &error)) {
        fprintf(stderr, "synthetic network: %s\n", error.c_str());
        exit(-1);
    }
}

SNeuronRecord* CSyntheticNetwork::Record(u32 n) const { return NeuronRecordFromIndex(block, n); }

u64 CSyntheticNetwork::SomaticSpikes() const {
    u64 total = 0;
    for (u32 n = 0; n < options.neurons; ++n) total += block->singleNeuronPool[n].spikeCount;
    return total;
}

u64 CSyntheticNetwork::SpikeEvents() const {
    u64 total = 0;
    for (u32 n = 0; n < options.neurons; ++n) {
        const SNeuronRecord& r = block->singleNeuronPool[n];
        total += u64(r.spikeCount) * r.axonTerminalCount;
    }
    return total;
}

u64 CSyntheticNetwork::ClaimedBytes() const {
    const SMemoryNodeEntry& e = block->memoryManager->nodes[0];
    return std::atomic_ref<u64>(block->claimedMemory).load() + e.synapsesUsed * e.synapseSize;
}

bool RunSyntheticNetwork(CSyntheticNetwork& net, u64 steps, SSyntheticRunFigures* figures,
                         const SyntheticProgress& progress, u64 progressEvery) {
    SSimulationBlock* block = net.block;
    *figures = SSyntheticRunFigures{};
    if (steps == 0) return true;
    std::atomic_ref<u8>(block->stopFlag).store(0);
    const u64 firstStep = StepCounterOf(block);
    const u64 lastStep = firstStep + steps;
    const u64 spikesBefore = net.SomaticSpikes();
    const u64 spikesTakenBefore = std::atomic_ref<u64>(block->cumulativeSpikes).load();
    const u64 eventsBefore = net.SpikeEvents();

    // Wall-clock times of the end of the first and of the last step, taken in the serial end,
    // which also ends the run after the last step (every thread leaves after that crossing).
    struct SObserved {
        u64 firstStep, lastStep;
        SSimulationBlock* block;
        std::atomic<u64> firstEnd{0}, lastEnd{0};
        std::atomic<i64> firstClock{0}, lastClock{0};
    } observed{firstStep, lastStep, block};
    auto observer = [](const SStepEnd& end, void* context) {
        const u64 step = end.step;
        auto* o = static_cast<SObserved*>(context);
        if (step == o->firstStep + 1) {
            o->firstEnd.store(platform::MonotonicNanos(), std::memory_order_relaxed);
            o->firstClock.store(i64(std::clock()), std::memory_order_relaxed);
        }
        if (step >= o->lastStep) {
            o->lastClock.store(i64(std::clock()), std::memory_order_relaxed);
            o->lastEnd.store(platform::MonotonicNanos(), std::memory_order_release);
            std::atomic_ref<u8>(o->block->stopFlag).store(1, std::memory_order_release);
        }
    };
    InitializeStateLock(block);
    auto mgr = std::make_unique<CComputeMgr>();
    mgr->AttachSimulationData(block, RunSettingsOf(block));
    mgr->SetBarrierWait(net.options.barrierWait);
    mgr->AddStepObserver(StepObserverPlace::SerialEnd, {observer, &observed});
    mgr->DiscoverComputeNodes();
    if (mgr->Data()->entries.empty() || !mgr->Data()->entries[0].initialised) {
        LogMessage(LogError, 0, "synthetic network: the CPU compute node refused the network");
        mgr.reset();
        DeleteStateLock(block);
        return false;
    }
    platform::CpuTimes timesBefore, timesAfter;
    const bool haveTimes = platform::ReadCpuTimes(&timesBefore);
    const u64 started = platform::MonotonicNanos();
    mgr->RunSimulation();
    if (const auto* local = static_cast<const CLocalComputeNode*>(mgr->Data()->entries[0].node); local->pool) {
        local->pool->SetFollowFreeProcessors(net.options.followFree);
        local->pool->FixActiveThreads(net.options.fixedActive);
    }

    // Progress from this thread, so that printing never holds up the compute threads.
    u64 nextReport = firstStep + progressEvery;
    u64 seen = firstStep;
    u64 lastChange = started;
    bool ok = true;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const u64 step = mgr->StepCounter();
        const u64 now = platform::MonotonicNanos();
        if (step != seen) {
            seen = step;
            lastChange = now;
        }
        if (progress && progressEvery && step >= nextReport) {
            progress(step - firstStep, f64(now - started) * 1e-9,
                     std::atomic_ref<u64>(block->cumulativeSpikes).load(std::memory_order_relaxed) - spikesTakenBefore);
            while (nextReport <= step) nextReport += progressEvery;
        }
        if (step >= lastStep) break;
        if (now - lastChange > 120ull * 1000000000ull) {
            LogMessage(LogError, 0, "synthetic network: no step ended for 120 s (at step %llu); giving up",
                       (unsigned long long)step);
            ok = false;
            break;
        }
    }
    const bool haveTimesAfter = haveTimes && platform::ReadCpuTimes(&timesAfter);
    // Where the threads' time went: read while they still exist (their last step is nearly done).
    const CLocalComputeNode* node = static_cast<const CLocalComputeNode*>(mgr->Data()->entries[0].node);
    if (node->pool) {
        u32 counted = 0;
        for (BasicThread* t : node->pool->threads) {
            const auto* ct = static_cast<const CpuComputeThread*>(t);
            const u64 made = ct->stepsMade.load();
            if (made < 2) continue;
            ++counted;
            for (u32 p = 0; p < PhaseCount; ++p) {
                const f64 us = f64(ct->phaseNanos[p].load()) * 1e-3 / f64(made - 1);
                figures->phaseMeanUs[p] += us;
                figures->phaseSlowestUs[p] = std::max(figures->phaseSlowestUs[p], us);
            }
        }
        if (counted)
            for (f64& us : figures->phaseMeanUs) us /= counted;
        const SActiveThreadControl& a = node->pool->ActiveThreadFigures();
        figures->meanActive = a.windows ? f64(a.activeSum) / f64(a.windows) : f64(a.active);
        figures->fewestActive = a.fewest;
        figures->crowdedShare = a.windows ? f64(a.crowded) / f64(a.windows) : 0.0;
        u64 parks = 0, taken = 0, waited = 0;
        for (BasicThread* t : node->pool->threads) {
            const SAdaptiveWait w = static_cast<const CpuComputeThread*>(t)->BarrierWaits();
            figures->waits += w.waits;
            parks += w.parks;
            taken += w.takenSeen;
            waited += w.waitedNanos;
        }
        if (figures->waits) {
            figures->parkedShare = f64(parks) / f64(figures->waits);
            figures->takenShare = f64(taken) / f64(figures->waits);
            figures->meanWaitUs = f64(waited) * 1e-3 / f64(figures->waits);
        }
    }
    mgr->StopSimulation();
    if (node->threadsNotStopped) ok = false;
    mgr.reset();
    DeleteStateLock(block);
    const u64 done = StepCounterOf(block) - firstStep;
    const u64 t0 = observed.firstEnd.load(), t1 = observed.lastEnd.load(std::memory_order_acquire);

    SSyntheticRunFigures& f = *figures;
    f.steps = done;
    // The first step carries the threads' set-up; the figures time the steps after it.
    const u64 timedSteps = done > 1 ? done - 1 : done;
    f.seconds = t1 > t0 && done > 1 ? f64(t1 - t0) * 1e-9 : f64(platform::MonotonicNanos() - started) * 1e-9;
    f.spikes = net.SomaticSpikes() - spikesBefore;
    f.events = net.SpikeEvents() - eventsBefore;
    const f64 simulatedSeconds = f64(done) * block->stepLength * 1e-3;
    if (f.seconds > 0) {
        f.stepsPerSecond = f64(timedSteps) / f.seconds;
        f.realTimeFactor = f.stepsPerSecond * block->stepLength * 1e-3;
        f.neuronUpdatesPerSecond = f.stepsPerSecond * net.options.neurons;
        f.synapticEventsPerSecond = f64(f.events) / f64(done) * f.stepsPerSecond;
    }
    if (done > 1 && observed.lastClock.load() > observed.firstClock.load())
        f.processorUsPerStep = f64(observed.lastClock.load() - observed.firstClock.load()) * 1e6 / CLOCKS_PER_SEC / f64(timedSteps);
    if (simulatedSeconds > 0) f.meanRateHz = f64(f.spikes) / f64(net.options.neurons) / simulatedSeconds;
    if (net.synapseCount) f.bytesPerSynapse = f64(net.ClaimedBytes()) / f64(net.synapseCount);
    if (haveTimesAfter) f.stealShare = platform::StealShare(timesBefore, timesAfter);
    return ok;
}

SSyntheticWeights ExcitatoryWeights(const CSyntheticNetwork& net) {
    SSyntheticWeights w;
    const f32 top = net.WeightLimit();
    u64 count = 0, low = 0, high = 0, onto[2] = {};
    f64 sum = 0, sumOnto[2] = {};
    for (u32 n = 0; n < net.options.neurons; ++n) {
        const SNeuronRecord* r = net.block->singleNeuronPool + n;
        const int kind = net.IsInhibitory(n) ? 1 : 0;
        for (u32 k = 0; k < r->compartmentCount; ++k) {
            const SCompartment& c = r->compartments[k];
            for (u32 j = 0; j < c.excitatorySynapseCount; ++j) {
                const f32 v = SynapseStateGroupOf(c, true, j)->weight[j % 4];
                sum += v;
                sumOnto[kind] += v;
                ++onto[kind];
                low += v < 0.1f * top;
                high += v > 0.9f * top;
                ++count;
            }
        }
    }
    if (count) {
        w.mean = sum / f64(count);
        w.lowShare = f64(low) / f64(count);
        w.highShare = f64(high) / f64(count);
    }
    for (int kind = 0; kind < 2; ++kind)
        if (onto[kind]) w.meanOnto[kind] = sumOnto[kind] / f64(onto[kind]);
    return w;
}

u64 SyntheticStateFingerprint(const CSyntheticNetwork& net) {
    u64 h = 0xCBF29CE484222325ull;
    auto mix = [&h](const void* p, size_t bytes) {
        const u8* b = static_cast<const u8*>(p);
        for (size_t i = 0; i < bytes; ++i) h = (h ^ b[i]) * 0x100000001B3ull;
    };
    for (u32 n = 0; n < net.options.neurons; ++n) {
        const SNeuronRecord* r = net.Record(n);
        mix(&r->spikeCount, sizeof r->spikeCount);
        for (u32 k = 0; k < r->compartmentCount; ++k) {
            const SCompartment& c = r->compartments[k];
            mix(&c.gAmpa, kCompartmentStateBytes);
            mix(c.synapseState, SynapseStorageSize(&c));
        }
    }
    return h;
}
