#pragma once
// The table that holds every node to the models' one written step (NeuronModels.h): a small set
// of compartments for each model, stepped once by a node, against the same step evaluated in
// double precision. A row is a model and a node: the CPU node's scalar path and its lanes (at the
// instruction-set level of the engine build a program links: the plain build's beside the GPU
// node's rows, every other level's in that level's lane test program), the GPU node's host
// emulation and, where a device exists, its CUDA build. Each node rounds in single precision (or
// with the device's own exponential), so a row agrees within kAgreementTolerance, not bit for bit.
//
// The cells' categories are ones no node treats apart (no b switched by the voltage, no cap of
// the recovery, no passive dendrite: each node does those its own way and tests them itself), and
// every neuron is one soma, so the step each node takes is the model's alone. A spike is the
// node's too, but every node resets alike (v from element 6, u up by the model's increment):
// the table expects that where the double-precision step passes the peak, and takes either
// outcome where it lands so near the peak that single-precision rounding may fall either side.
#include "testsupport/compute/KernelNetwork.h"

#include "NeuronEnums.h"
#include "NeuronModels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

/// A model of the table: its code, a category of cell no node treats apart, a parameter record
/// (derived elements filled as the project fills them), and the values its compartments start
/// from, about its own rest and peak.
struct SAgreementModel {
    const char* name;  ///< as the project files spell it
    u8 code;
    u8 category;
    f32 P[kModelRecordElements];
    f32 v[9];     ///< voltages, from below rest to where the step passes the peak
    f32 u[2];     ///< recovery values
    f32 I[2];     ///< input currents
    f32 g[4];     ///< conductances (AMPA, NMDA, GABAa, GABAb) of the compartments that have any
};

inline SAgreementModel AgreementModel(u8 code) {
    switch (code) {
    case kModelCodeAdex: {
        SAgreementModel m{"adex", kModelCodeAdex, CategoryCorticalPyramidal, {-70, -50, 0, 100, 2, 40, -70, 2, 60, 2, 0, 0},
                          {-85, -72, -64, -57, -52, -47, -42, -36, -30}, {-10, 40}, {0, 250}, {1.5f, 0.8f, 0.3f, 0.1f}};
        SAdexModel::Derive(m.P);
        return m;
    }
    case kModelCodeQuartic:
        return SAgreementModel{"quartic", kModelCodeQuartic, CategoryCorticalSpinyStellate, {0, 0, 10, 0, 0.1f, 1, -0.5f, 1, 0, 0, 0, 0},
                               {-1.6f, -1.1f, -0.6f, -0.2f, 0.15f, 0.5f, 1.0f, 1.6f, 2.2f}, {-0.3f, 0.4f}, {0, 1.5f},
                               {0.05f, 0.02f, 0.03f, 0.01f}};
    default:
        return SAgreementModel{"izhikevich", kModelCodeIzhikevich, CategoryCorticalPyramidal, {-60, -40, 35, 100, 0.03f, -2, -50, 100, 0.7f, 0, 0, 0},
                               {-78, -66, -55, -47, -38, -20, 0, 18, 30}, {-5, 25}, {0, 180}, {1.5f, 0.8f, 0.3f, 0.1f}};
    }
}

inline constexpr u8 kAgreementModelCodes[] = {kModelCodeIzhikevich, kModelCodeAdex, kModelCodeQuartic};

/// The step lengths each row steps the set at (1 ms takes the CPU node's unit-step form).
inline constexpr f32 kAgreementStepLengths[] = {1.0f, 0.5f};

/// The conductances' decay over the step, as a node is given it.
inline constexpr f32 kAgreementDecay[4] = {0.8187308f, 0.9933555f, 0.8464817f, 0.9933555f};

/// A node's value against the double-precision step: |node - double| <= tolerance max(1, |double|).
/// The CPU node's paths and the host emulation come within 3.1e-7 of it on the table's sets (a
/// few single-precision roundings); the device's fast exponential adds an ulp or so for each
/// unit of its argument, which reaches 10 here (some 1e-6). A wrong term, sign or parameter
/// position moves a step by far more.
inline constexpr double kAgreementTolerance = 1e-5;

/// A compartment of the set, where it starts; and what a node left in it after the step.
struct SAgreementCompartment {
    f32 v, u, I;
    f32 g[4];
};

