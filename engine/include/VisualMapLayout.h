#pragma once
// The layout of the visual pathway's maps: how many retinal pixels and how many LGN map pixels
// each side of the pathway has. The project reader makes it from the block's retina settings when
// a project simulates the retina; network construction places the LGN pool by it and hands its
// per-side sizes to the brain model, which allocates the map slots.
#include "varnel/VarnelTypes.h"

#include <cstddef>

/// The map sizes of one side of the visual pathway (what the brain model's map slots are sized by).
struct SVisualPathwaySettings {
    u32 retinalMapWidth;   ///< retinal map slots per row
    u32 retinalMapHeight;  ///< retinal map rows
    u32 lgnMapWidth;       ///< LGN map slots per row
    u32 lgnMapHeight;      ///< LGN map rows
};
static_assert(sizeof(SVisualPathwaySettings) == 16);

/// The block's visual map layout (56 bytes) for a retina of W x H pixels at population scale S.
/// Each hemisphere sees half of the retina's width, so one side's retinal map is W / 2 x H and its
/// LGN map (W / 2) x S by H x S pixels; `lgnSize` holds the unrounded LGN map size, by which a map
/// pixel (x, y) becomes the map position (x / lgnSize[0], y / lgnSize[1]).
struct SVisualMapLayout {
    u32 retinaWidth;                 ///< W
    u32 retinaHeight;                ///< H
    SVisualPathwaySettings perSide;  ///< W / 2, H, (W / 2) x S and H x S truncated
    f32 retinaSize[2];               ///< W, H
    f32 halfRetinaSize[2];           ///< W / 2, H
    f32 lgnSize[2];                  ///< (W / 2) x S, H x S
    u32 reserved;                    ///< 0
    f32 scale;                       ///< S
};
static_assert(sizeof(SVisualMapLayout) == 56);
static_assert(offsetof(SVisualMapLayout, perSide) == 8);
static_assert(offsetof(SVisualMapLayout, retinaSize) == 24);
static_assert(offsetof(SVisualMapLayout, halfRetinaSize) == 32);
static_assert(offsetof(SVisualMapLayout, lgnSize) == 40);
static_assert(offsetof(SVisualMapLayout, reserved) == 48);
static_assert(offsetof(SVisualMapLayout, scale) == 52);

/// A map size in whole pixels: truncated; nothing for a size below one (or not a number).
inline u32 VisualMapPixels(f32 size) { return size >= 1.0f ? (size < 4294967040.0f ? u32(size) : 0xFFFFFFFFu) : 0; }

/// The layout for a retina of `width` x `height` pixels at population scale `scale`.
inline SVisualMapLayout MakeVisualMapLayout(u32 width, u32 height, f32 scale) {
    SVisualMapLayout d{};
    const u32 half = width / 2;
    d.retinaWidth = width;
    d.retinaHeight = height;
    d.perSide.retinalMapWidth = half;
    d.perSide.retinalMapHeight = height;
    d.perSide.lgnMapWidth = VisualMapPixels(f32(half) * scale);
    d.perSide.lgnMapHeight = VisualMapPixels(f32(height) * scale);
    d.retinaSize[0] = f32(width);
    d.retinaSize[1] = f32(height);
    d.halfRetinaSize[0] = f32(half);
    d.halfRetinaSize[1] = f32(height);
    d.lgnSize[0] = f32(half) * scale;
    d.lgnSize[1] = f32(height) * scale;
    d.reserved = 0;
    d.scale = scale;
    return d;
}
