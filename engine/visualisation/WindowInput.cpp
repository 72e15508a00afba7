/*
 * Turns the window's events into state that other threads read: pending sizes, key flags, camera
 * moves and the selected neuron. GlWindowProc takes one event at a time and passes mouse movement,
 * wheel turns and left presses to a handler of their own. The desktop camera and the selection
 * change under the simulation's state lock, whereas the headset camera is turned without it. Each
 * handler finishes by setting a flag in the view state, such as viewChanged, layoutDirty or
 * selectionChanged, to announce the new values. SPickRandom must be started with eight words
 * before its draws mean anything.
 */
#include "visualisation/WindowInput.h"

#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "NeuroDraw/SimulationView.h"
#include "anatomy/BrainModel.h"
#include "anatomy/ThalamicNuclei.h"
#include "compute/ComputeMgr.h"
#include "compute/EngineWords.h"
#include "control/EngineContext.h"
#include "control/SimulationController.h"
#include "control/simulationControl.h"
#include "NeuroDraw/LgnInputView.h"
#include "visualisation/AnalysisPanels.h"
#include "visualisation/Hmd.h"
#include "visualisation/KeyCommands.h"
#include "visualisation/ViewState.h"
#include "visualisation/VisualisationWindow.h"

#include "platform/X11Window.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// A paused simulation counts as active, so neurons can still be picked while it is halted.
bool Active(const CSimulationView& simulation) {
    const u32 s = simulation.State();
    return s == SimulationRunning || s == SimulationPaused;
}

// Compares in 64 bits, so signed offsets and unsigned grid bounds meet by value before the result
// is narrowed.
i32 ClampI(i64 v, i64 lo, i64 hi) { return i32(std::clamp(v, lo, hi)); }

// A neuron of voxel `cell`'s list, chosen by the generator: uniformly among all of them (scaling
// the draw to count - 1 and truncating would never pick the last one).
u32 DrawNeuronOfVoxel(SPickRandom& random, const SNeuronVoxelGrid& grid, u32 cell) {
    const SNeuronVoxel& v = grid.neuronVoxelRecords[cell];
    const u32 r = random.Next();
    // The draw is scaled to [0, count): with count 5 the largest draw gives 4.99..., hence index
    // 4. A count of 0 would wrap count - 1, so callers pass only voxels they have found to be
    // non-empty.
    const u32 k = std::min<u32>(u32(f64(r) / 4294967296.0 * f64(v.count)), v.count - 1);
    return grid.neuronVoxelList[v.start + k];
}

// Null when no brain is loaded, when the neuron has no triangle (0xFFFFFFFF) or when the triangle
// has no name. The hemisphere is looked up too but dropped.
const char* RegionNameOfNeuron(u32 neuron) {
    const SNetworkView& view = networkView;
    if (!view.brain) return nullptr;
    const u32 t = NeuronTriangle(view, neuron);
    u8 hemisphere = 0;
    return t == 0xFFFFFFFFu ? nullptr : TriangleStructureName(*view.brain, t, &hemisphere);
}

void HandleMotion(CVisualisationWindow& w, const CSimulationView& simulation, const platform::SWindowEvent& e) {
    CViewState& view = w.view;
    SWindowInput& in = w.input;
    SCamera& camera = view.camera;
    if (w.hmd.active) {
        if (w.settings.hmdKeepWindow || !in.glWindow) return;
        int sx = 0, sy = 0;
        in.glWindow->ClientToScreen(e.x, e.y, &sx, &sy);
        // Warping the pointer causes a motion event of its own, which arrives at the centre.
        // Ignoring it here keeps the warp from answering itself without end.
        if (sx == in.windowCentre[0] && sy == in.windowCentre[1]) return;
        // Putting the pointer back after each move lets the user turn without reaching a screen
        // edge. windowCentre is in screen coordinates and has to name this same point, or the test
        // above fails to match.
        in.glWindow->WarpPointer(view.width.load() / 2, view.height.load() / 2);
        // Moves counted 0 to 2 only recentre the pointer, so its distance from the centre at the
        // start does not swing the view.
        if (in.headsetMoves > 2)
            w.hmd.camera.Rotate(sx - in.windowCentre[0], sy - in.windowCentre[1],
                                w.hmd.device && w.hmd.device->IsReady());
        view.viewChanged.store(1);
        ++in.headsetMoves;
        return;
    }
    const f32 x = f32(e.x), y = f32(e.y);
    if (e.modifiers & platform::ModifierButton1) {
        // A drag inside the bottom panel band leaves the camera alone: with height 900 and
        // panelHeight 200, y above 700 is ignored. In the demonstration layout the whole height
        // steers.
        const f32 limit =
            DemoMode.load() ? f32(view.height.load()) : f32(i32(f32(view.height.load()) - view.layout.panelHeight));
        if (y > limit) return;
        const auto lock = simulation.LockState();
        // Releasing the button sets the last position to -10000, so the first motion of a drag
        // only records where it starts and the camera does not jump.
        if (in.lastMouseX > -1000.0f) {
            const bool shift = (e.modifiers & platform::ModifierShift) || in.keys[KeyShift];
            if (shift) {
                // Eye and centre shift by the same amount, so panning keeps the offset between
                // them.
                camera.eye[0] -= x - in.lastMouseX;
                camera.centre[0] -= x - in.lastMouseX;
                camera.eye[1] += y - in.lastMouseY;
                camera.centre[1] += y - in.lastMouseY;
            } else {
                camera.yaw += x - in.lastMouseX;
                camera.pitch += y - in.lastMouseY;
            }
        }
        in.lastMouseX = x;
        in.lastMouseY = y;
        view.viewChanged.store(1);
    } else if (e.modifiers & platform::ModifierButton3) {
        const auto lock = simulation.LockState();
        camera.zoom += 0.2f * camera.zoomStep * (y - in.lastMouseY);
        in.lastMouseY = y;
        view.viewChanged.store(1);
    }
}

