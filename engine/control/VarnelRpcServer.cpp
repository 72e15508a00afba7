#include "control/VarnelRpcServer.h"

#include "control/RpcClientList.h"
#include "control/RpcPeerGuard.h"
#include "platform/Clock.h"
#include "platform/HostAddress.h"
#include "platform/PrivateFile.h"
#include "platform/StreamRelay.h"
#include "varnel/RpcSecret.h"
#include "varnel/VarnelLog.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace {

/// What an undecodable request, or a request without reply, is answered with.
constexpr size_t kEmptyReplySize = kRpcHeaderSize;
/// Where a context's ZAP handler listens (ZeroMQ's fixed name).
constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";
/// The local sockets' names inside the server's private folder: the one the relay's newcomers
/// reach, and the one for peers trusted before they reach it (the owner's programs, sources
/// proven lately).
constexpr const char* kInsideName = "/server";
constexpr const char* kKnownInsideName = "/known";
/// ZeroMQ's own threads of a server, one for each of its local sockets: the handshakes and
/// cryptography of the newcomers run on the first, the trusted peers' on the second, so that a
/// flood of strangers' key agreements never waits in front of a trusted peer's request.
constexpr int kServerIoThreads = 2;
constexpr u64 kNewcomersIoThread = 1, kTrustedIoThread = 2;  // ZeroMQ's affinity masks
/// How often the door's thread looks for handshakes that take too long.
constexpr u64 kSweepIntervalNs = 50000000;
/// How often the door looks whether the list of allowed clients has changed (and before every
/// handshake it answers, at most this often).
constexpr u64 kListCheckNs = 200000000;

/// A ZeroMQ context for a server.
void* NewServerContext() {
    void* context = zmq_ctx_new();
    if (context) zmq_ctx_set(context, ZMQ_IO_THREADS, kServerIoThreads);
    return context;
}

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

/// The number the handler knows a peer by: FNV-1a of its routing id.
u64 PeerNumber(const zmq_msg_t* id) {
    zmq_msg_t* part = const_cast<zmq_msg_t*>(id);
    return RpcFnv1a(zmq_msg_data(part), zmq_msg_size(part));
}

/// One part of a ZAP message as text (at most `limit` bytes).
std::string PartText(zmq_msg_t* part, size_t limit = 64) {
    const size_t n = std::min(zmq_msg_size(part), limit);
    return std::string(static_cast<const char*>(zmq_msg_data(part)), n);
}

}  // namespace

std::string RpcBindEndpoint(const std::string& address, u16 port) {
    const bool ipv6Literal = address.find(':') != std::string::npos && address.front() != '[';
    return "tcp://" + (ipv6Literal ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// ---- The server thread ---------------------------------------------------------------------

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
        handler = server->handler;
        clientHandler = server->clientHandler;
        context = server->handlerContext;
        while (CheckPoint()) {
            zmq_pollitem_t item{socket, 0, ZMQ_POLLIN, 0};
            const int ready = zmq_poll(&item, 1, kRpcServerPollMs);
            if (ready < 0) {
                if (zmq_errno() == EINTR) continue;
                break;  // the context has ended
            }
            if (ready == 0 || !(item.revents & ZMQ_POLLIN)) continue;
            if (!ServeOne()) break;
        }
        zmq_close(socket);
        socket = nullptr;
    }
    LogConsoleWrite("### BYE FROM RPC THREAD\n", 24);
    return 0;
}

