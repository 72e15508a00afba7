#pragma once
// A TCP front for a server that listens on a local stream socket: the relay accepts the
// connections itself, opens one connection to the server for each once the peer's first bytes
// pass (a peer that never speaks, or speaks another protocol, never reaches the server), and
// passes the bytes both ways, showing every chunk to an inspector first, which may end the
// connection at any chunk.
// It holds at most one read of 64 KiB per direction of a connection: a side that does not take
// what it is sent holds the other side back (its socket is not read), nothing grows. Out of
// descriptors, it takes the waiting connection and closes it at once (with a spare descriptor
// kept for the purpose) instead of being woken for it again and again.
//
// One thread: Serve, Drop and the destructor are called by the thread that owns the relay, and
// the inspector is called on it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

/// What the relay's owner decides about the connections and the bytes it sees.
class IRelayInspector {
public:
    virtual ~IRelayInspector() = default;
    /// A peer connected from `peer` ("192.0.2.1:40000", "[::1]:40000"): false refuses it, it is
    /// closed at once (and Ended is not called for it).
    virtual bool Admit(uint64_t connection, const std::string& peer) = 0;
    /// `size` bytes on their way, from the peer (`inbound`) or from the server back to it. False
    /// ends the connection before any of them is passed on.
    virtual bool Pass(uint64_t connection, bool inbound, const uint8_t* data, size_t size) = 0;
    /// An admitted connection has ended: either side closed it, the server could not be reached,
    /// Pass refused bytes, or Drop was called.
    virtual void Ended(uint64_t connection) = 0;
    /// A connection could not even be taken (the process is out of descriptors).
    virtual void Refused(const std::string& why) = 0;
};

class StreamRelay {
public:
    /// Listens on every address (IPv4 and IPv6 literals, an IPv6 zone such as "fe80::1%eth0"
    /// allowed, an interface name for all its addresses, "*" for every IPv4 interface) at `port`
    /// (0: a free port, the same on every address) and relays each connection to the stream
    /// socket at `serverPath`. Null with `error` when an address cannot be listened on.
    static std::unique_ptr<StreamRelay> Listen(const std::vector<std::string>& addresses, uint16_t port,
                                               const std::string& serverPath, IRelayInspector* inspector,
                                               std::string* error);
    /// Closes every connection (telling the inspector) and the listening sockets.
    ~StreamRelay();
    StreamRelay(const StreamRelay&) = delete;
    StreamRelay& operator=(const StreamRelay&) = delete;

    /// The port listened on.
    uint16_t Port() const;
    /// What is listened on, "127.0.0.1:9107" or "[::1]:9107", in the order of the addresses.
    const std::vector<std::string>& Endpoints() const;

    /// Serves what is ready (new connections, bytes either way, closed sockets), waiting up to
    /// `timeoutMs` for anything to be.
    void Serve(int timeoutMs);
    /// A descriptor that is readable while Serve has work, for an owner that waits on more.
    int Descriptor() const;

    /// Ends a connection: at once, or, called from the inspector, once the chunk in hand is done.
    void Drop(uint64_t connection);
    /// Connections open now.
    size_t ConnectionCount() const;

    struct State;

private:
    StreamRelay();
    std::unique_ptr<State> state;
};

}  // namespace platform
