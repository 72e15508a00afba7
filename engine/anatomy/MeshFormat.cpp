/*
 * Converts mesh data between its working form and integer forms that compress well: bytes split
 * into planes, triangle indices as differences, vertices as steps within grid cells, and normals
 * as a length and two angles around a smooth normal. Encoders and decoders mirror each other's
 * arithmetic, so a change to one needs the matching change in its partner. Normals survive the
 * round trip only when both sides use the same smooth normal and precision.
 */
#include "anatomy/MeshFormat.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace meshformat {

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kHalfPi = kPi / 2;
constexpr float kTwoPi = kPi * 2;

inline float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

// Writes four planes, most significant byte first, with the components one after another inside
// each, so the high bytes of small values lie together. `layers` needs 4 x count x components
// bytes. For 2 items of 3 components, the low byte of item 1, component 1 lands at 3 x 6 + 2 + 1 =
// 21.
void SplitLayers(const void* words, u32 count, u32 components, bool isSigned, u8* layers) {
    const u8* src = static_cast<const u8*>(words);
    const size_t plane = size_t(count) * components;
    for (u32 k = 0; k < components; ++k) {
        u8* out = layers + size_t(k) * count;
        for (u32 i = 0; i < count; ++i) {
            u32 w;
            memcpy(&w, src + (size_t(i) * components + k) * 4, 4);
            if (isSigned) w = ZigZag(w);
            out[i] = u8(w >> 24);
            out[plane + i] = u8(w >> 16);
            out[2 * plane + i] = u8(w >> 8);
            out[3 * plane + i] = u8(w);
        }
    }
}

void JoinLayers(const u8* layers, u32 count, u32 components, bool isSigned, void* words) {
    u8* dst = static_cast<u8*>(words);
    const size_t plane = size_t(count) * components;
    for (u32 k = 0; k < components; ++k) {
        const u8* in = layers + size_t(k) * count;
        for (u32 i = 0; i < count; ++i) {
            u32 w = u32(in[i]) << 24 | u32(in[plane + i]) << 16 | u32(in[2 * plane + i]) << 8 | u32(in[3 * plane + i]);
            if (isSigned) w = UnZigZag(w);
            memcpy(dst + (size_t(i) * components + k) * 4, &w, 4);
        }
    }
}

// Works forward in place, since each triangle needs its decoded predecessor. Stored (5,1,2),
// (0,1,3) becomes (5,6,7), (5,7,8): the shared first index makes the second one count from 6. Sums
// wrap at 32 bits, which lets differences be negative.
void DecodeTriangles(u32* t, u32 triangleCount) {
    for (u32 j = 0; j < triangleCount; ++j) {
        u32* cur = t + size_t(j) * 3;
        if (j == 0) {
            cur[2] += cur[0];
            cur[1] += cur[0];
            continue;
        }
        const u32* prev = cur - 3;
        cur[0] += prev[0];
        cur[2] += cur[0];
        cur[1] += cur[0] == prev[0] ? prev[1] : cur[0];
    }
}

void EncodeTriangles(u32* t, u32 triangleCount) {
    // From the last triangle back, so that the previous one is still uncoded.
    for (u32 j = triangleCount; j-- > 0;) {
        u32* cur = t + size_t(j) * 3;
        if (j == 0) {
            cur[1] -= cur[0];
            cur[2] -= cur[0];
            continue;
        }
        const u32* prev = cur - 3;
        cur[1] -= cur[0] == prev[0] ? prev[1] : cur[0];
        cur[2] -= cur[0];
        cur[0] -= prev[0];
    }
}

// Rotating, unlike swapping, keeps the winding: (7,2,5) becomes (2,5,7). A triangle whose smallest
// index occurs twice stays as it was. Sorting then groups equal first indices, which keeps the
// differences of EncodeTriangles small.
void RotateAndSortTriangles(u32* t, u32 triangleCount) {
    std::vector<std::array<u32, 3>> tris(triangleCount);
    for (u32 j = 0; j < triangleCount; ++j) {
        u32 a = t[3 * size_t(j)], b = t[3 * size_t(j) + 1], c = t[3 * size_t(j) + 2];
        if (b < a && b < c)
            tris[j] = {b, c, a};
        else if (c < a && c < b)
            tris[j] = {c, a, b};
        else
            tris[j] = {a, b, c};
    }
    std::sort(tris.begin(), tris.end());
    for (u32 j = 0; j < triangleCount; ++j) memcpy(t + 3 * size_t(j), tris[j].data(), 12);
}

void SMeshGrid::ComputeCellSizes() {
    for (int a = 0; a < 3; ++a) cell[a] = (max[a] - min[a]) / float(div[a]);
}

// Inverts g = cx + div[0] x (cy + div[1] x cz). With divisions 4, 3, 2 and g = 17, a plane has 12
// cells, so cz = 1, r = 5, cy = 1 and cx = 1.
void SMeshGrid::Origin(u32 g, float origin[3]) const {
    const u64 plane = u64(div[0]) * div[1];
    const u64 cz = g / plane;
    const u64 r = g - cz * plane;
    const u64 cy = r / div[0];
    const u64 cx = r - cy * div[0];
    origin[0] = min[0] + float(cx) * cell[0];
    origin[1] = min[1] + float(cy) * cell[1];
    origin[2] = min[2] + float(cz) * cell[2];
}

