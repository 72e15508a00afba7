// The simulation controller a host drives, the start and stop it runs, and the block defaults:
// a small network stands in for network construction (the start's build entry), the test
// library and a synthetic brain make the project.
#include "Eventually.h"
#include "LogCapture.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/tests/ProjectScratch.h"
#include "RawRpcClient.h"
#include "SimulationBlock.h"
#include "SmallNetwork.h"
#include "circuit/NetworkBuild.h"
#include "compute/ComputeMgr.h"
#include "compute/CpuComputeNode.h"
#include "control/EngineContext.h"
#include "control/ProjectStartup.h"
#include "control/SimulationController.h"
#include "control/VarnelRpcServer.h"
#include "control/VisController.h"
#include "control/simulationControl.h"
#include "runtime/BasicThread.h"
#include "runtime/HomeFile.h"
#include "runtime/ProcessSetup.h"
#include "runtime/Topology.h"
#include "varnel/RpcDataMessage.h"
#include "varnel/VarnelEvent.h"

#include "platform/Module.h"
#include "platform/SysInfo.h"

#include <gtest/gtest.h>


#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- Block defaults ------------------------------------------------------------------------

TEST(BlockDefaults, EveryFieldHasItsValue) {
    // The expected worker count in the table is read from processInfo, so the process setup has to
    // run before the table is built.
    InitializeEngineProcess();
    // The switches are one global shared by the cases of this program. Left from another case,
    // highprec alone would turn the expected step of 1.0 into 0.5.
    simulationDefaultsContext = SDefaultsContext{};
    auto block = std::make_unique<SSimulationBlock>();
    // A non-zero pattern makes a field that the defaults forget show up as garbage instead of a
    // plausible 0. The state lock is set up after the fill, so the fill cannot overwrite it.
    memset(block.get(), 0xA5, sizeof *block);  // cleared first: nothing of this survives
    InitializeStateLock(block.get());
    SetBlockDefaults(block.get(), true);
    const SSimulationBlock& b = *block;
    // Flags, integers and floats are all widened to double so that one table holds them. The
    // comparison is exact, which is why a float default that binary cannot hold is written as
    // double(0.4f): the plain double 0.4 is a different number and would fail.
    const struct {
        const char* field;
        double expected;
        double actual;
    } cases[] = {
        {"VisualisationEnabled", 1, double(b.visualizationEnabled)},
        {"WorkerThreadCount = processors", double(processInfo.cpuSummary.logicalCount), double(b.workerCount)},
        {"DefaultWorkerThreadCount", double(b.workerCount), double(b.defaultWorkerCount)},
        {"AutoWorkerThreads", 1, double(b.autoWorkerCount)},
        {"TimeStep", 1.0, double(b.stepLength)},
        {"StepsPerMs", 1.0, double(b.stepsPerMs)},
        {"StepsPerMsWhole", 1, double(b.stepsPerMsInt)},
        {"TauAMPA", 5.0, double(b.TauAMPA)},
        {"TauNMDA", 150.0, double(b.TauNMDA)},
        {"TauGABAa", 6.0, double(b.TauGABAa)},
        {"TauGABAb", 150.0, double(b.TauGABAb)},
        {"InvTauAMPA", double(0.2f), double(b.TauAMPAInverse)},
        {"InvTauNMDA", double(1.0f / 150.0f), double(b.TauNMDAInverse)},
        {"InvTauGABAa", double(1.0f / 6.0f), double(b.TauGABAaInverse)},
        {"InvTauGABAb", double(1.0f / 150.0f), double(b.TauGABAbInverse)},
        {"StepTauAMPA", double(1.0f / 5.0f), double(b.TauAMPAStep)},
        {"StepTauGABAb", double(1.0f / 150.0f), double(b.TauGABAbStep)},
        {"NumNeurons", 32768, double(b.NumNeurons)},
        {"VolumeGrid x", 32, double(b.volumeSize[0])},
        {"VolumeGrid z", 32, double(b.volumeSize[2])},
        {"VolumeSize y", 32.0, double(b.volumeEdge[1])},
        {"GeometryScale", 16.0, double(b.geometryScale)},
        {"PresetScaleEnabled", 1, double(b.presetScaleEnabled)},
        {"PresetScale", 2.0, double(b.presetScale)},
        {"NeuronBoundsMin", double(FLT_MAX), double(b.boundsMin[1])},
        {"NeuronBoundsMax", double(-FLT_MAX), double(b.boundsMax[2])},
        {"VoxelSize", 1.0, double(b.voxelSize)},
        {"TractEndRadius", double(0.4f), double(b.TractEndRadius)},
        {"TractCount", 163840, double(b.TractCount)},
        {"GmTractMaxDist", 3.0, double(b.GmTractMaxDist)},
        {"DsiMapLevel", 2, double(b.dsiMapLevel)},
        {"MappingPrecision", 0, double(b.MappingPrecision)},
        {"DsiStepSize", -0.5, double(b.DsiStepLength)},
        {"DsiTurningAngle", 60.0, double(b.DsiTurningAngle)},
        {"DsiTractSmoothing", 0.0, double(b.DsiTractSmoothing)},
        {"DsiFaThreshold", 1.5, double(b.DsiFaThreshold)},
        {"DsiTractMinLength", 25.0, double(b.DsiTractMinLength)},
        {"DsiTractMaxLength", 250.0, double(b.DsiTractMaxLength)},
        {"SpikeVelocityFastAxon", 1.0, double(b.SpikeVelocityFastAxon)},
        {"SpikeVelocitySlowAxon", double(0.15f), double(b.SpikeVelocitySlowAxon)},
        {"ForceSingleCompartmentNeurons", 0, double(b.ForceSingleCompartmentNeurons)},
        {"SynsPerCompMax", 40, double(b.SynsPerCompMax)},
        {"SynCountMax", 512, double(b.SynCountMax)},
        {"SynWeightLimits[0] min E", 0, double(b.SynWeightMinE)},
        {"SynWeightLimits[1] max E", 10, double(b.SynWeightMaxE)},
        {"SynWeightLimits[2] default E", 6, double(b.SynWeightDefaultE)},
        {"SynWeightLimits[4] random max E", 10, double(b.SynWeightMaxRandomE)},
        {"SynWeightLimits[6] max TC", 20, double(b.SynWeightMaxTC)},
        {"SynWeightLimits[7] default TC", 15, double(b.SynWeightDefaultTC)},
        {"SynWeightLimits[8] random min TC", 10, double(b.SynWeightMinRandomTC)},
        {"SynWeightLimits[11] max I", 6, double(b.synWeightsInhibitory[1])},
        {"SynWeightLimits[15] min 4", 0, double(b.synWeightsGroup4[0])},
        {"SynWeightLimits[19] random max 4", 4, double(b.synWeightsGroup4[4])},
        {"SynWeightLimits[23] random max 5", 5, double(b.synWeightsGroup5[4])},
        {"HighPriorityGui", 0, double(b.renderThreadsHighPriority)},
        {"IdlePriorityWorkers", 0, double(b.idlePriority)},
        {"RenderStyle", 0, double(b.wireframe)},
        {"NeuronTransparency", double(0.4f), double(b.neuronTransparency)},
        {"NeuronDrawSize", double(0.4f), double(b.neuronDrawSize)},
        {"ReducedComplexity", 1, double(b.reducedComplexity)},
        {"Limit50Fps", 1, double(b.limit50Fps)},
        {"VSync", 0, double(b.vsync)},
        {"TractDrawLimit", 2097152, double(b.tractDrawLimit)},
        {"SimulationState", 0, double(b.simulationState)},
        {"ThalamicMpspInsertion", 0, double(b.thalamicMpspInsertion)},
        {"CorticalMpspInsertion", 0, double(b.corticalMpspInsertion)},
        {"MpspStatusOverlay", 0, double(b.mpspStatusOverlay)},
        {"RetinalInput", 0, double(b.RetinalInput)},
        {"RetinaWidth", 320, double(b.retinaWidth)},
        {"RetinaHeight", 240, double(b.retinaHeight)},
        {"DumpV1Tuning", 0, double(b.dumpV1Tuning)},
        {"DumpV1Interval", 20000, double(b.dumpV1Interval)},
        {"ExperimentsEnabled", 0, double(b.experimentsEnabled)},
        {"ExperimentCortexLeft", 1, double(b.experimentHemisphere[0])},
        {"ExperimentThalamusRight", 1, double(b.experimentHemisphere[3])},
        {"ExperimentLayerVI", 1, double(b.experimentLayer[4])},
        {"ExperimentCorpusCallosum", 1, double(b.corpusCallosumEnabled)},
        {"ExperimentGabaB", 1, double(b.experimentReceptor[3])},
        {"ForceComputeDevice", 0, double(b.forceCudaDevice)},
        {"ComputeDeviceId", 0, double(b.forcedCudaDeviceId)},
        {"PmuEnabled", 0, double(b.pmuEnabled)},
        {"CaptureBitrate", 196608, double(b.captureBitrate)},
        {"CaptureEveryNthFrame", 2, double(b.captureEveryNthFrame)},
        {"CaptureEncoderTimeMs", 60000, double(b.captureEncoderTimeMs)},
        {"CaptureRateMode", 1, double(b.captureRateMode)},
        {"CaptureMinQuantizer", 0, double(b.captureMinQuantizer)},
        {"CaptureQualityLevel", 4, double(b.captureQualityLevel)},
        {"CaptureMaxQuantizer", 16, double(b.captureMaxQuantizer)},
        {"JpegQuality", 100, double(b.jpegQuality)},
        {"a field without a default is cleared", 0, double(b.totalAxonTerminals)},
    };
    // EXPECT rather than ASSERT, so one run reports each wrong field by name instead of ending at
    // the first.
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.field;
    EXPECT_EQ(b.process, u64(platform::CurrentProcessId()));
    // The program's own folder, without a trailing '/'.
    EXPECT_EQ(std::string(b.captureFolder), platform::ExecutableDir());
    DeleteStateLock(block.get());
}

