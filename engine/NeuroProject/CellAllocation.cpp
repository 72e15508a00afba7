// Turns the relative figures of the cell library and the anatomy file into the absolute ones
// that network construction needs: cells per type, synapses per segment, connections per
// presynaptic rule, arbor radii per layer slot, inhibitory shares and STDP constants.
#include "NeuroProject/NeuroProject.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr f32 kLiftedSpread = 1000.0f;

}  // namespace

bool CNeuroProject::NormalizeCellShares() {
    f32 total = 0;
    for (const SNeuron* type : neuronTypes) {
        // A type that no cell record named keeps -1; as a share it would make the counts negative.
        if (!(type->NumNeuronsRel >= 0.0f)) {
            LogMessage(LogError, 0, "Neuron %s has no cell allocation (NumNeuronsRel) in the brain anatomy data!",
                       type->name.c_str());
            return false;
        }
        total += type->NumNeuronsRel;
    }
    // Rescaling by 1 / 0 would make every share infinite or NaN.
    if (!(total > 0.0f)) {
        LogMessage(LogError, 0,
                   "Every neuron type has a cell share (NumNeuronsRel) of 0 in the brain anatomy data; at least one "
                   "type needs a share above 0!");
        return false;
    }
    if (!(total > 0.9999999f && total < 1.0000001f)) {
        const f32 scale = 1.0f / total;
        for (SNeuron* type : neuronTypes) type->NumNeuronsRel *= scale;
    }
    for (const SNeuron* type : neuronTypes) {
        if (type->homeSlot < LayerSlotCount) layerFraction[type->homeSlot] += type->NumNeuronsRel;
    }
    return true;
}

void CNeuroProject::ComputeCellCounts() {
    const u32 total = params.NumNeurons > 0 ? u32(params.NumNeurons) : 0;
    u32 sum = 0;
    for (SNeuron* type : neuronTypes) {
        type->cellCount = 0;
        const f32 share = std::clamp(type->NumNeuronsRel, 0.0f, 1.0f);
        u32 c = u32(floorf(share * f32(total)));
        if (sum + c > total) c = total - sum;
        if (c != 0) {
            type->cellCount = c;
            sum += c;
        }
    }
    // The cells that flooring left over go round the types in order, but only to types that
    // have a share at all: a type the anatomy gives no cells must not get any.
    bool anyShare = false;
    for (const SNeuron* type : neuronTypes) anyShare = anyShare || type->NumNeuronsRel > 0.0f;
    if (!anyShare) return;
    for (size_t i = 0; sum < total; i = (i + 1) % neuronTypes.size()) {
        SNeuron* type = neuronTypes[i];
        if (!(type->NumNeuronsRel > 0.0f)) continue;
        ++type->cellCount;
        ++sum;
    }
}

bool CNeuroProject::ComputeSynapseCounts() {
    // The busiest segment sets the scale; without any synapses there is no scale.
    if (!(maxSynapseCount > 0.0f)) {
        LogMessage(LogError, 0,
                   "Every dendritic segment has a synapse count (NumSynapses) of 0 in the brain anatomy data; at "
                   "least one segment needs a count above 0!");
        return false;
    }
    const f32 limit = f32(params.SynCountMax);
    const f32 scale = limit / maxSynapseCount;
    for (SNeuron* type : neuronTypes) {
        u32 slots = 0;
        f32 relative = 0;
        for (NeuronSegment& segment : type->segments) {
            // Limited before the conversion: a default count of 1 on a type whose listed counts
            // are all below 1 would otherwise wrap in 16 bits.
            const f32 n = std::min(ceilf(scale * segment.NumSynapses), limit);
            segment.synapseCount = u16(n > 0.0f ? n : 0.0f);
            slots += segment.synapseCount;
            relative += segment.NumSynapses;
        }
        type->synapseSlots = slots;
        type->synapseSum = relative;
    }
    return true;
}

