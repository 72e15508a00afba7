#pragma once
// The step counter as the tests read it from another thread than the one stepping.
#include "SimulationBlock.h"

#include <atomic>

/// The step counter as another thread reads it while the serial end writes it.
inline u64 StepOf(SSimulationBlock* b) { return std::atomic_ref<u64>(b->stepCounter).load(); }
