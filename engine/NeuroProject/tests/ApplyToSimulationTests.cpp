// Copying the project's options into the simulation block and what is derived there.
#include "LogCapture.h"
#include "NeuroProject/NeuroProject.h"
#include "SimulationBlock.h"
#include "VisualMapLayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

// Gives each test its own block with defaults and a project that points to it. The two options set
// here are a base of 32768 neurons and the special tract count 44444, which tests change when they
// need others.
class ApplyToSimulationTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        InitializeStateLock(block.get());
        SetBlockDefaults(block.get(), true);
        project.block = block.get();
        project.params.NumNeurons = 32768;
        project.params.TractCount = 44444;
    }
    void TearDown() override {
        // The layout is released with free while the block still exists; the unique_ptr destroys
        // the block only later, with the fixture. Tests without retinal input leave the pointer
        // null, which free accepts.
        free(block->visualMapLayout);
        DeleteStateLock(block.get());
        LogCaptureTest::TearDown();
    }

    // Declared before the project, so it is destroyed after it and the project's raw pointer stays
    // valid for the project's whole life.
    std::unique_ptr<SSimulationBlock> block = std::make_unique<SSimulationBlock>();
    CNeuroProject project;
};

TEST_F(ApplyToSimulationTest, OptionsAreCopiedIntoTheBlock) {
    SProjectParams& p = project.params;
    // Switches are given values other than 1 to show that the block receives a plain 0 or 1: both
    // the 7 here and the 3 below arrive as 1.
    p.IgnoreAxonLaminarLimitsInh = 7;
    p.FlattenSubcorticalRegions = 3;
    p.InjectCurrent = 1.5f;
    p.InjectCurrentV1 = 2.5f;
    p.InjectCurrentTha = 3.5f;
    p.NoiseCurrentTha = 150.0f;
    p.TauAMPA = 4, p.TauNMDA = 140, p.TauGABAa = 7, p.TauGABAb = 160;
    p.SpikeVelocityFastAxon = 2.0f, p.SpikeVelocitySlowAxon = 0.2f;
    p.SynsPerCompMax = 33;
    p.SynCountMax = 9000;
    p.ForceSingleCompartmentNeurons = 1;
    p.SynWeightRandomizeE = 1;
    // Walks ten weights as one run of floats from SynWeightMinE on. The project's options and the
    // block must both keep these fields adjacent and in the same order, or this loop and the one
    // that checks the copy go wrong.
    f32* weights = &p.SynWeightMinE;
    for (int i = 0; i < 10; ++i) weights[i] = f32(i + 1);
    p.DsiFaThreshold = 1.1f, p.DsiTurningAngle = 45, p.DsiTractSmoothing = 0.3f, p.DsiTractMinLength = 20,
    p.DsiTractMaxLength = 300, p.GmTractMaxDist = 2.5f;
    p.MappingPrecision = 2;
    project.ApplyToSimulation();

    EXPECT_EQ(block->IgnoreAxonLaminarLimitsInh, 1);
    EXPECT_EQ(block->FlattenSubcorticalRegions, 1);
    EXPECT_EQ(block->NumNeurons, 32768u);
    EXPECT_EQ(block->InjectCurrent, 1.5f);
    EXPECT_EQ(block->InjectCurrentV1, 2.5f);
    EXPECT_EQ(block->InjectCurrentTha, 3.5f);
    EXPECT_EQ(block->NoiseCurrentTha, 150.0f);
    EXPECT_EQ(block->TauAMPA, 4.0f);
    EXPECT_EQ(block->TauNMDA, 140.0f);
    EXPECT_EQ(block->TauGABAa, 7.0f);
    EXPECT_EQ(block->TauGABAb, 160.0f);
    EXPECT_EQ(block->SpikeVelocityFastAxon, 2.0f);
    EXPECT_EQ(block->SpikeVelocitySlowAxon, 0.2f);
    EXPECT_EQ(block->SynsPerCompMax, 33);
    EXPECT_EQ(block->SynCountMax, 9000u);
    EXPECT_EQ(block->ForceSingleCompartmentNeurons, 1);
    EXPECT_EQ(block->SynWeightRandomizeE, 1);
    const f32* copied = &block->SynWeightMinE;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(copied[i], f32(i + 1)) << i;
    EXPECT_EQ(block->DsiFaThreshold, 1.1f);
    EXPECT_EQ(block->DsiTurningAngle, 45.0f);
    EXPECT_EQ(block->DsiTractSmoothing, 0.3f);
    EXPECT_EQ(block->DsiTractMinLength, 20.0f);
    EXPECT_EQ(block->DsiTractMaxLength, 300.0f);
    EXPECT_EQ(block->GmTractMaxDist, 2.5f);
    // Whatever MappingPrecision says, tracts map diffusely, and the load says so every time.
    EXPECT_EQ(block->MappingPrecision, 0);
    EXPECT_TRUE(Logged("Workaround:  forcing tract mapping precision to diffuse!\n"));
    log.clear();
    // Even with the option already at 0 the message comes again, and it is the only line the call
    // logs.
    p.MappingPrecision = 0;
    project.ApplyToSimulation();
    EXPECT_EQ(LineCount(), 1u);
    EXPECT_TRUE(Logged("Workaround:  forcing tract mapping precision to diffuse!\n"));
}

