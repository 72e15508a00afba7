/*
 * Copies the settings present in a record of optionals into the simulation block. Two helpers hold
 * the presence test, one for plain values and one for paths in fixed arrays; settings that touch
 * several block fields are written out by hand. Nothing is reported back, so a skipped setting
 * shows only as an unchanged field.
 */
#include "control/SwitchedBlockSettings.h"

#include "SimulationBlock.h"

#include <cstdio>
#include <cstring>

namespace {

template <typename Field, typename Value>
void Put(Field& field, const std::optional<Value>& value) {
    // Tests presence, not the value: a setting of 0 is still written. The explicit cast narrows
    // without a warning if the field is smaller.
    if (value) field = Field(*value);
}

// A path the front end checked to fit; one that does not is left out rather than cut.
template <size_t N>
void PutPath(char (&field)[N], const std::optional<std::string>& path, bool clearFirst) {
    // The terminator needs a byte too, so a field of 256 takes at most 255 characters.
    if (!path || path->size() >= N) return;
    // Without this, the tail of a longer earlier path would stay behind the new terminator.
    if (clearFirst) memset(field, 0, N);
    memcpy(field, path->c_str(), path->size() + 1);
}

}  // namespace

void ApplySwitchedBlockSettings(SSimulationBlock* block, const SSwitchedBlockSettings& s) {
    Put(block->NumNeurons, s.neuronCount);
    Put(block->TractCount, s.tractCount);
    if (s.volumeGrid) {
        for (int a = 0; a < 3; ++a) {
            // A grid of 64 gives 64 cells and an edge of 64.0 on all three axes.
            block->volumeSize[a] = *s.volumeGrid;
            block->volumeEdge[a] = f32(*s.volumeGrid);
        }
    }
    Put(block->SynCountMax, s.synapseCountMax);
    Put(block->SynWeightMaxE, s.synapseWeightMaxE);
    Put(block->SynWeightDefaultE, s.synapseWeightDefaultE);
    Put(block->SynWeightMaxRandomE, s.synapseWeightMaxRandomE);
    Put(block->TractEndRadius, s.tractEndRadius);
    Put(block->GmTractMaxDist, s.greyMatterTractMaxDistance);
    Put(block->thalamicMpspInsertion, s.thalamicRelease);
    Put(block->corticalMpspInsertion, s.corticalRelease);
    Put(block->geometryScale, s.geometryScale);
    if (s.presetScale) {
        block->presetScaleEnabled = 1;
        block->presetScale = *s.presetScale;
    }

    // These three fields express one step and must agree: 0.5 ms times 2 steps is 1 ms. False
    // leaves the block's step alone rather than resetting it.
    if (s.halfMillisecondStep) {
        block->stepLength = 0.5f;
        block->stepsPerMs = 2.0f;
        block->stepsPerMsInt = 2;
    }

    Put(block->renderThreadsHighPriority, s.renderThreadsHighPriority);
    Put(block->idlePriority, s.idlePriority);
    Put(block->mpspStatusOverlay, s.releaseStatusOverlay);
    Put(block->wireframe, s.wireframe);
    Put(block->tractDrawLimit, s.tractDrawLimit);
    Put(block->visualizationEnabled, s.visualization);
    Put(block->pmuEnabled, s.hardwareCounters);
    Put(block->neuronDrawSize, s.neuronDrawSize);
    Put(block->neuronTransparency, s.neuronTransparency);

    // The separate flag lets device 0 be forced as well.
    if (s.forcedComputeDevice) {
        block->forceCudaDevice = 1;
        block->forcedCudaDeviceId = *s.forcedComputeDevice;
    }

    Put(block->captureBitrate, s.captureBitrate);
    Put(block->captureEveryNthFrame, s.captureEveryNthFrame);
    Put(block->captureRateMode, s.captureRateMode);
    Put(block->captureMinQuantizer, s.captureMinQuantizer);
    Put(block->captureMaxQuantizer, s.captureMaxQuantizer);
    Put(block->captureQualityLevel, s.captureQualityLevel);

    Put(block->dsiMapLevel, s.tractMapLevel);
    Put(block->dumpV1Tuning, s.dumpV1Tuning);
    Put(block->dumpV1Interval, s.dumpV1Interval);

    PutPath(block->projectPath, s.projectPath, true);
    PutPath(block->homeDirectory, s.homeDirectory, false);
    PutPath(block->captureFolder, s.captureFolder, false);
}
