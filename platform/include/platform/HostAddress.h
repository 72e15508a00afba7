#pragma once
// What a listening socket binds for an address text a user wrote: a numeric address, every
// interface, a network interface's name, or a host name that the system's resolver knows.
#include <string>
#include <vector>

namespace platform {

/// The addresses to listen on for `address`, each as ZeroMQ takes it in a "tcp://" endpoint
/// (IPv6 without brackets): "*" and numeric IPv4 and IPv6 literals (brackets dropped, a zone
/// such as "%lo" kept) stand for themselves, and so does a network interface's name ("lo").
/// Any other text is looked up as a host name by the system's resolver (its hosts file first,
/// then the name service where one is configured), giving every distinct address it has, IPv4
/// first. Empty, with `error` saying why, when the text names nothing; a text of digits and dots
/// that is no IPv4 address (such as "300.1.2.3") is refused without a lookup.
std::vector<std::string> ListenAddresses(const std::string& address, std::string* error);

/// True when `address` (without brackets) is an IPv6 literal.
bool IsIpv6Literal(const std::string& address);

/// True when `address`, as ListenAddresses gives it, reaches this machine only: an IPv4 address
/// of 127.0.0.0/8, ::1 (also as an IPv4-mapped address), or a loopback interface's name.
bool IsLoopbackAddress(const std::string& address);

}  // namespace platform