bool CNeuroProject::ComputeConnectionCounts() {
    for (SNeuron* type : neuronTypes) {
        for (NeuronSegment& segment : type->segments) {
            for (PreSynRule& rule : segment.rules) {
                if (!rule.wildcard && rule.index >= neuronTypes.size()) {
                    LogMessage(LogError, 0, "Neuron %s connectivity params refer to a neuron type that is not loaded!",
                               type->name.c_str());
                    return false;
                }
                rule.connCountF = rule.ConnRatio * f32(segment.synapseCount);
                rule.connCount = u16(rule.connCountF);
            }
        }
    }
    return true;
}

void CNeuroProject::ComputeMaxSpreads() {
    std::fill(std::begin(maxAxonalSpread), std::end(maxAxonalSpread), 0.0f);
    std::fill(std::begin(maxDendriticSpread), std::end(maxDendriticSpread), 0.0f);
    maxAxonalSpreadAll = 0;
    maxDendriticSpreadAll = 0;
    for (const SNeuron* type : neuronTypes) {
        for (u32 slot = 0; slot < LayerSlotCount; ++slot) {
            maxAxonalSpread[slot] = std::max(maxAxonalSpread[slot], type->axonSpreadBySlot[slot]);
            maxDendriticSpread[slot] = std::max(maxDendriticSpread[slot], type->dendSpreadBySlot[slot]);
        }
    }
    for (u32 slot = 0; slot < LayerSlotCount; ++slot) {
        maxAxonalSpreadAll = std::max(maxAxonalSpreadAll, maxAxonalSpread[slot]);
        maxDendriticSpreadAll = std::max(maxDendriticSpreadAll, maxDendriticSpread[slot]);
    }
}

// The segment of every slot of a type's extent; false with a message when one is missing, so
// that the walks below never index past the segments.
static const NeuronSegment* ExtentSegment(const SNeuron* type, u32 slot) {
    const u8 index = slot < LayerSlotCount ? type->segmentBySlot[slot] : u8(LayerSlotNone);
    if (index >= type->segments.size()) {
        LogMessage(LogError, 0, "Neuron %s has no connectivity params for layer slot %u of its extent!",
                   type->name.c_str(), slot);
        return nullptr;
    }
    return &type->segments[index];
}

// The types an any-type rule of `target` draws from: every type that has cells and that the
// target does not blacklist (a blacklisted type never supplies a partner).
static bool AnyTypeRuleCovers(const CNeuroProject& project, const SNeuron* target, u32 source) {
    if (!(project.neuronTypes[source]->NumNeuronsRel > 0.0f)) return false;
    for (const BlacklistEntry& entry : target->connBlacklist) {
        u8 index = kNoTypeIndex;
        if (project.LookupNeuronTypeIndex(entry.id, &index) && index == source) return false;
    }
    return true;
}

bool CNeuroProject::ComputePresynapticSpreads() {
    for (SNeuron* type : neuronTypes) {
        if (type->homeSlot >= LayerSlotCount) return false;
        f32 reach = 0;
        for (u32 slot = type->topSlot; slot <= type->bottomSlot; ++slot) {
            const NeuronSegment* segment = ExtentSegment(type, slot);
            if (!segment) return false;
            for (const PreSynRule& rule : segment->rules) {
                if (rule.wildcard) {
                    for (u32 source = 0; source < neuronTypes.size(); ++source) {
                        if (!AnyTypeRuleCovers(*this, type, source)) continue;
                        reach = std::max(reach, neuronTypes[source]->axonSpreadBySlot[type->homeSlot]);
                    }
                    continue;
                }
                if (rule.index >= neuronTypes.size()) {
                    LogMessage(LogError, 0, "Neuron %s connectivity params refer to a neuron type that is not loaded!",
                               type->name.c_str());
                    return false;
                }
                reach = std::max(reach, neuronTypes[rule.index]->axonSpreadBySlot[type->homeSlot]);
            }
        }
        type->maxPresynAxonSpread = reach;
        type->maxPresynAxonSpreadSq = reach * reach;
    }
    return true;
}

