/*
 * Client side of the simulation RPC: each public call packs its arguments into a request message,
 * sends it through one shared client object and unpacks the reply. Exchange is the common path for
 * this and reports transport problems, while the server's own verdict sits in the reply header and
 * is read by the individual methods. A reply belongs to the caller once Exchange succeeds and is
 * wrapped at once so that every return frees it. Announced counts are checked against the payload
 * before they are handed on, and larger results are copied into blobs that outlive the reply.
 */
#include "varnel/NanoTimer.h"
#include "varnel/NeuronDataMap.h"
#include "varnel/VarnelLog.h"
#include "varnel/VarnelMemory.h"
#include "varnel/VarnelRpc.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Lets unique_ptr destroy messages through DestroyVarnelObject, so the early returns in the calls
// below do not leak them.
struct MessageDeleter {
    void operator()(IRpcDataMessage* m) const { DestroyVarnelObject(m); }
};
using MessagePtr = std::unique_ptr<IRpcDataMessage, MessageDeleter>;

// The pointer leads into the message and must not be used after the message is destroyed.
SRpcHeader* HeaderOf(IRpcDataMessage* message) {
    SRpcHeader* header = nullptr;
    message->GetHeader(&header);
    return header;
}

const void* PayloadOf(IRpcDataMessage* message) {
    void* data = nullptr;
    message->GetData(&data);
    return data;
}

/// A new blob holding a copy of `length` bytes; 256 when it cannot be made.
SVarnelStatus CopyToBlob(const void* bytes, u64 length, IVarnelBlob** out) {
    auto* blob = new (std::nothrow) CVarnelBlob();
    if (!blob) return StatusOutOfMemory;
    // This reference is the one the caller receives and has to release.
    blob->AddRef();
    // The status needs no check: Allocate ends the process when memory runs out, and even a length
    // of 0 yields a valid pointer for the copy.
    blob->Allocate(length, 16);
    void* data = nullptr;
    blob->GetData(&data);
    memcpy(data, bytes, size_t(length));
    *out = blob;
    return StatusOk;
}

}  // namespace

CVarnelRpcApi::CVarnelRpcApi() : endpointText(new (std::nothrow) char[kRpcEndpointTextSize]()) {
    if (!endpointText) {
        MallocErrorExit();
    }
    client = new (std::nothrow) CVarnelRpcClient();
    // A missing client does not stop construction; Exchange answers StatusOutOfMemory for each
    // call instead.
    if (client) client->AddRef();
    snprintf(endpointText.get(), kRpcEndpointTextSize, "tcp://localhost:%u", unsigned(kRpcDefaultPort));
    if (client) client->SetEndpoint(endpointText.get());
}

CVarnelRpcApi::~CVarnelRpcApi() { delete client; }

SVarnelStatus CVarnelRpcApi::SetServer(const char* host, u64 hostLength, u16 port) {
    if (hostLength > kRpcMaxHostLength) return StatusInvalidArgument;
    // No host means the local machine, and 9 is the length of that name. Port 0 likewise selects
    // the default port.
    if (!host || hostLength == 0) {
        host = "localhost";
        hostLength = 9;
    }
    if (port == 0) port = kRpcDefaultPort;
    // The host is taken for at most hostLength characters, and an endpoint that does not fit
    // the buffer is refused rather than cut into a different one.
    const size_t length = strnlen(host, size_t(hostLength));
    char text[kRpcEndpointTextSize];
    // The precision limits how much of the host is read, so it need not be null-terminated.
    const int n = snprintf(text, sizeof text, "tcp://%.*s:%u", int(length), host, unsigned(port));
    if (n < 0 || size_t(n) >= sizeof text) return StatusInvalidArgument;
    // The text is built aside and copied with its terminator only when complete, so a refused host
    // leaves the current endpoint in force.
    memcpy(endpointText.get(), text, size_t(n) + 1);
    if (client) client->SetEndpoint(endpointText.get());
    return StatusOk;
}

SVarnelStatus CVarnelRpcApi::Reserved4() { return StatusNotImplemented; }

