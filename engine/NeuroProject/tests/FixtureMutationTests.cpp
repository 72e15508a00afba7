// One element of the good test library dropped or altered gives exactly the expected messages at
// their levels and a failure at the expected step; never a crash and never a process exit.
#include "testsupport/NeuroProject/FixtureLibrary.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using tinyxml2::XMLElement;

// How an edit reads the two arguments of its row: SetText takes the new text from arg1, SetAttr
// takes the attribute name from arg1 and its value from arg2, and RemoveAttr takes the name from
// arg1. Remove and Duplicate read neither, so their rows pass nullptr for both. A new kind of edit
// needs its own case in Apply, which has no default branch.
enum class Edit { Remove, SetText, SetAttr, RemoveAttr, Duplicate };

// One log line a row expects. It survives a pass only if its level is at least that pass's
// threshold, so the level is tested by the line appearing at thresholds up to it and vanishing
// above it.
struct SExpectedLine {
    // The table uses 1, 2 and 3. The rows with level 2 lines still expect the load to end in
    // LoadStep::Ok, while those with level 1 or 3 lines expect it to stop at a named step.
    u8 level;
    // The bare message without the prefix that Lines strips. It is compared character for
    // character, so double spaces and misspelled words in the loader's messages have to be
    // repeated here exactly.
    std::string text;
};

// One row of the table: which document to change, which elements in it, how, and what the load
// must then report. The raw pointers refer to string literals or to constants of this file, which
// outlive the vector that Mutations returns. The path is a std::string because some rows build it
// by concatenation.
struct SMutation {
    // Key handed to library.Doc to fetch the parsed document. It also opens the trace text of a
    // failing row.
    const char* file;
    // May select several elements, and the edit is then applied to each of them. A row that means
    // a single one has to narrow the path with an index or another predicate wherever siblings
    // share a name.
    std::string path;  // element path from the root; see Select
    Edit edit;
    // Null where the edit takes no argument, so code that prints it has to check first. An empty
    // string is a real argument: one row sets a layer height to "" and expects a parse error, not
    // an untouched element.
    const char* arg1;
    const char* arg2;
    // The step at which the load must stop, or Ok when the edit is tolerated. It is checked at
    // every threshold, including those that suppress all the row's lines.
    LoadStep step;
    // In the order they are logged, repeats included. An empty list means that the load must say
    // nothing, which is a claim of its own: several rows pair an empty list with a failing step,
    // and one pairs it with Ok.
    std::vector<SExpectedLine> lines;
};

// One path step: a name ("*" for any) and an optional predicate: [n] the n-th match (0-based),
// [@attr=value] an attribute value, [child=text] a child element's text.
bool Matches(const XMLElement* e, const std::string& name, const std::string& predicate) {
    // The name is tested before the predicate, so an index in Select counts only siblings of that
    // name.
    if (name != "*" && name != e->Name()) return false;
    // An index cannot be decided from one element alone, so it passes here and Select does the
    // counting. This also means that an attribute or child name in a predicate must not start with
    // a digit.
    if (predicate.empty() || isdigit(predicate[0])) return true;
    // The split is at the first '=', so a value may itself contain one. A predicate that is not an
    // index has to have an '='.
    const size_t eq = predicate.find('=');
    const std::string key = predicate.substr(0, eq), value = predicate.substr(eq + 1);
    if (key[0] == '@') {
        // The key still carries its '@', so the lookup starts one character later: "@name" asks
        // for "name". Attribute returns null when the element lacks it, and the next line turns
        // that into no match.
        const char* a = e->Attribute(key.c_str() + 1);
        return a && value == a;
    }
    // Only the first child of that name is looked at. For SynWeightParams[Target=default] that is
    // the first Target element, and the rule matches when its text is exactly "default".
    const XMLElement* child = e->FirstChildElement(key.c_str());
    // GetText returns null for an element that has no leading text, such as an empty one, so it is
    // tested before the comparison with a std::string, which must not be given a null pointer.
    return child && child->GetText() && value == child->GetText();
}

// Walks the path one level at a time, keeping the set of elements reached so far and replacing it
// with their matching children. The result is in document order and holds pointers into the
// document itself, so they are valid only until the element is deleted. An empty result means that
// some step matched nothing.
std::vector<XMLElement*> Select(tinyxml2::XMLDocument* doc, const std::string& path) {
    // RootElement is null for a document without an element, so the vector may start with a null
    // entry. It is checked when the first step is handled.
    std::vector<XMLElement*> current{doc->RootElement()};
    std::stringstream steps(path);
    std::string step;
    // The first step names the root element itself instead of a child of it, so it filters the
    // starting set and does not descend.
    bool first = true;
    // The path is cut at each '/' before predicates are looked at, so a predicate value must not
    // contain a slash.
    while (std::getline(steps, step, '/')) {
        std::string name = step, predicate;
        // A step without a bracket keeps its whole text as the name and an empty predicate, which
        // Matches accepts for any element of that name.
        if (const size_t open = step.find('['); open != std::string::npos) {
            name = step.substr(0, open);
            // Takes what lies between the brackets and relies on ']' being the last character of
            // the step. For "Arbor[0]" the size is 8 and the bracket is at 5, so it takes 8 - 5 -
            // 2 = 1 character from position 6, which is "0".
            predicate = step.substr(open + 1, step.size() - open - 2);
        }
        std::vector<XMLElement*> next;
        if (first) {
            // A path written for another document fails here, because its root name differs. An
            // index on the root step would have no effect, since Matches lets it through and
            // nothing counts it.
            if (!current[0] || !Matches(current[0], name, predicate)) return {};
            first = false;
            continue;
        }
        for (XMLElement* parent : current) {
            // The count restarts for each parent, so an index picks one child per parent and not
            // one overall. In TargetRule/RuleList/PreSynType[1]/id the second PreSynType of each
            // rule list is taken, and the row that uses it expects the same message three times.
            int n = 0;
            for (XMLElement* c = parent->FirstChildElement(); c; c = c->NextSiblingElement()) {
                if (!Matches(c, name, predicate)) continue;
                // The increment sits behind the two tests so that it happens only for index
                // predicates, once per matching sibling. For Synapse[1] the first Synapse compares
                // 0 with 1 and is skipped, the second compares 1 with 1 and is kept, and the third
                // compares 2 with 1 and is skipped.
                if (!predicate.empty() && isdigit(predicate[0]) && n++ != std::stoi(predicate)) continue;
                next.push_back(c);
            }
        }
        // Once this set is empty it stays empty, because the remaining steps have no parents to
        // look under. No early exit is needed.
        current = next;
    }
    return current;
}