void CNeuroProject::LiftInhibitoryLaminarLimits() {
    if (params.IgnoreAxonLaminarLimitsInh == 0) return;
    for (SNeuron* type : neuronTypes) {
        if (!type->base || type->base->category > kLastInhibitoryCategory) continue;
        for (SpreadEntry& entry : type->axonalSpreads) entry.Spread = kLiftedSpread;
        // The squared radius is set to the same 1000 as the radius: far beyond any volume either way.
        std::fill(std::begin(type->axonSpreadBySlot), std::end(type->axonSpreadBySlot), kLiftedSpread);
        std::fill(std::begin(type->axonSpreadSqBySlot), std::end(type->axonSpreadSqBySlot), kLiftedSpread);
    }
}

bool CNeuroProject::ComputeInhibitoryShares() {
    for (size_t t = 0; t < neuronTypes.size(); ++t) {
        SNeuron* type = neuronTypes[t];
        for (u32 slot = type->topSlot; slot <= type->bottomSlot; ++slot) {
            if (!ExtentSegment(type, slot)) return false;
            NeuronSegment& segment = type->segments[type->segmentBySlot[slot]];
            f32 excitatory = 0, inhibitory = 0;
            // Connections from `source` count on the side of its synapse type onto t.
            auto add = [&](u32 source, f32 connections) {
                const u32 synapseType = neuronTypes[source]->synapseTypeByTarget[t];
                if (synapseType >= synapseTypes.size()) {
                    LogMessage(LogError, 0, "Neuron type %s forms synapses of a synapse type that is not loaded!",
                               neuronTypes[source]->name.c_str());
                    return false;
                }
                (synapseTypes[synapseType].excitation == ExTypeExcitatory ? excitatory : inhibitory) += connections;
                return true;
            };
            for (const PreSynRule& rule : segment.rules) {
                if (rule.wildcard) {
                    // An any-type rule's partners come from all covered types, each with its share
                    // of the covered cells.
                    f32 covered = 0;
                    for (u32 source = 0; source < neuronTypes.size(); ++source) {
                        if (AnyTypeRuleCovers(*this, type, source)) covered += neuronTypes[source]->NumNeuronsRel;
                    }
                    for (u32 source = 0; source < neuronTypes.size() && covered > 0.0f; ++source) {
                        if (!AnyTypeRuleCovers(*this, type, source)) continue;
                        const f32 share = neuronTypes[source]->NumNeuronsRel / covered;
                        if (!add(source, rule.connCountF * share)) return false;
                    }
                    continue;
                }
                if (rule.index >= neuronTypes.size()) {
                    LogMessage(LogError, 0, "Neuron %s connectivity params refer to a neuron type that is not loaded!",
                               type->name.c_str());
                    return false;
                }
                if (!add(rule.index, rule.connCountF)) return false;
            }
            // 0 / 0 would put a NaN into the network builder's arithmetic.
            if (!(excitatory + inhibitory > 0.0f)) {
                LogMessage(LogError, 0,
                           "The dendritic segment of neuron %s in layer slot %u receives no connections from known "
                           "neuron types, so its inhibitory share is undefined! Give it a synapse count above 0 and "
                           "at least one presynaptic type with a connection ratio above 0.",
                           type->name.c_str(), slot);
                return false;
            }
            segment.inhibitoryShare = inhibitory / (excitatory + inhibitory);
        }
    }
    return true;
}

bool CNeuroProject::PrepareStdp() {
    for (SBaseNeuron* type : baseTypes) {
        if (type->stdpCapable == 1 && type->hasStdpParams == 0) {
            LogMessage(LogError, 0, "Base neuron type %s has STDP-capable synapses but no defined STDP params!",
                       type->name.c_str());
            return false;
        }
        type->PrecomputeStdp();
    }
    return true;
}

bool CNeuroProject::ResolveAllBlacklists() {
    for (SNeuron* type : neuronTypes) {
        if (!type->ResolveBlacklist()) return false;
    }
    return true;
}
