// A compute-node plug-in for the tests, built as a module of its own against the interface
// header only, the way a device plug-in is: it exports ComputeNodeFactory, implements every slot
// of IComputeNode (counting which slot each call reached, by the slot numbers of the interface
// contract written out here by hand), and calls back through IComputeMgr and ISimulation. Its
// compute threads take part in the manager's barrier like any node's.
#include "compute/ComputeInterfaces.h"

#include "varnel/VarnelExports.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// The node counts each call to a slot, then stores the arguments or returns fixed values that a
// test can recognise. Initialize has to come before Start, because it stores the manager through
// which the device threads register. Those threads then pass both barrier phases in each step.
// Stop merely raises a request, which the crossing callback turns into a common signal to leave,
// and then waits for the threads. The exported functions at the end create the node and give
// access to its counters from outside the module.
constexpr const char* kFakeNodeIdText = "6d3a1f20-8b4c-4e7d-9f12-3c5b7a9e0d41";
// Sets the reported device count and the number of threads. GetPartitions fills exactly two
// entries by hand, so it has to change along with this number.
constexpr u32 kFakeDevices = 2;

class CFakeNode final : public IComputeNode, public VarnelObject {
public:
    CFakeNode() {
        id.Parse(kFakeNodeIdText, u32(strlen(kFakeNodeIdText)));
        // Clears the whole record first, so fields not set below are 0 when GetNodeInfo copies it
        // out.
        memset(&info, 0, sizeof info);
        strcpy(info.deviceName, "Fake device");
        info.processingCores = 128;
        info.coreClockKHz = 1500000;
        info.memoryClockKHz = 2 * 3500000;
        info.memoryBusWidth = 256;
        // The bus width is turned into bytes before multiplying: 256 / 8 = 32, times 7000000 kHz
        // gives 224000000 kilobytes per second.
        info.memoryBandwidth = info.memoryBusWidth / 8 * info.memoryClockKHz;
    }
    // Destroying a std::thread that is still joinable ends the process, and the threads use this
    // object's members, so they are joined first.
    ~CFakeNode() override { Stop(); }

