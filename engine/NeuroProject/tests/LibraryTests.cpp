// The synapse library reader, the base neuron library reader and the id binding, on small
// documents and types made in the test.
#include "NeuroProject/NeuroProject.h"
#include "LoadedFixtureTest.h"
#include "LogCapture.h"
#include "runtime/Guid.h"
#include "varnel/VarnelExports.h"

#include <tinyxml2.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using tinyxml2::XMLDocument;

const char* const kIdA = "1dc3b4d1-8d58-4d1a-9d54-46c2d603bf48";
const char* const kIdB = "b2dc5962-bb46-4ae1-a4d9-749aec2a3f39";
const char* const kIdC = "91efecdd-aa41-4932-97de-abf38a48d1a5";
// This id parses as a valid UUID but is given to no type here, so a lookup with it fails because
// the id is unknown and not because the text is malformed.
const char* const kUnknownId = "7a3c1f52-9d0e-4b8a-a6f1-2c5e8d9b0a17";

// A non-null `values` replaces the whole block of five parameters and is not added to it, which
// lets a case leave one parameter out or push it out of range.
std::string Synapse(const char* name, const char* id, const char* type = "excitatory", const char* values = nullptr) {
    std::string xml = std::string("<Synapse name=\"") + name + "\"><id>" + id + "</id><type>" + type + "</type>";
    xml += values ? values : "<U>0.5</U><F>100</F><D>200</D><FastRatio>1</FastRatio><SlowRatio>0.5</SlowRatio>";
    return xml + "</Synapse>";
}

// A null `id` or `gmax` leaves that element out altogether, while a bad string such as "bad" keeps
// the element with unusable content. The two reach different checks of the reader.
std::string Input(const char* element, const char* id, const char* gmax = "1.0") {
    std::string xml = std::string("<") + element + ">";
    if (id) xml += std::string("<id>") + id + "</id>";
    if (gmax) xml += std::string("<gmax>") + gmax + "</gmax>";
    return xml + "</" + element + ">";
}

// The default inputs name kIdA and kIdB, so a library built with them parses only if `synapses`
// declares types with both ids. Passing "" for an input drops its section.
std::string Library(const std::string& synapses, const std::string& retinal = Input("RetinalSynapse", kIdA),
                    const std::string& lgn = Input("LgnSynapse", kIdB, "2.5")) {
    return "<SynapseLibrary>" + synapses + retinal + lgn + "</SynapseLibrary>";
}

class SynapseLibraryTest : public LogCaptureTest {
protected:
    // Parsing again replaces the content of `document`, but `project` is kept from call to call.
    // Tests that load twice rely on this to see what an earlier load leaves behind.
    bool Parse(const std::string& xml) {
        document.Parse(xml.c_str());
        return project.ParseSynapseLibrary(&document);
    }
    XMLDocument document;
    CNeuroProject project;
};

