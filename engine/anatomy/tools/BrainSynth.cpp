// brenmoor-brain-synth: writes a synthetic brain data set in the formats the brain model reads,
// for tests and demonstrations where no measured brain is at hand.
//
//   brenmoor-brain-synth <output directory> [--level N]
//
// The shapes are human-sized and in millimetres, made with the atlas axes (x left to right, y back
// to front, z bottom to top) and written in the axes of a measured data set as the engine reads it:
// x left to right, y bottom to top, z back to front (the view stands the brain upright, the
// brainstem's levels run along y, and the fibre volume's tracts come out of the tracking library
// oriented as from a measured head: a rising tract from its lower end). The shapes: two hemispheric
// shells with a flattened medial wall and shallow folds,
// a parcellation in 35 regions placed where a standard atlas puts them (V1 on the occipital pole),
// a thalamus inside each hemisphere with its lateral geniculate body at the back, lower, outer
// side, and a brainstem that reaches below the cortex from just under the thalami, its top widening under both.
// --level sets how finely the hemispheres are tessellated: each face of an icosahedron split N
// times into four (10 x 4^N + 2 vertices), 4 for tests; level 7, the default, splits each edge of
// the icosahedron 116 times instead (134,562 vertices, 269,120 triangles before the V1 rim), the
// size of a measured hemisphere. At that size the vertices are numbered so that the triangles
// the simulated EEG's electrodes are anchored at (fixed numbers of a measured cortex) lie in the
// regions the electrodes name.
// The fibre-orientation volume "dsi.fib.bin" is brenmoor-fib-synth's: from level 5 on in the axes and
// on the 1.5 mm grid that a network build's tract transform expects (its tracts land on these
// surfaces), below that a 4 mm grid in the data set's own frame (the tests' data sets, made many times
// over, only load and track in it). The output is the same for the same level on every run.
//
// Besides the data files it writes "manifest.json": one "key": value pair per line, with the
// counts per structure and per region that a correct reader must find.
#include "FibSynthesis.h"
#include "anatomy/EegAnchors.h"
#include "anatomy/MeshFile.h"
#include "platform/ProgramUsage.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

using Vec3 = std::array<double, 3>;
using Tri = std::array<u32, 3>;

constexpr u16 kNoLabel = 0xFFFF;
constexpr u32 kRegionCount = 36;  // table positions 0 ("unknown") to 35

// Region names in table order (an atlas's usual names); position 21 is the primary visual cortex.
const char* const kRegionNames[kRegionCount] = {
    "unknown",          "bankssts",          "caudalanteriorcingulate", "caudalmiddlefrontal",
    "corpuscallosum",   "cuneus",            "entorhinal",              "fusiform",
    "inferiorparietal", "inferiortemporal",  "isthmuscingulate",        "lateraloccipital",
    "lateralorbitofrontal", "lingual",       "medialorbitofrontal",     "middletemporal",
    "parahippocampal",  "paracentral",       "parsopercularis",         "parsorbitalis",
    "parstriangularis", "pericalcarine",     "postcentral",             "posteriorcingulate",
    "precentral",       "precuneus",         "rostralanteriorcingulate", "rostralmiddlefrontal",
    "superiorfrontal",  "superiorparietal",  "superiortemporal",        "supramarginal",
    "frontalpole",      "temporalpole",      "transversetemporal",      "insula"};
constexpr u32 kV1Label = 21;
constexpr u32 kMedialWallLabel = 4;

// Where each region sits on the unit sphere of a hemisphere: (lateral, anterior, superior).
// Every vertex takes the region of the nearest of these directions.
const Vec3 kRegionSeeds[kRegionCount] = {
    {0, 0, 0},           {0.9, -0.2, -0.1},   {-0.9, 0.35, 0.2},  {0.6, 0.35, 0.7},   {-1.0, 0.0, -0.05},
    {-0.7, -0.8, 0.3},   {-0.3, 0.1, -0.9},   {0.1, -0.4, -0.9},  {0.7, -0.6, 0.4},   {0.7, -0.1, -0.7},
    {-0.9, -0.45, 0.05}, {0.5, -0.95, 0.0},   {0.4, 0.75, -0.5},  {-0.6, -0.75, -0.4}, {-0.6, 0.75, -0.35},
    {1.0, -0.1, -0.35},  {-0.5, -0.2, -0.8},  {-0.6, -0.05, 0.8}, {0.9, 0.35, 0.1},   {0.7, 0.65, -0.25},
    {0.85, 0.5, 0.0},    {-0.45, -1.0, 0.0},  {0.7, -0.15, 0.7},  {-0.95, -0.15, 0.3}, {0.7, 0.1, 0.7},
    {-0.7, -0.5, 0.6},   {-0.9, 0.6, 0.05},   {0.6, 0.7, 0.35},   {-0.1, 0.55, 0.85}, {0.2, -0.55, 0.8},
    {0.95, 0.1, -0.15},  {0.85, -0.35, 0.4},  {0.0, 1.0, 0.0},    {0.6, 0.4, -0.7},   {0.95, -0.05, 0.1},
    {0.95, 0.2, -0.02}};

Vec3 Normalized(Vec3 v) {
    const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / l, v[1] / l, v[2] / l};
}
double Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 Sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 Cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

/// A unit icosphere with outward-wound triangles.
struct SSphere {
    std::vector<Vec3> points;
    std::vector<Tri> tris;
};

/// The level whose hemispheres have a measured hemisphere's size, and its edge splits.
constexpr int kMeasuredLevel = 7;
constexpr u32 kMeasuredSplits = 116;

SSphere Icosahedron() {
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    SSphere s;
    s.points = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    for (auto& p : s.points) p = Normalized(p);
    s.tris = {{0, 11, 5}, {0, 5, 1}, {0, 1, 7},  {0, 7, 10}, {0, 10, 11}, {1, 5, 9},  {5, 11, 4},
              {11, 10, 2}, {10, 7, 6}, {7, 1, 8}, {3, 9, 4},  {3, 4, 2},   {3, 2, 6},  {3, 6, 8},
              {3, 8, 9},  {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},  {9, 8, 1}};
    return s;
}

