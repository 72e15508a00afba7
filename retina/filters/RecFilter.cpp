/*
 * Builds the coefficients of recursive filters and runs them on a scalar signal. Builders replace
 * a and b, while cascades and sums combine two filters through polynomial products, so the result
 * is again a pair of coefficient lists with matching bCount and order. The scalar filter adds
 * histories: feedInput accumulates into slot 0, tempStep computes an output and shifts, and read
 * returns it. The first feed or step allocates the histories and sets started, after which the
 * builders refuse to reshape the filter.
 */
#include "RecFilter.h"

#include "RetinaMessages.h"

#include <cmath>
#include <cstdint>
#include <iostream>

namespace {

const char* const kStartedText =
    "Error in BaseRecFilter: You're changing parameter of a filter after it has started to function.";

// Binomial coefficient, exact for every cascade a float filter can hold (the product form in 32
// bits would overflow past 12 stages).
float Binomial(int m, int k) {
    uint64_t c = 1;
    // After round i, c is the binomial coefficient of m - k + i over i, so the division is exact:
    // for m = 4 and k = 2 it goes 1, 3, 6.
    for (int i = 1; i <= k; ++i) c = c * uint64_t(m - k + i) / uint64_t(i);
    return float(c);
}

bool SameStep(float s1, float s2) { return !std::isnan(s1) && !std::isnan(s2) && s1 == s2; }

}  // namespace

// Entry i sums the products whose indices add up to i, so {1, 2} with {1, 3} gives {1, 5, 6}.
std::vector<float> ConvolveCoefficients(const std::vector<float>& p, const std::vector<float>& q) {
    if (p.empty() || q.empty()) return {};
    std::vector<float> c(p.size() + q.size() - 1, 0.0f);
    for (size_t i = 0; i < c.size(); ++i) {
        float sum = 0.0f;
        const size_t jFirst = i >= q.size() ? i - (q.size() - 1) : 0;
        for (size_t j = jFirst; j <= i && j < p.size(); ++j) sum += p[j] * q[i - j];
        c[i] = sum;
    }
    return c;
}

BaseRecFilter::BaseRecFilter(float step) : a{1.0f}, b{1.0f}, step(step) {}

BaseRecFilter::BaseRecFilter(const BaseRecFilter& other)
    : bCount(other.bCount), order(other.order), a(other.a), b(other.b), step(other.step),
      started(false), warnOnSum(other.warnOnSum) {}

BaseRecFilter& BaseRecFilter::operator=(const BaseRecFilter& other) {
    checkNotStarted();
    if (this == &other) return *this;
    std::vector<float> newA = other.a, newB = other.b;
    bCount = other.bCount;
    order = other.order;
    step = other.step;
    warnOnSum = other.warnOnSum;
    deleteCoefficients();
    a = std::move(newA);
    b = std::move(newB);
    return *this;
}

BaseRecFilter::~BaseRecFilter() = default;

void BaseRecFilter::deleteCoefficients() {
    a.clear();
    b.clear();
}

void BaseRecFilter::resetCoefficients() {
    a.assign(1, 1.0f);
    b.assign(1, 1.0f);
    order = 0;
    bCount = 1;
}

void BaseRecFilter::checkNotStarted() const {
    if (started) RetinaFatal(kStartedText);
}

// Existing coefficients are not recomputed, so the step has to be set before calling a builder
// that uses it.
BaseRecFilter& BaseRecFilter::set_step(float newStep) {
    step = newStep;
    return *this;
}

BaseRecFilter& BaseRecFilter::Exp(float tau) {
    checkNotStarted();
    deleteCoefficients();
    if (tau < 0)
        RetinaFatal("error in BaseRecFilter function Exp(): you asked for an exponential filtering with negative "
                    "time parameter");
    if (tau == 0) {
        resetCoefficients();
        return *this;
    }
    // e is the share of the previous output kept over one step. With step equal to tau it is about
    // 0.368, giving b = {0.632} and a = {1, -0.368}, whose gain is 1.
    const float e = std::exp(-step / tau);
    order = 1;
    bCount = 1;
    a = {1.0f, -e};
    b = {1.0f - e};
    return *this;
}

