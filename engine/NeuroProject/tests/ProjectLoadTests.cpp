// The test library loaded from its files through the project file, the libraries it names, the
// id binding and every derived table; the expected values are worked out by hand from the files.
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/OptionParser.h"
#include "NeuroProject/TypeTables.h"
#include "ProjectFilesHelpers.h"
#include "runtime/Guid.h"
#include "runtime/HomeFile.h"
#include "varnel/VarnelExports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// Stands in for a real id wherever a test needs a reference that no loaded type answers to. The
// same constant is searched for in the log, so the text written into the XML and the text expected
// in the message cannot drift apart.
const char* const kUnknownId = "7a3c1f52-9d0e-4b8a-a6f1-2c5e8d9b0a17";
// The load messages print the tinyxml2 error code as a decimal number. Taking it from the enum,
// not from a literal, keeps the expected text in step with the library's own numbering.
const std::string kFileNotFound = std::to_string(unsigned(tinyxml2::XML_ERROR_FILE_NOT_FOUND));

// Each test gets a fixture object of its own from GoogleTest, so it starts with an unloaded
// project and with the library folder as current directory; that is why plain names such as
// Project.xml resolve. LoadGood uses ASSERT_TRUE inside a helper, which returns from the helper
// only: after a failed load the calling test still runs on, so a test that indexes the loaded
// arrays should assert their sizes first.
class ProjectLoadTest : public ProjectFilesTest {
protected:
    /// Loads the library's own project file.
    void LoadGood() { ASSERT_TRUE(project.LoadProjectFiles("Project.xml")) << log; }

    CNeuroProject project;
};

TEST_F(ProjectLoadTest, TheLibraryLoadsWithItsFilesInOrder) {
    // Has to be set before the load, because the empty-log check below is about what the load
    // itself writes.
    logThreshold = 0;
    LoadGood();
    EXPECT_EQ(log, "");
    EXPECT_STREQ(project.params.ProjectPath, "Project.xml");
    EXPECT_STREQ(project.params.NeuronLibrary, "NeuronLibrary.xml");
    EXPECT_STREQ(project.params.AnatomyData, "Anatomy.xml");
    EXPECT_STREQ(project.params.SynapseLibrary, "SynapseLibrary.xml");
    EXPECT_STREQ(project.params.BaseNeuronLibrary, "BaseNeurons.xml");
    EXPECT_STREQ(project.params.BrainData, "brain");
    // This order fixes the type indices used throughout the tests: L23Pyramidal 0, L4SpinyStellate
    // 1, L23Basket 2, L6Pyramidal 3, TCRelay 4, RTNCell 5. Reordering the models in the neuron
    // library shifts the expected values of nearly every table below.
    const std::vector<std::string> files = {"models/L23Pyramidal.xml", "models/L4SpinyStellate.xml",
                                            "models/L23Basket.xml",    "models/L6Pyramidal.xml",
                                            "models/TCRelay.xml",      "models/RTNCell.xml"};
    EXPECT_EQ(project.extendedModelFiles, files);
    // Fatal checks, since the lines after them index the type array up to 5 and would run past its
    // end after a short load.
    ASSERT_EQ(project.baseTypeCount, 5);
    ASSERT_EQ(project.neuronTypeCount, 6);
    for (u32 k = 0; k < 6; ++k) EXPECT_EQ(project.neuronTypes[k]->runtimeIndex, k);
    // The busiest segment (layer 3 of L23Pyramidal, 3000 relative synapses) gets SynCountMax.
    EXPECT_EQ(project.maxSynapseCount, 3000.0f);
    // Counts scale with the busiest segment, so a change to that one relative count in the model
    // files moves the others too. The factor is 512 / 3000: 3000 gives 512, 1500 gives 256, and
    // 800 gives 136.53, which rounds up to 137.
    EXPECT_EQ(project.neuronTypes[0]->segments[2].synapseCount, 512);
    EXPECT_EQ(project.neuronTypes[0]->segments[0].synapseCount, 256);  // ceil(512 / 3000 x 1500)
    EXPECT_EQ(project.neuronTypes[5]->segments[0].synapseCount, 137);  // ceil(512 / 3000 x 800)
}

