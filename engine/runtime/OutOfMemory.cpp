#include "runtime/OutOfMemory.h"

#include "varnel/VarnelLog.h"

#include <cstdio>
#include <cstdlib>

void ReportOutOfMemory(const char* module, int line, u64 requested, u64 allocated) {
    LogMessage(LogFatal, LogLastError,
               "Out of memory error. This condition is non-recoverable, Tallowin will now exit.\n"
               "File: %s, line: %d, requested: %llu bytes currently allocated memory: %llu bytes",
               module, line, static_cast<unsigned long long>(requested), static_cast<unsigned long long>(allocated));
}

void BookkeepingAllocationFailed() {
    fputs("malloc() error!\n", stderr);
    exit(-1);
}
