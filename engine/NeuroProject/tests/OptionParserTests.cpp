/*
 * Checks how project, neuron library and anatomy XML turn into an SProjectParams block, and what
 * is logged or thrown when a value is missing, out of range or malformed. The fixture parses a
 * text built by ProjectWith into a zeroed block using the project's section tables, and the tests
 * then compare fields, captured log text and recorded sub-section calls. Table-driven tests share
 * that fixture across cases, so the captured log has to be cleared between cases that look for
 * their own lines. Other tests call ParseOptionSections or ProjectParser directly, walk the option
 * tables for overlapping fields, or run the typed readers on small documents. Fatal errors surface
 * as FatalExit inside the fixtures, while the one death test lets the process really end.
 */
#include "NeuroProject/OptionParser.h"
#include "NeuroProject/ProjectOptions.h"
#include "LogCapture.h"

#include <tinyxml2.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// The project table fails without these two paths, so a test about another option has to supply
// them to get a result at all.
const char* const kRequiredPaths = "<AnatomyData>anatomy.xml</AnatomyData><NeuronLibrary>library.xml</NeuronLibrary>";

// A project file whose BaseSimulationParams hold the two required paths, plus one option in
// its section (none when `text` is null).
std::string ProjectWith(const std::string& section, const std::string& option, const char* text) {
    // Null and "" differ here: null writes no element, while "" writes an empty one such as
    // <SynCountMax></SynCountMax>.
    std::string value = text ? "<" + option + ">" + text + "</" + option + ">" : "";
    std::string xml = "<?xml version=\"1.0\"?>\n<ProjectConfig>\n<BaseSimulationParams>";
    xml += kRequiredPaths;
    // The option goes into the same element as the required paths, because a second
    // BaseSimulationParams element would not be the first match for that name.
    if (section == "BaseSimulationParams") xml += value;
    xml += "</BaseSimulationParams>\n";
    // With a null text the section itself is left out too, so a "missing" case for such a section
    // also goes through the fallback to the root element.
    if (section != "BaseSimulationParams" && !value.empty()) xml += "<" + section + ">" + value + "</" + section + ">\n";
    return xml + "</ProjectConfig>\n";
}

// What RecordSubsection saw, as parallel vectors with one entry per call. The entries add up over
// several parses until the object is replaced, and `result` is the answer given back to the
// parser.
struct SubsectionCalls {
    std::vector<std::string> options;
    std::vector<bool> withElement;
    std::vector<u32> kinds;
    bool result = true;
};

// Sub-section handler that notes each call and answers with calls->result. The callback value
// given to the parser must point to a SubsectionCalls, since it is cast without a check.
bool RecordSubsection(const SSubsectionRecord* record) {
    auto* calls = static_cast<SubsectionCalls*>(record->callbackValue);
    calls->options.push_back(record->option->name);
    // A handler can be called for an optional sub-section that the file does not have; the element
    // is then null, and this entry is false.
    calls->withElement.push_back(record->element != nullptr);
    // For a sub-section option the flags field holds its kind, which is why it is stored under
    // that name.
    calls->kinds.push_back(record->option->flags);
    EXPECT_NE(record->document, nullptr);
    return calls->result;
}

// Holds the document, the block and the call record for one test. Each TEST_F gets a fresh
// fixture, but parses within one test share `calls` and the captured log.
class OptionParserTest : public LogCaptureTest {
protected:
    // Parses `xml` as a project file into `params` (zeroed first) with the project's tables.
    bool ParseProject(const std::string& xml, u8 failureLevel = LogFatal) {
        // Without the reset, a value left by the previous case could pass for one written by this
        // parse.
        memset(&params, 0, sizeof params);
        doc.Parse(xml.c_str());
        // Null when the text is malformed or has another root name; the parser takes a null root
        // as well.
        const XMLElement* root = doc.FirstChildElement("ProjectConfig");
        return ParseOptionSections(&doc, root, ProjectSectionTable, &params, RecordSubsection, &calls, failureLevel);
    }

    // Reads the field at a byte offset of the block, so that a case table can name its field with
    // offsetof. T must have the stored width: an i32 read of a u16 field would take in the two
    // bytes after it.
    template <typename T>
    T Field(size_t offset) const {
        T value;
        // Copying the bytes avoids a cast to T*, which would break the aliasing rules.
        memcpy(&value, reinterpret_cast<const u8*>(&params) + offset, sizeof value);
        return value;
    }

    XMLDocument doc;
    SProjectParams params;
    SubsectionCalls calls;
};

// One integer option, its text and the value expected in the block.
struct IntCase {
    const char* section;
    const char* option;
    const char* text;  // null: the option is missing
    size_t offset;
    // Picks the type used to read the field back; any letter other than 'i' is read as u16.
    char width;  // 'i' i32, 'h' u16
    i64 expected;
    const char* message;  // the one line expected, or null for none
};

