// The per-type byte tables, the category lookup, the synapse parameter matrices with the weight
// overrides and the membrane parameter records, on base and neuron types made in the test.
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/TypeTables.h"
#include "LogCapture.h"
#include "runtime/Guid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Builds small projects from base and neuron types made in the test and compares the derived
// tables with values written out by hand. AddBase and AddType hand each type to the project, and
// the order of the calls fixes the index by which rules, types and expected tables refer to it.
// BuildTypeTables then runs, and the synapse matrices or the membrane records are built after it.
// The excitation and category tables are read back from the global NeuronTypeTables, the matrices
// and records from the project itself.
class TypeTableTest : public LogCaptureTest {
protected:
    /// A base type with a default weight rule whose weights start at `weight`.
    SBaseNeuron* AddBase(u8 category, u8 extype, u8 model = ModelIzhikevich, f32 weight = 1.0f) {
        auto* type = new SBaseNeuron;
        type->name = "B" + std::to_string(project.baseTypes.size());
        // The running number makes the id unique among the base types, and byte 15 keeps base ids
        // (0xB0) apart from neuron type ids (0x70).
        type->id[0] = u8(project.baseTypes.size() + 1);
        type->id[15] = 0xB0;
        type->category = category;
        type->extype = extype;
        type->model = model;
        // Every weight is a multiple of `weight`, so a record shows which base it came from: with
        // 3 the range is 3 to 30, the default 15, the random range 6 to 24 and the STDP factors
        // 1.5 and -0.75.
        SynWeightRule rule{};
        memcpy(rule.target, kDefaultRuleTarget, 16);
        rule.StdpAPlusFac = 0.5f * weight;
        rule.StdpAMinusFac = -0.25f * weight;
        rule.SynWeightMin = weight;
        rule.SynWeightMax = 10.0f * weight;
        rule.SynWeightDefault = 5.0f * weight;
        rule.SynWeightMinRandom = 2.0f * weight;
        rule.SynWeightMaxRandom = 8.0f * weight;
        // Off here, while the overrides in the weight test switch it on, so the flag also tells
        // which source a record was filled from.
        rule.SynWeightRandomize = 0;
        rule.EnableSTDP = 1;
        type->rules.push_back(rule);
        type->defaultRuleIndex = 0;
        // EXPECT and not ASSERT, because a gtest ASSERT can't be used in a function that returns a
        // value.
        EXPECT_TRUE(project.AddBaseType(type));
        return type;
    }
    SNeuron* AddType(u8 baseIndex) {
        auto* type = new SNeuron;
        type->name = "T" + std::to_string(project.neuronTypes.size());
        type->id[0] = u8(project.neuronTypes.size() + 1);
        type->id[15] = 0x70;
        type->baseIndex = baseIndex;
        EXPECT_TRUE(project.AddNeuronType(type));
        return type;
    }

    CNeuroProject project;
};

