#pragma once
// The simulation as a compute node sees it: a small object over the simulation block that tells
// a node the step, the step length, the receptor time constants and the run's switches, and once
// everything the node needs to build its own copy of the network. The compute manager makes one
// per run.
#include "compute/ComputeInterfaces.h"
#include "compute/ProjectKernelData.h"
#include "runtime/HookRecord.h"

#include "varnel/VarnelObject.h"

#include <mutex>

struct SSimulationBlock;

/// How the simulation object classes neurons for a node's description of the network (by the
/// brain model and the placement triangles unless a test replaces it).
#define BRENMOOR_SIMULATION_DESCRIBERS(ENTRY)                                                         \
    /* the class (0 cortex, 1 thalamus, 3 brainstem PPT, 255 other) and region (0xFFFF none) of */    \
    /* neuron `neuron` */                                                                            \
    ENTRY(classifyNeuron, own, &ClassifyNeuronByPlacement, void,                                      \
          (const SSimulationBlock* block, u32 neuron, u8* neuronClass, u16* region))
struct SSimulationDescribers {
    BRENMOOR_HOOK_MEMBERS(BRENMOOR_SIMULATION_DESCRIBERS)
};
BRENMOOR_HOOK_RECORD_CHECK(SSimulationDescribers, BRENMOOR_SIMULATION_DESCRIBERS);
extern SSimulationDescribers simulationDescribers;

/// The default classification: by the placement triangle and the brain model of the engine's
/// network view for cortical and thalamic triangles, else by the category of the neuron's type in
/// the engine's type tables.
void ClassifyNeuronByPlacement(const SSimulationBlock* block, u32 neuron, u8* neuronClass, u16* region);

class CSimulation : public VarnelImpl<ISimulation> {
public:
    /// No block and no per-neuron arrays yet.
    CSimulation();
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
    const CProjectKernelData* KernelData();
    std::mutex kernelDataLock;         ///< guards the conversion
    CProjectKernelData kernelData;     ///< the conversion of the block's project
    u8 kernelDataMade = 0;             ///< kernelData holds the current block's project
};
