// Connectivity of a neuron type: synapse formation rules, dendritic segments with their
// presynaptic rules, and the connection blacklist.
#include "anatomy/ThalamicNuclei.h"
#include "NeuroProject/Neuron.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/OptionParser.h"
#include "NeuroProject/ReaderMath.h"
#include "runtime/Guid.h"
#include "varnel/VarnelExports.h"

#include <tinyxml2.h>

#include <cstring>

using tinyxml2::XMLElement;

// Appends one rule per child whose name contains "Synapse" and succeeds only if exactly one of
// them is the default rule. The first bad entry ends the read with false, and rules accepted
// before it stay in `synFormationRules`. `targetIndex` and `synapseTypeIndex` are still 0 on
// return; they must be bound before `BuildSynapseTypeTable` runs.
bool SNeuron::ReadSynFormationParams(const XMLElement* element) {
    if (!element) return false;
    const char* const neuron = name.c_str();
    bool haveDefault = false;
    for (const XMLElement* item = element->FirstChildElement(); item; item = item->NextSiblingElement()) {
        if (!NameContains(item, "Synapse")) continue;
        SynFormationRule rule{};
        const char* target = item->Attribute("target");
        if (!target) {
            LogMessage(LogError, 0, "Encountered an invalid target while parsing synapse formation parameters for neuron %s!",
                       neuron);
            return false;
        }
        // A substring match, so any target text containing "default" selects the default rule and
        // is not parsed as a UUID. `rule.target` then keeps its zero bytes.
        if (strstr(target, "default")) {
            if (haveDefault) {
                LogMessage(LogError, 0,
                           "Encountered double default rules while parsing synapse formation parameters for neuron %s!",
                           neuron);
                return false;
            }
            haveDefault = true;
            rule.isDefault = 1;
        } else if (__parse_uuid(target, rule.target) == 0) {
            LogMessage(LogError, 0,
                       "Encountered an invalid target UUID while parsing synapse formation target parameters for "
                       "neuron %s!",
                       neuron);
            return false;
        }
        if (!ReadChildGuid(item, "id", rule.synapseType)) {
            LogMessage(LogError, 0,
                       "Encountered an invalid synapse type UUID while parsing synapse formation target parameters "
                       "for neuron %s!",
                       neuron);
            return false;
        }
        // Default rules are compared by flag and the others by target id, so the zero target of a
        // default rule is never matched against a real id. The scan covers the whole member list,
        // which also catches rules kept from an earlier call that the local `haveDefault` cannot
        // know about.
        for (const SynFormationRule& kept : synFormationRules) {
            const bool duplicate = rule.isDefault ? kept.isDefault != 0
                                                  : !kept.isDefault && GuidEquals(kept.target, rule.target);
            if (duplicate) {
                LogMessage(LogError, 0,
                           "Encountered an duplicate target rule while parsing synapse formation target parameters "
                           "for neuron %s!",
                           neuron);
                return false;
            }
        }
        synFormationRules.push_back(rule);
    }
    // The default is mandatory because `BuildSynapseTypeTable` falls back on it for each target
    // type without a rule of its own; without it those targets would keep table entry 0, which
    // reads like synapse type 0.
    if (!haveDefault) {
        LogMessage(LogError, 0, "No default synaptic formation rule defined for neuron %s!", neuron);
        return false;
    }
    return true;
}

// `Home` and `Layer` must be set beforehand, since the slot and the home segment are derived from
// them. Blacklist ids are only collected here; `ResolveBlacklist` turns them into indices.
// Children with other names are skipped.
bool SNeuron::ReadConnectivityParams(const XMLElement* element) {
    if (!element) return false;
    const char* const neuron = name.c_str();
    for (const XMLElement* item = element->FirstChildElement(); item; item = item->NextSiblingElement()) {
        if (NameContains(item, "TargetRule")) {
            NeuronSegment segment{};
            // These values stand for "not given": a relative count of 1 until the anatomy file
            // supplies one, and -1 for an absent `Cortical`, whose read result is deliberately not
            // checked.
            segment.NumSynapses = 1.0f;
            segment.Cortical = -1.0f;
            if (!ReadChildLayer(item, "Layer", segment.layer, Home != HomeCortex)) {
                LogMessage(LogError, 0, "Invalid layer specified in the <ConnectivityParams> data for neuron %s!",
                           neuron);
                return false;
            }
            segment.slot = LayerSlotFromRegionLayer(Home, segment.layer);
            ReadChildFloat(item, "Cortical", segment.Cortical);
            const XMLElement* ruleList = item->FirstChildElement("RuleList");
            if (!ruleList) {
                LogMessage(LogError, 0, "Unable to locate <RuleList> element in the <ConnectivityParams> for neuron %s!",
                           neuron);
                return false;
            }
            if (!ReadRuleList(ruleList, segment)) {
                LogMessage(LogError, 0, "Encountered an error while parsing connectivity params for neuron %s!",
                           neuron);
                return false;
            }
            if (segment.rules.empty()) {
                LogMessage(LogError, 0, "Neuron %s has <TargetRule> array without <RuleList> elements inside!",
                           neuron);
                return false;
            }
            // Taken before the push, so it equals the position the segment is about to get in
            // `segments`.
            const u8 index = u8(segments.size());
            // In the cortex only a segment in the soma's layer becomes the home segment: with
            // `Layer` 3 and segments in layers 1, 3 and 4, `homeSegment` is 1. For other
            // structures each segment qualifies, so the last one read wins.
            if (Home != HomeCortex || segment.layer == Layer) homeSegment = index;
            // Must come before the table write below, which would otherwise run past the end of
            // `segmentBySlot`.
            if (segment.slot >= LayerSlotCount) {
                LogMessage(LogError, 0, "Encountered fatal error while parsing neuron %s connectivity params!", neuron);
                return false;
            }
            segmentBySlot[segment.slot] = index;
            segments.push_back(std::move(segment));
        } else if (NameContains(item, "ConnBlacklist")) {
            for (const XMLElement* entry = item->FirstChildElement(); entry; entry = entry->NextSiblingElement()) {
                if (!NameContains(entry, "BlackListId")) continue;
                BlacklistEntry blacklisted{};
                if (!ReadGuid(entry, blacklisted.id)) {
                    LogMessage(LogError, 0, "Invalid target neuron UUID specified in the <ConnBlacklist> data for neuron %s!",
                               neuron);
                    return false;
                }
                connBlacklist.push_back(blacklisted);
            }
        }
    }
    return true;
}