// Changes the parsed document in memory. The caller must pass the document that owns the element,
// and must not use the element again after a Remove.
void Apply(tinyxml2::XMLDocument* doc, XMLElement* e, Edit edit, const char* arg1, const char* arg2) {
    switch (edit) {
        // DeleteChild also frees the element and everything under it. This is harmless to the
        // other selected elements, because they all lie at the same depth and so none is inside
        // another.
        case Edit::Remove: e->Parent()->DeleteChild(e); break;
        // Replaces the leading text or adds it if there is none, and leaves the element in place.
        // An element emptied this way is therefore a different case from a removed one, and the
        // table has rows for both.
        case Edit::SetText: e->SetText(arg1); break;
        // Overwrites the attribute if it exists and adds it otherwise, so a misspelled attribute
        // name would leave the original value in force.
        case Edit::SetAttr: e->SetAttribute(arg1, arg2); break;
        case Edit::RemoveAttr: e->DeleteAttribute(arg1); break;
        // The clone is created in the same document because tinyxml2 links only nodes that the
        // document owns. It goes directly after the original, so the loader meets the original
        // first, and later siblings move up one index.
        case Edit::Duplicate: e->Parent()->InsertAfterChild(e, e->DeepClone(doc)); break;
    }
}

// Turns the captured log into bare messages that can be compared with the expected texts. An empty
// log gives an empty vector, which equals the expected list of a row without messages, and the
// newline that ends the last message adds no blank entry.
std::vector<std::string> Lines(const std::string& log) {
    std::vector<std::string> lines;
    std::stringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // Cuts after the first "] " and keeps a line without one whole. An expected text must
        // therefore not contain "] " itself unless a prefix comes before it, or its beginning
        // would be lost.
        const size_t prefix = line.find("] ");
        lines.push_back(prefix == std::string::npos ? line : line.substr(prefix + 2));
    }
    return lines;
}

// Closing line for a failed anatomy option, kept in the form with its placeholder. The two spaces
// after the colon and between the sentences are part of the compared text.
const char* const kOptionFailure =
    "OptionParser:  Unrecoverable error while parsing project configuration data parameter %s.  Please ensure that "
    "the parameter is defined and valid";
// Fills the placeholder by hand, replacing the two characters of "%s" with the option name. In the
// table it is the last line of the rows that fail at the anatomy step, after the more specific
// message if there is one: removing the whole BrainData element gives this line alone.
std::string OptionFailure(const char* option) {
    std::string text = kOptionFailure;
    return text.replace(text.find("%s"), 2, option);
}

// A well-formed id that the rows expect no loaded type to have. It gets past the parser and fails
// only where the id is looked up, unlike a malformed text. In a BlackListId, "bad" stops the load
// at the neuron type step, while this id gets as far as LoadStep::Blacklists. Giving a fixture
// type this id would defeat the rows that use it.
const char* const kUnloadedTypeId = "7a3c1f52-9d0e-4b8a-a6f1-2c5e8d9b0a17";

// Texts that several rows share.
std::string RuleFailure(const char* what, const char* type) {
    // The detailed line, in which the caller supplies only the opening words. RuleFailure("No
    // target specified", "BasketFS") gives "No target specified while parsing <SynapseRules> ->
    // <SynWeightParams> for base neuron type BasketFS!". The rows that use it expect RuleSummary
    // for the same type right after it.
    return std::string(what) + " while parsing <SynapseRules> -> <SynWeightParams> for base neuron type " + type + "!";
}
// The outer line that follows the detailed one. Both have level 3 in the table, so they appear and
// disappear together as the threshold rises.
std::string RuleSummary(const char* type) {
    return std::string("Error encountered while parsing <SynapseRules> for base neuron type ") + type + "!";
}
// Ends in kUnloadedTypeId, so it fits only rows that put that very id into the connectivity rules.
std::string UnknownCellType(const char* type) {
    return std::string("Neuron ") + type + " connectivity params contain a reference to an unknown cell type ID: " +
           kUnloadedTypeId;
}
// How often a row expects this line depends on how deep the error lies. A bad id or a missing
// ConnRatio inside a PreSynType gives it twice after the detailed message, while a missing
// RuleList, a bad Layer or a bad BlackListId gives it once.
std::string ConnectivitySummary(const char* type) {
    return std::string("Encountered an error while parsing connectivity params for neuron ") + type + "!";
}

