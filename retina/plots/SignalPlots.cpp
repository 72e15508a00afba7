/*
 * Draws signals as curves, bars or splines into RGB float images, with helpers for reading signal
 * files, building small kernels and writing PNG files. The signal-drawing calls all end in
 * CImgSignalDrawer::draw, which has each axis work out its scaled range and ticks, places a plot
 * rectangle that leaves room for labels, draws the signal on a white canvas and lays that over the
 * figure, then does the same for the axes. White canvas pixels count as empty. Axis ranges left at
 * 0,0 are filled in for a drawing and put back to 0,0 when it completes.
 */
#include "SignalPlots.h"

#include "filters/RetinaMessages.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

const float kBlack[3] = {0, 0, 0};

// A pixel coordinate from a real value that may be huge or not a number (no undefined conversion).
int ToPixel(double v) {
    // NaN > 0 is false, so NaN goes to the negative limit together with minus infinity. Both
    // limits lie far outside a figure of ordinary size and still leave room for adding offsets in
    // an int.
    if (!std::isfinite(v)) return v > 0 ? 1000000 : -1000000;
    return int(std::clamp(v, -1000000.0, 1000000.0));
}

// Flooring, unlike a plain cast, keeps values just below zero off the first pixel: -0.5 becomes -1
// and not 0.
int FloorPixel(double v) { return ToPixel(std::floor(v)); }

// (numerator / divisor), floored; a zero divisor leaves no room at all.
int FloorQuotient(double numerator, double divisor) {
    if (divisor == 0.0) return 0;
    return FloorPixel(numerator / divisor);
}

// Scale 1 is the decimal logarithm, 2 the natural one, and other values are linear. Zero gives
// minus infinity and a negative number NaN, so a logarithmic axis needs a range above zero.
float Transform(int scale, float v) {
    if (scale == 1) return std::log10(v);
    if (scale == 2) return std::log(v);
    return v;
}

// The inverse of Transform, used so that tick labels show original units: on scale 1 a tick at 3
// is labelled 1000.
float Untransform(int scale, float v) {
    if (scale == 1) return std::pow(10.0f, v);
    if (scale == 2) return std::exp(v);
    return v;
}

// The comparison is exact, so a signal drawn in pure white counts as background and never reaches
// the figure.
bool IsWhite(const CImg<float>& canvas, int x, int y) {
    return canvas(x, y, 0, 0) == 255.0f && canvas(x, y, 0, 1) == 255.0f && canvas(x, y, 0, 2) == 255.0f;
}

// Lays the non-white canvas pixels over the figure at (left, top), repeated `thickness` pixels to
// the right and downwards.
void Overlay(CImg<float>& figure, const CImg<float>& canvas, int left, int top, float opacity, int thickness) {
    // Clips against the figure, so callers may place a canvas, or the extra pixels of a thick
    // line, partly outside it.
    auto blend = [&](int fx, int fy, int x, int y) {
        if (fx < 0 || fy < 0 || fx >= figure.width() || fy >= figure.height()) return;
        for (int c = 0; c < 3; ++c)
            figure(fx, fy, 0, c) = canvas(x, y, 0, c) * opacity + figure(fx, fy, 0, c) * (1.0f - opacity);
    };
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x) {
            if (IsWhite(canvas, x, y)) continue;
            blend(left + x, top + y, x, y);
            // A thickness of 2 adds one pixel to the right and one below, not a full square; a
            // thickness of 1 adds none.
            for (int j = 1; j < thickness; ++j) {
                blend(left + x + j, top + y, x, y);
                blend(left + x, top + y + j, x, y);
            }
        }
}

void BlendPixel(CImg<float>& figure, int x, int y, const float* color, float opacity) {
    if (x < 0 || y < 0 || x >= figure.width() || y >= figure.height()) return;
    for (int c = 0; c < 3; ++c) figure(x, y, 0, c) = color[c] * opacity + figure(x, y, 0, c) * (1.0f - opacity);
}

// A negative precision means the default six significant digits of %g. With a precision of 3, the
// value 1234567 becomes 1.23e+06.
std::string TickLabel(const CImgAxis& axis, float value) {
    char text[64];
    if (axis.precision < 0)
        std::snprintf(text, sizeof text, "%g", double(value));
    else
        std::snprintf(text, sizeof text, "%.*g", axis.precision, double(value));
    return text;
}

