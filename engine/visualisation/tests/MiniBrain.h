#pragma once
// A small brain made by hand for the tests of the renderers and panels: two hemispheres of four
// triangles each (vertex labels 0, 0xFFFF and two named regions with their colours, a thickness
// per vertex), two thalami of two triangles with the nucleus codes 0x8001 and up, and a brainstem
// of two triangles on both sides of the midline. It fills a brain model the way a load does
// (anatomy/tests/HandModel.h lays out the surfaces); the model's Clear frees it all.
#include "anatomy/BrainModel.h"
#include "anatomy/tests/HandModel.h"

#include <cstdlib>
#include <cstring>

/// Labels of the hand-made hemispheres' vertices, per hemisphere (eight vertices: two plates).
inline constexpr u16 kMiniBrainLabels[8] = {0, 1, 1, 2, 0xFFFF, 2, 1, 0};
/// The named regions: label 1 and label 2.
inline constexpr const char* kMiniBrainRegionNames[3] = {"", "precentral", "superiorparietal"};

/// Fills `model` with the mini brain for `block` (volume edge 32, midline x 16).
inline void BuildMiniBrain(CBrainModel& model, SSimulationBlock* block) {
    SHandSurface surfaces[5];
    surfaces[0].Plate(2, 8, 10, 20, 20);     // left pial
    surfaces[0].Plate(2, 8, 20, 30, 21);
    surfaces[1].Plate(24, 30, 10, 20, 20);   // right pial
    surfaces[1].Plate(24, 30, 20, 30, 21);
    surfaces[2].Plate(12, 15, 12, 15, 12);   // left thalamus
    surfaces[3].Plate(17, 20, 12, 15, 12);   // right thalamus
    surfaces[4].Triangle({14, 2, 8}, {15, 8, 8}, {14, 8, 9});  // brainstem, left of the midline
    surfaces[4].Triangle({17, 2, 8}, {18, 8, 8}, {17, 8, 9});  // and right of it
    BuildHandModel(model, surfaces, block);
    model.settings.volumeCentre[0] = 16.0f;
    for (u32 h = 0; h < 2; ++h) {
        model.vertexLabels[h] = model.AllocateArray<u16>(8);
        memcpy(model.vertexLabels[h], kMiniBrainLabels, sizeof kMiniBrainLabels);
        auto* table = static_cast<SAnnotColorTable*>(calloc(1, sizeof(SAnnotColorTable)));
        table->entryCount = 3;
        table->version = 2;
        snprintf(table->name, sizeof table->name, "mini");
        table->entries = static_cast<SAnnotColorEntry**>(calloc(3, sizeof(SAnnotColorEntry*)));
        for (u32 e = 1; e < 3; ++e) {
            auto* entry = static_cast<SAnnotColorEntry*>(calloc(1, sizeof(SAnnotColorEntry)));
            snprintf(entry->name, sizeof entry->name, "%s", kMiniBrainRegionNames[e]);
            entry->red = e == 1 ? 200 : 40;
            entry->green = 60;
            entry->blue = e == 1 ? 40 : 220;
            entry->alpha = 255;
            entry->redF = entry->red / 255.0f;
            entry->greenF = entry->green / 255.0f;
            entry->blueF = entry->blue / 255.0f;
            entry->alphaF = 1.0f;
            table->entries[e] = entry;
        }
        model.colorTables[h] = table;
        model.triangleNucleusCodes[h] = model.AllocateArray<i16>(2);
        model.vertexNucleusCodes[h] = model.AllocateArray<i16>(4);
        for (u32 t = 0; t < 2; ++t) model.triangleNucleusCodes[h][t] = i16(0x8001 + 2 * h + t);
        for (u32 v = 0; v < 4; ++v) model.vertexNucleusCodes[h][v] = i16(0x8001 + 2 * h);
    }
    model.leftThickness = model.AllocateArray<f32>(8);
    model.rightThickness = model.AllocateArray<f32>(8);
    for (u32 v = 0; v < 8; ++v) {
        model.leftThickness[v] = 2.0f + 0.25f * f32(v);
        model.rightThickness[v] = 3.0f - 0.125f * f32(v);
    }
}
