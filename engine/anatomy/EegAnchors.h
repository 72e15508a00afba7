#pragma once
// The simulated EEG's electrodes are anchored at fixed triangles of the joined cortical surface
// of a measured brain: the left hemisphere's triangles first, then the right's. A brain data set
// whose cortex has other triangle numbers leaves the electrodes that miss their regions empty, so
// the synthetic brain orders its triangles to meet them (brenmoor-brain-synth).
#include "varnel/VarnelTypes.h"

/// Electrodes of the built-in table.
inline constexpr u32 kEegElectrodeCount = 22;

/// The built-in electrode table: name and anchor triangle of each electrode. A name is the side
/// ("Left " or "Right ") and the region the anchor lies in.
struct SEegElectrodeAnchor {
    const char* name;
    u32 triangle;
};
extern const SEegElectrodeAnchor kEegElectrodeTable[kEegElectrodeCount];
