// The simulated EEG: electrode placement on the synthetic brain, neuron collection, samples.
#include "LogCapture.h"
#include "TestNetwork.h"
#include "anatomy/BrainModel.h"
#include "anatomy/ThalamicNuclei.h"
#include "testsupport/anatomy/SyntheticBrain.h"
#include "compute/StandardEeg.h"
#include "compute/StatisticsPrintouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace {

// These tests check where the simulated EEG puts its electrodes, which neurons it collects for
// them and what it records. The synthetic brain is loaded once for the suite, while each test gets
// its own network and adds neurons at offsets from an anchor triangle. Place then finalises the
// network, builds the voxel grid and places the electrodes, so neurons and synapses have to be
// added before it. The results are compared with a plain scan of the network and with currents
// worked out in double precision. Voltages and conductances are set after Place, directly in the
// neuron records.
constexpr f32 kVoxelsPerUnit = 0.25f;

/// The synthetic brain, loaded once and moved so that every coordinate is positive.
struct SLoadedBrain : SLoadedSyntheticBrain {
    std::vector<SVertex4> positions;  // flattened: three vertices per global triangle
    // The x of the brain's middle in moved coordinates. It decides the side of a neuron that lies
    // on no triangle.
    f32 midline = 0;

    SLoadedBrain() : SLoadedSyntheticBrain("eeg", 6) {
        if (!ok) return;
        // The base class has reported success by now. The flag is cleared and set again at the
        // end, so it stands for the bounds and the joined positions as well.
        ok = false;
        // Starting from an inverted box, the first vertex replaces both limits on each axis.
        f32 mn[3] = {1e30f, 1e30f, 1e30f}, mx[3] = {-1e30f, -1e30f, -1e30f};
        for (u32 s = 0; s < StructureCount; ++s)
            for (u32 v = 0; v < model.vertexCount[s]; ++v) {
                const SVertex4& p = model.vertices[s][v];
                mn[0] = std::min(mn[0], p.x), mn[1] = std::min(mn[1], p.y), mn[2] = std::min(mn[2], p.z);
                mx[0] = std::max(mx[0], p.x), mx[1] = std::max(mx[1], p.y), mx[2] = std::max(mx[2], p.z);
            }
        // The lowest corner moves to (10, 10, 10). Positive coordinates matter because voxel
        // numbers are unsigned and the grid below clamps a negative cell to 0.
        model.Translate(10.0f - mn[0], 10.0f - mn[1], 10.0f - mn[2]);
        // The bounds are those from before the move, but only their width is used. With x from -70
        // to 70 the shift is 80 and the midline is 10 + 70 = 80.
        midline = 10.0f + 0.5f * (mx[0] - mn[0]);
        // The joined geometry in global triangle order, as network construction makes it.
        positions.resize(3 * size_t(model.totalTriangleCount));
        // This runs after the move, so the copies share the moved coordinates. Shared vertices are
        // repeated: triangle 2 of a structure whose first global triangle is 100 fills entries 306
        // to 308.
        for (u32 s = 0; s < StructureCount; ++s)
            for (u32 t = 0; t < model.Surface(s).triangleCount; ++t)
                for (u32 k = 0; k < 3; ++k)
                    positions[3 * (size_t(model.firstTriangle[s]) + t) + k] = model.vertices[s][model.indices[s][3 * t + k]];
        ok = true;
    }
};

/// A neuron voxel grid over the test network (x fastest, then y, then z).
struct SVoxelGridBuilder {
    // The block keeps raw pointers into these two vectors, so the builder has to stay alive and
    // unchanged for as long as the block's grid is used.
    std::vector<SNeuronVoxel> voxels;
    std::vector<u32> list;

