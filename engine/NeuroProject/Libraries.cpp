// The three libraries that the neuron library file names (synapse types, base neuron types, one
// file per extended neuron type) and the binding of the 16-byte ids by which they refer to each
// other to runtime indices.
#include "NeuroProject/NeuroProject.h"

#include "NeuroProject/OptionParser.h"
#include "NeuroProject/ReaderMath.h"
#include "runtime/Guid.h"
#include "varnel/VarnelLog.h"

#include <cstdio>
#include <memory>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// Upper clamp for U, F and D alike. ParseSynapseLibrary limits a value outside 0 to 5000 silently
// instead of rejecting it, so an F of 6000 is stored as 5000 and one of -3 as 0.
constexpr f32 kSynapseTimeMax = 5000.0f;
// Upper clamp for FastRatio and SlowRatio; their lower bound is 0 as well.
constexpr f32 kSynapseRatioMax = 10.0f;

// The dummy synapse gets these values directly, without passing through the clamp, so they have to
// lie within 0 to kSynapseTimeMax by themselves.
constexpr f32 kDummySynapseU = 1000.0f;
constexpr f32 kDummySynapseF = 200.0f;
constexpr f32 kDummySynapseD = 200.0f;

// The id in its text form (bytes in memory order).
struct SGuidText {
    // 32 hex digits, 4 dashes and the terminating zero make exactly 37 characters.
    char text[37];
    explicit SGuidText(const u8 id[16]) {
        snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0],
                 id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14],
                 id[15]);
    }
};

// `RetinalSynapse` or `LgnSynapse`: the synapse type (the last with the element's id) and the peak
// conductance of an input pathway.
bool ReadInputSynapse(const XMLElement* library, const char* name, const std::vector<SSynapseType>& types,
                      u64& index, f32& gmax) {
    const XMLElement* element = library->FirstChildElement(name);
    if (!element) {
        LogMessage(LogNormal, 0, "Unable to locate <%s> section in the xml file!\n", name);
        return false;
    }
    u8 id[16];
    if (!ReadChildGuid(element, "id", id)) {
        LogMessage(LogError, 0, "Encountered an invalid UUID while parsing <%s>!", name);
        return false;
    }
    if (!ReadChildFloat(element, "gmax", gmax)) {
        LogMessage(LogError, 0, "While parsing %s, missing gmax parameter!", name);
        return false;
    }
    // The sentinel is written before the search so that a miss can be told from a match at
    // position 0. By this point `gmax` has already been overwritten, so a false return can leave
    // the caller with a new conductance and no index.
    index = kNoSynapseIndex;
    for (size_t i = 0; i < types.size(); ++i) {
        // There is no early exit, but ParseSynapseLibrary has already refused duplicate ids among
        // the listed types, so the last match is also the only one.
        if (GuidEquals(types[i].id, id)) index = i;
    }
    // Without a synapse type the input pathway would use whatever index was left from before.
    if (index == kNoSynapseIndex) {
        LogMessage(LogError, 0, "While parsing %s, its id %s does not name any synapse type of the SynapseLibrary!",
                   name, SGuidText(id).text);
        return false;
    }
    return true;
}

}  // namespace

