/*
 * Runs compute nodes through whole simulation steps, with a manager that keeps the node table, the
 * barrier and the step bookkeeping, and a CPU node that wraps a thread pool. Nodes are added
 * first, then the barrier is armed with their summed thread counts, and only then are they
 * started, because thread registration is checked against that sum. Each barrier crossing comes
 * back through one static callback, which calls the nodes and, in the closing phase, gathers
 * spikes and advances the step counter. Both classes work on the same simulation block, whose stop
 * flag ends the run.
 */
#include "ComputeTestDriver.h"

#include "compute/ComputeThreadPool.h"
#include "compute/CpuComputeThread.h"
#include "numa.h"
#include "runtime/BasicThread.h"

#include "varnel/ThreadBarrier.h"
#include "varnel/VarnelLog.h"

#include <cstring>

CTestComputeMgr::CTestComputeMgr(SSimulationBlock* simulationBlock)
    : block(simulationBlock), barrier(std::make_unique<CThreadBarrier>(1)) {
    // Initialize is handed the whole table, so slots not yet in use have to read as empty.
    memset(entries, 0, sizeof entries);
    // SerialEnd is static and finds its manager through userData. The participant count of 1 given
    // above is only a start value; Arm sets the real one.
    barrier->owner = this;
    barrier->callback = &CTestComputeMgr::SerialEnd;
    barrier->userData = this;
    simulation.SetBlock(block);
}

CTestComputeMgr::~CTestComputeMgr() {
    for (u32 i = 0; i < entryCount; ++i) {
        // Only the id carries a reference taken by AddNode. The node pointer is stored without
        // one, so the caller keeps the node alive while the manager uses it.
        ClearThreadIndices(&entries[i]);
        if (entries[i].id) entries[i].id->Release();
    }
}

int CTestComputeMgr::AddNode(IComputeNode* node, u8 attachMode, const std::function<u32()>& attach) {
    SComputeNodeEntry& e = entries[entryCount];
    memset(&e, 0, sizeof e);
    e.node = node;
    auto* id = new CVarnelGuid();
    id->AddRef();
    node->GetId(id);
    e.id = id;
    node->GetCapacity(&e.capacity);
    e.attachMode = attachMode;
    e.firstNeuron = 0;
    e.endNeuron = block->NumNeurons;
    // The slot is counted before the node is attached, because attaching may call
    // RegisterNodeCallback, which searches only the counted entries by id. A node that refuses
    // therefore keeps its slot, with initialised left at 0 so that starting, stopping and thread
    // counting pass over it.
    const int index = int(entryCount++);
    u32 accepted;
    {
        // RegisterComputeThread takes this same non-recursive mutex, so an attach function must
        // not register threads on the calling thread. RegisterNodeCallback takes no lock and may
        // be called here.
        std::lock_guard<std::mutex> guard(lock);
        accepted = attachMode ? (attach ? attach() : 1u) : node->Initialize(this, entries[0].firstNeuron, entries);
    }
    // Only the low byte decides: 1 is acceptance, while 0x100 would count as a refusal.
    if ((accepted & 0xFF) == 0) return -1;
    SNodeRange range{};
    // Read after Initialize, which gets the table writable, so a change it made to entry 0 reaches
    // the node.
    range.firstNeuron = entries[0].firstNeuron;
    range.endNeuron = entries[0].endNeuron;
    node->SetNeuronRange(&range);
    if (node->GetDeviceCount(&e.threadCount) != StatusOk) return -1;
    // Set last, so that Arm never adds up an entry whose thread count was not obtained.
    e.initialised = 1;
    return index;
}

// With extra 1 and two nodes of 4 and 2 threads the barrier expects 7 participants. The extra
// places are for participants that belong to no node.
void CTestComputeMgr::Arm(u32 extra) {
    announcedThreads = extra;
    for (u32 i = 0; i < entryCount; ++i)
        if (entries[i].initialised) announcedThreads += entries[i].threadCount;
    barrier->SetParticipantCount(announcedThreads);
    barrier->Arm();
}

void CTestComputeMgr::StartNodes() {
    for (u32 i = 0; i < entryCount; ++i)
        if (entries[i].initialised) entries[i].node->Start();
}