void WindOutward(SSphere& s) {
    for (Tri& f : s.tris) {
        const Vec3 n = Cross(Sub(s.points[f[1]], s.points[f[0]]), Sub(s.points[f[2]], s.points[f[0]]));
        if (Dot(n, s.points[f[0]]) < 0) std::swap(f[1], f[2]);
    }
}

/// An icosahedron whose every edge is split into `n` parts, each face into n x n triangles on
/// the grid of its corners' weights, projected onto the unit sphere.
SSphere MakeSplitSphere(u32 n) {
    const SSphere ico = Icosahedron();
    SSphere s;
    // A grid point is named by its corners and their weights out of n (corner order sorted), so
    // that points on a shared edge or corner are made once.
    std::map<std::array<u32, 6>, u32> made;
    auto point = [&](const Tri& f, u32 wa, u32 wb, u32 wc) {
        std::array<std::pair<u32, u32>, 3> parts = {{{f[0], wa}, {f[1], wb}, {f[2], wc}}};
        std::sort(parts.begin(), parts.end());
        std::array<u32, 6> key{};
        u32 k = 0;
        for (const auto& [corner, weight] : parts)
            if (weight) key[k++] = corner + 1, key[k++] = weight;
        const auto it = made.find(key);
        if (it != made.end()) return it->second;
        Vec3 p = {0, 0, 0};
        for (const auto& [corner, weight] : parts)
            for (int a = 0; a < 3; ++a) p[a] += ico.points[corner][a] * double(weight);
        s.points.push_back(Normalized(p));
        return made[key] = u32(s.points.size() - 1);
    };
    for (const Tri& f : ico.tris) {
        auto at = [&](u32 i, u32 j) { return point(f, n - i - j, i, j); };
        for (u32 i = 0; i < n; ++i)
            for (u32 j = 0; i + j < n; ++j) {
                s.tris.push_back({at(i, j), at(i + 1, j), at(i, j + 1)});
                if (i + j + 2 <= n) s.tris.push_back({at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)});
            }
    }
    WindOutward(s);
    return s;
}

SSphere MakeSphere(int level) {
    if (level == kMeasuredLevel) return MakeSplitSphere(kMeasuredSplits);
    SSphere s = Icosahedron();
    for (int l = 0; l < level; ++l) {
        std::map<std::pair<u32, u32>, u32> middle;
        auto mid = [&](u32 a, u32 b) {
            const auto key = std::minmax(a, b);
            const auto it = middle.find(key);
            if (it != middle.end()) return it->second;
            s.points.push_back(Normalized({s.points[a][0] + s.points[b][0], s.points[a][1] + s.points[b][1],
                                           s.points[a][2] + s.points[b][2]}));
            return middle[key] = u32(s.points.size() - 1);
        };
        std::vector<Tri> next;
        next.reserve(s.tris.size() * 4);
        for (const Tri& f : s.tris) {
            const u32 a = mid(f[0], f[1]), b = mid(f[1], f[2]), c = mid(f[2], f[0]);
            next.push_back({f[0], a, c});
            next.push_back({f[1], b, a});
            next.push_back({f[2], c, b});
            next.push_back({a, b, c});
        }
        s.tris = std::move(next);
    }
    WindOutward(s);
    return s;
}

/// One surface as the data set stores it.
struct SSurface {
    std::vector<Vec3> vertices;
    std::vector<Tri> tris;
    std::vector<Vec3> local;  ///< per vertex: its direction in the structure's own frame
};

/// The frame of a structure of side `side` (0 left, 1 right): lateral points away from the midline.
Vec3 LocalFrame(const Vec3& u, int side) { return {side ? u[0] : -u[0], u[1], u[2]}; }

/// The point of a hemisphere's shell in direction `u` of its unit sphere.
Vec3 HemispherePoint(const Vec3& u, int side) {
    const double sx = side ? 1.0 : -1.0;
    const Vec3 l = LocalFrame(u, side);
    // Shallow folds: a few percent of the radius, in two directions.
    const double fold = 1.0 + 0.02 * std::sin(9.0 * std::atan2(u[2], u[1])) * std::sin(7.0 * std::acos(std::clamp(l[0], -1.0, 1.0)));
    const double rx = l[0] > 0 ? 34.0 : 33.0;  // the medial wall stays 3 mm off the midline
    const double rz = l[2] > 0 ? 58.0 : 46.0;  // flatter underneath
    return {sx * 36.0 + u[0] * rx * fold, -20.0 + u[1] * 85.0 * fold, 15.0 + u[2] * rz * fold};
}

SSurface MakeHemisphere(const SSphere& sphere, int side) {
    SSurface s;
    s.tris = sphere.tris;
    for (const Vec3& u : sphere.points) {
        s.vertices.push_back(HemispherePoint(u, side));
        s.local.push_back(LocalFrame(u, side));
    }
    return s;
}

// The thalami lie well inside the hemispheres (their medial side 3.5 mm lateral of the medial
// wall) and sit on the brainstem, whose top, 2.2 mm below them, spreads under both of them as the
// midbrain and its peduncles do.
constexpr double kThalamusX = 14.0, kThalamusZ = 8.0;
constexpr double kBrainstemTop = -2.2, kBrainstemBottom = -75.0;

/// The brainstem's cross-section at `f` of its length from the top: half-widths across (x) and
/// from back to front, and its middle from back to front. A tapering tube whose top fifth widens
/// into the midbrain under the thalami.
void BrainstemRing(double f, double* rx, double* ry, double* middle) {
    const double flare = f < 0.2 ? (1.0 - f / 0.2) * (1.0 - f / 0.2) : 0.0;
    *rx = 13.0 - 4.0 * f + 7.0 * flare;
    *ry = 11.0 - 3.0 * f + 5.0 * flare;
    *middle = -28.0 + 7.0 * flare;
}

