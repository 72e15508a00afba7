/*
 * Fills buffers with random bytes from the kernel, returning 0 or an errno value.
 */
#include "platform/Random.h"

#include <cerrno>
#include <sys/random.h>

namespace platform {

int CryptoRandom(void* buffer, size_t size) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // getrandom may deliver fewer bytes than asked; the loop requests the rest.
        p += n;
        size -= size_t(n);
    }
    return 0;
}

int CryptoRandom32(uint32_t* out) { return CryptoRandom(out, sizeof *out); }

}  // namespace platform
