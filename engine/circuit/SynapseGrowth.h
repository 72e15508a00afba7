#pragma once
// Synapse growth: every neuron gets its compartment tree and its synapses, each synapse a
// presynaptic partner chosen by layer, type, region and distance. Per neuron a worker works out
// the neuron's layer geometry, collects the axon-target points in a box around the soma, keeps
// for every layer slot its type reaches a sorted list of partners under per-type quotas, has a
// cell builder grow the compartments for those counts, and wires each compartment from the list
// of its slot (the visual pathway's direct inputs first, an excitation/inhibition balance, and
// unconnected synapses for what no partner fills). Partner choice draws no random numbers.
//
// The presynaptic neurons only count here, on their records, how many synapses chose them; the
// network build makes their axon terminals from those counts afterwards.
#include "circuit/BuilderWorkers.h"
#include "circuit/geoUtils.h"

#include "SimulationBlock.h"
#include "neuronData.h"
#include "varnel/VarnelTypes.h"

struct NeuronSegment;
struct PreSynRule;
struct SNeuron;
class CPyramidalCellBuilder;
class CSpinyStellateCellBuilder;

/// Layer slots of a neuron type (cortical layers 0..5, subcortical 6).
inline constexpr u32 kGrowthSlots = 7;
/// Room of one slot's partner list. A slot that asks for more lists this many.
inline constexpr u32 kPartnerListCapacity = 8192;
/// Quota entries per slot: one per presynaptic neuron type, then the pool of the any-type rules,
/// which any type may draw from once its own quota is spent.
inline constexpr u32 kAnyTypeQuota = 128;
inline constexpr u32 kQuotaEntries = 129;
/// Places the home slot keeps for the direct inputs of a V1 input cell (LGN relay cells) and of
/// an LGN relay cell (retina cells); they count for the compartment plan, not in the list.
inline constexpr u16 kV1InputPlaces = 32;
inline constexpr u16 kRelayInputPlaces = 4;
/// LGN relay cells a V1 input cell takes from each polarity.
inline constexpr u32 kLgnInputsPerPolarity = 16;
/// The mark of a used candidate cache slot, candidate or partner entry.
inline constexpr u32 kUsedMark = 0xFEFEFEFEu;
/// The candidate cache grows in steps of this many entries.
inline constexpr u32 kCandidateCacheStep = 16384;
/// Candidates a slot may list at most before the rest are ignored.
inline constexpr u32 kMaxSlotCandidates = 0xFFFE;

/// How the synapse workers go about the growth (both 0 by default).
struct SGrowthSwitches {
    /// Set when each synapse worker should commit its candidate distance array up front
    /// (otherwise the first neuron that needs it does).
    u8 preallocateCandidateDistances = 0;
    /// Set when the synapse workers should sort each neuron's whole candidate cache and walk all
    /// of it: the plain form of the walk, which the banded walk that ends at the farthest reach
    /// matches but for the order of candidates at equal distances.
    u8 walkWholeCache = 0;
};
extern SGrowthSwitches growthSwitches;

/// One listed partner of a slot.
struct SLayerPartner {
    u32 Neuron;              ///< presynaptic neuron; kUsedMark once wired
    f32 WeightedDistance;    ///< the candidate's weighted distance
};

/// One accepted candidate of the slot being evaluated.
struct SGrowthCandidate {
    u32 Neuron;              ///< presynaptic neuron; kUsedMark once listed
    u32 CacheSlot;           ///< its entry in the candidate cache
    f32 Distance2;           ///< squared distance used for acceptance
    SSynapseCandidate Key;   ///< map distance and weighted distance (the sort key)
};

