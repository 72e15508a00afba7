// The thalamocortical builder's driver on the synthetic brain: its phases in their order with
// their log lines, the provisional compartments and arbor limits it leaves, the synapse
// reservation; and the choice of the axon-target point a synapse is reached through. (A program
// of its own: the driver releases the geometry's node copies that the other world tests use.)
#include "WorldTest.h"
#include "NeuronIndex.h"
#include "circuit/ThalamocorticalSystem.h"
#include "circuit/geoUtils.h"
#include "circuit/TractData.h"
#include "circuit/TractEndpoints.h"
#include "runtime/RandomStreams.h"
#include "runtime/memoryManager.h"

#include <cmath>
#include <vector>

namespace {

std::vector<CircuitPhase> phasesSeen;
bool somataInProvisionalCompartments = false;
u32 somaBuilderCalls = 0, synapseBuilderCalls = 0;

void RecordPhase(SSimulationBlock*, CircuitPhase phase) { phasesSeen.push_back(phase); }

void SomaBuilders(SSimulationBlock* block) {
    ++somaBuilderCalls;
    somataInProvisionalCompartments = ProvisionalCompartments != nullptr;
    for (u32 n = 0; n < block->NumNeurons; ++n)
        somataInProvisionalCompartments &= NeuronRecordFromIndex(block, n)->compartments == &ProvisionalCompartments[n];
}

void SynapseBuilders(SSimulationBlock*) { ++synapseBuilderCalls; }

class DriverTest : public CWorldTest {
protected:
    void SetUp() override {
        CWorldTest::SetUp();
        phasesSeen.clear();
        somaBuilderCalls = synapseBuilderCalls = 0;
        SetInitialStateSource(CountingInitialStateSource, &start);
    }
    void TearDown() override {
        SetInitialStateSource(nullptr, nullptr);
        FreeArborLimits();
        if (block) {
            DestroyMemoryManager(block->memoryManager);
            block->memoryManager = nullptr;
        }
        CWorldTest::TearDown();
    }
    size_t At(const std::string& text) const { return log.find(text); }

