// Feeds arbitrary request frames to the request handler over a small running network: whatever a
// peer sends, the handler answers within the message limit and never ends the process.
#include "FuzzLog.h"
#include "HandlerNetwork.h"
#include "MapComputeMgr.h"
#include "NeuroProject/NeuroProject.h"
#include "control/RpcRequestHandler.h"
#include "varnel/VarnelLog.h"

#include <cstdlib>

namespace {


struct SFuzzWorld {
    SBlockOwner owner;
    CHandlerNetwork network{64};
    CMapComputeMgr manager{owner.get()};
    CNeuroProject project;
    SFuzzWorld() {
        project.block = owner.get();
        network.Attach(owner.get());
        manager.Attach();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SFuzzWorld* world = [] {
        QuietLogAbortOnFatal();
        return new SFuzzWorld;
    }();

    CRpcDataMessage request;
    if (request.Deserialize(data, size) != StatusOk) return 0;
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
    // Maps live in shared memory: one input's maps must not pile up for the next.
    world->manager.RunQueuedRefreshes();
    world->manager.Clear();
    return 0;
}
