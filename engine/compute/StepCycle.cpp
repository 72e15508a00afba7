// The serial end of every barrier crossing and the monitor thread of the compute manager.
//
// The last compute thread to arrive at a crossing runs SerialEnd while every other participant
// waits: it is the one place where the simulation is single-threaded, so everything that must see
// a consistent network between two steps happens here. The monitor thread runs beside the
// compute threads and does the work that may lag behind the step.
#include "compute/ComputeMgr.h"

#include "SimulationBlock.h"
#include "SynapseLookup.h"
#include "compute/ActivitySpectrum.h"
#include "compute/ComputeThreadPool.h"
#include "compute/CpuComputeNode.h"
#include "compute/CpuComputeThread.h"
#include "compute/DumpFiles.h"
#include "compute/EngineWords.h"
#include "compute/MeasureNetwork.h"
#include "compute/StandardEeg.h"
#include "compute/StatisticsPrintouts.h"
#include "compute/SynapticDelivery.h"
#include "NeuronIndex.h"
#include "runtime/HomeFile.h"
#include "runtime/OutOfMemory.h"
#include "runtime/Topology.h"

#include "varnel/NeuronDataMap.h"
#include "varnel/ThreadBarrier.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"

#include "platform/Clock.h"
#include "platform/Thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <thread>

namespace {

constexpr u32 kMonitorWaitMs = 1000;
// How often the monitor looks for neuron data maps whose names have stayed long enough.
constexpr auto kMapNameSweepInterval = std::chrono::milliseconds(250);
constexpr u32 kCaptureWaitSliceMs = 200;
constexpr u32 kStopWaitSliceMs = 500;
constexpr u64 kV1NormalizeInterval = 1000;
constexpr u64 kLgnRateInterval = 10000;
constexpr f32 kNormEpsilon = 1.0f / 8388608.0f;  // 2^-23
constexpr f32 kMaxNormalizedWeight = 20.0f;
constexpr f32 kInhibitoryBalance = 0.4f;

void RealExit(int status) { std::exit(status); }
std::atomic<StopAtStepExitHook> stopAtStepExit{&RealExit};

inline u8 StopRequested(SSimulationBlock* block) {
    return std::atomic_ref<u8>(block->stopFlag).load(std::memory_order_acquire);
}

// The weight of element `element` of the soma's excitatory or inhibitory section.
f32* WeightOf(SCompartment& c, bool excitatory, u32 element) {
    return &SynapseStateGroupOf(c, excitatory, element)->weight[element % 4];
}

void ScaleInputs(SCompartment& soma, const SV1Input* inputs, u32 count, f32 factor) {
    for (u32 i = 0; i < count; ++i) {
        f32* w = WeightOf(soma, true, inputs[i].synapse - soma.firstSynapse);
        *w = std::min(*w * factor, kMaxNormalizedWeight);
    }
}

f32 SumInputs(SCompartment& soma, const SV1Input* inputs, u32 count) {
    f32 sum = 0.0f;
    for (u32 i = 0; i < count; ++i) sum += *WeightOf(soma, true, inputs[i].synapse - soma.firstSynapse);
    return sum;
}

}  // namespace

void SetStopAtStepExitHook(StopAtStepExitHook hook) { stopAtStepExit.store(hook ? hook : &RealExit); }

// ---- The serial end ----------------------------------------------------------------------

void CComputeMgr::SerialEnd(u32 phase, u32 participantIndex, void* manager, u64) {
    auto* self = static_cast<CComputeMgr*>(manager);
    ComputeMgrData* d = self->data;
    SSimulationBlock* block = d->block;
    SSerialEndTimes& times = self->serialTimes;
    const u64 start = platform::MonotonicNanos();
    for (SComputeNodeEntry& e : d->entries)
        if (e.initialised && e.nodeCallback) e.nodeCallback(phase, participantIndex, e.callbackContext);
    if (phase == 0) {
        // The CPU threads' histogram pass of this step starts from zero.
        if (d->localNodePresent && StepCounterOf(block) % kWeightHistogramInterval == 0) {
            memset(block->weightHistogram, 0, sizeof block->weightHistogram);
            block->weightHistogramTotal = 0;
        }
        const u64 spent = platform::MonotonicNanos() - start;
        AddNanos(times.nanos[SerialFirstCrossing], spent);
        AddNanos(times.totalNanos[0], spent);
        AddNanos(times.crossings[0], 1);
        return;
    }
    AddNanos(times.nanos[SerialNodeCallbacks], platform::MonotonicNanos() - start);
    self->PhaseOneEnd();
    AddNanos(times.totalNanos[1], platform::MonotonicNanos() - start);
    AddNanos(times.crossings[1], 1);
}

