/*
 * Reads one neuron type from its XML element and derives the per-slot tables that describe its
 * arbors. Parse drives the work in a fixed order: identity and base type, home and layer extent,
 * soma and plasticity values, axonal and dendritic spreads, then synapse formation and
 * connectivity. The helpers turn XML lists into entries, and the Scale methods spread those
 * entries over arrays indexed by layer slot. The project must be set beforehand, because it
 * supplies the base types and the axonal scale factors. An error is logged or passed up as false,
 * leaving the object partly filled.
 */
#include "NeuroProject/Neuron.h"

#include "NeuroProject/BaseNeuron.h"
#include "anatomy/ThalamicNuclei.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/OptionParser.h"
#include "NeuroProject/ReaderMath.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstring>

using tinyxml2::XMLElement;

const u8 kWildcardTypeId[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

namespace {

// The soma limits apply to the file's micrometres, before conversion, while the spread limits
// below apply to millimetres, after it.
constexpr f32 kSomaSizeMin = 1.0f;        // micrometres
constexpr f32 kSomaSizeMax = 500.0f;      // micrometres
constexpr f32 kSpreadMin = 0.05f;         // millimetres
constexpr f32 kSpreadMax = 8.0f;          // millimetres
constexpr f32 kDistanceBiasMax = 30.0f;
constexpr f32 kMicrometresToMm = 0.001f;

// These two structures take the extra thalamic factor when axonal spreads are scaled.
bool IsThalamicStructure(u8 structure) { return structure == HomeThalamus || structure == HomeRtn; }

// One spread list ("axonal" or "dendritic" in its messages); duplicates are skipped with a warning.
bool ReadSpreadList(const XMLElement* list, const char* kind, const char* neuron, std::vector<SpreadEntry>& out) {
    // Any child element counts as an entry, whatever its tag; the structure comes from its `name`
    // attribute.
    for (const XMLElement* item = list->FirstChildElement(); item; item = item->NextSiblingElement()) {
        SpreadEntry entry{};
        if (!ReadAttributeEnum(item, "name", HomeRegionTable, entry.structure)) {
            LogMessage(LogError, 0, "Invalid structure specified in %s spreading data for neuron %s!", kind, neuron);
            return false;
        }
        if (!ReadChildLayer(item, "Layer", entry.layer, entry.structure != HomeCortex)) {
            LogMessage(LogError, 0, "Invalid layer specified in the %s spreading data for neuron %s!", kind, neuron);
            return false;
        }
        // The first entry for a place is kept. The check comes before the spread is read, so a bad
        // value in a duplicate does not fail the list.
        if (SNeuron::HasSpread(entry, out)) {
            LogMessage(LogWarning, 0,
                       "Duplicate %s arbor spread parameter found while parsing neuron %s!  Extra parameter will be "
                       "ignored.",
                       kind, neuron);
            continue;
        }
        f32 spread = 0;
        // No message is logged here; the caller reports the failed list under the neuron's name.
        if (!ReadChildFloat(item, "Spread", spread)) return false;
        f32 branching = 0;
        // The result is ignored because the branching value is optional, with 0 as its fallback.
        ReadChildFloat(item, "BrPr", branching);
        entry.BrPr = ClampReal(branching, 0, 1);
        // Converted first, then clamped: 300 in the file becomes 0.3 mm, 20 becomes 0.02 and is
        // raised to 0.05, and 9000 becomes 9 and is cut to 8.
        entry.Spread = ClampReal(spread * kMicrometresToMm, kSpreadMin, kSpreadMax);
        out.push_back(entry);
    }
    return true;
}

bool ReadProjectionList(SNeuron& type, const XMLElement* list) {
    u32 count = 0;
    for (const XMLElement* item = list->FirstChildElement(); item; item = item->NextSiblingElement()) {
        // Children with other tag names are skipped without a message.
        if (!NameContains(item, "Bifurcation")) continue;
        AxonProjection projection{};
        if (!ReadChildEnum(item, "Target", ProjectionTargetTable, projection.target)) {
            LogMessage(LogError, 0, "Invalid axonal projection target specified for neuron %s!", type.name.c_str());
            return false;
        }
        // A local projection needs no hemisphere, so its field keeps the zero value from the
        // initialiser.
        if (projection.target != TargetLocal &&
            !ReadChildEnum(item, "Hemi", HemisphereTable, projection.hemisphere)) {
            LogMessage(LogError, 0, "Invalid axonal projection hemisphere specified for neuron %s!",
                       type.name.c_str());
            return false;
        }
        type.projectionList.push_back(projection);
        ++count;
    }
    // The vector keeps every projection in document order, while the fixed array takes only the
    // first kMaxKeptProjections. `projectionCount` counts the array, so it may be smaller than the
    // vector's size.
    type.projectionCount = u8(std::min<u32>(count, kMaxKeptProjections));
    for (u32 i = 0; i < type.projectionCount; ++i) type.projections[i] = type.projectionList[i];
    return true;
}

// Rules are appended in document order and one bad rule fails the whole list. The ids are stored
// as read and are not checked against the loaded types here.
bool ReadAxonRuleList(SNeuron& type, const XMLElement* list) {
    for (const XMLElement* item = list->FirstChildElement(); item; item = item->NextSiblingElement()) {
        if (!NameContains(item, "AxonRule")) continue;
        AxonTargetRule rule{};
        if (!ReadChildGuid(item, "id", rule.id)) {
            LogMessage(LogError, 0, "Encountered an invalid UUID while parsing axon target bias parameters for neuron %s!",
                       type.name.c_str());
            return false;
        }
        if (!ReadChildEnum(item, "pref", TargetCompartmentTable, rule.pref)) {
            LogMessage(LogError, 0, "Invalid axonal projection location (bias) specified for neuron %s!",
                       type.name.c_str());
            return false;
        }
        type.axonTargetRules.push_back(rule);
    }
    return true;
}

}  // namespace

// `Region` and `NumNeuronsRel` start at -1, which keeps an unset value distinct from 0.
// `axonSlotLow` starts at LayerSlotNone with `axonSlotHigh` at 0, the same empty range that
// ComputeAxonSlotRange gives for a type without axon spread.
SNeuron::SNeuron()
    : runtimeIndex(0), baseIndex(0), Home(0), Region(-1), Layer(0), homeSlot(0), LayerTop(0), LayerBottom(0),
      topSlot(0), bottomSlot(0), SomaSize(0), somaSizeSq(0), AxonDistanceBias(0), linearFalloff(1),
      maxPresynAxonSpread(0), maxPresynAxonSpreadSq(0), maxDendSpread(0), maxDendSpreadSq(0),
      DendriteBranchingProb(0.5f), MetaTargetFiringRate(0), MetaMinSynWeightThresh(0.05f),
      MetaMaxSynWeightThresh(1.0f), MetaScalingFactor(0), metaplasticityEnabled(0), projectionCount(0),
      hasBlacklist(0), FillStrategy(FillNone), homeSegment(0), NumNeuronsRel(-1.0f), cellCount(0), synapseSum(0),
      synapseSlots(0), axonSlotHigh(0), axonSlotLow(LayerSlotNone), project(nullptr), base(nullptr) {
    memset(id, 0, sizeof id);
    memset(baseid, 0, sizeof baseid);
    memset(axonSpreadBySlot, 0, sizeof axonSpreadBySlot);
    memset(axonSpreadSqBySlot, 0, sizeof axonSpreadSqBySlot);
    memset(dendBranchProbBySlot, 0, sizeof dendBranchProbBySlot);
    memset(dendSpreadBySlot, 0, sizeof dendSpreadBySlot);
    memset(dendSpreadSqBySlot, 0, sizeof dendSpreadSqBySlot);
    memset(projections, 0, sizeof projections);
    memset(synapseTypeByTarget, 0, sizeof synapseTypeByTarget);
    // Segment 0 is a valid index, so unset slots need the marker instead of zero. memset repeats a
    // single byte, which relies on the entries being one byte wide.
    memset(segmentBySlot, LayerSlotNone, sizeof segmentBySlot);
}

SNeuron::~SNeuron() = default;

// Meant for a fresh object, since the lists are appended to and never cleared here. Besides
// `project`, the base types must already be loaded and the axonal spread scale factors in the
// project's options must have their final values, because both are used during the parse.
bool SNeuron::Parse(const XMLElement* element) {
    if (!element || !project) return false;
    if (!ReadChildString(element, "name", name)) return false;
    if (!ReadChildString(element, "desc", desc)) return false;
    // Points into `name`, so `name` must not change while the messages below still use it.
    const char* const neuron = name.c_str();
    if (!ReadChildGuid(element, "baseid", baseid)) {
        LogMessage(LogError, 0, "Unable to parse base neuron type id for neuron %s!", neuron);
        return false;
    }
    // Borrowed, not owned: the project deletes its base types in ResetTypeState, together with the
    // neuron types that point to them.
    base = project->FindBaseNeuronType(baseid);
    if (!base) {
        LogMessage(LogError, 0, "Extended neuron type %s has unknown base neuron type!", neuron);
        return false;
    }
    baseIndex = base->runtimeIndex;
    if (!ReadChildGuid(element, "id", id)) {
        LogMessage(LogError, 0, "Unable to parse type id for neuron %s!", neuron);
        return false;
    }

    if (!ReadChildEnum(element, "Home", HomeRegionTable, Home)) return false;
    // The result is ignored, so the region is optional.
    ReadChildShort(element, "Region", Region);
    const bool cortical = Home == HomeCortex;
    if (!ReadChildLayer(element, "Layer", Layer, !cortical)) return false;
    homeSlot = LayerSlotFromRegionLayer(Home, Layer);
    if (!ReadChildLayer(element, "LayerTop", LayerTop, !cortical)) return false;
    if (!ReadChildLayer(element, "LayerBottom", LayerBottom, !cortical)) return false;
    // The file may give the two layers in either order. The extent check at the end walks from the
    // top slot to the bottom slot and would check nothing if they stayed reversed: 5 and 2 become
    // 2 and 5.
    if (LayerTop > LayerBottom) std::swap(LayerTop, LayerBottom);
    topSlot = LayerSlotFromRegionLayer(Home, LayerTop);
    bottomSlot = LayerSlotFromRegionLayer(Home, LayerBottom);
    // These slots index fixed arrays further down, so they must be checked before any of that code
    // runs.
    if (homeSlot >= LayerSlotCount || topSlot >= LayerSlotCount || bottomSlot >= LayerSlotCount) {
        // "brainstem" is a legal home word without a layer slot: a bad file, not a reason to end
        // the process.
        LogMessage(LogError, 0, "Fatal error occured during neuron %s parameter parsing!", neuron);
        return false;
    }

    f32 somaSize = 0;
    if (!ReadChildFloat(element, "SomaSize", somaSize)) {
        LogMessage(LogError, 0,
                   "Missing or invalid <SomaSize> parameter for neuron %s! Valid range is between 1 to 500.0 "
                   "(micrometers)",
                   neuron);
        return false;
    }
    // Clamped in micrometres and stored in millimetres: 20 gives 0.02, with a square of 0.0004,
    // and 800 is cut to 500 and gives 0.5.
    SomaSize = ClampReal(somaSize, kSomaSizeMin, kSomaSizeMax) * kMicrometresToMm;
    somaSizeSq = SomaSize * SomaSize;

    f32 targetRate = 0;
    // The whole metaplasticity block hangs on this element. Without it the constructor's values
    // stay (thresholds 0.05 and 1, scaling 0); with it the fallbacks are the local ones below (0,
    // 1 and 0.001).
    if (ReadChildFloat(element, "MetaTargetFiringRate", targetRate)) {
        i32 enable = 0;
        const bool enableGiven = ReadChildInt(element, "EnableMetaplasticity", enable);
        // A positive rate alone does not switch the feature on; the enable element must also be
        // present and non-zero. Otherwise the rate is stored as 0.
        if (targetRate > kReaderEpsilon && enableGiven && enable != 0) {
            metaplasticityEnabled = 1;
            MetaTargetFiringRate = targetRate;
        } else {
            metaplasticityEnabled = 0;
            MetaTargetFiringRate = 0;
        }
        f32 minThresh = 0, maxThresh = 1, scaling = 0.001f;
        ReadChildFloat(element, "MetaMinSynWeightThresh", minThresh);
        ReadChildFloat(element, "MetaMaxSynWeightThresh", maxThresh);
        ReadChildFloat(element, "MetaScalingFactor", scaling);
        MetaMinSynWeightThresh = ClampReal(minThresh, 0, 1);
        MetaMaxSynWeightThresh = ClampReal(maxThresh, 0, 1);
        MetaScalingFactor = ClampReal(scaling, 0, 1);
        // Compares the clamped values, and equal thresholds pass: 1.2 and 1.5 both become 1 and
        // are accepted, while 0.6 and 0.4 fail. The check also applies when metaplasticity is off.
        if (MetaMinSynWeightThresh > MetaMaxSynWeightThresh) {
            LogMessage(LogError, 0,
                       "Invalid metaplasticity min/max synapse weight thresholds (metaMinSynWeightThresh, "
                       "metaMaxSynWeightThresh) for neuron %s! Valid range is between 0.0 and 1.0 and "
                       "metaMaxSynWeightThresh must be larger than metaMinSynWeightThresh",
                       neuron);
            return false;
        }
    }

    f32 bias = 0;
    if (!ReadChildFloat(element, "AxonDistanceBias", bias)) {
        LogMessage(LogError, 0,
                   "Missing or invalid <AxonalDistanceBias> parameter for neuron %s! Valid range is between 1.0 "
                   "(linear falloff) to 30.0 (exponential falloff)",
                   neuron);
        return false;
    }
    // A small band around 1 counts as linear, so rounding in the file does not matter: 1.0005 is
    // linear and keeps its value, 1.2 is not.
    if (bias > 0.999f && bias < 1.001f) {
        linearFalloff = 1;
        AxonDistanceBias = bias;
    } else {
        linearFalloff = 0;
        // The lower bound keeps the stored bias above zero: 0 becomes kReaderEpsilon, and 45 is
        // cut to 30.
        AxonDistanceBias = ClampReal(bias, kReaderEpsilon, kDistanceBiasMax);
    }

    // The constructor's 0.5 serves as the fallback for a missing element.
    f32 branching = DendriteBranchingProb;
    ReadChildFloat(element, "DendriteBranchingProb", branching);
    DendriteBranchingProb = ClampReal(branching, 0, 1);

    const XMLElement* axonal = element->FirstChildElement("AxonalSpreads");
    if (!axonal) {
        LogMessage(LogError, 0, "Unable to find axonal arbor spread data for neuron %s!", neuron);
        return false;
    }
    if (!ReadSpreadList(axonal, "axonal", neuron, axonalSpreads)) {
        LogMessage(LogError, 0, "Error during axonal arbor spread data parsing for neuron %s!", neuron);
        return false;
    }
    if (axonalSpreads.empty()) {
        LogMessage(LogError, 0, "Neuron %s contains no axonal spreading paramaters!", neuron);
        return false;
    }
    if (!ScaleAxonalSpreads()) {
        LogMessage(LogError, 0, "Error during axonal arbor spread data parsing for neuron %s!", neuron);
        return false;
    }
    // Reads the slot table that ScaleAxonalSpreads has just filled, so it has to follow that call.
    ComputeAxonSlotRange();

    const XMLElement* projectionsElement = element->FirstChildElement("AxonalProjections");
    if (projectionsElement && !ReadProjectionList(*this, projectionsElement)) {
        LogMessage(LogError, 0, "Error during axonal projection data parsing for neuron %s!", neuron);
        return false;
    }
    // A missing element and a list without usable entries both end here. Only the fixed array gets
    // the local projection; `projectionList` stays empty.
    if (projectionCount == 0) {
        LogMessage(LogWarning, 0, "Neuron %s contains no axonal projections! Local projection target will be created.",
                   neuron);
        projectionCount = 1;
        projections[0] = AxonProjection{TargetLocal, HemiIpsilateral, 0};
    }
    const XMLElement* targetBias = element->FirstChildElement("AxonalTargetBias");
    if (targetBias && !ReadAxonRuleList(*this, targetBias)) {
        LogMessage(LogError, 0, "Error during axonal projection data parsing for neuron %s!", neuron);
        return false;
    }

    const XMLElement* dendritic = element->FirstChildElement("DendriteSpreads");
    if (!dendritic) {
        LogMessage(LogError, 0, "Unable to find dendritic arbor spread data for neuron %s!", neuron);
        return false;
    }
    if (!ReadSpreadList(dendritic, "dendritic", neuron, dendriticSpreads)) {
        LogMessage(LogError, 0, "Error during dendritic arbor spread data parsing for neuron %s!", neuron);
        return false;
    }
    if (dendriticSpreads.empty()) {
        LogMessage(LogError, 0, "Neuron %s contains no dendritic spreading paramaters!", neuron);
        return false;
    }
    if (!ScaleDendriticSpreads()) {
        LogMessage(LogError, 0, "Error during dendritic arbor spread data parsing for neuron %s!", neuron);
        return false;
    }

    const XMLElement* formation = element->FirstChildElement("SynFormationParams");
    if (!formation) {
        LogMessage(LogError, 0, "Unable to find synaptic formation params for neuron %s!", neuron);
        return false;
    }
    if (!ReadSynFormationParams(formation)) {
        LogMessage(LogError, 0, "Error during synaptic formation params parsing for neuron %s!", neuron);
        return false;
    }

    const XMLElement* connectivity = element->FirstChildElement("ConnectivityParams");
    if (!connectivity) {
        LogMessage(LogError, 0, "Unable to locate <ConnectivityParams> element for neuron %s!", neuron);
        return false;
    }
    // A missing or unknown strategy is not an error and falls back to FillNone.
    if (!ReadChildEnum(connectivity, "FillStrategy", FillStrategyTable, FillStrategy)) FillStrategy = FillNone;
    if (!ReadConnectivityParams(connectivity)) {
        LogMessage(LogError, 0, "Encountered an error while parsing connectivity params for neuron %s!", neuron);
        return false;
    }
    // ReadConnectivityParams has to run first, as `segmentBySlot` still holds only the
    // constructor's markers before it. The home slot needs a segment from 0 to 5.
    if (segmentBySlot[homeSlot] >= 6) {
        LogMessage(LogError, 0, "Missing connectivity params in the home layer for neuron %s!", neuron);
        return false;
    }
    // The derived counts walk every slot of the type's extent and read its segment there.
    for (u32 slot = topSlot; slot <= bottomSlot; ++slot) {
        // Each slot of the extent is checked, both ends included: with top slot 1 and bottom slot
        // 3, slots 1, 2 and 3 all need a segment. Slots count from 0 and layers from 1, so a gap
        // at slot 2 is reported as layer 3.
        if (segmentBySlot[slot] == LayerSlotNone) {
            LogMessage(LogError, 0,
                       "Neuron %s has no <TargetRule> in <ConnectivityParams> for cortical layer %u, which lies "
                       "between its <LayerTop> and <LayerBottom>!",
                       neuron, slot + 1);
            return false;
        }
    }
    return true;
}

// Layers tell entries apart only in the cortex. Cortical entries for layers 2 and 3 can both be
// kept, but a second "thalamus" entry is a duplicate whatever its layer. "thalamus" and "rtn" are
// different structures here, although they share a slot.
bool SNeuron::HasSpread(const SpreadEntry& entry, const std::vector<SpreadEntry>& list) {
    for (const SpreadEntry& kept : list) {
        if (kept.structure != entry.structure) continue;
        if (entry.structure != HomeCortex || kept.layer == entry.layer) return true;
    }
    return false;
}

bool SNeuron::ScaleAxonalSpreads() {
    // Slots without an entry must read 0, and the thalamic branch compares with what the slot
    // already holds, so old values have to go first.
    memset(axonSpreadBySlot, 0, sizeof axonSpreadBySlot);
    memset(axonSpreadSqBySlot, 0, sizeof axonSpreadSqBySlot);
    // Without a project the spreads are taken unscaled. The factors are applied to a local copy
    // and the entries keep the file's values, so running this again does not scale twice.
    const f32 scale = project ? project->params.AxonalSpreadScaleFac : 1.0f;
    const f32 thalamicScale = project ? project->params.AxonalSpreadScaleFacTha : 1.0f;
    for (const SpreadEntry& entry : axonalSpreads) {
        const u8 slot = LayerSlotFromRegionLayer(entry.structure, entry.layer);
        if (slot >= LayerSlotCount) {
            // A spread in the brainstem has no slot: the file is wrong, the process goes on.
            LogMessage(LogError, 0, "Internal error occured while attempting to scale axonal laminar spread data.");
            return false;
        }
        f32 v = scale * entry.Spread;
        if (IsThalamicStructure(entry.structure)) {
            // Thalamic arbors take both factors. With factors 1.5 and 2, a "thalamus" spread of
            // 0.4 becomes 1.2; an "rtn" spread of 0.3 then becomes 0.9 and leaves the slot at 1.2.
            v *= thalamicScale;
            // "thalamus" and "rtn" share slot 6: the wider arbor wins.
            if (v > axonSpreadBySlot[slot]) {
                axonSpreadBySlot[slot] = v;
                axonSpreadSqBySlot[slot] = v * v;
            }
        } else {
            axonSpreadBySlot[slot] = v;
            axonSpreadSqBySlot[slot] = v * v;
        }
    }
    return true;
}

// Finds the lowest and highest slot that the axon reaches. Spreads in slots 1 and 4 give the range
// 1 to 4, so a slot inside the range can still have no spread. With no spread at all, low stays
// LayerSlotNone and high stays 0.
void SNeuron::ComputeAxonSlotRange() {
    axonSlotLow = LayerSlotNone;
    axonSlotHigh = 0;
    for (u32 slot = 0; slot < LayerSlotCount; ++slot) {
        const f32 v = axonSpreadBySlot[slot];
        // Values within the epsilon of zero count as no spread, which also covers a scale factor
        // of 0.
        if (v > -kReaderEpsilon && v < kReaderEpsilon) continue;
        if (axonSlotLow == LayerSlotNone) axonSlotLow = u8(slot);
        axonSlotHigh = u8(slot);
    }
}

// Dendritic spreads are used as read; the project's scale factors apply to axons only.
bool SNeuron::ScaleDendriticSpreads() {
    memset(dendBranchProbBySlot, 0, sizeof dendBranchProbBySlot);
    memset(dendSpreadBySlot, 0, sizeof dendSpreadBySlot);
    memset(dendSpreadSqBySlot, 0, sizeof dendSpreadSqBySlot);
    for (const SpreadEntry& entry : dendriticSpreads) {
        const u8 slot = LayerSlotFromRegionLayer(entry.structure, entry.layer);
        if (slot >= LayerSlotCount) {
            LogMessage(LogError, 0, "Internal error occured while attempting to scale axonal laminar spread data.");
            return false;
        }
        dendBranchProbBySlot[slot] = entry.BrPr;
        dendSpreadBySlot[slot] = entry.Spread;
        dendSpreadSqBySlot[slot] = entry.Spread * entry.Spread;
    }
    // The widest dendritic spread over all slots, taken after the table is complete: 0.2 and 0.35
    // give 0.35, with a square of 0.1225. Starting from 0 drops the value of an earlier run.
    maxDendSpread = 0;
    for (f32 spread : dendSpreadBySlot) maxDendSpread = std::max(maxDendSpread, spread);
    maxDendSpreadSq = maxDendSpread * maxDendSpread;
    return true;
}