// The axis line, its tick points and labels on a white canvas.
void DrawAxis(CImg<float>& canvas, const CImgAxis& axis, bool horizontal, int line) {
    const float* color = axis.color ? axis.color : kBlack;
    const float op = axis.opacity;
    // The height is raised to at least 1 before the conversion, because a negative float has no
    // defined unsigned value.
    const unsigned font = unsigned(std::max(1.0f, axis.fontHeight));
    if (horizontal)
        canvas.draw_line(0, line, canvas.width() - 1, line, color, op);
    else
        canvas.draw_line(line, 0, line, canvas.height() - 1, color, op);
    for (int i = 0; i < axis.tickPositions.width(); ++i) {
        const float t = axis.tickPositions[i];
        const std::string label = TickLabel(axis, axis.ticks[i]);
        const int length = int(label.size());
        if (horizontal) {
            const int x = ToPixel(double(canvas.width() - 1) * t);
            canvas.draw_point(x, line - 1, color, op).draw_point(x, line + 1, color, op);
            // Centres the label on its tick by counting about six pixels per character, and stops
            // it from starting left of the canvas.
            const int tx = std::max(0, x - 3 * length);
            // The label goes below the line if 14 rows are free there, otherwise above it. On a
            // canvas 300 high, a line at row 290 puts its labels at row 276.
            const int ty = line + 14 < canvas.height() ? line + 3 : line - 14;
            canvas.draw_text(tx, ty, "%s", color, 0, op, font, label.c_str());
        } else {
            // Positions run from 0 at the low end to 1 at the high end, while rows are numbered
            // downwards, hence 1 - t.
            const int y = ToPixel((1.0 - t) * double(canvas.height() - 1));
            canvas.draw_point(line - 1, y, color, op).draw_point(line + 1, y, color, op);
            // The label stands left of the line when seven pixels per character fit there, else
            // right of it. A label of four characters needs the line at column 29 or beyond.
            const int tx = line - 7 * length >= 1 ? line - 7 * length : line + 3;
            // The inner maximum keeps the upper bound from falling below 0 on a very low canvas,
            // since std::clamp is undefined when its bounds are reversed.
            const int ty = std::clamp(y - 5, 0, std::max(0, canvas.height() - 11));
            canvas.draw_text(tx, ty, "%s", color, 0, op, font, label.c_str());
        }
    }
}

}  // namespace