TEST_F(ProjectLoadTest, SynapseLibraryEndsWithTheDummySynapse) {
    LoadGood();
    // Five types come from the file and the load appends the dummy after them, so the file's types
    // keep their positions 0 to 4 and the dummy takes 5. Other tests rely on these positions when
    // they compare synapse indices.
    const std::vector<std::string> names = {"AMPA_NMDA", "AMPA_Fast", "GABA", "Thalamocortical", "ReticularGABA",
                                            "Dummy Inactive Synapse"};
    ASSERT_EQ(project.synapseTypes.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(project.synapseTypes[i].name, names[i]);
        EXPECT_EQ(project.synapseTypes[i].runtimeIndex, i);
    }
    const SSynapseType& gaba = project.synapseTypes[2];
    EXPECT_EQ(gaba.excitation, ExTypeInhibitory);
    EXPECT_EQ(gaba.U, 0.25f);
    EXPECT_EQ(gaba.F, 20.0f);
    EXPECT_EQ(gaba.D, 700.0f);
    EXPECT_EQ(gaba.FastRatio, 1.0f);
    EXPECT_EQ(gaba.SlowRatio, 0.3f);
    const SSynapseType& dummy = project.synapseTypes[5];
    EXPECT_EQ(project.dummySynapseIndex, 5u);
    EXPECT_EQ(dummy.U, 1000.0f);
    EXPECT_EQ(dummy.F, 200.0f);
    EXPECT_EQ(dummy.D, 200.0f);
    EXPECT_EQ(dummy.FastRatio, 0.0f);
    EXPECT_EQ(dummy.SlowRatio, 0.0f);
    // Rules refer to synapse types by id, so the appended type must not share an id with one read
    // from the file; otherwise a rule could bind to the wrong one.
    for (size_t i = 0; i < 5; ++i) EXPECT_FALSE(GuidEquals(dummy.id, project.synapseTypes[i].id));
    // RetinalSynapse names AMPA_Fast, LgnSynapse Thalamocortical.
    EXPECT_EQ(project.retinalSynapseIndex, 1u);
    EXPECT_EQ(project.retinalGmax, 2.0f);
    EXPECT_EQ(project.lgnSynapseIndex, 3u);
    EXPECT_EQ(project.lgnGmax, 1.5f);
}

// The files refer to types by id, and loading turns each reference into a position. Presynaptic
// rules and formation targets index the neuron types, synapseTypeIndex indexes the synapse types,
// and the rules of a base type index the base types. The same number therefore means different
// things in different rules: 1 is L4SpinyStellate, AMPA_Fast or BasketFS.
TEST_F(ProjectLoadTest, IdsAreBoundToRuntimeIndices) {
    LoadGood();
    const SNeuron* pyramidal = project.neuronTypes[0];
    // Layer 1 of L23Pyramidal: L23Pyramidal, TCRelay, L23Basket and the any-type rule.
    const std::vector<PreSynRule>& rules = pyramidal->segments[0].rules;
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[0].index, 0);
    EXPECT_EQ(rules[1].index, 4);
    EXPECT_EQ(rules[2].index, 2);
    // The any-type rule names no single type, so its index holds a marker and must not be used as
    // a subscript; the wildcard flag is what tells it apart.
    EXPECT_EQ(rules[3].wildcard, 1);
    EXPECT_EQ(rules[3].index, kNoTypeIndex);
    // AMPA_NMDA by default, AMPA_Fast onto L23Basket.
    ASSERT_EQ(pyramidal->synFormationRules.size(), 2u);
    EXPECT_EQ(pyramidal->synFormationRules[1].targetIndex, 2);
    EXPECT_EQ(pyramidal->synFormationRules[1].synapseTypeIndex, 1);
    // The rule list flattened into one synapse type per target. The default rule fills every entry
    // with 0 (AMPA_NMDA), and the rule for target 2 (L23Basket) replaces that one entry with 1
    // (AMPA_Fast).
    const u32 expected[6] = {0, 0, 1, 0, 0, 0};
    for (u32 t = 0; t < 6; ++t) EXPECT_EQ(pyramidal->synapseTypeByTarget[t], expected[t]) << t;
    // PyramidalRS's rule for BasketFS, ThalamicReticularRTN's rule for itself.
    EXPECT_EQ(project.baseTypes[0]->rules[1].targetIndex, 1);
    EXPECT_EQ(project.baseTypes[4]->rules[1].targetIndex, 4);
}

