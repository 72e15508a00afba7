#include "compute/CpuComputeThread.h"

#include "anatomy/ThalamicNuclei.h"

#include "NeuronEnums.h"
#include "anatomy/BrainModel.h"
#include "SynapseLookup.h"
#include "compute/ComputeInterfaces.h"
#include "compute/ComputeThreadPool.h"
#include "compute/EngineWords.h"
#include "compute/FiringsBuffer.h"
#include "compute/Simulation.h"
#include "compute/StandardEeg.h"
#include "compute/SynapticDelivery.h"
#include "NeuronIndex.h"
#include "runtime/OutOfMemory.h"
#include "runtime/ProcessSetup.h"
#include "runtime/managedWork.h"

#include "varnel/VarnelLog.h"

#include "platform/Clock.h"
#include "platform/NumaMemory.h"
#include "platform/Thread.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

u16 CorticalRegionOfTriangle(u32 triangle) {
    const CBrainModel* brain = networkView.brain;
    if (!brain || !brain->loaded) return 0xFFFF;
    const u32 left = brain->triangleCount[0];
    if (triangle >= left + brain->triangleCount[1]) return 0xFFFF;
    const u32 h = triangle < left ? 0 : 1;
    const u32 local = h ? triangle - left : triangle;
    if (!brain->indices[h] || !brain->vertexLabels[h]) return 0xFFFF;
    return brain->vertexLabels[h][brain->indices[h][3 * size_t(local)]];
}

u16 ThalamicNucleusOfTriangle(u32 triangle) {
    const CBrainModel* brain = networkView.brain;
    if (!brain || !brain->loaded || triangle < brain->triangleCount[0] + brain->triangleCount[1] ||
        triangle >= brain->totalTriangleCount)
        return 0;
    const u16 code = brain->GetTriangleRegionCode(triangle);
    return code == kNoRegionCode ? 0 : code;
}

const SReleaseGeometry& ProductionReleaseGeometry() {
    static constexpr SReleaseGeometry production{&CorticalRegionOfTriangle, &ThalamicNucleusOfTriangle};
    return production;
}

std::atomic<u64> runClockStart[2] = {0, 0};

namespace {

// Source lines the out-of-memory messages name for the compute thread's buffers.
constexpr int kLineSynapseTypeRecords = 829;
constexpr int kLineReleaseTables = 839;
constexpr int kLineSpikeList = 855;
constexpr int kLineBarrierToken = 862;

constexpr f32 kFloatEpsilon = 1.0f / 8388608.0f;  // 2^-23
// Neighbouring delivery chunks a thread delivers as one share at most.
constexpr u32 kChunksPerShare = 4;
// Neighbouring update chunks a thread updates as one range at most, and how many of its own it
// keeps left for every one it joins (the last ones go one by one, for others to take).
constexpr u32 kChunksJoined = 8;
constexpr i32 kOwnChunksPerJoin = 4;

// What spontaneous release asks of a neuron's place: its triangle is a cortical one with a region
// label; it lies in the LGN.
constexpr u8 kReleaseLabelledCortex = 1;
constexpr u8 kReleaseInLgn = 2;

u8 ReleasePlaceOf(const SReleaseGeometry& releaseGeometry, u32 n) {
    const u32* placement = neuronPlacementTriangle;
    const u32 triangle = placement ? placement[n] : 0xFFFFFFFFu;
    if (triangle == 0xFFFFFFFFu) return 0;
    u8 place = 0;
    if (releaseGeometry.corticalRegionOfTriangle) {
        const u16 label = releaseGeometry.corticalRegionOfTriangle(triangle);
        if (label != 0 && label != 0xFFFF) place |= kReleaseLabelledCortex;
    }
    if (releaseGeometry.thalamicNucleusOfTriangle && releaseGeometry.thalamicNucleusOfTriangle(triangle) == NucleusLateralGeniculate)
        place |= kReleaseInLgn;
    return place;
}

BasicThread* ConstructThread(void*, void* place, ThreadRegistry* registry, bool createNow, SWorkStealQueue* queue,
                             u32 workItems, SComputeThreadState* state, CpuComputeThreadPool* pool) {
    return new (place) CpuComputeThread(registry, createNow, queue, workItems, state, pool);
}

}  // namespace

