#pragma once
// Plain geometry and colour values of the controls. Rectangles are half-open as the controls'
// drawing rules count them (right and bottom lie outside), colours are packed 0x00BBGGRR so that
// the mixing rules work channel by channel on the same values as the styles' tables.
#include <QColor>
#include <QPoint>
#include <QRect>

#include <algorithm>
#include <cstdint>

/// A colour packed as 0x00BBGGRR.
using ColorRef = std::uint32_t;

/// Packs red, green and blue (each 0-255).
constexpr ColorRef RgbColor(int r, int g, int b) {
    return ColorRef(r & 0xFF) | (ColorRef(g & 0xFF) << 8) | (ColorRef(b & 0xFF) << 16);
}
constexpr int RedOf(ColorRef c) { return int(c & 0xFF); }
constexpr int GreenOf(ColorRef c) { return int((c >> 8) & 0xFF); }
constexpr int BlueOf(ColorRef c) { return int((c >> 16) & 0xFF); }

/// The Qt colour of a packed colour (opaque).
inline QColor ToQColor(ColorRef c) { return QColor(RedOf(c), GreenOf(c), BlueOf(c)); }
/// The packed colour of a Qt colour (alpha dropped).
inline ColorRef FromQColor(const QColor& c) { return RgbColor(c.red(), c.green(), c.blue()); }
/// The packed colour of a 32-bit image pixel (alpha dropped).
inline ColorRef FromPixel(std::uint32_t argb) {
    return RgbColor(int((argb >> 16) & 0xFF), int((argb >> 8) & 0xFF), int(argb & 0xFF));
}

/// Per channel (c1 x w1 + c2 x w2) / d, the remainder dropped; the high byte stays 0.
constexpr ColorRef MixColors(ColorRef c1, int w1, ColorRef c2, int w2, int d) {
    return RgbColor((RedOf(c1) * w1 + RedOf(c2) * w2) / d, (GreenOf(c1) * w1 + GreenOf(c2) * w2) / d,
                    (BlueOf(c1) * w1 + BlueOf(c2) * w2) / d);
}

/// A half-open rectangle: [left, right) x [top, bottom). Also carries paddings and margins, where
/// each side is a distance rather than a coordinate.
struct SRect {
    int left = 0;    ///< first column inside
    int top = 0;     ///< first row inside
    int right = 0;   ///< first column outside
    int bottom = 0;  ///< first row outside

    constexpr int Width() const { return right - left; }
    constexpr int Height() const { return bottom - top; }
    /// Empty when it has no width or no height (negative counts as none).
    constexpr bool IsEmpty() const { return right <= left || bottom <= top; }
    /// The point lies inside (left and top edges in, right and bottom out).
    constexpr bool Contains(QPoint p) const {
        return p.x() >= left && p.x() < right && p.y() >= top && p.y() < bottom;
    }
    /// Moves each side inwards by the matching side of `by` (a padding).
    constexpr SRect Deflated(const SRect& by) const {
        return SRect{left + by.left, top + by.top, right - by.right, bottom - by.bottom};
    }
    constexpr SRect Deflated(int l, int t, int r, int b) const { return SRect{left + l, top + t, right - r, bottom - b}; }
    constexpr SRect Inflated(int l, int t, int r, int b) const { return SRect{left - l, top - t, right + r, bottom + b}; }
    QRect ToQRect() const { return QRect(left, top, right - left, bottom - top); }
    static SRect FromQRect(const QRect& r) { return SRect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()}; }
    friend constexpr bool operator==(const SRect& a, const SRect& b) {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    }
};

/// System colour indices of the colour scheme the styles draw with.
enum SysColorIndex : int {
    kColorScrollbar = 0,
    kColorBackground = 1,
    kColorActiveCaption = 2,
    kColorInactiveCaption = 3,
    kColorMenu = 4,
    kColorWindow = 5,
    kColorWindowFrame = 6,
    kColorMenuText = 7,
    kColorWindowText = 8,
    kColorCaptionText = 9,
    kColorActiveBorder = 10,
    kColorInactiveBorder = 11,
    kColorAppWorkspace = 12,
    kColorHighlight = 13,
    kColorHighlightText = 14,
    kColorBtnFace = 15,
    kColorBtnShadow = 16,
    kColorGrayText = 17,
    kColorBtnText = 18,
    kColorInactiveCaptionText = 19,
    kColorBtnHighlight = 20,
    kColor3DDkShadow = 21,
    kColor3DLight = 22,
    kColorInfoText = 23,
    kColorInfoBk = 24,
    kColorHotLight = 26,
    kColorGradientActiveCaption = 27,
    kColorGradientInactiveCaption = 28,
    kColorMenuHilight = 29,
    kColorMenuBar = 30,
    kSysColorCount = 31,
};

/// The current colour of a scheme entry (the desktop's default light scheme unless changed);
/// black for an index outside the table.
ColorRef SysColor(int index);
/// Changes one entry of the scheme (user-interface thread only); returns the old colour.
ColorRef SetSysColor(int index, ColorRef colour);
/// Puts every entry back to the default scheme.
void ResetSysColors();
