#pragma once
// Who holds the other end of a TCP connection that comes from this machine itself.
#include <cstdint>
#include <string>

namespace platform {

/// Finds the user whose process holds the other end of a connection from this machine's own
/// loopback: the kernel's socket table is asked for the socket whose source is the peer's
/// address and whose destination is ours. Keeps its socket to the kernel open between questions;
/// one thread at a time.
class LoopbackOwners {
public:
    LoopbackOwners() = default;
    ~LoopbackOwners();
    LoopbackOwners(const LoopbackOwners&) = delete;
    LoopbackOwners& operator=(const LoopbackOwners&) = delete;
    /// The user of the peer of the connected TCP socket `fd`. False, with `why`, when it cannot
    /// be told (the peer is elsewhere or has gone, or the kernel does not answer such questions here).
    bool UserOf(int fd, uint32_t* user, std::string* why);

private:
    int kernel = -1;
    uint32_t sequence = 0;
};

}  // namespace platform
