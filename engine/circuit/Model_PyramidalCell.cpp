// The pyramidal cell builder and what both cell builders share.
#include "circuit/Model_PyramidalCell.h"

#include "circuit/BuildShape.h"
#include "circuit/SynapseGrowth.h"
#include "circuit/brainMesh.h"

#include "CorticalLayers.h"
#include "NeuroProject/BaseNeuron.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuronIndex.h"
#include "neuronData.h"
#include "runtime/OutOfMemory.h"
#include "runtime/cachedMalloc.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Lines that the pyramidal builder's fatal messages name.
constexpr u32 kArborRegionLine = 228;
constexpr u32 kLayerSlotLine = 235;

constexpr f32 kSurfaceOffset = 1e-4f;

// Division rounded up: with 40 per compartment, 0 synapses need 0, 40 need 1 and 41 need 2.
// perCompartment must not be 0, which the minimum of 1 set in Attach ensures.
u32 CompartmentsFor(u32 synapses, u32 perCompartment) { return (synapses + perCompartment - 1) / perCompartment; }

}  // namespace

SCompartment* AllocateNeuronCompartments(SSimulationBlock* block, SNeuronRecord* record, u32 neuronIndex, u32 count) {
    return AllocateNeuronCompartments(block, ReadBuildShape(block).cachedMalloc, record, neuronIndex, count);
}

// Null means that the node granules are absent or gave no memory; the record is then unchanged,
// and the caller has to stop.
SCompartment* AllocateNeuronCompartments(const SSimulationBlock* block, SCachedMallocState* granules, SNeuronRecord* record,
                                         u32 neuronIndex, u32 count) {
    // The node follows from the neuron's index, not from the node handed to Build.
    const u8 node = NodeOfNeuron(block, neuronIndex);
    const size_t bytes = sizeof(SCompartment) * size_t(count);
    if (!granules) {
        LogMessage(LogFatal, 0, "Internal error occurred while creating neuron dendritic arbor: no node memory for the "
                                "compartments.");
        return nullptr;
    }
    auto* compartments = static_cast<SCompartment*>(CachedMalloc(granules, node, bytes));
    if (!compartments) return nullptr;
    // Granule memory is fresh and zero: every child byte the build does not set stays "none".
    if (record->compartments) compartments[0] = record->compartments[0];
    // Has to come after the copy above, which reads the provisional soma through the old pointer.
    record->compartments = compartments;
    // The count is kept in one byte, so a caller must pass at most 255; 256 would be stored as 0.
    record->compartmentCount = u8(count);
    return compartments;
}

void RefuseCompartmentCount(const SNeuron* type, u64 count) {
    LogMessage(LogFatal, 0,
               "Neuron type %s needs %llu compartments for its synapses; a neuron can have at most %u (raise "
               "SynsPerCompMax or lower the type's synapse counts).",
               type ? type->name.c_str() : "?", static_cast<unsigned long long>(count), kMaxCompartmentsPerNeuron);
}

// Position and links are left alone, so the soma's compartment keeps the position copied from the
// provisional one.
void StartCompartment(SCompartment& c, u32 planned, u8 slot) {
    c.synapseCount = 0;
    c.firstSynapse = 0;
    c.excitatorySynapseCount = u16(planned);
    c.synapseState = nullptr;
    c.layer = slot;
}

// ---- What both builders share -------------------------------------------------------------

u32 CCellBuilder::Attach(SSimulationBlock* block) {
    // Comes before the first neuron, since StartNeuron uses the block and the project kept here.
    n_.block = block;
    n_.project = ProjectOf(block);
    const SGrowthInputs in = GrowthInputsOf(*block);
    n_.synapsesPerCompartment = std::max<u16>(in.synapsesPerCompartment, 1);
    n_.singleCompartment = in.singleCompartment;
    n_.brainGrid = in.brainGrid;
    n_.granules = ReadBuildShape(block).cachedMalloc;
    // Every neuron restarts the generator (StartNeuron); until then it starts from the build's
    // start value rather than a draw of the source, which each worker would take once more.
    n_.random.SeedForWorker(circuitNeuronStreamStart, 0, NeuronStreamCellBuilder);
    return 1;
}

// The generator is seeded from the neuron's index, so the draws of a neuron do not depend on which
// worker builds it or on what was built before. The counts are cleared too, so SetSynapseCounts
// has to be called after this, for each neuron anew.
void CCellBuilder::StartNeuron(SNeuronRecord* record) {
    n_.neuron = record;
    n_.neuronIndex = NeuronIndexFromRecord(n_.block, record);
    n_.random.SeedForNeuron(circuitNeuronStreamStart, n_.neuronIndex, NeuronStreamCellBuilder);
    n_.type = n_.project->neuronTypes.at(record->typeIndex);
    n_.homeSlot = n_.type->homeSlot;
    n_.countsSet = 0;
    n_.countTotal = 0;
    memset(n_.counts, 0, sizeof n_.counts);
}

