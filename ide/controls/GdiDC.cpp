/*
 * Turns line, polygon, text, gradient and image calls into QPainter fills, text draws and image
 * copies, without using the painter's pen for shapes. Lines are computed by LinePixels and set by
 * PlotPixels, and the outlines of rectangles and polygons are built from those same lines. Pen
 * colour, text colour, font and current position are kept here and reach the painter only in the
 * call that draws. The clip is held on both sides, so it has to be changed through SelectClip for
 * the two to agree.
 */
#include "GdiDC.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPolygon>

#include <cstdlib>

QSize MeasureTextWithFont(const QFont& font, const QString& text) {
    const QFontMetrics metrics(font);
    return QSize(metrics.horizontalAdvance(text), metrics.height());
}

std::vector<QPoint> LinePixels(QPoint from, QPoint to) {
    std::vector<QPoint> pixels;
    int x = from.x(), y = from.y();
    const int dx = std::abs(to.x() - x), dy = std::abs(to.y() - y);
    const int sx = to.x() > x ? 1 : -1, sy = to.y() > y ? 1 : -1;
    // From (0,0) to (4,2) dx is 4, dy is 2 and err starts at 2, giving the pixels (0,0), (1,0),
    // (2,1), (3,1); (4,2) is left out.
    const int steps = std::max(dx, dy);
    pixels.reserve(size_t(steps));
    // Bresenham along the longer axis; the loop stops one short so the end pixel stays unset,
    // which lets polylines join without painting a corner twice.
    int err = (dx > dy ? dx : -dy) / 2;
    for (int i = 0; i < steps; ++i) {
        pixels.emplace_back(x, y);
        // Both tests need the error from before this step; the x step changes err, so testing err
        // itself would spoil the y decision.
        const int e = err;
        if (e > -dx) {
            err -= dy;
            x += sx;
        }
        if (e < dy) {
            err += dx;
            y += sy;
        }
    }
    return pixels;
}

QRegion PolygonRegion(const QPoint* points, int count) {
    QPolygon polygon(count);
    for (int i = 0; i < count; ++i) polygon[i] = points[i];
    return QRegion(polygon, Qt::WindingFill);
}

// The painter's settings are changed without being saved, so they stay changed after this object
// is gone. Switching clipping off matches clip_, which starts empty.
GdiDC::GdiDC(QPainter& painter, QSize size) : painter_(painter), size_(size), font_(painter.font()) {
    painter_.setRenderHint(QPainter::Antialiasing, false);
    painter_.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter_.setBackgroundMode(Qt::TransparentMode);
    painter_.setClipping(false);
}

void GdiDC::SelectClip(const QRegion* region) {
    if (region) {
        clip_ = *region;
        painter_.setClipRegion(*region, Qt::ReplaceClip);
    } else {
        clip_.reset();
        painter_.setClipping(false);
    }
}

QFont GdiDC::SelectFont(const QFont& font) {
    QFont old = font_;
    // The painter is not told; DrawTextEndEllipsis applies font_ when it draws.
    font_ = font;
    return old;
}

QSize GdiDC::TextExtent(const QString& text) const {
    return measure_ ? measure_(font_, text) : MeasureTextWithFont(font_, text);
}

