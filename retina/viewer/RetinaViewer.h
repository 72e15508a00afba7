#pragma once
// The retina's viewer window: one stage of the retina at a time, or the ganglion-cell spikes, or
// the engine's thalamus layers; Escape or closing the window stops the retina model.
#include <cstdint>

class SpikingRetinaModel;

/// Called on the viewer thread after every upload of the retina texture, with the texture's
/// pixels as OpenGL holds them (read back), for tests.
using RetinaViewerProbe = void (*)(int32_t view, const float* pixels, int width, int height, void* context);
void SetRetinaViewerProbe(RetinaViewerProbe probe, void* context);

/// The view values in the tweak bar's order and their labels.
struct SRetinaViewLabel {
    int32_t value;
    const char* label;
};
extern const SRetinaViewLabel kRetinaViews[12];
