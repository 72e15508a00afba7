// The device worker: prepares its device, takes part in the compute manager's barrier as one of
// its compute threads, and performs the node's share of every step on its device, with the spike
// exchange between devices and the three ways spikes enter from outside the step.
#include "gpunode/KilnworksNode.h"

#include "gpunode/EngineRecords.h"

#include "varnel/VarnelLog.h"

#include "platform/Thread.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// Steps between the weight histograms, the EEG values and the rate adjustments.
constexpr u64 kHistogramInterval = 1000;
constexpr u64 kEegInterval = 10;

}  // namespace

// Each round of the loop is one step in two halves. Before the first barrier phase the device
// takes in waiting spikes and computes its own neurons; between the phases it reads back its
// spiked list, passes it to the other devices and reports it to the manager. The insertion thread
// runs beside the loop and meets it only through stepSeen, the upload buffers and the stop flag.
void KilnworksNode::DeviceWorker(u32 d) {
    DeviceContext& ctx = devices[d];
    IDeviceRuntime& rt = *runtime;
    char name[32];
    snprintf(name, sizeof name, "Kilnworks %u", d);
    platform::SetThreadName(pthread_self(), name);

    // Prepare the device.
    InitDevice(d);
    // Pairs with the acquire load before SpikeExchange: a worker that sees 1 also sees the buffers
    // set up here, and until then sends this device nothing.
    ctx.prepared.store(1, std::memory_order_release);

    // Join the barrier.
    // The barrier keeps the token as long as it exists: it lives as long as the node.
    ctx.barrierToken = std::make_unique<SBarrierToken>();
    IThreadBarrier* barrier = nullptr;
    u32 participant = 0;
    if (!manager || manager->RegisterComputeThread(this, &barrier, &participant, ctx.barrierToken.get(), 0) != StatusOk ||
        !barrier) {
        // The insertion thread has not been started yet, so there is nothing to join on this way
        // out.
        ctx.finished.store(1);
        return;
    }

    // The insertion thread.
    workersStarted.store(1);
    std::thread insertion(&KilnworksNode::MpspInsertionThread, this, d);

    // Whether the device must finish its work before the barrier: other participants may read
    // what it wrote.
    const bool synchronise = announcedThreads > 1;
    SKernelScalars sc{};
    // Per-step decay factors, worked out once since the ratios are not reread in the loop: a ratio
    // of 0.1 gives exp(-0.1), about 0.905.
    sc.decay[0] = std::exp(-receptorRatio[0]);
    sc.decay[1] = std::exp(-receptorRatio[1]);
    sc.decay[2] = std::exp(-receptorRatio[2]);
    sc.decay[3] = std::exp(-receptorRatio[3]);
    // The divisor never drops below 1000, so the factor is at most 0.001 however short the
    // adjustment period is.
    sc.rateFactor = 1.0f / std::max(stepLength * f32(kRateAdjustPeriod), 1000.0f);
    sc.selectedNeuron = 0xFFFFFFFFu;
    const SDeviceView& v = ctx.view;
    std::vector<u32> spikedHost;

    // The steps.
    while (!leave.load(std::memory_order_acquire)) {
        u64 step = 0;
        simulation->GetStepUnchecked(&step);
        simulation->GetStep(&step);
        SSimulationStatus now{};
        simulation->GetStatus(&now);
        ctx.step = step;
        // The insertion thread polls this to make one round of draws per step. Relaxed order is
        // enough because no other data is published through it.
        ctx.stepSeen.store(step, std::memory_order_relaxed);
        sc.step = step;
        sc.corticalCurrent = now.injectCurrent;
        sc.thalamicCurrent = now.injectCurrentThalamus;

        if (step % kHistogramInterval == 0) {
            rt.Memset(v.histogram, 0, 10 * sizeof(u32));
            rt.Launch(KernelId::WeightHistogram, ctx.synapseShape, v, sc);
            rt.CopyToHost(ctx.histogramBins, v.histogram, sizeof ctx.histogramBins);
            // An interval of 0 or 1 halves to 0 and must not reach the modulo. As this sits inside
            // the histogram branch, the weights are synchronised only at steps divisible by both
            // 1000 and half: with half = 1500, at 0, 3000, 6000.
            const u32 half = now.dumpV1Interval / 2;
            if (now.dumpV1Tuning && now.visualPathway && half != 0 && step % half == 0) SynchroniseWeights(ctx);
        }

        // Runs ahead of the step's kernels and of the first barrier phase, so that the exchange
        // buffers are read and emptied before another worker may refill them.
        FeedIncomingSpikes(ctx, now);

        rt.Launch(KernelId::Delivery, SLaunchShape{70, 128}, v, sc);
        rt.Launch(KernelId::DeliveryReset, SLaunchShape{1, 1}, v, sc);
        rt.Launch(KernelId::AxialCurrent, ctx.compartmentShape, v, sc);
        rt.Launch(KernelId::CompartmentUpdate, ctx.compartmentShape, v, sc);
        rt.Launch(KernelId::Potentiation, SLaunchShape{64, 256}, v, sc);
        rt.Launch(KernelId::QueueOwnSpikes, SLaunchShape{64, 256}, v, sc);

        // Parts the reading of the exchange buffers from their writing: SpikeExchange below writes
        // into other devices' buffers, which their workers have finished with once they arrive
        // here. A barrier error ends the loop and goes on to the clean-up.
        if (barrier->Arrive(participant, 0, 0) != StatusOk) break;

        if (step % kEegInterval == 0 && v.eegCount) {
            rt.Launch(KernelId::Eeg, ctx.eegShape, v, sc);
            const f32* values = ctx.eegValues.host->Data();
            rt.CopyToHost(ctx.eegValues.host->Data(), v.eegValues, u64(v.eegCount) * sizeof(f32));
            // The device numbers its EEG values from 0; eegEntries maps each one to its place in
            // the network's array.
            for (u32 e = 0; e < v.eegCount && network->eegValues; ++e) network->eegValues[ctx.eegEntries[e]] = values[e];
        }

        // The spiked list: its count and the ring's dropped events, then the indices.
        u32 header[2] = {};
        rt.CopyToHost(header, v.spiked, sizeof header);
        // Bounds the copy below by the room in the list, whatever count the device reports.
        const u32 count = header[0] < ctx.spiked->capacity ? header[0] : ctx.spiked->capacity;
        if (count) rt.CopyToHost(ctx.spiked->HostIndices(), v.spiked + kSpikedHeaderBytes, u64(count) * 4);
        if (header[1] != ctx.droppedEvents) {
            ctx.droppedEvents = header[1];
            ReportDroppedEvents(ctx);
        }
        // Runs even when count is 0, since the receiver's count has to be set in each step.
        for (u32 i = 0; i < deviceCount; ++i)
            if (i != d && devices[i].prepared.load(std::memory_order_acquire)) SpikeExchange(ctx, devices[i], count);
        manager->AddEventCount(count);
        if (count) {
            const u32* list = ctx.spiked->HostIndices();
            // The manager expects indices that include the node's first neuron. With firstNeuron
            // 1000 a list 3, 7 is recorded as 1003, 1007; the shift is made in a copy, so the
            // spiked buffer keeps its node-relative indices.
            if (firstNeuron) {
                spikedHost.assign(list, list + count);
                for (u32& n : spikedHost) n += firstNeuron;
                list = spikedHost.data();
            }
            manager->RecordSpikes(count, list);
        }

        // Step 0 is excluded by hand, because 0 is divisible by every period.
        if (step != 0 && step % kRateAdjustPeriod == 0) rt.Launch(KernelId::RateAdjust, ctx.compartmentShape, v, sc);
        if (synchronise) rt.Synchronize();
        // The second phase closes the exchange: the next round's FeedIncomingSpikes reads the
        // counts and lists that the other workers wrote before arriving here.
        if (barrier->Arrive(participant, 1, 0) != StatusOk) break;
    }
    // Must precede the join, since the insertion thread loops until it sees a stop flag. The join
    // itself can't be left out: destroying a std::thread that is still joinable terminates the
    // process.
    ctx.insertionStop.store(1);
    insertion.join();
    ctx.finished.store(1);
    gateChanged.notify_all();
}

