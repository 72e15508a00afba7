/*
 * Builds a small network whose every value can be worked out from a neuron's index, and gives the
 * renderers fixed tracts and projections to go with it. MiniNeuron is the shared source of those
 * values, so the records, the described synapses and the voxel grid agree without a stored table.
 * CMiniNet zeroes a block, sets its node ranges and makes the neuron records; BuildMiniNet then
 * reserves node memory, lays out compartments, has the synapses filled in and sorts the neurons
 * into voxels. Reservations must precede allocations, and compartments must precede synapses. The
 * destructor takes it all down and frees the block last.
 */
#include "MiniNet.h"

#include "NeuroDraw/boxRender.h"
#include "NeuroDraw/lineRender.h"
#include "NeuronIndex.h"
#include "circuit/NetworkBuild.h"
#include "compute/ComputeMgr.h"
#include "compute/FiringsBuffer.h"
#include "compute/SynapticDelivery.h"
#include "control/EngineContext.h"
#include "control/simulationControl.h"
#include "runtime/OutOfMemory.h"
#include "runtime/ProcessSetup.h"
#include "runtime/cachedMalloc.h"
#include "runtime/memoryManager.h"
#include "testsupport/compute/DescribedRecords.h"
#include "varnel/VarnelEvent.h"
#include "testsupport/compute/RunSettingsOf.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Both the delays in MiniNetDescription and the ring length in BuildMiniNet come from this value,
// so changing it here keeps the two in step.
constexpr u32 kLongestDelay = 5;

// The sources of neuron n's soma synapses: neighbours in index order on both sides, so that
// with two pools every pool feeds the other.
u32 SourceOf(u32 n, u32 k, u32 count) { return (n + 1 + k * (count / 4 + 1)) % count; }

// Two polylines of eight xyz points, with coordinates from 1 to 15 so that they stay inside the
// 16-cell volume. The floats lie without gaps, so a pointer to a tract's first coordinate reaches
// all 24 values.
const f32 kTractPoints[2][8][3] = {
    {{1, 1, 1}, {3, 2, 2}, {5, 3, 3}, {7, 4, 5}, {9, 6, 7}, {11, 8, 9}, {13, 10, 11}, {15, 12, 14}},
    {{15, 1, 8}, {13, 3, 8}, {11, 5, 8}, {9, 7, 8}, {7, 9, 8}, {5, 11, 8}, {3, 13, 8}, {1, 15, 8}},
};

class CMiniTracts final : public ITractLineSource {
public:
    u32 Count(const CSimulationView&) const override { return 2; }
    bool Tract(const CSimulationView&, u32 index, STractPolyline* out) const override {
        // An index past the last tract leaves *out untouched, so a caller must look at the result
        // first.
        if (index >= 2) return false;
        *out = STractPolyline{&kTractPoints[index][0][0], 8, kTractLineLayerFlag, true};
        return true;
    }
};

class CMiniLines final : public ILineNetworkSource {
public:
    explicit CMiniLines(bool v1) : v1Targets(v1) {}
    u32 SomaTriangle(const CSimulationView&, u32 neuron) const override { return neuron % 7; }
    // The k-th projection uses tract k - 1, and ~0u marks the local one. There is no upper bound
    // on k: k = 3 names tract 2, for which TractPoints answers null with a count of 0.
    bool Projection(const CSimulationView&, u32 neuron, u32 k, u32* triangle, u32* tract) const override {
        *triangle = k == 0 ? neuron % 7 : 100 + k;
        *tract = k == 0 ? ~0u : k - 1;
        return true;
    }
    u32 TractCount(const CSimulationView&) const override { return 2; }
    const f32* TractPoints(const CSimulationView&, u32 tract, u32* count) const override {
        if (tract >= 2) {
            *count = 0;
            return nullptr;
        }
        *count = 8;
        return &kTractPoints[tract][0][0];
    }
    bool Mapped(const CSimulationView&, u32) const override { return v1Targets; }
    bool OnV1(const CSimulationView&, u32 neuron) const override { return v1Targets && neuron % 2 == 0; }

private:
    bool v1Targets;
};

}  // namespace

SNetworkSources MiniNetSources(bool v1Targets) {
    // The returned struct holds plain pointers to these objects, so they are static and outlive
    // it. The line source has two instances because its V1 setting is fixed at construction.
    static const CMiniTracts tracts;
    static const CMiniLines lines(false), v1Lines(true);
    SNetworkSources sources = EngineNetworkSources();
    sources.tracts = &tracts;
    sources.network = v1Targets ? &v1Lines : &lines;
    return sources;
}

