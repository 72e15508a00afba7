#pragma once
// The worker threads of network construction's threaded phases: one per compute worker of the
// block, placed where the thread layout places that worker, each handed its index and node. The
// calling thread waits for them and may print progress between its waits.
#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

#include <functional>

/// The workers a threaded phase runs on: how many, and where the thread layout places each. A
/// phase's entry reads them from the block once (PhaseWorkersOf) and its work takes this record.
struct SPhaseWorkers {
    const SThreadLayout* layout = nullptr;  ///< the compute workers' placement, or null
    u32 count = 1;                          ///< worker threads of the phase
};
/// The block's workers: its worker count (checked when the simulation started) and its layout.
SPhaseWorkers PhaseWorkersOf(const SSimulationBlock* block);

/// The NUMA node of worker `worker` in the workers' thread layout (0 without one).
u8 PhaseWorkerNode(const SPhaseWorkers& workers, u32 worker);

/// Runs body(worker, node) on `workers` threads and returns when all have returned. The caller
/// waits in rounds of `roundMs` (0: until the next worker ends) and calls `afterWait` after
/// every wait, whether a worker ended or not.
void RunPhaseWorkers(const SPhaseWorkers& placement, u32 workers, const std::function<void(u32 worker, u8 node)>& body,
                     u32 roundMs, const std::function<void()>& afterWait);
