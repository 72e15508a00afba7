#pragma once
// The neuron voxel grids of the simulation block: somata and axon-target points per cell of a
// cubic grid over the simulated volume (for the candidate search of synapse growth), and a
// flatter column grid of somata for the activity map. Each is a count-then-fill index: per cell
// a count and the first entry in one shared array of neuron indices. The set-up also fixes the
// brain voxel grid of 160 cells per axis.
#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

/// The cubic grid's edge for a neuron count: the cube root of 2 x neurons rounded up, then up to
/// a multiple of 16, at most 240 and at least 16.
u32 NeuronGridEdge(u32 neuronCount);
/// The activity grid's edge across the volume for a neuron count.
u32 ActivityGridEdge(u32 neuronCount);

/// Sets the parameters of the neuron voxel grid and of the brain voxel grid.
void SetupNeuronVoxelGrid(SSimulationBlock* block);
/// Where the activity grid's cell records come from: zero-filled, 16-byte aligned memory of that
/// many bytes (freed with free), or null when there is none.
using ActivityCellAllocationFn = void* (*)(size_t bytes);
void* DefaultActivityCellAllocation(size_t bytes);
/// The soma grid and the activity grid after placement; their memory is added to `allocated`.
/// Always 1. When the activity grid's cell records cannot be had from `allocateCells` (a test
/// gives one that fails), the build goes on without the activity map: "Error allocating memory
/// for the voxel data" (level 3), the grid left without cells and its ready mark unset.
u32 BuildNeuronVoxelGrid(SSimulationBlock* block, u64* allocated,
                         ActivityCellAllocationFn allocateCells = DefaultActivityCellAllocation);
/// The target grid after the axon targets exist: each neuron once per target point it has.
/// Always 1.
u32 BuildTargetVoxelLists(SSimulationBlock* block, u64* allocated);
/// Releases the grids; a second call does nothing.
void FreeNeuronVoxelGrid(SSimulationBlock* block);

/// The value both words of the activity grid's ready mark take once the grid is complete.
inline constexpr u32 kVoxelDataReady = 0xCAFE1234u;
