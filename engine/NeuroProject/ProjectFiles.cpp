// The project file and the files it names: the sub-section handler that the option parser calls
// for the parts of the files that are more than one value, the anatomy load, and the project
// load up to the brain model.
#include "NeuroProject/NeuroProject.h"

#include "NeuroProject/OptionParser.h"
#include "NeuroProject/ProjectOptions.h"
#include "runtime/HomeFile.h"
#include "varnel/VarnelLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// Files written for Windows name their neighbours with backslashes.
void UseForwardSlashes(char* path) {
    // Works in place and one character for one, so the text keeps its length and still fits its
    // option field: "data\cells.xml" becomes "data/cells.xml". Null is accepted.
    if (!path) return;
    for (; *path != '\0'; ++path) {
        if (*path == '\\') *path = '/';
    }
}

// Only tests that the file can be opened for reading; nothing is read. The problem text is written
// on failure alone and must not be null. errno is saved before the message is put together,
// because building the strings could change it.
bool CNeuroProject::LibraryFileOpens(const char* path, std::string* problem) const {
    FILE* file = OpenHomeFile(home, path, "rb");
    if (!file) {
        // Named as it was looked for: below the home folder when there is one.
        const int error = errno;
        *problem = "Cannot open " + HomeFullPath(home, path) + ": " + strerror(error);
        return false;
    }
    fclose(file);
    return true;
}

// The option parser knows nothing of the project, so the object travels as callbackValue: the
// `this` that LoadProjectFiles and LoadAnatomy hand over. For these options the flags hold the
// SubsectionKind that the option tables put there.
bool CNeuroProject::ReadSubsection(const SSubsectionRecord* record) {
    if (!record || !record->callbackValue || !record->option) return false;
    auto* project = static_cast<CNeuroProject*>(record->callbackValue);
    switch (record->option->flags) {
        case SubsectionBaseNeuronTypes: return project->ReadBaseNeuronLibrary(record->element);
        case SubsectionNeuronModels: return project->ReadNeuronModels(record->element);
        case SubsectionCellAllocations: return ReadCellAllocations(project, record->element);
        case SubsectionCortexLayerHeights: return ReadCortexLayerHeights(project, record->element);
        case SubsectionSynParamOverride:
            // The overrides are optional: whatever the section holds, the project goes on.
            ReadSynParamOverrides(project, record->document, record->element);
            return true;
        case SubsectionSynapseLibrary: return project->ReadSynapseLibrary(record->element);
        // A kind added to the option tables fails here until it gets its own case.
        default: return false;
    }
}

// Runs after the library has been read, because the allocations are checked against the neuron
// types found there. The document ends with this call, unlike projectDoc and libraryDoc, so
// nothing may keep pointers into it.
bool CNeuroProject::LoadAnatomy() {
    XMLDocument document;
    std::string problem;
    const int error = LoadXmlFile(document, params.AnatomyData, &problem);
    if (error != tinyxml2::XML_SUCCESS) {
        LogMessage(loadFailureLevel, 0, "Error loading brain anatomy data %s, tinyxml error code: %u!\n%s",
                   params.AnatomyData, unsigned(error), problem.c_str());
        return false;
    }
    if (!ParseOptionSections(&document, nullptr, AnatomySectionTable, &params, ReadSubsection, this,
                             loadFailureLevel)) {
        return false;
    }
    for (const SNeuron* type : neuronTypes) {
        // A negative share marks a type for which the anatomy gave none. A share of 0 passes.
        if (type->NumNeuronsRel < 0.0f) {
            LogMessage(loadFailureLevel, 0,
                       "Neuron %s is used in the project, but allocation data (NumNeuronsRel) is not found for this "
                       "type in the brain anatomy configuration %s. Please add the missing configuration parameters, "
                       "or remove this neuron type from the project.",
                       type->name.c_str(), params.AnatomyData);
            return false;
        }
    }
    return true;
}