CpuComputeThread::CpuComputeThread(ThreadRegistry* threadRegistry, bool createNow, SWorkStealQueue* queue,
                                   u32 workItems, SComputeThreadState* record, CpuComputeThreadPool* owner)
    : BasicThread(threadRegistry, false, ThreadCategoryCompute, queue),
      state(record),
      pool(owner),
      block(owner->block),
      manager(owner->manager),
      node(owner->node),
      numaNode(record->numaNode) {
    // Created only once the members above exist: the body reads them.
    if (createNow) Create();
}

CpuComputeThread::~CpuComputeThread() {
    if (created && !finished) Stop(kThreadDestructorWaitMs);
    Wait(kThreadWaitInfinite);
    FreeBuffers();
}

SComputeThreadFactory CpuComputeThread::Factory() {
    return SComputeThreadFactory{&ConstructThread, sizeof(CpuComputeThread), nullptr};
}

void CpuComputeThread::SetVoltageOutput(u8* buffer, u32 width, u32 height) {
    voltageWidth = width;
    voltageHeight = height;
    voltageBytes.store(buffer, std::memory_order_release);
}

void CpuComputeThread::SetVolumeOutput(void* buffer) {
    volumeBuffer = buffer;
    volumeSet = 1;
}

void* CpuComputeThread::AllocateOnNode(u64 bytes, int line) {
    if (bytes == 0) return nullptr;
    void* p = platform::AllocCommitted(bytes, processInfo.numaUnavailable ? -1 : int(numaNode));
    if (!p) {
        ReportOutOfMemory("CpuComputeThread", line, bytes, std::atomic_ref<u64>(block->claimedMemory).load());
        return nullptr;
    }
    if (allocationCount < sizeof allocations / sizeof allocations[0]) allocations[allocationCount++] = {p, bytes};
    return p;
}

void CpuComputeThread::FreeBuffers() {
    for (u32 i = 0; i < allocationCount; ++i) platform::FreeCommitted(allocations[i].first);
    allocationCount = 0;
    token = nullptr;
    tokenMemory = nullptr;
}

