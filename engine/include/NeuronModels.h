#pragma once
// The membrane models, each declared once: the names of its parameters (positions in the
// 12-element parameter record that the project derives for every neuron type, two records per
// type, soma then dendrites), its derived values and its equations for one step, each written
// once. The CPU compute node's kernels (one compartment, or lanes of compartments side by side)
// and the GPU node's kernels (the host emulation and the CUDA build) all evaluate these
// functions; what differs between them is the arithmetic they are evaluated in, a policy
// (TModelArithmetic<T>, below): the number type, the lanes, the exponential, the choice per
// compartment. A node's results are fixed to the rounding of this one form: the CPU node's spike
// for spike (its digests), the GPU node's up to its own exponential and the multiply-adds its
// compiler fuses. What each node does around the step (which record a compartment takes, the
// spike test, the reset, the order of reset and caps, the voltage the thalamic rules look at, the
// switched kernels) stays with the node.
//
// Header only, below the project reader: the project fills the parameter records by these
// positions and derives their derived elements here, and a compute node built apart from the
// engine includes it with the compute interface.
#include "varnel/VarnelTypes.h"

#if !defined(__CUDA_ARCH__)
#include <cmath>
#endif

/// A model function: compiled for the host and, under nvcc, for the device as well; inlined into
/// the hot loops either way.
#if defined(__CUDACC__)
#define MODEL_FN __host__ __device__ __forceinline__
#else
#define MODEL_FN __attribute__((always_inline)) inline
#endif

/// Elements of one parameter record.
inline constexpr u32 kModelRecordElements = 12;

/// Model codes (a neuron type's `typeModel`).
inline constexpr u8 kModelCodeIzhikevich = 0;
inline constexpr u8 kModelCodeAdex = 1;
inline constexpr u8 kModelCodeQuartic = 2;

/// Neuron categories whose cells the equations treat apart.
inline constexpr u8 kModelCategoryNonBasket = 1;      ///< dendrites passive ("izhikevich", CPU node)
inline constexpr u8 kModelCategoryNonBasketLts = 2;   ///< recovery capped
inline constexpr u8 kModelCategoryThalamicReticular = 33;  ///< b = 2 above -65 mV
inline constexpr u8 kModelCategoryThalamicInterneuron = 34;  ///< recovery capped
inline constexpr u8 kModelCategoryThalamicRelay = 40;  ///< b = 0 above -65 mV

/// The receptor conductances of a compartment for the step (already decayed).
template <class T>
struct TModelConductances {
    T ampa, nmda, gabaA, gabaB;
};

/// Reversal potentials of GABAa and GABAb, as the positive distances that the equations add
/// (AMPA and NMDA reverse at 0 mV).
inline constexpr f32 kModelEGabaA = 70.0f;
inline constexpr f32 kModelEGabaB = 90.0f;

/// The arithmetic a model's step is written in, the one thing a node brings to it: the number
/// type T of one compartment's values (f32 on the nodes, double in the tests' evaluation of the
/// same step), or of several compartments side by side (the CPU node's lanes,
/// compute/ModelLanes.h, which specialises this policy). The equations only add, multiply and
/// divide values of T, take Exp of them and choose between them per compartment: a comparison of
/// two values gives a mask (bool here, one per lane there), Where picks by it, Any and All tell
/// whether some or every compartment takes the rare side, so that its work is done only then (a
/// device's thread branches for its own compartment; lanes work out both sides and pick).
template <class T>
struct TModelArithmetic {
    /// A constant of the equations as a value of T.
    MODEL_FN static T Value(f32 x) { return T(x); }
    /// a where `mask` is set, else b.
    template <class M>
    MODEL_FN static T Where(M mask, T a, T b) {
        return mask ? a : b;
    }
    template <class M>
    MODEL_FN static bool Any(M mask) {
        return bool(mask);
    }
    template <class M>
    MODEL_FN static bool All(M mask) {
        return bool(mask);
    }
    /// e^x: the device's fast single-precision exponential in device code, the C library's
    /// elsewhere.
    MODEL_FN static T Exp(T x) {
#if defined(__CUDA_ARCH__)
        return __expf(x);
#else
        return std::exp(x);
#endif
    }
};