// Turns each waiting list of spikes into a QueueList launch. One local scalar block serves all of
// them, so a field changed for one source has to be put back before the next.
void KilnworksNode::FeedIncomingSpikes(DeviceContext& ctx, const SSimulationStatus& now) {
    IDeviceRuntime& rt = *runtime;
    const SDeviceView& v = ctx.view;
    SKernelScalars sc{};
    // Other devices' spikes of the step before: queued from that step, so that they arrive
    // after the same delays as the device's own.
    sc.step = ctx.step ? ctx.step - 1 : 0;
    for (u32 i = 0; i < deviceCount; ++i) {
        SpikedNeuronBuffer* in = ctx.exchange[i];
        if (!in || in->HostCount() == 0) continue;
        sc.list = reinterpret_cast<const u32*>(in->device->Data() + kSpikedHeaderBytes);
        sc.listCount = in->HostCount();
        rt.Launch(KernelId::QueueList, SLaunchShape{sc.listCount, 128}, v, sc);
        // Marks the list as consumed. Without this, a round in which the sender writes nothing
        // would queue the same spikes again.
        in->HostCount() = 0;
    }
    sc.step = ctx.step;
    // Retina spikes.
    if (now.visualPathway && ctx.retinaInput && v.retFirstTerminal) {
        // Held from reading the count until it is cleared, so that no entry added under the same
        // lock in between is wiped out unqueued.
        TakeSpinWord(retinaSpin);
        if (ctx.retinaPending) {
            rt.CopyToDevice(ctx.retinaInputDevice->Data(), ctx.retinaInput->Data(), u64(ctx.retinaPending) * 4);
            sc.list = ctx.retinaInputDevice->Data();
            sc.listCount = ctx.retinaPending;
            sc.retina = 1;
            rt.Launch(KernelId::QueueList, SLaunchShape{sc.listCount, 64}, v, sc);
            // The external and thalamic launches below reuse sc and must not be taken for retina
            // input.
            sc.retina = 0;
        }
        ctx.retinaPending = 0;
        ReleaseSpinWord(retinaSpin);
    }
    // Spikes the engine submitted (the sensory stimulator's): taken each step, so that their
    // list never grows.
    TakeSpinWord(externalSpin);
    if (ctx.externalPending) {
        rt.CopyToDevice(ctx.externalInputDevice->Data(), ctx.externalInput->Data(), u64(ctx.externalPending) * 4);
        sc.list = ctx.externalInputDevice->Data();
        sc.listCount = ctx.externalPending;
        rt.Launch(KernelId::QueueList, SLaunchShape{sc.listCount, 128}, v, sc);
        ctx.externalPending = 0;
    }
    ReleaseSpinWord(externalSpin);
    // The thalamic mPSP insertion.
    if (now.thalamicRelease) {
        for (SpikeUploadQueue::SBuffer& b : ctx.upload.buffers) {
            // The acquire pairs with the release store that ends a round in MpspInsertionThread,
            // making picked and the recorded event visible here.
            if (!b.pending.load(std::memory_order_acquire)) continue;
            // The event was recorded behind the asynchronous upload on the same stream, so waiting
            // for it keeps the kernel from reading a half-copied list.
            rt.WaitEvent(b.event);
            b.uploaded = 0;
            if (b.picked) {
                sc.list = b.device->Data();
                sc.listCount = b.picked;
                rt.Launch(KernelId::QueueList, SLaunchShape{b.picked, 128}, v, sc);
            }
            b.picked = 0;
            b.pending.store(0, std::memory_order_relaxed);
            // Has to come last: once busy is 0 the insertion thread may claim the buffer and write
            // new values to picked and pending.
            b.busy.exchange(0, std::memory_order_release);
        }
    }
}

