#include "platform/StreamRelay.h"

#include "platform/SocketOwner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/Random.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform {

namespace {

/// Bytes read from a side at a time, and the most a connection holds for the side it goes to.
constexpr size_t kChunk = 65536;
/// Connections the kernel keeps waiting before they are accepted (the system may hold it lower):
/// a burst of newcomers waits there instead of having its connection attempts dropped, which a
/// peer would only try again a second later.
constexpr int kBacklog = 4096;
/// Events taken from the kernel per wait.
constexpr int kEventsPerWait = 64;
/// Connections the door takes per wake-up of a listening socket, and the most it takes while a
/// flood of them lasts (the door carries no trusted connection's bytes, so it may take many).
constexpr size_t kAcceptsPerRound = 16;
constexpr size_t kMostAcceptsPerRound = 256;

constexpr uint64_t kListenerTag = uint64_t(1) << 63;
constexpr uint64_t kWakeTag = uint64_t(1) << 62;
constexpr int kDoor = 0, kKnown = 1;

std::string Describe(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (address->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    return "?";
}

/// The socket addresses a text stands for (see Listen).
bool Resolve(const std::string& text, uint16_t port, std::vector<sockaddr_storage>* out, std::string* error) {
    std::string host = text == "*" ? "0.0.0.0" : text;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0) {
        sockaddr_storage s{};
        memcpy(&s, found->ai_addr, found->ai_addrlen);
        out->push_back(s);
        freeaddrinfo(found);
        return true;
    }
    // An interface: every IPv4 address it has, then every IPv6 address.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        *error = "cannot list the network interfaces";
        return false;
    }
    const size_t before = out->size();
    for (int family : {AF_INET, AF_INET6}) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != family || host != i->ifa_name) continue;
            sockaddr_storage s{};
            if (family == AF_INET) {
                sockaddr_in a = *reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
                a.sin_port = htons(port);
                memcpy(&s, &a, sizeof a);
            } else {
                sockaddr_in6 a = *reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
                a.sin6_port = htons(port);
                memcpy(&s, &a, sizeof a);
            }
            out->push_back(s);
        }
    }
    freeifaddrs(list);
    if (out->size() == before) {
        *error = "\"" + text + "\" is neither a numeric address nor an interface with an address";
        return false;
    }
    return true;
}

