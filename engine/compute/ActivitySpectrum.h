#pragma once
// The activity spectrum: the network's spike count of every step kept in a 2,048-step ring,
// and every 2,048 steps its power spectrum up to 100 Hz with the peaks marked. The serial end of
// the step writes the ring (RecordStepSpikes), the monitor thread computes the spectrum
// (ComputeActivitySpectrum), the spectrum graph reads the block's arrays.
#include "SimulationBlock.h"

/// Complex bins of the 2,048-point real transform (DC to Nyquist).
inline constexpr u32 kSpectrumBinCount = kSpikeHistoryLength / 2 + 1;
/// Share of the largest power a bin must exceed to count as a peak.
inline constexpr f32 kSpectrumPeakShare = 0.025f;

/// Allocates the ring, the transform output, the power array and the transform configuration
/// of the block (all zeroed) and sets the bin width and bin count from its step length. Ends the
/// process with "malloc() error!" when memory is exhausted. Network construction calls it with
/// the network; it replaces buffers the block already holds.
void AllocateSpectrumBuffers(SSimulationBlock* block);
/// Releases what AllocateSpectrumBuffers made and clears the pointers (safe to repeat).
void FreeSpectrumBuffers(SSimulationBlock* block);

/// Bin width in Hz ((1000 / dt) / 2048) and bins analysed (trunc(100 / width), at most what
/// the transform and the peak flags hold) for a step length in ms.
void SpectrumBinsForStep(f32 stepLengthMs, f32* binWidth, u32* bins);

/// The step's spike count into the ring at the write counter mod 2048; the counter advances.
void RecordStepSpikes(SSimulationBlock* block, u64 spikes);

/// The power spectrum of the ring in storage order: power of bins 1 .. n-1 with their minimum
/// and maximum, peak flags of bins 1 .. n-2 and the peak count. Does nothing without buffers.
void ComputeActivitySpectrum(SSimulationBlock* block);

/// Whether the monitor computes the spectrum at this step, given the step it last computed it at
/// (0 at the start): 2,048 steps or more later. The monitor sees the step counter only when it
/// wakes, so a due step is the first it sees after a multiple of 2,048, seldom the multiple itself.
inline bool SpectrumDue(u64 step, u64 lastSpectrumStep) { return step >= lastSpectrumStep + kSpikeHistoryLength; }
