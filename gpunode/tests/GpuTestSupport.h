#pragma once
// What the GPU node's tests drive it with: a small network in the engine's own records (its
// headers, not the node's view of them), a described network that the record filler lays out,
// with the description the simulation hands a node; small doubles of the compute manager (with a
// real barrier) and of the simulation, and emulated device lists.
#include "gpunode/HostRuntime.h"
#include "gpunode/KilnworksNode.h"

#include "NetworkDescription.h"
#include "neuronData.h"
#include "testsupport/compute/DescribedRecords.h"

#include "varnel/ThreadBarrier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// ---- Devices -------------------------------------------------------------------------------

/// For a death test: an exit handler that ends the process with status 3, so that a fatal end that
/// runs the exit handlers (while the node's workers or the render thread still run) fails the
/// test's check of the status.
inline int RefuseExitHandlers() {
    std::atexit([] { std::_Exit(3); });
    return 0;
}

inline SDeviceProperties FakeDevice(const char* name, u32 multiProcessors, u32 major = 7, u32 minor = 5) {
    SDeviceProperties p{};
    snprintf(p.name, sizeof p.name, "%s", name);
    p.major = major;
    p.minor = minor;
    p.multiProcessorCount = multiProcessors;
    p.clockRateKHz = 1500000;
    p.memoryClockRateKHz = 7000000;
    p.memoryBusWidth = 256;
    p.totalMemory = 8ull << 30;
    return p;
}

inline std::vector<SDeviceProperties> FakeDevices(u32 count) {
    std::vector<SDeviceProperties> list;
    for (u32 i = 0; i < count; ++i) list.push_back(FakeDevice(("Emulated device " + std::to_string(i)).c_str(), 40));
    return list;
}

// ---- The network ---------------------------------------------------------------------------

/// A neuron type of the test network.
struct STestType {
    u8 category = 16;        ///< cortical pyramidal
    u8 model = 0;            ///< Izhikevich form
    f32 soma[12] = {-60, -40, 35, 100, 0.03f, -2, -50, 100, 0.7f, 0, 0, 0};
    f32 dendrite[12] = {-60, -40, 35, 100, 0.03f, -2, -50, 100, 0.7f, 0, 0, 0};
    f32 thetaMinus = -55.0f, thetaPlus = -45.0f;
    f32 invTMinus = 0.1f, invTPlus = 0.25f, invThetaMinusSq = 1.0f / 2025.0f;
    f32 traceTau = 20.0f;    ///< the plasticity trace decays as e^(-j / traceTau)
};

/// One synapse of the test network.
struct STestSynapse {
    u32 source;          ///< presynaptic neuron, or retina cell when external
    bool external;
    bool excitatory;
    u8 type;             ///< synapse type
    f32 weight;
    f32 x, u;            ///< short-term plasticity state
    u16 delay;
};

class CGpuTestNetwork {
public:
    CGpuTestNetwork() : data(std::make_unique<SNodeSimulationData>()) {
        memset(data.get(), 0, sizeof(SNodeSimulationData));
    }
    ~CGpuTestNetwork() {
        if (block) DestroyMemoryManager(block->memoryManager);
    }
    CGpuTestNetwork(const CGpuTestNetwork&) = delete;
    CGpuTestNetwork& operator=(const CGpuTestNetwork&) = delete;

