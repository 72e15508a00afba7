/*
 * Describes, as constant tables, which options the project, neuron library and anatomy files may
 * hold and where each value lands in SProjectParams. Small builders make one row each; rows form
 * an array per section, and the sections are gathered into the exported tables, with an empty
 * entry closing every array. LoadProjectFiles and LoadAnatomy hand a table to ParseOptionSections
 * together with the parameter block, which is written by byte offset. Rows for sub-sections carry
 * a kind instead of an offset and are served by CNeuroProject::ReadSubsection. A new plain option
 * therefore needs a field in the block and a row here.
 */
#include "NeuroProject/ProjectOptions.h"

#include <cstddef>

namespace {

// Builders keep each table row to one line: name, field, range and default.
constexpr SProjectOption Named(const char* name) {
    // Everything starts at 0, so a builder sets only what its kind of option uses. The copy stops
    // one short of the array, which leaves a terminating NUL even when a name is cut.
    SProjectOption o{};
    for (size_t i = 0; name[i] != '\0' && i < sizeof o.name - 1; ++i) o.name[i] = name[i];
    return o;
}

// The type has to match the width of the field, since the value is written by offset: OptionInt
// for the i32 fields, OptionShortInt for the u16 ones.
constexpr SProjectOption Integer(const char* name, size_t field, i64 min, i64 max, i64 def, u32 flags = 0,
                                 u32 type = OptionInt) {
    SProjectOption o = Named(name);
    o.hasDefault = 1;
    o.type = type;
    o.flags = flags;
    // Limits and default are kept as u64 bit patterns. A negative limit would wrap, -1 becoming
    // 2^64 - 1, and would have to be read back as signed.
    o.intMin = u64(min);
    o.intMax = u64(max);
    o.intDefault = u64(def);
    o.field = u32(field);
    return o;
}

// Limits and default have their own float members; the integer ones stay 0.
constexpr SProjectOption Real(const char* name, size_t field, f32 min, f32 max, f32 def) {
    SProjectOption o = Named(name);
    o.hasDefault = 1;
    o.type = OptionReal;
    o.floatMin = min;
    o.floatMax = max;
    o.floatDefault = def;
    o.field = u32(field);
    return o;
}

// Takes no range, and its field must be a single byte.
constexpr SProjectOption Bool(const char* name, size_t field, u8 def) {
    SProjectOption o = Named(name);
    o.hasDefault = 1;
    o.type = OptionBool;
    o.boolDefault = def;
    o.field = u32(field);
    return o;
}

// An optional path keeps what the field held when the file does not give it.
constexpr SProjectOption Path(const char* name, size_t field, bool required) {
    SProjectOption o = Named(name);
    // For paths and sub-sections hasDefault only says that the option may be missing; no default
    // text or content is stored.
    o.hasDefault = required ? 0 : 1;
    o.type = OptionPath;
    o.field = u32(field);
    return o;
}

// Has no field, so the offset stays 0 and must not be used for writing. The flags hold the kind
// that ReadSubsection switches on, whereas for an integer they hold modifiers such as
// kOptionRound64.
constexpr SProjectOption Subsection(const char* name, SubsectionKind kind, bool required) {
    SProjectOption o = Named(name);
    o.hasDefault = required ? 0 : 1;
    o.type = OptionSubsection;
    o.flags = kind;
    return o;
}

// The empty name marks the end of an option array; a row placed after it would not be reached.
constexpr SProjectOption End() { return SProjectOption{}; }

// Keeps a pointer to the options, not a copy, so the array must outlive the table. The arrays
// below do, being constants at namespace scope.
constexpr SProjectSection Section(const char* name, const SProjectOption* options) {
    SProjectSection s{};
    for (size_t i = 0; name[i] != '\0' && i < sizeof s.name - 1; ++i) s.name[i] = name[i];
    s.options = options;
    return s;
}

constexpr SProjectSection EndSection() { return SProjectSection{}; }

// Renaming a field breaks the build here, but nothing compares the field's type with the builder
// used, so that match is up to whoever adds the row.
#define FIELD(f) offsetof(SProjectParams, f)

// The two input files have no default and must be named; the two retina paths may be left out.
// Both limits of NumNeurons are multiples of 64 themselves (4096 = 64 * 64), so rounding to 64 can
// stay within the range.
constexpr SProjectOption kBaseSimulationParams[] = {
    Path("AnatomyData", FIELD(AnatomyData), true),
    Path("NeuronLibrary", FIELD(NeuronLibrary), true),
    Integer("NumNeurons", FIELD(NumNeurons), 4096, 16777216, 32768, kOptionRound64),
    Bool("ForceSingleCompartmentNeurons", FIELD(ForceSingleCompartmentNeurons), 0),
    Integer("RetinalInput", FIELD(RetinalInput), 0, 2, 0),
    Integer("RetinaVideoSource", FIELD(RetinaVideoSource), 0, 3, 0),
    Integer("RetinaVideoFPS", FIELD(RetinaVideoFPS), 1, 10001, 100),
    Integer("DumpRgcSpikes", FIELD(DumpRgcSpikes), 0, 3, 0),
    Path("RetinaVideoFile", FIELD(RetinaVideoFile), false),
    Path("DumpRgcPath", FIELD(DumpRgcPath), false),
    Integer("FlattenSubcorticalRegions", FIELD(FlattenSubcorticalRegions), 0, 1, 1),
    Integer("IgnoreAxonLaminarLimitsInh", FIELD(IgnoreAxonLaminarLimitsInh), 0, 1, 0),
    Real("CortexHeightScaleFac", FIELD(CortexHeightScaleFac), 0.1f, 10.0f, 1.0f),
    Real("mPSPprob", FIELD(mPSPprob), 0.0f, 500.0f, 1.0f),
    Real("InjectCurrent", FIELD(InjectCurrent), -10000000.0f, 10000000.0f, 0.0f),
    Real("InjectCurrentTha", FIELD(InjectCurrentTha), -10000000.0f, 10000000.0f, 0.0f),
    Real("InjectCurrentV1", FIELD(InjectCurrentV1), -10000000.0f, 10000000.0f, 0.0f),
    Real("NoiseCurrentTha", FIELD(NoiseCurrentTha), 0.0f, 10000.0f, 0.0f),
    End(),
};

// The TractCount default is a marker, not a count. It lies inside the allowed range, so a project
// that writes 44444 itself also asks for four tracts per neuron. The two length limits are each
// checked against their own range; no row relates the shortest to the longest.
constexpr SProjectOption kTractoParams[] = {
    Integer("TractCount", FIELD(TractCount), 2048, 268435456, kTractCountPerNeuronDefault),
    Real("GmTractMaxDist", FIELD(GmTractMaxDist), 0.1f, 16.0f, 4.0f),
    Integer("MappingPrecision", FIELD(MappingPrecision), 0, 2, 0),
    Real("DsiFaThreshold", FIELD(DsiFaThreshold), 0.0f, 5.0f, 1.75f),
    Real("DsiTurningAngle", FIELD(DsiTurningAngle), 1.0f, 180.0f, 60.0f),
    Real("DsiTractSmoothing", FIELD(DsiTractSmoothing), 0.0f, 1.0f, 0.5f),
    Real("DsiTractMinLength", FIELD(DsiTractMinLength), 0.0f, 600.0f, 35.0f),
    Real("DsiTractMaxLength", FIELD(DsiTractMaxLength), 0.0f, 600.0f, 510.0f),
    End(),
};

// Both counts go to u16 fields, which the upper limits of 10000 and 128 respect. Without a
// SynParamOverride section the override flags stay 0 and the library's weight rules apply
// unchanged.
constexpr SProjectOption kSynapticParams[] = {
    Integer("SynCountMax", FIELD(SynCountMax), 16, 10000, 512, 0, OptionShortInt),
    Integer("SynsPerCompMax", FIELD(SynsPerCompMax), 16, 128, 40, 0, OptionShortInt),
    Subsection("SynParamOverride", SubsectionSynParamOverride, false),
    End(),
};

// The default of 0 for MaxAxonalDelay asks for a derived delay. The velocities start at 0.01, so 0
// is not accepted for them.
constexpr SProjectOption kAxonalParams[] = {
    Real("AxonalSpreadScaleFac", FIELD(AxonalSpreadScaleFac), 0.05f, 8.0f, 2.5f),
    Real("MaxAxonalDelay", FIELD(MaxAxonalDelay), 0.0f, 1001.0f, 0.0f),
    Real("AxonalSpreadScaleFacTha", FIELD(AxonalSpreadScaleFacTha), 0.05f, 8.0f, 1.5f),
    Real("SpikeVelocityFastAxon", FIELD(SpikeVelocityFastAxon), 0.01f, 20.0f, 1.0f),
    Real("SpikeVelocitySlowAxon", FIELD(SpikeVelocitySlowAxon), 0.01f, 20.0f, 0.15f),
    End(),
};

// The lower limits keep every time constant and factor above 0.
constexpr SProjectOption kSynPlasticityParams[] = {
    Real("TauAMPA", FIELD(TauAMPA), 0.1f, 1000.0f, 5.0f),
    Real("TauNMDA", FIELD(TauNMDA), 0.1f, 1000.0f, 150.0f),
    Real("TauGABAa", FIELD(TauGABAa), 0.1f, 1000.0f, 6.0f),
    Real("TauGABAb", FIELD(TauGABAb), 0.1f, 1000.0f, 150.0f),
    Real("SynUFacGlu", FIELD(SynUFacGlu), 0.01f, 5000.0f, 150.0f),
    Real("SynFFacGlu", FIELD(SynFFacGlu), 0.01f, 5000.0f, 1000.0f),
    Real("SynDFacGlu", FIELD(SynDFacGlu), 0.01f, 5000.0f, 800.0f),
    Real("SynUFacGaba", FIELD(SynUFacGaba), 0.01f, 5000.0f, 0.2f),
    Real("SynFFacGaba", FIELD(SynFFacGaba), 0.01f, 5000.0f, 20.0f),
    Real("SynDFacGaba", FIELD(SynDFacGaba), 0.01f, 5000.0f, 700.0f),
    End(),
};

// All three are required and none has a field here; their content reaches the project through
// ReadSubsection.
constexpr SProjectOption kNeuronLibrary[] = {
    Subsection("SynapseLibrary", SubsectionSynapseLibrary, true),
    Subsection("BaseNeuronTypes", SubsectionBaseNeuronTypes, true),
    Subsection("NeuronModels", SubsectionNeuronModels, true),
    End(),
};

constexpr SProjectOption kAnatomyParams[] = {
    Path("BrainData", FIELD(BrainData), true),
    Subsection("CortexLayerHeights", SubsectionCortexLayerHeights, true),
    Subsection("CellAllocations", SubsectionCellAllocations, true),
    End(),
};

// These defaults matter once the section is given, because ApplyOverride replaces all weights
// together. A section that sets only SynWeightMaxE to 8 also brings a minimum of 0, a default of 6
// and random weights from 0 to 6, in place of the library's values.
constexpr SProjectOption kOverrideE[] = {
    Bool("SynWeightRandomizeE", FIELD(SynWeightRandomizeE), 1),
    Real("SynWeightMinE", FIELD(SynWeightMinE), 0.0f, 100.0f, 0.0f),
    Real("SynWeightMaxE", FIELD(SynWeightMaxE), 0.0f, 100.0f, 10.0f),
    Real("SynWeightDefaultE", FIELD(SynWeightDefaultE), 0.0f, 100.0f, 6.0f),
    Real("SynWeightMinRandomE", FIELD(SynWeightMinRandomE), 0.0f, 100.0f, 0.0f),
    Real("SynWeightMaxRandomE", FIELD(SynWeightMaxRandomE), 0.0f, 100.0f, 6.0f),
    End(),
};

// Same as for E, except that the upper limit defaults to 20 instead of 10.
constexpr SProjectOption kOverrideTC[] = {
    Bool("SynWeightRandomizeTC", FIELD(SynWeightRandomizeTC), 1),
    Real("SynWeightMinTC", FIELD(SynWeightMinTC), 0.0f, 100.0f, 0.0f),
    Real("SynWeightMaxTC", FIELD(SynWeightMaxTC), 0.0f, 100.0f, 20.0f),
    Real("SynWeightDefaultTC", FIELD(SynWeightDefaultTC), 0.0f, 100.0f, 6.0f),
    Real("SynWeightMinRandomTC", FIELD(SynWeightMinRandomTC), 0.0f, 100.0f, 0.0f),
    Real("SynWeightMaxRandomTC", FIELD(SynWeightMaxRandomTC), 0.0f, 100.0f, 6.0f),
    End(),
};

// Randomisation is off and all five weights default to 4. With equal lower and upper limits,
// inhibitory weights stay fixed unless the project widens the range.
constexpr SProjectOption kOverrideI[] = {
    Bool("SynWeightRandomizeI", FIELD(SynWeightRandomizeI), 0),
    Real("SynWeightMinI", FIELD(SynWeightMinI), 0.0f, 100.0f, 4.0f),
    Real("SynWeightMaxI", FIELD(SynWeightMaxI), 0.0f, 100.0f, 4.0f),
    Real("SynWeightDefaultI", FIELD(SynWeightDefaultI), 0.0f, 100.0f, 4.0f),
    Real("SynWeightMinRandomI", FIELD(SynWeightMinRandomI), 0.0f, 100.0f, 4.0f),
    Real("SynWeightMaxRandomI", FIELD(SynWeightMaxRandomI), 0.0f, 100.0f, 4.0f),
    End(),
};

#undef FIELD

}  // namespace