// Elements other than <Synapse> are skipped without using up an index, so B gets 1 even though
// <Note> stands before it. The dummy is appended after the types that were read, here at 2.
// "Inhibitory" with a capital shows that the type word is matched without regard to case.
TEST_F(SynapseLibraryTest, TypesInOrderThenTheDummyThenTheInputs) {
    ASSERT_TRUE(Parse(Library(Synapse("A", kIdA) + "<Note>not a synapse type</Note>" + Synapse("B", kIdB, "Inhibitory"))))
        << log;
    ASSERT_EQ(project.synapseTypes.size(), 3u);
    EXPECT_EQ(project.synapseTypes[0].name, "A");
    EXPECT_EQ(project.synapseTypes[0].excitation, ExTypeExcitatory);
    EXPECT_EQ(project.synapseTypes[1].name, "B");
    EXPECT_EQ(project.synapseTypes[1].excitation, ExTypeInhibitory);
    EXPECT_EQ(project.synapseTypes[1].runtimeIndex, 1);
    EXPECT_EQ(project.synapseTypes[2].name, "Dummy Inactive Synapse");
    EXPECT_EQ(project.dummySynapseIndex, 2u);
    EXPECT_EQ(project.retinalSynapseIndex, 0u);
    EXPECT_EQ(project.retinalGmax, 1.0f);
    EXPECT_EQ(project.lgnSynapseIndex, 1u);
    EXPECT_EQ(project.lgnGmax, 2.5f);

    // A library of no types still has its dummy synapse, whose random id no input names.
    CNeuroProject empty;
    XMLDocument none;
    // The default inputs stay in this document, so the retinal input names kIdA, which no type
    // has. The parse therefore fails, but only after the dummy was added, which is why one type is
    // expected beside the false result.
    none.Parse(Library("").c_str());
    EXPECT_FALSE(empty.ParseSynapseLibrary(&none));
    ASSERT_EQ(empty.synapseTypes.size(), 1u);
    EXPECT_EQ(empty.dummySynapseIndex, 0u);
    EXPECT_EQ(empty.retinalSynapseIndex, kNoSynapseIndex);
}

TEST_F(SynapseLibraryTest, ValuesAreClampedWhenRead) {
    // U, F and D are held to 0..5000 and the two ratios to 0..10, so 7000 becomes 5000, -1 becomes
    // 0 and 10.5 becomes 10. A value on the limit, such as 5000 or 10, passes unchanged. "nan"
    // must end as 0: a NaN left in the field would compare unequal to everything and fail the
    // check.
    const struct {
        const char* values;
        f32 U, F, D, fast, slow;
    } cases[] = {
        {"<U>7000</U><F>1</F><D>2</D><FastRatio>-1</FastRatio><SlowRatio>3</SlowRatio>", 5000, 1, 2, 0, 3},
        {"<U>-2</U><F>5001</F><D>5000</D><FastRatio>10.5</FastRatio><SlowRatio>10</SlowRatio>", 0, 5000, 5000, 10, 10},
        {"<U>nan</U><F>0</F><D>1e9</D><FastRatio>0.25</FastRatio><SlowRatio>-0</SlowRatio>", 0, 0, 5000, 0.25f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values);
        // A new project for each case keeps index 0 on the type under test. Type B is there only
        // because the default LGN input needs kIdB to exist.
        CNeuroProject fresh;
        XMLDocument d;
        d.Parse(Library(Synapse("A", kIdA, "excitatory", c.values) + Synapse("B", kIdB)).c_str());
        ASSERT_TRUE(fresh.ParseSynapseLibrary(&d)) << log;
        const SSynapseType& s = fresh.synapseTypes[0];
        EXPECT_EQ(s.U, c.U);
        EXPECT_EQ(s.F, c.F);
        EXPECT_EQ(s.D, c.D);
        EXPECT_EQ(s.FastRatio, c.fast);
        EXPECT_EQ(s.SlowRatio, c.slow);
    }
}