TEST_F(ProjectLoadTest, TypeTablesFollowTheBaseTypes) {
    LoadGood();
    const SNeuronTypeTables& T = NeuronTypeTables;
    // Types: L23Pyramidal, L4SpinyStellate, L23Basket, L6Pyramidal, TCRelay, RTNCell.
    // Bases: PyramidalRS (16), BasketFS (0, adex), SpinyStellateRS (17), ThalamicRelayTC (40),
    // ThalamicReticularRTN (33).
    const u8 typeBase[6] = {0, 2, 1, 0, 3, 4};
    // The per-type tables follow from the base type: typeCategory[k] equals
    // baseCategory[typeBase[k]]. For L4SpinyStellate, k = 1 leads to base 2 and so to category 17.
    // The model value is 1 for the type on the adex base and 0 for those on the izhikevich bases.
    const u8 typeModel[6] = {0, 0, 1, 0, 0, 0};
    const u8 typeCategory[6] = {16, 17, 0, 16, 40, 33};
    const u8 baseCategory[5] = {16, 0, 17, 40, 33};
    for (u32 k = 0; k < 6; ++k) {
        EXPECT_EQ(T.typeBase[k], typeBase[k]) << k;
        EXPECT_EQ(T.typeModel[k], typeModel[k]) << k;
        EXPECT_EQ(T.typeCategory[k], typeCategory[k]) << k;
    }
    for (u32 j = 0; j < 5; ++j) EXPECT_EQ(T.baseCategory[j], baseCategory[j]) << j;
    // The excitation tables are indexed by source, then target, but the value depends on the
    // source alone, so each row is constant. Rows 1 and 4, BasketFS and ThalamicReticularRTN, are
    // the inhibitory ones.
    const u8 baseExcitatory[5] = {1, 0, 1, 1, 0};
    for (u32 s = 0; s < 5; ++s) {
        for (u32 t = 0; t < 5; ++t) EXPECT_EQ(T.baseExcitation[s][t], baseExcitatory[s]) << s << " " << t;
    }
    // The same property carried over to the loaded types through their bases: type 2 sits on base
    // 1 and type 5 on base 4, which gives the two zeros.
    const u8 typeExcitatory[6] = {1, 1, 0, 1, 1, 0};
    for (u32 s = 0; s < 6; ++s) {
        for (u32 t = 0; t < 6; ++t) EXPECT_EQ(T.typeExcitation[s][t], typeExcitatory[s]) << s << " " << t;
    }
    // 77 is an index no loaded type has. It is put back before the search that fails, because the
    // earlier successes overwrote it, and so shows that a failed search leaves the caller's
    // variable untouched.
    u8 index = 77;
    EXPECT_TRUE(project.FindNeuronTypeByCategory(CategoryThalamicRelay, &index));
    EXPECT_EQ(index, 4);
    EXPECT_TRUE(project.FindNeuronTypeByCategory(CategoryCorticalPyramidal, &index));
    EXPECT_EQ(index, 0);  // the first of L23Pyramidal and L6Pyramidal
    index = 77;
    EXPECT_FALSE(project.FindNeuronTypeByCategory(CategoryBrainstemPpt, &index));
    EXPECT_EQ(index, 77);
}

TEST_F(ProjectLoadTest, SynapseParameterMatrixAndItsTranspose) {
    LoadGood();
    // The matrix is sized by base types, not by the six loaded neuron types. Subscripts must be
    // base indices; a neuron type index has to go through typeBase first.
    const u32 n = 5;
    ASSERT_NE(project.synapseParams, nullptr);
    ASSERT_NE(project.synapseParamsT, nullptr);
    // The 16-byte alignment belongs to the contract of both tables, so whoever changes their
    // allocation has to keep it. It is the boundary that aligned 128-bit vector loads require.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(project.synapseParams) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(project.synapseParamsT) % 16, 0u);
    for (u32 s = 0; s < n; ++s) {
        for (u32 t = 0; t < n; ++t) {
            // Compares whole records as bytes, including any padding. A transposed table filled
            // field by field could fail here even with equal values; copying entire records does
            // not have that problem.
            EXPECT_EQ(memcmp(&project.synapseParams[s * n + t], &project.synapseParamsT[t * n + s],
                             sizeof(SSynapseParamRecord)),
                      0)
                << s << " " << t;
        }
    }
    // PyramidalRS onto BasketFS: its own rule (weights 0-12, random 6-10, default 8, no STDP).
    const SSynapseParamRecord& toBasket = project.synapseParams[0 * n + 1];
    EXPECT_EQ(toBasket.targetIndex, 1);
    EXPECT_EQ(toBasket.SynWeightMax, 12.0f);
    EXPECT_EQ(toBasket.SynWeightDefault, 8.0f);
    EXPECT_EQ(toBasket.SynWeightMinRandom, 6.0f);
    EXPECT_EQ(toBasket.SynWeightMaxRandom, 10.0f);
    // STDP is off for this pair, yet its two factors are still filled in. A zero flag therefore
    // does not imply zero factors, and readers of the record have to look at the flag.
    EXPECT_EQ(toBasket.EnableSTDP, 0);
    EXPECT_EQ(toBasket.StdpAPlusFac, 0.00008f);
    EXPECT_EQ(toBasket.StdpAMinusFac, -0.00014f);
    // PyramidalRS onto the others: the default rule (0-10, random 3-7, default 5, STDP).
    for (u32 t : {0u, 2u, 3u, 4u}) {
        const SSynapseParamRecord& r = project.synapseParams[0 * n + t];
        // A record that comes from the default rule keeps that rule's target id instead of the id
        // of the column it sits in. The actual target has to be taken from the position in the
        // matrix, not from this field.
        EXPECT_TRUE(GuidEquals(r.target, kDefaultRuleTarget)) << t;
        EXPECT_EQ(r.SynWeightMin, 0.0f);
        EXPECT_EQ(r.SynWeightMax, 10.0f);
        EXPECT_EQ(r.SynWeightDefault, 5.0f);
        EXPECT_EQ(r.SynWeightMinRandom, 3.0f);
        EXPECT_EQ(r.SynWeightMaxRandom, 7.0f);
        EXPECT_EQ(r.SynWeightRandomize, 1);
        EXPECT_EQ(r.EnableSTDP, 1);
        EXPECT_EQ(r.StdpAPlusFac, 0.0001f);
        EXPECT_EQ(r.StdpAMinusFac, -0.00012f);
    }
    // ThalamicReticularRTN: 0-6 onto itself, 0-15 onto every other type.
    EXPECT_EQ(project.synapseParams[4 * n + 4].SynWeightMax, 6.0f);
    EXPECT_EQ(project.synapseParams[4 * n + 3].SynWeightMax, 15.0f);
    // The same pair looked up from the target's side: source 4 and target 3 lie at 4 x 5 + 3 = 23
    // in the source-ordered matrix and at 3 x 5 + 4 = 19 in the transposed one.
    EXPECT_EQ(project.synapseParamsT[3 * n + 4].SynWeightMax, 15.0f);
    // BasketFS: one default rule for every target (random range folded into 0-20: 8-8).
    for (u32 t = 0; t < n; ++t) EXPECT_EQ(project.synapseParams[1 * n + t].SynWeightMaxRandom, 8.0f);
}

