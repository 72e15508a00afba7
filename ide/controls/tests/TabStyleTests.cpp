// What every style stands on: the base style's drawing, the adapters, the shared routines.
#include "ControlsTestSupport.h"
#include "TabStripStyle.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <functional>
#include <vector>

namespace {

constexpr ColorRef kBlack = 0;
constexpr ColorRef kOutline = RgbColor(250, 10, 10), kFill = RgbColor(10, 250, 10);

QImage Painted(int w, int h, const std::function<void(GdiDC&)>& paint) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    GdiDC dc(painter, image.size());
    paint(dc);
    return image;
}

TEST(TabStyleFramework, CutCornerShapes) {
    TestApp();
    // Open at the bottom: corners cut at the top, the bottom row filled but not outlined except at
    // both ends (the polyline's start and its last pixel).
    QImage image = Painted(10, 8, [](GdiDC& dc) {
        DrawCutCornerShape(dc, SRect{1, 1, 9, 7}, OpenSide::Bottom, 2, kOutline, kFill);
    });
    const struct {
        int x, y;
        ColorRef c;
    } bottom[] = {{1, 1, kBlack},   {2, 1, kBlack},   {3, 1, kOutline}, {6, 1, kOutline}, {7, 1, kBlack},
                  {2, 2, kOutline}, {1, 3, kOutline}, {1, 6, kOutline}, {8, 6, kOutline}, {4, 6, kFill},
                  {4, 4, kFill},    {7, 2, kOutline}, {8, 3, kOutline}, {9, 4, kBlack},   {4, 7, kBlack}};
    for (const auto& p : bottom) EXPECT_EQ(PixelAt(image, p.x, p.y), p.c) << p.x << "," << p.y;
    // Open at the top: mirrored.
    image = Painted(10, 8, [](GdiDC& dc) { DrawCutCornerShape(dc, SRect{1, 1, 9, 7}, OpenSide::Top, 1, kOutline, kFill); });
    const struct {
        int x, y;
        ColorRef c;
    } top[] = {{1, 1, kOutline}, {4, 1, kFill}, {8, 1, kOutline}, {1, 6, kBlack}, {2, 6, kOutline}, {8, 6, kBlack},
               {7, 6, kOutline}, {1, 5, kOutline}};
    for (const auto& p : top) EXPECT_EQ(PixelAt(image, p.x, p.y), p.c) << p.x << "," << p.y;
}

TEST(TabStyleFramework, TintedGlyphs) {
    TestApp();
    QImage masked(4, 4, QImage::Format_ARGB32);
    masked.fill(Qt::transparent);
    masked.setPixel(1, 1, qRgba(10, 20, 30, 255));
    masked.setPixel(2, 3, qRgba(10, 20, 30, 40));
    const TabImageList glyphs(masked, QSize(4, 4));
    QImage image = Painted(8, 8, [&](GdiDC& dc) { DrawTintedGlyph(dc, SRect{2, 2, 8, 8}, glyphs, 0, kOutline); });
    EXPECT_EQ(PixelAt(image, 3, 3), kOutline);
    EXPECT_EQ(PixelAt(image, 4, 5), kOutline);
    EXPECT_EQ(PixelAt(image, 2, 2), kBlack);
    EXPECT_EQ(PixelAt(image, 4, 4), kBlack);
    // The rectangle limits the silhouette.
    image = Painted(8, 8, [&](GdiDC& dc) { DrawTintedGlyph(dc, SRect{2, 2, 4, 4}, glyphs, 0, kOutline); });
    EXPECT_EQ(PixelAt(image, 3, 3), kOutline);
    EXPECT_EQ(PixelAt(image, 4, 5), kBlack);
    // Without a mask the glyph keeps its own colours.
    QImage opaque(4, 4, QImage::Format_RGB32);
    opaque.fill(QColor(1, 2, 3));
    const TabImageList plain(opaque, QSize(4, 4));
    image = Painted(8, 8, [&](GdiDC& dc) { DrawTintedGlyph(dc, SRect{2, 2, 8, 8}, plain, 0, kOutline); });
    EXPECT_EQ(PixelAt(image, 5, 5), RgbColor(1, 2, 3));
    // An index outside the list draws nothing.
    image = Painted(8, 8, [&](GdiDC& dc) { DrawTintedGlyph(dc, SRect{2, 2, 8, 8}, plain, 3, kOutline); });
    EXPECT_EQ(PixelAt(image, 5, 5), kBlack);
}

