// Values sampled along tracts and the set's statistics.
#include "TractSet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

namespace tractkit {

// A tract of one point, or a point whose two neighbours coincide, keeps the zero vector, so a
// tangent has length 1 or 0.
void TractTangents(const Tract& t, std::vector<float>& out) {
    const size_t n = t.size() / 3;
    out.assign(n * 3, 0.0f);
    if (n < 2)
        return;
    for (size_t i = 0; i < n; ++i) {
        float* d = &out[i * 3];
        // The neighbour pair is clamped at the ends: points 0 and 1 for the first point, n - 2 and
        // n - 1 for the last. Only inner pairs span two steps, hence the half.
        const size_t a = i == 0 ? 0 : i - 1, b = i + 1 == n ? i : i + 1;
        const float scale = (i == 0 || i + 1 == n) ? 1.0f : 0.5f;
        for (int k = 0; k < 3; ++k)
            d[k] = (t[b * 3 + k] - t[a * 3 + k]) * scale;
        const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (len != 0)
            for (int k = 0; k < 3; ++k)
                d[k] /= len;
    }
}

float AlignedAnisotropy(const DirectionField& f, uint32_t voxel, const float dir[3]) {
    if (voxel >= f.geometry.voxelCount || f.faImages.empty())
        return 0;
    // The first slot decides for the whole voxel. The negated comparison also turns away a NaN
    // anisotropy.
    if (!(f.Anisotropy(0, voxel) > f.faThreshold))
        return 0;
    // Starting from the limit makes it a bar to pass: a slot exactly at the turning angle loses.
    // With a limit of 0.5 and cosines 0.6 and 0.8, the second slot wins.
    float best = f.turningCosine;
    int bestSlot = -1;
    for (unsigned s = 0; s < f.fibreCount && s < f.faImages.size(); ++s) {
        // Ending the scan here relies on slots being ordered by falling anisotropy; a stronger
        // slot behind a weak one is not seen.
        if (!(f.Anisotropy(s, voxel) > f.faThreshold))
            break;
        const float* d = f.FindDirection(s, voxel);
        if (!d)
            continue;
        // A fibre axis has no sign, so opposite directions count as parallel.
        const float dot = std::fabs(dir[0] * d[0] + dir[1] * d[1] + dir[2] * d[2]);
        if (dot > best) {
            best = dot;
            bestSlot = int(s);
        }
    }
    return bestSlot < 0 ? 0 : f.Anisotropy(unsigned(bestSlot), voxel);
}

// Trilinear interpolation in which each of the eight corners contributes the anisotropy of the
// fibre that follows the tract's tangent at this point, not simply its strongest one. This keeps
// crossing fibres out of the value.
void TractSet::GetTractAnisotropy(uint32_t tract, std::vector<float>& out) const {
    const Tract& t = tracts[tract];
    const size_t n = t.size() / 3;
    out.assign(n, 0.0f);
    if (n == 0)
        return;
    std::vector<float> tangents;
    TractTangents(t, tangents);
    DirectionField& f = *directionField;
    f.geometry.Compute();
    for (size_t i = 0; i < n; ++i) {
        CornerSet s;
        // A point that cannot be located on the grid gets the threshold rather than 0, as does one
        // with too little agreeing weight below.
        if (!s.LocateTrilinear(f.geometry, &t[i * 3])) {
            out[i] = f.faThreshold;
            continue;
        }
        float W = 0, V = 0;
        for (int k = 0; k < 8; ++k) {
            const float v = AlignedAnisotropy(f, s.index[k], &tangents[i * 3]);
            // Corners without a matching fibre leave both sums alone, so they do not pull the
            // average down.
            if (v != 0) {
                W += s.weight[k];
                V += s.weight[k] * v;
            }
        }
        // More than half the weight must agree. Corners of weight 0.4 and 0.3 with values 0.5 and
        // 0.3 give 0.29 / 0.7, about 0.41; the first corner alone would give the threshold.
        out[i] = W > 0.5f ? V / W : f.faThreshold;
    }
}

// Plain trilinear interpolation without regard to direction. An unknown index leaves the list
// empty, while an image without data, or a point off the grid, gives 0 per point.
void TractSet::GetTractIndexValues(uint32_t tract, uint32_t index, std::vector<float>& out) const {
    out.clear();
    if (!fibVolume || index >= fibVolume->indexImages.size())
        return;
    const IndexImage& image = fibVolume->indexImages[index];
    // Compute works on a copy because the image is const here.
    VolumeGeometry g = image.geometry;
    g.Compute();
    const Tract& t = tracts[tract];
    const size_t n = t.size() / 3;
    out.assign(n, 0.0f);
    if (!image.begin)
        return;
    for (size_t i = 0; i < n; ++i) {
        CornerSet s;
        if (!s.LocateTrilinear(g, &t[i * 3]))
            continue;
        float v = 0;
        for (int k = 0; k < 8; ++k)
            v += s.weight[k] * image.begin[s.index[k]];
        out[i] = v;
    }
}

// The first image of that name wins. On a match the result has one list per tract; otherwise it
// stays empty, which SaveTractIndexValues takes as failure.
void TractSet::GetIndexValuesByName(const std::string& name, std::vector<std::vector<float>>& out) const {
    out.clear();
    if (!fibVolume)
        return;
    for (uint32_t k = 0; k < fibVolume->indexImages.size(); ++k) {
        if (fibVolume->indexImages[k].name != name)
            continue;
        out.resize(tracts.size());
        for (uint32_t t = 0; t < tracts.size(); ++t)
            GetTractIndexValues(t, k, out[t]);
        return;
    }
}

// Appends to the list: count, mean length, length deviation and volume, then a mean and a
// deviation for each reported index. GetStatisticsReport reads the first four by position, so
// their order must hold.
void TractSet::ComputeStatistics(std::vector<float>& out) const {
    if (tracts.empty())
        return;
    const double n = double(tracts.size());
    float sum = 0;
    double sumSq = 0;
    std::unordered_set<uint64_t> voxels;
    std::unordered_set<std::string> farVoxels;
    for (const Tract& t : tracts) {
        float length = 0;
        for (size_t k = 3; k + 3 <= t.size(); k += 3) {
            const double dx = double(t[k] - t[k - 3]) * voxelSize[0];
            const double dy = double(t[k + 1] - t[k - 2]) * voxelSize[1];
            const double dz = double(t[k + 2] - t[k - 1]) * voxelSize[2];
            length += float(std::sqrt(dx * dx + dy * dy + dz * dz));
        }
        sum += length;
        sumSq += double(length) * length;
        for (size_t k = 0; k + 3 <= t.size(); k += 3) {
            const int64_t x = RoundToVoxel(t[k]), y = RoundToVoxel(t[k + 1]), z = RoundToVoxel(t[k + 2]);
            // Points outside the grid count like any other voxel: keys of 21 bits per axis cover
            // every coordinate a grid can have; farther ones are kept apart by their text.
            const int64_t lim = 1 << 20;
            // Adding 2^20 maps each axis to 0 .. 2^21 - 1, so the three fields fill 63 bits
            // without overlapping.
            if (x >= -lim && x < lim && y >= -lim && y < lim && z >= -lim && z < lim)
                voxels.insert(uint64_t(x + lim) | (uint64_t(y + lim) << 21) | (uint64_t(z + lim) << 42));
            else
                farVoxels.insert(std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(z));
        }
    }
    out.push_back(float(n));
    out.push_back(float(sum / n));
    // Mean square minus squared mean: lengths 10 and 14 give 148 - 144 = 4, so a deviation of 2.
    // Rounding can push the difference just below 0, which the max keeps out of the root.
    out.push_back(float(std::sqrt(std::max(0.0, sumSq / n - double(sum) * double(sum) / (n * n)))));
    // A voxel passed by several tracts is in the set once, so shared space is not counted twice.
    out.push_back(float(double(voxels.size() + farVoxels.size()) * voxelSize[0] * voxelSize[1] * voxelSize[2]));
    if (!fibVolume)
        return;
    for (uint32_t k = 0; k < fibVolume->indexImages.size(); ++k) {
        // Entry 0 is kept and the other base entries are skipped: with a base count of 3, entries
        // 0, 3, 4 and onward are reported.
        if (k >= 1 && k < fibVolume->baseEntryCount)
            continue;
        float s = 0, s2 = 0;
        double N = 0;
        std::vector<float> values;
        for (uint32_t t = 0; t < tracts.size(); ++t) {
            if (k == 0)
                GetTractAnisotropy(t, values);
            else
                GetTractIndexValues(t, k, values);
            for (float v : values) {
                s += v;
                s2 += v * v;
            }
            N += double(values.size());
        }
        const double mean = N > 0 ? s / N : 0;
        out.push_back(float(mean));
        out.push_back(N > 0 ? float(std::sqrt(std::max(0.0, s2 / N - double(s) * double(s) / (N * N)))) : 0.0f);
    }
}

void TractSet::GetStatisticsReport(std::string& out) const {
    if (tracts.empty())
        return;
    std::vector<float> stats;
    // The list starts empty, so the four basic figures sit at 0 to 3. Index statistics behind them
    // are computed but not printed.
    ComputeStatistics(stats);
    static const char* names[4] = {"number of tracts", "tract length mean(mm)", "tract length sd(mm)",
                                   "tracts volume (mm^3)"};
    std::string text;
    char buf[64];
    for (int i = 0; i < 4; ++i) {
        snprintf(buf, sizeof buf, "%g", double(stats[i]));
        text += names[i];
        text += '\t';
        text += buf;
        text += '\n';
    }
    out = text;
}

}  // namespace tractkit
