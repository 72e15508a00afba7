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

/// What both builds share: one feature vector per tract, one label per tract, and the clusters
/// made from the labels.
class FeatureClusteringBase : public BasicCluster {
public:
    void AddTract(const float* coords, uint32_t coordCount) override {
        features.push_back(ComputeTractFeatures(coords, coordCount));
    }

    std::vector<TractFeatures> features;
    std::vector<uint8_t> labels;

protected:
    /// Labels every tract with `learn` (which writes into `labels` and may refuse) and rebuilds the
    /// clusters; a refusal leaves no clusters.
    template <typename Learn>
    bool LabelAndGroup(Learn learn) {
        labels.assign(features.size(), 0);
        if (features.empty() || !learn()) {
            clusters.clear();
            return features.empty();
        }
        ClustersFromLabels(labels);
        return true;
    }
};

/// The mixture build: its learner keeps the component count and the last fitted models.
template <typename Learner = MixtureLearner>
class FeatureBasedClustering : public FeatureClusteringBase {
public:
    explicit FeatureBasedClustering(uint32_t components) : learner(components) {}
    /// False (and no clusters) when the learner refuses its component count for the tracts.
    bool Run() override {
        return LabelAndGroup([&] { return learner(features.begin(), features.end(), 10, labels.begin()); });
    }

    Learner learner;
};

/// The k-means build: the learner is made afresh from the features at every run.
template <>
class FeatureBasedClustering<KMeansLearner> : public FeatureClusteringBase {
public:
    explicit FeatureBasedClustering(uint64_t k) : clusterCount(k) {}
    /// False (and no clusters) for k = 0 or k above 256.
    bool Run() override {
        return LabelAndGroup([&] {
            KMeansLearner learner(features.begin(), features.end(), 10);
            return learner(labels.begin(), clusterCount);
        });
    }

    uint64_t clusterCount;
};

}  // namespace tractkit