// A section that cannot be found is logged at level 1, and a fault inside a section that was found
// at level 3. Each document holds a single fault, so the expected message cannot be hidden by an
// earlier one.
TEST_F(SynapseLibraryTest, EveryFaultHasItsMessageAndLevel) {
    // This type gives the default LGN input its match. In the duplicate case it also stands
    // between A and C, so the check must look at all earlier types and not only at the neighbour;
    // the message names the later element first.
    const std::string good = Synapse("B", kIdB);
    const struct {
        std::string xml;
        int level;
        std::string message;
    } cases[] = {
        {"<Other/>", 1, "Unable to locate <SynapseLibrary> section in the xml file!\n"},
        {Library(Synapse("A", "not-an-id") + good), 3, "Encountered an invalid UUID while parsing SynapseLibrary!"},
        {Library(Synapse("A", kIdA, "modulatory") + good), 3,
         "Encountered an invalid Excitation Type while parsing SynapseLibrary!"},
        {Library(Synapse("A", kIdA, "excitatory", "<F>1</F><D>1</D><FastRatio>1</FastRatio><SlowRatio>1</SlowRatio>") +
                 good),
         3, "While parsing SynapseLibrary, missing U parameter for element: A"},
        {Library(Synapse("A", kIdA, "excitatory", "<U>1</U><F>1</F><D>1</D><FastRatio>1</FastRatio>") + good), 3,
         "While parsing SynapseLibrary, missing SlowRatio parameter for element: A"},
        {Library(Synapse("A", kIdA) + good + Synapse("C", kIdA)), 3,
         "While parsing SynapseLibrary, duplicate receptor ID detected (Elements C and A)"},
        {Library(Synapse("A", kIdA) + good, ""), 1, "Unable to locate <RetinalSynapse> section in the xml file!\n"},
        {Library(Synapse("A", kIdA) + good, Input("RetinalSynapse", "bad")), 3,
         "Encountered an invalid UUID while parsing <RetinalSynapse>!"},
        {Library(Synapse("A", kIdA) + good, Input("RetinalSynapse", kIdA, nullptr)), 3,
         "While parsing RetinalSynapse, missing gmax parameter!"},
        {Library(Synapse("A", kIdA) + good, Input("RetinalSynapse", kIdA), ""), 1,
         "Unable to locate <LgnSynapse> section in the xml file!\n"},
        {Library(Synapse("A", kIdA) + good, Input("RetinalSynapse", kIdA), Input("LgnSynapse", nullptr)), 3,
         "Encountered an invalid UUID while parsing <LgnSynapse>!"},
        {Library(Synapse("A", kIdA) + good, Input("RetinalSynapse", kIdA), Input("LgnSynapse", kIdB, nullptr)), 3,
         "While parsing LgnSynapse, missing gmax parameter!"},
        // An input that names no synapse type would keep an index from nowhere.
        {Library(Synapse("A", kIdA) + good, Input("RetinalSynapse", kIdC)), 3,
         std::string("While parsing RetinalSynapse, its id ") + kIdC +
             " does not name any synapse type of the SynapseLibrary!"},
        {Library(Synapse("A", kIdA) + good, Input("RetinalSynapse", kIdA), Input("LgnSynapse", kUnknownId)), 3,
         std::string("While parsing LgnSynapse, its id ") + kUnknownId +
             " does not name any synapse type of the SynapseLibrary!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The parse runs inside the action so that its message can be matched with a level, while
        // the inner check makes sure that the fault also refuses the library and is not merely
        // logged.
        EXPECT_EQ(LoggedLevel(
                      [&] {
                          CNeuroProject fresh;
                          XMLDocument d;
                          d.Parse(c.xml.c_str());
                          EXPECT_FALSE(fresh.ParseSynapseLibrary(&d));
                      },
                      c.message),
                  c.level);
    }
}

// The second document has the same two types but no LGN input. An index of 1 kept from the first
// load would still point at a real type and look valid, so a failed load has to leave
// kNoSynapseIndex instead.
TEST_F(SynapseLibraryTest, InputIndicesOfAnEarlierLibraryDoNotSurvive) {
    ASSERT_TRUE(Parse(Library(Synapse("A", kIdA) + Synapse("B", kIdB))));
    EXPECT_EQ(project.lgnSynapseIndex, 1u);
    EXPECT_FALSE(Parse(Library(Synapse("A", kIdA) + Synapse("B", kIdB), Input("RetinalSynapse", kIdA), "")));
    EXPECT_EQ(project.lgnSynapseIndex, kNoSynapseIndex);
    project.ResetTypeState();
    EXPECT_EQ(project.retinalSynapseIndex, kNoSynapseIndex);
    EXPECT_EQ(project.dummySynapseIndex, kNoSynapseIndex);
    EXPECT_TRUE(project.synapseTypes.empty());
}

TEST_F(SynapseLibraryTest, TooManySynapseTypesAreRefused) {
    // Runtime indices are bytes: 255 types and the dummy fit, one more does not.
    std::string types;
    // The last twelve hex digits hold i + 1, so the ids run from ...000000000001 to
    // ...000000000100 and are all different. A repeated id would stop the parse with the duplicate
    // message before the limit is reached.
    for (u32 i = 0; i < 256; ++i) {
        // A UUID in text form has 36 characters, and one more is needed for the terminating null.
        char id[37];
        snprintf(id, sizeof id, "00000000-0000-4000-8000-%012x", i + 1);
        types += Synapse(("S" + std::to_string(i)).c_str(), id);
    }
    // Both inputs name types at the start of the list, so they still resolve after the last type
    // is cut off below.
    const std::string inputs = Input("RetinalSynapse", "00000000-0000-4000-8000-000000000001") +
                               Input("LgnSynapse", "00000000-0000-4000-8000-000000000002");
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(Parse("<SynapseLibrary>" + types + inputs + "</SynapseLibrary>")); },
                          "While parsing SynapseLibrary, too many synapse types: at most 255 are supported!"),
              3);
    // Cutting at the last opening tag leaves 255 types. With the dummy that makes 256 entries with
    // indices 0 to 255, the highest a byte can hold. The same project is used after the refusal,
    // so the exact size also shows that nothing of the first attempt remains.
    const size_t cut = types.rfind("<Synapse ");
    ASSERT_TRUE(Parse("<SynapseLibrary>" + types.substr(0, cut) + inputs + "</SynapseLibrary>")) << log;
    EXPECT_EQ(project.synapseTypes.size(), 256u);
    EXPECT_EQ(project.synapseTypes.back().runtimeIndex, 255);
}

