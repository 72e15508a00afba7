#pragma once
// The processor's time-stamp counter, read after a serialising instruction so that the work
// before the read has retired: frame times in processor cycles.
#include <cstdint>

namespace platform {

/// CPUID (serialising), then RDTSC.
uint64_t SerialisedTimeStamp();

}  // namespace platform
