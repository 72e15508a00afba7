// The tab control's layout: band height, shrinking and scrolling, buttons, the selection rules.
#include "ControlsTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string RectText(const SRect& r) {
    return "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + "]";
}

/// "left-right" of every tab's rectangle, joined by spaces.
std::string Spans(const TabStrip& ctrl) {
    std::string s;
    for (int i = 0; i < ctrl.GetTabCount(); ++i)
        s += (i ? " " : "") + std::to_string(ctrl.GetTab(i)->rect.left) + "-" +
             std::to_string(ctrl.GetTab(i)->rect.right);
    return s;
}

QString Label(int characters) { return QString(characters, QChar('x')); }

TEST(TabStripLayout, ServiceMetricsGiveA22PixelBandBelowTheBorder) {
    TabFixture f({"Simulation", "Neurons"});
    f.ctrl->Refresh(false);
    EXPECT_EQ(RectText(f.ctrl->GetTabBandRect()), "[1,1,199,23]");
    EXPECT_EQ(RectText(f.ctrl->GetTabsAreaRect()), "[4,2,196,21]");
    EXPECT_EQ(RectText(f.ctrl->GetPaneAreaRect()), "[1,23,199,99]");
    // Tabs at the bottom swap the areas' top and bottom padding.
    f.ctrl->SetTabsAtBottom(true);
    f.ctrl->Refresh(false);
    EXPECT_EQ(RectText(f.ctrl->GetTabBandRect()), "[1,77,199,99]");
    EXPECT_EQ(RectText(f.ctrl->GetTabsAreaRect()), "[4,79,196,98]");
    EXPECT_EQ(RectText(f.ctrl->GetPaneAreaRect()), "[1,1,199,77]");
    // The selected tab's window fills the pane.
    EXPECT_EQ(f.panes[0]->geometry(), QRect(1, 1, 198, 76));
    EXPECT_FALSE(f.panes[0]->isHidden());
    EXPECT_TRUE(ExplicitlyHidden(f.panes[1]));
}

TEST(TabStripLayout, WidthsAreMeasuredInBothFonts) {
    TabFixture f({"abcd"});
    EXPECT_EQ(f.ctrl->CalcTabWidth(f.Tab(0)), 5 + 4 * 7 + 5);
    QFont bold = f.ctrl->GetNormalFont();
    bold.setBold(true);
    f.ctrl->SetSelectedFont(bold);
    EXPECT_EQ(f.ctrl->CalcTabWidth(f.Tab(0)), 5 + 4 * 8 + 5);
    // An image counts only with an image list for the tab's state.
    f.Tab(0)->image = 0;
    EXPECT_EQ(f.ctrl->CalcTabWidth(f.Tab(0)), 42);
    QImage strip(32, 12, QImage::Format_ARGB32);
    strip.fill(Qt::red);
    f.ctrl->SetNormalImageList(TabImageList(strip, QSize(16, 12)));
    EXPECT_EQ(f.ctrl->CalcTabWidth(f.Tab(0)), 42 + 3 + 16);
    f.Tab(0)->disabled = true;
    EXPECT_EQ(f.ctrl->CalcTabWidth(f.Tab(0)), 42);
    // The minimum width: the widest image plus the padding.
    EXPECT_EQ(f.ctrl->GetService().GetMinTabWidth(f.ctrl, nullptr), 16 + 10);
}