/// e^x of the models (TModelArithmetic<T>::Exp).
template <class T>
MODEL_FN T ModelExp(T x) {
    return TModelArithmetic<T>::Exp(x);
}

/// A compartment's transmembrane current, outward positive, as the EEG sums it: its axial current
/// (to its parent and children) and the synaptic currents (gAMPA + gNMDA B) v + gGABAa (v + 70)
/// + gGABAb (v + 90), added in that order; `gate` is the NMDA gate B at v as the node computes
/// it.
template <class T>
MODEL_FN T ModelTransmembraneCurrent(T axial, const TModelConductances<T>& g, T v, T gate) {
    using A = TModelArithmetic<T>;
    return axial + (g.ampa + g.nmda * gate) * v + (v + A::Value(kModelEGabaA)) * g.gabaA +
           (v + A::Value(kModelEGabaB)) * g.gabaB;
}

/// The NMDA magnesium gate B(v) = (v + 80)^2 / ((v + 80)^2 + 3600).
template <class T>
MODEL_FN T NmdaGate(T v) {
    using A = TModelArithmetic<T>;
    const T x = v + A::Value(80);
    const T x2 = x * x;
    return x2 / (x2 + A::Value(3600));
}

/// "izhikevich" (model 0): C dv/dt = k (v - Vr)(v - Vt) - u + I - synaptic currents,
/// du/dt = a (b (v - Vr) - u); at the peak Vp, v = c and u += d.
struct SIzhikevichModel {
    static constexpr u32 Vr = 0, Vt = 1, Vp = 2, C = 3, a = 4, b = 5, c = 6, d = 7, k = 8;
    static constexpr u32 Reset = c;      ///< v after a spike
    static constexpr u32 Increment = d;  ///< added to u at a spike
    static constexpr u32 Rest = Vr;      ///< the potential a compartment starts from

    /// The membrane's own current k (v - Vr)(v - Vt).
    template <class T>
    MODEL_FN static T Current(const T* P, T v) {
        return P[k] * (v - P[Vr]) * (v - P[Vt]);
    }

    /// The semi-implicit voltage step of length dt, C (v' - v) / dt = Current(v) - u + I
    /// - v' (gAMPA + gNMDA B(v)) - gGABAa (v' + 70) - gGABAb (v' + 90), solved for v' with
    /// numerator and denominator multiplied by the gate's denominator (one division, no gate of
    /// its own). `unitStep`: dt is 1, the multiplications by it left out; a product by 1 is
    /// exact, so this changes the work only (where no multiply-add is fused, as in the CPU node).
    template <class T>
    MODEL_FN static T Voltage(const T* P, T v, T u, T I, const TModelConductances<T>& g, T dt, bool unitStep) {
        using A = TModelArithmetic<T>;
        const T x = v + A::Value(80);
        const T x2 = x * x;
        const T D = x2 + A::Value(3600);  // v^2 + 160 v + 10000: the NMDA gate is x2 / D
        const T drive = I - u + Current(P, v) - A::Value(kModelEGabaA) * g.gabaA - A::Value(kModelEGabaB) * g.gabaB;
        if (unitStep) return D * (drive + P[C] * v) / (x2 * g.nmda + D * (g.ampa + g.gabaA + g.gabaB + P[C]));
        return D * (dt * drive + P[C] * v) / (x2 * dt * g.nmda + D * ((g.ampa + g.gabaA + g.gabaB) * dt + P[C]));
    }

    /// The passive dendrite of a non-basket interneuron, in place of Voltage (CPU node).
    template <class T>
    MODEL_FN static T PassiveDendriteVoltage(T v, T I, const TModelConductances<T>& g) {
        using A = TModelArithmetic<T>;
        const T x = v + A::Value(80);
        const T x2 = x * x;
        const T D = x2 + A::Value(3600);
        return A::Value(0.004f) * ((v + A::Value(kModelEGabaA)) * g.gabaA + (v + A::Value(kModelEGabaB)) * g.gabaB + I +
                                   (g.ampa + g.nmda * x2 / D) * v);
    }