// Integers are compared as signed values, brought into the option's range, and for NumNeurons also
// rounded down. Both rounded results are multiples of 128: 100000 becomes 781 * 128 = 99968, and
// 5000 becomes 39 * 128 = 4992. Clamping alone logs nothing, so 1000 turns into 4096 without a
// line.
TEST_F(OptionParserTest, IntegersAreClampedSignedAndRounded) {
    const IntCase cases[] = {
        {"BaseSimulationParams", "NumNeurons", "100000", offsetof(SProjectParams, NumNeurons), 'i', 99968,
         "Project option 'NumNeurons' rounded to 99968"},
        {"BaseSimulationParams", "NumNeurons", "5000", offsetof(SProjectParams, NumNeurons), 'i', 4992,
         "Project option 'NumNeurons' rounded to 4992"},
        {"BaseSimulationParams", "NumNeurons", "1000", offsetof(SProjectParams, NumNeurons), 'i', 4096, nullptr},
        // A negative text clamps to the minimum; compared unsigned it would become 16777216.
        {"BaseSimulationParams", "NumNeurons", "-1", offsetof(SProjectParams, NumNeurons), 'i', 4096, nullptr},
        {"BaseSimulationParams", "NumNeurons", "-100000", offsetof(SProjectParams, NumNeurons), 'i', 4096, nullptr},
        {"BaseSimulationParams", "NumNeurons", "99999999", offsetof(SProjectParams, NumNeurons), 'i', 16777216,
         nullptr},
        {"BaseSimulationParams", "NumNeurons", "65536", offsetof(SProjectParams, NumNeurons), 'i', 65536, nullptr},
        {"BaseSimulationParams", "NumNeurons", " 131072 ", offsetof(SProjectParams, NumNeurons), 'i', 131072,
         nullptr},
        {"BaseSimulationParams", "NumNeurons", nullptr, offsetof(SProjectParams, NumNeurons), 'i', 32768, nullptr},
        {"BaseSimulationParams", "RetinalInput", "-1", offsetof(SProjectParams, RetinalInput), 'i', 0, nullptr},
        {"BaseSimulationParams", "RetinalInput", "7", offsetof(SProjectParams, RetinalInput), 'i', 2, nullptr},
        {"BaseSimulationParams", "RetinaVideoFPS", "0", offsetof(SProjectParams, RetinaVideoFPS), 'i', 1, nullptr},
        {"BaseSimulationParams", "RetinaVideoFPS", nullptr, offsetof(SProjectParams, RetinaVideoFPS), 'i', 100,
         nullptr},
        {"BaseSimulationParams", "FlattenSubcorticalRegions", nullptr,
         offsetof(SProjectParams, FlattenSubcorticalRegions), 'i', 1, nullptr},
        {"TractoParams", "TractCount", nullptr, offsetof(SProjectParams, TractCount), 'i', 44444, nullptr},
        {"TractoParams", "TractCount", "100", offsetof(SProjectParams, TractCount), 'i', 2048, nullptr},
        {"TractoParams", "TractCount", "2147483647", offsetof(SProjectParams, TractCount), 'i', 268435456, nullptr},
        {"SynapticParams", "SynCountMax", "20000", offsetof(SProjectParams, SynCountMax), 'h', 10000, nullptr},
        {"SynapticParams", "SynCountMax", "-5", offsetof(SProjectParams, SynCountMax), 'h', 16, nullptr},
        {"SynapticParams", "SynCountMax", nullptr, offsetof(SProjectParams, SynCountMax), 'h', 512, nullptr},
        {"SynapticParams", "SynsPerCompMax", "64", offsetof(SProjectParams, SynsPerCompMax), 'h', 64, nullptr},
    };
    // The trace names option and text, since a failure inside the loop would otherwise point to
    // the same line for each case.
    for (const IntCase& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " = " + (c.text ? c.text : "(missing)"));
        ASSERT_TRUE(ParseProject(ProjectWith(c.section, c.option, c.text)));
        // Both widths are widened to i64 so that one comparison serves them all.
        const i64 value = c.width == 'i' ? i64(Field<i32>(c.offset)) : i64(Field<u16>(c.offset));
        EXPECT_EQ(value, c.expected);
        if (c.message) {
            // The count rules out a second line that the text search alone would let through.
            EXPECT_EQ(LineCount(), 1u) << log;
            EXPECT_TRUE(Logged(std::string("] ") + c.message + "\n")) << log;
        } else {
            EXPECT_EQ(log, "");
        }
        // The log collects over parses; without this, the next case would see the rounding line of
        // this one.
        log.clear();
    }
    // The rounding line is a normal (level 1) message.
    EXPECT_EQ(LoggedLevel([&] { ParseProject(ProjectWith("BaseSimulationParams", "NumNeurons", "100000")); },
                          "rounded to 99968"),
              1);
}

// One real option. It has no message field, because neither clamping nor a default logs anything
// for reals.
struct RealCase {
    const char* section;
    const char* option;
    const char* text;
    size_t offset;
    f32 expected;
};

// Values outside the range end at the nearer bound, including those that an f32 cannot hold: 1e300
// gives the upper bound 180, just as "inf" gives 10000000 for InjectCurrent.
TEST_F(OptionParserTest, RealsAreClampedIntoTheirRange) {
    const RealCase cases[] = {
        {"TractoParams", "DsiTurningAngle", "0.5", offsetof(SProjectParams, DsiTurningAngle), 1.0f},
        {"TractoParams", "DsiTurningAngle", "720", offsetof(SProjectParams, DsiTurningAngle), 180.0f},
        {"TractoParams", "DsiTurningAngle", "45.5", offsetof(SProjectParams, DsiTurningAngle), 45.5f},
        {"TractoParams", "DsiTurningAngle", nullptr, offsetof(SProjectParams, DsiTurningAngle), 60.0f},
        {"TractoParams", "DsiTurningAngle", "1e300", offsetof(SProjectParams, DsiTurningAngle), 180.0f},
        // A NaN would pass both range tests; it takes the default.
        {"TractoParams", "DsiTurningAngle", "nan", offsetof(SProjectParams, DsiTurningAngle), 60.0f},
        {"TractoParams", "DsiFaThreshold", nullptr, offsetof(SProjectParams, DsiFaThreshold), 1.75f},
        {"BaseSimulationParams", "InjectCurrent", "-2e7", offsetof(SProjectParams, InjectCurrent), -10000000.0f},
        {"BaseSimulationParams", "InjectCurrent", "inf", offsetof(SProjectParams, InjectCurrent), 10000000.0f},
        {"BaseSimulationParams", "InjectCurrentV1", "-12.25", offsetof(SProjectParams, InjectCurrentV1), -12.25f},
        {"BaseSimulationParams", "CortexHeightScaleFac", "0", offsetof(SProjectParams, CortexHeightScaleFac), 0.1f},
        {"BaseSimulationParams", "mPSPprob", nullptr, offsetof(SProjectParams, mPSPprob), 1.0f},
        // The thalamic noise is off unless the project sets it; a spread cannot be negative.
        {"BaseSimulationParams", "NoiseCurrentTha", nullptr, offsetof(SProjectParams, NoiseCurrentTha), 0.0f},
        {"BaseSimulationParams", "NoiseCurrentTha", "40", offsetof(SProjectParams, NoiseCurrentTha), 40.0f},
        {"BaseSimulationParams", "NoiseCurrentTha", "-3", offsetof(SProjectParams, NoiseCurrentTha), 0.0f},
        {"BaseSimulationParams", "NoiseCurrentTha", "1e9", offsetof(SProjectParams, NoiseCurrentTha), 10000.0f},
        {"AxonalParams", "MaxAxonalDelay", "5000", offsetof(SProjectParams, MaxAxonalDelay), 1001.0f},
        {"AxonalParams", "SpikeVelocitySlowAxon", nullptr, offsetof(SProjectParams, SpikeVelocitySlowAxon), 0.15f},
        {"SynPlasticityParams", "SynUFacGaba", "0.001", offsetof(SProjectParams, SynUFacGaba), 0.01f},
        {"SynPlasticityParams", "TauNMDA", "75", offsetof(SProjectParams, TauNMDA), 75.0f},
    };
    for (const RealCase& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " = " + (c.text ? c.text : "(missing)"));
        ASSERT_TRUE(ParseProject(ProjectWith(c.section, c.option, c.text)));
        // An exact comparison is right here, as the stored value and the expected literal are the
        // same f32.
        EXPECT_EQ(Field<f32>(c.offset), c.expected);
        EXPECT_EQ(log, "");
    }
}