// Copies device to device, while the count travels through host memory. The receiver goes by
// HostCount and skips the copied header, so a shortened list is still read with the right length.
void KilnworksNode::SpikeExchange(DeviceContext& from, DeviceContext& to, u32 count) {
    SpikedNeuronBuffer* in = to.exchange[from.index];
    if (!in) return;
    u32 send = count;
    if (send > in->capacity) {
        send = in->capacity;
        printf("WARNING, Kilnworks: Number of spikes exceeded GPU to GPU exchange buffer size, some spikes will not be "
               "processed!\n");
        fflush(stdout);
    }
    in->HostCount() = send;
    // With 100 spikes this copies the header and 400 bytes of indices; with none, the count of 0
    // alone tells the receiver to skip the buffer.
    if (send)
        runtime->CopyPeer(in->device->Data(), to.runtimeId, from.spiked->device->Data(), from.runtimeId,
                          kSpikedHeaderBytes + u64(send) * 4);
}

void KilnworksNode::ReportDroppedEvents(DeviceContext& ctx) {
    if (ctx.droppedReported) return;
    ctx.droppedReported = 1;
    Log(LogWarning,
        "Kilnworks: spike events were dropped on device %u: a delay ring row of %u entries was full. Later drops are "
        "counted without a message.",
        ctx.index, ctx.rowCapacity);
}

