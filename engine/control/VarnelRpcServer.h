#pragma once
// The engine's request/reply server: one object whose request thread takes one request at a time,
// hands it to the installed request handler and sends back exactly one reply for every request it
// takes (the handler's reply, or 96 zero bytes when there is none). The server knows nothing of
// the commands: they are the request handler's business.
//
// The socket sees every peer's envelope (a router socket: the peer's routing id, any routing
// frames and the empty delimiter of a request socket) and sends each reply back with the envelope
// its request came in, so what one peer sends, or a peer that leaves before its answer, never
// moves another peer's reply. Each peer may have only a few requests waiting and a few replies on
// their way, and a reply to a peer whose queue is full is dropped, so a peer that sends and never
// reads cannot make the engine hold more.
//
// Peers do not reach the socket directly: a relay of the server's own takes their TCP
// connections and passes each to the socket, which listens on a local socket in a folder only
// this user can enter, through its guard (RpcPeerGuard.h), which refuses other protocols, old
// ZeroMQ framing and strangers, bounds what a peer may send, what strangers may cost and what
// one client may hold. The door's thread takes new connections, carries strangers' bytes and
// answers the socket's ZAP requests; the peers' thread carries the bytes of known peers only.
//
// The socket lets in only clients that prove a key the server knows (the CURVE mechanism, asked
// through a ZAP handler of the server's own, which also makes the socket refuse ZeroMQ 1.0): the
// key in the request/reply secret, which all its holders share, and the keys in the list of
// allowed clients beside it (RpcSecret.h), which the server reads again when it changes,
// shutting out at once the clients whose line went. A secret that cannot be used (others may
// read it, it is another user's, it is damaged) or cannot be made keeps the server off, with a
// message that says how to mend it. Only when told to serve without a secret does it serve, and
// then only this machine, unchecked.
//
// The server binds 127.0.0.1 unless told otherwise: its peers may switch neurons, inject current
// and create shared memory, so it is not offered to the network by default.
#include "runtime/BasicThread.h"
#include "varnel/RpcDataMessage.h"
#include "varnel/VarnelObject.h"

#include <memory>
#include <mutex>
#include <string>

/// A request handler: reads the request and stores a new reply message in `*reply` (which then
/// belongs to the server), or leaves it null for no reply. Called on the server's thread only.
using RpcRequestHandler = void (*)(void* context, IRpcDataMessage* request, IRpcDataMessage** reply);
/// Who asks: the connection (`peer`: the same number for every request that comes over one
/// connection, one socket of a client's, and another for each other connection) and the client,
/// one number for all connections of one key (every holder of the shared secret is one client;
/// without a secret each connection is a client of its own), never 0, with the name the log
/// gives it.
struct SRpcCaller {
    u64 peer = 0;
    u64 client = 0;
    const char* clientName = "";
};
/// A request handler that is told the caller.
using RpcClientRequestHandler = void (*)(void* context, const SRpcCaller& caller, IRpcDataMessage* request,
                                         IRpcDataMessage** reply);

/// Threads of a running server: the request thread, the door's and the known peers' (all of
/// ThreadCategoryServer).
inline constexpr int kRpcServerThreads = 3;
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
    /// 4: reads the secret (making it when there is none) and the list of allowed clients, then
    /// listens on `port` on every address the bind address stands for (a host name is resolved;
    /// addresses of a kind this machine does not have are skipped) and starts the threads. 0 once
    /// it listens and the threads run; StatusInvalidArgument (logged, with the file, what is wrong
    /// and how to mend it) when the secret or the list cannot be used or made and the server was
    /// not told to serve without a secret, or when told so for an address other machines reach;
    /// StatusNotReady (logged) when the address names nothing, a listen fails, or the server
    /// already runs; StatusNoContext without a ZeroMQ context; StatusOutOfMemory when a thread
    /// cannot be created. Nothing is left running after a failure.
    virtual SVarnelStatus Start(u16 port) = 0;
    /// 5: ends the threads (they see the request within kRpcServerPollMs, after the request in
    /// hand), closes every connection and the sockets and renews the ZeroMQ context, so the port
    /// is free again when it returns; 0, also when nothing runs.
    virtual SVarnelStatus Stop() = 0;
    /// 6: the interface address Start binds: an IPv4 or IPv6 literal, a host or interface name,
    /// or "*" for every interface. Null or empty restores 127.0.0.1. StatusNotReady while running.
    virtual SVarnelStatus SetBindAddress(const char* address) = 0;
    /// 7: copies the (first) bound endpoint ("tcp://127.0.0.1:9107") into `buffer`,
    /// zero-terminated; "" while not running. StatusInvalidArgument for a null buffer, StatusBadSize when it is short.
    virtual SVarnelStatus GetBoundEndpoint(char* buffer, u64 size) = 0;
    /// 8: the file the next Start reads (or makes) the secret from; null or "" restores
    /// RpcSecretPath(). StatusNotReady while running.
    virtual SVarnelStatus SetSecretFile(const char* path) = 0;
    /// 9: as SetRequestHandler, for a handler that is told the caller; it replaces the other.
    virtual SVarnelStatus SetClientRequestHandler(RpcClientRequestHandler handler, void* context) = 0;
    /// 10: whether the next Start, finding no usable secret, serves this machine without one
    /// (only a loopback address is served so). StatusNotReady while running.
    virtual SVarnelStatus SetServeWithoutSecret(bool allowed) = 0;

protected:
    ~IVarnelRpcServer() = default;
};