SSurface MakeThalamus(const SSphere& sphere, int side) {
    const double sx = side ? 1.0 : -1.0;
    SSurface s;
    s.tris = sphere.tris;
    for (const Vec3& u : sphere.points) {
        s.vertices.push_back({sx * kThalamusX + u[0] * 7.5, -18.0 + u[1] * 16.0, kThalamusZ + u[2] * 8.0});
        s.local.push_back(LocalFrame(u, side));
    }
    return s;
}

/// A closed, slightly tapering tube from z = -75 mm up to just below the thalami.
SSurface MakeBrainstem(u32 segments, u32 rings) {
    SSurface s;
    const double top = kBrainstemTop, bottom = kBrainstemBottom;
    for (u32 r = 0; r <= rings; ++r) {
        const double f = double(r) / rings;  // 0 at the top
        const double z = top + (bottom - top) * f;
        double rx, ry, middle;
        BrainstemRing(f, &rx, &ry, &middle);
        for (u32 k = 0; k < segments; ++k) {
            const double a = 2.0 * M_PI * k / segments;
            s.vertices.push_back({rx * std::cos(a), middle + ry * std::sin(a), z});
        }
    }
    for (u32 r = 0; r < rings; ++r) {
        for (u32 k = 0; k < segments; ++k) {
            const u32 a = r * segments + k, b = r * segments + (k + 1) % segments;
            const u32 c = a + segments, d = b + segments;
            s.tris.push_back({a, c, d});
            s.tris.push_back({a, d, b});
        }
    }
    // The ends: rings closing in on the centre at about the tube's ring spacing, so that no
    // triangle is much longer than the others (searches walk the voxel grid as far as the
    // longest triangle reaches).
    const double spacing = (top - bottom) / rings;
    for (int end = 0; end < 2; ++end) {
        const double z = end ? bottom : top, f = end ? 1.0 : 0.0;
        double rx, ry, middle;
        BrainstemRing(f, &rx, &ry, &middle);
        const u32 capRings = std::max(1u, u32(std::ceil(rx / spacing)));
        u32 outer = end ? rings * segments : 0;
        for (u32 j = capRings - 1; j >= 1; --j) {
            const double shrink = double(j) / capRings;
            const u32 inner = u32(s.vertices.size());
            for (u32 k = 0; k < segments; ++k) {
                const double a = 2.0 * M_PI * k / segments;
                s.vertices.push_back({shrink * rx * std::cos(a), middle + shrink * ry * std::sin(a), z});
            }
            for (u32 k = 0; k < segments; ++k) {
                const u32 a = outer + k, b = outer + (k + 1) % segments, c = inner + k, d = inner + (k + 1) % segments;
                s.tris.push_back({a, c, d});
                s.tris.push_back({a, d, b});
            }
            outer = inner;
        }
        const u32 centre = u32(s.vertices.size());
        s.vertices.push_back({0.0, middle, z});
        for (u32 k = 0; k < segments; ++k) s.tris.push_back({centre, outer + k, outer + (k + 1) % segments});
    }
    for (Tri& f : s.tris) {  // wind outward: away from the tube's axis at the triangle's height
        const Vec3& p = s.vertices[f[0]];
        const double zc = (p[2] + s.vertices[f[1]][2] + s.vertices[f[2]][2]) / 3.0;
        double rx, ry, middle;
        BrainstemRing(std::clamp((top - zc) / (top - bottom), 0.0, 1.0), &rx, &ry, &middle);
        const Vec3 centre = {0, middle, std::clamp(zc, bottom + 0.5, top - 0.5)};
        const Vec3 n = Cross(Sub(s.vertices[f[1]], s.vertices[f[0]]), Sub(s.vertices[f[2]], s.vertices[f[0]]));
        if (Dot(n, Sub(p, centre)) < 0) std::swap(f[1], f[2]);
    }
    return s;
}

/// A point of the atlas axes in the data set's axes (x, y up, z forward).
Vec3 FileAxes(const Vec3& p) { return {p[0], p[2], p[1]}; }

/// Writes a surface and takes back the triangles as the file stores them: the writer may turn
/// and reorder triangles, and every triangle number and "first vertex" rule of the data set
/// must follow the file. The file holds the vertices in the data set's axes; the swap of two
/// axes mirrors the surface, so every triangle is written with its other two corners exchanged
/// to keep facing outwards.
bool WriteSurface(const std::string& path, SSurface& s) {
    SMeshData mesh;
    for (const Vec3& v : s.vertices)
        for (double c : FileAxes(v)) mesh.vertices.push_back(float(c));
    for (const Tri& t : s.tris) mesh.indices.insert(mesh.indices.end(), {t[0], t[2], t[1]});
    mesh.comment = "brenmoor synthetic brain";
    std::string message;
    SMeshData back;
    if (WriteMeshFile(path.c_str(), mesh, {}, &message) != MeshErrorNone ||
        ReadMeshFile(path.c_str(), &back, &message) != MeshErrorNone || back.vertices != mesh.vertices ||
        back.indices.size() != mesh.indices.size()) {
        fprintf(stderr, "cannot write %s: %s\n", path.c_str(), message.c_str());
        return false;
    }
    for (size_t t = 0; t < s.tris.size(); ++t) s.tris[t] = {back.indices[3 * t], back.indices[3 * t + 1], back.indices[3 * t + 2]};
    return true;
}

