#pragma once
// The request/reply server's door: it watches the ZeroMQ wire protocol of every connection that
// the server's relay passes on, in both directions, and ends a connection at the first thing no
// client of the server does:
// - a greeting that is not ZeroMQ 3 (an HTTP request, a ZeroMQ 1.0 or 2.0 peer) or that offers
//   another mechanism than the server's (no secret where the server has one);
// - a handshake longer than any, or not done within its time;
// - a frame longer than the largest message, or more bytes (or frames) sent past the last answer
//   than the largest message and its envelope take (a message that never ends passes it at once:
//   the server's queues hold only whole messages, so such a message would grow in them without
//   bound); where the mechanism shows the frames' flags (without a secret), one whole message is
//   bounded too.
// What all peers together may leave unanswered is bounded as well: past it the connection that
// holds the most goes.
//
// Strangers (peers that have not proved a key) cost little: the handshake work the server does
// for strangers is bounded per source and per second, and a stranger beyond it is reset at its
// first handshake command, before the server has done anything for it. A source is an address of
// another machine, or on this machine's loopback a user other than the engine's (the kernel says
// whose program holds the other end; where it cannot tell, the peer counts as another user's).
// A handshake that proves a key gives its share back and makes its source proven for a while:
// a proven source has a larger bound and is not held to the bound all other sources share, so
// a flood of strangers from elsewhere cannot lock it out. The engine's own user's programs on
// this machine are held to none: they could spend the processors without the server, and a
// bound shared with such a flood would only lock out the owner's tools beside it. A peer whose
// handshake may begin (within its source's bound) is promoted to the relay's known lane, whose
// thread carries only such peers' bytes and those of peers the server has welcomed (known ones):
// newcomers at the door, however many, hold up neither a handshake the server works on nor a
// known peer's requests. The owner's programs, and peers of a source proven lately, are promoted
// at their first bytes, before the relay reaches the server: they meet the server's socket for
// trusted peers, whose cryptography runs on a thread of its own, so that the key agreements of
// strangers never wait in front of theirs.
//
// Connections are capped: at the cap a newcomer takes the place of the stranger silent longest,
// and where there is none, of the longest idle connection of the client that holds the most, so that
// a newcomer always gets in. A client (one key, as the server tells the guard once it has seen a
// request) may hold at most half of the places the other clients leave: past that its own longest
// idle connection goes. Refusals are logged a few at a time (CLogRateLimit).
//
// Threads: Admit, Refused and Sweep on the door's thread; Pass and Ended on the thread of the
// lane the connection is in; Attribute and ShutOut on any (the server's). One lock guards it all.
#include "platform/StreamRelay.h"
#include "varnel/LogRateLimit.h"
#include "varnel/RpcDataMessage.h"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

/// The mechanism the server's peers must speak.
enum class RpcMechanism : u8 {
    Null,   ///< no secret: no authentication (the server then serves only its own machine)
    Curve,  ///< the secret's keys
};

/// Connections a server takes at most, whatever its descriptor limit allows.
inline constexpr u32 kRpcServerMaxConnections = 512;
/// Descriptors left to the rest of the engine when the cap is taken from the descriptor limit
/// (each relayed connection takes three: the peer's, the relay's to the server, the server's).
inline constexpr u64 kRpcDescriptorReserve = 256;
/// How long a peer may take for its greeting and handshake.
inline constexpr u64 kRpcHandshakeMs = 5000;
/// Most bytes a peer may send before it is known (a CURVE handshake takes about 600).
inline constexpr u64 kRpcHandshakeBytes = 16384;
/// Bytes one frame of a mechanism adds around a message part (CURVE: the MESSAGE command's name,
/// its nonce, the authenticator and the flags).
inline constexpr u64 kRpcCurveFrameOverhead = 33;
/// Most bytes of one frame: the largest message and the mechanism's overhead.
inline constexpr u64 kRpcMaxFrameBytes = kRpcMaxMessageSize + 64;
/// Most bytes a peer may send past its last answer (frame headers included): the largest message
/// and room for its envelope. A request socket sends one request and then waits.
inline constexpr u64 kRpcUnansweredBytes = kRpcMaxMessageSize + 65536;
/// Most frames a peer may send past its last answer. Each frame costs the server's queues a
/// hundred bytes or so more than it takes on the wire, so that a message of one-byte parts would
/// cost thirty times its bytes: 4,096 frames keep such a message to well under a MiB of queue
/// while a client may still send a couple of thousand small requests ahead of their answers.
inline constexpr u64 kRpcUnansweredFrames = 4096;
/// Most bytes all peers together may have sent past their last answers: room for 32 requests of
/// the largest size at once, a small part of what 512 connections could otherwise park.
inline constexpr u64 kRpcServerUnansweredBytes = 32 * kRpcUnansweredBytes;
/// Handshakes per second that strangers of one address of another machine may begin without
/// proving a key (and as many at once), for an address that has not proved one lately.
inline constexpr u32 kRpcSourceHandshakesPerSecond = 16;
/// The same for an address from which a key was proved within kRpcProvenSourceSeconds (a
/// holder's own handshakes give their share back, so this bounds only the strangers beside it).
inline constexpr u32 kRpcProvenSourceHandshakesPerSecond = 512;
/// Handshakes per second that strangers of every address of other machines not proven may begin
/// together.
inline constexpr u32 kRpcHandshakesPerSecond = 256;
/// How long an address stays proven after a key was proved from it.
inline constexpr u32 kRpcProvenSourceSeconds = 60;
/// Addresses the guard keeps a record of (the oldest idle ones go first).
inline constexpr size_t kRpcSourceRecords = 4096;