// Works out the scaled range, widened by a tenth at each end, and the ticks within it. A linear
// range of 0 to 10 becomes -1 to 11. draw calls this before it uses scaledBegin, scaledEnd or the
// tick arrays.
void CImgAxis::init() {
    const float b = Transform(scale, begin), e = Transform(scale, end);
    // Infinity means that no crossing was asked for, and scaledCrossing then keeps the value it
    // had.
    if (crossing != std::numeric_limits<float>::infinity()) scaledCrossing = Transform(scale, crossing);
    const double m = (double(e) - double(b)) * 0.1;
    scaledBegin = float(b - m);
    scaledEnd = float(e + m);
    // A reversed or undefined range is only reported, and the tick arrays keep their earlier
    // contents.
    if (scaledEnd < scaledBegin || std::isnan(scaledBegin) || std::isnan(scaledEnd)) {
        RetinaError(" ERROR from CImgAxis : end is smaller than begin !! ");
        return;
    }
    // A range of a single value gets three ticks with that value in the middle: 5 gives 0, 5, 10
    // and -3 gives -6, -3, 0. This also avoids dividing by a zero range further down.
    if (scaledEnd == scaledBegin) {
        ticks.assign(3, 1, 1, 1);
        if (begin == 0.0f) {
            ticks[0] = -1;
            ticks[1] = 0;
            ticks[2] = 1;
        } else {
            ticks[0] = std::min(2 * begin, 0.0f);
            ticks[1] = begin;
            ticks[2] = std::max(2 * begin, 0.0f);
        }
        tickPositions.assign(3, 1, 1, 1);
        tickPositions[0] = 0;
        tickPositions[1] = 0.5f;
        tickPositions[2] = 1;
        return;
    }
    // Searches for the finest step that keeps within maxTicks. The step moves along 1, 0.5, 0.1,
    // 0.05 and so on downwards, or 1, 5, 10, 50 upwards, and the parity of `counter` tells whether
    // the next factor is 2 or 5. Refining goes on until there are too many ticks; the first step
    // that fits after a coarsening is taken.
    float step = 1;
    int counter = 0, n = 0;
    bool coarsened = false, found = false;
    // Counts the multiples of the step that enclose the range, the two outer ones included. For -1
    // to 11 a step of 1 gives 13 and a step of 5 gives 3 - (-1) + 1 = 5.
    auto count = [&](float s) {
        return ToPixel(std::ceil(scaledEnd / s)) - ToPixel(std::floor(scaledBegin / s)) + 1;
    };
    for (int iteration = 0; iteration < 30; ++iteration) {
        n = count(step);
        if (n > maxTicks) {
            step *= counter % 2 == 0 ? 5.0f : 2.0f;
            --counter;
            coarsened = true;
        } else if (coarsened) {
            found = true;
            break;
        } else {
            step /= counter % 2 == 0 ? 2.0f : 5.0f;
            ++counter;
        }
    }
    if (!found) {
        RetinaError("problem in CImgAxis::init() : could not find proper scale.");
        // The last pass changed the step after counting, so the count has to be taken again.
        n = count(step);
        // No fitting step: the two range ends alone, when the last step gives no sensible count.
        if (n < 2 || n > 10000) n = 2;
    }
    ticks.assign(n, 1, 1, 1);
    tickPositions.assign(n, 1, 1, 1);
    const float first = std::floor(scaledBegin / step);
    for (int k = 0; k < n; ++k) {
        // The outer two multiples are replaced by the range ends, so no tick falls outside the
        // axis. For -1 to 11 with a step of 5 the ticks are -1, 0, 5, 10 and 11.
        float t = k == 0 ? scaledBegin : k == n - 1 ? scaledEnd : (float(k) + first) * step;
        tickPositions[k] = (t - scaledBegin) / (scaledEnd - scaledBegin);
        ticks[k] = Untransform(scale, t);
    }
}

const float* CImgSignalDrawer::signalColor(int index) {
    static const float palette[8][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},   {255, 128, 0},
                                        {0, 0, 0},     {255, 0, 255}, {0, 255, 255}, {255, 255, 0}};
    // Colours repeat after eight, so index 9 gives the same as index 1. In C++ the remainder of a
    // negative index can be negative, and those indices share the last colour.
    const int r = index % 8;
    return palette[r < 0 ? 7 : r];
}