/// Collects bytes and writes them out at once.
struct SFileBytes {
    std::vector<u8> bytes;
    void BigI32(i32 v) {
        const u32 u = u32(v);
        for (int s = 24; s >= 0; s -= 8) bytes.push_back(u8(u >> s));
    }
    void LittleU32(u32 v) {
        for (int s = 0; s < 32; s += 8) bytes.push_back(u8(v >> s));
    }
    void LittleF32(float f) {
        u32 u;
        memcpy(&u, &f, 4);
        LittleU32(u);
    }
    void BigString(const char* s) {  // length with the terminator, then the bytes and the terminator
        const i32 n = i32(strlen(s)) + 1;
        BigI32(n);
        bytes.insert(bytes.end(), s, s + n);
    }
    bool Save(const std::string& path) const {
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) {
            fprintf(stderr, "cannot write %s: %s\n", path.c_str(), strerror(errno));
            return false;
        }
        const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        return fclose(f) == 0 && ok;
    }
};

/// The colour of a table position: distinct, never black (value 0 means "no label").
std::array<i32, 3> RegionColour(u32 position) {
    if (position == 0) return {25, 5, 25};
    return {i32(20 + (position * 67) % 220), i32(20 + (position * 131) % 220), i32(30 + (position * 29) % 200)};
}
i32 PackedColour(u32 position) {
    const auto c = RegionColour(position);
    return c[0] + 256 * c[1] + 65536 * c[2];
}

/// Labels, annotation values and everything derived for one hemisphere.
struct SHemisphere {
    SSurface surface;
    std::vector<u32> position;  ///< per vertex: its table position, or kNoLabel when unannotated
    std::vector<i32> value;     ///< per vertex: the annotation value written
    std::vector<float> thickness;
    std::vector<u32> v1List;    ///< the V1 vertex list as written
    std::vector<u8> v1Tri;      ///< per triangle: still V1 after the defect clean-up
    std::vector<u8> v1Marked;   ///< per triangle: marked by the list before the clean-up
    std::vector<std::vector<u32>> neighbours;
};

std::vector<std::vector<u32>> Neighbours(const SSurface& s) {
    std::vector<std::set<u32>> n(s.vertices.size());
    for (const Tri& t : s.tris)
        for (int i = 0; i < 3; ++i) {
            n[t[i]].insert(t[(i + 1) % 3]);
            n[t[i]].insert(t[(i + 2) % 3]);
        }
    std::vector<std::vector<u32>> out(n.size());
    for (size_t i = 0; i < n.size(); ++i) out[i].assign(n[i].begin(), n[i].end());
    return out;
}

/// The vertex whose direction is nearest to `toward` among those with region `label`.
u32 NearestVertexOfRegion(const SHemisphere& h, u32 label, const Vec3& toward) {
    u32 best = 0;
    double bestDot = -2;
    for (u32 v = 0; v < h.surface.local.size(); ++v) {
        if (h.position[v] != label) continue;
        const double d = Dot(h.surface.local[v], Normalized(toward));
        if (d > bestDot) bestDot = d, best = v;
    }
    return best;
}

u32 NearestRegion(const Vec3& local);

void Label(SHemisphere& h) {
    const size_t n = h.surface.vertices.size();
    h.position.assign(n, 0);
    for (size_t v = 0; v < n; ++v) h.position[v] = NearestRegion(h.surface.local[v]);
    // The middle of the medial wall: the nine vertices nearest its centre become "unknown", the
    // three innermost of them carry no annotation at all (value 0, which no entry has).
    std::vector<std::pair<double, u32>> wall;
    for (u32 v = 0; v < n; ++v)
        if (h.position[v] == kMedialWallLabel)
            wall.push_back({-Dot(h.surface.local[v], Normalized(kRegionSeeds[kMedialWallLabel])), v});
    std::sort(wall.begin(), wall.end());
    for (size_t i = 0; i < wall.size() && i < 9; ++i) h.position[wall[i].second] = i < 3 ? kNoLabel : 0;
    h.value.resize(n);
    for (size_t v = 0; v < n; ++v) h.value[v] = h.position[v] == kNoLabel ? 0 : PackedColour(h.position[v]);
}

void Thickness(SHemisphere& h) {
    const size_t n = h.surface.vertices.size();
    h.thickness.resize(n);
    for (size_t v = 0; v < n; ++v) {
        const Vec3& l = h.surface.local[v];
        float t = float(2.6 + 0.6 * std::sin(3.0 * l[1]) * std::cos(2.0 * l[2]) + 0.3 * l[0]);
        if (h.position[v] == kV1Label) t = 1.9f;
        if (h.position[v] == 0 || h.position[v] == kNoLabel) t = 0.0f;  // no cortex on the medial wall
        h.thickness[v] = t;
    }
}

u32 NearestRegion(const Vec3& local) {
    u32 best = 1;
    double bestDot = -2;
    for (u32 r = 1; r < kRegionCount; ++r) {
        const double d = Dot(local, Normalized(kRegionSeeds[r]));
        if (d > bestDot) bestDot = d, best = r;
    }
    return best;
}

/// The V1 vertex list: the pericalcarine vertices.
void ListV1(SHemisphere& h) {
    for (u32 v = 0; v < h.position.size(); ++v)
        if (h.position[v] == kV1Label) h.v1List.push_back(v);
}

/// The reader keeps of the listed patch only triangles whose vertices all lie in three or more
/// patch triangles. On a mesh as even as an icosphere no patch of a disc's shape passes that test
/// (the rim is eaten away from its corners), so every triangle of the rim gets a vertex in its
/// middle: a rim vertex then lies in twice as many triangles, as happens on the uneven mesh of
/// a measured surface.
void SplitV1Rim(SHemisphere& h, int side) {
    SSurface& s = h.surface;
    std::vector<u8> listed(s.vertices.size(), 0);
    for (u32 v : h.v1List) listed[v] = 1;
    const size_t triCount = s.tris.size();
    for (size_t t = 0; t < triCount; ++t) {
        const Tri f = s.tris[t];
        const int n = listed[f[0]] + listed[f[1]] + listed[f[2]];
        if (n == 0 || n == 3) continue;
        Vec3 l = {0, 0, 0};
        for (u32 v : f)
            for (int a = 0; a < 3; ++a) l[a] += s.local[v][a];
        l = Normalized(l);
        const u32 c = u32(s.vertices.size());
        s.vertices.push_back(HemispherePoint({side ? l[0] : -l[0], l[1], l[2]}, side));
        s.local.push_back(l);
        h.position.push_back(NearestRegion(l));
        h.value.push_back(PackedColour(h.position.back()));
        s.tris[t] = {f[0], f[1], c};
        s.tris.push_back({f[1], f[2], c});
        s.tris.push_back({f[2], f[0], c});
    }
}