// A const at namespace scope is private to its source file by default; the extern declarations in
// the included header are what make these tables visible elsewhere.
const SProjectSection ProjectSectionTable[] = {
    Section("BaseSimulationParams", kBaseSimulationParams),
    Section("TractoParams", kTractoParams),
    Section("SynapticParams", kSynapticParams),
    Section("AxonalParams", kAxonalParams),
    Section("SynPlasticityParams", kSynPlasticityParams),
    EndSection(),
};

const SProjectSection NeuronLibrarySectionTable[] = {
    Section("NeuronLibrary", kNeuronLibrary),
    EndSection(),
};

// Parsed by LoadAnatomy into the same parameter block as the project and library options.
const SProjectSection AnatomySectionTable[] = {
    Section("AnatomyParams", kAnatomyParams),
    EndSection(),
};

// Each override section has a table of its own, apart from ProjectSectionTable, so that one can be
// read without the other two.
const SProjectSection SynParamOverrideETable[] = {Section("SynParamOverrideE", kOverrideE), EndSection()};
const SProjectSection SynParamOverrideTCTable[] = {Section("SynParamOverrideTC", kOverrideTC), EndSection()};
const SProjectSection SynParamOverrideITable[] = {Section("SynParamOverrideI", kOverrideI), EndSection()};
