/*
 * Turns parsed XML elements into fields of the project: cell shares and synapse counts go into
 * existing neuron types, layer thicknesses into project->anatomy, and weight overrides into
 * project->params. Neuron types and their segments must be defined before ReadCellAllocations
 * runs, because it finds types by UUID and ReadSynCountList fills segments that are already there.
 * ReadCortexLayerHeights has ReadLayerHeights fill one map at a time, checks and normalizes it,
 * and finally points each region at a map. A reader that fails logs the reason and returns false,
 * but what it stored before the failure stays in the project.
 */
#include "NeuroProject/Anatomy.h"

#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/OptionParser.h"
#include "NeuroProject/ProjectOptions.h"
#include "NeuroProject/ReaderMath.h"
#include "varnel/VarnelExports.h"

#include <tinyxml2.h>

#include <cstdlib>
#include <cstring>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// Upper limit for one segment's relative synapse count. It also bounds what ReadSynCountList can
// write to project->maxSynapseCount.
constexpr f32 kMaxRelativeSynapses = 16777215.0f;

}  // namespace

// Handles every child element as a cell record without checking its name, so a stray child without
// an id fails the whole read. An element with no children succeeds and changes nothing. Types that
// no record mentions keep the values they had.
bool ReadCellAllocations(CNeuroProject* project, const XMLElement* element) {
    if (!project || !element) return false;
    for (const XMLElement* record = element->FirstChildElement(); record; record = record->NextSiblingElement()) {
        const char* idText = record->Attribute("id");
        if (!idText) {
            LogMessage(LogError, 0, "<CellRecord> has missing UUID of the target cell.");
            return false;
        }
        u8 id[16];
        if (__parse_uuid(idText, id) == 0) {
            LogMessage(LogError, 0, "<CellRecord> has an invalid/corrupt UUID.");
            return false;
        }
        u8 index = 0;
        // The index is tested against neuronTypes as well as the lookup result, since it is used
        // as a subscript right after.
        if (!project->LookupNeuronTypeIndex(id, &index) || index >= project->neuronTypes.size()) {
            LogMessage(LogError, 0, "<CellRecord> has an UUID which points to an undefined cell type.");
            return false;
        }
        SNeuron* type = project->neuronTypes[index];
        const char* const neuron = type->name.c_str();
        f32 share = 0;
        if (!ReadChildFloat(record, "NumNeuronsRel", share)) {
            LogMessage(LogError, 0, "<CellRecord> for the cell %s has no <NumNeuronsRel> element.", neuron);
            return false;
        }
        // Each share is limited to 0..1 on its own; the shares of all types are not required to
        // add up to 1 here.
        type->NumNeuronsRel = ClampReal(share, 0, 1);
        const XMLElement* counts = record->FirstChildElement("SynCountList");
        if (!counts) {
            LogMessage(LogError, 0, "Unable to find <SynCountList> block in the anatomy data for neuron %s!", neuron);
            return false;
        }
        u32 count = 0;
        if (!ReadSynCountList(project, counts, type, count)) {
            LogMessage(LogError, 0, "Error during parsing of <SynCountList> block in the anatomy data for neuron %s!",
                       neuron);
            return false;
        }
        // The count is of segments assigned, not of Location elements. For segments in layers 1, 4
        // and 4, one Location for layer 1 and one for layer 4 give 1 + 2 = 3, which matches.
        // Leaving out layer 4 gives 1 and fails.
        if (count != type->segments.size()) {
            LogMessage(LogError, 0,
                       "<SynCountList> block in the anatomy data for neuron %s contains different number of entries "
                       "than defined neuron segments!",
                       neuron);
            return false;
        }
    }
    return true;
}