/// Adds the defects to the list, then runs the clean-up of the reader: flagged triangles with a
/// vertex used by fewer than three flagged triangles lose their flag, pass after pass.
void V1(SHemisphere& h, const std::vector<u32>& defects) {
    const auto& tris = h.surface.tris;
    const size_t n = h.surface.vertices.size();
    std::vector<u8> listed(n, 0);
    for (u32 v : defects)
        if (!std::count(h.v1List.begin(), h.v1List.end(), v)) h.v1List.push_back(v);
    for (u32 v : h.v1List) listed[v] = 1;
    h.v1Tri.assign(tris.size(), 0);
    for (size_t t = 0; t < tris.size(); ++t)
        h.v1Tri[t] = listed[tris[t][0]] || listed[tris[t][1]] || listed[tris[t][2]];
    h.v1Marked = h.v1Tri;
    for (;;) {
        std::vector<u32> valence(n, 0);
        for (size_t t = 0; t < tris.size(); ++t)
            if (h.v1Tri[t])
                for (u32 v : tris[t]) ++valence[v];
        size_t removed = 0;
        for (size_t t = 0; t < tris.size(); ++t) {
            if (!h.v1Tri[t]) continue;
            if (valence[tris[t][0]] < 3 || valence[tris[t][1]] < 3 || valence[tris[t][2]] < 3) h.v1Tri[t] = 0, ++removed;
        }
        if (!removed) break;
    }
}

/// Per-vertex (u, v) of the given vertices of a surface, in ascending vertex order.
void AppendUv(SFileBytes& out, const std::vector<u8>& used, const std::vector<Vec3>& local, bool v1) {
    for (size_t v = 0; v < used.size(); ++v) {
        if (!used[v]) continue;
        const Vec3& l = local[v];
        float u, w;
        if (v1) {  // eccentricity from the occipital pole and polar angle around it
            const Vec3 pole = Normalized(kRegionSeeds[kV1Label]);
            u = float(std::acos(std::clamp(Dot(l, pole), -1.0, 1.0)) / (M_PI / 4));
            w = float(std::atan2(l[2], l[0] - pole[0]) / (2 * M_PI) + 0.5);
        } else {
            u = float((l[0] + 1.0) / 2.0);
            w = float((l[2] + 1.0) / 2.0);
        }
        out.LittleF32(std::min(u, 1.0f));
        out.LittleF32(w);
    }
}

/// The colour table in the positive-count form (left) or the version-2 form (right).
void AppendColourTable(SFileBytes& out, bool version2) {
    const char* tableName = "brenmoor synthetic parcellation";
    if (!version2) {
        out.BigI32(kRegionCount);
        out.BigString(tableName);
    } else {
        out.BigI32(-2);
        out.BigI32(kRegionCount);
        out.BigString(tableName);
        out.BigI32(kRegionCount);
    }
    for (u32 p = 0; p < kRegionCount; ++p) {
        if (version2) out.BigI32(i32(p));
        out.BigString(kRegionNames[p]);
        const auto c = RegionColour(p);
        out.BigI32(c[0]);
        out.BigI32(c[1]);
        out.BigI32(c[2]);
        out.BigI32(0);
    }
}

/// The region of a cortical triangle as the reader derives it: the first vertex label that is
/// neither "unknown" nor missing.
u32 TriangleRegion(const SHemisphere& h, const Tri& t) {
    for (u32 v : t)
        if (h.position[v] != kNoLabel && h.position[v] != 0) return h.position[v];
    return kNoLabel;
}

double TriangleArea(const SSurface& s, const Tri& t) {
    const Vec3 n = Cross(Sub(s.vertices[t[1]], s.vertices[t[0]]), Sub(s.vertices[t[2]], s.vertices[t[0]]));
    return 0.5 * std::sqrt(Dot(n, n));
}

/// Mask of the brain on a 4 mm grid in the data set's axes: one line of 0/1 per row, rows by y
/// within z.
bool WriteMask(const std::string& path, const SHemisphere hemis[2], const SSurface thalami[2]) {
    const double voxel = 4.0, x0 = -72.0, y0 = -76.0, z0 = -108.0;
    const int nx = 36, ny = 38, nz = 45;
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    fprintf(f, "%d %d %d %.1f %.1f %.1f %.1f\n", nx, ny, nz, voxel, x0, y0, z0);
    for (int k = 0; k < nz; ++k) {
        for (int j = 0; j < ny; ++j) {
            for (int i = 0; i < nx; ++i) {
                // The cell's centre in the atlas axes.
                const double x = x0 + (i + 0.5) * voxel, z = y0 + (j + 0.5) * voxel, y = z0 + (k + 0.5) * voxel;
                bool inside = false;
                for (int side = 0; side < 2; ++side) {
                    const double dx = (x - (side ? 36.0 : -36.0)) / 34.0, dy = (y + 20.0) / 85.0;
                    const double dz = (z - 15.0) / (z > 15.0 ? 58.0 : 46.0);
                    inside |= dx * dx + dy * dy + dz * dz <= 1.0;
                }
                double rx, ry, middle;
                BrainstemRing(std::clamp((kBrainstemTop - z) / (kBrainstemTop - kBrainstemBottom), 0.0, 1.0), &rx, &ry, &middle);
                const double bx = x / rx, by = (y - middle) / ry;
                inside |= z >= kBrainstemBottom && z <= kBrainstemTop && bx * bx + by * by <= 1.0;
                fputc(inside ? '1' : '0', f);
            }
            fputc('\n', f);
        }
    }
    return fclose(f) == 0;
}

