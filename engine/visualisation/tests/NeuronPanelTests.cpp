// The selected neuron's views without a display: the LGN input lists (order, cap, ON before OFF,
// weights), the close-up's geometry (closest points of two segments, palette, direction colours,
// layer bands, tract ends, target lines), the neuron column's lines, the electrode signal against
// sums made by hand, the line graphs fed from another thread, and the analysis panel's layout.
#include "BrainTestModels.h"
#include "GlTestSupport.h"
#include "MiniNet.h"

#include "CorticalLayers.h"
#include "NeuroDraw/LgnInputView.h"
#include "control/EngineContext.h"
#include "control/FrontEndHost.h"
#include "NeuroDraw/lineRender.h"
#include "NeuroProject/TypeTables.h"
#include "NeuronEnums.h"
#include "SynapseLookup.h"
#include "circuit/brainMesh.h"
#include "compute/EngineWords.h"
#include "compute/SynapticDelivery.h"
#include "runtime/GenericGraph.h"
#include "visualisation/AnalysisPanels.h"
#include "visualisation/GraphDraw.h"
#include "visualisation/KeyCommands.h"
#include "visualisation/NeuronCloseUp.h"
#include "visualisation/NeuronPanel.h"
#include "visualisation/ViewState.h"

#include <gtest/gtest.h>

#include <limits>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

// Gives a neuron's soma a new set of synapses: `sources` excitatory ones (a source of 2^24 or
// more stands for an input without a presynaptic neuron) followed by `inhibitory` ones from
// neuron 1, with weights 1, 2, 3, ... in slot order. The storage lives in `storage`.
void SetSomaSynapses(SSimulationBlock* block, u32 neuron, const std::vector<u32>& sources, u32 inhibitory,
                     std::vector<SSynapseStateGroup>& storage) {
    SNeuronRecord* r = NeuronRecordFromIndex(block, neuron);
    SCompartment& soma = r->compartments[0];
    const u8 node = NodeOfNeuron(block, neuron);
    const u32 total = u32(sources.size()) + inhibitory;
    soma.firstSynapse = AllocateSynapses(block->memoryManager, total, node);
    soma.synapseCount = u16(total);
    soma.excitatorySynapseCount = u16(sources.size());
    const SSynapseStorageLayout layout = SynapseStorageLayout(total, u32(sources.size()));
    storage.assign(layout.bytes / sizeof(SSynapseStateGroup) + 1, SSynapseStateGroup{});
    soma.synapseState = storage.data();
    for (u32 i = 0; i < total; ++i) {
        SSynapse* s = SynapseFromIndex(block, node, u64(soma.firstSynapse) + i);
        const u32 from = i < sources.size() ? sources[i] : 1u;
        s->source = from >= (1u << 24) ? MakeSynapseSource(from, SourceExternalExcitatory) : MakeSynapseSource(from, 0);
        s->target = MakeSynapseTarget(neuron, 0);
        const bool excitatory = i < sources.size();
        const u32 element = excitatory ? i : i - u32(sources.size());
        SynapseStateGroupOf(soma, excitatory, element)->weight[element % 4] = f32(i + 1);
    }
}

// Map slots of every neuron (network construction's placements) while a test lives.
class CPlacements {
public:
    explicit CPlacements(u32 neurons) : placements(neurons) {
        BrainGeometry.Placement = placements.data();
        BrainGeometry.NeuronCount = neurons;
    }
    ~CPlacements() {
        BrainGeometry.Placement = nullptr;
        BrainGeometry.AxonTargetPlacement = nullptr;
        BrainGeometry.NeuronCount = 0;
    }
    void Slot(u32 neuron, u16 column, u16 row) {
        placements[neuron].MapX = column;
        placements[neuron].MapY = row;
    }
    std::vector<SNeuronPlacement> placements;
};

class LgnInputTest : public ::testing::Test {
protected:
    void SetUp() override { block = net.Block(); }
    void TearDown() override {
        block->lgnOnRelays = block->lgnOffRelays = nullptr;
        memset(block->lgnRelayCounts, 0, sizeof block->lgnRelayCounts);
    }
    void Relays(std::vector<i32> on, std::vector<i32> off) {
        onList = std::move(on);
        offList = std::move(off);
        block->lgnOnRelays = onList.data();
        block->lgnOffRelays = offList.data();
        // Each list's length is the sum of its two interleaved counts.
        block->lgnRelayCounts[0] = u32(onList.size()) / 2;
        block->lgnRelayCounts[2] = u32(onList.size()) - u32(onList.size()) / 2;
        block->lgnRelayCounts[1] = u32(offList.size());
        block->lgnRelayCounts[3] = 0;
    }
    CMiniNet net{48, 2};
    SSimulationBlock* block = nullptr;
    std::vector<i32> onList, offList;
    std::vector<SSynapseStateGroup> storage;
};

}  // namespace