namespace {

// Tells `observers` of `end`, timing each one into `times` (the last slot takes the rest).
void TellObservers(const std::vector<SStepObserver>& observers, const SStepEnd& end, SObserverTimes& times) {
    u64 before = platform::MonotonicNanos();
    for (size_t i = 0; i < observers.size(); ++i) {
        observers[i].atStepEnd(end, observers[i].context);
        const u64 after = platform::MonotonicNanos();
        const size_t slot = std::min<size_t>(i, kTimedObservers - 1);
        AddNanos(times.nanos[slot], after - before);
        AddNanos(times.calls[slot], 1);
        before = after;
    }
}

}  // namespace

void CComputeMgr::PhaseOneEnd() {
    ComputeMgrData* d = data;
    SSimulationBlock* block = d->block;
    SSerialEndTimes& times = serialTimes;
    u64 mark = platform::MonotonicNanos();
    // Adds the time since the last mark to `part`.
    auto lap = [&](SerialPart part) {
        const u64 now = platform::MonotonicNanos();
        AddNanos(times.nanos[part], now - mark);
        mark = now;
    };

    // Spike accounting (the cumulative counters grow after the release).
    u64 spikes = d->stepEventCount.load(std::memory_order_relaxed);
    if (d->localNodePresent) spikes = TakeComputeThreadSpikes(block);
    lap(SerialAccounting);

    // Capture gate: while the window records, one step per rendered frame.
    const u8 recording = recordingFlag.load(std::memory_order_relaxed);
    if (d->barrier->state->noSpin.load(std::memory_order_relaxed) != recording) d->barrier->SetNoSpin(recording != 0);
    if (recording) {
        IVarnelEvent* frameDone = frameDoneEvent.load(std::memory_order_acquire);
        while (frameDone && !StopRequested(block) && recordingFlag.load(std::memory_order_relaxed))
            if (frameDone->Wait(kCaptureWaitSliceMs) == StatusOk) break;
    }
    lap(SerialCaptureGate);

    // At most one data-map refresh per step, the requesters in turn.
    ServeOneRefresh();
    lap(SerialDataMaps);

    // V1 input normalisation.
    const u64 step = StepCounterOf(block);
    const u32 halfInterval = block->dumpV1Interval / 2;
    if (!d->multiDevicePresent && step % kV1NormalizeInterval == 0 && block->dumpV1Tuning && block->RetinalInput &&
        halfInterval != 0 && step % halfInterval == 0)
        NormalizeV1Inputs();
    lap(SerialV1);

    const u64 next = step + 1;
    std::atomic_ref<u64>(block->stepCounter).store(next, std::memory_order_release);
    // The step the compute threads work on next, handed to them while they wait.
    for (CLocalComputeNode* local : d->localNodes)
        if (local->pool) local->pool->HandStep(next);

    const SStepEnd end{next, spikes};
    TellObservers(serialObservers, end, times.observers);
    lap(SerialObservers);
    // What the step's end does once the others are released.
    releasedEnd = end;
    releasedPending = true;

    // Stop at a set step, handed to a thread of its own: the stop waits for the compute
    // threads, this one included, so it cannot run here.
    const u32 stopAt = d->settings.stopAtStep;
    if (stopAt != 0 && u64(stopAt) == next && !stopAtStepTaken.exchange(1)) StopAtStep(next);

    // A stop ends the run after this crossing: every participant is released as usual and
    // leaves at its next arrival, which the disarmed barrier refuses. The CPU threads decided on
    // leaving in their crossing part above, before a stop set here: told now, they leave without
    // stepping the network once more.
    if (StopRequested(block)) {
        d->barrier->Disarm();
        for (CLocalComputeNode* local : d->localNodes)
            if (local->pool) local->pool->LeaveAfterThisStep();
        d->stepEventCount.store(0, std::memory_order_relaxed);
        lap(SerialSignal);
        return;
    }

    // The step-done signal, given by the first CPU compute thread past this crossing where there
    // is one: the monitor accepts neighbouring steps' values, and the wake-up then costs no one a wait.
    if (block->stepDoneEvent) {
        bool handed = false;
        for (CLocalComputeNode* local : d->localNodes) {
            if (local->pool && local->pool->HandStepDoneSignal(block->stepDoneEvent)) {
                handed = true;
                break;
            }
        }
        if (!handed) block->stepDoneEvent->Set();
    }

    d->stepEventCount.store(0, std::memory_order_relaxed);
    lap(SerialSignal);
}

