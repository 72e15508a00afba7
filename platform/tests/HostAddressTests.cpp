// Addresses to listen on, from what a user wrote. Only texts this machine answers by itself are
// looked up (its hosts file, its interfaces): no name service is asked.
#include "platform/HostAddress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::ListenAddresses;

// Whole vectors are compared, so count and order matter too: each of these texts must give exactly
// one address. Brackets are dropped, so "[::1]" comes back as "::1", while the "%lo" of
// "fe80::1%lo" stays, because a link-local address needs its interface to be usable.
TEST(HostAddress, NumbersAndInterfacesStandForThemselves) {
    const struct {
        const char* text;
        std::vector<std::string> addresses;
    } cases[] = {
        {"*", {"*"}},
        {"127.0.0.1", {"127.0.0.1"}},
        {"0.0.0.0", {"0.0.0.0"}},
        {"::1", {"::1"}},
        {"[::1]", {"::1"}},
        {"fe80::1%lo", {"fe80::1%lo"}},
        {"lo", {"lo"}},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(ListenAddresses(c.text, &error), c.addresses) << c.text << ": " << error;
    }
}

TEST(HostAddress, HostNamesAreResolved) {
    std::string error;
    const std::vector<std::string> local = ListenAddresses("localhost", &error);
    ASSERT_FALSE(local.empty()) << error;
    EXPECT_EQ(local.front(), "127.0.0.1");  // IPv4 first
    // Whether ::1 appears depends on the machine's hosts file, so it is allowed but not required.
    for (const std::string& a : local) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
}

TEST(HostAddress, TextsThatNameNothingAreRefusedWithoutALookup) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "no address given"},
        {"300.1.2.3", "not an IPv4 address"},
        {"1.2.3", "not an IPv4 address"},
        {"[127.0.0.1]", "the text in brackets is no IPv6 address"},
        {"[::1", "neither an address nor a host name"},
        {"a:b", "neither an address nor a host name"},
        {"*.local", "neither an address nor a host name"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_TRUE(ListenAddresses(c.text, &error).empty()) << c.text;
        EXPECT_EQ(error, c.why) << c.text;
    }
    EXPECT_FALSE(platform::IsIpv6Literal("127.0.0.1"));
    EXPECT_TRUE(platform::IsIpv6Literal("::1"));
}

}  // namespace