void CCellBuilder::SetSynapseCounts(const u16 counts[kBuilderSlots]) {
    memcpy(n_.counts, counts, sizeof n_.counts);
    // Tells counts that are all zero from counts never given: the first plan no synapses, the
    // second fall back on the type's segments.
    n_.countsSet = 1;
    n_.countTotal = 0;
    for (u32 s = 0; s < kBuilderSlots; ++s) n_.countTotal += counts[s];
}

u16 CCellBuilder::SynapsesPerCompartment() const { return n_.synapsesPerCompartment; }

// ---- The pyramidal cell builder --------------------------------------------------------------

CPyramidalCellBuilder::CPyramidalCellBuilder(u8 node) : CCellBuilder(node) {
    stacks_[0] = CompartmentStack::Create(node);
    stacks_[1] = CompartmentStack::Create(node);
}

CPyramidalCellBuilder::~CPyramidalCellBuilder() {
    CompartmentStack::Destroy(stacks_[0]);
    CompartmentStack::Destroy(stacks_[1]);
}

// next_ must be back at 0 here, because Build numbers compartments on from it and the chain stack
// has to be empty.
u32 CPyramidalCellBuilder::BeginNeuron(SNeuronRecord* record) {
    memset(stepSynapses, 0, sizeof stepSynapses);
    memset(stepCompartments, 0, sizeof stepCompartments);
    stepCount = 0;
    compartmentTotal = 0;
    next_ = 0;
    stacks_[0]->Reset();
    stacks_[1]->Reset();
    StartNeuron(record);
    return 1;
}

// This builder has no options and ignores what it is given.
u32 CPyramidalCellBuilder::SetOptions(const u8*, u32) { return 1; }

// Plans from the home slot towards lower slot numbers. Home slot 4 and top slot 1 give four steps,
// for slots 4, 3, 2 and 1. A top slot below the home slot in the cortex, that is with a larger
// number, is pulled to the home slot, so there is at least one step.
void CPyramidalCellBuilder::PlanCompartments(u16* count) {
    const SNeuron* type = n_.type;
    const u32 perCompartment = SynapsesPerCompartment();
    const u8 home = std::min<u8>(n_.homeSlot, kBuilderSlots - 1);
    const u8 top = std::min(type->topSlot, home);
    stepCount = u8(home - top + 1);
    u32 total = 0;
    for (u32 i = 0; i < stepCount; ++i) {
        const u32 slot = home - i;
        u32 synapses = 0;
        if (n_.countsSet) {
            synapses = n_.counts[slot];
        } else if (type->segmentBySlot[slot] < type->segments.size()) {
            // A slot between the top and the home slot without a segment plans no compartment.
            synapses = type->segments[type->segmentBySlot[slot]].synapseCount;
        }
        // Both limits keep the values inside their fields. At 40 per compartment, 100 synapses
        // give 3 compartments.
        stepSynapses[i] = u16(std::min<u32>(synapses, 0xFFFF));
        stepCompartments[i] = u8(std::min<u32>(CompartmentsFor(stepSynapses[i], perCompartment), 254));
        total += stepCompartments[i];
    }
    // A neuron without synapses still gets its soma. Its steps stay at 0 compartments, so the
    // chain in Build is then empty.
    total = std::max<u32>(total, 1);
    // Only the home step keeps a compartment, and Build plans no more on it than one compartment
    // holds: of 100 synapses at 40 per compartment, 40.
    if (n_.singleCompartment) {
        total = 1;
        for (u32 i = 1; i < stepCount; ++i) stepCompartments[i] = 0;
        stepCompartments[0] = 1;
    }
    if (total > kMaxCompartmentsPerNeuron) {
        RefuseCompartmentCount(type, total);
        total = kMaxCompartmentsPerNeuron;
    }
    compartmentTotal = u16(total);
    *count = compartmentTotal;
}