    u32 start = 5;
    u64 claimed = 0;
};

TEST_F(DriverTest, PhasesRunInTheirOrderAndTheMissingOnesSaySo) {
    world->Network(600);
    block->memoryManager = CreateMemoryManager(&claimed, 1);
    BuildThalamocorticalSystem(block, SCircuitPhases{nullptr, SomaBuilders, SynapseBuilders, RecordPhase});

    const std::vector<CircuitPhase> expected = {
        CircuitPhase::Geometry,           CircuitPhase::Tracts,      CircuitPhase::Somata,
        CircuitPhase::Sort,               CircuitPhase::RelayLists,  CircuitPhase::ProvisionalCompartments,
        CircuitPhase::NeuronGrid,         CircuitPhase::SomaBuilders, CircuitPhase::TargetGrid,
        CircuitPhase::ArborLimits,        CircuitPhase::SynapseReservation, CircuitPhase::SynapseBuilders,
        CircuitPhase::Prune,              CircuitPhase::Release,
    };
    EXPECT_EQ(phasesSeen, expected);
    EXPECT_EQ(somaBuilderCalls, 1u);
    EXPECT_EQ(synapseBuilderCalls, 1u);
    EXPECT_TRUE(somataInProvisionalCompartments);

    // The log lines in their order; the tract phase that is not linked in says so.
    const char* lines[] = {"Network construction: white matter tracts are not part of this build; the phase is skipped.",
                           "Number of neurons to be created: 600 (general pool)",
                           "Number of neurons to be created: 0 (sensory pool)",
                           "Building the thalamocortical system...",
                           "Cortical surface area (scaled): ",
                           "Calculating optimal neuronal clustering (placement)...",
                           "Creating neuron somae...",
                           "Growing neural connections...",
                           "Thalamocortical system successfully generated in "};
    size_t last = 0;
    for (const char* line : lines) {
        const size_t at = At(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << log;
        EXPECT_GE(at, last) << line;
        last = at;
    }

    // What the build leaves: arbor limits, no provisional compartments, a reservation for the
    // planned synapses, bounds around every soma.
    EXPECT_NE(NeuronArborLimits, nullptr);
    EXPECT_EQ(ProvisionalCompartments, nullptr);
    u64 planned = 0;
    for (u32 n = 0; n < 600; ++n) {
        const SNeuronRecord* r = NeuronRecordFromIndex(block, n);
        EXPECT_EQ(r->compartments, nullptr);
        planned += world->project.neuronTypes[r->typeIndex]->synapseSlots;
    }
    EXPECT_EQ(block->memoryManager->nodes[0].synapsesReserved, SynapseReservationFor(planned, 600));
    for (u32 a = 0; a < 3; ++a) EXPECT_LT(block->boundsMin[a], block->boundsMax[a]);
}

TEST(SynapseReservation, AFifthMoreOrHalfAgainAboveEightMillionNeurons) {
    EXPECT_EQ(SynapseReservationFor(1000, 32768), 1200u);
    EXPECT_EQ(SynapseReservationFor(1000, 8388608), 1200u);
    EXPECT_EQ(SynapseReservationFor(1000, 8388609), 1500u);
    EXPECT_EQ(SynapseReservationFor(7, 100), 8u);
    EXPECT_EQ(SynapseReservationFor(0xFFFFFFFFull, 100), 0xFFFFFFFFull);
}

class AxonTargetChoiceTest : public CWorldTest {};

TEST_F(AxonTargetChoiceTest, TheNearestPointUnlessItLiesAcrossAnIpsilateralProjection) {
    world->Network(4);
    const CBrainModel& m = theBrainModel;
    const u32 left = m.Surface(StructureLeftPial).firstTriangle;
    const u32 right = m.Surface(StructureRightPial).firstTriangle;
    SNeuronRecord& r = Record(0);
    r.typeIndex = 0;
    SNeuron* type = world->project.neuronTypes[0];
    const u8 keptCount = type->projectionCount;
    const AxonProjection keptProjection = type->projections[1];
    type->projectionCount = 2;
    type->projections[1] = AxonProjection{0, HemiIpsilateral, 0};

    // Point 0 on the left, 2 mm from P; point 1 on the right, at P.
    BrainGeometry.AxonTargets[0].Triangle[0] = left;
    BrainGeometry.AxonTargets[0].Triangle[1] = right;
    const f32 P[3] = {10.0f, 10.0f, 10.0f};
    r.axonTargets[0] = SAxonTarget{12.0f, 10.0f, 10.0f, 0.0f};
    r.axonTargets[1] = SAxonTarget{10.0f, 10.0f, 10.0f, 0.0f};

    r.flags = 0;
    EXPECT_EQ(NearestAxonTarget(*ProjectOf(block), 0, r, P, 1), 0u) << "without a second point, always the first";
    r.flags = NeuronTarget2Valid;
    EXPECT_EQ(NearestAxonTarget(*ProjectOf(block), 0, r, P, 1), 1u) << "same side: the nearer point";
    EXPECT_EQ(NearestAxonTarget(*ProjectOf(block), 0, r, P, 0), 0u) << "across an ipsilateral projection: 1000 farther";
    type->projections[1].hemisphere = HemiContralateral;
    EXPECT_EQ(NearestAxonTarget(*ProjectOf(block), 0, r, P, 0), 1u) << "a contralateral projection may cross";
    // Ties keep the lower point; the third counts only when it is valid.
    BrainGeometry.AxonTargets[0].Triangle[0] = right;
    r.axonTargets[0] = r.axonTargets[1];
    EXPECT_EQ(NearestAxonTarget(*ProjectOf(block), 0, r, P, 1), 0u);
    r.axonTargets[2] = SAxonTarget{10.0f, 10.0f, 9.0f, 0.0f};
    BrainGeometry.AxonTargets[0].Triangle[2] = right;
    r.axonTargets[0] = r.axonTargets[1] = SAxonTarget{20.0f, 20.0f, 20.0f, 0.0f};
    EXPECT_EQ(NearestAxonTarget(*ProjectOf(block), 0, r, P, 1), 0u);
    r.flags |= NeuronTarget3Valid;
    EXPECT_EQ(NearestAxonTarget(*ProjectOf(block), 0, r, P, 1), 2u);

    type->projectionCount = keptCount;
    type->projections[1] = keptProjection;
    r = SNeuronRecord{};
}

class VisualTractTest : public CWorldTest {};

TEST_F(VisualTractTest, AnEmptyGroupHasLengthZeroNotZeroOverZero) {
    // With no tract records every group is empty: each mean length is 0, which the delays turn
    // into their lower limit, instead of 0 / 0.
    const u32 records = TractData.RecordCount;
    TractData.RecordCount = 0;
    BuildVisualTractLists(block);
    for (u32 g = 0; g < 4; ++g) {
        EXPECT_FALSE(std::isnan(TractData.VisualTractLength[g])) << "group " << g;
        EXPECT_EQ(TractData.VisualTractLength[g], 0.0f) << "group " << g;
    }
    TractData.RecordCount = records;
    BuildVisualTractLists(block);
}

TEST(PointSegmentDistance, BeforeAlongAndPastTheSegment) {
    const f32 a[3] = {0, 0, 0}, b[3] = {4, 0, 0};
    const struct {
        f32 p[3];
        f32 expected;
    } cases[] = {
        {{-1, 0, 0}, 1.0f},  // before the start: |P - A|^2
        {{-1, 2, 0}, 5.0f},
        {{2, 3, 0}, 9.0f},   // beside it: the perpendicular distance
        {{5, 0, 0}, 1.0f},   // past the end: |P - B|^2
        {{6, 2, 0}, 8.0f},
    };
    for (const auto& c : cases) EXPECT_NEAR(PointSegmentDistanceSq(c.p, a, b), c.expected, 1e-5f);
    // A segment of no length: the distance to its point.
    const f32 p[3] = {0, 3, 4};
    EXPECT_NEAR(PointSegmentDistanceSq(p, a, a), 25.0f, 1e-5f);
}

}  // namespace
