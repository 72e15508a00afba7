/*
 * Sorts relay and brainstem cells into population lists and, once per step, draws a random number
 * per listed cell to choose the ones that spike. CreateSensoryStimulator gives the order: Init
 * makes the lists, CollectProjections fills them, and FireSensoryStimulus then reads them each
 * step. Rates, thresholds and fired totals go through relaxed atomics, so a rate can change while
 * steps run; the lists and their counts have no such protection. A table under a mutex finds the
 * stimulator of a block. The lock covers the table and not the object, so destroying a stimulator
 * must not overlap its use.
 */
#include "circuit/SensoryStimulator.h"

#include "circuit/BuildShape.h"
#include "circuit/NeuronClassification.h"
#include "circuit/brainMesh.h"

#include "NeuroProject/TypeTables.h"
#include "NeuronEnums.h"
#include "NeuronIndex.h"
#include "compute/ComputeMgr.h"
#include "neuronData.h"
#include "runtime/OutOfMemory.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

namespace {

/// The generator of the stimulus: the serial end of a step fires it, which one thread runs at a
/// time; started when a stimulator is made.
SMwcRandom4 stepRandom{};

/// A list of `count` entries (at least one, so that an empty population still has a list).
u32* NewList(u32 count, u64* bytes) {
    // The byte count is rounded up to 16: five entries take 20 bytes and are booked as 32, an
    // empty population as 16.
    const size_t size = sizeof(u32) * size_t(std::max<u32>(count, 1));
    *bytes += (size + 15) & ~size_t(15);
    return static_cast<u32*>(AlignedZeroed(size));
}

// Slots without a valid target hold 0, which is in none of the label lists and so matches nothing.
bool AnyOf(const u16 regions[3], const u16* labels, u32 labelCount) {
    for (u32 r = 0; r < 3; ++r)
        for (u32 l = 0; l < labelCount; ++l)
            if (regions[r] == labels[l]) return true;
    return false;
}

// atomic_ref needs a non-const object, hence the cast; the value is only read.
u32 Load(const u32& value) { return std::atomic_ref<u32>(const_cast<u32&>(value)).load(std::memory_order_relaxed); }

/// Appends the members of a population that fire this step, and counts them into `total`.
void Draw(const u32* cells, u32 count, u32 threshold, SMwcRandom4* random, u32* fired, u32* firedCount, u64* total) {
    // Without this return a draw of 0 would still fire a cell. It also means that a population
    // switched off takes no numbers from the generator.
    if (threshold == 0) return;
    const u32 before = *firedCount;
    // The caller provides the room: `fired` is not checked against a limit here.
    for (u32 i = 0; i < count; ++i)
        if (threshold >= random->Draw()) fired[(*firedCount)++] = cells[i];
    // Added atomically because Fired may read the total from another thread during a step.
    std::atomic_ref<u64>(*total).fetch_add(*firedCount - before, std::memory_order_relaxed);
}

}  // namespace

// 10 Hz at 1 ms gives 10 * 4294967295 / 1000, cut to 42949672, which is a chance of about 1 in 100
// per step.
u32 StimulusThreshold(f32 rateHz, f32 stepLengthMs) {
    // In double, and held to the 32-bit range: a rate of a spike per step or more fires every step.
    const double v = double(rateHz) * (double(stepLengthMs) * 4294967295.0 / 1000.0);
    // Written as a negation so that a rate that is not a number also ends here as 0.
    if (!(v > 0.0)) return 0;
    // Converting a double beyond the 32-bit range would be undefined, so it is held at the
    // maximum, which no draw exceeds.
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return u32(v);
}

CSensoryStimulator::CSensoryStimulator()
    : block(nullptr), visualRate(0), brainstemRate(0), auditoryRate(0), somatosensoryRate(0), visualThreshold(0),
      brainstemThreshold(0), auditoryThreshold(0), somatosensoryThreshold(0), v1SensoryNeuronCount(0),
      visualCells(nullptr), brainstemCells(nullptr), auditoryCells(nullptr), somatosensoryCells(nullptr), visualCount(0),
      auditoryCount(0), somatosensoryCount(0), brainstemCount(0), firedCells(nullptr), firedCount(0) {}

CSensoryStimulator::~CSensoryStimulator() { Release(); }

