/*
 * Sorts an array in place with one non-recursive quicksort that reaches elements only through an
 * adapter's Compare and Exchange. One entry point swaps bytes of any width and can tell the caller
 * of each exchange; the other leaves the exchange of 32-bit elements to the caller's function. The
 * order is ascending by `compare`, and equal elements may change their relative order.
 */
#include "runtime/SortWithSwap.h"

#include <cstring>

namespace {

// The quicksort of both entry points, over element indexes; `Elements` knows how to reach,
// compare and exchange two elements.
template <class Elements>
void QuickSort(u64 count, Elements& e) {
    if (count < 2) return;
    constexpr int kStackSize = 62;  // enough: the larger half is pushed, so depth <= log2(count)
    i64 lowStack[kStackSize], highStack[kStackSize];
    int top = 0;
    i64 lo = 0, hi = i64(count) - 1;

    for (;;) {
        const i64 n = hi - lo + 1;
        i64 mid = lo + n / 2;
        // Puts the median of the three at `mid` as the pivot. It also leaves `lo` not above and
        // `hi` not below it, so both scans can start one element further in.
        if (e.Compare(lo, mid) > 0) e.Exchange(lo, mid);
        if (e.Compare(lo, hi) > 0) e.Exchange(lo, hi);
        if (e.Compare(mid, hi) > 0) e.Exchange(mid, hi);

        i64 lower = lo, upper = hi;
        for (;;) {
            // The upward scan runs in two parts, first up to the pivot and then beyond it, so the
            // pivot is not compared with itself.
            if (mid > lower) {
                do {
                    ++lower;
                } while (lower < mid && e.Compare(lower, mid) <= 0);
            }
            if (mid <= lower) {
                do {
                    ++lower;
                } while (lower <= hi && e.Compare(lower, mid) <= 0);
            }
            do {
                --upper;
            } while (upper > mid && e.Compare(upper, mid) > 0);
            if (upper < lower) break;
            e.Exchange(lower, upper);
            if (mid == upper) mid = lower;  // the pivot moved with the exchange
        }

        // Runs of keys equal to the pivot need no further sorting.
        ++upper;
        // Steps down over keys equal to the pivot, first above `mid` and then, once there, below
        // it. What remains is lo..upper and lower..hi.
        if (mid < upper) {
            do {
                --upper;
            } while (upper > mid && e.Compare(upper, mid) == 0);
        }
        if (mid >= upper) {
            do {
                --upper;
            } while (upper > lo && e.Compare(upper, mid) == 0);
        }

        // Push the larger range, go on with the smaller.
        bool continued = false;
        // With 0..9 and 12..15 left, 9 >= 3, so 0..9 is pushed and the loop goes on with 12..15.
        // Ranges of fewer than two elements are dropped.
        if (upper - lo >= hi - lower) {
            if (lo < upper) {
                lowStack[top] = lo;
                highStack[top] = upper;
                ++top;
            }
            if (lower < hi) {
                lo = lower;
                continued = true;
            }
        } else {
            if (lower < hi) {
                lowStack[top] = lower;
                highStack[top] = hi;
                ++top;
            }
            if (lo < upper) {
                hi = upper;
                continued = true;
            }
        }
        if (continued) continue;
        if (top == 0) return;
        --top;
        lo = lowStack[top];
        hi = highStack[top];
    }
}

struct BytesElements {
    u8* base;
    u64 width;
    SortCompareFn compare;
    SortSwappedFn swapped;
    void* context;

    int Compare(i64 a, i64 b) const { return compare(base + u64(a) * width, base + u64(b) * width, context); }
    void Exchange(i64 a, i64 b) const {
        if (a == b) return;
        // Called before the bytes move, so the callback still finds both elements at their old
        // indexes.
        if (swapped) swapped(u64(a), u64(b), context);
        u8* pa = base + u64(a) * width;
        u8* pb = base + u64(b) * width;
        for (u64 i = 0; i < width; ++i) {
            u8 t = pa[i];
            pa[i] = pb[i];
            pb[i] = t;
        }
    }
};

struct Words32Elements {
    u32* base;
    SortCompareFn compare;
    SortSwap32Fn swap;
    void* context;

    int Compare(i64 a, i64 b) const { return compare(base + a, base + b, context); }
    // The caller's function must do the whole exchange itself; it is not called for an element
    // with itself.
    void Exchange(i64 a, i64 b) const {
        if (a != b) swap(base + a, base + b, context);
    }
};

}  // namespace

// `compare` must be set once there are two elements, while `swapped` may be null. A null base or
// zero width does nothing.
void SortWithSwap(void* base, u64 count, u64 width, SortCompareFn compare, SortSwappedFn swapped, void* context) {
    if (!base || width == 0) return;
    BytesElements e{static_cast<u8*>(base), width, compare, swapped, context};
    QuickSort(count, e);
}

void SortWithSwap32(void* base, u64 count, SortCompareFn compare, SortSwap32Fn swap, void* context) {
    // Here `swap` is required, since nothing else would move the elements.
    if (!base || !swap) return;
    Words32Elements e{static_cast<u32*>(base), compare, swap, context};
    QuickSort(count, e);
}
