// A stand-in for the fibre-tracking library with its entry points: it keeps the words it was
// given, reports twice the requested tracts as progress and hands back that many two-point tracts
// (none, and 0, for a source path that holds "unreadable").
#include "../../../tracking/include/BrenmoorTracto.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

class TrackingContext {
public:
    TractList tracts;
};

namespace {
std::vector<std::string> words;
int destroyed = 0;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int TrackFibers(void*, void*, TrackingContext** contextOut, uint32_t* progress,
                                                       TractList** tractListOut, int argc, char** argv) {
    words.assign(argv, argv + argc);
    unsigned count = 0;
    bool unreadable = false;
    for (const std::string& w : words) {
        if (w.rfind("--fiber_count=", 0) == 0) count = unsigned(strtoul(w.c_str() + 14, nullptr, 10));
        if (w.rfind("--source=", 0) == 0 && w.find("unreadable") != std::string::npos) unreadable = true;
    }
    if (unreadable) return 0;
    auto* context = new TrackingContext;
    for (unsigned i = 0; i < count; ++i) context->tracts.push_back({float(i), 0, 0, float(i), 1, 0});
    if (progress) __atomic_add_fetch(progress, 2 * count, __ATOMIC_RELAXED);
    if (contextOut) *contextOut = context;
    *tractListOut = &context->tracts;
    return count ? 1 : 0;
}

__attribute__((visibility("default"))) void destroy_tracking_context(TrackingContext* context) {
    ++destroyed;
    delete context;
}

/// What the tests read back.
__attribute__((visibility("default"))) const std::vector<std::string>* FakeTractoWords() { return &words; }
__attribute__((visibility("default"))) int FakeTractoDestroyed() { return destroyed; }
}