// Moves eye and centre together along z, so their distance stays the same. With zoomStep 10 a
// wheel value of 1 moves them by 1.0, or by a quarter of that, 0.25, in a hosted window.
void HandleWheel(CVisualisationWindow& w, const CSimulationView& simulation, const platform::SWindowEvent& e) {
    const auto lock = simulation.LockState();
    SCamera& camera = w.view.camera;
    const f32 d = f32(e.wheel) * (w.settings.hosted ? 0.025f : 0.1f) * camera.zoomStep;
    camera.eye[2] -= d;
    camera.centre[2] -= d;
    w.view.viewChanged.store(1);
}

}  // namespace

void StopForClose(CSimulationView simulation) {
    // Once the block reads stopped, a further close request does nothing here.
    if (GetSimulationState(simulation.ControlBlock()) == SimulationStopped) return;
    if (CSimulationController* controller = simulation.Find(&SEngineContext::controller))
        controller->Stop(true);
    else
        StopSimulation(simulation.ControlBlock());
}

// Takes the words in pairs: 0, 2, 4 and 6 become z, and 1, 3, 5 and 7 become w. A word of 0 would
// keep its half of the generator at 0 for good. Counter 0 makes the first Next compute a fresh
// batch.
void SPickRandom::Start(const u32 words[8]) {
    for (u32 k = 0; k < 4; ++k) {
        z[k] = words[2 * k];
        w[k] = words[2 * k + 1];
        out[k] = 0;
    }
    counter = 0;
}

// Steps four generators at once and hands out their results one per call: calls 0 to 3 read one
// batch, and call 4 computes the next.
u32 SPickRandom::Next() {
    if (counter % 4 == 0) {
        for (u32 k = 0; k < 4; ++k) {
            // Multiply-with-carry: the low 16 bits are the digit and the high 16 the carry. The
            // largest result, 18000 * 65535 + 65535, still fits in 32 bits, as does the one with
            // 30903.
            z[k] = 18000u * (z[k] & 0xFFFFu) + (z[k] >> 16);
            w[k] = 30903u * (w[k] & 0xFFFFu) + (w[k] >> 16);
            out[k] = (z[k] << 16) + (w[k] & 0xFFFFu);
        }
    }
    return out[counter++ % 4];
}

const char* TriangleStructureName(const CBrainModel& m, u32 t, u8* hemisphere) {
    const u32 cortical = m.triangleCount[0] + m.triangleCount[1];
    if (t < cortical) {
        const u32 h = t < m.triangleCount[0] ? 0 : 1;
        *hemisphere = u8(h);
        // Global numbers run through surface 0 and then surface 1. With counts 100 and 120,
        // triangle 130 is triangle 30 of surface 1.
        const u32 local = h ? t - m.triangleCount[0] : t;
        if (!m.indices[h] || !m.vertexLabels[h]) return nullptr;
        const u32* tri = m.indices[h] + 3 * size_t(local);
        const SAnnotColorTable* table = m.colorTables[h];
        for (u32 k = 0; k < 3; ++k) {
            const u16 label = m.vertexLabels[h][tri[k]];
            // A corner without a usable label does not end the search; the next corner is tried,
            // and so is it after an empty name.
            if (label == 0xFFFF || !table || i32(label) >= table->entryCount || !table->entries[label]) continue;
            if (table->entries[label]->name[0]) return table->entries[label]->name;
        }
        return nullptr;
    }
    for (u32 h = 0; h < 2; ++h) {
        const SBrainStructure& s = m.Surface(h == 0 ? StructureLeftThalamus : StructureRightThalamus);
        // endTriangle is exclusive, and the nucleus codes are indexed from the surface's own first
        // triangle.
        if (t >= s.firstTriangle && t < s.endTriangle) {
            *hemisphere = u8(h);
            return m.triangleNucleusCodes[h] ? GetThalamicNucleusName(u16(m.triangleNucleusCodes[h][t - s.firstTriangle]))
                                             : nullptr;
        }
    }
    const SBrainStructure& stem = m.Surface(StructureBrainstem);
    if (t >= stem.firstTriangle && t < stem.endTriangle) return "brainstem";
    return nullptr;
}