// Assigns synapse counts to the segments of one type, matching them by layer when there is a
// choice. A null argument returns before count is written, so the caller must have initialized it.
bool ReadSynCountList(CNeuroProject* project, const XMLElement* element, SNeuron* type, u32& count) {
    if (!project || !element || !type) return false;
    const char* const neuron = type->name.c_str();
    count = 0;
    for (const XMLElement* location = element->FirstChildElement(); location;
         location = location->NextSiblingElement()) {
        if (!NameContains(location, "Location")) continue;
        f32 value = 0;
        if (!ReadChildFloat(location, "NumSynapses", value)) {
            LogMessage(LogError, 0, "<SynCountList> --> <Location> for the cell %s has no <NumSynapes> element.",
                       neuron);
            return false;
        }
        value = ClampReal(value, 0, kMaxRelativeSynapses);
        // With a single segment there is nothing to choose, so the layer is neither read nor
        // checked. A second Location would overwrite the value and raise count to 2, which
        // ReadCellAllocations then rejects.
        if (type->segments.size() == 1) {
            type->segments[0].NumSynapses = value;
            ++count;
        } else {
            u8 layer = 0;
            if (!ReadChildLayer(location, "Layer", layer, type->Home != HomeCortex)) {
                LogMessage(LogError, 0,
                           "Invalid layer specified in the anatomy data <SynCountList> --> <Location> for neuron %s!",
                           neuron);
                return false;
            }
            bool used = false;
            // The loop does not stop at the first match: each segment in the layer receives the
            // full value, not a part of it. Two segments in layer 4 with NumSynapses 200 both get
            // 200.
            for (NeuronSegment& segment : type->segments) {
                if (segment.layer != layer) continue;
                segment.NumSynapses = value;
                ++count;
                used = true;
            }
            // A layer that no segment uses is an error rather than a skipped entry, so a mismatch
            // between the anatomy data and the cell model is reported with the neuron's name.
            if (!used) {
                LogMessage(LogError, 0,
                           "Layer specified in the anatomy data <SynCountList> --> <Location> for neuron %s is not "
                           "used in the cell's model!",
                           neuron);
                return false;
            }
        }
        // A running maximum across calls: it only grows here, and it uses the clamped value, so it
        // agrees with what the segments store.
        if (value > project->maxSynapseCount) project->maxSynapseCount = value;
    }
    return true;
}

// Writes only the slots of layers it finds and leaves the others alone, which lets the caller
// detect gaps by prefilling the array. A repeated layer overwrites its slot but still raises
// count, so count alone does not prove that all layers are present.
bool ReadLayerHeights(const XMLElement* element, f32 heights[kCorticalLayerCount], u32& count) {
    count = 0;
    if (!element || !heights) return false;
    for (const XMLElement* item = element->FirstChildElement(); item; item = item->NextSiblingElement()) {
        if (!NameContains(item, "LayerHeight")) continue;
        const char* layerText = item->Attribute("layer");
        if (!layerText) {
            LogMessage(LogError, 0,
                       "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - <LayerHeight>: "
                       "missing layer number attribute!");
            return false;
        }
        // A negative number is out of range as much as 0 is; it must not index before the array.
        const int layer = atoi(layerText);
        // Text that is not a number becomes 0 in atoi and is rejected here too. Layers are
        // numbered from 1 in the XML and from 0 in the array.
        if (layer < 1 || layer > int(kCorticalLayerCount)) {
            LogMessage(LogError, 0,
                       "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - <LayerHeight>: "
                       "layer attribute is out of range.  Valid ranges are between 1 and %u!",
                       kCorticalLayerCount);
            return false;
        }
        f32 value = 0;
        if (!ReadFloat(item, value)) {
            LogMessage(LogError, 0,
                       "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - <LayerHeight>: "
                       "error parsing its value. <LayerHeight> value needs to be a decimal number in range between "
                       "0.0 and 1.0!");
            return false;
        }
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // rejected as well.
        if (!(value >= 0.0f && value <= 1.0f)) {
            LogMessage(LogError, 0,
                       "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - <LayerHeight>: "
                       "layer relative thickness is out of range.  Valid ranges are between 0.0 and 1.0!");
            return false;
        }
        heights[layer - 1] = value;
        ++count;
    }
    return true;
}

