// Both tools against a real simulation: the test runs the simulation controller in its own
// process, hosted, on a free port, with a small network in place of network construction; the
// test library's layer 4 type carries the type ID that neuronprobe asks for, and the neurons are
// placed on triangles of the synthetic brain's regions so that the query finds some of them.
#include "LogCapture.h"
#include "Eventually.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/tests/ProjectScratch.h"
#include "NeuronIndex.h"
#include "ToolProcess.h"
#include "anatomy/BrainModel.h"
#include "control/SimulationController.h"
#include "control/simulationControl.h"
#include "control/tests/SmallNetwork.h"
#include "neuronData.h"
#include "runtime/ProcessSetup.h"
#include "varnel/VarnelEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kToggle = NEURONTOGGLE_PROGRAM;
const std::string kProbe = NEURONPROBE_PROGRAM;
constexpr u32 kNeurons = 240;
constexpr const char* kLayer4TypeId = "50b80122-2880-4135-975d-8b7992a058b2";
constexpr const char* kProbedTypeId = "ffb01d37-2187-4aca-bb71-73e407ba67cb";

/// Where the network build placed each neuron, and the regions of those places.
std::vector<u32> placement;
u32* placementArray = nullptr;
std::vector<u16> placedRegion;

/// The small network (whose build gives every compartment its injected-current slot, which the
/// stop frees), then every neuron on a triangle: by turns one of region 21, of region 5 and of
/// another region, so that the query must tell them apart.
void BuildPlacedNetwork(SSimulationBlock* block, const SRunSettings& settings) {
    BuildSmallNetwork(block, settings);
    const u32 n = block->NumNeurons;

    u32 triangleOf[3] = {~0u, ~0u, ~0u};
    u16 codeOf[3] = {21, 5, 0};
    for (u32 t = 0; t < theBrainModel.totalTriangleCount; ++t) {
        const u16 code = theBrainModel.GetTriangleRegionCode(t);
        if (code == 21 && triangleOf[0] == ~0u) triangleOf[0] = t;
        if (code == 5 && triangleOf[1] == ~0u) triangleOf[1] = t;
        if (code != 21 && code != 5 && code != kNoRegionCode && triangleOf[2] == ~0u) {
            triangleOf[2] = t;
            codeOf[2] = code;
        }
    }
    const u32 types = ProjectOf(block)->neuronTypeCount ? ProjectOf(block)->neuronTypeCount : 1;
    placement.assign(n, 0);
    placedRegion.assign(n, kNoRegionCode);
    for (u32 i = 0; i < n; ++i) {
        const u32 turn = (i / types) % 3;
        placement[i] = triangleOf[turn];
        placedRegion[i] = triangleOf[turn] == ~0u ? kNoRegionCode : codeOf[turn];
    }
    placementArray = placement.data();
    ProjectOf(block)->neuronTriangles = &placementArray;
}

class ToolsAgainstASimulation : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        InitializeEngineProcess();
        hostedMode.store(true);
        services.networkBuild = BuildPlacedNetwork;
        scratch = std::make_unique<CProjectScratch>("rpc-tools");
        ASSERT_TRUE(scratch->ok);
        port = FreeLoopbackPort();
        ASSERT_NE(port, 0);
        scratch->WriteConfig(port);
        ASSERT_TRUE(scratch->EditXml("Project.xml", [](tinyxml2::XMLDocument& d) {
            d.RootElement()->FirstChildElement("BaseSimulationParams")->FirstChildElement("NumNeurons")->SetText(
                std::to_string(kNeurons).c_str());
        }));
        // The layer 4 type takes the probed ID everywhere the library names it.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch->dir)) {
            if (entry.path().extension() != ".xml") continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            std::string xml = text.str();
            for (size_t at; (at = xml.find(kLayer4TypeId)) != std::string::npos;)
                xml.replace(at, strlen(kLayer4TypeId), kProbedTypeId);
            in.close();
            std::ofstream(entry.path()) << xml;
        }
    }
    void TearDown() override {
        hostedMode.store(false);
        scratch.reset();
        LogCaptureTest::TearDown();
    }

    static int State(ISimulationController* c) {
        int s = -1;
        c->GetState(&s);
        return s;
    }

    std::unique_ptr<CProjectScratch> scratch;
    u16 port = 0;
    SSimulationServices services = ProductionSimulationServices();  ///< the placed network as the build
};

