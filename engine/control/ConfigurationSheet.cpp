/*
 * Holds the geometry preset table and the rules by which the configuration sheet turns widget
 * input into fields of the simulation block. Edits go straight into the caller's block; there is
 * no separate set of pending values. BeginConfigurationSheet therefore has to run before the first
 * edit, because its static copy is what CancelConfigurationSheet writes back. The worker, slider
 * and label helpers are pure conversions that touch no shared state.
 */
#include "control/ConfigurationSheet.h"

#include "SimulationBlock.h"
#include "control/ControlWindow.h"
#include "control/simulationControl.h"

#include <bit>
#include <cstdio>
#include <cstring>

// A row's index is its identity: MatchGeometryPreset returns it and ApplyGeometryPreset takes it.
// The initialisers are positional, so a new column has to go into SGeometryPreset and every row at
// the same place.
const SGeometryPreset GeometryPresetTable[kGeometryPresetCount] = {
    {"Thalamocortical System (Small) - 4096 neurons (diameter: 16 mm)", 16, 16, 16, 8.0f, 0, 4096, 0, 0.75f, 4.0f,
     512, 163840},
    {"Thalamocortical System (Medium) - 32768 neurons (diameter: 16 mm)", 32, 32, 32, 16.0f, 0, 32768, 0, 0.4f,
     2.0f, 512, 163840},
    {"Thalamocortical System (Large) -  110592 neurons (diameter: 16 mm)", 32, 32, 32, 16.0f, 0, 110592, 0, 0.33f,
     1.75f, 512, 552960},
    {"Thalamocortical System (Largest) -  262144 neurons (diameter: 16 mm)", 64, 64, 64, 16.0f, 0, 262144, 0, 0.25f,
     1.5f, 512, 1310720},
    {"Thalamocortical System (Huge) -  884736 neurons (diameter: 16 mm)", 96, 96, 96, 16.0f, 0, 884736, 0, 0.2f,
     1.25f, 512, 4423680},
    {"Thalamocortical System (Super Huge) -  1404928 neurons (diameter: 16 mm)", 112, 112, 112, 16.0f, 0, 1404928, 0,
     0.2f, 0.75f, 512, 6000000},
};

const char* const RenderStyleNames[2] = {
    "Simple - Neuron positions and voltages only",
    "Complex - Complete neural network",
};

namespace {

/// The open sheet: a copy of the whole block taken when it opens, and the block it edits.
struct SConfigurationSheet {
    SSimulationBlock backup;
    // Null until the first BeginConfigurationSheet, which makes an earlier cancel a no-op.
    SSimulationBlock* block = nullptr;
};
SConfigurationSheet configurationSheet;

}  // namespace

// The grid alone does not identify a row: the medium and large presets both use 32 x 32 x 32 and
// differ in neuron count, 32768 against 110592.
int MatchGeometryPreset(const SSimulationBlock* block) {
    for (u32 row = 0; row < kGeometryPresetCount; ++row) {
        const SGeometryPreset& p = GeometryPresetTable[row];
        if (p.gridX == block->volumeSize[0] && p.gridY == block->volumeSize[1] && p.gridZ == block->volumeSize[2] &&
            p.numNeurons == block->NumNeurons)
            return int(row);
    }
    return -1;
}

void ApplyGeometryPreset(SSimulationBlock* block, int row) {
    if (row < 0 || u32(row) >= kGeometryPresetCount) return;
    const SGeometryPreset& p = GeometryPresetTable[row];
    block->NumNeurons = p.numNeurons;
    block->geometryScale = p.geometryScale;
    const u32 grid[3] = {p.gridX, p.gridY, p.gridZ};
    for (int a = 0; a < 3; ++a) {
        block->volumeSize[a] = grid[a];
        // The edge repeats the grid size as a float, so both have to change together.
        block->volumeEdge[a] = f32(grid[a]);
    }
    block->neuronDrawSize = p.neuronDrawSize;
    block->presetScale = p.presetScale;
    block->TractCount = p.tractCount;
    block->SynCountMax = p.synCountMax;
}