// Makes the plan itself, so it needs BeginNeuron, and SetSynapseCounts where counts are given, but
// no earlier PlanCompartments. Neither parameter is used.
void CPyramidalCellBuilder::Build(u32, u8 node) {
    u16 total = 0;
    PlanCompartments(&total);
    SSimulationBlock* block = n_.block;
    const CBrainModel& model = theBrainModel;
    SCompartment* c = AllocateNeuronCompartments(block, n_.granules, n_.neuron, n_.neuronIndex, total);
    if (!c) return;

    const u32 t = BrainGeometry.NeuronTriangle[n_.neuronIndex];
    const u16 region = model.GetTriangleRegionCode(t);
    const SLayerThicknessMap* map = region == kNoRegionCode ? nullptr : RegionLayerMap(model, region);
    if (!map) {
        LogMessage(LogFatal, 0,
                   "Internal error occurred while creating neuron dendritic arbor, region=%u, tri: %u (cortex tri count: "
                   "%u) (file: %s, line: %u)",
                   unsigned(region), t, BrainGeometry.CorticalTriangleCount, kPyramidalCellModule, kArborRegionLine);
        return;
    }
    // Without an anatomy this is 0, and the slot test below refuses the neuron before the layer
    // map is indexed.
    const u32 layers = model.anatomy ? std::min<u32>(model.anatomy->layerCount, kCorticalLayerCount) : 0;
    const u8 home = std::min<u8>(n_.homeSlot, kBuilderSlots - 1);
    const u8 top = std::min(n_.type->topSlot, home);
    if (home >= layers || top >= layers) {
        LogMessage(LogFatal, 0, "Internal error occurred while creating neuron somae (file: %s, line: %u)",
                   kPyramidalCellModule, kLayerSlotLine);
        return;
    }
    homeSpread = n_.type->dendSpreadBySlot[home];
    homeSpreadSquared = n_.type->dendSpreadSqBySlot[home];

    // The chain: each step's compartments in turn, each the first child of the one before.
    const u32 perCompartment = SynapsesPerCompartment();
    // Half 0 of this stack serves as a plain list: it is filled in chain order, never popped, and
    // read from its start when the positions are set.
    CompartmentStack* chain = stacks_[1];
    u8 previous = kNoParentCompartment;
    for (u32 i = 0; i < stepCount; ++i) {
        u32 remaining = stepSynapses[i];
        for (u32 k = 0; k < stepCompartments[i] && next_ < total; ++k) {
            const u8 index = next_++;
            // The last compartment of a step takes the rest: 100 synapses at 40 per compartment
            // become 40, 40 and 20.
            const u32 planned = std::min(perCompartment, remaining);
            remaining -= planned;
            SCompartment& compartment = c[index];
            StartCompartment(compartment, planned, u8(home - i));
            compartment.links = MakeCompartmentLinks(0, 0, previous);
            // The child's index is known only now, so the compartment before is completed here;
            // the mask keeps its parent byte.
            if (previous != kNoParentCompartment) c[previous].links = (c[previous].links & 0xFFFFFF00u) | index;
            chain->Push(0, index);
            previous = index;
        }
    }

    // The apical dendrite runs along the surface normal from the soma up to a random height in
    // the type's top layer.
    const SNeuronPlacement& p = BrainGeometry.Placement[n_.neuronIndex];
    // Places the tip in the upper third of the top layer: a draw of 0 gives 2/3, a draw of 0.5
    // gives 5/6.
    const f32 f = 2.0f / 3.0f + n_.random.Uniform() / 3.0f;
    // The tip's height as a share of the cortical thickness, held to 1 so that the dendrite does
    // not pass the surface.
    const f32 d = std::min(1.0f, (f - 1e-4f) * map->heights[top] + map->layerBounds[top][1]);
    const f32 thickness =
        t < BrainGeometry.CorticalTriangleCount ? CorticalThicknessAt(model, t, p.BaryU, p.BaryV, p.BaryW) : kSurfaceOffset;
    // The soma's depth less the offset and the part of the cortex above the tip. Depth 2,
    // thickness 3 and d = 0.8 leave 0.6 above the tip and a length of 1.3999.
    const f32 length = p.Depth - kSurfaceOffset - (1.0f - d) * thickness;
    const u32 links = chain->Count(0);
    if (links) {
        // The test above keeps an empty chain from dividing by zero. A length of 2 over 4 links
        // gives steps of 0.5.
        const f32 step = length / f32(links);
        const f32 v[3] = {step * p.Normal.x, step * p.Normal.y, step * p.Normal.z};
        // The start is copied because the soma is the first link itself: the loop overwrites its
        // position with a point one step up.
        f32 at[3] = {c[0].position[0], c[0].position[1], c[0].position[2]};
        for (u32 k = 0; k < links; ++k) {
            for (int a = 0; a < 3; ++a) at[a] += v[a];
            memcpy(c[chain->lower[k]].position, at, sizeof at);
        }
    }
    // Needed when the chain is empty, since no step has then set the soma's parent byte. The child
    // bytes stay as they are.
    c[0].links = (c[0].links & 0x0000FFFFu) | (u32(kNoParentCompartment) << 16);
    n_.type->base->InitNeuronState(n_.neuron);
}