void DecodeBpckVertices(const u32* words, const u32* cells, u32 vertexCount, const SMeshGrid& grid,
                        float precision, float* vertices) {
    u32 previousCell = kNoCell, step = 0;
    float origin[3];
    for (u32 i = 0; i < vertexCount; ++i) {
        const u32* q = words + size_t(i) * 3;
        const u32 g = cells[i];
        // Only x is stored as a difference, and only within a run of one cell. Words 4 and 3 in
        // the same cell mean steps 4 and 7.
        step = g == previousCell ? step + q[0] : q[0];
        previousCell = g;
        grid.Origin(g, origin);
        float* v = vertices + size_t(i) * 3;
        v[0] = precision * float(i32(step)) + origin[0];
        v[1] = precision * float(i32(q[1])) + origin[1];
        v[2] = precision * float(i32(q[2])) + origin[2];
    }
}

// Each triangle adds its unit normal, so large ones weigh no more than small ones. Indices must be
// below vertexCount; a vertex without triangles keeps a zero normal.
void SmoothNormals(const float* v, u32 vertexCount, const u32* t, u32 triangleCount, float* normals) {
    std::fill(normals, normals + size_t(vertexCount) * 3, 0.0f);
    for (u32 j = 0; j < triangleCount; ++j) {
        const u32* tri = t + size_t(j) * 3;
        const float* p0 = v + size_t(tri[0]) * 3;
        const float* p1 = v + size_t(tri[1]) * 3;
        const float* p2 = v + size_t(tri[2]) * 3;
        const float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        const float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        const float length = std::sqrt(Dot(n, n));
        if (length > 1e-10f)
            for (float& c : n) c /= length;
        for (int corner = 0; corner < 3; ++corner) {
            float* sum = normals + size_t(tri[corner]) * 3;
            sum[0] += n[0];
            sum[1] += n[1];
            sum[2] += n[2];
        }
    }
    for (u32 i = 0; i < vertexCount; ++i) {
        float* n = normals + size_t(i) * 3;
        const float length = std::sqrt(Dot(n, n));
        if (length > 1e-10f)
            for (int c = 0; c < 3; ++c) n[c] /= length;
    }
}

// Axis a is the cross product of (1,0,1) and n, hence perpendicular to n. When n lies along
// (1,0,1) the product vanishes, and the guard avoids dividing by zero.
void NormalFrame(const float n[3], float a[3], float b[3]) {
    a[0] = -n[1];
    a[1] = n[0] - n[2];
    a[2] = n[1];
    const float length = std::sqrt(2 * a[0] * a[0] + a[1] * a[1]);
    if (length > 1e-20f)
        for (int c = 0; c < 3; ++c) a[c] /= length;
    b[0] = n[1] * a[2] - n[2] * a[1];
    b[1] = n[2] * a[0] - n[0] * a[2];
    b[2] = n[0] * a[1] - n[1] * a[0];
}

void DecodeNormal(const u32 words[3], const float smooth[3], float precision, float normal[3]) {
    const float magnitude = float(i32(words[0])) * precision;
    const u32 polarStep = words[1];
    const float phi = float(polarStep) * kHalfPi * precision;
    // Rings farther from the smooth normal get more azimuth steps: polar step 128 at precision
    // 1/256 is 45 degrees with 128 steps around. Step 0 is the pole, where the azimuth has no
    // effect.
    const float azimuthScale = polarStep == 0 ? 0.0f : (polarStep <= 4 ? kHalfPi : kTwoPi / float(polarStep));
    const float theta = float(words[2]) * azimuthScale - kPi;
    const float sinPhi = std::sin(phi);
    const float local[3] = {sinPhi * std::cos(theta), sinPhi * std::sin(theta), std::cos(phi)};
    float a[3], b[3];
    NormalFrame(smooth, a, b);
    for (int c = 0; c < 3; ++c) normal[c] = magnitude * (local[0] * a[c] + local[1] * b[c] + local[2] * smooth[c]);
}

bool EncodeNormal(const float normal[3], const float smooth[3], float precision, u32 words[3]) {
    float magnitude = std::sqrt(Dot(normal, normal));
    if (magnitude < 1e-10f) magnitude = 1.0f;
    // A negative length turns the direction to the smooth normal's side, so phi stays within a
    // quarter turn: (0,0,-2) against (0,0,1) is stored as length -2 with phi 0.
    if (Dot(normal, smooth) < 0) magnitude = -magnitude;
    if (!RoundToWord(magnitude / precision, &words[0])) return false;
    const float n[3] = {normal[0] / magnitude, normal[1] / magnitude, normal[2] / magnitude};
    float a[3], b[3];
    NormalFrame(smooth, a, b);
    const float lx = Dot(a, n), ly = Dot(b, n), lz = Dot(smooth, n);
    // Rounding can push the cosine just past either end, where arccos has no value.
    const float phi = lz >= 1.0f ? 0.0f : (lz <= -1.0f ? kPi : std::acos(lz));
    const float theta = std::atan2(ly, lx);
    if (!RoundToWord(phi / precision / kHalfPi, &words[1])) return false;
    // The rounded step has to choose the scale, as it is all the decoder knows.
    const u32 polarStep = words[1];
    const float azimuthScale = polarStep == 0 ? 0.0f : (polarStep <= 4 ? 2.0f / kPi : float(polarStep) / kTwoPi);
    return RoundToWord((theta + kPi) * azimuthScale, &words[2]);
}

bool RoundToWord(float value, u32* word) {
    const float r = std::floor(value + 0.5f);
    // The negated test also refuses NaN, and 2^31 is excluded because it does not fit a signed
    // word. Halves round up: 2.5 gives 3 and -2.5 gives -2.
    if (!(r >= -2147483648.0f && r < 2147483648.0f)) return false;
    *word = u32(i64(r));
    return true;
}

}  // namespace meshformat
