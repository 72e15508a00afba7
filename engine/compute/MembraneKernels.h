#pragma once
// The membrane kernels ("izhikevich", "adex", "quartic", each plain and with the experiment
// panel's switches) and the compartment update of one neuron for one step: input currents of all
// compartments from the previous step's voltages, one kernel call per compartment, dendritic and
// somatic spikes with reset and potentiation, the voltage traces and homeostasis.
#include "compute/KernelContext.h"
#include "neuronData.h"

// ---- The kernels -------------------------------------------------------------------------

SMembraneResult IzhikevichKernel(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n, f32 I,
                                 bool soma);
SMembraneResult AdexKernel(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n, f32 I, bool soma);
SMembraneResult QuarticKernel(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n, f32 I,
                              bool soma);
SMembraneResult SwitchedIzhikevichKernel(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n,
                                         f32 I, bool soma);
SMembraneResult SwitchedAdexKernel(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n, f32 I,
                                   bool soma);
SMembraneResult SwitchedQuarticKernel(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n, f32 I,
                                      bool soma);

/// Fills the plain table {izhikevich, adex, quartic} and the switched table (the same models
/// with the experiment switches).
void FillMembraneKernelTables(MembraneKernel plain[kMembraneModelCount], MembraneKernel switched[kMembraneModelCount]);

// ---- State that is no number ------------------------------------------------------------

/// The largest injected current, either way, that a request may set: a compartment held at it
/// stays finite in every model, while a finite current of -1e30 makes v and u overflow to NaN
/// within two steps.
inline constexpr f32 kMaxInjectedCurrent = 1.0e5f;

/// Puts a compartment whose kernel gave a state that is no finite number (an overflow, a
/// current from elsewhere) back to the state a neuron starts in: `rest` mV, no recovery, no
/// conductances, traces at rest; `r` becomes that state and the step's count goes up. Without
/// it the compartment, its traces and every synapse it potentiates would stay NaN for good.
void ResetNonFiniteCompartment(SKernelContext& ctx, SCompartment& c, SMembraneResult& r, f32 rest);

// ---- The neuron update -------------------------------------------------------------------

/// What one neuron's update did (a somatic spike has also appended the neuron to the spike list).
struct SNeuronUpdateResult {
    bool updated;      ///< false for a disabled neuron (flags bit 7) or one without compartments, left untouched
    bool somaSpiked;   ///< the soma reached its peak this step
};

/// Advances neuron `n` (record `record`) by one step: currents, kernels, dendritic spikes with
/// their traces, then the somatic spike and the soma's traces. Colour bytes and spontaneous
/// release are the caller's (they follow this in the compute thread).
SNeuronUpdateResult UpdateNeuron(SKernelContext& ctx, u32 n, SNeuronRecord* record);

/// UpdateNeuron for every neuron of [first, end), each followed by `after(n, record, result)`
/// (the compute thread's colour byte and spontaneous release); the call is inlined.
template <class AfterNeuron>
inline void UpdateNeuronRange(SKernelContext& ctx, u32 first, u32 end, AfterNeuron&& after);

/// UpdateNeuron for every neuron of [first, end).
void UpdateNeuronRange(SKernelContext& ctx, u32 first, u32 end);

// ---- Implementation of the template ------------------------------------------------------

template <class AfterNeuron>
inline void UpdateNeuronRange(SKernelContext& ctx, u32 first, u32 end, AfterNeuron&& after) {
    for (u32 n = first; n < end; ++n) {
        SNeuronRecord* record = KernelNeuronRecord(ctx, n);
        const SNeuronUpdateResult r = UpdateNeuron(ctx, n, record);
        if (r.updated) after(n, record, r);
    }
}