TEST_F(ProjectLoadTest, WeightOverrideOfTheProjectFileReachesTheInhibitorySources) {
    // Only the maximum weight is written into the section, so the test also covers what becomes of
    // the weights left out of it.
    const std::string path = WriteVariant("Project.xml", "Project.xml", [](XMLDocument& d) {
        XMLElement* synaptic = d.RootElement()->FirstChildElement("SynapticParams");
        XMLElement* overrides = synaptic->InsertNewChildElement("SynParamOverride");
        overrides->InsertNewChildElement("SynParamOverrideI")->InsertNewChildElement("SynWeightMaxI")->SetText("9");
    });
    ASSERT_TRUE(project.LoadProjectFiles(path.c_str())) << log;
    // The inhibitory and excitatory overrides are switched separately: a section for one side must
    // leave the flag of the other at 0.
    EXPECT_EQ(project.params.overrideI, 1);
    EXPECT_EQ(project.params.overrideE, 0);
    const u32 n = 5;
    for (u32 t = 0; t < n; ++t) {
        // BasketFS and ThalamicReticularRTN: the section's weights (the others at their defaults, 4).
        for (u32 s : {1u, 4u}) {
            const SSynapseParamRecord& r = project.synapseParams[s * n + t];
            // The override replaces the complete set of weights and is not merged with the rules.
            // ThalamicReticularRTN onto itself had a maximum of 6 from its own rule and now gets 9
            // like every other target, while its remaining weights become 4 and randomizing is
            // off.
            EXPECT_EQ(r.SynWeightMax, 9.0f) << s << " " << t;
            EXPECT_EQ(r.SynWeightMin, 4.0f);
            EXPECT_EQ(r.SynWeightDefault, 4.0f);
            EXPECT_EQ(r.SynWeightMinRandom, 4.0f);
            EXPECT_EQ(r.SynWeightMaxRandom, 4.0f);
            EXPECT_EQ(r.SynWeightRandomize, 0);
        }
        // Excitatory sources keep their rules.
        EXPECT_EQ(project.synapseParams[0 * n + t].SynWeightMax, t == 1 ? 12.0f : 10.0f);
        EXPECT_EQ(project.synapseParams[3 * n + t].SynWeightMax, 20.0f);
    }
    EXPECT_EQ(project.synapseParams[4 * n + 4].EnableSTDP, 0);
}

TEST_F(ProjectLoadTest, MembraneParameterRecordsOfSomaAndDendrites) {
    LoadGood();
    // Lists only the leading elements of a record: the resize pads the list with zeros, so the
    // unlisted tail must be exactly 0 as well. The list is taken by value because it is changed
    // here.
    const auto expectRecord = [](const SModelParamRecord& r, std::vector<f32> values) {
        values.resize(kModelParamRecordSize, 0.0f);
        for (u32 i = 0; i < kModelParamRecordSize; ++i) EXPECT_EQ(r.values[i], values[i]) << "element " << i;
    };
    // L23Pyramidal (PyramidalRS, izhikevich): Vr, Vt, Vp, C, a, b, c, d, k.
    expectRecord(project.typeModelParams[0], {-60, -40, 35, 100, 0.03f, -2, -50, 100, 0.7f});
    // Each type owns two consecutive rows, soma at 2k and dendrites at 2k + 1. L23Basket (k = 2)
    // therefore uses rows 4 and 5, RTNCell (k = 5) starts at row 10, and row 12 is the first one
    // past the six loaded types.
    expectRecord(project.typeModelParams[1], {-62, -45, 20, 30, 0.02f, -1, -55, 50, 0.5f});
    // L23Basket (BasketFS, adex): Vr, Vt, Vp, C, a, b, El, gL, tw, DeltaT, 1 / DeltaT, e^(Vt / DeltaT).
    expectRecord(project.typeModelParams[4],
                 {-54, -42, 0, 59, 1.8f, 61, -62, 2.9f, 16, 3, 1.0f / 3.0f, expf(-42.0f / 3.0f)});
    // The last two elements are derived from the others: with DeltaT = 2 the reciprocal is 0.5,
    // and Vt / DeltaT = -45 / 2 gives the exponent -22.5. The comparison is exact, so the load has
    // to arrive at the same single-precision values.
    expectRecord(project.typeModelParams[5], {-58, -45, 0, 20, 1, 20, -64, 1.5f, 20, 2, 0.5f, expf(-22.5f)});
    // RTNCell (ThalamicReticularRTN).
    expectRecord(project.typeModelParams[10], {-65, -45, 0, 40, 0.015f, 10, -55, 50, 0.25f});
    // Rows beyond the loaded types stay empty.
    expectRecord(project.typeModelParams[12], {});
}

