#pragma once
// A zeroed simulation block with its state lock and steps of 1 ms, running or paused, for the tests
// of what follows a run's state and counters (the speed counter, the benchmark view).
#include "SimulationBlock.h"

#include <cstring>

struct SRunStateBlock {
    SRunStateBlock() {
        memset(&b, 0, sizeof b);
        InitializeStateLock(&b);
        b.stepLength = 1.0f;
    }
    ~SRunStateBlock() { DeleteStateLock(&b); }
    SRunStateBlock(const SRunStateBlock&) = delete;
    SRunStateBlock& operator=(const SRunStateBlock&) = delete;
    void Running(bool on) { b.simulationState = on ? SimulationRunning : SimulationPaused; }
    SSimulationBlock b;
};
