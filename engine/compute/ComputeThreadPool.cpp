#include "compute/ComputeThreadPool.h"

#include "compute/Simulation.h"
#include "varnel/ThreadBarrier.h"

#include "compute/CpuComputeThread.h"
#include "compute/FiringsBuffer.h"
#include "compute/StandardEeg.h"
#include "compute/SynapticDelivery.h"
#include "NeuronIndex.h"
#include "runtime/OutOfMemory.h"
#include "runtime/ProcessSetup.h"
#include "runtime/managedWork.h"

#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"

#include "platform/Clock.h"
#include "platform/NumaMemory.h"
#include "platform/SysInfo.h"
#include "platform/Thread.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <cstring>
#include <new>
#include <string>

const SProjectKernelSource* projectKernelSource = nullptr;

namespace {

u32 LayoutNodeCount(const SThreadLayout& layout) {
    const u32 n = layout.nodeCount ? layout.nodeCount : 1;
    return n < kMaxLayoutNodes ? n : kMaxLayoutNodes;
}

// The NUMA node of worker `s` in the layout (node 0 without a layout).
u32 WorkerNode(const SThreadLayout& layout, u32 s) {
    if (layout.workerCount == 0) return 0;
    const u32 node = layout.workerNode[s % layout.workerCount];
    return node < kMaxLayoutNodes ? node : 0;
}

// The pool whose threads step each block, for the serial end and the delay buffers' peers: a
// block is stepped by one CPU pool at a time, and a pool publishes itself once its records are made.
std::mutex& PoolTableLock() {
    static std::mutex lock;
    return lock;
}

std::map<const SSimulationBlock*, const CpuComputeThreadPool*>& PoolTable() {
    static std::map<const SSimulationBlock*, const CpuComputeThreadPool*> pools;
    return pools;
}

void PublishWorkerRecords(const SSimulationBlock* block, const CpuComputeThreadPool* pool) {
    std::lock_guard<std::mutex> guard(PoolTableLock());
    PoolTable()[block] = pool;
}

void WithdrawWorkerRecords(const SSimulationBlock* block, const CpuComputeThreadPool* pool) {
    std::lock_guard<std::mutex> guard(PoolTableLock());
    auto it = PoolTable().find(block);
    if (it != PoolTable().end() && it->second == pool) PoolTable().erase(it);
}

const CpuComputeThreadPool* PublishedPool(const SSimulationBlock* block) {
    std::lock_guard<std::mutex> guard(PoolTableLock());
    auto it = PoolTable().find(block);
    return it == PoolTable().end() ? nullptr : it->second;
}

}  // namespace

CpuComputeThreadPool::CpuComputeThreadPool(ThreadRegistry* threadRegistry, SSimulationBlock* simulationBlock,
                                           IComputeMgr* computeManager, IComputeNode* computeNode, u32 items)
    : BasicThreadPool(threadRegistry, simulationBlock->threadLayout, items),
      block(simulationBlock),
      synapseTypeCount(0),
      manager(computeManager),
      node(computeNode),
      firstNeuron(0),
      endNeuron(0),
      neuronCount(0),
      voltageBuffer(nullptr),
      voltageWidth(0),
      voltageHeight(0),
      voltageSet(0),
      volumeBuffer(nullptr),
      volumeWidth(0),
      volumeHeight(0),
      volumeSet(0),
      kernelSource(nullptr) {
    memset(threadMemory, 0, sizeof threadMemory);
    memset(stateArrays, 0, sizeof stateArrays);
    memset(madeOnNode, 0, sizeof madeOnNode);
    memset(synapseTypeRecords, 0, sizeof synapseTypeRecords);
    memset(stpTables, 0, sizeof stpTables);
    SNodeRange range{};
    if (!node || node->GetNeuronRange(&range, sizeof range) != StatusOk) {
        LogMessage(LogFatal, 0, "CpuComputeThreadPool: Internal error occurred while initializing thread pool!");
    } else {
        firstNeuron = u32(range.firstNeuron);
        endNeuron = u32(range.endNeuron);
        neuronCount = endNeuron > firstNeuron ? endNeuron - firstNeuron : 0;
    }
    StartMwcStreamsFromSource(&submitStreams);
    releaseStart = DrawStartValue();
}

