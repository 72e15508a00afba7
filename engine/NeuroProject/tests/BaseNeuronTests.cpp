/*
 * Checks how a base neuron type is read from XML and what is derived from it afterwards. Builder
 * functions nest XML text from weights to rule to complete type, so a test varies one part and
 * keeps the rest valid. The fixture parses that text into a new type, and the tests look at its
 * fields, its rules and the captured log. Later tests go past parsing: looking up a rule by
 * target, precomputing the STDP decays and setting the compartments of a neuron record to rest.
 * The last of these also goes through the engine's shared type tables.
 */
#include "NeuroProject/BaseNeuron.h"
#include "NeuroProject/OptionParser.h"
#include "NeuronEnums.h"
#include "NeuroProject/TypeTables.h"
#include "neuronData.h"
#include "testsupport/NeuroProject/FixtureLibrary.h"
#include "LogCapture.h"

#include <tinyxml2.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// The target is either the id of a neuron type or a text that marks the default rule; the body is
// inserted as XML without escaping.
std::string Rule(const std::string& target, const std::string& body) {
    return "<SynWeightParams><Target>" + target + "</Target>" + body + "</SynWeightParams>";
}

// The arguments run minimum, maximum, default, then the random range. They are text so that tests
// can pass nan, inf or a word, and randomizing is fixed at 1.
std::string Weights(const char* min, const char* max, const char* def, const char* minR, const char* maxR,
                    const char* stdp = "0") {
    return std::string("<EnableSTDP>") + stdp + "</EnableSTDP><SynWeightMin>" + min + "</SynWeightMin><SynWeightMax>" +
           max + "</SynWeightMax><SynWeightDefault>" + def + "</SynWeightDefault><SynWeightRandomize>1" +
           "</SynWeightRandomize><SynWeightMinRandom>" + minR + "</SynWeightMinRandom><SynWeightMaxRandom>" + maxR +
           "</SynWeightMaxRandom>";
}

// A complete izhikevich base type; `rules` replaces the rule list and `extra` is appended.
std::string BaseType(const std::string& rules, const std::string& extra = "",
                     const std::string& soma = "<C>100</C><Vr>-60</Vr><Vt>-40</Vt><Vp>35</Vp><k>0.7</k><a>0.03</a>"
                                               "<b>-2</b><c>-50</c><d>100</d>") {
    // The dendrite set is fixed and differs from the soma set in every value, so a value stored on
    // the wrong side shows. The soma argument replaces only the content of the soma element, which
    // lets a test drop or stretch single parameters.
    return "<BaseNeuron name=\"T\"><id>11111111-2222-3333-4444-555555555555</id><desc>test</desc>"
           "<extype>Excitatory</extype><category>BNF_CORTICAL_PYRAMIDAL</category><model>izhikevich</model>"
           "<ModelParams><Gup>1.5</Gup><Gdn>0.5</Gdn><soma>" +
           soma +
           "</soma><dendrites><C>30</C><Vr>-62</Vr><Vt>-45</Vt><Vp>20</Vp><k>0.5</k><a>0.02</a><b>-1</b>"
           "<c>-55</c><d>50</d></dendrites></ModelParams><SynapseRules>" +
           rules + "</SynapseRules>" + extra +
           "<AxonVelocityFast>2</AxonVelocityFast><AxonVelocitySlow>0.3</AxonVelocitySlow></BaseNeuron>";
}

class BaseNeuronTest : public LogCaptureTest {
protected:
    // Makes a new type for every call, so nothing from an earlier parse can satisfy a later check.
    // The type stays readable after a failed parse too.
    bool Parse(const std::string& xml) {
        doc.Parse(xml.c_str());
        type = std::make_unique<SBaseNeuron>();
        return type->Parse(doc.RootElement());
    }
    XMLDocument doc;
    std::unique_ptr<SBaseNeuron> type;
};