TEST_F(LgnInputTest, InputsAreListedInSlotOrderThenSortedByTheirRelaysMapSlots) {
    CPlacements slots(48);
    // ON relays 10..13, OFF relays 20..22; keys (column + 4 row) << 16.
    slots.Slot(10, 3, 1);  // 7
    slots.Slot(11, 1, 0);  // 1
    slots.Slot(12, 0, 2);  // 8
    slots.Slot(13, 2, 0);  // 2
    slots.Slot(20, 0, 1);  // 4
    slots.Slot(21, 3, 0);  // 3
    slots.Slot(22, 1, 1);  // 5
    Relays({10, 11, 12, 13}, {20, 21, 22});
    SetSomaSynapses(block, 40, {10, 20, 5, 11, 1u << 24, 21, 12, 13, 22}, 3, storage);
    CLgnInputView view{CSimulationView(block)};
    EXPECT_EQ(view.onCount, 0u);
    EXPECT_EQ(view.offCount, 0u);
    view.SelectNeuron(NeuronRecordFromIndex(block, 40));
    EXPECT_EQ(view.neuronIndex, 40u);
    ASSERT_EQ(view.onCount, 4u);
    ASSERT_EQ(view.offCount, 3u);
    const u32 onSources[4] = {11, 13, 10, 12}, onSlots[4] = {3, 7, 0, 6};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(view.onInputs[i].source, onSources[i]) << i;
        EXPECT_EQ(view.onInputs[i].slot, onSlots[i]) << i;
        EXPECT_EQ(view.onInputs[i].isOn, 1u);
    }
    const u32 offSources[3] = {21, 20, 22}, offSlots[3] = {5, 1, 8};
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(view.offInputs[i].source, offSources[i]) << i;
        EXPECT_EQ(view.offInputs[i].slot, offSlots[i]) << i;
        EXPECT_EQ(view.offInputs[i].isOn, 0u);
    }
    // Weights: slot i carries i + 1, shown as w x 0.05 within 0 .. 1.
    view.UpdateWeights();
    EXPECT_FLOAT_EQ(view.onWeights[0], 4 * 0.05f);
    EXPECT_FLOAT_EQ(view.onWeights[2], 1 * 0.05f);
    EXPECT_FLOAT_EQ(view.offWeights[2], 9 * 0.05f);
    EXPECT_EQ(view.onWeights[4], 0.0f);
    EXPECT_FLOAT_EQ(LgnDisplayWeight(20.0f), 1.0f);
    EXPECT_FLOAT_EQ(LgnDisplayWeight(35.0f), 1.0f);
    EXPECT_FLOAT_EQ(LgnDisplayWeight(-2.0f), 0.0f);
    // The weights follow the live synapses at the next refresh.
    SCompartment& soma = NeuronRecordFromIndex(block, 40)->compartments[0];
    SynapseStateGroupOf(soma, true, 3)->weight[3] = 10.0f;
    view.UpdateWeights();
    EXPECT_FLOAT_EQ(view.onWeights[0], 0.5f);
}

TEST_F(LgnInputTest, OnWinsOverOffAndEachListKeepsItsFirstThirtyTwo) {
    CPlacements slots(48);
    for (u32 n = 0; n < 48; ++n) slots.Slot(n, u16(47 - n), 0);  // keys descend with the index
    // 30 is on both lists; 31 only OFF.
    Relays({30, 32}, {30, 31});
    std::vector<u32> sources;
    for (u32 i = 0; i < 40; ++i) sources.push_back(32);  // 40 ON inputs from relay 32
    sources.push_back(30);                              // ON (and OFF): counts as ON
    for (u32 i = 0; i < 35; ++i) sources.push_back(31);  // 35 OFF inputs
    SetSomaSynapses(block, 41, sources, 2, storage);
    CLgnInputView view{CSimulationView(block)};
    view.SelectNeuron(NeuronRecordFromIndex(block, 41));
    EXPECT_EQ(view.onCount, MaxLgnInputs);
    EXPECT_EQ(view.offCount, MaxLgnInputs);
    // The ON list was full before slot 40 came: source 30 is not listed, not even as OFF.
    for (u32 i = 0; i < view.onCount; ++i) {
        EXPECT_EQ(view.onInputs[i].source, 32u);
        EXPECT_LT(view.onInputs[i].slot, 32u) << "the 32 lowest slots";
    }
    for (u32 i = 0; i < view.offCount; ++i) {
        EXPECT_EQ(view.offInputs[i].source, 31u);
        EXPECT_GE(view.offInputs[i].slot, 41u);
        EXPECT_LT(view.offInputs[i].slot, 41u + 32u);
    }
    // With room in the ON list a source of both lists is an ON input.
    SetSomaSynapses(block, 42, {31, 30}, 0, storage);
    view.SelectNeuron(NeuronRecordFromIndex(block, 42));
    ASSERT_EQ(view.onCount, 1u);
    EXPECT_EQ(view.onInputs[0].source, 30u);
    ASSERT_EQ(view.offCount, 1u);
    EXPECT_EQ(view.offInputs[0].source, 31u);
}

TEST_F(LgnInputTest, NoRelayInputsGiveEmptyListsAndEqualKeysCompareEqual) {
    CPlacements slots(48);
    Relays({10}, {11});
    SetSomaSynapses(block, 43, {5, 6, 1u << 24}, 4, storage);
    CLgnInputView view{CSimulationView(block)};
    view.SelectNeuron(NeuronRecordFromIndex(block, 43));
    view.UpdateWeights();
    EXPECT_EQ(view.onCount, 0u);
    EXPECT_EQ(view.offCount, 0u);
    for (f32 w : view.onWeights) EXPECT_EQ(w, 0.0f);
    // Inhibitory slots are never listed, even from a relay.
    SetSomaSynapses(block, 44, {5}, 3, storage);
    Relays({1}, {});
    view.SelectNeuron(NeuronRecordFromIndex(block, 44));
    EXPECT_EQ(view.onCount, 0u);
    // Column 4, row 0 and column 0, row 1 give the same key.
    slots.Slot(2, 4, 0);
    slots.Slot(3, 0, 1);
    const SLgnInput a{2, 0, 1}, b{3, 1, 1}, c{4, 2, 1};
    EXPECT_EQ(CompareLgnInputs(CSimulationView(block), &a, &b), 0);
    EXPECT_EQ(CompareLgnInputs(CSimulationView(block), &c, &a), -1);
    EXPECT_EQ(CompareLgnInputs(CSimulationView(block), &a, &c), 1);
    // Keys keep their low 32 bits: a slot of 65536 / 4 rows wraps to 0.
    slots.Slot(5, 0, 16384);
    EXPECT_EQ(LgnInputKey(CSimulationView(block), 5), 0u);
}

