#pragma once
// Command-line helpers of the network construction benchmarks.
#include "varnel/VarnelTypes.h"

#include <chrono>
#include <cstdlib>
#include <vector>

/// Reads "n1,n2,..." (each from 1 to `most`) into `values`; false on anything else.
inline bool ReadCountList(const char* text, unsigned long most, std::vector<u32>* values) {
    values->clear();
    for (const char* p = text; *p;) {
        char* end = nullptr;
        const unsigned long n = strtoul(p, &end, 10);
        if (end == p || n == 0 || n > most || (*end && *end != ',')) return false;
        values->push_back(u32(n));
        p = *end == ',' ? end + 1 : end;
    }
    return !values->empty();
}

/// Time since `since`, in milliseconds.
inline double MillisecondsSince(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}
