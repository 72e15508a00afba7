#pragma once
// Fixed-width names used across the system, the status type and the export marker.
#include <cstddef>
#include <cstdint>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i8 = int8_t;
using i16 = int16_t;
using i32 = int32_t;
using i64 = int64_t;
using f32 = float;
using f64 = double;

#define VARNEL_API __attribute__((visibility("default")))
#ifndef VARNEL_INSTALLED_HEADER
// A block such as this one is the system's own: the installed headers leave it out
// (cmake/BrenmoorInstall.cmake), so that they declare only what the library exports.
#endif  // VARNEL_INSTALLED_HEADER

/// Result of interface operations, factories and request/reply calls.
using SVarnelStatus = u32;

enum : SVarnelStatus {
    StatusOk = 0,
    StatusInvalidArgument = 1,
    StatusNoInterface = 3,
    StatusNotReady = 6,
    StatusNotFound = 8,
    StatusOutOfMemory = 0x100,
    StatusEmptyMessage = 0x101,
    StatusBadMessage = 0x102,
    StatusBadSize = 0x8000000,
    StatusNoNodes = 0x8000003,
    StatusNotRunning = 0x8000004,
    StatusNotImplemented = 0x10000000,
    StatusNoContext = 0x20000000,
};
