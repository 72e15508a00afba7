#pragma once
// One-byte codes of the words that the cell library and the anatomy file use for the kind of a
// cell, its membrane model, its home structure, where its axon projects and how its connections
// are filled. Each kind has one constant name table; readers turn words into codes with
// FindEnumCode, printouts turn codes back into words with FindEnumName.
#include "NeuronModels.h"
#include "varnel/VarnelTypes.h"

/// One row of a name table.
struct EnumNameEntry {
    u8 code;         ///< the value; 255 closes the table and never names a value
    char name[128];  ///< the word, lower case, NUL-terminated and zero-padded
};
static_assert(sizeof(EnumNameEntry) == 129);
static_assert(offsetof(EnumNameEntry, code) == 0);
static_assert(offsetof(EnumNameEntry, name) == 1);

/// Code of a value that was not given or not recognised, in every table and neuron record.
inline constexpr u8 kEnumUnknown = 255;

/// Cell family (element `category` of a base neuron type); the codes the membrane models treat
/// apart are theirs.
enum NeuronCategory : u8 {
    CategoryCorticalBasket = 0,
    CategoryCorticalNonBasket = kModelCategoryNonBasket,
    CategoryCorticalNonBasketLts = kModelCategoryNonBasketLts,
    CategoryCorticalPyramidal = 16,
    CategoryCorticalSpinyStellate = 17,
    CategoryCorticalPyramidalSup = 18,
    CategoryCorticalPyramidalIb = 19,
    CategoryThalamicReticular = kModelCategoryThalamicReticular,
    CategoryThalamicInterneuron = kModelCategoryThalamicInterneuron,
    CategoryThalamicRelay = kModelCategoryThalamicRelay,
    CategoryHippocampalPyramidal = 48,
    CategoryBrainstemPpt = 64,
};
/// Categories up to this code are the cortical interneurons.
inline constexpr u8 kLastInhibitoryCategory = CategoryCorticalNonBasketLts;

/// Excitatory or inhibitory (element `extype`).
enum ExType : u8 { ExTypeInhibitory = 0, ExTypeExcitatory = 1 };

/// Membrane model (element `model`).
enum MembraneModel : u8 { ModelIzhikevich = kModelCodeIzhikevich, ModelAdex = kModelCodeAdex, ModelQuartic = kModelCodeQuartic };

/// Structure the somata live in (element `Home`, attribute `name` of spread entries).
enum HomeRegion : u8 { HomeCortex = 0, HomeThalamus = 1, HomeRtn = 2, HomeBrainstem = 3 };

/// Where an axonal projection goes (element `Target`).
enum ProjectionTarget : u8 { TargetCortex = 0, TargetThalamus = 1, TargetLocal = 254 };

/// Side of an axonal projection (element `Hemi`).
enum Hemisphere : u8 { HemiIpsilateral = 0, HemiContralateral = 1 };

/// Preferred compartment of an axon target rule (element `pref`); there is no code 2.
enum TargetCompartment : u8 { CompartmentSoma = 0, CompartmentProximalDendrite = 1, CompartmentDistalDendrite = 3 };

/// How a type's connections are filled (element `FillStrategy`; missing or empty gives 2).
enum FillStrategy : u8 { FillRescale = 0, FillRandom = 1, FillNone = 2 };

/// Layer slots: 0 to 5 are cortical layers 1 to 6, 6 the thalamus (home "thalamus" or "rtn").
enum LayerSlot : u8 { LayerSlotThalamus = 6, LayerSlotCount = 7, LayerSlotNone = 255 };

// The name tables, each closed by a row with code 255 and an empty word.
extern const EnumNameEntry NeuronCategoryTable[];
extern const EnumNameEntry ExTypeTable[];
extern const EnumNameEntry MembraneModelTable[];
extern const EnumNameEntry HomeRegionTable[];
extern const EnumNameEntry ProjectionTargetTable[];
extern const EnumNameEntry HemisphereTable[];
extern const EnumNameEntry TargetCompartmentTable[];
extern const EnumNameEntry FillStrategyTable[];

/// Code of `text` lower-cased and compared whole with every word; the last matching row wins.
/// 255 when no row matches or `text` is null. Blanks are not trimmed.
u8 FindEnumCode(const char* text, const EnumNameEntry* table);

/// As above into `out`; false without writing for null text, else whether the code is not 255.
bool FindEnumCode(const char* text, const EnumNameEntry* table, u8* out);

/// The word of the first row with `code` (the table's own storage); false for 255 or no row.
bool FindEnumName(u8 code, const EnumNameEntry* table, const char** out);
