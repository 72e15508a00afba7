/*
 * Hands out one growing block of memory by offset, reserving address space first and committing it
 * as requests fill it. In Allocate, a request that fits commits ahead if needed and moves `used`
 * on; one that does not fit moves the used bytes into a larger region from ReserveRegion. Reserve
 * can set the first size, Prune cuts the tail and Release empties the pool. Throughout, used <=
 * committed <= reserved holds, and the lock guards all three together with `base`.
 */
#include "runtime/NumaMemoryPool.h"

#include "runtime/OutOfMemory.h"
#include "runtime/ProcessSetup.h"

#include "varnel/VarnelLog.h"

#include "platform/VirtualMemory.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr u64 kCommitAhead = 0x8000000;  // 128 MiB
constexpr u64 kKiBFormLimit = 0x200000;  // sizes up to 2 MiB are logged in KiB

// Works by division, so `unit` need not be a power of two: 5000 with unit 4096 gives 9095 / 4096 =
// 2 units, 8192. A unit of 0 leaves the value as it is.
u64 RoundUp(u64 value, u64 unit) { return unit ? (value + unit - 1) / unit * unit : value; }
unsigned long long MiB(u64 bytes) { return bytes >> 20; }
unsigned long long KiB(u64 bytes) { return bytes >> 10; }

}  // namespace

NumaMemoryPool::NumaMemoryPool(u8 nodeNumber, bool regularOnly, u64 unitOverride)
    : largePages(processInfo.largePagesEnabled),
      regularPagesOnly(regularOnly ? 1 : 0),
      reserved(0),
      used(0),
      committed(0),
      commitAhead(0),
      growthStep(0),
      node(nodeNumber),
      base(nullptr),
      memoryStatus{} {
    const u64 page = processInfo.pageSize ? processInfo.pageSize : 4096;
    const bool hugePagesPossible = !regularPagesOnly && processInfo.largePagesEnabled && processInfo.largePageMinimum;
    unit = hugePagesPossible ? processInfo.largePageMinimum : page;
    // Huge-page mappings are cut and committed only in whole huge pages, so a unit of a test's
    // own stays a multiple of them where they may be used.
    if (unitOverride) unit = RoundUp(RoundUp(unitOverride, page), unit);
    // Stays 128 MiB with 4 KiB or 2 MiB units, but becomes 1 GiB with 1 GiB huge pages.
    commitAhead = RoundUp(kCommitAhead, unit);
    growthStep = unit;
    const platform::MemoryStatus status = platform::QueryMemoryStatus();
    memoryStatus.totalPhysical = status.totalPhysical;
    memoryStatus.availablePhysical = status.availablePhysical;
}

NumaMemoryPool::~NumaMemoryPool() { Release(); }

u8* NumaMemoryPool::ReserveRegion(u64 size, bool* large) {
    *large = false;
    void* region = nullptr;
    if (!regularPagesOnly && processInfo.largePagesEnabled && processInfo.largePageMinimum) {
        // The rounded length is not handed back, so a caller that finds `*large` true must repeat
        // this rounding to know how much to release later.
        region = platform::ReserveAddressSpace(RoundUp(size, processInfo.largePageMinimum), true);
        if (region) {
            *large = true;
            return static_cast<u8*>(region);
        }
    }
    region = platform::ReserveAddressSpace(size, false);
    if (!region) {
        ReportOutOfMemory("NumaMemoryPool", __LINE__, size, committed);
        return nullptr;
    }
    // Large pages were wanted but none are held in reserve: let the kernel assemble some.
    if (!regularPagesOnly && processInfo.largePagesEnabled) platform::AdviseHugePages(region, size);
    return static_cast<u8*>(region);
}

bool NumaMemoryPool::CommitRange(u8* region, u64 from, u64 to) {
    if (to <= from) return true;
    // A preference of -1 names no node. Without NUMA support the short circuit skips the first
    // commit; with it, a failure on the node falls back to the second.
    const int preferred = processInfo.numaUnavailable ? -1 : int(node);
    return (preferred >= 0 && platform::CommitMemory(region + from, to - from, preferred)) ||
           platform::CommitMemory(region + from, to - from, -1);
}

bool NumaMemoryPool::Reserve(u64 bytes) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // A second reservation would overwrite `base` and lose the first mapping, so the old one must
    // be released before.
    if (reserved != 0 || bytes == 0) return false;
    const u64 size = RoundUp(bytes, unit);
    bool large = false;
    u8* region = ReserveRegion(size, &large);
    if (!region) return false;
    // A huge-page reservation is a whole number of huge pages, which may exceed `size`.
    reserved = large ? RoundUp(size, processInfo.largePageMinimum) : size;
    largePages = large ? 1 : 0;
    base = region;
    used = 0;
    committed = 0;
    LogMessage(LogProgress, 0, "NumaMemoryPool:  Reserved %llu MiB on node %u", MiB(reserved), unsigned(node));
    return true;
}

