#include "gpunode/KilnworksNode.h"

#include "gpunode/EngineRecords.h"
#include "runtime/RandomStreams.h"

#include "varnel/VarnelLog.h"

#include "platform/Random.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>


// ---- VectorMwcRandom -------------------------------------------------------------------------

void VectorMwcRandom::Start(const u32 values[8]) {
    for (u32 k = 0; k < 4; ++k) {
        z[k] = values[2 * k] ? values[2 * k] : 362436069u + k;
        w[k] = values[2 * k + 1] ? values[2 * k + 1] : 521288629u + k;
    }
    counter = 0;
}

u32 VectorMwcRandom::Draw() {
    if ((counter & 3) == 0) {
        for (u32 k = 0; k < 4; ++k) {
            z[k] = 18000u * (z[k] & 0xffff) + (z[k] >> 16);
            w[k] = 30903u * (w[k] & 0xffff) + (w[k] >> 16);
            out[k] = (z[k] << 16) + (w[k] & 0xffff);
        }
    }
    return out[counter++ & 3];
}

// ---- Construction --------------------------------------------------------------------------

KilnworksNode::KilnworksNode(std::unique_ptr<IDeviceRuntime> rt) : blobs(rt.get()), runtime(std::move(rt)) {
    id.Parse(kGpuComputeNodeIdText, u32(strlen(kGpuComputeNodeIdText)));
    u32 values[8];
    for (u32& v : values)
        if (platform::CryptoRandom32(&v) != 0) v = 0;
    nodeRandom.Start(values);
}

KilnworksNode::~KilnworksNode() {
    {
        std::lock_guard<std::mutex> lk(gateLock);
        stopFlag.store(1);
        leave.store(1);
        pauseRequested = false;
    }
    gateChanged.notify_all();
    StopThreads();
    for (u32 d = 0; d < kMaxDevices; ++d) {
        DeviceContext& ctx = devices[d];
        if (d < deviceCount) runtime->SetDevice(deviceIds[d]);
        if (ctx.resource) runtime->UnregisterGLTexture(ctx.resource);
        for (DeviceTexture t : ctx.textures)
            if (t) runtime->DestroyTexture(t);
        for (SpikeUploadQueue::SBuffer& b : ctx.upload.buffers)
            if (b.event) runtime->DestroyEvent(b.event);
        if (ctx.upload.stream) runtime->DestroyStream(ctx.upload.stream);
        delete ctx.spiked;
        for (SpikedNeuronBuffer* e : ctx.exchange) delete e;
    }
    if (volumeResource) runtime->UnregisterGLTexture(volumeResource);
    blobs.ReleaseAll();
}

bool KilnworksNode::WorkersRunning() const {
    for (u32 d = 0; d < deviceCount; ++d)
        if (devices[d].prepared.load() && !devices[d].finished.load()) return true;
    return false;
}

void KilnworksNode::StopThreads() {
    std::lock_guard<std::mutex> guard(threadLock);
    for (std::thread& t : workers)
        if (t.joinable()) t.join();
}

// ---- Identity ------------------------------------------------------------------------------

SVarnelStatus KilnworksNode::QueryInterface(void** out, const IVarnelGuid& iid) {
    if (iid.Equals(id)) return VarnelObject::GetInterface(out, static_cast<IComputeNode*>(this));
    return VarnelObject::QueryInterface(out, iid);
}

SVarnelStatus KilnworksNode::GetName(const char** out) {
    if (!out) return StatusInvalidArgument;
    *out = kGpuComputeNodeName;
    return StatusOk;
}

SVarnelStatus KilnworksNode::GetNodeInfo(SComputeNodeInfo* out) {
    if (!out) return StatusInvalidArgument;
    memcpy(out, &info, sizeof info);
    return StatusOk;
}

SVarnelStatus KilnworksNode::GetId(IVarnelGuid* out) {
    if (!out) return StatusInvalidArgument;
    out->CopyFrom(id);
    return StatusOk;
}

bool KilnworksNode::Log(u8 level, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (simulation) simulation->Log(level, 0, "%s", text);
    return false;
}

// ---- Initialisation and range --------------------------------------------------------------