// Takes the weights through the engine's own records so that the manager can normalise them there:
// device to host, host to records, normalise, then the same way back. Both walks must number the
// synapses alike, or weights would return to the wrong synapses.
void KilnworksNode::SynchroniseWeights(DeviceContext& ctx) {
    IDeviceRuntime& rt = *runtime;
    CpuBlob<f32>* weights = ctx.synWeight.host;
    rt.CopyToHost(weights->Data(), ctx.view.synWeight, weights->byteSize);
    // Each of the device's synapses back into its compartment's storage, in the gather's order.
    auto walk = [&](bool toHost) {
        u32 s = 0;
        for (u32 i = 0; i < ctx.neuronCount; ++i) {
            SEngineNeuron* r = NeuronRecord(firstNeuron + ctx.firstNeuron + i);
            if (!r || !r->compartments) continue;
            for (u32 k = 0; k < r->compartmentCount; ++k) {
                SEngineCompartment& c = r->compartments[k];
                for (u32 j = 0; j < c.synapseCount; ++j, ++s) {
                    // Skips the element but still advances s, so the synapses that follow keep
                    // their numbers.
                    if (!c.synapseState) continue;
                    // With 10 synapses, 5 of them excitatory, element 6 is the second inhibitory
                    // one. The excitatory state and release take 2 groups each, so it lies in
                    // state group 4, lane 1.
                    const SEngineSynapseSlot slot = EngineSynapseSlot(c.synapseCount, c.excitatorySynapseCount, j);
                    f32& w = (static_cast<SEngineSynapseState*>(c.synapseState) + slot.stateGroup)->weight[slot.lane];
                    if (toHost)
                        w = weights->Data()[s];
                    else
                        weights->Data()[s] = w;
                }
            }
        }
    };
    walk(true);
    if (manager) manager->NormalizeV1Inputs();
    walk(false);
    rt.CopyToDevice(ctx.view.synWeight, weights->Data(), weights->byteSize);
}

// Draws the thalamic spikes of a step and uploads them ahead of the worker. A buffer passes
// between the two threads through its flags: busy goes from 0 to 1 here, pending announces a
// finished list, and FeedIncomingSpikes clears both.
void KilnworksNode::MpspInsertionThread(u32 d) {
    DeviceContext& ctx = devices[d];
    IDeviceRuntime& rt = *runtime;
    // CUDA keeps the current device per thread, so the worker's own setting does not carry over.
    rt.SetDevice(ctx.runtimeId);
    SpikeUploadQueue& q = ctx.upload;
    const u32 candidates = u32(thalamicCandidates.size());
    auto ending = [&] { return stopFlag.load(std::memory_order_relaxed) || ctx.insertionStop.load(std::memory_order_relaxed); };
    // A value that no real step reaches, so that step 0 gets its round too.
    u64 lastRound = ~0ull;
    while (!ending()) {
        SSimulationStatus now{};
        if (simulation) simulation->GetStatus(&now);
        // One round of draws per step, so that a candidate is taken at the configured rate.
        const u64 step = ctx.stepSeen.load(std::memory_order_relaxed);
        if (!now.thalamicRelease || candidates == 0 || step == lastRound) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        // A free buffer: changed from 0 to 1 by this thread.
        SpikeUploadQueue::SBuffer* b = nullptr;
        while (!b && !ending()) {
            for (u32 k = 0; k < 2 && !b; ++k) {
                // Tries the preferred buffer first, then the other: with next = 1 the order is 1,
                // 0.
                SpikeUploadQueue::SBuffer& c = q.buffers[(q.next + k) & 1];
                u32 expected = 0;
                if (c.busy.compare_exchange_strong(expected, 1, std::memory_order_acquire)) b = &c;
            }
            if (!b) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // Only a stop request leaves the loop above without a buffer, so nothing has to be given
        // back.
        if (!b) break;
        q.next ^= 1;
        lastRound = step;
        u32 picked = 0;
        u32* list = b->host->Data();
        // Stops at the list's capacity; the candidates left over are not drawn in this round.
        for (u32 c = 0; c < candidates && picked < q.capacity; ++c)
            if (ctx.random.Draw() < now.releaseThreshold) list[picked++] = thalamicCandidates[c];
        b->picked = picked;
        if (picked == 0) {
            // An empty round returns the buffer directly. Pending was never set, so the worker
            // does not look at it.
            b->busy.exchange(0, std::memory_order_release);
            continue;
        }
        rt.CopyToDeviceAsync(b->device->Data(), list, u64(picked) * 4, q.stream);
        rt.RecordEvent(b->event, q.stream);
        b->uploaded = 1;
        // Comes after the upload and its event, because the worker may use both as soon as it sees
        // pending.
        b->pending.store(1, std::memory_order_release);
    }
}