TEST(TabStripLayout, ShrinkAndScrollTable) {
    struct Case {
        const char* name;
        std::vector<int> labels;  // characters per label
        bool scroll, equal;
        int width, offset;
        const char* spans;
        int maxOffset;
    };
    // The control is `width` wide: tabs area 4..width-4, visible = area width - 1.
    const Case cases[] = {
        {"fits", {10, 2, 4}, false, false, 200, 0, "4-84 84-108 108-146", 0},
        // Equal widths of 80 no longer fit: every tab gets e = 191 / 3.
        {"equal widths that do not fit", {10, 2, 4}, false, true, 200, 0, "4-67 67-130 130-193", 49},
        {"equal widths that fit", {4, 2, 3}, false, true, 200, 0, "4-42 42-80 80-118", 0},
        // total 306 > 191: e = 47, excess 141; wide tabs lose round(115 x over / 141); the last
        // tab ends at 195, one pixel left of the area.
        {"shrunk", {20, 2, 10, 6}, false, false, 200, 0, "4-70 70-94 94-147 147-195", 115},
        {"shrunk with equal widths", {20, 2, 10, 6}, false, true, 200, 0, "4-51 51-98 98-145 145-192", 409},
        // Never below the minimum width (10) even when the room is tiny.
        {"shrunk to the minimum", {20, 20, 20}, false, false, 30, 0, "4-14 14-24 24-34", 429},
        {"scrolled", {20, 2, 10, 6}, true, false, 200, 40, "-36-114 114-138 138-218 218-270", 115},
        {"scrolled past the end", {20, 2, 10, 6}, true, false, 200, 1000, "-111-39 39-63 63-143 143-195", 115},
        {"scrolled before the start", {20, 2, 10, 6}, true, false, 200, -5, "4-154 154-178 178-258 258-310", 115},
        {"wide window, no scrolling", {20, 2, 10, 6}, true, false, 400, 40, "4-154 154-178 178-258 258-310", 0},
    };
    for (const Case& c : cases) {
        std::vector<QString> texts;
        for (int n : c.labels) texts.push_back(Label(n));
        TabFixture f(texts, QSize(c.width, 100));
        f.ctrl->SetScrollMode(c.scroll);
        f.ctrl->SetEqualTabWidths(c.equal);
        f.ctrl->SetScrollOffset(c.offset);
        f.ctrl->Refresh(false);
        EXPECT_EQ(Spans(*f.ctrl), c.spans) << c.name;
        EXPECT_EQ(f.ctrl->GetMaxScrollOffset(), c.maxOffset) << c.name;
        const int offset = f.ctrl->GetScrollOffset();
        EXPECT_GE(offset, 0) << c.name;
        EXPECT_LE(offset, c.maxOffset) << c.name;
        EXPECT_EQ(f.ctrl->AreTabsHidden(), c.maxOffset > 0) << c.name;
        EXPECT_EQ(f.ctrl->CanScrollLeft(), c.maxOffset > 0 && offset > 0) << c.name;
        EXPECT_EQ(f.ctrl->CanScrollRight(), c.maxOffset > 0 && offset < c.maxOffset) << c.name;
        // Shrinking never changes the stored widths.
        for (size_t i = 0; i < c.labels.size() && !c.equal; ++i)
            EXPECT_EQ(f.Tab(int(i))->width, std::max(10, 10 + 7 * c.labels[i])) << c.name;
    }
}

TEST(TabStripLayout, GrowingTheWindowPullsTheScrollOffsetDown) {
    TabFixture f({Label(20), Label(2), Label(10), Label(6)});
    f.host->show();  // size changes reach a shown control at once
    f.ctrl->SetScrollMode(true);
    f.ctrl->SetScrollOffset(100);
    f.ctrl->Refresh(false);
    EXPECT_EQ(f.ctrl->GetScrollOffset(), 100);
    f.ctrl->resize(260, 100);  // visible 251: maximum 55
    EXPECT_EQ(f.ctrl->GetMaxScrollOffset(), 55);
    EXPECT_EQ(f.ctrl->GetScrollOffset(), 55);
}

TEST(TabStripLayout, ButtonsFromTheRightEdge) {
    TabFixture f({Label(20), Label(20)});
    QImage glyphs(7 * 16, 14, QImage::Format_ARGB32);
    glyphs.fill(Qt::transparent);
    f.ctrl->SetButtonImageList(TabImageList(glyphs, QSize(16, 14)));
    f.ctrl->Refresh(false);
    // Shrink mode: close and menu only. Buttons are centred: top = (2 + 21 - 14) / 2.
    EXPECT_EQ(RectText(f.ctrl->GetCloseButtonRect()), "[178,4,194,18]");
    EXPECT_EQ(RectText(f.ctrl->GetMenuButtonRect()), "[160,4,176,18]");
    EXPECT_TRUE(f.ctrl->GetScrollLeftButtonRect().IsEmpty());
    EXPECT_EQ(RectText(f.ctrl->GetTabsAreaRect()), "[4,2,152,21]");
    f.ctrl->SetScrollMode(true);
    f.ctrl->Refresh(false);
    EXPECT_EQ(RectText(f.ctrl->GetScrollRightButtonRect()), "[136,4,152,18]");
    EXPECT_EQ(RectText(f.ctrl->GetScrollLeftButtonRect()), "[120,4,136,18]");
    EXPECT_EQ(RectText(f.ctrl->GetTabsAreaRect()), "[4,2,112,21]");
    // A taller glyph raises the band.
    QImage tall(7 * 16, 30, QImage::Format_ARGB32);
    tall.fill(Qt::transparent);
    f.ctrl->SetButtonImageList(TabImageList(tall, QSize(16, 30)));
    f.ctrl->Refresh(false);
    EXPECT_EQ(f.ctrl->GetTabBandRect().Height(), 30 + 3);
    // Switched off, or refused by the ability interface: no button.
    struct NoClose : TabStripButtonPolicy {
        bool CanShowCloseButton(TabStrip*) override { return false; }
        bool CanShowMenuButton(TabStrip*) override { return true; }
        bool CanShowScrollButtons(TabStrip*) override { return false; }
    } policy;
    f.ctrl->SetAbility(&policy);
    f.ctrl->SetShowMenuButton(false);
    f.ctrl->Refresh(false);
    EXPECT_TRUE(f.ctrl->GetCloseButtonRect().IsEmpty());
    EXPECT_TRUE(f.ctrl->GetMenuButtonRect().IsEmpty());
    EXPECT_TRUE(f.ctrl->GetScrollRightButtonRect().IsEmpty());
    f.ctrl->SetAbility(nullptr);
}