TEST(LgnInputViewBuild, TheNetworkBuildMakesTheViewAndReplacesTheLastOne) {
    // The network build's step, as the library's load installed it.
    EXPECT_EQ(frontEndHost.createLgnInputView, &CreateLgnInputView);
    SSimulationBlock block{};
    frontEndHost.createLgnInputView(&block);
    ASSERT_NE(EngineContextOf(&block).lgnInputView, nullptr);
    EXPECT_EQ(EngineContextOf(&block).lgnInputView->simulation.Block(), &block);
    CreateLgnInputView(&block);
    EXPECT_NE(EngineContextOf(&block).lgnInputView, nullptr);
    EndEngineContext(&block);
}

// ---- Close-up geometry --------------------------------------------------------------------

TEST(CloseUpGeometry, ClosestPointsOfTwoSegments) {
    struct SCase {
        const char* name;
        f32 p1[3], q1[3], p2[3], q2[3];
        f32 onFirst[3], onSecond[3];
    };
    const SCase cases[] = {
        {"both points", {1, 2, 3}, {1, 2, 3}, {4, 5, 6}, {4, 5, 6}, {1, 2, 3}, {4, 5, 6}},
        {"first a point", {1, 1, 0}, {1, 1, 0}, {0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {1, 0, 0}},
        {"first a point beyond the end", {5, 1, 0}, {5, 1, 0}, {0, 0, 0}, {2, 0, 0}, {5, 1, 0}, {2, 0, 0}},
        {"second a point", {0, 0, 0}, {0, 4, 0}, {3, 1, 0}, {3, 1, 0}, {0, 1, 0}, {3, 1, 0}},
        {"second a point before the start", {0, 0, 0}, {0, 4, 0}, {3, -2, 0}, {3, -2, 0}, {0, 0, 0}, {3, -2, 0}},
        {"crossing", {-1, 0, 1}, {1, 0, 1}, {0, -1, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}},
        {"parallel", {0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {3, 1, 0}, {1, 0, 0}, {1, 1, 0}},
        {"t clamped to the second's start", {0, 0, 0}, {0, 2, 0}, {1, 3, 0}, {1, 5, 0}, {0, 2, 0}, {1, 3, 0}},
        {"t clamped to the second's end", {0, 0, 0}, {0, 2, 0}, {1, -5, 0}, {1, -3, 0}, {0, 0, 0}, {1, -3, 0}},
        {"nearly a point (1e-8)", {0, 0, 0}, {1e-4f, 0, 0}, {0, 1, 0}, {0, 3, 0}, {0, 0, 0}, {0, 1, 0}},
    };
    for (const SCase& c : cases) {
        f32 a[3], b[3];
        ClosestSegmentPoints(c.p1, c.q1, c.p2, c.q2, a, b);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(a[i], c.onFirst[i], 1e-5f) << c.name << " first " << i;
            EXPECT_NEAR(b[i], c.onSecond[i], 1e-5f) << c.name << " second " << i;
        }
    }
}

TEST(CloseUpGeometry, PaletteIndexAndDirectionColours) {
    const std::pair<f32, u16> palette[] = {{-100, 0},  {-80, 0},    {-79.99f, 0}, {-40, 256},
                                           {-60, 128}, {-0.2f, 510}, {0, 511},     {30, 511}};
    for (const auto& [v, index] : palette) EXPECT_EQ(ClosePaletteIndex(v), index) << v;
    EXPECT_EQ(ClosePaletteIndex(std::nanf("")), 0);
    struct SColourCase {
        f32 d[3];
        u8 rgb[3];
    };
    const SColourCase colours[] = {
        {{3, 0, 0}, {255, 0, 0}},   {{0, -2, 0}, {0, 0, 255}},     {{0, 0, 5}, {0, 255, 0}},
        {{1, 1, 0}, {180, 0, 180}}, {{1, 2, 2}, {85, 170, 170}},   {{0, 0, 0}, {0, 0, 0}},
        {{1e-11f, 0, 0}, {0, 0, 0}},
    };
    for (const SColourCase& c : colours) {
        u8 rgb[3];
        DirectionColour(c.d[0], c.d[1], c.d[2], rgb);
        EXPECT_EQ(rgb[0], c.rgb[0]);
        EXPECT_EQ(rgb[1], c.rgb[1]);
        EXPECT_EQ(rgb[2], c.rgb[2]);
    }
}

namespace {

// Network construction's answers for the band tests: every projection of every neuron ends on
// global triangle `bandTriangle` of the labelled brain, without a tract.
u32 bandTriangle = 0;
class CBandLines final : public ILineNetworkSource {
public:
    u32 SomaTriangle(const CSimulationView&, u32) const override { return 9999; }
    bool Projection(const CSimulationView&, u32, u32, u32* triangle, u32* tract) const override {
        *triangle = bandTriangle;
        *tract = ~0u;
        return true;
    }
    u32 TractCount(const CSimulationView&) const override { return 0; }
    const f32* TractPoints(const CSimulationView&, u32, u32* count) const override {
        *count = 0;
        return nullptr;
    }
    bool Mapped(const CSimulationView&, u32) const override { return false; }
    bool OnV1(const CSimulationView&, u32) const override { return false; }
};

class LayerBandTest : public ::testing::Test {
protected:
    void SetUp() override {
        block = net.Block();
        BuildLabelledBrain(theBrainModel, block);
        theBrainModel.leftThickness = theBrainModel.AllocateArray<f32>(8);
        theBrainModel.rightThickness = theBrainModel.AllocateArray<f32>(8);
        for (u32 v = 0; v < 8; ++v) theBrainModel.leftThickness[v] = theBrainModel.rightThickness[v] = 2.0f;
        SLayerThicknessMap map{};
        const f32 heights[6] = {0.1f, 0.2f, 0.2f, 0.2f, 0.2f, 0.1f};
        f32 top = 1.0f;
        for (u32 f = 0; f < 6; ++f) {
            map.heights[f] = heights[f];
            map.layerBounds[f][0] = top;
            map.layerBounds[f][1] = top - heights[f];
            top -= heights[f];
        }
        anatomy.layerMaps.push_back(map);
        for (auto& m : anatomy.regionMaps) m = &anatomy.layerMaps[0];
        anatomy.layerCount = 6;
        theBrainModel.anatomy = &anatomy;
        placements.assign(3 * block->NumNeurons, SNeuronPlacement{});
        for (SNeuronPlacement& p : placements) {
            p.Normal = {0, 0, 1, 0};
            p.BaryU = 1.0f;
        }
        BrainGeometry.AxonTargetPlacement = placements.data();
        BrainGeometry.NeuronCount = block->NumNeurons;
        sources.network = &bandLines;
    }
    void TearDown() override {
        BrainGeometry.AxonTargetPlacement = nullptr;
        BrainGeometry.NeuronCount = 0;
        theBrainModel.anatomy = nullptr;
        theBrainModel.settings = SBrainLoadSettings{};
        theBrainModel.Clear();
    }
    CMiniNet net{8, 1};
    SSimulationBlock* block = nullptr;
    SAnatomyParams anatomy;
    std::vector<SNeuronPlacement> placements;
    CBandLines bandLines;
    SNetworkSources sources = MiniNetSources();
    CTestWindow test;
};

}  // namespace

TEST_F(LayerBandTest, ABandIsOneLayerHeightCentredOnTheLayersUpperBoundary) {
    bandTriangle = 0;  // left cortex, first corner labelled, thickness 2
    const f32* P = &NeuronRecordFromIndex(block, 3)->axonTargets[1].x;
    for (u32 f = 0; f < 6; ++f) {
        f32 start[3], end[3];
        GetNeuronLayerBand(bandLines, CSimulationView(block), 3, 1, f, start, end);
        const SLayerThicknessMap& m = anatomy.layerMaps[0];
        const f32 a = 1.0f - 0.5f * m.heights[f] - m.layerBounds[f][0];
        const f32 b = 1.0f - 0.5f * m.heights[f] - m.layerBounds[f][1];
        EXPECT_FLOAT_EQ(start[0], P[0]);
        EXPECT_FLOAT_EQ(start[2], P[2] - a * 2.0f) << f;
        EXPECT_FLOAT_EQ(end[2], P[2] - b * 2.0f) << f;
        EXPECT_NEAR(end[2] - start[2], -m.heights[f] * 2.0f, 1e-5f) << "one layer height long";
    }
    // Layer 1's band runs from half a height above the surface to half below it.
    f32 start[3], end[3];
    GetNeuronLayerBand(bandLines, CSimulationView(block), 3, 1, 0, start, end);
    EXPECT_NEAR(start[2] - P[2], 0.1f, 1e-5f);
    EXPECT_NEAR(end[2] - P[2], -0.1f, 1e-5f);
}

TEST_F(LayerBandTest, NoCortexNoRegionOrNoCorticalLayerGiveThePointItself) {
    const f32* P = &NeuronRecordFromIndex(block, 2)->axonTargets[0].x;
    struct SCase {
        const char* name;
        u32 triangle, layer;
    };
    const SCase cases[] = {
        {"a thalamic triangle", 8, 2},
        {"beyond every triangle", 500, 2},
        {"a compartment of a thalamic cell (layer 6)", 0, 6},
        {"a layer beyond the anatomy's", 0, 200},
        {"a cortical triangle without a region", 4, 2},  // right lower plate: no corner has a colour entry
    };
    for (const SCase& c : cases) {
        bandTriangle = c.triangle;
        f32 start[3], end[3];
        GetNeuronLayerBand(bandLines, CSimulationView(block), 2, 0, c.layer, start, end);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(start[i], P[i]) << c.name;
            EXPECT_EQ(end[i], P[i]) << c.name;
        }
    }
}