void CTestComputeMgr::StopNodes() {
    // The flag goes up before the first node is asked to stop, since a node's Stop may wait for
    // threads that have to see it. From here on submitted spikes are dropped.
    std::atomic_ref<u8>(block->stopFlag).store(1);
    for (u32 i = 0; i < entryCount; ++i)
        if (entries[i].initialised) entries[i].node->Stop();
}

// Runs at every crossing, with phase 0 returning early and the other phase closing the step. The
// plain additions to the block's totals rely on one participant being in here at a time.
void CTestComputeMgr::SerialEnd(u32 phase, u32 index, void* userData, u64) {
    auto* self = static_cast<CTestComputeMgr*>(userData);
    SSimulationBlock* b = self->block;
    self->crossings.fetch_add(1, std::memory_order_relaxed);
    // The stop is decided before the nodes' callbacks, so that every node sees it at the same
    // crossing and the run ends after exactly stopAtStep steps.
    const u64 stopAt = self->stopAtStep.load();
    // The counter grows further down, hence the + 1: with stopAtStep 200 the flag is set while the
    // counter still reads 199, and the step then ends at 200. A target already passed also stops
    // the run.
    if (phase == 1 && stopAt != 0 && b->stepCounter + 1 >= stopAt) std::atomic_ref<u8>(b->stopFlag).store(1);
    for (u32 i = 0; i < self->entryCount; ++i) {
        const SComputeNodeEntry& e = self->entries[i];
        if (e.initialised && e.nodeCallback) e.nodeCallback(phase, index, e.callbackContext);
    }
    if (phase == 0) {
        // The weight histogram of a histogram step starts from zero.
        if (b->stepCounter % kWeightHistogramInterval == 0) {
            memset(b->weightHistogram, 0, sizeof b->weightHistogram);
            b->weightHistogramTotal = 0;
        }
        return;
    }
    // Exchange reads and clears in one operation, so an event added at the same moment counts for
    // the next step instead of being lost.
    u64 spikes = self->stepEvents.exchange(0);
    spikes += TakeComputeThreadSpikes(b);
    // Includes the AddEventCount events as well: 5 events and 12 thread spikes add 17.
    self->spikesTaken.fetch_add(spikes);
    b->cumulativeSpikes += spikes;
    b->cumulativeNeuronUpdates += b->NumNeurons;
    // Others (the tests, a node's threads through the simulation object) read it while the
    // threads run.
    const u64 next = b->stepCounter + 1;
    std::atomic_ref<u64>(b->stepCounter).store(next);
    // Runs inside the serial end, after the store, so the callback can already read the new
    // counter from the block.
    if (self->onStepEnd) self->onStepEnd(next);
}

// The comma operator counts the call under its slot number, as read by SlotHits, and then yields
// the result. Other one-line methods below use the same form.
u32 CTestComputeMgr::GetMaxComputeThreads() { return Hit(3), kMaxComputeThreads; }

SVarnelStatus CTestComputeMgr::RegisterComputeThread(IComputeNode* node, IThreadBarrier** out, u32* participantIndex,
                                                     SBarrierToken* token, u32) {
    Hit(4);
    if (!out) return StatusInvalidArgument;
    // Held to the end, so that taking an index and adding it to the node's entry is one step for
    // concurrently registering threads.
    std::lock_guard<std::mutex> guard(lock);
    CVarnelGuid id;
    node->GetId(&id);
    *out = barrier.get();
    u32 index = 0;
    barrier->Register(&index, token);
    if (participantIndex) *participantIndex = index;
    // Indices start at 0, so with 4 announced threads index 3 is the last accepted. The barrier
    // and the index have already been handed out when this refuses.
    if (index >= announcedThreads) {
        LogMessage(LogFatal, 0,
                   "Number of registered compute threads is larger than the number of announced compute threads.  "
                   "Simulation cannot continue!");
        return StatusOutOfMemory;
    }
    for (u32 i = 0; i < entryCount; ++i)
        if (entries[i].id && entries[i].id->Equals(id)) AppendThreadIndex(&entries[i], index);
    return StatusOk;
}

