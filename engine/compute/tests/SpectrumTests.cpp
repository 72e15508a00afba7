// The activity spectrum: the ring, the transform, the bins analysed and the peak marks.
#include "compute/ActivitySpectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct FreeBlock {
    void operator()(SSimulationBlock* b) const {
        FreeSpectrumBuffers(b);
        free(b);
    }
};
using BlockPtr = std::unique_ptr<SSimulationBlock, FreeBlock>;

BlockPtr MakeBlock(f32 stepLength) {
    BlockPtr block(static_cast<SSimulationBlock*>(aligned_alloc(16, sizeof(SSimulationBlock))));
    memset(block.get(), 0, sizeof(SSimulationBlock));
    block->stepLength = stepLength;
    AllocateSpectrumBuffers(block.get());
    return block;
}

/// Fills the ring through the serial end's entry with `value(t)` for t = 0 .. 2047.
template <typename F>
void FillRing(SSimulationBlock* block, F value) {
    for (u32 t = 0; t < kSpikeHistoryLength; ++t) RecordStepSpikes(block, u64(std::llround(value(t))));
}

u32 MaxBin(const SSimulationBlock* block) {
    u32 best = 1;
    for (u32 i = 1; i < block->spectrumBins; ++i)
        if (block->spectrumPower[i] > block->spectrumPower[best]) best = i;
    return best;
}

TEST(ActivitySpectrum, TenHertzActivityPeaksAtTheTenHertzBin) {
    BlockPtr block = MakeBlock(1.0f);
    // 100 + 50 sin(2 pi 10 t / 1000): 10 Hz at 1 ms steps. Stored as spike counts, so rounded.
    FillRing(block.get(), [](u32 t) { return 100.0 + 50.0 * std::sin(2.0 * M_PI * 10.0 * t / 1000.0); });
    ComputeActivitySpectrum(block.get());
    ASSERT_EQ(block->spectrumBins, 204u);
    EXPECT_FLOAT_EQ(block->spectrumBinWidth, 1000.0f / 2048.0f);
    const u32 tenHertz = u32(std::lround(10.0 / block->spectrumBinWidth));
    EXPECT_EQ(tenHertz, 20u);
    EXPECT_EQ(MaxBin(block.get()), tenHertz);
    EXPECT_EQ(block->spectrumPeaks[tenHertz], 1);
    EXPECT_FLOAT_EQ(block->spectrumMax, block->spectrumPower[tenHertz]);
    // Power of a sine of amplitude A over N points near its bin is about (A N / 2)^2, leakage
    // aside; the DC term (100 x 2048) is not analysed.
    EXPECT_GT(block->spectrumMax, 0.5f * std::pow(50.0f * 2048.0f / 2.0f, 2.0f) * 0.5f);
    // Every flagged bin is a local maximum above 2.5 % of the largest power.
    u32 flagged = 0;
    for (u32 i = 0; i < kSpectrumPeakCapacity; ++i) {
        if (!block->spectrumPeaks[i]) continue;
        ++flagged;
        ASSERT_GE(i, 1u);
        ASSERT_LE(i, block->spectrumBins - 2);
        EXPECT_GT(block->spectrumPower[i], block->spectrumPower[i - 1]);
        EXPECT_GT(block->spectrumPower[i], block->spectrumPower[i + 1]);
        EXPECT_GT(block->spectrumPower[i], 0.025f * block->spectrumMax);
    }
    EXPECT_EQ(flagged, block->spectrumPeakCount);
}

TEST(ActivitySpectrum, PowerMatchesADirectTransform) {
    BlockPtr block = MakeBlock(1.0f);
    // Two tones and a ramp, checked against a plain discrete Fourier sum in double.
    FillRing(block.get(), [](u32 t) {
        return 300.0 + 40.0 * std::sin(2.0 * M_PI * 37.0 * t / 2048.0) + 25.0 * std::cos(2.0 * M_PI * 150.0 * t / 2048.0) +
               0.01 * t;
    });
    ComputeActivitySpectrum(block.get());
    double maximum = 0, minimum = 1e300;
    for (u32 k = 1; k < block->spectrumBins; ++k) {
        double re = 0, im = 0;
        for (u32 t = 0; t < kSpikeHistoryLength; ++t) {
            re += block->spikeHistory[t] * std::cos(2.0 * M_PI * k * t / 2048.0);
            im -= block->spikeHistory[t] * std::sin(2.0 * M_PI * k * t / 2048.0);
        }
        const double power = re * re + im * im;
        EXPECT_NEAR(block->spectrumPower[k], power, 1e-3 * (power + 1e6)) << "bin " << k;
        maximum = std::max(maximum, power);
        minimum = std::min(minimum, power);
    }
    EXPECT_NEAR(block->spectrumMax, maximum, 1e-4 * maximum);
    EXPECT_NEAR(block->spectrumMin, minimum, 1e-3 * (minimum + 1e6));
    EXPECT_EQ(block->spectrumPeaks[37], 1);
    EXPECT_EQ(block->spectrumPeaks[150], 1);
}

