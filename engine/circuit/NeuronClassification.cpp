/*
 * Answers questions about a built neuron from its record, its project type and the global
 * placement and triangle tables, and makes the LGN relay lists and the input counts of the visual
 * pathway. The queries build on one another: hemisphere and map side are the base, and the V1,
 * relay and visual-field answers add conditions to them. Placement must have filled the tables
 * before a query reads them. BuildLgnRelayLists scans the neurons once and hands the block six
 * heap arrays, which stay the block's until FreeLgnRelayLists. CountVisualPathwayInputs walks soma
 * synapses, so it gives meaningful numbers only after synapse growth.
 */
#include "circuit/NeuronClassification.h"

#include "circuit/BuildShape.h"
#include "circuit/brainMesh.h"

#include "NeuroProject/NeuroProject.h"
#include "NeuronEnums.h"
#include "NeuroProject/TypeTables.h"
#include "neuronData.h"
#include "NeuronIndex.h"
#include "SynapseLookup.h"
#include "runtime/OutOfMemory.h"
#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Indexed by home slot, counted from 0: slot 3 is "Cortex Layer 4", and slot 6 is the thalamus.
const wchar_t* const kLayerNames[7] = {L"Cortex Layer 1", L"Cortex Layer 2", L"Cortex Layer 3", L"Cortex Layer 4",
                                       L"Cortex Layer 5", L"Cortex Layer 6", L"Thalamus"};

// The type index goes into the table unchecked, so the record must already carry a valid type;
// HomeSlotOf, in contrast, tolerates an unknown one.
u8 CategoryOf(const SSimulationBlock* block, u32 neuron) {
    return NeuronTypeTables.typeCategory[NeuronRecordFromIndex(block, neuron)->typeIndex];
}

/// The home layer slot of a record's neuron type (255 when the project has no such type).
u8 HomeSlotOf(const SSimulationBlock* block, const SNeuronRecord* record) {
    const CNeuroProject* project = ProjectOf(block);
    if (!project || record->typeIndex >= project->neuronTypes.size()) return LayerSlotNone;
    return project->neuronTypes[record->typeIndex]->homeSlot;
}

u32 MapKindOf(u32 neuron) { return BrainGeometry.Placement[neuron].MapKind; }

/// Every visual-pathway answer starts here: without the retina no neuron is part of the pathway.
bool SimulatesVisualPathway(const SSimulationBlock* block) { return block->RetinalInput != 0; }

}  // namespace

// Reads the build shape on every call just for the midline. A loop over many neurons should read
// the shape once and call the overload below.
u8 NeuronHemisphere(const SSimulationBlock* block, u32 neuron) {
    return NeuronHemisphere(block, neuron, ReadBuildShape(block).midline);
}

u8 NeuronHemisphere(const SSimulationBlock* block, u32 neuron, f32 midline) {
    const CBrainModel& model = theBrainModel;
    const u32 t = BrainGeometry.NeuronTriangle[neuron];
    // Triangles from the brainstem's first one onward get their side from the soma's x, not from
    // the triangle number. A soma exactly on the midline counts as right (1).
    if (t >= model.structures[GroupBrainstem].firstTriangle)
        return SomaPoint(NeuronRecordFromIndex(block, neuron))[0] >= midline ? 1 : 0;
    return TriangleSide(model, t);
}

bool IsOnV1Triangle(const SSimulationBlock* block, u32 neuron) {
    if (!SimulatesVisualPathway(block)) return false;
    return theBrainModel.IsV1Triangle(BrainGeometry.NeuronTriangle[neuron]);
}