// Goes from path text to forward slashes, a trial open, the XML load and then the parse, stopping
// at the first step that fails. The path stays in `params` and the document in a member, so both
// outlive the call.
bool CNeuroProject::ReadSynapseLibrary(const XMLElement* element) {
    if (!ReadText(element, params.SynapseLibrary, kMaxOptionPath)) {
        LogMessage(loadFailureLevel, 0, "Path to synapse library cannot be empty!");
        return false;
    }
    UseForwardSlashes(params.SynapseLibrary);
    std::string problem;
    // The trial open comes before the XML load so that a file that cannot be opened gets its own
    // message, apart from one whose XML is malformed.
    if (!LibraryFileOpens(params.SynapseLibrary, &problem)) {
        LogMessage(loadFailureLevel, 0, "Error opening synaptic library: %s\n%s", params.SynapseLibrary, problem.c_str());
        return false;
    }
    const int error = LoadXmlFile(synapseLibraryDoc, params.SynapseLibrary, &problem);
    if (error != tinyxml2::XML_SUCCESS) {
        LogMessage(loadFailureLevel, 0, "Unable to load synapse library %s! TinyXML-2 error code: %u\n%s",
                   params.SynapseLibrary, unsigned(error), problem.c_str());
        return false;
    }
    if (!ParseSynapseLibrary(&synapseLibraryDoc)) {
        LogMessage(LogNormal, 0, "Unable to parse synapse library params in the %s!\n", params.SynapseLibrary);
        return false;
    }
    return true;
}

// Rebuilds the synapse table in a fixed order: reset, listed types, dummy, input pathways. The
// reset precedes the root check, so a document without the right root leaves an empty table and no
// valid index rather than the previous library's data. A type's position in `synapseTypes` is its
// runtime index, so nothing may be inserted or reordered later without renumbering.
bool CNeuroProject::ParseSynapseLibrary(const XMLDocument* document) {
    synapseTypes.clear();
    dummySynapseIndex = kNoSynapseIndex;
    retinalSynapseIndex = kNoSynapseIndex;
    lgnSynapseIndex = kNoSynapseIndex;
    const XMLElement* library = document ? document->FirstChildElement("SynapseLibrary") : nullptr;
    if (!library) {
        LogMessage(LogNormal, 0, "Unable to locate <SynapseLibrary> section in the xml file!\n");
        return false;
    }

    // Pairs a child element with the member it fills and its upper limit, so one loop can read,
    // check and clamp all the numeric fields. A new numeric field needs only a row in `kValues`.
    struct SValue {
        const char* element;
        f32 SSynapseType::*field;
        f32 max;
    };
    static constexpr SValue kValues[] = {
        {"U", &SSynapseType::U, kSynapseTimeMax},
        {"F", &SSynapseType::F, kSynapseTimeMax},
        {"D", &SSynapseType::D, kSynapseTimeMax},
        {"FastRatio", &SSynapseType::FastRatio, kSynapseRatioMax},
        {"SlowRatio", &SSynapseType::SlowRatio, kSynapseRatioMax},
    };
    for (const XMLElement* item = library->FirstChildElement(); item; item = item->NextSiblingElement()) {
        const char* name = item->Attribute("name");
        // A child without a `name` attribute is passed over without a message. This lets
        // `RetinalSynapse` and `LgnSynapse`, which are children of the same element, stand among
        // the synapse types; if one of them had a name, it would be parsed as a type and would
        // need all of a type's fields.
        if (!name) continue;
        SSynapseType type{};
        type.name = name;
        if (!ReadChildGuid(item, "id", type.id)) {
            LogMessage(LogError, 0, "Encountered an invalid UUID while parsing SynapseLibrary!");
            return false;
        }
        // Two failures are caught here: the element cannot be read, or it was read but its word
        // maps to no known code.
        if (!ReadChildEnum(item, "type", ExTypeTable, type.excitation) || type.excitation == kEnumUnknown) {
            LogMessage(LogError, 0, "Encountered an invalid Excitation Type while parsing SynapseLibrary!");
            return false;
        }
        for (const SValue& value : kValues) {
            // A missing value fails the whole load, whereas one that is present but out of range
            // is only clamped below.
            if (!ReadChildFloat(item, value.element, type.*value.field)) {
                LogMessage(LogError, 0, "While parsing SynapseLibrary, missing %s parameter for element: %s",
                           value.element, name);
                return false;
            }
            type.*value.field = ClampReal(type.*value.field, 0.0f, value.max);
        }
        // Rules refer to synapse types by id, so two types sharing one would make those references
        // ambiguous. The new type is not in the table yet and cannot match itself.
        for (const SSynapseType& earlier : synapseTypes) {
            if (GuidEquals(earlier.id, type.id)) {
                LogMessage(LogError, 0,
                           "While parsing SynapseLibrary, duplicate receptor ID detected (Elements %s and %s)", name,
                           earlier.name.c_str());
                return false;
            }
        }
        // Runtime indices are bytes, and the dummy synapse needs the last one.
        if (synapseTypes.size() + 1 >= kMaxSynapseTypes) {
            LogMessage(LogError, 0, "While parsing SynapseLibrary, too many synapse types: at most %u are supported!",
                       kMaxSynapseTypes - 1);
            return false;
        }
        // Taken before the push, so the size is the position the type is about to occupy.
        type.runtimeIndex = u8(synapseTypes.size());
        synapseTypes.push_back(std::move(type));
    }

    // The synapse that no rule can name (its id is drawn at random) and that moves no charge.
    SSynapseType dummy{};
    // Draws again until no listed type has the id. The dummy is appended only afterwards, so the
    // search cannot find the dummy itself.
    do {
        NewRandomGuid(dummy.id);
    } while (FindSynapseType(dummy.id));
    dummy.U = kDummySynapseU;
    dummy.F = kDummySynapseF;
    dummy.D = kDummySynapseD;
    dummy.excitation = ExTypeInhibitory;
    dummy.name = "Dummy Inactive Synapse";
    dummy.runtimeIndex = u8(synapseTypes.size());
    // Also taken before the push: with 5 listed types the dummy gets index 5 and the table ends
    // with 6 entries.
    dummySynapseIndex = synapseTypes.size();
    synapseTypes.push_back(std::move(dummy));

    // The pathways are resolved last because they store positions in the finished table. If the
    // retinal one fails, the LGN one is not tried and its index keeps the sentinel from the reset.
    if (!ReadInputSynapse(library, "RetinalSynapse", synapseTypes, retinalSynapseIndex, retinalGmax)) return false;
    return ReadInputSynapse(library, "LgnSynapse", synapseTypes, lgnSynapseIndex, lgnGmax);
}

