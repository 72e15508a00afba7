#include "control/RpcPeerGuard.h"

#include "platform/Clock.h"
#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr u32 kGreetingBytes = 64;
constexpr u8 kFrameMore = 0x01, kFrameLong = 0x02, kFrameCommand = 0x04;

std::string Text(const char* format, unsigned long long a, unsigned long long b = 0) {
    char text[256];
    snprintf(text, sizeof text, format, a, b);
    return text;
}

}  // namespace

u32 RpcConnectionCap(u64 descriptors) {
    const u64 spare = descriptors > kRpcDescriptorReserve ? descriptors - kRpcDescriptorReserve : 0;
    return u32(std::max<u64>(8, std::min<u64>(kRpcServerMaxConnections, spare / 3)));
}

CRpcPeerGuard::CRpcPeerGuard(RpcMechanism kind, const SRpcGuardLimits& bounds, Clock now)
    : mechanism(kind), limits(bounds), clock(now ? now : &platform::MonotonicNanos) {}

u32 CRpcPeerGuard::KnownPeers() const {
    u32 known = 0;
    for (const auto& entry : peers) known += entry.second.known ? 1 : 0;
    return known;
}

void CRpcPeerGuard::Drop(SPeer& peer, CLogRateLimit& limit, const char* why) {
    counts.dropped.fetch_add(1, std::memory_order_relaxed);
    if (limit.Admit()) LogMessage(LogWarning, 0, "RPC Server: dropped %s, which %s.", peer.address.c_str(), why);
}