void SetPort(sockaddr_storage* s, uint16_t port) {
    if (s->ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(s)->sin_port = htons(port);
    if (s->ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(s)->sin6_port = htons(port);
}

socklen_t LengthOf(const sockaddr_storage& s) {
    return s.ss_family == AF_INET6 ? socklen_t(sizeof(sockaddr_in6)) : socklen_t(sizeof(sockaddr_in));
}

}  // namespace

/// One relayed connection: side 0 is the peer, side 1 the server.
struct SRelayed {
    int fd[2] = {-1, -1};
    std::vector<uint8_t> waiting[2];  ///< bytes not yet written to side k
    size_t waitingAt[2] = {0, 0};     ///< how much of waiting[k] is written
    uint32_t interest[2] = {0, 0};    ///< what epoll watches on side k
    bool trusted = false;             ///< promoted as trusted: it reaches the server's known socket
};

/// How a round ends for a connection.
enum class Outcome : uint8_t { Alive, Closed, Refused };

/// One lane: its connections, the epoll set its thread waits on, and what other threads hand it.
struct SLane {
    int epoll = -1;
    int wake = -1;  ///< an eventfd in `epoll` that other threads write to hand the lane work
    std::unordered_map<uint64_t, SRelayed> connections;
    std::atomic<size_t> count{0};
    bool serving = false;                 ///< inside a round (the inspector may be running)
    std::atomic<std::thread::id> owner{}; ///< the thread that serves the lane
    std::vector<uint64_t> dropped;        ///< asked to end while a chunk was in hand
    std::vector<uint64_t> promoted;       ///< to move to the known lane after the chunk (door)
    std::mutex inbox;                     ///< guards the two lists below
    std::vector<std::pair<uint64_t, SRelayed>> arriving;  ///< promoted connections to take in
    std::vector<uint64_t> dropRequests;   ///< drops asked for by other threads
};

struct StreamRelay::State {
    IRelayInspector* inspector = nullptr;
    std::string serverPath;
    std::string knownServerPath;  ///< where promoted connections reach the server (else serverPath)
    std::atomic<uint64_t> reachedKnown{0};  ///< connections that reached the server at knownServerPath
    std::string namePrefix;  ///< the abstract name of the relay's server-side sockets, less the id
    int spare = -1;  ///< held for taking and closing a connection when descriptors run out
    std::vector<int> listeners;
    std::vector<std::string> endpoints;
    uint16_t port = 0;
    uint64_t nextId = 1;
    size_t acceptsPerRound = kAcceptsPerRound;
    SLane lanes[2];  ///< the door, the known lane
    LoopbackOwners owners;  ///< the door's questions of whose a local peer is
    std::mutex routeLock;  ///< guards laneOf
    std::unordered_map<uint64_t, uint8_t> laneOf;
    uint8_t scratch[2][kChunk];  ///< one read buffer per lane

    SLane& Door() { return lanes[kDoor]; }
    SLane& Known() { return lanes[kKnown]; }

    static uint32_t Events(const SRelayed& c, int side) {
        const bool reading = c.waiting[1 - side].empty();
        const bool writing = !c.waiting[side].empty();
        return (reading ? uint32_t(EPOLLIN) : 0u) | (writing ? uint32_t(EPOLLOUT) : 0u);
    }

    void Watch(SLane& lane, uint64_t id, SRelayed& c, int side, uint32_t events) {
        if (c.interest[side] == events) return;
        epoll_event e{};
        e.events = events;
        e.data.u64 = (id << 1) | uint64_t(side);
        epoll_ctl(lane.epoll, EPOLL_CTL_MOD, c.fd[side], &e);
        c.interest[side] = events;
    }

    /// Closes a peer's socket with a reset: no closing handshake and no waiting state is left
    /// behind, on either side. For a peer that has closed already it is all the same (it wants
    /// nothing more), and spares its machine a port held in waiting for a minute, which a flood
    /// of short connections would run out of (and the programs beside it with it).
    static void CloseGone(int fd) {
        SetAbortiveClose(fd);
        close(fd);
    }

    /// The socket's close, when it comes, is a reset (as CloseGone's).
    static void SetAbortiveClose(int fd) {
        const linger abortive{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }

    void End(SLane& lane, uint64_t id, bool reset) {
        auto it = lane.connections.find(id);
        if (it == lane.connections.end()) return;
        if (reset && it->second.fd[0] >= 0) SetAbortiveClose(it->second.fd[0]);
        for (int fd : it->second.fd)
            if (fd >= 0) close(fd);  // closing takes it out of the epoll set
        lane.connections.erase(it);
        lane.count.fetch_sub(1, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> hold(routeLock);
            laneOf.erase(id);
        }
        inspector->Ended(id);
    }

    void EndDropped(SLane& lane) {
        std::vector<uint64_t> ids;
        ids.swap(lane.dropped);
        for (uint64_t id : ids) End(lane, id, true);
    }

    /// Hands the door's promoted connections to the known lane.
    void MovePromoted() {
        SLane& door = Door();
        std::vector<uint64_t> ids;
        ids.swap(door.promoted);
        bool moved = false;
        for (uint64_t id : ids) {
            auto it = door.connections.find(id);
            if (it == door.connections.end()) continue;
            SRelayed c = std::move(it->second);
            door.connections.erase(it);
            door.count.fetch_sub(1, std::memory_order_relaxed);
            for (int side = 0; side < 2; ++side) {
                if (c.fd[side] >= 0) epoll_ctl(door.epoll, EPOLL_CTL_DEL, c.fd[side], nullptr);
                c.interest[side] = 0;
            }
            std::lock_guard<std::mutex> route(routeLock);
            laneOf[id] = kKnown;
            std::lock_guard<std::mutex> hold(Known().inbox);
            Known().arriving.emplace_back(id, std::move(c));
            Known().count.fetch_add(1, std::memory_order_relaxed);
            moved = true;
        }
        if (moved) Wake(Known());
    }

    static void Wake(SLane& lane) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(lane.wake, &one, sizeof one);
    }

    /// Takes what other threads handed the lane: promoted connections, then drops.
    void DrainInbox(SLane& lane) {
        uint64_t counter = 0;
        [[maybe_unused]] const ssize_t n = read(lane.wake, &counter, sizeof counter);
        std::vector<std::pair<uint64_t, SRelayed>> arriving;
        std::vector<uint64_t> drops;
        {
            std::lock_guard<std::mutex> hold(lane.inbox);
            arriving.swap(lane.arriving);
            drops.swap(lane.dropRequests);
        }
        for (auto& [id, c] : arriving) {
            SRelayed& kept = lane.connections.emplace(id, std::move(c)).first->second;
            for (int side = 0; side < 2; ++side) {
                if (kept.fd[side] < 0) continue;
                epoll_event e{};
                e.events = Events(kept, side);
                e.data.u64 = (id << 1) | uint64_t(side);
                epoll_ctl(lane.epoll, EPOLL_CTL_ADD, kept.fd[side], &e);
                kept.interest[side] = e.events;
            }
        }
        for (uint64_t id : drops) {
            if (lane.connections.count(id)) {
                End(lane, id, true);
            } else {
                Route(id);  // it moved on meanwhile
            }
        }
    }

    /// Asks the lane that holds `id` to end it (from any thread but that lane's).
    void Route(uint64_t id) {
        std::lock_guard<std::mutex> route(routeLock);
        auto at = laneOf.find(id);
        if (at == laneOf.end()) return;
        SLane& lane = lanes[at->second];
        {
            std::lock_guard<std::mutex> hold(lane.inbox);
            lane.dropRequests.push_back(id);
        }
        Wake(lane);
    }

    void Accept(int listener) {
        SLane& door = Door();
        size_t taken = 0;
        bool emptied = false;
        while (taken < acceptsPerRound) {
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // The waiting connection would wake us at once again: take it with the spare
                    // descriptor and close it.
                    if (spare >= 0) {
                        close(spare);
                        const int refused = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                        if (refused >= 0) close(refused);
                        spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
                    }
                    inspector->Refused(std::string("no descriptor left for a new connection (") + strerror(EMFILE) + ")");
                }
                emptied = true;
                break;
            }
            ++taken;  // a refused one counts as taken
            // One that has gone again before it was taken (a flood of connections that close at
            // once) takes no place from those that stay.
            uint8_t first;
            if (recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                CloseGone(fd);
                continue;
            }
            const uint64_t id = nextId++;
            if (!inspector->Admit(id, Describe(reinterpret_cast<const sockaddr*>(&from)))) {
                CloseGone(fd);
                continue;
            }
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // The server is reached only once the peer has said something that passes: a peer
            // that never speaks, or speaks another protocol, costs the server nothing.
            SRelayed c;
            c.fd[0] = fd;
            auto& kept = door.connections.emplace(id, std::move(c)).first->second;
            door.count.fetch_add(1, std::memory_order_relaxed);
            {
                std::lock_guard<std::mutex> route(routeLock);
                laneOf[id] = kDoor;
            }
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = id << 1;
            epoll_ctl(door.epoll, EPOLL_CTL_ADD, fd, &e);
            kept.interest[0] = EPOLLIN;
        }
        // A round that took all it could leaves more waiting: a flood, which the next rounds meet
        // with more accepts, back to the few once the queue runs dry early.
        if (!emptied) {
            acceptsPerRound = std::min(kMostAcceptsPerRound, acceptsPerRound * 2);
        } else if (taken < acceptsPerRound / 4) {
            acceptsPerRound = kAcceptsPerRound;
        }
    }

    /// Opens the connection to the server for a relayed peer, from a socket whose name tells the
    /// server's side which connection it is; false when the server cannot be reached.
    bool ReachServer(SLane& lane, uint64_t id, SRelayed& c) {
        c.fd[1] = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd[1] < 0) return false;
        sockaddr_un own{};
        own.sun_family = AF_UNIX;
        const std::string name = namePrefix + std::to_string(id);
        memcpy(own.sun_path + 1, name.data(), name.size());  // an abstract name: sun_path[0] is 0
        const socklen_t ownLength = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (bind(c.fd[1], reinterpret_cast<const sockaddr*>(&own), ownLength) != 0) return false;
        // A connection trusted before its first bytes reach the server meets a server side of
        // its own: whatever the server does for the door's newcomers there never waits in front
        // of it.
        const bool known = c.trusted && !knownServerPath.empty();
        const std::string& path = known ? knownServerPath : serverPath;
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        memcpy(to.sun_path, path.c_str(), path.size() + 1);
        if (connect(c.fd[1], reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
        if (known) reachedKnown.fetch_add(1, std::memory_order_relaxed);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = (id << 1) | 1;
        epoll_ctl(lane.epoll, EPOLL_CTL_ADD, c.fd[1], &e);
        c.interest[1] = EPOLLIN;
        return true;
    }

    /// Writes what waits for `side`; false when the side has failed.
    static bool Flush(SRelayed& c, int side) {
        std::vector<uint8_t>& w = c.waiting[side];
        while (c.waitingAt[side] < w.size()) {
            const ssize_t n = send(c.fd[side], w.data() + c.waitingAt[side], w.size() - c.waitingAt[side], MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) return false;
            c.waitingAt[side] += size_t(n);
        }
        w.clear();
        w.shrink_to_fit();  // an idle connection holds nothing
        c.waitingAt[side] = 0;
        return true;
    }

    /// Reads one chunk from `side` and passes it to the other.
    Outcome Carry(SLane& lane, uint64_t id, SRelayed& c, int side) {
        const int other = 1 - side;
        uint8_t* buffer = scratch[&lane == &Door() ? kDoor : kKnown];
        ssize_t n = recv(c.fd[side], buffer, kChunk, 0);
        while (n < 0 && errno == EINTR) n = recv(c.fd[side], buffer, kChunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::Alive;
        if (n <= 0) return Outcome::Closed;
        if (!inspector->Pass(id, side == 0, buffer, size_t(n))) return Outcome::Refused;
        if (c.fd[other] < 0 && !ReachServer(lane, id, c)) return Outcome::Closed;
        c.waiting[other].assign(buffer, buffer + n);
        c.waitingAt[other] = 0;
        return Flush(c, other) ? Outcome::Alive : Outcome::Closed;
    }

    /// Sets what epoll watches: a side is read only while nothing waits for the other.
    void Rewatch(SLane& lane, uint64_t id, SRelayed& c) {
        for (int side = 0; side < 2; ++side) {
            if (c.fd[side] >= 0) Watch(lane, id, c, side, Events(c, side));
        }
    }

    void Handle(SLane& lane, uint64_t tag, uint32_t events) {
        const uint64_t id = tag >> 1;
        const int side = int(tag & 1);
        auto it = lane.connections.find(id);
        if (it == lane.connections.end()) return;
        SRelayed& c = it->second;
        Outcome outcome = Outcome::Alive;
        if (events & EPOLLOUT) outcome = Flush(c, side) ? Outcome::Alive : Outcome::Closed;
        if (outcome == Outcome::Alive && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
            if (c.waiting[1 - side].empty()) {
                outcome = Carry(lane, id, c, side);  // what is left is read first; the close comes after it
            } else if (events & (EPOLLHUP | EPOLLERR)) {
                outcome = Outcome::Closed;  // gone, and what it sent cannot be answered: not worth keeping
            }
        }
        if (outcome != Outcome::Alive) {
            // Refused, or gone on the peer's side: reset. Gone on the server's side: closed in
            // order, after what the server said last.
            End(lane, id, outcome == Outcome::Refused || side == 0);
            return;
        }
        Rewatch(lane, id, c);
    }

    /// One round of a lane: what is ready, then what other threads handed it.
    void Round(SLane& lane, int timeoutMs) {
        lane.owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        epoll_event events[kEventsPerWait];
        const int n = epoll_wait(lane.epoll, events, kEventsPerWait, timeoutMs);
        lane.serving = true;
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kWakeTag) continue;  // drained below
            if (tag & kListenerTag) {
                Accept(listeners[size_t(tag & ~kListenerTag)]);
            } else {
                Handle(lane, tag, events[i].events);
            }
            EndDropped(lane);
            if (&lane == &Door()) MovePromoted();
        }
        lane.serving = false;
        DrainInbox(lane);
    }
};

