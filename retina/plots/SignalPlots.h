#pragma once
// Diagnostic pictures drawn into float colour images: a plotter of one-dimensional signals with
// scaled axes, filled circles and convolution kernel images. Figures are width x height x 1 x 3
// images with channel values 0 to 255; a colour is three floats (red, green, blue).
#include "filters/RetinaImage.h"

#include <limits>
#include <string>

/// One axis of a plot: its range, scale and ticks.
class CImgAxis {
public:
    /// Computes the scaled range (widened by 10 % on each side) and the ticks.
    void init();

    int scale = 0;             ///< 0 linear, 1 decimal logarithm, 2 natural logarithm
    float begin = 0.0f;        ///< range start; begin and end both 0: fitted to the data
    float end = 0.0f;
    int maxTicks = 10;
    int precision = 4;         ///< significant digits of the labels; negative: "%g"
    float crossing = std::numeric_limits<float>::infinity();  ///< where this axis meets the other
    float opacity = 1.0f;
    const float* color = nullptr;  ///< null: black
    float fontHeight = 13.0f;
    float scaledBegin = 0.0f, scaledEnd = 0.0f;
    float scaledCrossing = std::numeric_limits<float>::infinity();
    CImg<float> ticks;          ///< tick values in data units
    CImg<float> tickPositions;  ///< 0 at the axis start, 1 at its end
};

/// Draws signals (images of width n: sample k is pixel k) into figures.
class CImgSignalDrawer {
public:
    /// Draws one signal; `abscissas`, `errorBars` and `errorBarsX` may be null.
    void draw(CImg<float>& figure, const CImg<float>& values, const float* color, const CImg<float>* abscissas = nullptr,
              const CImg<float>* errorBars = nullptr, const CImg<float>* errorBarsX = nullptr);
    /// Samples spread evenly from xFirst to xLast.
    void drawOnRange(CImg<float>& figure, const CImg<float>& values, const float* color, float xFirst, float xLast,
                     const CImg<float>* errorBars = nullptr, const CImg<float>* errorBarsX = nullptr);
    /// Reads a "Temporal signal" file and draws it; false (with a message) when it cannot be read.
    bool drawFromFile(CImg<float>& figure, const char* path, const float* color);
    /// Every signal of the list on one y scale, in the palette's colours from firstColorIndex on.
    void drawList(CImg<float>& figure, const CImgList<float>& signals, int firstColorIndex,
                  const CImg<float>* abscissas = nullptr);
    void drawListOnRange(CImg<float>& figure, const CImgList<float>& signals, int firstColorIndex, float xFirst,
                         float xLast);
    /// The palette: red, green, blue, orange, black, magenta, cyan, yellow (index modulo 8).
    static const float* signalColor(int index);

    /// The plot area of the last draw: top-left pixel and size.
    int plotLeft = 0, plotTop = 0, plotWidth = 0, plotHeight = 0;
    /// The figure row of the horizontal axis and the column of the vertical one in the last draw.
    int axisRow = 0, axisColumn = 0;

    int type = 0;        ///< 0 polyline, 1 shaded bars, 2 cubic curve
    int thickness = 1;
    int border = 10;
    float opacity = 1.0f;
    bool drawAxes = true;
    CImgAxis axisX, axisY;
    const float* errorBarColor = nullptr;  ///< null: black
    int errorBarCap = 2;
};

/// Reads a "Temporal signal" file into `signal`; false when the file cannot be opened or does not
/// hold the header and its Size numbers.
bool ReadTemporalSignal(const char* path, CImg<float>* signal);

/// Two concentric filled discs around (x, y); `opacity` must be below 1.
void drawRealCircle(CImg<float>& image, int x, int y, float radius, float width, const float* color, float opacity);

/// Kernel images of 1 + floor(6 sigma) pixels square.
CImg<float> gaussianKernel(float sigma);
CImg<float> differenceOfGaussiansKernel(float sigma1, float sigma2);
CImg<float> gaborKernel(float sigma, float theta, float frequency, float phase);

/// Adds factor-weighted amounts to the cells around (x, y, z, c) of a four-dimensional image.
void addDistanceWeighted(CImg<float>& image, float factor, int x, int y, int z, int c);

/// Writes a figure (width x height x 1 x 3, channel values 0 to 255) as an 8-bit RGB PNG file;
/// false with `*error` set when it cannot.
bool WriteFigurePng(const std::string& path, const CImg<float>& figure, std::string* error);

/// Shows a figure in a window titled `title` until the user closes it (or presses Escape).
/// False when no window can be opened.
bool ShowFigureWindow(const CImg<float>& figure, const char* title);
