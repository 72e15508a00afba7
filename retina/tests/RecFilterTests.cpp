// The recursive temporal filters: coefficient tables checked against transfer functions computed
// independently in double precision, the scalar filter's responses, the lock and the messages.
#include "RetinaTestUtil.h"
#include "filters/RecFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <vector>

namespace {

using Complex = std::complex<double>;

// H(z) = B(z) / A(z) from the filter's coefficients.
Complex Response(const BaseRecFilter& f, Complex z) {
    // Both tables are indexed by delay, and the feedback terms sit in the denominator with their
    // own signs: a low-pass has a = {1, -e}, not {1, e}. A change of sign convention in the filter
    // would have to be mirrored here.
    Complex num = 0, den = 0;
    for (size_t i = 0; i < f.b.size(); ++i) num += double(f.b[i]) * std::pow(z, -double(i));
    for (size_t k = 0; k < f.a.size(); ++k) den += double(f.a[k]) * std::pow(z, -double(k));
    return num / den;
}

// The first-order low-pass (1 - e) / (1 - e z^-1), e = exp(-step / tau).
Complex LowPass(double step, double tau, Complex z) {
    // For a step of 0.01 and a tau of 0.03, e is about 0.717. The factor 1 - e makes the gain at z
    // = 1 exactly 1.
    const double e = std::exp(-step / tau);
    return (1.0 - e) / (1.0 - e / z);
}

// Pairs a filter with the formula it must match. The build is a function so that it runs inside
// the loop's stderr capture and not while the table is being filled.
struct SCoefficientCase {
    const char* name;
    std::function<BaseRecFilter()> build;
    std::function<Complex(Complex)> reference;
    int order;
    int bCount;
};

const double kStep = 0.01;

// Works on a copy, so the caller's filter keeps its own flag; the flag silences the warning that
// the sum and difference operators print.
BaseRecFilter Quiet(BaseRecFilter f) {
    f.warnOnSum = false;
    return f;
}

}  // namespace

TEST(RecFilterCoefficients, MatchIndependentTransferFunctions) {
    // ExpCascade with n makes n + 1 equal stages of tau / n, so 0.04 with n = 2 is three stages of
    // 0.02; n = 0 is one stage with the full tau. Sums and differences are brought to a common
    // denominator, so the orders add up, and two first-order filters give order 2 with two b
    // coefficients.
    const SCoefficientCase cases[] = {
        {"Exp", [] { return BaseRecFilter(kStep).Exp(0.03f); }, [](Complex z) { return LowPass(kStep, 0.03, z); }, 1, 1},
        {"ExpCascade n=0",
         [] { return BaseRecFilter(kStep).ExpCascade(0.03f, 0); },
         [](Complex z) { return LowPass(kStep, 0.03, z); }, 1, 1},
        {"ExpCascade n=2",
         [] { return BaseRecFilter(kStep).ExpCascade(0.04f, 2); },
         [](Complex z) { return std::pow(LowPass(kStep, 0.02, z), 3); }, 3, 1},
        {"Cascade",
         [] {
             BaseRecFilter f(kStep);
             f.Exp(0.02f);
             return f.Cascade(BaseRecFilter(kStep).Exp(0.05f));
         },
         [](Complex z) { return LowPass(kStep, 0.02, z) * LowPass(kStep, 0.05, z); }, 2, 1},
        {"sum of two exponentials",
         [] { return Quiet(BaseRecFilter(kStep).Exp(0.02f)) + BaseRecFilter(kStep).Exp(0.05f); },
         [](Complex z) { return LowPass(kStep, 0.02, z) + LowPass(kStep, 0.05, z); }, 2, 2},
        {"difference operator",
         [] { return Quiet(BaseRecFilter(kStep)) - Quiet(BaseRecFilter(kStep).Exp(0.03f)) * 0.7f; },
         [](Complex z) { return 1.0 - 0.7 * LowPass(kStep, 0.03, z); }, 1, 2},
        {"difference in place",
         [] {
             BaseRecFilter f(kStep);
             f.Exp(0.01f);
             // The right side is scaled before it is subtracted, so the 0.8 applies to the slow
             // low-pass alone and not to the whole difference.
             f -= Quiet(BaseRecFilter(kStep).Exp(0.1f)) * 0.8f;
             return f;
         },
         [](Complex z) { return LowPass(kStep, 0.01, z) - 0.8 * LowPass(kStep, 0.1, z); }, 2, 2},
    };
    for (const SCoefficientCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Swallows whatever the builders print; this test judges coefficients only.
        testing::internal::CaptureStderr();
        const BaseRecFilter f = c.build();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(f.order, c.order);
        EXPECT_EQ(f.bCount, c.bCount);
        // The table a also stores the leading coefficient of delay 0, hence one entry more than
        // the order.
        ASSERT_EQ(f.a.size(), size_t(f.order) + 1);
        ASSERT_EQ(f.b.size(), size_t(f.bCount));
        // Samples the unit circle from w = 0, the gain for a constant input, to almost pi, the
        // fastest alternation a sampled signal can hold. Agreement here is checked on responses,
        // so it does not depend on how the coefficients are scaled.
        for (double w : {0.0, 0.1, 0.7, 1.9, 3.14159}) {
            const Complex z = std::polar(1.0, w);
            const Complex got = Response(f, z), want = c.reference(z);
            EXPECT_NEAR(got.real(), want.real(), 2e-4 * (1 + std::abs(want))) << "w=" << w;
            EXPECT_NEAR(got.imag(), want.imag(), 2e-4 * (1 + std::abs(want))) << "w=" << w;
        }
    }
}