    u8 AddType(const STestType& t) {
        types.push_back(t);
        return u8(types.size() - 1);
    }
    /// The plasticity of synapses from type `pre` onto type `post`.
    void SetPair(u8 pre, u8 post, f32 wMin, f32 wMax, f32 depression, f32 potentiation, bool enabled) {
        SNodeSynapseParams& p = data->synapseParams[pre][post];
        p.weightMin = wMin;
        p.weightMax = wMax;
        p.stdpAMinusFac = depression;
        p.stdpAPlusFac = potentiation;
        p.enableStdp = enabled ? 1 : 0;
    }
    u8 AddSynapseType(f32 U, f32 F, f32 D, f32 fast, f32 slow) {
        synapseTypes.push_back(SNodeSynapseType{U, F, D, fast, slow});
        return u8(synapseTypes.size() - 1);
    }
    /// A neuron of `compartments` compartments in a chain (each the parent of the next).
    u32 AddNeuron(u8 type, u32 compartments, f32 v = -65.0f, f32 u = 0.0f) {
        SNeuron n;
        n.type = type;
        n.compartments.resize(compartments);
        for (u32 k = 0; k < compartments; ++k) {
            n.compartments[k].v = v - 0.5f * f32(k);
            n.compartments[k].u = u;
        }
        n.synapses.resize(compartments);
        neurons.push_back(std::move(n));
        return u32(neurons.size() - 1);
    }
    void Connect(u32 from, u32 to, u8 compartment, bool excitatory, u8 type, f32 weight, u16 delay, f32 x = 1.0f,
                 f32 u = 0.0f) {
        neurons[to].synapses[compartment].push_back(STestSynapse{from, false, excitatory, type, weight, x, u, delay});
    }
    void ConnectRetina(u32 cell, u32 to, u8 compartment, u8 type, f32 weight, u16 delay) {
        neurons[to].synapses[compartment].push_back(STestSynapse{cell, true, true, type, weight, 1.0f, 0.0f, delay});
        retinaCells = std::max(retinaCells, cell + 1);
    }