void CComputeMgr::AfterRelease(u32 phase, u32, void* manager, u64) {
    auto* self = static_cast<CComputeMgr*>(manager);
    if (phase != 1 || !self->releasedPending) return;
    self->releasedPending = false;
    const u64 start = platform::MonotonicNanos();
    SSimulationBlock* block = self->data->block;
    const SStepEnd end = self->releasedEnd;
    // The cumulative counters: the step's spikes and the network's totals.
    std::atomic_ref<u64>(block->cumulativeSpikes).fetch_add(end.spikes, std::memory_order_relaxed);
    std::atomic_ref<u64>(block->cumulativeNeuronUpdates).fetch_add(block->NumNeurons, std::memory_order_relaxed);
    std::atomic_ref<u64>(block->cumulativeAxonTerminals).fetch_add(block->totalAxonTerminals, std::memory_order_relaxed);
    std::atomic_ref<u64>(block->cumulativeTotalC).fetch_add(block->networkTotalC, std::memory_order_relaxed);
    TellObservers(self->releasedObservers, end, self->releasedTimes.observers);
    AddNanos(self->releasedTimes.nanos, platform::MonotonicNanos() - start);
    AddNanos(self->releasedTimes.wakes, 1);
}

// ---- The manager's own observers of the end of a step --------------------------------------

void CComputeMgr::AddOwnObservers() {
    AddStepObserver(StepObserverPlace::AfterRelease, {&CComputeMgr::RecordSpikesAtStepEnd, this, "spike history"});
    AddStepObserver(StepObserverPlace::SerialEnd, {&CComputeMgr::DumpV1AtStepEnd, this, "V1 tuning dump"});
    AddStepObserver(StepObserverPlace::SerialEnd, {&CComputeMgr::LgnRateAtStepEnd, this, "LGN rate line"});
    // The stimulus fires in every step, not when the monitor happens to wake: its rate then holds
    // in simulated time however fast or slow the steps come.
    AddStepObserver(StepObserverPlace::SerialEnd, {&CComputeMgr::StimulateAtStepEnd, this, "sensory stimulus"});
    AddStepObserver(StepObserverPlace::Monitor, {&CComputeMgr::SampleEegAtStepEnd, this, "EEG"});
    AddStepObserver(StepObserverPlace::Monitor, {&CComputeMgr::SpectrumAtStepEnd, this, "activity spectrum"});
}

void CComputeMgr::RecordSpikesAtStepEnd(const SStepEnd& end, void* manager) {
    RecordStepSpikes(static_cast<CComputeMgr*>(manager)->data->block, end.spikes);
}

void CComputeMgr::DumpV1AtStepEnd(const SStepEnd& end, void* manager) {
    ComputeMgrData* d = static_cast<CComputeMgr*>(manager)->data;
    if (!V1TuningDumpDue(d->block, end.step)) return;
    if (!d->v1DumpState) {
        d->v1DumpState = new (std::nothrow) SV1TuningDumpState{};
        if (!d->v1DumpState) BookkeepingAllocationFailed();
    }
    SHomeDirectory home;
    CurrentHomeDirectory(&home);
    DumpV1Tuning(d->v1DumpState, d->block, networkView, &home, end.step);
}

void CComputeMgr::LgnRateAtStepEnd(const SStepEnd& end, void* manager) {
    // Its rate runs over the step counter, which holds the new step by now.
    const SSimulationBlock* block = static_cast<CComputeMgr*>(manager)->data->block;
    if (block->RetinalInput && end.step % kLgnRateInterval == 0) PrintLgnRateLine(block, networkView);
}