class CVarnelRpcServer;
class CRpcPeerGuard;
class CRpcClientList;
struct SRpcGuardCounts;
struct SRpcGuardLimits;
namespace platform {
class StreamRelay;
}

/// The server thread: its body is the receive loop.
class RpcServerThread : public BasicThread {
public:
    RpcServerThread(ThreadRegistry* registry, CVarnelRpcServer* owner, void* replySocket);
    ~RpcServerThread() override;
    i32 Run() override;

private:
    /// Receives the message that is waiting and answers it with exactly one reply under its
    /// envelope. False when the socket or its context has ended.
    bool ServeOne();

    CVarnelRpcServer* server;  ///< the server it serves
    void* socket;              ///< the bound router socket; the thread closes it when it ends
    RpcRequestHandler handler = nullptr;          ///< read from the server when the thread begins
    RpcClientRequestHandler clientHandler = nullptr;  ///< read from the server when the thread begins
    void* context = nullptr;                      ///< the handler's context
};

/// The door's thread: it runs the relay's door, which takes the peers' connections and carries
/// strangers' bytes, answers the socket's ZAP requests (which peer holds a key the server lets
/// in), and reads the list of allowed clients again when it changes.
class RpcGuardThread : public BasicThread {
public:
    RpcGuardThread(ThreadRegistry* registry, CVarnelRpcServer* owner, void* zapSocket);
    ~RpcGuardThread() override;
    i32 Run() override;

private:
    /// Answers one ZAP request; false when the socket or its context has ended.
    bool AnswerZap();

    CVarnelRpcServer* server;
    void* zap;  ///< the ZAP handler's reply socket; the thread closes it when it ends
};

/// The known peers' thread: it carries the bytes of the connections the door promoted.
class RpcPeerThread : public BasicThread {
public:
    RpcPeerThread(ThreadRegistry* registry, CVarnelRpcServer* owner);
    ~RpcPeerThread() override;
    i32 Run() override;

private:
    CVarnelRpcServer* server;
};

class CVarnelRpcServer : public VarnelImpl<IVarnelRpcServer> {
public:
    CVarnelRpcServer();
    /// Stops the threads, then ends the ZeroMQ context.
    ~CVarnelRpcServer() override;
    CVarnelRpcServer(const CVarnelRpcServer&) = delete;
    CVarnelRpcServer& operator=(const CVarnelRpcServer&) = delete;

    SVarnelStatus SetRequestHandler(RpcRequestHandler handler, void* context) override;
    SVarnelStatus Start(u16 port) override;
    SVarnelStatus Stop() override;
    SVarnelStatus SetBindAddress(const char* address) override;
    SVarnelStatus GetBoundEndpoint(char* buffer, u64 size) override;
    SVarnelStatus SetSecretFile(const char* path) override;
    SVarnelStatus SetClientRequestHandler(RpcClientRequestHandler handler, void* context) override;
    SVarnelStatus SetServeWithoutSecret(bool allowed) override;

    /// Bounds of the door for the next Start (tests); without them the constants of
    /// RpcPeerGuard.h, with the cap the descriptor limit allows.
    void SetGuardLimits(const SRpcGuardLimits& limits);
    /// Whether the running server lets in only the secret's holders.
    bool Authenticates() const { return authenticating; }
    /// What the door has done so far (null while not running).
    const SRpcGuardCounts* GuardCounts() const;
    /// The most connections the running server takes.
    u32 ConnectionCap() const;
    /// The running door (null while not running), for tests.
    CRpcPeerGuard* Guard() const { return guard.get(); }
    platform::StreamRelay* Relay() const { return relay.get(); }

    u16 port;                        ///< the port given to Start
    RpcServerThread* thread;         ///< owned; null while not running
    RpcGuardThread* guardThread;     ///< owned; null while not running
    RpcPeerThread* peerThread;       ///< owned; null while not running
    RpcRequestHandler handler;       ///< null until installed
    RpcClientRequestHandler clientHandler;  ///< null until installed (it takes the place of `handler`)
    void* handlerContext;            ///< handed back to the handler
    void* zmqContext;                ///< owned; made with the server, renewed by every Stop
    std::string bindAddress;         ///< interface address of the next Start
    std::string endpoint;            ///< what the relay listens on; "" while not running
    std::string secretFile;          ///< where the secret is; "" for RpcSecretPath()

    /// The running relay and its guard (the guard thread's alone while it runs).
    std::unique_ptr<platform::StreamRelay> relay;
    std::unique_ptr<CRpcPeerGuard> guard;
    /// The keys the ZAP handler lets in (the secret's shared one and the list's), while running.
    std::unique_ptr<CRpcClientList> clients;
    bool authenticating = false;     ///< the running server uses the secret
    bool serveWithoutSecret = false; ///< the next Start may serve this machine without a secret

private:
    std::unique_ptr<SRpcGuardLimits> guardLimits;  ///< set by SetGuardLimits
    /// Ends the threads and everything Start made (the lock held).
    void Shutdown();
    /// Shutdown after a failed start, and a fresh ZeroMQ context (the lock held).
    void Abandon();
    std::mutex lock;                 ///< guards the running parts against concurrent Start/Stop
    std::string privateFolder;       ///< the folder of the socket's local endpoint
};

/// Makes a server with its own ZeroMQ context and hands it out with one reference: 0, or
/// StatusOutOfMemory (nothing made) when the object or its context cannot be made.
SVarnelStatus VarnelRpcServerFactory(IVarnelRpcServer** out);

/// The ZeroMQ endpoint for an interface address and port: "tcp://address:port", with an IPv6
/// literal in brackets.
std::string RpcBindEndpoint(const std::string& address, u16 port);
