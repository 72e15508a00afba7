#pragma once
// What lets one function body compile both as device code and as ordinary host code for the host
// emulation: the function qualifiers, the atomic additions, the texture fetch and the surface
// write. In device code (nvcc's device pass) they map to the CUDA intrinsics; everywhere else to
// host atomics and to the emulation's texture and surface records.
#include "varnel/VarnelTypes.h"

#if defined(__CUDACC__)
#define KW_HD __host__ __device__
#define KW_DEVICE __device__
#else
#define KW_HD
#define KW_DEVICE
#endif

#if !defined(__CUDA_ARCH__)
#include <atomic>
#include <cmath>
#endif

/// A texture as the kernels see it: the CUDA texture object, or in the emulation the address of
/// an SHostTexture.
using DeviceTexture = u64;
/// A writable 8-bit surface: the CUDA surface object, or in the emulation the address of an
/// SHostSurface.
using DeviceSurface = u64;

/// The emulation's texture: a row-major f32 image.
struct SHostTexture {
    const f32* texels;  ///< width x height values
    u32 width;          ///< texels per row
    u32 height;         ///< rows
};

/// The emulation's surface: a row-major byte image (the painted "GL texture").
struct SHostSurface {
    u8* pixels;  ///< width x height bytes
    u32 width;   ///< bytes per row
    u32 height;  ///< rows
};

/// Adds `value` to `*target`; returns the previous value.
KW_HD inline u32 DeviceAtomicAddU32(u32* target, u32 value) {
#if defined(__CUDA_ARCH__)
    return atomicAdd(target, value);
#else
    return std::atomic_ref<u32>(*target).fetch_add(value, std::memory_order_relaxed);
#endif
}

/// Adds `value` to `*target`.
KW_HD inline void DeviceAtomicAddF32(f32* target, f32 value) {
#if defined(__CUDA_ARCH__)
    atomicAdd(target, value);
#else
    std::atomic_ref<f32> ref(*target);
    f32 expected = ref.load(std::memory_order_relaxed);
    while (!ref.compare_exchange_weak(expected, expected + value, std::memory_order_relaxed)) {
    }
#endif
}

/// Texel (x, y) of `texture`: point sampling with clamped unnormalised coordinates.
KW_HD inline f32 FetchTexel(DeviceTexture texture, u32 x, u32 y) {
#if defined(__CUDA_ARCH__)
    return tex2D<float>(texture, f32(x) + 0.5f, f32(y) + 0.5f);
#else
    const auto* t = reinterpret_cast<const SHostTexture*>(texture);
    if (x >= t->width) x = t->width - 1;
    if (y >= t->height) y = t->height - 1;
    return t->texels[u64(y) * t->width + x];
#endif
}

/// Writes byte `value` at (x, y) of `surface`; outside the surface nothing is written.
KW_HD inline void WriteSurfaceByte(DeviceSurface surface, u32 x, u32 y, u8 value) {
#if defined(__CUDA_ARCH__)
    surf2Dwrite(value, surface, int(x), int(y), cudaBoundaryModeZero);
#else
    auto* s = reinterpret_cast<SHostSurface*>(surface);
    if (x < s->width && y < s->height) s->pixels[u64(y) * s->width + x] = value;
#endif
}

/// e^x in single precision (the fast form on the device).
KW_HD inline f32 ExpF(f32 x) {
#if defined(__CUDA_ARCH__)
    return __expf(x);
#else
    return std::exp(x);
#endif
}