// Sends one request and waits for its reply. On StatusOk `*reply` is non-null and owned by the
// caller; on other results the callers below do not touch it. StatusOk means only that an answer
// arrived, not that the server accepted the command.
SVarnelStatus CVarnelRpcApi::Exchange(RpcCommand command, const u64 (&args)[8], const void* payload,
                                      u64 payloadLength, IRpcDataMessage** reply) {
    *reply = nullptr;
    if (!client) return StatusOutOfMemory;
    IRpcDataMessage* raw = nullptr;
    if (CreateRpcDataMessage(&raw) != StatusOk) return StatusOutOfMemory;
    MessagePtr request(raw);
    // This comes before the payload copy because it tells the message how many bytes it has to
    // hold.
    request->SetRequest(u32(command), args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7],
                        payloadLength);
    if (payloadLength > 0) memcpy(const_cast<void*>(PayloadOf(request.get())), payload, size_t(payloadLength));
    SVarnelStatus status = client->Call(request.get(), reply);
    if (status != StatusOk) return status;
    // A call that succeeds without a message is turned into an error, which spares the callers a
    // null test.
    if (!*reply) return StatusBadMessage;
    return StatusOk;
}

SVarnelStatus CVarnelRpcApi::Ping() {
    IRpcDataMessage* raw;
    // The empty braces set all eight arguments to zero; shorter lists in the other calls zero the
    // rest in the same way.
    SVarnelStatus status = Exchange(RpcCommand::Ping, {}, nullptr, 0, &raw);
    if (status != StatusOk) return status;
    MessagePtr reply(raw);
    // The transport worked, so the result is now whatever the server put in the header.
    return u32(HeaderOf(reply.get())->status);
}

// Measures the full round trip, including the building of the request. The time is written even
// when the ping fails, so check the status before using it.
SVarnelStatus CVarnelRpcApi::PingTimed(u64* nanoseconds) {
    CNanoTimer timer;
    timer.Start();
    SVarnelStatus status = Ping();
    timer.Stop();
    if (nanoseconds) timer.GetNanoseconds(nanoseconds);
    return status;
}

SVarnelStatus CVarnelRpcApi::GetSimulationState(u32 simulation, u32* state) {
    IRpcDataMessage* raw;
    SVarnelStatus status = Exchange(RpcCommand::GetSimulationState, {simulation}, nullptr, 0, &raw);
    if (status != StatusOk) return status;
    MessagePtr reply(raw);
    const SRpcHeader* h = HeaderOf(reply.get());
    status = u32(h->status);
    // The state is written only if both the transport and the server report success.
    if (status == StatusOk && state) *state = u32(h->args[0]);
    return status;
}

// Fetches a count, a step time and a blob of 64-bit entries. A payload of 40 bytes allows a count
// of at most 5. Without a payload the count is still reported and `data` is left untouched, so the
// caller should set it to null beforehand.
SVarnelStatus CVarnelRpcApi::GetSimulationInfo(u32 simulation, u32* count, float* stepMs, IVarnelBlob** data) {
    IRpcDataMessage* raw;
    SVarnelStatus status = Exchange(RpcCommand::GetSimulationInfo, {simulation}, nullptr, 0, &raw);
    if (status != StatusOk) return status;
    MessagePtr reply(raw);
    const SRpcHeader* h = HeaderOf(reply.get());
    status = u32(h->status);
    if (status != StatusOk) return status;
    // The caller reads `count` 64-bit entries from the blob: a reply announcing more than it
    // carries is malformed.
    if (h->payloadLength > 0 && u32(h->args[0]) > h->payloadLength / sizeof(u64)) return StatusBadMessage;
    if (count) *count = u32(h->args[0]);
    // The value travels as an integer in thousandths: 2500 becomes 2.5.
    if (stepMs) *stepMs = float(double(h->args[1]) / 1000.0);
    if (h->payloadLength > 0 && data) return CopyToBlob(PayloadOf(reply.get()), h->payloadLength, data);
    return StatusOk;
}

