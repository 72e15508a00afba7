#include "control/RpcPeerGuard.h"

#include "platform/Clock.h"
#include "varnel/VarnelLog.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr u32 kGreetingBytes = 64;
constexpr u8 kFrameMore = 0x01, kFrameLong = 0x02, kFrameCommand = 0x04;
constexpr u64 kNsPerSecond = 1000000000;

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

std::string RpcPeerSource(const std::string& peer) {
    if (!peer.empty() && peer.front() == '[') {
        const std::string address = peer.substr(1, peer.find(']') - 1);
        in6_addr a{};
        if (inet_pton(AF_INET6, address.c_str(), &a) != 1) return address;
        // A v4 address in v6 clothing is that v4 address; any other by its /64 network.
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
            return text;
        }
        memset(a.s6_addr + 8, 0, 8);
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &a, text, sizeof text);
        return std::string(text) + "/64";
    }
    return peer.substr(0, peer.rfind(':'));
}

u64 RpcClientShare(u64 total, u64 others) {
    const u64 free = total > others ? total - others : 0;
    return (free + 1) / 2;
}

CRpcPeerGuard::CRpcPeerGuard(RpcMechanism kind, const SRpcGuardLimits& bounds, Clock now)
    : mechanism(kind), limits(bounds), clock(now ? now : &platform::MonotonicNanos), ownUser(u32(geteuid())) {}

u32 CRpcPeerGuard::Connections() const {
    std::lock_guard<std::mutex> hold(lock);
    return u32(peers.size());
}

u32 CRpcPeerGuard::KnownPeers() const {
    std::lock_guard<std::mutex> hold(lock);
    return known;
}

u32 CRpcPeerGuard::ClientConnections(u64 client) const {
    std::lock_guard<std::mutex> hold(lock);
    const auto it = clientConnections.find(client);
    return it == clientConnections.end() ? 0 : it->second;
}

u64 CRpcPeerGuard::Unanswered() const {
    std::lock_guard<std::mutex> hold(lock);
    return unanswered;
}

void CRpcPeerGuard::Drop(SPeer& peer, CLogRateLimit& limit, const char* why) {
    counts.dropped.fetch_add(1, std::memory_order_relaxed);
    if (limit.Admit()) LogMessage(LogWarning, 0, "RPC Server: dropped %s, which %s.", peer.address.c_str(), why);
}

void CRpcPeerGuard::ForgetUnanswered(SPeer& peer) {
    unanswered -= std::min(unanswered, peer.unanswered);
    peer.unanswered = 0;
    peer.unansweredFrames = 0;
}

void CRpcPeerGuard::Evict(u64, SPeer& peer) {
    // It no longer counts anywhere: the place it held is the newcomer's now.
    if (peer.leaving) return;
    peer.leaving = true;
    ++leaving;
    if (peer.known) {
        --known;
        if (peer.client) {
            auto it = clientConnections.find(peer.client);
            if (it != clientConnections.end() && --it->second == 0) clientConnections.erase(it);
        } else {
            --unattributed;
        }
    }
    ForgetUnanswered(peer);
}

std::unordered_map<u64, CRpcPeerGuard::SPeer>::iterator CRpcPeerGuard::LongestIdleOfLargestClient() {
    u64 largest = 0;
    u32 most = unattributed;
    for (const auto& [client, count] : clientConnections) {
        if (count > most) {
            most = count;
            largest = client;
        }
    }
    auto chosen = peers.end();
    for (auto it = peers.begin(); it != peers.end(); ++it) {
        const SPeer& p = it->second;
        if (!p.known || p.leaving || p.client != largest) continue;
        if (chosen == peers.end() || p.activeAt < chosen->second.activeAt) chosen = it;
    }
    return chosen;
}

bool CRpcPeerGuard::Admit(u64 connection, const std::string& address) {
    std::vector<u64> out;
    {
        std::lock_guard<std::mutex> hold(lock);
        const u64 now = clock();
        if (peers.size() - leaving >= limits.maxConnections) {
            // The stranger that has been silent longest makes room (one in the middle of its
            // handshake has spoken just now); without one, the longest idle connection of the
            // client that holds the most: a newcomer always gets in, and no client can hold the
            // places of the others.
            auto victim = peers.end();
            for (auto it = peers.begin(); it != peers.end(); ++it) {
                if (it->second.known || it->second.leaving) continue;
                if (victim == peers.end() || it->second.activeAt < victim->second.activeAt) victim = it;
            }
            const bool stranger = victim != peers.end();
            if (!stranger) victim = LongestIdleOfLargestClient();
            if (victim != peers.end()) {
                counts.evicted.fetch_add(1, std::memory_order_relaxed);
                if (doorLog.Admit()) {
                    LogMessage(LogWarning, 0, "RPC Server: %u connections are open, as many as it takes: %s, %s, makes room for %s.",
                               unsigned(limits.maxConnections), victim->second.address.c_str(),
                               stranger ? "which has not finished its handshake"
                                        : "the longest idle connection of the client that holds the most",
                               address.c_str());
                }
                Evict(victim->first, victim->second);
                out.push_back(victim->first);
            }
        }
        SPeer& peer = peers[connection];
        peer.address = address;
        peer.source = RpcPeerSource(address);
        // The address this machine's programs come from (other loopback addresses are bound on
        // purpose, and count as other machines' do); whose program it is, is asked at its first
        // handshake command, the only place it matters.
        peer.loopback = peer.source == "127.0.0.1" || address.rfind("[::1]:", 0) == 0;
        peer.acceptedAt = now;
        peer.activeAt = now;
        counts.admitted.fetch_add(1, std::memory_order_relaxed);
    }
    for (u64 id : out)
        if (relay) relay->Drop(id);
    return true;
}

