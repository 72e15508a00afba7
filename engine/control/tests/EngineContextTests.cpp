// The engine context as its readers meet it: a block whose context was ended (the display may
// still draw, the benchmark view still sample, after a stop) is read without a context being made
// for it again.
#include "BenchmarkFolderTest.h"
#include "SimulationBlock.h"
#include "circuit/SensoryStimulator.h"
#include "compute/PerfCounter.h"
#include "compute/tests/RunStateBlock.h"
#include "control/EngineContext.h"
#include "control/PmuView.h"
#include "control/simulationControl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace fs = std::filesystem;

namespace {

using EngineContextTest = CBenchmarkFolderTest;

struct SReaderCase {
    const char* name;
    std::function<void(SSimulationBlock*, const fs::path&)> read;
};

TEST_F(EngineContextTest, ReadingAnEndedBlocksOwnersMakesNoContext) {
    const SReaderCase readers[] = {
        {"the benchmark view made", [](SSimulationBlock* b, const fs::path&) { CPmuView view(b, false); }},
        {"the benchmark view sampling",
         [](SSimulationBlock* b, const fs::path&) {
             CPmuView view(b, false);
             b->stepCounter = 150;  // past the warm-up of a block without run settings
             view.Pass();
         }},
        {"the benchmark report",
         [](SSimulationBlock* b, const fs::path& d) {
             CPmuView view(b, false);
             view.WriteBenchmarkReport((d / "report.txt").string().c_str());
         }},
        {"the benchmark line",
         [](SSimulationBlock* b, const fs::path& d) {
             CPmuView view(b, false);
             EXPECT_TRUE(view.AppendBenchmarkCsv((d / "line.csv").string().c_str()));
         }},
        {"a pause", [](SSimulationBlock* b, const fs::path&) { PauseIfRunning(b); }},
        {"a resume",
         [](SSimulationBlock* b, const fs::path&) {
             b->simulationState = SimulationPaused;
             ResumeIfPaused(b);
         }},
        {"a second stop", [](SSimulationBlock* b, const fs::path&) { StopSimulation(b); }},
    };
    for (const SReaderCase& reader : readers) {
        SCOPED_TRACE(reader.name);
        SRunStateBlock s;
        s.Running(true);
        CPerfCounter counter(&s.b, false);
        EngineContextOf(&s.b).perfCounter = &counter;
        EndEngineContext(&s.b);
        ASSERT_EQ(FindEngineContext(&s.b), nullptr);
        reader.read(&s.b, dir);
        EXPECT_EQ(FindEngineContext(&s.b), nullptr);
        EXPECT_EQ(FindOwner(&s.b, &SEngineContext::perfCounter), nullptr);
        EndEngineContext(&s.b);  // whatever a failing reader made
    }

    // The owners' path makes one, which the readers then find.
    SRunStateBlock s;
    CPerfCounter counter(&s.b, false);
    EngineContextOf(&s.b).perfCounter = &counter;
    EXPECT_NE(FindEngineContext(&s.b), nullptr);
    EXPECT_EQ(FindOwner(&s.b, &SEngineContext::perfCounter), &counter);
    EXPECT_EQ(FindOwner(&s.b, &SEngineContext::computeManager), nullptr);
    EndEngineContext(&s.b);
}

// A block freed without a stop (a failed start, a test's block) still ends the stimulator the build
// made for it: a later block at the same address must not find it.
TEST_F(EngineContextTest, EndingABlocksContextEndsTheStimulatorItsBuildLeft) {
    SRunStateBlock s;
    EnterSensoryStimulator(&s.b, new CSensoryStimulator());
    EngineContextOf(&s.b);
    EndEngineContext(&s.b);
    EXPECT_EQ(SensoryStimulatorOf(&s.b), nullptr);
    EXPECT_EQ(FindEngineContext(&s.b), nullptr);
    // One without a context too.
    EnterSensoryStimulator(&s.b, new CSensoryStimulator());
    EndEngineContext(&s.b);
    EXPECT_EQ(SensoryStimulatorOf(&s.b), nullptr);
}

}  // namespace