/// "key": value lines of the manifest, written in insertion order.
struct SManifest {
    std::vector<std::pair<std::string, std::string>> items;
    void Add(const std::string& key, u64 v) { items.push_back({key, std::to_string(v)}); }
    void AddReal(const std::string& key, double v) {
        char text[64];
        snprintf(text, sizeof text, "%.6f", v);
        items.push_back({key, text});
    }
    void AddText(const std::string& key, const std::string& v) { items.push_back({key, "\"" + v + "\""}); }
    bool Save(const std::string& path) const {
        FILE* f = fopen(path.c_str(), "w");
        if (!f) return false;
        fprintf(f, "{\n");
        for (size_t i = 0; i < items.size(); ++i)
            fprintf(f, "  \"%s\": %s%s\n", items[i].first.c_str(), items[i].second.c_str(), i + 1 < items.size() ? "," : "");
        fprintf(f, "}\n");
        return fclose(f) == 0;
    }
};

// ---- The EEG electrodes' anchor triangles ----------------------------------------------------

/// The table position of the region an electrode is named after ("Left Superior Frontal" is
/// "superiorfrontal"), and its side; kNoLabel when the name is none of the table's.
u32 ElectrodeRegion(const char* name, int* side) {
    std::string text = name;
    *side = text.rfind("Right ", 0) == 0 ? 1 : 0;
    text = text.substr(text.find(' ') + 1);
    std::string word;
    for (char c : text)
        if (c != ' ') word += char(std::tolower(static_cast<unsigned char>(c)));
    if (word == "inferotemporal") word = "inferiortemporal";
    for (u32 p = 1; p < kRegionCount; ++p)
        if (word == kRegionNames[p]) return p;
    return kNoLabel;
}

/// Up to `size` vertices of region `label` around the vertex of that region nearest to its
/// direction on the sphere, each with all its neighbours in the region.
std::vector<u32> RegionPatch(const SHemisphere& h, const std::vector<std::vector<u32>>& neighbours, u32 label, size_t size) {
    auto inner = [&](u32 v) {
        if (h.position[v] != label) return false;
        for (u32 w : neighbours[v])
            if (h.position[w] != label) return false;
        return true;
    };
    u32 start = kNoLabel;
    double best = -2;
    for (u32 v = 0; v < h.surface.local.size(); ++v) {
        if (!inner(v)) continue;
        const double d = Dot(h.surface.local[v], Normalized(kRegionSeeds[label]));
        if (d > best) best = d, start = v;
    }
    std::vector<u32> patch;
    if (start == kNoLabel) return patch;
    std::set<u32> seen = {start};
    patch.push_back(start);
    for (size_t i = 0; i < patch.size() && patch.size() < size; ++i)
        for (u32 w : neighbours[patch[i]])
            if (patch.size() < size && inner(w) && seen.insert(w).second) patch.push_back(w);
    return patch;
}

/// Numbers the vertices of a hemisphere anew so that the triangle the mesh file stores at each
/// of `anchors` (triangle number, region; ascending) lies in that region. The file stores the
/// triangles by their lowest vertex number, in vertex order, and a triangle's region is that of
/// its first (lowest) vertex: a vertex owns the run of triangles whose other vertices come after
/// it. So a patch of vertices from the middle of the region is numbered where its run covers the
/// anchor, and every other vertex goes in back to front. False when an anchor cannot be met.
bool NumberForAnchors(SHemisphere& h, const std::vector<std::pair<u32, u32>>& anchors) {
    SSurface& s = h.surface;
    const u32 n = u32(s.vertices.size());
    const std::vector<std::vector<u32>> neighbours = Neighbours(s);
    std::vector<std::vector<u32>> trianglesOf(n);
    for (u32 t = 0; t < s.tris.size(); ++t)
        for (u32 v : s.tris[t]) trianglesOf[v].push_back(t);

    std::vector<std::vector<u32>> patches;
    std::vector<u8> inPatch(n, 0);
    for (const auto& [triangle, label] : anchors) {
        patches.push_back(RegionPatch(h, neighbours, label, 12));
        if (patches.back().size() < 4) return false;
        for (u32 v : patches.back()) inPatch[v] = 1;
    }
    std::vector<u32> rest;
    for (u32 v = 0; v < n; ++v)
        if (!inPatch[v]) rest.push_back(v);
    std::stable_sort(rest.begin(), rest.end(), [&](u32 a, u32 b) { return s.local[a][1] < s.local[b][1]; });

    std::vector<u8> numbered(n, 0);
    std::vector<u32> order;
    order.reserve(n);
    u64 stored = 0;  // triangles owned by the vertices numbered so far
    auto owned = [&](u32 v) {
        u32 count = 0;
        for (u32 t : trianglesOf[v]) {
            bool first = true;
            for (u32 w : s.tris[t]) first = first && (w == v || !numbered[w]);
            count += first;
        }
        return count;
    };
    auto number = [&](u32 v) {
        stored += owned(v);
        numbered[v] = 1;
        order.push_back(v);
    };
    size_t next = 0;
    for (size_t k = 0; k < anchors.size(); ++k) {
        const u32 at = anchors[k].first;
        const std::vector<u32>& patch = patches[k];
        for (;;) {
            u64 run = 0;
            for (u32 v : patch) run += owned(v), numbered[v] = 1;
            for (u32 v : patch) numbered[v] = 0;
            if (stored + run > at) break;
            if (next == rest.size()) return false;
            number(rest[next++]);
        }
        if (stored > at) return false;
        for (u32 v : patch) number(v);
    }
    while (next < rest.size()) number(rest[next++]);

    std::vector<u32> renumber(n);
    for (u32 i = 0; i < n; ++i) renumber[order[i]] = i;
    auto permuted = [&](auto& values) {
        auto copy = values;
        for (u32 v = 0; v < n; ++v) values[renumber[v]] = copy[v];
    };
    permuted(s.vertices);
    permuted(s.local);
    permuted(h.position);
    permuted(h.value);
    for (Tri& t : s.tris)
        for (u32& v : t) v = renumber[v];
    for (u32& v : h.v1List) v = renumber[v];
    return true;
}