    // Works in two passes: neurons are first gathered per cell, then the cells are laid end to end
    // in one list, with a count and a start for each voxel.
    void Build(SSimulationBlock* block, f32 voxelsPerUnit, const u32 dims[3]) {
        SNeuronVoxelGrid& g = block->neuronVoxelGrid;
        g.neuronVoxelsPerUnit = voxelsPerUnit;
        for (int a = 0; a < 3; ++a) g.neuronVoxelCells[a] = dims[a];
        const size_t total = size_t(dims[0]) * dims[1] * dims[2];
        std::vector<std::vector<u32>> members(total);
        for (u32 n = 0; n < block->NumNeurons; ++n) {
            // A neuron is filed under the position of compartment 0 alone, however far its other
            // compartments reach.
            const f32* p = block->singleNeuronPool[n].compartments[0].position;
            u32 c[3];
            // At 0.25 voxels per unit, 10 becomes 2.5 and falls in cell 2. With 80 cells, 330
            // becomes 82 and is clamped to 79, so a neuron outside the grid lands in a border cell
            // and is not lost.
            for (int a = 0; a < 3; ++a) c[a] = std::min(u32(std::max(0.0f, std::floor(p[a] * voxelsPerUnit))), dims[a] - 1);
            // With 80 cells a side, cell (2, 3, 1) has index (1 * 80 + 3) * 80 + 2 = 6642.
            members[(size_t(c[2]) * dims[1] + c[1]) * dims[0] + c[0]].push_back(n);
        }
        voxels.assign(total, SNeuronVoxel{0, 0});
        list.clear();
        for (size_t v = 0; v < total; ++v) {
            // The list size before the insertion is the voxel's start. Cells with 2, 0 and 3
            // neurons get the starts 0, 2 and 2, so an empty cell has a valid start and a count of
            // 0.
            voxels[v] = SNeuronVoxel{u32(members[v].size()), u32(list.size())};
            list.insert(list.end(), members[v].begin(), members[v].end());
        }
        // The addresses are taken last, because growing the vectors could move their storage.
        g.neuronVoxelRecords = voxels.data();
        g.neuronVoxelList = list.data();
    }
};

// Fixture that shares one brain across the suite and builds the network, electrodes and grid
// afresh for each test.
class EegTest : public LogCaptureTest {
protected:
    // The brain outlives the single test, so a test that changes it has to put the old value back
    // before it ends.
    static void SetUpTestSuite() { brain = new SLoadedBrain(); }
    static void TearDownTestSuite() {
        delete brain;
        brain = nullptr;
    }
    void SetUp() override {
        LogCaptureTest::SetUp();
        // A fatal failure here skips the test body, but TearDown still runs, with the network and
        // the electrodes unset.
        ASSERT_TRUE(brain->ok) << "the synthetic brain did not load";
        net = std::make_unique<CTestNetwork>();
        // The pyramidal, IB and relay types can be EEG sources. The basket type serves as the
        // counter-example that has to be left out.
        pyramidal = net->AddType("Pyramidal", "L5 Pyramidal", CategoryCorticalPyramidal);
        basket = net->AddType("Basket", "L5 Basket", CategoryCorticalBasket);
        relay = net->AddType("Relay", "TC Relay", CategoryThalamicRelay);
        ib = net->AddType("PyramidalIb", "L5 IB", CategoryCorticalPyramidalIb);
    }
    void TearDown() override {
        // The electrode lists belong to the block; the stop procedure hands them back.
        if (eeg) eeg->Release();
        // The electrodes are attached to the network's block, so they go before the network does.
        eeg.reset();
        net.reset();
        LogCaptureTest::TearDown();
    }

