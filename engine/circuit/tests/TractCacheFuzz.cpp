// libFuzzer target of the tract cache reader. A file that reads whole must be exactly the bytes
// that its tracts encode to (count, then per tract its point count and points), and a file that
// does not read whole must leave the list as it was.
#include "circuit/dsiTracking.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TractList tracts = {{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}};
    const bool ok = ParseTractCache(data, size, &tracts);
    if (tracts.empty() || tracts[0] != std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}) abort();
    if (!ok) {
        if (tracts.size() != 1) abort();
        return 0;
    }
    std::vector<uint8_t> encoded;
    const auto put = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        encoded.insert(encoded.end(), b, b + n);
    };
    const uint32_t count = uint32_t(tracts.size() - 1);
    put(&count, 4);
    for (size_t t = 1; t < tracts.size(); ++t) {
        const uint32_t points = uint32_t(tracts[t].size() / 3);
        if (points < 2 || tracts[t].size() % 3) abort();
        put(&points, 4);
        put(tracts[t].data(), tracts[t].size() * sizeof(float));
    }
    if (encoded.size() != size || memcmp(encoded.data(), data, size) != 0) abort();
    return 0;
}
