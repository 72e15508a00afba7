// The membrane models' one written step, evaluated in double precision (where its rounding is far
// below what a changed term, sign or parameter position would move), against what it is meant to
// solve: each model's voltage step solves its semi-implicit equation, is the explicit Euler step
// of the free membrane without conductances, and the Izhikevich form's unit step is its general
// step at 1 ms; the recovery step of every model is cut at the crossing of the peak. How the
// nodes' single-precision steps stand to this one is the table of models and nodes
// (testsupport/compute/ModelAgreement.h).
#include "NeuronModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

bool Same(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); }

struct SCase {
    double v, u, I;
    TModelConductances<double> g;
    double dt;
};

std::vector<SCase> Grid(double vLow, double vHigh, double scale) {
    std::vector<SCase> cases;
    const TModelConductances<double> gs[] = {{0, 0, 0, 0}, {1.5, 0.8, 0.3, 0.1}, {0.2, 2.0, 0.0, 0.5}, {3, 3, 1, 1}};
    for (double dt : {1.0, 0.5, 0.1})
        for (int i = 0; i <= 12; ++i)
            for (double u : {-20.0, 0.0, 35.0})
                for (double I : {-50.0, 0.0, 120.0, 400.0})
                    for (const auto& g : gs)
                        cases.push_back(SCase{vLow + (vHigh - vLow) * i / 12.0, scale * u, scale * I,
                                              {scale * g.ampa, scale * g.nmda, scale * g.gabaA, scale * g.gabaB}, dt});
    return cases;
}

// What the synaptic currents take at the new voltage: v' (gAMPA + gNMDA B(v)) + gGABAa (v' + 70)
// + gGABAb (v' + 90).
double SynapticCurrent(const SCase& c, double vNew) {
    return vNew * (c.g.ampa + c.g.nmda * NmdaGate(c.v)) + c.g.gabaA * (vNew + 70) + c.g.gabaB * (vNew + 90);
}

bool Free(const SCase& c) { return c.g.ampa + c.g.nmda + c.g.gabaA + c.g.gabaB == 0; }

// The step solves C (v' - v) / dt = own(v) - u + I - synaptic(v'): `own` the membrane's current.
template <class Own>
void ExpectSolves(double C, const SCase& c, double vNew, Own own) {
    const double rhs = own(c.v) - c.u + c.I - SynapticCurrent(c, vNew);
    const double size = std::fabs(own(c.v)) + std::fabs(c.u) + std::fabs(c.I) + std::fabs(SynapticCurrent(c, vNew)) +
                        std::fabs(C * c.v / c.dt);
    EXPECT_LE(std::fabs(C * (vNew - c.v) / c.dt - rhs), 1e-12 * std::max(1.0, size))
        << "v " << c.v << " u " << c.u << " I " << c.I << " dt " << c.dt;
}

TEST(NeuronModels, TheIzhikevichStepSolvesItsEquation) {
    const double P[kModelRecordElements] = {-60, -40, 35, 100, 0.03, -2, -50, 100, 0.7, 0, 0, 0};
    using M = SIzhikevichModel;
    for (const SCase& c : Grid(-90, 30, 1)) {
        const double vNew = M::Voltage(P, c.v, c.u, c.I, c.g, c.dt, false);
        ExpectSolves(P[M::C], c, vNew, [&](double v) { return M::Current(P, v); });
        if (c.dt == 1.0) {
            EXPECT_TRUE(Same(M::Voltage(P, c.v, c.u, c.I, c.g, c.dt, true), vNew)) << c.v;
        }
        if (Free(c)) {
            EXPECT_TRUE(Same(vNew, c.v + c.dt * (c.I - c.u + M::Current(P, c.v)) / P[M::C])) << c.v;
        }
    }
}

TEST(NeuronModels, TheAdexStepSolvesItsEquation) {
    double P[kModelRecordElements] = {-70, -50, 0, 100, 2, 40, -70, 2, 60, 2, 0, 0};
    using M = SAdexModel;
    auto leak = [&](double v) { return P[M::gL] * (P[M::DeltaT] * std::exp((v - P[M::Vt]) / P[M::DeltaT]) - v + P[M::El]); };
    for (const SCase& c : Grid(-90, -5, 1)) {
        const double vNew = M::Voltage(P, c.v, c.u, c.I, c.g, c.dt);
        ExpectSolves(P[M::C], c, vNew, leak);
        if (Free(c)) {
            EXPECT_TRUE(Same(vNew, c.v + c.dt * (c.I - c.u + leak(c.v)) / P[M::C])) << c.v;
        }
    }
}