void CSensoryStimulator::Init(SSimulationBlock* b) {
    // Frees the lists of an earlier Init and zeroes the counts, so that filling starts at the
    // front again.
    Release();
    block = b;
    const SBuildShape shape = ReadBuildShape(b);
    neuronCount_ = shape.neurons;
    // Without retinal input the V1 count keeps the value it had, 0 in a new stimulator.
    if (shape.retinalInput) {
        u32 v1 = 0;
        for (u32 i = 0; i < neuronCount_; ++i) v1 += IsV1SensoryNeuron(block, i) ? 1 : 0;
        v1SensoryNeuronCount = v1;
        LogMessage(LogNormal, 0, "Number of V1 sensory neurons: %u", v1);
    }
    // Room by the network's own cells of each category, so that a list never outgrows its count.
    relayCapacity_ = brainstemCapacity_ = 0;
    for (u32 i = 0; i < neuronCount_; ++i) {
        const SNeuronRecord* record = NeuronRecordFromIndex(block, i);
        if (!record) continue;
        const u8 category = NeuronTypeTables.typeCategory[record->typeIndex];
        relayCapacity_ += category == CategoryThalamicRelay ? 1 : 0;
        brainstemCapacity_ += category == CategoryBrainstemPpt ? 1 : 0;
    }
    bytes_ = 0;
    // Each relay list has room for all relay cells, since one cell can reach several areas and
    // then stands in several lists.
    visualCells = NewList(relayCapacity_, &bytes_);
    brainstemCells = NewList(brainstemCapacity_, &bytes_);
    auditoryCells = NewList(relayCapacity_, &bytes_);
    somatosensoryCells = NewList(relayCapacity_, &bytes_);
    // The worst case is every list firing completely: 100 relay and 20 brainstem cells need 320
    // entries. This sum is what lets Draw append without a check.
    firedCells = NewList(3 * relayCapacity_ + brainstemCapacity_, &bytes_);
    AddClaimedBytes(shape, bytes_);
}

void CSensoryStimulator::CollectProjections() {
    // Needs a preceding Init. The lists are appended to from their current counts, which only
    // Release sets back, so this is meant to run once per Init.
    if (!block || !visualCells) return;
    const CBrainModel& model = theBrainModel;
    for (u32 i = 0; i < neuronCount_; ++i) {
        const SNeuronRecord* record = NeuronRecordFromIndex(block, i);
        if (!record) continue;
        const u8 category = NeuronTypeTables.typeCategory[record->typeIndex];
        if (category == CategoryBrainstemPpt) {
            if (brainstemCount < brainstemCapacity_) brainstemCells[brainstemCount++] = i;
            continue;
        }
        // Without axon targets the relay lists stay empty, while the brainstem list is still
        // filled.
        if (category != CategoryThalamicRelay || !BrainGeometry.AxonTargets) continue;
        const SAxonTargets& targets = BrainGeometry.AxonTargets[i];
        const auto region = [&](u32 slot) {
            const u32 t = targets.Triangle[slot];
            // A target without a valid triangle gets the no-region code instead of an out-of-range
            // lookup.
            return t < BrainGeometry.TriangleCount ? model.GetTriangleRegionCode(t) : kNoRegionCode;
        };
        u16 regions[3] = {region(0), 0, 0};
        if (record->flags & NeuronTarget2Valid) {
            regions[1] = region(1);
            // The third target counts only when the second is valid too.
            if (record->flags & NeuronTarget3Valid) regions[2] = region(2);
        }
        // Three separate tests, not a chain: a cell with targets in a visual and an auditory area
        // joins both lists and takes a draw in each.
        if (visualCount < relayCapacity_ && AnyOf(regions, kVisualAreaLabels, 3)) visualCells[visualCount++] = i;
        if (auditoryCount < relayCapacity_ && AnyOf(regions, kAuditoryAreaLabels, 3)) auditoryCells[auditoryCount++] = i;
        if (somatosensoryCount < relayCapacity_ && AnyOf(regions, &kSomatosensoryAreaLabel, 1))
            somatosensoryCells[somatosensoryCount++] = i;
    }
    LogMessage(LogProgress, 0, "Sensory thalamocortical projections: Visual: %d, Auditory: %d, Somatosensory: %d;  Brainstem cells: %u",
               int(visualCount), int(auditoryCount), int(somatosensoryCount), brainstemCount);
}