    // 0-2
    u32 AddRef() override { return Hit(0), VarnelObject::AddRef(); }
    u32 Release() override { return Hit(1), VarnelObject::Release(); }
    SVarnelStatus QueryInterface(void** out, const IVarnelGuid& iid) override {
        Hit(2);
        // The node answers to its own id with its interface pointer and leaves other ids to the
        // base class.
        if (iid.Equals(id)) return VarnelObject::GetInterface(out, static_cast<IComputeNode*>(this));
        return VarnelObject::QueryInterface(out, iid);
    }
    // 3-6
    SVarnelStatus GetName(const char** out) override {
        Hit(3);
        if (!out) return StatusInvalidArgument;
        *out = "Brenmoor Fake Compute Engine";
        return StatusOk;
    }
    SVarnelStatus GetNodeInfo(SComputeNodeInfo* out) override {
        Hit(4);
        memcpy(out, &info, sizeof info);
        return StatusOk;
    }
    SVarnelStatus Initialize(IComputeMgr* mgr, u32 firstNeuron, SComputeNodeEntry* entries) override {
        Hit(5);
        manager = mgr;
        initFirstNeuron = firstNeuron;
        void* s = nullptr;
        // The simulation is optional. Without it the pointer stays null, the step length and
        // neuron count stay 0, and the device threads skip reading the step.
        if (manager->QuerySimulation(&s) == StatusOk && s) {
            simulation = static_cast<ISimulation*>(s);
            f32 dt = 0;
            simulation->GetStepLength(&dt);
            stepLength = dt;
            auto data = std::make_unique<SNodeSimulationData>();
            // Filled with a pattern, so that a neuron count left unwritten would read as a strange
            // number and not as a plausible 0.
            memset(data.get(), 0xAB, sizeof(SNodeSimulationData));
            // The count is taken over only on success, so the pattern cannot leak into it after a
            // failed call.
            if (simulation->FillRegionStatistics(data.get()) == StatusOk) describedNeurons = data->neuronCount;
            simulation->Log(1, 0, "FakeNode: initialised, step %.2f ms, %u neurons", double(dt), describedNeurons);
        }
        // The callback is a static function, so the node passes itself as the context. Without
        // this registration no crossing would set the leave flag and the threads would not see a
        // stop request.
        manager->RegisterNodeCallback(this, &CFakeNode::Crossing, this);
        return 1;
    }
    SVarnelStatus GetId(IVarnelGuid* out) override {
        Hit(6);
        out->CopyFrom(id);
        return StatusOk;
    }
    // 7-14
    SVarnelStatus Reserved7() override { return Hit(7), StatusOk; }
    bool IsMultiDevice() override { return Hit(8), true; }
    SVarnelStatus GetCapacity(u64* out) override {
        Hit(9);
        *out = 123456789;
        return StatusOk;
    }
    SVarnelStatus Reserved10() override { return Hit(10), StatusOk; }
    SVarnelStatus Reserved11() override { return Hit(11), StatusOk; }
    SVarnelStatus Reserved12() override { return Hit(12), StatusOk; }
    SVarnelStatus Reserved13() override { return Hit(13), StatusOk; }
    SVarnelStatus Reserved14() override { return Hit(14), StatusOk; }
    // 15-20
    SVarnelStatus SetNeuronRange(const SNodeRange* range) override {
        Hit(15);
        // The range runs from firstNeuron up to but not including endNeuron, and both are cut to
        // 32 bits.
        firstNeuron = u32(range->firstNeuron);
        endNeuron = u32(range->endNeuron);
        return StatusOk;
    }
    SVarnelStatus GetDeviceCount(u32* out) override {
        Hit(16);
        *out = kFakeDevices;
        return StatusOk;
    }
    SVarnelStatus Start() override {
        Hit(17);
        std::lock_guard<std::mutex> guard(lock);
        // A repeated Start succeeds without adding threads. Stop leaves this flag set, so a node
        // runs its threads once in its lifetime.
        if (started) return StatusOk;
        started = true;
        for (u32 d = 0; d < kFakeDevices; ++d) workers.emplace_back(&CFakeNode::DeviceThread, this);
        return StatusOk;
    }
    SVarnelStatus Pause() override { return Hit(18), StatusNotImplemented; }
    SVarnelStatus Resume() override { return Hit(19), StatusNotImplemented; }
    SVarnelStatus Stop() override {
        Hit(20);
        // Raised before joining, since the threads leave only after a crossing has seen it. The
        // barrier therefore has to keep being crossed, or return an error, for the joins to
        // finish.
        stopRequested = 1;
        std::vector<std::thread> joining;
        {
            std::lock_guard<std::mutex> guard(lock);
            // The threads are moved out under the lock but joined without it, so counters can
            // still be read meanwhile. A second Stop, such as the destructor's, finds the list
            // empty and returns at once.
            joining.swap(workers);
        }
        for (std::thread& t : joining) t.join();
        return StatusOk;
    }
    // 21-28
    SVarnelStatus Reserved21() override { return Hit(21), StatusNotImplemented; }
    SVarnelStatus Reserved22() override { return Hit(22), StatusNotImplemented; }
    SVarnelStatus Reserved23() override { return Hit(23), StatusNotImplemented; }
    SVarnelStatus Reserved24() override { return Hit(24), StatusNotImplemented; }
    SVarnelStatus GetNeuronRange(SNodeRange* out, u64 size) override {
        Hit(25);
        // The caller states how large its record is, and nothing is written if that is too small.
        if (size < kNodeRangeSize) return StatusBadSize;
        out->firstNeuron = firstNeuron;
        out->endNeuron = endNeuron;
        return StatusOk;
    }
    SVarnelStatus Reserved26() override { return Hit(26), StatusNotImplemented; }
    SVarnelStatus Reserved27() override { return Hit(27), StatusNotImplemented; }
    SVarnelStatus Reserved28() override { return Hit(28), StatusNotImplemented; }
    // 29-32
    SVarnelStatus SubmitNeuronSpikes(const SSpikeList* list) override {
        Hit(29);
        // The flag is atomic and is checked before locking. The sums are plain integers and need
        // the lock.
        if (!started) return StatusNotReady;
        std::lock_guard<std::mutex> guard(lock);
        submittedNeurons += list->count;
        return StatusOk;
    }
    SVarnelStatus SubmitRetinaSpikes(const SSpikeList* list) override {
        Hit(30);
        if (!started) return StatusNotReady;
        std::lock_guard<std::mutex> guard(lock);
        submittedRetina += list->count;
        return StatusOk;
    }
    SVarnelStatus Reserved31() override { return Hit(31), StatusOk; }
    void Reserved32() override { Hit(32); }
    // 33-42
    SVarnelStatus GetPartitions(u32* count, SNodePartition* out) override {
        Hit(33);
        *count = kFakeDevices;
        // A caller can pass null to learn the count alone, and otherwise needs room for two
        // entries.
        if (out) {
            // The second half takes the remainder, so no neuron is lost on an odd count: 100 to
            // 205 splits into 52 from 100 and 53 from 152.
            const u32 half = (endNeuron - firstNeuron) / 2;
            out[0].firstNeuron = firstNeuron;
            out[0].neuronCount = half;
            out[1].firstNeuron = firstNeuron + half;
            out[1].neuronCount = endNeuron - firstNeuron - half;
        }
        return StatusOk;
    }
    SVarnelStatus SelectNeuron(u32 neuron) override {
        Hit(34);
        selected = neuron;
        return StatusOk;
    }
    SVarnelStatus SetVoltageTextures(const SVoltageTextureDesc* textures, u32 count) override {
        Hit(35);
        // Exactly one descriptor is accepted. It is copied, so the caller's array is not needed
        // afterwards.
        if (count != 1 || !textures) return StatusInvalidArgument;
        voltage = *textures;
        return StatusOk;
    }
    SVarnelStatus ResetVisualization() override { return Hit(36), StatusOk; }
    SVarnelStatus Reserved37() override { return Hit(37), StatusInvalidArgument; }
    SVarnelStatus GetVoltageBuffer(void** out) override {
        Hit(38);
        *out = voltageBytes;
        return StatusOk;
    }
    SVarnelStatus UpdateVoltageTexture() override { return Hit(39), StatusOk; }
    SVarnelStatus SetVolumeTexture(u32 a, u32 b, u32 width, u32 height) override {
        Hit(40);
        volume[0] = a;
        volume[1] = b;
        volume[2] = width;
        volume[3] = height;
        return StatusOk;
    }
    SVarnelStatus ReleaseVolumeTexture() override { return Hit(41), StatusOk; }
    SVarnelStatus UpdateVolumeTexture(u32 layer) override {
        Hit(42);
        volumeLayer = layer;
        return StatusOk;
    }

