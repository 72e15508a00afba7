#pragma once
// A test on the shared synthetic-brain world that grows whole networks: the thalamocortical
// builder run over the world's block with its own memory manager, cached allocator and a thread
// layout of any number of workers spread evenly over one or more (stand-in) NUMA nodes, and the
// checks every grown network must pass.
#include "WorldTest.h"
#include "testsupport/compute/UnitStepBlock.h"

#include "NeuroProject/TypeTables.h"
#include "circuit/CompartmentTreeShaper.h"
#include "circuit/NetworkBuild.h"
#include "circuit/NeuronClassification.h"
#include "circuit/ThalamocorticalSystem.h"
#include "circuit/geoUtils.h"
#include "compute/SynapticDelivery.h"
#include "runtime/cachedMalloc.h"
#include "runtime/memoryManager.h"
#include "SynapseLookup.h"
#include "optiloom/RetinaInterface.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

/// What a grown network holds, counted from its records and pools.
struct SGrownCounts {
    u64 compartments = 0;
    u64 synapses = 0;       ///< synapses of all compartments
    u64 pooled = 0;         ///< synapses handed out by the node pools
    u64 fromNeurons = 0;    ///< synapses whose source is a neuron of the network
    u64 fromRetina = 0;     ///< synapses whose source is a retina cell
    u64 unconnected = 0;    ///< synapses without a source
    u64 plannedTerminals = 0;  ///< the records' terminal counts summed
};

class CGrowthTest : public CWorldTest {
protected:
    void TearDown() override {
        Release();
        CWorldTest::TearDown();
        // A whole build rewrites the world's geometry and tables: the next case gets a new world.
        DropSharedWorld();
        world = nullptr;
        block = nullptr;
    }

    /// Places and grows a network of `neurons` on `threads` build workers over `nodes` nodes.
    void Grow(u32 neurons, u32 threads, u32 nodes = 1) {
        Release();
        world->Network(neurons);
        FillEvenThreadLayout(block, layout, neurons, threads, nodes);
        for (u32 k = 0; k < nodes; ++k) {
            const SNeuronIndexRange r = block->nodeRanges[k];
            block->nodeNeuronPools[k] = world->pool.data() + r.firstNeuron;
            bounds[k] = SNodePoolBounds{world->pool.data() + r.firstNeuron, world->pool.data() + r.endNeuron};
        }
        block->nodePoolBounds = bounds;
        block->memoryManager = CreateMemoryManager(&block->claimedMemory, nodes);
        if (poolUnit) {
            for (u32 d = 0; d < nodes; ++d) {
                SMemoryNodeEntry& e = block->memoryManager->nodes[d];
                delete e.synapsePool;
                e.synapsePool = new NumaMemoryPool(u8(d), true, poolUnit);
            }
        }
        block->cachedMalloc = CachedMallocInit(&block->claimedMemory, nodes, 16);
        block->unconnectedSynapses = 0;
        BuildThalamocorticalSystem(block, world->phases);
    }

    void Release() {
        if (!world || !block) return;
        for (SNeuronRecord& r : world->pool) r.compartments = nullptr, r.compartmentCount = 0;
        FreeArborLimits();
        FreeLgnRelayLists(block);
        if (block->memoryManager) DestroyMemoryManager(block->memoryManager);
        if (block->cachedMalloc) CachedMallocShutdown(block->cachedMalloc);
        block->memoryManager = nullptr;
        block->cachedMalloc = nullptr;
        block->nodePoolBounds = nullptr;
        block->threadLayout = nullptr;
        block->nodeCount = 1;
        block->nodeRanges[0] = SNeuronIndexRange{0, u32(world->pool.size())};
        block->nodeNeuronPools[0] = world->pool.data();
    }

    /// The synapses of a compartment of neuron `n`.
    const SSynapse* Synapses(u32 n, const SCompartment& c) {
        return SynapseFromIndex(block, NodeOfNeuron(block, n), c.firstSynapse);
    }

    /// Checks every invariant of a grown network (before its terminals are made) and counts it.
    SGrownCounts CheckGrownNetwork() {
        SGrownCounts counts;
        const u32 N = block->NumNeurons;
        IRetinaInterface* retina = networkBuildServices.retinaModel ? networkBuildServices.retinaModel(block) : nullptr;
        const u32 retinaCells = retina ? retina->GetCellCount() : 0;
        std::vector<u32> sourced(N, 0);
        std::map<std::pair<u32, u32>, u32> pairs;
        for (u32 n = 0; n < N; ++n) {
            const SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
            EXPECT_NE(r.compartments, nullptr) << "neuron " << n;
            if (!r.compartments) continue;
            const char* why = nullptr;
            EXPECT_TRUE(IsValidCompartmentTree(r.compartments, r.compartmentCount, &why)) << "neuron " << n << ": " << why;
            counts.compartments += r.compartmentCount;
            for (u32 k = 0; k < r.compartmentCount; ++k) {
                const SCompartment& c = r.compartments[k];
                EXPECT_LE(c.synapseCount, block->SynsPerCompMax) << "neuron " << n;
                EXPECT_LE(c.excitatorySynapseCount, c.synapseCount) << "neuron " << n;
                counts.synapses += c.synapseCount;
                if (!c.synapseCount) continue;
                const SSynapse* s = Synapses(n, c);
                for (u32 i = 0; i < c.synapseCount; ++i) {
                    EXPECT_EQ(s[i].target, MakeSynapseTarget(n, u8(k))) << "neuron " << n;
                    switch (SourceKind(s[i])) {
                    case SourceNetworkNeuron:
                        EXPECT_LT(SourceNeuron(s[i]), N);
                        EXPECT_NE(SourceNeuron(s[i]), n);
                        if (SourceNeuron(s[i]) < N) ++sourced[SourceNeuron(s[i])];
                        ++pairs[{SourceNeuron(s[i]), n}];
                        ++counts.fromNeurons;
                        break;
                    case SourceExternalExcitatory:
                        EXPECT_LT(SourceNeuron(s[i]), retinaCells);
                        EXPECT_EQ(k, 0u);
                        ++counts.fromRetina;
                        break;
                    case 0xFF:
                        ++counts.unconnected;
                        break;
                    default:
                        ADD_FAILURE() << "neuron " << n << " has a synapse of source kind " << int(SourceKind(s[i]));
                    }
                }
            }
        }
        for (u32 n = 0; n < N; ++n) {
            const u32 planned = NeuronRecordFromIndex(block, n)->axonTerminalCount;
            EXPECT_EQ(planned, sourced[n]) << "terminals of neuron " << n;
            counts.plannedTerminals += planned;
        }
        // One entry of a partner list per axon-target point: two neurons meet in at most three.
        for (const auto& [pair, count] : pairs) EXPECT_LE(count, 3u) << pair.first << " -> " << pair.second;
        for (u32 d = 0; d < block->nodeCount; ++d) counts.pooled += block->memoryManager->nodes[d].synapsesUsed;
        EXPECT_EQ(counts.synapses, counts.pooled);
        EXPECT_EQ(counts.unconnected, block->unconnectedSynapses);
        std::string problem;
        EXPECT_TRUE(CheckCompartmentSynapseRuns(block, &problem)) << problem;
        return counts;
    }

    SThreadLayout layout{};
    SNodePoolBounds bounds[4]{};
    /// The unit of the synapse pools of the next Grow (0: the process's own).
    u64 poolUnit = 0;
};