    /// Lays out the records over `nodes` NUMA nodes (neurons split in halves), each with its own
    /// neuron and synapse pool, and fills the description. The synapses and terminals are a
    /// described network (NetworkDescription.h) that the record filler lays out in a block of
    /// the records (testsupport/compute/DescribedRecords.h), as the engine's own would hold them:
    /// each compartment's synapses, the excitatory ones first, each kind in the order connected,
    /// in its node's pool, and each source's terminals in the order of the synapses they reach.
    /// The node reads the pools through copies whose element is `synapseElementSize` bytes.
    void Finalize(u32 nodes = 1, u64 synapseElementSize = 16) {
        const u32 count = u32(neurons.size());
        nodeCount = nodes;
        records.assign(count, SNeuronRecord{});
        memset(records.data(), 0, records.size() * sizeof(SNeuronRecord));
        block = std::make_unique<SSimulationBlock>();
        memset(block.get(), 0, sizeof(SSimulationBlock));
        block->NumNeurons = count;
        block->nodeCount = nodes;
        block->singleNeuronPool = records.data();
        for (u32 k = 0; k < nodes; ++k) {
            nodeFirst[k] = count * k / nodes;
            nodeEnd[k] = count * (k + 1) / nodes;
            block->nodeRanges[k] = SNeuronIndexRange{nodeFirst[k], nodeEnd[k]};
            block->nodeNeuronPools[k] = records.data() + nodeFirst[k];
        }
        block->memoryManager = CreateMemoryManager(&block->claimedMemory, nodes);

        SNetworkDescription described;
        for (u32 t = 0; t < types.size(); ++t) {
            // Every type excitatory: each synapse's place is given.
            described.types.push_back(InlineCellType("type " + std::to_string(t), types[t].category, true));
            described.types.back().model = types[t].model;
        }
        for (u32 i = 0; i < count; ++i) {
            SNeuron& n = neurons[i];
            SNeuronRecord& r = records[i];
            r.compartments = n.compartments.data();
            r.compartmentCount = u8(n.compartments.size());
            r.Gup = 0.6f;
            r.Gdn = 0.3f;
            if (i && neurons[i - 1].type == n.type && neurons[i - 1].compartments.size() == n.compartments.size())
                ++described.populations.back().count;
            else
                described.populations.push_back({described.types[n.type].name, 1, u8(n.compartments.size())});
            for (u32 c = 0; c < n.compartments.size(); ++c) {
                SCompartment& comp = n.compartments[c];
                const f32 u = comp.u;
                StartDescribedCompartment(comp, c, u32(n.compartments.size()), LayerSlotIII, comp.v);
                comp.u = u;
                // Listed excitatory first, so that each source's terminals follow its synapses.
                auto& list = n.synapses[c];
                std::stable_sort(list.begin(), list.end(),
                                 [](const STestSynapse& a, const STestSynapse& b) { return a.excitatory > b.excitatory; });
                for (const STestSynapse& s : list) {
                    SDescribedSynapse listed{i, u8(c),
                                             MakeSynapseSource(s.source, s.external ? SourceExternalExcitatory : SourceNetworkNeuron),
                                             s.weight, s.delay, !s.excitatory, s.type};
                    listed.releaseX = s.x;
                    listed.releaseU = s.u;
                    described.synapses.push_back(listed);
                }
            }
        }
        std::string error;
        if (!FillDescribedRecords(block.get(), described, &filled, &error)) {
            fprintf(stderr, "GPU test network: %s\n", error.c_str());
            abort();
        }

        poolBytes.assign(nodes, {});
        for (u32 k = 0; k < nodes; ++k) {
            const u64 used = block->memoryManager->nodes[k].synapsesUsed;
            poolBytes[k].assign((used + 1) * synapseElementSize, 0);
            for (u64 j = 0; j < used; ++j)
                memcpy(poolBytes[k].data() + j * synapseElementSize, SynapseFromIndex(block.get(), u8(k), j), sizeof(SSynapse));
        }

        SNodeSimulationData& d = *data;
        d.neuronCount = count;
        d.nodeCount = u8(nodes);
        u32 used = 0;
        // The filler's ring holds the longest delay; the node's at least two slots, at most 256.
        const u16 longest = u16(std::max(block->delayRingLength, u16(2)) - 1);
        for (u32 k = 0; k < nodes; ++k) {
            d.neuronPoolBase[k] = records.data() + nodeFirst[k];
            d.synapsePoolBase[k] = poolBytes[k].data();
            d.nodeRanges[k] = nodes < 2 ? SNodeNeuronRange{0, 0} : SNodeNeuronRange{nodeFirst[k], nodeEnd[k]};
            d.nodeSynapseOffsets[k] = used;
            used += u32(block->memoryManager->nodes[k].synapsesUsed);
        }
        d.synapseElementSize = synapseElementSize;
        d.delayRingLength = u16(std::min<u32>(longest, 255) + 1);
        d.neuronTypeCount = u8(types.size());
        for (u32 t = 0; t < types.size(); ++t) {
            const STestType& tt = types[t];
            d.typeCategory[t] = tt.category;
            d.typeBase[t] = u8(t);
            d.baseCategory[t] = tt.category;
            d.typeModel[t] = tt.model;
            memcpy(d.typeModelParams[t], tt.soma, sizeof tt.soma);
            memcpy(d.typeModelParams[t] + 12, tt.dendrite, sizeof tt.dendrite);
            d.stdpParams[t] = SNodeStdpParams{tt.traceTau, tt.thetaMinus, tt.thetaPlus, tt.invTMinus, tt.invTPlus, tt.invThetaMinusSq};
            for (u32 j = 0; j < 256; ++j) d.xDecayTable[t][j] = std::exp(-f32(j) / tt.traceTau);
        }
        d.synapseTypeCount = u8(synapseTypes.size());
        for (u32 s = 0; s < synapseTypes.size(); ++s) d.synapseTypes[s] = synapseTypes[s];
        d.externalSources = block->externalSourceCount ? block->externalSources : nullptr;
        d.externalSourceCount = block->externalSourceCount;
        d.forcedDeviceId = -1;
        eegValues.assign(64, 0.0f);
        d.eegValues = eegValues.data();
    }

    u32 NodeOf(u32 neuron) const {
        for (u32 k = 0; k < nodeCount; ++k)
            if (neuron >= nodeFirst[k] && neuron < nodeEnd[k]) return k;
        return 0;
    }
    SCompartment& Compartment(u32 neuron, u32 k) { return neurons[neuron].compartments[k]; }
    /// The weight of synapse j of a compartment (its place after the excitatory-first sort).
    f32 Weight(u32 neuron, u32 k, u32 j) {
        const SCompartment& c = Compartment(neuron, k);
        const bool ex = j < c.excitatorySynapseCount;
        const u32 element = ex ? j : j - c.excitatorySynapseCount;
        const SSynapseStorageLayout l = SynapseStorageLayout(c.synapseCount, c.excitatorySynapseCount);
        return static_cast<SSynapseStateGroup*>(c.synapseState)[(ex ? 0 : l.inhibitoryState) + element / 4].weight[element % 4];
    }
    /// The EEG electrodes' neuron list.
    void SetEegNeurons(std::vector<u32> list) {
        eegNeurons = std::move(list);
        data->eegNeurons = eegNeurons.data();
        data->eegNeuronCount = u32(eegNeurons.size());
    }