bool CRpcPeerGuard::Admit(u64 connection, const std::string& address) {
    u32 open = 0;
    for (const auto& entry : peers) open += entry.second.leaving ? 0 : 1;
    if (open >= limits.maxConnections) {
        // The oldest stranger makes room: a known peer is never put out for a newcomer.
        auto oldest = peers.end();
        for (auto it = peers.begin(); it != peers.end(); ++it) {
            if (it->second.known || it->second.leaving) continue;
            if (oldest == peers.end() || it->second.acceptedAt < oldest->second.acceptedAt) oldest = it;
        }
        if (oldest == peers.end()) {
            counts.refused.fetch_add(1, std::memory_order_relaxed);
            if (doorLog.Admit()) {
                LogMessage(LogWarning, 0, "RPC Server: refused %s: %u connections of known peers are open, as many as it takes.",
                           address.c_str(), unsigned(limits.maxConnections));
            }
            return false;
        }
        oldest->second.leaving = true;
        counts.evicted.fetch_add(1, std::memory_order_relaxed);
        if (doorLog.Admit()) {
            LogMessage(LogWarning, 0,
                       "RPC Server: %u connections are open, as many as it takes: %s, which has not finished its "
                       "handshake, makes room for %s.",
                       unsigned(limits.maxConnections), oldest->second.address.c_str(), address.c_str());
        }
        if (relay) relay->Drop(oldest->first);
    }
    SPeer& peer = peers[connection];
    peer.address = address;
    peer.acceptedAt = clock();
    counts.admitted.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void CRpcPeerGuard::Ended(u64 connection) { peers.erase(connection); }

void CRpcPeerGuard::Refused(const std::string& why) {
    counts.refused.fetch_add(1, std::memory_order_relaxed);
    if (doorLog.Admit()) LogMessage(LogWarning, 0, "RPC Server: a connection was refused: %s.", why.c_str());
}

bool CRpcPeerGuard::Pass(u64 connection, bool inbound, const u8* data, size_t size) {
    auto it = peers.find(connection);
    if (it == peers.end() || it->second.leaving) return false;
    return inbound ? Inbound(it->second, data, size) : Outbound(it->second, data, size);
}

bool CRpcPeerGuard::CheckGreeting(SPeer& peer, u32 at) {
    const u8* g = peer.greeting;
    if (at == 0 && g[0] != 0xFF) {
        // ZeroMQ 1.0 starts with a frame length, HTTP with its method: both are refused at their
        // first byte.
        Drop(peer, protocolLog, "sent no ZeroMQ 3 greeting (an HTTP request, or the old ZeroMQ 1.0 framing)");
        return false;
    }
    if (at == 9 && !(g[9] & 0x01)) {
        Drop(peer, protocolLog, "sent no ZeroMQ 3 greeting (an HTTP request, or the old ZeroMQ 1.0 framing)");
        return false;
    }
    if (at == 10 && g[10] < 3) {
        Drop(peer, protocolLog,
             Text("speaks an old ZeroMQ protocol (revision %llu); ZeroMQ 3 or later is needed", g[10]).c_str());
        return false;
    }
    if (at == 31) {
        const char* wanted = mechanism == RpcMechanism::Curve ? "CURVE" : "NULL";
        char offered[21] = {};
        memcpy(offered, g + 12, 20);
        for (char& c : offered)
            if (c && (c < 0x20 || c > 0x7E)) c = '?';
        if (strcmp(offered, wanted) != 0) {
            char why[160];
            snprintf(why, sizeof why, "offered the %s mechanism, not %s%s", offered, wanted,
                     mechanism == RpcMechanism::Curve ? " (it holds no request/reply secret)" : "");
            Drop(peer, protocolLog, why);
            return false;
        }
    }
    if (at == 32 && g[32] != 0) {
        Drop(peer, protocolLog, "claimed to be a server");
        return false;
    }
    return true;
}

bool CRpcPeerGuard::InboundFrame(SPeer& peer) {
    const SCursor& c = peer.in;
    const u64 total = (c.flags & kFrameLong ? 9 : 2) + c.size;
    if (!peer.known) {
        if (!(c.flags & kFrameCommand)) {
            Drop(peer, handshakeLog, "sent a message before its handshake was done");
            return false;
        }
        peer.handshake += total;
        if (peer.handshake > limits.handshakeBytes) {
            Drop(peer, handshakeLog,
                 Text("sent %llu bytes of handshake, more than any handshake takes", peer.handshake).c_str());
            return false;
        }
        return true;
    }
    if (c.size > kRpcMaxFrameBytes) {
        Drop(peer, boundLog, Text("announced a frame of %llu bytes, more than the largest message (%llu)", c.size,
                                     kRpcMaxMessageSize)
                                    .c_str());
        return false;
    }
    peer.unanswered += total;
    if (++peer.unansweredFrames > limits.unansweredFrames) {
        Drop(peer, boundLog,
             Text("sent %llu frames without an answer, more than any request takes: a message that never ends",
                  peer.unansweredFrames)
                 .c_str());
        return false;
    }
    if (peer.unanswered > limits.unansweredBytes) {
        Drop(peer, boundLog,
             Text("sent %llu bytes without an answer, more than the largest message and its envelope (%llu): a "
                  "message that never ends",
                  peer.unanswered, limits.unansweredBytes)
                 .c_str());
        return false;
    }
    if (mechanism == RpcMechanism::Null && !(c.flags & kFrameCommand)) {
        peer.message += c.size;
        if (peer.message > limits.unansweredBytes) {
            Drop(peer, boundLog,
                 Text("sent a message of more than %llu bytes, more than the largest message and its envelope", peer.message)
                     .c_str());
            return false;
        }
    }
    return true;
}

bool CRpcPeerGuard::Inbound(SPeer& peer, const u8* data, size_t size) {
    SCursor& c = peer.in;
    size_t i = 0;
    while (i < size) {
        if (c.greeting < kGreetingBytes) {
            if (c.greeting < sizeof peer.greeting) peer.greeting[c.greeting] = data[i];
            if (!CheckGreeting(peer, c.greeting)) return false;
            ++c.greeting;
            ++i;
            continue;
        }
        if (c.stage == 0) {
            c.flags = data[i++];
            if (c.flags & ~(kFrameMore | kFrameLong | kFrameCommand)) {
                Drop(peer, protocolLog, "sent a frame with flags ZeroMQ does not have");
                return false;
            }
            c.sizeLeft = c.flags & kFrameLong ? 8 : 1;
            c.size = 0;
            c.stage = 1;
        } else if (c.stage == 1) {
            c.size = (c.size << 8) | data[i++];
            if (--c.sizeLeft != 0) continue;
            if (!InboundFrame(peer)) return false;
            c.bodyLeft = c.size;
            c.stage = 2;
        } else {
            const size_t take = size_t(std::min<u64>(c.bodyLeft, size - i));
            i += take;
            c.bodyLeft -= take;
        }
        if (c.stage == 2 && c.bodyLeft == 0) {
            c.stage = 0;
            if (!(c.flags & (kFrameMore | kFrameCommand))) peer.message = 0;  // the message is whole
        }
    }
    return true;
}

bool CRpcPeerGuard::Outbound(SPeer& peer, const u8* data, size_t size) {
    SCursor& c = peer.out;
    // A reply's body is at least a header long; a heartbeat's answer, a delimiter or a handshake
    // command before the welcome is not an answer to a request.
    const u64 answerBytes = kRpcHeaderSize + (mechanism == RpcMechanism::Curve ? kRpcCurveFrameOverhead : 0);
    size_t i = 0;
    while (i < size) {
        if (c.greeting < kGreetingBytes) {
            const size_t take = std::min<size_t>(kGreetingBytes - c.greeting, size - i);
            c.greeting += u32(take);
            i += take;
            continue;
        }
        if (c.stage == 0) {
            c.flags = data[i++];
            c.sizeLeft = c.flags & kFrameLong ? 8 : 1;
            c.size = 0;
            c.stage = 1;
            continue;
        }
        if (c.stage == 1) {
            c.size = (c.size << 8) | data[i++];
            if (--c.sizeLeft != 0) continue;
            const bool command = c.flags & kFrameCommand;
            if (peer.known && c.size >= answerBytes && (mechanism == RpcMechanism::Curve || !command)) {
                peer.unanswered = 0;
                peer.unansweredFrames = 0;
            }
            c.nameHave = 0;
            c.bodyLeft = c.size;
            c.stage = c.size ? 2 : 0;
            continue;
        }
        // The first bytes of a command before the welcome: the server's READY or ERROR.
        while (i < size && c.bodyLeft > 0 && (c.flags & kFrameCommand) && !peer.known && c.nameHave < sizeof c.name) {
            c.name[c.nameHave++] = data[i++];
            --c.bodyLeft;
            if (c.nameHave < sizeof c.name) continue;
            if (c.name[0] == 5 && memcmp(c.name + 1, "READY", 5) == 0) {
                peer.known = true;
                peer.unanswered = 0;
                counts.welcomed.fetch_add(1, std::memory_order_relaxed);
            } else if (c.name[0] == 5 && memcmp(c.name + 1, "ERROR", 5) == 0) {
                counts.dropped.fetch_add(1, std::memory_order_relaxed);
                if (handshakeLog.Admit()) {
                    LogMessage(LogWarning, 0, "RPC Server: refused %s, which %s.", peer.address.c_str(),
                               mechanism == RpcMechanism::Curve ? "does not hold the request/reply secret"
                                                                : "was not let in");
                }
            }
        }
        const size_t take = size_t(std::min<u64>(c.bodyLeft, size - i));
        i += take;
        c.bodyLeft -= take;
        if (c.bodyLeft == 0) c.stage = 0;
    }
    return true;
}

void CRpcPeerGuard::Sweep() {
    const u64 now = clock();
    const u64 allowed = limits.handshakeMs * 1000000;
    std::vector<u64> late;
    for (auto& entry : peers) {
        SPeer& peer = entry.second;
        if (peer.known || peer.leaving || now - peer.acceptedAt <= allowed) continue;
        peer.leaving = true;
        Drop(peer, handshakeLog,
             Text("did not finish its handshake within %llu ms", limits.handshakeMs).c_str());
        late.push_back(entry.first);
    }
    for (u64 id : late)
        if (relay) relay->Drop(id);
    protocolLog.Flush();
    handshakeLog.Flush();
    boundLog.Flush();
    doorLog.Flush();
}