// Each step works on what earlier ones left in params and the type lists, and the first failure
// ends the load. Load then marks the project as not loaded.
bool CNeuroProject::LoadProjectFiles(const char* projectPath) {
    if (!projectPath) projectPath = "";
    // A load that failed before the check at the end may have left its count behind.
    TakeBadNumberCount();  // counted afresh for this load
    ResetTypeState();
    // Must come before any parsing: an optional path that the file leaves out keeps what its field
    // held, so RetinaVideoFile and DumpRgcPath are empty only because of this. It also switches
    // the three weight overrides off.
    memset(&params, 0, sizeof params);

    std::string problem;
    const int error = LoadXmlFile(projectDoc, projectPath, &problem);
    if (error != tinyxml2::XML_SUCCESS) {
        LogMessage(loadFailureLevel, 0, "Error loading project, tinyxml error code: %u!\n%s", unsigned(error),
                   problem.c_str());
        return false;
    }
    // strncpy writes no terminator when the path has 260 characters or more, so the last byte of
    // the 261-byte field is set by hand. A longer path is cut in the record only; the file was
    // opened by the full one.
    strncpy(params.ProjectPath, projectPath, kMaxOptionPath);
    params.ProjectPath[kMaxOptionPath] = '\0';

    const XMLElement* root = projectDoc.FirstChildElement("ProjectConfig");
    if (!root) {
        LogMessage(LogNormal, 0, "Unable to locate <ProjectConfig> section in the project xml file!\n");
        return false;
    }
    // Fills NeuronLibrary and AnatomyData, which the next loads need. The root is passed because
    // these sections lie below <ProjectConfig>; the library and anatomy calls pass null instead.
    if (!ParseOptionSections(&projectDoc, root, ProjectSectionTable, &params, ReadSubsection, this,
                             loadFailureLevel)) {
        return false;
    }
    // Has to happen before either file is opened. BrainData is not known until the anatomy is
    // read, so LoadBrainModel converts it later.
    UseForwardSlashes(params.NeuronLibrary);
    UseForwardSlashes(params.AnatomyData);

    if (LoadXmlFile(libraryDoc, params.NeuronLibrary, &problem) != tinyxml2::XML_SUCCESS) {
        LogMessage(loadFailureLevel, 0, "Unable to load neuron library %s!\n%s", params.NeuronLibrary, problem.c_str());
        return false;
    }
    if (!ParseOptionSections(&libraryDoc, nullptr, NeuronLibrarySectionTable, &params, ReadSubsection, this,
                             loadFailureLevel)) {
        return false;
    }
    // The section can be present and still define no type, which the parser's check for required
    // options does not show.
    if (baseTypes.empty()) {
        LogMessage(LogNormal, 0, "No base neuron types defined - project configuration is invalid!\n");
        return false;
    }
    if (neuronTypes.empty()) {
        LogMessage(LogNormal, 0, "No neuron models defined, project configuration is invalid!\n");
        return false;
    }

    if (!BuildTypeIdTables()) return false;
    if (!ResolveSynapseRuleIds()) return false;
    if (!ResolveConnectivityIds()) return false;
    // Needs the neuron types of the library and supplies the allocations for the cell shares and
    // counts that follow.
    if (!LoadAnatomy()) return false;

    if (!NormalizeCellShares()) return false;
    ComputeCellCounts();
    if (!ComputeSynapseCounts()) return false;
    if (!ComputeConnectionCounts()) return false;
    ComputeMaxSpreads();
    if (!BindSynapseTypes()) return false;
    // BuildSynapseParamMatrices takes the base categories from these tables and
    // BuildModelParamRecords the base type of each neuron type, so both must stay below this call.
    BuildTypeTables();
    BuildSynapseParamMatrices();
    if (!ComputePresynapticSpreads()) return false;
    LiftInhibitoryLaminarLimits();
    if (!ComputeInhibitoryShares()) return false;
    if (!PrepareStdp()) return false;
    BuildModelParamRecords();
    if (!ResolveAllBlacklists()) return false;
    // Values that were no numbers were each named where they were met; the load does not go on
    // with what stood in for them.
    if (const u32 bad = TakeBadNumberCount()) {
        // One bad value reads "hold 1 value that is no number", three read "hold 3 values that are
        // no numbers". The check stands last so that the anatomy file is counted too.
        LogMessage(loadFailureLevel, 0, "The project's files hold %u value%s that %s no number%s (named above).", bad,
                   bad == 1 ? "" : "s", bad == 1 ? "is" : "are", bad == 1 ? "" : "s");
        return false;
    }
    return true;
}
