/*
 * Fills the template maps in one pass over the grid and writes them, then writes each subject's
 * ODFs on the same grid and directions. That pass also gathers `mask`, the box voxels in ascending
 * index order, and ODF column m belongs to voxel mask[m], so the two must stay in step. A failed
 * open or close returns false at once, leaving earlier files on disk and their entries in `out`.
 */
#include "ConnectometrySynth.h"

#include "io/MatReader.h"

#include <cmath>
#include <random>

namespace tractkit {

namespace {

constexpr int W = 16, H = 10, D = 6, V = W * H * D;

bool InBox(int x, int y, int z) { return x >= 1 && x <= 14 && y >= 1 && y <= 8 && z >= 1 && z <= 4; }

std::vector<float> Vertices() {
    const float a = float(1 / std::sqrt(2.0));
    const float half[6][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {a, a, 0}, {a, 0, a}, {0, a, a}};
    std::vector<float> v;
    // The opposites follow as a second block, so vertex k + 6 is minus vertex k, and ODF value k
    // belongs to vertex k.
    for (int sign : {1, -1})
        for (const auto& d : half)
            for (float c : d)
                v.push_back(float(sign) * c);
    return v;
}

}  // namespace

bool WriteConnectometrySet(const std::string& dir, uint32_t subjects, float trendStep, uint32_t randomStart,
                           ConnectometrySet& out) {
    out = ConnectometrySet();
    const std::vector<float> vertices = Vertices();
    std::vector<float> fa0(V, 0), fa1(V, 0), mdImage(V, 0);
    // Index 0 is the x axis and 1 the y axis in Vertices(); slot 1 names y everywhere, and fa1 = 0
    // marks where it is empty.
    std::vector<int16_t> index0(V, 0), index1(V, 1);
    std::vector<uint32_t> mask;
    for (int z = 0; z < D; ++z)
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const int i = x + W * (y + H * z);
                mdImage[size_t(i)] = float(x + y + z);
                if (!InBox(x, y, z))
                    continue;
                fa0[size_t(i)] = 0.6f;
                if (y % 2 == 0)
                    fa1[size_t(i)] = 0.3f;
                mask.push_back(uint32_t(i));
            }
    const int16_t dims[3] = {W, H, D};
    const float voxel[3] = {2, 2, 2};
    {
        MatReader t;
        if (!t.OpenForWrite(dir + "/template.fib.gz", true))
            return false;
        t.WriteMatrix("dimension", dims, 1, 3);
        t.WriteMatrix("voxel_size", voxel, 1, 3);
        t.WriteMatrix("odf_vertices", vertices.data(), 3, int32_t(vertices.size() / 3));
        t.WriteMatrix("fa0", fa0.data(), 1, V);
        t.WriteMatrix("fa1", fa1.data(), 1, V);
        t.WriteMatrix("index0", index0.data(), 1, V);
        t.WriteMatrix("index1", index1.data(), 1, V);
        t.WriteMatrix("md", mdImage.data(), 1, V);
        if (!t.CloseOutput())
            return false;
        out.templateFile = t.GetOutputName();
    }
    std::mt19937 gen(randomStart);
    std::normal_distribution<float> noise(0, 0.05f);
    for (uint32_t s = 0; s < subjects; ++s) {
        std::vector<float> odf(mask.size() * 6);
        for (size_t m = 0; m < mask.size(); ++m) {
            // Undoes i = x + W * (y + H * z): v = 385 gives x = 1, y = 24 % 10 = 4, z = 385 / 160
            // = 2.
            const int v = int(mask[m]), x = v % W, y = (v / W) % H, z = v / (W * H);
            float* o = &odf[m * 6];
            for (int k = 0; k < 6; ++k)
                o[k] = 0.2f + noise(gen);
            // Replaces the loop's value with a fresh draw, making seven per voxel; dropping one
            // would shift all later noise. With trendStep 0.08, subject 7 gains 0.56 in the tube,
            // and subject 0 gains nothing.
            o[0] = 1.0f + noise(gen) + (InTrendTube(x, y, z) ? trendStep * float(s) : 0.0f);
            if (y % 2 == 0)
                o[1] += 0.4f;
        }
        const float r2 = 0.9f + 0.01f * float(s);
        MatReader f;
        const std::string name = dir + "/subject" + std::to_string(s) + ".fib";
        if (!f.OpenForWrite(name, true))
            return false;
        f.WriteMatrix("dimension", dims, 1, 3);
        f.WriteMatrix("odf_vertices", vertices.data(), 3, int32_t(vertices.size() / 3));
        f.WriteMatrix("fa0", fa0.data(), 1, V);
        f.WriteMatrix("fa1", fa1.data(), 1, V);
        f.WriteMatrix("odf0", odf.data(), 6, int32_t(mask.size()));
        f.WriteMatrix("R2", &r2, 1, 1);
        if (!f.CloseOutput())
            return false;
        // Recorded only after a successful close, keeping the three lists equally long and in
        // subject order.
        out.subjectFiles.push_back(f.GetOutputName());
        out.subjectNames.push_back("subject " + std::to_string(s));
        out.covariate.push_back(20.0f + 5.0f * float(s));
    }
    return true;
}

}  // namespace tractkit
