/*
 * Answers where a neuron lies, what it is called and which LGN relays feed it, for code that
 * reports on the network. Place questions go through NeuronTriangle, which turns a missing or
 * out-of-range placement into one sentinel that its callers test before they touch the brain. The
 * relay functions work on the block's ON and OFF lists, either by scanning them or through a byte
 * table built once and passed to CollectV1Inputs. The functions keep no state between calls.
 */
#include "compute/MeasureNetwork.h"

#include "NeuroProject/NeuroProject.h"
#include "SynapseLookup.h"
#include "anatomy/BrainModel.h"
#include "anatomy/ThalamicNuclei.h"
#include "NeuronIndex.h"

#include <cstdio>
#include <cstring>

namespace {
const char kUnknown[] = "unknown";

// A linear scan, so its cost grows with the list; a null list contains nothing.
bool ListContains(const i32* list, u32 count, u32 neuron) {
    if (!list) return false;
    for (u32 i = 0; i < count; ++i)
        if (u32(list[i]) == neuron) return true;
    return false;
}
}  // namespace

u32 ViewTriangleCount(const SNetworkView& view) { return view.brain ? view.brain->totalTriangleCount : 0; }

u32 NeuronTriangle(const SNetworkView& view, u32 neuron) {
    if (!view.placementTriangle) return 0xFFFFFFFFu;
    const u32 t = view.placementTriangle[neuron];
    // Without a brain the count is 0 and no triangle passes, so a result other than the sentinel
    // also proves that view.brain is set. Callers dereference it on that ground.
    return t < ViewTriangleCount(view) ? t : 0xFFFFFFFFu;
}

u8 MeasureNeuronHemisphere(const SNetworkView& view, const SSimulationBlock* block, u32 neuron,
                           const SNeuronRecord* record) {
    const u32 t = NeuronTriangle(view, neuron);
    if (t != 0xFFFFFFFFu) return view.brain->IsRightSideTriangle(t) ? 1 : 0;
    // With neither a triangle nor a compartment to measure, the neuron counts as left.
    if (!record || !record->compartments || record->compartmentCount == 0) return 0;
    return record->compartments[0].position[0] >= block->volumeCentre[0] ? 1 : 0;
}

u16 NeuronRegionCode(const SNetworkView& view, u32 neuron) {
    const u32 t = NeuronTriangle(view, neuron);
    if (t == 0xFFFFFFFFu) return kNoRegionCode;
    return view.brain->GetTriangleRegionCode(t);
}

const char* NeuronRegionName(const SNetworkView& view, u32 neuron) {
    const u32 t = NeuronTriangle(view, neuron);
    if (t == 0xFFFFFFFFu) return kUnknown;
    const CBrainModel& brain = *view.brain;
    // Tested before the region code is read, so a brainstem triangle gets its name even when it
    // carries no code.
    if (t >= brain.firstTriangle[StructureBrainstem]) return "brainstem";
    const u16 code = brain.GetTriangleRegionCode(t);
    if (code == kNoRegionCode) return kUnknown;
    // The two cortical sides come first in the triangle numbering. With counts of 100 and 120,
    // triangle 150 uses colour table 1, while triangle 220 is past the cortex and its code is
    // looked up as a thalamic nucleus.
    const u32 cortexEnd = brain.triangleCount[0] + brain.triangleCount[1];
    if (t < cortexEnd) {
        const SAnnotColorTable* table = brain.colorTables[t < brain.triangleCount[0] ? 0 : 1];
        // The region code of a cortical triangle is a label whose colour table entry exists.
        if (table && i32(code) < table->entryCount && table->entries[code]) return table->entries[code]->name;
        return kUnknown;
    }
    const char* name = GetThalamicNucleusName(code);
    return name ? name : kUnknown;
}

// The returned text belongs to the project's type, so it must not be freed or kept beyond that
// type.
const char* NeuronTypeName(const SSimulationBlock* block, u8 typeIndex) {
    const CNeuroProject* project = ProjectOf(block);
    if (!project || typeIndex >= project->neuronTypes.size() || !project->neuronTypes[typeIndex]) return kUnknown;
    return project->neuronTypes[typeIndex]->name.c_str();
}

const char* BaseTypeNameOfNeuronType(const SSimulationBlock* block, u8 typeIndex) {
    const CNeuroProject* project = ProjectOf(block);
    if (!project || typeIndex >= project->neuronTypes.size() || !project->neuronTypes[typeIndex]) return kUnknown;
    const u8 base = project->neuronTypes[typeIndex]->baseIndex;
    if (base >= project->baseTypes.size() || !project->baseTypes[base]) return kUnknown;
    return project->baseTypes[base]->name.c_str();
}

