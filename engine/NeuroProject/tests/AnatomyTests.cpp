/*
 * Checks how layer heights, synapse counts, cell shares and synapse overrides are read from XML
 * into a project. Small helpers assemble XML text, the fixture parses it into its own document and
 * hands the root element to the reader under test. The tests then compare the project's fields and
 * the captured log. Tests on counts and cell records first register neuron types and build the id
 * tables, and only then read the XML. Several tests read more than once into the same project, so
 * they also show what a later read replaces.
 */
#include "NeuroProject/Anatomy.h"
#include "NeuroProject/NeuroProject.h"
#include "LogCapture.h"

#include <tinyxml2.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// A null region leaves the Region element out. Layers and heights are passed as text in a list,
// not a map, so a test can repeat a layer, omit one or choose the order.
std::string Map(const char* region, const std::vector<std::pair<const char*, const char*>>& heights) {
    std::string xml = "<LayerThicknessMap>";
    if (region) xml += std::string("<Region>") + region + "</Region>";
    for (const auto& [layer, value] : heights) {
        xml += std::string("<LayerHeight layer=\"") + layer + "\">" + value + "</LayerHeight>";
    }
    return xml + "</LayerThicknessMap>";
}

// Six heights that sum to 1 (0.1 + 0.2 + 0.2 + 0.2 + 0.1 + 0.2), for tests where rescaling and its
// warning would be in the way.
std::vector<std::pair<const char*, const char*>> Even() {
    return {{"1", "0.1"}, {"2", "0.2"}, {"3", "0.2"}, {"4", "0.2"}, {"5", "0.1"}, {"6", "0.2"}};
}

// Each test gets a fresh project and document. Every parse into doc discards the previous tree, so
// an element pointer from an earlier helper call must not be kept.
class AnatomyTest : public LogCaptureTest {
protected:
    // An empty string gives a root element without any map, which is a different case from passing
    // a null element to the reader.
    bool ReadHeights(const std::string& maps) {
        doc.Parse(("<CortexLayerHeights>" + maps + "</CortexLayerHeights>").c_str());
        return ReadCortexLayerHeights(&project, doc.RootElement());
    }
    // A neuron type with segments in the given layers (0-based), registered with the project.
    SNeuron* AddType(const char* name, u8 home, std::vector<u8> layers) {
        auto* type = new SNeuron;
        type->name = name;
        type->Home = home;
        // The id's first byte is the number of types already registered plus one, so ids differ
        // within a test: 1 for the first type, 2 for the second. It has to be set before
        // AddNeuronType changes that size.
        type->id[0] = u8(project.neuronTypes.size() + 1);
        for (u8 layer : layers) {
            NeuronSegment segment{};
            segment.layer = layer;
            segment.NumSynapses = 1.0f;
            type->segments.push_back(segment);
        }
        EXPECT_TRUE(project.AddNeuronType(type));
        return type;
    }
    // The reader sets count afresh on each call and does not add to it: after a call that gave 1,
    // a call with two locations gives 2, not 3.
    bool ReadCounts(SNeuron* type, const std::string& locations, u32& count) {
        doc.Parse(("<SynCountList>" + locations + "</SynCountList>").c_str());
        return ReadSynCountList(&project, doc.RootElement(), type, count);
    }

    CNeuroProject project;
    XMLDocument doc;
};

