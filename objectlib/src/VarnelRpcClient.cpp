#include "varnel/RpcSecret.h"
#include "varnel/VarnelLog.h"
#include "varnel/VarnelRpc.h"

#include <zmq.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

CVarnelRpcClient::CVarnelRpcClient() : context(zmq_ctx_new()) {}

void CVarnelRpcClient::SetSecretFile(const char* path) { secretFile = path ? path : ""; }

std::string CVarnelRpcClient::SecretFile() const { return secretFile.empty() ? RpcSecretPath() : secretFile; }

CVarnelRpcClient::~CVarnelRpcClient() {
    if (context) zmq_ctx_term(context);  // every socket was closed with linger 0: returns at once
}

void CVarnelRpcClient::SetEndpoint(const char* text) {
    if (text) endpoint = text;
}

SVarnelStatus CVarnelRpcClient::SetTimeout(u32 milliseconds) {
    if (milliseconds <= 1000) return StatusInvalidArgument;
    timeoutMs = milliseconds;
    return StatusOk;
}

SVarnelStatus CVarnelRpcClient::SetRetries(u32 count) {
    retries = count;
    return StatusOk;
}

bool RpcCommandMayRepeat(u32 command) {
    switch (static_cast<RpcCommand>(command)) {
        case RpcCommand::Ping:
        case RpcCommand::GetSimulationState:
        case RpcCommand::GetSimulationInfo:
        case RpcCommand::EnableNeuron:
        case RpcCommand::DisableNeuron:
        case RpcCommand::GetCompartmentCount:
        case RpcCommand::GetCompartments:
        case RpcCommand::QueryNeurons:
        case RpcCommand::SetNeuronParameter:
            return true;
        default:
            return false;
    }
}

SVarnelStatus CVarnelRpcClient::Attempt(const void* frame, size_t frameSize, u64 waitMs, const SRpcKeys* keys,
                                        void** received, size_t* receivedSize) {
    void* socket = zmq_socket(context, ZMQ_REQ);
    if (!socket) {
        LogMessage(LogError, 0, "CVarnelRpcClient::Call() cannot create a request socket: %s", zmq_strerror(errno));
        return StatusOutOfMemory;
    }
    if (keys && !ApplyRpcClientKeys(socket, *keys)) {
        LogMessage(LogError, 0, "CVarnelRpcClient::Call() cannot use the request/reply secret: %s", zmq_strerror(errno));
        zmq_close(socket);
        return StatusInvalidArgument;
    }
    // Linger 0: an unanswered request must not hold the process at exit. The time-outs make
    // a missing server a reported failure instead of a wait without end.
    const int linger = 0;
    const int timeout = int(waitMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : waitMs);
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(socket, ZMQ_SNDTIMEO, &timeout, sizeof timeout);

    SVarnelStatus status = StatusOk;
    if (zmq_connect(socket, endpoint.c_str()) != 0) {
        LogMessage(LogError, 0, "CVarnelRpcClient::Call() cannot connect to \"%s\": %s", endpoint.c_str(),
                   zmq_strerror(errno));
        status = StatusInvalidArgument;
    } else if (zmq_send(socket, frame, frameSize, 0) < 0) {
        status = errno == EAGAIN ? StatusRpcTimeout : StatusEmptyMessage;
    } else {
        zmq_msg_t message;
        zmq_msg_init(&message);
        const int n = zmq_msg_recv(&message, socket, 0);
        if (n < 0) {
            status = errno == EAGAIN ? StatusRpcTimeout : StatusEmptyMessage;
        } else {
            *receivedSize = zmq_msg_size(&message);
            *received = nullptr;
            if (*receivedSize > 0) {
                *received = new (std::nothrow) u8[*receivedSize];
                if (!*received) {
                    fputs("malloc() error!\n", stderr);
                    exit(-1);
                }
                memcpy(*received, zmq_msg_data(&message), *receivedSize);
            }
        }
        zmq_msg_close(&message);
    }
    zmq_close(socket);
    return status;
}

SVarnelStatus CVarnelRpcClient::Call(IRpcDataMessage* request, IRpcDataMessage** reply) {
    if (!context) return StatusNoContext;
    if (!reply) return StatusInvalidArgument;
    *reply = nullptr;
    if (!request) return StatusInvalidArgument;

    std::vector<u8> frame(size_t(request->GetWireSize(nullptr)));
    SVarnelStatus status = request->Serialize(frame.data(), frame.size());
    if (status != StatusOk) return status;

    // A REQ socket that missed its reply cannot send again: every attempt takes a fresh one. A
    // late reply cannot tell whether the engine already carried the request out, so a request
    // that must not run twice is sent once and given the time of all the attempts.
    SRpcHeader* header = nullptr;
    request->GetHeader(&header);
    const u32 allowed = retries > 0 ? retries : 1;
    const bool repeat = header && RpcCommandMayRepeat(header->command);
    const u32 attempts = repeat ? allowed : 1;
    const u64 waitMs = repeat ? u64(timeoutMs) : u64(timeoutMs) * allowed;
    // The secret is read for every call: the engine makes it when it first starts, which may be
    // after this client was made. Without one the client speaks without a mechanism, which only
    // an engine that has no secret either (and so serves only its own machine) accepts.
    SRpcKeys keys;
    std::string why;
    const RpcSecretState secret = LoadRpcKeys(SecretFile(), &keys, &why);
    if (secret == RpcSecretState::Unusable && !secretWarned) {
        secretWarned = true;
        LogMessage(LogWarning, 0, "CVarnelRpcClient: the request/reply secret is not used: %s", why.c_str());
    }
    void* received = nullptr;
    size_t receivedSize = 0;
    status = StatusRpcTimeout;
    for (u32 a = 0; a < attempts && status == StatusRpcTimeout; ++a) {
        status = Attempt(frame.data(), frame.size(), waitMs, secret == RpcSecretState::Read ? &keys : nullptr, &received,
                         &receivedSize);
    }
    if (status == StatusRpcTimeout) {
        LogMessage(LogError, 0, "CVarnelRpcClient::Call() no reply from \"%s\" (%u attempts of %llu ms).",
                   endpoint.c_str(), attempts, static_cast<unsigned long long>(waitMs));
        return status;
    }
    if (status != StatusOk) return status;
    if (receivedSize == 0) return StatusEmptyMessage;

    IRpcDataMessage* message = nullptr;
    status = CreateRpcDataMessage(&message);
    if (status == StatusOk) {
        status = message->Deserialize(received, receivedSize);
        if (status == StatusOk) {
            *reply = message;
        } else {
            DestroyVarnelObject(message);
        }
    }
    delete[] static_cast<u8*>(received);
    return status;
}

SVarnelStatus CreateVarnelRpcClient(IVarnelRpcClient** out) {
    auto* client = new (std::nothrow) CVarnelRpcClient();
    if (!client) return StatusOutOfMemory;
    client->AddRef();
    SVarnelStatus status = client->QueryInterface(reinterpret_cast<void**>(out), IID_IVarnelRpcClient);
    client->Release();
    if (status != StatusOk) delete client;
    return status;
}