// The types are pushed straight into the project because the reader refuses duplicate ids. With
// the ids a, b, a the names are S0, S1 and S2: the runtime lookup of a gives 2, while the type
// lookup gives S0.
TEST_F(SynapseLibraryTest, RuntimeIdLookupTakesTheLastAndTypeLookupTheFirst) {
    u8 a[16], b[16];
    __parse_uuid(kIdA, a);
    __parse_uuid(kIdB, b);
    for (const u8* id : {a, b, a}) {
        // Value initialisation leaves every runtimeIndex at 0, so the expected results 2 and 1 can
        // only come from the position in the list and not from that field.
        SSynapseType s{};
        memcpy(s.id, id, 16);
        s.name = "S" + std::to_string(project.synapseTypes.size());
        project.synapseTypes.push_back(s);
    }
    EXPECT_EQ(project.FindSynapseRuntimeId(a), 2u);
    ASSERT_NE(project.FindSynapseType(a), nullptr);
    EXPECT_EQ(project.FindSynapseType(a)->name, "S0");
    EXPECT_EQ(project.FindSynapseRuntimeId(b), 1u);
    EXPECT_EQ(log, "");
    u8 unknown[16];
    __parse_uuid(kUnknownId, unknown);
    EXPECT_EQ(project.FindSynapseType(unknown), nullptr);
    // A failed lookup returns 0, which is also the index of the first type. Callers cannot tell
    // the two apart by the result; only the level 2 message does.
    EXPECT_EQ(LoggedLevel([&] { EXPECT_EQ(project.FindSynapseRuntimeId(unknown), 0u); },
                          "FindSynapseRuntimeId:  ID not found!"),
              2);
    EXPECT_EQ(LoggedLevel([&] { EXPECT_EQ(project.FindExtendedNeuronRuntimeId(unknown), 0u); },
                          "FindExtendedNeuronRuntimeId:  ID not found!"),
              2);
}

