#pragma once
// The step constants of networks built in code (the step tests' networks and the benchmark's
// synthetic network): 1 ms steps, the default receptor time constants with their per-step decay,
// and every experiment switch on, so that no neuron, layer or receptor is held; and their thread
// layout, workers and neurons split evenly over the nodes.
#include "SimulationBlock.h"
#include "runtime/Topology.h"

#include "platform/SysInfo.h"

#include <algorithm>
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

/// Lays out `threads` workers and `neurons` neurons evenly over `nodes` nodes (the first workers
/// on node 0) in `layout` and gives the block the layout and its node ranges. Every worker
/// prefers its own processor and may run on any of the first 64.
inline void FillEvenThreadLayout(SSimulationBlock* block, SThreadLayout& layout, u32 neurons, u32 threads,
                                 u32 nodes) {
    memset(&layout, 0, sizeof layout);
    const u32 cpus = std::min<u32>(platform::OnlineProcessorCount(), 64);
    layout.workerCount = threads;
    layout.logicalCount = threads;
    layout.nodeCount = nodes;
    for (u32 w = 0; w < threads; ++w) {
        const u32 node = w * nodes / threads;
        layout.workers[w].affinity.mask = cpus >= 64 ? ~0ull : ((1ull << cpus) - 1);
        layout.workers[w].idealProcessor.number = u8(w % cpus);
        layout.workers[w].cpuIndex = w % cpus;
        layout.workers[w].node = u16(node);
        layout.workerNode[w] = u8(node);
        ++layout.nodes[node].workerCount;
        ++layout.nodes[node].allWorkerCount;
    }
    block->NumNeurons = neurons;
    block->nodeCount = nodes;
    for (u32 k = 0; k < nodes; ++k) {
        const u32 first = neurons * k / nodes, end = neurons * (k + 1) / nodes;
        layout.nodes[k].firstNeuron = first;
        layout.nodes[k].endNeuron = end;
        block->nodeRanges[k] = SNeuronIndexRange{first, end};
    }
    block->threadLayout = &layout;
    block->workerCount = threads;
}