/// The cap of connections for a process that may hold `descriptors` open files.
u32 RpcConnectionCap(u64 descriptors);
/// The address a peer is counted under: its IP address (an IPv6 address by its /64 network,
/// which one machine may fill at will), without the port.
std::string RpcPeerSource(const std::string& peer);
/// What one client may hold of `total` places while the other clients hold `others`: half of
/// what they leave free, rounded up.
u64 RpcClientShare(u64 total, u64 others);

/// How the guard bounds its peers (the constants above unless a test says).
struct SRpcGuardLimits {
    u32 maxConnections = kRpcServerMaxConnections;
    u64 handshakeMs = kRpcHandshakeMs;
    u64 handshakeBytes = kRpcHandshakeBytes;
    u64 unansweredBytes = kRpcUnansweredBytes;
    u64 unansweredFrames = kRpcUnansweredFrames;
    u64 serverUnansweredBytes = kRpcServerUnansweredBytes;
    u32 sourceHandshakesPerSecond = kRpcSourceHandshakesPerSecond;
    u32 provenSourceHandshakesPerSecond = kRpcProvenSourceHandshakesPerSecond;
    u32 handshakesPerSecond = kRpcHandshakesPerSecond;
    u32 provenSourceSeconds = kRpcProvenSourceSeconds;
};

/// What the guard has done so far (readable from any thread).
struct SRpcGuardCounts {
    std::atomic<u64> admitted{0};   ///< connections let in
    std::atomic<u64> welcomed{0};   ///< connections the server welcomed (known peers)
    std::atomic<u64> refused{0};    ///< connections refused at the door (descriptors)
    std::atomic<u64> evicted{0};    ///< connections that made room for a newcomer at the cap
    std::atomic<u64> dropped{0};    ///< connections ended for what they sent or did not send
    std::atomic<u64> throttled{0};  ///< strangers reset beyond their address's handshake bound
    std::atomic<u64> overShare{0};  ///< connections a client held past its share, closed
    std::atomic<u64> shutOut{0};    ///< connections of clients whose key was taken off the list
};

class CRpcPeerGuard final : public platform::IRelayInspector {
public:
    using Clock = u64 (*)();  ///< nanoseconds of a monotonic clock

    CRpcPeerGuard(RpcMechanism mechanism, const SRpcGuardLimits& limits, Clock clock = nullptr);
    CRpcPeerGuard(const CRpcPeerGuard&) = delete;
    CRpcPeerGuard& operator=(const CRpcPeerGuard&) = delete;

    /// The relay whose connections the guard ends and promotes.
    void Attach(platform::StreamRelay* relay) { this->relay = relay; }

    bool Admit(u64 connection, const std::string& peer) override;
    bool Pass(u64 connection, bool inbound, const u8* data, size_t size) override;
    void Ended(u64 connection) override;
    void Refused(const std::string& why) override;

    /// The server has seen a request of `client` (never 0) come over `connection`: the
    /// connection counts for that client from now on, and a client past its share loses its
    /// longest idle connection. `name` says who the client is in the log.
    void Attribute(u64 connection, u64 client, const std::string& name);
    /// Ends every connection of these clients (their keys were taken off the list).
    void ShutOut(const std::vector<u64>& clients);

    /// Ends the connections whose handshake has taken too long and writes the counts of held
    /// back refusals; the door's thread calls it between relay rounds.
    void Sweep();