BaseRecFilter& BaseRecFilter::ExpCascade(float tau, int n) {
    checkNotStarted();
    deleteCoefficients();
    if (tau < 0)
        RetinaFatal("Error in BaseRecFilter function ExpCascade(): you asked for an exponential filtering with "
                    "negative time parameter.");
    if (n < 0) RetinaFatal("Error in BaseRecFilter function ExpCascade(): you asked for a negative Gamma exponent.");
    if (tau == 0) {
        resetCoefficients();
        return *this;
    }
    // The denominator is (1 - e z)^m expanded by the binomial theorem, and each stage contributes
    // a factor 1 - e to b[0], which holds the gain at 1. For n = 2 and tau = 10, three stages of
    // time constant 5 give a = {1, -3e, 3e^2, -e^3}. With n = 0 the result is that of Exp.
    const int m = n + 1;
    const float stageTau = n != 0 ? tau / float(n) : tau;
    const float e = std::exp(-step / stageTau);
    order = m;
    bCount = 1;
    b = {powf(1.0f - e, float(m))};
    a.resize(size_t(m) + 1);
    for (int k = 0; k <= m; ++k) a[size_t(k)] = powf(-e, float(k)) * Binomial(m, k);
    return *this;
}

BaseRecFilter& BaseRecFilter::ExpCascade_nonRec(float tau, int n, int span) {
    checkNotStarted();
    deleteCoefficients();
    if (tau < 0)
        RetinaFatal("Error in BaseRecFilter function ExpCascade_nonRec(): you asked for an exponential filtering "
                    "with negative time parameter");
    const float stageTau = n != 0 ? tau / float(n) : tau;
    // Kernel length in steps, rounded down: tau 10, span 3 and step 1 give 30 coefficients. A tau
    // of 0 gives length 0 and so a silent filter, not the identity that Exp builds.
    const float length = std::floor(tau * float(span) / step);
    order = 0;
    a = {1.0f};
    if (!(length >= 1.0f)) {
        // Shorter than one step: a kernel that passes nothing, rather than a filter without the
        // slot that collects its input.
        bCount = 1;
        b = {0.0f};
    } else {
        bCount = int(length);
        b.resize(size_t(bCount));
        for (int k = 0; k < bCount; ++k) {
            const float t = float(k) * step / stageTau;
            b[size_t(k)] = powf(t, float(n)) * std::exp(-t);
        }
        const float s = gain();
        for (float& v : b) v /= s;
    }
    std::cerr << "Gain of the cascade: " << gain() << std::endl;
    return *this;
}

BaseRecFilter& BaseRecFilter::Cascade(const BaseRecFilter& other) {
    checkNotStarted();
    if (!SameStep(step, other.step))
        RetinaFatal("error in BaseRecFilter function Cascade: different time steps for the two filters.");
    // Both products are formed before the old lists are cleared, so a filter can be cascaded with
    // itself: a = {1, -0.5} becomes {1, -1, 0.25}.
    std::vector<float> newB = ConvolveCoefficients(b, other.b);
    std::vector<float> newA = ConvolveCoefficients(a, other.a);
    deleteCoefficients();
    b = std::move(newB);
    a = std::move(newA);
    bCount = int(b.size());
    order = int(a.size()) - 1;
    return *this;
}

BaseRecFilter operator+(const BaseRecFilter& lhs, const BaseRecFilter& rhs) {
    if (lhs.warnOnSum && rhs.warnOnSum)
        RetinaError("WARNING in BaseRecFilter: Using operator+ when initializing your recursive filters. Watch "
                    "out!... This can be an easy source of numerical instability, and also of unnecessary "
                    "calculations. Use it only between filters of small recursive order.");
    if (!SameStep(lhs.step, rhs.step))
        RetinaFatal("Error in BaseRecFilter operator+ : different time steps for the two maps.");
    BaseRecFilter sum(lhs.step);
    sum.a = ConvolveCoefficients(lhs.a, rhs.a);
    sum.order = lhs.order + rhs.order;
    // Over the common denominator A1 A2 the numerator is B1 A2 + A1 B2. Common factors are not
    // cancelled: b = {0.5}, a = {1, -0.5} added to itself gives b = {1, -0.5}, a = {1, -1, 0.25},
    // so the order doubles.
    const std::vector<float> p = ConvolveCoefficients(lhs.b, rhs.a);
    const std::vector<float> q = ConvolveCoefficients(lhs.a, rhs.b);
    const std::vector<float>& longer = p.size() >= q.size() ? p : q;
    const std::vector<float>& shorter = p.size() >= q.size() ? q : p;
    sum.b = longer;
    for (size_t i = 0; i < shorter.size(); ++i) sum.b[i] = p[i] + q[i];
    sum.bCount = int(sum.b.size());
    return sum;
}

