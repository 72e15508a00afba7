// The membrane models' declaration: the two written forms of each model's step (the CPU node's
// and the GPU node's) are one equation. Evaluated in double precision, where their rounding is far
// below what a changed term, sign or parameter position would move, they must agree on a grid
// of states, currents, conductances and step lengths; the single-precision forms the nodes run
// are then equal up to their rounding.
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

std::vector<SCase> Grid(double vLow, double vHigh) {
    std::vector<SCase> cases;
    const TModelConductances<double> gs[] = {{0, 0, 0, 0}, {1.5, 0.8, 0.3, 0.1}, {0.2, 2.0, 0.0, 0.5}, {3, 3, 1, 1}};
    for (double dt : {1.0, 0.5, 0.1})
        for (int i = 0; i <= 12; ++i)
            for (double u : {-20.0, 0.0, 35.0})
                for (double I : {-50.0, 0.0, 120.0, 400.0})
                    for (const auto& g : gs) cases.push_back(SCase{vLow + (vHigh - vLow) * i / 12.0, u, I, g, dt});
    return cases;
}

TEST(NeuronModels, BothFormsOfTheIzhikevichStepAreOneEquation) {
    const double P[kModelRecordElements] = {-60, -40, 35, 100, 0.03, -2, -50, 100, 0.7, 0, 0, 0};
    using M = SIzhikevichModel;
    u32 cuts = 0;
    for (const SCase& c : Grid(-90, 30)) {
        const double cpu = M::Voltage(P, c.v, c.u, c.I, c.g, c.dt, false);
        EXPECT_TRUE(Same(M::DeviceVoltage(P, c.v, c.u, c.I, c.g, c.dt), cpu)) << c.v << " " << c.I << " dt " << c.dt;
        if (c.dt == 1.0) {
            EXPECT_TRUE(Same(M::Voltage(P, c.v, c.u, c.I, c.g, c.dt, true), cpu)) << c.v;
        }
        // Without conductances the step is the explicit Euler step of the free membrane.
        if (c.g.ampa + c.g.nmda + c.g.gabaA + c.g.gabaB == 0) {
            EXPECT_TRUE(Same(cpu, c.v + c.dt * (c.I - c.u + M::Current(P, c.v)) / P[M::C])) << c.v;
        }
        for (u8 category : {u8(16), kModelCategoryThalamicRelay, kModelCategoryThalamicReticular}) {
            const double b = M::EffectiveB(P, category, c.v);
            EXPECT_TRUE(Same(M::DeviceRecovery(P, b, c.v, c.u, cpu, c.dt), M::Recovery(P, b, c.v, c.u, cpu, c.dt))) << c.v;
        }
        if (cpu > P[M::Vp]) ++cuts;
    }
    EXPECT_GT(cuts, 20u);  // the recovery step was cut at the peak in some cases
}

TEST(NeuronModels, BothFormsOfTheAdexStepAreOneEquation) {
    double P[kModelRecordElements] = {-70, -50, 0, 100, 2, 40, -70, 2, 60, 2, 0, 0};
    using M = SAdexModel;
    P[M::InvDeltaT] = 1.0 / P[M::DeltaT];  // as the project derives it
    P[M::ExpVtDeltaT] = std::exp(P[M::Vt] / P[M::DeltaT]);
    u32 cuts = 0;
    for (const SCase& c : Grid(-90, -5)) {
        const double cpu = M::Voltage(P, c.v, c.u, c.I, c.g, c.dt);
        EXPECT_TRUE(Same(M::DeviceVoltage(P, c.v, c.u, c.I, c.g, c.dt), cpu)) << c.v << " " << c.I << " dt " << c.dt;
        EXPECT_TRUE(Same(M::DeviceRecovery(P, c.v, c.u, cpu, c.dt), M::Recovery(P, c.v, c.u, cpu, c.dt))) << c.v;
        if (c.g.ampa + c.g.nmda + c.g.gabaA + c.g.gabaB == 0) {
            const double leak = P[M::gL] * (P[M::DeltaT] * std::exp((c.v - P[M::Vt]) / P[M::DeltaT]) - c.v + P[M::El]);
            EXPECT_TRUE(Same(cpu, c.v + c.dt * (c.I - c.u + leak) / P[M::C])) << c.v;
        }
        if (cpu > P[M::Vp]) ++cuts;
    }
    EXPECT_GT(cuts, 20u);
}

}  // namespace