/// Numbers both hemispheres for the electrode anchors when their triangle counts let every
/// anchor fall in its own hemisphere (the left's triangles come first); the anchors placed.
u32 PlaceEegAnchors(SHemisphere hemis[2]) {
    std::vector<std::pair<u32, u32>> anchors[2];
    for (const SEegElectrodeAnchor& e : kEegElectrodeTable) {
        int side = 0;
        const u32 label = ElectrodeRegion(e.name, &side);
        if (label == kNoLabel) return 0;
        anchors[side].push_back({e.triangle, label});
    }
    const u64 left = hemis[0].surface.tris.size(), right = hemis[1].surface.tris.size();
    for (auto& [triangle, label] : anchors[0])
        if (triangle >= left) return 0;
    for (auto& [triangle, label] : anchors[1]) {
        if (triangle < left || triangle - left >= right) return 0;
        triangle -= u32(left);
    }
    for (int side = 0; side < 2; ++side) {
        std::sort(anchors[side].begin(), anchors[side].end());
        if (!NumberForAnchors(hemis[side], anchors[side])) {
            fprintf(stderr, "the %s hemisphere's vertices cannot be numbered for the EEG anchors\n", side ? "right" : "left");
            return 0;
        }
    }
    return kEegElectrodeCount;
}

const char kUsage[] = "usage: brenmoor-brain-synth <output directory> [--level N]  (N from 2 to 8, default 7)\n";