// The text is read as a whole number and any value other than 0 is stored as 1, so 7 and -1 both
// give 1. A missing element gives this option's default of 0.
TEST_F(OptionParserTest, BooleansAreDecimalIntegers) {
    const struct {
        const char* text;
        u8 expected;
    } cases[] = {{"1", 1}, {"0", 0}, {"7", 1}, {" 1", 1}, {"-1", 1}, {nullptr, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(missing)");
        ASSERT_TRUE(ParseProject(ProjectWith("BaseSimulationParams", "ForceSingleCompartmentNeurons", c.text)));
        EXPECT_EQ(params.ForceSingleCompartmentNeurons, c.expected);
    }
}

// Covers words, trailing characters and a number too large to read. The last case is the
// exception: an empty element counts as missing, so its `what` is null and the parse must succeed.
TEST_F(OptionParserTest, ATextThatIsNoNumberFailsItsOptionNamingFileLineAndElement) {
    // A default would stand in for a missing value, but not for one that is wrong: the option
    // fails with the parser's own line first and then where the value is, in one message.
    const struct {
        const char* section;
        const char* option;
        const char* text;
        const char* what;
    } cases[] = {
        {"BaseSimulationParams", "NumNeurons", "many", "a whole number"},
        {"BaseSimulationParams", "NumNeurons", "3276x8", "a whole number"},
        {"BaseSimulationParams", "NumNeurons", "99999999999999999999", "a whole number"},
        {"BaseSimulationParams", "ForceSingleCompartmentNeurons", "true", "a whole number"},
        {"TractoParams", "DsiTurningAngle", "abc", "a number"},
        {"BaseSimulationParams", "NoiseCurrentTha", "loud", "a number"},
        {"TractoParams", "DsiTurningAngle", "45 degrees", "a number"},
        {"SynapticParams", "SynCountMax", "", nullptr},  // empty: missing, the default stands
    };
    // The process id keeps test processes that run at the same time from writing to the same file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("brenmoor-options-" + std::to_string(getpid()) + ".xml");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " = " + c.text);
        {
            // The inner scope closes the stream, which flushes the text to disk before the file is
            // loaded below.
            std::ofstream out(file);
            out << ProjectWith(c.section, c.option, c.text);
        }
        memset(&params, 0, sizeof params);
        XMLDocument loaded;
        // Loading from a file rather than from text lets the error message name the file.
        ASSERT_EQ(LoadXmlFile(loaded, file.c_str()), 0);
        // Log and count are both cleared after loading, so what is checked below comes from the
        // option parse alone.
        log.clear();
        TakeBadNumberCount();
        const XMLElement* root = loaded.FirstChildElement("ProjectConfig");
        // The empty text takes the default without a line and without an error; the `continue`
        // skips the failure checks.
        if (!c.what) {
            EXPECT_TRUE(ParseOptionSections(&loaded, root, ProjectSectionTable, &params, RecordSubsection, &calls, LogFatal));
            EXPECT_EQ(log, "");
            continue;
        }
        // Not the fixture's ParseProject, because that would parse a text again and lose the file
        // name.
        EXPECT_THROW(ParseOptionSections(&loaded, root, ProjectSectionTable, &params, RecordSubsection, &calls, LogFatal),
                     FatalExit);
        const int line = std::string(c.section) == "BaseSimulationParams" ? 3 : 4;
        EXPECT_TRUE(Logged("] OptionParser:  Unrecoverable error while parsing project configuration data parameter " +
                           std::string(c.option) + ".  Please ensure that the parameter is defined and valid\n" +
                           file.string() + ", line " + std::to_string(line) + ": <" + c.option + "> \"" + c.text +
                           "\" is not " + c.what + "\n"))
            << log;
        // The parse stops at the first bad option, so exactly one bad number has been counted.
        EXPECT_EQ(TakeBadNumberCount(), 1u);
    }
    std::filesystem::remove(file);
    // A document parsed from text has no file: the line alone.
    log.clear();
    EXPECT_THROW(ParseProject(ProjectWith("BaseSimulationParams", "NumNeurons", "many")), FatalExit);
    EXPECT_TRUE(Logged("valid\nline 3: <NumNeurons> \"many\" is not a whole number\n")) << log;
    // Below the fatal level the parse stops and says so.
    log.clear();
    // With LogError the caller gets false instead of FatalExit, and the place is still logged.
    EXPECT_FALSE(ParseProject(ProjectWith("BaseSimulationParams", "NumNeurons", "many"), LogError));
    EXPECT_TRUE(Logged("<NumNeurons> \"many\" is not a whole number")) << log;
    // Taking the count also resets it, so the two failed parses above are not carried further.
    TakeBadNumberCount();
}

