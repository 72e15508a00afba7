/*
 * Writes raw dumps of the network: greyscale images of the ON and OFF input weights of V1 sensory
 * neurons, and a list of axon terminal delays. The first tuning dump fixes the drawing order and
 * allocates three images in the caller's state; later dumps draw into the same images until
 * FreeV1TuningDumpState clears the state. A neuron's inputs are collected, sorted by map position
 * and turned into the pixels of one tile. Both kinds of dump share the write and close helpers,
 * which log a failure and return false.
 */
#include "compute/DumpFiles.h"

#include "SynapseLookup.h"
#include "NeuronIndex.h"
#include "runtime/HomeFile.h"
#include "runtime/OutOfMemory.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

// The formats are little-endian and written straight from memory.
static_assert(std::endian::native == std::endian::little);

namespace {
// The largest u32, so an input without a position sorts last and any real position beats it in a
// search for the minimum.
constexpr u32 kNoKey = 0xFFFFFFFFu;

/// Position key of a neuron with a visual-map placement: b x 1024 + a.
bool PositionKey(const SSimulationBlock* block, const SNetworkView& view, u32 neuron, u32* key) {
    // On false `*key` is left untouched; SortInputs relies on that and presets its keys.
    u16 a = 0, b = 0;
    if (!view.getMapCell || !view.getMapCell(block, neuron, &a, &b)) return false;
    *key = u32(b) * 1024u + a;
    return true;
}

/// Smallest T with T x T >= count.
u32 TilesPerRow(u32 count) {
    // The product is taken in 64 bits so that it cannot wrap for large counts. A count of 10 gives
    // 4, a count of 0 gives 0.
    u32 t = 0;
    while (u64(t) * t < count) ++t;
    return t;
}

/// One pixel value: min(255, trunc(255 x x)).
u8 PixelByte(f32 x) {
    // Truncates, so 0.5 becomes 127. Callers pass values clamped to 0 or more, as a negative float
    // has no defined conversion to u8.
    const f32 v = 255.0f * x;
    return v >= 255.0f ? 255 : u8(v);
}

f32 Clamp01(f32 x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

void BuildDumpState(SV1TuningDumpState* state, const SSimulationBlock* block, const SNetworkView& view) {
    std::vector<u32> neurons;
    for (u32 n = 0; n < block->NumNeurons; ++n)
        if (view.isV1SensoryNeuron && view.isV1SensoryNeuron(block, n)) neurons.push_back(n);
    std::vector<std::pair<i32, u32>> keyed;
    keyed.reserve(neurons.size());
    // The cast to signed matters: V1NeuronOrderKey moves mapped neurons of hemisphere 1 into the
    // negative range, which puts them ahead of the mapped neurons of the other hemisphere.
    for (u32 n : neurons) keyed.emplace_back(i32(V1NeuronOrderKey(block, view, n)), n);
    // Neurons were gathered by ascending index, and the stable sort keeps that order among equal
    // keys.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });

    state->v1NeuronCount = u32(keyed.size());
    // At least one element is requested, because malloc(0) may return null and would look like a
    // failed allocation.
    state->v1Neurons = static_cast<u32*>(malloc((keyed.empty() ? 1 : keyed.size()) * sizeof(u32)));
    if (!state->v1Neurons) BookkeepingAllocationFailed();
    for (size_t i = 0; i < keyed.size(); ++i) state->v1Neurons[i] = keyed[i].second;

    state->v1TilesPerRow = TilesPerRow(block->v1SensoryNeuronCount);
    state->v1Width = state->v1Height = kV1TileSize * state->v1TilesPerRow;
    const size_t bytes = size_t(state->v1Width) * state->v1Height;
    // Zero-filled, so pixels that no input ever reaches stay 0 in all three images.
    u8** buffers[3] = {&state->v1Combined, &state->v1Off, &state->v1On};
    for (u8** b : buffers) {
        *b = static_cast<u8*>(calloc(bytes ? bytes : 1, 1));
        if (!*b) BookkeepingAllocationFailed();
    }
    state->v1BuffersReady = 1;
}

/// Sorts inputs by their presynaptic neuron's position key (stable; unmapped sources last).
void SortInputs(const SSimulationBlock* block, const SNetworkView& view, SV1Input* inputs, u32 count) {
    std::stable_sort(inputs, inputs + count, [&](const SV1Input& x, const SV1Input& y) {
        u32 kx = kNoKey, ky = kNoKey;
        PositionKey(block, view, x.neuron, &kx);
        PositionKey(block, view, y.neuron, &ky);
        return kx < ky;
    });
}

bool WriteWholeFile(const SHomeDirectory* home, const char* name, const void* data, size_t bytes) {
    FILE* f = OpenHomeFile(home, name, "wb");
    if (!f) {
        LogMessage(LogError, 0, "Unable to open dump file %s for writing: %s", name, strerror(errno));
        return false;
    }
    if (!WriteDumpBytes(f, data, bytes, name)) {
        fclose(f);
        return false;
    }
    return CloseDumpFile(f, name);
}
}  // namespace

// Zero bytes count as success without touching `data`, which may be null for an empty vector.
bool WriteDumpBytes(FILE* file, const void* data, size_t bytes, const char* name) {
    if (bytes == 0) return true;
    if (fwrite(data, 1, bytes, file) == bytes) return true;
    LogMessage(LogError, 0, "Error writing dump file %s: %s", name, strerror(errno));
    return false;
}

bool CloseDumpFile(FILE* file, const char* name) {
    // Buffered data may fail only when flushed, so a dump counts as written only after this check
    // and the close both succeed.
    const bool flushed = fflush(file) == 0 && !ferror(file);
    // Saved now because fclose may overwrite errno; the message uses it when the flush was what
    // failed.
    const int flushError = errno;
    const bool closed = fclose(file) == 0;
    if (flushed && closed) return true;
    LogMessage(LogError, 0, "Error writing dump file %s: %s", name, strerror(flushed ? errno : flushError));
    return false;
}

// The interval is tested before the modulo, so 0 turns the dump off instead of dividing by zero.
// With an interval of 500, steps 0, 500 and 1000 are due.
bool V1TuningDumpDue(const SSimulationBlock* block, u64 step) {
    return block->dumpV1Tuning && block->RetinalInput && block->dumpV1Interval && step % block->dumpV1Interval == 0;
}

// The key is the smallest position key among the mapped thalamic relay neurons that excite the
// soma, so neighbouring tiles tend to show neighbouring map positions.
u32 V1NeuronOrderKey(const SSimulationBlock* block, const SNetworkView& view, u32 neuron) {
    const SNeuronRecord* record = NeuronRecordFromIndex(block, neuron);
    u32 key = kNoKey;
    if (record && record->compartments && record->compartmentCount) {
        const SCompartment& soma = record->compartments[0];
        const u8 node = NodeOfNeuron(block, neuron);
        for (u32 k = 0; k < soma.excitatorySynapseCount && block->memoryManager; ++k) {
            const SSynapse& s = *SynapseFromIndex(block, node, soma.firstSynapse + k);
            if (SourceKind(s) != SourceNetworkNeuron) continue;
            const u32 source = SourceNeuron(s);
            if (!view.isMappedThalamicRelayNeuron || !view.isMappedThalamicRelayNeuron(block, source)) continue;
            u32 k2;
            if (PositionKey(block, view, source, &k2) && k2 < key) key = k2;
        }
    }
    // Position keys stay below 0x80000000, so the subtraction wraps and sets the top bit: key 2051
    // becomes 0x80000803, negative once read as i32.
    if (MeasureNeuronHemisphere(view, block, neuron, record) == 1) key -= 0x80000000u;
    return key;
}

bool DumpV1Tuning(SV1TuningDumpState* state, const SSimulationBlock* block, const SNetworkView& view,
                  const SHomeDirectory* home, u64 dumpStep) {
    if (!state->v1BuffersReady) BuildDumpState(state, block, view);
    const u32 T = state->v1TilesPerRow, W = state->v1Width;
    u8* membership = BuildLgnRelayMembership(block);
    SV1Inputs inputs;
    // Tile number. It also advances for neurons without ON inputs, so these still take up a tile.
    u32 n = 0;
    bool overflowLogged = false;
    for (u32 i = 0; i < state->v1NeuronCount; ++i) {
        const u32 neuron = state->v1Neurons[i];
        if (!(view.isV1SensoryNeuron && view.isV1SensoryNeuron(block, neuron))) continue;
        const SNeuronRecord* record = NeuronRecordFromIndex(block, neuron);
        CollectV1Inputs(block, neuron, record, membership, &inputs);
        // The tiles are sized from the block's V1 count; neurons beyond them have no tile.
        if (inputs.onCount && u64(n) < u64(T) * T) {
            // ON and OFF inputs are sorted separately and then paired by rank: the L-th of each
            // share pixel L, even if their map positions differ.
            SortInputs(block, view, inputs.on, inputs.onCount);
            if (inputs.offCount) SortInputs(block, view, inputs.off, inputs.offCount);
            const SCompartment& soma = record->compartments[0];
            // A tile shows 16 inputs; later ones would fall into the tiles below.
            const u32 shown = std::min(inputs.onCount, kV1TileInputs);
            for (u32 L = 0; L < shown; ++L) {
                const f32 wOn = CompartmentSynapseWeight(soma, inputs.on[L].synapse, true);
                // A missing OFF input shows no OFF weight.
                const f32 wOff = L < inputs.offCount ? CompartmentSynapseWeight(soma, inputs.off[L].synapse, true) : 0.0f;
                // Weights saturate at 20, and the halving keeps 0.5 + on - off within 0 to 1. An
                // ON weight of 10 without OFF gives on = 0.25: 63 in the ON image and 191 in the
                // combined one, where balanced inputs give 127.
                const f32 on = 0.5f * Clamp01(0.05f * wOn);
                const f32 off = 0.5f * Clamp01(0.05f * wOff);
                // Tiles run row by row, and so do the inputs inside a tile. With T = 3, tile 5
                // lies in column 2 of row 1, both counted from 0.
                const size_t x = kV1TileSize * (n % T) + L % kV1TileSize;
                const size_t y = kV1TileSize * (n / T) + L / kV1TileSize;
                const size_t p = y * W + x;
                state->v1Combined[p] = PixelByte(Clamp01(0.5f + on - off));
                state->v1On[p] = PixelByte(on);
                state->v1Off[p] = PixelByte(off);
            }
        } else if (inputs.onCount && !overflowLogged) {
            overflowLogged = true;
            LogMessage(LogWarning, 0, "V1 tuning dump: more V1 sensory neurons than the %u x %u tiles; the rest are not drawn.",
                       T, T);
        }
        ++n;
    }
    delete[] membership;

    const u32 step = u32(dumpStep);
    const size_t bytes = size_t(W) * state->v1Height;
    char name[96];
    bool ok = true;
    snprintf(name, sizeof name, "v1tuning%ux%u_%u.raw", W, state->v1Height, step);
    // The call stands left of `&& ok`, so the remaining images are still written after one fails.
    ok = WriteWholeFile(home, name, state->v1Combined, bytes) && ok;
    snprintf(name, sizeof name, "v1tuning%ux%u_%u.off.raw", W, state->v1Height, step);
    ok = WriteWholeFile(home, name, state->v1Off, bytes) && ok;
    snprintf(name, sizeof name, "v1tuning%ux%u_%u.on.raw", W, state->v1Height, step);
    ok = WriteWholeFile(home, name, state->v1On, bytes) && ok;
    return ok;
}

// Clearing the state also resets v1BuffersReady, so a later dump rebuilds it, and a second call
// only frees null pointers.
void FreeV1TuningDumpState(SV1TuningDumpState* state) {
    free(state->v1Neurons);
    free(state->v1Combined);
    free(state->v1Off);
    free(state->v1On);
    memset(state, 0, sizeof *state);
}

// Layout: the u32 neuron count, then per neuron a u32 terminal count and that many u16 delays. Two
// neurons with 3 and 0 terminals take 4 + 10 + 4 = 18 bytes.
bool WriteAxonDump(FILE* file, const SSimulationBlock* block, const char* name) {
    const u32 count = block->NumNeurons;
    if (!WriteDumpBytes(file, &count, sizeof count, name)) return false;
    std::vector<u16> delays;
    for (u32 n = 0; n < count; ++n) {
        const SNeuronRecord* record = NeuronRecordFromIndex(block, n);
        // A neuron without a record still writes a count of 0, so the n-th entry belongs to neuron
        // n.
        const u32 terminals = record ? record->axonTerminalCount : 0;
        delays.resize(terminals);
        for (u32 t = 0; t < terminals; ++t) delays[t] = record->axonTerminals[t].delay;
        if (!WriteDumpBytes(file, &terminals, sizeof terminals, name)) return false;
        if (!WriteDumpBytes(file, delays.data(), terminals * sizeof(u16), name)) return false;
    }
    return true;
}

bool DumpAxons(const SSimulationBlock* block, const SHomeDirectory* home) {
    const char name[] = "axons.bin";
    FILE* f = OpenHomeFile(home, name, "wb");
    if (!f) {
        LogMessage(LogError, 0, "Unable to open dump file %s for writing: %s", name, strerror(errno));
        return false;
    }
    bool ok = WriteAxonDump(f, block, name);
    if (ok) {
        ok = CloseDumpFile(f, name);
    } else {
        fclose(f);  // the failed write was reported
    }
    // Both branches above have closed the file, which some platforms require before it can be
    // removed.
    if (!ok) {
        // A cut dump would read as a smaller network; leave none.
        char path[kMaxHomeJoinedPath + 1];
        if (JoinHomePath(home, name, path, sizeof path)) remove(path);
    }
    return ok;
}
