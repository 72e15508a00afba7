// brenmoor-tract-cache: writes the two tract cache files of the synthetic brain data set, in the
// frame in which the tracking library reports tracts traced in the data set's fibre volume
// (brenmoor-fib-synth --frame engine), every tract from its brainstem end, the same number on the
// left as on the right:
// - "bst.tracts", the brainstem tracts: ascending tracts from the pons and the medulla up through
//   the midbrain into a thalamus (ending all over it); short tracts from the top of the midbrain
//   into the thalamus above it; and the projection fibres of the internal capsule, which leave the
//   midbrain under a thalamus, rise beside it and fan out to every lobe of the cortex, each to its
//   own cortical point, the fibres from the back of the midbrain to the back of the cortex, those
//   from its lateral part to the upper cortex;
// - "v1.tracts", the primary visual tracts (from below a V1 triangle to the lateral geniculate
//   body of the same side), in a shuffled order.
//
//   brenmoor-tract-cache <brain data directory> <output directory> [--count N]
//
// N ascending tracts and visual tracts per side (default 200), twice as many short tracts and
// twenty times as many capsule fibres. The output is the same on every run.
//
// The engine centres the box of all tracts (traced and cached) on the simulated volume and then
// moves them by its default placement offsets, which fit the box of measured tracts. Two short
// tracts at the corners of a box around the synthetic brain fix the box, so that the offsets put
// the tracts on the synthetic brain's surfaces; they reach no surface and the mapping drops them.
#include "circuit/dsiTracking.h"

#include "anatomy/MeshFile.h"
#include "platform/ProgramUsage.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Vec = std::array<double, 3>;

Vec Add(Vec a, Vec b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec Mul(Vec a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
Vec Sub(Vec a, Vec b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec Cross(Vec a, Vec b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }
Vec Unit(Vec a) {
    const double l = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    return l > 0 ? Mul(a, 1.0 / l) : a;
}

// The fibre volume's frame: a point of the atlas axes (x to the right, y forward, z up, in
// millimetres) is (-x, -y, z) there, on a grid of 1.5 mm from the head box's mapped low corner,
// voxel centres at whole numbers.
constexpr double kVoxel = 1.5;
constexpr double kLow[3] = {-72.0, -68.0, -76.0};

std::vector<float> LibraryFrame(const std::vector<Vec>& line) {
    std::vector<float> out;
    for (const Vec& p : line) {
        const double q[3] = {-p[0], -p[1], p[2]};
        for (int a = 0; a < 3; ++a) out.push_back(float((q[a] - kLow[a]) / kVoxel - 0.5));
    }
    return out;
}

/// A quadratic curve from a through c to b, a point every 2 mm or so.
std::vector<Vec> Curve(Vec a, Vec c, Vec b) {
    const Vec ab = Sub(b, a);
    const int n = std::max(6, int(std::sqrt(ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2]) / 2.0));
    std::vector<Vec> out;
    for (int i = 0; i <= n; ++i) {
        const double s = double(i) / n, r = 1.0 - s;
        out.push_back(Add(Add(Mul(a, r * r), Mul(c, 2 * r * s)), Mul(b, s * s)));
    }
    return out;
}

/// A surface of the data set; its files hold (x, up, forward), its vertices are read into the
/// atlas axes.
struct SSurface {
    SMeshData mesh;
    Vec Vertex(u32 v) const { return {mesh.vertices[3 * v], mesh.vertices[3 * v + 2], mesh.vertices[3 * v + 1]}; }
    Vec Centroid(u32 t) const {
        const Vec a = Vertex(mesh.indices[3 * t]), b = Vertex(mesh.indices[3 * t + 1]), c = Vertex(mesh.indices[3 * t + 2]);
        return Mul(Add(Add(a, b), c), 1.0 / 3.0);
    }
    /// The outward normal (the axes are mirrored against the file's: the winding turns).
    Vec Normal(u32 t) const {
        const Vec a = Vertex(mesh.indices[3 * t]), b = Vertex(mesh.indices[3 * t + 1]), c = Vertex(mesh.indices[3 * t + 2]);
        return Unit(Cross(Sub(c, a), Sub(b, a)));
    }
    Vec Middle() const {
        Vec lo = {1e30, 1e30, 1e30}, hi = {-1e30, -1e30, -1e30};
        for (u32 v = 0; v < mesh.VertexCount(); ++v)
            for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], Vertex(v)[a]), hi[a] = std::max(hi[a], Vertex(v)[a]);
        return Mul(Add(lo, hi), 0.5);
    }
};

