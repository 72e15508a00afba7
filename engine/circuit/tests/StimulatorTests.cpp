// The sensory stimulator on a network grown on the synthetic brain: its populations by the areas
// the relay cells' axons reach, the thresholds of its rates, and the draws of one step.
#include "GrowthWorld.h"

#include "circuit/SensoryStimulator.h"
#include "circuit/brainMesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <vector>

namespace {

// A threshold is the rate in Hz times the step in ms, over 1000, times 2^32, cut to a whole
// number. 1 Hz at 1 ms gives 4294967.296 and so 4294967; halving the step halves the chance,
// 42949672 against 21474836.
TEST(SensoryStimulus, ThresholdsScaleTheChancePerStepToThirtyTwoBits) {
    EXPECT_EQ(StimulusThreshold(1.0f, 1.0f), 4294967u);
    EXPECT_EQ(StimulusThreshold(10.0f, 1.0f), 42949672u);
    EXPECT_EQ(StimulusThreshold(10.0f, 0.5f), 21474836u);
    EXPECT_EQ(StimulusThreshold(0.0f, 1.0f), 0u);
    // A negative rate counts as no rate at all, since a negative float has no defined conversion
    // to an unsigned number.
    EXPECT_EQ(StimulusThreshold(-3.0f, 1.0f), 0u);
    // A spike per step or more fires every step instead of wrapping to a small chance.
    EXPECT_EQ(StimulusThreshold(1000.0f, 1.0f), 0xFFFFFFFFu);
    EXPECT_EQ(StimulusThreshold(5000.0f, 1.0f), 0xFFFFFFFFu);
}

// Each test gets a freshly grown network and creates the stimulator itself, because the
// populations are sorted at creation and some tests must change the block or the axon targets
// first.
class StimulatorTest : public CGrowthTest {
protected:
    void SetUp() override {
        CGrowthTest::SetUp();
        // A failed ASSERT in the base SetUp leaves just that function, so without this check the
        // growth would run on a world that was not set up.
        if (HasFatalFailure()) return;
        Grow(6000, 4);
    }
    void TearDown() override {
        // The block can be null after a failed SetUp. The release test has already destroyed its
        // stimulator when it gets here, so destroying must also work when there is none.
        if (block) DestroySensoryStimulator(block);
        if (block) block->RetinalInput = 0;
        CGrowthTest::TearDown();
    }
    /// The regions of a relay cell's used targets (0 for an unused one).
    std::vector<u16> Regions(u32 n) {
        const SNeuronRecord& r = Record(n);
        const SAxonTargets& a = BrainGeometry.AxonTargets[n];
        // An index past the triangles, such as kNoTriangle, has no region and must not reach the
        // model's lookup.
        const auto region = [](u32 t) {
            return t < BrainGeometry.TriangleCount ? theBrainModel.GetTriangleRegionCode(t) : kNoRegionCode;
        };
        std::vector<u16> out = {region(a.Triangle[0]), 0, 0};
        // The first target has no flag and is always read. The third counts only when the second
        // is valid too, so a set third flag alone adds nothing. The 0 of an unused target matches
        // none of the labels the tests look for.
        if (r.flags & NeuronTarget2Valid) {
            out[1] = region(a.Triangle[1]);
            if (r.flags & NeuronTarget3Valid) out[2] = region(a.Triangle[2]);
        }
        return out;
    }
    // Answers yes or no, however many targets match, so a cell with two axon targets in one
    // population's areas still joins it once.
    static bool Has(const std::vector<u16>& regions, std::initializer_list<u16> labels) {
        for (u16 r : regions)
            for (u16 l : labels)
                if (r == l) return true;
        return false;
    }
    /// The first cortical triangle of region `label`.
    static u32 TriangleOf(u16 label) {
        for (u32 t = 0; t < BrainGeometry.CorticalTriangleCount; ++t)
            if (theBrainModel.GetTriangleRegionCode(t) == label) return t;
        return kNoTriangle;
    }
};

TEST_F(StimulatorTest, RelayCellsJoinThePopulationsOfTheAreasTheirAxonsReach) {
    logThreshold = 0;
    CreateSensoryStimulator(block);
    CSensoryStimulator& s = *SensoryStimulatorOf(block);
    // The expected lists are built apart from the stimulator, in rising neuron order. Comparing
    // whole vectors therefore checks the order and the absence of duplicates as well as the
    // members.
    std::vector<u32> visual, auditory, somatosensory;
    u32 relays = 0;
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        if (NeuronTypeTables.typeCategory[Record(n).typeIndex] != CategoryThalamicRelay) continue;
        ++relays;
        const std::vector<u16> regions = Regions(n);
        // Three separate tests rather than a chain of else: a cell with targets in areas 21 and 18
        // goes into both the visual and the auditory list.
        if (Has(regions, {5, 21, 25})) visual.push_back(n);
        if (Has(regions, {18, 19, 20})) auditory.push_back(n);
        if (Has(regions, {22})) somatosensory.push_back(n);
    }
    ASSERT_GT(relays, 0u);
    EXPECT_EQ(std::vector<u32>(s.visualCells, s.visualCells + s.visualCount), visual);
    EXPECT_EQ(std::vector<u32>(s.auditoryCells, s.auditoryCells + s.auditoryCount), auditory);
    EXPECT_EQ(std::vector<u32>(s.somatosensoryCells, s.somatosensoryCells + s.somatosensoryCount), somatosensory);
    // Guards against a network whose relay cells reach none of these areas, where the comparisons
    // above would pass on empty lists.
    EXPECT_GT(s.visualCount + s.auditoryCount + s.somatosensoryCount, 0u);
    EXPECT_EQ(s.brainstemCount, 0u);  // the library has no brainstem cells
    EXPECT_TRUE(Logged("Sensory thalamocortical projections: Visual: " + std::to_string(visual.size()) +
                       ", Auditory: " + std::to_string(auditory.size()) + ", Somatosensory: " +
                       std::to_string(somatosensory.size()) + ";  Brainstem cells: 0"))
        << log;
    // Without the visual pathway no V1 count is logged.
    EXPECT_FALSE(Logged("Number of V1 sensory neurons"));
    EXPECT_EQ(s.v1SensoryNeuronCount, 0u);
}