// Mismatched sizes and a figure of the wrong shape are reported and nothing is drawn, but a figure
// too small for its axes is fatal. Type 0 joins the samples by lines, 1 draws bars and 2 a spline.
void CImgSignalDrawer::draw(CImg<float>& figure, const CImg<float>& values, const float* color,
                            const CImg<float>* abscissas, const CImg<float>* errorBars, const CImg<float>* errorBarsX) {
    const int n = values.width();
    if (figure.depth() != 1 || figure.spectrum() != 3) {
        RetinaError("Error in CImgSignalDrawer::draw() : The figure used for drawing must have a z-dimension of 1 "
                    "(2D-figure) and a v-dimension of 3 (color figure). Exiting.");
        return;
    }
    if (abscissas && abscissas->width() != n) {
        RetinaError("error in CImgSignalDrawer::draw() : values and abscissas must have the same dimension");
        return;
    }
    if ((errorBars && errorBars->width() != n) || (errorBarsX && errorBarsX->width() != n)) {
        RetinaError("error in CImgSignalDrawer::draw() : values and errorBars must have the same dimension");
        return;
    }
    if (!color) color = kBlack;
    // Both ends at zero is the mark for an automatic range, so a range of exactly 0 to 0 cannot be
    // asked for.
    const bool autoX = axisX.begin == 0.0f && axisX.end == 0.0f;
    if (autoX) {
        if (abscissas && n > 0) {
            axisX.begin = abscissas->min();
            axisX.end = abscissas->max();
        } else {
            axisX.begin = 0;
            axisX.end = float(n);
        }
    }
    std::vector<float> x(size_t(std::max(n, 0)));
    for (int k = 0; k < n; ++k) {
        // Without abscissas the range is divided by n and not n - 1, so the last sample stops one
        // spacing short of the end: four samples on 0 to 4 lie at 0, 1, 2 and 3.
        x[size_t(k)] = abscissas ? (*abscissas)[k] : axisX.begin + float(k) * (axisX.end - axisX.begin) / float(n);
        if (axisX.scale) x[size_t(k)] = Transform(axisX.scale, x[size_t(k)]);
    }
    // Has to precede the automatic Y range, which looks only at samples inside the scaled X range.
    axisX.init();
    const bool autoY = axisY.begin == 0.0f && axisY.end == 0.0f;
    if (autoY) {
        bool any = false;
        float low = 0, high = 0;
        for (int k = 0; k < n; ++k) {
            // Written as a negated test so that a NaN abscissa is skipped as well.
            if (!(x[size_t(k)] >= axisX.scaledBegin && x[size_t(k)] <= axisX.scaledEnd)) continue;
            low = any ? std::min(low, values[k]) : values[k];
            high = any ? std::max(high, values[k]) : values[k];
            any = true;
        }
        if (!any) {
            RetinaError("Problem in CImgSignalDrawer::draw() : there is no point in the range [axisX.begin , "
                        "axisX.end ]. Exiting. ");
            return;
        }
        // The limits are stored unscaled, because axisY.init applies the scale itself.
        axisY.begin = low;
        axisY.end = high;
    }
    std::vector<float> v(values.begin(), values.end());
    if (axisY.scale)
        for (float& s : v) s = Transform(axisY.scale, s);
    axisY.init();

    const float sbx = axisX.scaledBegin, sex = axisX.scaledEnd, sby = axisY.scaledBegin, sey = axisY.scaledEnd;
    // fx and fy tell where the axes cross, as fractions of the plot from its left and its top. The
    // defaults put the Y axis at the left edge and the X axis at the bottom. With X running from
    // -1 to 11, a Y axis crossing at 0 gives fx = 1/12.
    double fx = 0, fy = 1;
    if (!std::isinf(axisY.scaledCrossing) && sex != sbx) fx = (axisY.scaledCrossing - sbx) / double(sex - sbx);
    if (!std::isinf(axisX.scaledCrossing) && sey != sby) fy = 1.0 - (axisX.scaledCrossing - sby) / double(sey - sby);

    const int W = figure.width() - 2 * border, H = figure.height() - 2 * border;
    // Room for the Y labels, at eight pixels per significant digit: a precision of 3 reserves 34
    // pixels.
    const int L = 8 * axisY.precision + 10;
    int width, height, left, top;
    // If the Y axis would stand less than L pixels from the left, the plot is narrowed until left
    // + fx x width comes to about L. With W = 400, fx = 0 and L = 34, the width is 366 and left is
    // 34.
    if (W * fx < L) {
        width = FloorQuotient(W - L, 1.0 - fx);
        left = W - width;
    } else {
        width = W;
        left = 0;
    }
    // Keeps ten pixels to the right of the Y axis. With fx = 1 a width of 366 shrinks to 356.
    if ((1.0 - fx) * width < 10) width = FloorQuotient(width - 10, fx);
    // The same reasoning for the rows: at least ten above the X axis, and by the later test at
    // least twenty below it for its labels. With fy = 1 a height of 300 becomes 280.
    if (H * fy < 10) {
        height = FloorQuotient(H - 10, 1.0 - fy);
        top = H - height;
    } else {
        height = H;
        top = 0;
    }
    if ((1.0 - fy) * height < 20) height = FloorQuotient(height - 20, fy);
    left += border;
    top += border;
    if (width <= 0 || height <= 0) {
        RetinaFatal("ERROR in CImgSignalDrawer::draw() : For required borders and axis, drawing figure is too small: "
                    "no place left to draw signal!");
    }
    // Kept in figure coordinates, border included, so that a caller can relate pixels to the plot
    // after drawing.
    plotLeft = left;
    plotTop = top;
    plotWidth = width;
    plotHeight = height;

    // The canvas is exactly the plot rectangle, so whatever leaves the axis ranges is clipped at
    // its edges.
    CImg<float> canvas(width, height, 1, 3, 255.0f);
    std::vector<int> px(x.size()), py(x.size());
    for (int k = 0; k < n; ++k) {
        // Maps scaledBegin to column 0 and scaledEnd to the last one. On a range of -1 to 11 and a
        // width of 361, x = 5 falls in column 180. The rows below run the other way, with the top
        // of the range in row 0.
        px[size_t(k)] = FloorPixel(double(x[size_t(k)] - sbx) * (width - 1) / double(sex - sbx));
        py[size_t(k)] = FloorPixel(double(sey - v[size_t(k)]) * (height - 1) / double(sey - sby));
    }
    // The row of scaled value zero, from which bars grow: for -1 to 11 and a height of 121 it is
    // row 110. On a logarithmic axis this is where the value is 1.
    const int y0 = FloorPixel(double(height - 1) * double(sey) / (double(sey) - double(sby)));
    if (type == 0) {
        for (int k = 1; k < n; ++k)
            canvas.draw_line(px[size_t(k) - 1], py[size_t(k) - 1], px[size_t(k)], py[size_t(k)], color, opacity);
    } else if (type == 1) {
        // Two darker shades give the bars a raised look: the right edge and the far end take the
        // full colour, the left edge and the base the dark one.
        const float fill[3] = {0.6f * color[0], 0.6f * color[1], 0.6f * color[2]};
        const float dim[3] = {0.3f * color[0], 0.3f * color[1], 0.3f * color[2]};
        for (int k = 1; k < n; ++k) {
            // Each bar runs from its own sample to the next one and takes the height of the first.
            const int x0 = px[size_t(k) - 1], x1 = px[size_t(k)], yv = py[size_t(k) - 1];
            const bool rising = yv <= y0;
            const int upper = std::min(yv, y0), lower = std::max(yv, y0);
            canvas.draw_rectangle(x0, upper, x1, lower, fill, opacity);
            canvas.draw_line(x0, upper, x0, lower, dim, opacity);
            canvas.draw_line(x0, lower, x1, lower, rising ? dim : color, opacity);
            canvas.draw_line(x1, upper, x1, lower, color, opacity);
            canvas.draw_line(x0, upper, x1, upper, rising ? color : dim, opacity);
        }
    } else if (type == 2 && n > 0) {
        if (abscissas)
            RetinaError("Sorry, signal drawer with type 2 (cubic interpolation) was not coded for use with varying "
                        "abscissas. The CImg<real_t> *abscissas was not taken into account.");
        // Here the X range is read as sample indices, so a begin of 3 leaves out the first three
        // samples. The clamp keeps at least one sample.
        const int from = std::clamp(ToPixel(std::floor(axisX.begin)), 0, n - 1);
        CImg<float> samples(v.data() + from, n - from, 1, 1, 1, false);
        canvas.draw_graph(samples, color, opacity, 2, 0, double(sby), double(sey));
    }
    const float* barColor = errorBarColor ? errorBarColor : kBlack;
    for (int k = 0; k < n; ++k) {
        const int cx = px[size_t(k)], cy = py[size_t(k)];
        if (errorBars) {
            // Converts the error to pixels, applied on both sides of the point: an error of 1 on a
            // range of 12 and a height of 121 reaches 10 rows up and 10 down.
            const int h = FloorPixel(double((*errorBars)[k]) * (height - 1) / double(sey - sby));
            canvas.draw_line(cx, cy - h, cx, cy + h, barColor, 1.0f);
            canvas.draw_line(cx - errorBarCap, cy - h, cx + errorBarCap, cy - h, barColor, 1.0f);
            canvas.draw_line(cx - errorBarCap, cy + h, cx + errorBarCap, cy + h, barColor, 1.0f);
        }
        if (errorBarsX) {
            const int h = FloorPixel(double((*errorBarsX)[k]) * (width - 1) / double(sex - sbx));
            canvas.draw_line(cx - h, cy, cx + h, cy, barColor, 1.0f);
            canvas.draw_line(cx - h, cy - errorBarCap, cx - h, cy + errorBarCap, barColor, 1.0f);
            canvas.draw_line(cx + h, cy - errorBarCap, cx + h, cy + errorBarCap, barColor, 1.0f);
        }
    }
    Overlay(figure, canvas, left, top, opacity, thickness);

    axisRow = ToPixel(std::ceil(fy * height)) + top;
    axisColumn = left + ToPixel(std::ceil(fx * width));
    if (drawAxes) {
        // This canvas is as wide as the plot but as high as the figure, so tick fractions match
        // the plot's columns while labels can lie below the plot. The vertical axis uses the
        // opposite arrangement.
        CImg<float> horizontal(width, figure.height(), 1, 3, 255.0f);
        DrawAxis(horizontal, axisX, true, axisRow);
        Overlay(figure, horizontal, left, 0, axisX.opacity, 1);
        // Carries the axis line on through the margin left of the plot, which the canvas does not
        // cover.
        for (int c = border; c < left; ++c) BlendPixel(figure, c, axisRow, axisX.color ? axisX.color : kBlack, axisX.opacity);
        CImg<float> vertical(figure.width(), height, 1, 3, 255.0f);
        DrawAxis(vertical, axisY, false, axisColumn);
        Overlay(figure, vertical, 0, top, axisY.opacity, 1);
        for (int r = top + height; r < figure.height() - border; ++r)
            BlendPixel(figure, axisColumn, r, axisY.color ? axisY.color : kBlack, axisY.opacity);
    }
    // Restores the automatic mark, so the next signal gets a range of its own.
    if (autoX) axisX.begin = axisX.end = 0;
    if (autoY) axisY.begin = axisY.end = 0;
}