TEST(RecFilterCoefficients, TablesOfTheBuilders) {
    const float tau = 0.04f, step = 0.01f;
    // Each of the three stages has tau / 2 = 0.02, so e = exp(-0.5), about 0.607.
    const double e = std::exp(-2.0 * step / tau);
    BaseRecFilter cascade(step);
    cascade.ExpCascade(tau, 2);
    // These are the terms of (1 - e z^-1)^3, about 1, -1.820, 1.104 and -0.223. The single b is (1
    // - e)^3, about 0.061, which brings the overall gain back to 1.
    const double a[] = {1, -3 * e, 3 * e * e, -e * e * e};
    ASSERT_EQ(cascade.a.size(), 4u);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(cascade.a[size_t(k)], a[k], 1e-6) << k;
    EXPECT_NEAR(cascade.b[0], std::pow(1 - e, 3), 1e-7);
    EXPECT_NEAR(cascade.gain(), 1.0, 1e-4);

    const double e1 = std::exp(-step / 0.02), e2 = std::exp(-step / 0.05);
    BaseRecFilter f1(step), f2(step);
    f1.Exp(0.02f);
    f2.Exp(0.05f);
    testing::internal::CaptureStderr();
    const BaseRecFilter sum = f1 + f2;
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Position 0 means that the warning comes first, and the search from position 1 shows that one
    // sum warns only once.
    EXPECT_EQ(warnings.find("WARNING in BaseRecFilter: Using operator+ when initializing your recursive filters. "
                            "Watch out!"),
              0u);
    EXPECT_EQ(warnings.find("WARNING", 1), std::string::npos);
    ASSERT_EQ(sum.b.size(), 2u);
    // The numerator is (1 - e1)(1 - e2 z^-1) + (1 - e2)(1 - e1 z^-1). With e1 = 0.607 and e2 =
    // 0.819 this gives b of about 0.575 and -0.432, over a of 1, -1.425 and 0.497.
    EXPECT_NEAR(sum.b[0], (1 - e1) + (1 - e2), 1e-6);
    EXPECT_NEAR(sum.b[1], -(1 - e1) * e2 - e1 * (1 - e2), 1e-6);
    EXPECT_NEAR(sum.a[1], -(e1 + e2), 1e-6);
    EXPECT_NEAR(sum.a[2], e1 * e2, 1e-6);

    // 21 stages: binomials past what 32-bit products hold (C(21, 10) = 352716).
    BaseRecFilter long21(step);
    long21.ExpCascade(0.4f, 20);
    const double e21 = std::exp(-step / (0.4 / 20));
    double binomial = 1;
    ASSERT_EQ(long21.a.size(), 22u);
    // The binomial is carried along from one k to the next: 1, then 1 * 21 / 1 = 21, then 21 * 20
    // / 2 = 210. The tolerance grows with it because the float coefficients reach large values and
    // their rounding error scales alike.
    for (int k = 0; k <= 21; ++k) {
        EXPECT_NEAR(long21.a[size_t(k)], std::pow(-e21, k) * binomial, 1e-5 * binomial) << k;
        binomial = binomial * (21 - k) / (k + 1);
    }

    // Identity shapes.
    for (BaseRecFilter f : {BaseRecFilter(step).Exp(0), BaseRecFilter(step).ExpCascade(0, 3)}) {
        EXPECT_EQ(f.order, 0);
        EXPECT_EQ(f.bCount, 1);
        EXPECT_EQ(f.a, std::vector<float>{1.0f});
        EXPECT_EQ(f.b, std::vector<float>{1.0f});
    }
}