TEST_F(BaseNeuronTest, ParameterSetsLandAtTheirModelPositions) {
    CFixtureLibrary library;
    ASSERT_TRUE(library.Open());
    const XMLElement* root = library.Doc("BaseNeurons.xml")->RootElement();

    SBaseNeuron pyramidal;
    ASSERT_TRUE(pyramidal.Parse(root->FirstChildElement()));
    EXPECT_EQ(pyramidal.name, "PyramidalRS");
    EXPECT_EQ(pyramidal.extype, ExTypeExcitatory);
    EXPECT_EQ(pyramidal.category, CategoryCorticalPyramidal);
    EXPECT_EQ(pyramidal.model, ModelIzhikevich);
    EXPECT_EQ(pyramidal.Gup, 1.2f);
    EXPECT_EQ(pyramidal.Gdn, 0.8f);
    // Listed by storage position, which is not the order of reading: k, 0.7 here, is read before a
    // but stored behind d. The last three positions are unused by this model and must be 0.
    const f32 izhikevich[kModelParamCount] = {-60, -40, 35, 100, 0.03f, -2, -50, 100, 0.7f, 0, 0, 0};
    for (u32 i = 0; i < kModelParamCount; ++i) EXPECT_EQ(pyramidal.somaParams[i], izhikevich[i]) << i;
    EXPECT_EQ(pyramidal.dendriteParams[ParamC], 30.0f);
    EXPECT_EQ(pyramidal.dendriteParams[ParamIzhK], 0.5f);
    EXPECT_EQ(pyramidal.AxonVelocityFast, 2.0f);
    EXPECT_EQ(pyramidal.AxonVelocitySlow, 0.3f);
    // Two separate facts: hasStdpParams says that the type has its own STDP element, stdpCapable
    // that at least one of its rules enables STDP.
    EXPECT_EQ(pyramidal.hasStdpParams, 1);
    EXPECT_EQ(pyramidal.stdpCapable, 1);
    ASSERT_EQ(pyramidal.rules.size(), 2u);
    EXPECT_EQ(pyramidal.defaultRuleIndex, 0u);

    SBaseNeuron basket;
    ASSERT_TRUE(basket.Parse(root->FirstChildElement()->NextSiblingElement()));
    EXPECT_EQ(basket.model, ModelAdex);
    EXPECT_EQ(basket.extype, ExTypeInhibitory);
    // The same array under the other model: the third position, which holds 35 for the pyramidal
    // type, stays 0 here, and so do the last two.
    const f32 adex[kModelParamCount] = {-54, -42, 0, 59, 1.8f, 61, -62, 2.9f, 16, 3, 0, 0};
    for (u32 i = 0; i < kModelParamCount; ++i) EXPECT_EQ(basket.somaParams[i], adex[i]) << i;
    EXPECT_EQ(basket.dendriteParams[ParamAdexEl], -64.0f);
    EXPECT_EQ(basket.hasStdpParams, 0);
    EXPECT_EQ(basket.stdpCapable, 0);
    EXPECT_EQ(log, "");
}

// Texts as they stand in the XML and the numbers expected from them. The results are in a
// different order from the inputs, with each random bound next to the plain bound it belongs to,
// so rows must be filled in with care.
struct SWeightCase {
    const char *min, *max, *def, *minR, *maxR;
    f32 outMin, outMinRandom, outMax, outMaxRandom, outDefault;
};

