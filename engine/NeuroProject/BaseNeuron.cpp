/*
 * Reads a base neuron type from XML, prepares its STDP constants, answers which weight rule
 * applies to a target type, and sets the starting state of a neuron's compartments. Parse fills
 * the object and must succeed before PrecomputeStdp, which divides by the time factors Parse has
 * clamped. Parse stores rule targets as UUIDs, while FindSynWeightRule compares numeric indices,
 * so targets have to be resolved between the two. InitNeuronState uses the soma and dendrite
 * parameter arrays, which share one slot layout for both membrane models.
 */
#include "NeuroProject/BaseNeuron.h"

#include "NeuronEnums.h"
#include "NeuroProject/OptionParser.h"
#include "NeuroProject/ReaderMath.h"
#include "NeuroProject/TypeTables.h"
#include "neuronData.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using tinyxml2::XMLElement;

// Chosen once for this engine; it only has to differ from every id a library uses.
const u8 kDefaultRuleTarget[16] = {0x5e, 0x7d, 0xa1, 0x0c, 0x93, 0x4b, 0x4f, 0x21,
                                   0xb8, 0x6e, 0x0d, 0xef, 0xa0, 0x17, 0x3c, 0x55};

namespace {

// Upper limit of the three STDP time factors; their lower limit is kReaderEpsilon.
constexpr f32 kStdpTimeMax = 100000.0f;
// Applied on both sides of zero, because the thresholds may be negative like the membrane levels
// they default to.
constexpr f32 kStdpThetaLimit = 500.0f;
// Also symmetric, since the minus factor is normally negative: its default is -0.00014.
constexpr f32 kStdpFacLimit = 1000000.0f;
// Weights are limited to 0..kWeightMax, so a negative weight in the XML becomes 0.
constexpr f32 kWeightMax = 1000.0f;

// Pairs the name of an XML child with its slot in somaParams or dendriteParams. A null name ends a
// set, so the sets can differ in length.
struct SModelParamName {
    const char* name;
    u32 index;
};

// Reading order decides which gap a set with several gaps reports.
constexpr SModelParamName kIzhikevichSet[] = {
    {"C", ParamC}, {"Vr", ParamVr}, {"Vt", ParamVt}, {"Vp", ParamVp},   {"k", ParamIzhK},
    {"a", ParamA}, {"b", ParamB},   {"c", ParamIzhC}, {"d", ParamIzhD}, {nullptr, 0},
};
// Shares the slots for C, Vr, Vt, Vp, a and b with the other set, so code that reads those need
// not know the model. The remaining slots have a meaning only for their own model.
constexpr SModelParamName kAdexSet[] = {
    {"C", ParamC}, {"Vr", ParamVr}, {"Vt", ParamVt},       {"Vp", ParamVp},           {"El", ParamAdexEl},
    {"a", ParamA}, {"b", ParamB},   {"tw", ParamAdexTw}, {"DeltaT", ParamAdexDeltaT}, {"gL", ParamAdexGL},
    {nullptr, 0},
};

// Stops at the first missing parameter; the slots read before it have already been written.
bool ReadModelParamSet(const XMLElement* set, const SModelParamName* names, f32* out) {
    for (const SModelParamName* p = names; p->name; ++p) {
        if (!ReadChildFloat(set, p->name, out[p->index])) {
            LogMessage(LogError, 0, "Missing %s parameter!", p->name);
            return false;
        }
    }
    return true;
}

// Returns the fallback explicitly on failure, so the result does not depend on what a failed read
// leaves in value.
f32 ReadOptionalFloat(const XMLElement* parent, const char* name, f32 fallback) {
    f32 value = fallback;
    return ReadChildFloat(parent, name, value) ? value : fallback;
}

// The weight rules of `SynapseRules`; the first failure logs its message and ends the list.
bool ReadWeightRules(SBaseNeuron& type, const XMLElement* ruleList) {
    const char* name = type.name.c_str();
    bool haveDefault = false;
    // Rules are appended in document order, and FindSynWeightRule relies on that order when two
    // rules name the same target.
    for (const XMLElement* item = ruleList->FirstChildElement(); item; item = item->NextSiblingElement()) {
        if (!NameContains(item, "SynWeightParams")) continue;
        SynWeightRule rule{};
        std::string target;
        if (!ReadChildString(item, "Target", target)) {
            LogMessage(LogError, 0,
                       "No target specified while parsing <SynapseRules> -> <SynWeightParams> for base neuron type "
                       "%s!",
                       name);
            return false;
        }
        // The same Target element holds either the word default or a UUID, so it is read as text
        // first and parsed as a UUID only if the word is not found.
        if (target.find("default") != std::string::npos) {
            memcpy(rule.target, kDefaultRuleTarget, sizeof rule.target);
            haveDefault = true;
            // A later default rule takes the place of an earlier one.
            type.defaultRuleIndex = type.rules.size();
        } else if (!ReadChildGuid(item, "Target", rule.target)) {
            LogMessage(LogError, 0,
                       "Missing or invalid target base cell type UUID specified while parsing <SynapseRules> -> "
                       "<SynWeightParams> for base neuron type %s!",
                       name);
            return false;
        }
        if (!ReadChildBool(item, "EnableSTDP", rule.EnableSTDP)) {
            LogMessage(LogError, 0,
                       "Missing or invalid <EnableSTDP> element specified while parsing <SynapseRules> -> "
                       "<SynWeightParams> for base neuron type %s!",
                       name);
            return false;
        }
        // One rule with STDP enabled is enough to mark the whole type; later rules without it do
        // not clear the mark.
        if (rule.EnableSTDP) type.stdpCapable = 1;
        // The two amplitude factors are optional and fall back to the values given here, unlike
        // the weight fields below, whose absence ends the parse.
        rule.StdpAPlusFac = ClampReal(ReadOptionalFloat(item, "StdpAPlusFac", 0.00008f), -kStdpFacLimit, kStdpFacLimit);
        rule.StdpAMinusFac =
            ClampReal(ReadOptionalFloat(item, "StdpAMinusFac", -0.00014f), -kStdpFacLimit, kStdpFacLimit);

        f32 weightMin = 0, weightMax = 0, weightDefault = 0, randomMin = 0, randomMax = 0;
        if (!ReadChildFloat(item, "SynWeightMin", weightMin)) {
            LogMessage(LogError, 0,
                       "Missing or invalid <SynWeightMin> element specified while parsing <SynapseRules> -> "
                       "<SynWeightParams> for base neuron type %s!",
                       name);
            return false;
        }
        if (!ReadChildFloat(item, "SynWeightMax", weightMax)) {
            LogMessage(LogError, 0,
                       "Missing or invalid <SynWeightMax> element specified while parsing <SynapseRules> -> "
                       "<SynWeightParams> for base neuron type %s!",
                       name);
            return false;
        }
        if (!ReadChildFloat(item, "SynWeightDefault", weightDefault)) {
            LogMessage(LogError, 0,
                       "Missing or invalid <SynWeightDefault> element specified while parsing <SynapseRules> -> "
                       "<SynWeightParams> for base neuron type %s!",
                       name);
            return false;
        }
        if (!ReadChildBool(item, "SynWeightRandomize", rule.SynWeightRandomize)) {
            LogMessage(LogError, 0,
                       "Missing or invalid <SynWeightRandomize> element specified while parsing <SynapseRules> -> "
                       "<SynWeightParams> for base neuron type %s!",
                       name);
            return false;
        }
        if (!ReadChildFloat(item, "SynWeightMinRandom", randomMin)) {
            LogMessage(LogError, 0,
                       "Missing or invalid <SynWeightMinRandom> element specified while parsing <SynapseRules> -> "
                       "<SynWeightParams> for base neuron type %s!",
                       name);
            return false;
        }
        if (!ReadChildFloat(item, "SynWeightMaxRandom", randomMax)) {
            LogMessage(LogError, 0,
                       "Missing or invalid <SynWeightMaxRandom> element specified while parsing <SynapseRules> -> "
                       "<SynWeightParams> for base neuron type %s!",
                       name);
            return false;
        }

        // The weight range always covers the random range: the outer ends of the two pairs bound
        // the weights, the inner ends the random draw.
        weightMin = ClampReal(weightMin, 0, kWeightMax);
        weightMax = ClampReal(weightMax, 0, kWeightMax);
        weightDefault = ClampReal(weightDefault, 0, kWeightMax);
        randomMin = ClampReal(randomMin, 0, kWeightMax);
        randomMax = ClampReal(randomMax, 0, kWeightMax);
        // Puts each pair in order before the pairs are combined, so limits entered the wrong way
        // round, such as 5 and 1, are read as 1 and 5.
        if (weightMin > weightMax) std::swap(weightMin, weightMax);
        if (randomMin > randomMax) std::swap(randomMin, randomMax);
        // With weights 1..5 and random values 0.5..3, the weight range becomes 0.5..5 and the
        // random range 1..3. The minimum and maximum must come from the local copies, because each
        // of them feeds two rule fields.
        rule.SynWeightMin = std::min(weightMin, randomMin);
        rule.SynWeightMinRandom = std::max(weightMin, randomMin);
        rule.SynWeightMax = std::max(weightMax, randomMax);
        rule.SynWeightMaxRandom = std::min(weightMax, randomMax);
        // The default is fitted to the widened range, not to the one in the XML. In the example
        // above a default of 0.7 is kept, although the file's own minimum was 1, and a default of
        // 6 becomes 5.
        if (weightDefault < rule.SynWeightMin) {
            weightDefault = rule.SynWeightMin;
        } else if (weightDefault > rule.SynWeightMax) {
            weightDefault = rule.SynWeightMax;
        }
        rule.SynWeightDefault = weightDefault;
        // Only the target's UUID is known while parsing. The index has to be resolved from it
        // before FindSynWeightRule can tell targets apart; until then each rule looks as if it
        // were meant for type 0.
        rule.targetIndex = 0;
        type.rules.push_back(rule);
    }
    // The default rule is mandatory because it answers for all targets that have no rule of their
    // own.
    if (!haveDefault) {
        LogMessage(LogError, 0,
                   "Missing or invalid default rule while parsing <SynapseRules> -> <SynWeightParams> for base "
                   "neuron type %s!",
                   name);
        return false;
    }
    return true;
}

}  // namespace

