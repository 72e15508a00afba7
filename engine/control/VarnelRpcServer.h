#pragma once
// The engine's request/reply server: one object with one thread that owns a ZeroMQ socket, takes
// one request at a time, hands it to the installed request handler and sends back exactly one
// reply for every request it takes (the handler's reply, or 96 zero bytes when there is none).
// The server knows nothing of the commands: they are the request handler's business.
//
// The socket sees every peer's envelope (a router socket: the peer's routing id, any routing
// frames and the empty delimiter of a request socket) and sends each reply back with the envelope
// its request came in, so what one peer sends, or a peer that leaves before its answer, never
// moves another peer's reply. Incoming frames longer than the largest message are refused at their
// header, before anything is allocated for them, by dropping that connection; each peer may have
// only a few requests waiting and a few replies on their way, and a reply to a peer whose queue is
// full is dropped, so a peer that sends and never reads cannot make the engine hold more.
//
// The server binds 127.0.0.1 unless told otherwise: its peers may switch neurons, inject current
// and create shared memory, so it is not offered to the network by default.
#include "runtime/BasicThread.h"
#include "varnel/RpcDataMessage.h"
#include "varnel/VarnelObject.h"

#include <mutex>
#include <string>

/// A request handler: reads the request and stores a new reply message in `*reply` (which then
/// belongs to the server), or leaves it null for no reply. Called on the server's thread only.
using RpcRequestHandler = void (*)(void* context, IRpcDataMessage* request, IRpcDataMessage** reply);

/// How long the server thread waits for a request before it looks at its stop flag again.
inline constexpr int kRpcServerPollMs = 100;
/// How long Stop waits for the thread before reporting it (it then waits on until the thread ends).
inline constexpr u32 kRpcServerStopWaitMs = 5000;
/// Requests of one peer the server socket queues before it stops reading that peer, and replies
/// to one peer it queues before it drops the next one.
inline constexpr int kRpcServerQueueLength = 4;
/// Most parts of one incoming message the server keeps: the routing id, a few routing frames, the
/// delimiter and the request. No request socket makes more; such a message goes unanswered.
inline constexpr size_t kRpcServerMaxParts = 16;

class IVarnelRpcServer : public IVarnelObject {
public:
    static const IVarnelGuid& Iid() { return IID_IVarnelRpcServer; }
    // 0 AddRef, 1 Release (counts down only), 2 QueryInterface.

    /// 3: stores the handler and its context; 0. The thread reads them when it begins, so they
    /// are installed before Start.
    virtual SVarnelStatus SetRequestHandler(RpcRequestHandler handler, void* context) = 0;
    /// 4: binds the socket to `port` on every address the bind address stands for (a host name
    /// is resolved; addresses of a kind this machine does not have are skipped), then starts the
    /// server thread. 0 once it listens and the thread runs; StatusNotReady (logged) when the
    /// address names nothing, a bind fails or the server already runs; StatusNoContext without a
    /// ZeroMQ context; StatusOutOfMemory when the thread cannot be created. Nothing is left
    /// running after a failure.
    virtual SVarnelStatus Start(u16 port) = 0;
    /// 5: ends the server thread (it sees the request within kRpcServerPollMs, after the request
    /// in hand), closes the socket and renews the ZeroMQ context, so the port is free again when
    /// it returns; 0, also when nothing runs.
    virtual SVarnelStatus Stop() = 0;
    /// 6: the interface address Start binds: an IPv4 or IPv6 literal, a host or interface name,
    /// or "*" for every interface. Null or empty restores 127.0.0.1. StatusNotReady while running.
    virtual SVarnelStatus SetBindAddress(const char* address) = 0;
    /// 7: copies the (first) bound endpoint ("tcp://127.0.0.1:9107") into `buffer`,
    /// zero-terminated; "" while not running. StatusInvalidArgument for a null buffer, StatusBadSize when it is short.
    virtual SVarnelStatus GetBoundEndpoint(char* buffer, u64 size) = 0;

protected:
    ~IVarnelRpcServer() = default;
};

class CVarnelRpcServer;

/// The server thread: its body is the receive loop.
class RpcServerThread : public BasicThread {
public:
    RpcServerThread(ThreadRegistry* registry, CVarnelRpcServer* owner, void* replySocket);
    ~RpcServerThread() override;
    i32 Run() override;

private:
    /// Receives the message that is waiting and answers it with exactly one reply under its
    /// envelope. False when the socket or its context has ended.
    bool ServeOne(RpcRequestHandler handler, void* context);

    CVarnelRpcServer* server;  ///< the server it serves
    void* socket;              ///< the bound router socket; the thread closes it when it ends
};

class CVarnelRpcServer : public VarnelImpl<IVarnelRpcServer> {
public:
    CVarnelRpcServer();
    /// Stops the thread, then ends the ZeroMQ context.
    ~CVarnelRpcServer() override;
    CVarnelRpcServer(const CVarnelRpcServer&) = delete;
    CVarnelRpcServer& operator=(const CVarnelRpcServer&) = delete;

    SVarnelStatus SetRequestHandler(RpcRequestHandler handler, void* context) override;
    SVarnelStatus Start(u16 port) override;
    SVarnelStatus Stop() override;
    SVarnelStatus SetBindAddress(const char* address) override;
    SVarnelStatus GetBoundEndpoint(char* buffer, u64 size) override;

    u16 port;                        ///< the port given to Start
    RpcServerThread* thread;         ///< owned; null while not running
    RpcRequestHandler handler;       ///< null until installed
    void* handlerContext;            ///< handed back to the handler
    void* zmqContext;                ///< owned; made with the server, renewed by every Stop
    std::string bindAddress;         ///< interface address of the next Start
    std::string endpoint;            ///< what the socket is bound to; "" while not running

private:
    std::mutex lock;                 ///< guards thread and endpoint against concurrent Start/Stop
};

/// Makes a server with its own ZeroMQ context and hands it out with one reference: 0, or
/// StatusOutOfMemory (nothing made) when the object or its context cannot be made.
SVarnelStatus VarnelRpcServerFactory(IVarnelRpcServer** out);

/// The ZeroMQ endpoint for an interface address and port: "tcp://address:port", with an IPv6
/// literal in brackets.
std::string RpcBindEndpoint(const std::string& address, u16 port);