TEST_F(BaseNeuronTest, WeightsAreClampedAndOrderedSoTheRangeCoversTheRandomRange) {
    // The four bounds end up in order: minimum, random minimum, random maximum, maximum. In the
    // first row 5, 2, 1 and 9 become 1, 2, 5 and 9, and the default of 20 is cut to 9. Values are
    // held between 0 and 1000, so -3 becomes 0 and 1500 becomes 1000. In the last row nan reads as
    // 0 and the infinite default ends at the maximum.
    const SWeightCase cases[] = {
        {"5", "2", "20", "1", "9", 1, 2, 9, 5, 9},
        {"-3", "1500", "3", "1", "2", 0, 1, 1000, 2, 3},
        {"2", "8", "1", "3", "6", 2, 3, 8, 6, 2},
        {"0", "10", "5", "3", "7", 0, 3, 10, 7, 5},
        {"4", "4", "4", "4", "4", 4, 4, 4, 4, 4},
        {"nan", "7", "inf", "9", "1", 0, 1, 9, 7, 9},
    };
    for (const SWeightCase& c : cases) {
        SCOPED_TRACE(std::string(c.min) + " " + c.max + " " + c.def + " " + c.minR + " " + c.maxR);
        ASSERT_TRUE(Parse(BaseType(Rule("default", Weights(c.min, c.max, c.def, c.minR, c.maxR)))));
        const SynWeightRule& r = type->rules.at(0);
        EXPECT_EQ(r.SynWeightMin, c.outMin);
        EXPECT_EQ(r.SynWeightMinRandom, c.outMinRandom);
        EXPECT_EQ(r.SynWeightMax, c.outMax);
        EXPECT_EQ(r.SynWeightMaxRandom, c.outMaxRandom);
        EXPECT_EQ(r.SynWeightDefault, c.outDefault);
        EXPECT_EQ(r.SynWeightRandomize, 1);
        // The word default is turned into a fixed id, so later code can compare all targets as 16
        // bytes. The index 0 beside it does not mean neuron type 0.
        EXPECT_EQ(memcmp(r.target, kDefaultRuleTarget, 16), 0);
        EXPECT_EQ(r.targetIndex, 0);
    }
}

TEST_F(BaseNeuronTest, StdpFactorsOfRulesHaveDefaultsAndBounds) {
    // Each factor falls back by itself, as the last row shows with only the plus factor given.
    // Values beyond one million in either direction are cut to that limit.
    const struct {
        const char* extra;
        f32 plus, minus;
    } cases[] = {
        {"", 0.00008f, -0.00014f},
        {"<StdpAPlusFac>2e6</StdpAPlusFac><StdpAMinusFac>-3e6</StdpAMinusFac>", 1000000, -1000000},
        {"<StdpAPlusFac>0.5</StdpAPlusFac>", 0.5f, -0.00014f},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Parse(BaseType(Rule("default", Weights("0", "1", "1", "0", "1") + c.extra))));
        EXPECT_EQ(type->rules[0].StdpAPlusFac, c.plus);
        EXPECT_EQ(type->rules[0].StdpAMinusFac, c.minus);
    }
}

TEST_F(BaseNeuronTest, RuleListReadsOnlyItemsNamedLikeRulesAndNeedsADefault) {
    // The only rule here that enables STDP and is not a default, so it serves both for the
    // capability flag and for the case without any default.
    const std::string other = Rule("57cd6fef-29a9-4ed2-ada9-32748aa58397", Weights("0", "5", "2", "1", "3", "1"));
    // Letters around the item name are allowed; other children are skipped without a message.
    ASSERT_TRUE(Parse(BaseType("<Note>x</Note><MySynWeightParamsB><Target>the default rule</Target>" +
                               Weights("0", "1", "1", "0", "1") + "</MySynWeightParamsB>")));
    // The Note is not counted, and the target text "the default rule" passes as a default although
    // it is more than the bare word.
    EXPECT_EQ(type->rules.size(), 1u);
    EXPECT_EQ(log, "");

    // A later default takes the place of an earlier one.
    ASSERT_TRUE(Parse(BaseType(Rule("default", Weights("0", "1", "1", "0", "1")) + other +
                               Rule("default", Weights("0", "2", "1", "0", "2", "0")))));
    // The earlier default stays in the list; only defaultRuleIndex moves on to the later one.
    EXPECT_EQ(type->rules.size(), 3u);
    EXPECT_EQ(type->defaultRuleIndex, 2u);
    EXPECT_EQ(type->rules[2].EnableSTDP, 0);
    EXPECT_EQ(type->stdpCapable, 1);  // from the second rule
    // "true" is no number: named where it is, and the type is refused rather than read as off.
    log.clear();
    EXPECT_FALSE(Parse(BaseType(Rule("default", Weights("0", "2", "1", "0", "2", "true")))));
    EXPECT_TRUE(Logged("<EnableSTDP> \"true\" is not a whole number\n")) << log;
    TakeBadNumberCount();

    // A single valid rule for one target is not enough, because targets without a rule of their
    // own would have nothing to fall back on. Both the inner and the outer message are logged.
    EXPECT_FALSE(Parse(BaseType(other)));
    EXPECT_TRUE(Logged("Missing or invalid default rule while parsing <SynapseRules> -> <SynWeightParams> for base "
                       "neuron type T!"));
    EXPECT_TRUE(Logged("Error encountered while parsing <SynapseRules> for base neuron type T!"));
}

