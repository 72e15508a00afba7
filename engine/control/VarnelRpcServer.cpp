#include "control/VarnelRpcServer.h"

#include "platform/HostAddress.h"
#include "varnel/VarnelLog.h"

#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace {

/// What an undecodable request, or a request without reply, is answered with.
constexpr size_t kEmptyReplySize = kRpcHeaderSize;

/// The parts of one incoming message, as far as the server keeps them.
struct SIncoming {
    zmq_msg_t parts[kRpcServerMaxParts];
    size_t count = 0;        ///< parts held in `parts`
    bool overflow = false;   ///< the message had more parts than are kept
    SIncoming() = default;
    SIncoming(const SIncoming&) = delete;
    SIncoming& operator=(const SIncoming&) = delete;
    ~SIncoming() {
        for (size_t i = 0; i < count; ++i) zmq_msg_close(&parts[i]);
    }
};

/// Sends one part (a copy of `data`) with or without more to follow. A router socket never
/// blocks here: a reply to a peer that has gone or whose queue is full is dropped.
bool SendPart(void* socket, const void* data, size_t size, bool more) {
    return zmq_send(socket, data, size, ZMQ_DONTWAIT | (more ? ZMQ_SNDMORE : 0)) >= 0;
}

}  // namespace

std::string RpcBindEndpoint(const std::string& address, u16 port) {
    const bool ipv6Literal = address.find(':') != std::string::npos && address.front() != '[';
    return "tcp://" + (ipv6Literal ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// ---- The thread ----------------------------------------------------------------------------

RpcServerThread::RpcServerThread(ThreadRegistry* registry, CVarnelRpcServer* owner, void* replySocket)
    : BasicThread(registry, false, ThreadCategoryServer, nullptr), server(owner), socket(replySocket) {
    SetName("RpcServerThread");
}

RpcServerThread::~RpcServerThread() {
    // The body reads this object: it must have ended before the object goes.
    Stop(kThreadWaitInfinite);
    // A thread that never ran leaves its socket behind.
    if (socket) zmq_close(socket);
}

i32 RpcServerThread::Run() {
    LogMessage(LogNormal, 0, "RPC Server Started and Listening...");
    if (server && socket) {
        // Read once: the server's fields are written before Start and not afterwards.
        const RpcRequestHandler handler = server->handler;
        void* const context = server->handlerContext;
        while (CheckPoint()) {
            zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
            const int ready = zmq_poll(&item, 1, kRpcServerPollMs);
            if (ready < 0) {
                if (zmq_errno() == EINTR) continue;
                break;  // the context has ended
            }
            if (ready == 0 || !(item.revents & ZMQ_POLLIN)) continue;
            if (!ServeOne(handler, context)) break;
        }
        zmq_close(socket);
        socket = nullptr;
    }
    LogConsoleWrite("### BYE FROM RPC THREAD\n", 24);
    return 0;
}

bool RpcServerThread::ServeOne(RpcRequestHandler handler, void* context) {
    SIncoming in;
    zmq_msg_init(&in.parts[0]);
    if (zmq_msg_recv(&in.parts[0], socket, ZMQ_DONTWAIT) < 0) {
        const int error = zmq_errno();
        zmq_msg_close(&in.parts[0]);
        // Nothing was taken, so nothing is owed.
        return error == EAGAIN || error == EINTR;
    }
    in.count = 1;
    // The parts of a message arrive together: take all of them, keeping only the first few.
    bool more = zmq_msg_more(&in.parts[0]);
    while (more) {
        zmq_msg_t spare;
        zmq_msg_t* part = in.count < kRpcServerMaxParts ? &in.parts[in.count] : &spare;
        zmq_msg_init(part);
        // The rest of a message is there already; a signal must not leave it half read, or its
        // next part would be taken for the start of a message.
        int got = zmq_msg_recv(part, socket, 0);
        while (got < 0 && zmq_errno() == EINTR) got = zmq_msg_recv(part, socket, 0);
        if (got < 0) {
            zmq_msg_close(part);
            return false;
        }
        more = zmq_msg_more(part);
        if (part == &spare) {
            zmq_msg_close(&spare);
            in.overflow = true;
        } else {
            ++in.count;
        }
    }
    if (in.overflow) return true;  // no request socket's envelope: nobody waits for an answer

    // The first part is the peer's routing id. A request socket's envelope ends at the first empty part;
    // a peer that sends without one (a dealer) has the routing id alone, and all else is body.
    size_t envelope = 1;
    for (size_t i = 1; i < in.count; ++i) {
        if (zmq_msg_size(&in.parts[i]) == 0) {
            envelope = i + 1;
            break;
        }
    }
    const size_t bodyParts = in.count - envelope;
    zmq_msg_t* body = bodyParts == 1 ? &in.parts[envelope] : nullptr;

    // A request of several parts is still one request: since the protocol has single frames
    // only, it is answered as undecodable.
    IRpcDataMessage* reply = nullptr;
    u64 wireSize = 0;
    if (body && zmq_msg_size(body) > 0) {
        IRpcDataMessage* request = nullptr;
        if (CreateRpcDataMessage(&request) == StatusOk) {
            if (request->Deserialize(zmq_msg_data(body), zmq_msg_size(body)) == StatusOk && handler) {
                handler(context, request, &reply);
                if (reply) reply->GetWireSize(&wireSize);
            }
            DestroyVarnelObject(request);
        }
    }

    zmq_msg_t out;
    bool written = false;
    if (reply) {
        if (zmq_msg_init_size(&out, size_t(wireSize)) == 0) {
            written = reply->Serialize(zmq_msg_data(&out), wireSize) == StatusOk;
            if (!written) zmq_msg_close(&out);
        }
        DestroyVarnelObject(reply);
    }
    if (!written) {
        if (zmq_msg_init_size(&out, kEmptyReplySize) != 0) return false;
        memset(zmq_msg_data(&out), 0, kEmptyReplySize);
    }
    // The envelope as it came, then the reply: the router finds the peer by the first part.
    bool sent = true;
    for (size_t i = 0; i < envelope && sent; ++i) {
        sent = SendPart(socket, zmq_msg_data(&in.parts[i]), zmq_msg_size(&in.parts[i]), true);
    }
    if (!sent || zmq_msg_send(&out, socket, ZMQ_DONTWAIT) < 0) zmq_msg_close(&out);
    return true;
}

// ---- The server ----------------------------------------------------------------------------

CVarnelRpcServer::CVarnelRpcServer()
    : port(0), thread(nullptr), handler(nullptr), handlerContext(nullptr), zmqContext(nullptr),
      bindAddress("127.0.0.1") {}

CVarnelRpcServer::~CVarnelRpcServer() {
    std::lock_guard<std::mutex> guard(lock);
    if (thread) {
        thread->Stop(kRpcServerStopWaitMs);
        delete thread;
        thread = nullptr;
    }
    if (zmqContext) zmq_ctx_term(zmqContext);
    zmqContext = nullptr;
}

SVarnelStatus CVarnelRpcServer::SetRequestHandler(RpcRequestHandler requestHandler, void* context) {
    handler = requestHandler;
    handlerContext = context;
    return StatusOk;
}

SVarnelStatus CVarnelRpcServer::SetBindAddress(const char* address) {
    std::lock_guard<std::mutex> guard(lock);
    if (thread) return StatusNotReady;
    bindAddress = address && *address ? address : "127.0.0.1";
    return StatusOk;
}

SVarnelStatus CVarnelRpcServer::Start(u16 serverPort) {
    std::lock_guard<std::mutex> guard(lock);
    if (!zmqContext) return StatusNoContext;
    if (thread) {
        LogMessage(LogError, 0, "RPC Server is already listening on %s.", endpoint.c_str());
        return StatusNotReady;
    }
    port = serverPort;

    // Names are resolved here: ZeroMQ binds only numeric addresses and interface names.
    std::string why;
    const std::vector<std::string> addresses = platform::ListenAddresses(bindAddress, &why);
    if (addresses.empty()) {
        LogMessage(LogError, 0, "RPC Server unable to listen on %s: %s",
                   RpcBindEndpoint(bindAddress, port).c_str(), why.c_str());
        return StatusNotReady;
    }

    // Bound here, not in the thread, so that a port still held elsewhere reaches the caller.
    void* socket = zmq_socket(zmqContext, ZMQ_ROUTER);
    if (!socket) {
        LogMessage(LogError, 0, "RPC Server unable to create its socket: %s", zmq_strerror(zmq_errno()));
        return StatusNotReady;
    }
    const int linger = 0, queue = kRpcServerQueueLength;
    const int64_t largest = int64_t(kRpcMaxMessageSize);
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(socket, ZMQ_MAXMSGSIZE, &largest, sizeof largest);
    zmq_setsockopt(socket, ZMQ_SNDHWM, &queue, sizeof queue);
    zmq_setsockopt(socket, ZMQ_RCVHWM, &queue, sizeof queue);
    for (const std::string& address : addresses) {
        if (platform::IsIpv6Literal(address)) {
            const int ipv6 = 1;
            zmq_setsockopt(socket, ZMQ_IPV6, &ipv6, sizeof ipv6);
        }
    }

    std::string first;
    u16 boundPort = port;
    for (const std::string& address : addresses) {
        // With port 0 the first bind picks a free port; the others take the same one.
        const std::string wanted = RpcBindEndpoint(address, boundPort);
        if (zmq_bind(socket, wanted.c_str()) != 0) {
            const int error = zmq_errno();
            // A name may also stand for an address of a kind this machine has not (IPv6 off).
            if (addresses.size() > 1 && (error == EADDRNOTAVAIL || error == EAFNOSUPPORT)) continue;
            LogMessage(LogError, 0, "RPC Server unable to listen on %s: %s", wanted.c_str(), zmq_strerror(error));
            zmq_close(socket);
            return StatusNotReady;
        }
        char bound[256] = {};
        size_t boundSize = sizeof bound - 1;
        if (zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, bound, &boundSize) != 0) bound[0] = 0;
        const std::string made = bound[0] ? bound : wanted;
        if (first.empty()) {
            first = made;
            const size_t colon = made.rfind(':');
            if (colon != std::string::npos) boundPort = u16(strtoul(made.c_str() + colon + 1, nullptr, 10));
        }
    }
    if (first.empty()) {
        LogMessage(LogError, 0, "RPC Server unable to listen on %s: no address of it is available here",
                   RpcBindEndpoint(bindAddress, port).c_str());
        zmq_close(socket);
        return StatusNotReady;
    }

    auto* serverThread = new (std::nothrow) RpcServerThread(&EngineThreadRegistry(), this, socket);
    if (!serverThread) {
        zmq_close(socket);
        return StatusOutOfMemory;
    }
    if (!serverThread->Create() || !serverThread->Resume()) {
        LogMessage(LogError, 0, "RPC Server unable to start its thread.");
        delete serverThread;  // closes the socket it never used
        return StatusOutOfMemory;
    }
    thread = serverThread;
    endpoint = first;
    return StatusOk;
}

SVarnelStatus CVarnelRpcServer::Stop() {
    std::lock_guard<std::mutex> guard(lock);
    if (!thread) return StatusOk;
    // The loop sees the request at its next poll; a request in hand is answered first.
    thread->Stop(kRpcServerStopWaitMs);
    delete thread;  // waits on for a thread that was slower than that
    thread = nullptr;
    endpoint.clear();
    // A closed socket lets go of its port only later, in the context's own threads; ending the
    // context waits for that, so the port is free when Stop returns. The next Start gets a new one.
    if (zmqContext) zmq_ctx_term(zmqContext);
    zmqContext = zmq_ctx_new();
    return StatusOk;
}

SVarnelStatus CVarnelRpcServer::GetBoundEndpoint(char* buffer, u64 size) {
    if (!buffer) return StatusInvalidArgument;
    std::lock_guard<std::mutex> guard(lock);
    if (size < endpoint.size() + 1) return StatusBadSize;
    memcpy(buffer, endpoint.c_str(), endpoint.size() + 1);
    return StatusOk;
}

SVarnelStatus VarnelRpcServerFactory(IVarnelRpcServer** out) {
    if (!out) return StatusInvalidArgument;
    auto* server = new (std::nothrow) CVarnelRpcServer();
    if (!server) return StatusOutOfMemory;
    server->zmqContext = zmq_ctx_new();
    if (!server->zmqContext) {
        delete server;
        return StatusOutOfMemory;
    }
    const SVarnelStatus status = server->QueryInterface(reinterpret_cast<void**>(out), IVarnelRpcServer::Iid());
    if (status != StatusOk) delete server;
    return status;
}