/// The set of a model: every voltage with every recovery value and current, each without
/// conductances and with the model's (72 compartments: whole vectors of 4 and 8 lanes, four and
/// a half of 16).
inline std::vector<SAgreementCompartment> AgreementCompartments(const SAgreementModel& m) {
    std::vector<SAgreementCompartment> set;
    for (f32 v : m.v)
        for (f32 u : m.u)
            for (f32 I : m.I)
                for (bool conducting : {false, true}) {
                    SAgreementCompartment c{v, u, I, {0, 0, 0, 0}};
                    if (conducting) std::copy(m.g, m.g + 4, c.g);
                    set.push_back(c);
                }
    return set;
}

/// The model's step of one compartment in arithmetic T: the one written step, as the nodes
/// evaluate it.
template <class T>
inline void WrittenStep(const SAgreementModel& m, const T* P, T v, T u, T I, const TModelConductances<T>& g, T dt,
                        T* vNew, T* uNew) {
    switch (m.code) {
    case kModelCodeAdex:
        *vNew = SAdexModel::Voltage(P, v, u, I, g, dt);
        *uNew = SAdexModel::Recovery(P, v, u, *vNew, dt);
        return;
    case kModelCodeQuartic:
        *vNew = SQuarticModel::Voltage(P, v, u, I, g, dt);
        *uNew = SQuarticModel::Recovery(P, v, u, *vNew, dt);
        return;
    default:
        *vNew = SIzhikevichModel::Voltage(P, v, u, I, g, dt, false);
        *uNew = SIzhikevichModel::CapRecovery(
            m.category, SIzhikevichModel::Recovery(P, SIzhikevichModel::EffectiveB(P, m.category, v), v, u, *vNew, dt));
    }
}

/// What the step leaves in a compartment, in double precision: its conductances decayed (the
/// single-precision product every node forms), v and u of the written step, and the reset where
/// v passed the peak.
struct SAgreementExpectation {
    double v, u;
    double g[4];
    bool spike;   ///< v passed the peak
    bool atPeak;  ///< so near it that a node may round to either side
    double vStep, uStep;  ///< the step's values before a reset
    double increment;     ///< what a spike adds to u
};

inline SAgreementExpectation ExpectedStep(const SAgreementModel& m, const SAgreementCompartment& c, f32 dt) {
    double P[kModelRecordElements];
    for (u32 k = 0; k < kModelRecordElements; ++k) P[k] = m.P[k];
    SAgreementExpectation e{};
    for (u32 r = 0; r < 4; ++r) e.g[r] = f32(c.g[r] * kAgreementDecay[r]);
    const TModelConductances<double> g{e.g[0], e.g[1], e.g[2], e.g[3]};
    WrittenStep<double>(m, P, c.v, c.u, c.I, g, dt, &e.vStep, &e.uStep);
    const double peak = P[SIzhikevichModel::Vp];
    e.spike = e.vStep > peak;
    e.atPeak = std::fabs(e.vStep - peak) <= 1e-3 * std::max(1.0, std::fabs(peak));
    e.increment = P[m.code == kModelCodeAdex ? SAdexModel::Increment : SIzhikevichModel::Increment];
    e.v = e.spike ? P[SIzhikevichModel::Reset] : e.vStep;
    e.u = e.spike ? e.uStep + e.increment : e.uStep;
    return e;
}

inline bool AgreesWith(f32 node, double expected) {
    return std::fabs(double(node) - expected) <= kAgreementTolerance * std::max(1.0, std::fabs(expected));
}

