#pragma once
// Raw data files for offline analysis: the V1 orientation tuning dumps (three greyscale images
// of the LGN input weights of every V1 sensory neuron, written every "dumpv1interval" steps while
// the visual pathway runs) and the axon dump "axons.bin" (the axonal delay of every terminal).
// Files open in the engine's home directory when one is set, else in the current directory; all
// numbers are little-endian, with no header beyond what each format lists.
#include "compute/MeasureNetwork.h"
#include "SimulationBlock.h"

#include <cstdio>

struct SHomeDirectory;

/// Side of a neuron's 4 x 4 tile in the tuning images, and the inputs one tile shows.
inline constexpr u32 kV1TileSize = 4;
inline constexpr u32 kV1TileInputs = kV1TileSize * kV1TileSize;

/// The tuning dump's state, made by the first dump and kept for the later ones.
struct SV1TuningDumpState {
    u8 v1BuffersReady;    ///< the list and the buffers exist
    u32 v1TilesPerRow;    ///< T = ceil(sqrt(V1 sensory neuron count))
    u32 v1Width;          ///< W = 4T
    u32 v1Height;         ///< H = 4T
    u8* v1Combined;       ///< W x H bytes: 0.5 + on - off
    u8* v1Off;            ///< W x H bytes: OFF weights
    u8* v1On;             ///< W x H bytes: ON weights
    u32 v1NeuronCount;    ///< entries of v1Neurons
    u32* v1Neurons;       ///< the V1 sensory neurons in dump order
};

/// Whether the serial end writes a tuning dump at `step`: the dump switch and the visual pathway
/// are on and the step is a multiple of the interval (an interval of 0 never dumps).
bool V1TuningDumpDue(const SSimulationBlock* block, u64 step);

/// Dump-order key of a V1 neuron: the smallest position key (b x 1024 + a) among the mapped
/// thalamic relay neurons that feed its soma's excitatory synapses, 0xFFFFFFFF without one,
/// minus 0x80000000 on the right side; the list is sorted by it read as a signed integer.
u32 V1NeuronOrderKey(const SSimulationBlock* block, const SNetworkView& view, u32 neuron);

/// Writes the three tuning images of step `step` ("v1tuning%ux%u_%u.raw", then ".off.raw" and
/// ".on.raw"). The first call builds the state. A file that cannot be opened or written is
/// logged and skipped; true when all three were written.
bool DumpV1Tuning(SV1TuningDumpState* state, const SSimulationBlock* block, const SNetworkView& view,
                  const SHomeDirectory* home, u64 step);
/// Releases the state's list and buffers and clears it.
void FreeV1TuningDumpState(SV1TuningDumpState* state);

/// Writes "axons.bin": the neuron count, then for each neuron its terminal count and the delay
/// of each terminal. False (logged, the partial file removed) when it cannot be opened or written.
bool DumpAxons(const SSimulationBlock* block, const SHomeDirectory* home);
/// The axon dump's bytes into an open file; false (logged with `name`) at the first failed write.
bool WriteAxonDump(FILE* file, const SSimulationBlock* block, const char* name);

/// Writes `bytes` bytes; false with one logged error naming `name` when they were not all taken.
bool WriteDumpBytes(FILE* file, const void* data, size_t bytes, const char* name);
/// Flushes and closes a dump file; false with one logged error when buffered data did not reach
/// the file.
bool CloseDumpFile(FILE* file, const char* name);