u64 NumaMemoryPool::Allocate(u64 bytes) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const u64 need = used + bytes;
    if (need > reserved) {
        if (reserved <= kKiBFormLimit)
            LogMessage(LogProgress, 0,
                       "NumaMemoryPool: Memory request for %llu KiB exceeds pre-allocated pool of %llu KiB -- "
                       "Reallocation Required, Step: %llu KiB",
                       KiB(need), KiB(reserved), KiB(growthStep));
        else
            LogMessage(LogProgress, 0,
                       "NumaMemoryPool: Memory request for %llu MiB exceeds pre-allocated pool of %llu MiB -- "
                       "Reallocation Required, Step: %llu MiB",
                       MiB(need), MiB(reserved), MiB(growthStep));
        if (used == 0) {
            // Nothing to keep: a reservation made for a smaller capacity is simply given back
            // and the larger size reserved, instead of treating the request as fatal.
            const u64 size = RoundUp(std::max(growthStep, bytes), unit);
            // Reserve refuses while a reservation exists, so the old one goes first. Reserve also
            // takes the lock again on this thread, which is why the mutex is recursive. It leaves
            // `committed` at 0, so the commit further down serves the request.
            if (reserved != 0) ReleaseLocked();
            if (!Reserve(size)) return 0;
        } else {
            const u64 excess = need - reserved;
            // An excess above one step gets a spare step: with a 2 MiB step, 5 MiB too much rounds
            // to 6 MiB, 3 steps, plus 1, so the region grows by 8 MiB.
            const u64 steps = excess <= growthStep ? 1 : RoundUp(excess, growthStep) / growthStep + 1;
            const u64 newSize = RoundUp(reserved + steps * growthStep, unit);
            bool large = false;
            u8* region = ReserveRegion(newSize, &large);
            if (!region) return 0;
            const u64 regionSize = large ? RoundUp(newSize, processInfo.largePageMinimum) : newSize;
            if (regionSize <= kKiBFormLimit)
                LogMessage(LogProgress, 0, "NumaMemoryPool: Expanded memory region to %llu KiB on NUMA node %u",
                           KiB(regionSize), unsigned(node));
            else
                LogMessage(LogProgress, 0, "NumaMemoryPool: Expanded memory region to %llu MiB on NUMA node %u",
                           MiB(regionSize), unsigned(node));
            // Commits just the request, without the commit-ahead, and before the old region is
            // touched: on failure the new region is dropped and the fields still describe the old
            // one.
            if (!CommitRange(region, 0, RoundUp(need, unit))) {
                platform::ReleaseAddressSpace(region, regionSize);
                if (need <= kKiBFormLimit)
                    LogMessage(LogFatal, 0, "Unable to commit %llu KiB of virtual space needed for the reallocation!",
                               KiB(need));
                else
                    LogMessage(LogFatal, 0, "Unable to commit %llu MiB of virtual space needed for the reallocation!",
                               MiB(need));
                return 0;
            }
            // Offsets survive the move, pointers into the old region do not. The release needs the
            // old `base` and `reserved`, so the fields change only after it.
            memcpy(region, base, used);
            platform::ReleaseAddressSpace(base, reserved);
            reserved = regionSize;
            base = region;
            largePages = large ? 1 : 0;
            committed = RoundUp(need, unit);
        }
        // With 64 GiB of RAM the step doubles at each growth until it reaches 8 GiB and stays
        // there. A total of 0 means no cap.
        const u64 cap = memoryStatus.totalPhysical / 8;
        growthStep = RoundUp(std::min(2 * growthStep, cap ? cap : 2 * growthStep), unit);
    }
    if (need > committed) {
        // With 4 KiB units, a first request of 1 MiB in a 1 GiB pool commits 129 MiB, and later
        // requests up to that mark commit nothing. The limits to `reserved` keep the range inside
        // the mapping.
        const u64 target = std::min(need + commitAhead, reserved);
        const u64 end = std::min(RoundUp(target, unit), reserved);
        if (!CommitRange(base, committed, end)) {
            LogMessage(LogFatal, 0, "Encountered commit error while attempting to commit %llu MiB from 0x%llx - 0x%llx!",
                       MiB(target - committed), static_cast<unsigned long long>(committed),
                       static_cast<unsigned long long>(target));
            return 0;
        }
        committed = end;
    }
    const u64 offset = used;
    used = need;
    return offset;
}

void NumaMemoryPool::Prune() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    const u64 keep = RoundUp(used, unit);
    if (keep >= reserved) return;
    // Taken before ReleaseLocked sets `reserved` to 0, for the log line below.
    const u64 pruned = reserved - keep;
    if (keep == 0) {
        // An empty pool gives everything back: keeping the region while `reserved` reads 0 would
        // leak it at the next reservation.
        ReleaseLocked();
    } else {
        // The tail is unmapped rather than only decommitted, so that the mapping is always
        // exactly `reserved` bytes long and a later release unmaps all of it.
        platform::ReleaseAddressSpace(base + keep, pruned);
        reserved = keep;
        // Commit-ahead may have reached past the cut, and `committed` must not exceed `reserved`.
        committed = std::min(committed, keep);
    }
    LogMessage(LogProgress, 0, "NumaMemoryPool: pruned %llu MiB of unclaimed synaptic storage, new size: %llu MiB",
               MiB(pruned), MiB(keep));
}

// The caller holds the lock. `growthStep` keeps its grown value for the next use, while offsets
// handed out earlier lose their meaning.
void NumaMemoryPool::ReleaseLocked() {
    platform::ReleaseAddressSpace(base, reserved);
    base = nullptr;
    reserved = 0;
    used = 0;
    committed = 0;
}

void NumaMemoryPool::Release() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    ReleaseLocked();
}