TEST_F(LayerBandTest, TheCloseUpsOwnBandsAndGreyWhitePoints) {
    bandTriangle = 0;
    CNeuroDraw closeUp(test.gl, test.view, sources);
    closeUp.SetSimulation(CSimulationView(block));
    const SNeuronRecord* r = NeuronRecordFromIndex(block, 0);  // flags: excitatory, projections 2 and 3
    closeUp.SetNeuron(r);
    ASSERT_EQ(closeUp.hasSecondProjection, 1);
    ASSERT_EQ(closeUp.hasThirdProjection, 1);
    for (u32 k = 0; k < 3; ++k) {
        EXPECT_EQ(closeUp.projectionInCortex[k], 1);
        // The grey/white-matter point lies one cortical thickness below the projection point.
        EXPECT_FLOAT_EQ(closeUp.whiteMatterPoint[k][2], r->axonTargets[k].z - 2.0f);
        f32 start[3], end[3];
        closeUp.GetProjectionLayerBand(k, 6, start, end);
        EXPECT_NEAR(start[2], r->axonTargets[k].z, 1e-6f) << "no band for a non-cortical layer";
        EXPECT_EQ(start[2], end[2]);
    }
    // Every terminal becomes one target line, from a band to its dendrite.
    size_t lines = 0;
    for (const auto& list : closeUp.targetLines) lines += list.size();
    EXPECT_EQ(lines, r->axonTerminalCount);
    // Off the cortex: the band shrinks to the projection point (2^-23 along the normal).
    bandTriangle = 9;
    CNeuroDraw other(test.gl, test.view, sources);
    other.SetSimulation(CSimulationView(block));
    other.SetNeuron(NeuronRecordFromIndex(block, 1));
    EXPECT_EQ(other.projectionInCortex[0], 0);
    EXPECT_NEAR(other.whiteMatterPoint[0][2], NeuronRecordFromIndex(block, 1)->axonTargets[0].z, 1e-5f);
    for (const CLine3& line : other.targetLines[0]) EXPECT_NEAR(line.from[0], NeuronRecordFromIndex(block, 1)->axonTargets[0].x, 1e-5f);
}

