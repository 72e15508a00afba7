// The tract profile: per-point values binned by position and smoothed with a Gaussian kernel.
#include "TractSet.h"

#include <algorithm>
#include <cmath>

namespace tractkit {

// Each sample is spread over nearby bins with a half-Gaussian on either side, and every bin is
// finally divided by the kernel weight it gathered. For types other than 4, numbers already in
// values stay after the resize and enter the sums, so a fresh profile needs an empty list.
void TractSet::ComputeProfile(uint32_t type, float sigma, const std::string& indexName, std::vector<float>& positions,
                              std::vector<float>& values) const {
    if (tracts.empty())
        return;
    const bool alongAxis = type <= 2;
    const double e = alongAxis ? 2 : 1;
    size_t bins;
    if (alongAxis) {
        const int32_t dims[3] = {geometry.width, geometry.height, geometry.depth};
        // Two bins per voxel, with one voxel to spare: a width of 10 gives 22 bins, at positions 0
        // to 10.5.
        bins = size_t(std::max<int64_t>(0, (int64_t(dims[type]) + 1) * 2));
    } else if (type == 3) {
        bins = tracts[0].size() / 2;
    } else if (type == 4) {
        bins = tracts.size();
    } else {
        bins = size_t(std::max<int64_t>(0, int64_t(geometry.width) + 1));
    }
    // int(3 sigma + 1) taps; taps beyond the bin count reach no bin, so they are not made.
    const double taps = std::floor(3.0 * double(sigma) + 1.0);
    const size_t K = taps >= 1 ? size_t(std::min<double>(taps, double(bins) + 1)) : 1;
    std::vector<float> kernel(K);
    // The kernel is not normalised, since the division by weight does that. For sigma 1 the taps
    // are 1, 0.607, 0.135 and 0.011.
    for (size_t j = 0; j < K; ++j)
        kernel[j] = float(std::exp(-double(j * j) / (2.0 * double(sigma) * double(sigma))));

    positions.resize(bins);
    values.resize(bins);
    std::vector<float> weight(bins, 0.0f);

    std::vector<std::vector<float>> perTract;
    if (indexName == "qa" || indexName == "fa")
        GetAllTractAnisotropy(perTract);
    else
        GetIndexValuesByName(indexName, perTract);

    if (type == 4) {
        // An unknown index name leaves perTract empty, so values then shrinks to nothing while
        // positions keeps one entry per tract. The weight of 1 lets the closing division pass the
        // mean through unchanged.
        values.resize(perTract.size());
        weight.assign(perTract.size(), 1.0f);
        for (size_t t = 0; t < perTract.size(); ++t) {
            double sum = 0;
            for (float v : perTract[t])
                sum += v;
            values[t] = perTract[t].empty() ? 0.0f : float(sum / double(perTract[t].size()));
        }
    } else if (bins > 0) {
        const int64_t last = int64_t(bins) - 1;
        for (size_t t = 0; t < perTract.size(); ++t) {
            const std::vector<float>& vals = perTract[t];
            const Tract& tract = tracts[t];
            for (size_t k = 0; k < vals.size(); ++k) {
                int64_t d;
                if (alongAxis)
                    d = k * 3 + type < tract.size() ? RoundToVoxel(double(tract[k * 3 + type]) * 2) : 0;
                else
                    d = int64_t((uint64_t(k) * bins) / vals.size());
                // Samples beyond either end are gathered in the edge bins instead of being
                // dropped. With 150 bins, point 3 of a 10-point tract goes to bin 45.
                const size_t c = size_t(std::clamp<int64_t>(d, 0, last));
                const float v = vals[k];
                values[c] += kernel[0] * v;
                weight[c] += kernel[0];
                for (size_t l = 1; l < K; ++l) {
                    // The spread to the left stops one bin short of bin 0.
                    if (l < c) {
                        values[c - l] += kernel[l] * v;
                        weight[c - l] += kernel[l];
                    }
                    if (c + l < bins) {
                        values[c + l] += kernel[l] * v;
                        weight[c + l] += kernel[l];
                    }
                }
            }
        }
    }
    for (size_t j = 0; j < values.size(); ++j) {
        if (j < positions.size())
            positions[j] = float(double(j) / e);
        // Adding 1 in double loses any weight below about 1e-16, so a bin that got practically
        // nothing reads 0 instead of a quotient of two tiny numbers.
        values[j] = double(weight[j]) + 1 == 1 ? 0.0f : values[j] / weight[j];
    }
}

}  // namespace tractkit
