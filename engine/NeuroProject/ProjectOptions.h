#pragma once
// The constant section tables of the project file, the neuron library file, the anatomy file and
// the three weight-override sections. Each is closed by a section with an empty name.
#include "NeuroProject/OptionParser.h"

/// Project file: BaseSimulationParams, TractoParams, SynapticParams, AxonalParams, SynPlasticityParams.
extern const SProjectSection ProjectSectionTable[];
/// Neuron library file: NeuronLibrary (SynapseLibrary, BaseNeuronTypes, NeuronModels).
extern const SProjectSection NeuronLibrarySectionTable[];
/// Anatomy file: AnatomyParams (BrainData, CortexLayerHeights, CellAllocations).
extern const SProjectSection AnatomySectionTable[];
/// Weight overrides of excitatory, thalamic relay and inhibitory sources.
extern const SProjectSection SynParamOverrideETable[];
extern const SProjectSection SynParamOverrideTCTable[];
extern const SProjectSection SynParamOverrideITable[];

/// Default of TractCount that stands for "four tracts per neuron".
inline constexpr i32 kTractCountPerNeuronDefault = 44444;
