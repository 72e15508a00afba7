#pragma once
// The worker threads of network construction's threaded phases: one per compute worker of the
// block, placed where the thread layout places that worker, each handed its index and node. The
// calling thread waits for them and may print progress between its waits.
#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

#include <functional>

/// Worker threads of a phase: the block's worker count, at least 1 and at most 255.
u32 PhaseWorkerCount(const SSimulationBlock* block);
/// The NUMA node of worker `worker` in the block's thread layout (0 without one).
u8 PhaseWorkerNode(const SSimulationBlock* block, u32 worker);

/// Runs body(worker, node) on `workers` threads and returns when all have returned. The caller
/// waits in rounds of `roundMs` (0: until the next worker ends) and calls `afterWait` after
/// every wait, whether a worker ended or not.
void RunPhaseWorkers(const SSimulationBlock* block, u32 workers, const std::function<void(u32 worker, u8 node)>& body,
                     u32 roundMs, const std::function<void()>& afterWait);