    struct SNeuron {
        u8 type = 0;
        std::vector<SCompartment> compartments;
        std::vector<std::vector<STestSynapse>> synapses;
    };

    std::unique_ptr<SNodeSimulationData> data;
    std::vector<STestType> types;
    std::vector<SNodeSynapseType> synapseTypes;
    std::vector<SNeuron> neurons;
    std::vector<SNeuronRecord> records;
    /// The records' block: its memory manager holds the synapse pools, the synapse storage and
    /// the terminals; `filled` the external sources.
    std::unique_ptr<SSimulationBlock> block;
    SDescribedRecords filled;
    std::vector<std::vector<u8>> poolBytes;
    std::vector<u32> eegNeurons;
    std::vector<f32> eegValues;
    u32 retinaCells = 0;
    u32 nodeCount = 1;
    u32 nodeFirst[2] = {}, nodeEnd[2] = {};
};

// ---- The simulation and the compute manager ------------------------------------------------

class CSimulationDouble final : public VarnelImpl<ISimulation> {
public:
    void Reserved3() override {}
    SVarnelStatus Reserved4() override { return StatusNotImplemented; }
    SVarnelStatus Reserved5() override { return StatusNotImplemented; }
    void Reserved6() override {}
    SVarnelStatus GetStep(u64* out) override { return *out = step.load(), StatusOk; }
    SVarnelStatus GetStepUnchecked(u64* out) override { return *out = step.load(), StatusOk; }
    SVarnelStatus GetStepsPerSecond(u16* out) override { return *out = u16(1000.0f / stepLength), StatusOk; }
    SVarnelStatus GetStepLength(f32* out) override { return *out = stepLength, StatusOk; }
    SVarnelStatus GetReceptorTimeConstants(SReceptorTimeConstants* out) override { return *out = taus, StatusOk; }
    SVarnelStatus FillRegionStatistics(SNodeSimulationData* out) override {
        if (network) memcpy(out, network, sizeof *out);
        return StatusOk;
    }
    SVarnelStatus GetStatus(SSimulationStatus* out) override {
        std::lock_guard<std::mutex> guard(lock);
        *out = status;
        out->stepCounter = step.load();
        return StatusOk;
    }
    bool IsNeuronExperimentEnabled(u32) override { return true; }
    void Log(u8 level, u32, const char* format, ...) override {
        char text[2048];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::lock_guard<std::mutex> guard(lock);
        logs.push_back(std::to_string(level) + ": " + text);
    }
    SVarnelStatus SetWeightHistogram(const u32 bins[10]) override {
        std::lock_guard<std::mutex> guard(lock);
        memcpy(histogram, bins, sizeof histogram);
        ++histogramCalls;
        return StatusOk;
    }

    bool Logged(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& l : logs)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    void SetStatus(const SSimulationStatus& s) {
        std::lock_guard<std::mutex> guard(lock);
        status = s;
    }

    const SNodeSimulationData* network = nullptr;
    std::atomic<u64> step{0};
    f32 stepLength = 1.0f;
    SReceptorTimeConstants taus{5.0f, 150.0f, 6.0f, 150.0f};
    std::mutex lock;
    SSimulationStatus status{};
    std::vector<std::string> logs;
    u32 histogram[10] = {};
    u32 histogramCalls = 0;
};

class CManagerDouble final : public VarnelImpl<IComputeMgr> {
public:
    /// A manager whose barrier expects `announced` participants.
    CManagerDouble(CSimulationDouble* sim, u32 announced) : simulation(sim), announcedThreads(announced) {
        barrier = new CThreadBarrier(1);
        barrier->callback = &CManagerDouble::SerialEnd;
        barrier->userData = this;
        barrier->SetParticipantCount(announced);
        barrier->Arm();
    }
    ~CManagerDouble() override {
        Release(0);
        delete barrier;
    }