bool CNeuroProject::ReadBaseNeuronLibrary(const XMLElement* element) {
    if (!ReadText(element, params.BaseNeuronLibrary, kMaxOptionPath)) {
        LogMessage(loadFailureLevel, 0, "Path to base neuron library cannot be empty!");
        return false;
    }
    UseForwardSlashes(params.BaseNeuronLibrary);
    std::string problem;
    if (!LibraryFileOpens(params.BaseNeuronLibrary, &problem)) {
        LogMessage(LogError, 0, "%s", problem.c_str());
        return false;
    }
    const int error = LoadXmlFile(baseLibraryDoc, params.BaseNeuronLibrary, &problem);
    if (error != tinyxml2::XML_SUCCESS) {
        LogMessage(loadFailureLevel, 0, "Unable to load base neuron library %s! TinyXML-2 error code: %u\n%s",
                   params.BaseNeuronLibrary, unsigned(error), problem.c_str());
        return false;
    }
    if (!ParseBaseNeuronLibrary(&baseLibraryDoc)) {
        LogMessage(LogNormal, 0, "Unable to parse base neuron params in the %s!\n", params.BaseNeuronLibrary);
        return false;
    }
    return true;
}

// Appends to `baseTypes` without clearing it, unlike the synapse parser. Types added before a
// failing element stay in the list, so a false return means a partly loaded project.
bool CNeuroProject::ParseBaseNeuronLibrary(const XMLDocument* document) {
    const XMLElement* library = document ? document->FirstChildElement("BaseNeuronParams") : nullptr;
    if (!library) {
        LogMessage(LogNormal, 0, "Unable to locate <BaseNeuronParams> section in the xml file!\n");
        return false;
    }
    for (const XMLElement* item = library->FirstChildElement(); item; item = item->NextSiblingElement()) {
        // The unique_ptr owns the type through parsing, so every early return destroys it.
        auto type = std::make_unique<SBaseNeuron>();
        type->project = this;
        if (!type->Parse(item)) {
            type.reset();
            LogMessage(loadFailureLevel, 0, "Encountered an error while parsing base neuron types.");
            return false;
        }
        // A duplicate id is repaired here, not refused as in the synapse library. The later type
        // gets the new id and the earlier one keeps the original, so rules that name this id bind
        // to the earlier type.
        for (const SBaseNeuron* earlier : baseTypes) {
            if (!GuidEquals(type->id, earlier->id)) continue;
            NewRandomGuid(type->id);
            LogMessage(LogWarning, 0,
                       "Duplicate Base Neuron UUID detected (between %s and %s). Random UUID will be generated, but "
                       "simulation parameters depending on the one of two base neuron types might be incorrect.",
                       type->name.c_str(), earlier->name.c_str());
        }
        // Ownership is given up only after AddBaseType has accepted the pointer. Releasing before
        // the call would leak the type on failure; not releasing after it would leave a dangling
        // pointer in the project.
        if (!AddBaseType(type.get())) return false;
        type.release();
    }
    return true;
}

