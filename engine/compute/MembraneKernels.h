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

/// UpdateNeuron, but the potentiation of the compartments that spiked is held in the context
/// (RunHeldPotentiation makes it; UpdateNeuronRange does at the end of its range).
SNeuronUpdateResult UpdateNeuronHeld(SKernelContext& ctx, u32 n, SNeuronRecord* record);

/// UpdateNeuron for every neuron of [first, end), each followed by `after(n, record, result)`
/// (the compute thread's colour byte and spontaneous release); the call is inlined.
template <class AfterNeuron>
inline void UpdateNeuronRange(SKernelContext& ctx, u32 first, u32 end, AfterNeuron&& after);

/// UpdateNeuron for every neuron of [first, end).
void UpdateNeuronRange(SKernelContext& ctx, u32 first, u32 end);

// ---- Implementation of the template ------------------------------------------------------

/// How far ahead of the update its memory is fetched: neuron records, and the compartments of
/// the records already fetched.
inline constexpr u32 kUpdateAheadRecords = 8;
inline constexpr u32 kUpdateAheadCompartments = 4;
/// Compartments of a neuron fetched ahead at most (the rest streams in behind them).
inline constexpr u32 kUpdateAheadCompartmentCount = 6;

/// Fetches the lines of the compartments of `record` (fetched itself a few neurons before).
inline void PrefetchCompartments(const SNeuronRecord* record) {
    const char* c = reinterpret_cast<const char*>(record->compartments);
    if (!c) return;
    const char* last = c + std::min<u32>(record->compartmentCount, kUpdateAheadCompartmentCount) * sizeof(SCompartment) - 1;
    for (; c < last; c += 64) __builtin_prefetch(c, 1);
    __builtin_prefetch(last, 1);
}

template <class AfterNeuron>
inline void UpdateNeuronRange(SKernelContext& ctx, u32 first, u32 end, AfterNeuron&& after) {
    // The update walks the records in order and each record's compartments: both are fetched
    // ahead, the records first (the compartments' address is in them), so that no neuron waits
    // for its lines, wherever the build put them.
    if (first < end && ctx.local.Find(first) && ctx.local.Find(end - 1)) {
        // The thread's own node's neurons (the compute threads' case): one run of records.
        SNeuronRecord* const records = ctx.local.Find(first);
        const u32 count = end - first;
        for (u32 i = 0; i < std::min(count, kUpdateAheadRecords); ++i) {
            __builtin_prefetch(records + i);
            __builtin_prefetch(reinterpret_cast<const char*>(records + i + 1) - 1);
        }
        for (u32 i = 0; i < std::min(count, kUpdateAheadCompartments); ++i) PrefetchCompartments(records + i);
        for (u32 i = 0; i < count; ++i) {
            if (i + kUpdateAheadRecords < count) {
                __builtin_prefetch(records + i + kUpdateAheadRecords);
                __builtin_prefetch(reinterpret_cast<const char*>(records + i + kUpdateAheadRecords + 1) - 1);
            }
            if (i + kUpdateAheadCompartments < count) PrefetchCompartments(records + i + kUpdateAheadCompartments);
            SNeuronRecord* record = records + i;
            const SNeuronUpdateResult r = UpdateNeuronHeld(ctx, first + i, record);
            if (r.updated) after(first + i, record, r);
        }
        RunHeldPotentiation(ctx);
        return;
    }
    for (u32 n = first; n < std::min(end, first + kUpdateAheadRecords); ++n) {
        const char* r = reinterpret_cast<const char*>(KernelNeuronRecord(ctx, n));
        __builtin_prefetch(r);
        __builtin_prefetch(r + sizeof(SNeuronRecord) - 1);
    }
    for (u32 n = first; n < std::min(end, first + kUpdateAheadCompartments); ++n)
        PrefetchCompartments(KernelNeuronRecord(ctx, n));
    for (u32 n = first; n < end; ++n) {
        if (n + kUpdateAheadRecords < end) {
            const char* r = reinterpret_cast<const char*>(KernelNeuronRecord(ctx, n + kUpdateAheadRecords));
            __builtin_prefetch(r);
            __builtin_prefetch(r + sizeof(SNeuronRecord) - 1);
        }
        if (n + kUpdateAheadCompartments < end) PrefetchCompartments(KernelNeuronRecord(ctx, n + kUpdateAheadCompartments));
        SNeuronRecord* record = KernelNeuronRecord(ctx, n);
        const SNeuronUpdateResult r = UpdateNeuronHeld(ctx, n, record);
        if (r.updated) after(n, record, r);
    }
    RunHeldPotentiation(ctx);
}
