#pragma once
// The start of a network's tract build on a brain data set, shared by the tract run and the tract
// benchmark: a block at the build's defaults with the home directory, the brain model loaded and
// centred, the geometry joined and voxelised.
#include "circuit/NeuronVoxelGrid.h"
#include "circuit/brainMesh.h"

#include "SimulationBlock.h"
#include "anatomy/BrainModel.h"
#include "runtime/ProcessSetup.h"

#include <cstdio>
#include <memory>
#include <string>

/// Null when the home directory is too long or the brain does not load.
inline std::unique_ptr<SSimulationBlock> LoadTractHome(const std::string& home, const std::string& brain, u32 tracts,
                                                       u32 threads) {
    InitializeEngineProcess();
    auto made = std::make_unique<SSimulationBlock>();
    SSimulationBlock* block = made.get();
    SetBlockDefaults(block, true);
    DeriveStartValues(block);
    if (home.size() + 2 > sizeof block->homeDirectory) return nullptr;
    snprintf(block->homeDirectory, sizeof block->homeDirectory, "%s/", home.c_str());
    block->TractCount = tracts;
    if (threads) block->workerCount = threads;
    block->NumNeurons = 0;

    CBrainModel& model = theBrainModel;
    if (!model.Load(block, brain.c_str(), nullptr)) return nullptr;
    model.ComputeExtents(32.0f);
    model.CenterAt(block->volumeCentre[0], block->volumeCentre[1], block->volumeCentre[2]);
    model.ComputeBoundingVolumes();
    if (!model.LoadCorticalThickness() || !model.LoadSupplementaryUvMap()) return nullptr;
    SetupNeuronVoxelGrid(block);
    TransformBrainGeometry(block);
    model.BuildCorticalAreaTable();
    if (!model.VoxelizeBrain()) return nullptr;
    return made;
}