TEST_F(StimulatorTest, ARelayCellCanBeInSeveralPopulationsOrInNone) {
    u32 first = kNoTriangle, second = kNoTriangle;
    std::vector<u32> relays;
    for (u32 n = 0; n < block->NumNeurons; ++n)
        if (NeuronTypeTables.typeCategory[Record(n).typeIndex] == CategoryThalamicRelay) relays.push_back(n);
    ASSERT_GE(relays.size(), 2u);
    first = TriangleOf(22);
    second = TriangleOf(5);
    // TriangleOf gives kNoTriangle when no cortical triangle has the label, and the case below
    // would then test nothing.
    ASSERT_NE(first, kNoTriangle);
    ASSERT_NE(second, kNoTriangle);
    // The first relay cell reaches area 22 and then area 5; the second reaches no area at all.
    const u32 both = relays[0], none = relays[1];
    // The targets are rewritten before the stimulator is created, since creation reads them to
    // fill the populations.
    BrainGeometry.AxonTargets[both].Triangle[0] = first;
    BrainGeometry.AxonTargets[both].Triangle[1] = second;
    // Clearing the third flag keeps a third area left over from growth out of the result; the
    // auditory expectation below depends on it.
    Record(both).flags = u8((Record(both).flags | NeuronTarget2Valid) & ~NeuronTarget3Valid);
    BrainGeometry.AxonTargets[none].Triangle[0] = kNoTriangle;
    Record(none).flags &= u8(~(NeuronTarget2Valid | NeuronTarget3Valid));
    CreateSensoryStimulator(block);
    const CSensoryStimulator& s = *SensoryStimulatorOf(block);
    const auto in = [](const u32* cells, u32 count, u32 n) { return std::find(cells, cells + count, n) != cells + count; };
    EXPECT_TRUE(in(s.somatosensoryCells, s.somatosensoryCount, both));
    EXPECT_TRUE(in(s.visualCells, s.visualCount, both));
    EXPECT_FALSE(in(s.auditoryCells, s.auditoryCount, both));
    EXPECT_FALSE(in(s.visualCells, s.visualCount, none));
    EXPECT_FALSE(in(s.auditoryCells, s.auditoryCount, none));
    EXPECT_FALSE(in(s.somatosensoryCells, s.somatosensoryCount, none));
}

