// Feeds arbitrary request frames to the request handler over a small running network and the
// engine's own compute manager with small bounds on its neuron data maps: whatever a peer sends,
// the handler answers within the message limit, the maps stay within their bounds, and the process
// never ends. An input is a run of frames, each 96 bytes and the payload its header announces (as
// much of it as there is), handled in order, so that one input can make, refresh, give back and
// run out of maps.
#include "FuzzLog.h"
#include "HandlerNetwork.h"
#include "NeuroProject/NeuroProject.h"
#include "compute/ComputeMgr.h"
#include "control/EngineContext.h"
#include "control/RpcRequestHandler.h"
#include "varnel/VarnelLog.h"
#include "testsupport/compute/RunSettingsOf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

/// Bounds small enough for inputs to reach: three maps, 4 KiB of them together (a neuron of the
/// network takes up to 616 bytes).
constexpr SNeuronMapLimits kFuzzMapLimits{3, 4 << 10};
/// Most frames of one input that are handled.
constexpr int kFramesPerInput = 16;

struct SFuzzWorld {
    SBlockOwner owner;
    CHandlerNetwork network{64};
    CNeuroProject project;
    CComputeMgr manager;
    SFuzzWorld() {
        project.block = owner.get();
        network.Attach(owner.get());
        manager.AttachSimulationData(owner.get(), RunSettingsOf(owner.get()));
        EngineContextOf(owner.get()).computeManager = &manager;
        manager.SetNeuronMapLimits(kFuzzMapLimits);
        manager.SetMapNameWindow(0);  // every map's names go at the next look
    }

    /// What a step's serial end and a peer's releases would do: serves the refreshes asked for,
    /// then gives every map back, so that one input's maps do not pile up for the next.
    void Settle() {
        ComputeMgrData* d = manager.Data();
        SWorkItem item{};
        while (d->workQueue.TakeNext(&item)) {
            item.map->Refresh();
            ReleaseEngineNeuronDataMap(item.map);
        }
        std::vector<u64> keys;
        {
            std::lock_guard<std::mutex> guard(d->dataMapLock);
            if (manager.MapsAlive() > kFuzzMapLimits.maxMaps || manager.MapBytesAlive() > kFuzzMapLimits.maxBytes) abort();
            for (CEngineNeuronDataMap* map : d->dataMaps) {
                SNeuronMapHeader* header = nullptr;
                map->GetHeader(&header);
                keys.push_back(header->id);
            }
        }
        for (u64 key : keys) manager.ReleaseNeuronDataMap(key);
        if (!d->dataMaps.empty() || manager.MapsAlive() != 0 || manager.MapBytesAlive() != 0) abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SFuzzWorld* world = [] {
        QuietLogAbortOnFatal();
        return new SFuzzWorld;
    }();

    size_t at = 0;
    for (int frame = 0; frame < kFramesPerInput && size - at >= kRpcHeaderSize; ++frame) {
        u64 announced;
        memcpy(&announced, data + at + 88, sizeof announced);
        const size_t length = kRpcHeaderSize + size_t(std::min<u64>(announced, size - at - kRpcHeaderSize));
        CRpcDataMessage request;
        if (request.Deserialize(data + at, length) == StatusOk) {
            IRpcDataMessage* reply = nullptr;
            HandleRpcRequest(&world->project, &request, &reply);
            if (!reply) abort();  // every decodable request gets a reply
            SRpcHeader* in = nullptr;
            SRpcHeader* out = nullptr;
            request.GetHeader(&in);
            reply->GetHeader(&out);
            if (out->command != in->command || out->tag != in->tag) abort();
            if (reply->GetWireSize(nullptr) > kRpcMaxMessageSize) abort();
            DestroyVarnelObject(reply);
        }
        at += length;
    }
    world->Settle();
    return 0;
}
