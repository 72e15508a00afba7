#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

/// Fills `buffer` from the operating system's cryptographic random source.
/// Returns 0 on success, else the error number.
int CryptoRandom(void* buffer, size_t size);

/// One 32-bit value from the cryptographic source (`rand_s` semantics: 0 on success).
int CryptoRandom32(uint32_t* out);

}  // namespace platform
