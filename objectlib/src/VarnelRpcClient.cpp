#include "varnel/RpcSecret.h"
#include "varnel/VarnelLog.h"
#include "varnel/VarnelMemory.h"
#include "varnel/VarnelRpc.h"

#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

/// Makes the monitor endpoints of all clients of the process differ.
std::atomic<u64> monitors{0};

/// Milliseconds left until `deadline` (0 once it has passed).
int MsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : left.count() > 0x7FFFFFFF ? 0x7FFFFFFF : int(left.count());
}

/// Whether the monitor's next event (taken if one is waiting) says the handshake was refused.
bool HandshakeRefused(void* monitor) {
    zmq_msg_t first, second;
    zmq_msg_init(&first);
    zmq_msg_init(&second);
    bool refused = false;
    if (zmq_msg_recv(&first, monitor, ZMQ_DONTWAIT) >= 0) {
        if (zmq_msg_size(&first) >= 2) {
            u16 event = 0;
            memcpy(&event, zmq_msg_data(&first), sizeof event);
            refused = event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
        }
        if (zmq_msg_more(&first)) zmq_msg_recv(&second, monitor, 0);
    }
    zmq_msg_close(&first);
    zmq_msg_close(&second);
    return refused;
}

}  // namespace

CVarnelRpcClient::CVarnelRpcClient() : context(zmq_ctx_new()) {}

void CVarnelRpcClient::SetSecretFile(const char* path) { secretFile = path ? path : ""; }

std::string CVarnelRpcClient::SecretFile() const { return secretFile.empty() ? RpcSecretPath() : secretFile; }

void CVarnelRpcClient::SetKeyFile(const char* path) { keyFile = path ? path : ""; }

std::string CVarnelRpcClient::KeyFile() const {
    if (!keyFile.empty()) return keyFile;
    const char* named = getenv(kRpcKeyVariable);
    if (named && named[0]) return named;
    const std::string secret = SecretFile();
    return secret.empty() ? "" : RpcClientKeyPath(secret, RpcProgramName());
}

SRpcCredentials CVarnelRpcClient::LastCredentials() const { return last ? *last : SRpcCredentials{}; }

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