// Starts with all numbers at zero and no project. The derived STDP values stay zero until
// PrecomputeStdp runs.
SBaseNeuron::SBaseNeuron()
    : runtimeIndex(0), category(0), extype(0), model(0), Gup(0), Gdn(0), hasStdpParams(0), StdpTPlusFac(0),
      StdpTMinusFac(0), StdpThetaPlus(0), StdpThetaMinus(0), thetaMinusSq(0), invThetaMinusSq(0), invTPlus(0),
      decayPlus(0), invTMinus(0), decayMinus(0), StdpTXFac(0), defaultRuleIndex(0), stdpCapable(0),
      AxonVelocityFast(0), AxonVelocitySlow(0), project(nullptr) {
    memset(id, 0, sizeof id);
    // Slots that the chosen model's set does not name are never written by Parse and keep this
    // zero.
    memset(somaParams, 0, sizeof somaParams);
    memset(dendriteParams, 0, sizeof dendriteParams);
    memset(xDecayTable, 0, sizeof xDecayTable);
}

SBaseNeuron::~SBaseNeuron() = default;

// Expects a fresh object: rules are appended without clearing, and stdpCapable is only ever set. A
// false return leaves the object partly filled, so it should not be used then. The name is read
// first because the later messages quote it.
bool SBaseNeuron::Parse(const XMLElement* element) {
    if (!element) return false;
    const char* nameAttribute = element->Attribute("name");
    if (!nameAttribute) return false;
    name = nameAttribute;
    if (!ReadChildGuid(element, "id", id)) return false;
    if (!ReadChildString(element, "desc", desc)) return false;
    if (!ReadChildEnum(element, "extype", ExTypeTable, extype)) return false;
    if (!ReadChildEnum(element, "category", NeuronCategoryTable, category)) return false;
    if (!ReadChildEnum(element, "model", MembraneModelTable, model)) return false;

    const XMLElement* modelParams = element->FirstChildElement("ModelParams");
    if (!modelParams) {
        LogMessage(LogError, 0, "Unable to find neuron model parameters <ModelParams> for base neuron type %s!",
                   name.c_str());
        return false;
    }
    if (!ReadChildFloat(modelParams, "Gup", Gup)) {
        LogMessage(LogError, 0, "Missing Gup parameter for base neuron type %s!", name.c_str());
        return false;
    }
    if (!ReadChildFloat(modelParams, "Gdn", Gdn)) {
        LogMessage(LogError, 0, "Missing Gdn parameter for base neuron type %s!", name.c_str());
        return false;
    }
    const XMLElement* soma = modelParams->FirstChildElement("soma");
    if (!soma) {
        LogMessage(LogError, 0, "Unable to find neuron model SOMA parameters <soma> for base neuron type %s!",
                   name.c_str());
        return false;
    }
    const XMLElement* dendrites = modelParams->FirstChildElement("dendrites");
    if (!dendrites) {
        LogMessage(LogError, 0, "Unable to find neuron model DENDRITE parameters <dendrites> for base neuron type %s!",
                   name.c_str());
        return false;
    }
    // The model picks one set for both soma and dendrites, so both blocks must list the same
    // parameters. A model without a set ends the parse here, before any parameter is read.
    const SModelParamName* names = model == ModelIzhikevich ? kIzhikevichSet : model == ModelAdex ? kAdexSet : nullptr;
    if (!names) {
        LogMessage(LogNormal, 0, "Unsupported neuron model encountered while parsing base neuron params!");
        return false;
    }
    if (!ReadModelParamSet(soma, names, somaParams)) {
        LogMessage(LogError, 0,
                   "Encountered an error while parsing neuron model params (somatic) for base neuron type %s!",
                   name.c_str());
        return false;
    }
    if (!ReadModelParamSet(dendrites, names, dendriteParams)) {
        LogMessage(LogError, 0,
                   "Encountered an error while parsing neuron model params (dendritic) for base neuron type %s!",
                   name.c_str());
        return false;
    }

    const XMLElement* ruleList = element->FirstChildElement("SynapseRules");
    if (!ruleList) {
        LogMessage(LogError, 0, "Unable to find synaptic rule list <SynapseRules> for base neuron type %s!",
                   name.c_str());
        return false;
    }
    if (!ReadWeightRules(*this, ruleList)) {
        LogMessage(LogError, 0, "Error encountered while parsing <SynapseRules> for base neuron type %s!",
                   name.c_str());
        return false;
    }

    // Missing factors take their defaults; the thresholds default to the soma's own levels.
    StdpTPlusFac = 7.0f;
    StdpTMinusFac = 10.0f;
    StdpTXFac = 15.0f;
    // These defaults come from the soma array, so this must stay after the soma set has been read.
    StdpThetaPlus = somaParams[ParamVt];
    StdpThetaMinus = somaParams[ParamVr];
    const XMLElement* stdp = element->FirstChildElement("PostSynStdpParams");
    // Records only whether the block was present. The factors hold usable values either way.
    hasStdpParams = stdp ? 1 : 0;
    if (stdp) {
        // The lower limit is kReaderEpsilon rather than 0 because PrecomputeStdp divides by this
        // factor, and by the two below.
        StdpTPlusFac = ClampReal(ReadOptionalFloat(stdp, "StdpTPlusFac", StdpTPlusFac), kReaderEpsilon, kStdpTimeMax);
        StdpTMinusFac =
            ClampReal(ReadOptionalFloat(stdp, "StdpTMinusFac", StdpTMinusFac), kReaderEpsilon, kStdpTimeMax);
        StdpTXFac = ClampReal(ReadOptionalFloat(stdp, "StdpTXFac", StdpTXFac), kReaderEpsilon, kStdpTimeMax);
        // The limit applies only when the block exists; thresholds taken over from the soma
        // without it are not clamped.
        StdpThetaPlus =
            ClampReal(ReadOptionalFloat(stdp, "StdpThetaPlus", StdpThetaPlus), -kStdpThetaLimit, kStdpThetaLimit);
        StdpThetaMinus =
            ClampReal(ReadOptionalFloat(stdp, "StdpThetaMinus", StdpThetaMinus), -kStdpThetaLimit, kStdpThetaLimit);
    }

    if (!ReadChildFloat(element, "AxonVelocityFast", AxonVelocityFast)) return false;
    if (!ReadChildFloat(element, "AxonVelocitySlow", AxonVelocitySlow)) return false;
    return true;
}

