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
// A peer is known once the server has welcomed it (its handshake, and so its secret, held).
// Connections are capped: at the cap a newcomer takes the place of the oldest peer that is not
// known yet, and is refused only when every place holds a known peer, so that idle strangers can
// never lock a client out. Refusals are logged a few at a time (CLogRateLimit).
#include "platform/StreamRelay.h"
#include "varnel/LogRateLimit.h"
#include "varnel/RpcDataMessage.h"

#include <atomic>
#include <string>
#include <unordered_map>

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

/// The cap of connections for a process that may hold `descriptors` open files.
u32 RpcConnectionCap(u64 descriptors);

/// How the guard bounds its peers (the constants above unless a test says).
struct SRpcGuardLimits {
    u32 maxConnections = kRpcServerMaxConnections;
    u64 handshakeMs = kRpcHandshakeMs;
    u64 handshakeBytes = kRpcHandshakeBytes;
    u64 unansweredBytes = kRpcUnansweredBytes;
    u64 unansweredFrames = kRpcUnansweredFrames;
};

/// What the guard has done so far (readable from any thread).
struct SRpcGuardCounts {
    std::atomic<u64> admitted{0};   ///< connections let in
    std::atomic<u64> welcomed{0};   ///< connections the server welcomed (known peers)
    std::atomic<u64> refused{0};    ///< connections refused at the door (cap, descriptors)
    std::atomic<u64> evicted{0};    ///< strangers that made room for a newcomer at the cap
    std::atomic<u64> dropped{0};    ///< connections ended for what they sent or did not send
};

class CRpcPeerGuard final : public platform::IRelayInspector {
public:
    using Clock = u64 (*)();  ///< nanoseconds of a monotonic clock

    CRpcPeerGuard(RpcMechanism mechanism, const SRpcGuardLimits& limits, Clock clock = nullptr);
    CRpcPeerGuard(const CRpcPeerGuard&) = delete;
    CRpcPeerGuard& operator=(const CRpcPeerGuard&) = delete;

    /// The relay whose connections the guard ends.
    void Attach(platform::StreamRelay* relay) { this->relay = relay; }

    bool Admit(u64 connection, const std::string& peer) override;
    bool Pass(u64 connection, bool inbound, const u8* data, size_t size) override;
    void Ended(u64 connection) override;
    void Refused(const std::string& why) override;

    /// Ends the connections whose handshake has taken too long and writes the counts of held
    /// back refusals; the guard's thread calls it between relay rounds.
    void Sweep();

    /// Connections open now, and how many of them are known peers.
    u32 Connections() const { return u32(peers.size()); }
    u32 KnownPeers() const;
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
        u64 acceptedAt = 0;      ///< clock at the accept
        bool known = false;      ///< the server welcomed it
        bool leaving = false;    ///< asked to end (it no longer counts at the cap)
        u8 greeting[33] = {};    ///< the first bytes of its greeting: signature, version, mechanism
        SCursor in, out;         ///< from the peer, to the peer
        u64 handshake = 0;       ///< bytes it sent before it was known
        u64 unanswered = 0;      ///< bytes it sent since its last answer
        u64 unansweredFrames = 0;  ///< frames it sent since its last answer
        u64 message = 0;         ///< bytes of the message in hand, where the flags show it
    };

    bool Inbound(SPeer& peer, const u8* data, size_t size);
    bool Outbound(SPeer& peer, const u8* data, size_t size);
    /// Checks the greeting byte at `at` once it is there; false (logged) to end the connection.
    bool CheckGreeting(SPeer& peer, u32 at);
    /// A frame from the peer whose header is complete; false (logged) to end the connection.
    bool InboundFrame(SPeer& peer);
    /// Counts and logs (within `limit`) that the peer is dropped for `why`; the caller ends it.
    void Drop(SPeer& peer, CLogRateLimit& limit, const char* why);

    const RpcMechanism mechanism;
    const SRpcGuardLimits limits;
    const Clock clock;
    platform::StreamRelay* relay = nullptr;
    std::unordered_map<u64, SPeer> peers;
    SRpcGuardCounts counts;
    CLogRateLimit protocolLog{"RPC Server: peers that speak another protocol"};
    CLogRateLimit handshakeLog{"RPC Server: peers whose handshake failed"};
    CLogRateLimit boundLog{"RPC Server: peers that sent past the bounds"};
    CLogRateLimit doorLog{"RPC Server: connections refused at the door"};
};
