#pragma once
// Loading the test library from its files: the library folder as the current directory for the
// length of a test (its paths are relative), and a private scratch folder for edited copies of
// its files.
#include "testsupport/NeuroProject/FixtureLibrary.h"
#include "LogCapture.h"

#include <tinyxml2.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>

class ProjectFilesTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        savedDirectory = std::filesystem::current_path();
        std::filesystem::current_path(FixtureDir() + "/lib-min");
        // Test cases run as parallel processes: each takes a folder of its own.
        std::random_device random;
        scratch = std::filesystem::temp_directory_path() /
                  ("brenmoor-project-" + std::to_string(random()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(scratch);
    }
    void TearDown() override {
        std::filesystem::current_path(savedDirectory);
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
        LogCaptureTest::TearDown();
    }

    /// Writes an edited copy of the library file `file` (relative to the library folder) into the
    /// scratch folder under `name`; returns its absolute path.
    std::string WriteVariant(const std::string& file, const std::string& name,
                             const std::function<void(tinyxml2::XMLDocument&)>& edit) {
        tinyxml2::XMLDocument document;
        EXPECT_EQ(document.LoadFile(file.c_str()), tinyxml2::XML_SUCCESS) << file;
        edit(document);
        const std::string path = (scratch / name).string();
        EXPECT_EQ(document.SaveFile(path.c_str()), tinyxml2::XML_SUCCESS) << path;
        return path;
    }

    /// Writes `text` into the scratch folder under `name`; returns its absolute path.
    std::string WriteText(const std::string& name, const std::string& text) {
        const std::string path = (scratch / name).string();
        tinyxml2::XMLDocument document;
        EXPECT_EQ(document.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
        EXPECT_EQ(document.SaveFile(path.c_str()), tinyxml2::XML_SUCCESS) << path;
        return path;
    }

    /// A copy of the project file whose neuron library is a copy of the library's, whose synapse
    /// library is an edited copy of the library's; returns the project's path.
    std::string ProjectWithSynapseLibrary(const std::function<void(tinyxml2::XMLDocument&)>& edit) {
        const std::string synapses = WriteVariant("SynapseLibrary.xml", "SynapseLibrary.xml", edit);
        const std::string library = WriteVariant("NeuronLibrary.xml", "NeuronLibrary.xml", [&](tinyxml2::XMLDocument& d) {
            d.RootElement()->FirstChildElement("SynapseLibrary")->SetText(synapses.c_str());
        });
        return ProjectNaming("NeuronLibrary", library);
    }

    /// A copy of the project file with option `option` of `BaseSimulationParams` set to `value`.
    std::string ProjectNaming(const char* option, const std::string& value) {
        return WriteVariant("Project.xml", "Project.xml", [&](tinyxml2::XMLDocument& d) {
            d.RootElement()->FirstChildElement("BaseSimulationParams")->FirstChildElement(option)->SetText(value.c_str());
        });
    }

    std::filesystem::path savedDirectory;
    std::filesystem::path scratch;
};
