/*
 * Writes neuron type definitions as XML text, parses them and checks the stored fields, the tables
 * indexed by slot and the messages in the log. A parsing test starts from pieces that together
 * form a valid cortical type, replaces the ones it is about and joins them. The base types are
 * loaded into the project beforehand, because a definition names its base by id. Ignored
 * duplicates are logged at level 2 and the parse goes on; a rejected definition is logged at level
 * 3 and the parse returns false. The tables that need indices of other types are built in separate
 * steps after parsing.
 */
#include "NeuroProject/Neuron.h"
#include "NeuroProject/NeuroProject.h"
#include "testsupport/NeuroProject/FixtureLibrary.h"
#include "LogCapture.h"

#include <tinyxml2.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using tinyxml2::XMLDocument;

// Must be the id of the first entry in the library's base neurons, since the tests expect it to
// resolve to base type 0.
const char* const kPyramidalBase = "57cd6fef-29a9-4ed2-ada9-32748aa58397";
const char* const kSynA = "1dc3b4d1-8d58-4d1a-9d54-46c2d603bf48";
const char* const kSynB = "b2dc5962-bb46-4ae1-a4d9-749aec2a3f39";
// No neuron type with this id is loaded in the project. Parsing only stores the ids of other
// types, so the rules below are accepted all the same.
const char* const kOtherType = "e93a6f6f-c595-4195-8cb3-b13a149c660e";
const char* const kThirdType = "50b80122-2880-4135-975d-8b7992a058b2";

// Makes one spread entry. The spread is given in micrometres; a layer of 0 leaves out the layer
// element, as for the thalamus, and a null branching leaves out the branching probability, which
// is then read as 0.
std::string Arbor(const char* structure, int layer, const char* spread, const char* branching = nullptr) {
    std::string xml = std::string("<Arbor name=\"") + structure + "\">";
    if (layer > 0) xml += "<Layer>" + std::to_string(layer) + "</Layer>";
    xml += std::string("<Spread>") + spread + "</Spread>";
    if (branching) xml += std::string("<BrPr>") + branching + "</BrPr>";
    return xml + "</Arbor>";
}

// Makes one target rule with its list of sources. Layers are counted from 1 in the XML, and 0
// leaves the element out. The extra text goes in before the rule list, for optional values such as
// Cortical.
std::string Segment(int layer, const std::string& rules, const char* extra = "") {
    std::string xml = "<TargetRule>";
    if (layer > 0) xml += "<Layer>" + std::to_string(layer) + "</Layer>";
    return xml + extra + "<RuleList>" + rules + "</RuleList></TargetRule>";
}

std::string PreSyn(const char* id, const char* ratio) {
    return std::string("<PreSynType><id>") + id + "</id><ConnRatio>" + ratio + "</ConnRatio></PreSynType>";
}

// The parts of an extended neuron model, each a piece of XML; a test changes some and joins them.
struct SNeuronXml {
    std::string head = std::string("<name>T</name><desc>test type</desc><baseid>") + kPyramidalBase +
                       "</baseid><id>aaaaaaaa-0000-4000-8000-000000000001</id>";
    // The extent from layer 2 to 3 belongs with the connectivity below, which has one segment for
    // each of the two layers. Changing one without the other can make the definition invalid.
    std::string home = "<Home>cortex</Home><Layer>3</Layer><LayerTop>2</LayerTop><LayerBottom>3</LayerBottom>";
    std::string soma = "<SomaSize>15</SomaSize>";
    // Empty by default, so a plain definition has no metaplasticity elements at all.
    std::string meta;
    std::string bias = "<AxonDistanceBias>1.0</AxonDistanceBias>";
    std::string axonal = "<AxonalSpreads>" + Arbor("cortex", 3, "300") + "</AxonalSpreads>";
    std::string projections = "<AxonalProjections><Bifurcation><Target>local</Target></Bifurcation></AxonalProjections>";
    std::string dendritic = "<DendriteSpreads>" + Arbor("cortex", 3, "150") + "</DendriteSpreads>";
    // A definition without a default synapse rule is rejected, so the standard parts carry one.
    std::string formation =
        std::string("<SynFormationParams><Synapse target=\"default\"><id>") + kSynA + "</id></Synapse></SynFormationParams>";
    std::string connectivity = "<ConnectivityParams>" + Segment(2, PreSyn(kOtherType, "1")) +
                               Segment(3, PreSyn(kOtherType, "1")) + "</ConnectivityParams>";

    std::string Xml() const {
        return "<ExtendedNeuronParams>" + head + home + soma + meta + bias + axonal + projections + dendritic +
               formation + connectivity + "</ExtendedNeuronParams>";
    }
};