// Catches table entries that point to a neighbouring field. Defaults could hide such a mix-up, so
// each given value differs from the default of its option.
TEST_F(OptionParserTest, EveryOptionReachesItsOwnField) {
    // Each option gets a value distinct from its default and in range; the block is then
    // checked field by field against the names of the file.
    const std::string xml = R"(<ProjectConfig>
  <BaseSimulationParams>
    <AnatomyData>brain/anatomy.xml</AnatomyData>
    <NeuronLibrary>cells/library.xml</NeuronLibrary>
    <NumNeurons>65536</NumNeurons>
    <ForceSingleCompartmentNeurons>1</ForceSingleCompartmentNeurons>
    <RetinalInput>2</RetinalInput>
    <RetinaVideoSource>3</RetinaVideoSource>
    <RetinaVideoFPS>30</RetinaVideoFPS>
    <DumpRgcSpikes>1</DumpRgcSpikes>
    <RetinaVideoFile>clip.webm</RetinaVideoFile>
    <DumpRgcPath>out/rgc</DumpRgcPath>
    <FlattenSubcorticalRegions>0</FlattenSubcorticalRegions>
    <IgnoreAxonLaminarLimitsInh>1</IgnoreAxonLaminarLimitsInh>
    <CortexHeightScaleFac>1.5</CortexHeightScaleFac>
    <mPSPprob>2.5</mPSPprob>
    <InjectCurrent>10</InjectCurrent>
    <InjectCurrentTha>20</InjectCurrentTha>
    <InjectCurrentV1>30</InjectCurrentV1>
    <NoiseCurrentTha>35</NoiseCurrentTha>
  </BaseSimulationParams>
  <TractoParams>
    <TractCount>5000</TractCount>
    <GmTractMaxDist>2</GmTractMaxDist>
    <MappingPrecision>1</MappingPrecision>
    <DsiFaThreshold>0.25</DsiFaThreshold>
    <DsiTurningAngle>45</DsiTurningAngle>
    <DsiTractSmoothing>0.75</DsiTractSmoothing>
    <DsiTractMinLength>12</DsiTractMinLength>
    <DsiTractMaxLength>300</DsiTractMaxLength>
  </TractoParams>
  <SynapticParams>
    <SynCountMax>1024</SynCountMax>
    <SynsPerCompMax>32</SynsPerCompMax>
  </SynapticParams>
  <AxonalParams>
    <AxonalSpreadScaleFac>3</AxonalSpreadScaleFac>
    <MaxAxonalDelay>20</MaxAxonalDelay>
    <AxonalSpreadScaleFacTha>2</AxonalSpreadScaleFacTha>
    <SpikeVelocityFastAxon>4</SpikeVelocityFastAxon>
    <SpikeVelocitySlowAxon>0.5</SpikeVelocitySlowAxon>
  </AxonalParams>
  <SynPlasticityParams>
    <TauAMPA>1</TauAMPA>
    <TauNMDA>2</TauNMDA>
    <TauGABAa>3</TauGABAa>
    <TauGABAb>4</TauGABAb>
    <SynUFacGlu>5</SynUFacGlu>
    <SynFFacGlu>6</SynFFacGlu>
    <SynDFacGlu>7</SynDFacGlu>
    <SynUFacGaba>8</SynUFacGaba>
    <SynFFacGaba>9</SynFFacGaba>
    <SynDFacGaba>10</SynDFacGaba>
  </SynPlasticityParams>
</ProjectConfig>)";
    ASSERT_TRUE(ParseProject(xml));
    // No value was rounded or cut: 65536 is 512 * 128, so NumNeurons passes unchanged.
    EXPECT_EQ(log, "");
    const SProjectParams& p = params;
    EXPECT_STREQ(p.AnatomyData, "brain/anatomy.xml");
    EXPECT_STREQ(p.NeuronLibrary, "cells/library.xml");
    EXPECT_STREQ(p.RetinaVideoFile, "clip.webm");
    EXPECT_STREQ(p.DumpRgcPath, "out/rgc");
    // These four paths have no option in the project tables and must stay as the zeroing left
    // them.
    EXPECT_STREQ(p.SynapseLibrary, "");
    EXPECT_STREQ(p.ProjectPath, "");
    EXPECT_STREQ(p.BaseNeuronLibrary, "");
    EXPECT_STREQ(p.BrainData, "");
    EXPECT_EQ(p.NumNeurons, 65536);
    EXPECT_EQ(p.ForceSingleCompartmentNeurons, 1);
    EXPECT_EQ(p.RetinalInput, 2);
    EXPECT_EQ(p.RetinaVideoSource, 3);
    EXPECT_EQ(p.RetinaVideoFPS, 30);
    EXPECT_EQ(p.DumpRgcSpikes, 1);
    EXPECT_EQ(p.FlattenSubcorticalRegions, 0);
    EXPECT_EQ(p.IgnoreAxonLaminarLimitsInh, 1);
    EXPECT_EQ(p.CortexHeightScaleFac, 1.5f);
    EXPECT_EQ(p.mPSPprob, 2.5f);
    EXPECT_EQ(p.InjectCurrent, 10.0f);
    EXPECT_EQ(p.InjectCurrentTha, 20.0f);
    EXPECT_EQ(p.InjectCurrentV1, 30.0f);
    EXPECT_EQ(p.NoiseCurrentTha, 35.0f);
    // TractCount keeps 5000 as written; the rounding seen with NumNeurons does not apply to it.
    EXPECT_EQ(p.TractCount, 5000);
    EXPECT_EQ(p.GmTractMaxDist, 2.0f);
    EXPECT_EQ(p.MappingPrecision, 1);
    EXPECT_EQ(p.DsiFaThreshold, 0.25f);
    EXPECT_EQ(p.DsiTurningAngle, 45.0f);
    EXPECT_EQ(p.DsiTractSmoothing, 0.75f);
    EXPECT_EQ(p.DsiTractMinLength, 12.0f);
    EXPECT_EQ(p.DsiTractMaxLength, 300.0f);
    EXPECT_EQ(p.SynCountMax, 1024);
    EXPECT_EQ(p.SynsPerCompMax, 32);
    EXPECT_EQ(p.AxonalSpreadScaleFac, 3.0f);
    EXPECT_EQ(p.MaxAxonalDelay, 20.0f);
    EXPECT_EQ(p.AxonalSpreadScaleFacTha, 2.0f);
    EXPECT_EQ(p.SpikeVelocityFastAxon, 4.0f);
    EXPECT_EQ(p.SpikeVelocitySlowAxon, 0.5f);
    // The array follows the order of the elements in the text, whose values run from 1 to 10. Two
    // swapped fields therefore show up as two failing indexes.
    const f32 taus[] = {p.TauAMPA,    p.TauNMDA,    p.TauGABAa,    p.TauGABAb,    p.SynUFacGlu,
                        p.SynFFacGlu, p.SynDFacGlu, p.SynUFacGaba, p.SynFFacGaba, p.SynDFacGaba};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(taus[i], f32(i + 1)) << i;
    // The project tables do not touch the override block or the spare bytes.
    EXPECT_EQ(p.SynWeightRandomizeE, 0);
    EXPECT_EQ(p.SynWeightMaxI, 0.0f);
    EXPECT_EQ(p.overrideE + p.overrideTC + p.overrideI + p.reserved1, 0);
    // The optional sub-section was offered to the handler without an element.
    ASSERT_EQ(calls.options.size(), 1u);
    EXPECT_EQ(calls.options[0], "SynParamOverride");
    EXPECT_FALSE(calls.withElement[0]);
    // The kind reaches the handler through the option's flags.
    EXPECT_EQ(calls.kinds[0], u32(SubsectionSynParamOverride));
}

// A section that is absent has its options looked up directly under the root. That is decided per
// section: BaseSimulationParams is present here and still read from its own element.
TEST_F(OptionParserTest, MissingSectionFallsBackToTheRootElement) {
    // No TractoParams: options directly under ProjectConfig are read.
    std::string xml = std::string("<ProjectConfig><BaseSimulationParams>") + kRequiredPaths +
                      "</BaseSimulationParams><TractCount>9000</TractCount><DsiTurningAngle>30</DsiTurningAngle>"
                      "</ProjectConfig>";
    // Both values come from the root, as the file has no TractoParams.
    ASSERT_TRUE(ParseProject(xml));
    EXPECT_EQ(params.TractCount, 9000);
    EXPECT_EQ(params.DsiTurningAngle, 30.0f);
    EXPECT_EQ(params.GmTractMaxDist, 4.0f);  // not given anywhere: default

    // With the section present, an option under the root is not its option.
    xml = std::string("<ProjectConfig><BaseSimulationParams>") + kRequiredPaths +
          "</BaseSimulationParams><TractoParams/><TractCount>9000</TractCount></ProjectConfig>";
    // Even an empty TractoParams element ends the fallback, so TractCount takes its default of
    // 44444 and not the 9000 under the root.
    ASSERT_TRUE(ParseProject(xml));
    EXPECT_EQ(params.TractCount, 44444);

    // Required options may stand under the root too.
    xml = std::string("<ProjectConfig>") + kRequiredPaths + "<NumNeurons>8192</NumNeurons></ProjectConfig>";
    ASSERT_TRUE(ParseProject(xml));
    EXPECT_STREQ(params.NeuronLibrary, "library.xml");
    // 8192 is a multiple of 128, so no rounding line disturbs the check of the log below.
    EXPECT_EQ(params.NumNeurons, 8192);
    // The log was not cleared in between, so this covers all three parses.
    EXPECT_EQ(log, "");
}

