// The drawing surface keeps the pixel rules the styles were drawn with.
#include "ControlsTestSupport.h"
#include "GdiDC.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <set>
#include <utility>

namespace {

constexpr ColorRef kInk = RgbColor(200, 10, 30);
// Must match the black that Inked fills with, since a pixel counts as painted only when it differs
// from this. Painting in black would therefore go unnoticed.
constexpr ColorRef kPaper = RgbColor(0, 0, 0);

/// Paints on a black image of `w` x `h` and returns the set of pixels that are not black.
template <class Paint>
std::set<std::pair<int, int>> Inked(int w, int h, Paint paint, QImage* out = nullptr) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
        // The inner scope ends the painter before the image is read or copied, so all drawing has
        // reached the pixels by then.
        QPainter painter(&image);
        GdiDC dc(painter, image.size());
        paint(dc);
    }
    std::set<std::pair<int, int>> pixels;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (PixelAt(image, x, y) != kPaper) pixels.insert({x, y});
    // The set records only positions; tests that check colours take the image as well.
    if (out) *out = image;
    return pixels;
}

using Pixels = std::set<std::pair<int, int>>;

TEST(GdiDC, LinesLeaveOutTheirEndPixel) {
    struct Case {
        QPoint from, to;
        Pixels expected;
    };
    // The second case runs right to left and loses pixel 1, not 5: the omitted pixel is the one
    // where the line ends, whatever its direction. A line of zero length therefore draws nothing.
    const Case cases[] = {
        {{1, 1}, {5, 1}, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
        {{5, 2}, {1, 2}, {{5, 2}, {4, 2}, {3, 2}, {2, 2}}},
        {{3, 0}, {3, 3}, {{3, 0}, {3, 1}, {3, 2}}},
        {{0, 0}, {4, 4}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {{2, 2}, {2, 2}, {}},
    };
    for (const Case& c : cases) {
        TestApp();
        const Pixels got = Inked(8, 8, [&](GdiDC& dc) {
            dc.SelectPen(kInk);
            dc.MoveTo(c.from.x(), c.from.y());
            dc.LineTo(c.to.x(), c.to.y());
        });
        EXPECT_EQ(got, c.expected) << "line " << c.from.x() << "," << c.from.y() << " -> " << c.to.x() << ","
                                   << c.to.y();
    }
}

TEST(GdiDC, ShallowLinesStepOncePerColumn) {
    TestApp();
    const Pixels got = Inked(12, 6, [](GdiDC& dc) {
        dc.SelectPen(kInk);
        dc.MoveTo(0, 0);
        dc.LineTo(10, 3);
    });
    // Columns 0 to 9 give ten pixels, as the end column 10 is left out. The exact rows are not
    // fixed, only that they go down by at most one per column.
    ASSERT_EQ(got.size(), 10u);
    int lastY = 0;
    for (int x = 0; x < 10; ++x) {
        // An empty column leaves y at -1, so it fails the row check below as well as the count.
        int ys = 0, y = -1;
        for (const auto& p : got)
            if (p.first == x) ++ys, y = p.second;
        EXPECT_EQ(ys, 1) << "column " << x;
        EXPECT_GE(y, lastY);
        EXPECT_LE(y - lastY, 1);
        lastY = y;
    }
}

TEST(GdiDC, FrameRectOutlinesTheOutermostPixels) {
    TestApp();
    const Pixels got = Inked(8, 8, [](GdiDC& dc) { dc.FrameRect(SRect{1, 2, 5, 5}, kInk); });
    Pixels expected;
    // The rectangle covers columns 1 to 4 and rows 2 to 4, because right and bottom are exclusive.
    // The corners are inserted twice, which the set absorbs: 12 pixels less the 2 inside leave 10.
    for (int x = 1; x < 5; ++x) expected.insert({x, 2}), expected.insert({x, 4});
    for (int y = 2; y < 5; ++y) expected.insert({1, y}), expected.insert({4, y});
    EXPECT_EQ(got, expected);
    // A one-pixel rectangle is a single pixel.
    EXPECT_EQ(Inked(4, 4, [](GdiDC& dc) { dc.FrameRect(SRect{2, 2, 3, 3}, kInk); }), (Pixels{{2, 2}}));
}

TEST(GdiDC, PolygonRegionsTakeLeftAndTopEdgesOnly) {
    TestApp();
    const QPoint square[] = {{1, 1}, {5, 1}, {5, 4}, {1, 4}};
    const QRegion region = PolygonRegion(square, 4);
    // Corners at 1 and 5 across, 1 and 4 down, give columns 1 to 4 and rows 1 to 3. The points
    // tested below lie on the right and bottom edges and must be outside.
    EXPECT_EQ(region.boundingRect(), QRect(1, 1, 4, 3));
    EXPECT_TRUE(region.contains(QPoint(1, 1)));
    EXPECT_FALSE(region.contains(QPoint(5, 2)));
    EXPECT_FALSE(region.contains(QPoint(2, 4)));
    // A closed polygon with a pen adds its outline, right and bottom edges included.
    const Pixels got = Inked(8, 8, [&](GdiDC& dc) { dc.Polygon(square, 4, kInk, kInk); });
    Pixels expected;
    // The bounds are inclusive here: the outline extends the 4 x 3 fill to 5 x 4 pixels.
    for (int y = 1; y <= 4; ++y)
        for (int x = 1; x <= 5; ++x) expected.insert({x, y});
    EXPECT_EQ(got, expected);
}

TEST(GdiDC, VerticalGradientRowByRow) {
    TestApp();
    QImage image;
    const ColorRef top = RgbColor(10, 200, 100), bottom = RgbColor(110, 0, 100);
    // Four rows, each a quarter step further: red goes 10, 35, 60, 85 and green 200, 150, 100, 50.
    // The bottom colour itself is not reached, as it would belong to row 5, just past the
    // rectangle.
    Inked(3, 6, [&](GdiDC& dc) { dc.GradientFillV(SRect{0, 1, 3, 5}, top, bottom); }, &image);
    EXPECT_EQ(PixelAt(image, 1, 1), top);
    EXPECT_EQ(PixelAt(image, 1, 2), RgbColor(35, 150, 100));
    EXPECT_EQ(PixelAt(image, 1, 3), RgbColor(60, 100, 100));
    EXPECT_EQ(PixelAt(image, 1, 4), RgbColor(85, 50, 100));
    EXPECT_EQ(PixelAt(image, 1, 0), kPaper);
    EXPECT_EQ(PixelAt(image, 1, 5), kPaper);
}

TEST(GdiDC, EveryOperationHonoursTheClip) {
    TestApp();
    // Lets through columns 2 to 4 only. Each operation below also aims outside them, so one that
    // ignored the clip would leave stray pixels.
    const QRegion clip(QRect(2, 0, 3, 8));
    const Pixels got = Inked(8, 8, [&](GdiDC& dc) {
        dc.SelectClip(&clip);
        dc.FillSolidRect(SRect{0, 0, 8, 2}, kInk);
        dc.SelectPen(kInk);
        dc.MoveTo(0, 3);
        dc.LineTo(8, 3);
        dc.SetPixel(6, 5, kInk);
        dc.GradientFillV(SRect{0, 6, 8, 7}, kInk, kInk);
        // Removing the clip must restore the full surface, which the pixel at (7, 7) then proves.
        dc.SelectClip(nullptr);
        dc.SetPixel(7, 7, kInk);
    });
    for (const auto& p : got)
        if (p != std::make_pair(7, 7)) {
            EXPECT_GE(p.first, 2);
            EXPECT_LT(p.first, 5);
        }
    EXPECT_TRUE(got.count({7, 7}));
    // The bounds check alone would pass if clipped drawing vanished altogether. The sum counts two
    // filled rows of 3, the line's 3, the gradient's 3 and the unclipped pixel; SetPixel at (6, 5)
    // adds nothing.
    EXPECT_EQ(got.size(), 3u * 2 + 3 + 3 + 1);
}

TEST(GdiDC, MixColorsDropsTheRemainder) {
    // 55 % of a grey is each channel x 11 / 20; 30 % highlight on white; 22 % highlight on white.
    EXPECT_EQ(MixColors(RgbColor(160, 160, 160), 11, 0, 9, 20), RgbColor(88, 88, 88));
    const ColorRef highlight = RgbColor(0, 120, 215), window = RgbColor(255, 255, 255);
    // Red is 255 x 7 / 10 = 178.5 and must come out as 178.
    EXPECT_EQ(MixColors(highlight, 3, window, 7, 10), RgbColor(178, 214, 243));
    // Red is 255 x 39 / 50 = 198.9, which rounding would turn into 199; 198 shows that the
    // fraction is dropped.
    EXPECT_EQ(MixColors(highlight, 11, window, 39, 50), RgbColor(198, 225, 246));
    // The channel sums reach 510 before the division, and none of that may spill into the top
    // byte.
    EXPECT_EQ(MixColors(RgbColor(255, 255, 255), 1, RgbColor(255, 255, 255), 1, 2) >> 24, 0u);
}

}  // namespace