// Has no layer elements; a thalamic type is placed in slot 6 without them.
const std::string kThalamicHome = "<Home>thalamus</Home>";
std::string ThalamicConnectivity(const std::string& segments) {
    return "<ConnectivityParams>" + segments + "</ConnectivityParams>";
}

// Holds the project with its base types and the type parsed last. That type stays available after
// a failed parse, so a test can also look at what was stored before the failure.
class NeuronTypeTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        CFixtureLibrary library;
        ASSERT_TRUE(library.Open());
        const tinyxml2::XMLElement* root = library.Doc("BaseNeurons.xml")->RootElement();
        for (const tinyxml2::XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
            // The unique_ptr frees the object if its parse fails and the assertion leaves SetUp.
            // Only a parsed base type is released to the project.
            auto base = std::make_unique<SBaseNeuron>();
            ASSERT_TRUE(base->Parse(e));
            ASSERT_TRUE(project.AddBaseType(base.release()));
        }
        // Two different factors, so that the expected spreads show which of them was applied to a
        // slot.
        project.params.AxonalSpreadScaleFac = 2.5f;
        project.params.AxonalSpreadScaleFacTha = 1.5f;
    }

    bool Parse(const SNeuronXml& parts) {
        doc.Parse(parts.Xml().c_str());
        // Guards the test's own text: malformed XML is reported here instead of appearing as a
        // rejected definition.
        EXPECT_EQ(doc.ErrorID(), tinyxml2::XML_SUCCESS) << parts.Xml();
        // A fresh object for each parse, so no field of an earlier definition can carry over.
        type = std::make_unique<SNeuron>();
        // Must be set before the parse, which takes the base types and the spread factors from the
        // project.
        type->project = &project;
        return type->Parse(doc.RootElement());
    }

    CNeuroProject project;
    XMLDocument doc;
    std::unique_ptr<SNeuron> type;
};

TEST_F(NeuronTypeTest, CorticalTypeReadsLayersSlotsAndIds) {
    SNeuronXml parts;
    ASSERT_TRUE(Parse(parts)) << log;
    EXPECT_EQ(type->name, "T");
    EXPECT_EQ(type->base, project.baseTypes[0]);
    EXPECT_EQ(type->baseIndex, 0);
    EXPECT_EQ(type->Home, HomeCortex);
    EXPECT_EQ(type->Region, -1);
    // Layers are stored from 0: layer 3 in the XML becomes 2, and the extent 2 to 3 becomes 1 to
    // 2. For a cortical type the slot equals the stored layer.
    EXPECT_EQ(type->Layer, 2);
    EXPECT_EQ(type->homeSlot, 2);
    EXPECT_EQ(type->LayerTop, 1);
    EXPECT_EQ(type->LayerBottom, 2);
    EXPECT_EQ(type->topSlot, 1);
    EXPECT_EQ(type->bottomSlot, 2);
    ASSERT_EQ(type->segments.size(), 2u);
    // The home segment is an index into the segment list, not a slot. Home slot 2 is served by the
    // second segment, so the index is 1.
    EXPECT_EQ(type->homeSegment, 1);
    EXPECT_EQ(type->segmentBySlot[1], 0);
    EXPECT_EQ(type->segmentBySlot[2], 1);
    // 255 marks a slot without a segment.
    EXPECT_EQ(type->segmentBySlot[0], 255);
    // The segments give neither value, so these are the defaults: 1 for the synapse number and -1
    // for a Cortical that was not given.
    EXPECT_EQ(type->segments[0].NumSynapses, 1.0f);
    EXPECT_EQ(type->segments[0].Cortical, -1.0f);
    EXPECT_EQ(type->FillStrategy, FillNone);
    EXPECT_EQ(type->NumNeuronsRel, -1.0f);
    EXPECT_EQ(log, "");
}