TEST(CloseUp, TractEndsTargetLinesAndASecondSelectionOfTheSameNeuron) {
    CMiniNet net(24, 2);  // the mini network's line source: projection 1 through tract 0, 2 through tract 1
    SSimulationBlock* block = net.Block();
    CTestWindow test;
    const SNetworkSources sources = MiniNetSources();
    CNeuroDraw closeUp(test.gl, test.view, sources);
    closeUp.SetSimulation(CSimulationView(block));
    const SNeuronRecord* r = NeuronRecordFromIndex(block, 6);  // flags 0x0D: three projections
    closeUp.SetNeuron(r);
    EXPECT_EQ(closeUp.neuronIndex, 6u);
    EXPECT_EQ(closeUp.hasTract[0], 0) << "projection 0 has no tract";
    ASSERT_EQ(closeUp.hasTract[1], 1);
    ASSERT_EQ(closeUp.hasTract[2], 1);
    EXPECT_EQ(closeUp.tractPointCount[1], 8u);
    // Soma of neuron 6 at (9, 5.5, 2): tract 0 runs from (1, 1, 1) to (15, 12, 14), so its first
    // point is nearer.
    EXPECT_FLOAT_EQ(closeUp.tractNearEnd[1][0], 1.0f);
    EXPECT_FLOAT_EQ(closeUp.tractFarEnd[1][0], 15.0f);
    // Tract 1 from (15, 1, 8) to (1, 15, 8): the first is nearer too.
    EXPECT_FLOAT_EQ(closeUp.tractNearEnd[2][0], 15.0f);
    // Every terminal once, on the projection nearest its target; the lines end on the target's
    // dendrite segment.
    size_t lines = 0;
    for (u32 k = 0; k < 3; ++k) lines += closeUp.targetLines[k].size();
    EXPECT_EQ(lines, r->axonTerminalCount);
    // The same neuron again keeps what was gathered; another one replaces it.
    const std::vector<CLine3> before = closeUp.targetLines[0];
    closeUp.SetNeuron(r);
    EXPECT_EQ(closeUp.targetLines[0].size(), before.size());
    closeUp.SetNeuron(NeuronRecordFromIndex(block, 1));  // flags 0x01: projection 0 only
    EXPECT_EQ(closeUp.neuronIndex, 1u);
    EXPECT_EQ(closeUp.hasSecondProjection, 0);
    EXPECT_EQ(closeUp.targetLines[1].size() + closeUp.targetLines[2].size(), 0u);
    closeUp.Forget();
    EXPECT_EQ(closeUp.neuronIndex, 0xFFFFFFFFu);
}

// ---- The neuron column and the electrode ---------------------------------------------------