// Spreads the samples from xFirst to xLast with both ends included: five values on 0 to 1 lie at
// 0, 0.25, 0.5, 0.75 and 1. A single value sits at xFirst, and the loop that divides by n - 1 does
// not run.
void CImgSignalDrawer::drawOnRange(CImg<float>& figure, const CImg<float>& values, const float* color, float xFirst,
                                   float xLast, const CImg<float>* errorBars, const CImg<float>* errorBarsX) {
    const int n = values.width();
    CImg<float> abscissas(std::max(n, 1), 1, 1, 1, xFirst);
    for (int i = 1; i < n; ++i) abscissas[i] = xFirst + float(i) * (xLast - xFirst) / float(n - 1);
    if (n == 0) abscissas.assign();
    draw(figure, values, color, &abscissas, errorBars, errorBarsX);
}

void CImgSignalDrawer::drawList(CImg<float>& figure, const CImgList<float>& signals, int firstColorIndex,
                                const CImg<float>* abscissas) {
    if (signals.is_empty()) {
        RetinaError(" ERROR : Asked to draw signal from an empty list.");
        return;
    }
    for (unsigned i = 1; i < signals.size(); ++i)
        if (signals[i].width() != signals[0].width())
            RetinaError(" Probable ERROR : signals in the list to draw have different sizes.");
    // One Y range is found for the whole list first; otherwise each draw would choose its own and
    // the curves could not be compared. Empty signals are passed over because CImg cannot take
    // their minimum.
    const bool autoY = axisY.begin == 0.0f && axisY.end == 0.0f;
    if (autoY) {
        bool any = false;
        for (const CImg<float>& s : signals) {
            if (s.is_empty()) continue;
            axisY.begin = any ? std::min(axisY.begin, s.min()) : s.min();
            axisY.end = any ? std::max(axisY.end, s.max()) : s.max();
            any = true;
        }
    }
    for (unsigned i = 0; i < signals.size(); ++i) draw(figure, signals[i], signalColor(firstColorIndex + int(i)), abscissas);
    if (autoY) axisY.begin = axisY.end = 0;
}