TEST_F(ProjectLoadTest, LoadingAgainReplacesTheFirstLoad) {
    LoadGood();
    // The second load goes into the same object. If it appended, the lists would double: 10 base
    // types, 12 neuron types, 12 synapse types and a dummy at 11 instead of 5.
    LoadGood();
    EXPECT_EQ(project.baseTypes.size(), 5u);
    EXPECT_EQ(project.neuronTypes.size(), 6u);
    EXPECT_EQ(project.synapseTypes.size(), 6u);
    EXPECT_EQ(project.extendedModelFiles.size(), 6u);
    EXPECT_EQ(project.dummySynapseIndex, 5u);
}

TEST_F(ProjectLoadTest, WindowsSeparatorsInLibraryPathsAreFollowed) {
    // The copy lies in the scratch folder, but its model entries stay relative and still load:
    // they are resolved from the current directory, not from the folder of the library file that
    // names them.
    const std::string library = WriteVariant("NeuronLibrary.xml", "NeuronLibrary.xml", [](XMLDocument& d) {
        for (XMLElement* m = d.RootElement()->FirstChildElement("NeuronModels")->FirstChildElement(); m;
             m = m->NextSiblingElement()) {
            // Copied into a string first, since GetText points into the document and SetText
            // replaces that text. Each entry must contain a slash: without one, find returns npos
            // and replace throws.
            std::string path = m->GetText();
            path.replace(path.find('/'), 1, "\\");
            m->SetText(path.c_str());
        }
    });
    ASSERT_TRUE(project.LoadProjectFiles(ProjectNaming("NeuronLibrary", library).c_str())) << log;
    // The recorded path has a forward slash again, so the separator is converted before the name
    // is stored and not just when the file is opened.
    EXPECT_EQ(project.extendedModelFiles[0], "models/L23Pyramidal.xml");
    EXPECT_EQ(project.neuronTypes.size(), 6u);
}

TEST_F(ProjectLoadTest, ProjectFileWithoutProjectConfigIsRefused) {
    // Well-formed XML with the wrong content, so the file itself opens and parses, and the refusal
    // can only come from the absent section.
    const std::string path = WriteText("Other.xml", "<SomethingElse/>");
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(project.LoadProjectFiles(path.c_str())); },
                          "Unable to locate <ProjectConfig> section in the project xml file!\n"),
              1);
}

TEST_F(ProjectLoadTest, LibraryWithoutNeuronModelsIsRefused) {
    const std::string library = WriteVariant("NeuronLibrary.xml", "NeuronLibrary.xml", [](XMLDocument& d) {
        // Removes the entries but leaves the NeuronModels element in place, which tests an empty
        // list and not an absent section.
        d.RootElement()->FirstChildElement("NeuronModels")->DeleteChildren();
    });
    const std::string path = ProjectNaming("NeuronLibrary", library);
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(project.LoadProjectFiles(path.c_str())); },
                          "No neuron models defined, project configuration is invalid!\n"),
              1);
}