    SNetworkView View() const {
        SNetworkView view = net->View(&brain->model);
        view.trianglePositions = brain->positions.data();
        // Stepping three vertices at a time reaches the first vertex of each triangle, the same
        // point that Anchor returns.
        view.trianglePositionStride = 3;
        view.trianglePositionCount = brain->model.totalTriangleCount;
        return view;
    }
    // A triangle's first vertex stands for the whole triangle, both as electrode position and as
    // origin for the offsets in Add.
    const SVertex4& Anchor(u32 triangle) const { return brain->positions[3 * size_t(triangle)]; }
    // The triangle is stored with the neuron and gives its region and side, while the offset
    // changes only its distance. A neuron can thus be moved out of reach without changing region.
    // The returned index also addresses the network's records.
    u32 Add(u8 type, u32 triangle, f32 dx, f32 dy, f32 dz, u32 compartments = 1) {
        const SVertex4& p = Anchor(triangle);
        return net->AddNeuron(type, compartments, p.x + dx, p.y + dy, p.z + dz, triangle);
    }
    /// Finalises the network, builds its voxel grid and places the electrodes.
    void Place() {
        net->Finalize();
        SSimulationBlock* block = net->block.get();
        // The block gets the same midline that Expected uses for neurons without a triangle, so
        // both judge sides alike.
        block->volumeCentre[0] = brain->midline;
        // 80 cells of 4 units cover 320 units along each axis.
        const u32 dims[3] = {80, 80, 80};
        grid.Build(block, kVoxelsPerUnit, dims);
        eeg = std::make_unique<CStandardEeg>();
        eeg->Attach(block);
        eeg->PlaceElectrodes(View());
    }
    /// The neurons an electrode should hold, by a plain scan of the whole network.
    std::vector<u32> Expected(u32 e) const {
        const CBrainModel& m = brain->model;
        const u32 t = kEegElectrodeTable[e].triangle;
        // An anchor beyond the last triangle does not exist in this brain, and its electrode
        // should hold nothing.
        if (t >= m.totalTriangleCount) return {};
        // The first two surfaces are the cortex and carry region labels. An anchor on a deeper
        // structure gets label 0.
        const u16 label = t < m.triangleCount[0] + m.triangleCount[1] ? m.GetTriangleRegionCode(t) : 0;
        const bool right = m.IsRightSideTriangle(t);
        std::vector<u32> out;
        for (u32 n = 0; n < net->block->NumNeurons; ++n) {
            const u8 category = NeuronTypeTables.typeCategory[net->records[n].typeIndex];
            const bool isRelay = category == CategoryThalamicRelay;
            if (!isRelay && category != CategoryCorticalPyramidal && category != CategoryCorticalPyramidalIb) continue;
            const u32 nt = net->triangles[n];
            // Relay cells count as label 0 wherever they lie, which pairs them with the electrodes
            // on deeper structures. A pyramidal cell without a triangle gets 0xFFFF, which stands
            // for no region here.
            const u16 nl = isRelay ? 0 : (nt < m.totalTriangleCount ? m.GetTriangleRegionCode(nt) : 0xFFFF);
            const f32* s = net->records[n].compartments[0].position;
            // The triangle decides the side when there is one. Otherwise x does, and a neuron
            // exactly on the midline counts as right.
            const bool nRight = nt < m.totalTriangleCount ? m.IsRightSideTriangle(nt) : s[0] >= brain->midline;
            if (nl != label || nRight != right) continue;
            const SVertex4& a = Anchor(t);
            const double d2 = double(s[0] - a.x) * (s[0] - a.x) + double(s[1] - a.y) * (s[1] - a.y) +
                              double(s[2] - a.z) * (s[2] - a.z);
            // The reach is 6 units, with the limit itself excluded: an offset of 5.9 gives 34.81
            // and is taken, 6.5 gives 42.25 and is not.
            if (d2 < 36.0) out.push_back(n);
        }
        return out;
    }
    std::vector<u32> Collected(u32 e) const {
        const SEegElectrode& el = eeg->electrodes[e];
        // The electrodes share one list in the block, and each owns the part from firstNeuron up
        // to but not including endNeuron.
        std::vector<u32> out(net->block->eegNeurons + el.firstNeuron, net->block->eegNeurons + el.endNeuron);
        // Expected yields ascending neuron numbers, so the collected ones are sorted before the
        // two are compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    static SLoadedBrain* brain;
    std::unique_ptr<CTestNetwork> net;
    std::unique_ptr<CStandardEeg> eeg;
    // Has to outlive the block, which points into it. TearDown destroys the network while this
    // member still exists.
    SVoxelGridBuilder grid;
    u8 pyramidal = 0, basket = 0, relay = 0, ib = 0;
};
SLoadedBrain* EegTest::brain = nullptr;

// Puts the same seven neurons around each anchor that exists, then compares each electrode's list
// with the plain scan.
TEST_F(EegTest, ElectrodesOnTheSyntheticBrainCollectTheirRegionsPyramidalCells) {
    const CBrainModel& m = brain->model;
    std::vector<u32> present;
    for (u32 e = 0; e < kEegElectrodeCount; ++e) {
        const u32 t = kEegElectrodeTable[e].triangle;
        if (t >= m.totalTriangleCount) continue;
        present.push_back(e);
        // Around every anchor that exists: cells that qualify and cells that do not.
        Add(pyramidal, t, 1.0f, 0.5f, 0.0f);          // near, on the anchor: taken on the cortex
        Add(ib, t, -2.0f, 0.0f, 3.0f);                // near: taken on the cortex
        Add(pyramidal, t, 6.5f, 0.0f, 0.0f);          // too far
        Add(pyramidal, t, 0.0f, 5.9f, 0.0f);          // just inside
        Add(basket, t, 0.5f, 0.0f, 0.0f);             // not a source kind
        Add(relay, t, 0.0f, 0.0f, 1.0f);              // relay cells count as label 0
        // One unit away is near enough, so it is the missing triangle, and with it the missing
        // region, that keeps this cell out.
        net->AddNeuron(pyramidal, 1, Anchor(t).x + 1, Anchor(t).y, Anchor(t).z);  // on no triangle
    }
    // The anchors that exist at this size: cortical ones on both sides and two in the thalamus.
    ASSERT_GE(present.size(), 6u);
    Place();

    u32 cortical = 0, thalamic = 0, skipped = 0;
    for (u32 e = 0; e < kEegElectrodeCount; ++e) {
        const SEegElectrode& el = eeg->electrodes[e];
        EXPECT_STREQ(el.name, kEegElectrodeTable[e].name);
        EXPECT_EQ(el.anchorTriangle, kEegElectrodeTable[e].triangle);
        // Together with the next check this shows that the electrode ranges follow one another
        // without gaps. A skipped electrode has an empty range and does not break the chain.
        EXPECT_EQ(el.endNeuron - el.firstNeuron, el.neuronCount);
        if (e) {
            EXPECT_EQ(el.firstNeuron, eeg->electrodes[e - 1].endNeuron);
        }
        const u32 t = el.anchorTriangle;
        if (t >= m.totalTriangleCount) {
            EXPECT_EQ(el.placed, 0) << el.name;
            EXPECT_EQ(el.neuronCount, 0u) << el.name;
            ++skipped;
            continue;
        }
        EXPECT_EQ(el.placed, 1);
        EXPECT_EQ(el.hemisphere, m.IsRightSideTriangle(t) ? 1 : 0);
        const bool inCortex = t < m.triangleCount[0] + m.triangleCount[1];
        EXPECT_EQ(el.regionLabel, inCortex ? m.GetTriangleRegionCode(t) : 0);
        // The anchor's voxel.
        EXPECT_EQ(el.voxel[0], u32(std::floor(Anchor(t).x * kVoxelsPerUnit)));
        EXPECT_EQ(el.voxel[2], u32(std::floor(Anchor(t).z * kVoxelsPerUnit)));
        const std::vector<u32> expected = Expected(e);
        EXPECT_EQ(Collected(e), expected) << el.name;
        // Two empty lists would also compare equal, so the scan must have found something.
        EXPECT_FALSE(expected.empty()) << el.name;
        (inCortex ? cortical : thalamic)++;
    }
    EXPECT_GE(cortical, 5u);
    EXPECT_EQ(thalamic, 2u);
    EXPECT_EQ(skipped, kEegElectrodeCount - present.size());
    // A missing anchor is logged by name and number, and placement goes on with the remaining
    // electrodes.
    EXPECT_TRUE(Logged("EEG electrode \"Right Superior Frontal\": anchor triangle 529893 is not in the brain geometry"))
        << log;
    u32 sum = 0;
    for (u32 e = 0; e < kEegElectrodeCount; ++e) sum += eeg->electrodes[e].neuronCount;
    EXPECT_EQ(net->block->eegNeuronCount, sum);
}

TEST_F(EegTest, CollectionStopsAt1024Neurons) {
    const u32 t = kEegElectrodeTable[21].triangle;  // "Left Lateral Occipital", present at every size
    ASSERT_LT(t, brain->model.totalTriangleCount);
    // The offsets reach at most 0.099 in x and 0.02 in y, so distance excludes none of the 1100
    // cells and the limit alone leaves 76 of them out.
    for (u32 i = 0; i < 1100; ++i) Add(pyramidal, t, 0.001f * f32(i % 100), 0.002f * f32(i / 100), 0.0f);
    Place();
    EXPECT_EQ(eeg->electrodes[21].neuronCount, kEegMaxNeuronsPerElectrode);
    // The total equals one electrode's limit, so no other electrode has taken any of these cells.
    EXPECT_EQ(net->block->eegNeuronCount, kEegMaxNeuronsPerElectrode);
}

TEST_F(EegTest, AnElectrodeInARegionWithoutPyramidalCellsStaysEmpty) {
    const u32 t = kEegElectrodeTable[21].triangle;
    Add(basket, t, 0.5f, 0.0f, 0.0f);
    // This cell has the right kind, region and side. Its distance of 20 is what rules it out.
    Add(pyramidal, t, 20.0f, 0.0f, 0.0f);
    Place();
    EXPECT_EQ(eeg->electrodes[21].neuronCount, 0u);
    EXPECT_EQ(net->block->eegNeuronCount, 0u);
    // Its samples are 0, not 0 / 0.
    net->block->stepCounter = 50;
    // True asks for currents computed from the compartments. False makes the sample use the
    // per-entry values in the block.
    eeg->Sample(StepCounterOf(net->block.get()), true);
    f32 history[kEegHistoryLength];
    // ReadHistory returns the number of samples taken so far and fills the buffer given to it.
    EXPECT_EQ(eeg->ReadHistory(21, history), 1u);
    EXPECT_EQ(history[0], 0.0f);
    EXPECT_FALSE(std::isnan(history[0]));
}

/// The transmembrane current of one neuron, written out from the model's equations in double.
double ReferenceCurrent(const SNeuronRecord& r) {
    double sum = 0;
    for (u32 i = 0; i < r.compartmentCount; ++i) {
        const SCompartment& c = r.compartments[i];
        const double v = c.v;
        double axial = 0;
        // A parent of 255 marks the root. A child of 0 means no child, which is unambiguous
        // because compartment 0 is the soma and is nobody's child.
        if (ParentOf(c) != 255) axial += (v - r.compartments[ParentOf(c)].v) * r.Gdn;
        // Current towards a child uses Gup and towards the parent Gdn. The two views of one link
        // therefore do not cancel: for 25 mV across it, 25 * 0.25 - 25 * 0.5 leaves -6.25 in the
        // sum.
        if (FirstChild(c)) axial += (v - r.compartments[FirstChild(c)].v) * r.Gup;
        if (SecondChild(c)) axial += (v - r.compartments[SecondChild(c)].v) * r.Gup;
        // The voltage factor of the NMDA conductance is x² / (1 + x²) with x = (v + 80) / 60. It
        // is 0 at -80 mV, 0.5 at -20 mV and 0.8 at 40 mV. The square makes it rise again below -80
        // mV.
        const double b = std::pow((v + 80.0) / 60.0, 2.0) / (1.0 + std::pow((v + 80.0) / 60.0, 2.0));
        // AMPA and NMDA currents reverse at 0 mV, GABA-A at -70 mV and GABA-B at -90 mV, so each
        // term vanishes at its own potential.
        sum += axial + (c.gAmpa + c.gNmda * b) * v + (v + 70.0) * c.gGabaA + (v + 90.0) * c.gGabaB;
    }
    return sum;
}

TEST_F(EegTest, SamplesAreTheMeanTransmembraneCurrentOncePerStep) {
    const u32 t = kEegElectrodeTable[21].triangle;
    const u32 a = Add(pyramidal, t, 0.5f, 0.0f, 0.0f, 3);
    const u32 b = Add(ib, t, 0.0f, 0.5f, 0.0f, 1);
    Place();
    ASSERT_EQ(eeg->electrodes[21].neuronCount, 2u);
    SNeuronRecord& ra = net->records[a];
    // In a chain the middle compartment has both a parent and a child, so both axial terms are
    // exercised.
    ra.compartments[1].links = MakeCompartmentLinks(2, 0, 0);  // soma - 1 - 2
    const f32 v[3] = {-65.0f, -40.0f, -72.5f};
    for (u32 i = 0; i < 3; ++i) {
        ra.compartments[i].v = v[i];
        ra.compartments[i].gAmpa = 0.1f * f32(i + 1);
        ra.compartments[i].gNmda = 0.05f;
        ra.compartments[i].gGabaA = 0.02f * f32(i);
        ra.compartments[i].gGabaB = 0.01f;
    }
    SNeuronRecord& rb = net->records[b];
    rb.compartments[0].v = -55.0f;
    rb.compartments[0].gNmda = 0.3f;
    // The axial current of the middle compartment: to its parent (Gdn) and its child (Gup).
    EXPECT_FLOAT_EQ(ComputeAxialCurrent(&ra, 1), (-40.0f + 65.0f) * 0.25f + (-40.0f + 72.5f) * 0.5f);
    // The soma has no parent, which leaves its child's term: -25 * 0.5 = -12.5. The middle
    // compartment above comes to 6.25 + 16.25 = 22.5.
    EXPECT_FLOAT_EQ(ComputeAxialCurrent(&ra, 0), (-65.0f + 40.0f) * 0.5f);

    // Compartment currents are summed within a neuron, and the mean is taken over neurons. The
    // three-compartment cell weighs no more than the single one.
    const double expected = (ReferenceCurrent(ra) + ReferenceCurrent(rb)) / 2.0;
    net->block->stepCounter = 100;
    eeg->Sample(StepCounterOf(net->block.get()), true);
    f32 history[kEegHistoryLength];
    EXPECT_EQ(eeg->ReadHistory(21, history), 1u);
    // The reference is in double and the sample in single precision, so the tolerance is relative,
    // with a small absolute part for values near 0.
    EXPECT_NEAR(history[0], expected, 1e-4 * std::fabs(expected) + 1e-4);
    EXPECT_EQ(eeg->lastSampleStep, 100u);

    // A second sample in the same step leaves the history as it is.
    ra.compartments[0].v = 0.0f;
    // The soma voltage has just changed, so a sample that was wrongly taken again would show a
    // different value. The step counter alone decides that this one is ignored.
    eeg->Sample(StepCounterOf(net->block.get()), true);
    EXPECT_EQ(eeg->ReadHistory(21, history), 1u);
    // The local buffer was not cleared, so this also shows that ReadHistory writes 0 to slots
    // without a sample.
    EXPECT_EQ(history[1], 0.0f);

    // From the per-entry values of a compute node that provides them.
    net->block->stepCounter = 110;
    const SEegElectrode& el = eeg->electrodes[21];
    // The values are indexed by list entry and not by neuron number. Two entries of 3 and 5 give
    // the mean 4.
    net->block->eegValues[el.firstNeuron] = 3.0f;
    net->block->eegValues[el.firstNeuron + 1] = 5.0f;
    eeg->Sample(StepCounterOf(net->block.get()), false);
    EXPECT_EQ(eeg->ReadHistory(21, history), 2u);
    EXPECT_FLOAT_EQ(history[1], 4.0f);
    // Other electrodes record 0.
    EXPECT_EQ(eeg->ReadHistory(0, history), 2u);
    EXPECT_EQ(history[1], 0.0f);
}

TEST_F(EegTest, WhileTheComputeThreadsTakeTheCurrentsSamplesAverageWhatTheyTook) {
    const u32 t = kEegElectrodeTable[21].triangle;
    const u32 a = Add(pyramidal, t, 0.5f, 0.0f, 0.0f, 3);
    const u32 b = Add(ib, t, 0.0f, 0.5f, 0.0f, 1);
    const u32 c = Add(basket, t, 0.5f, 0.5f, 0.0f, 1);  // not a source: in no list
    Place();
    SSimulationBlock* block = net->block.get();
    const SEegElectrode& el = eeg->electrodes[21];
    ASSERT_EQ(el.neuronCount, 2u);
    for (u32 n : {a, b}) {
        // FirstEntryOf leads from a neuron to its place in the shared list, and nextEntry on to a
        // further one. Each neuron is held by one electrode here, so the chain ends at once.
        const u32 entry = eeg->FirstEntryOf(n);
        ASSERT_NE(entry, kNoEegEntry) << n;
        EXPECT_EQ(block->eegNeurons[entry], n);
        EXPECT_EQ(eeg->nextEntry[entry], kNoEegEntry);
    }
    EXPECT_EQ(eeg->FirstEntryOf(c), kNoEegEntry);
    net->records[a].compartments[0].gAmpa = 0.4f;
    net->records[b].compartments[0].gGabaA = 0.2f;
    // These are worked out before the voltage changes below, from the same state the threads take.
    const f32 takenA = NeuronTransmembraneCurrent(&net->records[a]);
    const f32 takenB = NeuronTransmembraneCurrent(&net->records[b]);

    // Another block's threads do not switch this EEG over.
    eeg->SetCurrentsFromComputeThreads(nullptr, true);
    EXPECT_EQ(eeg->threadsTakeCurrents.load(), 0);
    eeg->SetCurrentsFromComputeThreads(block, true);
    // The test plays the compute threads' part: each neuron's current is stored under its entry
    // before the sample is taken.
    eeg->TakeNeuronCurrent(eeg->FirstEntryOf(a), &net->records[a]);
    eeg->TakeNeuronCurrent(eeg->FirstEntryOf(b), &net->records[b]);
    // The compartments move on after the threads took the currents: the sample keeps to them.
    net->records[a].compartments[0].v = -20.0f;
    block->stepCounter = 10;
    // Although true is passed, the stored currents win while the compute threads are in charge.
    eeg->Sample(StepCounterOf(block), true);
    f32 history[kEegHistoryLength];
    EXPECT_EQ(eeg->ReadHistory(21, history), 1u);
    EXPECT_FLOAT_EQ(history[0], (takenA + takenB) / 2.0f);

    // Once switched back, sampling reads the compartments again and so sees the changed voltage.
    eeg->SetCurrentsFromComputeThreads(block, false);
    block->stepCounter = 20;
    eeg->Sample(StepCounterOf(block), true);
    EXPECT_EQ(eeg->ReadHistory(21, history), 2u);
    EXPECT_FLOAT_EQ(history[1],
                    (NeuronTransmembraneCurrent(&net->records[a]) + NeuronTransmembraneCurrent(&net->records[b])) / 2.0f);
    EXPECT_NE(history[1], history[0]);
    // Each neuron's current is taken once an interval, the neurons spread over its steps.
    for (u32 n : {0u, 3u, 9u, 12345u}) {
        u32 steps = 0;
        // Ten consecutive steps make up one sampling interval, so exactly one of them has to
        // match, whatever the neuron number.
        for (u64 step = 100; step < 110; ++step) steps += EegCurrentsStep(step, n) ? 1 : 0;
        EXPECT_EQ(steps, 1u) << n;
    }
    // In both hits step and neuron number add up to 9, so neuron 1 has its turn one step before
    // neuron 0.
    EXPECT_TRUE(EegCurrentsStep(9, 0));
    EXPECT_TRUE(EegCurrentsStep(8, 1));
    EXPECT_FALSE(EegCurrentsStep(9, 1));
}

TEST_F(EegTest, HistoryWrapsAfter1024SamplesAndTheMonitorScheduleKeepsTenSteps) {
    const u32 t = kEegElectrodeTable[21].triangle;
    Add(pyramidal, t, 0.5f, 0.0f, 0.0f);
    Place();
    for (u32 i = 0; i < kEegHistoryLength + 3; ++i) {
        // Each pass needs a new step number, because a second sample in the same step is ignored.
        net->block->stepCounter = 10 * u64(i + 1);
        net->records[0].compartments[0].gGabaB = f32(i);
        eeg->Sample(StepCounterOf(net->block.get()), true);
    }
    // 1027 samples in a ring of 1024 leave the next write at slot 3.
    EXPECT_EQ(eeg->writeIndex, 3u);
    // Graph buffers: the index table holds 0 .. 1023 per electrode.
    EXPECT_EQ(eeg->graphIndices[5 * kEegHistoryLength + 777], 777);
    EXPECT_EQ(eeg->graphWork[kEegElectrodeCount * kEegHistoryLength - 1], 0u);
    // The second argument is the step of the last sample. Nine steps later is too early, ten is
    // due.
    EXPECT_TRUE(EegSampleDue(10, 0));
    EXPECT_FALSE(EegSampleDue(19, 10));
    EXPECT_TRUE(EegSampleDue(20, 10));
    // TearDown releases the electrodes again, so a second Release has to be harmless.
    eeg->Release();
    EXPECT_EQ(net->block->eegNeurons, nullptr);
    EXPECT_EQ(eeg->history, nullptr);
    eeg->Sample(StepCounterOf(net->block.get()), true);  // nothing placed: nothing happens
}

TEST_F(EegTest, WithoutAGeometryEveryElectrodeIsSkipped) {
    Add(pyramidal, kEegElectrodeTable[21].triangle, 0.5f, 0.0f, 0.0f);
    net->Finalize();
    eeg = std::make_unique<CStandardEeg>();
    eeg->Attach(net->block.get());
    // Place is not used in this test because it hands over the loaded brain. The block has no
    // voxel grid here either.
    eeg->PlaceElectrodes(net->View());  // no brain, no positions
    for (u32 e = 0; e < kEegElectrodeCount; ++e) EXPECT_EQ(eeg->electrodes[e].placed, 0);
    EXPECT_EQ(net->block->eegNeuronCount, 0u);
    net->block->stepCounter = 10;
    eeg->Sample(StepCounterOf(net->block.get()), true);
    // Sampling still advances when no electrode is placed, unlike after Release, when there is no
    // history to write to.
    EXPECT_EQ(eeg->writeIndex, 1u);
}

TEST_F(EegTest, PrintoutsNameRegionsAndSidesFromTheBrainModel) {
    const CBrainModel& m = brain->model;
    // A left and a right cortical triangle of the pericalcarine region (label 21 of the data set).
    u32 left = ~0u, right = ~0u;
    // The left cortex comes first in the global order and the right follows it. The last matching
    // triangle on each side is kept.
    for (u32 t = 0; t < m.triangleCount[0] + m.triangleCount[1]; ++t) {
        if (m.GetTriangleRegionCode(t) != 21) continue;
        (t < m.triangleCount[0] ? left : right) = t;
    }
    ASSERT_NE(left, ~0u);
    ASSERT_NE(right, ~0u);
    const u32 stem = m.firstTriangle[StructureBrainstem] + 3;
    const u32 a = Add(pyramidal, left, 0, 0, 0);
    const u32 b = Add(pyramidal, right, 0, 0, 0);
    const u32 c = Add(relay, stem, 0, 0, 0);
    const u32 d = net->AddNeuron(basket, 1, brain->midline + 1.0f, 50, 50);  // on no triangle
    // The synapse runs from a to b, with weight 1.5 and delay 4, as the printout of neuron a at
    // the end shows.
    net->AddSynapse(b, 0, a, SourceNetworkNeuron, true, 1.5f, 4);
    net->SetExcitatory(pyramidal, pyramidal);
    Place();
    const SNetworkView view = View();
    // Each side has its own colour table, the left one first, and the region label is the index
    // into it.
    EXPECT_STREQ(NeuronRegionName(view, a), m.colorTables[0]->entries[21]->name);
    EXPECT_STREQ(NeuronRegionName(view, b), m.colorTables[1]->entries[21]->name);
    EXPECT_STREQ(NeuronRegionName(view, c), "brainstem");
    EXPECT_STREQ(NeuronRegionName(view, d), "unknown");
    const SSimulationBlock* block = net->block.get();
    EXPECT_EQ(MeasureNeuronHemisphere(view, block, a, &net->records[a]), 0);
    EXPECT_EQ(MeasureNeuronHemisphere(view, block, b, &net->records[b]), 1);
    // Without a triangle the side comes from the position, which is one unit to the right of the
    // midline.
    EXPECT_EQ(MeasureNeuronHemisphere(view, block, d, &net->records[d]), 1);
    // A thalamic triangle names its nucleus, or "unknown" without one.
    const u32 thalamic = m.firstTriangle[StructureLeftThalamus];
    // A reference into the shared brain: entry 0 belongs to the first triangle of the left
    // thalamus, the one neuron d is moved to.
    i16& nucleus = brain->model.triangleNucleusCodes[0][0];
    const i16 saved = nucleus;
    net->triangles[d] = thalamic;
    nucleus = i16(NucleusLateralGeniculate);
    EXPECT_STREQ(NeuronRegionName(view, d), GetThalamicNucleusName(NucleusLateralGeniculate));
    nucleus = i16(NucleusNone);
    EXPECT_STREQ(NeuronRegionName(view, d), "unknown");
    // The other tests use the same brain, so the old code goes back in.
    nucleus = saved;
    net->triangles[d] = ~0u;

    char* text = nullptr;
    size_t size = 0;
    // The stream writes to memory it allocates itself. The pointer and size are valid once it is
    // closed, and the buffer then has to be freed here.
    FILE* f = open_memstream(&text, &size);
    PrintNeuronStatistics(block, &net->records[a], f, view);
    fclose(f);
    const std::string printed(text, size);
    free(text);
    const std::string name = m.colorTables[0]->entries[21]->name;
    EXPECT_NE(printed.find("Neuron location: left " + name + "\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[0] to nidx: " + std::to_string(b) + " = L5 Pyramidal @right " +
                           std::string(m.colorTables[1]->entries[21]->name) + ", delay: 4 ms, weight: 1.500 mV\n"),
              std::string::npos)
        << printed;
}

}  // namespace