TEST_F(NeuronTypeTest, ThalamicTypeNeedsNoLayersAndItsLastSegmentIsHome) {
    SNeuronXml parts;
    parts.home = kThalamicHome;
    parts.axonal = "<AxonalSpreads>" + Arbor("thalamus", 0, "400") + "</AxonalSpreads>";
    parts.dendritic = "<DendriteSpreads>" + Arbor("thalamus", 0, "200") + "</DendriteSpreads>";
    // Both segments land in slot 6 although the second names layer 4, because layers count only
    // for a cortical home.
    parts.connectivity = ThalamicConnectivity(Segment(0, PreSyn(kOtherType, "0.5")) +
                                              Segment(4, PreSyn(kThirdType, "0.5")));  // a Layer is not read
    ASSERT_TRUE(Parse(parts)) << log;
    EXPECT_EQ(type->Layer, 0);
    EXPECT_EQ(type->LayerTop, 0);
    EXPECT_EQ(type->LayerBottom, 0);
    // Slot 6 follows the six cortical slots 0 to 5, and the whole extent collapses onto it.
    EXPECT_EQ(type->homeSlot, 6);
    EXPECT_EQ(type->topSlot, 6);
    EXPECT_EQ(type->bottomSlot, 6);
    ASSERT_EQ(type->segments.size(), 2u);
    EXPECT_EQ(type->segments[0].slot, 6);
    EXPECT_EQ(type->segments[1].slot, 6);
    EXPECT_EQ(type->segments[1].layer, 0);
    EXPECT_EQ(type->homeSegment, 1);
    EXPECT_EQ(type->segmentBySlot[6], 1);  // the later segment of the slot replaces the earlier
}

TEST_F(NeuronTypeTest, BrainstemHomeFailsTheLoadAtLevelThreeInsteadOfEndingTheProcess) {
    SNeuronXml parts;
    parts.home = "<Home>brainstem</Home>";
    // LoggedLevel runs the lambda and gives the level at which the message was logged, so one
    // statement checks the failed parse, the text and the level.
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(Parse(parts)); }, "Fatal error occured during neuron T parameter parsing!"),
              3);
}

TEST_F(NeuronTypeTest, LayerExtentIsSwappedIntoOrder) {
    SNeuronXml parts;
    parts.home = "<Home>cortex</Home><Layer>3</Layer><LayerTop>5</LayerTop><LayerBottom>2</LayerBottom>";
    // The swapped extent covers layers 2 to 5, and each of them needs a segment for the definition
    // to be accepted.
    parts.connectivity = "<ConnectivityParams>" + Segment(2, PreSyn(kOtherType, "1")) +
                         Segment(3, PreSyn(kOtherType, "1")) + Segment(4, PreSyn(kOtherType, "1")) +
                         Segment(5, PreSyn(kOtherType, "1")) + "</ConnectivityParams>";
    ASSERT_TRUE(Parse(parts)) << log;
    // Top 5 and bottom 2 are exchanged to 2 and 5, stored from 0 as 1 and 4. The slots follow the
    // swapped values.
    EXPECT_EQ(type->LayerTop, 1);
    EXPECT_EQ(type->LayerBottom, 4);
    EXPECT_EQ(type->topSlot, 1);
    EXPECT_EQ(type->bottomSlot, 4);
}

TEST_F(NeuronTypeTest, SomaSizeAndDistanceBiasAreClamped) {
    const struct {
        const char* text;
        f32 micrometres;  // after clamping; stored in millimetres
    } sizes[] = {{"0.5", 1.0f}, {"800", 500.0f}, {"18", 18.0f}};
    for (const auto& c : sizes) {
        SNeuronXml parts;
        parts.soma = std::string("<SomaSize>") + c.text + "</SomaSize>";
        ASSERT_TRUE(Parse(parts));
        // Repeats the conversion in the same float arithmetic, so the results can be compared
        // exactly: 800 is first clamped to 500 and then stored as 0.5 mm.
        const f32 mm = c.micrometres * 0.001f;
        EXPECT_EQ(type->SomaSize, mm) << c.text;
        EXPECT_EQ(type->somaSizeSq, mm * mm);
    }
    // Still the type from the last row, 18 micrometres. The comparison has a tolerance because 18
    // * 0.001f need not be the same float as 0.018f.
    EXPECT_FLOAT_EQ(type->SomaSize, 0.018f);
    // The bias is held between the float epsilon and 30, so a given 0 never stays zero. The linear
    // flag is set only very near 1: 1.0005 still counts as linear, 0.9985 no longer does.
    const struct {
        const char* text;
        f32 bias;
        u8 linear;
    } biases[] = {{"1.0005", 1.0005f, 1}, {"45", 30.0f, 0},     {"1", 1.0f, 1},
                  {"0.9985", 0.9985f, 0}, {"0", 1.1920929e-7f, 0}, {"2.5", 2.5f, 0}};
    for (const auto& c : biases) {
        SNeuronXml parts;
        parts.bias = std::string("<AxonDistanceBias>") + c.text + "</AxonDistanceBias>";
        ASSERT_TRUE(Parse(parts));
        EXPECT_EQ(type->AxonDistanceBias, c.bias) << c.text;
        EXPECT_EQ(type->linearFalloff, c.linear) << c.text;
    }
}