// An option without a default has nothing to stand in for it, so the parse fails at it. The
// failure level given by the caller decides whether that ends in FatalExit or in a return of
// false.
TEST_F(OptionParserTest, MissingRequiredOptionIsFatalAndNamesIt) {
    const std::string xml = "<ProjectConfig><BaseSimulationParams><AnatomyData>a.xml</AnatomyData>"
                            "</BaseSimulationParams></ProjectConfig>";
    const char* message =
        "OptionParser:  Unrecoverable error while parsing project configuration data parameter NeuronLibrary.  "
        "Please ensure that the parameter is defined and valid";
    EXPECT_THROW(ParseProject(xml), FatalExit);
    EXPECT_TRUE(Logged(message)) << log;
    // The same fatal parse runs once more to read the level of its line, which is 255.
    EXPECT_EQ(LoggedLevel([&] { ParseProject(xml); }, message), 255);

    // An empty element counts as missing.
    EXPECT_THROW(ParseProject("<ProjectConfig><AnatomyData>a</AnatomyData><NeuronLibrary/></ProjectConfig>"),
                 FatalExit);

    // The caller may take the failure instead: same message, level 3, and false.
    log.clear();
    // The log was cleared first, so the message has to come from this call and not from the fatal
    // ones above.
    EXPECT_FALSE(ParseProject(xml, LogError));
    EXPECT_TRUE(Logged(message));
    EXPECT_EQ(LoggedLevel([&] { ParseProject(xml, LogError); }, message), 3);
    // The parse stopped at the failing option: later sections were not read.
    EXPECT_EQ(params.TauAMPA, 0.0f);
}

// A plain TEST without the log fixture, so the fatal error takes its real way out and ends the
// process.
TEST(OptionParserDeathTest, MissingRequiredOptionEndsTheProcess) {
    // The threadsafe style starts the test program anew for the child instead of only forking,
    // which avoids trouble with threads that already run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The call leaves out the failure level, so this also shows that the default is fatal. Exit
    // code 1 and a mention of AnatomyData on stderr are expected; it is the first required option
    // that the empty section lacks.
    EXPECT_EXIT(
        {
            fatalMessageBox = 1;
            XMLDocument doc;
            doc.Parse("<ProjectConfig><BaseSimulationParams/></ProjectConfig>");
            SProjectParams params{};
            ParseOptionSections(&doc, doc.RootElement(), ProjectSectionTable, &params, nullptr, nullptr);
        },
        ::testing::ExitedWithCode(1), "AnatomyData");
}

// A path field takes 260 characters and a terminator. A longer text is cut and reported, but the
// parse goes on and succeeds.
TEST_F(OptionParserTest, PathTextsAreCutAt260Characters) {
    // The longest path that fits: it is stored whole and no line is logged.
    const std::string exact(260, 'p');
    ASSERT_TRUE(ParseProject(ProjectWith("BaseSimulationParams", "RetinaVideoFile", exact.c_str())));
    EXPECT_EQ(std::string(params.RetinaVideoFile), exact);
    EXPECT_EQ(log, "");

    const std::string longer = std::string(300, 'q');
    ASSERT_TRUE(ParseProject(ProjectWith("BaseSimulationParams", "RetinaVideoFile", longer.c_str())));
    // Reading up to the terminator gives exactly the first 260 of the 300 characters.
    EXPECT_EQ(std::string(params.RetinaVideoFile), longer.substr(0, 260));
    EXPECT_EQ(params.RetinaVideoFile[260], '\0');
    EXPECT_EQ(params.DumpRgcPath[0], '\0');  // the next field is untouched
    // Level 2, below the level 3 of an error, in line with a parse that still returns true.
    EXPECT_EQ(LoggedLevel([&] { ParseProject(ProjectWith("BaseSimulationParams", "RetinaVideoFile", longer.c_str())); },
                          "Configuration option string truncated during parsing!"),
              2);

    // Blanks are kept as the file has them.
    ASSERT_TRUE(ParseProject(ProjectWith("BaseSimulationParams", "DumpRgcPath", " out dir ")));
    EXPECT_STREQ(params.DumpRgcPath, " out dir ");
}

// Optional paths have no default, so a missing one leaves the destination alone. Uses its own
// block, because ParseProject would zero the preset texts.
TEST_F(OptionParserTest, MissingOptionalPathKeepsTheField) {
    XMLDocument d;
    d.Parse((std::string("<ProjectConfig>") + kRequiredPaths + "</ProjectConfig>").c_str());
    SProjectParams p{};
    strcpy(p.RetinaVideoFile, "kept.webm");
    strcpy(p.DumpRgcPath, "kept/dir");
    ASSERT_TRUE(ParseOptionSections(&d, d.RootElement(), ProjectSectionTable, &p, nullptr, nullptr));
    EXPECT_STREQ(p.RetinaVideoFile, "kept.webm");
    EXPECT_STREQ(p.DumpRgcPath, "kept/dir");
    // A given path replaces the whole field, zero-filled.
    d.Parse((std::string("<ProjectConfig>") + kRequiredPaths + "<DumpRgcPath>x</DumpRgcPath></ProjectConfig>").c_str());
    // Parsing into `d` again replaced the earlier document, while `p` still holds the old paths.
    ASSERT_TRUE(ParseOptionSections(&d, d.RootElement(), ProjectSectionTable, &p, nullptr, nullptr));
    EXPECT_STREQ(p.DumpRgcPath, "x");
    // Index 2 held the 'p' of "kept/dir". A plain string copy of "x" would write only indexes 0
    // and 1, so a zero here shows that the rest was cleared too.
    EXPECT_EQ(p.DumpRgcPath[2], '\0');
}

