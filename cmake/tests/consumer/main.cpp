// The install test's consumer: every entry the installed headers declare, called as a program of
// its own would. The C factories make the objects, which are then used through their interfaces;
// an object of the program's own derives from the exported VarnelObject. A running simulation is
// asked for its state and for a live map of a few neurons.
//     brenmoor_consumer <port>
#include <BrenmoorVersion.h>

#include "varnel/NeuronDataMap.h"
#include "varnel/VarnelBlob.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelExports.h"
#include "varnel/VarnelMemory.h"
#include "varnel/VarnelRpc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Fail(const char* what, unsigned status) {
    fprintf(stderr, "consumer: %s (status %u)\n", what, status);
    return 1;
}

/// What the factories hand out is released by its user and then destroyed (Release never frees).
void ReleaseAndDestroy(IVarnelObject* object) {
    if (!object) return;
    object->Release();
    DestroyVarnelObject(object);
}

/// An object of the program's own, counted by the library's VarnelObject.
class Counted : public VarnelObject {};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: brenmoor_consumer <port>\n");
        return 2;
    }
    // The header and the package tell the same version.
    if (strcmp(BRENMOOR_VERSION, PACKAGE_VERSION_FOUND) != 0) return Fail("the header and the package differ", 0);

    // Interface IDs: made by the factory, filled from their text form and by name.
    IVarnelGuid* id = nullptr;
    SVarnelStatus status = VarnelGuidFactory(&id);
    if (status != StatusOk || !id) return Fail("no ID", status);
    id->AddRef();  // an ID frees itself when its count drops to 0
    u8 bytes[16] = {};
    if (__parse_uuid("00112233-4455-6677-8899-aabbccddeeff", bytes) != 1 || bytes[15] != 0xff)
        return Fail("the text form was not read", 0);
    id->SetBytes(bytes);
    char text[37] = {};
    if ((status = id->ToString(text, sizeof text)) != StatusOk || strcmp(text, "00112233-4455-6677-8899-aabbccddeeff"))
        return Fail("the ID does not read back", status);
    if ((status = GetInterfaceID("IComputeMgr", 11, *id)) != StatusOk) return Fail("no ID of that name", status);
    if (GetInterfaceID("NoSuchInterface", 15, *id) != StatusNoInterface) return Fail("an unknown name was found", 0);

    // An object of its own: counted, copied, and handed out as its base interface.
    {
        Counted counted;
        Counted copy(counted);
        copy = counted;
        if (counted.AddRef() != 1 || counted.Release() != 0) return Fail("the count is wrong", 0);
        void* same = nullptr;
        if ((status = VarnelObject::GetInterface(&same, &counted)) != StatusOk || same != &counted)
            return Fail("the object was not handed out", status);
        counted.Release();
        if (counted.QueryInterface(&same, *id) != StatusNoInterface) return Fail("an ID it lacks was answered", 0);
    }
    id->Release();

    // Memory on a NUMA node, and an aligned buffer.
    void* pages = _numa_malloc(1 << 16, 0);
    if (!pages) return Fail("no memory on node 0", 0);
    memset(pages, 0x5a, 1 << 16);
    _numa_free(pages);
    IVarnelBlob* blob = nullptr;
    status = VarnelBlobFactory(&blob);
    if (status != StatusOk || !blob) return Fail("no blob", status);
    void* data = nullptr;
    u64 size = 0;
    if ((status = blob->Allocate(4096, 64)) != StatusOk || (status = blob->GetData(&data)) != StatusOk ||
        (status = blob->GetSize(&size)) != StatusOk)
        return Fail("the blob refused", status);
    if (size != 4096 || reinterpret_cast<uintptr_t>(data) % 64 != 0) return Fail("the blob is not as asked", 0);
    memset(data, 0x5a, size);
    ReleaseAndDestroy(blob);

    // One request through the client, as the API sends each of its calls.
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "tcp://127.0.0.1:%s", argv[1]);
    IVarnelRpcClient* client = nullptr;
    IRpcDataMessage* request = nullptr;
    IRpcDataMessage* reply = nullptr;
    if ((status = VarnelRpcClientFactory(&client)) != StatusOk || !client) return Fail("no client", status);
    if ((status = RpcDataMessageFactory(&request)) != StatusOk || !request) return Fail("no message", status);
    client->SetEndpoint(endpoint);
    request->SetRequest(u32(RpcCommand::GetSimulationState), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    if ((status = client->Call(request, &reply)) != StatusOk || !reply) return Fail("the client's call failed", status);
    SRpcHeader* header = nullptr;
    reply->GetHeader(&header);
    if (!header || header->command != u32(RpcCommand::GetSimulationState) || u32(header->status) != StatusOk)
        return Fail("the reply is not the request's", header ? u32(header->status) : 0);
    const unsigned clientState = unsigned(header->args[0]);
    ReleaseAndDestroy(reply);
    ReleaseAndDestroy(request);
    ReleaseAndDestroy(client);

    // The API: ping, state and figures, and a live map of four neurons refreshed once.
    IVarnelRpcApi* api = nullptr;
    if ((status = VarnelRpcApiFactory(&api)) != StatusOk || !api) return Fail("no API", status);
    const char* host = "127.0.0.1";
    const u16 port = u16(strtoul(argv[1], nullptr, 10));
    if ((status = api->SetServer(host, strlen(host), port)) != StatusOk) return Fail("the server was refused", status);
    u64 nanoseconds = 0;
    if ((status = api->PingTimed(&nanoseconds)) != StatusOk) return Fail("no answer to the ping", status);
    u32 state = 99;
    if ((status = api->GetSimulationState(0, &state)) != StatusOk) return Fail("no simulation state", status);
    u32 count = 0;
    float stepMs = 0;
    if ((status = api->GetSimulationInfo(0, &count, &stepMs, nullptr)) != StatusOk)
        return Fail("no simulation information", status);
    const u32 neurons[4] = {0, 1, 2, 3};
    INeuronDataMap* map = nullptr;
    if ((status = api->CreateNeuronMapping(0, 4, neurons, &map)) != StatusOk || !map) return Fail("no map", status);
    SNeuronMapHeader* mapHeader = nullptr;
    IVarnelEvent* refreshed = nullptr;
    if ((status = map->GetHeader(&mapHeader)) != StatusOk || mapHeader->neuronCount != 4 || !mapHeader->base ||
        mapHeader->size < 4 * kMapNeuronRecordSize)
        return Fail("the map is not as asked", status);
    if ((status = map->GetEvent(&refreshed)) != StatusOk || !refreshed) return Fail("the map has no event", status);
    if ((status = api->UpdateNeuronMapping(0, map)) != StatusOk) return Fail("no refresh", status);
    if ((status = refreshed->Wait(60000)) != StatusOk) return Fail("the refresh did not come", status);
    if ((status = api->ReleaseNeuronMapping(0, map)) != StatusOk) return Fail("the map was not given back", status);
    ReleaseAndDestroy(map);
    ReleaseAndDestroy(api);
    printf("consumer of Brenmoor %s: blob of 4096 bytes aligned to 64; ping answered; simulation state %u (%u through "
           "the client); step %.3f ms; %u delay classes; 4 neurons mapped and refreshed\n",
           BRENMOOR_VERSION, unsigned(state), clientState, double(stepMs), unsigned(count));
    return 0;
}
