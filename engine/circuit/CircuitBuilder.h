#pragma once
// The thalamocortical builder: how many neurons of each layer group and type exist, the type of
// every neuron, the place of every soma (cortex with the one-cell exclusion test, thalamus,
// brainstem, and the retinotopic LGN pool), and the statistics of what was made.
#include "circuit/MwcRandom4.h"

#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

class CNeuroProject;

/// Layer groups: the cortical layer slots 0..5 and the thalamus and brainstem, 6.
inline constexpr u32 kLayerGroups = 7;

/// One layer group's neurons: [First, End), Count of them.
struct SLayerGroup {
    u32 Count;
    u32 First;
    u32 End;
};

/// The general pool's groups (cleared when the network is released).
extern SLayerGroup LayerGroupTable[kLayerGroups];

/// Neurons made so far, per base category, base type and neuron type.
struct SBuildStatistics {
    u32 NeuronsPerCategory[256];
    u32 NeuronsPerBaseType[128];
    u32 NeuronsPerType[128];
};
extern SBuildStatistics BuildStatistics;

/// The cumulative distribution of the neuron types of one layer group.
struct STypeChoiceEntry {
    u8 Type;
    f32 Lower;
    f32 Upper;
};
struct STypeChoiceGroup {
    u8 Count;
    STypeChoiceEntry Entries[128];
};

/// Splits the general pool of `general` neurons into the seven groups by the fractions; group 6
/// takes what the floors leave over (or gives back what they take too many). No group reaches
/// past the pool.
void ComputeLayerGroups(const f32 fractions[kLayerGroups], u32 general, SLayerGroup groups[kLayerGroups]);

/// The type choice table of the project's types per layer group. False, with a message, when a
/// group would have more types than the table holds.
bool BuildTypeChoiceTable(const CNeuroProject& project, STypeChoiceGroup table[kLayerGroups]);
/// The type of group `group` for a uniform draw `r`; 0 when no interval holds it.
u8 ChooseNeuronType(const STypeChoiceGroup& group, f32 r);

/// The edge of the soma exclusion grid for the general pool's size: the cube root rounded up,
/// then up to a multiple of 16, at most 240 and at least 16.
u32 ExclusionGridEdge(u32 general);

/// The thalamic triangles that group-6 somata placed on the surface draw from: `count` random
/// entries of the brain model's candidate list (its thalamic tract ends). Without tract ends
/// every thalamic triangle is a candidate. Null when `count` is 0; free() releases it.
u32* BuildThalamicCandidates(SMwcRandom4* random, u32 count);

/// Places every soma: neuron counts, types, cortical somata with the exclusion test, thalamic and
/// brainstem somata, and the sensory pool on an LGN map of `lgnWidth` x `lgnHeight` pixels (when
/// the block has one). A pixel (x, y) lies at map position (x / mapWidth, y / mapHeight), the
/// map's unrounded size (0: the pixel counts themselves). Fills the records' soma positions, types
/// and flags, the placement arrays and the statistics. Runs on the build thread.
void PlaceNeuronSomata(SSimulationBlock* block, SMwcRandom4* random, u32 lgnWidth, u32 lgnHeight, f32 mapWidth = 0,
                       f32 mapHeight = 0);

/// The sensory pool alone (part of PlaceNeuronSomata): the LGN cells of every map pixel after
/// the general pool. Fatal when the pool's size and the map disagree or a cell type is missing.
void CreateSensoryPool(SSimulationBlock* block, SMwcRandom4* random, u32 lgnWidth, u32 lgnHeight, f32 mapWidth = 0,
                       f32 mapHeight = 0);

/// Somata that kept their place after the bounded number of exclusion tests of the last
/// placement (their cell was full).
extern u32 CrowdedSomaCount;
/// Candidate somata tried at most for one neuron before the last one is kept.
inline constexpr u32 kExclusionAttempts = 256;
