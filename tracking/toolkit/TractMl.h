// The learners behind feature-based tract clustering: a Gaussian mixture fitted by expectation
// maximisation and k-means, both labelling sample vectors with a component or cluster number.
#pragma once

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

namespace tractml {

/// Eigenvalues of a symmetric d × d matrix (row-major) in descending order and the unit
/// eigenvectors as the rows of `vectors`: Householder reduction, then QL with implicit shifts (at
/// most 30 passes per eigenvalue; the values reached are kept when the limit is hit).
void SymmetricEigen(const double* matrix, uint32_t d, double* vectors, double* values);

/// One mixture component: mean, covariance and its eigen-decomposition.
class GaussianModel {
public:
    std::vector<double> mean;
    std::vector<double> covariance;          ///< d × d, row-major
    std::vector<double> eigenvectors;        ///< row j: the eigenvector of the j-th largest eigenvalue
    std::vector<double> inverseEigenvalues;  ///< 0 for a discarded direction
    uint32_t dimension = 0;
    double normaliser = 1;

    /// Mean and population covariance of the samples with equal weights; false for no sample.
    template <typename Iter>
    bool Estimate(Iter first, Iter last, uint32_t d);
    /// Weighted mean and covariance over the samples; false when the weights add up to 0.
    template <typename Iter>
    bool EstimateWeighted(Iter first, Iter last, uint32_t d, const double* weights);
    /// The component density at a sample (1 everywhere when every direction was discarded).
    template <typename Sample>
    double Density(const Sample& x) const;

private:
    void EigenStep();
};

/// Whether an expectation-maximisation run stops: more stable iterations than iterations / 20.
inline bool ExpectationMaximizationStops(uint32_t stable, uint32_t iterations) { return stable > iterations / 20; }

/// Labels samples with the component of a fitted Gaussian mixture. Labels are of type Label, so
/// at most its largest value + 1 components.
template <typename Value = double, typename Label = uint8_t>
class expectation_maximization {
public:
    explicit expectation_maximization(uint32_t components = 0) : componentCount(components) {}

    uint32_t componentCount;
    std::vector<GaussianModel> models;
    uint32_t lastIterations = 0;  ///< iterations of the last run

    /// Fits the mixture to the samples (each at least d values) and writes one label per sample.
    /// Refuses (false, no label written) no component, more components than samples or than labels.
    template <typename Iter, typename LabelIter>
    bool operator()(Iter first, Iter last, uint32_t d, LabelIter labels);
};

/// k-means on samples scaled by their per-dimension standard deviation.
template <typename Value = double, typename Label = uint8_t>
class k_means {
public:
    /// Copies the first d values of every sample and divides each dimension by its population
    /// standard deviation (1 when that is exactly 0).
    template <typename Iter>
    k_means(Iter first, Iter last, uint64_t d);

    std::vector<std::vector<Value>> samples;
    std::vector<Value> scales;