TEST_F(NeuronTypeTest, SpreadsAreClampedInMillimetresAndScaledPerSlot) {
    SNeuronXml parts;
    // The first two arbors lie outside the limits: 20 micrometres is raised to 0.05 mm and 12000
    // is lowered to 8 mm. A branching probability of 2 becomes 1.
    parts.axonal = "<AxonalSpreads>" + Arbor("cortex", 2, "20", "0.4") + Arbor("cortex", 3, "12000", "2") +
                   Arbor("cortex", 5, "400") + "</AxonalSpreads>";
    ASSERT_TRUE(Parse(parts)) << log;
    ASSERT_EQ(type->axonalSpreads.size(), 3u);
    EXPECT_EQ(type->axonalSpreads[0].Spread, 0.05f);
    EXPECT_EQ(type->axonalSpreads[0].BrPr, 0.4f);
    EXPECT_EQ(type->axonalSpreads[1].Spread, 8.0f);
    EXPECT_EQ(type->axonalSpreads[1].BrPr, 1.0f);
    EXPECT_EQ(type->axonalSpreads[2].BrPr, 0.0f);
    // The slot tables hold the clamped spread times the cortical factor: 0.05 * 2.5 = 0.125 for
    // layer 2 and 8 * 2.5 = 20 for layer 3. The entries in the list stay unscaled.
    EXPECT_EQ(type->axonSpreadBySlot[1], 0.125f);
    EXPECT_EQ(type->axonSpreadBySlot[2], 20.0f);
    EXPECT_EQ(type->axonSpreadSqBySlot[2], 400.0f);
    // Written as a product so that it rounds like the scaling itself.
    EXPECT_EQ(type->axonSpreadBySlot[4], 2.5f * 0.4f);
    EXPECT_EQ(type->axonSpreadBySlot[0], 0.0f);
    // Lowest and highest slot with an arbor. Slots in between may be empty, as slot 3 is here.
    EXPECT_EQ(type->axonSlotLow, 1);
    EXPECT_EQ(type->axonSlotHigh, 4);
}

TEST_F(NeuronTypeTest, ThalamusAndRtnShareSlotSixAndTheWiderArborWins) {
    // Both orders are tried, so the result cannot come from the last arbor simply replacing the
    // one before.
    for (bool rtnFirst : {false, true}) {
        SNeuronXml parts;
        const std::string thalamus = Arbor("thalamus", 0, "1000"), rtn = Arbor("rtn", 0, "2000");
        parts.axonal = "<AxonalSpreads>" + Arbor("cortex", 3, "300") + (rtnFirst ? rtn + thalamus : thalamus + rtn) +
                       "</AxonalSpreads>";
        ASSERT_TRUE(Parse(parts)) << log;
        // The 2 mm arbor gets both factors: 2 * 2.5 * 1.5 = 7.5, squared 56.25. The narrower one
        // of 1 mm would give 3.75.
        EXPECT_FLOAT_EQ(type->axonSpreadBySlot[6], 7.5f);
        EXPECT_FLOAT_EQ(type->axonSpreadSqBySlot[6], 56.25f);
        EXPECT_EQ(type->axonSlotHigh, 6);
    }
}

TEST_F(NeuronTypeTest, DuplicateSpreadKeepsTheFirstWithAWarning) {
    SNeuronXml parts;
    // Five arbors with two repeats: the second entry for cortical layer 3 and the second for the
    // thalamus are dropped, which leaves three.
    parts.dendritic = "<DendriteSpreads>" + Arbor("cortex", 3, "150", "0.2") + Arbor("cortex", 3, "400", "0.9") +
                      Arbor("cortex", 2, "100") + Arbor("thalamus", 0, "50") + Arbor("thalamus", 0, "90") +
                      "</DendriteSpreads>";
    ASSERT_TRUE(Parse(parts));
    ASSERT_EQ(type->dendriticSpreads.size(), 3u);
    // Dendritic spreads are only converted to millimetres: 150 becomes 0.15, without the factor
    // 2.5 that axons get.
    EXPECT_EQ(type->dendSpreadBySlot[2], 0.15f);
    EXPECT_EQ(type->dendBranchProbBySlot[2], 0.2f);
    EXPECT_EQ(type->dendSpreadBySlot[1], 0.1f);
    EXPECT_EQ(type->dendSpreadBySlot[6], 0.05f);
    // The dropped 400 micrometres must not count here either, or the maximum would be 0.4.
    EXPECT_EQ(type->maxDendSpread, 0.15f);
    EXPECT_EQ(type->maxDendSpreadSq, 0.15f * 0.15f);
    // Parses the same text again to catch the message and its level; the duplicate is a warning
    // and does not fail the parse.
    EXPECT_EQ(LoggedLevel([&] { Parse(parts); },
                          "Duplicate dendritic arbor spread parameter found while parsing neuron T!  Extra parameter "
                          "will be ignored."),
              2);

    // Two entries are the same if their homes agree and, in the cortex, their layers too. Thalamic
    // entries match whatever their layers are, while the thalamus and the rtn stay different homes
    // even though they share slot 6.
    const SpreadEntry cortex3{1, 0, HomeCortex, 2}, cortex4{1, 0, HomeCortex, 3}, thalamus{1, 0, HomeThalamus, 0};
    EXPECT_TRUE(SNeuron::HasSpread(cortex3, {cortex3}));
    EXPECT_FALSE(SNeuron::HasSpread(cortex4, {cortex3, thalamus}));
    EXPECT_TRUE(SNeuron::HasSpread(SpreadEntry{1, 0, HomeThalamus, 4}, {thalamus}));
    EXPECT_FALSE(SNeuron::HasSpread(SpreadEntry{1, 0, HomeRtn, 0}, {thalamus}));
}