// The abscissas follow the length of the first signal, and draw refuses any signal of another
// length.
void CImgSignalDrawer::drawListOnRange(CImg<float>& figure, const CImgList<float>& signals, int firstColorIndex,
                                       float xFirst, float xLast) {
    const int n = signals.is_empty() ? 0 : signals[0].width();
    CImg<float> abscissas(std::max(n, 1), 1, 1, 1, xFirst);
    for (int i = 1; i < n; ++i) abscissas[i] = xFirst + float(i) * (xLast - xFirst) / float(n - 1);
    drawList(figure, signals, firstColorIndex, n ? &abscissas : nullptr);
}

namespace {

// Matches `pattern` against `text` from `*at`: white space in the pattern matches any run of
// white space (none included), %d an integer, %lf a real number, anything else itself.
bool Match(const std::string& text, size_t* at, const char* pattern, std::vector<double>* numbers) {
    size_t i = *at;
    for (const char* p = pattern; *p; ++p) {
        if (std::isspace(static_cast<unsigned char>(*p))) {
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        } else if (p[0] == '%' && (p[1] == 'd' || (p[1] == 'l' && p[2] == 'f'))) {
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            const char* start = text.c_str() + i;
            char* end = nullptr;
            const double value = p[1] == 'd' ? double(std::strtol(start, &end, 10)) : std::strtod(start, &end);
            // strtol and strtod leave `end` at the start when they find no number.
            if (end == start) return false;
            numbers->push_back(value);
            i += size_t(end - start);
            // Skips the letters of the conversion; the loop's own increment accounts for the
            // remaining character.
            p += p[1] == 'd' ? 1 : 2;
        } else {
            if (i >= text.size() || text[i] != *p) return false;
            ++i;
        }
    }
    *at = i;
    return true;
}

}  // namespace