void CRpcPeerGuard::Ended(u64 connection) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = peers.find(connection);
    if (it == peers.end()) return;
    SPeer& peer = it->second;
    if (peer.leaving) {
        --leaving;
    } else {
        Evict(connection, peer);  // the same bookkeeping as a connection asked to go
        --leaving;
    }
    peers.erase(it);
}

void CRpcPeerGuard::Refused(const std::string& why) {
    counts.refused.fetch_add(1, std::memory_order_relaxed);
    if (doorLog.Admit()) LogMessage(LogWarning, 0, "RPC Server: a connection was refused: %s.", why.c_str());
}

bool CRpcPeerGuard::Pass(u64 connection, bool inbound, const u8* data, size_t size) {
    std::vector<u64> out;
    bool promote = false, alive = false, trusted = false;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = peers.find(connection);
        if (it == peers.end() || it->second.leaving) return false;
        SPeer& peer = it->second;
        peer.activeAt = clock();
        alive = inbound ? Inbound(connection, peer, data, size) : Outbound(connection, peer, data, size);
        // Off the door once its handshake may begin (or it is known): what the door's newcomers
        // cost then never holds up a handshake the server works on.
        promote = alive && !peer.promoted && (peer.known || peer.handshaking);
        if (promote) peer.promoted = true;
        trusted = peer.trusted;
        // Past the bound of all peers together, the one that holds the most goes (it may be this).
        while (alive && unanswered > limits.serverUnansweredBytes) {
            auto largest = peers.end();
            for (auto p = peers.begin(); p != peers.end(); ++p) {
                if (p->second.leaving) continue;
                if (largest == peers.end() || p->second.unanswered > largest->second.unanswered) largest = p;
            }
            if (largest == peers.end()) break;
            char why[256];
            snprintf(why, sizeof why,
                     "held %llu bytes without an answer while all peers together held more than %llu, the server's "
                     "bound",
                     static_cast<unsigned long long>(largest->second.unanswered),
                     static_cast<unsigned long long>(limits.serverUnansweredBytes));
            Drop(largest->second, boundLog, why);
            if (largest->first == connection) {
                alive = false;
            } else {
                Evict(largest->first, largest->second);
                out.push_back(largest->first);
            }
        }
        if (!alive) Evict(connection, peer);
    }
    for (u64 id : out)
        if (relay) relay->Drop(id);
    if (promote && relay) relay->Promote(connection, trusted);
    return alive;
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
                     mechanism == RpcMechanism::Curve ? " (it holds no request/reply key)" : "");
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

bool CRpcPeerGuard::Take(SBucket& bucket, u32 perSecond, u64 now, bool take) {
    if (bucket.tokens < 0) {
        bucket.tokens = perSecond;
        bucket.filledAt = now;
    }
    if (now > bucket.filledAt) {
        bucket.tokens = std::min<double>(perSecond, bucket.tokens + double(now - bucket.filledAt) * perSecond / kNsPerSecond);
        bucket.filledAt = now;
    }
    if (bucket.tokens < 1) return false;
    if (take) bucket.tokens -= 1;
    return true;
}

void CRpcPeerGuard::GiveBack(SBucket& bucket, u32 perSecond) {
    if (bucket.tokens >= 0) bucket.tokens = std::min<double>(perSecond, bucket.tokens + 1);
}