TEST_F(NeuronTypeTest, ProjectionsKeepTheFirstThreeAndDefaultToLocal) {
    SNeuronXml parts;
    parts.projections = "<AxonalProjections>"
                        "<Bifurcation><Target>cortex</Target><Hemi>contralateral</Hemi></Bifurcation>"
                        "<Note>not a projection</Note>"
                        "<Bifurcation2><Target>thalamus</Target><Hemi>ipsilateral</Hemi></Bifurcation2>"
                        "<Bifurcation><Target>local</Target><Hemi>contralateral</Hemi></Bifurcation>"
                        "<Bifurcation><Target>spinal</Target><Hemi>both</Hemi></Bifurcation>"
                        "<Bifurcation><Target>cortex</Target><Hemi>ipsilateral</Hemi></Bifurcation>"
                        "</AxonalProjections>";
    ASSERT_TRUE(Parse(parts)) << log;
    // Five projections are read, but only the first three go into the fixed array; the full list
    // keeps all five. The Note is skipped, while Bifurcation2 is accepted, so the element name
    // need not match exactly.
    EXPECT_EQ(type->projectionCount, 3);
    ASSERT_EQ(type->projectionList.size(), 5u);
    EXPECT_EQ(type->projections[0].target, TargetCortex);
    EXPECT_EQ(type->projections[0].hemisphere, HemiContralateral);
    EXPECT_EQ(type->projections[1].target, TargetThalamus);
    EXPECT_EQ(type->projections[2].target, TargetLocal);
    EXPECT_EQ(type->projections[2].hemisphere, 0);  // a local projection reads no side
    // An unknown target or side is stored as 255 and neither fails the parse nor writes to the
    // log.
    EXPECT_EQ(type->projectionList[3].target, 255);
    EXPECT_EQ(type->projectionList[3].hemisphere, 255);
    EXPECT_EQ(log, "");

    // A missing element and one without any projection are treated alike.
    for (const char* none : {"", "<AxonalProjections><Note/></AxonalProjections>"}) {
        parts.projections = none;
        // Cleared in each round, since the message from the first round would otherwise satisfy
        // the check in the second.
        log.clear();
        ASSERT_TRUE(Parse(parts));
        EXPECT_EQ(type->projectionCount, 1);
        EXPECT_EQ(type->projections[0].target, TargetLocal);
        EXPECT_EQ(type->projections[0].hemisphere, 0);
        // The default projection exists only in the fixed array, so the count is 1 while the list
        // stays empty.
        EXPECT_TRUE(type->projectionList.empty());
        EXPECT_TRUE(Logged("Neuron T contains no axonal projections! Local projection target will be created."));
    }
}