SVarnelStatus KilnworksNode::Initialize(IComputeMgr* mgr, u32, SComputeNodeEntry*) {
    manager = mgr;
    if (!manager) return 0;
    void* s = nullptr;
    if (manager->QuerySimulation(&s) != StatusOk || !s) return 0;
    simulation = static_cast<ISimulation*>(s);
    simulation->GetStatus(&status);
    network = std::make_unique<SNodeSimulationData>();
    memset(network.get(), 0, sizeof(SNodeSimulationData));
    simulation->FillRegionStatistics(network.get());
    simulation->GetStepLength(&stepLength);
    const u32 types = network->neuronTypeCount;
    if (types > ExtendedMorphologyLimit) {
        char text[160];
        snprintf(text, sizeof text,
                 "Number of extended neuron morphologies %u is higher than the CUDA compute node limit of %u. Simulation "
                 "cannot continue",
                 types, ExtendedMorphologyLimit);
        printf("%s\n", text);
        fflush(stdout);
        EndProcessAtOnceAfterLine(text, -1);
    }
    // The device kernels step the models of NeuronModels.h: a network with a model code beyond
    // them would be integrated with the wrong equation.
    for (u32 t = 0; t < types; ++t) {
        if (network->typeModel[t] > kModelCodeQuartic) {
            Log(LogError,
                "Kilnworks: neuron type %u uses a membrane model the CUDA compute engine does not simulate. The CUDA "
                "compute engine will not be used.",
                t);
            return 0;
        }
    }
    multiDevice = network->multiDevice;
    SDeviceSettings settings;
    settings.multiDevice = network->multiDevice;
    settings.forced = network->forceDevice;
    settings.forcedId = u32(network->forcedDeviceId);
    settings.retina = status.visualPathway;
    const SDeviceChoice choice =
        SelectDevices(*runtime, settings, [this](u8 level, const char* text) { Log(level, "%s", text); }, &info);
    deviceCount = choice.count;
    for (u32 d = 0; d < deviceCount; ++d) {
        deviceIds[d] = choice.ids[d];
        devices[d].index = d;
        devices[d].runtimeId = choice.ids[d];
    }
    return deviceCount != 0 ? 1 : 0;
}

SVarnelStatus KilnworksNode::SetNeuronRange(const SNodeRange* range) {
    if (!range) return StatusInvalidArgument;
    if (manager) manager->RegisterNodeCallback(this, &KilnworksNode::OnStepDone, this);
    firstNeuron = u32(range->firstNeuron);
    endNeuron = u32(range->endNeuron);
    neuronCount = endNeuron > firstNeuron ? endNeuron - firstNeuron : 0;
    networkNeurons = network ? network->neuronCount : neuronCount;
    stopFlag.store(0);
    u32 first[kMaxDevices], counts[kMaxDevices];
    PartitionRange(neuronCount, deviceCount, first, counts);
    for (u32 d = 0; d < deviceCount; ++d) {
        devices[d].firstNeuron = first[d];
        devices[d].neuronCount = counts[d];
    }
    return StatusOk;
}

SVarnelStatus KilnworksNode::GetDeviceCount(u32* out) {
    if (!out) return StatusInvalidArgument;
    *out = deviceCount;
    return StatusOk;
}

SVarnelStatus KilnworksNode::GetPartitions(u32* count, SNodePartition* out) {
    if (!count) return StatusInvalidArgument;
    *count = deviceCount;
    if (out) {
        for (u32 d = 0; d < deviceCount; ++d) {
            out[d].firstNeuron = devices[d].firstNeuron;
            out[d].neuronCount = devices[d].neuronCount;
        }
    }
    return 1;
}

SEngineNeuron* KilnworksNode::NeuronRecord(u32 index) const {
    if (!network || index >= network->neuronCount) return nullptr;
    const SNodeSimulationData& n = *network;
    if (n.nodeCount < 2) return n.neuronPoolBase[0] ? static_cast<SEngineNeuron*>(n.neuronPoolBase[0]) + index : nullptr;
    for (u32 k = 0; k < n.nodeCount; ++k) {
        const SNodeNeuronRange& r = n.nodeRanges[k];
        if (index >= r.firstNeuron && index < r.endNeuron && n.neuronPoolBase[k])
            return static_cast<SEngineNeuron*>(n.neuronPoolBase[k]) + (index - r.firstNeuron);
    }
    return nullptr;
}

// ---- Life cycle ----------------------------------------------------------------------------

SVarnelStatus KilnworksNode::Start() {
    std::lock_guard<std::mutex> guard(threadLock);
    if (started.load() || deviceCount == 0 || !network || !simulation) return StatusOk;
    // The map first: the load counts terminals by the device of their target.
    BuildCellIndexMap();
    CountDeviceLoad();
    SReceptorTimeConstants taus{5.0f, 150.0f, 6.0f, 150.0f};
    simulation->GetReceptorTimeConstants(&taus);
    const f32 tau[4] = {taus.ampa, taus.nmda, taus.gabaA, taus.gabaB};
    for (u32 r = 0; r < 4; ++r) receptorRatio[r] = tau[r] > 0.0f ? stepLength / tau[r] : 0.0f;
    CollectThalamicCandidates();
    if (manager) manager->GetAnnouncedThreadCount(&announcedThreads);
    for (u32 d = 0; d < deviceCount; ++d) {
        u32 values[8];
        for (u32& v : values) v = nodeRandom.Draw();
        devices[d].random.Start(values);
    }
    // One start for every device: a neuron's noise does not depend on which device steps it. The
    // run's key where the engine hands one (a -fixrand run repeats), else one of the node's own,
    // drawn either way, so that the node's later draws do not depend on the engine it runs in.
    const u64 high = nodeRandom.Draw();
    const u64 own = high << 32 | nodeRandom.Draw();
    const u32 key = network ? network->thalamicNoiseKey : 0;
    noiseStart = NoiseStartOf(key ? u64(key) : own);
    started.store(1);
    for (u32 d = 0; d < deviceCount; ++d) workers[d] = std::thread(&KilnworksNode::DeviceWorker, this, d);
    return StatusOk;
}

