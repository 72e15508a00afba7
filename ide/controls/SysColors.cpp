// The colour scheme the styles draw with when they ask for a system colour. The defaults are the
// desktop's standard light scheme, so the "classic" looks match what users know; tests and
// themes may change entries.
#include "GdiTypes.h"

#include <array>

namespace {

constexpr std::array<ColorRef, kSysColorCount> kDefaultScheme = {
    RgbColor(200, 200, 200),  // scroll bar
    RgbColor(0, 0, 0),        // desktop background
    RgbColor(153, 180, 209),  // active caption
    RgbColor(191, 205, 219),  // inactive caption
    RgbColor(240, 240, 240),  // menu
    RgbColor(255, 255, 255),  // window
    RgbColor(100, 100, 100),  // window frame
    RgbColor(0, 0, 0),        // menu text
    RgbColor(0, 0, 0),        // window text
    RgbColor(0, 0, 0),        // caption text
    RgbColor(180, 180, 180),  // active border
    RgbColor(244, 247, 252),  // inactive border
    RgbColor(171, 171, 171),  // application workspace
    RgbColor(0, 120, 215),    // highlight
    RgbColor(255, 255, 255),  // highlight text
    RgbColor(240, 240, 240),  // button face
    RgbColor(160, 160, 160),  // button shadow
    RgbColor(109, 109, 109),  // grey text
    RgbColor(0, 0, 0),        // button text
    RgbColor(0, 0, 0),        // inactive caption text
    RgbColor(255, 255, 255),  // button highlight
    RgbColor(105, 105, 105),  // 3-D dark shadow
    RgbColor(227, 227, 227),  // 3-D light
    RgbColor(0, 0, 0),        // tooltip text
    RgbColor(255, 255, 225),  // tooltip background
    RgbColor(0, 0, 0),        // (unused slot)
    RgbColor(0, 102, 204),    // hot-tracked item
    RgbColor(185, 209, 234),  // active caption gradient
    RgbColor(215, 228, 242),  // inactive caption gradient
    RgbColor(0, 120, 215),    // menu highlight
    RgbColor(240, 240, 240),  // menu bar
};

std::array<ColorRef, kSysColorCount>& Scheme() {
    static std::array<ColorRef, kSysColorCount> scheme = kDefaultScheme;
    return scheme;
}

}  // namespace

ColorRef SysColor(int index) {
    if (index < 0 || index >= kSysColorCount) return 0;
    return Scheme()[size_t(index)];
}

ColorRef SetSysColor(int index, ColorRef colour) {
    if (index < 0 || index >= kSysColorCount) return 0;
    const ColorRef old = Scheme()[size_t(index)];
    Scheme()[size_t(index)] = colour;
    return old;
}

void ResetSysColors() { Scheme() = kDefaultScheme; }