bool ReadList(const std::string& path, std::vector<u32>* list) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    u32 n = 0;
    bool ok = fread(&n, 4, 1, f) == 1 && n < (1u << 24);
    if (ok) {
        list->resize(n);
        ok = n == 0 || fread(list->data(), 4, n, f) == n;
    }
    fclose(f);
    return ok;
}

const char kUsage[] = "usage: brenmoor-tract-cache <brain data directory> <output directory> [--count N]\n";

int Usage() {
    fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int exitCode = platform::CheckProgramOptions(argc, argv, kUsage, {{"--count", 1}}); exitCode >= 0)
        return exitCode;
    if (argc != 3 && argc != 5) return Usage();
    int count = 200;
    if (argc == 5) {
        if (strcmp(argv[3], "--count") != 0) return Usage();
        count = atoi(argv[4]);
        if (count < 1 || count > 100000) return Usage();
    }
    const std::string in = std::string(argv[1]) + "/", out = argv[2];
    static const char* const kSide[2] = {"lh", "rh"};
    SSurface pial[2], thalamus[2], stem;
    std::vector<u32> v1Vertices[2], lgn[2];
    std::string message;
    bool ok = ReadMeshFile((in + "brainstem.bin").c_str(), &stem.mesh, &message) == 0;
    for (int s = 0; s < 2 && ok; ++s) {
        ok = ReadMeshFile((in + kSide[s] + ".pial.bin").c_str(), &pial[s].mesh, &message) == 0 &&
             ReadMeshFile((in + kSide[s] + ".thalamus.bin").c_str(), &thalamus[s].mesh, &message) == 0 &&
             ReadList(in + kSide[s] + ".V1.vert", &v1Vertices[s]) && ReadList(in + kSide[s] + ".lgn.tris", &lgn[s]);
    }
    if (!ok) {
        fprintf(stderr, "cannot read the brain data set in %s %s\n", argv[1], message.c_str());
        return 1;
    }
    if (mkdir(out.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "cannot create %s: %s\n", out.c_str(), strerror(errno));
        return 1;
    }
    std::mt19937 rng(20240607);
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    // The brainstem's box, and its top (the midbrain's upper face under the thalami).
    Vec stemLo = {1e30, 1e30, 1e30}, stemHi = {-1e30, -1e30, -1e30};
    for (u32 v = 0; v < stem.mesh.VertexCount(); ++v)
        for (int a = 0; a < 3; ++a) stemLo[a] = std::min(stemLo[a], stem.Vertex(v)[a]), stemHi[a] = std::max(stemHi[a], stem.Vertex(v)[a]);
    const double height = stemHi[2] - stemLo[2];
    // A point of the midbrain's top under the lower face of side s's thalamus, at (across, along)
    // in [0, 1]^2: across from its medial (0) to its lateral edge (1), along from its back (0) to
    // its front (1); 0.5 mm under the top.
    const auto topPoint = [&](int s, double across, double along) {
        const double sx = s ? 1.0 : -1.0;
        const Vec m = thalamus[s].Middle();
        const double a = 2.0 * across - 1.0, b = 2.0 * along - 1.0;
        const double r = std::sqrt(a * a + b * b), k = r > 1.0 ? 1.0 / r : 1.0;
        return Vec{m[0] + sx * 5.0 * a * k, m[1] + 10.5 * b * k, stemHi[2] - 0.5};
    };
    const auto thalamicPoint = [&](int s, double inward) {
        const u32 t = u32(rng() % thalamus[s].mesh.TriangleCount());
        return Add(Mul(thalamus[s].Centroid(t), 1.0 - inward), Mul(thalamus[s].Middle(), inward));
    };

    TractList brainstem;
    // Ascending tracts: from the lower brainstem, below the pons' upper limit, up its middle and
    // through the midbrain into the thalamus, ending anywhere in it.
    for (int k = 0; k < count; ++k)
        for (int s = 0; s < 2; ++s) {
            const double x = (s ? 1.0 : -1.0) * (1.0 + 4.0 * unit(rng));
            const Vec mid = Mul(Add(stemLo, stemHi), 0.5);
            const Vec bottom = {x, mid[1] + 3.0 * (unit(rng) - 0.5), stemLo[2] + 0.1 * height + 0.45 * height * unit(rng)};
            const Vec top = {x * 1.5, mid[1] + 4.0, stemHi[2] - 1.0};
            const Vec end = thalamicPoint(s, 0.2);
            std::vector<Vec> line = Curve(bottom, Mul(Add(bottom, top), 0.5), top);
            std::vector<Vec> rest = Curve(top, Mul(Add(top, end), 0.5), end);
            line.insert(line.end(), rest.begin() + 1, rest.end());
            brainstem.push_back(LibraryFrame(line));
        }
    // Short tracts: from the top of the midbrain into the thalamus above it, ending all over it.
    for (int k = 0; k < 2 * count; ++k)
        for (int s = 0; s < 2; ++s) {
            const Vec start = topPoint(s, unit(rng), unit(rng));
            const Vec end = thalamicPoint(s, 0.15);
            brainstem.push_back(LibraryFrame(Curve(start, Add(Mul(Add(start, end), 0.5), {0, 0, 2.0}), end)));
        }
    // The internal capsule: fibres from points spread evenly over a side's half of the midbrain's
    // top to cortical triangles spread evenly over the hemisphere, paired in order (back to front,
    // then medial to lateral against low to high), so that neighbouring fibres go to neighbouring
    // cortex; each rises lateral to the thalamus and turns out to its cortex.
    const int capsule = 20 * count;
    for (int s = 0; s < 2; ++s) {
        const double sx = s ? 1.0 : -1.0;
        double rx, ry, middle;
        {
            Vec lo = {1e30, 1e30, 0}, hi = {-1e30, -1e30, 0};
            for (u32 v = 0; v < stem.mesh.VertexCount(); ++v) {
                const Vec p = stem.Vertex(v);
                if (p[2] < stemHi[2] - 1e-3) continue;
                for (int a = 0; a < 2; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
            }
            rx = 0.5 * (hi[0] - lo[0]) * 0.97, ry = 0.5 * (hi[1] - lo[1]) * 0.97, middle = 0.5 * (hi[1] + lo[1]);
        }
        std::vector<Vec> starts;
        while (int(starts.size()) < capsule) {
            const double x = 2.0 + (rx - 2.0) * unit(rng), y = middle + ry * (2.0 * unit(rng) - 1.0);
            if ((x / rx) * (x / rx) + ((y - middle) / ry) * ((y - middle) / ry) > 1.0) continue;
            starts.push_back({sx * x, y, stemHi[2] - 0.5});
        }
        std::vector<std::pair<Vec, Vec>> targets;  // (direction from the hemisphere's middle, point)
        const Vec hemisphere = pial[s].Middle();
        for (int k = 0; k < capsule; ++k) {
            const u32 t = u32(rng() % pial[s].mesh.TriangleCount());
            const Vec point = Sub(pial[s].Centroid(t), Mul(pial[s].Normal(t), 1.5));
            targets.push_back({Unit(Sub(point, hemisphere)), point});
        }
        std::sort(starts.begin(), starts.end(), [](const Vec& a, const Vec& b) { return a[1] < b[1]; });
        std::sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) { return a.first[1] < b.first[1]; });
        constexpr int kRow = 40;
        for (int r = 0; r < capsule; r += kRow) {
            const int e = std::min(capsule, r + kRow);
            std::sort(starts.begin() + r, starts.begin() + e, [](const Vec& a, const Vec& b) { return std::fabs(a[0]) < std::fabs(b[0]); });
            std::sort(targets.begin() + r, targets.begin() + e, [](const auto& a, const auto& b) { return a.first[2] < b.first[2]; });
        }
        const Vec thalamusMiddle = thalamus[s].Middle();
        for (int k = 0; k < capsule; ++k) {
            const Vec& start = starts[k];
            const Vec& target = targets[k].second;
            const Vec beside = {thalamusMiddle[0] + sx * 11.0, 0.7 * thalamusMiddle[1] + 0.3 * target[1], thalamusMiddle[2] + 4.0};
            std::vector<Vec> line = Curve(start, {start[0] + sx * 6.0, start[1], start[2] + 4.0}, beside);
            std::vector<Vec> rest = Curve(beside, Add(Mul(beside, 0.5), Mul(target, 0.5)), target);
            line.insert(line.end(), rest.begin() + 1, rest.end());
            brainstem.push_back(LibraryFrame(line));
        }
    }

    // Visual tracts: from 1.5 mm below a V1 triangle to the lateral geniculate body of its side.
    TractList visual;
    for (int s = 0; s < 2; ++s) {
        std::vector<u8> listed(pial[s].mesh.VertexCount(), 0);
        for (u32 v : v1Vertices[s])
            if (v < listed.size()) listed[v] = 1;
        std::vector<u32> v1;
        for (u32 t = 0; t < pial[s].mesh.TriangleCount(); ++t) {
            const u32* c = &pial[s].mesh.indices[3 * t];
            if (listed[c[0]] && listed[c[1]] && listed[c[2]]) v1.push_back(t);
        }
        if (v1.empty() || lgn[s].empty()) {
            fprintf(stderr, "the %s hemisphere has no V1 or no lateral geniculate body\n", kSide[s]);
            return 1;
        }
        for (int k = 0; k < count; ++k) {
            const u32 t = v1[rng() % v1.size()];
            const Vec start = Sub(pial[s].Centroid(t), Mul(pial[s].Normal(t), 1.5));
            const u32 g = lgn[s][rng() % lgn[s].size()];
            const Vec end = Add(Mul(thalamus[s].Centroid(g), 0.9), Mul(thalamus[s].Middle(), 0.1));
            const Vec control = {0.5 * (start[0] + end[0]) + (s ? 8.0 : -8.0), 0.5 * (start[1] + end[1]),
                                 0.5 * (start[2] + end[2]) + 4.0};
            visual.push_back(LibraryFrame(Curve(start, control, end)));
        }
    }
    std::shuffle(visual.begin(), visual.end(), rng);

    // The box the engine's offsets expect, wide enough to hold every tract of the fibre volume's
    // head box.
    Vec lo = {1e30, 1e30, 1e30}, hi = {-1e30, -1e30, -1e30};
    for (const SSurface* surface : {&pial[0], &pial[1], &stem})
        for (u32 v = 0; v < surface->mesh.VertexCount(); ++v)
            for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], surface->Vertex(v)[a]), hi[a] = std::max(hi[a], surface->Vertex(v)[a]);
    // The brain model is scaled so that its largest coordinate (pial surfaces and brainstem, from
    // the low corner of the pial and thalamic surfaces) becomes 32.
    Vec low = {1e30, 1e30, 1e30};
    for (const SSurface* surface : {&pial[0], &pial[1], &thalamus[0], &thalamus[1]})
        for (u32 v = 0; v < surface->mesh.VertexCount(); ++v)
            for (int a = 0; a < 3; ++a) low[a] = std::min(low[a], surface->Vertex(v)[a]);
    double extent = 0.0;
    for (int a = 0; a < 3; ++a) extent = std::max(extent, hi[a] - low[a]);
    const double scale = 32.0 / extent;
    // The engine's offsets (x, up, forward in its axes) in the atlas axes.
    const double offsets[3] = {0.029, -0.068, -1.887996};
    // The brain model goes to the volume's centre with its point half way from that low corner to
    // the high corner of the pial surfaces and brainstem.
    const Vec centre = {0.5 * (low[0] + hi[0]) + offsets[0] / scale, 0.5 * (low[1] + hi[1]) + offsets[1] / scale,
                        0.5 * (low[2] + hi[2]) + offsets[2] / scale};
    const Vec half = {90.0, 110.0, 95.0};
    const Vec a0 = Sub(centre, half), a1 = Add(centre, half);
    brainstem.push_back(LibraryFrame({a0, Add(a0, {1.0, 1.0, 1.0})}));
    brainstem.push_back(LibraryFrame({Sub(a1, {1.0, 1.0, 1.0}), a1}));

    if (!WriteTractCache((out + "/bst.tracts").c_str(), brainstem) || !WriteTractCache((out + "/v1.tracts").c_str(), visual)) {
        fprintf(stderr, "cannot write the tract caches in %s\n", out.c_str());
        return 1;
    }
    printf("Tract caches written to %s: %zu brainstem and %zu visual tracts\n", out.c_str(), brainstem.size(), visual.size());
    return 0;
}