// Rebuilds all thickness maps and the region table. A null element is not rejected at once; it
// ends in the error about the missing default map.
bool ReadCortexLayerHeights(CNeuroProject* project, const XMLElement* element) {
    if (!project) return false;
    SAnatomyParams& anatomy = project->anatomy;
    // Clearing ends the life of the maps that regionMaps may point to from an earlier read, so
    // regionMaps is usable only after this function has returned true.
    anatomy.layerMaps.clear();
    bool haveDefault = false;
    size_t defaultIndex = 0;
    for (const XMLElement* item = element ? element->FirstChildElement() : nullptr; item;
         item = item->NextSiblingElement()) {
        if (!NameContains(item, "LayerThicknessMap")) continue;
        SLayerThicknessMap map{};
        // -1 marks a layer as not read. ReadLayerHeights accepts only 0..1, so the mark cannot be
        // mistaken for data, while a real thickness of 0 stays valid.
        for (f32& h : map.heights) h = -1.0f;
        std::string region;
        if (!ReadChildString(item, "Region", region)) {
            LogMessage(LogError, 0,
                       "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> is missing region "
                       "ID <Region>!");
            return false;
        }
        if (region.find("default") != std::string::npos) {
            // Region 0 stands for the default map; numbered regions start at 1, so they cannot
            // collide with it. The index is taken before push_back and is therefore the position
            // this map will get.
            map.regionId = 0;
            defaultIndex = anatomy.layerMaps.size();
            anatomy.defaultMapIndex = u8(defaultIndex);
            haveDefault = true;
        } else {
            const int id = atoi(region.c_str());
            if (id < 1 || id > int(kMaxRegionId)) {
                LogMessage(LogError, 0,
                           "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> Region ID is "
                           "invalid. Region ID should either be 'default' or a decimal number in range between 1 and "
                           "%u (see CortexRegions.txt for the list of valid regions for this brain model)!",
                           kMaxRegionId);
                return false;
            }
            map.regionId = u16(id);
        }
        u32 count = 0;
        if (!ReadLayerHeights(item, map.heights, count)) {
            LogMessage(LogError, 0,
                       "Error occurred while parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> -> "
                       "<LayerHeight>.  Ensure that the <LayerHeight> data is correctly entered.");
            return false;
        }
        if (count < kCorticalLayerCount) {
            LogMessage(LogError, 0,
                       "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - incorrect number "
                       "of <LayerHeight> elements found, it should be: %u",
                       kCorticalLayerCount);
            return false;
        }
        bool complete = true;
        // Catches what the count check lets through. Layers 1, 2, 3, 4, 5, 5 make six elements,
        // but slot 5 still holds -1, so layer 6 is reported. The loop goes on after a gap so that
        // all missing layers are logged at once.
        for (u32 layer = 0; layer < kCorticalLayerCount; ++layer) {
            if (map.heights[layer] >= 0.0f) continue;
            LogMessage(LogError, 0,
                       "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - missing "
                       "<LayerHeight> data for cortical layer %u. This error can also happen if <LayerHeight> records "
                       "are duplicated (have the same layer number attribute)!",
                       layer + 1);
            complete = false;
        }
        if (!complete) return false;
        f32 sum = 0;
        for (f32 h : map.heights) sum += h;
        // Rejecting tiny sums keeps the division below away from zero and limits the scale factor
        // to about 10.
        if (sum < 0.1f) {
            LogMessage(LogError, 0,
                       "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - sum of relative "
                       "layer heights is too small!");
            return false;
        }
        // The narrow band around 1 absorbs float rounding, so correct data is neither warned about
        // nor altered. Outside it the proportions are kept: six heights of 0.2 sum to 1.2, and
        // each becomes about 0.1667.
        if (!(sum > 0.999995f && sum < 1.000005f)) {
            LogMessage(LogWarning, 0,
                       "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - sum of relative "
                       "layer heights is not equal to 1.0. Values will be rescaled so their sum is equal to 1.0");
            const f32 scale = 1.0f / sum;
            for (f32& h : map.heights) h *= scale;
        }
        anatomy.layerMaps.push_back(map);
    }
    // The loop below starts from the default map for each region, so without one there would be no
    // valid element to point at.
    if (!haveDefault) {
        LogMessage(LogError, 0,
                   "While parsing brain anatomy, <CortexLayerHeights> -> Missing <LayerThicknessMap> for "
                   "Region=default!");
        return false;
    }
    // Pointers into layerMaps: taken only once the vector no longer grows.
    for (u32 region = 0; region < kRegionMapCount; ++region) {
        // Regions without a map of their own keep the default. The search runs to the end, so if a
        // region is listed twice the later map wins.
        SLayerThicknessMap* chosen = &anatomy.layerMaps[defaultIndex];
        for (SLayerThicknessMap& map : anatomy.layerMaps) {
            if (map.regionId == region) chosen = &map;
        }
        anatomy.regionMaps[region] = chosen;
    }
    return true;
}

// A missing element simply means no overrides. The flags are only ever set here, so a kind that is
// not listed keeps the flag it had.
bool ReadSynParamOverrides(CNeuroProject* project, const XMLDocument* document, const XMLElement* element) {
    if (!project || !element) return true;
    for (const XMLElement* item = element->FirstChildElement(); item; item = item->NextSiblingElement()) {
        const SProjectSection* table = nullptr;
        if (NameContains(item, "SynParamOverrideE")) {
            // The presence of the element alone switches the override on, whatever options it
            // contains.
            project->params.overrideE = 1;
            table = SynParamOverrideETable;
        } else if (NameContains(item, "SynParamOverrideTC")) {
            project->params.overrideTC = 1;
            table = SynParamOverrideTCTable;
        } else if (NameContains(item, "SynParamOverrideI")) {
            project->params.overrideI = 1;
            table = SynParamOverrideITable;
        }
        // Every override option has a default, so the parse cannot fail.
        if (table) ParseOptionSections(document, element, table, &project->params, nullptr, nullptr, LogError);
    }
    return true;
}