// Three conditions must hold together: home slot 1, 3 or 5 (layers 2, 4 and 6 by the name table),
// an excitatory category from the list, and a soma on a V1 triangle. The cheap type tests come
// before the triangle lookup.
bool IsV1SensoryNeuron(const SSimulationBlock* block, u32 neuron) {
    if (!SimulatesVisualPathway(block)) return false;
    const u8 slot = HomeSlotOf(block, NeuronRecordFromIndex(block, neuron));
    if (slot != 1 && slot != 3 && slot != 5) return false;
    switch (CategoryOf(block, neuron)) {
    case CategoryCorticalPyramidal:
    case CategoryCorticalSpinyStellate:
    case CategoryCorticalPyramidalSup:
    case CategoryCorticalPyramidalIb:
    case CategoryHippocampalPyramidal:
        return IsOnV1Triangle(block, neuron);
    default:
        return false;
    }
}

// The side is the polarity, not the hemisphere. Low byte 2 gives 0, so 0x10000002 yields 0, while
// 0x10000003, 0x8000001 and 0x8000000 yield 1. On false, `side` is left unwritten.
bool GetNeuronMapSide(const SSimulationBlock* block, u32 neuron, u8* side) {
    if (!SimulatesVisualPathway(block)) return false;
    const u32 kind = MapKindOf(neuron);
    if (!IsLgnMapKind(kind)) return false;
    *side = (kind & 0xFFu) == 2u ? 0 : 1;
    return true;
}

bool IsMappedThalamicRelayNeuron(const SSimulationBlock* block, u32 neuron, u8* side) {
    // A local takes the side first, so the caller's value stays untouched when the category test
    // rejects the cell.
    u8 s;
    if (!GetNeuronMapSide(block, neuron, &s)) return false;
    const u8 category = CategoryOf(block, neuron);
    if (category != CategoryThalamicInterneuron && category != CategoryThalamicRelay) return false;
    *side = s;
    return true;
}

bool GetNeuronMapUv(const SSimulationBlock* block, u32 neuron, u8* side, f32* u, f32* v) {
    if (!GetNeuronMapSide(block, neuron, side)) return false;
    *u = BrainGeometry.Placement[neuron].MapU;
    *v = BrainGeometry.Placement[neuron].MapV;
    return true;
}

// Interpolates the triangle's three map corners with the soma's barycentric weights; the third
// weight is what the two stored ones leave of 1. It does not check for the pathway or a V1
// triangle; GetNeuronVisualFieldPos does that first.
void GetV1VisualFieldPos(const SSimulationBlock* block, const SNeuronRecord* record, f32* u, f32* v) {
    const u32 neuron = NeuronIndexFromRecord(block, record);
    const u32 t = BrainGeometry.NeuronTriangle[neuron];
    const u8 h = NeuronHemisphere(block, neuron);
    SMapUv map[3];
    theBrainModel.GetTriangleMapUv(map, t, h == 1);
    const SNeuronPlacement& p = BrainGeometry.Placement[neuron];
    const f32 w0 = p.BaryU, w1 = p.BaryV, w2 = 1.0f - w0 - w1;
    // Halving u gives each hemisphere half of the field's width, and the right one is mirrored. An
    // interpolated u of 0.4 becomes 0.2 on the left and 0.8 on the right.
    const f32 U = 0.5f * (map[0].u * w0 + map[1].u * w1 + map[2].u * w2);
    *u = h == 1 ? 1.0f - U : U;
    *v = map[0].v * w0 + map[1].v * w1 + map[2].v * w2;
}

bool GetNeuronVisualFieldPos(const SSimulationBlock* block, u32 neuron, f32* u, f32* v) {
    if (!IsOnV1Triangle(block, neuron)) return false;
    GetV1VisualFieldPos(block, NeuronRecordFromIndex(block, neuron), u, v);
    return true;
}

// Slots above 6 are clamped to 6, so a type without a home layer (255) is also reported as
// "Thalamus".
void GetNeuronLayerName(const SSimulationBlock* block, const SNeuronRecord* record, const wchar_t** name) {
    *name = kLayerNames[std::min<u32>(HomeSlotOf(block, record), 6)];
}