// Each child element names one model file and yields one type. Ownership passes to the project as
// in ParseBaseNeuronLibrary, and types added before a failure remain.
bool CNeuroProject::ReadNeuronModels(const XMLElement* element) {
    if (!element) return false;
    for (const XMLElement* item = element->FirstChildElement(); item; item = item->NextSiblingElement()) {
        auto type = std::make_unique<SNeuron>();
        type->project = this;
        if (!LoadExtendedNeuronModel(item, type.get())) {
            type.reset();
            LogMessage(loadFailureLevel, 0, "Encountered an error while parsing extended neuron types!");
            return false;
        }
        if (!AddNeuronType(type.get())) return false;
        type.release();
    }
    return true;
}

bool CNeuroProject::LoadExtendedNeuronModel(const XMLElement* element, SNeuron* type) {
    if (!type) return false;
    char path[kMaxOptionPath + 1];
    if (!ReadText(element, path, kMaxOptionPath)) {
        LogMessage(loadFailureLevel, 0, "Path to extended neuron model cannot be empty!");
        return false;
    }
    UseForwardSlashes(path);
    std::string problem;
    if (!LibraryFileOpens(path, &problem)) {
        LogMessage(LogError, 0, "%s", problem.c_str());
        return false;
    }
    // A local document, unlike the member documents of the other two libraries: it is destroyed on
    // return, so the parsed type must not keep pointers to its elements or strings.
    XMLDocument document;
    const int error = LoadXmlFile(document, path, &problem);
    if (error != tinyxml2::XML_SUCCESS) {
        LogMessage(loadFailureLevel, 0, "Unable to load extended neuron model %s! TinyXML-2 error code: %u\n%s", path,
                   unsigned(error), problem.c_str());
        return false;
    }
    // Recorded as soon as the XML loads, so a file that then lacks the expected root or fails in
    // Parse is listed too.
    extendedModelFiles.push_back(path);
    const XMLElement* root = document.FirstChildElement("ExtendedNeuronParams");
    if (!root) {
        LogMessage(loadFailureLevel, 0,
                   "Unable to locate <ExtendedNeuronParams> section in the neuron model file!\n");
        return false;
    }
    return type->Parse(root);
}

