#pragma once
// The per-type tables of a device, built on the host from the simulation's description of the
// network: the synapse-type parameters and their decay textures, the membrane parameter entries,
// the plasticity parameters and their decay texture; and the small layout rules of the upload.
#include "gpunode/KernelTables.h"

#include "compute/ComputeInterfaces.h"

#include <vector>

/// What the tables are built from.
struct SNodeTableInput {
    const SNodeSimulationData* network = nullptr;
    f32 dt = 1.0f;               ///< step length, ms
    f32 corticalCurrent = 0.0f;  ///< injection current of cortical neurons
    f32 thalamicCurrent = 0.0f;  ///< injection current of thalamic neurons
    u64 noiseStart = 0;          ///< the start value of the thalamic noise current's draws
};

/// The tables that do not live in the constant blocks.
struct SNetworkTables {
    std::vector<f32> recovery;       ///< synapseSide^2 texels: e^(-j dt / tau_D) tiles
    std::vector<f32> facilitation;   ///< synapseSide^2 texels: e^(-j dt / tau_F) tiles
    u32 synapseSide = 0;             ///< side of the two decay textures
    std::vector<f32> stdp;           ///< stdpSide^2 texels: each type's plasticity decay tile
    u32 stdpSide = 0;                ///< side of the plasticity decay texture
    std::vector<SStdpPairParams> pairs;  ///< [post x types + pre]
};

/// Tiles per side of a square texture holding `types` tiles: ceil(sqrt(next power of two)).
u32 TextureTilesPerSide(u32 types);

/// The synapse-type parameters (k->synapse) and the two decay textures.
void BuildSynapseTypeTables(const SNodeTableInput& in, SNetworkTables* out, SKernelConstants* k);

/// The membrane entries (k->model), the thalamic noise per type (k->noiseStep, k->noiseStart),
/// the plasticity parameters (k->stdpType, k->stdpPost, the
/// pairs) and the plasticity decay texture.
void BuildModelTables(const SNodeTableInput& in, bool retina, SKernelConstants* k, SNetworkTables* out);

/// A compartment's links word on the device: the engine's children (offsets from the soma), the
/// parent offset (0 for the soma) and the neuron's category in byte 3.
u32 CompartmentLinks(u32 engineLinks, bool soma, u8 category);

/// Entries per ring row for `terminals` terminals over `slots` rows: three times the mean, plus
/// its remainder modulo 64 when it is not a multiple of 64, and never fewer than 64 (a small
/// network would otherwise have rows of no entry and deliver nothing).
u32 RowCapacity(u32 terminals, u32 slots);

/// Smallest number of ring entries per row.
inline constexpr u32 kMinRowCapacity = 64;