// A sub-section option stores nothing itself; the parser hands its element to the callback and
// takes the answer as success or failure.
TEST_F(OptionParserTest, SubsectionsGoToTheCallback) {
    XMLDocument d;
    d.Parse("<NeuronLibrary><SynapseLibrary>syn.xml</SynapseLibrary><BaseNeuronTypes>base.xml</BaseNeuronTypes>"
            "<NeuronModels><A>a.xml</A></NeuronModels></NeuronLibrary>");
    SProjectParams p{};
    SubsectionCalls c;
    // With a null root the parser starts at the document's own root element.
    ASSERT_TRUE(ParseOptionSections(&d, nullptr, NeuronLibrarySectionTable, &p, RecordSubsection, &c));
    EXPECT_EQ(c.options, (std::vector<std::string>{"SynapseLibrary", "BaseNeuronTypes", "NeuronModels"}));
    // The kind codes follow the same order as the names above.
    EXPECT_EQ(c.kinds, (std::vector<u32>{6, 1, 2}));
    EXPECT_EQ(c.withElement, (std::vector<bool>{true, true, true}));

    // A failing required sub-section is fatal and names the option.
    c = SubsectionCalls{};
    // Set after the record was replaced, since a new SubsectionCalls answers true.
    c.result = false;
    // The first handler call fails, so the parse ends there and the message names SynapseLibrary,
    // not a later option.
    EXPECT_THROW(ParseOptionSections(&d, nullptr, NeuronLibrarySectionTable, &p, RecordSubsection, &c), FatalExit);
    EXPECT_TRUE(Logged("data parameter SynapseLibrary.  Please")) << log;

    // Without a callback a sub-section counts as read.
    EXPECT_TRUE(ParseOptionSections(&d, nullptr, NeuronLibrarySectionTable, &p, nullptr, nullptr));

    // Anatomy: a required path, then two required sub-sections; a missing one is fatal
    // without calling the handler when the file has no root at all.
    XMLDocument empty;
    c = SubsectionCalls{};
    log.clear();
    // Passing LogError makes the failure a plain return value, so the log and the calls can be
    // checked afterwards.
    EXPECT_FALSE(ParseOptionSections(&empty, nullptr, AnatomySectionTable, &p, RecordSubsection, &c, LogError));
    // Two lines are expected for one failure: the lookup says that the option was not found, then
    // the section parse names it as unrecoverable.
    EXPECT_TRUE(Logged("ProjectLoader: unable to find option BrainData"));
    EXPECT_TRUE(Logged("parameter BrainData.  Please"));
    // BrainData comes first in the table, so the parse stopped before it reached the sub-sections.
    EXPECT_TRUE(c.options.empty());
}

// Three tables fill separate groups of fields in one block. Only the E section is in the document,
// and it gives only two values, so everything else must come from the defaults of each table.
TEST_F(OptionParserTest, WeightOverrideSectionsHaveTheirOwnDefaults) {
    XMLDocument d;
    d.Parse("<ProjectConfig><SynapticParams><SynParamOverride>"
            "<SynParamOverrideE><SynWeightMaxE>12</SynWeightMaxE><SynWeightMinE>-3</SynWeightMinE></SynParamOverrideE>"
            "</SynParamOverride></SynapticParams></ProjectConfig>");
    // The override tables are looked up below this element rather than below the document root, so
    // it is passed as the root.
    const XMLElement* overrides =
        d.RootElement()->FirstChildElement("SynapticParams")->FirstChildElement("SynParamOverride");
    SProjectParams p{};
    for (const SProjectSection* table : {SynParamOverrideETable, SynParamOverrideTCTable, SynParamOverrideITable}) {
        ASSERT_TRUE(ParseOptionSections(&d, overrides, table, &p, nullptr, nullptr));
    }
    EXPECT_EQ(p.SynWeightRandomizeE, 1);
    EXPECT_EQ(p.SynWeightRandomizeTC, 1);
    EXPECT_EQ(p.SynWeightRandomizeI, 0);
    // The order is minimum, maximum, default, random minimum, random maximum, and the expected
    // arrays below must keep to it.
    const f32 e[] = {p.SynWeightMinE, p.SynWeightMaxE, p.SynWeightDefaultE, p.SynWeightMinRandomE,
                     p.SynWeightMaxRandomE};
    const f32 tc[] = {p.SynWeightMinTC, p.SynWeightMaxTC, p.SynWeightDefaultTC, p.SynWeightMinRandomTC,
                      p.SynWeightMaxRandomTC};
    const f32 i[] = {p.SynWeightMinI, p.SynWeightMaxI, p.SynWeightDefaultI, p.SynWeightMinRandomI,
                     p.SynWeightMaxRandomI};
    const f32 expectE[] = {0, 12, 6, 0, 6}, expectTC[] = {0, 20, 6, 0, 6}, expectI[] = {4, 4, 4, 4, 4};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(e[k], expectE[k]) << k;
        EXPECT_EQ(tc[k], expectTC[k]) << k;
        EXPECT_EQ(i[k], expectI[k]) << k;
    }
}

// Bytes an option writes into the parameter block, used for the overlap check below. Types that
// end up in the default branch, such as sub-sections, count as 0 bytes. A new type that writes
// into the block needs a case here, or its overlaps go unnoticed.
size_t StoredWidth(const SProjectOption& o) {
    switch (o.type) {
        case OptionBool:
        case OptionSmallInt: return 1;
        case OptionShortInt: return 2;
        case OptionInt:
        case OptionReal: return 4;
        case OptionLongInt: return 8;
        // The extra byte is the terminator.
        case OptionPath: return kMaxOptionPath + 1;
        case OptionGuid: return 16;
        default: return 0;
    }
}

// Guards the tables as a whole: a copied entry with a stale offset or name would parse without
// complaint and overwrite another option's value.
TEST(OptionTables, OptionsWriteDistinctFieldsInsideTheBlock) {
    std::map<std::string, size_t> counts;
    // Holds each byte offset claimed so far, over all six tables together.
    std::set<size_t> bytes;
    size_t options = 0;
    for (const SProjectSection* table : {ProjectSectionTable, NeuronLibrarySectionTable, AnatomySectionTable,
                                         SynParamOverrideETable, SynParamOverrideTCTable, SynParamOverrideITable}) {
        // Sections and options both end with an entry whose name is empty; a table without it
        // would be read past its end.
        for (const SProjectSection* s = table; s->name[0]; ++s) {
            for (const SProjectOption* o = s->options; o->name[0]; ++o, ++options) {
                ++counts[o->name];
                const size_t width = StoredWidth(*o);
                EXPECT_LE(o->field + width, sizeof(SProjectParams)) << o->name;
                // insert reports false for an offset that is already taken. For example, with an
                // i32 at 8 covering bytes 8 to 11, another one at 10 would fail for bytes 10 and
                // 11.
                for (size_t b = o->field; b < o->field + width; ++b) EXPECT_TRUE(bytes.insert(b).second) << o->name;
                if (o->type == OptionSubsection) {
                    EXPECT_TRUE(o->flags >= 1 && o->flags <= 6) << o->name;
                }
                if (o->hasDefault && o->type == OptionReal) {
                    // A minimum above the maximum would leave no value that satisfies both bounds.
                    EXPECT_LE(o->floatMin, o->floatMax) << o->name;
                }
                if (o->hasDefault && o->type == OptionInt) {
                    // The bounds are stored unsigned, so a negative minimum would look huge
                    // without the signed cast.
                    EXPECT_LE(i64(o->intMin), i64(o->intMax)) << o->name;
                }
            }
        }
    }
    // The terms are the options per section: 18 + 8 + 3 + 5 + 10 for the project table, 3 for the
    // neuron library, 3 for the anatomy, and 18 for the three override tables with 6 each, 68 in
    // total. Adding or removing an option means changing this sum.
    EXPECT_EQ(options, 18u + 8 + 3 + 5 + 10 + 3 + 3 + 18);
    // Error messages identify an option by name alone, so each name may occur in one place only.
    for (const auto& [name, n] : counts) EXPECT_EQ(n, 1u) << name;
}