bool PickNeuron(CVisualisationWindow& window, const CSimulationView& simulation, i32 x, i32 y) {
    if (!Active(simulation)) return false;
    CViewState& view = window.view;
    const SViewLayout& l = view.layout;
    const i32 H = view.height.load();
    // The demonstration layout raises the band: with height 900 and lineHeight 20, o is 119.7 + 40
    // cut to 159 pixels.
    const i32 o = DemoMode.load() ? i32(f32(H) * 0.133f + 2.0f * f32(view.lineHeight)) : 0;
    // The click is measured down from the band's top edge; the slice hangs below its top line
    // (its bottom is 18 pixels above the band's when it fills the band's height).
    const f32 s = f32(y) - (f32(H) - l.panelHeight - f32(o)) + 4.0f;
    const f32 sliceStart = l.panelHeight - l.slicePanelTop - 2.0f;
    if (!(f32(x) >= l.slicePanelLeft && f32(x) <= l.slicePanelRight && s >= sliceStart && s <= sliceStart + l.slicePanelSide))
        return false;
    const auto lock = simulation.LockState();
    // The state may have changed while this thread waited for the lock, so the unlocked test above
    // is only an early exit.
    if (!Active(simulation)) return false;
    const SNeuronVoxelGrid& grid = simulation.NeuronVoxelGrid();
    const u32* volumeCells = simulation.Volume().size;
    const u32 gx = grid.neuronVoxelCells[0], gy = grid.neuronVoxelCells[1], gz = grid.neuronVoxelCells[2];
    // Below, the grid sizes are used as size - 1 and the pixel sizes as divisors, so zeros have to
    // be turned away first.
    if (!grid.neuronVoxelRecords || !gx || !gy || !gz || l.slicePixelsPerUnit <= 0 || l.slicePixelsPerVoxel <= 0)
        return false;
    const i32 cellsX = i32(volumeCells[0]), cellsY = i32(volumeCells[1]);
    const i32 px = i32(f32(x) - l.slicePanelLeft);
    // The same distance as s - sliceStart, but cut to whole pixels before the 4 are added.
    const i32 py = i32(f32(i32(f32(y + o - H) + l.panelHeight)) - sliceStart) + 4;
    // The slice is drawn mirrored in x, with the highest cell at the left. With 100 cells of 4
    // pixels, px 10 lies in column 2 and gives cell 99 - 2 = 97.
    view.pickedCellX = (cellsX - 1) - ClampI(i64(std::floor(f32(px) / l.slicePixelsPerUnit)), 0, cellsX - 1);
    view.pickedCellY = ClampI(i64(cellsY - 1) - i64(std::floor(f32(py) / l.slicePixelsPerUnit)), 0, cellsY - 1);
    const u32 vx = (gx - 1) - u32(ClampI(i64(std::floor(f32(px) / l.slicePixelsPerVoxel)), 0, gx - 1));
    const u32 vy = u32(ClampI(i64(gy - 1) - i64(std::floor(f32(py) / l.slicePixelsPerVoxel)), 0, gy - 1));
    const f32 toVoxelZ = volumeCells[2] ? f32(gz) / f32(volumeCells[2]) : 1.0f;
    // pickerSlice counts volume cells: with 50 voxel layers over 100 cells, slice 37 falls in
    // layer 18. The min keeps the index inside the last layer.
    const u32 vz = std::min<u32>(u32(f32(view.pickerSlice) * toVoxelZ), gz - 1);
    const u32 plane = gx * gy * vz;
    u32 chosen = ~0u;
    if (grid.neuronVoxelRecords[vx + gx * vy + plane].count > 0) {
        chosen = DrawNeuronOfVoxel(window.input.pickRandom, grid, vx + gx * vy + plane);
    } else {
        // The first non-empty voxel around the clicked one in its plane: 2 x 2, then 4 x 4. The
        // bounds compare as unsigned numbers, so a start below 0 empties that pass.
        const f32 toVoxelX = volumeCells[0] ? f32(gx) / f32(volumeCells[0]) : 1.0f;
        const f32 toVoxelY = volumeCells[1] ? f32(gy) / f32(volumeCells[1]) : 1.0f;
        const i32 cx = i32(f32(view.pickedCellX) * toVoxelX), cy = i32(f32(view.pickedCellY) * toVoxelY);
        for (i32 k = 1; k <= 2 && chosen == ~0u; ++k) {
            // The end is exclusive: well inside the grid, cy 10 gives rows 9 and 10 in the first
            // pass and 8 to 11 in the second.
            const u32 rowStart = std::min(u32(cy - k), gy - u32(k)), rowEnd = std::min(u32(cy + k), gy - u32(k));
            const u32 colStart = std::min(u32(cx - k), gx - u32(k)), colEnd = std::min(u32(cx + k), gx - u32(k));
            bool visited[128] = {};
            const u32 rows = rowEnd > rowStart ? rowEnd - rowStart : 0;
            for (u32 yy = rowStart; yy < rowEnd && chosen == ~0u; ++yy) {
                for (u32 xx = colStart; xx < colEnd && chosen == ~0u; ++xx) {
                    const u32 mark = (xx - colStart) + (yy - rowStart) * rows;
                    if (mark >= 128 || visited[mark]) continue;
                    visited[mark] = true;
                    // The clicked voxel is already known to be empty.
                    if (xx == vx && yy == vy) continue;
                    const u32 cell = xx + gx * yy + plane;
                    if (grid.neuronVoxelRecords[cell].count == 0) continue;
                    chosen = DrawNeuronOfVoxel(window.input.pickRandom, grid, cell);
                }
            }
        }
        if (chosen == ~0u) return false;
    }
    // The selection is untouched up to this point, so a failed pick keeps the old neuron, although
    // the picked cell has already moved.
    if (!simulation.NeuronValid(chosen)) return false;
    selectedNeuron.store(chosen);
    if (CComputeMgr* mgr = simulation.Find(&SEngineContext::computeManager)) mgr->SelectNeuron(chosen);
    view.selectedCompartment = 0;
    view.neuronSelected.store(1);
    view.selectionChanged.store(1);
    const SNeuronRecord* r = simulation.Neuron(chosen);
    // The electrode goes to compartment 0, matching selectedCompartment above; without a record or
    // compartments it stays where it was.
    if (r && r->compartments && r->compartmentCount)
        for (int a = 0; a < 3; ++a) view.electrodePosition[a] = r->compartments[0].position[a];
    // A V1 neuron of the visual pathway lists its LGN inputs; the demonstration layout's electrode
    // trace starts again.
    CLgnInputView* lgnView = simulation.Find(&SEngineContext::lgnInputView);
    if (r && simulation.RetinalInput() && lgnView && ViewIsV1SensoryNeuron(simulation.Block(), chosen)) {
        lgnView->SelectNeuron(r);
        lgnView->UpdateWeights();
    }
    if (DemoMode) view.restartElectrodeTrace.store(1);
    view.electrodeRegionName = RegionNameOfNeuron(chosen);
    view.RebuildElectrodeNeurons(simulation);
    return true;
}

