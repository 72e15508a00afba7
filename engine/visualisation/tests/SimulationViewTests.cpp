// The window's view of the simulation: what it reads follows the block as the block changes, and
// the window's keys change the block as they always have.
#include "NeuroDraw/SimulationView.h"
#include "SimulationBlock.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A paused block whose numbers differ from field to field and from axis to axis, so that a view
// reading the wrong field or a swapped axis gives a wrong number and not a lucky match.
std::unique_ptr<SSimulationBlock> MakeBlock() {
    auto block = std::make_unique<SSimulationBlock>();
    block->NumNeurons = 48000;
    block->networkTotalC = 120000;
    // Larger than 32 bits can hold (4294967295), so a synapse count cut short anywhere on its way
    // through the view would show.
    block->networkTotalB = 5000000000ull;
    for (int a = 0; a < 3; ++a) {
        block->volumeSize[a] = u32(40 + a);
        block->volumeEdge[a] = 40.5f + f32(a);
        block->volumeCentre[a] = 20.25f + f32(a);
    }
    block->stepLength = 0.5f;
    block->stepsPerMs = 2.0f;
    block->stepsPerMsInt = 2;
    block->simulationState = SimulationPaused;
    return block;
}

TEST(SimulationView, ReadsTheBlockWhenAsked) {
    auto block = MakeBlock();
    const CSimulationView view(block.get());
    EXPECT_EQ(view.NeuronCount(), 48000u);
    const SViewNetworkSize size = view.NetworkSize();
    EXPECT_EQ(size.neurons, 48000u);
    EXPECT_EQ(size.compartments, 120000u);
    EXPECT_EQ(size.synapses, 5000000000ull);
    EXPECT_EQ(view.State(), u32(SimulationPaused));
    EXPECT_EQ(view.Timing().stepLength, 0.5f);
    EXPECT_EQ(view.Timing().stepsPerMsInt, 2u);

    // The records point into the block: a network built after the view was made shows through it,
    // and so does the state that simulation control writes.
    const SViewVolume volume = view.Volume();
    block->volumeEdge[2] = 80.5f;
    block->volumeSize[0] = 7;
    block->simulationState = SimulationRunning;
    block->NumNeurons = 9;
    EXPECT_EQ(volume.edge[2], 80.5f);
    EXPECT_EQ(volume.size[0], 7u);
    EXPECT_EQ(volume.centre[1], 21.25f);
    EXPECT_EQ(view.State(), u32(SimulationRunning));
    EXPECT_EQ(view.NeuronCount(), 9u);

    // The histogram's total grows while the panel draws it.
    const SViewWeightHistogram weights = view.WeightHistogram();
    block->weightHistogram[3] = 12;
    block->weightHistogramTotal = 12;
    EXPECT_EQ(weights.bins[3], 12u);
    // The total is handed out as a pointer, not as a number, so a record fetched once keeps up
    // with a count that is still growing.
    EXPECT_EQ(*weights.total, 12u);
}

TEST(SimulationView, CaptureSettingsComeFromTheBlocksFields) {
    auto block = MakeBlock();
    // No two of these values are alike, so two settings crossed on their way into the record
    // cannot pass.
    block->captureEveryNthFrame = 3;
    block->captureBitrate = 4096;
    block->captureRateMode = 2;
    block->captureMinQuantizer = 4;
    block->captureQualityLevel = 5;
    block->captureMaxQuantizer = 50;
    block->jpegQuality = 90;
    const SViewCapture c = CSimulationView(block.get()).Capture();
    // Compares addresses, not text: the record must point at the block's own array, so that a
    // folder written through it, within folderRoom bytes, lands in the block.
    EXPECT_EQ(c.folder, block->captureFolder);
    EXPECT_EQ(c.folderRoom, sizeof block->captureFolder);
    EXPECT_EQ(c.everyNthFrame, 3u);
    EXPECT_EQ(c.bitrate, 4096u);
    EXPECT_EQ(c.rateMode, 2u);
    EXPECT_EQ(c.minQuantizer, 4);
    EXPECT_EQ(c.qualityLevel, 5);
    EXPECT_EQ(c.maxQuantizer, 50);
    EXPECT_EQ(c.jpegQuality, 90);
}

