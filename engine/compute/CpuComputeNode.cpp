/*
 * Keeps the neuron range, thread count and display buffers a manager gives the node, then builds a
 * thread pool from them and passes later calls on to it. Block, settings and range have to be in
 * place before Start, because the pool takes them as it is made. Display buffers may come before
 * or after: Start hands over those already kept, and the setters pass later ones straight to the
 * running pool. The lock orders Start against the buffer setters, while the `started` flag tells
 * submitting threads that the pool is there.
 */
#include "compute/CpuComputeNode.h"

#include "SimulationBlock.h"
#include "compute/ComputeThreadPool.h"
#include "compute/CpuComputeThread.h"
#include "runtime/BasicThread.h"
#include "runtime/OutOfMemory.h"

#include "varnel/VarnelLog.h"

#include "platform/SysInfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Truncation rounds down to whole synapses: 100 bytes give 3.57 x 0.85 = 3.04, so 3.
u64 CpuNodeCapacity(u64 availableBytes) {
    const double synapses = double(availableBytes) / 28.0 * 0.85;
    return synapses > 0.0 ? u64(synapses) : 0;
}

CLocalComputeNode::CLocalComputeNode() {
    StartMwcStreamsFromSource(&generator);
    strcpy(info.deviceName, kCpuComputeNodeName);
}

CLocalComputeNode::~CLocalComputeNode() {
    // The pool goes first because its threads write the buffers freed below. It also holds a bare
    // pointer to the registry, which is declared after it and would otherwise be destroyed before
    // it.
    pool.reset();
    free(voltageBuffer);
    free(volumeBuffer);
    for (u8* b : retiredBuffers) free(b);
}

SVarnelStatus CLocalComputeNode::QueryInterface(void** out, const IVarnelGuid& iid) {
    // The class has two bases, so the cast picks the IComputeNode part that a caller of this
    // interface expects behind the void pointer.
    if (iid.Equals(CpuComputeNodeId)) return VarnelObject::GetInterface(out, static_cast<IComputeNode*>(this));
    return VarnelObject::QueryInterface(out, iid);
}

SVarnelStatus CLocalComputeNode::GetName(const char** out) {
    if (!out) return StatusInvalidArgument;
    *out = kCpuComputeNodeName;
    return StatusOk;
}

SVarnelStatus CLocalComputeNode::GetNodeInfo(SComputeNodeInfo* out) {
    if (!out) return StatusInvalidArgument;
    memcpy(out, &info, sizeof info);
    return StatusOk;
}

SVarnelStatus CLocalComputeNode::Initialize(IComputeMgr*, u32, SComputeNodeEntry*) { return 1; }

SVarnelStatus CLocalComputeNode::GetId(IVarnelGuid* out) {
    if (!out) return StatusInvalidArgument;
    out->CopyFrom(CpuComputeNodeId);
    return StatusOk;
}

SVarnelStatus CLocalComputeNode::GetCapacity(u64* out) {
    // Computed afresh on every call, so the figure follows the memory available at that moment; a
    // null `out` still refreshes the kept value.
    capacity = CpuNodeCapacity(platform::AvailableCommitMemory());
    if (out) *out = capacity;
    return 1;
}

SVarnelStatus CLocalComputeNode::SetNeuronRange(const SNodeRange* range) {
    if (!range) return StatusInvalidArgument;
    firstNeuron = u32(range->firstNeuron);
    endNeuron = u32(range->endNeuron);
    // The end is exclusive: 100 to 250 makes 150 neurons. An empty or reversed range counts as 0
    // instead of wrapping round.
    neuronCount = endNeuron > firstNeuron ? endNeuron - firstNeuron : 0;
    return StatusOk;
}

SVarnelStatus CLocalComputeNode::GetDeviceCount(u32* out) {
    if (!out) return StatusInvalidArgument;
    *out = threadCount;
    return StatusOk;
}

SVarnelStatus CLocalComputeNode::Start() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // A second call changes nothing, and without a block there is nothing to simulate; both still
    // report success.
    if (pool || !block) return StatusOk;
    // Event, registry and pool are made in this order because each is handed the one before it.
    poolEvent = std::make_unique<SWaitableEvent>();
    registry = std::make_unique<ThreadRegistry>(*poolEvent);
    // A work item count of 0 stands for no shared queue: each thread then steps fixed slices.
    pool = std::make_unique<CpuComputeThreadPool>(registry.get(), block, manager, this, workQueue ? neuronCount : 0);
    // Set before the threads start, since they read it in their step loop.
    pool->warmupNoise = warmupNoise;
    pool->CreateThreads(CpuComputeThread::Factory(), threadCount);
    SetOption(pool->workQueue);
    pool->StartAll();
    // Buffers set before there was a pool were only kept on the node; the threads get them here.
    if (voltageBufferSet) pool->SetVoltageTextures(voltageBuffer, voltageWidth, voltageHeight);
    if (volumeBufferSet) pool->SetVolumeTexture(volumeBuffer, volumeWidth, volumeHeight);
    // The release store pairs with the acquire load in the submit methods: whoever reads 1 also
    // sees the finished pool.
    started.store(1, std::memory_order_release);
    return StatusOk;
}

SVarnelStatus CLocalComputeNode::Pause() {
    if (pool) lastPauseHeld = pool->SuspendAll() ? 1 : 0;
    return StatusOk;
}

SVarnelStatus CLocalComputeNode::Resume() {
    if (pool) pool->ResumeAll();
    return StatusOk;
}

