#pragma once
// The cell builders: each turns one neuron, whose soma exists as a single provisional
// compartment, into its final compartment tree (how many compartments, in which layer slots,
// how many synapses each is planned to carry, their links and positions). Synapse growth owns one
// builder of each kind per worker and drives it neuron after neuron through INeuronBuilder. A
// builder keeps its working memory on its node from construction on: building a neuron takes no
// lock and allocates nothing but the neuron's compartment records (from its node's granules).
//
// The pyramidal builder gives a cell an apical dendrite: one chain of compartments from the
// soma's layer up to the highest layer the type reaches. The spiny stellate builder gives every
// other cell a bushy tree in its home layer, scattered within the type's dendritic spread.
#include "circuit/MwcRandom4.h"

#include "CompartmentStack.h"
#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

struct SNeuronRecord;
struct SCompartment;
struct SNeuron;
class CNeuroProject;

/// Layer slots of the builders' synapse counts.
inline constexpr u32 kBuilderSlots = 7;
/// Source file names of the builders' messages.
inline constexpr const char* kPyramidalCellModule = "Model_PyramidalCell";

class INeuronBuilder {
public:
    virtual ~INeuronBuilder() {}
    /// Keeps the block and its project, and reads the build's settings and memory of the block once. 1.
    virtual u32 Attach(SSimulationBlock* block) = 0;
    /// Starts the neuron of `record`. 1.
    virtual u32 BeginNeuron(SNeuronRecord* record) = 0;
    /// Builder options. 1.
    virtual u32 SetOptions(const u8* options, u32 count) = 0;
    /// The planned synapse count of each of the seven layer slots.
    virtual void SetSynapseCounts(const u16 counts[kBuilderSlots]) = 0;
    /// The number of compartments the neuron gets.
    virtual void PlanCompartments(u16* count) = 0;
    /// Builds the neuron's compartments on NUMA node `node`.
    virtual void Build(u32 reserved, u8 node) = 0;
    virtual void Reserved() = 0;
};

/// What both builders keep of the neuron being built.
struct SBuilderNeuron {
    SSimulationBlock* block = nullptr;
    CNeuroProject* project = nullptr;
    u8 node = 0;                   ///< NUMA node given at construction
    SNeuronRecord* neuron = nullptr;
    u32 neuronIndex = 0;
    u8 homeSlot = 0;
    SNeuron* type = nullptr;
    u8 countsSet = 0;              ///< SetSynapseCounts was called for this neuron
    u16 counts[kBuilderSlots] = {};
    u32 countTotal = 0;
    SMwcRandom4 random = {};
    // The build's settings and memory, read from the block when the builder is attached.
    u16 synapsesPerCompartment = 1;  ///< SynsPerCompMax, at least 1
    bool singleCompartment = false;  ///< every neuron is one compartment
    const SBrainVoxelGrid* brainGrid = nullptr;  ///< a dendrite's segments stay clear of the cortex in it
    SCachedMallocState* granules = nullptr;      ///< the nodes' granules the compartments come from
};

/// The part both builders share: the block, the generator, the neuron and its synapse counts.
class CCellBuilder : public INeuronBuilder {
public:
    /// Keeps the block and its project; starts the generator from the system's source. 1.
    u32 Attach(SSimulationBlock* block) override;
    void SetSynapseCounts(const u16 counts[kBuilderSlots]) override;
    void Reserved() override {}
    SMwcRandom4& Random() { return n_.random; }

protected:
    explicit CCellBuilder(u8 node) { n_.node = node; }
    /// The neuron of `record` with its index, type and home slot; no counts yet.
    void StartNeuron(SNeuronRecord* record);
    /// SynsPerCompMax of the block, at least 1 (as the neuron began).
    u16 SynapsesPerCompartment() const;

    SBuilderNeuron n_;
};

class CPyramidalCellBuilder : public CCellBuilder {
public:
    /// Takes its two working stacks on `node`.
    explicit CPyramidalCellBuilder(u8 node);
    ~CPyramidalCellBuilder() override;
    CPyramidalCellBuilder(const CPyramidalCellBuilder&) = delete;
    CPyramidalCellBuilder& operator=(const CPyramidalCellBuilder&) = delete;

    u32 BeginNeuron(SNeuronRecord* record) override;
    u32 SetOptions(const u8* options, u32 count) override;
    void PlanCompartments(u16* count) override;
    void Build(u32 reserved, u8 node) override;

    /// The plan: per step (step i is slot home - i) its synapses and compartments.
    u16 stepSynapses[kBuilderSlots] = {};
    u8 stepCompartments[kBuilderSlots] = {};
    u8 stepCount = 0;
    u16 compartmentTotal = 0;
    f32 homeSpread = 0, homeSpreadSquared = 0;

private:
    CompartmentStack* stacks_[2];
    u8 next_ = 0;
};

class CSpinyStellateCellBuilder : public CCellBuilder {
public:
    /// Takes the working stack of its tree shaper on `node`.
    explicit CSpinyStellateCellBuilder(u8 node);
    ~CSpinyStellateCellBuilder() override;
    CSpinyStellateCellBuilder(const CSpinyStellateCellBuilder&) = delete;
    CSpinyStellateCellBuilder& operator=(const CSpinyStellateCellBuilder&) = delete;

    u32 BeginNeuron(SNeuronRecord* record) override;
    u32 SetOptions(const u8* options, u32 count) override;
    void PlanCompartments(u16* count) override;
    void Build(u32 reserved, u8 node) override;

    u8 tangentialGrowth = 0;     ///< option byte 0: dendrites grow parallel to the surface
    u32 planSynapses = 0;        ///< synapse total of the plan
    u16 synapsesPerCompartment = 0;
    u16 planCompartments = 0;    ///< compartments of the plan
    /// The slots whose partners the plan carries, the home slot first, and their synapses: each
    /// compartment takes its synapses from one slot, so that a type whose dendrite reaches two
    /// layers wires the partners of both (its compartments all grow around the soma).
    u8 planSlots[kBuilderSlots] = {};
    u32 planSlotSynapses[kBuilderSlots] = {};
    u8 planSlotCount = 0;

private:
    CompartmentStack* stack_;
};

/// Attempts a spiny stellate compartment takes to find a point clear of the cortex.
inline constexpr u32 kStellatePositionAttempts = 37;

/// The neuron's compartment records: `count` from its node's granules, the provisional soma
/// copied into the first; the record points at them. Shared by the builders.
SCompartment* AllocateNeuronCompartments(SSimulationBlock* block, SNeuronRecord* record, u32 neuronIndex, u32 count);
/// The same from the node granules `granules` (the builders read them once, when attached).
SCompartment* AllocateNeuronCompartments(const SSimulationBlock* block, SCachedMallocState* granules, SNeuronRecord* record,
                                         u32 neuronIndex, u32 count);
/// Ends the build: "a neuron type needs more compartments than a neuron can have".
void RefuseCompartmentCount(const SNeuron* type, u64 count);
/// Clears a fresh compartment's synapse counters, plans `planned` synapses on it (in its
/// excitatory count until the wiring) and puts it in layer slot `slot`.
void StartCompartment(SCompartment& c, u32 planned, u8 slot);