TEST(TabStripLayout, NoTabsAndASingleHiddenBand) {
    TabFixture f({});
    f.ctrl->Refresh(false);
    EXPECT_TRUE(f.ctrl->GetTabBandRect().IsEmpty());
    EXPECT_TRUE(f.ctrl->GetTabsAreaRect().IsEmpty());
    EXPECT_EQ(RectText(f.ctrl->GetPaneAreaRect()), "[1,1,199,99]");
    // One tab with hide single tab on: no band, the window fills the client less the border.
    TabItem* only = f.AddTab("only", 7);
    f.ctrl->SetHideSingleTab(true);
    f.ctrl->Refresh(false);
    EXPECT_TRUE(f.ctrl->GetTabBandRect().IsEmpty());
    EXPECT_EQ(f.ctrl->GetSelectedTab(), only);
    EXPECT_EQ(f.panes[0]->geometry(), QRect(1, 1, 198, 98));
    EXPECT_FALSE(f.panes[0]->isHidden());
    EXPECT_TRUE(only->rect.IsEmpty());
    // Disabled, it is not selected and its window hides.
    only->disabled = true;
    f.ctrl->Refresh(false);
    EXPECT_EQ(f.ctrl->GetSelectedTab(), nullptr);
    EXPECT_TRUE(ExplicitlyHidden(f.panes[0]));
}

TEST(TabStripLayout, SelectionRules) {
    TabFixture f({"a", "b", "c", "d"});
    EXPECT_EQ(f.ctrl->GetSelectedTab(), f.Tab(0));
    // Tabs added while one is selected are hidden at once.
    for (int i = 1; i < 4; ++i) EXPECT_TRUE(ExplicitlyHidden(f.panes[size_t(i)])) << i;
    f.ctrl->Refresh(false);
    EXPECT_FALSE(f.panes[0]->isHidden());
    // A disabled selection moves to the nearest enabled tab after it, else before it.
    f.Tab(0)->disabled = true;
    f.Tab(1)->disabled = true;
    f.ctrl->Refresh(false);
    EXPECT_EQ(f.ctrl->GetSelectedTab(), f.Tab(2));
    EXPECT_TRUE(ExplicitlyHidden(f.panes[0]));
    EXPECT_FALSE(f.panes[2]->isHidden());
    f.Tab(3)->disabled = true;
    f.Tab(2)->disabled = true;
    f.ctrl->Refresh(false);
    EXPECT_EQ(f.ctrl->GetSelectedTab(), nullptr);
    EXPECT_TRUE(ExplicitlyHidden(f.panes[2]));
    // Deleting the selected tab selects the right neighbour, else the left one.
    for (int i = 0; i < 4; ++i) f.Tab(i)->disabled = false;
    f.ctrl->Refresh(false);
    EXPECT_EQ(f.ctrl->GetSelectedTab(), f.Tab(0));
    TabItem* b = f.Tab(1);
    f.ctrl->DeleteTab(f.Tab(0));
    EXPECT_EQ(f.ctrl->GetSelectedTab(), b);
    EXPECT_TRUE(ExplicitlyHidden(f.panes[1]));  // shown at the next refresh
    f.ctrl->Refresh(false);
    EXPECT_FALSE(f.panes[1]->isHidden());
    TabItem* c = f.Tab(1);
    f.ctrl->MoveTabAfter(f.Tab(2), b);  // order: c d b
    EXPECT_EQ(f.Order(), "c d b");
    f.ctrl->DeleteTab(b);
    EXPECT_EQ(f.ctrl->GetSelectedTab(), f.Tab(1));
    (void)c;
}

TEST(TabStripLayout, DeletingLeavesForeignWindowsAlone) {
    TabFixture f({"a"});
    QWidget foreign;
    foreign.show();
    TabItem* t = f.ctrl->AddTab(&foreign, "foreign", -1);  // hidden: another tab is selected
    foreign.show();
    f.ctrl->DeleteTab(t);
    EXPECT_FALSE(foreign.isHidden());
    f.ctrl->DeleteTab(f.Tab(0));
    EXPECT_TRUE(ExplicitlyHidden(f.panes[0]));
    EXPECT_EQ(f.ctrl->GetTabCount(), 0);
}