// Derives constants once so that later STDP steps need no division or exponential for them. Call
// it after a successful Parse, and again if one of the STDP factors changes: a new object has time
// factors of 0, which cannot be divided by.
void SBaseNeuron::PrecomputeStdp() {
    invTPlus = 1.0f / StdpTPlusFac;
    // The factor by which an exponential trace shrinks over one time unit. The default
    // StdpTPlusFac of 7 gives exp(-1/7), about 0.867; for the minus side, 10 gives about 0.905.
    decayPlus = f32(exp(-f64(invTPlus)));
    invTMinus = 1.0f / StdpTMinusFac;
    decayMinus = f32(exp(-f64(invTMinus)));
    // A StdpThetaMinus of -60 gives -50, hence a square of 2500 and an inverse of 0.0004.
    const f32 shifted = 10.0f + StdpThetaMinus;
    thetaMinusSq = shifted * shifted;
    invThetaMinusSq = 1.0f / thetaMinusSq;
    // Entry i is the decay after i units: entry 0 is 1, and with the default StdpTXFac of 15 entry
    // 1 is about 0.936. Computing in f64 rounds each entry once, instead of building up error by
    // repeated multiplication.
    for (u32 i = 0; i < kStdpDecayTableSize; ++i) xDecayTable[i] = f32(exp(-f64(i) / f64(StdpTXFac)));
}