// The signal is assigned only after the whole list of samples has been read, so a failed read
// leaves it as it was. The header must contain a step, but only the samples are handed back.
bool ReadTemporalSignal(const char* path, CImg<float>* signal) {
    std::ifstream in(path ? path : "", std::ios::binary);
    if (!in) return false;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    size_t at = 0;
    std::vector<double> header;
    if (!Match(text, &at, "<html>\n\n<head>\nTemporal signal. Size %d Step %lf\n</head>\n\n<body>\n", &header)) return false;
    const double size = header[0];
    // A size the file cannot hold is not believed.
    if (!(size >= 1) || size > double(text.size())) return false;
    std::vector<double> samples;
    for (int k = 0; k < int(size); ++k)
        if (!Match(text, &at, "%lf\n", &samples)) return false;
    signal->assign(int(size), 1, 1, 1);
    for (int k = 0; k < int(size); ++k) (*signal)[k] = float(samples[size_t(k)]);
    return true;
}

// True means that the file was read; draw reports its own errors separately.
bool CImgSignalDrawer::drawFromFile(CImg<float>& figure, const char* path, const float* color) {
    CImg<float> signal;
    if (!ReadTemporalSignal(path, &signal)) {
        RetinaError(std::string("CImgSignalDrawer::drawFromFile(): ") + (path ? path : "") +
                    " is not a readable Temporal signal file.");
        return false;
    }
    draw(figure, signal, color);
    return true;
}

void drawRealCircle(CImg<float>& image, int x, int y, float radius, float width, const float* color, float opacity) {
    // The first circle's opacity divides by opacity - 1, which is zero at 1.
    if (opacity >= 1.0f) {
        const char* error = "Error in function drawRealCircle: opacity must be strictly inferior to 1.";
        std::cout << error << std::endl;
        RetinaExit(error);
    }
    image.draw_circle(x, y, int(std::ceil(radius)), color, opacity / (opacity - 1.0f));
    image.draw_circle(x, y, int(std::ceil(radius + width)), color, opacity);
}

namespace {

CImg<float> KernelImage(float sigma) {
    // The side covers about three sigmas each way: a sigma of 1 gives 7 pixels, and zero or a
    // negative sigma gives 1.
    const int size = 1 + int(6.0f * std::max(sigma, 0.0f));
    return CImg<float>(size, size, 1, 1, 0.0f);
}

double Gauss(double r2, double q) {
    // A zero width would divide by zero, so it is treated as a single point of weight 1 at
    // distance zero.
    if (q == 0.0) return r2 == 0.0 ? 1.0 : 0.0;
    return std::exp(-r2 / (2 * q * q)) / (2 * M_PI * q * q);
}

template <class Value>
void FillKernel(CImg<float>& k, Value value) {
    const double cx = k.width() / 2.0, cy = k.height() / 2.0;
    cimg_forXY(k, x, y) {
        const double dx = x - cx, dy = y - cy;
        k(x, y) = float(value(dx, dy, dx * dx + dy * dy));
    }
}

}  // namespace

