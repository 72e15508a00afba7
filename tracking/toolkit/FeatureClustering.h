// Feature-based tract clustering: each tract becomes ten numbers (its end points, a middle point and
// a length measure) and a learner labels them; built with k-means and with the Gaussian mixture.
#pragma once

#include "TractClustering.h"
#include "TractMl.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tractkit {

using TractFeatures = std::array<double, 10>;

/// The features of a tract of n = coordCount floats: first point, last point, the point ending at
/// float M = 3 × floor(n / 6), and M. A tract of one point uses its first point as the middle; a
/// tract without a point has all features 0.
TractFeatures ComputeTractFeatures(const float* coords, uint32_t coordCount);

using KMeansLearner = tractml::k_means<double, uint8_t>;
using MixtureLearner = tractml::expectation_maximization<double, uint8_t>;

/// The mixture build: its learner keeps the component count and the last fitted models.
template <typename Learner = MixtureLearner>
class FeatureBasedClustering : public BasicCluster {
public:
    explicit FeatureBasedClustering(uint32_t components) : learner(components) {}
    void AddTract(const float* coords, uint32_t coordCount) override {
        features.push_back(ComputeTractFeatures(coords, coordCount));
    }
    /// Labels every tract and rebuilds the clusters; false (and no clusters) when the learner
    /// refuses its component count for the number of tracts.
    bool Run() override {
        labels.assign(features.size(), 0);
        if (features.empty()) {
            clusters.clear();
            return true;
        }
        if (!learner(features.begin(), features.end(), 10, labels.begin())) {
            clusters.clear();
            return false;
        }
        ClustersFromLabels(labels);
        return true;
    }

    std::vector<TractFeatures> features;
    std::vector<uint8_t> labels;
    Learner learner;
};

/// The k-means build: the learner is made afresh from the features at every run.
template <>
class FeatureBasedClustering<KMeansLearner> : public BasicCluster {
public:
    explicit FeatureBasedClustering(uint64_t k) : clusterCount(k) {}
    void AddTract(const float* coords, uint32_t coordCount) override {
        features.push_back(ComputeTractFeatures(coords, coordCount));
    }
    /// False (and no clusters) for k = 0 or k above 256.
    bool Run() override {
        labels.assign(features.size(), 0);
        KMeansLearner learner(features.begin(), features.end(), 10);
        if (!learner(labels.begin(), clusterCount)) {
            clusters.clear();
            return false;
        }
        ClustersFromLabels(labels);
        return true;
    }

    std::vector<TractFeatures> features;
    std::vector<uint8_t> labels;
    uint64_t clusterCount;
};

}  // namespace tractkit