TEST_F(BaseNeuronTest, FindSynWeightRuleSkipsTheDefaultAndFallsBackToIt) {
    ASSERT_TRUE(Parse(BaseType(Rule("57cd6fef-29a9-4ed2-ada9-32748aa58397", Weights("0", "2", "1", "0", "2")) +
                               Rule("default", Weights("0", "9", "1", "0", "9")) +
                               Rule("295c15b1-043f-44ee-84f3-ba09a449de23", Weights("0", "5", "1", "0", "5")))));
    // The indexes are set by hand to stand for resolved targets. The maxima 2, 9 and 5 differ so
    // that the result tells which rule was returned, and the default sits in the middle so that
    // its position gives no help.
    type->rules[0].targetIndex = 2;
    type->rules[2].targetIndex = 5;
    EXPECT_EQ(type->FindSynWeightRule(2).SynWeightMax, 2.0f);
    EXPECT_EQ(type->FindSynWeightRule(5).SynWeightMax, 5.0f);
    // The default rule's own targetIndex is 0, but it is not a rule for type 0.
    EXPECT_EQ(type->FindSynWeightRule(0).SynWeightMax, 9.0f);
    // No rule has this target, so the default with its maximum of 9 is returned.
    EXPECT_EQ(type->FindSynWeightRule(127).SynWeightMax, 9.0f);
}

TEST_F(BaseNeuronTest, StdpParametersDefaultToTheSomaLevels) {
    const std::string rules = Rule("default", Weights("0", "1", "1", "0", "1", "1"));
    // Vr and Vt lie outside the range allowed for the thresholds, which makes a clamped value
    // distinguishable from one that was copied.
    const std::string wideSoma =
        "<C>100</C><Vr>-600</Vr><Vt>700</Vt><Vp>35</Vp><k>0.7</k><a>0.03</a><b>-2</b><c>-50</c><d>100</d>";

    // Without the element: defaults, unclamped even outside [-500, 500].
    ASSERT_TRUE(Parse(BaseType(rules, "", wideSoma)));
    EXPECT_EQ(type->hasStdpParams, 0);
    EXPECT_EQ(type->StdpTPlusFac, 7.0f);
    EXPECT_EQ(type->StdpTMinusFac, 10.0f);
    EXPECT_EQ(type->StdpTXFac, 15.0f);
    // The plus threshold comes from the soma's Vt and the minus threshold from its Vr.
    EXPECT_EQ(type->StdpThetaPlus, 700.0f);
    EXPECT_EQ(type->StdpThetaMinus, -600.0f);

    // With an empty element: the same defaults, clamped.
    ASSERT_TRUE(Parse(BaseType(rules, "<PostSynStdpParams></PostSynStdpParams>", wideSoma)));
    EXPECT_EQ(type->hasStdpParams, 1);
    EXPECT_EQ(type->StdpThetaPlus, 500.0f);
    EXPECT_EQ(type->StdpThetaMinus, -500.0f);

    ASSERT_TRUE(Parse(BaseType(rules,
                               "<PostSynStdpParams><StdpTPlusFac>0</StdpTPlusFac><StdpTMinusFac>1e9</StdpTMinusFac>"
                               "<StdpTXFac>20</StdpTXFac><StdpThetaPlus>-45</StdpThetaPlus></PostSynStdpParams>")));
    // A time constant of 0 is raised to the float epsilon, since PrecomputeStdp takes its inverse
    // and would otherwise divide by zero. At the other end 1e9 is cut to 100000.
    EXPECT_EQ(type->StdpTPlusFac, 1.1920929e-7f);
    EXPECT_EQ(type->StdpTMinusFac, 100000.0f);
    EXPECT_EQ(type->StdpTXFac, 20.0f);
    EXPECT_EQ(type->StdpThetaPlus, -45.0f);
    EXPECT_EQ(type->StdpThetaMinus, -60.0f);  // soma Vr
}

