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
// Two lanes, each served by a thread of its own: the door takes every new connection and carries
// its bytes until the inspector promotes it to the known lane, which then carries them alone, so
// that what newcomers cost (accepting them, reading and refusing what they send, closing them)
// never waits in front of the bytes of connections the owner already trusts. While newcomers
// keep coming the door takes more of them per round. A connection the relay refuses or drops is
// reset, not closed in turn: a flood of them leaves nothing behind in the kernel.
//
// Threads: Serve (the door) and ServeKnown each on one thread; the inspector is called on the
// thread of the lane its connection is in (Admit and Refused on the door's). Drop may be called
// from any thread, Promote from the door's inspector calls; the destructor once neither serves.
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
    /// reset at once (and Ended is not called for it).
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

    /// The door: serves what is ready (new connections, bytes of connections not promoted,
    /// closed sockets), waiting up to `timeoutMs` for anything to be.
    void Serve(int timeoutMs);
    /// The known lane: the same for the connections the inspector promoted.
    void ServeKnown(int timeoutMs);
    /// Descriptors that are readable while Serve (ServeKnown) has work, for an owner that waits
    /// on more.
    int Descriptor() const;
    int KnownDescriptor() const;

    /// Ends a connection (resetting it): at once when called on the thread of the lane it is in
    /// outside the inspector, else once the chunk in hand is done or by that lane's next round.
    void Drop(uint64_t connection);
    /// Moves a connection of the door's to the known lane once the chunk in hand is done (called
    /// from the inspector on the door's thread). One promoted as `trusted` before it reaches the
    /// server (at its first bytes) reaches it at the known path when there is one.
    void Promote(uint64_t connection, bool trusted = false);
    /// A second stream socket of the server, for the connections promoted before they reach it
    /// (set before serving; false when the path is too long for a socket's name). A server that
    /// serves its two sockets on different threads then does nothing for newcomers at the door on
    /// the thread of the peers its owner trusts.
    bool ReachKnownAt(const std::string& path);
    /// Connections that reached the server at the known path so far.
    uint64_t ReachedKnown() const;
    /// The user whose program holds the other end of a door connection from this machine's own
    /// loopback; -1 for a peer elsewhere, one that has gone, or where the kernel cannot tell
    /// (called from the inspector on the door's thread: asked only of the peers that need it, as
    /// the kernel's answer costs a few microseconds).
    int64_t PeerUser(uint64_t connection);
    /// Connections open now, in all and in the known lane.
    size_t ConnectionCount() const;
    size_t KnownCount() const;
    /// Accepts the door takes at most in its next round (more while a flood lasts).
    size_t AcceptsPerRound() const;

    /// The relay's connection that a socket accepted by the server inside belongs to (the server
    /// side of the relay's connection to it): false when the socket is none of this relay's.
    bool ConnectionOfServerSide(int serverSocket, uint64_t* connection) const;

    struct State;

private:
    StreamRelay();
    std::unique_ptr<State> state;
};

}  // namespace platform