/// The quota table of one slot.
struct SSlotQuotas {
    u32 CandidateQuota[kQuotaEntries];  ///< candidates each type may supply
    u32 SynapseQuota[kQuotaEntries];    ///< synapses each type may supply
    u32 Accepted[kQuotaEntries];        ///< candidates accepted per type (or the pool)
    u32 Made[kQuotaEntries];            ///< synapses made in the slot per type (or the pool)
    u8 Bounded[kAnyTypeQuota];          ///< 1 for a type whose rule bounds it (no draw on the pool)
    u32 CandidateQuotaSum;              ///< sum of the candidate quotas as they were handed out
    u32 SynapseQuotaSum;                ///< the same for the synapse quotas
};

/// The quota entry a rule fills: its type, or the any-type pool.
u32 QuotaEntryOfRule(const PreSynRule& rule);

/// Candidate quotas of a slot with `A` candidates to hand out: each rule's share truncated, then
/// passes over the rules that share out what is left (ceil(ratio x remainder) per rule) until A
/// is handed out or a pass hands out nothing. Rules that name one type twice add up. Returns
/// the sum handed out.
u32 ComputeCandidateQuotas(const NeuronSegment& segment, u32 A, u32 quota[kQuotaEntries]);
/// The bounds of the rules that give a `MaxRatio`: such a type's candidate quota is at most
/// ceil(MaxRatio x a) (never below its rule's own share of a), and `bounded` marks it so that it
/// does not draw on the any-type pool either. Returns the new sum of the quotas.
u32 BoundCandidateQuotas(const NeuronSegment& segment, u32 a, u32 sum, u32 quota[kQuotaEntries],
                         u8 bounded[kAnyTypeQuota]);
/// Synapse quotas of a slot that requests `a` synapses from `n` cached candidates: each rule's
/// share of a truncated, then passes adding ceil(ratio x T) per rule, T = min(n, a), until T is
/// reached or a pass adds nothing. Returns the sum.
u32 ComputeSynapseQuotas(const NeuronSegment& segment, u32 a, u32 n, u32 quota[kQuotaEntries]);
/// After a slot's walk: while the synapse quotas sum to less than `a`, every entry (types in
/// index order, then the pool) that accepted more candidates than its quota is raised by the
/// difference, up to `a` in all.
void TopUpSynapseQuotas(SSlotQuotas* quotas, u32 a);

/// Which quota entry a candidate of type `type` counts against, given the accepted (or made)
/// counts and the quotas: its own while that has room, else the any-type pool while that has,
/// else kQuotaEntries (none).
u32 QuotaEntryWithRoom(u32 type, const u32 quota[kQuotaEntries], const u32 used[kQuotaEntries]);

/// The compartments a neuron has left while its slots are listed: no neuron may need more than
/// kMaxCompartmentsPerNeuron, however many partners its type asks for.
struct SCompartmentBudget {
    u32 Left = kMaxCompartmentsPerNeuron;  ///< compartments not yet taken by a slot
    u32 PerCompartment = 1;                ///< synapses a compartment carries at most

    /// Partners a slot may list when it keeps `*kept` places beside them (for the soma's direct
    /// inputs); `*kept` drops to 0 when even the places do not fit.
    u32 Room(u32* kept) const;
    /// Takes the compartments of a slot of `count` synapses.
    void Take(u32 count);
};

/// Lists the first `requested` usable candidates of the `m` sorted ones in `list` (never more
/// than kPartnerListCapacity): a candidate already listed, or whose cache slot another slot took,
/// is skipped; a listed one and its cache slot are marked used. Returns the number listed.
u32 ListSlotPartners(SGrowthCandidate* candidates, u32 m, u32 requested, u32* cache, SLayerPartner* list);