void CComputeMgr::StimulateAtStepEnd(const SStepEnd&, void* manager) {
    ComputeMgrData* d = static_cast<CComputeMgr*>(manager)->data;
    // The thread records are the nodes' discovery's: read them only once the run that follows it
    // has started every node (the first steps of the first node may come before that).
    if (!d->started.load(std::memory_order_acquire)) return;
    if (computeHooks.sensoryStimulus)
        computeHooks.sensoryStimulus(d->block, static_cast<CComputeMgr*>(manager), d->threadRecords, d->announcedThreads);
}

void CComputeMgr::SampleEegAtStepEnd(const SStepEnd& end, void* manager) {
    auto* self = static_cast<CComputeMgr*>(manager);
    SSimulationBlock* block = self->data->block;
    if (!block->eegEnabled || !EegSampleDue(end.step, self->lastEegStep)) return;
    self->lastEegStep = end.step;
    if (GetSimulationState(block) != SimulationStopped) engineEeg.Sample(end.step, !self->data->multiDevicePresent);
}

void CComputeMgr::SpectrumAtStepEnd(const SStepEnd& end, void* manager) {
    auto* self = static_cast<CComputeMgr*>(manager);
    if (!SpectrumDue(end.step, self->lastSpectrumStep)) return;
    self->lastSpectrumStep = end.step;
    ComputeActivitySpectrum(self->data->block);
}

void CComputeMgr::StopAtStep(u64 step) {
    SSimulationBlock* block = data->block;
    // This crossing is the last: the compute threads leave after it.
    std::atomic_ref<u8>(block->stopFlag).store(1, std::memory_order_release);
    LogMessage(LogNormal, 0, "Stopping the simulation at step %llu.", static_cast<unsigned long long>(step));
    std::thread([this, block] {
        std::future<void> stopped = std::async(std::launch::async, [this, block] { computeHooks.stopProcedure(block, this); });
        // A dot for every slice the stop takes; ready means the stop's thread has ended.
        while (stopped.wait_for(std::chrono::milliseconds(kStopWaitSliceMs)) != std::future_status::ready) {
            fputs(".", stdout);
            fflush(stdout);
        }
        fputs("\n", stdout);
        fflush(stdout);
        // The stop was asked for: a successful end.
        stopAtStepExit.load()(0);
    }).detach();
}

// ---- V1 input normalisation --------------------------------------------------------------

SVarnelStatus CComputeMgr::NormalizeV1Inputs() {
    SSimulationBlock* block = data->block;
    if (!block) return StatusOk;
    std::unique_ptr<u8[]> membership(BuildLgnRelayMembership(block));
    SV1Inputs inputs;
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        if (!ViewIsV1SensoryNeuron(block, n)) continue;
        SNeuronRecord* record = NeuronRecordFromIndex(block, n);
        if (!record->compartments || record->compartmentCount == 0 || !record->compartments[0].synapseState) continue;
        SCompartment& soma = record->compartments[0];
        CollectV1Inputs(block, n, record, membership.get(), &inputs);

        // Three rounds pull the ON and OFF sums towards their mean.
        for (int round = 0; round < 3; ++round) {
            const f32 sumOn = SumInputs(soma, inputs.on, inputs.onCount);
            const f32 sumOff = SumInputs(soma, inputs.off, inputs.offCount);
            if (std::max(sumOn, sumOff) <= kNormEpsilon) break;
            const f32 target = 0.5f * (sumOn + sumOff);
            if (sumOff > kNormEpsilon) ScaleInputs(soma, inputs.off, inputs.offCount, target / sumOff);
            if (sumOn > kNormEpsilon) ScaleInputs(soma, inputs.on, inputs.onCount, target / sumOn);
        }

        // Inhibition keeps at least 0.4 of the excitation from network neurons.
        const u8 node = NodeOfNeuron(block, n);
        f32 excitation = 0.0f, inhibition = 0.0f;
        for (u32 k = 0; k < soma.synapseCount; ++k) {
            const SSynapse* s = SynapseFromIndex(block, node, u64(soma.firstSynapse) + k);
            if (SourceKind(*s) != SourceNetworkNeuron) continue;
            const bool excitatory = k < soma.excitatorySynapseCount;
            const f32 w = *WeightOf(soma, excitatory, excitatory ? k : k - soma.excitatorySynapseCount);
            (excitatory ? excitation : inhibition) += w;
        }
        if (excitation > kNormEpsilon && inhibition > kNormEpsilon && inhibition / excitation < kInhibitoryBalance) {
            const f32 factor = kInhibitoryBalance / (inhibition / excitation);
            for (u32 k = soma.excitatorySynapseCount; k < soma.synapseCount; ++k) {
                const SSynapse* s = SynapseFromIndex(block, node, u64(soma.firstSynapse) + k);
                if (SourceKind(*s) != SourceNetworkNeuron) continue;
                *WeightOf(soma, false, k - soma.excitatorySynapseCount) *= factor;
            }
        }
    }
    return StatusOk;
}