namespace {

/// The relay lists as BuildLgnRelayLists makes them, before they go to the block.
struct SLgnRelayLists {
    // Indexed by LgnRelayList, as is `counts`. The merged `on` and `off` lists carry no length of
    // their own.
    i32* side[4];
    i32* on;
    i32* off;
    u32 counts[4];
};

/// The relay lists into the block, in one place (none: every list null and empty).
void KeepTheRelayLists(SSimulationBlock* block, const SLgnRelayLists& lists) {
    std::copy_n(lists.side, 4, block->lgnSideRelays);
    block->lgnOnRelays = lists.on;
    block->lgnOffRelays = lists.off;
    std::copy_n(lists.counts, 4, block->lgnRelayCounts);
}

}  // namespace

void FreeLgnRelayLists(SSimulationBlock* block) {
    for (i32* list : block->lgnSideRelays) free(list);
    for (i32* list : {block->lgnOnRelays, block->lgnOffRelays}) free(list);
    // Storing an empty set nulls the pointers and counts, so a second call frees only null
    // pointers.
    KeepTheRelayLists(block, SLgnRelayLists{});
}

namespace {

// Every list has room for the whole pool: the per-pixel counts say how many relay cells the pool
// was made with, not on which side their somata came to lie.
SLgnRelayLists MakeLgnRelayLists(const SSimulationBlock* block, const SBuildShape& shape, u32 lgnWidth) {
    const u32 pool = shape.sensoryNeurons;
    const auto room = [pool] { return static_cast<i32*>(AlignedZeroed(sizeof(i32) * size_t(pool))); };
    SLgnRelayLists lists{{room(), room(), room(), room()}, room(), room(), {}};

    u32* counts = lists.counts;
    u32 on = 0, off = 0;
    const u32 n = shape.neurons;
    for (u32 i = 0; i < n; ++i) {
        const u32 kind = MapKindOf(i);
        // Drops the pool's interneuron and reticular kinds, which lack this bit.
        if (!(kind & kMapKindRelayBit)) continue;
        const u32 low = kind & 0xFFu;
        if (low != 3u && low != 2u) continue;
        const u8 h = NeuronHemisphere(block, i, shape.midline);
        // Matches the order of LgnRelayList: a right OFF cell gives 2 + 1 = 3, RelaysRightOff.
        const u32 list = (h ? 2u : 0u) + (low == 3u ? 0u : 1u);
        // Keeps writes inside the room reserved per list. A cell dropped here is also missing from
        // the merged list.
        if (counts[list] >= pool) continue;
        // Neurons are visited in ascending order, so the side lists stay sorted by neuron index;
        // only the merged lists are reordered by pixel.
        lists.side[list][counts[list]++] = i32(i);
        if (low == 3u) {
            if (on < pool) lists.on[on++] = i32(i);
        } else if (off < pool) {
            lists.off[off++] = i32(i);
        }
    }

    // Row by row over the left, then the right half of each row (right cells have x >= width).
    const u64 rowLength = 2 * u64(lgnWidth);
    // With a width of 100 a row has 200 places, so a cell at row 2, x 150 gets key 550. Cells on
    // the same pixel compare equal, and std::sort leaves their mutual order unspecified.
    const auto byPixel = [&](i32 a, i32 b) {
        const SNeuronPlacement& pa = BrainGeometry.Placement[a];
        const SNeuronPlacement& pb = BrainGeometry.Placement[b];
        return u64(pa.MapY) * rowLength + pa.MapX < u64(pb.MapY) * rowLength + pb.MapX;
    };
    std::sort(lists.on, lists.on + on, byPixel);
    std::sort(lists.off, lists.off + off, byPixel);
    return lists;
}

}  // namespace

void BuildLgnRelayLists(SSimulationBlock* block, u32 lgnWidth) {
    const SBuildShape shape = ReadBuildShape(block);
    // Without a sensory pool the block's lists are left as they are. Otherwise the old lists are
    // released before new ones replace their pointers, so a rebuild does not leak.
    if (shape.sensoryNeurons == 0) return;
    FreeLgnRelayLists(block);
    KeepTheRelayLists(block, MakeLgnRelayLists(block, shape, lgnWidth));
}