// Looks for a rule made for this target first and falls back to the default rule. The result is a
// copy, so changing it does not affect the type.
SynWeightRule SBaseNeuron::FindSynWeightRule(u8 targetBaseIndex) const {
    for (size_t i = 0; i < rules.size(); ++i) {
        // The default rule must be skipped here: its targetIndex is set to 0 by the parser, so it
        // would otherwise match target 0 and could hide a specific rule further down the list.
        // Among specific rules the first match wins.
        if (i != defaultRuleIndex && rules[i].targetIndex == targetBaseIndex) return rules[i];
    }
    // Also covers an object without rules, where index 0 is not below size 0 and a zeroed rule is
    // returned.
    if (defaultRuleIndex < rules.size()) return rules[defaultRuleIndex];
    return SynWeightRule{};
}

// Puts a neuron into its resting state. The record must already have its typeIndex, compartment
// pointer and compartment count, since these are read and not set here.
void SBaseNeuron::InitNeuronState(SNeuronRecord* record) const {
    if (!record) return;
    // Written only when it changes: the synapse phase reads other neurons' flags while their
    // workers build them, and a rewrite of the same value would still be a write.
    if (extype == ExTypeExcitatory && !(record->flags & NeuronExtendedType)) record->flags |= NeuronExtendedType;
    record->Gup = Gup;
    record->Gdn = Gdn;
    // The model comes from the type table, like the kernels take it, not from this object.
    const u8 typeModel = record->typeIndex < kMaxNeuronTypes ? NeuronTypeTables.typeModel[record->typeIndex] : model;
    // The AdEx set has a separate leak level El, which serves as its resting potential; otherwise
    // Vr does.
    const u32 restIndex = typeModel == ModelAdex ? u32(ParamAdexEl) : u32(ParamVr);
    // Without compartments the flag and the two conductance values above are still set.
    if (!record->compartments) return;
    for (u32 i = 0; i < record->compartmentCount; ++i) {
        // Compartment 0 is the soma; those after it use the dendrite set.
        const f32* set = i == 0 ? somaParams : dendriteParams;
        SCompartment& c = record->compartments[i];
        c.v = set[restIndex];
        c.u = 0.0f;
        // The ring starts at Vr for both models, while v and vTrace start at the resting level.
        // For AdEx with El -70 and Vr -58, v and vTrace are -70 and the ring entries are -58.
        for (f32& trace : c.vTraceRing) trace = set[ParamVr];
        c.vTrace = set[restIndex];
        c.ltdScale = 1.0f;
        c.vTraceSum = 0.0f;
    }
}
