// Feeds arbitrary text to the option parser as a project, neuron library, anatomy and override
// file, and to the typed readers. Failures are taken as results (never as a process exit).
#include "FuzzLog.h"
#include "NeuroProject/OptionParser.h"
#include "NeuroProject/ProjectOptions.h"

#include <tinyxml2.h>

#include <cstdlib>
#include <string>

namespace {


bool AcceptSubsection(const SSubsectionRecord* record) {
    // Reading the element the way the handlers do exercises the record's pointers.
    if (record->element) {
        for (const tinyxml2::XMLElement* c = record->element->FirstChildElement(); c; c = c->NextSiblingElement()) {
            (void)NameContains(c, "Engine");
        }
    }
    return (record->option->flags & 1) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        QuietLogAbortOnFatal();
        return true;
    }();
    (void)once;

    const std::string text(reinterpret_cast<const char*>(data), size);
    tinyxml2::XMLDocument doc;
    doc.Parse(text.c_str(), text.size());

    SProjectParams params{};
    const tinyxml2::XMLElement* root = doc.RootElement();
    ParseOptionSections(&doc, root, ProjectSectionTable, &params, AcceptSubsection, nullptr, LogError);
    ParseOptionSections(&doc, nullptr, NeuronLibrarySectionTable, &params, AcceptSubsection, nullptr, LogError);
    ParseOptionSections(&doc, nullptr, AnatomySectionTable, &params, nullptr, nullptr, LogError);
    for (const SProjectSection* table : {SynParamOverrideETable, SynParamOverrideTCTable, SynParamOverrideITable}) {
        ParseOptionSections(&doc, root, table, &params, nullptr, nullptr, LogError);
    }

    // The typed readers on every child of the root.
    for (const tinyxml2::XMLElement* e = root ? root->FirstChildElement() : nullptr; e; e = e->NextSiblingElement()) {
        f32 f;
        i32 i;
        i16 s;
        u8 b, code, id[16];
        std::string str;
        char buffer[33];
        ReadFloat(e, f);
        ReadChildInt(root, e->Name(), i);
        ReadChildShort(root, e->Name(), s);
        ReadChildBool(root, e->Name(), b);
        ReadChildLayer(root, e->Name(), b, false);
        ReadChildString(root, e->Name(), str);
        ReadText(e, buffer, sizeof buffer - 1);
        ReadGuid(e, id);
        for (const EnumNameEntry* table : {NeuronCategoryTable, ExTypeTable, MembraneModelTable, HomeRegionTable,
                                           ProjectionTargetTable, HemisphereTable, TargetCompartmentTable,
                                           FillStrategyTable}) {
            ReadChildEnum(root, e->Name(), table, code);
            ReadAttributeEnum(e, "name", table, code);
            const char* word = nullptr;
            if (FindEnumName(code, table, &word) && FindEnumCode(word, table) == 255) abort();
        }
    }
    return 0;
}
