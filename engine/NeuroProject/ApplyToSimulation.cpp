// Copying the project's options into the simulation block: what the kernel, the network builder
// and the tract tracing take from the block rather than from the project, the values that depend
// on the network size, and the neurons of the simulated retina's pathway.
#include "NeuroProject/NeuroProject.h"

#include "NeuroProject/ProjectOptions.h"

#include "SimulationBlock.h"
#include "VisualMapLayout.h"
#include "varnel/VarnelLog.h"

#include <cmath>
#include <cstdlib>

f32 NetworkSizeFactor(u32 neuronCount) {
    if (neuronCount < 30000) return 0.4f;
    if (neuronCount < 50000) return 0.3f;
    if (neuronCount < 100000) return 0.225f;
    if (neuronCount < 200000) return 0.15f;
    if (neuronCount < 500000) return 0.133f;
    if (neuronCount < 800000) return 0.1f;
    if (neuronCount < 1500000) return 0.0666f;
    return 0.05f;
}

void CNeuroProject::ApplyToSimulation() {
    SSimulationBlock* b = block;
    if (!b) return;
    const SProjectParams& p = params;

    b->IgnoreAxonLaminarLimitsInh = p.IgnoreAxonLaminarLimitsInh != 0 ? 1 : 0;
    b->NumNeurons = u32(p.NumNeurons);
    b->InjectCurrent = p.InjectCurrent;
    b->InjectCurrentV1 = p.InjectCurrentV1;
    b->InjectCurrentTha = p.InjectCurrentTha;
    b->NoiseCurrentTha = p.NoiseCurrentTha;
    b->TauAMPA = p.TauAMPA;
    b->TauNMDA = p.TauNMDA;
    b->TauGABAa = p.TauGABAa;
    b->TauGABAb = p.TauGABAb;
    b->SpikeVelocityFastAxon = p.SpikeVelocityFastAxon;
    b->SpikeVelocitySlowAxon = p.SpikeVelocitySlowAxon;
    b->SynsPerCompMax = p.SynsPerCompMax;
    b->SynCountMax = p.SynCountMax;
    b->ForceSingleCompartmentNeurons = p.ForceSingleCompartmentNeurons;
    b->SynWeightRandomizeE = p.SynWeightRandomizeE;
    b->SynWeightMinE = p.SynWeightMinE;
    b->SynWeightMaxE = p.SynWeightMaxE;
    b->SynWeightDefaultE = p.SynWeightDefaultE;
    b->SynWeightMinRandomE = p.SynWeightMinRandomE;
    b->SynWeightMaxRandomE = p.SynWeightMaxRandomE;
    b->SynWeightMinTC = p.SynWeightMinTC;
    b->SynWeightMaxTC = p.SynWeightMaxTC;
    b->SynWeightDefaultTC = p.SynWeightDefaultTC;
    b->SynWeightMinRandomTC = p.SynWeightMinRandomTC;
    b->SynWeightMaxRandomTC = p.SynWeightMaxRandomTC;
    b->DsiFaThreshold = p.DsiFaThreshold;
    b->DsiTurningAngle = p.DsiTurningAngle;
    b->DsiTractSmoothing = p.DsiTractSmoothing;
    b->DsiTractMinLength = p.DsiTractMinLength;
    b->DsiTractMaxLength = p.DsiTractMaxLength;
    b->GmTractMaxDist = p.GmTractMaxDist;
    if (p.TractCount == kTractCountPerNeuronDefault) {
        const u64 tracts = 4 * u64(u32(p.NumNeurons));
        b->TractCount = tracts < kMaxTractCount ? u32(tracts) : kMaxTractCount;
    } else {
        b->TractCount = u32(p.TractCount);
    }
    // The alternate tract-end searches are not trusted yet: every project maps tracts diffusely,
    // whatever its MappingPrecision says.
    b->MappingPrecision = 0;
    LogMessage(LogNormal, 0, "Workaround:  forcing tract mapping precision to diffuse!");
    b->FlattenSubcorticalRegions = p.FlattenSubcorticalRegions != 0 ? 1 : 0;

    b->sizeFactor = NetworkSizeFactor(b->NumNeurons);

    b->RetinalInput = p.RetinalInput != 0 ? 1 : 0;
    b->retinaVideoSource1 = p.RetinaVideoSource == 1 ? 1 : 0;
    b->retinaVideoSource2 = p.RetinaVideoSource == 2 ? 1 : 0;

    if (p.RetinalInput != 0 && b->retinaPopulations) {
        const f32 s = b->retinaPopulationScale;
        const u32 cells = b->retinaWidth * b->retinaHeight * b->retinaChannels;
        const f32 x = f32(cells) * s * s;
        const u32 relay = u32(x);
        const u32 quarter = u32(0.25f * x);
        const u32 half = u32(0.5f * x);
        b->retinaPopulationSizes[0] = relay;
        b->retinaPopulationSizes[1] = quarter;
        b->retinaPopulationSizes[2] = half;
        const u32 total = relay + quarter + half;
        b->retinaPopulationTotal[0] = total;
        b->retinaPopulationTotal[1] = total;
        b->NumNeurons += total;

        // A layout of an earlier load would otherwise be lost.
        free(b->visualMapLayout);
        auto* layout = static_cast<SVisualMapLayout*>(malloc(sizeof(SVisualMapLayout)));
        if (layout) *layout = MakeVisualMapLayout(b->retinaWidth, b->retinaHeight, s);
        b->visualMapLayout = layout;
    }

    f32 delay = p.MaxAxonalDelay;
    if (!(delay >= 0.0f)) delay = 0.0f;
    if (delay > kMaxAxonalDelayMs) delay = kMaxAxonalDelayMs;
    b->MaxAxonalDelay = delay;
    b->maxAxonalDelaySteps = delay >= 1.0f ? u16(delay * b->stepsPerMs) : 0;

    // The installation's worker count, for machines without a display to show the configuration
    // sheet; the start of the simulation checks it (ValidWorkerCount).
    if (workerThreads != kWorkerThreadsUnset) {
        b->autoWorkerCount = workerThreads == 0 ? 1 : 0;
        b->workerCount = workerThreads == 0 ? b->defaultWorkerCount : u32(workerThreads);
        LogMessage(LogNormal, 0, "The system configuration asks for %u worker threads.", b->workerCount);
    }
}
