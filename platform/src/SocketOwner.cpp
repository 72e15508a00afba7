// The kernel's socket diagnostics (netlink, NETLINK_SOCK_DIAG) find one socket by its four
// addresses and say which user made it: the same table the system's socket listing reads.
#include "platform/SocketOwner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

/// An address with IPv4-mapped IPv6 addresses taken back to IPv4, so that both ends of a
/// connection are named in the family the peer's own socket has.
struct SEnd {
    int family = AF_UNSPEC;
    uint16_t port = 0;  ///< network order
    uint8_t address[16] = {};
};

// Fills *end from an IPv4 or IPv6 address and returns false for other families. Ports are copied
// as they are, in network order.
bool EndOf(const sockaddr_storage& s, SEnd* end) {
    if (s.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&s);
        end->family = AF_INET;
        end->port = a->sin_port;
        memcpy(end->address, &a->sin_addr, 4);
        return true;
    }
    if (s.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&s);
        end->port = a->sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            end->family = AF_INET;
            memcpy(end->address, a->sin6_addr.s6_addr + 12, 4);
        } else {
            end->family = AF_INET6;
            memcpy(end->address, &a->sin6_addr, 16);
        }
        return true;
    }
    return false;
}

bool IsLoopbackEnd(const SEnd& e) {
    if (e.family == AF_INET) return e.address[0] == 127;
    static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return e.family == AF_INET6 && memcmp(e.address, one, 16) == 0;
}

bool Ends(int fd, SEnd* local, SEnd* peer) {
    sockaddr_storage l{}, p{};
    socklen_t ll = sizeof l, pl = sizeof p;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll) != 0) return false;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&p), &pl) != 0) return false;
    // The request built in UserOf has one family field for both addresses, so ends of different
    // families cannot be asked about.
    return EndOf(l, local) && EndOf(p, peer) && local->family == peer->family;
}

}  // namespace

LoopbackOwners::~LoopbackOwners() {
    if (kernel >= 0) close(kernel);
}

// Asks the kernel for the peer's socket and reads the user from its reply. *user is written only
// on success, and why may be null. The netlink socket and the sequence number are kept between
// calls without a lock, so calls on one object must not overlap.
bool LoopbackOwners::UserOf(int fd, uint32_t* user, std::string* why) {
    SEnd local, peer;
    if (!Ends(fd, &local, &peer)) {
        if (why) *why = std::string("the connection's addresses cannot be read: ") + strerror(errno);
        return false;
    }
    if (!IsLoopbackEnd(peer)) {
        if (why) *why = "the peer is not on this machine's loopback";
        return false;
    }
    // Opened at the first question and reused until the destructor closes it.
    if (kernel < 0) kernel = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (kernel < 0) {
        if (why) *why = std::string("no socket diagnostics here: ") + strerror(errno);
        return false;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    // A fresh number per question lets the loop below tell its answer from older ones.
    ask.header.nlmsg_seq = ++sequence;
    ask.request.sdiag_family = uint8_t(peer.family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    // All bits set: the socket is found in whatever TCP state it is.
    ask.request.idiag_states = ~0u;
    // The peer's own socket: from its address to ours.
    ask.request.id.idiag_sport = peer.port;
    // With our end at port 8080 and the peer at 51000, the source is 51000 and the destination
    // 8080; swapped, the lookup would name the owner of our own socket.
    ask.request.id.idiag_dport = local.port;
    memcpy(ask.request.id.idiag_src, peer.address, peer.family == AF_INET ? 4 : 16);
    memcpy(ask.request.id.idiag_dst, local.address, local.family == AF_INET ? 4 : 16);
    // No cookie is known for the peer's socket, so the lookup goes by addresses and ports alone.
    ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // nl_pid stays 0, which addresses the kernel itself.
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (sendto(kernel, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != ssize_t(sizeof ask)) {
        if (why) *why = std::string("the kernel's socket table cannot be asked: ") + strerror(errno);
        return false;
    }
    // The answer to this question: one that an earlier question left unread is passed over.
    for (;;) {
        alignas(nlmsghdr) char answer[8192];
        ssize_t got;
        do {
            got = recv(kernel, answer, sizeof answer, 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            if (why) *why = std::string("no answer from the kernel's socket table: ") + strerror(errno);
            return false;
        }
        for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, size_t(got)); h = NLMSG_NEXT(h, got)) {
            // If question 4 left its reply unread, question 5 skips it here and, when nothing else
            // is in the datagram, receives again.
            if (h->nlmsg_seq != sequence) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // Netlink reports errors as negative errno values, hence the sign change: -ENOENT
                // becomes the text for ENOENT.
                if (why) *why = std::string("the kernel's socket table: ") + strerror(-e->error);
                return false;
            }
            // The length is checked first, so that idiag_uid is read only from a message long
            // enough to hold it.
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                *user = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
                return true;
            }
        }
    }
}

}  // namespace platform