void CSensoryStimulator::Fire(SMwcRandom4* random, CComputeMgr* manager) {
    // Null before Init and after Release, when there is nothing to fire.
    if (!firedCells) return;
    firedCount = 0;
    u64* total = firedTotal_;
    // All populations share one generator, so their order and which of them are off decide the
    // numbers each one gets. Changing either changes the spike pattern for the same seed.
    Draw(auditoryCells, auditoryCount, Load(auditoryThreshold), random, firedCells, &firedCount,
         &total[u32(StimulusPopulation::Auditory)]);
    Draw(visualCells, visualCount, Load(visualThreshold), random, firedCells, &firedCount,
         &total[u32(StimulusPopulation::Visual)]);
    Draw(somatosensoryCells, somatosensoryCount, Load(somatosensoryThreshold), random, firedCells, &firedCount,
         &total[u32(StimulusPopulation::Somatosensory)]);
    Draw(brainstemCells, brainstemCount, Load(brainstemThreshold), random, firedCells, &firedCount,
         &total[u32(StimulusPopulation::Brainstem)]);
    // All populations go out as one batch, in which a cell of several lists can appear more than
    // once. Without a manager the spikes are dropped, though the totals have already counted them.
    if (firedCount && manager) manager->SubmitNeuronSpikes(0, firedCount, firedCells);
    firedCount = 0;
}

void CSensoryStimulator::Release() {
    // Resetting each pointer makes a repeated Release harmless, as the destructor may follow an
    // explicit one. The fired totals are kept.
    for (u32** list : {&visualCells, &brainstemCells, &auditoryCells, &somatosensoryCells, &firedCells}) {
        free(*list);
        *list = nullptr;
    }
    visualCount = auditoryCount = somatosensoryCount = brainstemCount = 0;
    firedCount = 0;
}

void CSensoryStimulator::SetRate(StimulusPopulation population, f32 rateHz) {
    // Without a block the step length is taken as 0, so the threshold becomes 0 although the rate
    // is stored. Init does not recompute it; the rate has to be set again once there is a block.
    const u32 threshold = StimulusThreshold(rateHz, block ? block->stepLength : 0.0f);
    f32* rate = &visualRate;
    u32* slot = &visualThreshold;
    switch (population) {
    case StimulusPopulation::Visual: break;
    case StimulusPopulation::Brainstem: rate = &brainstemRate, slot = &brainstemThreshold; break;
    case StimulusPopulation::Auditory: rate = &auditoryRate, slot = &auditoryThreshold; break;
    case StimulusPopulation::Somatosensory: rate = &somatosensoryRate, slot = &somatosensoryThreshold; break;
    }
    // Two separate stores, so a reader may briefly see the new rate beside the old threshold. Fire
    // uses only the threshold.
    std::atomic_ref<f32>(*rate).store(rateHz, std::memory_order_relaxed);
    std::atomic_ref<u32>(*slot).store(threshold, std::memory_order_relaxed);
}

u32 CSensoryStimulator::Threshold(StimulusPopulation population) const {
    switch (population) {
    case StimulusPopulation::Visual: return Load(visualThreshold);
    case StimulusPopulation::Brainstem: return Load(brainstemThreshold);
    case StimulusPopulation::Auditory: return Load(auditoryThreshold);
    case StimulusPopulation::Somatosensory: return Load(somatosensoryThreshold);
    }
    return 0;
}

f32 CSensoryStimulator::Rate(StimulusPopulation population) const {
    const f32* rate = &visualRate;
    switch (population) {
    case StimulusPopulation::Visual: break;
    case StimulusPopulation::Brainstem: rate = &brainstemRate; break;
    case StimulusPopulation::Auditory: rate = &auditoryRate; break;
    case StimulusPopulation::Somatosensory: rate = &somatosensoryRate; break;
    }
    return std::atomic_ref<f32>(const_cast<f32&>(*rate)).load(std::memory_order_relaxed);
}

// Plain reads: the counts change in CollectProjections and Release, not while steps fire.
u32 CSensoryStimulator::Count(StimulusPopulation population) const {
    switch (population) {
    case StimulusPopulation::Visual: return visualCount;
    case StimulusPopulation::Brainstem: return brainstemCount;
    case StimulusPopulation::Auditory: return auditoryCount;
    case StimulusPopulation::Somatosensory: return somatosensoryCount;
    }
    return 0;
}

