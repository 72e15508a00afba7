#pragma once
// The relative thickness of the six cortical layers, for the whole cortex and for single regions:
// read from the project's anatomy file, measured against the brain model's cortex, used by both.
#include "varnel/VarnelTypes.h"

#include <string>
#include <vector>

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