    /// Connections open now, how many of them are known peers, and how many a client holds.
    u32 Connections() const;
    u32 KnownPeers() const;
    u32 ClientConnections(u64 client) const;
    /// Bytes all peers together have sent past their last answers.
    u64 Unanswered() const;
    const SRpcGuardCounts& Counts() const { return counts; }
    const SRpcGuardLimits& Limits() const { return limits; }

private:
    /// Where the guard is in one direction of a connection's byte stream.
    struct SCursor {
        u32 greeting = 0;     ///< greeting bytes seen (64 when it is over)
        u8 stage = 0;         ///< 0 the flags byte, 1 the size, 2 the body
        u8 flags = 0;         ///< the frame's flags
        u8 sizeLeft = 0;      ///< size bytes still to come
        u64 size = 0;         ///< the frame's body length
        u64 bodyLeft = 0;     ///< body bytes still to come
        u8 name[6] = {};      ///< a command's first bytes: its name's length and up to five letters
        u8 nameHave = 0;      ///< of them seen
    };
    struct SPeer {
        std::string address;     ///< "address:port"
        std::string source;      ///< what its handshakes are counted under (RpcPeerSource)
        u64 acceptedAt = 0;      ///< clock at the accept
        u64 activeAt = 0;        ///< clock of the last bytes either way
        u64 client = 0;          ///< the client the server saw it speak for (0: none yet)
        bool known = false;      ///< the server welcomed it
        bool leaving = false;    ///< asked to end (it no longer counts at the cap)
        bool charged = false;    ///< its handshake is counted against its address's bound
        bool chargedAll = false; ///< and against the bound all strangers share
        bool loopback = false;   ///< it comes from this machine's own address (127.0.0.1, ::1)
        bool ownerAsked = false; ///< whose it is has been asked (loopback peers, at their handshake)
        bool local = false;      ///< a program of the engine's own user on this machine
        bool handshaking = false;  ///< its handshake was let begin
        bool trusted = false;    ///< the owner's or of a source proven lately, from its first bytes
        bool promoted = false;   ///< moved to the relay's known lane
        u8 greeting[33] = {};    ///< the first bytes of its greeting: signature, version, mechanism
        SCursor in, out;         ///< from the peer, to the peer
        u64 handshake = 0;       ///< bytes it sent before it was known
        u64 unanswered = 0;      ///< bytes it sent since its last answer
        u64 unansweredFrames = 0;  ///< frames it sent since its last answer
        u64 message = 0;         ///< bytes of the message in hand, where the flags show it
    };
    /// A token bucket: handshakes an address (or all strangers) may still begin.
    struct SBucket {
        double tokens = -1;  ///< -1: full, not used yet
        u64 filledAt = 0;
    };
    struct SSource {
        SBucket bucket;
        u64 provenAt = 0;    ///< clock of the last key proved from it (0: never)
        u64 seenAt = 0;      ///< clock of its last handshake
    };

    bool Inbound(u64 id, SPeer& peer, const u8* data, size_t size);
    bool Outbound(u64 id, SPeer& peer, const u8* data, size_t size);
    /// Checks the greeting byte at `at` once it is there; false (logged) to end the connection.
    bool CheckGreeting(SPeer& peer, u32 at);
    /// A frame from the peer whose header is complete; false (logged) to end the connection.
    bool InboundFrame(u64 id, SPeer& peer);
    /// Counts the handshake a stranger begins against its address's bound (and the bound of all
    /// strangers); false (logged) when it is beyond them.
    /// Whether `peer`'s source may begin a handshake now: counted against its bounds when `take`,
    /// looked at only otherwise (at its first bytes). False (logged) to reset it.
    bool ChargeHandshake(u64 connection, SPeer& peer, bool take);
    /// The stranger proved its key: its handshake no longer counts, its address is proven.
    void Welcome(u64 id, SPeer& peer);
    /// Takes one token from `bucket` (which refills at `perSecond`, holding as many); false when
    /// there is none.
    /// Takes a token of `bucket` (filled at `perSecond`) if it has one; only looks when `take` is false.
    bool Take(SBucket& bucket, u32 perSecond, u64 now, bool take = true);
    void GiveBack(SBucket& bucket, u32 perSecond);
    /// Whether `peer` was ever let in by the server, and the total it still holds unanswered.
    void ForgetUnanswered(SPeer& peer);
    /// Asks the relay to end `id` (not the connection in hand) and stops counting it.
    void Evict(u64 id, SPeer& peer);
    /// The longest idle connection of the client holding the most known connections (the
    /// connections no request has come over yet counting as one client); peers.end() for none.
    std::unordered_map<u64, SPeer>::iterator LongestIdleOfLargestClient();
    /// Counts and logs (within `limit`) that the peer is dropped for `why`; the caller ends it.
    void Drop(SPeer& peer, CLogRateLimit& limit, const char* why);
    void ForgetSources(u64 now);

    const RpcMechanism mechanism;
    const SRpcGuardLimits limits;
    const Clock clock;
    const u32 ownUser;  ///< the engine's user: its programs on this machine are its owner's tools
    platform::StreamRelay* relay = nullptr;
    mutable std::mutex lock;
    std::unordered_map<u64, SPeer> peers;
    u32 leaving = 0;                 ///< peers asked to end that have not ended yet
    u32 known = 0;                   ///< known peers among those not leaving
    u32 unattributed = 0;            ///< known peers not leaving that no request has come over yet
    std::unordered_map<u64, u32> clientConnections;  ///< per client, its connections not leaving
    u64 unanswered = 0;              ///< sum of the peers' unanswered bytes
    std::unordered_map<std::string, SSource> sources;
    SBucket strangers;               ///< the bound all strangers from elsewhere share
    SRpcGuardCounts counts;
    CLogRateLimit protocolLog{"RPC Server: peers that speak another protocol"};
    CLogRateLimit handshakeLog{"RPC Server: peers whose handshake failed"};
    CLogRateLimit boundLog{"RPC Server: peers that sent past the bounds"};
    CLogRateLimit doorLog{"RPC Server: connections refused at the door"};
    CLogRateLimit throttleLog{"RPC Server: strangers reset beyond their address's handshakes"};
    CLogRateLimit shareLog{"RPC Server: connections of clients past their share"};
};
