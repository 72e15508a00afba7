/*
 * Keeps each parsed file in a map under its bare file name. Open fills the map from disk, or
 * CopyFrom clones it from another library; a test may then change a document through Doc, and
 * LoadInto builds a project from whatever the documents hold at that moment. The order of
 * modelFiles decides the order of the neuron types and with it their indices. Each load step uses
 * results of earlier ones, so LoadInto stops at the first failure and reports it as a LoadStep.
 */
#pragma once
// The small cell library of tests/data/lib-min, held as XML documents that a test may edit, and
// a loader that takes it through the steps of a project load that concern the cell library:
// types, id tables, id binding, anatomy, derived counts and radii, STDP and blacklists.
//
// The id binding here is the tests' own stand-in (first match, unknown ids fail); the project's
// binding with its messages belongs to the library loader.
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

// The names are indexed by the enum value, so a new step must be inserted at the same position in
// both lists.
inline const char* LoadStepName(LoadStep step) {
    static const char* const names[] = {"Ok",          "Project",          "BaseTypes",        "NeuronTypes",
                                        "IdTables",    "Binding",          "Anatomy",          "Shares",
                                        "SynapseCounts", "ConnectionCounts", "SynapseTypes",   "PresynapticSpreads",
                                        "InhibitoryShares", "Stdp",         "Blacklists"};
    return names[int(step)];
}

// Called back by ParseOptionSections for the subsections of the anatomy file. callbackValue must
// be the CNeuroProject that LoadInto passes along. A subsection with any other flag returns false.
inline bool AnatomySubsection(const SSubsectionRecord* record) {
    auto* project = static_cast<CNeuroProject*>(record->callbackValue);
    switch (record->option->flags) {
        case SubsectionCellAllocations: return ReadCellAllocations(project, record->element);
        case SubsectionCortexLayerHeights: return ReadCortexLayerHeights(project, record->element);
        default: return false;
    }
}

class CFixtureLibrary {
public:
    /// Reads every file of the library; false when one does not parse.
    bool Open() {
        // Call this once on a fresh object, because model names are appended to modelFiles.
        // NeuronLibrary.xml is read in the first loop since the second takes the model names from
        // it; without a NeuronModels element the list just stays empty.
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
        // Clearing first also means that `other` must be a different object, or its documents
        // would be gone before the loop.
        docs.clear();
        for (const auto& [file, doc] : other.docs) {
            auto copy = std::make_unique<tinyxml2::XMLDocument>();
            // tinyxml2 nodes belong to their document, so a deep copy is needed for edits here to
            // leave the source library unchanged.
            doc->DeepCopy(copy.get());
            docs[file] = std::move(copy);
        }
    }

    // Returns null for a file that was not read. The library keeps ownership, and CopyFrom
    // invalidates the pointers handed out before.
    tinyxml2::XMLDocument* Doc(const std::string& file) {
        auto found = docs.find(file);
        return found == docs.end() ? nullptr : found->second.get();
    }