StreamRelay::StreamRelay() : state(new State()) {}

std::unique_ptr<StreamRelay> StreamRelay::Listen(const std::vector<std::string>& addresses, uint16_t port,
                                                 const std::string& serverPath, IRelayInspector* inspector,
                                                 std::string* error) {
    std::unique_ptr<StreamRelay> relay(new StreamRelay());
    State& s = *relay->state;
    s.inspector = inspector;
    s.serverPath = serverPath;
    if (!inspector || serverPath.empty() || serverPath.size() >= sizeof(sockaddr_un::sun_path)) {
        *error = "no inspector or no usable server path";
        return nullptr;
    }
    for (SLane& lane : s.lanes) {
        lane.epoll = epoll_create1(EPOLL_CLOEXEC);
        lane.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (lane.epoll < 0 || lane.wake < 0) {
            *error = std::string("cannot make an event set: ") + strerror(errno);
            return nullptr;
        }
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = kWakeTag;
        epoll_ctl(lane.epoll, EPOLL_CTL_ADD, lane.wake, &e);
    }
    s.spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The names of the relay's sockets to the server: another relay's (of this process or
    // another) never matches, and nobody can take one before the relay binds it.
    uint64_t nonce = 0;
    if (CryptoRandom(&nonce, sizeof nonce) != 0) nonce = uint64_t(getpid()) << 32 ^ uint64_t(time(nullptr));
    char prefix[64];
    snprintf(prefix, sizeof prefix, "brenmoor-relay-%016llx-", static_cast<unsigned long long>(nonce));
    s.namePrefix = prefix;
    std::vector<sockaddr_storage> wanted;
    for (const std::string& a : addresses)
        if (!Resolve(a, port, &wanted, error)) return nullptr;
    if (wanted.empty()) {
        *error = "no address to listen on";
        return nullptr;
    }
    uint16_t bound = port;
    for (sockaddr_storage& address : wanted) {
        SetPort(&address, bound);
        const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *error = std::string("cannot make a socket: ") + strerror(errno);
            return nullptr;
        }
        s.listeners.push_back(fd);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), LengthOf(address)) != 0 || listen(fd, kBacklog) != 0) {
            *error = Describe(reinterpret_cast<const sockaddr*>(&address)) + ": " + strerror(errno);
            return nullptr;
        }
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        const std::string endpoint = Describe(reinterpret_cast<const sockaddr*>(&local));
        s.endpoints.push_back(endpoint);
        bound = uint16_t(atoi(endpoint.c_str() + endpoint.rfind(':') + 1));
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = kListenerTag | uint64_t(s.listeners.size() - 1);
        epoll_ctl(s.Door().epoll, EPOLL_CTL_ADD, fd, &e);
    }
    s.port = bound;
    return relay;
}