// Each case applies the defaults twice to the same block, first without and then with clearing.
// Fields that have a default get it either way; the flag decides what becomes of fields that have
// none.
TEST(BlockDefaults, SwitchesAndClearing) {
    struct SCase {
        SDefaultsContext switches;
        // These four hang together. With highprec the step is 0.5 ms, so there are 1 / 0.5 = 2
        // steps per ms, and the step over TauAMPA is 0.5 / 5 = 0.1 instead of 1 / 5 = 0.2.
        double stepLength, stepsPerMs, stepsPerMsInt, stepTauAmpa;
        u32 renderStyle, bitrate;
        u8 pmu;
    } cases[] = {
        {{0, 0, 0, 0}, 1.0, 1.0, 1, 0.2, 0, 196608, 0},
        {{1, 0, 0, 0}, 0.5, 2.0, 2, 0.1, 0, 196608, 0},  // highprec
        {{0, 1, 1, 1}, 1.0, 1.0, 1, 0.2, 1, 524288, 1},  // wireframe, pmu, uhd4k
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.stepLength);
        // SetBlockDefaults takes no switches as an argument; it picks them up from this global, so
        // they must be in place before the call.
        simulationDefaultsContext = c.switches;
        auto block = std::make_unique<SSimulationBlock>();
        memset(block.get(), 0, sizeof *block);
        InitializeStateLock(block.get());
        block->totalAxonTerminals = 77;  // no default: kept without clearing
        // A stale count that has a default. If the transparency were chosen from it, 100000
        // neurons would give 0.035; the 0.1 expected below shows that the default count is written
        // first and then used.
        block->NumNeurons = 100000;
        SetBlockDefaults(block.get(), false);
        EXPECT_EQ(block->totalAxonTerminals, 77u);
        EXPECT_EQ(block->stepLength, f32(c.stepLength));
        EXPECT_EQ(block->stepsPerMs, f32(c.stepsPerMs));
        EXPECT_EQ(block->stepsPerMsInt, u32(c.stepsPerMsInt));
        // The quotient is computed in float and may differ from f32(0.1) in the last bit, so this
        // one allows a small tolerance. The step values above are exact in binary and are compared
        // as such.
        EXPECT_FLOAT_EQ(block->TauAMPAStep, f32(c.stepTauAmpa));
        EXPECT_EQ(block->wireframe, c.renderStyle);
        EXPECT_EQ(block->captureBitrate, c.bitrate);
        EXPECT_EQ(block->pmuEnabled, c.pmu);
        // With wireframe the transparency follows the neuron count of the defaults (32,768).
        EXPECT_EQ(block->neuronTransparency, c.renderStyle ? 0.1f : 0.4f);
        // The same block again, now with clearing: the 77 that survived the first call must become
        // 0.
        SetBlockDefaults(block.get(), true);
        EXPECT_EQ(block->totalAxonTerminals, 0u);
        SetBlockDefaults(nullptr, true);  // nothing happens
        DeleteStateLock(block.get());
    }
    // Puts the global back, or later cases would inherit the wireframe, pmu and uhd4k switches of
    // the last row.
    simulationDefaultsContext = SDefaultsContext{};
}