// Fills `segment.rules` in file order. An empty result still returns true here; the caller rejects
// a segment without rules.
bool SNeuron::ReadRuleList(const XMLElement* element, NeuronSegment& segment) {
    if (!element) return false;
    const char* const neuron = name.c_str();
    for (const XMLElement* item = element->FirstChildElement(); item; item = item->NextSiblingElement()) {
        if (!NameContains(item, "PreSynType")) continue;
        PreSynRule rule{};
        if (!ReadChildGuid(item, "id", rule.id)) {
            LogMessage(LogError, 0, "Encountered an invalid UUID while parsing connectivity parameters for neuron %s!",
                       neuron);
            return false;
        }
        rule.wildcard = GuidEquals(rule.id, kWildcardTypeId) ? 1 : 0;
        bool duplicate = false;
        // The first rule for an id wins, and a repeat is only a warning, unlike in the synapse
        // formation rules. The any-type id is compared like the rest, so a segment holds at most
        // one such rule. As the check precedes the ratio, a repeat lacking `ConnRatio` does not
        // fail the read.
        for (const PreSynRule& kept : segment.rules) duplicate = duplicate || GuidEquals(kept.id, rule.id);
        if (duplicate) {
            LogMessage(LogWarning, 0,
                       "Duplicate connectivity rules (pointing to the same neuron type within one <RuleList>) found "
                       "while parsing neuron %s!  Duplicate entry will be ignored.",
                       neuron);
            continue;
        }
        if (!ReadChildFloat(item, "ConnRatio", rule.ConnRatio)) {
            LogMessage(LogError, 0, "Missing connectivity ratio <ConnRatio> in connectivity parameters of neuron %s!",
                       neuron);
            return false;
        }
        // Limits each share on its own, so 1.4 becomes 1 and -0.2 becomes 0. The shares of a
        // segment are not normalised here and may sum to something other than 1.
        rule.ConnRatio = ClampReal(rule.ConnRatio, 0, 1);
        // Optional: a source whose cells lie nearest a target's segment would otherwise take up
        // to four times its share of the list, whatever the other sources offer.
        if (ReadChildFloat(item, "MaxRatio", rule.MaxRatio)) rule.MaxRatio = ClampReal(rule.MaxRatio, 0, 1);
        else rule.MaxRatio = 0.0f;
        segment.rules.push_back(rule);
    }
    return true;
}

// Needs the project's neuron types to be loaded, as ids are looked up among them. With an empty
// list it succeeds even when `project` is null.
bool SNeuron::ResolveBlacklist() {
    for (BlacklistEntry& entry : connBlacklist) {
        if (!project || !project->LookupNeuronTypeIndex(entry.id, &entry.index)) {
            LogMessage(LogError, 0, "Invalid source neuron ID specified for connectivity black list for neuron %s!",
                       name.c_str());
            return false;
        }
    }
    // Reached only once every entry is bound, so after a failure the flag keeps its previous
    // value.
    hasBlacklist = connBlacklist.empty() ? 0 : 1;
    return true;
}

// Flattens the rules into a direct lookup by target index, with an explicit rule taking precedence
// over the default wherever it stands in the list. For example, a default with synapse type 4 and
// a rule for target 2 with type 7 give 4, 4, 7, 4 for the first four targets. Entries from
// `typeCount` upwards stay 0.
void SNeuron::BuildSynapseTypeTable(u32 typeCount) {
    memset(synapseTypeByTarget, 0, sizeof synapseTypeByTarget);
    // Keeps the writes inside the fixed-size table: a count of 200 is cut to 128.
    if (typeCount > kMaxNeuronTypes) typeCount = kMaxNeuronTypes;
    for (u32 target = 0; target < typeCount; ++target) {
        const SynFormationRule* chosen = nullptr;
        const SynFormationRule* fallback = nullptr;
        // The scan does not stop at a match, so the default is found in any position. A rule bound
        // to `kNoTypeIndex` (255) matches no target, since targets stay below 128.
        for (const SynFormationRule& rule : synFormationRules) {
            if (rule.isDefault) {
                fallback = &rule;
            } else if (rule.targetIndex == target) {
                chosen = &rule;
            }
        }
        if (!chosen) chosen = fallback;
        if (chosen) synapseTypeByTarget[target] = chosen->synapseTypeIndex;
    }
}