TEST_F(BaseNeuronTest, PrecomputeStdpDerivesDecaysInDoublePrecision) {
    ASSERT_TRUE(Parse(BaseType(Rule("default", Weights("0", "1", "1", "0", "1")),
                               "<PostSynStdpParams><StdpTPlusFac>8</StdpTPlusFac><StdpTMinusFac>12</StdpTMinusFac>"
                               "<StdpTXFac>15</StdpTXFac><StdpThetaMinus>-65</StdpThetaMinus></PostSynStdpParams>")));
    type->PrecomputeStdp();
    // The inverse of 8 is 0.125, and one step of decay is exp(-0.125), evaluated in double and
    // rounded to float once at the end.
    EXPECT_EQ(type->invTPlus, 0.125f);
    EXPECT_EQ(type->decayPlus, f32(exp(-0.125)));
    EXPECT_EQ(type->invTMinus, 1.0f / 12.0f);
    // The inverse is rounded to float before it is widened for exp. Working with 1.0 / 12.0 in
    // double throughout could differ in the last bit, and these comparisons are exact.
    EXPECT_EQ(type->decayMinus, f32(exp(-f64(1.0f / 12.0f))));
    // 3025 is 55 squared, so the threshold of -65 is not squared as it stands, which would give
    // 4225.
    EXPECT_EQ(type->thetaMinusSq, 3025.0f);
    EXPECT_EQ(type->invThetaMinusSq, 1.0f / 3025.0f);
    // Entry i holds exp(-i / 15) for the StdpTXFac of 15: entry 0 is 1, entry 15 is exp(-1), and
    // 255 is the highest entry checked.
    EXPECT_EQ(type->xDecayTable[0], 1.0f);
    EXPECT_EQ(type->xDecayTable[15], f32(exp(-1.0)));
    EXPECT_EQ(type->xDecayTable[255], f32(exp(-255.0 / 15.0)));
}

TEST_F(BaseNeuronTest, QuarticModelIsRefusedAfterBothParameterSetsAreFound) {
    XMLDocument quartic;
    ASSERT_EQ(quartic.LoadFile((FixtureDir() + "/base-quartic.xml").c_str()), tinyxml2::XML_SUCCESS);
    const XMLElement* element = quartic.RootElement()->FirstChildElement();
    SBaseNeuron neuron;
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(neuron.Parse(element)); },
                          "Unsupported neuron model encountered while parsing base neuron params!"),
              1);
    // The model is stored before the refusal, so a type whose parse failed can still hold values
    // and its fields alone do not show that it is usable.
    EXPECT_EQ(neuron.model, ModelQuartic);

    // Without its soma set the missing set is reported first.
    const_cast<XMLElement*>(element)->FirstChildElement("ModelParams")->DeleteChild(
        const_cast<XMLElement*>(element)->FirstChildElement("ModelParams")->FirstChildElement("soma"));
    log.clear();
    // A second object keeps the state left by the first parse out of this check.
    SBaseNeuron again;
    EXPECT_FALSE(again.Parse(element));
    EXPECT_TRUE(Logged("Unable to find neuron model SOMA parameters <soma> for base neuron type NonBasketLtsQuartic!"));
    // Parsing ends at the missing soma set and never reaches the check of the model.
    EXPECT_FALSE(Logged("Unsupported"));
}

TEST_F(BaseNeuronTest, TheFirstMissingParameterOfASetIsReported) {
    // Several gaps: the reading order (C, Vr, Vt, Vp, k, a, b, c, d) decides which one is named.
    ASSERT_FALSE(Parse(BaseType(Rule("default", Weights("0", "1", "1", "0", "1")), "",
                                "<C>1</C><Vr>1</Vr><Vp>1</Vp><a>1</a><b>1</b><c>1</c>")));
    // The set lacks Vt, k and d. Vt comes first in the reading order, and parsing stops there, so
    // the other two stay unmentioned.
    EXPECT_TRUE(Logged("Missing Vt parameter!"));
    EXPECT_FALSE(Logged("Missing k parameter!"));
    EXPECT_FALSE(Logged("Missing d parameter!"));
}