TEST_F(StimulatorTest, EachMemberOfADrivenPopulationTakesOneDrawInTheirOrder) {
    CreateSensoryStimulator(block);
    CSensoryStimulator& s = *SensoryStimulatorOf(block);
    // Populations of known members: relay cells 0..39 auditory, 20..79 visual, 60..89 somatosensory.
    std::vector<u32> relays;
    for (u32 n = 0; n < block->NumNeurons; ++n)
        if (NeuronTypeTables.typeCategory[Record(n).typeIndex] == CategoryThalamicRelay) relays.push_back(n);
    ASSERT_GE(relays.size(), 90u);
    // The lists are refilled in place, so they need room for up to 60 entries whatever creation
    // put there. The ranges overlap on purpose: relay cells 20..39 and 60..79 are in two
    // populations and take a draw for each.
    s.auditoryCount = s.visualCount = s.somatosensoryCount = 0;
    for (u32 i = 0; i < 40; ++i) s.auditoryCells[s.auditoryCount++] = relays[i];
    for (u32 i = 20; i < 80; ++i) s.visualCells[s.visualCount++] = relays[i];
    for (u32 i = 60; i < 90; ++i) s.somatosensoryCells[s.somatosensoryCount++] = relays[i];
    const u32 init[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    SMwcRandom4 random;
    random.SeedFrom(init);

    // Every rate 0: not a single draw.
    s.Fire(&random, nullptr);
    // A zero rate has to skip its population outright: drawing and comparing would advance the
    // generator, and a draw of 0 would still pass the >= test.
    EXPECT_EQ(random.counter, 0u);

    // Auditory first, then visual, then somatosensory, one draw each member.
    const u32 auditory = 0x40000000u, visual = 0xFFFFFFFFu, somatosensory = 0xC0000000u;
    // The chances are about 1/4, 1 and 3/4, so about 10 + 60 + 22 of the 130 draws should fire.
    s.auditoryThreshold = auditory;
    s.visualThreshold = visual;
    s.somatosensoryThreshold = somatosensory;
    // The copy starts from the same state as the generator given to Fire, so it yields the same
    // draws; it must be taken before that call.
    SMwcRandom4 copy = random;
    std::vector<u32> expected;
    for (u32 i = 0; i < s.auditoryCount; ++i)
        if (auditory >= copy.Draw()) expected.push_back(s.auditoryCells[i]);
    for (u32 i = 0; i < s.visualCount; ++i)
        if (visual >= copy.Draw()) expected.push_back(s.visualCells[i]);
    for (u32 i = 0; i < s.somatosensoryCount; ++i)
        if (somatosensory >= copy.Draw()) expected.push_back(s.somatosensoryCells[i]);
    s.Fire(&random, nullptr);
    EXPECT_EQ(random.counter, 130u);
    EXPECT_GT(expected.size(), 60u);  // every visual member, some of the others
    EXPECT_LT(expected.size(), 130u);
    // The length comes from the expected list because firedCount is already back to 0, while the
    // entries themselves are still in place. A cell of two populations may appear twice.
    EXPECT_EQ(std::vector<u32>(s.firedCells, s.firedCells + expected.size()), expected);
    EXPECT_EQ(s.firedCount, 0u);  // handed over

    // The rate of the panel sets the threshold for the block's step.
    block->stepLength = 1.0f;
    // SetRate works out the threshold from the block's step length, so the step is set first. It
    // replaces the threshold written directly above.
    s.SetRate(StimulusPopulation::Visual, 10.0f);
    EXPECT_EQ(s.visualRate, 10.0f);
    EXPECT_EQ(s.Threshold(StimulusPopulation::Visual), 42949672u);
    s.SetRate(StimulusPopulation::Brainstem, 2.0f);
    EXPECT_EQ(s.brainstemThreshold, StimulusThreshold(2.0f, 1.0f));
}

TEST_F(StimulatorTest, FiredOncePerStepARateHoldsInSimulatedTime) {
    CreateSensoryStimulator(block);
    CSensoryStimulator& s = *SensoryStimulatorOf(block);
    // A visual population of 40 relay cells at 50 Hz and an auditory one of the same cells at
    // 10 Hz, fired for 20 s of 1 ms steps: 800 cell-seconds each, so the counts spread by about
    // 0.5 % and 1.1 % (one standard deviation).
    s.visualCount = 0;
    for (u32 n = 0; n < block->NumNeurons && s.visualCount < 40; ++n)
        if (NeuronTypeTables.typeCategory[Record(n).typeIndex] == CategoryThalamicRelay) s.visualCells[s.visualCount++] = n;
    ASSERT_EQ(s.visualCount, 40u);
    s.auditoryCount = 0;
    for (u32 i = 0; i < 40; ++i) s.auditoryCells[s.auditoryCount++] = s.visualCells[i];
    block->stepLength = 1.0f;
    s.SetRate(StimulusPopulation::Visual, 50.0f);
    s.SetRate(StimulusPopulation::Auditory, 10.0f);
    SMwcRandom4 random;
    const u32 init[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    random.SeedFrom(init);
    // Fired is a running count, so the rates are taken from the difference over the run.
    const u64 visual = s.Fired(StimulusPopulation::Visual), auditory = s.Fired(StimulusPopulation::Auditory);
    for (u32 step = 0; step < 20000; ++step) s.Fire(&random, nullptr);
    // Spikes per cell and second: 40 cells at 50 Hz over 20 s should give about 40000, and 40000 /
    // 40 / 20 = 50.
    const double visualHz = double(s.Fired(StimulusPopulation::Visual) - visual) / 40 / 20.0;
    const double auditoryHz = double(s.Fired(StimulusPopulation::Auditory) - auditory) / 40 / 20.0;
    // The bounds lie about six standard deviations out for the visual rate and over four for the
    // auditory one, and the fixed seed makes the result repeatable.
    EXPECT_GT(visualHz, 48.5);
    EXPECT_LT(visualHz, 51.5);
    EXPECT_GT(auditoryHz, 9.5);
    EXPECT_LT(auditoryHz, 10.5);
}

TEST_F(StimulatorTest, WithTheVisualPathwayTheV1SensoryNeuronsAreCounted) {
    // Set before creation, which is when the V1 neurons are counted and the line is logged.
    block->RetinalInput = 1;
    u32 expected = 0;
    for (u32 n = 0; n < block->NumNeurons; ++n) expected += IsV1SensoryNeuron(block, n);
    CreateSensoryStimulator(block);
    EXPECT_EQ(SensoryStimulatorOf(block)->v1SensoryNeuronCount, expected);
    EXPECT_TRUE(Logged("Number of V1 sensory neurons: " + std::to_string(expected))) << log;
}

TEST_F(StimulatorTest, ReleaseEmptiesTheListsAndKeepsTheRates) {
    CreateSensoryStimulator(block);
    CSensoryStimulator& s = *SensoryStimulatorOf(block);
    block->stepLength = 1.0f;
    s.SetRate(StimulusPopulation::Auditory, 3.0f);
    // Release drops the lists and counts but not the settings.
    s.Release();
    EXPECT_EQ(s.visualCells, nullptr);
    EXPECT_EQ(s.firedCells, nullptr);
    EXPECT_EQ(s.visualCount + s.auditoryCount + s.somatosensoryCount + s.brainstemCount, 0u);
    EXPECT_EQ(s.auditoryRate, 3.0f);
    EXPECT_EQ(s.auditoryThreshold, StimulusThreshold(3.0f, 1.0f));
    SMwcRandom4 random;
    const u32 init[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    random.SeedFrom(init);
    // The auditory threshold is still above 0 here, so Fire must go by the empty counts and leave
    // the null lists alone.
    s.Fire(&random, nullptr);  // nothing to fire from
    // A second release, and the destruction after it, must cope with lists that are already gone.
    s.Release();
    DestroySensoryStimulator(block);
    EXPECT_EQ(SensoryStimulatorOf(block), nullptr);
}

}  // namespace