SVarnelStatus CVarnelRpcClient::Attempt(const void* frame, size_t frameSize, u64 waitMs,
                                        const SRpcCredentials& credentials, void** received, size_t* receivedSize) {
    void* socket = zmq_socket(context, ZMQ_REQ);
    if (!socket) {
        LogMessage(LogError, 0, "CVarnelRpcClient::Call() cannot create a request socket: %s", zmq_strerror(errno));
        return StatusOutOfMemory;
    }
    if (!ApplyRpcCredentials(socket, credentials)) {
        LogMessage(LogError, 0, "CVarnelRpcClient::Call() cannot use the request/reply keys: %s", zmq_strerror(errno));
        zmq_close(socket);
        return StatusInvalidArgument;
    }
    // Linger 0: an unanswered request must not hold the process at exit. The time-outs make
    // a missing server a reported failure instead of a wait without end.
    const int linger = 0;
    const int timeout = int(waitMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : waitMs);
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(socket, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    // A key the engine turns away is told by the handshake: the attempt ends then, instead of
    // waiting out its time while the socket tries again and again.
    void* monitor = nullptr;
    if (credentials.kind != SRpcCredentials::None) {
        char name[96];
        snprintf(name, sizeof name, "inproc://brenmoor-rpc-monitor-%p-%llu", static_cast<void*>(this),
                 static_cast<unsigned long long>(monitors.fetch_add(1)));
        if (zmq_socket_monitor(socket, name, ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) == 0) {
            monitor = zmq_socket(context, ZMQ_PAIR);
            zmq_setsockopt(monitor, ZMQ_LINGER, &linger, sizeof linger);
            if (monitor && zmq_connect(monitor, name) != 0) {
                zmq_close(monitor);
                monitor = nullptr;
            }
        }
    }

    SVarnelStatus status = StatusOk;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    if (zmq_connect(socket, endpoint.c_str()) != 0) {
        LogMessage(LogError, 0, "CVarnelRpcClient::Call() cannot connect to \"%s\": %s", endpoint.c_str(),
                   zmq_strerror(errno));
        status = StatusInvalidArgument;
    } else if (zmq_send(socket, frame, frameSize, 0) < 0) {
        status = errno == EAGAIN ? StatusRpcTimeout : StatusEmptyMessage;
    } else {
        status = StatusRpcTimeout;
        for (;;) {
            zmq_pollitem_t items[2] = {{socket, 0, ZMQ_POLLIN, 0}, {monitor, 0, ZMQ_POLLIN, 0}};
            const int ready = zmq_poll(items, monitor ? 2 : 1, MsLeft(deadline));
            if (ready < 0 && zmq_errno() == EINTR) continue;
            if (ready <= 0) break;
            if (monitor && (items[1].revents & ZMQ_POLLIN) && HandshakeRefused(monitor)) {
                status = StatusRpcRefused;
                break;
            }
            if (!(items[0].revents & ZMQ_POLLIN)) continue;
            zmq_msg_t message;
            zmq_msg_init(&message);
            if (zmq_msg_recv(&message, socket, ZMQ_DONTWAIT) < 0) {
                zmq_msg_close(&message);
                if (zmq_errno() == EAGAIN || zmq_errno() == EINTR) continue;
                status = StatusEmptyMessage;
                break;
            }
            status = StatusOk;
            *receivedSize = zmq_msg_size(&message);
            *received = nullptr;
            if (*receivedSize > 0) {
                *received = new (std::nothrow) u8[*receivedSize];
                if (!*received) {
                    MallocErrorExit();
                }
                memcpy(*received, zmq_msg_data(&message), *receivedSize);
            }
            zmq_msg_close(&message);
            break;
        }
    }
    if (monitor) {
        zmq_socket_monitor(socket, nullptr, 0);
        zmq_close(monitor);
    }
    zmq_close(socket);
    return status;
}

SVarnelStatus CVarnelRpcClient::Call(IRpcDataMessage* request, IRpcDataMessage** reply) {
    lastStatus = Exchange(request, reply);
    return lastStatus;
}

SVarnelStatus CVarnelRpcClient::Exchange(IRpcDataMessage* request, IRpcDataMessage** reply) {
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
    // The keys are read for every call: the engine makes its secret and list when it first
    // starts, which may be after this client was made. Without any the client speaks without a
    // mechanism, which only an engine told to serve without a secret (its own machine only) takes.
    std::string why;
    SRpcCredentials credentials = RpcClientCredentials(SecretFile(), KeyFile(), &why);
    // The secret key lives no longer than the call: the copy kept for LastCredentials has none.
    struct SWipe {
        SRpcCredentials& credentials;
        ~SWipe() { memset(credentials.secretKey, 0, sizeof credentials.secretKey); }
    } wipe{credentials};
    last = std::make_unique<SRpcCredentials>(credentials);
    memset(last->secretKey, 0, sizeof last->secretKey);
    if (!why.empty() && !secretWarned) {
        secretWarned = true;
        LogMessage(LogWarning, 0, "CVarnelRpcClient: %s", why.c_str());
    }
    void* received = nullptr;
    size_t receivedSize = 0;
    status = StatusRpcTimeout;
    for (u32 a = 0; a < attempts && status == StatusRpcTimeout; ++a) {
        status = Attempt(frame.data(), frame.size(), waitMs, credentials, &received, &receivedSize);
    }
    if (status == StatusRpcRefused) {
        if (!refusedWarned) {
            refusedWarned = true;
            LogMessage(LogError, 0, "CVarnelRpcClient::Call() the engine at \"%s\" refused %s.", endpoint.c_str(),
                       credentials.kind == SRpcCredentials::Own
                           ? ("this program's key (" + credentials.keyFile + "): it is not among the keys it lets in").c_str()
                           : "the request/reply secret: it is not the engine's");
        }
        return status;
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