// The counts come in pairs on both sides of a threshold, and the threshold itself belongs to the
// upper band: 39999 still gives 0.1, while 40000 already gives 0.065. Above 200000 nothing is
// checked.
TEST(StartSimulation, TransparencyByNeuronCount) {
    const struct {
        u32 neurons;
        f32 transparency;
    } cases[] = {{39999, 0.1f}, {40000, 0.065f}, {99999, 0.065f}, {100000, 0.035f}, {199999, 0.035f}, {200000, 0.025f}};
    for (const auto& c : cases) EXPECT_EQ(StartNeuronTransparency(c.neurons), c.transparency) << c.neurons;
}

// ---- The controller ------------------------------------------------------------------------

struct SEventLog {
    // Events can be recorded on an engine thread while the test thread polls or takes them, so the
    // list is touched only under this lock.
    std::mutex lock;
    std::vector<std::pair<i32, i32>> events;  // category, code
    void* context = nullptr;
    // Holds the sender of the latest event only; each new event overwrites it.
    CSimulationController* sender = nullptr;
    // Static, so that it can be passed as a plain callback. The log it writes to comes back
    // through userData, the second argument given to SetEventCallback.
    static void Record(SSimulationEvent* e) {
        auto* log = static_cast<SEventLog*>(e->userData);
        std::lock_guard<std::mutex> guard(log->lock);
        log->events.emplace_back(e->category, e->code);
        log->sender = e->sender;
        EXPECT_EQ(e->data, 0u);
    }
    // Swaps the list out, so each check sees exactly the events since the previous Take. An
    // unexpected extra event therefore fails the next comparison instead of going unnoticed.
    std::vector<std::pair<i32, i32>> Take() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::pair<i32, i32>> out;
        out.swap(events);
        return out;
    }
    // Looks without removing, so a polling condition can wait for a number of events and leave
    // them for a later Take.
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return events.size();
    }
};

