#pragma once
// The membrane kernels ("izhikevich", "adex", "quartic", each plain and with the experiment
// panel's switches) and the compartment update of one neuron for one step: input currents of all
// compartments from the previous step's voltages, one kernel call per compartment, dendritic and
// somatic spikes with reset and potentiation, the voltage traces and homeostasis.
#include "compute/KernelContext.h"
#include "compute/SynapticDelivery.h"
#include "neuronData.h"

#include <algorithm>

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

/// UpdateNeuron compartment by compartment, each through its model's kernel in the tables (one
/// compartment alone, as a lane of the update steps it): the update the lanes are held to.
SNeuronUpdateResult UpdateNeuronOneByOne(SKernelContext& ctx, u32 n, SNeuronRecord* record);

/// UpdateNeuron, but the potentiation of the compartments that spiked is held in the context
/// (RunHeldPotentiation makes it; UpdateNeuronRange does at the end of its range).
SNeuronUpdateResult UpdateNeuronHeld(SKernelContext& ctx, u32 n, SNeuronRecord* record);

/// One neuron that a batch updated.
struct SUpdatedNeuron {
    u32 n;
    SNeuronRecord* record;
    SNeuronUpdateResult result;
};

/// Neurons a batch takes at most.
inline constexpr u32 kUpdateBatchNeurons = 512;

/// The update of the neurons from `first` on, up to `end`, as many as one batch takes (at least
/// one; some hundreds of compartments; potentiation held): each neuron's currents first, then
/// the compartments of each parameter set side by side in the lanes of the processor's vector
/// registers, then their spikes. The neurons it stepped go to `out` in order (`*updated` of them;
/// a disabled neuron is passed over). Returns the index after the last neuron it took.
u32 UpdateNeuronBatch(SKernelContext& ctx, u32 first, u32 end, SUpdatedNeuron* out, u32* updated);

/// Fetches the first records of [first, end) (each batch fetches the next one's from there on).
void PrefetchNeuronRange(const SKernelContext& ctx, u32 first, u32 end);

/// UpdateNeuron for every neuron of [first, end), each followed by `after(n, record, result)`
/// (the compute thread's colour byte and spontaneous release); the call is inlined. A neuron's
/// `after` comes once the batch it is in is stepped, in neuron order.
template <class AfterNeuron>
inline void UpdateNeuronRange(SKernelContext& ctx, u32 first, u32 end, AfterNeuron&& after) {
    PrefetchNeuronRange(ctx, first, end);
    SUpdatedNeuron done[kUpdateBatchNeurons];
    for (u32 n = first; n < end;) {
        u32 count = 0;
        n = UpdateNeuronBatch(ctx, n, end, done, &count);
        for (u32 i = 0; i < count; ++i) after(done[i].n, done[i].record, done[i].result);
    }
    RunHeldPotentiation(ctx);
}

/// UpdateNeuron for every neuron of [first, end).
void UpdateNeuronRange(SKernelContext& ctx, u32 first, u32 end);