void GlWindowProc(CVisualisationWindow& window, CSimulationView simulation, const platform::SWindowEvent& event,
                  bool* quit) {
    using platform::WindowEventKind;
    CViewState& view = window.view;
    SWindowInput& input = window.input;
    switch (event.kind) {
        case WindowEventKind::Resize:
            if (event.width > 0 && event.height > 0 &&
                (event.width != view.width.load() || event.height != view.height.load())) {
                // Only a positive size that differs from the current one is recorded. The flag is
                // stored last, so whoever sees it finds both numbers in place.
                view.pendingWidth.store(u32(event.width));
                view.pendingHeight.store(u32(event.height));
                view.layoutDirty.store(1);
            }
            break;
        case WindowEventKind::Close:
            StopForClose(simulation);
            *quit = true;
            break;
        case WindowEventKind::KeyDown:
            // Code 0 stands for no key and is skipped. Press and release must use the same index
            // mapping, or a key such as F1 would stay down.
            if (event.virtualKey) input.keys[KeyTableIndex(event.virtualKey)] = 1;
            break;
        case WindowEventKind::KeyUp:
            if (event.virtualKey) input.keys[KeyTableIndex(event.virtualKey)] = 0;
            break;
        case WindowEventKind::Motion:
            HandleMotion(window, simulation, event);
            break;
        case WindowEventKind::ButtonDown:
            if (event.button == 1) PickNeuron(window, simulation, event.x, event.y);
            break;
        case WindowEventKind::ButtonUp:
            // Far below the -1000 limit that HandleMotion tests, so the next drag starts afresh.
            if (event.button == 1) input.lastMouseX = input.lastMouseY = -10000.0f;
            break;
        case WindowEventKind::Wheel:
            HandleWheel(window, simulation, event);
            break;
        default:
            break;
    }
}
