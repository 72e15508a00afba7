#pragma once
// The request/reply client and the API that other programs use to observe and steer a running
// simulation: each call is one request message over a ZeroMQ request socket and one reply.
#include "varnel/RpcDataMessage.h"

#include <memory>
#include <string>

class INeuronDataMap;
struct SRpcCredentials;

/// The engine's request/reply port when none is given.
inline constexpr u16 kRpcDefaultPort = 9107;
/// Attempts a client makes per call, and how long each waits for its reply, until told otherwise.
inline constexpr u32 kRpcDefaultRetries = 5;
inline constexpr u32 kRpcDefaultTimeoutMs = 2500;
/// Size of the API's endpoint text buffer.
inline constexpr u64 kRpcEndpointTextSize = 16384;
/// Longest host name SetServer accepts.
inline constexpr u64 kRpcMaxHostLength = 16383;
/// What Call returns when no reply came within the time-out on any attempt (the system's
/// "wait did not end signalled" status).
inline constexpr SVarnelStatus StatusRpcTimeout = StatusNoContext;
/// What Call returns when the engine turned this program's key away in the handshake (it is not
/// among the keys the engine lets in, or the secret is not the engine's).
inline constexpr SVarnelStatus StatusRpcRefused = 0x20000001;

#ifndef VARNEL_INSTALLED_HEADER
/// Whether a request may be sent again after a time-out: only when carrying it out twice leaves
/// the engine as carrying it out once (the reads, switching a neuron on or off, setting a current).
/// A data map is made, refreshed or dropped once per request, so those requests, and any command
/// this library does not know, are never sent twice: their one attempt waits as long as all the
/// attempts of another request together.
bool RpcCommandMayRepeat(u32 command);
#endif  // VARNEL_INSTALLED_HEADER

class IVarnelRpcClient : public IVarnelObject {
public:
#ifndef VARNEL_INSTALLED_HEADER
    static const IVarnelGuid& Iid() { return IID_IVarnelRpcClient; }
#endif  // VARNEL_INSTALLED_HEADER
    /// Copies the ZeroMQ endpoint to connect to; null changes nothing.
    virtual void SetEndpoint(const char* endpoint) = 0;
    /// Stores the reply time-out when above 1000 ms: 0; else 1 and nothing stored.
    virtual SVarnelStatus SetTimeout(u32 milliseconds) = 0;
    /// Stores how many attempts a call makes: 0. A request that may not be repeated
    /// (RpcCommandMayRepeat) gets one attempt that waits that many time-outs.
    virtual SVarnelStatus SetRetries(u32 count) = 0;
    /// One exchange: sends `request`, hands the caller the reply (which it then owns).
    virtual SVarnelStatus Call(IRpcDataMessage* request, IRpcDataMessage** reply) = 0;

protected:
    ~IVarnelRpcClient() = default;
};

#ifndef VARNEL_INSTALLED_HEADER
class CVarnelRpcClient : public VarnelImpl<IVarnelRpcClient> {
public:
    CVarnelRpcClient();
    ~CVarnelRpcClient() override;
    CVarnelRpcClient(const CVarnelRpcClient&) = delete;
    CVarnelRpcClient& operator=(const CVarnelRpcClient&) = delete;

    void SetEndpoint(const char* endpoint) override;
    SVarnelStatus SetTimeout(u32 milliseconds) override;
    SVarnelStatus SetRetries(u32 count) override;
    SVarnelStatus Call(IRpcDataMessage* request, IRpcDataMessage** reply) override;

    /// Reads the request/reply secret from `path` instead of RpcSecretPath() (null or "": that
    /// again). The file is read at every call.
    void SetSecretFile(const char* path);
    /// The secret's file the next call reads.
    std::string SecretFile() const;
    /// Uses the program's own key from `path` instead of the usual place (the file
    /// BRENMOOR_RPC_KEY names, else clients/<program>.key beside the secret); null or "": that
    /// again.
    void SetKeyFile(const char* path);
    /// The own key's file the next call uses ("" when there is no place for one).
    std::string KeyFile() const;
    /// What the last call spoke with: the program's own key, the key the secret's holders share,
    /// or none; and the own key's file (the secret key is not kept past the call: all zero here).
    SRpcCredentials LastCredentials() const;
    /// The status the last call returned.
    SVarnelStatus LastStatus() const { return lastStatus; }

    /// The endpoint of the next call (for owners and tests).
    const std::string& Endpoint() const { return endpoint; }
    u32 TimeoutMs() const { return timeoutMs; }
    u32 Retries() const { return retries; }

private:
    /// Call without recording its status.
    SVarnelStatus Exchange(IRpcDataMessage* request, IRpcDataMessage** reply);
    /// One attempt on a fresh socket (with the secret's keys, when there are any) that waits up to
    /// `waitMs` for the reply: 0 with the received frame, StatusRpcTimeout, or another failure.
    SVarnelStatus Attempt(const void* frame, size_t frameSize, u64 waitMs, const SRpcCredentials& credentials,
                          void** received, size_t* receivedSize);

    std::string endpoint;   ///< ZeroMQ endpoint, empty after construction
    std::string secretFile; ///< the secret's file; empty: RpcSecretPath()
    std::string keyFile;    ///< the own key's file; empty: the usual place
    std::unique_ptr<SRpcCredentials> last;  ///< what the last call spoke with
    bool secretWarned = false;  ///< an unusable secret or key has been reported once
    bool refusedWarned = false; ///< a refusal has been reported once
    SVarnelStatus lastStatus = StatusOk;  ///< of the last call
    void* context;          ///< the ZeroMQ context
    u32 retries = kRpcDefaultRetries;      ///< attempts per call (0 counts as 1), each on a fresh socket
    u32 timeoutMs = kRpcDefaultTimeoutMs;  ///< how long an attempt waits for its reply
};
#endif  // VARNEL_INSTALLED_HEADER