// The heights sum to 0.1 + 5 * 0.2 = 1.1, so each one is divided by 1.1.
TEST_F(AnatomyTest, HeightsAreRescaledToSumToOneWithAWarning) {
    ASSERT_TRUE(ReadHeights(Map("default", {{"1", "0.1"}, {"2", "0.2"}, {"3", "0.2"}, {"4", "0.2"}, {"5", "0.2"},
                                            {"6", "0.2"}})));
    const SLayerThicknessMap& map = project.anatomy.layerMaps.at(0);
    EXPECT_NEAR(map.heights[0], 0.1f / 1.1f, 1e-6);
    EXPECT_NEAR(map.heights[1], 0.2f / 1.1f, 1e-6);
    // Reading the heights alone leaves the layer bounds at zero.
    for (const auto& bounds : map.layerBounds) {
        EXPECT_EQ(bounds[0], 0.0f);
        EXPECT_EQ(bounds[1], 0.0f);
    }
    EXPECT_EQ(LoggedLevel([&] { ReadHeights(Map("default", {{"1", "0.1"}, {"2", "0.2"}, {"3", "0.2"}, {"4", "0.2"},
                                                            {"5", "0.2"}, {"6", "0.2"}})); },
                          "sum of relative layer heights is not equal to 1.0. Values will be rescaled so their sum is "
                          "equal to 1.0"),
              2);

    log.clear();
    ASSERT_TRUE(ReadHeights(Map("default", Even())));
    EXPECT_EQ(log, "");  // a sum of 1 stays as it is
    // Index 4 is layer 5. The exact comparison shows that the value was kept as read and not
    // divided by a sum that is merely close to 1.
    EXPECT_EQ(project.anatomy.layerMaps[0].heights[4], 0.1f);

    // These add up to 4 * 0.01 + 2 * 0.005 = 0.05. Such a sum is refused, not scaled up.
    EXPECT_FALSE(ReadHeights(Map("default", {{"1", "0.01"}, {"2", "0.01"}, {"3", "0.01"}, {"4", "0.01"},
                                             {"5", "0.005"}, {"6", "0.005"}})));
    EXPECT_TRUE(Logged("sum of relative layer heights is too small!"));
}

TEST_F(AnatomyTest, RepeatedLayersPassTheCountButMissingOnesAreNamed) {
    std::vector<std::pair<const char*, const char*>> heights;
    // Layers 1 to 5 twice make ten entries, enough to get past the check on their number, so only
    // the test for each single layer can notice that 6 is absent.
    for (int round = 0; round < 2; ++round) {
        for (const char* layer : {"1", "2", "3", "4", "5"}) heights.push_back({layer, "0.2"});
    }
    EXPECT_FALSE(ReadHeights(Map("default", heights)));
    EXPECT_TRUE(Logged("missing <LayerHeight> data for cortical layer 6. This error can also happen"));
    EXPECT_FALSE(Logged("incorrect number"));

    // All six layers are tested before the map fails.
    log.clear();
    // Six entries but only layers 1 and 2, so four messages are due, one for each of layers 3 to
    // 6.
    EXPECT_FALSE(ReadHeights(Map("default", {{"1", "0.2"}, {"1", "0.2"}, {"1", "0.2"}, {"2", "0.2"}, {"2", "0.2"},
                                             {"2", "0.2"}})));
    for (int layer = 3; layer <= 6; ++layer) {
        EXPECT_TRUE(Logged("missing <LayerHeight> data for cortical layer " + std::to_string(layer) + ".")) << layer;
    }
}

TEST_F(AnatomyTest, RegionMapsPointToTheirOwnOrTheDefaultMap) {
    // The default map stands in the middle on purpose: the maps keep their file order, so its
    // index is 1 and not simply the first or last.
    ASSERT_TRUE(ReadHeights(Map("12", Even()) + Map("default", Even()) + Map("128", Even())));
    const auto& maps = project.anatomy.layerMaps;
    ASSERT_EQ(maps.size(), 3u);
    EXPECT_EQ(project.anatomy.defaultMapIndex, 1);
    EXPECT_EQ(maps[0].regionId, 12);
    // The default map carries region 0, a number that no map can ask for by itself because the
    // accepted range starts at 1.
    EXPECT_EQ(maps[1].regionId, 0);
    // The expected values are addresses of elements in layerMaps: regions 12 and 128 have their
    // own map, and every other slot, 0 included, shares the default one.
    for (u32 region = 0; region < kRegionMapCount; ++region) {
        const SLayerThicknessMap* expected = region == 12 ? &maps[0] : region == 128 ? &maps[2] : &maps[1];
        EXPECT_EQ(project.anatomy.regionMaps[region], expected) << region;
    }

    // A later map of the same region, and a second default, take the place of earlier ones.
    ASSERT_TRUE(ReadHeights(Map("default", Even()) + Map("12", Even()) + Map("12", Even()) + Map("default", Even())));
    // The file order is default, 12, 12, default at indexes 0 to 3. Index 3 also shows that a
    // second read starts a new list, since appending to the three earlier maps would have given 6.
    EXPECT_EQ(project.anatomy.defaultMapIndex, 3);
    EXPECT_EQ(project.anatomy.regionMaps[12], &project.anatomy.layerMaps[2]);
    EXPECT_EQ(project.anatomy.regionMaps[0], &project.anatomy.layerMaps[3]);
    EXPECT_EQ(project.anatomy.regionMaps[1], &project.anatomy.layerMaps[3]);

    // Two numbers just outside the range, a word and a negative number. A valid default map goes
    // with each, so the failure can come only from the bad region.
    for (const char* bad : {"0", "129", "abc", "-4"}) {
        log.clear();
        EXPECT_FALSE(ReadHeights(Map("default", Even()) + Map(bad, Even()))) << bad;
        EXPECT_TRUE(Logged("Region ID is invalid. Region ID should either be 'default' or a decimal number in range "
                           "between 1 and 128"))
            << bad;
    }
}

