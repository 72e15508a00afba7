#pragma once
// The simulation as a compute node sees it: a small object over the simulation block that tells
// a node the step, the step length, the receptor time constants and the run's switches, and once
// everything the node needs to build its own copy of the network. The compute manager makes one
// per run.
#include "compute/ComputeInterfaces.h"
#include "compute/ProjectKernelData.h"

#include "varnel/VarnelObject.h"

#include <mutex>

struct SSimulationBlock;

/// How the simulation object classes neurons for a node's description of the network: the class
/// (0 cortex, 1 thalamus, 3 brainstem PPT, 255 other) and region (0xFFFF none) of neuron `neuron`.
using NeuronClassifier = void (*)(const SSimulationBlock* block, u32 neuron, u8* neuronClass, u16* region);

/// What spontaneous release asks of the brain model about a neuron's placement triangle. The
/// product's (ProductionReleaseGeometry) ask the brain model of the engine's network view: without
/// one, or where an entry is null, no triangle counts as a labelled cortical triangle and no relay
/// cell as one of the LGN.
struct SReleaseGeometry {
    /// region label of the first corner of `triangle` when it is a cortical triangle, else 0xFFFF
    u16 (*corticalRegionOfTriangle)(u32 triangle);
    /// thalamic nucleus code of `triangle` (NucleusLateralGeniculate for the LGN), 0 when none
    u16 (*thalamicNucleusOfTriangle)(u32 triangle);
};
/// CorticalRegionOfTriangle and ThalamicNucleusOfTriangle (CpuComputeThread.h).
const SReleaseGeometry& ProductionReleaseGeometry();

/// The default classification: by the placement triangle and the brain model of the engine's
/// network view for cortical and thalamic triangles, else by the category of the neuron's type in
/// the engine's type tables.
void ClassifyNeuronByPlacement(const SSimulationBlock* block, u32 neuron, u8* neuronClass, u16* region);

class CSimulation : public VarnelImpl<ISimulation> {
public:
    /// No block and no per-neuron arrays yet; the neurons will be classed by `classify`, and the
    /// compute nodes' spontaneous release asks `releaseGeometry` (a test gives its own).
    explicit CSimulation(NeuronClassifier classify = &ClassifyNeuronByPlacement,
                         const SReleaseGeometry& releaseGeometry = ProductionReleaseGeometry());
    CSimulation(const CSimulation&) = delete;
    CSimulation& operator=(const CSimulation&) = delete;
    /// Frees the per-neuron arrays.
    ~CSimulation() override;

    /// Gives the object the block it describes (and forgets the conversion of an earlier block's
    /// project).
    void SetBlock(SSimulationBlock* simulationBlock);
    /// The run's one conversion of the block's project for the compute nodes, made by the first
    /// call (the project does not change while a simulation runs); null without a project.
    const SProjectKernelSource* KernelSource();
    /// What the run's spontaneous release asks about placement triangles.
    const SReleaseGeometry& ReleaseGeometry() const { return releaseGeometry; }

    void Reserved3() override;
    SVarnelStatus Reserved4() override;
    SVarnelStatus Reserved5() override;
    void Reserved6() override;
    SVarnelStatus GetStep(u64* out) override;
    SVarnelStatus GetStepUnchecked(u64* out) override;
    SVarnelStatus GetStepsPerSecond(u16* out) override;
    SVarnelStatus GetStepLength(f32* out) override;
    SVarnelStatus GetReceptorTimeConstants(SReceptorTimeConstants* out) override;
    SVarnelStatus FillRegionStatistics(SNodeSimulationData* out) override;
    SVarnelStatus GetStatus(SSimulationStatus* out) override;
    bool IsNeuronExperimentEnabled(u32 neuron) override;
    void Log(u8 level, u32 flags, const char* format, ...) override __attribute__((format(printf, 4, 5)));
    SVarnelStatus SetWeightHistogram(const u32 bins[10]) override;

    u8* neuronClass;          ///< one per neuron, built by the first FillRegionStatistics
    u16* neuronRegion;        ///< one per neuron, built with neuronClass
    SSimulationBlock* block;  ///< the block described, not owned

private:
    void BuildNeuronClasses();
    const NeuronClassifier classify;   ///< classes the neurons for FillRegionStatistics
    const SReleaseGeometry releaseGeometry;  ///< the placement questions of spontaneous release
    const CProjectKernelData* KernelData();
    std::mutex kernelDataLock;         ///< guards the conversion
    CProjectKernelData kernelData;     ///< the conversion of the block's project
    u8 kernelDataMade = 0;             ///< kernelData holds the current block's project
    u32 noiseKey = 0;                  ///< the current block's thalamic noise key, 0 until one is drawn
};
