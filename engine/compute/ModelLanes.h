#pragma once
// The CPU node's lanes: the values of several compartments side by side in one vector register,
// as wide as the instruction set the source is compiled for (4 with SSE, 8 with AVX and AVX2,
// 16 with AVX-512), and the arithmetic policy that lets the models' equations (NeuronModels.h)
// run on them unchanged. A lane operation is the single-precision operation of each lane, in the
// same order and with the same rounding as the scalar form, so a compartment stepped in a lane
// ends where it would have ended stepped alone.
//
// Only sources compiled per instruction-set level include this header (their lane width differs
// from level to level): everything here has internal linkage.
#include "NeuronModels.h"

#include <immintrin.h>

#include <cmath>
#include <utility>

namespace {

#if defined(__AVX512F__)
constexpr u32 kModelLanes = 16;
#elif defined(__AVX__)
constexpr u32 kModelLanes = 8;
#else
constexpr u32 kModelLanes = 4;
#endif

/// kModelLanes values of f32, and of i32 (masks and small codes), one per compartment.
typedef f32 FLanes __attribute__((vector_size(4 * kModelLanes)));
typedef i32 ILanes __attribute__((vector_size(4 * kModelLanes)));

/// Every lane `x`.
template <class V, class S, size_t... I>
inline V BroadcastOf(S x, std::index_sequence<I...>) {
    return V{((void)I, x)...};
}
template <class V, class S>
inline V Broadcast(S x) {
    return BroadcastOf<V>(x, std::make_index_sequence<kModelLanes>());
}

/// Lane i from `f(i)`, built in registers (a lane written through memory and read back as a
/// vector would wait for the store to drain).
template <class V, class F, size_t... I>
inline V LanesOf(F&& f, std::index_sequence<I...>) {
    return V{f(I)...};
}
template <class V, class F>
inline V LanesOf(F&& f) {
    return LanesOf<V>(f, std::make_index_sequence<kModelLanes>());
}

/// The bits of the lanes whose mask is set (a mask lane is all ones or zero), lane i as bit i.
inline u32 LaneBits(ILanes mask) {
#if defined(__AVX512F__)
    return u32(_mm512_movepi32_mask(__m512i(mask)));
#elif defined(__AVX__)
    return u32(_mm256_movemask_ps(__m256(mask)));
#else
    return u32(_mm_movemask_ps(__m128(mask)));
#endif
}

inline bool AnyLane(ILanes mask) { return LaneBits(mask) != 0; }


/// Lanes of the same vector: lane i of `a` for the i with bit S clear, else lane i - S of `b`
/// (Lo), and lane i + S of `a` for those, else lane i of `b` (Hi). Swapping bit S of the row and
/// of the column number of a square of vectors, these are the steps of its transpose.
template <u32 S, size_t... I>
inline FLanes SwapLo(FLanes a, FLanes b, std::index_sequence<I...>) {
    return __builtin_shufflevector(a, b, ((I & S) ? int(kModelLanes + I - S) : int(I))...);
}
template <u32 S, size_t... I>
inline FLanes SwapHi(FLanes a, FLanes b, std::index_sequence<I...>) {
    return __builtin_shufflevector(a, b, ((I & S) ? int(kModelLanes + I) : int(I + S))...);
}
template <u32 S>
inline void TransposeStep(FLanes* rows) {
#pragma GCC unroll 16
    for (u32 r = 0; r < kModelLanes; ++r) {
        if (r & S) continue;
        const FLanes a = rows[r], b = rows[r | S];
        rows[r] = SwapLo<S>(a, b, std::make_index_sequence<kModelLanes>());
        rows[r | S] = SwapHi<S>(a, b, std::make_index_sequence<kModelLanes>());
    }
}

/// Transposes kModelLanes vectors of kModelLanes values in place: row r lane c becomes row c
/// lane r (so kModelLanes records loaded one per vector become one vector per field).
inline void Transpose(FLanes* rows) {
    if constexpr (kModelLanes >= 16) TransposeStep<8>(rows);
    if constexpr (kModelLanes >= 8) TransposeStep<4>(rows);
    TransposeStep<2>(rows);
    TransposeStep<1>(rows);
}

/// kModelLanes f32 from any address, and back.
inline FLanes LoadUnaligned(const void* p) {
    FLanes x;
    __builtin_memcpy(&x, p, sizeof x);
    return x;
}
inline void StoreUnaligned(void* p, FLanes x) { __builtin_memcpy(p, &x, sizeof x); }

}  // namespace

/// The models' arithmetic on lanes: constants broadcast, a choice per lane, and the exponential
/// of each lane by the C library (so that "adex" lanes round as the scalar form does).
template <>
struct TModelArithmetic<FLanes> {
    static inline FLanes Value(f32 x) { return Broadcast<FLanes>(x); }
    static inline FLanes Where(ILanes mask, FLanes a, FLanes b) { return mask ? a : b; }
    static inline bool Any(ILanes mask) { return AnyLane(mask); }
    static inline bool All(ILanes mask) { return !AnyLane(~mask); }
    static inline FLanes Exp(FLanes x) {
        return LanesOf<FLanes>([&](size_t i) { return std::exp(x[i]); });
    }
};