TEST_F(NeuronTypeTest, MetaplasticityNeedsARateAndTheSwitch) {
    // Without any of these elements the minimum stays at 0.05; once some are given, values left
    // out become 0, 1 and 0.001. A given minimum of -1 is clamped to 0 and a scaling of 3 to 1.
    // Without the switch the given rate of 2 is stored as 0.
    const struct {
        const char* meta;
        bool ok;
        u8 enabled;
        f32 rate, min, max, scaling;
    } cases[] = {
        {"", true, 0, 0, 0.05f, 1.0f, 0},
        {"<MetaTargetFiringRate>0.0</MetaTargetFiringRate><EnableMetaplasticity>1</EnableMetaplasticity>", true, 0, 0,
         0, 1, 0.001f},
        {"<MetaTargetFiringRate>2</MetaTargetFiringRate><EnableMetaplasticity>1</EnableMetaplasticity>"
         "<MetaMinSynWeightThresh>-1</MetaMinSynWeightThresh><MetaScalingFactor>3</MetaScalingFactor>",
         true, 1, 2, 0, 1, 1},
        {"<MetaTargetFiringRate>2</MetaTargetFiringRate>", true, 0, 0, 0, 1, 0.001f},
        {"<MetaTargetFiringRate>2</MetaTargetFiringRate><EnableMetaplasticity>1</EnableMetaplasticity>"
         "<MetaMinSynWeightThresh>0.6</MetaMinSynWeightThresh><MetaMaxSynWeightThresh>0.4</MetaMaxSynWeightThresh>",
         false, 1, 2, 0.6f, 0.4f, 0.001f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meta);
        SNeuronXml parts;
        parts.meta = c.meta;
        // The last row fails because its minimum 0.6 exceeds its maximum 0.4. The fields are
        // compared all the same, as they were stored before that check.
        EXPECT_EQ(Parse(parts), c.ok);
        EXPECT_EQ(type->metaplasticityEnabled, c.enabled);
        EXPECT_EQ(type->MetaTargetFiringRate, c.rate);
        EXPECT_EQ(type->MetaMinSynWeightThresh, c.min);
        EXPECT_EQ(type->MetaMaxSynWeightThresh, c.max);
        // The scaling factor is compared only in rows that give metaplasticity elements.
        if (c.meta[0]) {
            EXPECT_EQ(type->MetaScalingFactor, c.scaling);
        }
    }
}

TEST_F(NeuronTypeTest, RegionFillStrategyAndTargetBiasAreStored) {
    // A missing and an empty strategy both mean none. An unknown word is stored as 255 and the
    // parse still succeeds.
    const struct {
        const char* fill;
        u8 code;
    } fills[] = {{"", FillNone},
                 {"<FillStrategy></FillStrategy>", FillNone},
                 {"<FillStrategy>RandomFill</FillStrategy>", FillRandom},
                 {"<FillStrategy>rescale</FillStrategy>", FillRescale},
                 {"<FillStrategy>bogus</FillStrategy>", 255}};
    for (const auto& c : fills) {
        SNeuronXml parts;
        parts.head += "<Region>12</Region>";
        parts.projections += "<AxonalTargetBias><AxonRule><id>" + std::string(kOtherType) +
                             "</id><pref>ddendrite</pref></AxonRule><AxonRule><id>" + kThirdType +
                             "</id><pref>axon</pref></AxonRule></AxonalTargetBias>";
        // The length of the opening tag is the position just behind it, so the strategy becomes
        // the first child, ahead of the segments.
        parts.connectivity.insert(std::string("<ConnectivityParams>").size(), c.fill);
        ASSERT_TRUE(Parse(parts)) << c.fill;
        EXPECT_EQ(type->FillStrategy, c.code) << c.fill;
        // The region is stored as given, not lowered by one as the layers are.
        EXPECT_EQ(type->Region, 12);
        ASSERT_EQ(type->axonTargetRules.size(), 2u);
        EXPECT_EQ(type->axonTargetRules[0].pref, CompartmentDistalDendrite);
        // A preference that is not recognised becomes 255, but the rule itself is kept.
        EXPECT_EQ(type->axonTargetRules[1].pref, 255);
    }
}

TEST_F(NeuronTypeTest, SynapseFormationRulesNeedOneDefaultAndNoDuplicates) {
    auto rule = [](const char* target, const char* synapse) {
        return std::string("<Synapse target=\"") + target + "\"><id>" + synapse + "</id></Synapse>";
    };
    SNeuronXml parts;
    // The default rule may stand anywhere in the list and may be written as "default" or "use
    // default". The element with another name is skipped, so three rules remain.
    parts.formation = "<SynFormationParams>" + rule(kOtherType, kSynB) + "<Other target=\"x\"/>" +
                      rule("use default", kSynA) + rule(kThirdType, kSynA) + "</SynFormationParams>";
    ASSERT_TRUE(Parse(parts)) << log;
    ASSERT_EQ(type->synFormationRules.size(), 3u);
    EXPECT_EQ(type->synFormationRules[1].isDefault, 1);
    const u8 zero[16] = {};
    // A default rule names no target type, so its target id stays zero; the flag is what marks it.
    EXPECT_EQ(memcmp(type->synFormationRules[1].target, zero, 16), 0);
    EXPECT_EQ(type->synFormationRules[0].isDefault, 0);

    // Each row breaks one rule: no default, two defaults, or two rules for the same target. The
    // third row includes a default so that only the repeated target can be the cause.
    const struct {
        std::string rules;
        const char* message;
    } failures[] = {
        {rule(kOtherType, kSynA), "No default synaptic formation rule defined for neuron T!"},
        {rule("default", kSynA) + rule("default", kSynB),
         "Encountered double default rules while parsing synapse formation parameters for neuron T!"},
        {rule("default", kSynA) + rule(kOtherType, kSynA) + rule(kOtherType, kSynB),
         "Encountered an duplicate target rule while parsing synapse formation target parameters for neuron T!"},
    };
    for (const auto& f : failures) {
        parts.formation = "<SynFormationParams>" + f.rules + "</SynFormationParams>";
        EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(Parse(parts)); }, f.message), 3) << f.rules;
        // A failure leaves two messages, the exact cause and this general one.
        EXPECT_TRUE(Logged("Error during synaptic formation params parsing for neuron T!"));
    }
}