bool RpcServerThread::ServeOne() {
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

    // Who asks: the connection the message came over (the relay's, which the server's side of
    // it tells) and the key its handshake proved.
    zmq_msg_t* last = &in.parts[in.count - 1];
    const char* userId = zmq_msg_gets(last, "User-Id");
    const int fd = zmq_msg_get(last, ZMQ_SRCFD);
    u64 connection = 0;
    const bool relayed = fd >= 0 && server->relay && server->relay->ConnectionOfServerSide(fd, &connection);
    SRpcCaller caller;
    caller.peer = PeerNumber(&in.parts[0]);
    std::string name;
    if (server->authenticating && server->clients && userId && *userId) {
        if (!server->clients->Lookup(userId, &caller.client, &name)) {
            // Its key went off the list after its handshake: nothing more is done for it.
            if (relayed) server->relay->Drop(connection);
            return true;
        }
    } else {
        caller.client = caller.peer | 1;  // without keys each connection is a client of its own
        name = "a peer without a key";
    }
    caller.clientName = name.c_str();
    if (relayed && server->guard) server->guard->Attribute(connection, caller.client, name);

    // A request of several parts is still one request: since the protocol has single frames
    // only, it is answered as undecodable.
    IRpcDataMessage* reply = nullptr;
    u64 wireSize = 0;
    if (body && zmq_msg_size(body) > 0) {
        IRpcDataMessage* request = nullptr;
        if (CreateRpcDataMessage(&request) == StatusOk) {
            if (request->Deserialize(zmq_msg_data(body), zmq_msg_size(body)) == StatusOk) {
                if (clientHandler) {
                    clientHandler(context, caller, request, &reply);
                } else if (handler) {
                    handler(context, request, &reply);
                }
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

// ---- The door's thread ---------------------------------------------------------------------

RpcGuardThread::RpcGuardThread(ThreadRegistry* registry, CVarnelRpcServer* owner, void* zapSocket)
    : BasicThread(registry, false, ThreadCategoryServer, nullptr), server(owner), zap(zapSocket) {
    SetName("RpcGuardThread");
}

RpcGuardThread::~RpcGuardThread() {
    Stop(kThreadWaitInfinite);
    if (zap) zmq_close(zap);
}

i32 RpcGuardThread::Run() {
    if (server && zap && server->relay) {
        platform::StreamRelay& relay = *server->relay;
        u64 lastSweep = platform::MonotonicNanos();
        while (CheckPoint()) {
            zmq_pollitem_t items[2] = {{zap, 0, ZMQ_POLLIN, 0}, {nullptr, relay.Descriptor(), ZMQ_POLLIN, 0}};
            const int ready = zmq_poll(items, 2, kRpcServerPollMs);
            if (ready < 0 && zmq_errno() != EINTR) break;  // the context has ended
            if (ready > 0 && (items[0].revents & ZMQ_POLLIN) && !AnswerZap()) break;
            if (ready > 0 && (items[1].revents & ZMQ_POLLIN)) relay.Serve(0);
            const u64 now = platform::MonotonicNanos();
            if (server->clients) {
                const std::vector<u64> gone = server->clients->ReloadIfChanged(now, kListCheckNs);
                if (!gone.empty()) server->guard->ShutOut(gone);
            }
            if (now - lastSweep >= kSweepIntervalNs) {
                lastSweep = now;
                server->guard->Sweep();
            }
        }
    }
    if (zap) zmq_close(zap);
    zap = nullptr;
    return 0;
}

bool RpcGuardThread::AnswerZap() {
    // version, request id, domain, address, identity, mechanism, credentials...
    std::vector<zmq_msg_t> parts;
    bool more = true;
    while (more) {
        parts.emplace_back();
        zmq_msg_init(&parts.back());
        int got = zmq_msg_recv(&parts.back(), zap, ZMQ_DONTWAIT);
        while (got < 0 && zmq_errno() == EINTR) got = zmq_msg_recv(&parts.back(), zap, 0);
        if (got < 0) {
            const int error = zmq_errno();
            for (zmq_msg_t& p : parts) zmq_msg_close(&p);
            return parts.size() == 1 && error == EAGAIN;
        }
        more = zmq_msg_more(&parts.back());
    }
    bool accept = false;
    std::string requestId, userId;
    if (parts.size() >= 6) {
        requestId.assign(static_cast<const char*>(zmq_msg_data(&parts[1])), zmq_msg_size(&parts[1]));
        const std::string domain = PartText(&parts[2]);
        const std::string mechanism = PartText(&parts[5]);
        if (domain == kRpcZapDomain) {
            if (server->authenticating && server->clients) {
                // The list as it stands now (one look at the file's stamp): a line taken out a
                // moment ago lets nobody in, and one a program put there just now lets it in.
                const std::vector<u64> gone = server->clients->ReloadIfChanged(platform::MonotonicNanos(), 0);
                if (!gone.empty()) server->guard->ShutOut(gone);
                const bool curve = mechanism == "CURVE" && parts.size() >= 7 && zmq_msg_size(&parts[6]) == 32;
                const u8* key = curve ? static_cast<const u8*>(zmq_msg_data(&parts[6])) : nullptr;
                accept = curve && server->clients->Allows(key, &userId);
            } else {
                accept = mechanism == "NULL";
            }
        }
    }
    for (zmq_msg_t& p : parts) zmq_msg_close(&p);
    const char* code = accept ? "200" : "400";
    const char* text = accept ? "OK" : "not a key this server lets in";
    zmq_send(zap, "1.0", 3, ZMQ_SNDMORE);
    zmq_send(zap, requestId.data(), requestId.size(), ZMQ_SNDMORE);
    zmq_send(zap, code, 3, ZMQ_SNDMORE);
    zmq_send(zap, text, strlen(text), ZMQ_SNDMORE);
    zmq_send(zap, userId.data(), userId.size(), ZMQ_SNDMORE);
    zmq_send(zap, "", 0, 0);
    return true;
}

// ---- The known peers' thread ---------------------------------------------------------------

RpcPeerThread::RpcPeerThread(ThreadRegistry* registry, CVarnelRpcServer* owner)
    : BasicThread(registry, false, ThreadCategoryServer, nullptr), server(owner) {
    SetName("RpcPeerThread");
}

RpcPeerThread::~RpcPeerThread() { Stop(kThreadWaitInfinite); }

i32 RpcPeerThread::Run() {
    if (server && server->relay) {
        while (CheckPoint()) server->relay->ServeKnown(kRpcServerPollMs);
    }
    return 0;
}

// ---- The server ----------------------------------------------------------------------------

CVarnelRpcServer::CVarnelRpcServer()
    : port(0), thread(nullptr), guardThread(nullptr), peerThread(nullptr), handler(nullptr), clientHandler(nullptr),
      handlerContext(nullptr), zmqContext(nullptr), bindAddress("127.0.0.1") {}

CVarnelRpcServer::~CVarnelRpcServer() {
    std::lock_guard<std::mutex> guard(lock);
    Shutdown();
    if (zmqContext) zmq_ctx_term(zmqContext);
    zmqContext = nullptr;
}

SVarnelStatus CVarnelRpcServer::SetRequestHandler(RpcRequestHandler requestHandler, void* context) {
    handler = requestHandler;
    clientHandler = nullptr;
    handlerContext = context;
    return StatusOk;
}

SVarnelStatus CVarnelRpcServer::SetClientRequestHandler(RpcClientRequestHandler requestHandler, void* context) {
    clientHandler = requestHandler;
    handler = nullptr;
    handlerContext = context;
    return StatusOk;
}

SVarnelStatus CVarnelRpcServer::SetServeWithoutSecret(bool allowed) {
    std::lock_guard<std::mutex> guard(lock);
    if (thread) return StatusNotReady;
    serveWithoutSecret = allowed;
    return StatusOk;
}

SVarnelStatus CVarnelRpcServer::SetBindAddress(const char* address) {
    std::lock_guard<std::mutex> guard(lock);
    if (thread) return StatusNotReady;
    bindAddress = address && *address ? address : "127.0.0.1";
    return StatusOk;
}

SVarnelStatus CVarnelRpcServer::SetSecretFile(const char* path) {
    std::lock_guard<std::mutex> guard(lock);
    if (thread) return StatusNotReady;
    secretFile = path ? path : "";
    return StatusOk;
}

void CVarnelRpcServer::SetGuardLimits(const SRpcGuardLimits& limits) {
    std::lock_guard<std::mutex> hold(lock);
    guardLimits = std::make_unique<SRpcGuardLimits>(limits);
}

const SRpcGuardCounts* CVarnelRpcServer::GuardCounts() const { return guard ? &guard->Counts() : nullptr; }

u32 CVarnelRpcServer::ConnectionCap() const { return guard ? guard->Limits().maxConnections : 0; }

void CVarnelRpcServer::Abandon() {
    Shutdown();
    // A socket closed in a failed start may still hold its endpoints in the context's threads.
    if (zmqContext) zmq_ctx_term(zmqContext);
    zmqContext = NewServerContext();
}

void CVarnelRpcServer::Shutdown() {
    // The door first: no new peer, and every connection closed, before the socket goes.
    if (guardThread) {
        guardThread->Stop(kRpcServerStopWaitMs);
        delete guardThread;  // waits on for a thread that was slower than that
        guardThread = nullptr;
    }
    if (peerThread) {
        peerThread->Stop(kRpcServerStopWaitMs);
        delete peerThread;
        peerThread = nullptr;
    }
    if (thread) {
        // The loop sees the request at its next poll; a request in hand is answered first.
        thread->Stop(kRpcServerStopWaitMs);
        delete thread;
        thread = nullptr;
    }
    // The request thread reads the relay, the guard and the list: they go after it.
    relay.reset();
    guard.reset();
    clients.reset();
    endpoint.clear();
    authenticating = false;
    if (!privateFolder.empty()) platform::RemovePrivateTempDirectory(privateFolder);
    privateFolder.clear();
}

SVarnelStatus CVarnelRpcServer::Start(u16 serverPort) {
    std::lock_guard<std::mutex> hold(lock);
    if (!zmqContext) return StatusNoContext;
    if (thread) {
        LogMessage(LogError, 0, "RPC Server is already listening on %s.", endpoint.c_str());
        return StatusNotReady;
    }
    port = serverPort;
    const std::string wanted = RpcBindEndpoint(bindAddress, port);

    // Every idle peer holds descriptors: the process may hold as many as the system lets it.
    const u32 cap = RpcConnectionCap(platform::RaiseOpenFileLimit());

    std::string why;
    const std::vector<std::string> addresses = platform::ListenAddresses(bindAddress, &why);
    if (addresses.empty()) {
        LogMessage(LogError, 0, "RPC Server unable to listen on %s: %s", wanted.c_str(), why.c_str());
        return StatusNotReady;
    }
    bool loopbackOnly = true;
    for (const std::string& a : addresses) loopbackOnly = loopbackOnly && platform::IsLoopbackAddress(a);

    // The secret, made the first time. A secret that cannot be used keeps the server off: its
    // owner meant to have one. Only when told to does the server serve without one, and then
    // only this machine's programs, unchecked.
    const std::string secretPath = secretFile.empty() ? RpcSecretPath() : secretFile;
    if (serveWithoutSecret && !loopbackOnly) {
        LogMessage(LogError, 0,
                   "RPC Server is off: it was told to serve without a secret (RpcServeWithoutSecret), which it does "
                   "on this machine's own address only, not on %s: other machines would reach it unchecked. Leave "
                   "<RpcAddress> at 127.0.0.1, or take out <RpcServeWithoutSecret>.",
                   wanted.c_str());
        return StatusInvalidArgument;
    }
    SRpcKeys keys;
    const RpcSecretState secret = LoadOrMakeRpcKeys(secretPath, &keys, &why);
    const bool haveSecret = secret == RpcSecretState::Read || secret == RpcSecretState::Made;
    if (!haveSecret && !serveWithoutSecret) {
        LogMessage(LogError, 0,
                   "RPC Server is off: its secret %s: %s. %s To serve this machine without a secret instead, set "
                   "<RpcServeWithoutSecret>1</RpcServeWithoutSecret> in BrenmoorConfig.xml.",
                   secret == RpcSecretState::Missing ? "cannot be made" : "cannot be used", why.c_str(),
                   RpcSecretRemedy(secretPath, secret, why).c_str());
        return StatusInvalidArgument;
    }
    if (secret == RpcSecretState::Made) {
        LogMessage(LogNormal, 0,
                   "RPC Server made its secret in %s: programs of this user on this machine are let in with keys of "
                   "their own (added to %s); a program elsewhere with a copy of the secret or a key on that list.",
                   secretPath.c_str(), RpcClientsPath(secretPath).c_str());
    }
    if (!haveSecret) {
        LogMessage(LogWarning, 0,
                   "RPC Server serves without a secret, as RpcServeWithoutSecret says (%s): this machine only, and "
                   "every program on it, of every user, may steer the simulation.",
                   why.c_str());
    }
    authenticating = haveSecret;
    if (haveSecret) {
        u8 sharedKey[32];
        if (!zmq_z85_decode(sharedKey, keys.clientPublic)) {
            LogMessage(LogError, 0, "RPC Server cannot read its own secret's keys.");
            Abandon();
            return StatusNotReady;
        }
        // The list of the clients' own keys beside the secret, made empty the first time. One that
        // cannot be used keeps the server off as the secret does.
        const std::string listPath = RpcClientsPath(secretPath);
        clients = std::make_unique<CRpcClientList>(listPath, sharedKey);
        std::string listWhy;
        if (!MakeRpcAllowedKeys(listPath, &listWhy) || !clients->Load(&listWhy)) {
            LogMessage(LogError, 0,
                       "RPC Server is off: its list of allowed clients cannot be used: %s. Make it its owner's alone "
                       "(chmod 600 %s), or remove it: the programs of this machine add their keys to a new one.",
                       listWhy.c_str(), listPath.c_str());
            memset(&keys, 0, sizeof keys);
            Abandon();
            return StatusInvalidArgument;
        }
        std::string keyWhy;
        if (!WriteRpcServerKey(secretPath, keys, &keyWhy)) {
            LogMessage(LogWarning, 0, "RPC Server cannot write its public key for other machines: %s", keyWhy.c_str());
        }
    }

    // The socket listens in a folder no other user can enter; the relay is its only door.
    privateFolder = platform::MakePrivateTempDirectory("brenmoor-rpc", &why);
    if (privateFolder.empty()) {
        LogMessage(LogError, 0, "RPC Server unable to make its folder: %s", why.c_str());
        Abandon();
        return StatusNotReady;
    }
    const std::string inside = privateFolder + kInsideName;
    const std::string insideKnown = privateFolder + kKnownInsideName;

    // The ZAP handler first: the socket asks it about every peer from the first on.
    void* zap = zmq_socket(zmqContext, ZMQ_REP);
    const int linger = 0;
    if (!zap || zmq_setsockopt(zap, ZMQ_LINGER, &linger, sizeof linger) != 0 || zmq_bind(zap, kZapEndpoint) != 0) {
        LogMessage(LogError, 0, "RPC Server unable to set up its ZAP handler: %s", zmq_strerror(zmq_errno()));
        if (zap) zmq_close(zap);
        Abandon();
        return StatusNotReady;
    }
    void* socket = zmq_socket(zmqContext, ZMQ_ROUTER);
    if (!socket) {
        LogMessage(LogError, 0, "RPC Server unable to create its socket: %s", zmq_strerror(zmq_errno()));
        zmq_close(zap);
        Abandon();
        return StatusNotReady;
    }
    const int queue = kRpcServerQueueLength, handshake = int(kRpcHandshakeMs);
    // A frame of the largest message, with what the mechanism adds around it.
    const int64_t largest = int64_t(kRpcMaxMessageSize + (haveSecret ? kRpcCurveFrameOverhead : 0));
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(socket, ZMQ_MAXMSGSIZE, &largest, sizeof largest);
    zmq_setsockopt(socket, ZMQ_SNDHWM, &queue, sizeof queue);
    zmq_setsockopt(socket, ZMQ_RCVHWM, &queue, sizeof queue);
    zmq_setsockopt(socket, ZMQ_HANDSHAKE_IVL, &handshake, sizeof handshake);
    // A domain makes the socket ask the ZAP handler, and refuse ZeroMQ 1.0 peers outright.
    zmq_setsockopt(socket, ZMQ_ZAP_DOMAIN, kRpcZapDomain, strlen(kRpcZapDomain));
    const bool keyed = !haveSecret || ApplyRpcServerKeys(socket, keys);
    memset(&keys, 0, sizeof keys);
    // A connection stays on the thread of the socket it reached: the affinity at each bind says
    // which.
    auto bindOn = [&](const std::string& path, u64 ioThread) {
        return zmq_setsockopt(socket, ZMQ_AFFINITY, &ioThread, sizeof ioThread) == 0 &&
               zmq_bind(socket, ("ipc://" + path).c_str()) == 0;
    };
    if (!keyed || !bindOn(inside, kNewcomersIoThread) || !bindOn(insideKnown, kTrustedIoThread)) {
        LogMessage(LogError, 0, "RPC Server unable to set up its socket: %s", zmq_strerror(zmq_errno()));
        zmq_close(socket);
        zmq_close(zap);
        Abandon();
        return StatusNotReady;
    }

    SRpcGuardLimits limits;
    limits.maxConnections = cap;
    if (guardLimits) limits = *guardLimits;
    guard = std::make_unique<CRpcPeerGuard>(haveSecret ? RpcMechanism::Curve : RpcMechanism::Null, limits);
    relay = platform::StreamRelay::Listen(addresses, port, inside, guard.get(), &why);
    if (!relay) {
        LogMessage(LogError, 0, "RPC Server unable to listen on %s: %s", wanted.c_str(), why.c_str());
        zmq_close(socket);
        zmq_close(zap);
        Abandon();
        return StatusNotReady;
    }
    relay->ReachKnownAt(insideKnown);  // no longer than the path Listen took
    guard->Attach(relay.get());

    auto* serverThread = new (std::nothrow) RpcServerThread(&EngineThreadRegistry(), this, socket);
    if (!serverThread) {
        zmq_close(socket);
        zmq_close(zap);
        Abandon();
        return StatusOutOfMemory;
    }
    thread = serverThread;
    auto* door = new (std::nothrow) RpcGuardThread(&EngineThreadRegistry(), this, zap);
    if (!door) {
        zmq_close(zap);
        Abandon();
        return StatusOutOfMemory;
    }
    guardThread = door;
    auto* peers = new (std::nothrow) RpcPeerThread(&EngineThreadRegistry(), this);
    if (!peers) {
        Abandon();
        return StatusOutOfMemory;
    }
    peerThread = peers;
    if (!serverThread->Create() || !serverThread->Resume() || !door->Create() || !door->Resume() || !peers->Create() ||
        !peers->Resume()) {
        LogMessage(LogError, 0, "RPC Server unable to start its threads.");
        Abandon();  // a thread that never ran closes the socket it was given
        return StatusOutOfMemory;
    }
    endpoint = "tcp://" + relay->Endpoints().front();
    return StatusOk;
}

SVarnelStatus CVarnelRpcServer::Stop() {
    std::lock_guard<std::mutex> hold(lock);
    if (!thread) return StatusOk;
    Shutdown();
    // A closed socket lets go of its endpoint only later, in the context's own threads; ending
    // the context waits for that. The next Start gets a new one.
    if (zmqContext) zmq_ctx_term(zmqContext);
    zmqContext = NewServerContext();
    return StatusOk;
}

SVarnelStatus CVarnelRpcServer::GetBoundEndpoint(char* buffer, u64 size) {
    if (!buffer) return StatusInvalidArgument;
    std::lock_guard<std::mutex> hold(lock);
    if (size < endpoint.size() + 1) return StatusBadSize;
    memcpy(buffer, endpoint.c_str(), endpoint.size() + 1);
    return StatusOk;
}

SVarnelStatus VarnelRpcServerFactory(IVarnelRpcServer** out) {
    if (!out) return StatusInvalidArgument;
    auto* server = new (std::nothrow) CVarnelRpcServer();
    if (!server) return StatusOutOfMemory;
    server->zmqContext = NewServerContext();
    if (!server->zmqContext) {
        delete server;
        return StatusOutOfMemory;
    }
    const SVarnelStatus status = server->QueryInterface(reinterpret_cast<void**>(out), IVarnelRpcServer::Iid());
    if (status != StatusOk) delete server;
    return status;
}
