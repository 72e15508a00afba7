/*
 * Compares, generates and prints 16-byte identifiers held as plain byte arrays.
 */
#include "runtime/Guid.h"

#include "platform/Random.h"

#include <cstdio>
#include <cstring>

bool GuidEquals(const u8 a[16], const u8 b[16]) {
    // Copying into words with memcpy lets the arrays have any alignment.
    u64 a0, a1, b0, b1;
    memcpy(&a0, a, 8);
    memcpy(&a1, a + 8, 8);
    memcpy(&b0, b, 8);
    memcpy(&b1, b + 8, 8);
    return a0 == b0 && a1 == b1;
}

void NewRandomGuid(u8 out[16]) {
    // Four 32-bit draws fill all 128 bits; no version or variant bits are set.
    for (int i = 0; i < 4; ++i) {
        u32 word = 0;
        platform::CryptoRandom32(&word);
        memcpy(out + 4 * i, &word, 4);
    }
}

void PrintGuid(const u8 id[16]) {
    printf("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x\n", id[0], id[1], id[2], id[3],
           id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
}
