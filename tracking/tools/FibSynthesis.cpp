// The synthetic fibre-orientation volume of a brain-shaped head (see FibSynthesis.h).
#include "FibSynthesis.h"

#include "io/MatReader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Vec = std::array<double, 3>;

Vec Add(Vec a, Vec b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec Sub(Vec a, Vec b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec Mul(Vec a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double Dot(Vec a, Vec b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec Unit(Vec a) { return Mul(a, 1.0 / std::sqrt(Dot(a, a))); }

// The head: extent of the grid and the two hemispheres of the synthetic brain.
constexpr double kLow[3] = {-72.0, -108.0, -76.0};
constexpr double kHigh[3] = {72.0, 68.0, 76.0};

/// A point of hemisphere `side` (-1 left, +1 right) in direction `u` (x lateral), at `s` of its radius.
Vec Cortex(int side, Vec u, double s) {
    u = Unit(u);
    const double rz = u[2] > 0 ? 58.0 : 46.0;
    return {side * (36.0 + u[0] * 33.0 * s), -20.0 + u[1] * 85.0 * s, 15.0 + u[2] * rz * s};
}

bool InsideBrain(Vec p) {
    for (int side : {-1, 1}) {
        const double x = (p[0] - side * 36.0) / 34.0, y = (p[1] + 20.0) / 85.0, z = (p[2] - 15.0) / (p[2] > 15.0 ? 58.0 : 46.0);
        if (x * x + y * y + z * z <= 1.0) return true;
    }
    const double bx = p[0] / 12.0, by = (p[1] + 28.0) / 10.0;
    return p[2] > -75.0 && p[2] < 10.0 && bx * bx + by * by <= 1.0;
}

/// A bundle as a polyline through control points, smoothed by Chaikin corner cutting.
std::vector<Vec> Smooth(std::vector<Vec> points) {
    for (int round = 0; round < 4; ++round) {
        std::vector<Vec> next{points.front()};
        for (size_t i = 0; i + 1 < points.size(); ++i) {
            next.push_back(Add(Mul(points[i], 0.75), Mul(points[i + 1], 0.25)));
            next.push_back(Add(Mul(points[i], 0.25), Mul(points[i + 1], 0.75)));
        }
        next.push_back(points.back());
        points = std::move(next);
    }
    return points;
}

std::vector<std::vector<Vec>> Bundles() {
    std::vector<std::vector<Vec>> b;
    for (int k = 0; k < 8; ++k) {  // callosal arcs, back to front
        const double uy = -0.7 + 0.2 * k;
        const Vec l = Cortex(-1, {0.55, uy, 0.6}, 0.92), r = Cortex(1, {0.55, uy, 0.6}, 0.92);
        const double y = 0.5 * (l[1] + r[1]);
        b.push_back(Smooth({l, {-22.0, y, 30.0}, {0.0, y, 24.0}, {22.0, y, 30.0}, r}));
    }
    for (int side : {-1, 1}) {
        // association bundle, back to front
        b.push_back(Smooth({Cortex(side, {0.3, -0.9, 0.2}, 0.92), {side * 38.0, -40.0, 20.0}, {side * 38.0, 0.0, 20.0},
                            Cortex(side, {0.3, 0.9, 0.2}, 0.92)}));
        // projections: up the brainstem, past the thalamus on its lateral side (the internal
        // capsule), then a fan to the top of the hemisphere
        for (int k = 0; k < 4; ++k)
            b.push_back(Smooth({{side * 5.0, -28.0, -65.0}, {side * 8.0, -26.0, -20.0}, {side * 23.0, -18.0, 6.0},
                                {side * 25.0, -25.0 + 12.0 * k, 35.0}, Cortex(side, {0.3, -0.5 + 0.35 * k, 0.9}, 0.92)}));
        // optic radiation: lateral geniculate to the occipital pole
        b.push_back(Smooth({{side * 20.0, -22.0, 2.0}, {side * 30.0, -50.0, 8.0}, Cortex(side, {0.2, -0.95, 0.1}, 0.92)}));
        // thalamic radiations: from the thalamus' lower face, where they enter it from below, up
        // through it and out to the cortex, frontal, central, parietal, temporal and occipital,
        // each from the part of the face that lies towards its cortex (back to front, medial to
        // lateral for low to high cortex)
        for (double uy : {-0.75, -0.35, 0.05, 0.45, 0.8})
            for (double uz : {-0.45, 0.1, 0.6, 0.95}) {
                const double across = (uz - 0.25) / 0.7, along = uy / 0.8;
                const Vec from = {side * (14.0 + 4.0 * across), -18.0 + 10.5 * along, 5.0};
                const Vec up = {from[0], from[1], 10.0};
                const Vec to = Cortex(side, {0.55, uy, uz}, 0.92);
                const Vec out = {side * 24.0, 0.5 * (from[1] + to[1]), 15.0};
                b.push_back(Smooth({from, up, out, to}));
            }
    }
    return b;
}

/// Vertices of an icosahedron subdivided `level` times, on the unit sphere, and its faces.
void Icosphere(int level, std::vector<Vec>& v, std::vector<std::array<u16, 3>>& f) {
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    v = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
         {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    for (Vec& p : v) p = Unit(p);
    f = {{0, 11, 5}, {0, 5, 1}, {0, 1, 7}, {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
         {3, 9, 4}, {3, 4, 2}, {3, 2, 6}, {3, 6, 8}, {3, 8, 9}, {4, 9, 5}, {2, 4, 11}, {6, 2, 10}, {8, 6, 7}, {9, 8, 1}};
    for (int l = 0; l < level; ++l) {
        std::map<std::pair<u16, u16>, u16> middle;
        const auto mid = [&](u16 a, u16 b) {
            const auto key = std::minmax(a, b);
            const auto it = middle.find(key);
            if (it != middle.end()) return it->second;
            v.push_back(Unit(Add(v[a], v[b])));
            return middle[key] = u16(v.size() - 1);
        };
        std::vector<std::array<u16, 3>> next;
        for (const auto& t3 : f) {
            const u16 a = mid(t3[0], t3[1]), b = mid(t3[1], t3[2]), c = mid(t3[2], t3[0]);
            next.push_back({t3[0], a, c});
            next.push_back({t3[1], b, a});
            next.push_back({t3[2], c, b});
            next.push_back({a, b, c});
        }
        f = std::move(next);
    }
}

struct Population {
    float qa;
    Vec dir;
};

}  // namespace

FibSynthResult WriteSyntheticFib(const std::string& out, const SyntheticFibOptions& options, std::string& message) {
    const double voxel = options.voxel, qa = options.qa, background = options.background, radius = options.radius;
    // Below 1 mm the grid (and the per-voxel lists) would take gigabytes.
    if (!(voxel >= 1.0 && voxel <= 8.0) || !(radius > 0.0 && radius <= 20.0)) {
        message = "--voxel takes 1 to 8 mm, --radius more than 0 and at most 20 mm";
        return FibSynthResult::BadOptions;
    }
    // Anisotropies that are no numbers, negative or beyond any measured one would be written as they are.
    if (!(qa > 0.0 && qa <= 1000.0) || !(background >= 0.0 && background < qa)) {
        message = "--qa takes above 0 up to 1000, --background from 0 to below --qa";
        return FibSynthResult::BadOptions;
    }
    // The engine frame, a measured volume's: data-set (x, y, z) is grid (-x, -y, z) (x towards the
    // left, y backwards, z up); its box is the image of the head's.
    const bool engineFrame = options.engineFrame;
    const auto frame = [&](Vec p) { return engineFrame ? Vec{-p[0], -p[1], p[2]} : p; };
    const auto brainOf = [&](Vec q) { return engineFrame ? Vec{-q[0], -q[1], q[2]} : q; };
    double kLow[3], kHigh[3];
    for (int a = 0; a < 3; ++a) {
        const Vec lo = frame({::kLow[0], ::kLow[1], ::kLow[2]}), hi = frame({::kHigh[0], ::kHigh[1], ::kHigh[2]});
        kLow[a] = std::min(lo[a], hi[a]);
        kHigh[a] = std::max(lo[a], hi[a]);
    }
    int dim[3];
    for (int a = 0; a < 3; ++a) dim[a] = int(std::ceil((kHigh[a] - kLow[a]) / voxel));
    const size_t voxels = size_t(dim[0]) * dim[1] * dim[2];
    const auto centre = [&](int x, int y, int z) {
        return Vec{kLow[0] + (x + 0.5) * voxel, kLow[1] + (y + 0.5) * voxel, kLow[2] + (z + 0.5) * voxel};
    };

    // Per voxel: the closest approach of each bundle, with the bundle's direction there.
    std::vector<std::unordered_map<size_t, std::pair<double, Vec>>> near;
    for (auto curve : Bundles()) {
        for (Vec& p : curve) p = frame(p);
        std::unordered_map<size_t, std::pair<double, Vec>> hit;
        for (size_t i = 0; i + 1 < curve.size(); ++i) {
            const Vec seg = Sub(curve[i + 1], curve[i]);
            const double len = std::sqrt(Dot(seg, seg));
            const Vec tangent = Mul(seg, 1.0 / len);
            for (double s = 0.0; s <= len; s += 0.5) {
                const Vec c = Add(curve[i], Mul(tangent, s));
                int lo[3], hi[3];
                for (int a = 0; a < 3; ++a) {
                    lo[a] = std::max(0, int(std::floor((c[a] - radius - kLow[a]) / voxel)));
                    hi[a] = std::min(dim[a] - 1, int(std::ceil((c[a] + radius - kLow[a]) / voxel)));
                }
                for (int z = lo[2]; z <= hi[2]; ++z)
                    for (int y = lo[1]; y <= hi[1]; ++y)
                        for (int x = lo[0]; x <= hi[0]; ++x) {
                            const Vec d = Sub(centre(x, y, z), c);
                            const double dist = std::sqrt(Dot(d, d));
                            if (dist > radius) continue;
                            const size_t v = size_t(x) + size_t(dim[0]) * (size_t(y) + size_t(dim[1]) * size_t(z));
                            auto it = hit.find(v);
                            if (it == hit.end() || dist < it->second.first) hit[v] = {dist, tangent};
                        }
            }
        }
        near.push_back(std::move(hit));
    }

    std::vector<Vec> vertices;
    std::vector<std::array<u16, 3>> faces;
    Icosphere(4, vertices, faces);
    constexpr int kFibres = 3;
    std::vector<std::vector<float>> fa(kFibres, std::vector<float>(voxels, 0.0f));
    std::vector<std::vector<i16>> index(kFibres, std::vector<i16>(voxels, 0));
    std::vector<std::vector<Population>> populations(voxels);
    for (const auto& hit : near)
        for (const auto& [v, h] : hit)
            populations[v].push_back({float(qa * (1.0 - 0.5 * (h.first / radius) * (h.first / radius))), h.second});
    size_t bundleVoxels = 0;
    for (int z = 0; z < dim[2]; ++z)
        for (int y = 0; y < dim[1]; ++y)
            for (int x = 0; x < dim[0]; ++x) {
                const size_t v = size_t(x) + size_t(dim[0]) * (size_t(y) + size_t(dim[1]) * size_t(z));
                auto& list = populations[v];
                if (list.empty()) {
                    if (InsideBrain(brainOf(centre(x, y, z)))) fa[0][v] = float(background);
                    continue;
                }
                ++bundleVoxels;
                std::sort(list.begin(), list.end(), [](const Population& a, const Population& b) { return a.qa > b.qa; });
                for (size_t k = 0; k < list.size() && k < size_t(kFibres); ++k) {
                    size_t best = 0;
                    double bestDot = -1.0;
                    for (size_t j = 0; j < vertices.size(); ++j) {
                        const double d = std::fabs(Dot(vertices[j], list[k].dir));
                        if (d > bestDot) bestDot = d, best = j;
                    }
                    fa[k][v] = list[k].qa;
                    index[k][v] = i16(best);
                }
            }

    GzOutputFile w;
    if (!w.Open(out, MatFileForm(out))) {
        message = "cannot write " + out;
        return FibSynthResult::WriteFailed;
    }
    const u16 dimension[3] = {u16(dim[0]), u16(dim[1]), u16(dim[2])};
    const float size[3] = {float(voxel), float(voxel), float(voxel)};
    const float trans[16] = {float(voxel), 0, 0, float(kLow[0] + 0.5 * voxel), 0, float(voxel), 0, float(kLow[1] + 0.5 * voxel),
                             0, 0, float(voxel), float(kLow[2] + 0.5 * voxel), 0, 0, 0, 1};
    std::vector<float> vertexData;
    for (const Vec& p : vertices)
        for (double c : p) vertexData.push_back(float(c));
    std::vector<u16> faceData;
    for (const auto& f3 : faces)
        for (u16 c : f3) faceData.push_back(c);
    WriteMatRecord(w, MatUint16, "dimension", dimension, 1, 3);
    WriteMatRecord(w, MatFloat, "voxel_size", size, 1, 3);
    WriteMatRecord(w, MatFloat, "trans", trans, 4, 4);
    WriteMatRecord(w, MatFloat, "odf_vertices", vertexData.data(), 3, u32(vertices.size()));
    WriteMatRecord(w, MatUint16, "odf_faces", faceData.data(), 3, u32(faces.size()));
    for (int k = 0; k < kFibres; ++k) {
        WriteMatRecord(w, MatFloat, "fa" + std::to_string(k), fa[k].data(), 1, u32(voxels));
        WriteMatRecord(w, MatInt16, "index" + std::to_string(k), index[k].data(), 1, u32(voxels));
    }
    if (!w.Close()) {
        message = "writing " + out + " failed";
        return FibSynthResult::WriteFailed;
    }
    char summary[256];
    snprintf(summary, sizeof summary, ": %d x %d x %d voxels of %.2f mm, %zu bundles, %zu bundle voxels", dim[0], dim[1],
             dim[2], voxel, near.size(), bundleVoxels);
    message = out + summary;
    return FibSynthResult::Written;
}