namespace {

// The first value sets both ends; otherwise the initial 0 would stay the minimum for good. Values
// 5, 3, 8 give 5..5, then 3..5, then 3..8.
void Widen(u32 value, bool first, u32* low, u32* high) {
    *low = first ? value : std::min(*low, value);
    *high = first ? value : std::max(*high, value);
}

}  // namespace

SVisualPathwayInputs CountVisualPathwayInputs(const SSimulationBlock* block) {
    SVisualPathwayInputs n;
    const SBuildShape shape = ReadBuildShape(block);
    if (!shape.retinalInput || !shape.memoryManager || !BrainGeometry.Placement) return n;
    for (u32 i = 0; i < shape.neurons; ++i) {
        const SNeuronRecord* record = NeuronRecordFromIndex(block, i);
        // The first compartment is taken as the soma; inputs on other compartments are not
        // counted.
        const SCompartment* soma = record->compartmentCount ? record->compartments : nullptr;
        const u32 kind = BrainGeometry.Placement[i].MapKind;
        const bool relay = (kind & kMapKindRelayBit) != 0;
        const bool v1 = !relay && IsV1SensoryNeuron(block, i);
        if (!relay && !v1) continue;
        u32 retinal = 0, on = 0, off = 0;
        // A cell without soma synapses still enters the statistics with zero inputs, which pulls
        // the minimum to 0.
        if (soma && soma->synapseCount) {
            const u8 node = NodeOfNeuron(block, i);
            for (u32 k = 0; k < soma->synapseCount; ++k) {
                // The synapse index is relative to the neuron's own node, so the node has to be
                // looked up with it.
                const SSynapse& s = *SynapseFromIndex(block, node, u64(soma->firstSynapse) + k);
                if (IsExcitatoryExternalSource(s)) {
                    ++retinal;
                } else if (SourceKind(s) == SourceNetworkNeuron && (s.source & 0xFFFFFF) < shape.neurons) {
                    // The low 24 bits of the source are the sending neuron's index, checked
                    // against the neuron count before this read. The kinds are compared whole, so
                    // other pool cells add to neither count.
                    const u32 from = BrainGeometry.Placement[s.source & 0xFFFFFF].MapKind;
                    on += from == kMapKindRelayOn ? 1 : 0;
                    off += from == kMapKindRelayOff ? 1 : 0;
                }
            }
        }
        if (relay) {
            // Must run before the cell counter is raised, since a counter of 0 marks the first
            // cell. The V1 branch relies on the same order.
            Widen(retinal, n.relayCells == 0, &n.retinalMin, &n.retinalMax);
            n.retinalInputs += retinal;
            ++n.relayCells;
        } else {
            Widen(on, n.v1Cells == 0, &n.onMin, &n.onMax);
            Widen(off, n.v1Cells == 0, &n.offMin, &n.offMax);
            n.onInputs += on;
            n.offInputs += off;
            ++n.v1Cells;
        }
    }
    return n;
}

void ReportVisualPathwayInputs(const SSimulationBlock* block) {
    if (!SimulatesVisualPathway(block)) return;
    const SVisualPathwayInputs n = CountVisualPathwayInputs(block);
    LogMessage(LogNormal, 0, "Visual pathway: %u LGN relay cells with %u to %u retinal inputs each (%llu in all)",
               n.relayCells, n.retinalMin, n.retinalMax, static_cast<unsigned long long>(n.retinalInputs));
    // A divisor of 1 when there are no V1 cells makes the averages print as 0.0 instead of
    // dividing by zero.
    const double v1 = n.v1Cells ? double(n.v1Cells) : 1.0;
    LogMessage(LogNormal, 0,
               "Visual pathway: %u V1 sensory neurons with %u to %u ON and %u to %u OFF LGN relay inputs each "
               "(%.1f and %.1f on average)",
               n.v1Cells, n.onMin, n.onMax, n.offMin, n.offMax, double(n.onInputs) / v1, double(n.offInputs) / v1);
}
