/*
 * Decomposes a symmetric matrix into eigenvalues and eigenvectors and turns a component's
 * covariance into the terms its density needs. SymmetricEigen works on a private copy, first
 * reducing it to a diagonal and an off-diagonal, then iterating until the off-diagonal is
 * negligible, and finally sorts. EigenStep runs it on the covariance, which must be filled for the
 * current dimension beforehand, and stores the eigenvectors, inverse eigenvalues and normaliser
 * that Density reads.
 */
#include "TractMl.h"

#include <algorithm>
#include <cmath>

namespace tractml {

namespace {

// sqrt(a² + b²) without overflow or destructive underflow.
double Hypot(double a, double b) {
    const double x = std::fabs(a), y = std::fabs(b);
    if (x > y)
        return x * std::sqrt(1.0 + (y / x) * (y / x));
    // Reached with x <= y, so y is 0 only when both are, and the test prevents 0/0. For 3 and 4
    // the ratio is 0.75 and the result 4 * 1.25 = 5.
    return y == 0 ? 0 : y * std::sqrt(1.0 + (x / y) * (x / y));
}

}  // namespace

void SymmetricEigen(const double* matrix, uint32_t d, double* vectors, double* values) {
    const size_t n = d;
    if (n == 0)
        return;
    std::vector<double> a(matrix, matrix + n * n), e(n, 0.0);
    // The caller's values array doubles as the working diagonal, so it needs room for n entries
    // from the start.
    double* dd = values;
    auto A = [&](size_t r, size_t c) -> double& { return a[r * n + c]; };

    // Householder reduction to tridiagonal form, accumulating the transformations in a.
    for (size_t i = n - 1; i > 0; --i) {
        const size_t l = i - 1;
        double h = 0;
        if (l > 0) {
            for (size_t k = 0; k <= l; ++k)
                h += A(i, k) * A(i, k);
            if (1.0 + h == 1.0) {
                e[i] = A(i, l);
                // A zero h, stored in dd[i] below, tells the accumulation loop that row i has no
                // reflection to apply.
                h = 0;
            } else {
                double f = A(i, l);
                // g takes the sign opposite to f so that f - g cannot cancel. For a row (3, 4), h
                // = 25 and g = -5, then h becomes 45 and the last entry 9.
                double g = f >= 0 ? -std::sqrt(h) : std::sqrt(h);
                e[i] = g;
                h -= f * g;
                A(i, l) = f - g;
                f = 0;
                for (size_t j = 0; j <= l; ++j) {
                    A(j, i) = A(i, j) / h;
                    g = 0;
                    for (size_t k = 0; k <= j; ++k)
                        g += A(j, k) * A(i, k);
                    // Only the lower triangle holds current matrix values, so entries past the
                    // diagonal are read by symmetry as A(k, j); the upper part stores the scaled
                    // reflection vectors.
                    for (size_t k = j + 1; k <= l; ++k)
                        g += A(k, j) * A(i, k);
                    e[j] = g / h;
                    f += e[j] * A(i, j);
                }
                const double hh = f / (h + h);
                for (size_t j = 0; j <= l; ++j) {
                    f = A(i, j);
                    e[j] = g = e[j] - hh * f;
                    for (size_t k = 0; k <= j; ++k)
                        A(j, k) -= f * e[k] + g * A(i, k);
                }
            }
        } else {
            e[i] = A(i, l);
        }
        dd[i] = h;
    }
    dd[0] = 0;
    e[0] = 0;
    // Rows must go upwards: each step extends the transformation built in the leading i × i block,
    // and dd[i] changes here from reflection flag to diagonal entry.
    for (size_t i = 0; i < n; ++i) {
        if (dd[i] != 0) {
            for (size_t j = 0; j < i; ++j) {
                double g = 0;
                for (size_t k = 0; k < i; ++k)
                    g += A(i, k) * A(k, j);
                for (size_t k = 0; k < i; ++k)
                    A(k, j) -= g * A(k, i);
            }
        }
        dd[i] = A(i, i);
        A(i, i) = 1;
        for (size_t j = 0; j < i; ++j)
            A(j, i) = A(i, j) = 0;
    }

    // QL with implicit shifts; the eigenvectors collect in the columns of a.
    for (size_t i = 1; i < n; ++i)
        e[i - 1] = e[i];
    e[n - 1] = 0;
    bool stopped = false;
    for (size_t l = 0; l < n && !stopped; ++l) {
        int passes = 0;
        for (;;) {
            ++passes;
            size_t m = l;
            for (; m + 1 < n; ++m)
                if (dd[m] + e[m] == dd[m])
                    break;
            if (m == l)
                break;
            // Hitting the limit also ends the outer loop, so later eigenvalues stay unrefined, yet
            // sorting still runs.
            if (passes >= 30) {
                stopped = true;
                break;
            }
            // e[l] is nonzero here, since otherwise m would equal l. With diagonal entries 2 and 2
            // and e[l] = 1, theta is 0 and the implied shift is 1, an eigenvalue of that 2 × 2
            // block.
            const double theta = (dd[l + 1] - dd[l]) / (2.0 * e[l]);
            double r = Hypot(theta, 1.0);
            double g = dd[m] - dd[l] + e[l] / (theta + (theta >= 0 ? r : -r));
            double s = 1, c = 1, p = 0;
            bool underflow = false;
            for (size_t i = m; i-- > l;) {
                double f = s * e[i];
                const double b = c * e[i];
                e[i + 1] = r = Hypot(f, g);
                // Both f and g vanished, so the matrix splits here: the pending p is taken back
                // and the same l is searched again, skipping the updates after the sweep.
                if (r == 0) {
                    dd[i + 1] -= p;
                    e[m] = 0;
                    underflow = true;
                    break;
                }
                s = f / r;
                c = g / r;
                g = dd[i + 1] - p;
                r = (dd[i] - g) * s + 2.0 * c * b;
                p = s * r;
                dd[i + 1] = g + p;
                g = c * r - b;
                for (size_t k = 0; k < n; ++k) {
                    f = A(k, i + 1);
                    A(k, i + 1) = s * A(k, i) + c * f;
                    A(k, i) = c * A(k, i) - s * f;
                }
            }
            if (underflow)
                continue;
            dd[l] -= p;
            e[l] = g;
            e[m] = 0;
        }
    }

    // Rows of the output are the eigenvectors, sorted by descending eigenvalue (selection).
    for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k < n; ++k)
            vectors[j * n + k] = A(k, j);
    for (size_t i = 0; i < n; ++i) {
        size_t best = i;
        for (size_t j = i + 1; j < n; ++j)
            if (dd[j] > dd[best])
                best = j;
        if (best != i) {
            // Value and row move together, keeping each eigenvalue paired with its vector.
            std::swap(dd[i], dd[best]);
            std::swap_ranges(vectors + i * n, vectors + (i + 1) * n, vectors + best * n);
        }
    }
}

void GaussianModel::EigenStep() {
    const uint32_t d = dimension;
    eigenvectors.assign(size_t(d) * d, 0.0);
    std::vector<double> lambda(d);
    SymmetricEigen(covariance.data(), d, eigenvectors.data(), lambda.data());
    inverseEigenvalues.assign(d, 0.0);
    double product = 1;
    uint32_t r = 0;
    for (uint32_t j = 0; j < d; ++j) {
        // A negative eigenvalue, or one negligible against the largest, is a direction discarded.
        if (lambda[j] < 0 || lambda[0] + lambda[j] == lambda[0])
            continue;
        product *= lambda[j];
        inverseEigenvalues[j] = 1.0 / lambda[j];
        ++r;
    }
    // Uses only the r directions kept: eigenvalues 4 and 0 give product 4, r = 1 and about 0.1995.
    // With none kept, the result is exp(0) = 1.
    normaliser = std::exp(-0.5 * std::log(product) - double(r) * 0.918938533204673);
}

}  // namespace tractml