// The node is matched by id, not by pointer, and must already be in the table. An unknown id
// changes nothing and still gives StatusOk.
SVarnelStatus CTestComputeMgr::RegisterNodeCallback(IComputeNode* node, ComputeNodeCallback callback, void* context) {
    Hit(5);
    CVarnelGuid id;
    node->GetId(&id);
    for (u32 i = 0; i < entryCount; ++i) {
        if (entries[i].id && entries[i].id->Equals(id)) {
            entries[i].nodeCallback = callback;
            entries[i].callbackContext = context;
        }
    }
    return StatusOk;
}

void CTestComputeMgr::Reserved6() { Hit(6); }

SVarnelStatus CTestComputeMgr::GetAnnouncedThreadCount(u32* out) {
    Hit(7);
    *out = announcedThreads;
    return StatusOk;
}

SVarnelStatus CTestComputeMgr::GetNodeCount(u32* out) {
    // The count includes nodes that refused. An empty table still writes 0 besides returning
    // StatusNoNodes.
    Hit(8);
    *out = entryCount;
    return entryCount ? StatusOk : StatusNoNodes;
}

SVarnelStatus CTestComputeMgr::QueryNode(void** out, u32 index) {
    Hit(9);
    if (index >= entryCount) return StatusInvalidArgument;
    // A refused node keeps its index, so a valid index can still have no usable node.
    if (!entries[index].initialised) return StatusNotReady;
    return VarnelObject::GetInterface(out, entries[index].node);
}

SVarnelStatus CTestComputeMgr::QuerySimulation(void** out) {
    Hit(10);
    if (!out) return StatusInvalidArgument;
    return VarnelObject::GetInterface(out, static_cast<ISimulation*>(&simulation));
}

SVarnelStatus CTestComputeMgr::GetMaxNodes(u32* out) {
    Hit(11);
    *out = kMaxComputeThreads;
    return StatusOk;
}

SVarnelStatus CTestComputeMgr::SubmitNeuronSpikes(u32, u32 count, const u32* indices) {
    Hit(12);
    // After the stop flag is set spikes are dropped without an error.
    if (entryCount == 0 || std::atomic_ref<u8>(block->stopFlag).load()) return StatusOk;
    // The list lives on the stack and borrows the caller's array, so it holds only for the
    // duration of the call. Only the first entry receives it.
    const SSpikeList list{indices, count, 0};
    entries[0].node->SubmitNeuronSpikes(&list);
    return StatusOk;
}

SVarnelStatus CTestComputeMgr::SubmitRetinaSpikes(u32, u32 count, const u32* indices) {
    Hit(13);
    if (entryCount == 0 || std::atomic_ref<u8>(block->stopFlag).load()) return StatusOk;
    const SSpikeList list{indices, count, 0};
    entries[0].node->SubmitRetinaSpikes(&list);
    return StatusOk;
}

SVarnelStatus CTestComputeMgr::Reserved14() { return Hit(14), StatusOk; }
void CTestComputeMgr::Reserved15() { Hit(15); }
SVarnelStatus CTestComputeMgr::CreateNeuronDataMap(u32, const u32*, INeuronDataMap**) {
    return Hit(16), StatusNotImplemented;
}
SVarnelStatus CTestComputeMgr::QueueWorkItem(INeuronDataMap*, void*) { return Hit(17), StatusNotImplemented; }
SVarnelStatus CTestComputeMgr::FindNeuronDataMap(u64, INeuronDataMap**) { return Hit(18), StatusNotFound; }

SVarnelStatus CTestComputeMgr::GetComputeManager(void** out) {
    Hit(19);
    if (!out) return StatusInvalidArgument;
    return VarnelObject::GetInterface(out, static_cast<IComputeMgr*>(this));
}

// Returns the sum before the addition: with 5 pending, adding 3 returns 5 and leaves 8 for
// SerialEnd.
u64 CTestComputeMgr::AddEventCount(u64 n) { return Hit(20), stepEvents.fetch_add(n); }