CpuComputeThreadPool::~CpuComputeThreadPool() {
    if (StopAll(500) != 0) {
        // A thread that is still running uses its object, record, buffers and tables: they stay.
        LogMessage(LogError, 0, "CpuComputeThreadPool: compute threads still running; their memory is kept.");
        return;
    }
    const u32 nodes = block->nodeCount ? block->nodeCount : 1;
    for (FiringsBuffer* fb : allBuffers)
        if (fb) fb->Release(nodes);
    allBuffers.clear();
    WithdrawWorkerRecords(block, this);
    FreeNodeMemory();
}

void* CpuComputeThreadPool::AllocateOnNode(u64 bytes, u32 numaNode, int line, const char* module, bool claimed) {
    void* p = platform::AllocCommitted(bytes, processInfo.numaUnavailable ? -1 : int(numaNode));
    if (!p) {
        ReportOutOfMemory(module, line, bytes, std::atomic_ref<u64>(block->claimedMemory).load());
        return nullptr;
    }
    if (claimed) std::atomic_ref<u64>(block->claimedMemory).fetch_add(bytes, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(allocationLock);
    nodeAllocations.emplace_back(p, bytes);
    return p;
}

void* CpuComputeThreadPool::AllocateLasting(u64 bytes, u32 numaNode, const char* module, int line) {
    // A thread's own buffers are not part of the network's claimed memory (and the threads copy
    // the block while they make them).
    return AllocateOnNode(bytes, numaNode, line, module, false);
}

void CpuComputeThreadPool::FreeNodeMemory() {
    std::lock_guard<std::mutex> guard(allocationLock);
    for (auto& a : nodeAllocations) platform::FreeCommitted(a.first);
    nodeAllocations.clear();
    memset(threadMemory, 0, sizeof threadMemory);
    memset(stateArrays, 0, sizeof stateArrays);
    memset(synapseTypeRecords, 0, sizeof synapseTypeRecords);
    memset(stpTables, 0, sizeof stpTables);
}

void CpuComputeThreadPool::CreateThreads(const SThreadFactory&, u32) {}

void CpuComputeThreadPool::CreateThreads(const SComputeThreadFactory& factory, u32 count) {
    std::lock_guard<std::mutex> guard(lock);
    if (!factory.construct || count == 0 || !threads.empty()) return;
    threadCount = count;
    stepInHand = StepCounterOf(block);
    const u32 nodes = LayoutNodeCount(layout);
    u32 onNode[kMaxLayoutNodes] = {};
    for (u32 s = 0; s < count; ++s) ++onNode[WorkerNode(layout, s)];

    // Per node the runtime records and release tables of every synapse type.
    const SProjectKernelSource* source = projectKernelSource ? projectKernelSource : SourceFromSimulation();
    kernelSource = source;
    releaseGeometry = GeometryFromSimulation();
    synapseTypeCount = source ? source->synapseTypeCount : 0;
    for (u32 n = 0; n < nodes; ++n) {
        if (!onNode[n] || synapseTypeCount == 0) continue;
        synapseTypeRecords[n] = static_cast<SSynapseTypeRuntime*>(
            AllocateOnNode(u64(synapseTypeCount) * sizeof(SSynapseTypeRuntime), n, __LINE__));
        stpTables[n] =
            static_cast<SReleaseTables*>(AllocateOnNode(u64(synapseTypeCount) * sizeof(SReleaseTables), n, __LINE__));
        if (!synapseTypeRecords[n] || !stpTables[n]) return;
        for (u32 t = 0; t < synapseTypeCount; ++t)
            BuildSynapseTypeRuntime(source->synapseKinetics[t], block->stepLength, &synapseTypeRecords[n][t],
                                    &stpTables[n][t]);
    }

    // The work queue over the node's neurons.
    if (workItems != 0 && !workQueue) workQueue = CreateWorkStealQueue(&layout, count, workItems, false);

    // The state records.
    PrepareThreadStates(count);

    // Room for the thread objects on their nodes.
    objectStride = (factory.objectSize + 63) & ~u64(63);
    for (u32 n = 0; n < nodes; ++n) {
        if (!onNode[n]) continue;
        threadMemory[n] = AllocateOnNode(u64(recordsPerNode[n]) * objectStride, n, __LINE__);
        if (!threadMemory[n]) return;
    }
    threadsInPoolMemory = 1;

    // The threads, each in its node's next slot with its node's next state record.
    for (u32 s = 0; s < count; ++s) {
        const u32 n = WorkerNode(layout, s);
        void* place = static_cast<u8*>(threadMemory[n]) + u64(madeOnNode[n]) * objectStride;
        SComputeThreadState* record = &stateArrays[n][madeOnNode[n]];
        BasicThread* t =
            factory.construct(factory.context, place, registry, true, workQueue, workItems, record, this);
        t->SetName(kCpuComputeThreadName);
        t->workerIndex = i32(s);
        record->handle = t;
        if (block->idlePriority) t->SetPriority(platform::PriorityIdle);
        SWorkerPlacement p;
        if (PlacementOf(s, &p)) t->SetPlacement(p);
        auto* compute = static_cast<CpuComputeThread*>(t);
        if (voltageSet) compute->SetVoltageOutput(voltageBuffer, voltageWidth, voltageHeight);
        if (volumeSet) compute->SetVolumeOutput(volumeBuffer);
        threads.push_back(t);
        ++madeOnNode[n];
    }

    // Every thread made: the placement count starts again for the next pool, and all of them step.
    memset(madeOnNode, 0, sizeof madeOnNode);
    started = 1;
    activeThreads.store(count, std::memory_order_release);
    figuresAtWindowStart.assign(count, SThreadFigures{});
}

const SProjectKernelSource* CpuComputeThreadPool::SourceFromSimulation() {
    // The built-in node's manager is the engine's own, so its simulation is the engine's object.
    void* simulation = nullptr;
    if (!manager || manager->QuerySimulation(&simulation) != StatusOk || !simulation) return nullptr;
    auto* own = static_cast<CSimulation*>(static_cast<ISimulation*>(simulation));
    const SProjectKernelSource* source = own->KernelSource();
    own->Release();
    return source;
}

SReleaseGeometry CpuComputeThreadPool::GeometryFromSimulation() {
    void* simulation = nullptr;
    if (!manager || manager->QuerySimulation(&simulation) != StatusOk || !simulation) return ProductionReleaseGeometry();
    auto* own = static_cast<CSimulation*>(static_cast<ISimulation*>(simulation));
    const SReleaseGeometry geometry = own->ReleaseGeometry();
    own->Release();
    return geometry;
}

void CpuComputeThreadPool::PrepareThreadStates(u32 count) {
    const u32 nodes = LayoutNodeCount(layout);
    u32 onNode[kMaxLayoutNodes] = {};
    for (u32 s = 0; s < count; ++s) ++onNode[WorkerNode(layout, s)];

    // At least four records per node, committed on the node once.
    for (u32 n = 0; n < nodes; ++n) {
        if (!onNode[n] || stateArrays[n]) continue;
        recordsPerNode[n] = std::max(onNode[n], kMinRecordsPerNode);
        stateArrays[n] = static_cast<SComputeThreadState*>(
            AllocateOnNode(u64(recordsPerNode[n]) * sizeof(SComputeThreadState), n, __LINE__));
        if (!stateArrays[n]) return;
    }
    PublishWorkerRecords(block, this);

    // Every thread's record.
    allBuffers.assign(count, nullptr);
    const u32 slice = count ? neuronCount / count : 0;
    const u32 lgnTotal = LgnOnRelayCount(block) + LgnOffRelayCount(block);
    const u32 lgnSlice = count ? lgnTotal / count : 0;
    for (u32 i = 0; i < count; ++i) {
        const u32 n = WorkerNode(layout, i);
        SComputeThreadState* r = &stateArrays[n][madeOnNode[n]];
        r->threadIndex = u8(i);
        r->threadCount = u8(count);
        r->numaNode = u8(n);
        r->indexInNode = madeOnNode[n];
        r->block = block;
        r->workQueue = workQueue;
        r->sliceFirst = firstNeuron + i * slice;
        // The last slice ends at the node's end: neuronCount mod count neurons would otherwise
        // belong to no thread's slice (and miss the weight histogram).
        r->sliceEnd = i + 1 == count ? endNeuron : r->sliceFirst + slice;
        r->nodeFirst = firstNeuron;
        if (block->RetinalInput) {
            r->lgnFirst = i * lgnSlice;
            r->lgnEnd = i + 1 == count ? lgnTotal : (i + 1) * lgnSlice;
        } else {
            r->lgnFirst = 0;
            r->lgnEnd = 0;
        }
        r->remoteCount = 0;
        r->spikeEvents = 0;
        if (i < kMaxWorkers) block->workerIndexInNode[i] = madeOnNode[n];
        auto* fb = static_cast<FiringsBuffer*>(AllocateOnNode(sizeof(FiringsBuffer), n, __LINE__));
        if (!fb) return;
        fb->Init(block, i);
        fb->owner = r;
        r->delayBuffers = fb;
        allBuffers[i] = fb;
        StartMwcStreamsFromSource(&r->random);
        ++madeOnNode[n];
    }

    // Each thread's record keeps threads of other nodes (remoteThreads): the threads of node l
    // are dealt round robin to the threads of node k, the position for k carrying over from one l
    // to the next. Phase B does not go by them: it reads every thread's ring for its node.
    u32 position[kMaxLayoutNodes] = {};
    for (u32 k = 0; k < nodes; ++k) {
        if (!onNode[k]) continue;
        for (u32 l = 0; l < nodes; ++l) {
            if (l == k || !onNode[l]) continue;
            for (u32 j = 0; j < onNode[l]; ++j) {
                SComputeThreadState& receiver = stateArrays[k][position[k] % onNode[k]];
                if (receiver.remoteCount < kMaxRemoteThreads)
                    receiver.remoteThreads[receiver.remoteCount++] = stateArrays[l][j].threadIndex;
                ++position[k];
            }
        }
    }

    // What each node holds now; the placement count starts again for the threads themselves.
    for (u32 n = 0; n < nodes; ++n) madeTotal[n] = madeOnNode[n];
    memset(madeOnNode, 0, sizeof madeOnNode);

    // The order in which threads step when fewer than all do: node after node in turn (each
    // node's threads in index order), so that no node is left without a thread that steps it.
    activationOrder.clear();
    activationRank.assign(count, 0);
    std::vector<std::vector<u32>> byNode(nodes);
    for (u32 i = 0; i < count; ++i) byNode[WorkerNode(layout, i)].push_back(i);
    nodesWithThreads = 0;
    for (const auto& list : byNode) nodesWithThreads += list.empty() ? 0 : 1;
    for (size_t taken = 0; activationOrder.size() < count; ++taken)
        for (const auto& list : byNode)
            if (taken < list.size()) activationOrder.push_back(list[taken]);
    for (u32 r = 0; r < count; ++r) activationRank[activationOrder[r]] = r;
}

namespace {

// A cursor's word: the step's tag (24 bits, the top one set so that a fresh cursor matches no
// step), the next chunk from the front and the end of what is left (20 bits each).
constexpr u64 kChunkBits = 20;
constexpr u64 kChunkMask = (u64(1) << kChunkBits) - 1;
inline u64 StepTagWord(u32 step) { return u64((step & 0x7FFFFFu) | 0x800000u) << (2 * kChunkBits); }

}  // namespace

void CpuComputeThreadPool::PrepareDeliveryChunks() {
    const u32 nodes = block->nodeCount ? block->nodeCount : 1;
    const SMemoryManager* memory = block->memoryManager;
#ifndef NDEBUG
    // The chunks below are only exclusive per compartment if the pools keep their layout.
    if (std::string problem; !CheckCompartmentSynapseRuns(block, &problem))
        LogMessage(LogFatal, 0, "CpuComputeThreadPool: the synapse pools break the delivery's layout: %s", problem.c_str());
#endif
    for (u32 d = 0; d < kMaxLayoutNodes; ++d) {
        deliveryChunks[d].assign(1, 0);
        deliveryThreads[d].clear();
    }
    deliveryCursorCount = u32(allBuffers.size());
    deliveryCursors = std::make_unique<SDeliveryCursor[]>(deliveryCursorCount);
    for (u32 t = 0; t < deliveryCursorCount; ++t)
        if (allBuffers[t] && allBuffers[t]->node < kMaxLayoutNodes) deliveryThreads[allBuffers[t]->node].push_back(t);

    std::vector<u32> starts;
    for (u32 d = 0; d < nodes && d < kMaxLayoutNodes; ++d) {
        std::vector<u32>& chunks = deliveryChunks[d];
        const std::vector<u32>& members = deliveryThreads[d];
        if (memory) {
            // Chunks start where a compartment's synapses start, so each compartment gets all its
            // adds of a step from one thread, in synapse order, whatever the thread count and
            // whichever thread took the chunk: the sums do not depend on either.
            const u32 first = nodes < 2 ? 0 : block->nodeRanges[d].firstNeuron;
            const u32 end = nodes < 2 ? block->NumNeurons : block->nodeRanges[d].endNeuron;
            starts.clear();
            for (u32 n = first; n < end; ++n) {
                const SNeuronRecord* record = NeuronRecordFromIndex(block, n);
                if (!record || !record->compartments) continue;
                for (u32 k = 0; k < record->compartmentCount; ++k)
                    if (record->compartments[k].synapseCount) starts.push_back(record->compartments[k].firstSynapse);
            }
            std::sort(starts.begin(), starts.end());
            // Many more chunks than threads, so that a thread held up (by the system, or by a
            // run of heavier events) leaves the rest of its run to the others.
            const u64 synapses = memory->nodes[d].synapsesUsed;
            const u64 wanted = std::min<u64>(u64(std::max<size_t>(members.size(), 1)) * kDeliveryChunksPerThread, kChunkMask);
            for (u64 k = 1; k < wanted; ++k) {
                const auto at = std::lower_bound(starts.begin(), starts.end(), synapses * k / wanted);
                if (at == starts.end()) break;
                if (*at > chunks.back()) chunks.push_back(*at);
            }
        }
        // Each thread's own run is its equal part of the chunks, in thread order: the synapses
        // onto its own slice of neurons where synapses are laid out by neuron, so that the
        // compartments it updates in phase A are mostly the ones it delivered to.
        const u64 count = chunks.size(), threads = members.size();
        for (u64 r = 0; r < threads; ++r) {
            SDeliveryCursor& cursor = deliveryCursors[members[r]];
            cursor.node = d;
            cursor.rank = u32(r);
            cursor.runFirst = u32(count * r / threads);
            cursor.runEnd = u32(count * (r + 1) / threads);
        }
    }
}

void CpuComputeThreadPool::PrepareSourceBases() {
    // A source's base type is looked up for every event: from this table (a byte per neuron,
    // which stays in the caches) rather than from the source's neuron record.
    sourceBases.clear();
    const u8* typeBase = kernelSource ? kernelSource->tables.typeBase : nullptr;
    if (!typeBase) return;
    sourceBases.resize(block->NumNeurons);
    FillSourceBases(block, typeBase, block->NumNeurons, sourceBases.data());
    // Where every neuron's compartments lie, by node: an event's target is found with one look
    // into a table that mostly stays in the caches, not through the target's neuron record.
    const u32 nodes = block->nodeCount ? block->nodeCount : 1;
    for (u32 d = 0; d < nodes && d < kMaxLayoutNodes; ++d) {
        const SNodeNeurons local = NodeNeuronsOf(block, d);
        if (!local.count || !madeTotal[d]) continue;
        if (!targetCompartments[d])
            targetCompartments[d] = static_cast<SCompartment**>(
                AllocateOnNode(u64(local.count) * sizeof(SCompartment*), d, __LINE__));
        if (!targetCompartments[d]) continue;
        for (u32 i = 0; i < local.count; ++i) targetCompartments[d][i] = local.records[i].compartments;
    }
}

bool CpuComputeThreadPool::TakeFromRun(SDeliveryCursor& cursor, u32 stepTag, bool fromBack, u32* chunk) {
    const u64 tag = StepTagWord(stepTag);
    u64 seen = cursor.left.load(std::memory_order_relaxed);
    for (;;) {
        // The first to come in a step finds the tag of the one before: the whole run is left.
        u64 front = cursor.runFirst, back = cursor.runEnd;
        if ((seen & ~((u64(1) << (2 * kChunkBits)) - 1)) == tag) {
            front = (seen >> kChunkBits) & kChunkMask;
            back = seen & kChunkMask;
        }
        if (front >= back) return false;
        const u64 taken = fromBack ? back - 1 : front;
        const u64 next = fromBack ? tag | (front << kChunkBits) | (back - 1) : tag | ((front + 1) << kChunkBits) | back;
        if (cursor.left.compare_exchange_weak(seen, next, std::memory_order_relaxed)) {
            *chunk = u32(taken);
            return true;
        }
    }
}

bool CpuComputeThreadPool::TakeDeliveryChunk(u32 thread, u32 stepTag, u32* first, u32* end) {
    if (thread >= deliveryCursorCount) return false;
    SDeliveryCursor& own = deliveryCursors[thread];
    const std::vector<u32>& members = deliveryThreads[own.node];
    u32 chunk = 0;
    bool taken = TakeFromRun(own, stepTag, false, &chunk);
    // Its own run done, a thread helps the others from the back of theirs, the nearest first.
    for (u64 i = 1; !taken && i < members.size(); ++i)
        taken = TakeFromRun(deliveryCursors[members[(own.rank + i) % members.size()]], stepTag, true, &chunk);
    if (!taken) return false;
    const std::vector<u32>& chunks = deliveryChunks[own.node];
    *first = chunks[chunk];
    *end = chunk + 1 < chunks.size() ? chunks[chunk + 1] : kShareToEnd;
    return true;
}

void CpuComputeThreadPool::GiveHandedSignal() {
    if (IVarnelEvent* event = stepDonePending.exchange(nullptr, std::memory_order_acq_rel)) event->Set();
}

void CpuComputeThreadPool::StartAll() {
    PrepareDeliveryChunks();
    PrepareSourceBases();
    StartActiveThreadControl(&activeControl, threadCount, true);
    windowStart = 0;
    machineProcessors = ScannedLogicalCount() ? ScannedLogicalCount() : platform::OnlineProcessorCount();
    runStarted.store(1, std::memory_order_release);
    // The threads take the EEG's currents where the compartments are, in their own steps.
    engineEeg.SetCurrentsFromComputeThreads(block, true);
    BasicThreadPool::StartAll();
}

SComputeThreadState* CpuComputeThreadPool::StateOf(u32 index) const {
    if (index >= threadCount) return nullptr;
    const u32 n = WorkerNode(layout, index);
    return stateArrays[n] ? &stateArrays[n][block->workerIndexInNode[index]] : nullptr;
}

CpuComputeThread* CpuComputeThreadPool::ThreadOf(u32 index) const {
    SComputeThreadState* r = StateOf(index);
    return r ? static_cast<CpuComputeThread*>(r->handle) : nullptr;
}

void CpuComputeThreadPool::SetVoltageTextures(u8* buffer, u32 width, u32 height) {
    std::lock_guard<std::mutex> guard(lock);
    voltageBuffer = buffer;
    voltageWidth = width;
    voltageHeight = height;
    voltageSet = 1;
    for (BasicThread* t : threads) static_cast<CpuComputeThread*>(t)->SetVoltageOutput(buffer, width, height);
}

void CpuComputeThreadPool::SetVolumeTexture(void* buffer, u32 width, u32 height) {
    std::lock_guard<std::mutex> guard(lock);
    volumeBuffer = buffer;
    volumeWidth = width;
    volumeHeight = height;
    volumeSet = 1;
    for (BasicThread* t : threads) static_cast<CpuComputeThread*>(t)->SetVolumeOutput(buffer);
}

u32 CpuComputeThreadPool::SubmitNeuronSpikes(const u32* neurons, u32 count) {
    if (!neurons || count == 0) return 0;
    u32 dropped = 0, queued = 0;
    {
        std::lock_guard<std::mutex> guard(submitLock);
        for (u32 i = 0; i < count; ++i) {
            if (NeuronIndexValid(block, neurons[i])) {
                submittedNeurons.push_back(neurons[i]);
                ++queued;
            } else {
                ++dropped;
            }
        }
    }
    if (dropped)
        LogMessage(LogWarning, 0, "ComputeThreadPool: %u submitted spikes of neurons outside the network dropped", dropped);
    return queued;
}

u32 CpuComputeThreadPool::SubmitRetinaSpikes(const u32* sources, u32 count) {
    if (!sources || count == 0) return 0;
    u32 dropped = 0, queued = 0;
    {
        std::lock_guard<std::mutex> guard(submitLock);
        for (u32 i = 0; i < count; ++i) {
            if (sources[i] < block->externalSourceCount) {
                submittedSources.push_back(sources[i]);
                ++queued;
            } else {
                ++dropped;
            }
        }
    }
    if (dropped)
        LogMessage(LogWarning, 0, "ComputeThreadPool: %u submitted spikes of unknown external sources dropped", dropped);
    return queued;
}

void CpuComputeThreadPool::MergeSubmissions() {
    {
        // Only the lists change hands under the lock; the pushes run in the serial end, where no
        // compute thread touches its buffers.
        std::lock_guard<std::mutex> guard(submitLock);
        if (submittedNeurons.empty() && submittedSources.empty()) return;
        mergingNeurons.swap(submittedNeurons);
        mergingSources.swap(submittedSources);
    }
    if (threadCount == 0 || allBuffers.empty()) {
        mergingNeurons.clear();
        mergingSources.clear();
        return;
    }
    // A random node with threads, then a random thread of it, as spread as the spikes of the
    // network itself.
    u32 nodes[kMaxLayoutNodes];
    u32 nodeCount = 0;
    for (u32 n = 0; n < LayoutNodeCount(layout); ++n)
        if (madeTotal[n]) nodes[nodeCount++] = n;
    const u32 n = nodeCount > 1 ? nodes[DrawMwc(&submitStreams) % nodeCount] : (nodeCount ? nodes[0] : 0);
    const u32 k = madeTotal[n] ? DrawMwc(&submitStreams) % madeTotal[n] : 0;
    FiringsBuffer* fb = stateArrays[n] ? stateArrays[n][k].delayBuffers : allBuffers[0];
    if (!mergingNeurons.empty()) fb->PushSpikedNeurons(block, mergingNeurons.data(), u32(mergingNeurons.size()));
    if (!mergingSources.empty()) fb->PushExternalSpikes(block, mergingSources.data(), u32(mergingSources.size()));
    // Terminals without delay joined the current slot, which its owner sorted before the crossing.
    fb->SortCurrentSlot();
    mergingNeurons.clear();
    mergingSources.clear();
}

void CpuComputeThreadPool::CrossingCallback(u32 phase, u32, void* pool) {
    static_cast<CpuComputeThreadPool*>(pool)->OnCrossing(phase);
}

void CpuComputeThreadPool::OnCrossing(u32 phase) {
    if (workQueue) ResetWorkStealQueue(workQueue);
    // A resting thread's rings still hold the spikes it queued before it rested: the others
    // deliver them as they fall due, and this stands in for the owner's sort before the first
    // crossing and its clearing after the second.
    const u32 active = ActiveThreads();
    if (phase == 0) {
        MergeSubmissions();
        for (u32 r = active; r < threadCount; ++r)
            if (FiringsBuffer* fb = ThreadOfRank(r) < allBuffers.size() ? allBuffers[ThreadOfRank(r)] : nullptr)
                fb->SortCurrentSlot();
        return;
    }
    for (u32 r = active; r < threadCount; ++r)
        if (FiringsBuffer* fb = ThreadOfRank(r) < allBuffers.size() ? allBuffers[ThreadOfRank(r)] : nullptr)
            fb->ClearSlot(fb->currentSlot);
    {
        // The whole simulation is held here, between two steps, while every other participant
        // waits at the barrier: nothing is suspended in the middle of its work.
        std::unique_lock<std::mutex> lk(gateLock);
        while (pauseRequested && !stopping.load()) {
            held = true;
            gateChanged.notify_all();
            gateChanged.wait(lk);
        }
        held = false;
    }
    // Decided here, once per step for all threads: a thread that tested the flags on its own
    // could leave while another went on to wait at the barrier for it.
    if (stopping.load() || std::atomic_ref<u8>(block->stopFlag).load(std::memory_order_relaxed)) {
        leave.store(1, std::memory_order_release);
        DismissResting(active);
        return;
    }
    FollowFreeProcessors(active);
}

void CpuComputeThreadPool::DismissResting(u32 active) {
    CThreadBarrier* barrier = restingBarrier.load(std::memory_order_acquire);
    if (!barrier) return;
    for (u32 r = active; r < threadCount; ++r)
        if (CpuComputeThread* t = ThreadOf(ThreadOfRank(r))) barrier->Dismiss(t->participantIndex);
}

void CpuComputeThreadPool::FollowFreeProcessors(u32 active) {
    CThreadBarrier* barrier = restingBarrier.load(std::memory_order_acquire);
    // Threads rest only at a barrier that lets them (the engine's own, adaptive).
    if (!barrier || barrier->blocking != BarrierAdaptive || threadCount < 2) return;
    const u64 now = platform::MonotonicNanos();
    auto restartWindow = [&] {
        windowStart = now;
        windowStep = stepInHand;
        for (u32 k = 0; k < threadCount && k < figuresAtWindowStart.size(); ++k)
            if (const SComputeThreadState* r = StateOf(k))
                figuresAtWindowStart[k] = SThreadFigures{r->ranNanos, r->waitedNanos, r->runnableSum, r->runnableLooks};
    };
    u32 wanted = active;
    // A count set from outside is the decision's starting point once it decides again.
    auto setFromOutside = [&](u32 count) {
        activeControl.active = activeControl.kept = count;
        activeControl.trying = 0;
        return count;
    };
    if (const u32 fixed = fixedActive.load(std::memory_order_acquire)) {
        wanted = setFromOutside(std::clamp<u32>(fixed, std::min(nodesWithThreads, threadCount), threadCount));
    } else if (!followFree.load(std::memory_order_acquire)) {
        wanted = setFromOutside(threadCount);
    } else {
        // The threads publish their figures every few steps: a window spans several of them.
        if (windowStart == 0) {
            restartWindow();
        } else if (now - windowStart >= kActiveWindowNanos && stepInHand - windowStep >= kActiveWindowSteps) {
            SActiveWindow w{};
            w.elapsed = now - windowStart;
            w.steps = stepInHand - windowStep;
            w.processors = machineProcessors;
            u64 runnable = 0, looks = 0;
            auto since = [](u64 now, u64 then) { return now > then ? now - then : 0; };
            for (u32 rank = 0; rank < active; ++rank) {
                const u32 k = ThreadOfRank(rank);
                const SComputeThreadState* r = k < figuresAtWindowStart.size() ? StateOf(k) : nullptr;
                if (!r) continue;
                const SThreadFigures& then = figuresAtWindowStart[k];
                const u64 waited = since(r->waitedNanos, then.waited);
                w.waitedSum += waited;
                w.waitedMost = std::max(w.waitedMost, waited);
                w.ranSum += since(r->ranNanos, then.ran);
                runnable += since(r->runnableSum, then.runnableSum);
                looks += r->runnableLooks > then.runnableLooks ? r->runnableLooks - then.runnableLooks : 0;
            }
            w.runnable = looks ? f64(runnable) / f64(looks) : -1.0;
            wanted = DecideActiveThreads(&activeControl, w, nodesWithThreads);
            restartWindow();
        }
    }
    if (wanted == active) return;
    // Those brought back step from the next step on; those beyond the new count rest from then.
    for (u32 r = active; r < wanted; ++r)
        if (CpuComputeThread* t = ThreadOf(ThreadOfRank(r))) barrier->Rejoin(t->participantIndex);
    activeThreads.store(wanted, std::memory_order_release);
    restartWindow();
}

bool CpuComputeThreadPool::SuspendAll() {
    {
        std::lock_guard<std::mutex> lk(gateLock);
        pauseRequested = true;
        if (held) return true;
    }
    if (!runStarted.load()) return true;  // the first step will be held at its end
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPoolPauseWaitMs);
    for (;;) {
        // The thread list is looked at without the gate's lock: a stop holds the pool's lock
        // while the threads it joins still pass the gate.
        bool anyRunning = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (BasicThread* t : threads)
                if (!t->finished) anyRunning = true;
        }
        if (!anyRunning) return true;  // nothing left to step
        std::unique_lock<std::mutex> lk(gateLock);
        if (held) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        gateChanged.wait_for(lk, std::chrono::milliseconds(10));
        if (held) return true;
    }
}