TEST_F(ApplyToSimulationTest, TractCountOf44444MeansFourPerNeuron) {
    // 44444 is a marker and not a count: with 32768 neurons it becomes 4 * 32768 = 131072, while
    // its neighbour 44445 is taken literally.
    const struct {
        i32 tractCount;
        i32 neurons;
        u32 expected;
    } cases[] = {
        {44444, 32768, 131072},
        {44445, 32768, 44445},
        {2048, 32768, 2048},
        {44444, 16777216, 67108864},
        {44444, 1 << 27, 1u << 28},          // four per neuron, at most 2^28
        {44444, (1 << 26) + 64, 1u << 28},
    };
    // The last two cases exceed the cap: 4 * 2^27 is 2^29, and 4 * (2^26 + 64) is 2^28 + 256; both
    // end at 2^28. The 16777216 neurons before them give 67108864, which is below it.
    for (const auto& c : cases) {
        project.params.TractCount = c.tractCount;
        project.params.NumNeurons = c.neurons;
        project.ApplyToSimulation();
        EXPECT_EQ(block->TractCount, c.expected) << c.tractCount << " " << c.neurons;
    }
}

TEST_F(ApplyToSimulationTest, NetworkSizeFactorBoundsAreExclusive) {
    // The pairs on either side of a threshold show that the threshold itself belongs to the larger
    // size: 29999 still gives 0.4 and 30000 already gives 0.3.
    const struct {
        u32 neurons;
        f32 factor;
    } cases[] = {
        {4096, 0.4f},    {29999, 0.4f},    {30000, 0.3f},     {49999, 0.3f},    {50000, 0.225f},
        {100000, 0.15f}, {200000, 0.133f}, {500000, 0.1f},    {799999, 0.1f},   {800000, 0.0666f},
        {1500000, 0.05f}, {16777216, 0.05f},
    };
    for (const auto& c : cases) EXPECT_EQ(NetworkSizeFactor(c.neurons), c.factor) << c.neurons;
    project.params.NumNeurons = 30000;
    project.ApplyToSimulation();
    EXPECT_EQ(block->sizeFactor, 0.3f);
}

TEST_F(ApplyToSimulationTest, AxonalDelayIsClampedAndTurnedIntoSteps) {
    // The delay is clamped to 0 through 1001 first, then multiplied by the steps per millisecond
    // and truncated: 2.6 * 2 = 5.2 gives 5 steps, and 5000 becomes 1001. Negative delays and NaN
    // both end as 0.
    const struct {
        f32 delay;
        f32 stepsPerMs;
        f32 stored;
        u16 steps;
    } cases[] = {
        {5000.0f, 1.0f, 1001.0f, 1001}, {1001.0f, 2.0f, 1001.0f, 2002}, {0.5f, 1.0f, 0.5f, 0},
        {1.0f, 1.0f, 1.0f, 1},          {2.6f, 2.0f, 2.6f, 5},          {0.0f, 1.0f, 0.0f, 0},
        {-3.0f, 1.0f, 0.0f, 0},         {NAN, 1.0f, 0.0f, 0},
    };
    for (const auto& c : cases) {
        project.params.MaxAxonalDelay = c.delay;
        // The step rate belongs to the block and not to the options, so it has to be in place
        // before ApplyToSimulation derives the step count from it.
        block->stepsPerMs = c.stepsPerMs;
        project.ApplyToSimulation();
        EXPECT_EQ(block->MaxAxonalDelay, c.stored) << c.delay;
        EXPECT_EQ(block->maxAxonalDelaySteps, c.steps) << c.delay;
    }
}