    u32 GetMaxComputeThreads() override { return kMaxComputeThreads; }
    SVarnelStatus RegisterComputeThread(IComputeNode*, IThreadBarrier** out, u32* index, SBarrierToken* token, u32) override {
        if (!out) return StatusInvalidArgument;
        std::lock_guard<std::mutex> guard(lock);
        *out = barrier;
        u32 i = 0;
        const SVarnelStatus s = barrier->Register(&i, token);
        if (index) *index = i;
        return s == StatusOk ? StatusOk : StatusOutOfMemory;
    }
    SVarnelStatus RegisterNodeCallback(IComputeNode*, ComputeNodeCallback cb, void* context) override {
        callback = cb;
        callbackContext = context;
        return StatusOk;
    }
    void Reserved6() override {}
    SVarnelStatus GetAnnouncedThreadCount(u32* out) override { return *out = announcedThreads, StatusOk; }
    SVarnelStatus GetNodeCount(u32* out) override { return *out = 1, StatusOk; }
    SVarnelStatus QueryNode(void**, u32) override { return StatusNotReady; }
    SVarnelStatus QuerySimulation(void** out) override {
        if (!out) return StatusInvalidArgument;
        if (!simulation) return StatusNotReady;
        return VarnelObject::GetInterface(out, static_cast<ISimulation*>(simulation));
    }
    SVarnelStatus GetMaxNodes(u32* out) override { return *out = 64, StatusOk; }
    SVarnelStatus SubmitNeuronSpikes(u32, u32, const u32*) override { return StatusOk; }
    SVarnelStatus SubmitRetinaSpikes(u32, u32, const u32*) override { return StatusOk; }
    SVarnelStatus Reserved14() override { return StatusOk; }
    void Reserved15() override {}
    SVarnelStatus CreateNeuronDataMap(u32, const u32*, INeuronDataMap**) override { return StatusInvalidArgument; }
    SVarnelStatus QueueWorkItem(INeuronDataMap*, void*) override { return StatusInvalidArgument; }
    SVarnelStatus FindNeuronDataMap(u64, INeuronDataMap**) override { return StatusNotFound; }
    SVarnelStatus GetComputeManager(void** out) override { return VarnelObject::GetInterface(out, static_cast<IComputeMgr*>(this)); }
    u64 AddEventCount(u64 n) override { return events.fetch_add(n); }
    SVarnelStatus RecordSpikes(u64 count, const u32* indices) override {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<u32>& list = spikes[simulation->step.load()];
        list.insert(list.end(), indices, indices + count);
        return StatusOk;
    }
    bool IsVisualizationEnabled() override { return true; }
    SVarnelStatus SelectNeuron(u32) override { return StatusOk; }
    SVarnelStatus SetVoltageTextures(const SVoltageTextureDesc*, u32) override { return StatusOk; }
    SVarnelStatus ResetVisualization() override { return StatusOk; }
    void Reserved26() override {}
    SVarnelStatus NormalizeV1Inputs() override {
        ++normalisations;
        if (onNormalize) onNormalize();
        return StatusOk;
    }
    SVarnelStatus SetVolumeTexture(u32, u32, u32, u32) override { return StatusOk; }
    void Reserved29() override {}
    SVarnelStatus UpdateVolumeTexture(u32) override { return StatusOk; }
    SVarnelStatus LockGpuTransfer() override { return StatusOk; }
    SVarnelStatus UnlockGpuTransfer() override { return StatusOk; }
    SVarnelStatus ReleaseNeuronDataMap(u64) override { return StatusNotFound; }

    /// The serial end: the node's part, then the next step; held at step `holdAt` until released.
    static void SerialEnd(u32 phase, u32 index, void* self, u64) {
        auto* m = static_cast<CManagerDouble*>(self);
        if (m->callback) m->callback(phase, index, m->callbackContext);
        if (phase != 1) return;
        const u64 next = m->simulation->step.load() + 1;
        m->simulation->step.store(next);
        std::unique_lock<std::mutex> lk(m->holdLock);
        if (next == m->holdAt) {
            m->heldStep = next;
            m->holdChanged.notify_all();
            m->holdChanged.wait(lk, [m, next] { return m->holdAt != next; });
        }
    }
    /// Holds the simulation when `step` begins (0: never).
    void HoldAt(u64 step) {
        std::lock_guard<std::mutex> lk(holdLock);
        holdAt = step;
        holdChanged.notify_all();
    }
    /// Waits until the simulation is held at the step it is to be held at; false after `seconds`.
    bool WaitHeld(double seconds = 30.0) {
        std::unique_lock<std::mutex> lk(holdLock);
        return holdChanged.wait_for(lk, std::chrono::duration<double>(seconds),
                                    [this] { return holdAt != 0 && heldStep == holdAt; });
    }
    /// Lets a held simulation go on.
    void Release(u64 nextHold) { HoldAt(nextHold); }