TEST(TabStripLayout, MovesAndLookUps) {
    TabFixture f({"a", "b", "c", "d"});
    TabItem *a = f.Tab(0), *b = f.Tab(1), *c = f.Tab(2), *d = f.Tab(3);
    f.ctrl->MoveTabBefore(b, a);  // already just before: nothing
    EXPECT_EQ(f.Order(), "a b c d");
    f.ctrl->MoveTabBefore(a, d);
    EXPECT_EQ(f.Order(), "d a b c");
    f.ctrl->MoveTabAfter(c, d);
    EXPECT_EQ(f.Order(), "a b c d");
    f.ctrl->MoveTabAfter(a, c);
    EXPECT_EQ(f.Order(), "a c b d");
    f.ctrl->MoveTabAfter(a, a);
    f.ctrl->MoveTabBefore(d, c);
    EXPECT_EQ(f.Order(), "a b c d");
    EXPECT_EQ(f.ctrl->GetTabByWindowId(102), c);
    EXPECT_EQ(f.ctrl->GetTabByWindowId(102, c), nullptr);
    TabItem* found = nullptr;
    int at = -1;
    EXPECT_TRUE(f.ctrl->GetTabByWindowId(103, &found, &at));
    EXPECT_EQ(found, d);
    EXPECT_EQ(at, 3);
    EXPECT_FALSE(f.ctrl->GetTabByWindowId(999, &found, &at));
    TabItem stranger;
    EXPECT_EQ(f.ctrl->CompareTabs(b, b), 0);
    EXPECT_EQ(f.ctrl->CompareTabs(a, c), -1);
    EXPECT_EQ(f.ctrl->CompareTabs(c, a), 1);
    EXPECT_EQ(f.ctrl->CompareTabs(&stranger, b), 1);
    EXPECT_EQ(f.ctrl->CompareTabs(b, &stranger), -1);
    EXPECT_EQ(f.ctrl->CompareTabs(&stranger, nullptr), -1);
    b->disabled = c->disabled = true;
    EXPECT_EQ(f.ctrl->GetNextEnabledTab(a), d);
    EXPECT_EQ(f.ctrl->GetPrevEnabledTab(d), a);
    EXPECT_EQ(f.ctrl->GetPrevEnabledTab(a), nullptr);
    TabItem* inserted = f.ctrl->InsertTab(b, nullptr, "new", -1);
    EXPECT_EQ(inserted, f.Tab(1));
    inserted = f.ctrl->InsertTab(99, nullptr, "end", -1);
    EXPECT_EQ(inserted, f.Tab(5));
    EXPECT_EQ(f.Order(), "a new b c d end");
}

TEST(TabStripLayout, CreateSetsDefaultsAndTheTooltipTool) {
    TestApp();
    QWidget host;
    TabStrip ctrl;
    EXPECT_FALSE(ctrl.IsCreated());
    ASSERT_TRUE(ctrl.Create(&host, QRect(5, 6, 100, 50), 3001));
    EXPECT_EQ(ControlId(&ctrl), 3001);
    EXPECT_EQ(ctrl.parentWidget(), &host);
    EXPECT_EQ(ctrl.geometry(), QRect(5, 6, 100, 50));
    EXPECT_EQ(ctrl.GetButtonToolTipText(TabStrip::kCloseButton), "Close");
    EXPECT_EQ(ctrl.GetButtonToolTipText(TabStrip::kMenuButton), "Menu");
    EXPECT_EQ(ctrl.GetButtonToolTipText(TabStrip::kScrollLeftButton), "Scroll Left");
    EXPECT_EQ(ctrl.GetButtonToolTipText(TabStrip::kScrollRightButton), "Scroll Right");
    ASSERT_NE(ctrl.GetToolTipControl(), nullptr);
    EXPECT_TRUE(ctrl.GetToolTipControl()->HasTool());
    ctrl.AddTab(nullptr, "x", -1);
    ctrl.Refresh(false);
    EXPECT_EQ(ctrl.GetToolTipControl()->ToolRect(), ctrl.GetTabBandRect());
    // A style answering null everywhere leaves the Service in charge.
    struct NullStyle : ITabCtrlStyle {
        TabStripDraw* GetDraw() override { return nullptr; }
        ITabCtrlRecalc* GetRecalc() override { return nullptr; }
        ITabCtrlBehavior* GetBehavior() override { return nullptr; }
        ITabCtrlToolTip* GetToolTip() override { return nullptr; }
    } none;
    ctrl.SetStyle(&none);
    EXPECT_EQ(ctrl.GetRecalcInterface(), static_cast<ITabCtrlRecalc*>(&ctrl.GetService()));
    EXPECT_EQ(ctrl.GetBehaviorInterface(), static_cast<ITabCtrlBehavior*>(&ctrl.GetService()));
    EXPECT_EQ(ctrl.GetDrawInterface(), nullptr);
}

}  // namespace