TEST(NeuronModels, TheQuarticStepSolvesItsEquation) {
    const double P[kModelRecordElements] = {0, 0, 10, 0, 0.1, 1, -0.5, 1, 0, 0, 0, 0};
    using M = SQuarticModel;
    auto own = [&](double v) { return v * v * v * v + 2 * P[M::a] * v; };
    for (const SCase& c : Grid(-2, 2, 0.01)) {
        const double vNew = M::Voltage(P, c.v, c.u, c.I, c.g, c.dt);
        ExpectSolves(1.0, c, vNew, own);  // no capacitance: the record's C is not read
        if (Free(c)) {
            EXPECT_TRUE(Same(vNew, c.v + c.dt * (c.I - c.u + own(c.v)))) << c.v;
        }
    }
}

// Past the peak, a model's recovery step is its step to the peak itself, of the part of dt before
// the crossing: h = dt (Vp - v) / (v' - v).
template <class Recovery>
u32 ExpectCutAtThePeak(const double* P, const std::vector<SCase>& cases, double (*voltage)(const double*, const SCase&),
                       Recovery recovery) {
    u32 cuts = 0;
    for (const SCase& c : cases) {
        const double vNew = voltage(P, c);
        const double peak = P[SIzhikevichModel::Vp];
        if (!(vNew > peak)) {
            continue;
        }
        ++cuts;
        const double h = c.dt * (peak - c.v) / (vNew - c.v);
        EXPECT_TRUE(Same(recovery(c, vNew, c.dt), recovery(c, peak, h))) << c.v << " " << c.I << " dt " << c.dt;
    }
    return cuts;
}

TEST(NeuronModels, EveryModelsRecoveryStepIsCutAtThePeak) {
    const double izh[kModelRecordElements] = {-60, -40, 35, 100, 0.03, -2, -50, 100, 0.7, 0, 0, 0};
    const double adex[kModelRecordElements] = {-70, -50, 0, 100, 2, 40, -70, 2, 60, 2, 0, 0};
    const double quartic[kModelRecordElements] = {0, 0, 10, 0, 0.1, 1, -0.5, 1, 0, 0, 0, 0};
    u32 cuts = ExpectCutAtThePeak(
        izh, Grid(-90, 34, 1),
        [](const double* P, const SCase& c) { return SIzhikevichModel::Voltage(P, c.v, c.u, c.I, c.g, c.dt, false); },
        [&](const SCase& c, double vNew, double dt) {
            return SIzhikevichModel::Recovery(izh, izh[SIzhikevichModel::b], c.v, c.u, vNew, dt);
        });
    EXPECT_GT(cuts, 20u);
    cuts = ExpectCutAtThePeak(
        adex, Grid(-90, -5, 1),
        [](const double* P, const SCase& c) { return SAdexModel::Voltage(P, c.v, c.u, c.I, c.g, c.dt); },
        [&](const SCase& c, double vNew, double dt) { return SAdexModel::Recovery(adex, c.v, c.u, vNew, dt); });
    EXPECT_GT(cuts, 20u);
    cuts = ExpectCutAtThePeak(
        quartic, Grid(-2, 9.9, 0.01),
        [](const double* P, const SCase& c) { return SQuarticModel::Voltage(P, c.v, c.u, c.I, c.g, c.dt); },
        [&](const SCase& c, double vNew, double dt) { return SQuarticModel::Recovery(quartic, c.v, c.u, vNew, dt); });
    EXPECT_GT(cuts, 20u);
}

// b of the Izhikevich step: relay cells lose it and reticular cells take 2 while the voltage the
// node looks at is above -65 mV; other cells keep their own.
TEST(NeuronModels, TheThalamicCellsSwitchBAtMinus65) {
    const double P[kModelRecordElements] = {-60, -40, 35, 100, 0.03, 15, -50, 100, 0.7, 0, 0, 0};
    using M = SIzhikevichModel;
    struct Case {
        u8 category;
        double v, b;
    };
    const Case cases[] = {{kModelCategoryThalamicRelay, -64, 0},       {kModelCategoryThalamicRelay, -66, 15},
                          {kModelCategoryThalamicReticular, -64, 2},   {kModelCategoryThalamicReticular, -66, 15},
                          {16, -40, 15},                               {kModelCategoryThalamicInterneuron, -40, 15}};
    for (const Case& c : cases) EXPECT_EQ(M::EffectiveB(P, c.category, c.v), c.b) << int(c.category) << " at " << c.v;
}

}  // namespace