    /// b of the step: relay cells lose it and reticular cells take 2 while `gateV` is above
    /// -65 mV (the CPU node tests the voltage at the start of the step, the GPU node the new one).
    /// `category` is the cell's (u8) or, with lanes, each compartment's.
    template <class T, class Category>
    MODEL_FN static T EffectiveB(const T* P, Category category, T gateV) {
        using A = TModelArithmetic<T>;
        const auto above = gateV > A::Value(-65);
        return A::Where(above & (category == kModelCategoryThalamicRelay), A::Value(0),
                        A::Where(above & (category == kModelCategoryThalamicReticular), A::Value(2), P[b]));
    }

    /// The part of the step before the peak that drives the recovery variable: all of it, or up
    /// to the crossing when v' passed Vp (worked out only where some compartment passed it).
    template <class T>
    MODEL_FN static T StepBeforePeak(const T* P, T v, T vNew, T dt) {
        using A = TModelArithmetic<T>;
        const auto over = vNew > P[Vp];
        if (!A::Any(over)) return dt;
        return A::Where(over, dt * (P[Vp] - v) / (vNew - v), dt);
    }

    /// du/dt / a = b (v - Vr) - u.
    template <class T>
    MODEL_FN static T RecoveryDrive(const T* P, T bEff, T v, T u) {
        return bEff * (v - P[Vr]) - u;
    }

    /// The recovery step from v to vNew.
    template <class T>
    MODEL_FN static T Recovery(const T* P, T bEff, T v, T u, T vNew, T dt) {
        return u + StepBeforePeak(P, v, vNew, dt) * P[a] * RecoveryDrive(P, bEff, v, u);
    }

    /// The recovery caps of LTS cells and thalamic interneurons.
    template <class T, class Category>
    MODEL_FN static T CapRecovery(Category category, T u) {
        using A = TModelArithmetic<T>;
        u = A::Where((category == kModelCategoryNonBasketLts) & (u > A::Value(670)), A::Value(670), u);
        return A::Where((category == kModelCategoryThalamicInterneuron) & (u > A::Value(530)), A::Value(530), u);
    }
};

/// "adex" (model 1): C dv/dt = gL (DeltaT e^((v - Vt) / DeltaT) - v + El) - u + I - synaptic
/// currents, tw du/dt = a (v - El) - u; at the peak Vp, v = El and u += b. Elements 10 and 11 are
/// derived by the project (1 / DeltaT, e^(Vt / DeltaT)); the step reads neither (it divides by
/// DeltaT), but the records carry them as they always have.
struct SAdexModel {
    static constexpr u32 Vr = 0, Vt = 1, Vp = 2, C = 3, a = 4, b = 5, El = 6, gL = 7, tw = 8, DeltaT = 9,
                         InvDeltaT = 10, ExpVtDeltaT = 11;
    static constexpr u32 Reset = El;
    static constexpr u32 Increment = b;
    static constexpr u32 Rest = El;

#if !defined(__CUDA_ARCH__)
    /// The derived elements of a record whose parameters are set: 1 / DeltaT and e^(Vt / DeltaT).
    static void Derive(f32* P) {
        P[InvDeltaT] = 1.0f / P[DeltaT];
        P[ExpVtDeltaT] = std::exp(P[Vt] / P[DeltaT]);
    }
#endif

    /// tw du/dt = a (v - El) - u.
    template <class T>
    MODEL_FN static T RecoveryDrive(const T* P, T v, T u) {
        return (v - P[El]) * P[a] - u;
    }