using Events = std::vector<std::pair<i32, i32>>;

// Gives each case its own project on disk and a free port. A case that needs another network build
// or thread starter changes `services` or `startThread` before it calls MakeController, which
// hands them to the new controller.
class ControllerTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        InitializeEngineProcess();
        // Process-wide, like runSwitches; TearDown sets both back, which also happens when an
        // assertion ends a case early.
        hostedMode.store(true);
        services.networkBuild = BuildSmallNetwork;
        scratch = std::make_unique<CProjectScratch>("controller");
        ASSERT_TRUE(scratch->ok);
        port = FreeLoopbackPort();
        // The same port goes into the configuration and stays in the fixture, so a case can
        // connect to the server that the start opens.
        scratch->WriteConfig(port);
        // A small count keeps the builds short. The peer case below wraps its neuron numbers at
        // the same 2048, so the two have to change together.
        ASSERT_TRUE(scratch->EditXml("Project.xml", [](tinyxml2::XMLDocument& d) {
            d.RootElement()->FirstChildElement("BaseSimulationParams")->FirstChildElement("NumNeurons")->SetText("2048");
        }));
    }
    void TearDown() override {
        runSwitches = SRunSettings{};
        hostedMode.store(false);
        scratch.reset();
        LogCaptureTest::TearDown();
    }

    /// A controller initialised, called back into `events`, with the fixture project's path set.
    ISimulationController* MakeController(SEventLog* events) {
        ISimulationController* c = CreateSimulationWith(services, startThread);
        EXPECT_NE(c, nullptr);
        EXPECT_TRUE(c->Initialize());
        auto* own = static_cast<CSimulationController*>(c);
        scratch->UseAsHome(own->GetSimulationBlock());
        // Registered before the load, so the ProjectPathSet of that load is the first event in the
        // log. Cases that compare events have to expect it or take it away first.
        c->SetEventCallback(&SEventLog::Record, events);
        EXPECT_TRUE(c->LoadProject((scratch->dir / "Project.xml").string()));
        // Without this second call the start would look for the brain in the program's folder,
        // which the load's defaults put there.
        scratch->UseAsHome(own->GetSimulationBlock());  // the load cleared the block
        return c;
    }

    // Returns 0 for stopped, 1 for running and 2 for paused. The -1 stands out if GetState writes
    // nothing, as it does for a controller that has no block yet.
    static int State(ISimulationController* c) {
        int s = -1;
        c->GetState(&s);
        return s;
    }

    /// What the controllers of a case are made with: the small network as their build.
    SSimulationServices services = ProductionSimulationServices();
    // The starter that makes real threads. One case replaces it to play a system that refuses
    // them.
    DetachedThreadStarter startThread = &StartDetachedThread;
    std::unique_ptr<CProjectScratch> scratch;
    u16 port = 0;
};