// Calls the parser for single options, to reach types and failures that the section tests above do
// not cover. One option record is edited step by step, so settings such as hasDefault stay in
// force for the later calls.
TEST_F(OptionParserTest, ParserEntryHandlesOtherTypesAndBadTables) {
    XMLDocument d;
    d.Parse("<Root><Id>79b63c6c-45fc-401c-ae9c-28a5c523f23b</Id><Bad>79b63c6c</Bad><Name> x y </Name>"
            "<Big>300</Big><Long>-2</Long></Root>");
    SProjectOption o{};
    u8 id[16] = {};

    strcpy(o.name, "Id");
    o.type = OptionGuid;
    // A null parent element means that the option is looked up under the document's root.
    EXPECT_TRUE(ProjectParser(&d, nullptr, &o, id, nullptr, nullptr));
    // The first byte is the first pair of digits in the text, so the leading group is not stored
    // in little-endian order.
    EXPECT_EQ(id[0], 0x79);
    EXPECT_EQ(id[15], 0x3b);
    strcpy(o.name, "Bad");
    EXPECT_FALSE(ProjectParser(&d, nullptr, &o, id, nullptr, nullptr));
    EXPECT_EQ(id[0], 0x79);  // a rejected id leaves the destination as it was

    std::string text;
    strcpy(o.name, "Name");
    o.type = OptionString;
    // For this type the destination is a std::string, not a character buffer, and the blanks
    // around the text are kept.
    EXPECT_TRUE(ProjectParser(&d, nullptr, &o, &text, nullptr, nullptr));
    EXPECT_EQ(text, " x y ");

    u8 small = 0;
    strcpy(o.name, "Big");
    o.type = OptionSmallInt;
    o.hasDefault = 1;
    o.intMin = 0;
    o.intMax = 200;
    // The clamp must come before the narrowing: 300 becomes 200, whereas cutting it to a byte
    // first would give 44, which lies inside the range.
    EXPECT_TRUE(ProjectParser(&d, nullptr, &o, &small, nullptr, nullptr));
    EXPECT_EQ(small, 200);

    u64 wide = 0;
    strcpy(o.name, "Long");
    o.type = OptionLongInt;
    // Bounds are kept as u64 but compared as signed values. Compared unsigned, this minimum would
    // be far above the maximum of 10, and -2 could not pass.
    o.intMin = u64(-10);
    o.intMax = 10;
    EXPECT_TRUE(ProjectParser(&d, nullptr, &o, &wide, nullptr, nullptr));
    EXPECT_EQ(wide, u64(-2));

    // A type that the parser has no reader for; the element Long does exist, so the failure is due
    // to the type alone.
    o.type = 9;
    log.clear();
    EXPECT_FALSE(ProjectParser(&d, nullptr, &o, &wide, nullptr, nullptr));
    EXPECT_TRUE(Logged("ProjectParser: internal error"));
    EXPECT_EQ(LoggedLevel([&] { ProjectParser(&d, nullptr, &o, &wide, nullptr, nullptr); },
                          "ProjectParser: internal error"),
              3);

    // No document root: the option is reported missing at level 2.
    XMLDocument empty;
    o.type = OptionInt;
    // The default set earlier is still in the option, yet the missing root is logged. An element
    // that is merely missing from an existing root takes its default without a line.
    EXPECT_EQ(LoggedLevel([&] { ProjectParser(&empty, nullptr, &o, &wide, nullptr, nullptr); },
                          "ProjectLoader: unable to find option Long"),
              2);
    // A null document or a null option is answered with false.
    EXPECT_FALSE(ProjectParser(nullptr, nullptr, &o, &wide, nullptr, nullptr));
    EXPECT_FALSE(ProjectParser(&d, nullptr, nullptr, &wide, nullptr, nullptr));
}

// After a syntax error tinyxml2 keeps no elements, so the AnatomyData element that was opened in
// the text does not count, and the parse fails at that first required option.
TEST_F(OptionParserTest, MalformedDocumentReadsAsEmpty) {
    EXPECT_FALSE(ParseProject("<ProjectConfig><BaseSimulationParams><AnatomyData>a</Anat", LogError));
    EXPECT_NE(doc.ErrorID(), tinyxml2::XML_SUCCESS);
    EXPECT_TRUE(Logged("parameter AnatomyData.  Please"));
    // Unknown elements are ignored.
    const std::string xml = std::string("<ProjectConfig><Unknown><X/></Unknown><BaseSimulationParams>") +
                            kRequiredPaths + "<Bogus>1</Bogus></BaseSimulationParams></ProjectConfig>";
    // Drops the lines of the failed parse so that the empty log below speaks for this document
    // only.
    log.clear();
    EXPECT_TRUE(ParseProject(xml));
    EXPECT_EQ(log, "");
}

// Typed readers.

class TypedReaderTest : public LogCaptureTest {
protected:
    // The returned root belongs to `doc`, so it is valid only until the next Parse call or the end
    // of the test.
    const XMLElement* Parse(const char* xml) {
        doc.Parse(xml);
        return doc.RootElement();
    }
    XMLDocument doc;
};

// Layers are numbered from 1 in the file and from 0 in memory, so 6 is stored as 5. With
// forceZero, a layer that is missing or out of range gives 0 and success instead of a failure.
TEST_F(TypedReaderTest, LayerReaderAcceptsOneToSix) {
    const struct {
        const char* xml;
        bool forceZero;
        bool ok;
        u8 out;
    } cases[] = {
        {"<T><Layer>1</Layer></T>", false, true, 0},  {"<T><Layer>6</Layer></T>", false, true, 5},
        {"<T><Layer>7</Layer></T>", false, false, 99}, {"<T><Layer>0</Layer></T>", false, false, 99},
        {"<T><Layer>-1</Layer></T>", false, false, 99}, {"<T><Layer>x</Layer></T>", false, false, 99},
        {"<T/>", false, false, 99},                     {"<T><Layer>7</Layer></T>", true, true, 0},
        {"<T/>", true, true, 0},                        {"<T><Layer> 3 </Layer></T>", false, true, 2},
    };
    for (const auto& c : cases) {
        // 99 is no valid result, so finding it afterwards proves that a failed read did not write.
        u8 out = 99;
        EXPECT_EQ(ReadChildLayer(Parse(c.xml), "Layer", out, c.forceZero), c.ok) << c.xml;
        EXPECT_EQ(out, c.out) << c.xml;
    }
}

