/*
 * Hands out zero-filled pages straight from the kernel, optionally placed on a NUMA node, and
 * remembers each length so that a block can be freed by its start address alone.
 */
#include "platform/NumaMemory.h"

#include <mutex>
#include <numa.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unordered_map>

namespace platform {
namespace {
// munmap needs the length; the callers only keep the start address.
std::mutex g_lock;
std::unordered_map<void*, size_t>& Sizes() {
    // The map is never destroyed, so blocks can still be freed while the program exits.
    static auto* sizes = new std::unordered_map<void*, size_t>();
    return *sizes;
}
}  // namespace

bool NumaAvailable() {
    static const bool available = numa_available() >= 0;
    return available;
}

int NumaMaxNode() { return NumaAvailable() ? numa_max_node() : 0; }

size_t PageSize() {
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return page;
}

void* AllocCommitted(size_t size, int node) {
    if (size == 0) return nullptr;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Must come before the first touch of the pages, which is when they get their node.
    if (node >= 0 && NumaAvailable() && node <= NumaMaxNode()) numa_tonode_memory(p, size, node);
    std::lock_guard<std::mutex> guard(g_lock);
    Sizes()[p] = size;
    return p;
}

void FreeCommitted(void* p) {
    if (!p) return;
    size_t size = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = Sizes().find(p);
        if (it == Sizes().end()) return;
        size = it->second;
        // The entry goes before the unmapping: afterwards another thread could be given the same
        // address and record it.
        Sizes().erase(it);
    }
    munmap(p, size);
}

}  // namespace platform