TEST_F(NeuronTypeTest, BuildSynapseTypeTableTakesTheLastMatchingRuleOrTheDefault) {
    SNeuron neuron;
    // Fills the indices directly, as the table is built from the indices and not from the ids. No
    // XML or project is needed.
    auto add = [&](u8 target, u8 synapse, u8 isDefault) {
        SynFormationRule r{};
        r.targetIndex = target;
        r.synapseTypeIndex = synapse;
        r.isDefault = isDefault;
        neuron.synFormationRules.push_back(r);
    };
    add(2, 7, 0);
    add(0, 9, 1);  // default (its targetIndex 0 is no rule for type 0)
    add(5, 4, 0);
    add(5, 6, 0);  // a later rule of the same target wins
    // A leftover value beyond the 8 types in use; the build must clear it to 0.
    neuron.synapseTypeByTarget[100] = 77;
    neuron.BuildSynapseTypeTable(8);
    // Target 2 takes synapse type 7, target 5 takes 6 from the later of its two rules, and the
    // other targets take 9 from the default.
    const u32 expected[8] = {9, 9, 7, 9, 9, 6, 9, 9};
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(neuron.synapseTypeByTarget[i], expected[i]) << i;
    for (u32 i = 8; i < kMaxNeuronTypes; ++i) EXPECT_EQ(neuron.synapseTypeByTarget[i], 0u) << i;
}

TEST_F(NeuronTypeTest, RuleListsKeepTheFirstDuplicateAndClampRatios) {
    SNeuronXml parts;
    // Of the five elements in the first list three become rules: the second entry for the same
    // source and the Comment are left out. The ratios 1.5 and -0.2 are clamped to 1 and 0.
    parts.connectivity = "<ConnectivityParams>" +
                         Segment(2, PreSyn(kOtherType, "1.5") + PreSyn(kThirdType, "-0.2") + PreSyn(kOtherType, "0.3") +
                                        "<Comment>x</Comment>" +
                                        PreSyn("ffffffff-ffff-ffff-ffff-ffffffffffff", "0.1"),
                                    "<Cortical>0.8</Cortical>") +
                         Segment(3, PreSyn(kOtherType, "1")) + "</ConnectivityParams>";
    ASSERT_TRUE(Parse(parts)) << log;
    const NeuronSegment& s = type->segments[0];
    ASSERT_EQ(s.rules.size(), 3u);
    EXPECT_EQ(s.rules[0].ConnRatio, 1.0f);
    EXPECT_EQ(s.rules[1].ConnRatio, 0.0f);
    // The id made up of f digits only does not name a type; it marks the rule as a wildcard.
    EXPECT_EQ(s.rules[2].wildcard, 1);
    EXPECT_EQ(s.rules[0].wildcard, 0);
    EXPECT_EQ(s.Cortical, 0.8f);
    // Parsed once more to catch the warning; a duplicate source does not reject the type.
    EXPECT_EQ(LoggedLevel([&] { Parse(parts); },
                          "Duplicate connectivity rules (pointing to the same neuron type within one <RuleList>) found "
                          "while parsing neuron T!  Duplicate entry will be ignored."),
              2);
}