CImg<float> gaussianKernel(float sigma) {
    CImg<float> k = KernelImage(sigma);
    FillKernel(k, [&](double, double, double r2) { return Gauss(r2, sigma); });
    const double sum = k.sum();
    // Cutting the Gaussian off at a finite size loses some of its weight, so the samples are
    // rescaled to sum to 1. A zero sum is left undivided.
    if (sum != 0) k /= float(sum);
    return k;
}

// The size follows sigma2 alone, so sigma2 should be the larger of the two. Taking away the mean
// makes the kernel sum to about zero, so a uniform image gives no response.
CImg<float> differenceOfGaussiansKernel(float sigma1, float sigma2) {
    CImg<float> k = KernelImage(sigma2);
    FillKernel(k, [&](double, double, double r2) { return Gauss(r2, sigma1) - Gauss(r2, sigma2); });
    k -= float(k.mean());
    return k;
}

// A sine wave along the direction theta, in radians, under a Gaussian envelope. The frequency is
// in cycles per pixel: 0.25 repeats every four pixels. The mean is removed so that uniform input
// gives about zero.
CImg<float> gaborKernel(float sigma, float theta, float frequency, float phase) {
    CImg<float> k = KernelImage(sigma);
    FillKernel(k, [&](double dx, double dy, double r2) {
        if (sigma == 0) return r2 == 0 ? std::sin(double(phase)) : 0.0;
        return std::sin(2 * M_PI * frequency * (dx * std::cos(theta) + dy * std::sin(theta)) + phase) *
               std::exp(-r2 / (2.0 * sigma * sigma));
    });
    k -= float(k.mean());
    return k;
}

void addDistanceWeighted(CImg<float>& image, float factor, int x, int y, int z, int c) {
    for (int l = c == 0 ? 0 : c - 1; l <= c; ++l)
        for (int k = z == 0 ? 0 : z - 1; k <= z; ++k)
            for (int j = y == 0 ? 0 : y - 1; j <= y; ++j)
                for (int i = x - 1; i <= x; ++i) {
                    if (i < 0 || j < 0 || k < 0 || l < 0 || i >= image.width() || j >= image.height() ||
                        k >= image.depth() || l >= image.spectrum())
                        continue;
                    image(i, j, k, l) += factor * float(std::abs(i - x) * std::abs(j - y) * std::abs(k - z) *
                                                        std::abs(l - c));
                }
}

// Writes the first three channels as 8-bit RGB. `error` must not be null, since each failure
// writes a message through it.
bool WriteFigurePng(const std::string& path, const CImg<float>& figure, std::string* error) {
    if (figure.spectrum() < 3 || figure.is_empty()) {
        *error = "a figure has three colour channels";
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = path + ": cannot be written";
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_byte> row(size_t(figure.width()) * 3);
    bool ok = png && info;
    // libpng reports errors by jumping back to this point, after which the writing is skipped and
    // the clean-up below still runs. `row` is created before it, so a jump does not bypass its
    // destructor.
    if (ok && setjmp(png_jmpbuf(png))) ok = false;
    if (ok) {
        png_init_io(png, f);
        png_set_IHDR(png, info, png_uint_32(figure.width()), png_uint_32(figure.height()), 8, PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < figure.height(); ++y) {
            // Values are clamped to 0 to 255 and rounded by adding a half before the cast: 127.6
            // becomes 128, and 255 stays 255.
            for (int x = 0; x < figure.width(); ++x)
                for (int c = 0; c < 3; ++c)
                    row[size_t(x) * 3 + size_t(c)] = png_byte(std::clamp(figure(x, y, 0, c), 0.0f, 255.0f) + 0.5f);
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    // Buffered data may reach the disk only at this close, so its failure counts as a failed
    // write.
    if (std::fclose(f) != 0) ok = false;
    if (!ok) *error = path + ": writing the PNG failed";
    return ok;
}