TEST_F(TypeTableTest, BrainstemPptExcitesRelayCellsAndInhibitsTheReticularNucleus) {
    // Bases: 0 ppt (excitatory), 1 reticular, 2 thalamic interneuron, 3 relay, 4 pyramidal,
    // 5 ppt (inhibitory), 6 basket.
    AddBase(CategoryBrainstemPpt, ExTypeExcitatory);
    AddBase(CategoryThalamicReticular, ExTypeInhibitory);
    AddBase(CategoryThalamicInterneuron, ExTypeInhibitory);
    AddBase(CategoryThalamicRelay, ExTypeExcitatory);
    AddBase(CategoryCorticalPyramidal, ExTypeExcitatory);
    AddBase(CategoryBrainstemPpt, ExTypeInhibitory);
    AddBase(CategoryCorticalBasket, ExTypeInhibitory);
    // Neuron types 0 to 3 sit on bases 0, 1, 3 and 5. Bases 2, 4 and 6 stay without a type, which
    // the failing category lookup at the end needs.
    for (u8 b : {0, 1, 3, 5}) AddType(b);
    NeuronTypeTables.typeBase[100] = 42;  // beyond the loaded types: kept
    ASSERT_TRUE(project.BuildTypeTables());

    // Rows are the source base, columns the target base. Outside the two ppt rows the value
    // follows the source alone: 1 across the row for an excitatory base, 0 for an inhibitory one.
    const u8 expected[7][7] = {
        {1, 0, 0, 1, 1, 1, 1},  // ppt, excitatory: 0 onto reticular and interneurons, 1 onto relay
        {0, 0, 0, 0, 0, 0, 0},  //
        {0, 0, 0, 0, 0, 0, 0},  //
        {1, 1, 1, 1, 1, 1, 1},  //
        {1, 1, 1, 1, 1, 1, 1},  //
        {0, 0, 0, 1, 0, 0, 0},  // ppt, inhibitory: still 1 onto relay cells
        {0, 0, 0, 0, 0, 0, 0},  //
    };
    for (u32 s = 0; s < 7; ++s) {
        for (u32 t = 0; t < 7; ++t) EXPECT_EQ(NeuronTypeTables.baseExcitation[s][t], expected[s][t]) << s << " " << t;
    }
    // Types on bases 0, 1, 3, 5.
    const u8 typeExpected[4][4] = {{1, 0, 1, 1}, {0, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 1, 0}};
    // The type table is the base table read through each type's base: type 3 onto type 2 is base 5
    // onto base 3, which gives 1, and type 0 onto type 1 is base 0 onto base 1, which gives 0.
    for (u32 s = 0; s < 4; ++s) {
        for (u32 t = 0; t < 4; ++t) EXPECT_EQ(NeuronTypeTables.typeExcitation[s][t], typeExpected[s][t]) << s << " " << t;
    }
    // Written as plain numbers, so that a changed value of a category constant fails here too.
    const u8 typeCategory[4] = {64, 33, 40, 64};
    for (u32 k = 0; k < 4; ++k) EXPECT_EQ(NeuronTypeTables.typeCategory[k], typeCategory[k]);
    EXPECT_EQ(NeuronTypeTables.typeBase[100], 42);

    // 9 is no type's index, so an index that was never written can be told from a found one.
    u8 index = 9;
    EXPECT_TRUE(project.FindNeuronTypeByCategory(CategoryBrainstemPpt, &index));
    // Types 0 and 3 are both ppt; the lookup has to give the first.
    EXPECT_EQ(index, 0);
    EXPECT_TRUE(project.FindNeuronTypeByCategory(CategoryThalamicRelay, &index));
    // The result is the neuron type's index, 2, and not the index of its base, 3.
    EXPECT_EQ(index, 2);
    index = 9;
    // A base of this category exists, but no neuron type uses it. The lookup must fail and leave
    // the caller's index as it was.
    EXPECT_FALSE(project.FindNeuronTypeByCategory(CategoryThalamicInterneuron, &index));
    EXPECT_EQ(index, 9);
}