// A good text is converted, a bad one is logged and counted, and an empty or missing one is only
// refused. In both kinds of failure the output keeps its value.
TEST_F(TypedReaderTest, NumberReadersTakeWholeNumbersAndNameWhatIsNone) {
    const XMLElement* e = Parse("<T><F>2.5e1</F><I> -42 </I><S>70000</S><B>0</B><B2>3</B2><E></E>\n"
                                "<BadF>2.5e1x</BadF><BadI>-42abc</BadI><BadB>true</BadB></T>");
    f32 f = 0;
    i32 i = 0;
    i16 s = 0;
    u8 b = 9;
    // Starts the count at zero, so that the 3 expected later stands for the three bad reads of
    // this test.
    TakeBadNumberCount();
    EXPECT_TRUE(ReadChildFloat(e, "F", f));
    EXPECT_EQ(f, 25.0f);
    EXPECT_TRUE(ReadChildInt(e, "I", i));
    EXPECT_EQ(i, -42);
    EXPECT_TRUE(ReadChildShort(e, "S", s));
    // 70000 is a valid whole number but too large for i16; it keeps its low 16 bits, 70000 - 65536
    // = 4464.
    EXPECT_EQ(s, i16(4464));
    EXPECT_TRUE(ReadChildBool(e, "B", b));
    EXPECT_EQ(b, 0);
    EXPECT_TRUE(ReadChildBool(e, "B2", b));
    // Any value other than 0 is stored as 1, not as the 3 in the text.
    EXPECT_EQ(b, 1);
    EXPECT_EQ(log, "");
    // A text with more than a number, or none, reads as missing, is named (level 3) and counted.
    f = 7;
    i = 7;
    b = 7;
    EXPECT_FALSE(ReadChildFloat(e, "BadF", f));
    EXPECT_FALSE(ReadChildInt(e, "BadI", i));
    EXPECT_FALSE(ReadChildBool(e, "BadB", b));
    EXPECT_EQ(f, 7.0f);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(b, 7);
    EXPECT_TRUE(Logged("] line 2: <BadF> \"2.5e1x\" is not a number\n")) << log;
    EXPECT_TRUE(Logged("] line 2: <BadI> \"-42abc\" is not a whole number\n")) << log;
    EXPECT_TRUE(Logged("] line 2: <BadB> \"true\" is not a whole number\n")) << log;
    EXPECT_EQ(TakeBadNumberCount(), 3u);
    // The call before it has reset the count, so nothing is left.
    EXPECT_EQ(TakeBadNumberCount(), 0u);
    EXPECT_EQ(LoggedLevel([&] { ReadChildInt(e, "BadI", i); }, "is not a whole number"), 3);
    // The read made for the level check was counted as well.
    TakeBadNumberCount();
    // Missing or empty elements leave the output alone.
    f = 7;
    i = 7;
    EXPECT_FALSE(ReadChildFloat(e, "E", f));
    EXPECT_FALSE(ReadChildInt(e, "Missing", i));
    // A null parent or element is refused like a missing one, so callers can pass on a failed
    // lookup unchecked.
    EXPECT_FALSE(ReadChildFloat(nullptr, "F", f));
    EXPECT_FALSE(ReadFloat(nullptr, f));
    EXPECT_EQ(f, 7.0f);
    EXPECT_EQ(i, 7);
}

// The enum readers differ in how they fail. For a child element, an unknown word still returns
// true with code 255, and a missing or empty element returns false with 255. For an attribute, an
// unknown word returns false with 255, and a missing attribute leaves the code as it was.
TEST_F(TypedReaderTest, EnumAndTextReaders) {
    const XMLElement* e = Parse("<T name=\"Thalamus\" bad=\"pons\"><extype>Excitatory</extype><model>hh</model>"
                                "<category></category><Text>abcdef</Text><id> 79b63c6c-45fc-401c-ae9c-28a5c523f23b</id>"
                                "<Engine1/><XEngineY/><Engin/></T>");
    u8 code = 0;
    EXPECT_TRUE(ReadChildEnum(e, "extype", ExTypeTable, code));
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(ReadChildEnum(e, "model", MembraneModelTable, code));  // unknown word: read, code 255
    EXPECT_EQ(code, 255);
    // Set back to 0 so that the 255 below must have been written by this call.
    code = 0;
    EXPECT_FALSE(ReadChildEnum(e, "category", NeuronCategoryTable, code));
    EXPECT_EQ(code, 255);
    code = 0;
    EXPECT_FALSE(ReadChildEnum(e, "missing", NeuronCategoryTable, code));
    EXPECT_EQ(code, 255);
    EXPECT_TRUE(ReadAttributeEnum(e, "name", HomeRegionTable, code));
    EXPECT_EQ(code, HomeThalamus);
    EXPECT_FALSE(ReadAttributeEnum(e, "bad", HomeRegionTable, code));
    EXPECT_EQ(code, 255);
    code = 5;
    EXPECT_FALSE(ReadAttributeEnum(e, "none", HomeRegionTable, code));
    EXPECT_EQ(code, 5);

    // Four characters plus the terminator; the fill with 'z' makes a missing terminator visible.
    char text[5];
    memset(text, 'z', sizeof text);
    // The size passed is the number of characters without the terminator, so the buffer must be
    // one byte larger.
    EXPECT_TRUE(ReadText(e->FirstChildElement("Text"), text, 4));
    EXPECT_STREQ(text, "abcd");
    EXPECT_TRUE(Logged("Configuration option string truncated during parsing!"));

    std::string s;
    EXPECT_TRUE(ReadChildString(e, "Text", s));
    EXPECT_EQ(s, "abcdef");
    // An element without text reads as missing for strings too.
    EXPECT_FALSE(ReadChildString(e, "category", s));

    u8 id[16] = {1};
    EXPECT_FALSE(ReadChildGuid(e, "id", id));  // the leading blank is kept, so the id does not parse
    EXPECT_EQ(id[0], 1);

    int engines = 0;
    // Each match adds 1. The word may stand anywhere in the element name, so Engine1 and XEngineY
    // count and Engin does not.
    for (const XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) engines += NameContains(c, "Engine");
    EXPECT_EQ(engines, 2);
}

}  // namespace
