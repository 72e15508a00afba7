#pragma once
// The small test cell library loaded into a project before each test, with the log captured.
#include "testsupport/NeuroProject/FixtureLibrary.h"
#include "LogCapture.h"

class LoadedFixtureTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        ASSERT_TRUE(library.Open());
        ASSERT_EQ(library.LoadInto(project), LoadStep::Ok) << log;
    }
    /// The loaded neuron type called `name`; null, and a failure of the test, when there is none.
    SNeuron* Type(const char* name) {
        for (SNeuron* t : project.neuronTypes) {
            if (t->name == name) return t;
        }
        ADD_FAILURE() << "no neuron type " << name;
        return nullptr;
    }
    CFixtureLibrary library;
    CNeuroProject project;
};