    // Relaxed order is enough for a plain tally, as no other data is published through it. The
    // slot is not checked here, so callers must stay below kComputeNodeSlots.
    void Hit(u32 slot) { hits[slot].fetch_add(1, std::memory_order_relaxed); }

    // What the device threads and the crossing callback share.
    static void Crossing(u32 phase, u32, void* context) {
        auto* self = static_cast<CFakeNode*>(context);
        self->crossings.fetch_add(1, std::memory_order_relaxed);
        // The decision to leave is taken here, once per step, so that every device thread leaves
        // after the same crossing.
        if (phase == 1 && self->stopRequested) self->leave = 1;
    }

    // The body of one device thread: it registers with the manager, then passes the barrier twice
    // per step until told to leave.
    void DeviceThread() {
        IThreadBarrier* barrier = nullptr;
        u32 index = 0;
        SBarrierToken token;
        // If registration fails the thread simply ends. It stays in the list, so Stop can still
        // join it.
        if (manager->RegisterComputeThread(this, &barrier, &index, &token, 0) != StatusOk || !barrier) return;
        registeredThreads.fetch_add(1);
        for (;;) {
            u64 step = 0;
            // The counter is read before the thread arrives for the step, so the value belongs to
            // the step about to be made.
            if (simulation) simulation->GetStep(&step);
            lastStepSeen = step;
            // An error from the barrier ends the thread in either phase, and the unfinished step
            // is not counted.
            if (barrier->Arrive(index, 0, 0) != StatusOk) break;
            if (barrier->Arrive(index, 1, 0) != StatusOk) break;
            deviceSteps.fetch_add(1);
            // Checked after the second arrival, so a thread does not leave between the two phases
            // and keep others waiting at the barrier.
            if (leave) break;
        }
    }

