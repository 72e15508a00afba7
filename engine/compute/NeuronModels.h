#pragma once
// The membrane models, each declared once: the names of its parameters (positions in the
// 12-element parameter record that the project derives for every neuron type, two records per
// type, soma then dendrites) and its equations for one step. The CPU compute node's kernels and
// the GPU node's kernels (the host emulation and the CUDA build) both evaluate these functions, so
// that a model has one set of indices and each of its terms is written once. The step itself has
// two written forms, the CPU node's and the device's, equal as equations (a test checks it) but
// not in single-precision rounding, to which each node's results are fixed: they sit side by side
// here. What each node does around them (which record a compartment takes, the spike test, the
// reset, the order of reset and caps, the switched kernels) stays with the node.
//
// Header only, on the compute interface's level: a compute node built apart from the engine
// includes it with the interface.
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

/// e^x of the models: the device's fast single-precision exponential in device code, the C
/// library's elsewhere.
template <class T>
MODEL_FN T ModelExp(T x) {
#if defined(__CUDA_ARCH__)
    return __expf(x);
#else
    return std::exp(x);
#endif
}

/// The NMDA magnesium gate B(v) = (v + 80)^2 / ((v + 80)^2 + 3600).
template <class T>
MODEL_FN T NmdaGate(T v) {
    const T x = v + T(80);
    const T x2 = x * x;
    return x2 / (x2 + T(3600));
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
    /// numerator and denominator multiplied by the gate's denominator: the CPU node's form.
    /// `unitStep`: dt is 1, the multiplications left out.
    template <class T>
    MODEL_FN static T Voltage(const T* P, T v, T u, T I, const TModelConductances<T>& g, T dt, bool unitStep) {
        const T x = v + T(80);
        const T x2 = x * x;
        const T D = x2 + T(3600);  // v^2 + 160 v + 10000: the NMDA gate is x2 / D
        const T drive = I - u + Current(P, v) - T(kModelEGabaA) * g.gabaA - T(kModelEGabaB) * g.gabaB;
        if (unitStep) return D * (drive + P[C] * v) / (x2 * g.nmda + D * (g.ampa + g.gabaA + g.gabaB + P[C]));
        return D * (dt * drive + P[C] * v) / (x2 * dt * g.nmda + D * ((g.ampa + g.gabaA + g.gabaB) * dt + P[C]));
    }

    /// The same step with the gate B(v) as a factor: the GPU node's form (its results are fixed
    /// to this rounding).
    template <class T>
    MODEL_FN static T DeviceVoltage(const T* P, T v, T u, T I, const TModelConductances<T>& g, T dt) {
        const T denominator = P[C] + dt * (g.ampa + g.gabaA + g.gabaB + g.nmda * NmdaGate(v));
        return (P[C] * v + dt * (Current(P, v) + I - u) - dt * T(kModelEGabaA) * g.gabaA - dt * T(kModelEGabaB) * g.gabaB) /
               denominator;
    }

    /// The passive dendrite of a non-basket interneuron, in place of Voltage (CPU node).
    template <class T>
    MODEL_FN static T PassiveDendriteVoltage(T v, T I, const TModelConductances<T>& g) {
        const T x = v + T(80);
        const T x2 = x * x;
        const T D = x2 + T(3600);
        return T(0.004f) * ((v + T(kModelEGabaA)) * g.gabaA + (v + T(kModelEGabaB)) * g.gabaB + I +
                            (g.ampa + g.nmda * x2 / D) * v);
    }

    /// b of the step: relay cells lose it and reticular cells take 2 while `gateV` is above
    /// -65 mV (the CPU node tests the voltage at the start of the step, the GPU node the new one).
    template <class T>
    MODEL_FN static T EffectiveB(const T* P, u8 category, T gateV) {
        T bEff = P[b];
        if (gateV > T(-65)) {
            if (category == kModelCategoryThalamicRelay) bEff = T(0);
            else if (category == kModelCategoryThalamicReticular) bEff = T(2);
        }
        return bEff;
    }

    /// The part of the step before the peak that drives the recovery variable: all of it, or up
    /// to the crossing when v' passed Vp.
    template <class T>
    MODEL_FN static T StepBeforePeak(const T* P, T v, T vNew, T dt) {
        return vNew > P[Vp] ? dt * (P[Vp] - v) / (vNew - v) : dt;
    }

    /// du/dt / a = b (v - Vr) - u.
    template <class T>
    MODEL_FN static T RecoveryDrive(const T* P, T bEff, T v, T u) {
        return bEff * (v - P[Vr]) - u;
    }

    /// The recovery step from v to vNew (CPU node).
    template <class T>
    MODEL_FN static T Recovery(const T* P, T bEff, T v, T u, T vNew, T dt) {
        return u + StepBeforePeak(P, v, vNew, dt) * P[a] * RecoveryDrive(P, bEff, v, u);
    }

    /// The recovery step from v to vNew, du/dt taken whole (GPU node).
    template <class T>
    MODEL_FN static T DeviceRecovery(const T* P, T bEff, T v, T u, T vNew, T dt) {
        return u + StepBeforePeak(P, v, vNew, dt) * (P[a] * RecoveryDrive(P, bEff, v, u));
    }

    /// The recovery caps of LTS cells and thalamic interneurons.
    template <class T>
    MODEL_FN static T CapRecovery(u8 category, T u) {
        if (category == kModelCategoryNonBasketLts && u > T(670)) u = T(670);
        if (category == kModelCategoryThalamicInterneuron && u > T(530)) u = T(530);
        return u;
    }
};

