// The order in which the control calls its style's drawing operations, seen by a recording style.
#include "ControlsTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/// A style that draws nothing and writes down every drawing call.
class RecordingStyle : public ITabCtrlStyle, public TabStripDraw {
public:
    // The log grows across paints until a test clears it. Several checks index it by position, so
    // an extra or missing drawing call shifts every later entry.
    std::vector<std::string> calls;
    // Nonzero draws the unselected tabs from first to last, and 0 from last to first. The selected
    // tab comes after them either way.
    int leftToRight = 1;
    std::vector<QRegion> clips;  // the dc's clip at each DrawTab

    // Returning the object itself sends the drawing calls here, while the null answers below leave
    // layout, behavior and tooltips to the control's Service.
    TabStripDraw* GetDraw() override { return this; }
    ITabCtrlRecalc* GetRecalc() override { return nullptr; }
    ITabCtrlBehavior* GetBehavior() override { return nullptr; }
    ITabCtrlToolTip* GetToolTip() override { return nullptr; }

    int DrawsLeftToRight(TabStrip*) override { return leftToRight; }
    void OnPaintBegin(TabStrip*, GdiDC&) override { calls.push_back("begin"); }
    void DrawFrame(TabStrip*, GdiDC&, const SRect& r) override { calls.push_back("frame" + Text(r)); }
    void DrawTabsBackground(TabStrip*, GdiDC&, const SRect& r) override { calls.push_back("band" + Text(r)); }
    // The bold mark is read from the dc, not from the tab, so it shows which font the control had
    // selected before the call. A dc without a clip is stored as an empty region, and the clip
    // passed as an argument must equal the one set on the dc.
    void DrawTab(TabStrip*, GdiDC& dc, TabItem* tab, const QRegion& clip) override {
        calls.push_back("tab " + tab->text.toStdString() + (dc.Font().bold() ? " bold" : ""));
        clips.push_back(dc.Clip() ? *dc.Clip() : QRegion());
        EXPECT_EQ(clip, clips.back());
    }
    void DrawCloseButton(TabStrip*, GdiDC&, const SRect&, bool hover, bool pushed) override {
        calls.push_back("close" + Flags(hover, pushed));
    }
    void DrawMenuButton(TabStrip*, GdiDC&, const SRect&, bool hover, bool pushed, bool hidden) override {
        calls.push_back("menu" + Flags(hover, pushed) + (hidden ? " hidden" : ""));
    }
    void DrawScrollLeftButton(TabStrip*, GdiDC&, const SRect&, bool hover, bool pushed, bool can) override {
        calls.push_back("left" + Flags(hover, pushed) + (can ? " can" : ""));
    }
    void DrawScrollRightButton(TabStrip*, GdiDC&, const SRect&, bool hover, bool pushed, bool can) override {
        calls.push_back("right" + Flags(hover, pushed) + (can ? " can" : ""));
    }
    void DrawPaneBackground(TabStrip*, GdiDC&, const SRect& r) override { calls.push_back("pane" + Text(r)); }
    void OnPaintEnd(TabStrip*, GdiDC&) override { calls.push_back("end"); }

private:
    // The leading space separates the operation's name from the numbers. Right and bottom are
    // exclusive, so a 200 by 100 control reads "0,0,200,100".
    static std::string Text(const SRect& r) {
        return " " + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
               std::to_string(r.bottom);
    }
    // Words are added in a fixed order, hover before pushed and the caller's own word last, as the
    // tests compare whole strings such as "menu pushed hidden".
    static std::string Flags(bool hover, bool pushed) {
        return std::string(hover ? " hover" : "") + (pushed ? " pushed" : "");
    }
};

using Calls = std::vector<std::string>;

TEST(TabStripPaint, NoTabsPaintsOnlyThePaneAndTheFrame) {
    TabFixture f({});
    RecordingStyle style;
    f.ctrl->SetStyle(&style);
    f.ctrl->Refresh(false);
    f.ctrl->RenderImage();
    EXPECT_EQ(style.calls, (Calls{"begin", "pane 1,1,199,99", "frame 0,0,200,100", "end"}));
    style.calls.clear();
    // Without the border the pane gains one pixel on each side, from 1,1,199,99 to 0,0,200,100,
    // and the frame call disappears.
    f.ctrl->SetShowBorder(false);
    f.ctrl->Refresh(false);
    f.ctrl->RenderImage();
    EXPECT_EQ(style.calls, (Calls{"begin", "pane 0,0,200,100", "end"}));
}

