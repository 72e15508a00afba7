#pragma once
// The run's settings of a test's block, as a start would make them of it: the block's worker count
// and the record's defaults for the rest. A test that builds or steps a network without a start
// hands these (changed where the test says) to the network build and the compute manager.
#include "RunSettings.h"
#include "SimulationBlock.h"

inline SRunSettings RunSettingsOf(const SSimulationBlock* block) {
    SRunSettings settings;
    settings.workerCount = block->workerCount;
    return settings;
}
