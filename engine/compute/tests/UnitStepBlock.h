#pragma once
// The step constants of networks built in code (the step tests' networks and the benchmark's
// synthetic network): 1 ms steps, the default receptor time constants with their per-step decay,
// and every experiment switch on, so that no neuron, layer or receptor is held.
#include "SimulationBlock.h"

#include <cmath>
#include <cstring>

inline void SetUnitStepConstants(SSimulationBlock* block) {
    block->stepLength = 1.0f;
    block->stepsPerMs = 1.0f;
    block->stepsPerMsInt = 1;
    block->TauAMPA = 5;
    block->TauNMDA = 150;
    block->TauGABAa = 6;
    block->TauGABAb = 150;
    const f32 taus[4] = {5.0f, 150.0f, 6.0f, 150.0f};
    for (int i = 0; i < 4; ++i) block->conductanceDecay[i] = f32(std::exp(-1.0 / taus[i]));
    memset(block->experimentHemisphere, 1, sizeof block->experimentHemisphere);
    memset(block->experimentLayer, 1, sizeof block->experimentLayer);
    memset(block->experimentReceptor, 1, sizeof block->experimentReceptor);
}
