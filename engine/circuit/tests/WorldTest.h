#pragma once
// A test on the shared synthetic-brain world, with the log captured: the block at the build's
// defaults, a generator of fixed start values, and helpers to place a network and give it the
// provisional soma compartments of the build.
#include "testsupport/circuit/CircuitWorld.h"
#include "LogCapture.h"
#include "circuit/CircuitBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

inline f32 Distance(const f32* a, const f32* b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

class CWorldTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        world = SharedWorld();
        ASSERT_TRUE(world->ok) << log;
        block = world->block.get();
        block->RetinalInput = 0;
        block->FlattenSubcorticalRegions = 0;
        block->SynsPerCompMax = 40;
        block->ForceSingleCompartmentNeurons = 0;
        const u32 init[8] = {11, 22, 33, 44, 55, 66, 77, 88};
        random.SeedFrom(init);
    }
    void TearDown() override {
        if (world) {
            for (SNeuronRecord& r : world->pool) r.compartments = nullptr, r.compartmentCount = 0;
        }
        LogCaptureTest::TearDown();
    }
    /// A network of `neurons` with every soma placed.
    void Place(u32 neurons) {
        world->Network(neurons);
        PlaceNeuronSomata(block, &random, 0, 0);
    }
    /// The build's provisional somata: each soma in a compartment of its own, the record's first
    /// points cleared for the axon targets.
    void MakeProvisionalSomata() {
        const u32 n = u32(world->pool.size());
        somata.assign(n, SCompartment{});
        for (u32 i = 0; i < n; ++i) {
            SNeuronRecord& r = world->pool[i];
            memcpy(somata[i].position, &r.axonTargets[0].x, 3 * sizeof(f32));
            r.compartments = &somata[i];
            memset(r.axonTargets, 0, sizeof r.axonTargets);
        }
    }
    SNeuronRecord& Record(u32 i) { return world->pool[i]; }
    const SNeuron* TypeOf(u32 i) { return world->project.neuronTypes[world->pool[i].typeIndex]; }

    CCircuitWorld* world = nullptr;
    SSimulationBlock* block = nullptr;
    SMwcRandom4 random;
    std::vector<SCompartment> somata;
};