/// What synapse growth reads of the simulation block's settings and tables, read once when a
/// worker starts (GrowthInputsOf) and handed to the work below. The neurons themselves (records,
/// map positions, nodes) are found through the block's accessors.
struct SGrowthInputs {
    const SBrainVoxelGrid* brainGrid = nullptr;     ///< a partner's axon must reach the neuron clear of the cortex
    const SNeuronVoxelGrid* targetGrid = nullptr;   ///< the axon-target points by voxel
    f32 volumeEdge[3] = {};                         ///< the volume's edges: the search box ends there
    f32 midline = 0.0f;                             ///< the x between the hemispheres (a brainstem soma's side)
    f32 endRadius = 0.0f;                           ///< radius around a tract end (TractEndRadius)
    SMemoryManager* memoryManager = nullptr;        ///< the nodes' synapse pools
    u32 neuronCount = 0;                            ///< neurons of the network
    u32 sensoryPool = 0;                            ///< the LGN's relay pool (one entry per sensory neuron)
    const i32* lgnSideRelays[4] = {};               ///< relay neuron indices: left ON, left OFF, right ON, right OFF
    u32 lgnRelayCounts[4] = {};                     ///< the lists' lengths
    u16 synapsesPerCompartment = 0;                 ///< most synapses per compartment (SynsPerCompMax)
    bool retinalInput = false;                      ///< the visual pathway with its retina is simulated
    bool singleCompartment = false;                 ///< every neuron is one compartment
};

/// The growth inputs of the block.
SGrowthInputs GrowthInputsOf(SSimulationBlock& block);

/// What the wiring of one compartment reads and writes of its neuron and slot (all of it owned
/// by the synapse worker and valid for the current neuron).
class IRetinaInterface;

struct SWiringContext {
    SSimulationBlock* Block;
    SBuilderWorkerState* State;   ///< the worker's LGN arrays and unconnected count
    SSlotQuotas* Quotas;          ///< the slot's quota table
    const u32* Caps;              ///< the slot's per-compartment caps (kQuotaEntries)
    u32 CompartmentsInSlot;       ///< the neuron's compartments in the slot
    f32 InhibitoryTarget;         ///< the slot's target inhibitory share
    f32* Balance;                 ///< the slot's excitatory and inhibitory synapses so far
    SLayerPartner* Partners;      ///< the slot's partner list
    u32 Listed;                   ///< entries of the list
    u32 PartnerCount;             ///< the slot's partner count (listed plus the places kept)
    u32* Cursor;                  ///< the slot's first entry that may still be unused
    u32 Neuron;                   ///< the postsynaptic neuron
    const SNeuronRecord* Record;  ///< its record
    u8 PostBase;                  ///< its base type
    u8 Hemisphere;                ///< its hemisphere
    SSynapse* Out;                ///< where the compartment's synapses are written, in order
    IRetinaInterface* Retina;     ///< the retina whose ganglion cells feed LGN relay cells, or null
    const CNeuroProject* Project; ///< the project of the partners' types and the synapse rules
    const SGrowthInputs* Inputs;  ///< the growth's settings and the LGN relay lists
};

/// Wires compartment `compartment` (record `c`) with `planned` synapses: the direct inputs of a
/// V1 input cell or an LGN relay cell on compartment 0, then two passes over the slot's list,
/// then unconnected synapses for the rest (with one level-0 warning). Sets the compartment's
/// synapse and excitatory counts; the synapses go to `w.Out`. Returns the synapses written.
u32 WireCompartmentSynapses(const SWiringContext& w, SCompartment& c, u8 compartment, u32 planned, u8 firstCompartment,
                            u8 v1Input, u8 lgnRelay, u8 onFlag);

/// One synapse worker's private tools and per-neuron data: its cell builders, its node-local
/// arrays and the neuron being built. Made and used on the worker's own thread.
class CSynapseGrowthWorker {
public:
    /// Steps 1 to 4 of a worker's start: the builders attached to the block, the LGN arrays, the
    /// distance-bias tables and the candidate buffer on the worker's node.
    explicit CSynapseGrowthWorker(SBuilderThreadArgs* args);
    /// Frees the worker's own arrays and destroys the builders (the state's arrays stay, for the
    /// runner to release).
    ~CSynapseGrowthWorker();
    CSynapseGrowthWorker(const CSynapseGrowthWorker&) = delete;
    CSynapseGrowthWorker& operator=(const CSynapseGrowthWorker&) = delete;