TEST_F(ToolsAgainstASimulation, ToggleSwitchesANeuronOnAndProbePrintsTheMappedNeurons) {
    ISimulationController* c = CreateSimulationWith(services);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Initialize());
    auto* own = static_cast<CSimulationController*>(c);
    scratch->UseAsHome(own->GetSimulationBlock());
    ASSERT_TRUE(c->LoadProject((scratch->dir / "Project.xml").string()));
    scratch->UseAsHome(own->GetSimulationBlock());
    c->Start(true);
    processInfo.startEvent->Set();
    ASSERT_TRUE(Eventually([&] { return State(c) == 1; })) << log;
    SSimulationBlock* block = own->GetSimulationBlock();
    CNeuroProject* project = ProjectOf(block);
    ASSERT_NE(project, nullptr);
    const u32 neurons = block->NumNeurons;
    EXPECT_GE(neurons, kNeurons) << "the thread layout may round the count up";
    const std::string portSetting = "BRENMOOR_RPC_PORT=" + std::to_string(port);

    // neurontoggle: a disabled neuron is on again; its neighbours are left as they are.
    SNeuronRecord* target = NeuronRecordFromIndex(block, 17);
    SNeuronRecord* neighbour = NeuronRecordFromIndex(block, 18);
    std::atomic_ref<u8>(target->flags).fetch_or(NeuronDisabled);
    std::atomic_ref<u8>(neighbour->flags).fetch_or(NeuronDisabled);
    SToolRun run = RunTool(kToggle, {"0", "17"}, {portSetting});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out, "Connecting to server (press CTRL-C to abort)...\n");
    EXPECT_EQ(std::atomic_ref<u8>(target->flags).load() & NeuronDisabled, 0);
    EXPECT_EQ(std::atomic_ref<u8>(neighbour->flags).load() & NeuronDisabled, NeuronDisabled);
    // A neuron the network does not have: the engine refuses, the tool still ends normally.
    run = RunTool(kToggle, {"0", std::to_string(neurons)}, {portSetting});
    EXPECT_EQ(run.exitCode, 0) << run.out;

    // The neurons neuronprobe must find: the probed type in region 21 or 5, in index order.
    CVarnelGuid probed;
    ASSERT_EQ(probed.Parse("FFB01D37-2187-4ACA-BB71-73E407BA67CB", 36), StatusOk);
    u8 type = 0;
    ASSERT_TRUE(project->LookupNeuronTypeIndex(probed.Bytes(), &type)) << "the library has no type of that ID";
    std::vector<u32> expected;
    for (u32 i = 0; i < neurons; ++i) {
        const bool region = placedRegion[i] == 21 || placedRegion[i] == 5;
        if (NeuronRecordFromIndex(block, i)->typeIndex == type && region) expected.push_back(i);
    }
    ASSERT_GT(expected.size(), 10u);
    ASSERT_LT(expected.size(), neurons / 2);

    run = RunTool(kProbe, {}, {portSetting});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    const std::vector<std::string> lines = ToolLines(run.out);
    ASSERT_EQ(lines.size(), 12u) << run.out;
    EXPECT_EQ(lines[0], "Number of neurons found in PERICALCARINE and CUNEUS regions: " + std::to_string(expected.size()));
    EXPECT_EQ(lines[1], "Successfully mapped " + std::to_string(expected.size()) + " neurons");
    for (u32 i = 0; i < 10; ++i) {
        SCOPED_TRACE(lines[2 + i]);
        unsigned position = 99, index = 0;
        double v = NAN;
        ASSERT_EQ(sscanf(lines[2 + i].c_str(), "Neuron %u (real idx: %u): Vsoma=%lf mv", &position, &index, &v), 3);
        EXPECT_EQ(position, i);
        EXPECT_EQ(index, expected[i]);
        // A membrane potential of the running network, printed with three decimals.
        EXPECT_TRUE(v > -150.0 && v < 100.0) << v;
        const std::string& line = lines[2 + i];
        EXPECT_EQ(line.size() - line.find('.'), 7u) << "three decimals, then \" mv\"";
        EXPECT_EQ(line.substr(line.size() - 3), " mv");
    }
    // The current went into the first neuron found, and only there.
    EXPECT_EQ(std::atomic_ref<f32>(block->injectedCurrents[expected[0]]).load(), 100.0f);
    EXPECT_EQ(std::atomic_ref<f32>(block->injectedCurrents[expected[1]]).load(), 0.0f);

    c->Stop(true);
    EXPECT_EQ(State(c), 0);
    project->neuronTriangles = nullptr;
    c->Release();
}

}  // namespace
