#pragma once
// Recursive temporal filters: a rational transfer function B(z)/A(z) in the backward shift
// operator, with builders for the usual shapes and combinations of filters.
//
//   a[0] y[n] = sum_i b[i] x[n-i] - sum_{k>=1} a[k] y[n-k]
#include "RetinaImage.h"

#include <vector>

/// Coefficients of a recursive filter, shared by the scalar filter and the map filters. Holds no
/// signal state; a derived filter sets `started` once it has, and from then on reshaping it is a
/// fatal configuration error.
class BaseRecFilter {
public:
    explicit BaseRecFilter(float step);
    /// Copies the coefficients, the step and `warnOnSum`; the copy has not started.
    BaseRecFilter(const BaseRecFilter& other);
    /// Refused on a started filter; keeps `started`.
    BaseRecFilter& operator=(const BaseRecFilter& other);

    virtual void deleteCoefficients();
    virtual void resetCoefficients();
    virtual void checkNotStarted() const;
    virtual ~BaseRecFilter();
    virtual void idle() {}
    /// Advances the filter's state by one step; nothing to advance here.
    virtual void tempStep() {}

    BaseRecFilter& set_step(float newStep);

    /// First-order low-pass of time constant `tau` (gain 1); `tau` 0 is the identity.
    BaseRecFilter& Exp(float tau);
    /// `n` + 1 equal first-order stages of time constant `tau` / `n` (gain 1).
    BaseRecFilter& ExpCascade(float tau, int n);
    /// A finite gamma kernel of order `n` over `span` time constants (gain 1).
    BaseRecFilter& ExpCascade_nonRec(float tau, int n, int span);
    /// Series connection with `other`.
    BaseRecFilter& Cascade(const BaseRecFilter& other);

    BaseRecFilter& operator+=(const BaseRecFilter& other);
    BaseRecFilter& operator-=(const BaseRecFilter& other);
    /// Scale the numerator; allowed on a started filter.
    BaseRecFilter& operator*=(float g);
    BaseRecFilter& operator/=(float g);

    /// Response to a constant input: sum(b) / sum(a).
    float gain() const;
    /// Writes the step and the coefficients to standard output.
    void print() const;

    int bCount = 1;          ///< numerator coefficients
    int order = 0;           ///< recursive order; `a` holds order + 1 coefficients
    std::vector<float> a;    ///< denominator a[0..order]
    std::vector<float> b;    ///< numerator b[0..bCount-1]
    float step;              ///< time step, in the unit of every time constant given
    bool started = false;    ///< set by a derived filter when it allocates its state
    bool warnOnSum = true;   ///< operator+ warns only when both operands have it
};

/// Parallel connection B1/A1 + B2/A2 (warns about numerical risk unless an operand opted out).
BaseRecFilter operator+(const BaseRecFilter& lhs, const BaseRecFilter& rhs);
/// lhs - rhs, formed as (-rhs) + lhs.
BaseRecFilter operator-(const BaseRecFilter& lhs, const BaseRecFilter& rhs);
BaseRecFilter operator*(const BaseRecFilter& filter, float g);
BaseRecFilter operator*(float g, const BaseRecFilter& filter);
BaseRecFilter operator/(const BaseRecFilter& filter, float g);

/// The filter applied to one scalar signal (impulse responses, plots).
class RecFilter : public BaseRecFilter {
public:
    /// Takes the coefficients only: empty histories, initial value 0.
    RecFilter(const BaseRecFilter& coefficients);
    RecFilter(const RecFilter& other) : RecFilter(static_cast<const BaseRecFilter&>(other)) {}
    RecFilter& operator=(const RecFilter&) = delete;
    ~RecFilter() override;

    void tempStep() override;
    /// Puts the histories in the steady state of a constant input `initValue`.
    virtual void allocateValues();
    /// Adds `v` to the running step's input.
    virtual void feedInput(float v);

    void set_initValue(float v) { initValue = v; }
    /// The output `n` steps back (0: the latest).
    float read(int n = 0) const;
    /// The impulse (or step) response of a copy of this filter over `duration`, drawn into a new
    /// 700 x 300 figure that replaces `out`.
    CImg<float>& plotResponse(CImg<float>& out, bool impulse, float duration, const float* color) const;

    std::vector<float> inputHistory;   ///< x[0] running step's input, x[i] input i steps ago
    std::vector<float> outputHistory;  ///< y[0] latest output, y[k] output k steps earlier
    float initValue = 0.0f;
};

/// Full convolution of two coefficient lists (a polynomial product).
std::vector<float> ConvolveCoefficients(const std::vector<float>& p, const std::vector<float>& q);