TEST_F(AnatomyTest, ADefaultMapIsRequired) {
    // Maps for single regions do not stand in for the default, which the remaining regions would
    // have to point to.
    EXPECT_FALSE(ReadHeights(Map("1", Even()) + Map("2", Even())));
    EXPECT_TRUE(Logged("While parsing brain anatomy, <CortexLayerHeights> -> Missing <LayerThicknessMap> for "
                       "Region=default!"));
    log.clear();
    EXPECT_FALSE(ReadHeights(""));
    EXPECT_TRUE(Logged("Missing <LayerThicknessMap> for Region=default!"));
    log.clear();
    // A null element is reported like an empty one and does not crash the reader.
    EXPECT_FALSE(ReadCortexLayerHeights(&project, nullptr));
    EXPECT_TRUE(Logged("Missing <LayerThicknessMap> for Region=default!"));
}

TEST_F(AnatomyTest, SynapseCountsGoToTheSegmentsOfTheirLayer) {
    SNeuron* thalamic = AddType("Tha", HomeThalamus, {0});
    // Segments hold 0-based layers while the XML counts from 1, so this type has one segment in
    // layer 2 of the file and two in layer 3.
    SNeuron* cortical = AddType("Ctx", HomeCortex, {1, 2, 2});
    ASSERT_TRUE(project.BuildTypeIdTables());

    u32 count = 0;
    ASSERT_TRUE(ReadCounts(thalamic, "<Location><NumSynapses>2e7</NumSynapses></Location>", count));
    EXPECT_EQ(count, 1u);
    // 2e7 is cut to 16777215, and the project's maximum is taken from the cut value, not from the
    // text.
    EXPECT_EQ(thalamic->segments[0].NumSynapses, 16777215.0f);
    EXPECT_EQ(project.maxSynapseCount, 16777215.0f);

    // A second location of a one-segment type counts again.
    ASSERT_TRUE(ReadCounts(thalamic,
                           "<Location><NumSynapses>5</NumSynapses></Location><Location><NumSynapses>7</NumSynapses>"
                           "</Location>",
                           count));
    // Both locations land on the only segment: the count rises to 2 while the later value, 7,
    // replaces the 5.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(thalamic->segments[0].NumSynapses, 7.0f);

    // A layer that holds two segments gives both the value and counts twice.
    ASSERT_TRUE(ReadCounts(cortical,
                           "<Location><Layer>3</Layer><NumSynapses>300</NumSynapses></Location>"
                           "<Loc/><Location><Layer>2</Layer><NumSynapses>-5</NumSynapses></Location>",
                           count));
    // Layer 3 fills two segments and layer 2 one, which makes 3; the Loc element adds nothing. The
    // negative number is stored as 0.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(cortical->segments[0].NumSynapses, 0.0f);
    EXPECT_EQ(cortical->segments[1].NumSynapses, 300.0f);
    EXPECT_EQ(cortical->segments[2].NumSynapses, 300.0f);
}

