#pragma once
// The layer slot of a neuron type: where its somata (or one of its dendritic segments, or one of
// its arbor spreads) sit. Slots 0 to 5 are cortical layers 1 to 6, slot 6 the thalamus.
//
// The brain model owns the slot table of the thalamic nuclei; until it does, the readers of the
// cell library take the slot from this one function, which the brain model may adopt as its own
// (same table, same answers) without a second definition.
#include "NeuroProject/NeuronEnums.h"

/// Slot of a home structure (`HomeRegion` code) and a 0-based cortical layer: "cortex" with
/// layer 0 to 5 gives 0 to 5, "thalamus" and "rtn" give 6 whatever the layer, anything else
/// (home "brainstem", an unknown home, a cortical layer above 5) gives `LayerSlotNone`.
u8 HomeLayerSlot(u8 home, u8 layer);