TEST_F(BaseNeuronTest, UnknownCategoryAndExtypeWordsAreStoredAs255) {
    std::string xml = BaseType(Rule("default", Weights("0", "1", "1", "0", "1")));
    // The lengths 22 and 10 are those of the replaced words; they have to change with the text in
    // BaseType.
    xml.replace(xml.find("BNF_CORTICAL_PYRAMIDAL"), 22, "bnf_cortical_giant");
    xml.replace(xml.find("Excitatory"), 10, "excitatory ");
    // Unknown words neither fail the parse nor log anything, so whoever reads these two fields
    // must be ready for 255.
    ASSERT_TRUE(Parse(xml));
    EXPECT_EQ(type->category, 255);
    EXPECT_EQ(type->extype, 255);
    EXPECT_EQ(log, "");
}

TEST_F(BaseNeuronTest, InitNeuronStateStartsEveryCompartmentAtRest) {
    // An AdEx cell rests at El, not at its reset level Vr; the three fast traces start at Vr.
    SBaseNeuron adex;
    adex.extype = ExTypeExcitatory;
    adex.model = ModelAdex;
    adex.Gup = 1.25f;
    adex.Gdn = 0.75f;
    adex.somaParams[ParamVr] = -60;
    adex.somaParams[ParamAdexEl] = -65;
    adex.dendriteParams[ParamVr] = -58;
    adex.dendriteParams[ParamAdexEl] = -64;

    SCompartment compartments[3];
    // A fill pattern makes any field that InitNeuronState forgets show up as an odd value instead
    // of a plausible zero.
    memset(compartments, 0x5a, sizeof compartments);
    SNeuronRecord record{};
    record.compartments = compartments;
    record.compartmentCount = 3;
    record.typeIndex = 7;
    // A bit set beforehand shows that the extended flag is added to the flags and does not replace
    // them.
    record.flags = NeuronAxonsBuilt;
    // The row must match the record's typeIndex, because the model is looked up there. This writes
    // to the engine's shared table directly, without a project.
    NeuronTypeTables.typeModel[7] = ModelAdex;
    adex.InitNeuronState(&record);

    EXPECT_EQ(record.flags, NeuronAxonsBuilt | NeuronExtendedType);
    EXPECT_EQ(record.Gup, 1.25f);
    EXPECT_EQ(record.Gdn, 0.75f);
    // Compartment 0 takes the soma parameters and the others take the dendrite ones: rest at El,
    // -65 against -64, and reset at Vr, -60 against -58.
    const struct {
        f32 rest, reset;
    } expected[3] = {{-65, -60}, {-64, -58}, {-64, -58}};
    for (u32 i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const SCompartment& c = compartments[i];
        EXPECT_EQ(c.v, expected[i].rest);
        EXPECT_EQ(c.vTrace, expected[i].rest);
        for (f32 trace : c.vTraceRing) EXPECT_EQ(trace, expected[i].reset);
        EXPECT_EQ(c.u, 0.0f);
        EXPECT_EQ(c.ltdScale, 1.0f);
        EXPECT_EQ(c.vTraceSum, 0.0f);
    }

    // The model is the type table's: under "izhikevich" every kind rests at Vr. An inhibitory
    // type leaves the flag bit alone.
    NeuronTypeTables.typeModel[7] = ModelIzhikevich;
    adex.extype = ExTypeInhibitory;
    record.flags = 0;
    // The type's own model field still says AdEx, so resting at -60 and -58 proves that the table
    // decides.
    adex.InitNeuronState(&record);
    EXPECT_EQ(record.flags, 0);
    EXPECT_EQ(compartments[0].v, -60.0f);
    EXPECT_EQ(compartments[2].vTrace, -58.0f);
    // Puts the shared row back to 0, since the table outlives this test and others in the same
    // process read it.
    NeuronTypeTables.typeModel[7] = 0;
}

}  // namespace