SVarnelStatus CTestComputeMgr::RecordSpikes(u64 count, const u32* indices) {
    Hit(21);
    // Invalid indices are skipped, and an index listed twice counts twice. These counts do not
    // enter stepEvents.
    for (u64 i = 0; i < count; ++i)
        if (NeuronIndexValid(block, indices[i])) ++NeuronRecordFromIndex(block, indices[i])->spikeCount;
    return StatusOk;
}

bool CTestComputeMgr::IsVisualizationEnabled() { return Hit(22), block->visualizationEnabled != 0; }

SVarnelStatus CTestComputeMgr::SelectNeuron(u32 neuron) {
    Hit(23);
    // Ranges are half-open: an end of 100 admits neuron 99 but not 100.
    for (u32 i = 0; i < entryCount; ++i)
        if (neuron >= entries[i].firstNeuron && neuron < entries[i].endNeuron) entries[i].node->SelectNeuron(neuron);
    return StatusOk;
}

SVarnelStatus CTestComputeMgr::SetVoltageTextures(const SVoltageTextureDesc* textures, u32 count) {
    Hit(24);
    // The nodes' own answers are not passed on, here and in the other calls that go to all nodes.
    for (u32 i = 0; i < entryCount; ++i)
        if (entries[i].initialised) entries[i].node->SetVoltageTextures(textures, count);
    return StatusOk;
}

SVarnelStatus CTestComputeMgr::ResetVisualization() {
    Hit(25);
    for (u32 i = 0; i < entryCount; ++i)
        if (entries[i].initialised) entries[i].node->ResetVisualization();
    return StatusOk;
}

void CTestComputeMgr::Reserved26() { Hit(26); }
SVarnelStatus CTestComputeMgr::NormalizeV1Inputs() { return Hit(27), StatusOk; }

SVarnelStatus CTestComputeMgr::SetVolumeTexture(u32 a, u32 b, u32 width, u32 height) {
    Hit(28);
    for (u32 i = 0; i < entryCount; ++i)
        if (entries[i].initialised) entries[i].node->SetVolumeTexture(a, b, width, height);
    return StatusOk;
}

void CTestComputeMgr::Reserved29() { Hit(29); }

SVarnelStatus CTestComputeMgr::UpdateVolumeTexture(u32 layer) {
    Hit(30);
    for (u32 i = 0; i < entryCount; ++i)
        if (entries[i].initialised) entries[i].node->UpdateVolumeTexture(layer);
    return StatusOk;
}

// Neither call takes a lock; they only count.
SVarnelStatus CTestComputeMgr::LockGpuTransfer() { return Hit(31), StatusOk; }
SVarnelStatus CTestComputeMgr::UnlockGpuTransfer() { return Hit(32), StatusOk; }

// ---- CTestCpuNode --------------------------------------------------------------------------

CTestCpuNode::CTestCpuNode(SSimulationBlock* simulationBlock, u32 threads, bool useWorkQueue)
    : block(simulationBlock), threadCount(threads), workQueue(useWorkQueue) {}

// The pool goes first because it holds a raw pointer to the registry, which in turn was built on
// poolEvent.
CTestCpuNode::~CTestCpuNode() { pool.reset(); }

u32 CTestCpuNode::AttachToManager(IComputeMgr* mgr) {
    manager = mgr;
    // The 1 returned below is what AddNode reads as acceptance when this serves as its attach
    // function.
    mgr->RegisterNodeCallback(this, &CTestCpuNode::Crossing, this);
    return 1;
}

void CTestCpuNode::Crossing(u32 phase, u32 participantIndex, void* context) {
    auto* self = static_cast<CTestCpuNode*>(context);
    // Crossings before Start find no pool and are ignored.
    if (self->pool) CpuComputeThreadPool::CrossingCallback(phase, participantIndex, self->pool.get());
}

SVarnelStatus CTestCpuNode::QueryInterface(void** out, const IVarnelGuid& iid) {
    // The cast picks the interface base, as the class also derives from VarnelObject.
    if (iid.Equals(CpuComputeNodeId)) return VarnelObject::GetInterface(out, static_cast<IComputeNode*>(this));
    return VarnelObject::QueryInterface(out, iid);
}