void FormatMapPosition(const SNetworkView& view, const SSimulationBlock* block, u32 neuron,
                       const SNeuronRecord* record, char out[64]) {
    out[0] = 0;
    f32 u = 0, v = 0;
    if (view.isV1SensoryNeuron && view.isV1SensoryNeuron(block, neuron)) {
        if (view.getV1VisualFieldPos) view.getV1VisualFieldPos(block, neuron, record, &u, &v);
        snprintf(out, 64, " (UV: %.3f,%.3f)", double(u), double(v));
        return;
    }
    u8 side = 0;
    if (view.getNeuronMapUv && view.getNeuronMapUv(block, neuron, &side, &u, &v))
        snprintf(out, 64, " (UV: %.3f,%.3f)", double(u), double(v));
}

bool InLgnOnRelayList(const SSimulationBlock* block, u32 neuron) {
    return ListContains(block->lgnOnRelays, LgnOnRelayCount(block), neuron);
}

bool InLgnOffRelayList(const SSimulationBlock* block, u32 neuron) {
    return ListContains(block->lgnOffRelays, LgnOffRelayCount(block), neuron);
}

u8* BuildLgnRelayMembership(const SSimulationBlock* block) {
    const u32 n = block->NumNeurons;
    if (n == 0) return nullptr;
    u8* table = new u8[n]();
    const u32 onCount = block->lgnOnRelays ? LgnOnRelayCount(block) : 0;
    const u32 offCount = block->lgnOffRelays ? LgnOffRelayCount(block) : 0;
    // The cast turns a negative entry into a huge index, which the range test drops. Bits are
    // combined with or, so a neuron on both lists holds 3.
    for (u32 i = 0; i < onCount; ++i)
        if (u32(block->lgnOnRelays[i]) < n) table[block->lgnOnRelays[i]] |= RelayOn;
    for (u32 i = 0; i < offCount; ++i)
        if (u32(block->lgnOffRelays[i]) < n) table[block->lgnOffRelays[i]] |= RelayOff;
    return table;
}

f32 CompartmentSynapseWeight(const SCompartment& c, u32 poolIndex, bool excitatory) {
    // The index is checked before the subtraction because the unsigned difference would wrap
    // around.
    if (!c.synapseState || poolIndex < c.firstSynapse) return 0.0f;
    u32 element = poolIndex - c.firstSynapse;
    const SSynapseStorageLayout layout = SynapseStorageLayout(c.synapseCount, c.excitatorySynapseCount);
    const auto* groups = static_cast<const SSynapseStateGroup*>(c.synapseState);
    if (excitatory) {
        if (element >= c.excitatorySynapseCount) return 0.0f;
        return groups[element / 4].weight[element % 4];
    }
    if (element < c.excitatorySynapseCount) return 0.0f;
    // Inhibitory elements are numbered from 0 again in their own groups. With firstSynapse 100, 9
    // synapses and 6 excitatory ones, pool index 107 is element 7, then inhibitory element 1: slot
    // 1 of the group at layout.inhibitoryState.
    element -= c.excitatorySynapseCount;
    if (element >= u32(c.synapseCount - c.excitatorySynapseCount)) return 0.0f;
    return groups[layout.inhibitoryState + element / 4].weight[element % 4];
}

void CollectV1Inputs(const SSimulationBlock* block, u32 neuron, const SNeuronRecord* record, const u8* membership,
                     SV1Inputs* out) {
    // Cleared before the early return, so the caller reads zero counts even when there is nothing
    // to collect.
    memset(out, 0, sizeof *out);
    if (!record || !record->compartments || record->compartmentCount == 0 || !block->memoryManager) return;
    const SCompartment& soma = record->compartments[0];
    const u8 node = NodeOfNeuron(block, neuron);
    // Excitatory synapses occupy the front of the compartment's section, so counting from
    // firstSynapse meets no inhibitory one.
    for (u32 k = 0; k < soma.excitatorySynapseCount; ++k) {
        const u32 index = soma.firstSynapse + k;
        const SSynapse* s = SynapseFromIndex(block, node, index);
        if (SourceKind(*s) != SourceNetworkNeuron) continue;
        const u32 source = SourceNeuron(*s);
        bool on, off;
        if (membership) {
            const u8 m = source < block->NumNeurons ? membership[source] : 0;
            on = m & RelayOn;
            off = m & RelayOff;
        } else {
            // Without a table each network synapse may scan both lists in full. Either way a
            // source on both lists is taken as ON.
            on = InLgnOnRelayList(block, source);
            off = !on && InLgnOffRelayList(block, source);
        }
        if (on) {
            // Inputs past the limit are dropped without being counted, so onCount is also the
            // number of valid entries.
            if (out->onCount < kMaxV1Inputs) out->on[out->onCount++] = SV1Input{source, index};
        } else if (off) {
            if (out->offCount < kMaxV1Inputs) out->off[out->offCount++] = SV1Input{source, index};
        }
    }
}
