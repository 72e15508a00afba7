#include "platform/StreamRelay.h"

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

#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace platform {

namespace {

/// Bytes read from a side at a time, and the most a connection holds for the side it goes to.
constexpr size_t kChunk = 65536;
/// Connections the kernel keeps waiting before they are accepted.
constexpr int kBacklog = 128;
/// Events taken from the kernel per wait.
constexpr int kEventsPerWait = 64;
/// Connections taken per wake-up of a listening socket: a flood of them does not hold up the bytes
/// of the connections already there, which the same round serves.
constexpr int kAcceptsPerRound = 16;

constexpr uint64_t kListenerTag = uint64_t(1) << 63;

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
};

struct StreamRelay::State {
    IRelayInspector* inspector = nullptr;
    std::string serverPath;
    int epoll = -1;
    int spare = -1;  ///< held for taking and closing a connection when descriptors run out
    std::vector<int> listeners;
    std::vector<std::string> endpoints;
    uint16_t port = 0;
    uint64_t nextId = 1;
    std::unordered_map<uint64_t, SRelayed> connections;
    bool serving = false;
    std::vector<uint64_t> dropped;  ///< asked to end while a chunk was in hand
    uint8_t scratch[kChunk];

    void Watch(uint64_t id, SRelayed& c, int side, uint32_t events) {
        if (c.interest[side] == events) return;
        epoll_event e{};
        e.events = events;
        e.data.u64 = (id << 1) | uint64_t(side);
        epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd[side], &e);
        c.interest[side] = events;
    }

    void End(uint64_t id) {
        auto it = connections.find(id);
        if (it == connections.end()) return;
        for (int fd : it->second.fd)
            if (fd >= 0) close(fd);  // closing takes it out of the epoll set
        connections.erase(it);
        inspector->Ended(id);
    }

    void EndDropped() {
        std::vector<uint64_t> ids;
        ids.swap(dropped);
        for (uint64_t id : ids) End(id);
    }

    void Accept(int listener) {
        for (int taken = 0; taken < kAcceptsPerRound; ++taken) {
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
                        const int taken = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                        if (taken >= 0) close(taken);
                        spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
                    }
                    inspector->Refused(std::string("no descriptor left for a new connection (") + strerror(EMFILE) + ")");
                }
                return;
            }
            const uint64_t id = nextId++;
            if (!inspector->Admit(id, Describe(reinterpret_cast<const sockaddr*>(&from)))) {
                close(fd);
                continue;  // counts as taken
            }
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // The server is reached only once the peer has said something that passes: a peer
            // that never speaks, or speaks another protocol, costs the server nothing.
            SRelayed c;
            c.fd[0] = fd;
            auto& kept = connections.emplace(id, std::move(c)).first->second;
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = id << 1;
            epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
            kept.interest[0] = EPOLLIN;
        }
    }

    /// Opens the connection to the server for a relayed peer; false when it cannot be reached.
    bool ReachServer(uint64_t id, SRelayed& c) {
        c.fd[1] = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd[1] < 0) return false;
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        memcpy(to.sun_path, serverPath.c_str(), serverPath.size() + 1);
        if (connect(c.fd[1], reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = (id << 1) | 1;
        epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd[1], &e);
        c.interest[1] = EPOLLIN;
        return true;
    }

    /// Writes what waits for `side`; false when the side has failed.
    bool Flush(SRelayed& c, int side) {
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

    /// Reads one chunk from `side` and passes it to the other; false when the connection ends.
    bool Carry(uint64_t id, SRelayed& c, int side) {
        const int other = 1 - side;
        ssize_t n = recv(c.fd[side], scratch, sizeof scratch, 0);
        while (n < 0 && errno == EINTR) n = recv(c.fd[side], scratch, sizeof scratch, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        if (!inspector->Pass(id, side == 0, scratch, size_t(n))) return false;
        if (c.fd[other] < 0 && !ReachServer(id, c)) return false;
        c.waiting[other].assign(scratch, scratch + n);
        c.waitingAt[other] = 0;
        return Flush(c, other);
    }

    /// Sets what epoll watches: a side is read only while nothing waits for the other.
    void Rewatch(uint64_t id, SRelayed& c) {
        for (int side = 0; side < 2; ++side) {
            if (c.fd[side] < 0) continue;
            const bool reading = c.waiting[1 - side].empty();
            const bool writing = !c.waiting[side].empty();
            Watch(id, c, side, (reading ? uint32_t(EPOLLIN) : 0u) | (writing ? uint32_t(EPOLLOUT) : 0u));
        }
    }

    void Handle(uint64_t tag, uint32_t events) {
        const uint64_t id = tag >> 1;
        const int side = int(tag & 1);
        auto it = connections.find(id);
        if (it == connections.end()) return;
        SRelayed& c = it->second;
        bool alive = true;
        if (events & EPOLLOUT) alive = Flush(c, side);
        if (alive && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
            if (c.waiting[1 - side].empty()) {
                alive = Carry(id, c, side);  // what is left is read first; the close comes after it
            } else if (events & (EPOLLHUP | EPOLLERR)) {
                alive = false;  // gone, and what it sent cannot be answered: not worth keeping
            }
        }
        if (!alive) {
            End(id);
            return;
        }
        Rewatch(id, c);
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
    s.epoll = epoll_create1(EPOLL_CLOEXEC);
    s.spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (s.epoll < 0) {
        *error = std::string("cannot make an event set: ") + strerror(errno);
        return nullptr;
    }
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
        epoll_ctl(s.epoll, EPOLL_CTL_ADD, fd, &e);
    }
    s.port = bound;
    return relay;
}

StreamRelay::~StreamRelay() {
    std::vector<uint64_t> ids;
    for (const auto& entry : state->connections) ids.push_back(entry.first);
    for (uint64_t id : ids) state->End(id);
    for (int fd : state->listeners) close(fd);
    if (state->spare >= 0) close(state->spare);
    if (state->epoll >= 0) close(state->epoll);
}

uint16_t StreamRelay::Port() const { return state->port; }

const std::vector<std::string>& StreamRelay::Endpoints() const { return state->endpoints; }

int StreamRelay::Descriptor() const { return state->epoll; }

size_t StreamRelay::ConnectionCount() const { return state->connections.size(); }

void StreamRelay::Drop(uint64_t connection) {
    if (state->serving) {
        state->dropped.push_back(connection);
    } else {
        state->End(connection);
    }
}

void StreamRelay::Serve(int timeoutMs) {
    State& s = *state;
    epoll_event events[kEventsPerWait];
    const int n = epoll_wait(s.epoll, events, kEventsPerWait, timeoutMs);
    s.serving = true;
    for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag & kListenerTag) {
            s.Accept(s.listeners[size_t(tag & ~kListenerTag)]);
        } else {
            s.Handle(tag, events[i].events);
        }
        s.EndDropped();
    }
    s.serving = false;
}

}  // namespace platform
