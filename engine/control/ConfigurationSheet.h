#pragma once
// The configuration sheet without its widgets: the geometry presets of its simulation page, the
// worker-count field's rule, the rendering styles, the JPEG quality scale, and the copy of the
// block that Cancel puts back. The sheet edits the block of a simulation that does not exist yet
// (the control window offers it only while none does); the next start reads what it changed.
#include "varnel/VarnelTypes.h"

#include <cstddef>

struct SSimulationBlock;

/// Caption of the sheet.
inline constexpr const char* kConfigurationSheetCaption = "Tallowin Configuration";

/// Control ids of the simulation page (host dialog 104).
enum SimulationPageControlId : u32 {
    IDC_SIM_RESTORE_DEFAULTS = 1003,
    IDC_SIM_SAVE_CONFIG = 1007,
    IDC_SIM_AUTO_WORKERS = 1010,
    IDC_SIM_LOAD_CONFIG = 1011,
    IDC_SIM_WORKER_COUNT = 1012,
    IDC_SIM_WORKER_UPDOWN = 1013,
    IDC_SIM_IDLE_PRIORITY = 1016,
    IDC_SIM_REDUCED_COMPLEXITY = 1018,
    IDC_SIM_REENTRANT_LOOPS = 1019,
    IDC_SIM_PRESET = 1022,
    IDC_SIM_WORKER_LABEL = 1023,
};

/// Control ids of the visualisation page (host dialog 107).
enum VisualizationPageControlId : u32 {
    IDC_VIS_HIGH_PRIORITY = 1015,
    IDC_VIS_LIMIT_50FPS = 1017,
    IDC_VIS_REDUCED_COMPLEXITY = 1018,
    IDC_VIS_VSYNC = 1020,
    IDC_VIS_RENDER_STYLE = 1032,
};

/// Control ids of the capture page (host dialog 106).
enum CapturePageControlId : u32 {
    IDC_CAP_BROWSE = 1001,
    IDC_CAP_QUALITY = 1019,
    IDC_CAP_FOLDER = 1020,
    IDC_CAP_QUALITY_LABEL = 1029,
};

/// One geometry preset of the simulation page.
struct SGeometryPreset {
    const char* name;  ///< the preset list's text
    u32 gridX, gridY, gridZ;
    f32 geometryScale;
    u32 reserved;      ///< 0 in every row
    u32 numNeurons;
    u8 reducedComplexity;
    f32 neuronDrawSize;
    f32 presetScale;
    u16 synCountMax;
    u32 tractCount;
};
inline constexpr u32 kGeometryPresetCount = 6;
extern const SGeometryPreset GeometryPresetTable[kGeometryPresetCount];

/// The rendering styles: 0 simple, 1 the complete network.
extern const char* const RenderStyleNames[2];

/// The first preset whose grid and neuron count are the block's, or -1.
int MatchGeometryPreset(const SSimulationBlock* block);
/// Copies preset `row` into the block (the sheet's OK); nothing for a row outside the table.
void ApplyGeometryPreset(SSimulationBlock* block, int row);

/// Most worker threads the sheet offers.
inline constexpr u32 kMaxSheetWorkers = 256;
/// The worker count for a number typed into the field: below 1 is 1; a power of two up to 256
/// stays; any other number goes to the nearer of the powers of two around its highest bit (the
/// upper one when the next bit is set too), at most 256.
u32 WorkerCountFromText(i64 typed);
/// The worker count after a step of the arrows: `up` doubles, else halves; at most 256, at
/// least 1.
u32 WorkerCountStep(i64 typed, bool up);

/// Sets the rendering style: the complete network draws with the transparency of its neuron
/// count and reloads the shader uniforms, the simple style draws at 0.4.
void SetRenderStyle(SSimulationBlock* block, u32 style);

/// The JPEG quality slider: 0 .. 20, five per cent a step.
inline constexpr int kJpegSliderMax = 20;
u8 JpegQualityFromSlider(int position);
int JpegSliderPosition(u8 quality);
/// "%d %%" with the quality.
void FormatJpegQualityLabel(u8 quality, char* text, size_t size);
/// Caption of the capture page's folder browser.
inline constexpr const char* kCaptureFolderBrowserTitle = "Select folder for captured images";
/// Makes `folder` the capture folder; false (the folder kept) when it does not fit.
bool SetCaptureFolder(SSimulationBlock* block, const char* folder);

/// The block's fields that the sheet's pages show and write, by reference into the block: the
/// pages edit the block itself, so that Cancel's copy and the next start see what they changed.
/// What else the sheet changes goes through the functions above (presets, style, folder).
struct SConfigurationSheetFields {
    u32& workerCount;
    const u32& defaultWorkerCount;
    u8& autoWorkerCount;
    u8& idlePriority;
    u8& reducedComplexity;
    u8& renderThreadsHighPriority;
    u8& limit50Fps;
    u8& vsync;
    const u32& wireframe;     ///< the rendering style (SetRenderStyle writes it)
    u8& jpegQuality;
    const char* captureFolder;  ///< UTF-8, terminated (SetCaptureFolder writes it)
};
SConfigurationSheetFields ConfigurationSheetFieldsOf(SSimulationBlock* block);

/// Takes the copy of the whole block that Cancel puts back, and notes `block` as the one the sheet
/// edits.
void BeginConfigurationSheet(SSimulationBlock* block);
/// Puts the copy back over the sheet's block, all but the state lock (which may be in use and is
/// no setting of the sheet).
void CancelConfigurationSheet();
/// "Restore Defaults": the block's defaults without clearing, under its state lock. The engine's
/// home directory, which the defaults would read again from the program's folder, stays.
void RestoreSheetDefaults(SSimulationBlock* block);