/// Button glyphs of 16 x 14 whose only opaque pixel is (1, 1).
TabImageList TestGlyphsForFrames() {
    QImage strip(7 * 16, 14, QImage::Format_ARGB32);
    strip.fill(Qt::transparent);
    for (int k = 0; k < 7; ++k) strip.setPixel(k * 16 + 1, 1, qRgba(9, 9, 9, 255));
    return TabImageList(strip, QSize(16, 14));
}

/// A base style whose layout comes through the adapter with one metric of its own.
struct PaddedBase : TabStripStyle_base, TabStripRecalcStub {
    ITabCtrlRecalc* GetRecalc() override { return this; }
    SRect GetTabPadding(TabStrip*, ITabCtrlRecalc*) override { return SRect{2, 6, 2, 6}; }
};

TEST(TabStyleFramework, AdaptersPassOnWhatAStyleLeavesAlone) {
    TabFixture f({"abc"});
    TabStripStyle_base base;
    f.ctrl->SetStyle(&base);
    EXPECT_EQ(f.ctrl->GetRecalcInterface(), static_cast<ITabCtrlRecalc*>(&f.ctrl->GetService()));
    EXPECT_EQ(f.ctrl->GetBehaviorInterface(), static_cast<ITabCtrlBehavior*>(&f.ctrl->GetService()));
    EXPECT_EQ(f.ctrl->GetDrawInterface(), static_cast<TabStripDraw*>(&base));
    PaddedBase padded;
    f.ctrl->SetStyle(&padded);
    f.ctrl->Refresh(false);
    ITabCtrlRecalc* r = f.ctrl->GetRecalcInterface();
    TabStrip::Service& s = f.ctrl->GetService();
    EXPECT_EQ(r->GetBorderWidth(f.ctrl, &s), 1);
    EXPECT_EQ(r->GetTabsAreaPadding(f.ctrl, &s), (SRect{3, 1, 3, 2}));
    EXPECT_EQ(r->GetCloseButtonMargins(f.ctrl, &s), (SRect{2, 0, 2, 0}));
    EXPECT_EQ(r->GetMenuButtonMargins(f.ctrl, nullptr), (SRect{8, 0, 0, 0}));  // no base: the Service
    EXPECT_EQ(r->GetMinTabWidth(f.ctrl, &s), 4);  // the Service asks the style's padding
    EXPECT_EQ(f.ctrl->GetTabBandRect().Height(), 3 + 6 + 6 + 13);
    EXPECT_EQ(f.Tab(0)->width, 2 + 21 + 2);
}

TEST(TabStyleFramework, BaseStyleColoursAndPaneAndButtons) {
    TabFixture f({"abc", "abcdefgh"});
    TabStripStyle_base base;
    f.ctrl->SetStyle(&base);
    f.ctrl->SetButtonImageList(TestGlyphsForFrames());
    f.ctrl->Refresh(false);
    QImage image = f.ctrl->RenderImage();
    const SRect band = f.ctrl->GetTabBandRect(), close = f.ctrl->GetCloseButtonRect();
    // The band right of the buttons: area colour, the outline row, then the pane-side strip.
    EXPECT_EQ(PixelAt(image, band.right - 1, band.top), SysColor(kColorBtnFace));
    EXPECT_EQ(PixelAt(image, band.right - 1, band.bottom - 3), SysColor(kColorBtnShadow));
    EXPECT_EQ(PixelAt(image, band.right - 1, band.bottom - 1), SysColor(kColorWindow));
    EXPECT_EQ(PixelAt(image, 0, 0), SysColor(kColorBtnShadow));        // the frame
    EXPECT_EQ(PixelAt(image, 100, 60), kBlack);                        // the pane is the window's
    EXPECT_EQ(PixelAt(image, close.left + 5, close.top + 5), SysColor(kColorBtnFace));  // no frame
    // A hovered button: 30 % highlight on window with a highlight outline; hovered and pushed: 22 %.
    f.ctrl->OnMouseMove(PointIn(close, 5));
    image = f.ctrl->RenderImage();
    EXPECT_EQ(PixelAt(image, close.left + 5, close.top + 5), RgbColor(178, 214, 243));
    EXPECT_EQ(PixelAt(image, close.left, close.top), RgbColor(0, 120, 215));
    EXPECT_EQ(PixelAt(image, close.left + 1, close.top + 1), SysColor(kColorBtnText));  // the glyph's pixel
    f.ctrl->OnLButtonDown(PointIn(close, 5));
    image = f.ctrl->RenderImage();
    EXPECT_EQ(PixelAt(image, close.left + 5, close.top + 5), RgbColor(198, 225, 246));
    f.ctrl->OnLButtonUp(QPoint(150, 80));
    // Without a selected tab the glyphs turn grey; without tabs the pane shows the empty colour.
    f.Tab(0)->disabled = f.Tab(1)->disabled = true;
    f.ctrl->Refresh(false);
    f.ctrl->OnMouseMove(QPoint(150, 80));
    image = f.ctrl->RenderImage();
    EXPECT_EQ(PixelAt(image, close.left + 1, close.top + 1), SysColor(kColorGrayText));
    EXPECT_EQ(PixelAt(image, 100, 60), SysColor(kColorAppWorkspace));
    f.ctrl->DeleteAllTabs();
    f.ctrl->Refresh(false);
    image = f.ctrl->RenderImage();
    EXPECT_EQ(PixelAt(image, 100, 10), SysColor(kColorAppWorkspace));
    EXPECT_EQ(PixelAt(image, 100, 0), SysColor(kColorBtnShadow));
}

