#pragma once
// The walk of a cubic grid outward from a cell, ring after ring: ring k holds the cells of the box
// within k of the centre (per axis) that are not within k - 1, inside a clipping box. The cells of
// a ring come z outermost, then y, then x, each ascending, so that every cell is met once and in
// the order a walk of the whole box that skips cells seen before would meet it: no visited marks
// are needed. A search may end early once the clearance of the rings walked shows that no cell
// still ahead can hold anything nearer than what it has.
#include "varnel/VarnelTypes.h"

#include <algorithm>

/// The clipping box of a walk: [centre - radius, centre + radius] per axis, inside [0, edge).
inline void RingWalkBox(const i32 centre[3], i32 radius, const u32 edge[3], i32 lo[3], i32 hi[3]) {
    for (int a = 0; a < 3; ++a) {
        lo[a] = std::max(centre[a] - radius, 0);
        hi[a] = std::min(centre[a] + radius, i32(edge[a]) - 1);
    }
}

/// Calls visit(x, y, z) for every cell of ring k inside [lo, hi]; stops at the first false and
/// answers it.
template <typename Visit>
bool WalkRing(const i32 centre[3], i32 k, const i32 lo[3], const i32 hi[3], Visit&& visit) {
    const i32 x0 = std::max(centre[0] - k, lo[0]), x1 = std::min(centre[0] + k, hi[0]);
    const i32 y0 = std::max(centre[1] - k, lo[1]), y1 = std::min(centre[1] + k, hi[1]);
    const i32 z0 = std::max(centre[2] - k, lo[2]), z1 = std::min(centre[2] + k, hi[2]);
    for (i32 z = z0; z <= z1; ++z) {
        const bool zFace = z == centre[2] - k || z == centre[2] + k;
        for (i32 y = y0; y <= y1; ++y) {
            const bool face = zFace || y == centre[1] - k || y == centre[1] + k;
            for (i32 x = x0; x <= x1; ++x) {
                if (!face && x != centre[0] - k && x != centre[0] + k) {
                    // Inside the ring's x faces: on to the far face.
                    x = std::max(x, centre[0] + k - 1);
                    continue;
                }
                if (!visit(x, y, z)) return false;
            }
        }
    }
    return true;
}

/// How far the point p (in the cell `centre`, cells of edge `edge`) lies from every cell of the
/// clipping box [lo, hi] beyond ring k: the smallest distance from p to a face of the box of
/// rings 0..k past which the clipping box still has cells; 1e30 when it has none. Anything met
/// only in cells beyond ring k lies at least this far from p. Negative when p lies outside its
/// cell (a clamped cell).
inline f32 RingWalkClearance(const f32 p[3], const i32 centre[3], i32 k, const i32 lo[3], const i32 hi[3], f32 edge) {
    f32 clearance = 1e30f;
    for (int a = 0; a < 3; ++a) {
        if (centre[a] - k > lo[a]) clearance = std::min(clearance, p[a] - f32(centre[a] - k) * edge);
        if (centre[a] + k < hi[a]) clearance = std::min(clearance, f32(centre[a] + k + 1) * edge - p[a]);
    }
    return clearance;
}

/// Whether nothing lying `reach` or less from a cell beyond ring k can come within the squared
/// distance `limit` of p (a small margin keeps rounding on the safe side).
inline bool RingWalkBeyondReach(const f32 p[3], const i32 centre[3], i32 k, const i32 lo[3], const i32 hi[3], f32 edge,
                                f32 reach, f32 limit) {
    const f32 clear = RingWalkClearance(p, centre, k, lo, hi, edge) - reach * 1.001f - 1e-5f;
    return clear > 0.0f && clear * clear > limit;
}