SNetworkDescription MiniNetDescription(u32 count) {
    SNetworkDescription d;
    d.types = {InlineCellType("Mini", 0, true, -65.0f)};
    // A new population starts wherever the compartment count changes; n == 0 is tested first
    // because back() needs a non-empty list. The counts cycle 1, 2, 3, 4, so neighbours differ and
    // each population holds one neuron.
    for (u32 n = 0; n < count; ++n)
        if (n == 0 || MiniNeuron(n, count).compartments != d.populations.back().compartments)
            d.populations.push_back({"Mini", 1, MiniNeuron(n, count).compartments, u8(n % 6)});
        else ++d.populations.back().count;
    for (u32 n = 0; n < count; ++n)
        for (u32 k = 0; k < kMiniNetSynapses; ++k) {
            // With 24 neurons the sources lie 24 / 4 + 1 = 7 apart: neuron 0 hears 1, 8, 15 and
            // 22, two from each half.
            const u32 from = SourceOf(n, k, count);
            // For n = 3 and k = 1 the weight is 1.5 and the delay 1 + 4 % 5 = 5 steps; k = 2 gives
            // 2.0 and wraps to a delay of 1.
            d.synapses.push_back(SDescribedSynapse{n, 0, MakeSynapseSource(from, SourceNetworkNeuron), 1.0f + 0.5f * f32(k),
                                                   u16(1 + (n + k) % kLongestDelay), !(MiniNeuron(from, count).flags & 1)});
        }
    return d;
}

// Depends on n alone. Somas fill a 4 x 4 x 4 grid at 2, 5.5, 9 and 12.5 on each axis, x fastest:
// neuron 5 sits at (5.5, 5.5, 2). From n = 64 on the positions repeat.
SMiniNeuron MiniNeuron(u32 n, u32 count) {
    (void)count;
    SMiniNeuron m{};
    m.soma[0] = 2.0f + f32(n % 4) * 3.5f;
    m.soma[1] = 2.0f + f32((n / 4) % 4) * 3.5f;
    m.soma[2] = 2.0f + f32((n / 16) % 4) * 3.5f;
    m.compartments = u8(1 + n % 4);
    // The moduli differ so that the bits occur in several combinations: neuron 0 gets 0x0D, neuron
    // 4 gets 0 and neuron 9 gets 0x04.
    m.flags = u8((n % 5 != 4 ? 0x01 : 0) | (n % 3 == 0 ? 0x04 : 0) | (n % 6 == 0 ? 0x08 : 0));
    return m;
}

