#include "control/VarnelRpcServer.h"

#include "varnel/VarnelLog.h"

#include <zmq.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

/// What an undecodable request, or a request without reply, is answered with.
constexpr size_t kEmptyReplySize = kRpcHeaderSize;

void SendFrame(void* socket, zmq_msg_t* frame) {
    if (zmq_msg_send(frame, socket, 0) < 0) zmq_msg_close(frame);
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
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    if (zmq_msg_recv(&frame, socket, ZMQ_DONTWAIT) < 0) {
        const int error = zmq_errno();
        zmq_msg_close(&frame);
        // Nothing was taken, so nothing is owed.
        return error == EAGAIN || error == EINTR;
    }
    // A request of several parts is still one request: take them all, and since the protocol
    // has single frames only, answer it as undecodable.
    bool singlePart = true;
    while (zmq_msg_more(&frame)) {
        singlePart = false;
        zmq_msg_close(&frame);
        zmq_msg_init(&frame);
        if (zmq_msg_recv(&frame, socket, 0) < 0) break;
    }

    IRpcDataMessage* reply = nullptr;
    u64 wireSize = 0;
    const size_t size = zmq_msg_size(&frame);
    if (singlePart && size > 0) {
        IRpcDataMessage* request = nullptr;
        if (CreateRpcDataMessage(&request) == StatusOk) {
            if (request->Deserialize(zmq_msg_data(&frame), size) == StatusOk && handler) {
                handler(context, request, &reply);
                if (reply) reply->GetWireSize(&wireSize);
            }
            DestroyVarnelObject(request);
        }
    }
    zmq_msg_close(&frame);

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
    SendFrame(socket, &out);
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
    const std::string wanted = RpcBindEndpoint(bindAddress, port);

    // Bound here, not in the thread, so that a port still held elsewhere reaches the caller.
    void* socket = zmq_socket(zmqContext, ZMQ_REP);
    if (!socket) {
        LogMessage(LogError, 0, "RPC Server unable to create its socket: %s", zmq_strerror(zmq_errno()));
        return StatusNotReady;
    }
    const int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    if (bindAddress.find(':') != std::string::npos) {
        const int ipv6 = 1;
        zmq_setsockopt(socket, ZMQ_IPV6, &ipv6, sizeof ipv6);
    }
    if (zmq_bind(socket, wanted.c_str()) != 0) {
        LogMessage(LogError, 0, "RPC Server unable to listen on %s: %s", wanted.c_str(), zmq_strerror(zmq_errno()));
        zmq_close(socket);
        return StatusNotReady;
    }
    char bound[256] = {};
    size_t boundSize = sizeof bound - 1;
    if (zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, bound, &boundSize) != 0) bound[0] = 0;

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
    endpoint = bound[0] ? bound : wanted;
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
