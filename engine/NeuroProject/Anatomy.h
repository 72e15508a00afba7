#pragma once
// The anatomy file: the share of all cells each neuron type gets, the relative synapse count of
// each of a type's dendritic segments, and the relative thickness of the six cortical layers for
// the whole cortex and for single regions. Also the reader of the weight overrides of the
// project file.
#include "CorticalLayers.h"
#include "varnel/VarnelTypes.h"

#include <string>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2
class CNeuroProject;
struct SNeuron;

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