TEST(NeuronColumn, TheElectrodeSignalIsTheSumOfSynapticAndAxialCurrents) {
    CMiniNet net(24, 2);
    SSimulationBlock* block = net.Block();
    // Hand-made states: neuron 3 has four compartments (a chain 0-1-2-3), neuron 5 two.
    auto state = [&](u32 n, u32 c, f32 v, f32 ampa, f32 nmda, f32 gabaA, f32 gabaB) {
        SCompartment& comp = NeuronRecordFromIndex(block, n)->compartments[c];
        comp.v = v;
        comp.gAmpa = ampa;
        comp.gNmda = nmda;
        comp.gGabaA = gabaA;
        comp.gGabaB = gabaB;
    };
    state(3, 0, -60, 1, 0, 0, 0);
    state(3, 1, -50, 0, 2, 0, 0);
    state(3, 2, -70, 0, 0, 3, 0);
    state(3, 3, -80, 0, 0, 0, 4);
    state(5, 0, -65, 0.5f, 0.5f, 0.5f, 0.5f);
    state(5, 1, -55, 0, 0, 0, 0);
    // The mini network's couplings: Gup (children) 0.5, Gdn (parent) 0.25.
    auto B = [](f32 v) {
        const f32 x = v / 60.0f + 4.0f / 3.0f;
        return x * x / (1 + x * x);
    };
    const f32 neuron3 = /* soma: AMPA, child 1 */ 1 * -60.0f + (-60 - -50) * 0.5f
                        /* 1: NMDA, parent 0, child 2 */ + 2 * B(-50) * -50.0f + (-50 - -60) * 0.25f + (-50 - -70) * 0.5f
                        /* 2: GABAa at its reversal, parent 1, child 3 */ + 0.0f + (-70 - -50) * 0.25f + (-70 - -80) * 0.5f
                        /* 3: GABAb, parent 2 */ + (-80 + 90) * 4.0f + (-80 - -70) * 0.25f;
    const f32 neuron5 = (B(-65) * 0.5f + 0.5f) * -65.0f + (-65 + 70) * 0.5f + (-65 + 90) * 0.5f + (-65 - -55) * 0.5f +
                        (-55 - -65) * 0.25f;
    const u32 both[2] = {3, 5};
    EXPECT_NEAR(ElectrodeSignalOf(CSimulationView(block), both, 1), neuron3, 1e-3f);
    EXPECT_NEAR(ElectrodeSignalOf(CSimulationView(block), both + 1, 1), neuron5, 1e-3f);
    EXPECT_NEAR(ElectrodeSignalOf(CSimulationView(block), both, 2), neuron3 + neuron5, 1e-3f);
    EXPECT_EQ(ElectrodeSignalOf(CSimulationView(block), both, 0), 0.0f);
    // Through the picked electrode's list.
    CTestWindow test;
    test.view.electrodeNeurons = {3, 5};
    EXPECT_NEAR(ComputeElectrodeSignal(test.view, CSimulationView(block)), neuron3 + neuron5, 1e-3f);
    test.view.electrodeNeurons.clear();
    EXPECT_EQ(ComputeElectrodeSignal(test.view, CSimulationView(block)), 0.0f);
}

TEST(NeuronColumn, TheSpikeRateDividesByAtLeastOneSecond) {
    EXPECT_FLOAT_EQ(SpikeRatePerSecond(7, 0, 1.0f), 7.0f);
    EXPECT_FLOAT_EQ(SpikeRatePerSecond(7, 500, 1.0f), 7.0f);
    EXPECT_FLOAT_EQ(SpikeRatePerSecond(7, 1999, 0.5f), 7.0f);
    EXPECT_FLOAT_EQ(SpikeRatePerSecond(10, 4000, 0.5f), 5.0f);
    EXPECT_FLOAT_EQ(SpikeRatePerSecond(30, 6000, 1.0f), 5.0f);
}

namespace {

bool HasLine(const std::vector<SInfoLine>& lines, const std::wstring& text) {
    for (const SInfoLine& l : lines)
        if (l.text == text) return true;
    return false;
}
bool HasLineStarting(const std::vector<SInfoLine>& lines, const std::wstring& prefix) {
    for (const SInfoLine& l : lines)
        if (l.text.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

}  // namespace

TEST(NeuronColumn, LinesForTargetsSpikesClassAndSynapses) {
    CMiniNet net(24, 2);
    SSimulationBlock* block = net.Block();
    CTestWindow test;
    CViewState& view = test.view;
    const ILineNetworkSource& lines0 = *MiniNetSources().network;
    SNeuronRecord* r = NeuronRecordFromIndex(block, 1);  // excitatory, projection 0 only
    r->spikeCount = 7;
    block->stepCounter = 500;
    block->stepLength = 1.0f;
    std::vector<SInfoLine> lines = NeuronInfoLines(view, lines0, CSimulationView(block), 1);
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0].style, 19u);
    EXPECT_EQ(lines[0].text, L"unknown") << "no project: the type has no name";
    EXPECT_EQ(lines[1].text, L"Neuron Id: 1,  Pos: 5.50 2.00 2.00");
    EXPECT_TRUE(HasLine(lines, L"Class: Excitatory   Compartments: 2"));
    EXPECT_TRUE(HasLine(lines, L"Axon Terminals: " + std::to_wstring(r->axonTerminalCount)));
    EXPECT_TRUE(HasLineStarting(lines, L"target 1: "));
    EXPECT_FALSE(HasLineStarting(lines, L"target 2: ")) << "no second target";
    EXPECT_TRUE(HasLine(lines, L"Tot. spikes: 7 (7.0/s)")) << "the first simulated second divides by one second";
    EXPECT_TRUE(HasLine(lines, L"Metaplasticity: OFF"));
    const SCompartment& soma = r->compartments[0];
    EXPECT_TRUE(HasLine(lines, L"Syn. receptors (soma): 4 (Exci: " + std::to_wstring(soma.excitatorySynapseCount) +
                                   L", Inhi: " + std::to_wstring(4 - soma.excitatorySynapseCount) + L")"));
    EXPECT_TRUE(HasLine(lines, L"Last spike: Never"));
    // A target with path length 0 is local; without placement data every target is.
    for (const SInfoLine& l : lines)
        if (l.text.compare(0, 8, L"target 1") == 0) {
            EXPECT_NE(l.text.find(L"(local)"), std::wstring::npos);
            EXPECT_EQ(l.indent, 8.0f);
        }
    // Three targets and a spike in the second compartment.
    SNeuronRecord* six = NeuronRecordFromIndex(block, 6);  // flags 0x0D: bits 2 and 3
    view.selectedCompartment = 1;
    lines = NeuronInfoLines(view, lines0, CSimulationView(block), 6);
    EXPECT_TRUE(HasLineStarting(lines, L"target 2: "));
    EXPECT_TRUE(HasLine(lines, L"target 3:  , (local)") || HasLineStarting(lines, L"target 3: "));
    EXPECT_TRUE(HasLine(lines, L"Axon Terminals: " + std::to_wstring(six->axonTerminalCount) + L", Bifurcations: 2"));
    EXPECT_TRUE(HasLineStarting(lines, L"Syn. receptors (compartment): "));
    six->spikeCount = 3;
    six->compartments[0].lastSpikeStep = 250;
    block->stepLength = 0.5f;
    lines = NeuronInfoLines(view, lines0, CSimulationView(block), 6);
    EXPECT_TRUE(HasLine(lines, L"Last spike@ ~125 ms"));
}