TEST(TabStyleFramework, HoveredLookRules) {
    TabFixture f({"aa", "bb", "cc"});
    f.ctrl->SetAllowDragging(true);
    QImage glyphs(7 * 16, 14, QImage::Format_ARGB32);
    glyphs.fill(Qt::transparent);
    f.ctrl->SetButtonImageList(TabImageList(glyphs, QSize(16, 14)));
    f.ctrl->Refresh(false);
    TabItem* b = f.Tab(1);
    f.ctrl->OnMouseMove(PointIn(b->rect));
    EXPECT_TRUE(TabStripStyle_base::IsTabHovered(f.ctrl, b));
    EXPECT_FALSE(TabStripStyle_base::IsTabHovered(f.ctrl, f.Tab(2)));
    // A pushed button keeps the hovered look; a pushed tab, the same one included, takes it away.
    f.ctrl->OnLButtonDown(PointIn(f.ctrl->GetCloseButtonRect()));
    f.ctrl->OnMouseMove(PointIn(b->rect));
    EXPECT_TRUE(TabStripStyle_base::IsTabHovered(f.ctrl, b));
    f.ctrl->OnLButtonUp(PointIn(b->rect));
    f.ctrl->OnLButtonDown(PointIn(b->rect));
    EXPECT_FALSE(TabStripStyle_base::IsTabHovered(f.ctrl, b));
    f.ctrl->OnLButtonUp(PointIn(b->rect));
    // The text colours.
    TabStripStyle_base base;
    EXPECT_EQ(base.GetTabTextColor(f.ctrl, b), SysColor(kColorBtnText));
    b->disabled = true;
    EXPECT_EQ(base.GetTabTextColor(f.ctrl, b), SysColor(kColorGrayText));
}

/// Records where the label of each tab would go.
struct LabelPlaces : TabStripStyle_base {
    std::vector<SRect> texts, images;
    void DrawTabText(TabStrip*, GdiDC&, TabItem*, const SRect& rect, const QRegion&) override { texts.push_back(rect); }
    void DrawTabImage(TabStrip*, GdiDC&, TabItem*, const SRect& rect, const QRegion&) override {
        images.push_back(rect);
    }
};

TEST(TabStyleFramework, ContentIsCentredWhenItFits) {
    TabFixture f({"abc", "abcdefgh"});
    f.ctrl->SetEqualTabWidths(true);  // both 66 wide: 56 inside the padding
    LabelPlaces places;
    f.ctrl->SetStyle(&places);
    QImage images(24, 12, QImage::Format_ARGB32);
    images.fill(Qt::transparent);
    f.ctrl->SetNormalImageList(TabImageList(images, QSize(12, 12)));
    f.ctrl->Refresh(false);
    f.ctrl->RenderImage();
    // The selected tab ("abc") is painted last.
    ASSERT_EQ(places.texts.size(), 2u);
    EXPECT_EQ(places.texts[1].left, 4 + 5 + (56 - 21) / 2);
    f.Tab(0)->image = 0;  // with an image the block (12 + 3 + 21) is centred
    f.ctrl->Refresh(false);
    places.texts.clear();
    f.ctrl->RenderImage();
    ASSERT_EQ(places.images.size(), 1u);
    EXPECT_EQ(places.images[0].left, 4 + 5 + (56 - 36) / 2);
    EXPECT_EQ(places.texts[1].left, places.images[0].left + 15);
}

}  // namespace

#include "GoldenImage.h"
#include "StyleSheet.h"

namespace {

TEST(TabStyleFramework, BaseStyleGoldenSheet) {
    Textless<TabStripStyle_base> style;
    EXPECT_TRUE(MatchesGolden(RenderStyleSheet(style), "tabstyle_base"));
}

}  // namespace