TEST_F(TypeTableTest, WeightOverridesFollowTheSourceKind) {
    // The values index `weights` and `enabled` below, so all three must keep the same order.
    enum Section { E, TC, I };
    // Bases and the override section of their synapses.
    AddBase(CategoryCorticalPyramidal, ExTypeExcitatory, ModelIzhikevich, 1.0f);   // E
    AddBase(CategoryThalamicRelay, ExTypeExcitatory, ModelIzhikevich, 2.0f);       // TC
    AddBase(CategoryCorticalBasket, ExTypeInhibitory, ModelIzhikevich, 3.0f);      // I
    AddBase(CategoryThalamicReticular, ExTypeInhibitory, ModelIzhikevich, 4.0f);   // I (not excitatory)
    AddBase(CategoryThalamicInterneuron, ExTypeExcitatory, ModelIzhikevich, 5.0f); // TC
    // Thalamic bases fall under TC only when they are excitatory: the inhibitory reticular base
    // takes I, and the interneuron, made excitatory here, takes TC.
    const Section sectionOf[5] = {E, TC, I, I, TC};
    // Base 0 has its own rule for base 2.
    SynWeightRule own = project.baseTypes[0]->rules[0];
    memcpy(own.target, project.baseTypes[2]->id, 16);
    own.targetIndex = 2;
    // 77 and the cleared STDP flag differ from the default rule's 10 and 1, so the record shows
    // which of the two rules was copied.
    own.SynWeightMax = 77.0f;
    own.EnableSTDP = 0;
    project.baseTypes[0]->rules.push_back(own);
    AddType(0);
    ASSERT_TRUE(project.BuildTypeTables());

    SProjectParams& p = project.params;
    // All override weights lie below 1 and all rule weights at 1 or above, so no field can match
    // the wrong source by chance.
    p.SynWeightRandomizeE = 1, p.SynWeightMinE = 0.1f, p.SynWeightMaxE = 0.2f, p.SynWeightDefaultE = 0.15f;
    p.SynWeightMinRandomE = 0.11f, p.SynWeightMaxRandomE = 0.19f;
    p.SynWeightRandomizeTC = 1, p.SynWeightMinTC = 0.3f, p.SynWeightMaxTC = 0.4f, p.SynWeightDefaultTC = 0.35f;
    p.SynWeightMinRandomTC = 0.31f, p.SynWeightMaxRandomTC = 0.39f;
    p.SynWeightRandomizeI = 1, p.SynWeightMinI = 0.5f, p.SynWeightMaxI = 0.6f, p.SynWeightDefaultI = 0.55f;
    p.SynWeightMinRandomI = 0.51f, p.SynWeightMaxRandomI = 0.59f;
    // One row per section; the columns are minimum, maximum, default, random minimum and random
    // maximum, the order in which `w` is read below.
    const f32 weights[3][5] = {{0.1f, 0.2f, 0.15f, 0.11f, 0.19f},
                               {0.3f, 0.4f, 0.35f, 0.31f, 0.39f},
                               {0.5f, 0.6f, 0.55f, 0.51f, 0.59f}};

    const struct {
        u8 e, tc, i;
    } cases[] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
    // The cases run on one project, so each build must also undo the one before: in the TC case
    // the E synapses have to show their rule weights again.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "E " << int(c.e) << " TC " << int(c.tc) << " I " << int(c.i));
        p.overrideE = c.e, p.overrideTC = c.tc, p.overrideI = c.i;
        ASSERT_TRUE(project.BuildSynapseParamMatrices());
        const u8 enabled[3] = {c.e, c.tc, c.i};
        const u32 n = 5;
        for (u32 s = 0; s < n; ++s) {
            for (u32 t = 0; t < n; ++t) {
                const SSynapseParamRecord& r = project.synapseParams[s * n + t];
                // The expected rule comes from the base's own lookup, so the loop checks the
                // copying and not the choice of rule; the checks after the loops cover that
                // choice.
                const SynWeightRule rule = project.baseTypes[s]->FindSynWeightRule(u8(t));
                EXPECT_TRUE(GuidEquals(r.target, rule.target));
                EXPECT_EQ(r.targetIndex, rule.targetIndex);
                EXPECT_EQ(r.StdpAPlusFac, rule.StdpAPlusFac);
                EXPECT_EQ(r.StdpAMinusFac, rule.StdpAMinusFac);
                EXPECT_EQ(r.EnableSTDP, rule.EnableSTDP);
                const Section section = sectionOf[s];
                // The source base alone picks the section. The target and the STDP fields were
                // compared with the rule above, since an override replaces only the weights and
                // the randomize flag.
                if (enabled[section]) {
                    const f32* w = weights[section];
                    EXPECT_EQ(r.SynWeightMin, w[0]) << s << " " << t;
                    EXPECT_EQ(r.SynWeightMax, w[1]);
                    EXPECT_EQ(r.SynWeightDefault, w[2]);
                    EXPECT_EQ(r.SynWeightMinRandom, w[3]);
                    EXPECT_EQ(r.SynWeightMaxRandom, w[4]);
                    EXPECT_EQ(r.SynWeightRandomize, 1);
                } else {
                    EXPECT_EQ(r.SynWeightMin, rule.SynWeightMin) << s << " " << t;
                    EXPECT_EQ(r.SynWeightMax, rule.SynWeightMax);
                    EXPECT_EQ(r.SynWeightDefault, rule.SynWeightDefault);
                    EXPECT_EQ(r.SynWeightMinRandom, rule.SynWeightMinRandom);
                    EXPECT_EQ(r.SynWeightMaxRandom, rule.SynWeightMaxRandom);
                    EXPECT_EQ(r.SynWeightRandomize, 0);
                }
                // The second matrix is the transpose: the record for source 0 and target 2 is at 2
                // in the first and at 10 in the second. The comparison is bytewise, so padding has
                // to agree as well.
                EXPECT_EQ(memcmp(&r, &project.synapseParamsT[t * n + s], sizeof r), 0);
            }
        }
        // The base's own rule for base 2 is the one copied there.
        EXPECT_EQ(project.synapseParams[0 * 5 + 2].EnableSTDP, 0);
        // With the E override on, this maximum is 0.2 instead, which the loop has already checked.
        if (!c.e) {
            EXPECT_EQ(project.synapseParams[0 * 5 + 2].SynWeightMax, 77.0f);
        }
    }
}

