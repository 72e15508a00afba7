#pragma once
// The block's settings that the standalone front end's switches give before the first start: the
// presets' network size, the step length, priorities, drawing and capture settings, the forced
// compute device, the paths. The front end fills the record from its switches, every group of
// switches stating what it sets, and simulation control, which owns the block, writes it into the
// block in one place. A setting the record leaves empty keeps the block's value (its default, or
// what the configuration sheet and the project reader put there), so the block stays what the
// start, the sheet's copy and the readers of its fields read.
#include "varnel/VarnelTypes.h"

#include <optional>
#include <string>

struct SSimulationBlock;

struct SSwitchedBlockSettings {
    // The network (the presets, "tracts", the spontaneous release switches).
    std::optional<u32> neuronCount;
    std::optional<u32> tractCount;
    std::optional<u32> volumeGrid;  ///< the grid's edge in each axis; the volume's edge is the same
    std::optional<u32> synapseCountMax;
    std::optional<f32> synapseWeightMaxE, synapseWeightDefaultE, synapseWeightMaxRandomE;
    std::optional<f32> tractEndRadius;
    std::optional<f32> greyMatterTractMaxDistance;
    std::optional<u8> thalamicRelease, corticalRelease;
    std::optional<f32> geometryScale;
    std::optional<f32> presetScale;  ///< also switches the presets' scale on

    // The step ("highprec": 0.5 ms).
    bool halfMillisecondStep = false;

    // Threads, drawing and the counters.
    std::optional<u8> renderThreadsHighPriority, idlePriority;
    std::optional<u8> releaseStatusOverlay;
    std::optional<u32> wireframe;
    std::optional<u32> tractDrawLimit;
    std::optional<u8> visualization;
    std::optional<u8> hardwareCounters;
    std::optional<f32> neuronDrawSize, neuronTransparency;  ///< what suits the neuron count

    // The compute device of the plug-in node.
    std::optional<i32> forcedComputeDevice;

    // Capture.
    std::optional<u32> captureBitrate;
    std::optional<u64> captureEveryNthFrame;
    std::optional<u32> captureRateMode;
    std::optional<u8> captureMinQuantizer, captureMaxQuantizer, captureQualityLevel;

    // Tract mapping and the V1 dumps.
    std::optional<u8> tractMapLevel;
    std::optional<u8> dumpV1Tuning;
    std::optional<u32> dumpV1Interval;

    // Paths, each checked by the front end to fit its field.
    std::optional<std::string> projectPath;
    std::optional<std::string> homeDirectory;  ///< with its trailing '/'
    std::optional<std::string> captureFolder;
};

/// Writes every setting the record holds into `block`, and nothing else.
void ApplySwitchedBlockSettings(SSimulationBlock* block, const SSwitchedBlockSettings& settings);
