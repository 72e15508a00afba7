#pragma once
// A small network for the tests of the window, the renderers and the panels: 8 to 64 neurons on
// a grid inside a 16-cell volume, in the block's NUMA pools (two when the test asks for two), with
// one to four chained compartments, the excitatory and projection flags, four synapses on each
// soma whose sources lie in both pools, axon terminals with delays of 1 to 5 steps, a neuron voxel
// grid and two white-matter tracts of eight points each. The synapses and terminals are a
// described network (NetworkDescription.h, MiniNetDescription) that the record filler
// (testsupport/compute/DescribedRecords.h) lays out in the records this file makes.
//
// BuildMiniNet is a network build (SSimulationServices::networkBuild): it fills a block whose thread
// layout and node ranges exist. CMiniNet makes such a block by itself, with two pools, and can
// attach the real compute manager with its CPU node, whose voltage buffer colours the neurons.
#include "NetworkDescription.h"
#include "NeuroDraw/NeuroDraw.h"
#include "RunSettings.h"
#include "SimulationBlock.h"

#include <memory>
#include <vector>

class CComputeMgr;

/// Volume cells of the mini network along each axis.
inline constexpr u32 kMiniNetVolume = 16;
/// Synapses on every soma.
inline constexpr u32 kMiniNetSynapses = 4;

/// The hand-made facts of neuron n (what BuildMiniNet gives it).
struct SMiniNeuron {
    f32 soma[3];       ///< soma position
    u8 compartments;   ///< 1 to 4
    u8 flags;          ///< bit 0 excitatory, bit 2 and 3 further projection points
};
SMiniNeuron MiniNeuron(u32 n, u32 count);
/// The synapses of a mini network of `count` neurons: on every soma kMiniNetSynapses from
/// neighbours in both pools, the k-th of weight 1 + k / 2 and a delay of 1 to 5 steps, among the
/// excitatory ones where its source's excitatory flag is set; one type, a population for every
/// run of neurons with as many compartments.
SNetworkDescription MiniNetDescription(u32 count);

/// Fills the block's neuron pools (the block's NumNeurons, node count and ranges) with the mini
/// network, as network construction leaves a network: records, compartments, synapses,
/// terminals, delays, the voxel grid. Install as the start's network build (it takes the network
/// as the description gives it, whatever the run's settings).
void BuildMiniNet(SSimulationBlock* block, const SRunSettings& settings);
/// Frees what BuildMiniNet made beside the pools (the voxel grid).
void ReleaseMiniNetData(SSimulationBlock* block);

/// What network construction would tell the renderers of the mini network: its two tracts (eight
/// points each, selected for the tract-line layer); soma triangle n % 7; projection 0 local (on the
/// soma's triangle), projection 1 through tract 0 and projection 2 through tract 1. With
/// `v1Targets`, every neuron counts as visually mapped and the even ones as lying on V1. The brain
/// model is the engine's.
SNetworkSources MiniNetSources(bool v1Targets = false);

/// A block with the mini network in `nodes` pools (two by default), defaults set, its state
/// lock made; the compute manager on request.
class CMiniNet {
public:
    explicit CMiniNet(u32 neurons = 24, u32 nodes = 2);
    ~CMiniNet();
    CMiniNet(const CMiniNet&) = delete;
    CMiniNet& operator=(const CMiniNet&) = delete;

    SSimulationBlock* Block() { return block; }
    /// The compute manager with the built-in CPU node over the whole network (paused, not
    /// started); the block's computeManager.
    CComputeMgr* AttachComputeManager();
    /// The CPU node's voltage buffer (null until a renderer registered its textures).
    u8* VoltageBuffer();

private:
    SSimulationBlock* block = nullptr;
    CComputeMgr* manager = nullptr;
};