TEST(TabStripPaint, UnselectedTabsInTheStyleOrderThenTheSelectedOneInItsFont) {
    TabFixture f({"a", "b", "c", "d"});
    RecordingStyle style;
    QFont bold = f.ctrl->GetNormalFont();
    bold.setBold(true);
    f.ctrl->SetSelectedFont(bold);
    f.ctrl->SetStyle(&style);
    f.ctrl->Refresh(false);
    // The first argument stays in place and the second moves behind it. With the selected tab in
    // the middle of the row, the expected list shows that it is left out of the ordinary pass and
    // drawn after it.
    f.ctrl->MoveTabAfter(f.Tab(2), f.Tab(0));  // b c a d; a stays selected
    f.ctrl->Refresh(false);
    f.ctrl->RenderImage();
    EXPECT_EQ(style.calls,
              (Calls{"begin", "band 1,1,199,23", "tab b", "tab c", "tab d", "tab a bold", "frame 0,0,200,100", "end"}));
    // Every tab is clipped to the tabs area.
    for (const QRegion& clip : style.clips) EXPECT_EQ(clip, QRegion(QRect(4, 2, 192, 19)));
    style.calls.clear();
    // No Refresh follows, because the drawing order is asked for during each paint and does not
    // touch the layout.
    style.leftToRight = 0;
    f.ctrl->RenderImage();
    EXPECT_EQ(style.calls,
              (Calls{"begin", "band 1,1,199,23", "tab d", "tab c", "tab b", "tab a bold", "frame 0,0,200,100", "end"}));
    // While watching activity and inactive, the selected tab keeps the normal font.
    style.calls.clear();
    f.ctrl->SetWatchActivity(true);
    f.ctrl->RenderImage();
    // Index 5 is the selected tab: begin, band and the three unselected tabs take 0 to 4.
    EXPECT_EQ(style.calls[5], "tab a");
    f.ctrl->OnActivityChange(true, f.ctrl);
    style.calls.clear();
    f.ctrl->RenderImage();
    EXPECT_EQ(style.calls[5], "tab a bold");
    f.ctrl->SetWatchActivity(false);
}

TEST(TabStripPaint, TabsOutsideTheAreaAreSkippedAndButtonsComeLast) {
    TabFixture f({QString(20, 'x'), "b", QString(20, 'y'), "d"});
    RecordingStyle style;
    QImage glyphs(7 * 16, 14, QImage::Format_ARGB32);
    glyphs.fill(Qt::transparent);
    // The buttons take their size from this list. Four of them, with their margins, bring the
    // right edge of the tabs area from 196 down to 112.
    f.ctrl->SetButtonImageList(TabImageList(glyphs, QSize(16, 14)));
    f.ctrl->SetScrollMode(true);
    f.ctrl->SetStyle(&style);
    // Tabs area 4..112: the first tab ends on its left edge and the last starts right of it.
    f.ctrl->SetScrollOffset(150);
    // The widths are 150, 17, 150 and 17, so at offset 150 the tabs span -146..4, 4..21, 21..171
    // and 171..188. The total of 334 less the visible 107 gives a maximum offset of 227, so
    // scrolling is possible both ways. The first tab is still drawn because it is selected; only
    // unselected tabs are skipped for lying outside the area.
    f.ctrl->Refresh(false);
    f.ctrl->RenderImage();
    EXPECT_EQ(style.calls, (Calls{"begin", "band 1,1,199,23", "tab b", "tab " + QString(20, 'y').toStdString(),
                                  "tab " + QString(20, 'x').toStdString(), "left can", "right can", "menu hidden",
                                  "close", "frame 0,0,200,100", "end"}));
    // Hovering a button lights it; pushing another one takes the light away from it.
    style.calls.clear();
    f.ctrl->OnMouseMove(PointIn(f.ctrl->GetCloseButtonRect()));
    f.ctrl->RenderImage();
    EXPECT_EQ(style.calls[8], "close hover");
    style.calls.clear();
    // The button is not released before the pointer moves on, so the menu button stays pushed
    // without hover while the close button under the pointer gets no highlight.
    f.ctrl->OnLButtonDown(PointIn(f.ctrl->GetMenuButtonRect()));
    f.ctrl->OnMouseMove(PointIn(f.ctrl->GetCloseButtonRect()));
    f.ctrl->RenderImage();
    EXPECT_EQ(style.calls[7], "menu pushed hidden");
    EXPECT_EQ(style.calls[8], "close");
}