    CVarnelGuid id;
    SComputeNodeInfo info;
    std::atomic<u64> hits[kComputeNodeSlots] = {};
    // The device threads use this without a null check, which is why Initialize has to run before
    // Start.
    IComputeMgr* manager = nullptr;
    ISimulation* simulation = nullptr;
    f32 stepLength = 0;
    u32 describedNeurons = 0;
    u32 initFirstNeuron = 0;
    u32 firstNeuron = 0, endNeuron = 0;
    // This value means that no neuron has been selected yet.
    u32 selected = 0xFFFFFFFF;
    SVoltageTextureDesc voltage{};
    u8 voltageBytes[16] = {};
    u32 volume[4] = {};
    u32 volumeLayer = 0;
    // Guards the thread list and the two spike sums. Values shared with the device threads are
    // atomic instead.
    std::mutex lock;
    std::atomic<bool> started{false};
    std::atomic<u8> stopRequested{0};
    // Kept apart from stopRequested: that one can change at any moment, this one only during a
    // phase 1 crossing.
    std::atomic<u8> leave{0};
    std::vector<std::thread> workers;
    u64 submittedNeurons = 0, submittedRetina = 0;
    std::atomic<u64> crossings{0}, deviceSteps{0}, lastStepSeen{0};
    std::atomic<u32> registeredThreads{0};
};

// An unchecked downcast, valid only for nodes that this module's factory created.
CFakeNode* AsFake(IComputeNode* node) { return static_cast<CFakeNode*>(node); }

}  // namespace

extern "C" VARNEL_API SVarnelStatus ComputeNodeFactory(const IVarnelGuid* iid, void** out) {
    if (!out) return StatusInvalidArgument;
    IVarnelGuid* own = nullptr;
    if (VarnelGuidFactory(&own) != StatusOk || !own) return StatusOutOfMemory;
    own->Parse(kFakeNodeIdText, u32(strlen(kFakeNodeIdText)));
    // A null id counts as no match and leads to StatusNoInterface.
    const bool match = iid && iid->Equals(*own);
    // The comparison is finished, so the temporary id is given up through its reference count on
    // both the matching and the failing path.
    own->AddRef();
    own->Release();
    if (!match) return StatusNoInterface;
    // A failed allocation comes back as null and is reported as a status, so that no exception
    // crosses the C interface.
    auto* node = new (std::nothrow) CFakeNode();
    if (!node) return StatusOutOfMemory;
    // The caller receives the node with this reference already taken. The call goes through slot
    // 0, so that slot's counter starts at 1.
    node->AddRef();
    *out = static_cast<IComputeNode*>(node);
    return StatusOk;
}

// What the tests read back from the module: the node cannot be reached through its own class
// from outside it.

/// Calls that reached slot `slot` of the node.
extern "C" VARNEL_API u64 FakeNodeSlotHits(IComputeNode* node, u32 slot) {
    // A slot number out of range yields 0 and does not read past the array.
    return slot < kComputeNodeSlots ? AsFake(node)->hits[slot].load() : 0;
}

/// Counters of the node: 0 neuron spikes submitted, 1 retina spikes submitted, 2 barrier crossings
/// seen by its callback, 3 steps its device threads made, 4 device threads registered, 5 last step
/// counter its threads read, 6 neurons FillRegionStatistics described, 7 step length in us, 8 the
/// selected neuron, 9 the volume layer last updated.
extern "C" VARNEL_API u64 FakeNodeCounter(IComputeNode* node, u32 which) {
    CFakeNode* n = AsFake(node);
    // Needed for the two plain spike sums, which other threads may be adding to. The atomic
    // counters would not need it.
    std::lock_guard<std::mutex> guard(n->lock);
    switch (which) {
        case 0: return n->submittedNeurons;
        case 1: return n->submittedRetina;
        case 2: return n->crossings.load();
        case 3: return n->deviceSteps.load();
        case 4: return n->registeredThreads.load();
        case 5: return n->lastStepSeen.load();
        case 6: return n->describedNeurons;
        // Converts milliseconds to whole microseconds. Adding a half before the cut rounds to
        // nearest, so 0.1 ms gives 100 even if the product falls slightly below it.
        case 7: return u64(n->stepLength * 1000.0f + 0.5f);
        case 8: return n->selected;
        case 9: return n->volumeLayer;
        default: return 0;
    }
}

/// Stops the node's threads and frees it.
extern "C" VARNEL_API void FakeNodeDestroy(IComputeNode* node) { delete AsFake(node); }
