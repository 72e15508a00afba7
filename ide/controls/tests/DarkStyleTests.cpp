// The IDE's dark tab style: metrics, slanted shapes, hit-testing among overlapping tabs, colours.
#include "ControlsTestSupport.h"
#include "GoldenImage.h"
#include "StyleSheet.h"
#include "TabStripComplex.h"
#include "TabStripStyleDark.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr ColorRef kBand = RgbColor(68, 68, 68), kSelected = RgbColor(89, 89, 89), kIdle = RgbColor(51, 51, 51);

/// Three tabs "ab", "cd", "ef" on a 300 x 60 control with 16-pixel images: H = 25 with the tabs
/// on top, 24 at the bottom. Probes look at bodies, not labels.
struct DarkFixture : StyledStrip<TabStripStyle_DARK_client_dark> {
    explicit DarkFixture(bool bottom = false)
        : StyledStrip<TabStripStyle_DARK_client_dark>({"ab", "cd", "ef"}, QSize(300, 60), bottom, false, 16) {}
    std::string Shape(int i) {
        QPoint p[8];
        SRect b;
        TabItem* tab = ctrl.GetTab(i);
        style.GetTabShape(&ctrl, tab, tab->rect, !ctrl.IsTabsAtBottom(), p, &b);
        std::string s;
        for (const QPoint& q : p) s += std::to_string(q.x()) + "," + std::to_string(q.y()) + " ";
        return s + "/ " + std::to_string(b.left) + "," + std::to_string(b.top) + "," + std::to_string(b.right) + "," +
               std::to_string(b.bottom);
    }
};

TEST(DarkStyle, MetricsOfTheSlantedTabs) {
    DarkFixture f;
    // Text 13 high, images 16: H = 4 + 5 + 16 = 25 below a 2-pixel strip; no border.
    EXPECT_EQ(f.ctrl.GetTabBandRect(), (SRect{0, 0, 300, 27}));
    EXPECT_EQ(f.ctrl.GetTabsAreaRect(), (SRect{0, 2, 300, 27}));
    EXPECT_EQ(f.ctrl.GetPaneAreaRect(), (SRect{0, 27, 300, 60}));
    ITabCtrlRecalc* r = f.ctrl.GetRecalcInterface();
    TabStrip::Service& s = f.ctrl.GetService();
    EXPECT_EQ(r->GetTabExtraWidth(&f.ctrl, &s, f.ctrl.GetTab(0)), 19);
    EXPECT_EQ(r->GetTabExtraWidth(&f.ctrl, &s, f.ctrl.GetTab(1)), 0);
    TabItem stranger;
    EXPECT_EQ(r->GetTabExtraWidth(&f.ctrl, &s, &stranger), 0);
    // Minimum: the Service's (16 + 8 + 8) plus H - 6; the first tab's own width 8 + 14 + 19 + 8.
    EXPECT_EQ(r->GetMinTabWidth(&f.ctrl, &s), 51);
    EXPECT_EQ(f.ctrl.CalcTabWidth(f.ctrl.GetTab(0)), 49);
    EXPECT_EQ(f.ctrl.GetTab(0)->rect, (SRect{0, 2, 51, 27}));
    EXPECT_EQ(f.ctrl.GetTab(1)->rect, (SRect{51, 2, 102, 27}));
    EXPECT_EQ(r->GetTabsAreaPadding(&f.ctrl, &s), (SRect{0, 2, 0, 0}));
    EXPECT_EQ(r->GetTabMargins(&f.ctrl, &s), (SRect{}));
    EXPECT_EQ(r->GetCloseButtonMargins(&f.ctrl, &s), (SRect{2, 0, 2, 0}));
    DarkFixture bottom(true);
    EXPECT_EQ(bottom.ctrl.GetTabBandRect(), (SRect{0, 34, 300, 60}));
    EXPECT_EQ(bottom.ctrl.GetTabsAreaRect(), (SRect{0, 36, 300, 60}));
    EXPECT_EQ(bottom.ctrl.GetRecalcInterface()->GetTabPadding(&bottom.ctrl, nullptr), (SRect{6, 4, 6, 4}));
}

TEST(DarkStyle, ShapePoints) {
    DarkFixture f;
    // The first tab selected reaches 2 pixels into its rectangle; unselected, 4.
    EXPECT_EQ(f.Shape(0), "2,28 2,26 23,5 28,3 48,3 50,5 50,27 50,28 / 0,3,51,28");
    EXPECT_EQ(f.Shape(1), "36,26 37,25 55,7 60,5 99,5 101,7 101,26 101,26 / 51,5,102,26");
    f.Select(1);
    EXPECT_EQ(f.Shape(0), "4,26 5,25 23,7 28,5 48,5 50,7 50,26 50,26 / 4,5,51,26");
    // A selected tab that is not the first reaches H - 8 left of its rectangle, filled all over;
    // an unselected one H - 10, filled only from its own left edge (slant width W = 21).
    EXPECT_EQ(f.Shape(1), "34,28 34,26 55,5 60,3 99,3 101,5 101,27 101,28 / 32,3,102,28");
    EXPECT_EQ(f.Shape(2), "87,26 88,25 106,7 111,5 150,5 152,7 152,26 152,26 / 102,5,153,26");
    DarkFixture b(true);
    b.Select(1);
    EXPECT_EQ(b.Shape(0), "4,39 5,39 22,56 27,58 43,58 45,56 45,38 45,39 / 4,39,46,59");
    EXPECT_EQ(b.Shape(1), "30,37 30,38 50,58 55,60 89,60 91,58 91,37 91,37 / 28,37,92,61");
    EXPECT_EQ(b.Shape(2), "78,39 79,39 96,56 101,58 135,58 137,56 137,38 137,39 / 92,39,138,59");
}