void BuildMiniNet(SSimulationBlock* block, const SRunSettings&) {
    const u32 N = block->NumNeurons;
    const u32 nodes = block->nodeCount ? block->nodeCount : 1;
    // What the block already has is kept, so the build works both on a prepared block and on one
    // that lacks the event, the managers or the records.
    if (!block->stepDoneEvent) {
        auto* done = new CVarnelEvent(nullptr, 0, 0);
        done->AddRef();
        block->stepDoneEvent = done;
    }
    if (!block->memoryManager) block->memoryManager = CreateMemoryManager(&block->claimedMemory, nodes);
    if (!block->cachedMalloc) block->cachedMalloc = CachedMallocInit(&block->claimedMemory, nodes, 16);
    DeriveStartValues(block);
    if (!block->singleNeuronPool && !block->nodeNeuronPools[0]) AllocateNeuronRecords(block);
    free(block->neuronRates);
    block->neuronRates = static_cast<f32*>(AlignedZeroed(sizeof(f32) * (N ? N : 1)));

    // Each node's memory holds its records' compartments, their synapse storage and their
    // terminals (each synapse is a terminal of its source).
    std::vector<u32> terminalCount(N, 0);
    // For a fixed k, SourceOf maps the neurons one to one onto themselves, so each neuron ends up
    // as the source of exactly kMiniNetSynapses terminals.
    for (u32 n = 0; n < N; ++n)
        for (u32 k = 0; k < kMiniNetSynapses; ++k) ++terminalCount[SourceOf(n, k, N)];
    SMemoryManager* mm = block->memoryManager;
    for (u32 d = 0; d < nodes; ++d) {
        const SNodeNeurons local = NodeNeuronsOf(block, d);
        u64 bytes = 4096;
        // Counts four compartments for every neuron, the largest number MiniNeuron gives, plus
        // slack for alignment, so the reservation does not depend on which neurons fall into the
        // node.
        for (u32 i = 0; i < local.count; ++i)
            bytes += 4 * sizeof(SCompartment) + 64 + 4 * 32 + 64 + u64(terminalCount[local.first + i]) * sizeof(SAxonTerminal) + 16;
        ReserveNodeMemory(mm, u8(d), bytes, false);
        block->nodeReservationSizes[d] = bytes;
        SetSynapseCapacity(mm, u64(local.count) * kMiniNetSynapses, u8(d));
    }
    u32 maxCompartments = 1;
    u64 compartments = 0;
    for (u32 d = 0; d < nodes; ++d) {
        const SNodeNeurons local = NodeNeuronsOf(block, d);
        for (u32 i = 0; i < local.count; ++i) {
            const u32 n = local.first + i;
            const SMiniNeuron m = MiniNeuron(n, N);
            SNeuronRecord& r = local.records[i];
            // Whatever is not assigned below stays zero, so this must come before the fields and
            // the compartment pointer are set.
            memset(&r, 0, sizeof r);
            r.flags = m.flags;
            r.compartmentCount = m.compartments;
            r.Gup = 0.5f;
            r.Gdn = 0.25f;
            for (u32 p = 0; p < 3; ++p)
                r.axonTargets[p] = SAxonTarget{m.soma[0] + 1.0f + f32(p), m.soma[1], m.soma[2] + 0.5f * f32(p), 0.0f};
            r.compartments = static_cast<SCompartment*>(
                AllocateNodeMemoryAligned(mm, u8(d), sizeof(SCompartment) * m.compartments, 64));
            memset(r.compartments, 0, sizeof(SCompartment) * m.compartments);
            for (u32 c = 0; c < m.compartments; ++c) {
                SCompartment& comp = r.compartments[c];
                comp.position[0] = m.soma[0];
                comp.position[1] = m.soma[1] + 0.5f * f32(c);
                comp.position[2] = m.soma[2];
                comp.layer = u8(n % 6);
                // The compartments form a chain. Index 0 is the soma and never a child, so 0 can
                // mean "no child": with three compartments the child links are 1, 2, 0 and the
                // parents none, 0, 1.
                const u8 child = c + 1 < m.compartments ? u8(c + 1) : 0;
                comp.links = MakeCompartmentLinks(child, 0, c ? u8(c - 1) : kNoParentCompartment);
                comp.v = comp.vTrace = -65.0f;
                comp.vTraceRing[0] = comp.vTraceRing[1] = comp.vTraceRing[2] = -65.0f;
                comp.ltdScale = 1.0f;
                comp.lastSpikeStep = ~u64(0);
            }
            maxCompartments = std::max<u32>(maxCompartments, m.compartments);
            compartments += m.compartments;
        }
    }
    // The synapses and their terminals, as the description gives them.
    SDescribedRecords filled;
    std::string error;
    // Runs after the loop above because the filler works on the records and compartments made
    // there. On failure the process aborts, since no test could use a half-filled network.
    if (!FillDescribedRecords(block, MiniNetDescription(N), &filled, &error)) {
        fprintf(stderr, "mini network: %s\n", error.c_str());
        abort();
    }
    // The bounds start inverted so that the first soma sets both ends. They cover the somas only,
    // not the further compartments.
    for (int a = 0; a < 3; ++a) {
        block->boundsMin[a] = FLT_MAX;
        block->boundsMax[a] = -FLT_MAX;
    }
    for (u32 n = 0; n < N; ++n) {
        const SMiniNeuron m = MiniNeuron(n, N);
        for (int a = 0; a < 3; ++a) {
            block->boundsMin[a] = std::min(block->boundsMin[a], m.soma[a]);
            block->boundsMax[a] = std::max(block->boundsMax[a], m.soma[a]);
        }
    }
    // With 24 neurons this is 96 synapses and, at 1 + 2 + 3 + 4 compartments per four neurons, 60
    // compartments.
    block->networkTotalB = u64(N) * kMiniNetSynapses;
    block->networkTotalC = u32(compartments);
    block->maxCompartments = maxCompartments;
    block->delayRingLength = DelayRingLengthFor(kLongestDelay);

    // The neuron voxel grid: one voxel per volume cell.
    SNeuronVoxelGrid& grid = block->neuronVoxelGrid;
    // Frees the arrays of an earlier build on the same block; on a zeroed block the pointers are
    // null and free does nothing.
    free(grid.neuronVoxelRecords);
    free(grid.neuronVoxelList);
    grid.neuronVoxelsPerUnit = 1.0f;
    for (int a = 0; a < 3; ++a) grid.neuronVoxelCells[a] = block->volumeSize[a] ? block->volumeSize[a] : kMiniNetVolume;
    const u32 voxels = grid.neuronVoxelCells[0] * grid.neuronVoxelCells[1] * grid.neuronVoxelCells[2];
    grid.neuronVoxelRecords = static_cast<SNeuronVoxel*>(AlignedZeroed(sizeof(SNeuronVoxel) * voxels));
    grid.neuronVoxelList = static_cast<u32*>(AlignedZeroed(sizeof(u32) * (N ? N : 1)));
    auto voxelOf = [&](u32 n) {
        const SMiniNeuron m = MiniNeuron(n, N);
        u32 v[3];
        // Truncates to the cell and clamps to the last one, so a volume smaller than the grid of
        // somas still gives a valid index. Neuron 5 falls into cell (5, 5, 2), which is voxel 5 +
        // 16 * (5 + 16 * 2) = 597.
        for (int a = 0; a < 3; ++a) v[a] = std::min(u32(m.soma[a] * grid.neuronVoxelsPerUnit), grid.neuronVoxelCells[a] - 1);
        return v[0] + grid.neuronVoxelCells[0] * (v[1] + grid.neuronVoxelCells[1] * v[2]);
    };
    // A counting sort in three passes: count per voxel, turn the counts into start offsets, then
    // place the neurons.
    for (u32 n = 0; n < N; ++n) ++grid.neuronVoxelRecords[voxelOf(n)].count;
    u32 start = 0;
    for (u32 v = 0; v < voxels; ++v) {
        grid.neuronVoxelRecords[v].start = start;
        start += grid.neuronVoxelRecords[v].count;
        // Reset because the last pass uses count as its write position and brings it back to the
        // full number. Neurons within a voxel end up in ascending order.
        grid.neuronVoxelRecords[v].count = 0;
    }
    for (u32 n = 0; n < N; ++n) {
        SNeuronVoxel& cell = grid.neuronVoxelRecords[voxelOf(n)];
        grid.neuronVoxelList[cell.start + cell.count++] = n;
    }
}

