/*
 * Classifies address text as a literal, an interface name or a host name. ListenAddresses passes
 * the first two and "*" on as text, without any brackets, and asks the resolver for names only
 * when those checks fail. IsLoopbackAddress looks up no host names, so "localhost" is not loopback
 * unless an interface is called that.
 */
#include "platform/HostAddress.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

bool IsIpv4Literal(const std::string& text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

/// An IPv6 literal with or without a zone ("fe80::1%eth0"): the resolver takes it numerically.
bool IsNumericIpv6(const std::string& text) {
    if (text.find(':') == std::string::npos) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    // Keeps the resolver from sending a name query.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0) return false;
    freeaddrinfo(found);
    return true;
}

// Gives empty text for other address families, which the caller drops.
std::string NumericText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    }
    return text;
}

}  // namespace

bool IsIpv6Literal(const std::string& address) { return IsNumericIpv6(address); }

bool IsLoopbackAddress(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    // IF_NAMESIZE counts the terminating zero, so this bound also lets the memcpy below fit with
    // its terminator.
    if (address.size() >= IF_NAMESIZE) return false;
    const unsigned index = if_nametoindex(address.c_str());
    if (index == 0) return false;
    // An interface is the machine's own when the kernel calls it a loopback.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    memcpy(request.ifr_name, address.c_str(), address.size() + 1);
    const bool loopback = ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_LOOPBACK);
    close(fd);
    return loopback;
}

std::vector<std::string> ListenAddresses(const std::string& address, std::string* error) {
    std::string text = address;
    // "[::1]" becomes "::1"; brackets around an IPv4 address or a name are refused.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
        if (!IsNumericIpv6(text)) {
            if (error) *error = "the text in brackets is no IPv6 address";
            return {};
        }
        return {text};
    }
    if (text.empty()) {
        if (error) *error = "no address given";
        return {};
    }
    if (text == "*" || IsIpv4Literal(text) || IsNumericIpv6(text)) return {text};
    // Tested before host names, so an interface wins over a host of the same name.
    if (text.size() < IF_NAMESIZE && if_nametoindex(text.c_str()) != 0) return {text};
    // Stops text such as "1.2.3" here, because the resolver would accept it as the old short form
    // of 1.2.0.3.
    if (text.find_first_not_of("0123456789.") == std::string::npos) {
        if (error) *error = "not an IPv4 address";
        return {};
    }
    if (text.find_first_of("[]*%:") != std::string::npos) {
        if (error) *error = "neither an address nor a host name";
        return {};
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With one socket type the resolver does not repeat each address for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(text.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        if (error) *error = gai_strerror(rc);
        return {};
    }
    std::vector<std::string> ipv4, ipv6;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        std::vector<std::string>& list = a->ai_family == AF_INET ? ipv4 : ipv6;
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        const std::string numeric = NumericText(a->ai_addr);
        // The linear search drops duplicates while keeping the resolver's order.
        if (!numeric.empty() && std::find(list.begin(), list.end(), numeric) == list.end()) list.push_back(numeric);
    }
    freeaddrinfo(found);
    // IPv4 addresses come first, whatever order the resolver mixed the families in.
    ipv4.insert(ipv4.end(), ipv6.begin(), ipv6.end());
    if (ipv4.empty() && error) *error = "the name has no IPv4 or IPv6 address";
    return ipv4;
}

}  // namespace platform