SVarnelStatus KilnworksNode::Pause() {
    {
        std::lock_guard<std::mutex> lk(gateLock);
        pauseRequested = true;
        if (held) return StatusOk;
    }
    // Returns once the workers are held at the end of a step (or have ended).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGpuNodeStopGraceMs);
    std::unique_lock<std::mutex> lk(gateLock);
    while (!held && std::chrono::steady_clock::now() < deadline) {
        if (!WorkersRunning()) break;
        gateChanged.wait_for(lk, std::chrono::milliseconds(10));
    }
    return StatusOk;
}

SVarnelStatus KilnworksNode::Resume() {
    {
        std::lock_guard<std::mutex> lk(gateLock);
        pauseRequested = false;
    }
    gateChanged.notify_all();
    return StatusOk;
}

SVarnelStatus KilnworksNode::Stop() {
    {
        // Under the gate's lock: a crossing held by a pause must not miss the stop.
        std::lock_guard<std::mutex> lk(gateLock);
        stopFlag.store(1);
    }
    gateChanged.notify_all();
    // The workers leave after the next crossing; one that does not within the grace time (its
    // barrier no longer crosses) is left to the destructor.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGpuNodeStopGraceMs);
    for (;;) {
        if (!WorkersRunning() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> guard(threadLock);
    for (u32 d = 0; d < deviceCount; ++d)
        if (devices[d].finished.load() && workers[d].joinable()) workers[d].join();
    return StatusOk;
}

void KilnworksNode::OnStepDone(u32 phase, u32, void* context) {
    auto* self = static_cast<KilnworksNode*>(context);
    if (phase == 0) {
        // Every device counted its own synapses: the engine is given their sum.
        bool any = false;
        u32 bins[10] = {};
        for (u32 d = 0; d < self->deviceCount; ++d) {
            DeviceContext& ctx = self->devices[d];
            if (ctx.step % 1000 != 0 || !ctx.prepared.load()) continue;
            any = true;
            for (u32 b = 0; b < 10; ++b) bins[b] += ctx.histogramBins[b];
        }
        if (any && self->simulation) self->simulation->SetWeightHistogram(bins);
        return;
    }
    {
        // The whole simulation is held here, between two steps, while every other participant
        // waits at the barrier.
        std::unique_lock<std::mutex> lk(self->gateLock);
        while (self->pauseRequested && !self->stopFlag.load()) {
            self->held = true;
            self->gateChanged.notify_all();
            self->gateChanged.wait(lk);
        }
        self->held = false;
    }
    // Decided here, once per step for every worker: a worker that tested the flag on its own could
    // leave while another went on to wait at the barrier for it.
    if (self->stopFlag.load()) self->leave.store(1);
}

// ---- Input ---------------------------------------------------------------------------------

SVarnelStatus KilnworksNode::SubmitNeuronSpikes(const SSpikeList* list) {
    if (!started.load()) return StatusNotReady;
    if (!list || !list->indices || !list->count) return StatusOk;
    TakeSpinWord(externalSpin);
    // Every device queues the listed neurons' terminals onto its own range; indices outside the
    // node are dropped and counted, and so is what does not fit before the next step takes the list.
    for (u32 d = 0; d < deviceCount; ++d) {
        DeviceContext& ctx = devices[d];
        if (!ctx.prepared.load(std::memory_order_acquire) || !ctx.externalInput) continue;
        u32* slots = ctx.externalInput->Data();
        for (u32 i = 0; i < list->count; ++i) {
            const u32 n = list->indices[i] - firstNeuron;
            if (list->indices[i] >= firstNeuron && n < neuronCount && ctx.externalPending < ctx.externalCapacity)
                slots[ctx.externalPending++] = n;
            else
                ++ctx.externalDropped;
        }
    }
    ReleaseSpinWord(externalSpin);
    return StatusOk;
}

SVarnelStatus KilnworksNode::SubmitRetinaSpikes(const SSpikeList* list) {
    if (!started.load()) return StatusNotReady;
    if (!list || !list->indices) return StatusOk;
    DeviceContext& ctx = devices[0];
    if (deviceCount == 0 || !ctx.prepared.load(std::memory_order_acquire) || !ctx.retinaInput) return StatusOk;
    const u32 cells = network ? network->externalSourceCount : 0;
    TakeSpinWord(retinaSpin);
    // The newest list replaces one not yet taken; cells outside the retina are dropped.
    u32 kept = 0;
    u32* slots = ctx.retinaInput->Data();
    for (u32 i = 0; i < list->count && kept < ctx.retinaCapacity; ++i)
        if (list->indices[i] < cells) slots[kept++] = list->indices[i];
    ctx.retinaPending = kept;
    ReleaseSpinWord(retinaSpin);
    return StatusOk;
}