// Walks one controller through load, start, pause, resume, a load while running, and a second
// start and stop. Category 1 events report the simulation's state, category 2 events the project.
TEST_F(ControllerTest, AHostDrivesTheStatesAndHearsEveryChangeInOrder) {
    SEventLog events;
    ISimulationController* c = MakeController(&events);
    EXPECT_EQ(events.Take(), (Events{{2, ProjectPathSet}}));
    EXPECT_EQ(State(c), 0);

    c->Start(true);  // returns once the start body ended: built, paused, waiting for the start event
    EXPECT_EQ(State(c), 2);
    // SimRunning is sent at the end of the start body although the state is still 2. The later
    // change from 2 to 1 sends no event of its own, as the next comparison shows by beginning with
    // SimPaused.
    EXPECT_EQ(events.Take(), (Events{{1, SimStarting}, {2, ProjectLoaded}, {1, SimRunning}}));
    EXPECT_TRUE(Logged("Initializing new simulation. Please wait.")) << log;
    EXPECT_TRUE(Logged("Starting Brenmoor(TM) Engine.")) << log;
    EXPECT_TRUE(Logged("Starting RPC Server on port")) << log;
    ASSERT_TRUE(StartWaitThreadRunning());

    // The wait thread checked above holds the simulation paused until this event is set. No view
    // exists here, so the test sets it itself.
    processInfo.startEvent->Set();  // the 3-D view is ready
    ASSERT_TRUE(Eventually([&] { return State(c) == 1; }));
    EXPECT_TRUE(Eventually([&] { return Logged("Simulation started."); })) << log;
    u64 steps = 0;
    // State 1 alone would not prove that anything is computed; a growing step count does.
    ASSERT_TRUE(Eventually([&] {
        c->GetStepCount(&steps);
        return steps >= 20;
    }));

    c->Pause();
    // Pause can return before the change is complete, so both the state and its event are awaited.
    // Nothing is taken here, which is why the wait after Resume asks for a count of 2.
    ASSERT_TRUE(Eventually([&] { return State(c) == 2 && events.Count() == 1; }));
    c->Pause();  // paused already: no thread, no event
    c->Resume();
    ASSERT_TRUE(Eventually([&] { return State(c) == 1 && events.Count() == 2; }));
    c->Resume();  // running already
    // Four calls but two events: the second Pause and the second Resume found their state already
    // reached.
    EXPECT_EQ(events.Take(), (Events{{1, SimPaused}, {1, SimRunning}}));

    // A load while running stops first, on the caller's thread.
    EXPECT_TRUE(c->LoadProject((scratch->dir / "Project.xml").string()));
    // Read at once, without waiting, because the stop inside the load is finished when the load
    // returns.
    EXPECT_EQ(State(c), 0);
    EXPECT_EQ(events.Take(), (Events{{1, SimStopping}, {1, SimStopped}, {2, ProjectPathSet}}));
    EXPECT_TRUE(Logged("Simulation stopped. All resources are released.")) << log;
    EXPECT_EQ(events.sender, static_cast<CSimulationController*>(c));

    c->Stop(true);  // stopped already: nothing
    EXPECT_TRUE(events.Take().empty());

    // Started again (the project is read again), then stopped by the host.
    auto* own = static_cast<CSimulationController*>(c);
    // The load above reset the home directory in the block, so it has to be set again before the
    // start reads the brain.
    scratch->UseAsHome(own->GetSimulationBlock());
    c->Start(true);
    processInfo.startEvent->Set();
    ASSERT_TRUE(Eventually([&] { return State(c) == 1; }));
    c->Stop(true);
    EXPECT_EQ(State(c), 0);
    EXPECT_EQ(events.Take(), (Events{{1, SimStarting}, {2, ProjectLoaded}, {1, SimRunning}, {1, SimStopping},
                                     {1, SimStopped}}));
    // The stop must leave no thread behind that still waits for the start event.
    EXPECT_FALSE(StartWaitThreadRunning());
    c->Release();
}

// A host names the home directory once: every later load keeps it (the load's defaults would give
// the program's folder) and a start reads the brain from it.
TEST_F(ControllerTest, TheHostsHomeDirectoryHoldsForEveryLoadAndStart) {
    SEventLog events;
    // MakeController is not used here: it writes the home into the block after its load, which
    // would hide a load that loses it.
    ISimulationController* c = CreateSimulationWith(services);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Initialize());
    SSimulationBlock* block = static_cast<CSimulationController*>(c)->GetSimulationBlock();
    const std::string home = scratch->dir.string();
    // Trailing slashes are reduced to one in the block and to none in the engine's path: "/a/b//"
    // becomes "/a/b/" and "/a/b". The call returns 0 when the path is taken and 1 when it is
    // refused.
    EXPECT_EQ(SimulationControllerSetHomeDirectory(c, (home + "//").c_str()), 0u);
    EXPECT_EQ(std::string(block->homeDirectory), home + "/");
    EXPECT_EQ(std::string(HomeDirectoryPath()), home);  // the engine's other files go there too
    c->SetEventCallback(&SEventLog::Record, &events);
    // The second round loads after a complete start and stop, so the home has to outlast those as
    // well as the load.
    for (int load = 0; load < 2; ++load) {
        EXPECT_TRUE(c->LoadProject((scratch->dir / "Project.xml").string()));
        EXPECT_EQ(std::string(block->homeDirectory), home + "/") << load;
        c->Start(true);
        EXPECT_EQ(State(c), 2) << log;
        // The start event was never set, so this stops a simulation that is still waiting in state
        // 2. The events are the same as for one that ran.
        c->Stop(true);
        EXPECT_EQ(events.Take(), (Events{{2, ProjectPathSet}, {1, SimStarting}, {2, ProjectLoaded}, {1, SimRunning},
                                         {1, SimStopping}, {1, SimStopped}}))
            << load;
    }
    // Refused, the home left as it was: no controller, no path, a path the block cannot hold.
    EXPECT_EQ(SimulationControllerSetHomeDirectory(nullptr, home.c_str()), 1u);
    EXPECT_EQ(SimulationControllerSetHomeDirectory(c, nullptr), 1u);
    EXPECT_EQ(SimulationControllerSetHomeDirectory(c, ""), 1u);
    EXPECT_EQ(SimulationControllerSetHomeDirectory(c, std::string(300, 'h').c_str()), 1u);
    EXPECT_EQ(std::string(block->homeDirectory), home + "/");
    EXPECT_EQ(std::string(HomeDirectoryPath()), home);
    c->Release();
}