// Typed 5 (binary 101) has a clear second bit and gives 4; 6 (binary 110) gives 8; 300 rounds to
// 256.
u32 WorkerCountFromText(i64 typed) {
    if (typed <= 1) return 1;
    const u64 n = u64(typed);
    if (std::has_single_bit(n) && n <= kMaxSheetWorkers) return u32(n);
    // n is at least 3 here, so b is at least 1 and the shift by b - 1 below is valid.
    const int b = std::bit_width(n) - 1;  // highest set bit
    const u64 rounded = (n >> (b - 1)) & 1 ? u64(1) << (b + 1) : u64(1) << b;
    return rounded > kMaxSheetWorkers ? kMaxSheetWorkers : u32(rounded);
}

u32 WorkerCountStep(i64 typed, bool up) {
    // Rounds before stepping, so typed 6 counts as 8 and goes to 16 or 4.
    const u32 n = typed < 2 ? 1 : WorkerCountFromText(typed);
    const u32 stepped = up ? n * 2 : n / 2;
    // One halving of a single worker would leave none.
    if (stepped < 1) return 1;
    return stepped > kMaxSheetWorkers ? kMaxSheetWorkers : stepped;
}

// A style other than 0 or 1 is stored but leaves the transparency as it was.
void SetRenderStyle(SSimulationBlock* block, u32 style) {
    block->wireframe = style;
    if (style == 1) {
        block->neuronTransparency = StartNeuronTransparency(block->NumNeurons);
        // Marked after the new transparency is in the block.
        MarkShaderUniformsDirty();
    } else if (style == 0) {
        block->neuronTransparency = 0.4f;
    }
}

u8 JpegQualityFromSlider(int position) {
    if (position < 0) position = 0;
    if (position > kJpegSliderMax) position = kJpegSliderMax;
    return u8(position * 5);
}

// Integer division drops the remainder: quality 87 gives position 17, which reads back as 85.
int JpegSliderPosition(u8 quality) { return quality / 5; }

void FormatJpegQualityLabel(u8 quality, char* text, size_t size) {
    if (text && size) snprintf(text, size, "%d %%", int(quality));
}

bool SetCaptureFolder(SSimulationBlock* block, const char* folder) {
    const size_t n = strlen(folder);
    // A path cut to fit would name another folder.
    if (n >= sizeof block->captureFolder) return false;
    // The extra byte is the terminator, for which the check above left room.
    memcpy(block->captureFolder, folder, n + 1);
    return true;
}

// The initialisers bind by position, and neighbouring u8 references would swap without a compile
// error, so their order must follow the struct.
SConfigurationSheetFields ConfigurationSheetFieldsOf(SSimulationBlock* block) {
    return SConfigurationSheetFields{block->workerCount,
                                     block->defaultWorkerCount,
                                     block->autoWorkerCount,
                                     block->idlePriority,
                                     block->reducedComplexity,
                                     block->renderThreadsHighPriority,
                                     block->limit50Fps,
                                     block->vsync,
                                     block->wireframe,
                                     block->jpegQuality,
                                     block->captureFolder};
}

void BeginConfigurationSheet(SSimulationBlock* block) {
    memcpy(&configurationSheet.backup, block, sizeof *block);
    configurationSheet.block = block;
}

void CancelConfigurationSheet() {
    SSimulationBlock* block = configurationSheet.block;
    if (!block) return;
    const size_t lockAt = offsetof(SSimulationBlock, stateLock);
    const size_t lockEnd = lockAt + sizeof block->stateLock;
    auto* to = reinterpret_cast<u8*>(block);
    const auto* from = reinterpret_cast<const u8*>(&configurationSheet.backup);
    // Two copies, before and after the lock's bytes, since overwriting a held lock with its old
    // image would corrupt its state.
    memcpy(to, from, lockAt);
    memcpy(to + lockEnd, from + lockEnd, sizeof(SSimulationBlock) - lockEnd);
}

void RestoreSheetDefaults(SSimulationBlock* block) {
    char home[sizeof block->homeDirectory];
    memcpy(home, block->homeDirectory, sizeof home);
    LockSimulationState(block);
    SetBlockDefaults(block, false);
    // Put back before unlocking, so code that takes the state lock does not see the home directory
    // the defaults set.
    memcpy(block->homeDirectory, home, sizeof home);
    UnlockSimulationState(block);
}
