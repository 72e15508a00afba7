#include "NeuroProject/LayerSlot.h"

namespace {

struct SLayerSlotRow {
    u8 home;
    u8 layer;
    u8 slot;
};

// Rows in table order, closed by home 255. A non-cortical home matches its first row whatever
// the layer; the cortex matches the row of its layer.
constexpr SLayerSlotRow kLayerSlotRows[] = {
    {HomeCortex, 0, 0}, {HomeCortex, 1, 1}, {HomeCortex, 2, 2}, {HomeCortex, 3, 3},
    {HomeCortex, 4, 4}, {HomeCortex, 5, 5}, {HomeRtn, 0, LayerSlotThalamus}, {HomeThalamus, 0, LayerSlotThalamus},
    {kEnumUnknown, 0, LayerSlotNone},
};

}  // namespace

u8 HomeLayerSlot(u8 home, u8 layer) {
    for (const SLayerSlotRow* row = kLayerSlotRows; row->home != kEnumUnknown; ++row) {
        if (row->home != home) continue;
        if (home != HomeCortex || row->layer == layer) return row->slot;
    }
    return LayerSlotNone;
}
