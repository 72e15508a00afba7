#pragma once
// The thalamic nucleus codes with their names, colours and groups, the table that maps a
// cortical label to the nucleus its fibres reach, and the layer slot table of neuron types.
#include "varnel/VarnelTypes.h"

/// Thalamic nucleus codes carried by thalamic triangles and vertices (0xFFFF: none).
enum ThalamicNucleusCode : u16 {
    NucleusAnterior = 0x8001,
    NucleusMediodorsal = 0x8002,
    NucleusVentralAnterior = 0x8003,
    NucleusVentralLateral = 0x8004,
    NucleusVentralPosterior = 0x8005,
    NucleusVentromedialPosterior = 0x8006,
    NucleusLateralPosterior = 0x8007,
    NucleusCentromedian = 0x8008,
    NucleusParafascicular = 0x8009,
    NucleusAnteriorPulvinar = 0x800A,
    NucleusMedialPulvinar = 0x800B,
    NucleusLateralPulvinar = 0x800C,
    NucleusLateralGeniculate = 0x800D,
    NucleusMedialGeniculate = 0x800E,
    NucleusNone = 0xFFFF,
};

/// One row of the nucleus name table.
struct SThalamicNucleusName {
    u16 code;       ///< the nucleus
    u16 one;        ///< 1 in every row
    char name[128]; ///< its name
};

/// One row of the nucleus colour table (closed by the row 0xFFFF).
struct SThalamicNucleusColor {
    u16 code;
    u8 red, green, blue, spare;
};
static_assert(sizeof(SThalamicNucleusColor) == 6);

/// One row of the cortical label to nucleus table (closed by the nucleus 0xFFFF).
struct SLabelNucleus {
    i16 label;
    u16 nucleus;
};

/// One row of the layer slot table (closed by home region 255).
struct SLayerSlotRow {
    u8 homeRegion;
    u8 layer;
    u8 slot;
};

/// Label slot of the assignment reserved for V1 tracts (slots 0 to 46 are cortical labels).
inline constexpr u32 kV1LabelSlot = 47;
/// Counters per thalamic triangle in the assignment.
inline constexpr u32 kNucleusLabelSlots = 48;
/// Weight of a tract from V1 against one from any other region.
inline constexpr u32 kV1TractWeight = 100;

extern const SThalamicNucleusName ThalamicNucleusNames[14];
extern const SThalamicNucleusColor ThalamicNucleusColors[16];
extern const SLabelNucleus ThalamicNucleusFromCorticalLabel[];
extern const SLayerSlotRow LayerSlotTable[];

/// Slot of a neuron type by its home region and 0-based cortical layer: a non-cortical home
/// takes its first row whatever the layer, the cortex the row of its layer; 255 when none.
u8 LayerSlotFromRegionLayer(u8 homeRegion, u8 layer);
/// Name of a nucleus code; null for any other code.
const char* GetThalamicNucleusName(u16 code);
/// Colour of a nucleus code; any other code gets the colour of the 0xFFFF row (grey).
void GetThalamicNucleusColor(u16 code, u8* red, u8* green, u8* blue);
/// The nuclei of the first group (ventral anterior, ventral lateral, ventral posterior, the
/// pulvinar and the lateral geniculate nucleus).
bool IsThalamicGroupANucleus(u16 code);
/// The nuclei of the second group (anterior, mediodorsal, ventromedial posterior, lateral
/// posterior, centromedian, parafascicular and medial geniculate nuclei).
bool IsThalamicGroupBNucleus(u16 code);
/// Nucleus of the first table row with that label; 0xFFFF when none.
u16 NucleusOfCorticalLabel(u32 label);