TEST_F(ApplyToSimulationTest, RetinalInputAddsThePathwayNeurons) {
    // Without retinal input the count is exactly the option.
    project.params.RetinaVideoSource = 2;
    project.ApplyToSimulation();
    EXPECT_EQ(block->NumNeurons, 32768u);
    EXPECT_EQ(block->RetinalInput, 0);
    EXPECT_EQ(block->retinaVideoSource1, 0);
    EXPECT_EQ(block->retinaVideoSource2, 1);
    EXPECT_EQ(block->visualMapLayout, nullptr);

    // 320 x 240 x 2 cells at scale 0.5: 38400, a quarter and a half of it.
    project.params.RetinalInput = 1;
    project.params.RetinaVideoSource = 1;
    project.ApplyToSimulation();
    EXPECT_EQ(block->RetinalInput, 1);
    EXPECT_EQ(block->retinaVideoSource1, 1);
    EXPECT_EQ(block->retinaVideoSource2, 0);
    // The scale applies to width and height alike: 320 * 240 * 2 = 153600, times 0.5 * 0.5, is
    // 38400. With 9600 and 19200 added, the total is 67200.
    EXPECT_EQ(block->retinaPopulationSizes[0], 38400u);
    EXPECT_EQ(block->retinaPopulationSizes[1], 9600u);
    EXPECT_EQ(block->retinaPopulationSizes[2], 19200u);
    EXPECT_EQ(block->retinaPopulationTotal[0], 67200u);
    EXPECT_EQ(block->retinaPopulationTotal[1], 67200u);
    EXPECT_EQ(block->NumNeurons, 32768u + 67200u);
    // The size factor is chosen before the pathway is added.
    EXPECT_EQ(block->sizeFactor, 0.3f);

    // The layout: each side sees half the retina, 160 x 240 pixels, whose LGN map at scale 0.5
    // has 80 x 120 pixels: four relay cells a pixel make the 38400.
    const SVisualMapLayout* d = block->visualMapLayout;
    // Must stop the test on failure, because the checks below read through the pointer.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->retinaWidth, 320u);
    EXPECT_EQ(d->retinaHeight, 240u);
    EXPECT_EQ(d->perSide.retinalMapWidth, 160u);
    EXPECT_EQ(d->perSide.retinalMapHeight, 240u);
    EXPECT_EQ(d->perSide.lgnMapWidth, 80u);
    EXPECT_EQ(d->perSide.lgnMapHeight, 120u);
    EXPECT_EQ(4 * d->perSide.lgnMapWidth * d->perSide.lgnMapHeight, block->retinaPopulationSizes[0]);
    EXPECT_EQ(d->retinaSize[0], 320.0f);
    EXPECT_EQ(d->retinaSize[1], 240.0f);
    EXPECT_EQ(d->halfRetinaSize[0], 160.0f);
    EXPECT_EQ(d->halfRetinaSize[1], 240.0f);
    EXPECT_EQ(d->lgnSize[0], 80.0f);
    EXPECT_EQ(d->lgnSize[1], 120.0f);
    EXPECT_EQ(d->reserved, 0u);
    EXPECT_EQ(d->scale, 0.5f);

    // A block that does not size the pathway from the retina adds nothing.
    free(block->visualMapLayout);
    block->visualMapLayout = nullptr;
    block->retinaPopulations = 0;
    project.ApplyToSimulation();
    // Also shows that the count starts again from the option on each call and does not grow from
    // the 99968 of the call before.
    EXPECT_EQ(block->NumNeurons, 32768u);
    EXPECT_EQ(block->visualMapLayout, nullptr);
}

TEST_F(ApplyToSimulationTest, WithoutABlockNothingHappens) {
    project.block = nullptr;
    // The call returns before the tract mapping message that it otherwise logs each time, hence
    // the empty log.
    project.ApplyToSimulation();
    EXPECT_EQ(log, "");
}

}  // namespace