    /// The semi-implicit voltage step of length dt. The exponent is divided by DeltaT, not
    /// multiplied by the derived 1 / DeltaT: the results of the CPU node are fixed to it.
    template <class T>
    MODEL_FN static T Voltage(const T* P, T v, T u, T I, const TModelConductances<T>& g, T dt) {
        using A = TModelArithmetic<T>;
        const T gate = NmdaGate(v);
        const T leak = P[gL] * (P[DeltaT] * A::Exp((v - P[Vt]) / P[DeltaT]) - v + P[El]);
        return (dt * (I - u + leak - A::Value(kModelEGabaA) * g.gabaA - A::Value(kModelEGabaB) * g.gabaB) + P[C] * v) /
               (P[C] + (g.nmda * gate + g.ampa + g.gabaA + g.gabaB) * dt);
    }

    /// The recovery step from v to vNew, cut at the peak.
    template <class T>
    MODEL_FN static T Recovery(const T* P, T v, T u, T vNew, T dt) {
        using A = TModelArithmetic<T>;
        const T q = RecoveryDrive(P, v, u);
        const auto under = vNew <= P[Vp];
        const T whole = u + dt * q / P[tw];
        if (A::All(under)) return whole;
        return A::Where(under, whole, u + dt * ((P[Vp] - v) / (vNew - v)) * q / P[tw]);
    }
};

/// "quartic" (model 2): dv/dt = v^4 + 2 a v - u + I - synaptic currents,
/// du/dt = a (b v - u); at the peak Vp, v = element 6 and u += element 7.
struct SQuarticModel {
    static constexpr u32 Vr = 0, Vt = 1, Vp = 2, C = 3, a = 4, b = 5, c = 6, d = 7;
    static constexpr u32 Reset = c;
    static constexpr u32 Increment = d;
    static constexpr u32 Rest = Vr;

    /// The semi-implicit voltage step of length dt.
    template <class T>
    MODEL_FN static T Voltage(const T* P, T v, T u, T I, const TModelConductances<T>& g, T dt) {
        using A = TModelArithmetic<T>;
        const T v2 = v * v;
        const T D = v2 + A::Value(160) * v + A::Value(10000);
        return D *
               (v + dt * (v2 * v2 + A::Value(2) * P[a] * v - u + I - A::Value(kModelEGabaA) * g.gabaA -
                          A::Value(kModelEGabaB) * g.gabaB)) /
               ((v2 + A::Value(160) * v) * (A::Value(1) + (g.ampa + g.nmda + g.gabaA + g.gabaB) * dt) +
                A::Value(400) *
                    (A::Value(25) + dt * (A::Value(16) * g.nmda + A::Value(25) * (g.ampa + g.gabaA + g.gabaB))));
    }

    /// The recovery step from v to vNew, cut at the peak.
    template <class T>
    MODEL_FN static T Recovery(const T* P, T v, T u, T vNew, T dt) {
        return u + SIzhikevichModel::StepBeforePeak(P, v, vNew, dt) * P[a] * (P[b] * v - u);
    }
};

static_assert(SAdexModel::ExpVtDeltaT < kModelRecordElements && SIzhikevichModel::k < kModelRecordElements);
static_assert(SAdexModel::Vr == SIzhikevichModel::Vr && SAdexModel::Vt == SIzhikevichModel::Vt &&
              SAdexModel::Vp == SIzhikevichModel::Vp && SAdexModel::C == SIzhikevichModel::C &&
              SQuarticModel::Vp == SIzhikevichModel::Vp && SQuarticModel::C == SIzhikevichModel::C);
// A spike resets v from element 6 in every model; "quartic" adds element 7 as "izhikevich" does.
static_assert(SAdexModel::Reset == SIzhikevichModel::Reset && SQuarticModel::Reset == SIzhikevichModel::Reset &&
              SQuarticModel::Increment == SIzhikevichModel::Increment);

/// What a noise current of standard deviation `current` (pA) moves a soma of capacitance C (the
/// somatic record's element C, pF) by in a step of `dt` ms, times a draw of standard deviation 1:
/// it acts for the step as a current held through the soma would. 0 without a current or a C.
MODEL_FN f32 NoiseVoltageStep(f32 current, f32 dt, const f32* somaRecord) {
    const f32 C = somaRecord[SIzhikevichModel::C];
    return current > 0.0f && C > 0.0f ? current * dt / C : 0.0f;
}