void ReleaseMiniNetData(SSimulationBlock* block) {
    SNeuronVoxelGrid& grid = block->neuronVoxelGrid;
    free(grid.neuronVoxelRecords);
    free(grid.neuronVoxelList);
    // Cleared so that a second release or a new build does not free the same memory again.
    grid.neuronVoxelRecords = nullptr;
    grid.neuronVoxelList = nullptr;
}

CMiniNet::CMiniNet(u32 neurons, u32 nodes) {
    InitializeEngineProcess();
    block = static_cast<SSimulationBlock*>(aligned_alloc(16, sizeof(SSimulationBlock)));
    // The null checks in BuildMiniNet and the frees in the destructor rely on pointers that start
    // as zero.
    memset(block, 0, sizeof(SSimulationBlock));
    InitializeStateLock(block);
    SetBlockDefaults(block, true);
    block->NumNeurons = neurons;
    block->workerCount = 2;
    for (int a = 0; a < 3; ++a) {
        block->volumeSize[a] = kMiniNetVolume;
        block->volumeEdge[a] = f32(kMiniNetVolume);
    }
    block->nodeCount = std::max<u32>(nodes, 1);
    // The last node takes the remainder: 25 neurons in two nodes give 0 to 12 and 12 to 25, the
    // end being exclusive.
    const u32 per = neurons / block->nodeCount;
    for (u32 d = 0; d < block->nodeCount; ++d) {
        block->nodeRanges[d].firstNeuron = d * per;
        block->nodeRanges[d].endNeuron = d + 1 == block->nodeCount ? neurons : (d + 1) * per;
    }
    if (block->nodeCount < 2) block->nodeCount = 1;
    AllocateNeuronRecords(block);
    BuildMiniNet(block, RunSettingsOf(block));
}

CMiniNet::~CMiniNet() {
    // A stop that ran on the block released the manager itself.
    if (manager && EngineContextOf(block).computeManager == manager) {
        // Taken out of the context before the delete, so the context never points at a deleted
        // manager.
        EngineContextOf(block).computeManager = nullptr;
        delete manager;
    }
    ReleaseMiniNetData(block);
    ReleaseNeuronRecords(block);
    free(block->neuronRates);
    if (block->memoryManager) DestroyMemoryManager(block->memoryManager);
    if (block->cachedMalloc) CachedMallocShutdown(block->cachedMalloc);
    if (IVarnelEvent* done = block->stepDoneEvent) {
        done->Release();
        DestroyVarnelObject(done);
    }
    // Comes after the manager check above, which still reads the context; the block goes last
    // because each step before uses it.
    EndEngineContext(block);
    DeleteStateLock(block);
    free(block);
}

// Later calls return the same manager. The context's pointer is what the destructor compares to
// decide whether it still owns the object.
CComputeMgr* CMiniNet::AttachComputeManager() {
    if (manager) return manager;
    manager = new CComputeMgr();
    manager->AttachSimulationData(block, RunSettingsOf(block));
    manager->DiscoverComputeNodes();
    EngineContextOf(block).computeManager = manager;
    return manager;
}

// Null without an attached manager or when node 0 cannot be had. The node reference is given back
// before returning, so the caller holds a bare pointer and no ownership.
u8* CMiniNet::VoltageBuffer() {
    if (!manager) return nullptr;
    void* node = nullptr;
    if (manager->QueryNode(&node, 0) != StatusOk || !node) return nullptr;
    auto* n = static_cast<IComputeNode*>(node);
    void* buffer = nullptr;
    n->GetVoltageBuffer(&buffer);
    n->Release();
    return static_cast<u8*>(buffer);
}
