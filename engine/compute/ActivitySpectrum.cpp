/*
 * Turns the spike counts of recent steps into a power spectrum with marked peaks, all state being
 * kept in the simulation block. Allocation comes first and fixes the bin width and count from the
 * step length, so a later change of step length needs a new allocation. Recording then fills the
 * ring one step at a time, and the analysis transforms the whole ring, including slots still zero
 * early in a run. Recording and analysis return at once when their buffers are absent.
 */
#include "compute/ActivitySpectrum.h"

#include "runtime/OutOfMemory.h"

#include <kiss_fftr.h>

#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// The block's bins are read by the transform as its complex type.
static_assert(sizeof(SSpectrumBin) == sizeof(kiss_fft_cpx));
static_assert(std::is_same_v<kiss_fft_scalar, float>);

void SpectrumBinsForStep(f32 stepLengthMs, f32* binWidth, u32* bins) {
    // The negated test also catches NaN; zero bins then make both analysis loops run empty.
    if (!(stepLengthMs > 0.0f)) {
        *binWidth = 0.0f;
        *bins = 0;
        return;
    }
    *binWidth = (1000.0f / stepLengthMs) / f32(kSpikeHistoryLength);
    // At 1 ms the width is 1000 / 2048 = 0.488 Hz, so 204.8 truncates to 204 bins; at 10 ms it
    // would be 2048, above the transform's 1025.
    u32 n = u32(100.0f / *binWidth);
    // Long steps would ask for more bins than the transform gives or the peak flags hold.
    if (n > kSpectrumBinCount) n = kSpectrumBinCount;
    if (n > kSpectrumPeakCapacity) n = kSpectrumPeakCapacity;
    *bins = n;
}

void AllocateSpectrumBuffers(SSimulationBlock* block) {
    // Pointers must already be null or own earlier buffers, since they are freed here.
    FreeSpectrumBuffers(block);
    block->spikeHistory = static_cast<f32*>(AlignedZeroed(kSpikeHistoryLength * sizeof(f32)));
    block->spectrumFft = static_cast<SSpectrumBin*>(AlignedZeroed(kSpectrumBinCount * sizeof(SSpectrumBin)));
    block->spectrumPower = static_cast<f32*>(AlignedZeroed(kSpectrumBinCount * sizeof(f32)));
    block->fftConfig = kiss_fftr_alloc(int(kSpikeHistoryLength), 0, nullptr, nullptr);
    if (!block->fftConfig) BookkeepingAllocationFailed();
    block->spikeHistoryCounter = 0;
    SpectrumBinsForStep(block->stepLength, &block->spectrumBinWidth, &block->spectrumBins);
    memset(block->spectrumPeaks, 0, sizeof block->spectrumPeaks);
    block->spectrumPeakCount = 0;
    block->spectrumMin = 0.0f;
    block->spectrumMax = 0.0f;
}

void FreeSpectrumBuffers(SSimulationBlock* block) {
    free(block->spikeHistory);
    free(block->spectrumFft);
    free(block->spectrumPower);
    if (block->fftConfig) kiss_fftr_free(block->fftConfig);
    block->spikeHistory = nullptr;
    block->spectrumFft = nullptr;
    block->spectrumPower = nullptr;
    block->fftConfig = nullptr;
}

void RecordStepSpikes(SSimulationBlock* block, u64 spikes) {
    if (!block->spikeHistory) return;
    // Once the ring is full the oldest count is overwritten: counter 2048 lands on slot 0 again.
    block->spikeHistory[block->spikeHistoryCounter % kSpikeHistoryLength] = f32(spikes);
    ++block->spikeHistoryCounter;
}

void ComputeActivitySpectrum(SSimulationBlock* block) {
    if (!block->fftConfig || !block->spikeHistory || !block->spectrumFft || !block->spectrumPower) return;
    // The ring is read in storage order: the write position is not rotated to the front, which
    // changes only the phases, not the power.
    kiss_fftr(block->fftConfig, block->spikeHistory, reinterpret_cast<kiss_fft_cpx*>(block->spectrumFft));

    u32 n = block->spectrumBins;
    if (n > kSpectrumBinCount) n = kSpectrumBinCount;
    if (n > kSpectrumPeakCapacity) n = kSpectrumPeakCapacity;
    f32* power = block->spectrumPower;
    f32 minimum = FLT_MAX, maximum = FLT_MIN;
    // Bin 0 holds the squared sum of all counts and would dwarf the rest, so it stays out of the
    // extremes and keeps its allocated zero.
    for (u32 i = 1; i < n; ++i) {
        const SSpectrumBin b = block->spectrumFft[i];
        power[i] = b.re * b.re + b.im * b.im;
        if (power[i] < minimum) minimum = power[i];
        if (power[i] > maximum) maximum = power[i];
    }
    block->spectrumMin = minimum;
    block->spectrumMax = maximum;

    memset(block->spectrumPeaks, 0, sizeof block->spectrumPeaks);
    u32 peaks = 0;
    const f32 floor = kSpectrumPeakShare * maximum;
    // Writing i + 1 < n avoids unsigned wrap at n = 0. Strict comparisons leave two equal
    // neighbouring maxima unmarked.
    for (u32 i = 1; i + 1 < n; ++i) {
        if (power[i] > power[i - 1] && power[i] > floor && power[i] > power[i + 1]) {
            block->spectrumPeaks[i] = 1;
            ++peaks;
        }
    }
    block->spectrumPeakCount = peaks;
}