bool CpuComputeThread::SetUp() {
    const SProjectKernelSource* source = pool->kernelSource;
    if (!source) {
        LogMessage(LogError, 0, "CpuComputeThread: no project tables; compute thread %u does not run.",
                   unsigned(state->threadIndex));
        return false;
    }
    buffer = state->delayBuffers;
    releaseStart = pool->releaseStart;
    noiseStart = NoiseStartOf(releaseStart);

    // Node-local copies of what the hot loop reads: the block (node ranges, pools, background
    // currents), the membrane parameter sets, the plasticity constants, the release tables and
    // the sources' base types.
    blockCopy = static_cast<SSimulationBlock*>(AllocateOnNode(sizeof(SSimulationBlock), __LINE__));
    if (!blockCopy) return false;
    memcpy(blockCopy, block, sizeof(SSimulationBlock));
    SKernelTables tables = source->tables;
    const u32 types = std::min(source->neuronTypeCount, kKernelMaxTypes);
    if (types) {
        modelParams = static_cast<SModelParamRecord*>(AllocateOnNode(2ull * types * sizeof(SModelParamRecord), __LINE__));
        if (!modelParams) return false;
        memcpy(modelParams, tables.typeModelParams, 2ull * types * sizeof(SModelParamRecord));
        tables.typeModelParams = modelParams;
    }
    if (tables.baseTypeCount && tables.baseParams) {
        baseParams = static_cast<SKernelBaseParams*>(
            AllocateOnNode(u64(tables.baseTypeCount) * sizeof(SKernelBaseParams), __LINE__));
        if (!baseParams) return false;
        memcpy(baseParams, tables.baseParams, u64(tables.baseTypeCount) * sizeof(SKernelBaseParams));
        tables.baseParams = baseParams;
    }
    const u32 synapseTypeCount = pool->synapseTypeCount;
    tables.synapseTypeCount = synapseTypeCount;
    if (synapseTypeCount) {
        synapseTypes = static_cast<SSynapseTypeRuntime*>(
            AllocateOnNode(u64(synapseTypeCount) * sizeof(SSynapseTypeRuntime), kLineSynapseTypeRecords));
        releaseTables =
            static_cast<SReleaseTables*>(AllocateOnNode(u64(synapseTypeCount) * sizeof(SReleaseTables), kLineReleaseTables));
        if (!synapseTypes || !releaseTables) return false;
        memcpy(synapseTypes, pool->synapseTypeRecords[numaNode], u64(synapseTypeCount) * sizeof(SSynapseTypeRuntime));
        memcpy(releaseTables, pool->stpTables[numaNode], u64(synapseTypeCount) * sizeof(SReleaseTables));
    }
    tables.synapseTypes = synapseTypes;
    tables.releaseTables = releaseTables;
    InitKernelContext(&ctx, block, blockCopy, tables, numaNode);
    // Phase B hands out chunks cut at compartment starts: no other thread adds onto a compartment
    // of a chunk this thread delivers.
    ctx.exclusiveTargets = 1;
    const std::vector<u8>& bases = pool->SourceBases();
    if (!bases.empty()) {
        sourceBases = static_cast<u8*>(AllocateOnNode(bases.size(), __LINE__));
        if (!sourceBases) return false;
        memcpy(sourceBases, bases.data(), bases.size());
        ctx.sourceBase = sourceBases;
        ctx.sourceBaseCount = u32(bases.size());
    }
    ctx.targetCompartments = pool->TargetCompartments(numaNode);
    if (ctx.local.count) {
        releasePlaces = static_cast<u8*>(AllocateOnNode(ctx.local.count, __LINE__));
        if (!releasePlaces) return false;
        for (u32 i = 0; i < ctx.local.count; ++i) releasePlaces[i] = ReleasePlaceOf(pool->ReleaseGeometry(), ctx.local.first + i);
    }

    // Room for a work chunk or a thread's slice. Phase A flushes the list after every chunk it
    // takes; a slice of its own (without a queue; the last one also takes the remainder) may be
    // longer, and UpdateNeurons then flushes whenever the next part could overflow the list.
    const u32 capacity = std::max(block->NumNeurons / block->workerCount, kMaxChunkSize);
    ctx.spikeList = static_cast<u32*>(AllocateOnNode(u64(capacity) * sizeof(u32), kLineSpikeList));
    if (!ctx.spikeList) return false;
    ctx.spikeCapacity = capacity;

    const u32 tokenBytes = std::max<u32>(manager->GetMaxComputeThreads(), sizeof(SBarrierToken));
    tokenMemory = static_cast<u8*>(pool->AllocateLasting(tokenBytes, numaNode, "CpuComputeThread", kLineBarrierToken));
    if (!tokenMemory) return false;
    token = new (tokenMemory) SBarrierToken();

    // The colour scale of every neuron type: from rest (lifted by the type's background current)
    // to the peak.
    for (u32 t = 0; t < types; ++t) {
        const f32* P = tables.typeModelParams[2 * t].values;
        const u8 category = tables.typeCategory ? tables.typeCategory[t] : 0;
        const bool thalamic = category == CategoryThalamicReticular || category == CategoryThalamicInterneuron ||
                              category == CategoryThalamicRelay;
        const f32 background = thalamic ? blockCopy->InjectCurrentTha : blockCopy->InjectCurrent;
        f32 lower = P[0];
        if (std::fabs(background) > kFloatEpsilon && P[3] != 0.0f) {
            const u8 model = tables.typeModel ? tables.typeModel[t] : u8(ModelIzhikevich);
            lower += background / P[3] + (model == ModelIzhikevich ? 1.0f : 3.0f);
        }
        colourLower[t] = lower;
        colourUpper[t] = P[2];
        noiseStep[t] = thalamic ? NoiseVoltageStep(blockCopy->NoiseCurrentTha, blockCopy->stepLength, P) : 0.0f;
        anyNoise = anyNoise || noiseStep[t] != 0.0f;
    }
    return true;
}

void CpuComputeThread::FlushSpikes() {
    if (ctx.spikeCount) {
        const u64 start = platform::MonotonicNanos();
        eventsPushed += buffer->PushSpikedNeurons(ctx.blockCopy, ctx.spikeList, ctx.spikeCount);
        pushNanos += platform::MonotonicNanos() - start;
    }
    somaticSpikes += ctx.spikeCount;
    ctx.spikeCount = 0;
}