// Builds the table that the mutation test walks through. Rows do not depend on each other or on
// their order, because each is applied to a freshly opened library. They do depend on the
// fixture's content: names, ids and positions in the paths and messages must agree with its XML
// files, so reordering elements there can make an index hit the wrong one.
std::vector<SMutation> Mutations() {
    // Short names for the steps that many rows share. Rows that fail later, or load successfully,
    // spell out their LoadStep value.
    const LoadStep B = LoadStep::BaseTypes, N = LoadStep::NeuronTypes, A = LoadStep::Anatomy;
    const LoadStep S = LoadStep::SynapseLibrary;
    const char* const syn = "SynapseLibrary.xml";
    // Not every defect in this document stops the load at the base type step. A malformed rule
    // target does, but a well-formed unknown one is found at LoadStep::Binding, and removing
    // PostSynStdpParams is found at LoadStep::Stdp, because each of those needs the parsed types
    // first.
    const char* const base = "BaseNeurons.xml";
    // The rows for this model separate errors that lie close together. Removing the AxonalSpreads
    // element gives "Unable to find axonal arbor spread data", whereas removing every Arbor inside
    // it gives "contains no axonal spreading paramaters".
    const char* const pyr = "models/L23Pyramidal.xml";
    // The connection ratio row for this model and the row that zeroes the synapse counts of
    // CellRecord[1] in the anatomy document expect the same message at LoadStep::InhibitoryShares.
    // Either zero leaves the segment without connections, so a change to that check has to keep
    // both causes covered.
    const char* const ss = "models/L4SpinyStellate.xml";
    const char* const bsk = "models/L23Basket.xml";
    const char* const l6 = "models/L6Pyramidal.xml";
    // Its row on Synapse[1] sets a second target to "default" and expects the double default
    // message. The L23Pyramidal row does the opposite, turning the default target into an id, and
    // expects the missing default message.
    const char* const tc = "models/TCRelay.xml";
    const char* const rtn = "models/RTNCell.xml";
    // Records in this document are picked by position. Judging by the names in the expected
    // messages, CellRecord[0] is L23Pyramidal, [1] is L4SpinyStellate, [4] is TCRelay and [5] is
    // RTNCell. Inserting or moving a record in the fixture means updating these indexes.
    const char* const anat = "Anatomy.xml";
    // Ends at the rule element so that a row can append a predicate or a child. With "[1]/Target"
    // it reaches the target of the second rule, and with "[Target=default]" it finds the default
    // rule wherever it stands.
    const std::string pyrRules = "BaseNeuronParams/BaseNeuron[@name=PyramidalRS]/SynapseRules/SynWeightParams";
    // Has no index, so an appended child is removed from every rule of this type. The rows built
    // on it still expect a single pair of messages.
    const std::string tcRule = "BaseNeuronParams/BaseNeuron[@name=ThalamicRelayTC]/SynapseRules/SynWeightParams";

    return {
        // Base neuron types.
        {base, "BaseNeuronParams/BaseNeuron[@name=PyramidalRS]/ModelParams", Edit::Remove, nullptr, nullptr, B,
         {{3, "Unable to find neuron model parameters <ModelParams> for base neuron type PyramidalRS!"}}},
        {base, "BaseNeuronParams/BaseNeuron[@name=PyramidalRS]/ModelParams/Gup", Edit::Remove, nullptr, nullptr, B,
         {{3, "Missing Gup parameter for base neuron type PyramidalRS!"}}},
        {base, "BaseNeuronParams/BaseNeuron[@name=BasketFS]/ModelParams/Gdn", Edit::Remove, nullptr, nullptr, B,
         {{3, "Missing Gdn parameter for base neuron type BasketFS!"}}},
        {base, "BaseNeuronParams/BaseNeuron[@name=PyramidalRS]/ModelParams/soma", Edit::Remove, nullptr, nullptr, B,
         {{3, "Unable to find neuron model SOMA parameters <soma> for base neuron type PyramidalRS!"}}},
        {base, "BaseNeuronParams/BaseNeuron[@name=ThalamicRelayTC]/ModelParams/dendrites", Edit::Remove, nullptr,
         nullptr, B, {{3, "Unable to find neuron model DENDRITE parameters <dendrites> for base neuron type ThalamicRelayTC!"}}},
        {base, "BaseNeuronParams/BaseNeuron[@name=PyramidalRS]/ModelParams/soma/Vt", Edit::Remove, nullptr, nullptr,
         B,
         {{3, "Missing Vt parameter!"},
          {3, "Encountered an error while parsing neuron model params (somatic) for base neuron type PyramidalRS!"}}},
        {base, "BaseNeuronParams/BaseNeuron[@name=BasketFS]/ModelParams/soma/El", Edit::Remove, nullptr, nullptr, B,
         {{3, "Missing El parameter!"},
          {3, "Encountered an error while parsing neuron model params (somatic) for base neuron type BasketFS!"}}},
        {base, "BaseNeuronParams/BaseNeuron[@name=BasketFS]/ModelParams/dendrites/gL", Edit::Remove, nullptr,
         nullptr, B,
         {{3, "Missing gL parameter!"},
          {3, "Encountered an error while parsing neuron model params (dendritic) for base neuron type BasketFS!"}}},
        {base, "BaseNeuronParams/BaseNeuron[@name=ThalamicReticularRTN]/model", Edit::SetText, "quartic", nullptr, B,
         {{1, "Unsupported neuron model encountered while parsing base neuron params!"}}},
        {base, "BaseNeuronParams/BaseNeuron[@name=ThalamicReticularRTN]/model", Edit::SetText, "hodgkin", nullptr, B,
         {{1, "Unsupported neuron model encountered while parsing base neuron params!"}}},
        {base, "BaseNeuronParams/BaseNeuron[@name=SpinyStellateRS]/SynapseRules", Edit::Remove, nullptr, nullptr, B,
         {{3, "Unable to find synaptic rule list <SynapseRules> for base neuron type SpinyStellateRS!"}}},
        {base, pyrRules + "[Target=default]", Edit::Remove, nullptr, nullptr, B,
         {{3, RuleFailure("Missing or invalid default rule", "PyramidalRS")}, {3, RuleSummary("PyramidalRS")}}},
        {base, pyrRules + "[1]/Target", Edit::SetText, "basket", nullptr, B,
         {{3, RuleFailure("Missing or invalid target base cell type UUID specified", "PyramidalRS")},
          {3, RuleSummary("PyramidalRS")}}},
        {base, "BaseNeuronParams/BaseNeuron[@name=BasketFS]/SynapseRules/SynWeightParams/Target", Edit::Remove,
         nullptr, nullptr, B, {{3, RuleFailure("No target specified", "BasketFS")}, {3, RuleSummary("BasketFS")}}},
        {base, tcRule + "/EnableSTDP", Edit::Remove, nullptr, nullptr, B,
         {{3, RuleFailure("Missing or invalid <EnableSTDP> element specified", "ThalamicRelayTC")},
          {3, RuleSummary("ThalamicRelayTC")}}},
        {base, tcRule + "/SynWeightMin", Edit::Remove, nullptr, nullptr, B,
         {{3, RuleFailure("Missing or invalid <SynWeightMin> element specified", "ThalamicRelayTC")},
          {3, RuleSummary("ThalamicRelayTC")}}},
        {base, tcRule + "/SynWeightMax", Edit::Remove, nullptr, nullptr, B,
         {{3, RuleFailure("Missing or invalid <SynWeightMax> element specified", "ThalamicRelayTC")},
          {3, RuleSummary("ThalamicRelayTC")}}},
        {base, tcRule + "/SynWeightDefault", Edit::Remove, nullptr, nullptr, B,
         {{3, RuleFailure("Missing or invalid <SynWeightDefault> element specified", "ThalamicRelayTC")},
          {3, RuleSummary("ThalamicRelayTC")}}},
        {base, tcRule + "/SynWeightRandomize", Edit::Remove, nullptr, nullptr, B,
         {{3, RuleFailure("Missing or invalid <SynWeightRandomize> element specified", "ThalamicRelayTC")},
          {3, RuleSummary("ThalamicRelayTC")}}},
        {base, tcRule + "/SynWeightMinRandom", Edit::Remove, nullptr, nullptr, B,
         {{3, RuleFailure("Missing or invalid <SynWeightMinRandom> element specified", "ThalamicRelayTC")},
          {3, RuleSummary("ThalamicRelayTC")}}},
        {base, tcRule + "/SynWeightMaxRandom", Edit::Remove, nullptr, nullptr, B,
         {{3, RuleFailure("Missing or invalid <SynWeightMaxRandom> element specified", "ThalamicRelayTC")},
          {3, RuleSummary("ThalamicRelayTC")}}},
        {base, "BaseNeuronParams/BaseNeuron[@name=PyramidalRS]/PostSynStdpParams", Edit::Remove, nullptr, nullptr,
         LoadStep::Stdp, {{3, "Base neuron type PyramidalRS has STDP-capable synapses but no defined STDP params!"}}},
        // Silent failures: only the loader reports them.
        {base, "BaseNeuronParams/BaseNeuron[@name=BasketFS]", Edit::RemoveAttr, "name", nullptr, B, {}},
        {base, "BaseNeuronParams/BaseNeuron[@name=BasketFS]/id", Edit::SetText, "zz", nullptr, B, {}},
        {base, "BaseNeuronParams/BaseNeuron[@name=BasketFS]/desc", Edit::Remove, nullptr, nullptr, B, {}},
        {base, "BaseNeuronParams/BaseNeuron[@name=BasketFS]/extype", Edit::Remove, nullptr, nullptr, B, {}},
        {base, "BaseNeuronParams/BaseNeuron[@name=BasketFS]/AxonVelocitySlow", Edit::Remove, nullptr, nullptr, B, {}},

        // Extended neuron types: home and spreads without a layer slot fail the load, not the process.
        {pyr, "ExtendedNeuronParams/Home", Edit::SetText, "brainstem", nullptr, N,
         {{3, "Fatal error occured during neuron L23Pyramidal parameter parsing!"}}},
        {tc, "ExtendedNeuronParams/Home", Edit::SetText, "pons", nullptr, N,
         {{3, "Fatal error occured during neuron TCRelay parameter parsing!"}}},
        {l6, "ExtendedNeuronParams/AxonalSpreads/Arbor[@name=rtn]", Edit::SetAttr, "name", "brainstem", N,
         {{3, "Internal error occured while attempting to scale axonal laminar spread data."},
          {3, "Error during axonal arbor spread data parsing for neuron L6Pyramidal!"}}},
        {rtn, "ExtendedNeuronParams/DendriteSpreads/Arbor", Edit::SetAttr, "name", "brainstem", N,
         {{3, "Internal error occured while attempting to scale axonal laminar spread data."},
          {3, "Error during dendritic arbor spread data parsing for neuron RTNCell!"}}},
        {bsk, "ExtendedNeuronParams/SomaSize", Edit::Remove, nullptr, nullptr, N,
         {{3, "Missing or invalid <SomaSize> parameter for neuron L23Basket! Valid range is between 1 to 500.0 "
              "(micrometers)"}}},
        {ss, "ExtendedNeuronParams/AxonDistanceBias", Edit::Remove, nullptr, nullptr, N,
         {{3, "Missing or invalid <AxonalDistanceBias> parameter for neuron L4SpinyStellate! Valid range is between "
              "1.0 (linear falloff) to 30.0 (exponential falloff)"}}},
        {pyr, "ExtendedNeuronParams/MetaMinSynWeightThresh", Edit::SetText, "0.95", nullptr, N,
         {{3, "Invalid metaplasticity min/max synapse weight thresholds (metaMinSynWeightThresh, "
              "metaMaxSynWeightThresh) for neuron L23Pyramidal! Valid range is between 0.0 and 1.0 and "
              "metaMaxSynWeightThresh must be larger than metaMinSynWeightThresh"}}},
        {pyr, "ExtendedNeuronParams/AxonalSpreads", Edit::Remove, nullptr, nullptr, N,
         {{3, "Unable to find axonal arbor spread data for neuron L23Pyramidal!"}}},
        {pyr, "ExtendedNeuronParams/AxonalSpreads/Arbor[0]", Edit::SetAttr, "name", "cerebellum", N,
         {{3, "Invalid structure specified in axonal spreading data for neuron L23Pyramidal!"},
          {3, "Error during axonal arbor spread data parsing for neuron L23Pyramidal!"}}},
        {pyr, "ExtendedNeuronParams/AxonalSpreads/Arbor[1]/Layer", Edit::SetText, "9", nullptr, N,
         {{3, "Invalid layer specified in the axonal spreading data for neuron L23Pyramidal!"},
          {3, "Error during axonal arbor spread data parsing for neuron L23Pyramidal!"}}},
        {pyr, "ExtendedNeuronParams/AxonalSpreads/Arbor", Edit::Remove, nullptr, nullptr, N,
         {{3, "Neuron L23Pyramidal contains no axonal spreading paramaters!"}}},
        {ss, "ExtendedNeuronParams/DendriteSpreads/Arbor/Spread", Edit::Remove, nullptr, nullptr, N,
         {{3, "Error during dendritic arbor spread data parsing for neuron L4SpinyStellate!"}}},
        {ss, "ExtendedNeuronParams/DendriteSpreads/Arbor", Edit::Remove, nullptr, nullptr, N,
         {{3, "Neuron L4SpinyStellate contains no dendritic spreading paramaters!"}}},
        {l6, "ExtendedNeuronParams/DendriteSpreads", Edit::Remove, nullptr, nullptr, N,
         {{3, "Unable to find dendritic arbor spread data for neuron L6Pyramidal!"}}},
        {ss, "ExtendedNeuronParams/DendriteSpreads/Arbor", Edit::Duplicate, nullptr, nullptr, LoadStep::Ok,
         {{2, "Duplicate dendritic arbor spread parameter found while parsing neuron L4SpinyStellate!  Extra "
              "parameter will be ignored."}}},
        {pyr, "ExtendedNeuronParams/AxonalProjections/Bifurcation[1]/Hemi", Edit::Remove, nullptr, nullptr, N,
         {{3, "Invalid axonal projection hemisphere specified for neuron L23Pyramidal!"},
          {3, "Error during axonal projection data parsing for neuron L23Pyramidal!"}}},
        {tc, "ExtendedNeuronParams/AxonalProjections/Bifurcation/Target", Edit::Remove, nullptr, nullptr, N,
         {{3, "Invalid axonal projection target specified for neuron TCRelay!"},
          {3, "Error during axonal projection data parsing for neuron TCRelay!"}}},
        {rtn, "ExtendedNeuronParams/AxonalProjections", Edit::Remove, nullptr, nullptr, LoadStep::Ok,
         {{2, "Neuron RTNCell contains no axonal projections! Local projection target will be created."}}},
        {bsk, "ExtendedNeuronParams/AxonalTargetBias/AxonRule/pref", Edit::Remove, nullptr, nullptr, N,
         {{3, "Invalid axonal projection location (bias) specified for neuron L23Basket!"},
          {3, "Error during axonal projection data parsing for neuron L23Basket!"}}},
        {pyr, "ExtendedNeuronParams/AxonalTargetBias/AxonRule[0]/id", Edit::SetText, "x", nullptr, N,
         {{3, "Encountered an invalid UUID while parsing axon target bias parameters for neuron L23Pyramidal!"},
          {3, "Error during axonal projection data parsing for neuron L23Pyramidal!"}}},
        {rtn, "ExtendedNeuronParams/SynFormationParams", Edit::Remove, nullptr, nullptr, N,
         {{3, "Unable to find synaptic formation params for neuron RTNCell!"}}},
        {pyr, "ExtendedNeuronParams/SynFormationParams/Synapse[@target=default]", Edit::SetAttr, "target",
         "50b80122-2880-4135-975d-8b7992a058b2", N,
         {{3, "No default synaptic formation rule defined for neuron L23Pyramidal!"},
          {3, "Error during synaptic formation params parsing for neuron L23Pyramidal!"}}},
        {tc, "ExtendedNeuronParams/SynFormationParams/Synapse[1]", Edit::SetAttr, "target", "default", N,
         {{3, "Encountered double default rules while parsing synapse formation parameters for neuron TCRelay!"},
          {3, "Error during synaptic formation params parsing for neuron TCRelay!"}}},
        {pyr, "ExtendedNeuronParams/SynFormationParams/Synapse[1]", Edit::SetAttr, "target", "xyz", N,
         {{3, "Encountered an invalid target UUID while parsing synapse formation target parameters for neuron "
              "L23Pyramidal!"},
          {3, "Error during synaptic formation params parsing for neuron L23Pyramidal!"}}},
        {pyr, "ExtendedNeuronParams/SynFormationParams/Synapse[1]", Edit::RemoveAttr, "target", nullptr, N,
         {{3, "Encountered an invalid target while parsing synapse formation parameters for neuron L23Pyramidal!"},
          {3, "Error during synaptic formation params parsing for neuron L23Pyramidal!"}}},
        {pyr, "ExtendedNeuronParams/SynFormationParams/Synapse[0]/id", Edit::SetText, "nope", nullptr, N,
         {{3, "Encountered an invalid synapse type UUID while parsing synapse formation target parameters for neuron "
              "L23Pyramidal!"},
          {3, "Error during synaptic formation params parsing for neuron L23Pyramidal!"}}},
        {pyr, "ExtendedNeuronParams/SynFormationParams/Synapse[1]", Edit::Duplicate, nullptr, nullptr, N,
         {{3, "Encountered an duplicate target rule while parsing synapse formation target parameters for neuron "
              "L23Pyramidal!"},
          {3, "Error during synaptic formation params parsing for neuron L23Pyramidal!"}}},
        {l6, "ExtendedNeuronParams/ConnectivityParams", Edit::Remove, nullptr, nullptr, N,
         {{3, "Unable to locate <ConnectivityParams> element for neuron L6Pyramidal!"}}},
        {pyr, "ExtendedNeuronParams/ConnectivityParams/TargetRule[1]/RuleList", Edit::Remove, nullptr, nullptr, N,
         {{3, "Unable to locate <RuleList> element in the <ConnectivityParams> for neuron L23Pyramidal!"},
          {3, ConnectivitySummary("L23Pyramidal")}}},
        {pyr, "ExtendedNeuronParams/ConnectivityParams/TargetRule[0]/RuleList/PreSynType[0]/id", Edit::SetText, "x",
         nullptr, N,
         {{3, "Encountered an invalid UUID while parsing connectivity parameters for neuron L23Pyramidal!"},
          {3, ConnectivitySummary("L23Pyramidal")},
          {3, ConnectivitySummary("L23Pyramidal")}}},
        {bsk, "ExtendedNeuronParams/ConnectivityParams/TargetRule[0]/RuleList/PreSynType[1]/ConnRatio", Edit::Remove,
         nullptr, nullptr, N,
         {{3, "Missing connectivity ratio <ConnRatio> in connectivity parameters of neuron L23Basket!"},
          {3, ConnectivitySummary("L23Basket")},
          {3, ConnectivitySummary("L23Basket")}}},
        {bsk, "ExtendedNeuronParams/ConnectivityParams/TargetRule[0]/RuleList/PreSynType[1]", Edit::Duplicate,
         nullptr, nullptr, LoadStep::Ok,
         {{2, "Duplicate connectivity rules (pointing to the same neuron type within one <RuleList>) found while "
              "parsing neuron L23Basket!  Duplicate entry will be ignored."}}},
        {pyr, "ExtendedNeuronParams/ConnectivityParams/TargetRule[1]", Edit::Remove, nullptr, nullptr, N,
         {{3, "Neuron L23Pyramidal has no <TargetRule> in <ConnectivityParams> for cortical layer 2, which lies "
              "between its <LayerTop> and <LayerBottom>!"}}},
        {l6, "ExtendedNeuronParams/ConnectivityParams/TargetRule[1]", Edit::Remove, nullptr, nullptr, N,
         {{3, "Missing connectivity params in the home layer for neuron L6Pyramidal!"}}},
        {ss, "ExtendedNeuronParams/ConnectivityParams/TargetRule/Layer", Edit::SetText, "0", nullptr, N,
         {{3, "Invalid layer specified in the <ConnectivityParams> data for neuron L4SpinyStellate!"},
          {3, ConnectivitySummary("L4SpinyStellate")}}},
        {ss, "ExtendedNeuronParams/ConnectivityParams/TargetRule/RuleList/PreSynType", Edit::Remove, nullptr, nullptr,
         N,
         {{3, "Neuron L4SpinyStellate has <TargetRule> array without <RuleList> elements inside!"},
          {3, ConnectivitySummary("L4SpinyStellate")}}},
        {pyr, "ExtendedNeuronParams/ConnectivityParams/ConnBlacklist/BlackListId", Edit::SetText, "bad", nullptr, N,
         {{3, "Invalid target neuron UUID specified in the <ConnBlacklist> data for neuron L23Pyramidal!"},
          {3, ConnectivitySummary("L23Pyramidal")}}},
        {pyr, "ExtendedNeuronParams/ConnectivityParams/ConnBlacklist/BlackListId", Edit::SetText, kUnloadedTypeId,
         nullptr, LoadStep::Blacklists,
         {{3, "Invalid source neuron ID specified for connectivity black list for neuron L23Pyramidal!"}}},
        {bsk, "ExtendedNeuronParams/baseid", Edit::SetText, kUnloadedTypeId, nullptr, N,
         {{3, "Extended neuron type L23Basket has unknown base neuron type!"}}},
        {bsk, "ExtendedNeuronParams/baseid", Edit::SetText, "x", nullptr, N,
         {{3, "Unable to parse base neuron type id for neuron L23Basket!"}}},
        {bsk, "ExtendedNeuronParams/id", Edit::Remove, nullptr, nullptr, N,
         {{3, "Unable to parse type id for neuron L23Basket!"}}},
        {bsk, "ExtendedNeuronParams/Layer", Edit::Remove, nullptr, nullptr, N, {}},
        {bsk, "ExtendedNeuronParams/LayerBottom", Edit::SetText, "7", nullptr, N, {}},
        {bsk, "ExtendedNeuronParams/name", Edit::Remove, nullptr, nullptr, N, {}},
        {bsk, "ExtendedNeuronParams/Home", Edit::Remove, nullptr, nullptr, N, {}},
        {ss, "ExtendedNeuronParams/ConnectivityParams/TargetRule/RuleList/PreSynType/ConnRatio", Edit::SetText, "0",
         nullptr, LoadStep::InhibitoryShares,
         {{3, "The dendritic segment of neuron L4SpinyStellate in layer slot 3 receives no connections from known "
              "neuron types, so its inhibitory share is undefined! Give it a synapse count above 0 and at least one "
              "presynaptic type with a connection ratio above 0."}}},

        // Synapse library.
        {syn, "SynapseLibrary/Synapse[@name=GABA]", Edit::Duplicate, nullptr, nullptr, S,
         {{3, "While parsing SynapseLibrary, duplicate receptor ID detected (Elements GABA and GABA)"}}},
        {syn, "SynapseLibrary/Synapse[@name=ReticularGABA]/FastRatio", Edit::Remove, nullptr, nullptr, S,
         {{3, "While parsing SynapseLibrary, missing FastRatio parameter for element: ReticularGABA"}}},
        {syn, "SynapseLibrary/Synapse[@name=AMPA_NMDA]/type", Edit::SetText, "modulatory", nullptr, S,
         {{3, "Encountered an invalid Excitation Type while parsing SynapseLibrary!"}}},
        {syn, "SynapseLibrary/LgnSynapse/id", Edit::SetText, kUnloadedTypeId, nullptr, S,
         {{3, std::string("While parsing LgnSynapse, its id ") + kUnloadedTypeId +
                  " does not name any synapse type of the SynapseLibrary!"}}},
        // Without its name attribute AMPA_Fast is no synapse type, and the retinal input names none.
        {syn, "SynapseLibrary/Synapse[@name=AMPA_Fast]", Edit::RemoveAttr, "name", nullptr, S,
         {{3, "While parsing RetinalSynapse, its id 9802545d-4e47-4ddf-8be9-b7b2b0c2b6b2 does not name any synapse "
              "type of the SynapseLibrary!"}}},

        // Id binding: unknown and repeated ids fail the load; any-type ids are not looked up.
        {base, pyrRules + "[1]/Target", Edit::SetText, kUnloadedTypeId, nullptr, LoadStep::Binding,
         {{3, "UUID defined in <SynapseRules> for neuron PyramidalRS is not associated with any known base neuron "
              "type!"}}},
        {base, pyrRules + "[1]", Edit::Duplicate, nullptr, nullptr, LoadStep::Binding,
         {{3, "Duplicate <SynWeightParam> rule detected in <SynapseRules> for neuron PyramidalRS!"}}},
        {base, pyrRules + "[Target=default]", Edit::Duplicate, nullptr, nullptr, LoadStep::Binding,
         {{3, "Duplicate <SynWeightParam> rule detected in <SynapseRules> for neuron PyramidalRS!"}}},
        {pyr, "ExtendedNeuronParams/ConnectivityParams/TargetRule/RuleList/PreSynType[1]/id", Edit::SetText,
         kUnloadedTypeId, nullptr, LoadStep::Binding,
         {{3, UnknownCellType("L23Pyramidal")}, {3, UnknownCellType("L23Pyramidal")},
          {3, UnknownCellType("L23Pyramidal")}}},
        {pyr, "ExtendedNeuronParams/SynFormationParams/Synapse[1]", Edit::SetAttr, "target", kUnloadedTypeId,
         LoadStep::SynapseTypes,
         {{3, std::string("Neuron type L23Pyramidal has a synapse formation rule for an unknown target neuron type: ") +
                  kUnloadedTypeId}}},
        {pyr, "ExtendedNeuronParams/SynFormationParams/Synapse[0]/id", Edit::SetText, kUnloadedTypeId, nullptr,
         LoadStep::SynapseTypes, {{3, "Neuron type L23Pyramidal has an invalid synapse type."}}},
        {pyr, "ExtendedNeuronParams/SynFormationParams/Synapse[1]", Edit::SetAttr, "target",
         "ffffffff-ffff-ffff-ffff-ffffffffffff", LoadStep::Ok, {}},
        // A segment fed by the any-type rule alone (the first of four, the rest repeat it) loads.
        {ss, "ExtendedNeuronParams/ConnectivityParams/TargetRule/RuleList/PreSynType/id", Edit::SetText,
         "ffffffff-ffff-ffff-ffff-ffffffffffff", nullptr, LoadStep::Ok,
         std::vector<SExpectedLine>(3, {2, "Duplicate connectivity rules (pointing to the same neuron type within one "
                                           "<RuleList>) found while parsing neuron L4SpinyStellate!  Duplicate entry "
                                           "will be ignored."})},

        // Anatomy file.
        {anat, "AnatomyParams/CellAllocations/CellRecord[0]/NumNeuronsRel", Edit::Remove, nullptr, nullptr, A,
         {{3, "<CellRecord> for the cell L23Pyramidal has no <NumNeuronsRel> element."},
          {3, OptionFailure("CellAllocations")}}},
        {anat, "AnatomyParams/CellAllocations/CellRecord[2]", Edit::RemoveAttr, "id", nullptr, A,
         {{3, "<CellRecord> has missing UUID of the target cell."}, {3, OptionFailure("CellAllocations")}}},
        {anat, "AnatomyParams/CellAllocations/CellRecord[2]", Edit::SetAttr, "id", "abc", A,
         {{3, "<CellRecord> has an invalid/corrupt UUID."}, {3, OptionFailure("CellAllocations")}}},
        {anat, "AnatomyParams/CellAllocations/CellRecord[2]", Edit::SetAttr, "id", kUnloadedTypeId, A,
         {{3, "<CellRecord> has an UUID which points to an undefined cell type."},
          {3, OptionFailure("CellAllocations")}}},
        {anat, "AnatomyParams/CellAllocations/CellRecord[0]/SynCountList", Edit::Remove, nullptr, nullptr, A,
         {{3, "Unable to find <SynCountList> block in the anatomy data for neuron L23Pyramidal!"},
          {3, OptionFailure("CellAllocations")}}},
        {anat, "AnatomyParams/CellAllocations/CellRecord[0]/SynCountList/Location[1]", Edit::Remove, nullptr, nullptr,
         A,
         {{3, "<SynCountList> block in the anatomy data for neuron L23Pyramidal contains different number of entries "
              "than defined neuron segments!"},
          {3, OptionFailure("CellAllocations")}}},
        {anat, "AnatomyParams/CellAllocations/CellRecord[4]/SynCountList/Location", Edit::Duplicate, nullptr, nullptr,
         A,
         {{3, "<SynCountList> block in the anatomy data for neuron TCRelay contains different number of entries "
              "than defined neuron segments!"},
          {3, OptionFailure("CellAllocations")}}},
        {anat, "AnatomyParams/CellAllocations/CellRecord[0]/SynCountList/Location[2]/Layer", Edit::SetText, "5",
         nullptr, A,
         {{3, "Layer specified in the anatomy data <SynCountList> --> <Location> for neuron L23Pyramidal is not used "
              "in the cell's model!"},
          {3, "Error during parsing of <SynCountList> block in the anatomy data for neuron L23Pyramidal!"},
          {3, OptionFailure("CellAllocations")}}},
        {anat, "AnatomyParams/CellAllocations/CellRecord[0]/SynCountList/Location[2]/Layer", Edit::Remove, nullptr,
         nullptr, A,
         {{3, "Invalid layer specified in the anatomy data <SynCountList> --> <Location> for neuron L23Pyramidal!"},
          {3, "Error during parsing of <SynCountList> block in the anatomy data for neuron L23Pyramidal!"},
          {3, OptionFailure("CellAllocations")}}},
        {anat, "AnatomyParams/CellAllocations/CellRecord[4]/SynCountList/Location/NumSynapses", Edit::Remove, nullptr,
         nullptr, A,
         {{3, "<SynCountList> --> <Location> for the cell TCRelay has no <NumSynapes> element."},
          {3, "Error during parsing of <SynCountList> block in the anatomy data for neuron TCRelay!"},
          {3, OptionFailure("CellAllocations")}}},
        {anat, "AnatomyParams/CellAllocations", Edit::Remove, nullptr, nullptr, A,
         {{3, OptionFailure("CellAllocations")}}},
        {anat, "AnatomyParams/BrainData", Edit::Remove, nullptr, nullptr, A, {{3, OptionFailure("BrainData")}}},
        {anat, "AnatomyParams/CortexLayerHeights/LayerThicknessMap[0]/LayerHeight[@layer=3]", Edit::SetAttr, "layer",
         "0", A,
         {{3, "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - <LayerHeight>: layer "
              "attribute is out of range.  Valid ranges are between 1 and 6!"},
          {3, "Error occurred while parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> -> "
              "<LayerHeight>.  Ensure that the <LayerHeight> data is correctly entered."},
          {3, OptionFailure("CortexLayerHeights")}}},
        // A negative layer number is out of range too; it must never index before the heights.
        {anat, "AnatomyParams/CortexLayerHeights/LayerThicknessMap[0]/LayerHeight[@layer=3]", Edit::SetAttr, "layer",
         "-1", A,
         {{3, "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - <LayerHeight>: layer "
              "attribute is out of range.  Valid ranges are between 1 and 6!"},
          {3, "Error occurred while parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> -> "
              "<LayerHeight>.  Ensure that the <LayerHeight> data is correctly entered."},
          {3, OptionFailure("CortexLayerHeights")}}},
        {anat, "AnatomyParams/CortexLayerHeights/LayerThicknessMap[0]/LayerHeight[@layer=2]", Edit::RemoveAttr,
         "layer", nullptr, A,
         {{3, "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - <LayerHeight>: missing "
              "layer number attribute!"},
          {3, "Error occurred while parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> -> "
              "<LayerHeight>.  Ensure that the <LayerHeight> data is correctly entered."},
          {3, OptionFailure("CortexLayerHeights")}}},
        {anat, "AnatomyParams/CortexLayerHeights/LayerThicknessMap[1]/LayerHeight[@layer=4]", Edit::SetText, "1.5",
         nullptr, A,
         {{3, "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - <LayerHeight>: layer "
              "relative thickness is out of range.  Valid ranges are between 0.0 and 1.0!"},
          {3, "Error occurred while parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> -> "
              "<LayerHeight>.  Ensure that the <LayerHeight> data is correctly entered."},
          {3, OptionFailure("CortexLayerHeights")}}},
        {anat, "AnatomyParams/CortexLayerHeights/LayerThicknessMap[1]/LayerHeight[@layer=4]", Edit::SetText, "nan",
         nullptr, A,
         {{3, "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - <LayerHeight>: layer "
              "relative thickness is out of range.  Valid ranges are between 0.0 and 1.0!"},
          {3, "Error occurred while parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> -> "
              "<LayerHeight>.  Ensure that the <LayerHeight> data is correctly entered."},
          {3, OptionFailure("CortexLayerHeights")}}},
        {anat, "AnatomyParams/CortexLayerHeights/LayerThicknessMap[1]/LayerHeight[@layer=4]", Edit::SetText, "",
         nullptr, A,
         {{3, "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - <LayerHeight>: error "
              "parsing its value. <LayerHeight> value needs to be a decimal number in range between 0.0 and 1.0!"},
          {3, "Error occurred while parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> -> "
              "<LayerHeight>.  Ensure that the <LayerHeight> data is correctly entered."},
          {3, OptionFailure("CortexLayerHeights")}}},
        {anat, "AnatomyParams/CortexLayerHeights/LayerThicknessMap[0]/LayerHeight[@layer=6]", Edit::Remove, nullptr,
         nullptr, A,
         {{3, "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - incorrect number of "
              "<LayerHeight> elements found, it should be: 6"},
          {3, OptionFailure("CortexLayerHeights")}}},
        {anat, "AnatomyParams/CortexLayerHeights/LayerThicknessMap[0]/LayerHeight[@layer=6]", Edit::SetAttr, "layer",
         "5", A,
         {{3, "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - missing <LayerHeight> data "
              "for cortical layer 6. This error can also happen if <LayerHeight> records are duplicated (have the same "
              "layer number attribute)!"},
          {3, OptionFailure("CortexLayerHeights")}}},
        {anat, "AnatomyParams/CortexLayerHeights/LayerThicknessMap[0]/Region", Edit::SetText, "13", nullptr, A,
         {{3, "While parsing brain anatomy, <CortexLayerHeights> -> Missing <LayerThicknessMap> for Region=default!"},
          {3, OptionFailure("CortexLayerHeights")}}},
        {anat, "AnatomyParams/CortexLayerHeights/LayerThicknessMap[1]/Region", Edit::SetText, "129", nullptr, A,
         {{3, "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> Region ID is invalid. Region "
              "ID should either be 'default' or a decimal number in range between 1 and 128 (see CortexRegions.txt "
              "for the list of valid regions for this brain model)!"},
          {3, OptionFailure("CortexLayerHeights")}}},
        {anat, "AnatomyParams/CortexLayerHeights/LayerThicknessMap[1]/Region", Edit::Remove, nullptr, nullptr, A,
         {{3, "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> is missing region ID "
              "<Region>!"},
          {3, OptionFailure("CortexLayerHeights")}}},
        {anat, "AnatomyParams/CortexLayerHeights/LayerThicknessMap[0]/LayerHeight", Edit::SetText, "0.01", nullptr, A,
         {{3, "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - sum of relative layer "
              "heights is too small!"},
          {3, OptionFailure("CortexLayerHeights")}}},
        {anat, "AnatomyParams/CortexLayerHeights/LayerThicknessMap[0]/LayerHeight[@layer=1]", Edit::SetText, "0.18",
         nullptr, LoadStep::Ok,
         {{2, "While parsing brain anatomy, <CortexLayerHeights> -> <LayerThicknessMap> - sum of relative layer "
              "heights is not equal to 1.0. Values will be rescaled so their sum is equal to 1.0"}}},
        // Shares and counts that would divide by zero are refused with a message.
        {anat, "AnatomyParams/CellAllocations/*/NumNeuronsRel", Edit::SetText, "0", nullptr, LoadStep::Shares,
         {{3, "Every neuron type has a cell share (NumNeuronsRel) of 0 in the brain anatomy data; at least one type "
              "needs a share above 0!"}}},
        {anat, "AnatomyParams/CellAllocations/*/SynCountList/Location/NumSynapses", Edit::SetText, "0", nullptr,
         LoadStep::SynapseCounts,
         {{3, "Every dendritic segment has a synapse count (NumSynapses) of 0 in the brain anatomy data; at least one "
              "segment needs a count above 0!"}}},
        {anat, "AnatomyParams/CellAllocations/CellRecord[5]", Edit::Remove, nullptr, nullptr, LoadStep::Shares,
         {{3, "Neuron RTNCell has no cell allocation (NumNeuronsRel) in the brain anatomy data!"}}},
        {anat, "AnatomyParams/CellAllocations/CellRecord[1]/SynCountList/Location/NumSynapses", Edit::SetText, "0",
         nullptr, LoadStep::InhibitoryShares,
         {{3, "The dendritic segment of neuron L4SpinyStellate in layer slot 3 receives no connections from known "
              "neuron types, so its inhibitory share is undefined! Give it a synapse count above 0 and at least one "
              "presynaptic type with a connection ratio above 0."}}},
    };
}

