#pragma once
#include <cstdint>

namespace platform {

/// The processor feature words that decide the instruction-set level.
struct CpuIdBits {
    uint32_t leaf1Ecx;       ///< CPUID leaf 1, ECX
    uint32_t leaf7Ebx;       ///< CPUID leaf 7 sub-leaf 0, EBX
    uint32_t leaf80000001Ecx;///< CPUID leaf 0x80000001, ECX
    uint64_t xcr0;           ///< XGETBV(0), 0 when OSXSAVE is clear
};

/// Reads the feature words of this processor.
CpuIdBits ReadCpuIdBits();

/// Sets the floating-point control of the calling thread: flush-to-zero and denormals-are-zero.
void SetFlushDenormalsToZero();

/// The calling thread's SSE control/status register.
uint32_t GetFpControl();
void SetFpControl(uint32_t value);

}  // namespace platform