StreamRelay::~StreamRelay() {
    State& s = *state;
    // Connections still on their way to the known lane are its own by now.
    s.DrainInbox(s.Known());
    for (SLane& lane : s.lanes) {
        std::vector<uint64_t> ids;
        for (const auto& entry : lane.connections) ids.push_back(entry.first);
        for (uint64_t id : ids) s.End(lane, id, false);
    }
    for (int fd : s.listeners) close(fd);
    if (s.spare >= 0) close(s.spare);
    for (SLane& lane : s.lanes) {
        if (lane.epoll >= 0) close(lane.epoll);
        if (lane.wake >= 0) close(lane.wake);
    }
}

uint16_t StreamRelay::Port() const { return state->port; }

const std::vector<std::string>& StreamRelay::Endpoints() const { return state->endpoints; }

int StreamRelay::Descriptor() const { return state->Door().epoll; }

int StreamRelay::KnownDescriptor() const { return state->Known().epoll; }

size_t StreamRelay::ConnectionCount() const {
    return state->Door().count.load(std::memory_order_relaxed) + state->Known().count.load(std::memory_order_relaxed);
}

size_t StreamRelay::KnownCount() const { return state->Known().count.load(std::memory_order_relaxed); }

size_t StreamRelay::AcceptsPerRound() const { return state->acceptsPerRound; }