// Base neuron library: duplicate ids and the limit of the type tables.
class BaseLibraryTest : public LogCaptureTest {
protected:
    // The fixture is opened but not loaded into the project, so a test can change the documents
    // before they are parsed. A failed assertion here keeps the test body from running.
    void SetUp() override {
        LogCaptureTest::SetUp();
        ASSERT_TRUE(library.Open());
    }
    CFixtureLibrary library;
    CNeuroProject project;
};

TEST_F(BaseLibraryTest, DuplicateBaseIdGetsARandomIdAndRulesBindToTheFirst) {
    // SpinyStellateRS takes BasketFS's id; PyramidalRS's rule for that id must bind to BasketFS.
    XMLDocument* base = library.Doc("BaseNeurons.xml");
    tinyxml2::XMLElement* stellate = base->RootElement()->FirstChildElement("BaseNeuron");
    while (std::string(stellate->Attribute("name")) != "SpinyStellateRS") stellate = stellate->NextSiblingElement();
    stellate->FirstChildElement("id")->SetText("295c15b1-043f-44ee-84f3-ba09a449de23");
    // A duplicate base id is only a level 2 message and the load goes on, unlike a duplicate
    // synapse id, which fails it. The ASSERT inside the lambda leaves the lambda only, not the
    // test.
    EXPECT_EQ(LoggedLevel([&] { project.ResetTypeState(); ASSERT_TRUE(project.ParseBaseNeuronLibrary(base)); },
                          "Duplicate Base Neuron UUID detected (between SpinyStellateRS and BasketFS). Random UUID "
                          "will be generated, but simulation parameters depending on the one of two base neuron types "
                          "might be incorrect."),
              2);
    ASSERT_EQ(project.baseTypes.size(), 5u);
    EXPECT_FALSE(GuidEquals(project.baseTypes[2]->id, project.baseTypes[1]->id));
    ASSERT_TRUE(project.BuildTypeIdTables());
    ASSERT_TRUE(project.ResolveSynapseRuleIds()) << log;
    // BasketFS is at 1 and SpinyStellateRS at 2. A result of 2 would mean that the later type had
    // taken over the shared id.
    EXPECT_EQ(project.baseTypes[0]->rules[1].targetIndex, 1);
}

// The name is removed from the first base type only. The types after it are intact, yet none of
// them is kept, so one bad type costs the whole library.
TEST_F(BaseLibraryTest, ABaseTypeThatDoesNotParseFailsTheLoad) {
    XMLDocument* base = library.Doc("BaseNeurons.xml");
    base->RootElement()->FirstChildElement("BaseNeuron")->DeleteAttribute("name");
    EXPECT_EQ(LoggedLevel([&] { project.ResetTypeState(); EXPECT_FALSE(project.ParseBaseNeuronLibrary(base)); },
                          "Encountered an error while parsing base neuron types."),
              3);
    EXPECT_TRUE(project.baseTypes.empty());
    XMLDocument other;
    other.Parse("<Other/>");
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(project.ParseBaseNeuronLibrary(&other)); },
                          "Unable to locate <BaseNeuronParams> section in the xml file!\n"),
              1);
}

TEST_F(BaseLibraryTest, MoreBaseTypesThanTheTablesHoldAreRefused) {
    // 129 copies of one base type, each with its own id.
    XMLDocument many;
    many.Parse("<BaseNeuronParams/>");
    const tinyxml2::XMLElement* first = library.Doc("BaseNeurons.xml")->RootElement()->FirstChildElement();
    // The `<=` is intended: it makes kMaxNeuronTypes + 1 copies, one more than the limit.
    for (u32 i = 0; i <= kMaxNeuronTypes; ++i) {
        // A tinyxml2 node belongs to the document that created it and can be inserted only there,
        // so the clone is made for `many` and not for the fixture's document.
        tinyxml2::XMLNode* copy = first->DeepClone(&many);
        char id[37];
        snprintf(id, sizeof id, "00000000-0000-4000-8000-%012x", i + 1);
        copy->ToElement()->FirstChildElement("id")->SetText(id);
        many.RootElement()->InsertEndChild(copy);
    }
    EXPECT_EQ(LoggedLevel([&] { project.ResetTypeState(); EXPECT_FALSE(project.ParseBaseNeuronLibrary(&many)); },
                          "Too many base neuron types: base neuron type PyramidalRS exceeds the limit of 128 types!"),
              3);
    // Here the types read before the refusal stay in the list, so a false result does not imply
    // that baseTypes is empty. The 129th copy is the one turned away, and the message says
    // PyramidalRS because all copies share that name.
    EXPECT_EQ(project.baseTypes.size(), kMaxNeuronTypes);
}