// Uses the production factory because nothing is started here. The calls before Initialize check a
// controller without a block, the later ones a controller with one.
TEST_F(ControllerTest, ParametersCommandsAndReleases) {
    ISimulationController* c = CreateSimulation();
    ASSERT_NE(c, nullptr);
    // No block yet: commands do nothing, a state read writes nothing.
    EXPECT_EQ(c->SendCommand(kCommandThalamicReleaseOn), 1u);
    int state = 77;
    c->GetState(&state);
    EXPECT_EQ(state, 77);
    EXPECT_FALSE(c->LoadProject("x.xml"));
    ASSERT_TRUE(c->Initialize());

    u64 handle = 0x1111;
    // With size 0 and no buffer the result is the size needed, 8 bytes. With a size given, the
    // result is a status: 0 for success or the too-small code.
    EXPECT_EQ(c->GetParameter(kParameterStimulusPanel, 0, 0, nullptr), 8u);
    EXPECT_EQ(c->GetParameter(kParameterStimulusPanel, 0, 4, nullptr), kParameterBufferTooSmall);
    EXPECT_EQ(c->GetParameter(kParameterStimulusPanel, 0, 4, &handle), kParameterBufferTooSmall);
    EXPECT_EQ(handle, 0x1111u);  // nothing written
    EXPECT_EQ(c->GetParameter(kParameterStimulusPanel, 0, 8, &handle), 0u);
    EXPECT_EQ(handle, 0u);  // no panel before the visualisation controller made one
    // A made-up handle value that is only stored and compared, never followed. It is global, so it
    // is put back to null below.
    hostedWindows.stimulusPanel.store(reinterpret_cast<void*>(0xABCD));
    EXPECT_EQ(c->GetParameter(kParameterStimulusPanel, 0, 16, &handle), 0u);
    EXPECT_EQ(handle, 0xABCDu);
    hostedWindows.stimulusPanel.store(nullptr);
    // This parameter number also returns 0 but leaves the buffer alone, so a result of 0 does not
    // by itself prove that a value was written.
    EXPECT_EQ(c->GetParameter(7, 0, 8, &handle), 0u);
    EXPECT_EQ(handle, 0xABCDu);

    auto* own = static_cast<CSimulationController*>(c);
    SSimulationBlock* block = own->GetSimulationBlock();
    EXPECT_EQ(c->SendCommand(kCommandThalamicReleaseOn), 0u);
    EXPECT_EQ(block->thalamicMpspInsertion, 1);
    EXPECT_EQ(c->SendCommand(kCommandThalamicReleaseOff), 0u);
    EXPECT_EQ(block->thalamicMpspInsertion, 0);
    // Once there is a block, a code that matches no command returns 0 too. The 1 returned before
    // Initialize meant that there was no block.
    EXPECT_EQ(c->SendCommand(0x12345), 0u);

    // A path of 600 characters keeps its first 511.
    const std::string path(600, 'p');
    // No such file exists, yet the load succeeds: it only stores the path and marks the reload as
    // pending. The project is read by the next start, which is where ProjectLoaded is sent.
    EXPECT_TRUE(c->LoadProject(path));
    EXPECT_EQ(std::string(block->projectPath), path.substr(0, 511));
    EXPECT_EQ(block->projectReloadPending, 1);

    // Released twice: deleted once; a pointer the factory never made is ignored.
    CSimulationController stranger;
    ReleaseSimulationController(&stranger);
    c->Release();
    // `own` is now no more than an address. The call has to turn it away by its value, without
    // reading through it.
    ReleaseSimulationController(own);  // already gone: ignored
}

// Whether the controller's thread starter of the case below makes threads.
std::atomic<bool> threadsRefused{false};

TEST_F(ControllerTest, ACommandWithoutAThreadReportsItselfAndLeavesTheControllerUsable) {
    // Set before MakeController, which hands the starter on. The flag is read at each call, so the
    // test can refuse and allow threads while the controller exists; a refusal returns false
    // without calling the real starter.
    startThread = [](SDetachedCall* call) { return !threadsRefused.load() && StartDetachedThread(call); };
    SEventLog events;
    ISimulationController* c = MakeController(&events);
    events.Take();
    threadsRefused.store(true);
    c->Start(false);
    // Checked without waiting although Start(false) does not wait either: with no thread, nothing
    // is left that could change the state later.
    EXPECT_EQ(State(c), 0);
    EXPECT_EQ(events.Take(), (Events{{1, SimStopped}}));  // the state it stays in
    EXPECT_TRUE(Logged("no thread could be created")) << log;
    // Not locked: the next command goes through.
    threadsRefused.store(false);
    c->Start(true);
    EXPECT_EQ(State(c), 2);
    c->Stop(true);
    EXPECT_EQ(State(c), 0);
    c->Release();
}