// ---- The monitor thread ------------------------------------------------------------------

void MonitorThreadBody(CComputeMgr* manager) {
    ComputeMgrData* d = manager->data;
    SSimulationBlock* block = d->block;
    u64 lastStep = ~u64(0);
    auto lastSweep = std::chrono::steady_clock::now();
    manager->lastEegStep = 0;
    manager->lastSpectrumStep = 0;
    // Above the compute threads, so that the measures keep up (best effort).
    platform::SetThreadPriority(platform::CurrentThreadId(), platform::PriorityHighest);
    // Its waits are a step long: it spins only while steps are shorter than a wake-up, and
    // otherwise sleeps at once, leaving the processor to the compute threads.
    SAdaptiveWait waits{};
    for (;;) {
        IVarnelEvent* stepDone = block->stepDoneEvent;
        const u64 spin = AdaptiveSpinNanos(waits, kMonitorWaitLimits);
        const u64 before = platform::MonotonicNanos();
        // The engine's step-done events are the object library's (the one implementation).
        if (auto* event = dynamic_cast<CVarnelEvent*>(stepDone))
            event->Wait(kMonitorWaitMs, spin);
        else if (stepDone)
            stepDone->Wait(kMonitorWaitMs);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const u64 after = platform::MonotonicNanos();
        RecordAdaptiveWait(&waits, before, after, after - before > spin, false, kMonitorWaitLimits);
        if (StopRequested(block) || manager->monitorQuit.load(std::memory_order_acquire)) break;
        // A map's names go at the latest a window after it was made, and a map its owner no
        // longer refreshes is given back, running or paused; the sweep never waits for the
        // request/reply server, which may be making a map.
        const auto now = std::chrono::steady_clock::now();
        if (now - lastSweep >= kMapNameSweepInterval) {
            lastSweep = now;
            manager->RemoveStaleMapNames(false);
            manager->ExpireIdleMaps(false);
        }
        const u64 step = StepCounterOf(block);
        if (step == lastStep) continue;
        lastStep = step;
        const SStepEnd end{step, 0};
        const u64 observersFrom = platform::MonotonicNanos();
        TellObservers(manager->monitorObservers, end, manager->monitorTimes.observers);
        AddNanos(manager->monitorTimes.nanos, platform::MonotonicNanos() - observersFrom);
        AddNanos(manager->monitorTimes.wakes, 1);
        manager->monitorSteps.fetch_add(1, std::memory_order_release);
    }
}

void CComputeMgr::StartMonitor() {
    if (monitor.joinable()) return;
    monitor = std::thread(&MonitorThreadBody, this);
    platform::SetThreadName(monitor.native_handle(), "ComputeMonitor");
    // Beside the compute threads of the first node, above them in priority (best effort).
    const SThreadLayout* layout = data->block->threadLayout;
    if (layout && layout->workerCount)
        platform::PlaceThread(monitor.native_handle(), layout->workers[0].affinity.group, layout->workers[0].affinity.mask,
                              -1);
}

void CComputeMgr::EndMonitor() {
    if (!monitor.joinable()) return;
    monitorQuit.store(1, std::memory_order_release);
    if (data->block && data->block->stepDoneEvent) data->block->stepDoneEvent->Set();
    monitor.join();
}