TEST(RecFilterCoefficients, GammaKernelIsNormalisedAndShortKernelPassesNothing) {
    const float tau = 0.05f, step = 0.01f;
    const int n = 2, span = 6;
    testing::internal::CaptureStderr();
    BaseRecFilter f(step);
    f.ExpCascade_nonRec(tau, n, span);
    const std::string printed = testing::internal::GetCapturedStderr();
    // The kernel is cut off after span * tau: 6 * 0.05 / 0.01 = 30 samples.
    ASSERT_EQ(f.bCount, 30);
    std::vector<double> kernel(30);
    double total = 0;
    for (int k = 0; k < 30; ++k) {
        // Time is measured in units of tau / n = 0.025, so sample 1 has t = 0.4. The curve t^n
        // exp(-t) peaks at t = n = 2, which is sample 5, or 0.05 seconds: tau itself.
        const double t = k * step / (tau / n);
        kernel[size_t(k)] = std::pow(t, n) * std::exp(-t);
        total += kernel[size_t(k)];
    }
    for (int k = 0; k < 30; ++k) EXPECT_NEAR(f.b[size_t(k)], kernel[size_t(k)] / total, 1e-6) << k;
    EXPECT_EQ(printed.rfind("Gain of the cascade: 1", 0), 0u) << printed;

    testing::internal::CaptureStderr();
    BaseRecFilter tiny(step);
    // The span of 2 * 0.001 is shorter than one step of 0.01, and the kernel is zero at t = 0, so
    // there is nothing to normalise. The output must then be 0 and not the NaN that dividing by a
    // zero sum would give.
    tiny.ExpCascade_nonRec(0.001f, 1, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Gain of the cascade: 0\n");
    RecFilter r(tiny);
    r.feedInput(5.0f);
    r.tempStep();
    EXPECT_EQ(r.read(0), 0.0f);
}

TEST(RecFilter, ImpulseResponseOfTheLowPass) {
    const float tau = 0.03f, step = 0.01f;
    BaseRecFilter coefficients(step);
    coefficients.Exp(tau);
    RecFilter f(coefficients);
    const double e = std::exp(-double(step) / tau);
    for (int k = 0; k < 40; ++k) {
        // The input is fed once and must be used up by the step that follows, or the later outputs
        // would not decay. The response starts in that same step: about 0.283, 0.203, 0.146.
        if (k == 0) f.feedInput(1.0f);
        f.tempStep();
        EXPECT_NEAR(f.read(0), (1 - e) * std::pow(e, k), 1e-6) << "step " << k;
        // read(1) is the output one step back, so it is compared only once there has been an
        // earlier step.
        if (k > 0) {
            EXPECT_NEAR(f.read(1), (1 - e) * std::pow(e, k - 1), 1e-6) << "step " << k;
        }
    }
}

TEST(RecFilter, ConstantInitialValueIsItsSteadyState) {
    BaseRecFilter coefficients(0.01f);
    coefficients.ExpCascade(0.05f, 2);
    coefficients *= 3.0f;
    RecFilter f(coefficients);
    // Set before the first step, so the history starts as if 2 had been fed forever. The cascade
    // has gain 1 and is scaled by 3, so the output is 6 from step 0 on, with no rise from zero.
    f.set_initValue(2.0f);
    for (int k = 0; k < 20; ++k) {
        f.feedInput(2.0f);
        f.tempStep();
        EXPECT_NEAR(f.read(0), 2.0f * f.gain(), 1e-4) << k;
    }
    // Several inputs in one step add up; the copy starts afresh.
    RecFilter copy(f);
    EXPECT_TRUE(copy.outputHistory.empty());
    EXPECT_FALSE(copy.started);
}

TEST(RecFilter, ReadBeyondTheOrderIsReported) {
    BaseRecFilter coefficients(0.01f);
    coefficients.Exp(0.05f);
    RecFilter f(coefficients);
    f.tempStep();
    testing::internal::CaptureStderr();
    // The filter has order 1, so 0 and 1 are the valid indices; 2 is reported and gives 0 without
    // ending the process.
    EXPECT_EQ(f.read(2), 0.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error in RecFilter::read(int n): Index n is bigger than the filter's recursive order!\n");
    testing::internal::CaptureStderr();
    // The step above has already set up the histories, so this explicit call is the second one and
    // is refused.
    f.allocateValues();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR in RecFilter::allocateValues() : can only be called once\n");
}

TEST(RecFilter, PrintWritesStepAndCoefficients) {
    BaseRecFilter f(0.5f);
    f.Exp(0.5f);
    testing::internal::CaptureStdout();
    f.print();
    const std::string text = testing::internal::GetCapturedStdout();
    // Here e = exp(-1), about 0.3679, so b is 0.632... and a is 1 and -0.367.... The expected text
    // stops after three decimals and leaves the print precision open.
    EXPECT_EQ(text.rfind("BASE RECFILTER:\nstep: 0.5\n b: 0.632", 0), 0u) << text;
    EXPECT_NE(text.find("\n a: 1 -0.367"), std::string::npos) << text;
}

TEST(RecFilterDeathTest, ReshapingAStartedFilterEndsTheProcess) {
    const std::string locked =
        Literal("Error in BaseRecFilter: You're changing parameter of a filter after it has started to function.");
    // The operations take the base type, so the lock must hold for calls made through a base
    // reference too, plain assignment included.
    const std::function<void(BaseRecFilter&)> operations[] = {
        [](BaseRecFilter& f) { f.Exp(0.1f); },
        [](BaseRecFilter& f) { f.ExpCascade(0.1f, 1); },
        [](BaseRecFilter& f) { f.ExpCascade_nonRec(0.1f, 1, 3); },
        [](BaseRecFilter& f) { f.Cascade(BaseRecFilter(0.01f)); },
        [](BaseRecFilter& f) { f = BaseRecFilter(0.01f); },
        [](BaseRecFilter& f) { f += BaseRecFilter(0.01f); },
        [](BaseRecFilter& f) { f -= BaseRecFilter(0.01f); },
    };
    for (const auto& operation : operations) {
        BaseRecFilter coefficients(0.01f);
        RecFilter f(coefficients);
        // One step is what locks the filter. It runs in the parent, and the child started by
        // EXPECT_EXIT inherits the locked state.
        f.tempStep();
        EXPECT_EXIT(operation(f), FatalExit(), locked);
    }
    // Scaling is still allowed.
    RecFilter f{BaseRecFilter(0.01f)};
    f.tempStep();
    f *= 2.0f;
    f /= 4.0f;
    // A new filter passes its input through with b = {1}, so scaling gives 1 * 2 / 4 = 0.5.
    EXPECT_EQ(f.b[0], 0.5f);
}

TEST(RecFilterDeathTest, BadArgumentsEndTheProcess) {
    // The calls are wrapped so that the filters are built and fail inside the death-test child.
    // The NaN step checks how the time steps are compared: NaN is unequal to everything, yet a
    // test such as "difference greater than a tolerance" is false for it and would let it through.
    struct SCase {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[] { BaseRecFilter(0.01f).Exp(-1); },
         "error in BaseRecFilter function Exp(): you asked for an exponential filtering with negative time parameter"},
        {[] { BaseRecFilter(0.01f).ExpCascade(-1, 2); },
         "Error in BaseRecFilter function ExpCascade(): you asked for an exponential filtering with negative time "
         "parameter."},
        {[] { BaseRecFilter(0.01f).ExpCascade(1, -2); },
         "Error in BaseRecFilter function ExpCascade(): you asked for a negative Gamma exponent."},
        {[] { BaseRecFilter(0.01f).ExpCascade_nonRec(-1, 2, 3); },
         "Error in BaseRecFilter function ExpCascade_nonRec(): you asked for an exponential filtering with negative "
         "time parameter"},
        {[] { BaseRecFilter(0.01f).Cascade(BaseRecFilter(0.02f)); },
         "error in BaseRecFilter function Cascade: different time steps for the two filters."},
        {[] { (void)(Quiet(BaseRecFilter(0.01f)) + BaseRecFilter(0.02f)); },
         "Error in BaseRecFilter operator+ : different time steps for the two maps."},
        {[] { (void)(Quiet(BaseRecFilter(0.01f)) + BaseRecFilter(NAN)); },
         "Error in BaseRecFilter operator+ : different time steps for the two maps."},
    };
    for (const SCase& c : cases) EXPECT_EXIT(c.call(), FatalExit(), Literal(c.text)) << c.text;
}