void CRpcPeerGuard::ForgetSources(u64 now) {
    // The table stays small however many addresses come: first those neither proven nor seen
    // for a while, then any that are not proven, then the oldest.
    const u64 window = u64(limits.provenSourceSeconds) * kNsPerSecond;
    for (auto it = sources.begin(); it != sources.end();) {
        const bool proven = it->second.provenAt && now - it->second.provenAt < window;
        const bool idle = now - it->second.seenAt > 2 * kNsPerSecond;
        it = !proven && idle ? sources.erase(it) : std::next(it);
    }
    for (auto it = sources.begin(); sources.size() >= kRpcSourceRecords && it != sources.end();) {
        const bool proven = it->second.provenAt && now - it->second.provenAt < window;
        it = !proven ? sources.erase(it) : std::next(it);
    }
    while (sources.size() >= kRpcSourceRecords) {
        auto oldest = sources.begin();
        for (auto it = sources.begin(); it != sources.end(); ++it)
            if (it->second.provenAt < oldest->second.provenAt) oldest = it;
        sources.erase(oldest);
    }
}

bool CRpcPeerGuard::ChargeHandshake(u64 connection, SPeer& peer, bool take) {
    // On this machine's loopback the engine's own user's programs are its owner's tools; another
    // user's (or one the kernel cannot name) are a source of their own.
    if (peer.loopback && !peer.ownerAsked) {
        peer.ownerAsked = true;
        const int64_t user = relay ? relay->PeerUser(connection) : -1;
        peer.local = user >= 0 && u64(user) == u64(ownUser);
        if (!peer.local) peer.source += user >= 0 ? " (user " + std::to_string(user) + ")" : " (user unknown)";
    }
    // The engine's own user's programs are not held to a bound: one that wants to spend the
    // machine's processors needs no server for it, and a bound shared with the flood would only
    // lock out the owner's tools beside it.
    if (peer.local) return true;
    const u64 now = clock();
    if (sources.size() >= kRpcSourceRecords && !sources.count(peer.source)) ForgetSources(now);
    SSource& source = sources[peer.source];
    source.seenAt = now;
    const bool proven =
        source.provenAt != 0 && now - source.provenAt < u64(limits.provenSourceSeconds) * kNsPerSecond;
    const u32 perSecond = proven ? limits.provenSourceHandshakesPerSecond : limits.sourceHandshakesPerSecond;
    const char* where = take ? "at its first handshake command" : "at its greeting";
    auto refuse = [&](const char* why, unsigned bound) {
        counts.throttled.fetch_add(1, std::memory_order_relaxed);
        if (throttleLog.Admit()) {
            LogMessage(LogWarning, 0, "RPC Server: reset %s %s: %s began handshakes faster than %u a second without "
                       "proving a key.", peer.address.c_str(), where, why, bound);
        }
        return false;
    };
    // Strangers from elsewhere share one bound more, so that many addresses cannot add up to
    // more work than one may do; an address proven lately is not held to it, so that such a
    // flood cannot lock it out.
    if (!take) {
        peer.trusted = proven;
        // A source past its bound now is refused at its first bytes, before the server is even
        // reached: what it costs the door is then an accept and a read.
        if (!Take(source.bucket, perSecond, now, false)) return refuse(peer.source.c_str(), perSecond);
        if (!proven && !Take(strangers, limits.handshakesPerSecond, now, false))
            return refuse("strangers from elsewhere", limits.handshakesPerSecond);
        return true;
    }
    if (!Take(source.bucket, perSecond, now)) return refuse(peer.source.c_str(), perSecond);
    peer.charged = true;
    if (!proven) {
        if (!Take(strangers, limits.handshakesPerSecond, now)) {
            GiveBack(source.bucket, perSecond);
            peer.charged = false;
            return refuse("strangers from elsewhere", limits.handshakesPerSecond);
        }
        peer.chargedAll = true;
    }
    return true;
}

void CRpcPeerGuard::Welcome(u64, SPeer& peer) {
    peer.known = true;
    ++known;
    ++unattributed;
    ForgetUnanswered(peer);
    counts.welcomed.fetch_add(1, std::memory_order_relaxed);
    const u64 now = clock();
    SSource& source = sources[peer.source];
    source.seenAt = now;
    const bool proven =
        source.provenAt != 0 && now - source.provenAt < u64(limits.provenSourceSeconds) * kNsPerSecond;
    if (peer.charged) GiveBack(source.bucket, proven ? limits.provenSourceHandshakesPerSecond : limits.sourceHandshakesPerSecond);
    if (peer.chargedAll) GiveBack(strangers, limits.handshakesPerSecond);
    if (!proven) source.bucket = SBucket{};  // its bound is the proven one from now on
    source.provenAt = now;
    peer.charged = peer.chargedAll = false;
}

bool CRpcPeerGuard::InboundFrame(u64 connection, SPeer& peer) {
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
        // The first command is where the server's work for a stranger would begin.
        if (!peer.charged && !ChargeHandshake(connection, peer, true)) return false;
        peer.handshaking = true;
        return true;
    }
    if (c.size > kRpcMaxFrameBytes) {
        Drop(peer, boundLog, Text("announced a frame of %llu bytes, more than the largest message (%llu)", c.size,
                                     kRpcMaxMessageSize)
                                    .c_str());
        return false;
    }
    peer.unanswered += total;
    unanswered += total;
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