// Style 1 goes to 0 and any other tested style goes to 1. The switch also resets the transparency:
// boxes get 0.2, and lines get a value that falls as the network grows, from 0.1 at 1000 neurons
// to 0.025 at 500000.
TEST(SimulationView, DrawStyleKeySwitchesBetweenBoxesAndLines) {
    struct Case {
        const char* what;
        u32 neurons;
        u32 style;
        u32 newStyle;
        f32 transparency;
    } cases[] = {
        {"boxes to lines, small network", 1000, 0, 1, 0.1f},
        {"boxes to lines, 150,000 neurons", 150000, 0, 1, 0.035f},
        {"boxes to lines, large network", 500000, 0, 1, 0.025f},
        {"any other style to lines, 60,000 neurons", 60000, 2, 1, 0.065f},
        {"lines to boxes", 1000, 1, 0, 0.2f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto block = MakeBlock();
        block->NumNeurons = c.neurons;
        block->wireframe = c.style;
        // Matches no expected value, so a switch that left the transparency alone would fail.
        block->neuronTransparency = 0.7f;
        CSimulationView view(block.get());
        view.SwitchDrawStyle();
        EXPECT_EQ(view.DrawStyle(), c.newStyle);
        EXPECT_EQ(view.NeuronTransparency(), c.transparency);
    }
}

TEST(SimulationView, ReleaseKeysFlipOnlyTheirOwnFlag) {
    auto block = MakeBlock();
    CSimulationView view(block.get());
    // The argument picks the flag, true for thalamic and false for cortical, and the return value
    // is that flag's new state. Both are expected to be off in a new block.
    EXPECT_TRUE(view.ToggleSpontaneousRelease(true));
    EXPECT_TRUE(view.ThalamicRelease());
    EXPECT_FALSE(view.CorticalRelease());
    EXPECT_TRUE(view.ToggleSpontaneousRelease(false));
    EXPECT_TRUE(view.CorticalRelease());
    EXPECT_FALSE(view.ToggleSpontaneousRelease(true));
    EXPECT_FALSE(view.ThalamicRelease());
    EXPECT_TRUE(view.CorticalRelease());
    // Read from the block itself, to show that the view switched the simulation's own flags and
    // not a copy.
    EXPECT_EQ(block->thalamicMpspInsertion, 0);
    EXPECT_EQ(block->corticalMpspInsertion, 1);
}

TEST(SimulationView, VisualisationSwitchFlipsTheView) {
    auto block = MakeBlock();
    block->visualizationEnabled = 1;
    CSimulationView view(block.get());
    // The first flip is read through the view and the second from the block, so both directions of
    // the link are covered: 1 to 0 and back to 1.
    view.ToggleVisualisationEnabled();
    EXPECT_FALSE(view.VisualisationEnabled());
    view.ToggleVisualisationEnabled();
    EXPECT_EQ(block->visualizationEnabled, 1);
}

TEST(SimulationView, CopiesAreViewsOfTheSameSimulation) {
    auto block = MakeBlock();
    auto other = MakeBlock();
    block->visualizationEnabled = 1;
    const CSimulationView window(block.get());
    // A function of the window is handed a copy; what it switches, every view of the block sees.
    CSimulationView handed = window;
    handed.ToggleVisualisationEnabled();
    EXPECT_FALSE(window.VisualisationEnabled());
    // Equality asks whether two views look at the same block, so a view of a second block from the
    // same maker is unequal.
    EXPECT_EQ(handed, window);
    EXPECT_NE(CSimulationView(other.get()), window);
    // A renderer's view before its Create is of no simulation.
    const CSimulationView none;
    EXPECT_FALSE(none.Attached());
    EXPECT_TRUE(window.Attached());
    EXPECT_NE(none, window);
    EXPECT_EQ(window.Block(), block.get());
    EXPECT_EQ(handed.ControlBlock(), block.get());
    // The stop flag is handed out by address, so whoever holds it watches the block's own flag.
    EXPECT_EQ(handed.StopFlag(), &block->stopFlag);
}

TEST(SimulationView, FindsNeuronsAsTheIndexLookupsDo) {
    // Records 0-9: one pool, or two nodes holding 0-3 and 4-9 at two places in it.
    std::vector<SNeuronRecord> records(10);
    // Each pair holds the first record and one past the last, so the second node starts where the
    // first ends. These are raw pointers into the vector, which must not be resized while they are
    // in use.
    SNodePoolBounds bounds[2] = {{records.data(), records.data() + 4}, {records.data() + 4, records.data() + 10}};
    struct SCase {
        const char* what;
        u32 nodes;
    } cases[] = {{"no node ranges yet", 0}, {"one node", 1}, {"two nodes", 2}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto block = MakeBlock();
        block->NumNeurons = 10;
        block->singleNeuronPool = records.data();
        block->nodeCount = c.nodes;
        // Ranges exclude their end: {0, 10} covers neurons 0-9. The per-node pools stay unset
        // here, as a single node is looked up in the single pool.
        if (c.nodes == 1) block->nodeRanges[0] = {0, 10};
        if (c.nodes == 2) {
            // With two nodes the ranges, the pools and the bounds describe the same split and have
            // to agree: neuron 4 is the first record of the second pool.
            block->nodeRanges[0] = {0, 4};
            block->nodeRanges[1] = {4, 10};
            block->nodeNeuronPools[0] = records.data();
            block->nodeNeuronPools[1] = records.data() + 4;
            block->nodePoolBounds = bounds;
        }
        const CSimulationView view(block.get());
        for (u32 n = 0; n < 10; ++n) {
            EXPECT_TRUE(view.NeuronValid(n));
            // Checked against the free lookup functions and then against the known record, so an
            // error shared by the view and the functions would still be found.
            EXPECT_EQ(view.Neuron(n), NeuronRecordFromIndex(block.get(), n));
            EXPECT_EQ(view.Neuron(n), &records[n]);
            EXPECT_EQ(view.IndexOf(&records[n]), n);
            EXPECT_EQ(view.NodeOf(n), NodeOfNeuron(block.get(), n));
            EXPECT_EQ(view.NodeOf(n), c.nodes == 2 && n >= 4 ? 1 : 0);
        }
        // The count itself is the first index that is not a neuron.
        EXPECT_FALSE(view.NeuronValid(10));
    }
}

TEST(SimulationView, ClaimedMemoryAddsUp) {
    auto block = MakeBlock();
    block->claimedMemory = 100;
    const CSimulationView view(block.get());
    view.ClaimMemory(28);
    view.ClaimMemory(1000);
    // 100 already claimed, plus 28 and 1000: claims add to what is there and do not replace it.
    EXPECT_EQ(block->claimedMemory, 1128u);
}

}  // namespace
