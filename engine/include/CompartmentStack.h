#pragma once
// A pair of small byte stacks on the owner's NUMA node for walking the compartment tree of one
// neuron breadth-first: pop one half, push the children onto the other, swap, repeat. A neuron
// has fewer than 256 compartments, so a half never overflows.
#include "runtime/OutOfMemory.h"
#include "runtime/ProcessSetup.h"

#include "varnel/VarnelTypes.h"

#include "platform/NumaMemory.h"

#include <cstdlib>

struct CompartmentStack {
    u8* lower;       ///< the first half: 256 compartment numbers in a 512-byte node-local buffer
    u8* upper;       ///< the second half: lower + 256
    u8 lowerCount;   ///< entries on the first half
    u8 upperCount;   ///< entries on the second half

    static constexpr u32 kBufferBytes = 512;

    /// A stack whose buffer is committed on `node`. Running out of memory is fatal.
    static CompartmentStack* Create(u8 node) {
        auto* s = static_cast<CompartmentStack*>(malloc(sizeof(CompartmentStack)));
        if (!s) BookkeepingAllocationFailed();
        s->lower = static_cast<u8*>(platform::AllocCommitted(kBufferBytes, processInfo.numaUnavailable ? -1 : int(node)));
        if (!s->lower) {
            ReportOutOfMemory("CompartmentStack", __LINE__, kBufferBytes, 0);
            free(s);
            return nullptr;
        }
        s->upper = s->lower + 256;
        s->lowerCount = 0;
        s->upperCount = 0;
        return s;
    }

    /// Releases the buffer and the stack; null does nothing.
    static void Destroy(CompartmentStack* s) {
        if (!s) return;
        platform::FreeCommitted(s->lower);
        free(s);
    }

    /// Empties both halves.
    void Reset() {
        lowerCount = 0;
        upperCount = 0;
    }

    /// Pushes onto half 0 (lower) or 1 (upper).
    void Push(u32 half, u8 compartment) {
        if (half == 0)
            lower[lowerCount++] = compartment;
        else
            upper[upperCount++] = compartment;
    }

    /// Pops from a half that is not empty.
    u8 Pop(u32 half) { return half == 0 ? lower[--lowerCount] : upper[--upperCount]; }

    /// Entries on a half.
    u32 Count(u32 half) const { return half == 0 ? lowerCount : upperCount; }
};