TEST_F(ProjectLoadTest, MissingFilesEndTheLoad) {
    struct SCase {
        const char* what;
        // A function and not a finished path, because the cases write their copies under the same
        // scratch names. Built all at once, the later cases would overwrite the Project.xml and
        // NeuronLibrary.xml of the earlier ones; called in the loop, each writes its files just
        // before they are loaded.
        std::function<std::string()> project;
        std::string message;
    };
    const std::vector<SCase> cases = {
        {"project file", [] { return std::string("NoSuchProject.xml"); },
         "Error loading project, tinyxml error code: " + kFileNotFound + "!"},
        {"neuron library", [&] { return ProjectNaming("NeuronLibrary", "NoSuchLibrary.xml"); },
         "Unable to load neuron library NoSuchLibrary.xml!"},
        {"anatomy file", [&] { return ProjectNaming("AnatomyData", "NoSuchAnatomy.xml"); },
         "Error loading brain anatomy data NoSuchAnatomy.xml, tinyxml error code: " + kFileNotFound + "!"},
        {"synapse library",
         [&] {
             // Two copies are chained here: the library copy names a synapse file that does not
             // exist, and the project copy is then pointed at that library. The failure thus
             // arises one file deeper than in the cases above.
             const std::string library = WriteVariant("NeuronLibrary.xml", "NeuronLibrary.xml", [](XMLDocument& d) {
                 d.RootElement()->FirstChildElement("SynapseLibrary")->SetText("NoSuchSynapses.xml");
             });
             return ProjectNaming("NeuronLibrary", library);
         },
         "Error opening synaptic library: NoSuchSynapses.xml"},
        {"base neuron library",
         [&] {
             const std::string library = WriteVariant("NeuronLibrary.xml", "NeuronLibrary.xml", [](XMLDocument& d) {
                 d.RootElement()->FirstChildElement("BaseNeuronTypes")->SetText("NoSuchBase.xml");
             });
             return ProjectNaming("NeuronLibrary", library);
         },
         "OptionParser:  Unrecoverable error while parsing project configuration data parameter BaseNeuronTypes."},
        {"extended model",
         [&] {
             const std::string library = WriteVariant("NeuronLibrary.xml", "NeuronLibrary.xml", [](XMLDocument& d) {
                 d.RootElement()->FirstChildElement("NeuronModels")->FirstChildElement()->SetText("models/None.xml");
             });
             return ProjectNaming("NeuronLibrary", library);
         },
         "Encountered an error while parsing extended neuron types!"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.project();
        // Reported as errors and refused: the caller decides whether the process ends.
        CNeuroProject fresh;
        // A separate project object for each load keeps whatever a failed load leaves behind from
        // reaching the next one.
        EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(fresh.LoadProjectFiles(path.c_str())); }, c.message), 3) << log;
        // Where the start-up wants it, the same failure ends the process.
        CNeuroProject fatal;
        // Has to be set before loading. It changes only the level of the report, from 3 to 255,
        // while the message stays the same; the return value is deliberately not looked at.
        fatal.loadFailureLevel = LogFatal;
        EXPECT_EQ(LoggedLevel([&] { fatal.LoadProjectFiles(path.c_str()); }, c.message), 255) << log;
    }
}

TEST_F(ProjectLoadTest, LibraryWithoutLgnSynapseEndsTheLoad) {
    const std::string path = ProjectWithSynapseLibrary([](XMLDocument& d) {
        d.RootElement()->DeleteChild(d.RootElement()->FirstChildElement("LgnSynapse"));
    });
    EXPECT_FALSE(project.LoadProjectFiles(path.c_str()));
    // One failure is reported at every level it passes on its way out: the absent section, then
    // the synapse library by its scratch path, then the project option that named the library.
    EXPECT_TRUE(Logged("Unable to locate <LgnSynapse> section in the xml file!\n")) << log;
    EXPECT_TRUE(Logged("Unable to parse synapse library params in the " + (scratch / "SynapseLibrary.xml").string() +
                       "!\n"))
        << log;
    EXPECT_TRUE(Logged("OptionParser:  Unrecoverable error while parsing project configuration data parameter "
                       "SynapseLibrary.  Please ensure that the parameter is defined and valid"))
        << log;
}

TEST_F(ProjectLoadTest, LgnSynapseNamingNoSynapseTypeEndsTheLoad) {
    // Left alone, the LGN input would use a synapse index from nowhere.
    const std::string path = ProjectWithSynapseLibrary([](XMLDocument& d) {
        // The section stays present and well formed, so reading it succeeds and only the lookup of
        // its id among the synapse types can fail. That gives a different message from the case
        // where the section is absent.
        d.RootElement()->FirstChildElement("LgnSynapse")->FirstChildElement("id")->SetText(kUnknownId);
    });
    EXPECT_FALSE(project.LoadProjectFiles(path.c_str()));
    EXPECT_TRUE(Logged(std::string("While parsing LgnSynapse, its id ") + kUnknownId +
                       " does not name any synapse type of the SynapseLibrary!"))
        << log;
}

TEST_F(ProjectLoadTest, DuplicateReceptorIdsEndTheLoad) {
    const std::string path = ProjectWithSynapseLibrary([](XMLDocument& d) {
        // Relies on the order in the library file: AMPA_NMDA is the first Synapse element and
        // AMPA_Fast the second. The expected message names the later element first and the one it
        // collides with after it.
        XMLElement* fast = d.RootElement()->FirstChildElement("Synapse")->NextSiblingElement("Synapse");
        fast->FirstChildElement("id")->SetText("1dc3b4d1-8d58-4d1a-9d54-46c2d603bf48");  // AMPA_NMDA's
    });
    EXPECT_FALSE(project.LoadProjectFiles(path.c_str()));
    EXPECT_TRUE(
        Logged("While parsing SynapseLibrary, duplicate receptor ID detected (Elements AMPA_Fast and AMPA_NMDA)"))
        << log;
}

