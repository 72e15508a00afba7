#pragma once
// The random sensory drive of a running network: the thalamocortical relay cells sorted by the
// cortical area their axons reach (visual, auditory, somatosensory) and the brainstem cells, each
// population firing with a chance per step that the stimulus panel sets as a rate in hertz. The
// serial end of every step fires it once, so that a rate holds in simulated time at any speed of
// the steps; the chosen cells go to the compute manager as spikes, which the next step delivers.
#include "circuit/MwcRandom4.h"

#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

#include <cstdio>

struct SComputeThreadRecord;
class CComputeMgr;

/// The populations, in the order a rate or threshold is addressed.
enum class StimulusPopulation : u8 { Visual = 0, Brainstem = 1, Auditory = 2, Somatosensory = 3 };

/// Parcellation labels of the areas that define the relay populations.
inline constexpr u16 kVisualAreaLabels[3] = {5, 21, 25};
inline constexpr u16 kAuditoryAreaLabels[3] = {18, 19, 20};
inline constexpr u16 kSomatosensoryAreaLabel = 22;

/// The chance per step of a rate (Hz) at a step length (ms), scaled to 32 bits: a cell fires when
/// the threshold is at least a uniform 32-bit draw. 0 (off) for a rate that is not positive;
/// every step for a rate of one spike per step or more.
u32 StimulusThreshold(f32 rateHz, f32 stepLengthMs);

class CSensoryStimulator {
public:
    /// No block, no lists, every rate, threshold and count 0.
    CSensoryStimulator();
    /// Release.
    virtual ~CSensoryStimulator();
    CSensoryStimulator(const CSensoryStimulator&) = delete;
    CSensoryStimulator& operator=(const CSensoryStimulator&) = delete;

    /// Keeps the block, counts the V1 sensory neurons (with the visual pathway) and allocates
    /// the lists: room for every relay cell in each relay list, every brainstem cell in the
    /// brainstem list, and all of them in the fired list.
    void Init(SSimulationBlock* block);
    /// Fills the four populations from the built network.
    void CollectProjections();
    /// One step's drive: each member of each population whose threshold is not 0 takes one draw
    /// (auditory, visual, somatosensory, brainstem) and fires when the threshold reaches it; the
    /// fired cells go to `manager` (none when null).
    void Fire(SMwcRandom4* random, CComputeMgr* manager);
    /// Frees the lists and zeroes the counts (rates and thresholds stay).
    void Release();

    /// Sets a population's rate and its threshold for the block's step length. Any thread may
    /// call it while the monitor fires: each value is one aligned 32-bit store.
    void SetRate(StimulusPopulation population, f32 rateHz);
    /// The threshold a population fires at now.
    u32 Threshold(StimulusPopulation population) const;
    /// A population's rate (Hz) now.
    f32 Rate(StimulusPopulation population) const;
    /// Its number of cells.
    u32 Count(StimulusPopulation population) const;
    /// The spikes its cells fired since the stimulator was made.
    u64 Fired(StimulusPopulation population) const;

    SSimulationBlock* block;
    f32 visualRate, brainstemRate, auditoryRate, somatosensoryRate;
    u32 visualThreshold, brainstemThreshold, auditoryThreshold, somatosensoryThreshold;
    u32 v1SensoryNeuronCount;
    u32* visualCells;
    u32* brainstemCells;
    u32* auditoryCells;
    u32* somatosensoryCells;
    u32 visualCount, auditoryCount, somatosensoryCount, brainstemCount;
    u32* firedCells;
    u32 firedCount;

private:
    u64 firedTotal_[4] = {};  ///< per population (by StimulusPopulation), counted by Fire
    u32 neuronCount_ = 0;     ///< the network's neurons, as Init found them
    u32 relayCapacity_ = 0;
    u32 brainstemCapacity_ = 0;
    u64 bytes_ = 0;
};

/// The network build's stimulator: made, kept as the block's, initialised and filled (one made
/// earlier for the block and not destroyed goes first).
void CreateSensoryStimulator(SSimulationBlock* block);
/// The block's stimulator, or null without one. Network construction keeps it by block (the block
/// is the plain record every layer reads); safe from any thread.
CSensoryStimulator* SensoryStimulatorOf(const SSimulationBlock* block);
/// Makes `stimulator`, which the caller keeps, the block's (a test's own), or with null forgets
/// the block's without destroying it.
void EnterSensoryStimulator(const SSimulationBlock* block, CSensoryStimulator* stimulator);
/// One line of what the sensory stimulus gives the network: each population's rate, its cells and
/// the spikes they fired so far (the key J prints it after the spiking statistics). Nothing
/// without a stimulator.
void PrintSensoryStimulus(const SSimulationBlock* block, FILE* out);
/// The stop's release of the block's stimulator (nothing without one).
void DestroySensoryStimulator(SSimulationBlock* block);
/// What the serial end of every step calls (computeHooks.sensoryStimulus): the block's stimulator
/// fires with the stimulus's own generator into the manager that steps it.
void FireSensoryStimulus(SSimulationBlock* block, CComputeMgr* manager, SComputeThreadRecord* records, u32 recordCount);
