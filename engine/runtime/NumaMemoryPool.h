#pragma once
// A growable region of memory bound to one NUMA node and handed out by offset: address space is
// reserved up front, committed in steps as it fills, and moved into a larger reservation when a
// request does not fit. Callers keep offsets, never pointers, because the region moves.
#include "varnel/VarnelTypes.h"

#include <mutex>

/// What the pool needs to know of the machine's memory.
struct SPoolMemoryStatus {
    u64 totalPhysical;      ///< bytes of RAM; an eighth of it caps the growth step
    u64 availablePhysical;  ///< bytes of RAM free at construction
};

class NumaMemoryPool {
public:
    /// A pool for `node`; nothing is reserved yet. `unit` 0 takes the unit from the process facts
    /// (the page size, or the large-page minimum when large pages are allowed); tests pass a small
    /// unit of their own (a multiple of the page size).
    NumaMemoryPool(u8 node, bool regularPagesOnly, u64 unit = 0);
    NumaMemoryPool(const NumaMemoryPool&) = delete;
    NumaMemoryPool& operator=(const NumaMemoryPool&) = delete;
    /// Releases the reservation.
    virtual ~NumaMemoryPool();

    /// Reserves address space for at least `bytes` without committing it. False, doing nothing,
    /// when the pool has a reservation already (or `bytes` is 0). A failed reservation is fatal.
    bool Reserve(u64 bytes);
    /// Hands out `bytes` and returns their offset; grows and commits as needed. Never fails
    /// (running out of memory is fatal).
    u64 Allocate(u64 bytes);
    /// Gives back the tail beyond what was handed out; with nothing handed out, all of it.
    void Prune();
    /// Gives back the whole reservation.
    void Release();

    /// Every size the pool reserves or commits is a multiple of this.
    u64 Unit() const { return unit; }

    u8 largePages;        ///< the current reservation is backed by huge pages
    u8 regularPagesOnly;  ///< never try huge pages
    u64 reserved;         ///< bytes of address space reserved
    u64 used;             ///< bytes handed out (the next offset)
    u64 committed;        ///< bytes committed from the start of the reservation
    u64 commitAhead;      ///< how far past a request commits reach (128 MiB in units)
    u64 growthStep;       ///< growth quantum, doubling up to an eighth of physical memory
    u8 node;              ///< NUMA node
    u8* base;             ///< start of the reservation; moves when the pool grows
    SPoolMemoryStatus memoryStatus;  ///< taken at construction
    std::recursive_mutex lock;       ///< guards all of the above

private:
    /// Reserves `size` bytes (huge pages first where allowed); fatal on failure (null returned
    /// only when a test's fatal hook returns). `*large` tells whether huge pages back it.
    u8* ReserveRegion(u64 size, bool* large);
    /// Commits [from, to) of `region`: on the node, else anywhere.
    bool CommitRange(u8* region, u64 from, u64 to);
    void ReleaseLocked();

    u64 unit;  ///< reservation and commit granularity
};
