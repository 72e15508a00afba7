// Loaded before a real program (LD_PRELOAD), this library refuses one kind of aligned allocation,
// as an exhausted heap would, and says so on standard error each time; every other allocation goes
// to the C library as it stands. Tests use it to make one allocation of a real run fail without
// touching the program.
//
// BRENMOOR_REFUSE_ALIGNED_SIZES lists sizes in bytes, "A,B,...,Z": an aligned allocation of Z
// bytes is refused when the aligned allocations just before it on the same thread had the sizes A,
// B, ... in that order (a size alone: every allocation of that size). An allocation is told apart
// by what comes before it, which a size alone may not do.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <unistd.h>

namespace {

using AlignedAllocFn = void* (*)(size_t, size_t);

constexpr int kMostSizes = 8;

struct SPattern {
    size_t sizes[kMostSizes];
    int count = 0;
};

const SPattern& Pattern() {
    static const SPattern pattern = [] {
        SPattern p{};
        const char* text = getenv("BRENMOOR_REFUSE_ALIGNED_SIZES");
        while (text && *text && p.count < kMostSizes) {
            char* end = nullptr;
            const unsigned long long v = strtoull(text, &end, 10);
            if (end == text) break;
            p.sizes[p.count++] = size_t(v);
            text = *end == ',' ? end + 1 : end;
        }
        return p;
    }();
    return pattern;
}

// The sizes of this thread's latest aligned allocations, the newest last.
thread_local size_t recent[kMostSizes];
thread_local int recentCount = 0;

bool Refused(size_t size) {
    const SPattern& p = Pattern();
    if (p.count == 0 || size != p.sizes[p.count - 1]) return false;
    const int before = p.count - 1;
    if (recentCount < before) return false;
    for (int i = 0; i < before; ++i)
        if (recent[recentCount - before + i] != p.sizes[i]) return false;
    return true;
}

void Remember(size_t size) {
    if (recentCount == kMostSizes) {
        memmove(recent, recent + 1, sizeof(recent[0]) * (kMostSizes - 1));
        --recentCount;
    }
    recent[recentCount++] = size;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
    static const auto next = reinterpret_cast<AlignedAllocFn>(dlsym(RTLD_NEXT, "aligned_alloc"));
    const bool refused = Refused(size);
    Remember(size);
    if (refused) {
        char line[96];
        const int n = snprintf(line, sizeof line, "refused-allocation: aligned_alloc(%zu, %zu) refused\n", alignment, size);
        if (n > 0) (void)!write(2, line, size_t(n));
        errno = ENOMEM;
        return nullptr;
    }
    return next ? next(alignment, size) : nullptr;
}