    std::vector<u32> SpikesAt(u64 step) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = spikes.find(step);
        std::vector<u32> list = it == spikes.end() ? std::vector<u32>() : it->second;
        std::sort(list.begin(), list.end());
        return list;
    }

    CSimulationDouble* simulation;
    u32 announcedThreads;
    CThreadBarrier* barrier;
    ComputeNodeCallback callback = nullptr;
    void* callbackContext = nullptr;
    std::mutex lock;
    std::map<u64, std::vector<u32>> spikes;
    std::atomic<u64> events{0};
    std::atomic<u32> normalisations{0};
    std::function<void()> onNormalize;
    std::mutex holdLock;
    std::condition_variable holdChanged;
    u64 holdAt = 0;
    u64 heldStep = 0;
};

/// A node on emulated devices over a test network, with its manager and simulation doubles.
struct SGpuRig {
    SGpuRig(CGpuTestNetwork& net, u32 devices, u8 multiDevice = 1) {
        net.data->multiDevice = multiDevice;
        simulation.network = net.data.get();
        simulation.status.injectCurrent = 0.0f;
        simulation.status.injectCurrentThalamus = 0.0f;
        auto rt = std::make_unique<CHostRuntime>(FakeDevices(devices), "no emulated device");
        runtime = rt.get();
        node = std::make_unique<KilnworksNode>(std::move(rt));
        manager = std::make_unique<CManagerDouble>(&simulation, devicesUsed());
    }
    /// The same on the first device of `deviceRuntime` (the CUDA back end's, where there is
    /// one); `runtime` is then null.
    SGpuRig(CGpuTestNetwork& net, std::unique_ptr<IDeviceRuntime> deviceRuntime) {
        net.data->multiDevice = 0;
        simulation.network = net.data.get();
        simulation.status.injectCurrent = 0.0f;
        simulation.status.injectCurrentThalamus = 0.0f;
        node = std::make_unique<KilnworksNode>(std::move(deviceRuntime));
        manager = std::make_unique<CManagerDouble>(&simulation, devicesUsed());
    }
    ~SGpuRig() {
        Finish();
        manager.reset();
    }
    /// Stops the node: its workers leave after the step that the released simulation makes next.
    void Finish() {
        if (!manager || finished) return;
        finished = true;
        std::thread stopper([this] { node->Stop(); });
        manager->Release(0);
        stopper.join();
    }
    /// Initialises the node with a manager for its devices, gives it the whole network and starts
    /// it, held when step `holdAt` begins.
    bool Start(u64 holdAt) {
        if (!Prepare()) return false;
        manager->HoldAt(holdAt);
        node->Start();
        return manager->WaitHeld();
    }
    /// Initialises the node and gives it the whole network, without starting it.
    bool Prepare() {
        if ((node->Initialize(manager.get(), 0, nullptr) & 0xFF) == 0) return false;
        SNodeRange range{};
        range.firstNeuron = 0;
        range.endNeuron = simulation.network->neuronCount;
        node->SetNeuronRange(&range);
        return true;
    }
    u32 devicesUsed() {
        u32 n = 0;
        node->Runtime().GetDeviceCount(&n, nullptr);
        return simulation.network->multiDevice ? n : (n ? 1 : 0);
    }
    /// Lets the simulation run on to step `next` and waits for it there.
    bool RunTo(u64 next) {
        manager->Release(next);
        return manager->WaitHeld();
    }

    // The node outlives the manager: its workers' barrier tokens must outlive the barrier.
    CSimulationDouble simulation;
    std::unique_ptr<KilnworksNode> node;
    std::unique_ptr<CManagerDouble> manager;
    bool finished = false;
    CHostRuntime* runtime = nullptr;
};