// Adds nothing to its base and only gives the two tests a suite name of their own. The log text
// and the threshold they use come with LogCapture.h.
class FixtureMutationTest : public LogCaptureTest {};

// The baseline for the table. Only because the unedited library loads silently can a line seen in
// the other test be put down to the edit, so if this test fails, look here first.
TEST_F(FixtureMutationTest, TheGoodLibraryLoadsWithoutAMessage) {
    CFixtureLibrary library;
    ASSERT_TRUE(library.Open());
    CNeuroProject project;
    // Zero lets lines of every level through, so even the least severe message would make the
    // comparison with an empty log fail.
    logThreshold = 0;
    EXPECT_EQ(library.LoadInto(project), LoadStep::Ok);
    EXPECT_EQ(log, "");
}

// Runs each row five times, at thresholds 0, 1, 2, 3 and 255. Each pass opens a library, selects,
// edits, loads, and then compares the final step and the filtered log. Failures of the load itself
// are recorded without stopping, so one run reports all the rows that disagree.
TEST_F(FixtureMutationTest, EachMutationGivesExactlyItsMessagesAndLevels) {
    for (const SMutation& m : Mutations()) {
        // Names the row in any failure below. The null check is needed because appending a null
        // pointer to a std::string is undefined. Only arg1 is shown, so for a SetAttr row this
        // gives the attribute name and not the value.
        SCOPED_TRACE(std::string(m.file) + ": " + m.path + " (" + (m.arg1 ? m.arg1 : "") + ")");
        // The expected lines at each threshold are those whose level reaches it.
        for (u32 threshold : {0u, 1u, 2u, 3u, 255u}) {
            // Opened anew in every pass because the edits change its documents in place. With a
            // shared library a second Duplicate would add another copy, and a second Remove would
            // find nothing to select.
            CFixtureLibrary library;
            ASSERT_TRUE(library.Open());
            // All targets are collected before the first edit. Selecting while editing would let a
            // removal shift the indexes, or let a fresh clone be selected and cloned in turn.
            const std::vector<XMLElement*> targets = Select(library.Doc(m.file), m.path);
            // Without this check a path that no longer fits the fixture would leave the library
            // unedited, and a row that expects Ok and no lines would then pass without testing
            // anything. An ASSERT leaves the test function, so the remaining rows are not run.
            ASSERT_FALSE(targets.empty()) << "the path selects nothing";
            for (XMLElement* e : targets) Apply(library.Doc(m.file), e, m.edit, m.arg1, m.arg2);

            CNeuroProject project;
            // Drops whatever was captured in the previous pass or while opening the library, so
            // that the comparison sees only the lines of this load.
            log.clear();
            logThreshold = threshold;
            // Keeps this value if the load throws, so a row that expects a failing step then
            // reports a wrong step as well as the exception.
            LoadStep step = LoadStep::Ok;
            try {
                step = library.LoadInto(project);
            } catch (const FatalExit&) {
                // Records the failure but does not return, so the comparisons below still run and
                // show which lines were logged before the load was cut off.
                ADD_FAILURE() << "a fatal line ended the load";
            }
            // Wrapping one name in a std::string makes this a comparison of text and not of
            // pointers, and a mismatch prints readable step names. The step must be the same at
            // every threshold: what gets logged may not influence whether the load succeeds.
            EXPECT_EQ(LoadStepName(step), std::string(LoadStepName(m.step))) << "threshold " << threshold;
            std::vector<std::string> expected;
            for (const SExpectedLine& line : m.lines) {
                // A row with the unsupported model message, level 1, expects that line at
                // thresholds 0 and 1 and nothing at 2, 3 and 255. A level 3 line is expected at
                // the first four thresholds. At 255 the expected list is empty for every row in
                // the table.
                if (line.level >= threshold) expected.push_back(line.text);
            }
            // Vector equality covers the texts, their order and their number, so an extra line, a
            // missing repeat or two swapped lines each count as a failure.
            EXPECT_EQ(Lines(log), expected) << "threshold " << threshold;
        }
        // The last pass leaves the threshold at 255. Setting it to 1 keeps that value from
        // carrying over into opening the library for the next row.
        logThreshold = 1;
    }
}

}  // namespace
