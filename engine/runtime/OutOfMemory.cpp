/*
 * Ends the process when memory runs out, either with a detailed fatal log line or through
 * MallocErrorExit, the way AlignedZeroed takes when its allocation fails.
 */
#include "runtime/OutOfMemory.h"

#include "varnel/VarnelLog.h"
#include "varnel/VarnelMemory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void ReportOutOfMemory(const char* module, int line, u64 requested, u64 allocated) {
    LogMessage(LogFatal, LogLastError,
               "Out of memory error. This condition is non-recoverable, Tallowin will now exit.\n"
               "File: %s, line: %d, requested: %llu bytes currently allocated memory: %llu bytes",
               module, line, static_cast<unsigned long long>(requested), static_cast<unsigned long long>(allocated));
}

void BookkeepingAllocationFailed() {
    MallocErrorExit();
}

void* AlignedZeroed(size_t bytes) {
    // aligned_alloc wants a whole number of alignments, and at least one.
    const size_t size = bytes ? (bytes + 15) & ~size_t(15) : 16;
    // A request of 20 bytes becomes 35 with the low four bits cleared, 32; the zero fill below
    // covers that padding too.
    void* p = aligned_alloc(16, size);
    if (!p) BookkeepingAllocationFailed();
    memset(p, 0, size);
    return p;
}
