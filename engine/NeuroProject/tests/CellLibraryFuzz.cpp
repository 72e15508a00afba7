// Puts arbitrary text in the place of one file of the test cell library (chosen by its root
// element) and loads the whole library through every step that concerns it. A failure is a
// result; a crash, a sanitizer report or a fatal line is a fault.
#include "testsupport/NeuroProject/FixtureLibrary.h"
#include "FuzzLog.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CFixtureLibrary* master = [] {
        QuietLogAbortOnFatal();
        auto* library = new CFixtureLibrary;
        if (!library->Open()) abort();
        return library;
    }();

    tinyxml2::XMLDocument input;
    input.Parse(reinterpret_cast<const char*>(data), size);
    const tinyxml2::XMLElement* root = input.RootElement();
    if (!root) return 0;

    CFixtureLibrary library;
    library.CopyFrom(*master);
    const std::string name = root->Name();
    std::string file;
    if (name == "BaseNeuronParams") file = "BaseNeurons.xml";
    if (name == "AnatomyParams") file = "Anatomy.xml";
    if (name == "SynapseLibrary") file = "SynapseLibrary.xml";
    if (name == "ProjectConfig") file = "Project.xml";
    if (name == "ExtendedNeuronParams") file = library.modelFiles[size % library.modelFiles.size()];
    if (file.empty()) return 0;
    input.DeepCopy(library.Doc(file));

    CNeuroProject project;
    library.LoadInto(project);
    return 0;
}