bool CpuComputeThread::ReleaseEligible(u32 n, const SNeuronRecord* record, u8 category) const {
    const u32 local = n - ctx.local.first;
    const u8 place = releasePlaces && local < ctx.local.count ? releasePlaces[local] : ReleasePlaceOf(pool->ReleaseGeometry(), n);
    const bool relay = category == CategoryThalamicRelay;
    const bool inLgn = (place & kReleaseInLgn) != 0;
    bool eligible;
    if (warmup) {
        eligible = !(thalamicRelease && relay && ctx.retinalInput && inLgn);
    } else {
        eligible = corticalRelease && (place & kReleaseLabelledCortex);
        if (!eligible && thalamicRelease && relay) eligible = !(ctx.retinalInput && inLgn);
    }
    if (eligible && ctx.experimentsEnabled) eligible = NeuronPassesExperimentSwitches(block, n, record->compartments[0]);
    return eligible;
}

inline void CpuComputeThread::AfterNeuron(u32 n, SNeuronRecord* record, bool somaSpiked) {
    if (!somaSpiked) {
        // A threshold of 0 is a rate of nothing: no draw releases, not even one of 0. The draw
        // comes before the eligibility: both are pure, and the draw passes for few neurons a
        // step, so most silent neurons never read their release place or their switches.
        if (releaseThreshold != 0 && KeyedDraw(releaseStart, n, ctx.step) <= releaseThreshold &&
            ReleaseEligible(n, record, ctx.tables.typeCategory[record->typeIndex]) && record->axonTerminalCount) {
            // Miniature release of every terminal of a silent neuron, queued like a spike.
            eventsPushed += buffer->PushSpikedNeurons(ctx.blockCopy, &n, 1);
        }
    }
    if (anyNoise && noiseStep[record->typeIndex] != 0.0f)
        record->compartments[0].v += noiseStep[record->typeIndex] * NoiseDraw(noiseStart, n, ctx.step);
    if (stepColour) {
        const u8 t = record->typeIndex;
        stepColour[n] = VoltageColourByte(record->compartments[0].v, colourLower[t], colourUpper[t]);
    }
    if (eegCurrents) {
        const u32 entry = engineEeg.FirstEntryOf(n);
        if (entry != kNoEegEntry && EegCurrentsStep(ctx.step, n)) engineEeg.TakeNeuronCurrent(entry, record);
    }
}

void CpuComputeThread::UpdateNeurons(u32 first, u32 end) {
    const u32 capacity = ctx.spikeCapacity;
    for (u32 a = first; a < end;) {
        const u32 b = end - a > capacity ? a + capacity : end;
        if (ctx.spikeCount + (b - a) > capacity) FlushSpikes();
        UpdateNeuronRange(ctx, a, b, [this](u32 n, SNeuronRecord* record, const SNeuronUpdateResult& r) {
            AfterNeuron(n, record, r.somaSpiked);
        });
        a = b;
    }
}

void CpuComputeThread::WeightHistogram() {
    u32 bins[10] = {};
    // Its own slice, and those of the threads that rest, dealt round the stepping ones.
    const u32 stepping = pool->ActiveThreads();
    for (u32 r = pool->RankOfThread(state->threadIndex); r < state->threadCount; r += stepping) {
        const SComputeThreadState* slice = pool->StateOf(pool->ThreadOfRank(r));
        if (slice) HistogramOfSlice(slice->sliceFirst, slice->sliceEnd, bins);
    }
    u32 total = 0;
    for (u32 i = 0; i < 10; ++i) {
        if (bins[i]) std::atomic_ref<u32>(block->weightHistogram[i]).fetch_add(bins[i], std::memory_order_relaxed);
        total += bins[i];
    }
    if (total) std::atomic_ref<u32>(block->weightHistogramTotal).fetch_add(total, std::memory_order_relaxed);
}

void CpuComputeThread::HistogramOfSlice(u32 first, u32 end, u32 bins[10]) {
    for (u32 n = first; n < end; ++n) {
        const SNeuronRecord* record = KernelNeuronRecord(ctx, n);
        if (!record->compartments) continue;
        const u8 nodeOfNeuron = KernelNodeOf(ctx, n);
        for (u32 k = 0; k < record->compartmentCount; ++k) {
            const SCompartment& c = record->compartments[k];
            if (!c.synapseState) continue;
            const u32 excitatory = c.excitatorySynapseCount;
            for (u32 j = 0; j < c.synapseCount; ++j) {
                const bool isExcitatory = j < excitatory;
                const u32 element = isExcitatory ? j : j - excitatory;
                const SSynapse* s = SynapseFromIndex(block, nodeOfNeuron, u64(c.firstSynapse) + j);
                if (SourceKind(*s) != SourceNetworkNeuron) continue;
                const f32 w = SynapseStateGroupOf(c, isExcitatory, element)->weight[element % 4];
                // Weights of 9 and more, and negative ones, share the last bin.
                const u32 bin = (w >= 0.0f && w < 9.0f) ? u32(w) : 9u;
                ++bins[bin];
            }
        }
    }
}