TEST(NeuronColumn, BrainstemCellsAreTargetSpecificInThePedunculopontineArea) {
    CMiniNet net(24, 2);
    SSimulationBlock* block = net.Block();
    CTestWindow test;
    CViewState& view = test.view;
    const ILineNetworkSource& lines0 = *MiniNetSources().network;
    view.electrodeRegionName = "somewhere";
    SNeuronRecord* r = NeuronRecordFromIndex(block, 2);
    const u8 saved = NeuronTypeTables.typeCategory[r->typeIndex];
    NeuronTypeTables.typeCategory[r->typeIndex] = CategoryBrainstemPpt;
    const std::vector<SInfoLine> lines = NeuronInfoLines(view, lines0, CSimulationView(block), 2);
    NeuronTypeTables.typeCategory[r->typeIndex] = saved;
    EXPECT_TRUE(HasLineStarting(lines, L"Class: Target Specific"));
    EXPECT_TRUE(HasLine(lines, L"Location: right pedunculopontine tegmental area")) << "soma x 9, right of the midline";
    EXPECT_TRUE(HasLine(lines, L"target 1: left pedunculopontine tegmental area (local)"));
    EXPECT_STREQ(view.electrodeRegionName, "pedunculopontine tegmental area");
}

// ---- Line graphs --------------------------------------------------------------------------

TEST(LineGraph, TheRingWrapsAndKeepsTheRangeOfEverySampleSinceCreation) {
    CGenericGraph graph;
    SGraphSeriesDesc descs[2] = {};
    descs[0].capacity = 4;
    descs[0].valueType = 0;
    descs[1].capacity = 4;
    descs[1].valueType = 2;
    graph.CreateSeries(2, descs);
    const f32 values[5] = {10, 20, 30, 40, 50};
    for (f32 v : values) {
        descs[0].value.f = v;
        descs[1].value.u = u32(v / 10);
        graph.AddSample(descs);
    }
    const SGraphSeries& s = graph.Series()[0];
    EXPECT_EQ(s.writeIndex, 1u) << "capacity + 1 samples";
    EXPECT_EQ(s.ring[s.writeIndex], 20.0f) << "the oldest visible sample is the second";
    EXPECT_EQ(s.min, 10.0f) << "the first sample left the ring but still sets the range";
    EXPECT_EQ(s.max, 50.0f);
    EXPECT_EQ(graph.Series()[1].lastValue, 5.0f);
    // Vertices oldest first, scaled by the common range with 10 % headroom.
    f32 v[8];
    ComputeGraphVertices(s, 50, 1, 0, 40, 101, 0, v);
    EXPECT_FLOAT_EQ(v[1], (20.0f - 1.0f) * (100.0f / (49.0f * 1.1f)));
    EXPECT_FLOAT_EQ(v[6], 30.0f);
    // An unknown value type leaves its series as it was.
    descs[1].valueType = 7;
    descs[0].value.f = -5;
    graph.AddSample(descs);
    EXPECT_EQ(graph.Series()[1].count, 5u);
    EXPECT_EQ(graph.Series()[0].count, 6u);
    EXPECT_EQ(graph.Series()[0].min, -5.0f);
}