// Needs the complete list of base types, because a rule may name a type that stands later in the
// file. Stops at the first error.
bool CNeuroProject::ResolveSynapseRuleIds() {
    for (SBaseNeuron* type : baseTypes) {
        std::vector<SynWeightRule>& rules = type->rules;
        for (size_t i = 0; i < rules.size(); ++i) {
            SynWeightRule& rule = rules[i];
            // The default rule names no base type, so it skips the lookup and its `targetIndex` is
            // not written here.
            if (!GuidEquals(rule.target, kDefaultRuleTarget) && !LookupBaseTypeIndex(rule.target, &rule.targetIndex)) {
                LogMessage(LogError, 0,
                           "UUID defined in <SynapseRules> for neuron %s is not associated with any known base neuron "
                           "type!",
                           type->name.c_str());
                return false;
            }
            // The default target is compared like any other, so two default rules also count as
            // duplicates. FindSynWeightRule returns the first rule that matches, so a second one
            // for the same target would have no effect.
            for (size_t j = 0; j < rules.size(); ++j) {
                if (j != i && GuidEquals(rules[j].target, rule.target)) {
                    LogMessage(LogError, 0, "Duplicate <SynWeightParam> rule detected in <SynapseRules> for neuron %s!",
                               type->name.c_str());
                    return false;
                }
            }
        }
    }
    return true;
}

// Turns the ids in the presynaptic rules into positions in `neuronTypes`, so all neuron types must
// be loaded first. ComputeConnectionCounts and the spread and share calculations index by the
// result.
bool CNeuroProject::ResolveConnectivityIds() {
    bool resolved = true;
    for (SNeuron* type : neuronTypes) {
        for (NeuronSegment& segment : type->segments) {
            for (PreSynRule& rule : segment.rules) {
                // An any-type rule names no single type; binding it would make it count as type 0.
                if (rule.wildcard) {
                    rule.index = kNoTypeIndex;
                    continue;
                }
                if (LookupNeuronTypeIndex(rule.id, &rule.index)) continue;
                // An unbound rule would feed its synapses from whatever type its index points to:
                // every unknown id is reported, then the load fails.
                LogMessage(LogError, 0, "Neuron %s connectivity params contain a reference to an unknown cell type ID: %s",
                           type->name.c_str(), SGuidText(rule.id).text);
                resolved = false;
            }
        }
    }
    return resolved;
}

// Works in passes over all types: renumber the synapse types, check every synapse type id, bind
// the rules, then build the lookup tables. An unknown synapse type ends the load at once, while
// unknown targets are collected so that one run reports them all.
bool CNeuroProject::BindSynapseTypes() {
    for (size_t i = 0; i < synapseTypes.size(); ++i) synapseTypes[i].runtimeIndex = u8(i);
    for (const SNeuron* type : neuronTypes) {
        for (const SynFormationRule& rule : type->synFormationRules) {
            // Checking every rule before binding any means the index lookup in the next pass,
            // whose result is narrowed to a byte, only sees ids that exist.
            if (!FindSynapseType(rule.synapseType)) {
                LogMessage(LogError, 0, "Neuron type %s has an invalid synapse type.", type->name.c_str());
                return false;
            }
        }
    }
    bool bound = true;
    for (SNeuron* type : neuronTypes) {
        for (SynFormationRule& rule : type->synFormationRules) {
            rule.synapseTypeIndex = u8(FindSynapseRuntimeId(rule.synapseType));
            // The default rule has its synapse type bound just above but has no target to resolve,
            // so it leaves before the target lookup.
            if (rule.isDefault) continue;
            if (GuidEquals(rule.target, kWildcardTypeId)) {
                rule.targetIndex = kNoTypeIndex;
                continue;
            }
            // Binding an unknown target to type 0 would give type 0 this rule's synapse type.
            if (!LookupNeuronTypeIndex(rule.target, nullptr)) {
                LogMessage(LogError, 0,
                           "Neuron type %s has a synapse formation rule for an unknown target neuron type: %s",
                           type->name.c_str(), SGuidText(rule.target).text);
                bound = false;
                continue;
            }
            rule.targetIndex = u8(FindExtendedNeuronRuntimeId(rule.target));
        }
    }
    // No table is built unless every rule was bound, since an unresolved target would leave a rule
    // whose `targetIndex` was not set here.
    if (!bound) return false;
    for (SNeuron* type : neuronTypes) type->BuildSynapseTypeTable(neuronTypeCount);
    return true;
}