TEST_F(ProjectLoadTest, NeuronTypeWithoutCellAllocationEndsTheLoad) {
    const std::string anatomy = WriteVariant("Anatomy.xml", "Anatomy.xml", [](XMLDocument& d) {
        XMLElement* cells = d.RootElement()->FirstChildElement("CellAllocations");
        // Relies on RTNCell being the last entry of the anatomy file. The neuron library still
        // names the type, so it loads normally and only its allocation is lacking.
        XMLElement* last = cells->LastChildElement();
        cells->DeleteChild(last);  // RTNCell
    });
    const std::string path = ProjectNaming("AnatomyData", anatomy);
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(project.LoadProjectFiles(path.c_str())); },
                          "Neuron RTNCell is used in the project, but allocation data (NumNeuronsRel) is not found for "
                          "this type in the brain anatomy configuration " +
                              anatomy +
                              ". Please add the missing configuration parameters, or remove this neuron type from the "
                              "project."),
              3);
}

TEST_F(ProjectLoadTest, UnknownPresynapticTypeFailsTheLoadAfterReportingEveryOne) {
    // Two rule lists of L4SpinyStellate's and L23Basket's files name a type that is not loaded.
    const std::string stellate = WriteVariant("models/L4SpinyStellate.xml", "L4SpinyStellate.xml", [](XMLDocument& d) {
        // Each step takes the first matching child, so the id changed is that of the first
        // presynaptic type in the first rule list.
        d.RootElement()
            ->FirstChildElement("ConnectivityParams")
            ->FirstChildElement("TargetRule")
            ->FirstChildElement("RuleList")
            ->FirstChildElement("PreSynType")
            ->FirstChildElement("id")
            ->SetText(kUnknownId);
    });
    // A second file with a different unknown id, so that the two messages can be told apart.
    // Finding both proves that binding goes on through the remaining types after the first bad
    // reference and fails only afterwards.
    const std::string basket = WriteVariant("models/L23Basket.xml", "L23Basket.xml", [](XMLDocument& d) {
        d.RootElement()
            ->FirstChildElement("ConnectivityParams")
            ->FirstChildElement("TargetRule")
            ->FirstChildElement("RuleList")
            ->FirstChildElement("PreSynType")
            ->FirstChildElement("id")
            ->SetText("00000000-0000-0000-0000-000000000001");
    });
    const std::string library = WriteVariant("NeuronLibrary.xml", "NeuronLibrary.xml", [&](XMLDocument& d) {
        XMLElement* models = d.RootElement()->FirstChildElement("NeuronModels");
        // The second and third entries are the stellate and basket models. They now hold absolute
        // scratch paths, while the other four keep their relative ones.
        models->FirstChildElement()->NextSiblingElement()->SetText(stellate.c_str());
        models->FirstChildElement()->NextSiblingElement()->NextSiblingElement()->SetText(basket.c_str());
    });
    const std::string path = ProjectNaming("NeuronLibrary", library);
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(project.LoadProjectFiles(path.c_str())); },
                          std::string("Neuron L4SpinyStellate connectivity params contain a reference to an unknown "
                                      "cell type ID: ") +
                              kUnknownId),
              3);
    EXPECT_TRUE(Logged("Neuron L23Basket connectivity params contain a reference to an unknown cell type ID: "
                       "00000000-0000-0000-0000-000000000001"))
        << log;
    // The load stopped at the binding: the anatomy was not read.
    EXPECT_EQ(project.maxSynapseCount, 0.0f);
}

// The sub-section handler on its own.
TEST_F(ProjectLoadTest, SubsectionHandlerRefusesWhatItCannotHandle) {
    SProjectOption option{};
    // The record points at the option, so changing option.flags below changes what the same record
    // asks for. Its element is null, which stands for a section absent from the file.
    SSubsectionRecord record{&project, &option, nullptr, nullptr};
    EXPECT_FALSE(CNeuroProject::ReadSubsection(nullptr));
    SSubsectionRecord noProject{nullptr, &option, nullptr, nullptr};
    option.flags = SubsectionSynParamOverride;
    EXPECT_FALSE(CNeuroProject::ReadSubsection(&noProject));
    SSubsectionRecord noOption{&project, nullptr, nullptr, nullptr};
    EXPECT_FALSE(CNeuroProject::ReadSubsection(&noOption));
    // Kinds the handler does not know must be refused, including 0, the value a zero-initialized
    // option carries.
    for (u32 kind : {0u, 7u, 255u}) {
        option.flags = kind;
        EXPECT_FALSE(CNeuroProject::ReadSubsection(&record)) << kind;
    }
    // The overrides are optional: an absent section is no failure.
    option.flags = SubsectionSynParamOverride;
    EXPECT_TRUE(CNeuroProject::ReadSubsection(&record));
    option.flags = SubsectionCellAllocations;
    EXPECT_FALSE(CNeuroProject::ReadSubsection(&record));
    option.flags = SubsectionNeuronModels;
    EXPECT_FALSE(CNeuroProject::ReadSubsection(&record));
    // None of these refusals writes a message, so a caller that wants one reported has to do it
    // itself.
    EXPECT_EQ(log, "");
}

