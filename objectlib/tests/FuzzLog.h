#pragma once
// For the fuzz targets: the log goes nowhere, and a fatal line aborts, so that the fuzzer reports
// it as the fault it is (bad input is to be refused with an error, never with a process exit).
#include "varnel/VarnelLog.h"

#include <cstddef>
#include <cstdlib>

/// Sets both hooks for the rest of the process; a target calls it once, before its first input.
inline void QuietLogAbortOnFatal() {
    SetLogConsoleSink([](void*, const char*, size_t) {}, nullptr);
    SetFatalExitHook([](int) { abort(); });
}