/// "adex" (model 1): C dv/dt = gL (DeltaT e^((v - Vt) / DeltaT) - v + El) - u + I - synaptic
/// currents, tw du/dt = a (v - El) - u; at the peak Vp, v = El and u += b. Elements 10 and 11 are
/// derived by the project (1 / DeltaT, e^(Vt / DeltaT)).
struct SAdexModel {
    static constexpr u32 Vr = 0, Vt = 1, Vp = 2, C = 3, a = 4, b = 5, El = 6, gL = 7, tw = 8, DeltaT = 9,
                         InvDeltaT = 10, ExpVtDeltaT = 11;
    static constexpr u32 Reset = El;
    static constexpr u32 Increment = b;
    static constexpr u32 Rest = El;

    /// tw du/dt = a (v - El) - u.
    template <class T>
    MODEL_FN static T RecoveryDrive(const T* P, T v, T u) {
        return (v - P[El]) * P[a] - u;
    }

    /// The semi-implicit voltage step of length dt (CPU node).
    template <class T>
    MODEL_FN static T Voltage(const T* P, T v, T u, T I, const TModelConductances<T>& g, T dt) {
        const T gate = NmdaGate(v);
        const T leak = P[gL] * (P[DeltaT] * ModelExp((v - P[Vt]) / P[DeltaT]) - v + P[El]);
        return (dt * (I - u + leak - T(kModelEGabaA) * g.gabaA - T(kModelEGabaB) * g.gabaB) + P[C] * v) /
               (P[C] + (g.nmda * gate + g.ampa + g.gabaA + g.gabaB) * dt);
    }

    /// The same step with the exponent scaled by 1 / DeltaT (GPU node).
    template <class T>
    MODEL_FN static T DeviceVoltage(const T* P, T v, T u, T I, const TModelConductances<T>& g, T dt) {
        // One expression, as the node has always evaluated it: a named leak term would let the
        // compiler fuse the multiply-adds differently where it fuses them (the device).
        const T denominator = P[C] + dt * (g.ampa + g.gabaA + g.gabaB + g.nmda * NmdaGate(v));
        return (P[C] * v + dt * (P[gL] * (P[DeltaT] * ModelExp((v - P[Vt]) * P[InvDeltaT]) + P[El] - v) + I - u) -
                dt * T(kModelEGabaA) * g.gabaA - dt * T(kModelEGabaB) * g.gabaB) /
               denominator;
    }

    /// The recovery step from v to vNew, cut at the peak (CPU node).
    template <class T>
    MODEL_FN static T Recovery(const T* P, T v, T u, T vNew, T dt) {
        const T q = RecoveryDrive(P, v, u);
        return vNew <= P[Vp] ? u + dt * q / P[tw] : u + dt * ((P[Vp] - v) / (vNew - v)) * q / P[tw];
    }

    /// The recovery step from v to vNew, cut at the peak, du/dt taken whole (GPU node).
    template <class T>
    MODEL_FN static T DeviceRecovery(const T* P, T v, T u, T vNew, T dt) {
        const T h = vNew > P[Vp] ? dt * (P[Vp] - v) / (vNew - v) : dt;
        return u + h * (RecoveryDrive(P, v, u) / P[tw]);
    }
};

/// "quartic" (model 2, CPU node): dv/dt = v^4 + 2 a v - u + I - synaptic currents,
/// du/dt = a (b v - u); at the peak Vp, v = element 6 and u += element 7.
struct SQuarticModel {
    static constexpr u32 Vr = 0, Vt = 1, Vp = 2, C = 3, a = 4, b = 5, c = 6, d = 7;
    static constexpr u32 Reset = c;
    static constexpr u32 Increment = d;
    static constexpr u32 Rest = Vr;

    /// The semi-implicit voltage step of length dt.
    template <class T>
    MODEL_FN static T Voltage(const T* P, T v, T u, T I, const TModelConductances<T>& g, T dt) {
        const T v2 = v * v;
        const T D = v2 + T(160) * v + T(10000);
        return D * (v + dt * (v2 * v2 + T(2) * P[a] * v - u + I - T(kModelEGabaA) * g.gabaA - T(kModelEGabaB) * g.gabaB)) /
               ((v2 + T(160) * v) * (T(1) + (g.ampa + g.nmda + g.gabaA + g.gabaB) * dt) +
                T(400) * (T(25) + dt * (T(16) * g.nmda + T(25) * (g.ampa + g.gabaA + g.gabaB))));
    }

    /// The recovery step from v to vNew, cut at the peak.
    template <class T>
    MODEL_FN static T Recovery(const T* P, T v, T u, T vNew, T dt) {
        const T h = vNew > P[Vp] ? dt * (P[Vp] - v) / (vNew - v) : dt;
        return u + h * P[a] * (P[b] * v - u);
    }
};

static_assert(SAdexModel::ExpVtDeltaT < kModelRecordElements && SIzhikevichModel::k < kModelRecordElements);
static_assert(SAdexModel::Vr == SIzhikevichModel::Vr && SAdexModel::Vt == SIzhikevichModel::Vt &&
              SAdexModel::Vp == SIzhikevichModel::Vp && SAdexModel::C == SIzhikevichModel::C &&
              SQuarticModel::Vp == SIzhikevichModel::Vp && SQuarticModel::C == SIzhikevichModel::C);
// A spike resets v from element 6 in every model; "quartic" adds element 7 as "izhikevich" does.
static_assert(SAdexModel::Reset == SIzhikevichModel::Reset && SQuarticModel::Reset == SIzhikevichModel::Reset &&
              SQuarticModel::Increment == SIzhikevichModel::Increment);
