/*
 * Runs device kernels on the CPU by calling the kernel function once for each thread position, in
 * order, on the caller's thread. RunHostKernel picks the function by id and one of two loops: a
 * plain one, or one that adds block-local counters and a second pass to flush them. The call
 * returns when the whole launch is done, so a following launch sees all its results.
 */
#include "gpunode/HostKernels.h"

#include "gpunode/Kernels.h"

#include <cstring>
#include <vector>

namespace {

// Runs `body` for every thread of every block.
template <class Body>
void ForEachThread(SLaunchShape shape, Body&& body) {
    // 2 blocks of 3 threads run as 0/0, 0/1, 0/2, 1/0, 1/1, 1/2. A shape with no blocks or no
    // threads does nothing.
    for (u32 b = 0; b < shape.blocks; ++b)
        for (u32 t = 0; t < shape.threads; ++t) body(SThreadPos{b, t, shape.threads, shape.blocks});
}

// Runs `body` for every thread of a block with `scratch` words of block-local memory (zeroed per
// block), then `flush` for every thread of the block.
template <class Body, class Flush>
void ForEachBlockWithScratch(SLaunchShape shape, u32 scratch, Body&& body, Flush&& flush) {
    // One allocation serves all blocks in turn, which works because they never overlap in time.
    std::vector<u32> local(scratch);
    for (u32 b = 0; b < shape.blocks; ++b) {
        std::fill(local.begin(), local.end(), 0u);
        for (u32 t = 0; t < shape.threads; ++t) body(SThreadPos{b, t, shape.threads, shape.blocks}, local.data());
        // A separate loop, since a flush must see the counters of the whole block; joined with the
        // loop above, early threads would flush partial sums.
        for (u32 t = 0; t < shape.threads; ++t) flush(SThreadPos{b, t, shape.threads, shape.blocks}, local.data());
    }
}

}  // namespace

void RunHostKernel(KernelId id, SLaunchShape shape, const SKernelConstants& k, const SDeviceView& v,
                   const SKernelScalars& s) {
    switch (id) {
        case KernelId::Delivery:
            ForEachThread(shape, [&](SThreadPos p) { DeliveryKernel(k, v, s, p); });
            break;
        case KernelId::DeliveryReset:
            ForEachThread(shape, [&](SThreadPos p) { DeliveryResetKernel(k, v, s, p); });
            break;
        case KernelId::AxialCurrent:
            ForEachThread(shape, [&](SThreadPos p) { AxialCurrentKernel(k, v, s, p); });
            break;
        case KernelId::CompartmentUpdate:
            // The scratch has one word per neuron type, gathered by the block's threads.
            ForEachBlockWithScratch(
                shape, kMaxDeviceNeuronTypes, [&](SThreadPos p, u32* local) { CompartmentUpdateKernel(k, v, s, p, local); },
                [&](SThreadPos p, const u32* local) { CompartmentUpdateFlush(k, v, p, local); });
            break;
        case KernelId::Potentiation:
            ForEachThread(shape, [&](SThreadPos p) { PotentiationKernel(k, v, s, p); });
            break;
        case KernelId::QueueOwnSpikes:
            ForEachThread(shape, [&](SThreadPos p) { QueueOwnSpikesKernel(k, v, s, p); });
            break;
        case KernelId::QueueList:
            ForEachThread(shape, [&](SThreadPos p) { QueueListKernel(k, v, s, p); });
            break;
        case KernelId::WeightHistogram:
            // The scratch holds kHistogramLanes separate sets of kHistogramBins counters, which
            // the flush brings together.
            ForEachBlockWithScratch(
                shape, kHistogramLanes * kHistogramBins, [&](SThreadPos p, u32* local) { HistogramKernel(k, v, s, p, local); },
                [&](SThreadPos p, const u32* local) { HistogramFlush(k, v, p, local); });
            break;
        case KernelId::RateAdjust:
            ForEachThread(shape, [&](SThreadPos p) { RateAdjustKernel(k, v, s, p); });
            break;
        case KernelId::Eeg:
            ForEachThread(shape, [&](SThreadPos p) { EegKernel(k, v, s, p); });
            break;
        case KernelId::PaintVoltages:
            ForEachThread(shape, [&](SThreadPos p) { PaintVoltagesKernel(k, v, s, p); });
            break;
        case KernelId::PaintListed:
            ForEachThread(shape, [&](SThreadPos p) { PaintListedKernel(k, v, s, p); });
            break;
        case KernelId::DownloadWeights:
            ForEachThread(shape, [&](SThreadPos p) { DownloadWeightsKernel(k, v, s, p); });
            break;
    }
}