TEST(TabStripPaint, PaneBackgroundWithPaddingOrWithoutSelection) {
    // This style also answers the layout questions. Apart from the border width and the pane
    // padding, each metric is forwarded to the control's Service, so the expected rectangles
    // differ from the default ones only through those two.
    struct Padded : RecordingStyle, ITabCtrlRecalc {
        ITabCtrlRecalc* GetRecalc() override { return this; }
        // A zero border starts the band at the top edge, and no frame call is expected in either
        // list below.
        int GetBorderWidth(TabStrip* c, ITabCtrlRecalc* b) override { return 0; }
        SRect GetTabsAreaPadding(TabStrip* c, ITabCtrlRecalc* b) override { return c->GetService().GetTabsAreaPadding(c, nullptr); }
        // Only the selected tab's window is moved by this padding: the pane rectangle still starts
        // at 22 and the window at 24. The strip between them is not covered by the window, so the
        // pane background is painted even with a tab selected.
        SRect GetPaneAreaPadding(TabStrip*, ITabCtrlRecalc*) override { return SRect{0, 2, 0, 0}; }
        SRect GetTabMargins(TabStrip* c, ITabCtrlRecalc* b) override { return c->GetService().GetTabMargins(c, nullptr); }
        SRect GetTabPadding(TabStrip* c, ITabCtrlRecalc* b) override { return c->GetService().GetTabPadding(c, nullptr); }
        int GetImageTextGap(TabStrip* c, ITabCtrlRecalc* b) override { return c->GetService().GetImageTextGap(c, nullptr); }
        int GetTabExtraWidth(TabStrip* c, ITabCtrlRecalc* b, TabItem* t) override {
            return c->GetService().GetTabExtraWidth(c, nullptr, t);
        }
        int GetMinTabWidth(TabStrip* c, ITabCtrlRecalc* b) override { return c->GetService().GetMinTabWidth(c, nullptr); }
        SRect GetScrollLeftButtonMargins(TabStrip* c, ITabCtrlRecalc* b) override {
            return c->GetService().GetScrollLeftButtonMargins(c, nullptr);
        }
        SRect GetScrollRightButtonMargins(TabStrip* c, ITabCtrlRecalc* b) override {
            return c->GetService().GetScrollRightButtonMargins(c, nullptr);
        }
        SRect GetMenuButtonMargins(TabStrip* c, ITabCtrlRecalc* b) override { return c->GetService().GetMenuButtonMargins(c, nullptr); }
        SRect GetCloseButtonMargins(TabStrip* c, ITabCtrlRecalc* b) override {
            return c->GetService().GetCloseButtonMargins(c, nullptr);
        }
    } style;
    TabFixture f({"a", "b"});
    f.ctrl->SetStyle(&style);
    f.ctrl->Refresh(false);
    // No border: band 0..22, pane below it; the window sits 2 pixels lower than the pane.
    EXPECT_EQ(f.panes[0]->geometry(), QRect(0, 24, 200, 76));
    f.ctrl->RenderImage();
    EXPECT_EQ(style.calls, (Calls{"begin", "band 0,0,200,22", "tab b", "tab a", "pane 0,22,200,100", "end"}));
    style.calls.clear();
    // With every tab disabled nothing is selected, so both tabs go through the ordinary pass in
    // left to right order, and the pane is painted because no window fills it.
    f.Tab(0)->disabled = f.Tab(1)->disabled = true;
    f.ctrl->Refresh(false);
    f.ctrl->RenderImage();
    EXPECT_EQ(style.calls, (Calls{"begin", "band 0,0,200,22", "tab a", "tab b", "pane 0,22,200,100", "end"}));
}

TEST(TabStripPaint, WithoutADrawInterfaceNothingIsPainted) {
    TabFixture f({"a"});
    f.ctrl->Refresh(false);
    // The fixture is given no style here. An image is still returned, and each of its pixels must
    // remain 0.
    const QImage image = f.ctrl->RenderImage();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ASSERT_EQ(PixelAt(image, x, y), 0u);
}

}  // namespace