class IVarnelRpcApi : public IVarnelObject {
public:
#ifndef VARNEL_INSTALLED_HEADER
    static const IVarnelGuid& Iid() { return IID_IVarnelRpcApi; }
#endif  // VARNEL_INSTALLED_HEADER
    /// Points the client at "tcp://host:port" (localhost and 9107 when not given): 0, or 1 when
    /// the host is too long or the endpoint does not fit.
    virtual SVarnelStatus SetServer(const char* host, u64 hostLength, u16 port) = 0;
    /// Reserved: StatusNotImplemented.
    virtual SVarnelStatus Reserved4() = 0;
    virtual SVarnelStatus Ping() = 0;
    /// Ping, and how long it took.
    virtual SVarnelStatus PingTimed(u64* nanoseconds) = 0;
    virtual SVarnelStatus GetSimulationState(u32 simulation, u32* state) = 0;
    /// The delay histogram's entry count, the step length in ms and a copy of the histogram.
    virtual SVarnelStatus GetSimulationInfo(u32 simulation, u32* count, float* stepMs, IVarnelBlob** data) = 0;
    /// Neurons of the given regions, base types and neuron types (ID lists as arrays of ID pointers).
    virtual SVarnelStatus QueryNeurons(u32 simulation, u32 regionCount, const u16* regions, u32 baseTypeCount,
                                       const IVarnelGuid* const* baseTypes, u32 typeCount,
                                       const IVarnelGuid* const* types, u32* neuronCount,
                                       IVarnelBlob** indices) = 0;
    /// Asks the engine to map the listed neurons and opens the map's reader side.
    virtual SVarnelStatus CreateNeuronMapping(u32 simulation, u32 count, const u32* neurons,
                                              INeuronDataMap** map) = 0;
    /// Asks the engine to refresh the map at the end of the next step.
    virtual SVarnelStatus UpdateNeuronMapping(u32 simulation, INeuronDataMap* map) = 0;
    virtual SVarnelStatus SetNeuronParameter(u32 simulation, u32 neuron, u32 parameter, float value) = 0;
    virtual SVarnelStatus EnableNeuron(u32 simulation, u32 neuron) = 0;
    virtual SVarnelStatus DisableNeuron(u32 simulation, u32 neuron) = 0;
    /// Tells the engine that this program is done with `map`, so that the engine drops its side
    /// and gives the memory back: the engine's status (0, or 8 when it has no such map). The
    /// reader side stays open until its owner destroys it.
    virtual SVarnelStatus ReleaseNeuronMapping(u32 simulation, INeuronDataMap* map) = 0;

protected:
    ~IVarnelRpcApi() = default;
};

#ifndef VARNEL_INSTALLED_HEADER
class CVarnelRpcApi : public VarnelImpl<IVarnelRpcApi> {
public:
    CVarnelRpcApi();
    ~CVarnelRpcApi() override;
    CVarnelRpcApi(const CVarnelRpcApi&) = delete;
    CVarnelRpcApi& operator=(const CVarnelRpcApi&) = delete;

    SVarnelStatus SetServer(const char* host, u64 hostLength, u16 port) override;
    SVarnelStatus Reserved4() override;
    SVarnelStatus Ping() override;
    SVarnelStatus PingTimed(u64* nanoseconds) override;
    SVarnelStatus GetSimulationState(u32 simulation, u32* state) override;
    SVarnelStatus GetSimulationInfo(u32 simulation, u32* count, float* stepMs, IVarnelBlob** data) override;
    SVarnelStatus QueryNeurons(u32 simulation, u32 regionCount, const u16* regions, u32 baseTypeCount,
                               const IVarnelGuid* const* baseTypes, u32 typeCount, const IVarnelGuid* const* types,
                               u32* neuronCount, IVarnelBlob** indices) override;
    SVarnelStatus CreateNeuronMapping(u32 simulation, u32 count, const u32* neurons, INeuronDataMap** map) override;
    SVarnelStatus UpdateNeuronMapping(u32 simulation, INeuronDataMap* map) override;
    SVarnelStatus SetNeuronParameter(u32 simulation, u32 neuron, u32 parameter, float value) override;
    SVarnelStatus EnableNeuron(u32 simulation, u32 neuron) override;
    SVarnelStatus DisableNeuron(u32 simulation, u32 neuron) override;
    SVarnelStatus ReleaseNeuronMapping(u32 simulation, INeuronDataMap* map) override;

    /// The client it owns (null when it could not be created).
    CVarnelRpcClient* Client() const { return client; }
    /// The endpoint last formatted.
    const char* EndpointText() const { return endpointText.get(); }

private:
    /// Sends one request and takes its reply (steps 1 to 4 of every call).
    SVarnelStatus Exchange(RpcCommand command, const u64 (&args)[8], const void* payload, u64 payloadLength,
                           IRpcDataMessage** reply);

    CVarnelRpcClient* client = nullptr;       ///< the client it owns
    std::unique_ptr<char[]> endpointText;     ///< zero-filled 16 KiB endpoint text
};

/// A new client (empty endpoint, new context, 5 attempts, 2500 ms) with count 1.
SVarnelStatus CreateVarnelRpcClient(IVarnelRpcClient** out);
/// A new API pointed at localhost:9107 with count 1.
SVarnelStatus CreateVarnelRpcApi(IVarnelRpcApi** out);
#endif  // VARNEL_INSTALLED_HEADER

extern "C" VARNEL_API SVarnelStatus VarnelRpcClientFactory(IVarnelRpcClient** out);
extern "C" VARNEL_API SVarnelStatus VarnelRpcApiFactory(IVarnelRpcApi** out);