BaseRecFilter operator-(const BaseRecFilter& lhs, const BaseRecFilter& rhs) {
    // The identity minus a low-pass with b = {0.5}, a = {1, -0.5} gives b = {0.5, -0.5} and the
    // same a: its gain is 0, so a constant input is blocked.
    BaseRecFilter negated(rhs);
    for (float& v : negated.b) v = -v;
    return negated + lhs;
}

// The assignment refuses a started filter, and it takes warnOnSum from the newly built sum, where
// it is true.
BaseRecFilter& BaseRecFilter::operator+=(const BaseRecFilter& other) { return *this = *this + other; }

BaseRecFilter& BaseRecFilter::operator-=(const BaseRecFilter& other) { return *this = *this - other; }

BaseRecFilter& BaseRecFilter::operator*=(float g) {
    // Only b changes, so the order and any histories stay valid; outputs already recorded keep
    // their old scale.
    for (float& v : b) v *= g;
    return *this;
}

BaseRecFilter& BaseRecFilter::operator/=(float g) {
    for (float& v : b) v /= g;
    return *this;
}

BaseRecFilter operator*(const BaseRecFilter& filter, float g) {
    BaseRecFilter scaled(filter);
    for (float& v : scaled.b) v *= g;
    return scaled;
}

BaseRecFilter operator*(float g, const BaseRecFilter& filter) { return filter * g; }

BaseRecFilter operator/(const BaseRecFilter& filter, float g) { return filter * (1.0f / g); }

// In the steady state every delayed term is equal, so the recursion reduces to this ratio. If a
// sums to zero, the division gives infinity or NaN.
float BaseRecFilter::gain() const {
    float sb = 0.0f, sa = 0.0f;
    for (float v : b) sb += v;
    for (float v : a) sa += v;
    return sb / sa;
}

void BaseRecFilter::print() const {
    std::cout << "BASE RECFILTER:" << std::endl;
    std::cout << "step: " << step << std::endl;
    std::cout << " b: ";
    for (float v : b) std::cout << v << " ";
    std::cout << std::endl << " a: ";
    for (float v : a) std::cout << v << " ";
    std::cout << std::endl;
}

RecFilter::RecFilter(const BaseRecFilter& coefficients) : BaseRecFilter(coefficients) {}

RecFilter::~RecFilter() = default;

void RecFilter::allocateValues() {
    if (started) RetinaError("ERROR in RecFilter::allocateValues() : can only be called once");
    inputHistory.assign(size_t(bCount), initValue);
    if (!inputHistory.empty()) inputHistory[0] = 0.0f;
    outputHistory.assign(size_t(order) + 1, initValue * gain());
    started = true;
}

void RecFilter::feedInput(float v) {
    if (!started) allocateValues();
    if (!inputHistory.empty()) inputHistory[0] += v;
}

void RecFilter::tempStep() {
    if (!started) allocateValues();
    // Shifting from the oldest end moves each value before it is overwritten.
    for (int k = order; k >= 1; --k) outputHistory[size_t(k)] = outputHistory[size_t(k) - 1];
    float y = 0.0f;
    if (bCount >= 1) {
        y = b[0] * inputHistory[0];
        for (int i = 1; i < bCount; ++i) y += b[size_t(i)] * inputHistory[size_t(i)];
    }
    for (int k = 1; k <= order; ++k) y -= a[size_t(k)] * outputHistory[size_t(k)];
    if (a[0] != 1.0f) y /= a[0];
    outputHistory[0] = y;
    // Inputs shift only after the sum has used them, and slot 0 is then cleared for the next
    // feeds. A single input of 1 through b = {0.5}, a = {1, -0.5} yields 0.5, 0.25, 0.125.
    for (int i = bCount - 1; i >= 1; --i) inputHistory[size_t(i)] = inputHistory[size_t(i) - 1];
    if (bCount >= 1) inputHistory[0] = 0.0f;
}

float RecFilter::read(int n) const {
    if (n > order) {
        RetinaError("Error in RecFilter::read(int n): Index n is bigger than the filter's recursive order!");
        return 0.0f;
    }
    // Before the first feed or step the history is empty, and the output reads as 0.
    if (n < 0 || size_t(n) >= outputHistory.size()) return 0.0f;
    return outputHistory[size_t(n)];
}