SVarnelStatus CVarnelRpcApi::QueryNeurons(u32 simulation, u32 regionCount, const u16* regions, u32 baseTypeCount,
                                          const IVarnelGuid* const* baseTypes, u32 typeCount,
                                          const IVarnelGuid* const* types, u32* neuronCount, IVarnelBlob** indices) {
    // Two bytes per region and 16 per ID: 3 regions, 1 base type and 2 types need 6 + 48 = 54
    // bytes. The counts are widened first, as the sum could overflow 32 bits.
    const u64 length = 2 * u64(regionCount) + 16 * (u64(baseTypeCount) + u64(typeCount));
    if (kRpcHeaderSize + length > kRpcMaxMessageSize) {
        // The server refuses such a frame; do not build one.
        LogMessage(LogError, 0, "CVarnelRpcApi::QueryNeurons() request of %llu bytes exceeds the message limit.",
                   static_cast<unsigned long long>(kRpcHeaderSize + length));
        return StatusInvalidArgument;
    }
    // A null list is accepted only together with a count of zero.
    if ((regionCount && !regions) || (baseTypeCount && !baseTypes) || (typeCount && !types)) {
        return StatusInvalidArgument;
    }
    std::vector<u8> payload(static_cast<size_t>(length));
    u8* p = payload.data();
    if (regionCount) memcpy(p, regions, 2 * size_t(regionCount));
    p += 2 * size_t(regionCount);
    // Base types follow the regions directly and types follow those, without padding. The receiver
    // can find the borders only from the counts sent as arguments, so order and counts must agree.
    for (int list = 0; list < 2; ++list) {
        const IVarnelGuid* const* ids = list == 0 ? baseTypes : types;
        const u32 n = list == 0 ? baseTypeCount : typeCount;
        for (u32 i = 0; i < n; ++i, p += 16) {
            u64 halves[2] = {0, 0};
            // A null entry gives up before anything is sent.
            if (!ids[i]) return StatusInvalidArgument;
            ids[i]->Get(&halves[0], &halves[1]);
            memcpy(p, halves, 16);
        }
    }

    IRpcDataMessage* raw;
    SVarnelStatus status = Exchange(RpcCommand::QueryNeurons, {simulation, regionCount, baseTypeCount, typeCount},
                                    payload.data(), length, &raw);
    if (status != StatusOk) return status;
    MessagePtr reply(raw);
    const SRpcHeader* h = HeaderOf(reply.get());
    status = u32(h->status);
    if (status != StatusOk) return status;
    const u32 found = u32(h->args[0]);
    // Entries are 32 bits wide here, so 40 bytes of payload allow at most 10.
    if (h->payloadLength > 0 && found > h->payloadLength / sizeof(u32)) return StatusBadMessage;
    if (neuronCount) *neuronCount = found;
    // With no matches, or a count without payload, `indices` is not written and the call still
    // succeeds.
    if (found > 0 && h->payloadLength > 0 && indices) {
        if (CopyToBlob(PayloadOf(reply.get()), h->payloadLength, indices) != StatusOk) {
            LogMessage(LogError, 0, "CVarnelRpcApi::QueryNeurons() unable to allocate data.");
            return StatusOutOfMemory;
        }
    }
    return StatusOk;
}

// Asks the server to set up a mapping for the given neurons, then opens it locally by the map and
// event names in the reply. On success the caller owns one reference to the reader.
SVarnelStatus CVarnelRpcApi::CreateNeuronMapping(u32 simulation, u32 count, const u32* neurons,
                                                 INeuronDataMap** map) {
    if (count == 0 || !neurons || !map) return StatusInvalidArgument;
    // Each neuron index takes four bytes, computed in 64 bits so that a large count cannot wrap
    // and slip under the limit.
    const u64 length = 4 * u64(count);
    if (kRpcHeaderSize + length > kRpcMaxMessageSize) {
        LogMessage(LogError, 0,
                   "CVarnelRpcApi::CreateNeuronMapping() request of %llu bytes exceeds the message limit.",
                   static_cast<unsigned long long>(kRpcHeaderSize + length));
        return StatusInvalidArgument;
    }
    IRpcDataMessage* raw;
    SVarnelStatus status = Exchange(RpcCommand::CreateNeuronMapping, {simulation, count}, neurons, length, &raw);
    if (status != StatusOk) return status;
    MessagePtr reply(raw);
    const SRpcHeader* h = HeaderOf(reply.get());
    status = u32(h->status);
    if (status != StatusOk) return status;
    // Both names must be there in full; a shorter payload would be read past its end.
    if (h->payloadLength < 2 * kRpcMapNameBytes) return StatusBadMessage;

    const char* names = static_cast<const char*>(PayloadOf(reply.get()));
    char mapName[kRpcMapNameBytes], eventName[kRpcMapNameBytes];
    memcpy(mapName, names, sizeof mapName);
    memcpy(eventName, names + kRpcMapNameBytes, sizeof eventName);
    // A name may fill its field without a terminator, so the last byte is forced to zero before
    // the text is used as a string.
    mapName[sizeof mapName - 1] = 0;
    eventName[sizeof eventName - 1] = 0;
    // The creator's view address (args[4]) is not used: the reader maps wherever the system
    // puts it, read-only.
    auto* reader = new (std::nothrow) CNeuronDataMap(count, neurons, 0, mapName, eventName, h->args[0], h->args[3],
                                                     h->args[1], h->args[2], nullptr);
    if (!reader) return StatusOutOfMemory;
    // A constructor cannot return a status, so the outcome of opening is asked for here, and a
    // reader that failed to open is deleted before anyone sees it.
    if (reader->OpenStatus() != StatusOk) {
        status = reader->OpenStatus();
        delete reader;
        return status;
    }
    reader->AddRef();
    *map = reader;
    return StatusOk;
}