// Id binding of the test library's types, through the fixture loader's first steps.
class BindingTest : public LoadedFixtureTest {};

TEST_F(BindingTest, AnyTypeIdsAreLeftOutOfTheLookup) {
    SNeuron* pyramidal = Type("L23Pyramidal");
    ASSERT_NE(pyramidal, nullptr);
    // An any-type formation target binds to no type: every target keeps the default synapse type
    // (AMPA_NMDA) except L23Basket, which has its own rule.
    SynFormationRule any{};
    memcpy(any.target, kWildcardTypeId, 16);
    // GABA differs from the default synapse type, so if the any-type rule were applied to some
    // target, its entry in the table checked below would change.
    memcpy(any.synapseType, project.synapseTypes[2].id, 16);  // GABA
    pyramidal->synFormationRules.push_back(any);
    // The log is cleared after the fixture's own loading, and the threshold is set to 0, so the
    // empty log expected below speaks for the binding step alone.
    logThreshold = 0;
    log.clear();
    ASSERT_TRUE(project.BindSynapseTypes());
    EXPECT_EQ(log, "");
    EXPECT_EQ(pyramidal->synFormationRules.back().targetIndex, kNoTypeIndex);
    const u32 expected[6] = {0, 0, 1, 0, 0, 0};
    for (u32 t = 0; t < 6; ++t) EXPECT_EQ(pyramidal->synapseTypeByTarget[t], expected[t]) << t;
    // The any-type presynaptic rule stays unbound when bound again.
    pyramidal->segments[0].rules[3].index = 0;
    ASSERT_TRUE(project.ResolveConnectivityIds());
    EXPECT_EQ(pyramidal->segments[0].rules[3].index, kNoTypeIndex);
    EXPECT_EQ(log, "");
}

// Two neuron types get a bad target, one by overwriting a rule and one by adding a rule. Both must
// be reported in a single call, so binding may not return at the first failure.
TEST_F(BindingTest, UnknownFormationTargetsFailAfterEachIsReported) {
    SNeuron* relay = Type("TCRelay");
    SNeuron* stellate = Type("L4SpinyStellate");
    u8 unknown[16];
    __parse_uuid(kUnknownId, unknown);
    memcpy(relay->synFormationRules[1].target, unknown, 16);
    SynFormationRule extra{};
    memcpy(extra.target, unknown, 16);
    // The synapse type is a real one, which leaves the target as the only fault of this rule.
    memcpy(extra.synapseType, project.synapseTypes[0].id, 16);
    stellate->synFormationRules.push_back(extra);
    log.clear();
    EXPECT_FALSE(project.BindSynapseTypes());
    EXPECT_TRUE(Logged(std::string("Neuron type L4SpinyStellate has a synapse formation rule for an unknown target "
                                   "neuron type: ") +
                       kUnknownId))
        << log;
    EXPECT_TRUE(Logged(std::string("Neuron type TCRelay has a synapse formation rule for an unknown target neuron "
                                   "type: ") +
                       kUnknownId))
        << log;
    // That text comes from the runtime id lookups, which fall back to index 0. Its absence shows
    // that an unknown target is reported by the binding itself and does not pass through that
    // fallback, where it could be taken for the first type.
    EXPECT_FALSE(Logged("ID not found")) << log;
}

}  // namespace
