#pragma once
// The one road from the project to the compute nodes: the project's tables are converted once per
// run into what the kernels read. The CPU node's threads copy `Source()`; a plug-in node is given
// the same data in its description of the network (FillNodeTables). No compute node reads the
// project itself.
#include "compute/ComputeInterfaces.h"
#include "compute/KernelContext.h"

#include <memory>
#include <vector>

struct SBaseNeuron;
struct SNeuronTypeTables;
class CNeuroProject;

/// What the compute threads take from the project: its per-type tables and its synapse library.
struct SProjectKernelSource {
    SKernelTables tables;                      ///< per-type tables (their synapse-type fields are unused)
    u32 neuronTypeCount;                       ///< neuron types: typeModelParams holds two sets for each
    const SSynapseKinetics* synapseKinetics;   ///< per synapse type of the library, in library order
    u32 synapseTypeCount;                      ///< entries of synapseKinetics
};

/// A base type's plasticity constants as the kernels read them: copied from the base type, whose
/// own derivation (PrecomputeStdp) is the only one.
SKernelBaseParams KernelBaseParamsOf(const SBaseNeuron& base);

class CProjectKernelData {
public:
    CProjectKernelData();
    ~CProjectKernelData();
    CProjectKernelData(const CProjectKernelData&) = delete;
    CProjectKernelData& operator=(const CProjectKernelData&) = delete;

    /// Converts `project` (null: no types at all) with the engine's type tables. The membrane
    /// parameter sets and the synapse parameter matrices stay the project's (the data points at
    /// them); everything derived is copied, so the project must outlive the data's use.
    void Build(const CNeuroProject* project, const SNeuronTypeTables& types);

    /// What the CPU node's threads copy.
    const SProjectKernelSource& Source() const { return source; }

    /// The per-type part of a node's description of the network: categories, base types, models,
    /// excitation, per pair of neuron types the synapse parameters of their base types, per type
    /// its base type's plasticity constants and its metaplasticity, the membrane parameter sets
    /// and the synapse library (at most 255 types: the count is one byte).
    void FillNodeTables(SNodeSimulationData* out) const;

private:
    /// What a plug-in node gets per neuron type beyond the kernel tables.
    struct STypeExtras {
        SNodeStdpParams stdp;  ///< its base type's plasticity constants
        u8 hasBase;            ///< the base type exists
        u8 hasType;            ///< the neuron type exists
        f32 metaTargetFiringRate, metaScalingFactor, metaMinSynWeightThresh, metaMaxSynWeightThresh;
    };
    SProjectKernelSource source{};
    std::unique_ptr<SNeuronTypeTables> types;     ///< copy of the engine's type tables
    std::vector<SKernelBaseParams> baseParams;    ///< per base type
    std::vector<SSynapseKinetics> kinetics;       ///< per synapse type
    std::vector<STypeExtras> typeExtras;          ///< per neuron type
    u8 hasProject = 0;                            ///< Build saw a project
};