// A second thread keeps sending GetCompartments requests over the socket while the network is
// freed. The requests must go on being answered, first with data and then with StatusNotRunning.
TEST_F(ControllerTest, AStopWhileAPeerReadsNeuronsFreesNothingUnderIt) {
    SEventLog events;
    ISimulationController* c = MakeController(&events);
    c->Start(true);
    processInfo.startEvent->Set();
    ASSERT_TRUE(Eventually([&] { return State(c) == 1; }));
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    std::atomic<bool> done{false};
    std::atomic<u32> answered{0}, notRunning{0};
    std::thread peer([&] {
        u64 neuron = 0;
        while (!done.load()) {
            const SRawReply r =
                Exchange(endpoint, PackRequest(u32(RpcCommand::GetCompartments), {0, neuron % 2048, 0, 1}), 2000);
            // Exchanges that bring no reply are not counted. Replies of StatusNotRunning count in
            // both counters, so notRunning is a part of answered.
            if (r.received) {
                answered.fetch_add(1);
                if (r.status == StatusNotRunning) notRunning.fetch_add(1);
            }
            ++neuron;
        }
    });
    // Makes sure the peer is in full flow before the stop, or the two might never overlap.
    ASSERT_TRUE(Eventually([&] { return answered.load() > 20; }));
    c->Stop(true);  // frees the network while the peer keeps asking (the sanitizer build watches)
    // The server outlives the stop, and more than five such replies show that it still serves the
    // peer after the network is gone.
    ASSERT_TRUE(Eventually([&] { return notRunning.load() > 5; }));
    // Set before the join, since the peer's loop ends only on this flag.
    done.store(true);
    peer.join();
    EXPECT_EQ(State(c), 0);
    c->Release();
}

TEST_F(ControllerTest, HundredStartsAndStopsLeaveNoThreadAndNoGrowth) {
    SEventLog events;
    ISimulationController* c = MakeController(&events);
    auto* own = static_cast<CSimulationController*>(c);
    u32 threadsAfterFirst = 0;
    u64 claimedFirst = 0;
    for (int cycle = 0; cycle < 100; ++cycle) {
        c->Start(true);
        // State 2 in each cycle also shows that the start event set in the cycle before does not
        // carry over into this start.
        ASSERT_EQ(State(c), 2) << cycle;
        // Read while the network exists and the simulation still waits. The field is a plain
        // integer in the block, so atomic_ref is used in case another thread updates it.
        const u64 claimed = std::atomic_ref<u64>(own->GetSimulationBlock()->claimedMemory).load();
        processInfo.startEvent->Set();
        ASSERT_TRUE(Eventually([&] { return State(c) == 1; })) << cycle;
        c->Stop(true);
        ASSERT_EQ(State(c), 0) << cycle;
        // The request/reply server stays with the project in hosted mode; everything else goes.
        EXPECT_TRUE(Eventually([] { return EngineThreadRegistry().Count(ThreadCategoryCompute) == 0; })) << cycle;
        // The baseline is taken after one full cycle, so threads that rightly stay, such as the
        // request/reply server, are already in it.
        if (cycle == 0) {
            claimedFirst = claimed;
            threadsAfterFirst = ProcessThreadCount();
        } else {
            EXPECT_EQ(claimed, claimedFirst) << cycle;  // every build claims the same
        }
    }
    // Ended threads may take a moment to vanish from the process count, hence the wait. Fewer
    // threads than the baseline is fine; more means a leak.
    EXPECT_TRUE(Eventually([&] { return ProcessThreadCount() <= threadsAfterFirst; }))
        << ProcessThreadCount() << " threads, " << threadsAfterFirst << " after the first cycle";
    EXPECT_FALSE(StartWaitThreadRunning());
    c->Release();
}

// The settings a start hands on: every build and every manager of the start reads the record the
// start made and checked, not the switches or the block.
SRunSettings settingsTheBuildGot;
// Not reset by the fixture, so each case that reads it sets it to 0 before the start.
u32 buildsRun = 0;

// Has the signature of the network build, so it can take its place in `services`. It still builds
// the small network, which lets the start go on to its end.
void BuildSmallNetworkAndKeepItsSettings(SSimulationBlock* block, const SRunSettings& settings) {
    settingsTheBuildGot = settings;
    ++buildsRun;
    BuildSmallNetwork(block, settings);
}

