#pragma once
// The anatomy file: the share of all cells each neuron type gets, the relative synapse count of
// each of a type's dendritic segments, and the relative thickness of the six cortical layers for
// the whole cortex and for single regions. Also the reader of the weight overrides of the
// project file.
#include "varnel/VarnelTypes.h"

#include <string>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2
class CNeuroProject;
struct SNeuron;

/// Cortical layers of a thickness map.
inline constexpr u32 kCorticalLayerCount = 6;
/// Highest region number a thickness map may name.
inline constexpr u32 kMaxRegionId = 128;
/// Entries of `SAnatomyParams::regionMaps`: one per region number 0 (default) to kMaxRegionId,
/// so that a map for the highest accepted region is also selected.
inline constexpr u32 kRegionMapCount = kMaxRegionId + 1;

/// Relative thickness of the cortical layers for one region (or the default).
struct SLayerThicknessMap {
    f32 heights[kCorticalLayerCount];         ///< layers 1 to 6, summing to 1
    f32 layerBounds[kCorticalLayerCount][2];  ///< upper and lower bound per layer (brain model)
    u16 regionId;                             ///< region number, 0 for the default map
};

/// The project's anatomy block.
struct SAnatomyParams {
    SLayerThicknessMap* regionMaps[kRegionMapCount];  ///< map used for each region number
    std::vector<SLayerThicknessMap> layerMaps;        ///< the maps in file order
    std::string structureName;                        ///< "cortex"
    u16 reserved;                                     ///< 0
    u8 defaultMapIndex;                               ///< index of the default map in layerMaps
    u8 layerCount;                                    ///< cortical layers, 6
};

/// `CellAllocations`: share of cells and segment synapse counts of every listed neuron type.
bool ReadCellAllocations(CNeuroProject* project, const tinyxml2::XMLElement* element);
/// `SynCountList` of one neuron type; `count` receives the number of segment assignments.
bool ReadSynCountList(CNeuroProject* project, const tinyxml2::XMLElement* element, SNeuron* type, u32& count);
/// `CortexLayerHeights`: the thickness maps and the map of every region.
bool ReadCortexLayerHeights(CNeuroProject* project, const tinyxml2::XMLElement* element);
/// The `LayerHeight` children of one `LayerThicknessMap`; `count` receives how many were read.
bool ReadLayerHeights(const tinyxml2::XMLElement* element, f32 heights[kCorticalLayerCount], u32& count);
/// `SynParamOverride`: switches on and reads the E, TC and I weight overrides. Always true.
bool ReadSynParamOverrides(CNeuroProject* project, const tinyxml2::XMLDocument* document,
                           const tinyxml2::XMLElement* element);