i32 CpuComputeThread::Run() {
    // Woken only so that it can see a stop before the pool ever started: nothing to take part in.
    if (stopRequested && !pool->RunStarted()) return 0;
    if (!SetUp()) return 1;

    IThreadBarrier* barrier = nullptr;
    if (manager->RegisterComputeThread(node, &barrier, &participantIndex, token, numaNode) != StatusOk || !barrier) {
        LogMessage(LogError, 0, "CpuComputeThread: compute thread %u could not register at the barrier.",
                   unsigned(state->threadIndex));
        return 1;
    }
    // The object library's barrier is the one implementation of the interface; resting (when the
    // pool lets fewer threads step than it has) goes through it.
    auto* restingBarrier = static_cast<CThreadBarrier*>(barrier);
    pool->SetRestingBarrier(restingBarrier);
    if (state->threadIndex == 0) {
        const u64 now = platform::TickCountMs();
        runClockStart[0].store(now);
        runClockStart[1].store(now);
    }

    FiringsBuffer* const* allBuffers = pool->allBuffers.data();
    SShareCursor shareCursor;
    const u32 bufferCount = u32(pool->allBuffers.size());
    const u32 worker = u32(workerIndex.load());
    SWorkStealQueue* queue = workQueue;
    for (;;) {
        // Beyond the stepping threads this one sits the steps out, asleep, until the pool brings
        // it back (or the run ends); its work goes to the others meanwhile.
        if (!pool->Steps(state->threadIndex) && restingBarrier->Rest(participantIndex, 0, 0) != StatusOk) break;
        const u64 step = pool->StepInHand();
        // The scheduler's figures of this thread and of the machine, for the pool's count of
        // stepping threads (one thread alone has nothing to count); the threads take turns, so
        // that no step waits for all their looks at once.
        if (state->threadCount > 1 &&
            (stepsMade.load(std::memory_order_relaxed) + state->threadIndex) % kSchedulerFiguresEvery == 0) {
            platform::OwnSchedulerTimes(&state->ranNanos, &state->waitedNanos);
            u32 runnable = 0;
            if (platform::RunnableTaskCount(&runnable)) {
                state->runnableSum += runnable;
                ++state->runnableLooks;
            }
        }
        BeginKernelStep(&ctx, step);
        corticalRelease = block->corticalMpspInsertion;
        thalamicRelease = block->thalamicMpspInsertion;
        releaseThreshold = block->mpspThreshold;
        warmup = step < kReleaseWarmupSteps && pool->warmupNoise;
        u8* colour = voltageBytes.load(std::memory_order_acquire);
        stepColour = colour && (block->visualizationEnabled || hostControllerFlag.load(std::memory_order_relaxed))
                         ? colour
                         : nullptr;
        eegCurrents = block->eegEnabled && engineEeg.block == block &&
                      engineEeg.threadsTakeCurrents.load(std::memory_order_acquire);
        somaticSpikes = 0;
        eventsPushed = 0;
        pushNanos = 0;
        const u64 updatesBefore = ctx.compartmentsUpdated;
        const u64 t0 = platform::MonotonicNanos();

        // Phase A: neuron updates over the chunks this thread takes (its own slice without a queue).
        if (queue) {
            // The spikes of a chunk are pushed with it: pushing is most of the work a spike makes
            // in this phase, and so it goes with the chunks to whichever thread has time.
            // Neighbouring chunks taken one after the other are updated as one range (a few,
            // while the thread has many of its own left), so that the update's batches fill.
            u32 range[2], next[2];
            bool have = TakeWorkRange(worker, queue, range);
            while (have) {
                const i32 own = queue->slots[worker].remaining.load(std::memory_order_relaxed);
                const u32 most = u32(std::clamp<i32>(own / kOwnChunksPerJoin, 1, kChunksJoined));
                have = false;
                for (u32 joined = 1; joined < most && TakeWorkRange(worker, queue, next); ++joined) {
                    if (next[0] != range[1]) {
                        have = true;
                        break;
                    }
                    range[1] = next[1];
                }
                UpdateNeurons(range[0] + state->nodeFirst, range[1] + state->nodeFirst);
                FlushSpikes();
                if (have) {
                    range[0] = next[0];
                    range[1] = next[1];
                } else {
                    have = TakeWorkRange(worker, queue, range);
                }
            }
        } else {
            // Without a queue each stepping thread takes its own slice and those of resting ones.
            const u32 stepping = pool->ActiveThreads();
            for (u32 r = pool->RankOfThread(state->threadIndex); r < state->threadCount; r += stepping)
                if (const SComputeThreadState* slice = pool->StateOf(pool->ThreadOfRank(r)))
                    UpdateNeurons(slice->sliceFirst, slice->sliceEnd);
        }
        FlushSpikes();
        state->spikeEvents += somaticSpikes + ctx.dendriticSpikes;
        if (ctx.nonFiniteResets) [[unlikely]]
            std::atomic_ref<u64>(block->nonFiniteResets).fetch_add(ctx.nonFiniteResets, std::memory_order_relaxed);
        const u64 t1 = platform::MonotonicNanos();
        buffer->SortCurrentSlot();
        const u64 t2 = platform::MonotonicNanos();
        if (barrier->Arrive(participantIndex, 0, 0) != StatusOk) break;
        const u64 t3 = platform::MonotonicNanos();

        // Phase B: the spikes due this step reach the synapses of the node, a chunk of its
        // synapse indices at a time from every thread's list for the node. Each thread works
        // through its own run of chunks and then helps with what is left of the others': it adds
        // only onto the compartments of the chunks it takes, and one that falls behind holds no
        // one else up.
        // Neighbouring chunks it takes one after the other (a few at a time, so that the rest
        // of its run stays free for others to take) are delivered as one share: the delivery's
        // look-ahead then fills once for all of them, not once per chunk.
        const u32 delivered = buffer->currentSlot;
        u32 chunkFirst, chunkEnd, shareFirst = 0, shareEnd = 0, joined = 0;
        while (pool->TakeDeliveryChunk(buffer->threadIndex, u32(step), &chunkFirst, &chunkEnd)) {
            if (joined && joined < kChunksPerShare && (chunkFirst == shareEnd || chunkEnd == shareFirst)) {
                shareFirst = std::min(shareFirst, chunkFirst);
                shareEnd = chunkFirst == shareEnd ? chunkEnd : shareEnd;
                ++joined;
                continue;
            }
            if (joined) buffer->DeliverShare(ctx, allBuffers, bufferCount, shareFirst, shareEnd, &shareCursor);
            shareFirst = chunkFirst;
            shareEnd = chunkEnd;
            joined = 1;
        }
        if (joined) buffer->DeliverShare(ctx, allBuffers, bufferCount, shareFirst, shareEnd, &shareCursor);
        if (step % kWeightHistogramInterval == 0) WeightHistogram();
        const u64 t4 = platform::MonotonicNanos();
        if (barrier->Arrive(participantIndex, 1, 0) != StatusOk) break;
        const u64 t5 = platform::MonotonicNanos();
        // The first step carries the threads' start (and waits for the slowest to arrive): not timed.
        if (stepsMade.load(std::memory_order_relaxed) != 0) {
            AddNanos(phaseNanos[PhaseUpdate], t1 - t0 - pushNanos);
            AddNanos(phaseNanos[PhasePush], pushNanos);
            AddNanos(phaseNanos[PhaseSort], t2 - t1);
            AddNanos(phaseNanos[PhaseFirstWait], t3 - t2);
            AddNanos(phaseNanos[PhaseDelivery], t4 - t3);
            AddNanos(phaseNanos[PhaseSecondWait], t5 - t4);
            AddNanos(counts.compartments, ctx.compartmentsUpdated - updatesBefore);
            AddNanos(counts.somaticSpikes, somaticSpikes);
            AddNanos(counts.dendriticSpikes, ctx.dendriticSpikes);
            AddNanos(counts.events, eventsPushed);
        }
        pool->GiveStepDoneSignal();
        // Every thread has read the delivered lists now; the serial end may have advanced the
        // ring already, so the slot is the one remembered.
        buffer->ClearSlot(delivered);
        stepsMade.fetch_add(1, std::memory_order_relaxed);
        if (pool->LeaveAfterStep()) break;
    }
    return 0;
}
