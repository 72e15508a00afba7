#pragma once
// The small cell library of engine/NeuroProject/tests/data/lib-min, held as XML documents that a
// test may edit, and a loader that takes it through the steps of a project load that concern the
// cell library:
// synapse library, types, id tables, id binding, anatomy, derived counts and radii, type tables,
// parameter tables, STDP and blacklists. The documents stand in for the files (so that an edit
// needs no file) and a type that does not parse fails the load instead of the process; every
// other step is the project's own.
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/OptionParser.h"
#include "NeuroProject/ProjectOptions.h"
#include "runtime/Guid.h"

#include <tinyxml2.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

inline std::string FixtureDir() { return std::string(BRENMOOR_SOURCE_DIR) + "/engine/NeuroProject/tests/data"; }

/// The step of the load that failed (Ok when none did).
enum class LoadStep {
    Ok,
    Project,
    SynapseLibrary,
    BaseTypes,
    NeuronTypes,
    IdTables,
    Binding,
    Anatomy,
    Shares,
    SynapseCounts,
    ConnectionCounts,
    SynapseTypes,
    PresynapticSpreads,
    InhibitoryShares,
    Stdp,
    Blacklists,
};

inline const char* LoadStepName(LoadStep step) {
    static const char* const names[] = {"Ok",           "Project",          "SynapseLibrary", "BaseTypes",
                                        "NeuronTypes",  "IdTables",         "Binding",        "Anatomy",
                                        "Shares",       "SynapseCounts",    "ConnectionCounts", "SynapseTypes",
                                        "PresynapticSpreads", "InhibitoryShares", "Stdp",     "Blacklists"};
    return names[int(step)];
}

class CFixtureLibrary {
public:
    /// Reads every file of the library; false when one does not parse.
    bool Open() {
        const std::string dir = FixtureDir() + "/lib-min/";
        for (const char* file : {"Project.xml", "NeuronLibrary.xml", "SynapseLibrary.xml", "BaseNeurons.xml",
                                 "Anatomy.xml"}) {
            if (!Read(dir, file)) return false;
        }
        const tinyxml2::XMLElement* models = Doc("NeuronLibrary.xml")->RootElement()->FirstChildElement("NeuronModels");
        for (const tinyxml2::XMLElement* m = models ? models->FirstChildElement() : nullptr; m;
             m = m->NextSiblingElement()) {
            modelFiles.push_back(m->GetText());
            if (!Read(dir, modelFiles.back())) return false;
        }
        return true;
    }

    /// Makes this library a copy of `other` (documents and file list).
    void CopyFrom(const CFixtureLibrary& other) {
        modelFiles = other.modelFiles;
        docs.clear();
        for (const auto& [file, doc] : other.docs) {
            auto copy = std::make_unique<tinyxml2::XMLDocument>();
            doc->DeepCopy(copy.get());
            docs[file] = std::move(copy);
        }
    }

    tinyxml2::XMLDocument* Doc(const std::string& file) {
        auto found = docs.find(file);
        return found == docs.end() ? nullptr : found->second.get();
    }

    /// Runs the load steps in the project's order; the first failing step is returned.
    LoadStep LoadInto(CNeuroProject& project) {
        tinyxml2::XMLDocument* projectDoc = Doc("Project.xml");
        if (!ParseOptionSections(projectDoc, projectDoc->RootElement(), ProjectSectionTable, &project.params,
                                 CNeuroProject::ReadSubsection, &project, LogError)) {
            return LoadStep::Project;
        }
        if (!project.ParseSynapseLibrary(Doc("SynapseLibrary.xml"))) return LoadStep::SynapseLibrary;

        const tinyxml2::XMLElement* baseRoot = Doc("BaseNeurons.xml")->FirstChildElement("BaseNeuronParams");
        for (const tinyxml2::XMLElement* e = baseRoot ? baseRoot->FirstChildElement() : nullptr; e;
             e = e->NextSiblingElement()) {
            auto type = std::make_unique<SBaseNeuron>();
            type->project = &project;
            if (!type->Parse(e) || !project.AddBaseType(type.get())) return LoadStep::BaseTypes;
            type.release();
        }
        for (const std::string& file : modelFiles) {
            auto type = std::make_unique<SNeuron>();
            type->project = &project;
            const tinyxml2::XMLElement* e = Doc(file)->FirstChildElement("ExtendedNeuronParams");
            if (!type->Parse(e) || !project.AddNeuronType(type.get())) return LoadStep::NeuronTypes;
            type.release();
        }
        if (!project.BuildTypeIdTables()) return LoadStep::IdTables;
        if (!project.ResolveSynapseRuleIds() || !project.ResolveConnectivityIds()) return LoadStep::Binding;

        if (!ParseOptionSections(Doc("Anatomy.xml"), nullptr, AnatomySectionTable, &project.params,
                                 CNeuroProject::ReadSubsection, &project, LogError)) {
            return LoadStep::Anatomy;
        }
        if (!project.NormalizeCellShares()) return LoadStep::Shares;
        project.ComputeCellCounts();
        if (!project.ComputeSynapseCounts()) return LoadStep::SynapseCounts;
        if (!project.ComputeConnectionCounts()) return LoadStep::ConnectionCounts;
        project.ComputeMaxSpreads();
        if (!project.BindSynapseTypes()) return LoadStep::SynapseTypes;
        project.BuildTypeTables();
        project.BuildSynapseParamMatrices();
        if (!project.ComputePresynapticSpreads()) return LoadStep::PresynapticSpreads;
        project.LiftInhibitoryLaminarLimits();
        if (!project.ComputeInhibitoryShares()) return LoadStep::InhibitoryShares;
        if (!project.PrepareStdp()) return LoadStep::Stdp;
        project.BuildModelParamRecords();
        if (!project.ResolveAllBlacklists()) return LoadStep::Blacklists;
        return LoadStep::Ok;
    }

    std::vector<std::string> modelFiles;  ///< extended model files in library order

private:
    bool Read(const std::string& dir, const std::string& file) {
        auto doc = std::make_unique<tinyxml2::XMLDocument>();
        if (doc->LoadFile((dir + file).c_str()) != tinyxml2::XML_SUCCESS) return false;
        docs[file] = std::move(doc);
        return true;
    }

    std::map<std::string, std::unique_ptr<tinyxml2::XMLDocument>> docs;
};
