#pragma once
// What the benchmarks' own command lines share.
#include <cstdlib>
#include <vector>

#include "varnel/VarnelTypes.h"

/// Reads `text`, one whole number from `low` to `high` and nothing after it, into `out`; false
/// when it is none.
inline bool ReadCount(const char* text, u64 low, u64 high, u64* out) {
    char* end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    if (!*text || *end || v < low || v > high) return false;
    *out = v;
    return true;
}

/// Reads `text`, a comma-separated list of whole numbers each from `low` to `high`, into `out`
/// (emptied first); false at the first entry that is not one. An empty text is an empty list.
inline bool ReadCountList(const char* text, u64 low, u64 high, std::vector<u32>* out) {
    out->clear();
    for (const char* p = text; *p;) {
        char* end = nullptr;
        const unsigned long long v = strtoull(p, &end, 10);
        if (end == p || v < low || v > high || (*end && *end != ',')) return false;
        out->push_back(u32(v));
        p = *end ? end + 1 : end;
    }
    return true;
}
