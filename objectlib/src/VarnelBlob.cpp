/*
 * Owns one aligned heap buffer and lends out its raw pointer without giving up ownership. Allocate
 * frees the old buffer before it gets a new one, so a pointer fetched earlier through GetData is
 * dead afterwards.
 */
#include "varnel/VarnelBlob.h"
#include "varnel/VarnelMemory.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

CVarnelBlob::~CVarnelBlob() { Free(); }

SVarnelStatus CVarnelBlob::GetSize(u64* out) {
    if (out) *out = size;
    return StatusOk;
}

bool CVarnelBlob::IsEmpty() { return data == nullptr; }

SVarnelStatus CVarnelBlob::GetData(void** out) {
    if (!out) return StatusInvalidArgument;
    *out = data;
    return StatusOk;
}

SVarnelStatus CVarnelBlob::Allocate(u64 bytes, u64 align) {
    Free();
    if (align == 0) align = 16;
    if (align < sizeof(void*)) align = sizeof(void*);
    // A request of 24 ends up as 32.
    align = std::bit_ceil(align);  // posix_memalign wants a power of two
    void* p = nullptr;
    // Zero bytes still reserve one, so IsEmpty then reports false although the size is 0.
    if (posix_memalign(&p, size_t(align), size_t(bytes ? bytes : 1)) != 0 || !p) {
        MallocErrorExit();
    }
    data = p;
    size = bytes;
    alignment = align;
    return StatusOk;
}

SVarnelStatus CVarnelBlob::Free() {
    free(data);
    data = nullptr;
    size = 0;
    alignment = 0;
    return StatusOk;
}
