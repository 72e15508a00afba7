#pragma once
// The lower left corner of the window: a square slice panel that is also the neuron picker. It
// shows a simulated fMRI BOLD image of one z plane of the network's activity grid: each cell a
// grey square whose brightness follows the synaptic conductances of its neurons, integrated with
// a 15 ms time constant and scaled by the plane's decaying maximum. In a simulation of the visual
// pathway the retina's ganglion-cell image may be shown over it instead (key F). The panels also
// paint the backgrounds of the lower band. Render thread only, with the block's state lock held.
#include "varnel/VarnelTypes.h"

#include <vector>

class CSimulationView;
struct SActivityGrid;
class CRenderState;

/// What a BOLD update of a plane does not repeat within one step: the stamp of a fresh grid.
inline constexpr u32 kBoldStampUnset = 0xCAFE1234u;
/// The time constant of the BOLD integration (ms).
inline constexpr f32 kBoldTimeConstantMs = 15.0f;

/// The BOLD values of the activity grid: B per cell, the display maximum M per z plane, and the
/// step and plane of the last update.
struct SBoldSignal {
    const void* grid = nullptr;   ///< the activity grid's cell records the values were made for
    u32 cellsX = 0, cellsY = 0, planes = 0;
    std::vector<f32> signal;      ///< B, cell index x + cellsX (y + cellsY z)
    std::vector<f32> planeMax;    ///< M per plane
    u32 updateStep = kBoldStampUnset;   ///< low 32 bits of the step of the last update
    u32 updatePlane = kBoldStampUnset;  ///< plane of the last update
};

/// Makes the BOLD values for the activity grid `grid` (all 0, stamps unset) unless they were made
/// for it already; false when the grid is not there (a block without one).
bool PrepareBoldSignal(SBoldSignal& bold, const SActivityGrid& grid);
/// Forgets the BOLD values (a new network is shown).
void ResetBoldSignal(SBoldSignal& bold);
/// The picker moved to plane z: its maximum starts again from 0.
void ResetBoldPlaneMax(SBoldSignal& bold, u32 z);

/// One BOLD step of plane z: M decays by 1 %, then every cell's B takes one implicit Euler step of
/// dB/dt = S - B / 15 ms with S the sum of the four conductances of every compartment of its
/// neurons, and M becomes the largest B. A plane is advanced at most once per simulation step.
void UpdateBoldSignalRow(SBoldSignal& bold, const CSimulationView& simulation, u32 z);

/// Layouts of DrawSidePanels.
enum SidePanelLayout : int { SidePanelsDemo = 0, SidePanelsWindow = 1 };
/// The slice panel (after advancing the shown plane), the picker's outlines and, in the window
/// layout, the band's backgrounds; in the demonstration layout the panel's title.
void DrawSidePanels(CRenderState& render, const CSimulationView& simulation, int layout);
/// The scene's lower band (its step after the 3-D views): the band's viewport and an orthographic
/// projection of it (raised above the status lines in the demonstration layout), then the side
/// panels and, in the window layout, the selected neuron's column and traces.
void DrawLowerBand(CRenderState& render, const CSimulationView& simulation, bool demoLayout);
/// The retina's display image over the slice panel, while the preview is switched on and the
/// retina is simulated (after the scene, with its own projection of the band).
void DrawRetinaPreview(CRenderState& render, const CSimulationView& simulation);

/// Grey level (0..255) of a cell of B in a plane of maximum M: clamp(B / M, 0, 1) x 255, rounded.
u8 BoldGreyLevel(f32 b, f32 m);
/// Left edge of slice column j of a grid `cells` wide (columns run from right to left).
f32 SliceColumnLeft(u32 cells, u32 j, f32 pixelsPerVoxel, f32 panelLeft);