void StreamRelay::Drop(uint64_t connection) {
    State& s = *state;
    uint8_t at = kDoor;
    {
        std::lock_guard<std::mutex> route(s.routeLock);
        auto found = s.laneOf.find(connection);
        if (found == s.laneOf.end()) return;
        at = found->second;
    }
    SLane& lane = s.lanes[at];
    const std::thread::id owner = lane.owner.load(std::memory_order_relaxed);
    if (owner == std::thread::id() || owner == std::this_thread::get_id()) {
        if (lane.serving) {
            lane.dropped.push_back(connection);
        } else if (lane.connections.count(connection)) {
            s.End(lane, connection, true);
        } else {
            s.Route(connection);  // on its way to the known lane
        }
        return;
    }
    s.Route(connection);
}

void StreamRelay::Promote(uint64_t connection, bool trusted) {
    State& s = *state;
    const auto it = s.Door().connections.find(connection);
    if (it != s.Door().connections.end()) {
        it->second.trusted = trusted;
        s.Door().promoted.push_back(connection);
    }
    if (!s.Door().serving) s.MovePromoted();
}

bool StreamRelay::ReachKnownAt(const std::string& path) {
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return false;
    state->knownServerPath = path;
    return true;
}

uint64_t StreamRelay::ReachedKnown() const { return state->reachedKnown.load(std::memory_order_relaxed); }

int64_t StreamRelay::PeerUser(uint64_t connection) {
    State& s = *state;
    const auto it = s.Door().connections.find(connection);
    uint32_t user;
    if (it == s.Door().connections.end() || !s.owners.UserOf(it->second.fd[0], &user, nullptr)) return -1;
    return user;
}

void StreamRelay::Serve(int timeoutMs) { state->Round(state->Door(), timeoutMs); }

void StreamRelay::ServeKnown(int timeoutMs) { state->Round(state->Known(), timeoutMs); }

bool StreamRelay::ConnectionOfServerSide(int serverSocket, uint64_t* connection) const {
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (getpeername(serverSocket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sun_family != AF_UNIX)
        return false;
    const size_t nameLength = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    const std::string& prefix = state->namePrefix;
    if (nameLength < 2 + prefix.size() || peer.sun_path[0] != 0) return false;
    const char* name = peer.sun_path + 1;
    if (memcmp(name, prefix.data(), prefix.size()) != 0) return false;
    uint64_t id = 0;
    for (size_t i = prefix.size(); i < nameLength - 1; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        id = id * 10 + uint64_t(name[i] - '0');
    }
    *connection = id;
    return true;
}

}  // namespace platform