bool CRpcPeerGuard::Inbound(u64 id, SPeer& peer, const u8* data, size_t size) {
    SCursor& c = peer.in;
    if (c.greeting == 0 && size > 0 && mechanism == RpcMechanism::Curve) {
        if (!ChargeHandshake(id, peer, false)) return false;
        // The owner's own programs, and peers of a source that proved a key lately, leave the
        // door at once: each call of theirs is a connection of its own, whose handshake then
        // never waits for the door's newcomers, and reaches the server's socket for the trusted.
        if (peer.local) peer.trusted = true;  // not held to a bound: ChargeHandshake returned early
        if (peer.trusted) peer.handshaking = true;
    }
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
            if (!InboundFrame(id, peer)) return false;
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

bool CRpcPeerGuard::Outbound(u64 id, SPeer& peer, const u8* data, size_t size) {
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
                ForgetUnanswered(peer);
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
                Welcome(id, peer);
            } else if (c.name[0] == 5 && memcmp(c.name + 1, "ERROR", 5) == 0) {
                counts.dropped.fetch_add(1, std::memory_order_relaxed);
                if (handshakeLog.Admit()) {
                    LogMessage(LogWarning, 0, "RPC Server: refused %s, which %s.", peer.address.c_str(),
                               mechanism == RpcMechanism::Curve ? "holds no key the server lets in"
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

void CRpcPeerGuard::Attribute(u64 connection, u64 client, const std::string& name) {
    if (client == 0) return;
    std::vector<u64> out;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = peers.find(connection);
        if (it == peers.end() || it->second.leaving || !it->second.known || it->second.client == client) return;
        SPeer& peer = it->second;
        if (peer.client) {
            auto was = clientConnections.find(peer.client);
            if (was != clientConnections.end() && --was->second == 0) clientConnections.erase(was);
        } else {
            --unattributed;
        }
        peer.client = client;
        const u32 holds = ++clientConnections[client];
        // Its share: half of what the other clients leave. Past it, its own longest idle
        // connection goes (a program that leaks its sockets loses its oldest ones).
        const u64 others = u64(known) - unattributed - holds;
        if (holds > RpcClientShare(limits.maxConnections, others)) {
            auto idle = peers.end();
            for (auto p = peers.begin(); p != peers.end(); ++p) {
                if (p->second.leaving || p->second.client != client || p->first == connection) continue;
                if (idle == peers.end() || p->second.activeAt < idle->second.activeAt) idle = p;
            }
            if (idle != peers.end()) {
                counts.overShare.fetch_add(1, std::memory_order_relaxed);
                if (shareLog.Admit()) {
                    LogMessage(LogWarning, 0,
                               "RPC Server: closed %s, the longest idle connection of %s, which held %u connections, "
                               "more than its share (half of the %u places the other clients leave).",
                               idle->second.address.c_str(), name.c_str(), unsigned(holds),
                               unsigned(limits.maxConnections - std::min<u64>(limits.maxConnections, others)));
                }
                Evict(idle->first, idle->second);
                out.push_back(idle->first);
            }
        }
    }
    for (u64 id : out)
        if (relay) relay->Drop(id);
}

void CRpcPeerGuard::ShutOut(const std::vector<u64>& clients) {
    std::vector<u64> out;
    {
        std::lock_guard<std::mutex> hold(lock);
        for (auto& [id, peer] : peers) {
            if (peer.leaving || !peer.client) continue;
            if (std::find(clients.begin(), clients.end(), peer.client) == clients.end()) continue;
            counts.shutOut.fetch_add(1, std::memory_order_relaxed);
            Evict(id, peer);
            out.push_back(id);
        }
    }
    for (u64 id : out)
        if (relay) relay->Drop(id);
}

void CRpcPeerGuard::Sweep() {
    std::vector<u64> late;
    {
        std::lock_guard<std::mutex> hold(lock);
        const u64 now = clock();
        const u64 allowed = limits.handshakeMs * 1000000;
        for (auto& entry : peers) {
            SPeer& peer = entry.second;
            if (peer.known || peer.leaving || now - peer.acceptedAt <= allowed) continue;
            Drop(peer, handshakeLog, Text("did not finish its handshake within %llu ms", limits.handshakeMs).c_str());
            Evict(entry.first, peer);
            late.push_back(entry.first);
        }
        if (sources.size() > kRpcSourceRecords / 2) ForgetSources(now);
    }
    for (u64 id : late)
        if (relay) relay->Drop(id);
    protocolLog.Flush();
    handshakeLog.Flush();
    boundLog.Flush();
    doorLog.Flush();
    throttleLog.Flush();
    shareLog.Flush();
}