/// How far a node's results for the set stepped at `dt` are from the written step: "" when every
/// compartment agrees, else a line for each that does not (its start, the node's and the
/// expected values). `*spikes` and `*quiet` count the compartments that passed the peak and that
/// did not, to show that the set went through both.
inline std::string AgreementProblems(const SAgreementModel& m, const std::vector<SAgreementCompartment>& set, f32 dt,
                                     const std::vector<SAgreementCompartment>& after, u32* spikes, u32* quiet) {
    std::string problems;
    if (after.size() != set.size()) return "the node returned " + std::to_string(after.size()) + " compartments\n";
    u32 wrong = 0;
    for (size_t i = 0; i < set.size(); ++i) {
        const SAgreementCompartment& c = set[i];
        const SAgreementCompartment& n = after[i];
        const SAgreementExpectation e = ExpectedStep(m, c, dt);
        bool agrees = true;
        for (u32 r = 0; r < 4; ++r) agrees = agrees && AgreesWith(n.g[r], e.g[r]);
        if (e.atPeak) {
            // Either side of the peak: the step's own values, or the reset from them.
            const bool below = AgreesWith(n.v, e.vStep) && AgreesWith(n.u, e.uStep);
            const bool reset = n.v == m.P[SIzhikevichModel::Reset] && AgreesWith(n.u, e.uStep + e.increment);
            agrees = agrees && (below || reset);
        } else {
            agrees = agrees && AgreesWith(n.v, e.v) && AgreesWith(n.u, e.u);
            ++*(e.spike ? spikes : quiet);
        }
        if (agrees) continue;
        if (++wrong > 8) continue;  // the first few say enough
        char line[320];
        snprintf(line, sizeof line,
                 "compartment %zu (v %g, u %g, I %g, g %g %g %g %g, dt %g): node v %.9g u %.9g, written step v %.9g "
                 "u %.9g%s\n",
                 i, c.v, c.u, c.I, c.g[0], c.g[1], c.g[2], c.g[3], dt, n.v, n.u, e.v, e.u, e.spike ? " (spiked)" : "");
        problems += line;
    }
    if (wrong > 8) problems += "and " + std::to_string(wrong - 8) + " more at step length " + std::to_string(dt) + "\n";
    return problems;
}

/// The set stepped once by the CPU node at `dt`: one single-compartment neuron per compartment,
/// all of one type, with no background current (the current each takes is its injected one).
/// `lanes`: through the neuron update, which steps a parameter set's compartments side by side
/// in the lanes of the build's instruction set; else compartment by compartment through the
/// node's kernel table, its scalar path.
inline std::vector<SAgreementCompartment> StepOnTheCpuNode(const SAgreementModel& m,
                                                          const std::vector<SAgreementCompartment>& set, f32 dt,
                                                          bool lanes) {
    const u32 count = u32(set.size());
    CKernelNetwork net({count}, dt != 1.0f);
    net.SetType(0, 0, m.code, m.category, m.P, m.P);
    std::vector<u32> offsets(count);
    std::vector<f32> injected(count);
    for (u32 n = 0; n < count; ++n) {
        const SAgreementCompartment& c = set[n];
        SCompartment& k = net.Compartment(n, 0);
        CKernelNetwork::SetState(k, c.v, c.u);
        k.gAmpa = c.g[0];
        k.gNmda = c.g[1];
        k.gGabaA = c.g[2];
        k.gGabaB = c.g[3];
        offsets[n] = n;
        injected[n] = c.I;
    }
    net.block->InjectCurrent = 0.0f;
    net.block->injectedCurrentIndex = offsets.data();
    net.block->injectedCurrents = injected.data();
    net.block->injectedCurrentFlag = 1;
    net.Finalize();
    for (u32 r = 0; r < 4; ++r) net.ctx.decay[r] = kAgreementDecay[r];
    BeginKernelStep(&net.ctx, 1);
    if (lanes)
        UpdateNeuronRange(net.ctx, 0, count);
    else
        for (u32 n = 0; n < count; ++n) UpdateNeuronOneByOne(net.ctx, n, net.Record(n));
    std::vector<SAgreementCompartment> after(count);
    for (u32 n = 0; n < count; ++n) {
        const SCompartment& k = net.Compartment(n, 0);
        after[n] = SAgreementCompartment{k.v, k.u, set[n].I, {k.gAmpa, k.gNmda, k.gGabaA, k.gGabaB}};
    }
    net.block->injectedCurrentIndex = nullptr;
    net.block->injectedCurrents = nullptr;
    return after;
}

/// One row of the table: the model's set stepped by a node (`step(set, dt)` gives the
/// compartments after one step) at every step length, against the written step.
struct SAgreementRow {
    std::string problems;  ///< "" when every compartment agrees
    u32 spikes = 0, quiet = 0;
};

template <class Step>
inline SAgreementRow RunAgreementRow(const SAgreementModel& m, Step&& step) {
    SAgreementRow row;
    const std::vector<SAgreementCompartment> set = AgreementCompartments(m);
    for (f32 dt : kAgreementStepLengths) row.problems += AgreementProblems(m, set, dt, step(set, dt), &row.spikes, &row.quiet);
    return row;
}