TEST_F(NeuronTypeTest, ARuleMayBoundItsSourceAndTheBoundIsClamped) {
    const auto bounded = [](const char* id, const char* ratio, const char* most) {
        return std::string("<PreSynType><id>") + id + "</id><ConnRatio>" + ratio + "</ConnRatio><MaxRatio>" + most +
               "</MaxRatio></PreSynType>";
    };
    SNeuronXml parts;
    // The bounds cover a value in range, one above 1, one that is missing and one below 0.
    parts.connectivity = "<ConnectivityParams>" +
                         Segment(2, bounded(kOtherType, "0.3", "0.45") + bounded(kThirdType, "0.2", "1.5") +
                                        PreSyn("ffffffff-ffff-ffff-ffff-ffffffffffff", "0.5")) +
                         Segment(3, bounded(kOtherType, "1", "-1")) + "</ConnectivityParams>";
    ASSERT_TRUE(Parse(parts)) << log;
    const NeuronSegment& s = type->segments[0];
    ASSERT_EQ(s.rules.size(), 3u);
    EXPECT_EQ(s.rules[0].MaxRatio, 0.45f);
    // 1.5 is clamped to 1. The -1 in the second segment is clamped to 0, which is the same as
    // giving no bound.
    EXPECT_EQ(s.rules[1].MaxRatio, 1.0f);
    EXPECT_EQ(s.rules[2].MaxRatio, 0.0f);  // none given: no bound
    EXPECT_EQ(type->segments[1].rules[0].MaxRatio, 0.0f);
}

TEST_F(NeuronTypeTest, BlacklistIsReadWhereverItStandsAndResolved) {
    const std::string list = std::string("<ConnBlacklist><BlackListId>") + kOtherType +
                             "</BlackListId><Note/><BlackListId>" + kThirdType + "</BlackListId><MyBlackListIdX>" +
                             kOtherType + "</MyBlackListIdX></ConnBlacklist>";
    SNeuronXml parts;
    // The blacklist stands ahead of the segments here and must not be taken for one of them.
    parts.connectivity = "<ConnectivityParams>" + list + Segment(2, PreSyn(kOtherType, "1")) +
                         Segment(3, PreSyn(kOtherType, "1")) + "</ConnectivityParams>";
    ASSERT_TRUE(Parse(parts)) << log;
    // The Note is skipped, but MyBlackListIdX counts as an entry: a name only has to contain the
    // expected text.
    ASSERT_EQ(type->connBlacklist.size(), 3u);
    // Parsing only collects the ids. The flag is set once they have been resolved to type indices.
    EXPECT_EQ(type->hasBlacklist, 0);

    // Resolution against the loaded neuron types.
    SNeuron* loaded = type.release();
    ASSERT_TRUE(project.AddNeuronType(loaded));
    // The id table must exist before the list is resolved. None of the listed ids belongs to a
    // loaded type yet, so resolving fails, and the message checked next shows that this step was
    // reached.
    EXPECT_FALSE(project.BuildTypeIdTables() && loaded->ResolveBlacklist());
    EXPECT_TRUE(Logged("Invalid source neuron ID specified for connectivity black list for neuron T!"));
    memcpy(loaded->id, loaded->connBlacklist[1].id, 16);  // now every listed id is loaded...
    memcpy(loaded->connBlacklist[0].id, loaded->id, 16);
    memcpy(loaded->connBlacklist[2].id, loaded->id, 16);
    // The id of the loaded type has just been overwritten, so the table is built again before
    // resolving.
    ASSERT_TRUE(project.BuildTypeIdTables());
    EXPECT_TRUE(loaded->ResolveBlacklist());
    EXPECT_EQ(loaded->hasBlacklist, 1);
    // The only loaded type has index 0, and it now carries the listed id.
    EXPECT_EQ(loaded->connBlacklist[1].index, 0);

    // An empty list resolves successfully and leaves the flag at 0.
    SNeuron empty;
    empty.project = &project;
    EXPECT_TRUE(empty.ResolveBlacklist());
    EXPECT_EQ(empty.hasBlacklist, 0);
}

TEST_F(NeuronTypeTest, EveryLayerOfTheExtentNeedsASegment) {
    SNeuronXml parts;
    parts.home = "<Home>cortex</Home><Layer>4</Layer><LayerTop>2</LayerTop><LayerBottom>4</LayerBottom>";
    // The home layer 4 and the top layer 2 have segments, and only layer 3 between them has none.
    // That alone rejects the type, and the message names the layer counted from 1 as in the XML.
    parts.connectivity = "<ConnectivityParams>" + Segment(2, PreSyn(kOtherType, "1")) +
                         Segment(4, PreSyn(kOtherType, "1")) + "</ConnectivityParams>";
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(Parse(parts)); },
                          "Neuron T has no <TargetRule> in <ConnectivityParams> for cortical layer 3, which lies "
                          "between its <LayerTop> and <LayerBottom>!"),
              3);
}

}  // namespace