int Usage() {
    fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int exitCode = platform::CheckProgramOptions(argc, argv, kUsage, {{"--level", 1}}); exitCode >= 0)
        return exitCode;
    std::string dir;
    int level = kMeasuredLevel;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--level") && i + 1 < argc) {
            char* end = nullptr;
            level = int(strtol(argv[++i], &end, 10));
            if (*end || level < 2 || level > 8) return Usage();
        } else if (argv[i][0] == '-' || !dir.empty()) {
            return Usage();
        } else {
            dir = argv[i];
        }
    }
    if (dir.empty()) return Usage();
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), strerror(errno));
        return 1;
    }
    const std::string base = dir + "/";

    const SSphere cortexSphere = MakeSphere(level);
    const SSphere thalamusSphere = MakeSphere(std::max(level - 2, 1));
    SHemisphere hemis[2];
    SSurface thalami[2];
    for (int side = 0; side < 2; ++side) {
        hemis[side].surface = MakeHemisphere(cortexSphere, side);
        Label(hemis[side]);
        ListV1(hemis[side]);
        SplitV1Rim(hemis[side], side);
    }
    const u32 anchorsPlaced = PlaceEegAnchors(hemis);
    for (int side = 0; side < 2; ++side) {
        hemis[side].neighbours = Neighbours(hemis[side].surface);
        Thickness(hemis[side]);
        thalami[side] = MakeThalamus(thalamusSphere, side);
    }
    const u32 stemSegments = 8u << std::max(level - 2, 0), stemRings = 4u << std::max(level - 2, 0);
    SSurface brainstem = MakeBrainstem(stemSegments, stemRings);
    static const char* const kSide[2] = {"lh", "rh"};
    bool ok = true;
    for (int side = 0; side < 2; ++side) {
        ok &= WriteSurface(base + kSide[side] + ".pial.bin", hemis[side].surface);
        ok &= WriteSurface(base + kSide[side] + ".thalamus.bin", thalami[side]);
    }
    ok &= WriteSurface(base + "brainstem.bin", brainstem);
    if (!ok) return 1;

    // V1 defects: a lone vertex in the superior frontal region on both sides; on the left also a
    // path of five vertices running forward through the superior parietal region.
    std::vector<u32> defects[2];
    for (int side = 0; side < 2; ++side) defects[side].push_back(NearestVertexOfRegion(hemis[side], 28, kRegionSeeds[28]));
    {
        const SHemisphere& h = hemis[0];
        u32 v = NearestVertexOfRegion(h, 29, kRegionSeeds[29]);
        defects[0].push_back(v);
        for (int step = 0; step < 4; ++step) {
            u32 next = v;
            for (u32 w : h.neighbours[v])
                if (h.surface.local[w][1] > h.surface.local[next][1]) next = w;
            if (next == v) break;
            defects[0].push_back(v = next);
        }
    }
    for (int side = 0; side < 2; ++side) V1(hemis[side], defects[side]);

    // LGN: the thalamic triangles on the back, lower, outer side.
    std::vector<u32> lgnTris[2];
    std::vector<u8> lgnVertex[2];
    for (int side = 0; side < 2; ++side) {
        const SSurface& t = thalami[side];
        lgnVertex[side].assign(t.vertices.size(), 0);
        for (u32 i = 0; i < t.tris.size(); ++i) {
            Vec3 c = {0, 0, 0};
            for (u32 v : t.tris[i])
                for (int a = 0; a < 3; ++a) c[a] += t.local[v][a];
            c = Normalized(c);
            if (c[0] > 0.25 && c[1] < -0.35 && c[2] < 0.2) {
                lgnTris[side].push_back(i);
                for (u32 v : t.tris[i]) lgnVertex[side][v] = 1;
            }
        }
    }

    // The files.
    for (int side = 0; side < 2; ++side) {
        const SHemisphere& h = hemis[side];
        const std::string p = base + kSide[side];

        SFileBytes annot;
        annot.BigI32(i32(h.surface.vertices.size()));
        for (u32 v = 0; v < h.surface.vertices.size(); ++v) {
            annot.BigI32(i32(v));
            annot.BigI32(h.value[v]);
        }
        annot.BigI32(1);
        AppendColourTable(annot, side == 1);
        ok &= annot.Save(p + ".aparc.annot");

        SFileBytes thickness;
        for (float t : h.thickness) thickness.LittleF32(t);
        ok &= thickness.Save(p + ".thickness");

        SFileBytes v1List;
        v1List.LittleU32(u32(h.v1List.size()));
        for (u32 v : h.v1List) v1List.LittleU32(v);
        ok &= v1List.Save(p + ".V1.vert");

        std::vector<u8> v1Vertex(h.surface.vertices.size(), 0);
        for (size_t t = 0; t < h.surface.tris.size(); ++t)
            if (h.v1Tri[t])
                for (u32 v : h.surface.tris[t]) v1Vertex[v] = 1;
        SFileBytes v1Map;
        AppendUv(v1Map, v1Vertex, h.surface.local, true);
        ok &= v1Map.Save(p + ".v1map.bin");

        SFileBytes lgnList;
        lgnList.LittleU32(u32(lgnTris[side].size()));
        for (u32 t : lgnTris[side]) lgnList.LittleU32(t);
        ok &= lgnList.Save(p + ".lgn.tris");
        SFileBytes lgnMap;
        AppendUv(lgnMap, lgnVertex[side], thalami[side].local, false);
        ok &= lgnMap.Save(p + ".lgnuv.bin");
    }
    // The fibre volume as brenmoor-fib-synth writes it: "--frame engine" from level 5 on, a coarse
    // grid in the data set's frame below.
    SyntheticFibOptions fibOptions;
    fibOptions.engineFrame = level >= 5;
    fibOptions.voxel = level >= 5 ? 1.5 : 4.0;
    std::string fibMessage;
    if (WriteSyntheticFib(base + "dsi.fib.bin", fibOptions, fibMessage) != FibSynthResult::Written) {
        fprintf(stderr, "%s\n", fibMessage.c_str());
        ok = false;
    }
    ok &= WriteMask(base + "brainmask2.txt", hemis, thalami);
    if (!ok) return 1;

    // The manifest.
    SManifest m;
    m.AddText("generator", "brenmoor-brain-synth 1");
    m.Add("level", u64(level));
    const SSurface* surfaces[5] = {&hemis[0].surface, &hemis[1].surface, &thalami[0], &thalami[1], &brainstem};
    static const char* const kStructure[5] = {"lh.pial", "rh.pial", "lh.thalamus", "rh.thalamus", "brainstem"};
    u64 first = 0, totalVertices = 0;
    for (int s = 0; s < 5; ++s) {
        const std::string k = std::string("structure.") + kStructure[s];
        m.Add(k + ".vertices", surfaces[s]->vertices.size());
        m.Add(k + ".triangles", surfaces[s]->tris.size());
        m.Add(k + ".first", first);
        first += surfaces[s]->tris.size();
        totalVertices += surfaces[s]->vertices.size();
    }
    m.Add("total.triangles", first);
    m.Add("total.vertices", totalVertices);

    u64 validCortical = 0;
    std::set<u32> presentLabels;
    for (int side = 0; side < 2; ++side) {
        const SHemisphere& h = hemis[side];
        const std::string hk = kSide[side];
        std::map<u32, u64> vertexCount, triCount;
        std::map<u32, double> area;
        u64 unannotated = 0, zeroThickness = 0;
        for (u32 v = 0; v < h.position.size(); ++v) {
            if (h.position[v] == kNoLabel) ++unannotated; else ++vertexCount[h.position[v]];
            zeroThickness += h.thickness[v] < 0.001f;
        }
        for (const Tri& t : h.surface.tris) {
            const u32 r = TriangleRegion(h, t);
            if (r == kNoLabel) continue;
            ++triCount[r];
            area[r] += TriangleArea(h.surface, t);
            ++validCortical;
            presentLabels.insert(r);
        }
        m.Add("annotation." + hk + ".unannotated", unannotated);
        m.Add("annotation." + hk + ".unknown", vertexCount[0]);
        m.Add("thickness." + hk + ".zero", zeroThickness);
        for (u32 r = 1; r < kRegionCount; ++r) {
            const std::string k = "region." + hk + "." + std::to_string(r);
            m.Add(k + ".vertices", vertexCount[r]);
            m.Add(k + ".triangles", triCount[r]);
            m.AddReal(k + ".area", area[r]);
        }
        u64 marked = 0, kept = 0, keptVertices = 0;
        std::vector<u8> used(h.surface.vertices.size(), 0);
        for (size_t t = 0; t < h.surface.tris.size(); ++t) {
            marked += h.v1Marked[t];
            kept += h.v1Tri[t];
            if (h.v1Tri[t])
                for (u32 v : h.surface.tris[t]) used[v] = 1;
        }
        for (u8 u : used) keptVertices += u;
        m.Add("v1." + hk + ".listed", h.v1List.size());
        m.Add("v1." + hk + ".marked", marked);
        m.Add("v1." + hk + ".triangles", kept);
        m.Add("v1." + hk + ".vertices", keptVertices);
        u64 lgnVertices = 0;
        for (u8 u : lgnVertex[side]) lgnVertices += u;
        m.Add("lgn." + hk + ".triangles", lgnTris[side].size());
        m.Add("lgn." + hk + ".vertices", lgnVertices);
    }
    m.Add("valid.triangles", validCortical + thalami[0].tris.size() + thalami[1].tris.size() + brainstem.tris.size());
    m.Add("regions.present", presentLabels.size());
    m.Add("eeg.anchors.placed", anchorsPlaced);
    m.Add("colortable.entries", kRegionCount);
    if (!m.Save(base + "manifest.json")) return 1;
    printf("Synthetic brain written to %s: %llu triangles, %llu vertices\n", dir.c_str(),
           (unsigned long long)first, (unsigned long long)totalVertices);
    return 0;
}