TEST_F(ProjectLoadTest, NeuronModelsOfAnyElementNameLoadInDocumentOrder) {
    XMLDocument document;
    // The element names Relay and Reticular are arbitrary, and one path uses a backslash (doubled
    // only for the C++ literal). The base library is read first because the extended types are
    // built on base types.
    ASSERT_EQ(document.Parse("<NeuronLibrary><BaseNeuronTypes>BaseNeurons.xml</BaseNeuronTypes>"
                             "<NeuronModels><Relay>models\\TCRelay.xml</Relay><Reticular>models/RTNCell.xml</Reticular>"
                             "</NeuronModels></NeuronLibrary>"),
              tinyxml2::XML_SUCCESS);
    const XMLElement* root = document.RootElement();
    SProjectOption option{};
    option.flags = SubsectionBaseNeuronTypes;
    SSubsectionRecord record{&project, &option, root->FirstChildElement("BaseNeuronTypes"), &document};
    ASSERT_TRUE(CNeuroProject::ReadSubsection(&record)) << log;
    ASSERT_EQ(project.baseTypes.size(), 5u);
    option.flags = SubsectionNeuronModels;
    record.element = root->FirstChildElement("NeuronModels");
    ASSERT_TRUE(CNeuroProject::ReadSubsection(&record)) << log;
    ASSERT_EQ(project.neuronTypes.size(), 2u);
    EXPECT_EQ(project.neuronTypes[0]->name, "TCRelay");
    EXPECT_EQ(project.neuronTypes[1]->name, "RTNCell");
    // The index is the position in the list just read: RTNCell is 1 here, although it is 5 in the
    // full library.
    EXPECT_EQ(project.neuronTypes[1]->runtimeIndex, 1);
    EXPECT_EQ(project.extendedModelFiles, (std::vector<std::string>{"models/TCRelay.xml", "models/RTNCell.xml"}));
}

TEST_F(ProjectLoadTest, LibraryFilesAreCheckedInTheHomeDirectoryWhenOneIsSet) {
    // The base library exists in the current directory but not in the (empty) home directory.
    SHomeDirectory home{};
    ASSERT_NE(SetHomeDirectory(&home, scratch.c_str()), nullptr);
    // The project keeps only a pointer, so the home object has to stay alive for every load made
    // through it.
    project.home = &home;
    XMLDocument document;
    ASSERT_EQ(document.Parse("<BaseNeuronTypes>BaseNeurons.xml</BaseNeuronTypes>"), tinyxml2::XML_SUCCESS);
    SProjectOption option{};
    option.flags = SubsectionBaseNeuronTypes;
    SSubsectionRecord record{&project, &option, document.RootElement(), &document};
    EXPECT_FALSE(CNeuroProject::ReadSubsection(&record));
    // Named as it was looked for, by its full path below the home folder.
    EXPECT_EQ(log.substr(log.find(']') + 2),
              "Cannot open " + FullPath((scratch / "BaseNeurons.xml").string()) + ": No such file or directory\n");
    // Exactly one line: the refused check ends the call before the loader could add a message of
    // its own.
    EXPECT_EQ(LineCount(), 1u) << log;
    // There it is found, and the loader then reads the path as written.
    std::filesystem::copy_file("BaseNeurons.xml", scratch / "BaseNeurons.xml");
    EXPECT_TRUE(CNeuroProject::ReadSubsection(&record)) << log;
    EXPECT_EQ(project.baseTypes.size(), 5u);
}

TEST_F(ProjectLoadTest, EmptyLibraryPathsFailTheLoad) {
    XMLDocument document;
    ASSERT_EQ(document.Parse("<Empty></Empty>"), tinyxml2::XML_SUCCESS);
    SProjectOption option{};
    // An element without text makes tinyxml2's GetText return null, so the handlers must cope with
    // a null path as well as an empty one. The element's name plays no part; the kind comes from
    // the option flags.
    SSubsectionRecord record{&project, &option, document.RootElement(), &document};
    const struct {
        u32 kind;
        const char* message;
    } cases[] = {
        {SubsectionSynapseLibrary, "Path to synapse library cannot be empty!"},
        {SubsectionBaseNeuronTypes, "Path to base neuron library cannot be empty!"},
    };
    for (const auto& c : cases) {
        option.flags = c.kind;
        EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(CNeuroProject::ReadSubsection(&record)); }, c.message), 3)
            << c.message;
    }
    auto type = std::make_unique<SNeuron>();
    // The loader is called directly here, so the test links the new type to its project itself.
    // Ownership stays with the unique_ptr, and the refused type is never added to the project's
    // list.
    type->project = &project;
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(project.LoadExtendedNeuronModel(document.RootElement(), type.get())); },
                          "Path to extended neuron model cannot be empty!"),
              3);
}

}  // namespace