    /// Lloyd iterations from the labels i mod k until no label changes. Refuses (false) k = 0 and k
    /// above the number of labels.
    template <typename LabelIter>
    bool operator()(LabelIter labels, uint64_t k);
};

// ---------------------------------------------------------------------------------------------

template <typename Iter>
bool GaussianModel::Estimate(Iter first, Iter last, uint32_t d) {
    const size_t c = size_t(std::distance(first, last));
    if (c == 0)
        return false;
    std::vector<double> w(c, 1.0);
    return EstimateWeighted(first, last, d, w.data());
}

template <typename Iter>
bool GaussianModel::EstimateWeighted(Iter first, Iter last, uint32_t d, const double* weights) {
    dimension = d;
    mean.assign(d, 0.0);
    covariance.assign(size_t(d) * d, 0.0);
    double W = 0;
    size_t i = 0;
    for (Iter it = first; it != last; ++it, ++i) {
        W += weights[i];
        for (uint32_t j = 0; j < d; ++j)
            mean[j] += weights[i] * double((*it)[j]);
    }
    if (!(W != 0))
        return false;
    for (double& m : mean)
        m /= W;
    std::vector<double> diff(d);
    i = 0;
    for (Iter it = first; it != last; ++it, ++i) {
        for (uint32_t j = 0; j < d; ++j)
            diff[j] = mean[j] - double((*it)[j]);
        for (uint32_t r = 0; r < d; ++r)
            for (uint32_t c = 0; c <= r; ++c)
                covariance[size_t(r) * d + c] += weights[i] * diff[r] * diff[c];
    }
    for (uint32_t r = 0; r < d; ++r)
        for (uint32_t c = 0; c <= r; ++c) {
            covariance[size_t(r) * d + c] /= W;
            covariance[size_t(c) * d + r] = covariance[size_t(r) * d + c];
        }
    EigenStep();
    return true;
}

template <typename Sample>
double GaussianModel::Density(const Sample& x) const {
    double q = 0;
    for (uint32_t j = 0; j < dimension; ++j) {
        double y = 0;
        for (uint32_t k = 0; k < dimension; ++k)
            y += eigenvectors[size_t(j) * dimension + k] * (mean[k] - double(x[k]));
        q += y * y * inverseEigenvalues[j];
    }
    return normaliser * std::exp(-0.5 * q);
}

template <typename Value, typename Label>
template <typename Iter, typename LabelIter>
bool expectation_maximization<Value, Label>::operator()(Iter first, Iter last, uint32_t d, LabelIter labels) {
    const size_t n = size_t(std::distance(first, last));
    const uint32_t k = componentCount;
    // No component, or fewer samples than components, would start a model from no sample.
    if (k == 0 || n < k || uint64_t(k) > uint64_t(std::numeric_limits<Label>::max()) + 1)
        return false;
    models.resize(k);
    const size_t m = n / k;
    for (uint32_t h = 0; h < k; ++h)
        models[h].Estimate(std::next(first, std::ptrdiff_t(h * m)), std::next(first, std::ptrdiff_t((h + 1) * m)), d);
    std::vector<Label> working(n, Label(0));
    std::vector<std::vector<double>> posterior(k, std::vector<double>(n));
    std::vector<double> prior(k, 1.0 / k);
    uint32_t iterations = 0, stable = 0;
    for (;;) {
        ++iterations;
        for (uint32_t j = 0; j < k; ++j) {
            size_t i = 0;
            for (Iter it = first; it != last; ++it, ++i)
                posterior[j][i] = prior[j] * models[j].Density(*it);
        }
        for (size_t i = 0; i < n; ++i) {
            double s = 0;
            for (uint32_t j = 0; j < k; ++j)
                s += posterior[j][i];
            if (s != 0)
                for (uint32_t j = 0; j < k; ++j)
                    posterior[j][i] /= s;
        }
        size_t changed = 0;
        for (size_t i = 0; i < n; ++i) {
            uint32_t best = 0;
            for (uint32_t j = 1; j < k; ++j)
                if (posterior[j][i] > posterior[best][i])
                    best = j;
            if (working[i] != Label(best))
                ++changed;
            working[i] = Label(best);
        }
        double total = 0;
        for (uint32_t j = 0; j < k; ++j) {
            prior[j] = 0;
            for (size_t i = 0; i < n; ++i)
                prior[j] += posterior[j][i];
            total += prior[j];
        }
        for (uint32_t j = 0; j < k; ++j) {
            if (prior[j] == 0) {
                prior[j] = 1.0 / k;
                posterior[j].assign(n, 1.0);
            } else {
                prior[j] /= total;
            }
        }
        for (uint32_t j = 0; j < k; ++j)
            models[j].EstimateWeighted(first, last, d, posterior[j].data());
        stable = changed ? 0 : stable + 1;
        if (ExpectationMaximizationStops(stable, iterations))
            break;
    }
    lastIterations = iterations;
    for (size_t i = 0; i < n; ++i, ++labels)
        *labels = working[i];
    return true;
}

template <typename Value, typename Label>
template <typename Iter>
k_means<Value, Label>::k_means(Iter first, Iter last, uint64_t d) {
    for (Iter it = first; it != last; ++it) {
        samples.emplace_back(d);
        for (uint64_t j = 0; j < d; ++j)
            samples.back()[j] = Value((*it)[j]);
    }
    const double n = double(samples.size());
    scales.assign(d, Value(1));
    if (samples.empty())
        return;
    for (uint64_t j = 0; j < d; ++j) {
        double S = 0, Q = 0;
        for (const auto& x : samples) {
            S += double(x[j]);
            Q += double(x[j]) * double(x[j]);
        }
        const double var = Q / n - (S / n) * (S / n);
        const double sd = var > 0 ? std::sqrt(var) : 0;
        scales[j] = sd == 0 ? Value(1) : Value(sd);
    }
    for (auto& x : samples)
        for (uint64_t j = 0; j < d; ++j)
            x[j] /= scales[j];
}

template <typename Value, typename Label>
template <typename LabelIter>
bool k_means<Value, Label>::operator()(LabelIter labels, uint64_t k) {
    if (samples.empty())
        return true;
    if (k == 0 || k > uint64_t(std::numeric_limits<Label>::max()) + 1)
        return false;
    const size_t n = samples.size(), d = samples[0].size();
    std::vector<Label> label(n);
    for (size_t i = 0; i < n; ++i)
        label[i] = Label(i % k);
    std::vector<std::vector<double>> centroid(k, std::vector<double>(d));
    std::vector<size_t> count(k);
    for (;;) {
        for (auto& c : centroid)
            std::fill(c.begin(), c.end(), 0.0);
        std::fill(count.begin(), count.end(), 0);
        for (size_t i = 0; i < n; ++i) {
            ++count[label[i]];
            for (size_t j = 0; j < d; ++j)
                centroid[label[i]][j] += double(samples[i][j]);
        }
        for (uint64_t c = 0; c < k; ++c)
            if (count[c])
                for (double& v : centroid[c])
                    v /= double(count[c]);
        size_t changed = 0;
        for (size_t i = 0; i < n; ++i) {
            double best = std::numeric_limits<double>::max();
            uint64_t bestC = 0;
            for (uint64_t c = 0; c < k; ++c) {
                double dist = 0;
                size_t j = 0;
                // Abandoned once the partial sum exceeds the best distance found so far.
                for (; j < d && dist <= best; ++j) {
                    const double diff = double(samples[i][j]) - centroid[c][j];
                    dist += diff * diff;
                }
                if (dist < best) {
                    best = dist;
                    bestC = c;
                }
            }
            if (label[i] != Label(bestC)) {
                label[i] = Label(bestC);
                ++changed;
            }
        }
        if (changed == 0)
            break;
    }
    for (size_t i = 0; i < n; ++i, ++labels)
        *labels = label[i];
    return true;
}

}  // namespace tractml