    /// Grows neuron `neuron`: layer geometry, candidates, compartments, synapse storage, wiring.
    void Grow(u32 neuron);
    /// Adds the worker's unconnected synapses to the block's count (once, at the end).
    void Finish();

    /// Per-neuron data, readable by tests after Grow.
    f32 Top[kGrowthSlots][4], Bottom[kGrowthSlots][4];  ///< layer geometry
    u16 PartnerCounts[kGrowthSlots];                   ///< partners per slot (with the places kept)
    u16 ListedCounts[kGrowthSlots];                    ///< listed entries per slot
    SSlotQuotas* Quotas;                               ///< kGrowthSlots tables
    SLayerPartner* Partners;                           ///< kGrowthSlots lists of kPartnerListCapacity

private:
    void LayerGeometry(u32 neuron);
    void CollectSynapseCandidates(u32 neuron, const SNeuronRecord* record, const SNeuron* type, u8 v1Input,
                                  u8 lgnRelay);
    u32 SelectLayerCandidates(u32 neuron, const SNeuronRecord* record, const SNeuron* type, u8 slot, u32 requested,
                              u32 cached, const f32 soma[3]);
    void GrowCandidateCache(u32 needed);
    /// Puts the cache's `count` entries into bands of ascending distance, each band still
    /// unsorted; `OrderCacheTo` sorts the bands as the walks reach them.
    void BandCache(u32 count);
    /// Sorts the bands up to the one that holds cache entry `i`.
    void OrderCacheTo(u32 i) {
        while (i >= orderedEnd_) OrderNextBand();
    }
    void OrderNextBand();
    void* NodeArray(u64 bytes, int line);

    SBuilderThreadArgs* args_;
    SSimulationBlock* block_;
    SGrowthInputs in_;              ///< the block's settings, read when the worker starts
    const CNeuroProject* project_;  ///< the project of the block, found once for the worker
    IRetinaInterface* retina_;    ///< the build's retina (networkBuildServices.retinaModel), or null
    SBuilderWorkerState* state_;
    CPyramidalCellBuilder* pyramidal_;
    CSpinyStellateCellBuilder* stellate_;
    f32* biasTables_;             ///< per neuron type 128 entries, or null when every type is linear
    u32 biasTableTypes_;
    SGrowthCandidate* candidates_;
    u32 candidateCapacity_;
    u8* blacklist_;               ///< [target type][presynaptic type]: 1 when blacklisted
    u32 caps_[kGrowthSlots][kQuotaEntries];
    f32 balance_[kGrowthSlots][2];
    u32 cursors_[kGrowthSlots];
    SSynapse* staging_;           ///< the neuron's synapses before they go to the node's pool
    u32 stagingCapacity_;
    // The cache's distance bands: band b holds the entries [bandStart_[b], bandStart_[b + 1]);
    // the entries before orderedEnd_ are sorted. The scratch arrays take the banded entries.
    u32* bandStart_;
    u32 bandCapacity_;
    u32 bands_;
    u32 nextBand_;
    u32 orderedEnd_;
    u32* scratchIndices_;
    f32* scratchDistances_;
    u32 scratchCapacity_;
    f32 thickest_;                ///< the cortex at its thickest: an arbor segment's reach from its point
    u8 hemisphere_;
    u8 category_;
    u16 region_;
};

/// The synapse worker's thread routine: builds the neurons it takes from the work queue, then
/// adds its unconnected synapses to the block and releases the done semaphore once.
void SynapseBuilderThreadProc(SBuilderThreadArgs* args);

/// Rewrites every node's synapse pool with the neurons' runs in neuron index order (each
/// compartment's first synapse follows its run), so that the layout does not depend on the order
/// in which the synapse workers allocated.
void OrderSynapsePoolsByNeuron(SSimulationBlock* block);