SVarnelStatus CVarnelRpcApi::UpdateNeuronMapping(u32 simulation, INeuronDataMap* map) {
    if (!map) return StatusInvalidArgument;
    // The server knows the mapping by the ID in its header, which is all that is sent besides the
    // simulation.
    SNeuronMapHeader* header = nullptr;
    map->GetHeader(&header);
    IRpcDataMessage* raw;
    SVarnelStatus status = Exchange(RpcCommand::UpdateNeuronMapping, {simulation, header->id}, nullptr, 0, &raw);
    if (status != StatusOk) return status;
    // The reply is taken over only to be freed; StatusOk here says that the server answered.
    MessagePtr reply(raw);
    return StatusOk;
}

SVarnelStatus CVarnelRpcApi::SetNeuronParameter(u32 simulation, u32 neuron, u32 parameter, float value) {
    u32 bits;
    // The float travels as its bit pattern, not as a converted number: 1.0 is sent as 0x3f800000.
    memcpy(&bits, &value, sizeof bits);
    IRpcDataMessage* raw;
    SVarnelStatus status =
        Exchange(RpcCommand::SetNeuronParameter, {simulation, neuron, parameter, u64(bits)}, nullptr, 0, &raw);
    if (status != StatusOk) return status;
    MessagePtr reply(raw);
    return StatusOk;
}

SVarnelStatus CVarnelRpcApi::EnableNeuron(u32 simulation, u32 neuron) {
    IRpcDataMessage* raw;
    SVarnelStatus status = Exchange(RpcCommand::EnableNeuron, {simulation, neuron}, nullptr, 0, &raw);
    if (status != StatusOk) return status;
    MessagePtr reply(raw);
    return u32(HeaderOf(reply.get())->status);
}

SVarnelStatus CVarnelRpcApi::DisableNeuron(u32 simulation, u32 neuron) {
    IRpcDataMessage* raw;
    SVarnelStatus status = Exchange(RpcCommand::DisableNeuron, {simulation, neuron}, nullptr, 0, &raw);
    if (status != StatusOk) return status;
    MessagePtr reply(raw);
    return u32(HeaderOf(reply.get())->status);
}

// Asks the server to drop the mapping by its ID. The local map object is not released here, so the
// caller still holds its own reference.
SVarnelStatus CVarnelRpcApi::ReleaseNeuronMapping(u32 simulation, INeuronDataMap* map) {
    if (!map) return StatusInvalidArgument;
    SNeuronMapHeader* header = nullptr;
    map->GetHeader(&header);
    IRpcDataMessage* raw;
    SVarnelStatus status = Exchange(RpcCommand::ReleaseNeuronMapping, {simulation, header->id}, nullptr, 0, &raw);
    if (status != StatusOk) return status;
    MessagePtr reply(raw);
    return u32(HeaderOf(reply.get())->status);
}

SVarnelStatus CreateVarnelRpcApi(IVarnelRpcApi** out) {
    auto* api = new (std::nothrow) CVarnelRpcApi();
    if (!api) return StatusOutOfMemory;
    // Holds the object during the query, in the same pattern as VarnelBlobFactory: counts run 1,
    // 2, 1 on success, and 1, 0 and then delete on failure.
    api->AddRef();
    SVarnelStatus status = api->QueryInterface(reinterpret_cast<void**>(out), IID_IVarnelRpcApi);
    api->Release();
    if (status != StatusOk) delete api;
    return status;
}
