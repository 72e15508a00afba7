#pragma once
// The two ways the runtime gives up when memory runs out.
#include "varnel/VarnelTypes.h"

#include <cstddef>

/// Logs the shared fatal out-of-memory line naming the source file `module` and `line`, the
/// requested size and the bytes the caller counts as allocated; the process ends (unless a test
/// installed a fatal exit hook that returns).
void ReportOutOfMemory(const char* module, int line, u64 requested, u64 allocated);

/// A bookkeeping record or table could not be allocated: "malloc() error!" on standard error and
/// exit code -1.
[[noreturn]] void BookkeepingAllocationFailed();

/// `bytes` rounded up to a multiple of 16 (16 for 0), 16-byte aligned and zero-filled; free with
/// free(). Running out of memory ends the process as BookkeepingAllocationFailed does.
void* AlignedZeroed(size_t bytes);