void GdiDC::DrawTextEndEllipsis(const QString& text, const SRect& rect) {
    if (text.isEmpty() || rect.IsEmpty()) return;
    const QFontMetrics metrics(font_);
    const QString shown = metrics.elidedText(text, Qt::ElideRight, rect.Width());
    painter_.save();
    painter_.setFont(font_);
    painter_.setPen(ToQColor(textColor_));
    painter_.setRenderHint(QPainter::TextAntialiasing, true);
    painter_.drawText(rect.ToQRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    painter_.restore();
}

void GdiDC::PlotPixels(const std::vector<QPoint>& pixels, ColorRef colour) {
    if (pixels.empty()) return;
    // One pixel per point: a 1x1 fill hits exactly that pixel, whatever the pen rules are.
    const QColor c = ToQColor(colour);
    for (const QPoint& p : pixels) painter_.fillRect(QRect(p.x(), p.y(), 1, 1), c);
}

void GdiDC::SetPixel(int x, int y, ColorRef colour) { PlotPixels({QPoint(x, y)}, colour); }

void GdiDC::LineTo(int x, int y) {
    // A line to the current position plots nothing.
    PlotPixels(LinePixels(pos_, QPoint(x, y)), pen_);
    pos_ = QPoint(x, y);
}

void GdiDC::Polyline(const QPoint* points, int count) {
    if (count <= 0) return;
    MoveTo(points[0].x(), points[0].y());
    for (int i = 1; i < count; ++i) LineTo(points[i].x(), points[i].y());
}

void GdiDC::FillSolidRect(const SRect& rect, ColorRef colour) {
    if (rect.IsEmpty()) return;
    painter_.fillRect(rect.ToQRect(), ToQColor(colour));
}

void GdiDC::FillRegion(const QRegion& region, ColorRef colour) {
    const QColor c = ToQColor(colour);
    for (const QRect& r : region) painter_.fillRect(r, c);
}

void GdiDC::FrameRect(const SRect& rect, ColorRef colour) {
    if (rect.IsEmpty()) return;
    // The pen is only borrowed and is put back below, but the current position stays at the
    // top-left corner.
    const ColorRef old = pen_;
    pen_ = colour;
    const QPoint corners[] = {{rect.left, rect.top},
                              {rect.left, rect.bottom - 1},
                              {rect.right - 1, rect.bottom - 1},
                              {rect.right - 1, rect.top},
                              {rect.left, rect.top}};
    // For {2,3,6,8} the corners are (2,3), (2,7), (5,7), (5,3), each painted by the line that
    // starts there. In a 1x1 rectangle all five points coincide and no line paints anything, so
    // the extra pixel is needed.
    Polyline(corners, 5);
    // A rectangle one pixel wide or high has all its pixels on a single line whose end is left out.
    SetPixel(rect.left, rect.top, colour);
    pen_ = old;
}

void GdiDC::Polygon(const QPoint* points, int count, ColorRef outline, ColorRef fill) {
    if (count < 2) return;
    // The fill goes first so that the outline lies on top of it.
    FillRegion(PolygonRegion(points, count), fill);
    const ColorRef old = pen_;
    pen_ = outline;
    Polyline(points, count);
    LineTo(points[0].x(), points[0].y());
    pen_ = old;
}

void GdiDC::GradientFillV(const SRect& rect, ColorRef top, ColorRef bottom) {
    if (rect.IsEmpty()) return;
    const int h = rect.Height();
    for (int i = 0; i < h; ++i) {
        // Multiplying before dividing keeps the precision. Red from 0 to 100 over 4 rows gives 0,
        // 25, 50, 75: the last row stops short of the bottom colour.
        const int r = RedOf(top) + (RedOf(bottom) - RedOf(top)) * i / h;
        const int g = GreenOf(top) + (GreenOf(bottom) - GreenOf(top)) * i / h;
        const int b = BlueOf(top) + (BlueOf(bottom) - BlueOf(top)) * i / h;
        painter_.fillRect(QRect(rect.left, rect.top + i, rect.Width(), 1), QColor(r, g, b));
    }
}

void GdiDC::DrawImage(QPoint at, const QImage& source, const QRect& from) {
    if (source.isNull() || from.isEmpty()) return;
    painter_.save();
    painter_.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter_.drawImage(at, source, from);
    painter_.restore();
}

void GdiDC::StretchImage(const SRect& to, const QImage& source, const QRect& from) {
    if (source.isNull() || from.isEmpty() || to.IsEmpty()) return;
    painter_.save();
    // Source mode also copies the alpha instead of blending, unlike DrawImage; restoring
    // afterwards keeps the mode from leaking into later calls.
    painter_.setCompositionMode(QPainter::CompositionMode_Source);
    painter_.drawImage(to.ToQRect(), source, from);
    painter_.restore();
}