TEST(ActivitySpectrum, BinsFollowTheStepLength) {
    struct Case {
        f32 dt;
        u32 bins;
    } cases[] = {{1.0f, 204}, {0.5f, 102}, {0.25f, 51}, {4.0f, 256}, {0.0f, 0}};
    for (const Case& c : cases) {
        f32 width;
        u32 bins;
        SpectrumBinsForStep(c.dt, &width, &bins);
        EXPECT_EQ(bins, c.bins) << "dt " << c.dt;
    }
    // A long step asks for more bins than the peak flags hold: kept within them.
    BlockPtr block = MakeBlock(4.0f);
    FillRing(block.get(), [](u32 t) { return double(t % 7); });
    ComputeActivitySpectrum(block.get());
    EXPECT_LE(block->spectrumPeakCount, kSpectrumPeakCapacity);
}

TEST(ActivitySpectrum, RingWrapsAndStorageOrderKeepsThePower) {
    BlockPtr block = MakeBlock(1.0f);
    // 2048 + 500 entries: the last 2048 values remain, the write counter counts on.
    for (u32 t = 0; t < kSpikeHistoryLength + 500; ++t) RecordStepSpikes(block.get(), t);
    EXPECT_EQ(block->spikeHistoryCounter, kSpikeHistoryLength + 500);
    EXPECT_EQ(block->spikeHistory[0], 2048.0f);
    EXPECT_EQ(block->spikeHistory[499], 2547.0f);
    EXPECT_EQ(block->spikeHistory[500], 500.0f);
    // A rotated ring gives the same power: the spectrum ignores the write position.
    BlockPtr other = MakeBlock(1.0f);
    for (u32 t = 0; t < kSpikeHistoryLength; ++t)
        RecordStepSpikes(other.get(), u64(block->spikeHistory[(t + 500) % kSpikeHistoryLength]));
    ComputeActivitySpectrum(block.get());
    ComputeActivitySpectrum(other.get());
    for (u32 k = 1; k < block->spectrumBins; ++k)
        EXPECT_NEAR(block->spectrumPower[k], other->spectrumPower[k], 1e-3f * block->spectrumPower[k] + 1.0f);
}

TEST(ActivitySpectrum, FlatActivityHasNoPeaksAndScheduleSkipsStepZero) {
    BlockPtr block = MakeBlock(1.0f);
    FillRing(block.get(), [](u32) { return 77.0; });
    ComputeActivitySpectrum(block.get());
    // Only rounding noise is left beside the (unanalysed) DC term of 77 x 2048.
    EXPECT_LT(block->spectrumMax, 1.0f);
    EXPECT_FALSE(SpectrumDue(0, 0));
    EXPECT_FALSE(SpectrumDue(2047, 0));
    EXPECT_TRUE(SpectrumDue(2048, 0));
    // The monitor wakes when it wakes: a spectrum is due at the first step it sees 2,048 steps
    // after the last one, not only at exact multiples it may never see.
    EXPECT_TRUE(SpectrumDue(2051, 0));
    EXPECT_FALSE(SpectrumDue(4098, 2051));
    EXPECT_TRUE(SpectrumDue(4099, 2051));
    EXPECT_TRUE(SpectrumDue(9000, 2051));
    // Without buffers nothing happens.
    BlockPtr empty = MakeBlock(1.0f);
    FreeSpectrumBuffers(empty.get());
    ComputeActivitySpectrum(empty.get());
    RecordStepSpikes(empty.get(), 5);
    EXPECT_EQ(empty->spectrumPeakCount, 0u);
}

}  // namespace