TEST(LineGraph, SamplesFromASecondThreadWhileTheRenderSideReadsTheSeries) {
    CGenericGraph graph;
    SGraphSeriesDesc descs[3] = {};
    for (auto& d : descs) {
        d.capacity = 256;
        d.valueType = 0;
    }
    graph.CreateSeries(3, descs);
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        SGraphSeriesDesc local[3];
        memcpy(local, descs, sizeof local);
        for (int i = 0; i < 20000; ++i) {
            local[0].value.f = f32(i % 100);
            local[1].value.f = f32(i);
            local[2].value.f = -f32(i % 7);
            graph.AddSample(local);
        }
        done = true;
    });
    // The drawing side: the common range under the graph's lock, the vertices inside the
    // rectangle, the range never shrinking.
    f32 lastSpan = 0;
    std::vector<f32> v(2 * 256);
    int draws = 0;
    while (!done.load() || draws < 3) {
        std::lock_guard<std::mutex> guard(graph.Lock());
        f32 hi = -3.4e38f, lo = 3.4e38f;
        for (const SGraphSeries& s : graph.Series()) {
            hi = std::max(hi, s.max);
            lo = std::min(lo, s.min);
        }
        if (hi < lo) continue;
        ASSERT_GE(hi - lo, lastSpan);
        lastSpan = hi - lo;
        for (const SGraphSeries& s : graph.Series()) {
            ComputeGraphVertices(s, hi, lo, 10, 110, 60, 10, v.data());
            for (u32 k = 0; k < 256; ++k) ASSERT_TRUE(v[2 * k + 1] >= 10.0f && v[2 * k + 1] <= 60.0f);
        }
        graph.dirty = false;
        ++draws;
    }
    sampler.join();
    EXPECT_EQ(graph.Statistics(1).count, 20000u);
    EXPECT_EQ(graph.Statistics(1).max, 19999.0f);
    EXPECT_EQ(graph.Statistics(2).min, -6.0f);
    EXPECT_EQ(graph.Series()[0].writeIndex, 20000u % 256u);
}

// ---- Analysis panel -----------------------------------------------------------------------

TEST(AnalysisPanel, LineHeightsPanelsAndTheCollectingHint) {
    const SAnalysisLayout full = ComputeAnalysisLayout(1920, 1088, true);
    EXPECT_NEAR(full.lineHeight, 0.0909f * 0.133f * 1088.0f, 1e-3f);
    EXPECT_NEAR(full.lineHeight, 13.15f, 0.01f);
    EXPECT_FLOAT_EQ(ComputeAnalysisLayout(1024, 600, true).lineHeight, 9.24f);
    EXPECT_FLOAT_EQ(ComputeAnalysisLayout(4096, 2304, true).lineHeight, 14.0f);
    EXPECT_FLOAT_EQ(full.opacity, 0.5f);
    EXPECT_FLOAT_EQ(full.plot.left, 30.0f);
    EXPECT_FLOAT_EQ(full.plot.right, 0.33f * 1920 - 19.28f);
    const SAnalysisLayout normal = ComputeAnalysisLayout(1280, 900, false);
    EXPECT_FLOAT_EQ(normal.lineHeight, 14.0f);
    EXPECT_FLOAT_EQ(normal.history.bottom, 0.15f * 900);
    EXPECT_FLOAT_EQ(normal.history.top, 0.15f * 900 + 0.175f * 900 - 14);
    EXPECT_FLOAT_EQ(normal.spectrum.top, 900 - 0.15f * 900);
    EXPECT_FLOAT_EQ(normal.plot.left, 92.0f);
    EXPECT_FLOAT_EQ(normal.plot.top, 900 - 0.15f * 900 - 21);
    // Still collecting at 2048 steps, the spectrum from 2049; the hint in both step lengths.
    EXPECT_TRUE(SpectrumStillCollecting(0));
    EXPECT_TRUE(SpectrumStillCollecting(2048));
    EXPECT_FALSE(SpectrumStillCollecting(2049));
    EXPECT_EQ(SpectrumCollectingMs(1), 2048u);
    EXPECT_EQ(SpectrumCollectingMs(2), 1024u);
    EXPECT_EQ(GraphIndexList()[0], 0);
    EXPECT_EQ(GraphIndexList()[4095], 4095);
}

TEST(VerboseEeg, OneScaleForAllElectrodesThatTheStartUpTransientDoesNotSet) {
    // Two electrodes of ongoing activity around 1 and 2, and a start-up transient of 500 in the
    // first twentieth of the window; the slots not filled yet hold 0.
    std::vector<f32> rings(2 * 1024, 0.0f);
    for (u32 k = 100; k < 1024; ++k) {
        rings[k] = (k % 2 ? 1.0f : -1.0f) * (k < 150 ? 500.0f : 1.0f);
        rings[1024 + k] = (k % 2 ? -2.0f : 2.0f) * (k < 150 ? 500.0f : 1.0f);
    }
    const f32 F = VerboseEegScale(rings.data(), rings.size());
    // The median magnitude of both (2) takes a quarter of a row: the second electrode's ongoing
    // activity a quarter, the first's an eighth (one scale keeps them comparable), while the
    // transient's largest and smallest values (-1000 and 1000) would have made it a thousandth.
    EXPECT_FLOAT_EQ(F, 1.0f / (kVerboseEegMedianSpan * 2.0f));
    EXPECT_FLOAT_EQ(2.0f * F, 0.25f);
    EXPECT_FLOAT_EQ(1.0f * F, 0.125f);
    EXPECT_GT(500.0f * F, 1.0f);  // the transient is drawn at the row's full height
    // Nothing recorded yet (or only zeros): flat traces.
    const std::vector<f32> zeros(1024, 0.0f);
    EXPECT_EQ(VerboseEegScale(zeros.data(), zeros.size()), 0.0f);
    // Samples that are no finite numbers set nothing.
    std::vector<f32> odd(8, 3.0f);
    odd[0] = std::numeric_limits<f32>::infinity();
    odd[1] = std::nanf("");
    EXPECT_FLOAT_EQ(VerboseEegScale(odd.data(), odd.size()), 1.0f / 12.0f);
    EXPECT_EQ(GraphIndexList()[0], 0);
    EXPECT_EQ(GraphIndexList()[4095], 4095);
}
