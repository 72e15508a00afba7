// The spiny stellate cell builder: every cell that does not get an apical dendrite gets a bushy
// tree of compartments around its soma within its dendritic spread. The compartments carry the
// layer slot whose partners they are planned for: the home slot's on the soma and the first
// compartments, then those of the other slots the type reaches, so that every listed partner can
// be wired.
#include "circuit/Model_PyramidalCell.h"

#include "circuit/CompartmentTreeShaper.h"
#include "circuit/brainMesh.h"

#include "NeuroProject/BaseNeuron.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuronIndex.h"
#include "neuronData.h"

#include <algorithm>
#include <cmath>
#include <cstring>

CSpinyStellateCellBuilder::CSpinyStellateCellBuilder(u8 node) : CCellBuilder(node), stack_(CompartmentStack::Create(node)) {}

CSpinyStellateCellBuilder::~CSpinyStellateCellBuilder() { CompartmentStack::Destroy(stack_); }

u32 CSpinyStellateCellBuilder::BeginNeuron(SNeuronRecord* record) {
    tangentialGrowth = 0;
    planSynapses = 0;
    planCompartments = 0;
    synapsesPerCompartment = 0;
    StartNeuron(record);
    return 1;
}

u32 CSpinyStellateCellBuilder::SetOptions(const u8* options, u32 count) {
    if (options && count) tangentialGrowth = options[0];
    return 1;
}

void CSpinyStellateCellBuilder::PlanCompartments(u16* count) {
    synapsesPerCompartment = SynapsesPerCompartment();
    u64 synapses;
    if (n_.countTotal != 0)
        synapses = n_.countTotal;
    else if (!n_.countsSet)
        synapses = n_.type->synapseSlots;
    else
        synapses = 0;
    // The slots of the plan: with counts set, every slot that has synapses, the home slot
    // first; else the home slot alone carries them all.
    const u8 home = std::min<u8>(n_.homeSlot, kBuilderSlots - 1);
    planSlotCount = 0;
    const auto addSlot = [&](u8 slot, u32 count) {
        planSlots[planSlotCount] = slot;
        planSlotSynapses[planSlotCount++] = count;
    };
    if (n_.countTotal != 0) {
        if (n_.counts[home]) addSlot(home, n_.counts[home]);
        for (u8 k = 0; k < kBuilderSlots; ++k)
            if (k != home && n_.counts[k]) addSlot(k, n_.counts[k]);
    } else {
        addSlot(home, u32(synapses));
    }
    u64 compartments = 0;
    for (u32 i = 0; i < planSlotCount; ++i)
        compartments += (u64(planSlotSynapses[i]) + synapsesPerCompartment - 1) / synapsesPerCompartment;
    compartments = std::max<u64>(compartments, 1);
    if (n_.singleCompartment) {
        compartments = 1;
        synapses = std::min<u64>(synapsesPerCompartment, synapses);
        const u8 slot = planSlotCount ? planSlots[0] : home;
        planSlotCount = 0;
        addSlot(slot, u32(synapses));
    }
    if (compartments > kMaxCompartmentsPerNeuron) {
        RefuseCompartmentCount(n_.type, compartments);
        compartments = kMaxCompartmentsPerNeuron;
        synapses = u64(kMaxCompartmentsPerNeuron) * synapsesPerCompartment;
    }
    planSynapses = u32(synapses);
    planCompartments = u16(compartments);
    if (count) *count = planCompartments;
}

void CSpinyStellateCellBuilder::Build(u32, u8 node) {
    u16 count = 0;
    PlanCompartments(&count);
    SSimulationBlock* block = n_.block;
    const u32 i = n_.neuronIndex;
    const SNeuronPlacement& placement = BrainGeometry.Placement[i];
    const u8 home = std::min<u8>(n_.homeSlot, kBuilderSlots - 1);
    const f32 spread = n_.type->dendSpreadBySlot[home], spreadSquared = n_.type->dendSpreadSqBySlot[home];
    const u8 earlier = n_.neuron->compartmentCount;
    const f32 step = earlier > 0 ? std::max(spread / 4.0f, spread / f32(earlier)) : spread;

    SCompartment* c = AllocateNeuronCompartments(block, n_.granules, n_.neuron, i, count);
    if (!c) return;
    const f32 soma[3] = {c[0].position[0], c[0].position[1], c[0].position[2]};
    CompartmentTreeShaper shaper(n_.neuron, &n_.random, n_.type->DendriteBranchingProb, node, stack_);

    const f32 normal[3] = {placement.Normal.x, placement.Normal.y, placement.Normal.z};
    const bool normalUsable = normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2] > 1e-8f;
    // Compartments in plan order: the slot's synapses in compartments of at most
    // synapsesPerCompartment, then the next slot's.
    u32 slotIndex = 0, slotPlanned = 0, planned = 0;
    for (u32 k = 0; k < count; ++k) {
        SCompartment& compartment = c[k];
        while (slotIndex + 1 < planSlotCount && slotPlanned >= planSlotSynapses[slotIndex]) ++slotIndex, slotPlanned = 0;
        const u32 slotLeft = slotIndex < planSlotCount && planSlotSynapses[slotIndex] > slotPlanned
                                 ? planSlotSynapses[slotIndex] - slotPlanned : 0;
        const u32 synapses = std::min<u32>({synapsesPerCompartment, slotLeft, planSynapses - planned});
        planned += synapses;
        slotPlanned += synapses;
        StartCompartment(compartment, synapses, slotIndex < planSlotCount ? planSlots[slotIndex] : home);
        if (k == 0) {
            compartment.kind = CompartmentKindSoma;
            continue;
        }
        compartment.kind = CompartmentKindDendrite;
        const f32* from = c[ParentOf(compartment)].position;
        f32 point[3] = {from[0], from[1], from[2]};
        for (u32 attempt = 0; attempt < kStellatePositionAttempts; ++attempt) {
            f32 d[3];
            RandomUnitDirection(&n_.random, d);
            if (tangentialGrowth && normalUsable) {
                // Parallel to the surface: the draw crossed with the normal, not renormalised.
                for (u32 redraw = 0;; ++redraw) {
                    const f32 t[3] = {d[1] * normal[2] - d[2] * normal[1], d[2] * normal[0] - d[0] * normal[2],
                                      d[0] * normal[1] - d[1] * normal[0]};
                    if (t[0] * t[0] + t[1] * t[1] + t[2] * t[2] >= 1e-8f || redraw >= 64) {
                        memcpy(d, t, sizeof t);
                        break;
                    }
                    RandomUnitDirection(&n_.random, d);
                }
            }
            for (int a = 0; a < 3; ++a) point[a] = from[a] + step * d[a];
            const f32 dx = point[0] - soma[0], dy = point[1] - soma[1], dz = point[2] - soma[2];
            if (dx * dx + dy * dy + dz * dz <= spreadSquared &&
                IsSegmentClearOfCortex(n_.brainGrid, from, point, node))
                break;
        }
        memcpy(compartment.position, point, sizeof point);
    }
    c[0].links = (c[0].links & 0x0000FFFFu) | (u32(kNoParentCompartment) << 16);
    n_.type->base->InitNeuronState(n_.neuron);
}