SVarnelStatus CTestCpuNode::GetName(const char** out) {
    if (!out) return StatusInvalidArgument;
    *out = "Brenmoor CPU Compute Engine";
    return StatusOk;
}

SVarnelStatus CTestCpuNode::GetNodeInfo(SComputeNodeInfo* out) {
    memset(out, 0, sizeof *out);
    return StatusOk;
}

SVarnelStatus CTestCpuNode::GetId(IVarnelGuid* out) {
    out->CopyFrom(CpuComputeNodeId);
    return StatusOk;
}

SVarnelStatus CTestCpuNode::GetCapacity(u64* out) {
    *out = 1;
    return 1;
}

SVarnelStatus CTestCpuNode::SetNeuronRange(const SNodeRange* range) {
    // Start sizes the work queue from this range, so it has to be set before.
    firstNeuron = u32(range->firstNeuron);
    endNeuron = u32(range->endNeuron);
    return StatusOk;
}

SVarnelStatus CTestCpuNode::GetDeviceCount(u32* out) {
    *out = threadCount;
    return StatusOk;
}

SVarnelStatus CTestCpuNode::Start() {
    // Built in order of dependence: event, registry, then pool. The block gets raw pointers while
    // this node keeps ownership.
    poolEvent = std::make_unique<SWaitableEvent>();
    registry = std::make_unique<ThreadRegistry>(*poolEvent);
    block->cpuPoolEvent = poolEvent.get();
    block->threadRegistry = registry.get();
    // A range of 0 to 1000 gives 1000 work items; 0 selects fixed slices.
    pool = std::make_unique<CpuComputeThreadPool>(registry.get(), block, manager, this,
                                                  workQueue ? endNeuron - firstNeuron : 0);
    if (voltageOutput) pool->SetVoltageTextures(voltageOutput, endNeuron - firstNeuron, 1);
    pool->CreateThreads(CpuComputeThread::Factory(), threadCount);
    pool->StartAll();
    // Set only after the threads run; until then spike submissions answer StatusNotReady.
    started = true;
    return StatusOk;
}

SVarnelStatus CTestCpuNode::Pause() {
    if (pool) lastPauseHeld = pool->SuspendAll();
    return StatusOk;
}

SVarnelStatus CTestCpuNode::Resume() {
    if (pool) pool->ResumeAll();
    return StatusOk;
}

SVarnelStatus CTestCpuNode::Stop() {
    // The status is StatusOk even when threads outlast the timeout, so callers check
    // threadsNotStopped. The pool itself stays until destruction.
    if (pool) threadsNotStopped = pool->StopAll(stopTimeoutMs);
    return StatusOk;
}

SVarnelStatus CTestCpuNode::GetNeuronRange(SNodeRange* out, u64 size) {
    // Checked before writing, so a buffer too small is left untouched.
    if (size < kNodeRangeSize) return StatusBadSize;
    out->firstNeuron = firstNeuron;
    out->endNeuron = endNeuron;
    return StatusOk;
}

SVarnelStatus CTestCpuNode::SubmitNeuronSpikes(const SSpikeList* list) {
    if (!started) return StatusNotReady;
    if (pool) pool->SubmitNeuronSpikes(list->indices, list->count);
    return StatusOk;
}

SVarnelStatus CTestCpuNode::SubmitRetinaSpikes(const SSpikeList* list) {
    if (!started) return StatusNotReady;
    if (pool) pool->SubmitRetinaSpikes(list->indices, list->count);
    return StatusOk;
}

SVarnelStatus CTestCpuNode::GetPartitions(u32* count, SNodePartition* out) {
    *count = 1;
    // A null out asks for the count alone. The entry holds a length, not an end: 100 to 300 gives
    // 200.
    if (out) {
        out->firstNeuron = firstNeuron;
        out->neuronCount = endNeuron - firstNeuron;
    }
    return 1;
}

SVarnelStatus CTestCpuNode::SelectNeuron(u32 neuron) {
    selected = i32(neuron);
    return StatusOk;
}

SVarnelStatus CTestCpuNode::GetVoltageBuffer(void** out) {
    *out = nullptr;
    return StatusOk;
}