    /// Runs the load steps in the project's order; the first failing step is returned.
    LoadStep LoadInto(CNeuroProject& project) {
        // Needs a library filled by Open or CopyFrom, since the documents are used without a null
        // check, and a project without types, since everything is appended to it.
        tinyxml2::XMLDocument* projectDoc = Doc("Project.xml");
        if (!ParseOptionSections(projectDoc, projectDoc->RootElement(), ProjectSectionTable, &project.params, nullptr,
                                 nullptr, LogError)) {
            return LoadStep::Project;
        }

        const tinyxml2::XMLElement* baseRoot = Doc("BaseNeurons.xml")->FirstChildElement("BaseNeuronParams");
        for (const tinyxml2::XMLElement* e = baseRoot ? baseRoot->FirstChildElement() : nullptr; e;
             e = e->NextSiblingElement()) {
            auto type = std::make_unique<SBaseNeuron>();
            type->project = &project;
            // The project owns the type only after AddBaseType succeeds. Until release() the
            // unique_ptr frees it on each failing path; neuron types below follow the same
            // pattern.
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
        // Binding looks ids up in these tables, so they can be built only after all base and
        // neuron types have been added.
        if (!project.BuildTypeIdTables()) return LoadStep::IdTables;
        if (!BindIds(project)) return LoadStep::Binding;

        if (!ParseOptionSections(Doc("Anatomy.xml"), nullptr, AnatomySectionTable, &project.params, AnatomySubsection,
                                 &project, LogError)) {
            return LoadStep::Anatomy;
        }
        // Cell counts are the normalized shares times NumNeurons, so the shares must sum to 1
        // before they are turned into cells.
        if (!project.NormalizeCellShares()) return LoadStep::Shares;
        project.ComputeCellCounts();
        // Connection counts are a ratio of each segment's synapse count, so the synapse counts
        // must come first.
        if (!project.ComputeSynapseCounts()) return LoadStep::SynapseCounts;
        if (!project.ComputeConnectionCounts()) return LoadStep::ConnectionCounts;
        project.ComputeMaxSpreads();
        // Fills the table of synapse types per target that ComputeInhibitoryShares reads to tell
        // inhibitory sources from excitatory ones.
        if (!BindSynapseTypes(project)) return LoadStep::SynapseTypes;
        if (!project.ComputePresynapticSpreads()) return LoadStep::PresynapticSpreads;
        // Must follow both spread steps: the lifted value of 1000 would otherwise end up in the
        // maxima and in the presynaptic reach.
        project.LiftInhibitoryLaminarLimits();
        if (!project.ComputeInhibitoryShares()) return LoadStep::InhibitoryShares;
        if (!project.PrepareStdp()) return LoadStep::Stdp;
        if (!project.ResolveAllBlacklists()) return LoadStep::Blacklists;
        return LoadStep::Ok;
    }

    std::vector<std::string> modelFiles;  ///< extended model files in library order

private:
    bool Read(const std::string& dir, const std::string& file) {
        auto doc = std::make_unique<tinyxml2::XMLDocument>();
        if (doc->LoadFile((dir + file).c_str()) != tinyxml2::XML_SUCCESS) return false;
        // Stored only after a successful parse, so the map never holds a broken document.
        docs[file] = std::move(doc);
        return true;
    }

    static bool BindIds(CNeuroProject& project) {
        for (SBaseNeuron* type : project.baseTypes) {
            for (SynWeightRule& rule : type->rules) {
                // The default rule applies to targets without a rule of their own, so it has no
                // base type to look up.
                if (GuidEquals(rule.target, kDefaultRuleTarget)) continue;
                if (!project.LookupBaseTypeIndex(rule.target, &rule.targetIndex)) return false;
            }
        }
        for (SNeuron* type : project.neuronTypes) {
            for (NeuronSegment& segment : type->segments) {
                for (PreSynRule& rule : segment.rules) {
                    // An any-type rule names no type; looking up its id would fail the whole load.
                    if (rule.wildcard) continue;
                    if (!project.LookupNeuronTypeIndex(rule.id, &rule.index)) return false;
                }
            }
        }
        return true;
    }

    bool BindSynapseTypes(CNeuroProject& project) {
        const tinyxml2::XMLElement* root = Doc("SynapseLibrary.xml")->FirstChildElement("SynapseLibrary");
        for (const tinyxml2::XMLElement* e = root ? root->FirstChildElement() : nullptr; e;
             e = e->NextSiblingElement()) {
            // Elements without a name are skipped and use up no index, so the indices stay without
            // gaps.
            if (!e->Attribute("name")) continue;
            SSynapseType synapse{};
            if (!ReadChildGuid(e, "id", synapse.id)) return false;
            ReadChildEnum(e, "type", ExTypeTable, synapse.excitation);
            synapse.name = e->Attribute("name");
            // Taken before push_back, so the index equals the position the entry is about to get
            // in synapseTypes.
            synapse.runtimeIndex = u8(project.synapseTypes.size());
            project.synapseTypes.push_back(synapse);
        }
        for (SNeuron* type : project.neuronTypes) {
            for (SynFormationRule& rule : type->synFormationRules) {
                bool found = false;
                for (const SSynapseType& synapse : project.synapseTypes) {
                    // With duplicate ids the first synapse type is kept, as in the type lookups.
                    if (!found && GuidEquals(synapse.id, rule.synapseType)) {
                        rule.synapseTypeIndex = synapse.runtimeIndex;
                        found = true;
                    }
                }
                if (!found) return false;
                if (!rule.isDefault && !project.LookupNeuronTypeIndex(rule.target, &rule.targetIndex)) return false;
            }
            // Runs after all rules of the type have their indices, because the table is built from
            // them.
            type->BuildSynapseTypeTable(project.neuronTypeCount);
        }
        return true;
    }

    std::map<std::string, std::unique_ptr<tinyxml2::XMLDocument>> docs;
};