TEST_F(AnatomyTest, CellRecordsSetSharesAndCheckTheSegmentCount) {
    SNeuron* thalamic = AddType("Tha", HomeThalamus, {0});
    SNeuron* cortical = AddType("Ctx", HomeCortex, {1, 2});
    ASSERT_TRUE(project.BuildTypeIdTables());
    auto record = [](const SNeuron* type, const char* share, const std::string& locations) {
        char id[40];
        // Writes the id as text with the byte AddType assigned in front and zeros behind, so the
        // first type becomes 01000000-0000-0000-0000-000000000000. Both sides must change together
        // or no record finds its type.
        snprintf(id, sizeof id, "%02x000000-0000-0000-0000-000000000000", type->id[0]);
        return std::string("<CellRecord id=\"") + id + "\"><NumNeuronsRel>" + share +
               "</NumNeuronsRel><SynCountList>" + locations + "</SynCountList></CellRecord>";
    };
    const std::string one = "<Location><NumSynapses>10</NumSynapses></Location>";
    const std::string two = "<Location><Layer>2</Layer><NumSynapses>10</NumSynapses></Location>"
                            "<Location><Layer>3</Layer><NumSynapses>20</NumSynapses></Location>";
    // The cortical type has two records, 0.25 and then -2. Shares are clamped to the range 0 to 1,
    // so 1.5 becomes 1 and the final -2 becomes 0.
    doc.Parse(("<CellAllocations>" + record(thalamic, "1.5", one) + record(cortical, "0.25", two) +
               record(cortical, "-2", two) + "</CellAllocations>")
                  .c_str());
    ASSERT_TRUE(ReadCellAllocations(&project, doc.RootElement())) << log;
    EXPECT_EQ(thalamic->NumNeuronsRel, 1.0f);
    EXPECT_EQ(cortical->NumNeuronsRel, 0.0f);  // the later record wins
    EXPECT_EQ(cortical->segments[1].NumSynapses, 20.0f);
    EXPECT_EQ(project.maxSynapseCount, 20.0f);

    // Two locations for a type with one segment count as 2 against 1, which is how the mismatch is
    // noticed even though both have a segment to go to.
    doc.Parse(("<CellAllocations>" + record(thalamic, "0.5", one + one) + "</CellAllocations>").c_str());
    EXPECT_FALSE(ReadCellAllocations(&project, doc.RootElement()));
    EXPECT_TRUE(Logged("<SynCountList> block in the anatomy data for neuron Tha contains different number of entries "
                       "than defined neuron segments!"));
    EXPECT_FALSE(ReadCellAllocations(&project, nullptr));
}

TEST_F(AnatomyTest, OverridesSwitchOnOnlyTheSectionsGiven) {
    const char* xml = "<ProjectConfig><SynapticParams><SynParamOverride>"
                      "<SynParamOverrideI><SynWeightMinI>2</SynWeightMinI><SynWeightMaxI>250</SynWeightMaxI>"
                      "</SynParamOverrideI><Unrelated/>"
                      "</SynParamOverride></SynapticParams></ProjectConfig>";
    doc.Parse(xml);
    const XMLElement* element =
        doc.RootElement()->FirstChildElement("SynapticParams")->FirstChildElement("SynParamOverride");
    EXPECT_TRUE(ReadSynParamOverrides(&project, &doc, element));
    EXPECT_EQ(project.params.overrideI, 1);
    EXPECT_EQ(project.params.overrideE, 0);
    EXPECT_EQ(project.params.overrideTC, 0);
    EXPECT_EQ(project.params.SynWeightMinI, 2.0f);
    // The 250 in the XML is cut to the upper limit of 100.
    EXPECT_EQ(project.params.SynWeightMaxI, 100.0f);
    // Neither the default weight nor the randomize switch is in the XML, so 4 and 0 are the values
    // filled in for a section that is present but incomplete.
    EXPECT_EQ(project.params.SynWeightDefaultI, 4.0f);
    EXPECT_EQ(project.params.SynWeightRandomizeI, 0);
    EXPECT_EQ(project.params.SynWeightMaxE, 0.0f);  // E values are not read
    EXPECT_EQ(log, "");

    // An empty section still counts as given: it switches its override on and takes all its values
    // from the defaults.
    doc.Parse("<P><SynParamOverride><SynParamOverrideE/><SynParamOverrideTC/></SynParamOverride></P>");
    EXPECT_TRUE(ReadSynParamOverrides(&project, &doc, doc.RootElement()->FirstChildElement()));
    EXPECT_EQ(project.params.overrideE, 1);
    EXPECT_EQ(project.params.overrideTC, 1);
    EXPECT_EQ(project.params.SynWeightMaxE, 10.0f);
    EXPECT_EQ(project.params.SynWeightMaxTC, 20.0f);
    EXPECT_EQ(project.params.SynWeightRandomizeTC, 1);
    // The overrides are optional, so a null element succeeds, unlike the layer heights and the
    // cell allocations.
    EXPECT_TRUE(ReadSynParamOverrides(&project, &doc, nullptr));
}

}  // namespace