// Follows one odd value, 23 warm-up samples, from the switches through the record given to the
// build, the record kept in the engine context and the manager's copy, to the log line.
TEST_F(ControllerTest, TheStartHandsItsSettingsToTheBuildAndTheManager) {
    services.networkBuild = BuildSmallNetworkAndKeepItsSettings;
    runSwitches.startPaused = true;
    runSwitches.warmupSamples = 23;
    SEventLog events;
    ISimulationController* c = MakeController(&events);
    SSimulationBlock* block = static_cast<CSimulationController*>(c)->GetSimulationBlock();
    buildsRun = 0;
    c->Start(true);
    ASSERT_EQ(buildsRun, 1u) << log;
    EXPECT_EQ(State(c), 2);
    EXPECT_TRUE(Logged("Simulation created in paused state.  Press 'P' to resume.")) << log;
    EXPECT_FALSE(StartWaitThreadRunning());  // the settings start it paused
    EXPECT_TRUE(Logged("Warmup: will inject noise (mPSPs) during first 23 frames.")) << log;

    const SRunSettings& kept = EngineContextOf(block).runSettings;
    EXPECT_TRUE(settingsTheBuildGot.startPaused);
    EXPECT_EQ(settingsTheBuildGot.warmupSamples, 23u);
    // The worker count comes from the block rather than the switches, and in its limited form;
    // comparing with the raw block value would fail on a machine where the limit applies.
    EXPECT_EQ(settingsTheBuildGot.workerCount, ValidWorkerCount(block->workerCount));
    EXPECT_EQ(kept.workerCount, settingsTheBuildGot.workerCount);
    EXPECT_EQ(kept.warmupSamples, 23u);
    // The manager and its nodes are looked at before the stop, while the simulation that owns them
    // is still up.
    CComputeMgr* mgr = EngineContextOf(block).computeManager;
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(mgr->Data()->settings.warmupSamples, 23u);
    ASSERT_FALSE(mgr->Data()->localNodes.empty());
    EXPECT_EQ(mgr->Data()->localNodes[0]->threadCount, kept.workerCount);
    c->Stop(true);
    c->Release();
}

TEST_F(ControllerTest, AStartWithASettingNoRunCanUseEndsNamingTheSettingBeforeTheBuild) {
    services.networkBuild = BuildSmallNetworkAndKeepItsSettings;
    // A pair that contradicts itself: a report is wanted but no file is named for it. It must be
    // in place before the start, which makes its record from the switches.
    runSwitches.writeBenchmarkReport = true;
    runSwitches.benchmarkReportPath.clear();
    SEventLog events;
    ISimulationController* c = MakeController(&events);
    SSimulationBlock* block = static_cast<CSimulationController*>(c)->GetSimulationBlock();
    buildsRun = 0;
    // Called directly instead of through the controller, so the exception is thrown on the test's
    // own thread, where EXPECT_THROW can catch it.
    EXPECT_THROW(StartSimulation(block), FatalExit);
    EXPECT_TRUE(Logged("The simulation cannot start with these settings:\n"
                       "benchmarkReportPath: the benchmark writes a report but no file is named for it"))
        << log;
    EXPECT_EQ(buildsRun, 0u);
    EXPECT_EQ(State(c), 0);
    // This message opens a normal start, as the first controller case shows. Its absence proves
    // that the settings are checked before anything else is announced.
    EXPECT_FALSE(Logged("Initializing new simulation.")) << log;
    c->Release();
}

class RunSettingsOfAStartTest : public LogCaptureTest {};

// Needs no controller: it calls MakeRunSettings on a bare block and looks at the record and the
// log.
TEST_F(RunSettingsOfAStartTest, TheSwitchesAndTheBlocksWorkerCountLimitedToTheMachine) {
    SRunSettings switches;
    switches.stopAtStep = 77;
    switches.warmupNoise = false;
    switches.retinaLockStep = true;
    switches.workerCount = 5;  // no switch gives it: the block's count is taken
    // `said` is true where the count that runs differs from the one asked for. Too many workers
    // are cut to kMaxUsableWorkers, while 0 means the machine's own count, and that is reported as
    // well.
    const struct {
        u32 asked, runs;
        bool said;
    } cases[] = {
        {3, 3, false},
        {kMaxUsableWorkers, kMaxUsableWorkers, false},
        {kMaxUsableWorkers + 1, kMaxUsableWorkers, true},
        {1000, kMaxUsableWorkers, true},
        {0, MachineWorkerCount(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        // Otherwise the message of an earlier row could still be found and hide a missing one.
        log.clear();
        SSimulationBlock* block = static_cast<SSimulationBlock*>(aligned_alloc(16, sizeof(SSimulationBlock)));
        ASSERT_NE(block, nullptr);
        // The block comes from aligned_alloc without a constructor, so it is zeroed by hand, and
        // it is given back with free rather than delete.
        memset(block, 0, sizeof *block);
        block->workerCount = c.asked;
        const SRunSettings made = MakeRunSettings(block, switches);
        EXPECT_EQ(made.workerCount, c.runs);
        EXPECT_EQ(block->workerCount, c.asked);  // the start writes the block's from the record, later
        EXPECT_EQ(made.stopAtStep, 77u);
        EXPECT_FALSE(made.warmupNoise);
        EXPECT_TRUE(made.retinaLockStep);
        // Compared with `said`, so this checks both ways: asking for 1000 must log the sentence,
        // asking for 3 must not.
        EXPECT_EQ(Logged(std::to_string(c.asked) + " worker threads were asked for; the simulation runs " +
                         std::to_string(c.runs) + "."),
                  c.said)
            << log;
        // Whatever was asked for, even 0 or 1000, the finished record must be one that a start
        // accepts.
        EXPECT_TRUE(RunSettingProblems(made).empty());
        free(block);
    }
}

}  // namespace
