// The project file and the files it names: the sub-section handler that the option parser calls
// for the parts of the files that are more than one value, the anatomy load, and the project
// load up to the brain model.
#include "NeuroProject/NeuroProject.h"

#include "NeuroProject/OptionParser.h"
#include "NeuroProject/ProjectOptions.h"
#include "runtime/HomeFile.h"
#include "varnel/VarnelLog.h"

#include <cstdio>
#include <cstring>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// Files written for Windows name their neighbours with backslashes.
void UseForwardSlashes(char* path) {
    if (!path) return;
    for (; *path != '\0'; ++path) {
        if (*path == '\\') *path = '/';
    }
}

bool CNeuroProject::LibraryFileOpens(const char* path) const {
    FILE* file = OpenHomeFile(home, path, "rb");
    if (!file) return false;
    fclose(file);
    return true;
}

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
        default: return false;
    }
}

bool CNeuroProject::LoadAnatomy() {
    XMLDocument document;
    const tinyxml2::XMLError error = document.LoadFile(params.AnatomyData);
    if (error != tinyxml2::XML_SUCCESS) {
        LogMessage(loadFailureLevel, 0, "Error loading brain anatomy data %s, tinyxml error code: %u!",
                   params.AnatomyData, unsigned(error));
        return false;
    }
    if (!ParseOptionSections(&document, nullptr, AnatomySectionTable, &params, ReadSubsection, this,
                             loadFailureLevel)) {
        return false;
    }
    for (const SNeuron* type : neuronTypes) {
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

bool CNeuroProject::LoadProjectFiles(const char* projectPath) {
    if (!projectPath) projectPath = "";
    ResetTypeState();
    memset(&params, 0, sizeof params);

    const tinyxml2::XMLError error = projectDoc.LoadFile(projectPath);
    if (error != tinyxml2::XML_SUCCESS) {
        LogMessage(loadFailureLevel, 0, "Error loading project, tinyxml error code: %u!", unsigned(error));
        return false;
    }
    strncpy(params.ProjectPath, projectPath, kMaxOptionPath);
    params.ProjectPath[kMaxOptionPath] = '\0';

    const XMLElement* root = projectDoc.FirstChildElement("ProjectConfig");
    if (!root) {
        LogMessage(LogNormal, 0, "Unable to locate <ProjectConfig> section in the project xml file!\n");
        return false;
    }
    if (!ParseOptionSections(&projectDoc, root, ProjectSectionTable, &params, ReadSubsection, this,
                             loadFailureLevel)) {
        return false;
    }
    UseForwardSlashes(params.NeuronLibrary);
    UseForwardSlashes(params.AnatomyData);

    if (libraryDoc.LoadFile(params.NeuronLibrary) != tinyxml2::XML_SUCCESS) {
        LogMessage(loadFailureLevel, 0, "Unable to load neuron library %s!", params.NeuronLibrary);
        return false;
    }
    if (!ParseOptionSections(&libraryDoc, nullptr, NeuronLibrarySectionTable, &params, ReadSubsection, this,
                             loadFailureLevel)) {
        return false;
    }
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
    if (!LoadAnatomy()) return false;

    if (!NormalizeCellShares()) return false;
    ComputeCellCounts();
    if (!ComputeSynapseCounts()) return false;
    if (!ComputeConnectionCounts()) return false;
    ComputeMaxSpreads();
    if (!BindSynapseTypes()) return false;
    BuildTypeTables();
    BuildSynapseParamMatrices();
    if (!ComputePresynapticSpreads()) return false;
    LiftInhibitoryLaminarLimits();
    if (!ComputeInhibitoryShares()) return false;
    if (!PrepareStdp()) return false;
    BuildModelParamRecords();
    return ResolveAllBlacklists();
}