SVarnelStatus CLocalComputeNode::Stop() {
    // The threads are never killed: one still running after the grace time is reported by the
    // pool and finishes its step on its own. The stop that follows frees the network they read,
    // so the node waits for them (on a busy machine a step can outlast the grace time).
    if (!pool) return StatusOk;
    // StopAll returns how many threads still run, and Stop returns only once that is 0. The pool
    // object stays, so a later Start finds it and makes no new one.
    threadsNotStopped = pool->StopAll(kCpuNodeStopGraceMs);
    while (threadsNotStopped != 0) {
        LogMessage(LogNormal, 0, "Waiting for %u compute thread(s) to finish their step...", threadsNotStopped);
        threadsNotStopped = pool->StopAll(kCpuNodeStopWaitMs);
    }
    return StatusOk;
}

SVarnelStatus CLocalComputeNode::GetNeuronRange(SNodeRange* out, u64 size) {
    if (size < kNodeRangeSize) return StatusBadSize;
    if (!out) return StatusInvalidArgument;
    out->firstNeuron = firstNeuron;
    out->endNeuron = endNeuron;
    return StatusOk;
}

SVarnelStatus CLocalComputeNode::SubmitNeuronSpikes(const SSpikeList* list) {
    if (!started.load(std::memory_order_acquire)) return StatusNotReady;
    if (!pool) return StatusOk;
    // An empty or null list is accepted and dropped.
    if (list && list->indices && list->count) pool->SubmitNeuronSpikes(list->indices, list->count);
    return StatusOk;
}

SVarnelStatus CLocalComputeNode::SubmitRetinaSpikes(const SSpikeList* list) {
    if (!started.load(std::memory_order_acquire)) return StatusNotReady;
    if (!pool) return StatusOk;
    if (list && list->indices && list->count) pool->SubmitRetinaSpikes(list->indices, list->count);
    return StatusOk;
}

SVarnelStatus CLocalComputeNode::GetPartitions(u32* count, SNodePartition* out) {
    if (!count) return StatusInvalidArgument;
    *count = 1;
    // The whole range is one partition; a caller may pass a null `out` to ask for the count alone.
    if (out) {
        out->firstNeuron = firstNeuron;
        out->neuronCount = neuronCount;
    }
    return 1;
}

SVarnelStatus CLocalComputeNode::SelectNeuron(u32 neuron) {
    selectedNeuron = i32(neuron);
    return StatusOk;
}

SVarnelStatus CLocalComputeNode::SetVoltageTextures(const SVoltageTextureDesc* textures, u32 count) {
    if (count > 1) {
        LogMessage(LogFatal, 0, "KilnworksNode: Error assigning visualization texture resources, # textures is incorrect!");
        return StatusInvalidArgument;
    }
    if (!textures || count == 0) return StatusInvalidArgument;
    std::lock_guard<std::recursive_mutex> guard(lock);
    voltageTexture = i32(textures->texture);
    voltageWidth = textures->width;
    voltageHeight = textures->height;
    // The threads may still write the old buffer until they have the new one: it stays until the end.
    if (voltageBuffer) retiredBuffers.push_back(voltageBuffer);
    // One byte per texel, with neuron n at byte n. Widening before the product matters: 65536 x
    // 65536 would wrap to 0 in 32 bits.
    voltageBuffer = static_cast<u8*>(AlignedZeroed(size_t(voltageWidth) * voltageHeight));
    voltageBufferSet = 1;
    if (started.load() && pool) pool->SetVoltageTextures(voltageBuffer, voltageWidth, voltageHeight);
    return StatusOk;
}

SVarnelStatus CLocalComputeNode::GetVoltageBuffer(void** out) {
    if (!out) return StatusInvalidArgument;
    *out = voltageBuffer;
    return StatusOk;
}

SVarnelStatus CLocalComputeNode::SetVolumeTexture(u32, u32, u32, u32) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // The size comes from the block, not from the arguments: a 640 x 480 retina gives 1280 x 480.
    // Without a block it is 0 x 0.
    volumeWidth = block ? 2 * block->retinaWidth : 0;
    volumeHeight = block ? block->retinaHeight : 0;
    // Kept until the destructor for the same reason as a replaced voltage buffer.
    if (volumeBuffer) retiredBuffers.push_back(volumeBuffer);
    volumeBuffer = static_cast<u8*>(AlignedZeroed(size_t(volumeWidth) * texelSize * volumeHeight));
    volumeBufferSet = 1;
    if (started.load() && pool) pool->SetVolumeTexture(volumeBuffer, volumeWidth, volumeHeight);
    return StatusOk;
}

u32 CLocalComputeNode::AttachToManager(IComputeMgr* mgr, u32 first, SComputeNodeEntry* entries) {
    Initialize(mgr, first, entries);
    manager = mgr;
    // The node passes itself as context, which is how the static callback finds its way back to
    // it.
    if (mgr) mgr->RegisterNodeCallback(this, &CLocalComputeNode::Crossing, this);
    return 1;
}

void CLocalComputeNode::SetOption(void* record) { workRecord = record; }

void CLocalComputeNode::Crossing(u32 phase, u32 participantIndex, void* context) {
    auto* self = static_cast<CLocalComputeNode*>(context);
    // The callback is registered at attachment, before Start makes the pool, so a crossing without
    // one is ignored.
    if (self->pool) CpuComputeThreadPool::CrossingCallback(phase, participantIndex, self->pool.get());
}