TEST(DarkStyle, HitTestsAmongOverlappingTabs) {
    DarkFixture f;
    ITabCtrlBehavior* hit = f.ctrl.GetBehaviorInterface();
    TabStrip::Service& s = f.ctrl.GetService();
    TabItem *t0 = f.ctrl.GetTab(0), *t1 = f.ctrl.GetTab(1), *t2 = f.ctrl.GetTab(2);
    // (95, 22) lies in tab 1's rectangle and on tab 2's slant: tab 1 is tested first and holds it.
    EXPECT_EQ(hit->HitTest(&f.ctrl, &s, QPoint(95, 22)), t1);
    // (101, 20) is in tab 1's rectangle but outside its shape: tab 2's slant takes it.
    EXPECT_EQ(hit->HitTest(&f.ctrl, &s, QPoint(101, 20)), t2);
    EXPECT_EQ(hit->HitTest(&f.ctrl, &s, QPoint(30, 15)), t0);
    EXPECT_EQ(hit->HitTest(&f.ctrl, &s, QPoint(95, 1)), nullptr);   // the strip above the tabs area
    EXPECT_EQ(hit->HitTest(&f.ctrl, &s, QPoint(200, 15)), nullptr);  // right of the last tab
    // The selected tab always wins.
    f.Select(2);
    EXPECT_EQ(hit->HitTest(&f.ctrl, &s, QPoint(95, 22)), t2);
    EXPECT_EQ(hit->HitTest(&f.ctrl, &s, QPoint(70, 22)), t1);
}

TEST(DarkStyle, PixelProbes) {
    DarkFixture f;
    f.Select(1);
    ExpectProbes(f.ctrl, {
                             {200, 0, kBand, "strip above the tabs"},
                             {200, 15, kBand, "band right of the tabs"},
                             {80, 15, kSelected, "selected tab"},
                             {30, 15, kIdle, "first tab"},
                             {130, 15, kIdle, "last tab"},
                             {70, 3, kBand, "the selected tab's edge row"},
                             {70, 4, kSelected, "just below its edge"},
                             {80, 26, kSelected, "the selected tab reaches the pane"},
                             {30, 26, kBand, "an unselected tab stops a row short"},
                             {150, 45, 0, "the pane is left to its window"},
                             {0, 59, 0, "no frame"},
                         });
    // Hovered, then disabled (never hovered-looking).
    f.ctrl.OnMouseMove(QPoint(127, 14));
    EXPECT_EQ(PixelAt(f.ctrl.RenderImage(), 130, 15), kSelected);
    f.ctrl.GetTab(2)->disabled = true;
    EXPECT_EQ(PixelAt(f.ctrl.RenderImage(), 130, 15), RgbColor(144, 144, 144));
    EXPECT_EQ(f.style.GetTabTextColor(&f.ctrl, f.ctrl.GetTab(2)), RgbColor(255, 255, 255));
}

TEST(DarkStyle, TheComplexControlCarriesIt) {
    TestApp();
    auto* ctrl = new TabStripComplex;
    ctrl->Create(nullptr, QRect(0, 0, 200, 60), 3001, false);
    ctrl->AddTab(nullptr, "Simulation", 0);
    ctrl->AddTab(nullptr, "Neurons", 1);
    ctrl->SetStyle(&ctrl->styleDarkClientDark);
    ctrl->Refresh(true);
    EXPECT_EQ(ctrl->GetRecalcInterface()->GetBorderWidth(ctrl, nullptr), 0);
    EXPECT_EQ(PixelAt(ctrl->RenderImage(), 199, 0), kBand);
    // Destroyed in the middle of a drag, it ends the drag while its style still exists.
    ctrl->SetAllowDragging(true);
    ctrl->OnLButtonDown(PointIn(ctrl->GetTab(1)->rect, 30));
    ctrl->OnMouseMove(PointIn(ctrl->GetTab(0)->rect, 30));
    EXPECT_TRUE(ctrl->IsDragging());
    delete ctrl;
}

TEST(DarkStyle, GoldenSheet) {
    Textless<TabStripStyle_DARK_client_dark> style;
    EXPECT_TRUE(MatchesGolden(RenderStyleSheet(style), "tabstyle_dark"));
}

}  // namespace