u64 CSensoryStimulator::Fired(StimulusPopulation population) const {
    // The enum value is the index into the totals, so its numbers must stay within 0 to 3.
    return std::atomic_ref<u64>(const_cast<u64&>(firedTotal_[u32(population)])).load(std::memory_order_relaxed);
}

namespace {

// Blocks come and go, so the stimulators are looked up by their block rather than held in it.
std::mutex& StimulatorLock() {
    // A local static is made on first use, and the language makes that initialisation thread-safe.
    static std::mutex lock;
    return lock;
}

std::map<const SSimulationBlock*, CSensoryStimulator*>& Stimulators() {
    static std::map<const SSimulationBlock*, CSensoryStimulator*> stimulators;
    return stimulators;
}

/// Takes the block's stimulator out of the table; the caller has it.
CSensoryStimulator* WithdrawStimulator(const SSimulationBlock* block) {
    // Only the removal happens under the lock; the caller deletes the stimulator after it is
    // released.
    std::lock_guard<std::mutex> guard(StimulatorLock());
    auto it = Stimulators().find(block);
    if (it == Stimulators().end()) return nullptr;
    CSensoryStimulator* stimulator = it->second;
    Stimulators().erase(it);
    return stimulator;
}

}  // namespace

CSensoryStimulator* SensoryStimulatorOf(const SSimulationBlock* block) {
    std::lock_guard<std::mutex> guard(StimulatorLock());
    auto it = Stimulators().find(block);
    // The pointer outlives the lock, so the caller depends on nobody destroying the stimulator
    // meanwhile.
    return it == Stimulators().end() ? nullptr : it->second;
}

void EnterSensoryStimulator(const SSimulationBlock* block, CSensoryStimulator* stimulator) {
    std::lock_guard<std::mutex> guard(StimulatorLock());
    // Replaces an existing entry without deleting it; whoever owned the old stimulator still does.
    if (stimulator) Stimulators()[block] = stimulator;
    else Stimulators().erase(block);
}

void PrintSensoryStimulus(const SSimulationBlock* block, FILE* out) {
    const CSensoryStimulator* s = block ? SensoryStimulatorOf(block) : nullptr;
    if (!s) return;
    static constexpr struct {
        StimulusPopulation population;
        const char* name;
    } kPopulations[] = {{StimulusPopulation::Visual, "visual"},
                        {StimulusPopulation::Auditory, "auditory"},
                        {StimulusPopulation::Somatosensory, "somatosensory"},
                        {StimulusPopulation::Brainstem, "brainstem"}};
    fputs("Sensory stimulus (rate, cells, spikes fired into the network so far):", out);
    const char* separator = " ";
    for (const auto& p : kPopulations) {
        // Each value is loaded on its own, so a line printed during a run can mix neighbouring
        // steps.
        fprintf(out, "%s%s %.1f Hz, %u cells, %llu spikes", separator, p.name, double(s->Rate(p.population)),
                s->Count(p.population), static_cast<unsigned long long>(s->Fired(p.population)));
        separator = "; ";
    }
    fputs("\n", out);
    fflush(out);
}

void CreateSensoryStimulator(SSimulationBlock* block) {
    auto* stimulator = new (std::nothrow) CSensoryStimulator();
    if (!stimulator) BookkeepingAllocationFailed();
    // Removes and deletes an earlier stimulator first, since entering the new one would only
    // overwrite its pointer.
    delete WithdrawStimulator(block);
    EnterSensoryStimulator(block, stimulator);
    // Init must come before CollectProjections, which returns at once without lists.
    stimulator->Init(block);
    stimulator->CollectProjections();
    // The generator is shared by all blocks, so making a stimulator for one reseeds the stimulus
    // of the others as well.
    stepRandom.Seed();
}

// Deleting null does nothing, so a block without a stimulator is fine.
void DestroySensoryStimulator(SSimulationBlock* block) { delete WithdrawStimulator(block); }

void FireSensoryStimulus(SSimulationBlock* block, CComputeMgr* manager, SComputeThreadRecord*, u32) {
    // The generator has no lock of its own: calls must not overlap, even for different blocks.
    if (CSensoryStimulator* stimulator = block ? SensoryStimulatorOf(block) : nullptr)
        stimulator->Fire(&stepRandom, manager);
}