void CpuComputeThreadPool::ResumeAll() {
    {
        std::lock_guard<std::mutex> lk(gateLock);
        pauseRequested = false;
    }
    gateChanged.notify_all();
}

u32 CpuComputeThreadPool::StopAll(u32 timeoutMs) {
    // Samples taken from now on read the compartments themselves.
    engineEeg.SetCurrentsFromComputeThreads(block, false);
    {
        std::lock_guard<std::mutex> lk(gateLock);
        stopping.store(1);
    }
    gateChanged.notify_all();
    return BasicThreadPool::StopAll(timeoutMs);
}

u64 TakeComputeThreadSpikes(SSimulationBlock* block) {
    const SThreadLayout* layout = block->threadLayout;
    u64 spikes = 0;
    const u32 workers = block->workerCount < kMaxWorkers ? block->workerCount : kMaxWorkers;
    const CpuComputeThreadPool* pool = PublishedPool(block);
    if (!pool) return 0;
    for (u32 w = 0; w < workers; ++w) {
        const u32 m = layout && layout->workerCount ? layout->workerNode[w % layout->workerCount] : 0;
        SComputeThreadState* records = m < kMaxLayoutNodes ? pool->stateArrays[m] : nullptr;
        if (!records) continue;
        SComputeThreadState& r = records[block->workerIndexInNode[w]];
        if (r.delayBuffers) r.delayBuffers->Advance();
        spikes += r.spikeEvents;
        r.spikeEvents = 0;
    }
    return spikes;
}

SComputeThreadState* NodeWorkerRecords(const SSimulationBlock* block, u32 node) {
    const CpuComputeThreadPool* pool = PublishedPool(block);
    return pool && node < kMaxLayoutNodes ? pool->stateArrays[node] : nullptr;
}
