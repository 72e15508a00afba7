/*
 * Grows a tract both ways from a start point and decides whether it is kept. StartAt sets the
 * position and direction; Track then repeats one of three step methods until `terminated` is set,
 * first forward and then backward, storing points in one buffer filled outward from its middle.
 * Length, region and end tests follow, and OrientedPoints hands the points out in a consistent
 * sense. The steps share `position`, `direction` and `terminated`, so StartAt must succeed before
 * each Track, and the points must be read before the next one.
 */
#include "tracker/TractTracer.h"

#include <cmath>

namespace {

struct Offset {
    i8 dx, dy, dz;
};

// Every integer offset with 1 <= |o|^2 <= 6, half of them here, the other half their negations.
constexpr Offset kHalfOffsets[40] = {
    {0, 1, 0},   {0, 0, 1},  {1, 0, 0},   {0, 1, 1},   {0, 1, -1},  {1, 1, 0},   {1, 0, 1},   {1, 0, -1},
    {1, -1, 0},  {1, 1, 1},  {1, 1, -1},  {1, -1, 1},  {1, -1, -1}, {0, 2, 0},   {0, 0, 2},   {2, 0, 0},
    {0, 2, 1},   {0, 2, -1}, {0, 1, 2},   {0, 1, -2},  {1, 2, 0},   {1, 0, 2},   {1, 0, -2},  {1, -2, 0},
    {2, 1, 0},   {2, 0, 1},  {2, 0, -1},  {2, -1, 0},  {1, 2, 1},   {1, 2, -1},  {1, 1, 2},   {1, 1, -2},
    {1, -1, 2},  {1, -1, -2}, {1, -2, 1}, {1, -2, -1}, {2, 1, 1},   {2, 1, -1},  {2, -1, 1},  {2, -1, -1},
};

/// floor(c + 0.5), to 32 bits, then reduced to its low 16 bits.
i16 RoundToVoxel16(float c) {
    const float r = std::floor(c + 0.5f);
    // Written as a negated range test so that NaN, which fails both comparisons, also leaves here
    // before the cast.
    if (!(r > -2147483648.0f && r < 2147483648.0f)) return i16(-32768);
    return i16(u16(u32(i32(r))));
}

// Gives the voxel with the nearest centre, halves going up (2.5 becomes 3, -0.5 becomes 0). On
// false, `out` may be partly written.
bool RoundToVoxel32(const float p[3], i32 out[3]) {
    for (int i = 0; i < 3; ++i) {
        const float r = std::floor(p[i] + 0.5f);
        if (!(r > -2147483648.0f && r < 2147483648.0f)) return false;
        out[i] = i32(r);
    }
    return true;
}

/// Truncation toward zero to 16 bits (positions here are voxel centres inside the grid).
i32 TruncToVoxel16(float c) {
    if (!(c > -32769.0f && c < 32768.0f)) return -32768;
    return i32(i16(i32(c)));
}

float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

VoxelMask::VoxelMask(const VolumeGeometry& geometry) : m_geometry(geometry) {
    m_geometry.Compute();
    m_grid.assign(size_t(m_geometry.VoxelCount64()), 0);
}

void VoxelMask::Mark(i64 x, i64 y, i64 z) {
    if (!m_geometry.Contains(x, y, z)) return;
    // Here z runs fastest, unlike the image indices in StartAt and VoxelStep, where x does;
    // Contains must use the same order.
    m_grid[(size_t(x) * size_t(m_geometry.height) + size_t(y)) * size_t(m_geometry.depth) + size_t(z)] = 1;
}

bool VoxelMask::Contains(const float p[3]) const {
    const i16 x = RoundToVoxel16(p[0]), y = RoundToVoxel16(p[1]), z = RoundToVoxel16(p[2]);
    if (!m_geometry.Contains(x, y, z)) return false;
    return m_grid[(size_t(x) * size_t(m_geometry.height) + size_t(y)) * size_t(m_geometry.depth) + size_t(z)] != 0;
}

bool TrackingRegionSet::AcceptsEnds(const float a[3], const float b[3]) const {
    if (end.empty()) return true;
    if (end.size() == 1) return end[0]->Contains(a) || end[0]->Contains(b);
    if (end.size() == 2)
        return (end[0]->Contains(a) && end[1]->Contains(b)) || (end[1]->Contains(a) && end[0]->Contains(b));
    // With three or more masks, one holding `a` and a different one holding `b` are enough. A mask
    // holding both counts for `a` alone, so it cannot pass the test by itself.
    bool aSeen = false, bSeen = false;
    for (const auto& mask : end) {
        if (mask->Contains(a)) {
            if (bSeen) return true;
            aSeen = true;
        } else if (mask->Contains(b)) {
            if (aSeen) return true;
            bSeen = true;
        }
    }
    return false;
}

float TrackingRandom::Uniform() {
    for (;;) {
        // A float has 24 significant bits, so draws near the top, such as 4294967295, round up to
        // 2^32 and give exactly 1; those are drawn again.
        const float u = float(m_generator()) * (1.0f / 4294967296.0f);
        if (u < 1.0f) return u;
    }
}

// The field, parameters and regions are held by reference and must outlive the tracer. The buffers
// take twice the maximum length because a tract starts in the middle and grows to either side.
TractTracer::TractTracer(std::unique_ptr<basic_interpolation> interpolation, const DirectionField& field,
                         const TrackingParameters& parameters, const TrackingRegionSet& regions)
    : m_interpolation(std::move(interpolation)),
      m_field(field),
      m_parameters(parameters),
      m_regions(regions),
      m_points(2 * size_t(parameters.maxLength), 0.0f),
      m_reversed(m_points.size(), 0.0f) {}

// Returns false if this kind finds no direction at `p`. The random kind draws from the shared
// generator without locking it, so the caller must hold `random.lock`.
bool TractTracer::StartAt(u8 kind, const float p[3], TrackingRandom& random) {
    position[0] = p[0];
    position[1] = p[1];
    position[2] = p[2];
    terminated = false;
    const VolumeGeometry& g = m_field.geometry;
    switch (kind) {
        case InitialPrimary: {
            i32 v[3];
            if (!RoundToVoxel32(p, v) || !g.Contains(v[0], v[1], v[2])) return false;
            const u32 index = u32(v[0]) + (u32(v[1]) + u32(v[2]) * u32(g.height)) * u32(g.width);
            if (m_field.Fa(0, index) < m_field.faThreshold) return false;
            const float* d = m_field.Direction(0, index);
            direction[0] = d[0];
            direction[1] = d[1];
            direction[2] = d[2];
            return true;
        }
        case InitialRandom:
            for (int attempt = 0; attempt < 10; ++attempt) {
                const float u1 = random.Uniform();
                const float u2 = random.Uniform();
                const float half = u2 / 2.0f;
                const float guess[3] = {std::sin(u1) * std::sin(half), std::cos(u1) * std::sin(half), std::cos(half)};
                float d[3];
                if (m_interpolation->EvaluateDirection(m_field, position, guess, d)) {
                    direction[0] = d[0];
                    direction[1] = d[1];
                    direction[2] = d[2];
                    return true;
                }
            }
            return false;
        // Each successful call hands out the next fibre of the voxel, so the caller repeats it
        // with the same point until it returns false. That last call sets the cursor back to 0;
        // stopping earlier would make the next point begin at a later fibre.
        case InitialAllDirections: {
            i32 v[3];
            const u32 k = m_fibreCursor;
            if (RoundToVoxel32(p, v) && g.Contains(v[0], v[1], v[2]) && k < m_field.fibreCount) {
                const u32 index = u32(v[0]) + (u32(v[1]) + u32(v[2]) * u32(g.height)) * u32(g.width);
                if (!(m_field.Fa(k, index) < m_field.faThreshold)) {
                    const float* d = m_field.Direction(k, index);
                    direction[0] = d[0];
                    direction[1] = d[1];
                    direction[2] = d[2];
                    m_fibreCursor = k + 1;
                    return true;
                }
            }
            m_fibreCursor = 0;
            return false;
        }
        default:
            return false;
    }
}

void TractTracer::Step(u8 method) {
    switch (method) {
        case MethodStreamline: StreamlineStep(); break;
        case MethodRungeKutta: RungeKuttaStep(); break;
        default: VoxelStep(); break;
    }
}

// Returns true only for a tract that passes every test; after false the buffer may hold a partial
// one. Lengths count coordinate values, so 6 means two points.
bool TractTracer::Track(u8 method, bool filter) {
    const u32 max = m_parameters.maxLength, min = m_parameters.minLength;
    const size_t size = m_points.size();
    m_start = m_end = max;
    terminated = false;
    const float p0[3] = {position[0], position[1], position[2]};
    const float d0[3] = {direction[0], direction[1], direction[2]};
    const VoxelMask* roa = m_regions.roa.get();
    for (;;) {
        if (size_t(m_end) + 3 >= size) return false;
        if (roa && roa->Contains(position)) return false;
        m_points[m_end] = position[0];
        m_points[m_end + 1] = position[1];
        m_points[m_end + 2] = position[2];
        m_end += 3;
        Step(method);
        if (terminated) break;
        if (m_end - m_start > max) return false;
    }
    // A failing step leaves `position` alone, so this is the last point stored going forward.
    const float forwardEnd[3] = {position[0], position[1], position[2]};
    terminated = false;
    position[0] = p0[0];
    position[1] = p0[1];
    position[2] = p0[2];
    direction[0] = -d0[0];
    direction[1] = -d0[1];
    direction[2] = -d0[2];
    // The forward pass has already stored the start point, so step away first; storing before this
    // step would repeat it.
    Step(method);
    if (m_end - m_start > max) return false;
    for (;;) {
        // Keeps the unsigned `m_start` from wrapping below 0 in the subtraction that follows.
        if (m_start < 3) return false;
        if (terminated) break;
        m_start -= 3;
        if (roa && roa->Contains(position)) return false;
        m_points[m_start] = position[0];
        m_points[m_start + 1] = position[1];
        m_points[m_start + 2] = position[2];
        Step(method);
        if (m_end - m_start > max) return false;
    }
    // Smoothing alters the stored points only: the `roi` masks are tested on smoothed points, the
    // end masks on the unsmoothed `position` and `forwardEnd`.
    if (filter) Smooth();
    if (m_end - m_start < min) return false;
    const float* pts = OrientedPoints();
    const u32 values = m_end - m_start;
    for (const auto& mask : m_regions.roi) {
        if (values == 0) return false;
        bool inside = false;
        for (u32 i = 0; i < values && !inside; i += 3) inside = mask->Contains(pts + i);
        if (!inside) return false;
    }
    return m_regions.AcceptsEnds(position, forwardEnd);
}

void TractTracer::Smooth() {
    static constexpr float kWeights[5] = {1.0f, 2.0f, 4.0f, 2.0f, 1.0f};
    std::vector<float> smoothed(m_points.size(), 0.0f);
    // Neighbouring points lie 3 values apart, so each axis is averaged with itself. Past the ends
    // the weights are dropped: for x = 0, 1, 2 the first value becomes (4*0 + 2*1 + 1*2) / 7 =
    // 0.57. A separate output keeps smoothed values out of later sums.
    for (i64 i = m_start; i < i64(m_end); ++i) {
        float sum = 0.0f, weights = 0.0f;
        for (int k = 0; k < 5; ++k) {
            const i64 j = i + 3 * (k - 2);
            if (j < i64(m_start) || j >= i64(m_end)) continue;
            sum += kWeights[k] * m_points[size_t(j)];
            weights += kWeights[k];
        }
        smoothed[size_t(i)] = sum / weights;
    }
    m_points.swap(smoothed);
}

// Reverses the tract when it runs downward along the axis on which its ends lie furthest apart:
// from (10, 0, 0) to (2, 3, 0), dx = -8 dominates and the order is turned. A tie for the largest
// axis keeps the traced order. At least one point must be stored, and the pointer leads into the
// tracer's own buffers.
const float* TractTracer::OrientedPoints() {
    const float* f = m_points.data() + m_start;
    const float* p = m_points.data() + m_end - 3;
    const float dx = p[0] - f[0], dy = p[1] - f[1], dz = p[2] - f[2];
    const float ax = std::fabs(dx), ay = std::fabs(dy), az = std::fabs(dz);
    const bool reverse = (ax > ay && ax > az && dx < 0.0f) || (ay > ax && ay > az && dy < 0.0f) ||
                         (az > ay && az > ax && dz < 0.0f);
    if (!reverse) return f;
    size_t out = 0;
    for (i64 i = i64(m_end) - 3; i >= i64(m_start); i -= 3) {
        m_reversed[out++] = m_points[size_t(i)];
        m_reversed[out++] = m_points[size_t(i) + 1];
        m_reversed[out++] = m_points[size_t(i) + 2];
    }
    return m_reversed.data();
}

void TractTracer::StreamlineStep() {
    if (!m_interpolation->EvaluateDirection(m_field, position, direction, m_next)) terminated = true;
    const float s = m_parameters.smoothing;
    // A smoothing of 0 takes the new direction unchanged, 0.25 mixes 0.75 new with 0.25 old, and 1
    // keeps the old one.
    for (int i = 0; i < 3; ++i) m_next[i] += (direction[i] - m_next[i]) * s;
    const float len = std::sqrt(Dot(m_next, m_next));
    if (len != 0.0f)
        for (float& c : m_next) c /= len;
    if (terminated) return;
    for (int i = 0; i < 3; ++i) {
        position[i] += m_next[i] * m_parameters.stepPerAxis[i];
        direction[i] = m_next[i];
    }
}

// Samples the field at the start, twice half a step ahead and once a full step ahead, each sample
// taking the one before as its reference, then moves by their mean weighted 1, 2, 2, 1. The
// position changes only after all four succeed, so a failure leaves the last valid point in place.
void TractTracer::RungeKuttaStep() {
    const float* step = m_parameters.stepPerAxis;
    float k1[3], k2[3], k3[3], k4[3], p[3];
    if (!m_interpolation->EvaluateDirection(m_field, position, direction, k1)) {
        terminated = true;
        return;
    }
    for (int i = 0; i < 3; ++i) p[i] = position[i] + 0.5f * k1[i] * step[i];
    if (!m_interpolation->EvaluateDirection(m_field, p, k1, k2)) {
        terminated = true;
        return;
    }
    for (int i = 0; i < 3; ++i) p[i] = position[i] + 0.5f * k2[i] * step[i];
    if (!m_interpolation->EvaluateDirection(m_field, p, k2, k3)) {
        terminated = true;
        return;
    }
    for (int i = 0; i < 3; ++i) p[i] = position[i] + k3[i] * step[i];
    if (!m_interpolation->EvaluateDirection(m_field, p, k3, k4)) {
        terminated = true;
        return;
    }
    for (int i = 0; i < 3; ++i) {
        m_next[i] = ((k2[i] + k3[i]) * 2.0f + k1[i] + k4[i]) / 6.0f;
        position[i] += m_next[i] * step[i];
        direction[i] = m_next[i];
    }
}

// Jumps between voxel centres, ignoring the step size, to the neighbour and fibre that best agree
// with the current direction.
void TractTracer::VoxelStep() {
    const VolumeGeometry& g = m_field.geometry;
    const i32 c[3] = {TruncToVoxel16(position[0]), TruncToVoxel16(position[1]), TruncToVoxel16(position[2])};
    struct Candidate {
        u32 voxel;
        float u[3];
        float d;
        i32 at[3];
    };
    Candidate candidates[80];
    int count = 0;
    for (int half = 0; half < 2; ++half)
        for (const Offset& o : kHalfOffsets) {
            const i32 sign = half ? -1 : 1;
            const i32 ox = sign * o.dx, oy = sign * o.dy, oz = sign * o.dz;
            const i32 n[3] = {c[0] + ox, c[1] + oy, c[2] + oz};
            if (!g.Contains(n[0], n[1], n[2])) continue;
            const float len = std::sqrt(float(ox * ox + oy * oy + oz * oz));
            const float u[3] = {float(ox) / len, float(oy) / len, float(oz) / len};
            const float d = Dot(u, direction);
            // The jump itself must lie within the turning angle: offset (1, 1, 0) against
            // direction (1, 0, 0) has a cosine of 0.71 and is refused at a limit of 0.8.
            if (d < m_field.turningCosine) continue;
            Candidate& k = candidates[count++];
            k.voxel = u32(n[0]) + (u32(n[1]) + u32(n[2]) * u32(g.height)) * u32(g.width);
            k.u[0] = u[0];
            k.u[1] = u[1];
            k.u[2] = u[2];
            k.d = d;
            k.at[0] = n[0];
            k.at[1] = n[1];
            k.at[2] = n[2];
        }
    float best = 0.0f;
    const Candidate* chosen = nullptr;
    const float* chosenDir = nullptr;
    for (int j = 0; j < count; ++j) {
        const Candidate& k = candidates[j];
        for (u32 f = 0; f < m_field.fibreCount; ++f) {
            const float a = m_field.Fa(f, k.voxel);
            if (!(a > m_field.faThreshold)) break;
            const float* dir = m_field.Direction(f, k.voxel);
            const float b = std::fabs(Dot(k.u, dir));
            if (b < m_field.turningCosine) continue;
            // Weighs both angles by the anisotropy: b = 0.9, k.d = 0.8 and a = 0.5 score 0.36. On
            // equal scores the earlier candidate stays.
            const float score = b * (k.d * a);
            if (score > best) {
                best = score;
                chosen = &k;
                chosenDir = dir;
            }
        }
    }
    // No candidate scored, so `chosen` is still null and must not be read below.
    if (best == 0.0f) {
        terminated = true;
        return;
    }
    // Turns the fibre to the side of the jump, so that the next step carries on the same way.
    const float sign = Dot(chosen->u, chosenDir) < 0.0f ? -1.0f : 1.0f;
    for (int i = 0; i < 3; ++i) {
        direction[i] = sign * chosenDir[i];
        position[i] = float(chosen->at[i]);
    }
}