TEST_F(TypeTableTest, MembraneRecordsByModel) {
    SBaseNeuron* adex = AddBase(CategoryCorticalBasket, ExTypeInhibitory, ModelAdex);
    // The two 99s mark inputs that must not reach a record: elements 10 and 11 are either computed
    // ("adex") or zero.
    const f32 soma[kModelParamCount] = {-60, -50, 10, 100, 0.5f, 7, -65, 3, 40, 2, 99, 99};
    const f32 dendrite[kModelParamCount] = {-62, -48, 5, 30, 0.25f, 6, -64, 1.5f, 20, 4, 99, 99};
    memcpy(adex->somaParams, soma, sizeof soma);
    memcpy(adex->dendriteParams, dendrite, sizeof dendrite);
    SBaseNeuron* izhikevich = AddBase(CategoryCorticalPyramidal, ExTypeExcitatory, ModelIzhikevich);
    memcpy(izhikevich->somaParams, soma, sizeof soma);
    memcpy(izhikevich->dendriteParams, dendrite, sizeof dendrite);
    SBaseNeuron* quartic = AddBase(CategoryCorticalPyramidal, ExTypeExcitatory, ModelQuartic);
    memcpy(quartic->somaParams, soma, sizeof soma);
    // Types are added in another order than their bases, so records indexed by base would fail.
    // Type k has its soma record at 2k and its dendrite record at 2k + 1, which puts "adex", type
    // 1, at 2 and 3.
    AddType(1);
    AddType(0);
    AddType(2);
    ASSERT_TRUE(project.BuildTypeTables());
    project.BuildModelParamRecords();

    const auto expectRecord = [](const SModelParamRecord& r, std::vector<f32> values) {
        // Values left out of the expected list become 0, so each check also requires that the
        // elements a model doesn't use are zero.
        values.resize(kModelParamRecordSize, 0.0f);
        for (u32 i = 0; i < kModelParamRecordSize; ++i) EXPECT_EQ(r.values[i], values[i]) << "element " << i;
    };
    // "izhikevich": elements 0 to 8 only.
    expectRecord(project.typeModelParams[0], {-60, -50, 10, 100, 0.5f, 7, -65, 3, 40});
    expectRecord(project.typeModelParams[1], {-62, -48, 5, 30, 0.25f, 6, -64, 1.5f, 20});
    // "adex" with DeltaT 2 and Vt -50: 1 / DeltaT = 0.5, e^(Vt / DeltaT) = e^-25.
    expectRecord(project.typeModelParams[2], {-60, -50, 10, 100, 0.5f, 7, -65, 3, 40, 2, 0.5f, expf(-25.0f)});
    // The dendritic record comes from the dendrite set (DeltaT 4, Vt -48).
    expectRecord(project.typeModelParams[3], {-62, -48, 5, 30, 0.25f, 6, -64, 1.5f, 20, 4, 0.25f, expf(-12.0f)});
    // Other models: the first four elements.
    expectRecord(project.typeModelParams[4], {-60, -50, 10, 100});
}

}  // namespace
