#pragma once
// The drawing surface the controls and their styles paint on. It keeps the pixel rules the styles
// were drawn with: no anti-aliasing, 1-pixel pens, a line that leaves out its end pixel, polygons
// and regions that take their left and top edges but not their right and bottom ones, gradients
// computed row by row, and one clip region that every operation honours. Everything is drawn
// through a QPainter, so the same calls paint into a back buffer or straight onto a widget.
#include "GdiTypes.h"

#include <QFont>
#include <QImage>
#include <QRegion>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QPainter;

/// Measures a text in a font: width of the string and height of the font's line.
using TextMeasure = std::function<QSize(const QFont& font, const QString& text)>;

/// The painter's font metrics: the advance of the text and the height of one line.
QSize MeasureTextWithFont(const QFont& font, const QString& text);

/// The pixels of a line from `from` to `to` without the end pixel (none when both are equal).
std::vector<QPoint> LinePixels(QPoint from, QPoint to);

/// A polygon region of integer vertices with the non-zero winding rule.
QRegion PolygonRegion(const QPoint* points, int count);

class GdiDC {
public:
    /// Paints through `painter` onto a surface of `size` pixels.
    GdiDC(QPainter& painter, QSize size);
    GdiDC(const GdiDC&) = delete;
    GdiDC& operator=(const GdiDC&) = delete;

    QSize Size() const { return size_; }
    QPainter& Painter() { return painter_; }

    /// Selects a clip region (device coordinates); null removes the clip.
    void SelectClip(const QRegion* region);
    /// The clip region in force, or none.
    const std::optional<QRegion>& Clip() const { return clip_; }

    /// Selects a font; returns the one selected before.
    QFont SelectFont(const QFont& font);
    const QFont& Font() const { return font_; }
    /// How texts are measured (the surface's own font metrics unless set).
    void SetTextMeasure(TextMeasure measure) { measure_ = std::move(measure); }
    /// Width of `text` and height of a line in the selected font.
    QSize TextExtent(const QString& text) const;
    void SetTextColor(ColorRef colour) { textColor_ = colour; }
    ColorRef TextColor() const { return textColor_; }
    /// One line of text, left-aligned, vertically centred in `rect`; a text too wide for the
    /// rectangle ends in an ellipsis. Transparent background.
    void DrawTextEndEllipsis(const QString& text, const SRect& rect);

    /// Sets one pixel.
    void SetPixel(int x, int y, ColorRef colour);
    /// Selects the colour of the 1-pixel pen.
    void SelectPen(ColorRef colour) { pen_ = colour; }
    ColorRef Pen() const { return pen_; }
    /// Moves the current position.
    void MoveTo(int x, int y) { pos_ = QPoint(x, y); }
    /// A line from the current position to (x, y) in the pen colour, without its end pixel; the
    /// current position moves there.
    void LineTo(int x, int y);
    /// Lines through the points in order (move to the first, lines to the others).
    void Polyline(const QPoint* points, int count);
    void Polyline(std::initializer_list<QPoint> points) { Polyline(points.begin(), int(points.size())); }
    /// Fills a rectangle with one colour.
    void FillSolidRect(const SRect& rect, ColorRef colour);
    /// Fills a region with one colour.
    void FillRegion(const QRegion& region, ColorRef colour);
    /// A 1-pixel outline on the rectangle's outermost pixels.
    void FrameRect(const SRect& rect, ColorRef colour);
    /// A closed polygon: the inside filled with `fill`, then its outline (every edge, closing one
    /// included) drawn with a 1-pixel pen of `outline`.
    void Polygon(const QPoint* points, int count, ColorRef outline, ColorRef fill);
    /// A vertical gradient over the rectangle: row y gets top + (bottom - top) x (y - T) / height
    /// per channel, so the first row is exactly `top`.
    void GradientFillV(const SRect& rect, ColorRef top, ColorRef bottom);
    /// Copies `source` (the part `from`) to `at`, blending by its alpha.
    void DrawImage(QPoint at, const QImage& source, const QRect& from);
    /// Copies `source` (the part `from`) scaled into `to` without smoothing, pixels replaced.
    void StretchImage(const SRect& to, const QImage& source, const QRect& from);

private:
    void PlotPixels(const std::vector<QPoint>& pixels, ColorRef colour);

    QPainter& painter_;
    QSize size_;
    std::optional<QRegion> clip_;
    QFont font_;
    TextMeasure measure_;
    ColorRef textColor_ = 0;
    ColorRef pen_ = 0;
    QPoint pos_;
};
