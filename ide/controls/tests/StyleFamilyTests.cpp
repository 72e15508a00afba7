// The VS2003, VS2008 and VS2010 tab style families: their colour tables, probes of what they
// paint, their metrics, and golden pictures of every style.
#include "ControlsTestSupport.h"
#include "GoldenImage.h"
#include "StyleSheet.h"
#include "TabStripComplex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/// Four tabs "Simulation", "Neurons", "Log", "Tree" on a 260 x 60 control.
template <class Style>
struct Styled : StyledStrip<Style> {
    // The tab positions quoted in the tests below, such as [0,76) and [76,131), depend on these
    // labels and on the control's size, so changing either means working out the probe points
    // again.
    explicit Styled(bool bottom = false, bool scroll = false)
        : StyledStrip<Style>({"Simulation", "Neurons", "Log", "Tree"}, QSize(260, 60), bottom, scroll) {}
};

const ColorRef kWhite = RgbColor(255, 255, 255);
ColorRef Sys(int i) { return SysColor(i); }

// ---- colour tables -----------------------------------------------------------------------------

TEST(StyleFamilies, VS2008ClientColourTables) {
    // The styles below are never installed in this control. Their colour methods are called
    // directly with it as an argument, so this test checks return values and paints nothing.
    TabFixture f({"a"});
    struct Row {
        TabStripStyle_VS2008_client_base* style;
        const char* name;
        // The two edge colours are for a selected and an unselected tab. The highlight has one lit
        // colour, shared by selected and hovered tabs, while an idle tab has separate colours for
        // its left and right side.
        ColorRef edgeSel, edgeOther, hlLit, hlIdleLeft, hlIdleRight, hlIdleDisabled;
        ColorRef outer[4], inner[4];  // selected, lit, idle disabled, idle
    };
    TabStripStyle_VS2008_client_classic classic;
    TabStripStyle_VS2008_client_blue blue;
    TabStripStyle_VS2008_client_silver silver;
    TabStripStyle_VS2008_client_olive olive;
    // These are read from the current colour scheme and not written as numbers, so the classic row
    // holds under any scheme; the other three rows are fixed values.
    const ColorRef face = Sys(kColorBtnFace), light = Sys(kColorBtnHighlight);
    const Row rows[] = {
        {&classic, "classic", Sys(kColorBtnShadow), Sys(kColorBtnShadow), Sys(kColorWindow), face, face, face,
         {light, light, face, face}, {face, light, face, face}},
        {&blue, "blue", RgbColor(105, 161, 191), RgbColor(145, 150, 162), kWhite, RgbColor(242, 250, 255),
         RgbColor(140, 171, 204), RgbColor(140, 171, 204),
         {RgbColor(252, 253, 254), RgbColor(247, 252, 254), RgbColor(207, 223, 237), RgbColor(236, 245, 252)},
         {RgbColor(210, 230, 250), RgbColor(129, 208, 241), RgbColor(207, 223, 237), RgbColor(152, 180, 210)}},
        {&silver, "silver", RgbColor(147, 145, 176), RgbColor(157, 157, 161), kWhite, kWhite, RgbColor(172, 171, 196),
         RgbColor(172, 171, 196),
         {RgbColor(247, 247, 253), RgbColor(247, 247, 253), RgbColor(203, 205, 217), RgbColor(234, 235, 240)},
         {RgbColor(225, 226, 236), RgbColor(182, 185, 201), RgbColor(203, 205, 217), RgbColor(172, 171, 196)}},
        {&olive, "olive", RgbColor(147, 160, 112), RgbColor(172, 168, 153), kWhite, kWhite, RgbColor(165, 179, 133),
         RgbColor(165, 179, 133),
         {RgbColor(250, 251, 247), RgbColor(245, 247, 240), RgbColor(208, 217, 181), RgbColor(241, 244, 233)},
         {RgbColor(173, 190, 126), RgbColor(197, 210, 165), RgbColor(208, 217, 181), RgbColor(165, 179, 133)}},
    };
    TabStrip* c = f.ctrl;
    // (selected, hovered, disabled) for: selected, lit, idle disabled, idle (also hovered but disabled).
    const bool states[5][3] = {{true, false, false}, {false, true, false}, {false, false, true}, {false, false, false},
                               {false, true, true}};
    // Maps each state to its column in outer and inner. The last state, hovered but disabled,
    // points at column 2 like a plain disabled tab: being disabled outweighs the mouse.
    const int column[5] = {0, 1, 2, 3, 2};
    for (const Row& r : rows) {
        EXPECT_EQ(r.style->GetTabEdgeColor(c, true, false), r.edgeSel) << r.name;
        EXPECT_EQ(r.style->GetTabEdgeColor(c, false, true), r.edgeOther) << r.name;
        EXPECT_EQ(r.style->GetTabHighlightColor(c, true, false, false, false), r.hlLit) << r.name;
        // Hovering alone gives the same highlight as being selected.
        EXPECT_EQ(r.style->GetTabHighlightColor(c, false, true, false, true), r.hlLit) << r.name;
        EXPECT_EQ(r.style->GetTabHighlightColor(c, false, false, false, true), r.hlIdleLeft) << r.name;
        EXPECT_EQ(r.style->GetTabHighlightColor(c, false, false, false, false), r.hlIdleRight) << r.name;
        // The tab is hovered and the left side is asked for, yet the disabled flag wins: blue
        // expects (140, 171, 204), the colour an idle tab has on its right, and not (242, 250,
        // 255).
        EXPECT_EQ(r.style->GetTabHighlightColor(c, false, true, true, true), r.hlIdleDisabled) << r.name;
        for (int k = 0; k < 5; ++k) {
            const auto& s = states[k];
            EXPECT_EQ(r.style->GetTabOuterColor(c, s[0], s[1], s[2]), r.outer[column[k]]) << r.name << " outer " << k;
            // For a disabled tab the inner colour equals the outer one in each row, for example
            // (207, 223, 237) twice in blue, while an idle blue tab goes from (236, 245, 252) to
            // (152, 180, 210).
            EXPECT_EQ(r.style->GetTabInnerColor(c, s[0], s[1], s[2]), r.inner[column[k]]) << r.name << " inner " << k;
        }
        // The band and the pane corners keep the button face in every variant.
        EXPECT_EQ(r.style->GetTabsAreaColor(c), face) << r.name;
        EXPECT_EQ(r.style->GetFaceColor(c), face) << r.name;
    }
    // The classic variant follows the colour scheme.
    const ColorRef old = SetSysColor(kColorBtnShadow, RgbColor(1, 2, 3));
    // The style object was made before the colour changed, so this passes only if the shadow is
    // looked up on each call and not stored at construction.
    EXPECT_EQ(classic.GetTabEdgeColor(c, true, false), RgbColor(1, 2, 3));
    EXPECT_EQ(blue.GetTabEdgeColor(c, true, false), RgbColor(105, 161, 191));
    // Puts back the value that SetSysColor returned, so that the changed shadow does not carry
    // over into tests that read the scheme.
    SetSysColor(kColorBtnShadow, old);
}

TEST(StyleFamilies, VS2008BarsColourTables) {
    TabFixture f({"a", "b"});
    TabStrip* c = f.ctrl;
    struct Row {
        // A plain style and its custom1 form share one row because their colours must agree; the
        // inner loop below runs the same expectations on both.
        TabStripStyle_VS2008_bars_base* plain;
        TabStripStyle_VS2008_bars_base* custom1;
        const char* name;
        ColorRef edgeHot, edge, topLit, top, bottomLit, bottom;
    };
    TabStripStyle_VS2008_bars_classic classic;
    TabStripStyle_VS2008_bars_classic_custom1 classic1;
    TabStripStyle_VS2008_bars_blue blue;
    TabStripStyle_VS2008_bars_blue_custom1 blue1;
    TabStripStyle_VS2008_bars_silver silver;
    TabStripStyle_VS2008_bars_silver_custom1 silver1;
    TabStripStyle_VS2008_bars_olive olive;
    TabStripStyle_VS2008_bars_olive_custom1 olive1;
    // Classic: 75 % and 55 % of the shadow (160) mixed with white: (3 x 160 + 255) / 4, (11 x 160 + 9 x 255) / 20.
    const Row rows[] = {
        {&classic, &classic1, "classic", Sys(kColor3DDkShadow), Sys(kColorBtnShadow), Sys(kColorWindow),
         Sys(kColorWindow), RgbColor(183, 183, 183), RgbColor(202, 202, 202)},
        {&blue, &blue1, "blue", RgbColor(60, 127, 177), RgbColor(137, 140, 149), RgbColor(250, 253, 254),
         RgbColor(252, 252, 252), RgbColor(167, 217, 245), RgbColor(207, 207, 207)},
        {&silver, &silver1, "silver", RgbColor(119, 119, 146), RgbColor(137, 140, 149), RgbColor(247, 247, 253),
         RgbColor(252, 252, 252), RgbColor(180, 179, 202), RgbColor(207, 207, 207)},
        {&olive, &olive1, "olive", RgbColor(143, 158, 116), RgbColor(137, 140, 149), RgbColor(250, 251, 247),
         RgbColor(252, 252, 252), RgbColor(182, 198, 141), RgbColor(207, 207, 207)},
    };
    for (const Row& r : rows)
        for (TabStripStyle_VS2008_bars_base* s : {r.plain, r.custom1}) {
            EXPECT_EQ(s->GetBarEdgeColor(c, true, nullptr), r.edgeHot) << r.name;
            EXPECT_EQ(s->GetBarEdgeColor(c, false, nullptr), r.edge) << r.name;
            EXPECT_EQ(s->GetBarTopColor(c, true, false), r.topLit) << r.name;
            // Hovered but disabled gives the idle top colour. In the classic row this shows
            // nothing, as lit and idle tops are both the window colour; the other rows tell them
            // apart.
            EXPECT_EQ(s->GetBarTopColor(c, true, true), r.top) << r.name;
            EXPECT_EQ(s->GetBarTopColor(c, false, false), r.top) << r.name;
            // In the classic row the mixes are cut, not rounded: 735 / 4 = 183.75 gives 183 here,
            // and 4055 / 20 = 202.75 gives 202 for the idle colour.
            EXPECT_EQ(s->GetBarBottomColor(c, true, false), r.bottomLit) << r.name;
            EXPECT_EQ(s->GetBarBottomColor(c, false, false), r.bottom) << r.name;
            // Labels: grey when disabled, button text when selected, 55 % of the shadow otherwise.
            EXPECT_EQ(s->GetTabTextColor(c, f.Tab(0)), Sys(kColorBtnText)) << r.name;
            // Tab 0 is the selected one, so tab 1 gets the dimmed label: 55 % of a shadow of 160
            // is 88 in each channel.
            EXPECT_EQ(s->GetTabTextColor(c, f.Tab(1)), RgbColor(88, 88, 88)) << r.name;
            f.Tab(1)->disabled = true;
            EXPECT_EQ(s->GetTabTextColor(c, f.Tab(1)), Sys(kColorGrayText)) << r.name;
            // The fixture is shared by every style in the loops; a tab left disabled would fail
            // the dimmed-label check of the next style.
            f.Tab(1)->disabled = false;
        }
}

TEST(StyleFamilies, VS2003AndVS2010Colours) {
    TabFixture f({"a", "b"});
    TabStrip* c = f.ctrl;
    TabStripStyle_VS2003_client client;
    TabStripStyle_VS2003_bars bars;
    TabStripStyle_VS2003_bars_custom1 bars1;
    // 45 % face and 55 % highlight: (9 x 240 + 11 x 255) / 20 = 248.
    EXPECT_EQ(client.GetTabsAreaColor(c), RgbColor(248, 248, 248));
    EXPECT_EQ(client.GetOutlineColor(c), Sys(kColorBtnHighlight));
    EXPECT_EQ(bars.GetOutlineColor(c), Sys(kColorBtnText));
    EXPECT_EQ(bars1.GetOutlineColor(c), Sys(kColorBtnShadow));
    EXPECT_EQ(client.GetTabTextColor(c, f.Tab(0)), Sys(kColorBtnText));
    EXPECT_EQ(client.GetTabTextColor(c, f.Tab(1)), RgbColor(88, 88, 88));
    EXPECT_EQ(client.GetButtonGlyphColor(c, false, false), RgbColor(88, 88, 88));
    // The selected label dims while a watching control is inactive.
    f.ctrl->SetWatchActivity(true);
    // Watching has just been switched on and no activity has been reported yet, so the control
    // counts as inactive and even the selected label is 88.
    EXPECT_EQ(bars.GetTabTextColor(c, f.Tab(0)), RgbColor(88, 88, 88));
    // The notification is handed in directly, so the test needs no real focus.
    f.ctrl->OnActivityChange(true, f.ctrl);
    EXPECT_EQ(bars.GetTabTextColor(c, f.Tab(0)), Sys(kColorBtnText));
    // With watching switched off again, the remaining checks do not depend on the activity state.
    f.ctrl->SetWatchActivity(false);
    f.Tab(1)->disabled = true;
    EXPECT_EQ(client.GetTabTextColor(c, f.Tab(1)), Sys(kColorGrayText));
    // VS2010.
    TabStripStyle_VS2010_client v;
    TabStripStyle_VS2010_bars vb;
    // The casts bring both styles to their common base, because a braced list in a range-based for
    // needs one element type.
    for (TabStripStyle_VS2010_common* s : {static_cast<TabStripStyle_VS2010_common*>(&v),
                                           static_cast<TabStripStyle_VS2010_common*>(&vb)}) {
        EXPECT_EQ(s->GetTabsAreaColor(c), RgbColor(46, 64, 94));
        EXPECT_EQ(s->GetTabTextColor(c, f.Tab(0)), RgbColor(13, 0, 5));
        EXPECT_EQ(s->GetTabTextColor(c, f.Tab(1)), RgbColor(248, 255, 255));
        EXPECT_EQ(s->GetButtonGlyphColor(c, false, false), RgbColor(206, 212, 221));
        // The same button with the last flag set turns its glyph from light grey to black.
        EXPECT_EQ(s->GetButtonGlyphColor(c, false, true), RgbColor(0, 0, 0));
        EXPECT_EQ(s->GetSelectedTabColor(c), Sys(kColorWindow));
    }
}

// ---- probes of what the families paint ---------------------------------------------------------

TEST(StyleFamilies, VS2008BarsProbes) {
    // Band 0..22, tabs area rows 1..19; tabs [0,76) [76,131) [131,158) [158,192).
    Styled<TabStripStyle_VS2008_bars_blue> s;
    // Selecting the second tab leaves one tab before the selection and two after it, so both ways
    // of drawing an unselected tab can be probed.
    s.Select(1);
    const ColorRef edge = RgbColor(137, 140, 149), face = Sys(kColorBtnFace);
    // The ranges are half-open: the selected tab [76,131) has its right side in column 130, and
    // the next one, [131,158), has its edge in 157 and its highlight in 156. The idle gradient
    // runs from 252 to 207, so 250 in its second row and 210 in its last lie just inside those
    // ends.
    ExpectProbes(s.ctrl, {
                        {100, 10, kWhite, "the selected tab"},
                        {100, 1, edge, "its far side"},
                        {76, 10, edge, "its left side"},
                        {130, 10, edge, "its right side"},
                        {100, 19, kWhite, "open towards the pane"},
                        {40, 3, edge, "a tab before it: top edge"},
                        {0, 10, edge, "a tab before it: left edge"},
                        {1, 10, RgbColor(252, 252, 252), "its highlight"},
                        {40, 4, RgbColor(250, 250, 250), "its gradient's second row"},
                        {40, 18, RgbColor(210, 210, 210), "its gradient's last row"},
                        {157, 10, edge, "a tab after it: right edge"},
                        {156, 10, RgbColor(252, 252, 252), "its highlight"},
                        {220, 19, edge, "the band's line"},
                        {220, 5, face, "the band"},
                    });
    // Tab 3 covers [158,192), so column 170 is well inside it. Its gradient starts from the lit
    // top colour (250, 253, 254) and has moved to (245, 251, 254) one row further.
    s.Hover(3);
    ExpectProbes(s.ctrl, {{170, 3, RgbColor(60, 127, 177), "a lit tab's edge"},
                     {170, 4, RgbColor(245, 251, 254), "its gradient's second row"}});
    // Nothing selected: every tab lies before the selection and the last one closes its right side.
    for (int i = 0; i < 4; ++i) s.ctrl.GetTab(i)->disabled = true;
    // The disabled flags were set directly on the tabs; Refresh makes the control notice that no
    // tab can stay selected.
    s.ctrl.Refresh(false);
    // Moves the mouse below the band, so that tab 3 is no longer under it. The last tab's right
    // side is then probed in column 191, the final one of [158,192).
    s.ctrl.OnMouseMove(QPoint(250, 50));
    ExpectProbes(s.ctrl, {{191, 10, edge, "the last tab's right side"}, {76, 10, edge, "the second tab's left side"}});
}

TEST(StyleFamilies, VS2008BarsCustom1FramesThePane) {
    Styled<TabStripStyle_VS2008_bars_olive_custom1> s;
    const ColorRef edge = RgbColor(137, 140, 149);
    // Band 0..20 (padding 1 above, none below): its line on the last row; the pane framed below it.
    EXPECT_EQ(s.ctrl.GetTabBandRect(), (SRect{0, 0, 260, 20}));
    // The pane starts at the row where the band ends. Right and bottom are exclusive, so the
    // frame's far lines are probed in column 259 and row 59.
    EXPECT_EQ(s.ctrl.GetPaneAreaRect(), (SRect{0, 20, 260, 60}));
    ExpectProbes(s.ctrl, {{220, 19, edge, "the band's line"},
                     {0, 40, edge, "the pane's left side"},
                     {259, 40, edge, "its right side"},
                     {100, 59, edge, "its bottom"},
                     {100, 40, 0, "its inside is the window's"}});
    // The top needs no padding because the band's own line in row 19 already closes the pane
    // there; the other three sides hold one frame line each.
    EXPECT_EQ(s.ctrl.GetRecalcInterface()->GetPaneAreaPadding(&s.ctrl, nullptr), (SRect{1, 0, 1, 1}));
}

TEST(StyleFamilies, VS2008ClientPaneAndBand) {
    Styled<TabStripStyle_VS2008_client_blue> s;
    const ColorRef edge = RgbColor(105, 161, 191), face = Sys(kColorBtnFace);
    // The rectangles are taken from the control, so the probes below follow the layout and state
    // only offsets from its edges.
    const SRect band = s.ctrl.GetTabBandRect(), pane = s.ctrl.GetPaneAreaRect();
    // With a tab selected the band's lines turn towards the pane at both ends.
    ExpectProbes(s.ctrl, {{band.left + 1, band.bottom - 1, edge, "edge line turning down at the left"},
                     {100, band.bottom - 2, edge, "edge line"},
                     {100, band.bottom - 1, kWhite, "light line"},
                     {pane.left, pane.top + 5, edge, "pane's left side"},
                     {pane.left, pane.bottom - 1, face, "a rounded corner"},
                     {pane.left + 1, pane.bottom - 1, face, "its neighbour"},
                     {pane.left + 2, pane.bottom - 1, edge, "the bottom side"},
                     {pane.left + 4, pane.top + 10, edge, "the inner outline"},
                     {pane.left + 3, pane.top + 10, RgbColor(210, 230, 250), "the ring"},
                     {pane.left + 1, pane.top + 10, kWhite, "the light line"}});
    // The left padding of 5 holds what was probed above: the edge in column 0, the light line in
    // 1, the ring in 3 and the inner outline in 4. The window's part starts at column 5.
    EXPECT_EQ(s.ctrl.GetRecalcInterface()->GetPaneAreaPadding(&s.ctrl, nullptr), (SRect{5, 3, 5, 5}));
    // Without a selected tab the lines run straight across and the pane shows the empty colour.
    for (int i = 0; i < 4; ++i) s.ctrl.GetTab(i)->disabled = true;
    // As in the bars test, Refresh turns the disabled flags into a control without a selection,
    // which is the case that draws straight lines.
    s.ctrl.Refresh(false);
    ExpectProbes(s.ctrl, {{band.left, band.bottom - 2, edge, "straight edge line"},
                     {100, 40, Sys(kColorAppWorkspace), "the empty pane"}});
    // One tab shown alone: padding 5 all round and four rounded corners.
    Styled<TabStripStyle_VS2008_client_silver> one;
    // Deletes from the end, so the indexes of the tabs still to be deleted do not shift and tab 0
    // remains.
    for (int i = 3; i > 0; --i) one.ctrl.DeleteTab(one.ctrl.GetTab(i));
    one.ctrl.SetHideSingleTab(true);
    // With the single tab hidden there is no band above the pane, which now begins at row 0. That
    // is why the corners are probed at y 0 and the top padding is 5 and not 3.
    one.ctrl.Refresh(false);
    EXPECT_EQ(one.ctrl.GetRecalcInterface()->GetPaneAreaPadding(&one.ctrl, nullptr), (SRect{5, 5, 5, 5}));
    ExpectProbes(one.ctrl, {{0, 0, face, "top-left corner"},
                       {259, 0, face, "top-right corner"},
                       {2, 0, RgbColor(147, 145, 176), "the top side"}});
}

TEST(StyleFamilies, VS2003ClientProbesAndButtons) {
    // Border 1; band 1..22, tabs area from x 6; tabs [6,88) [88,149) [149,182) [182,222).
    Styled<TabStripStyle_VS2003_client> s;
    // With tab 1 selected, the line between tabs 2 and 3 at x 182 touches no selected tab and can
    // be probed as a plain separator.
    s.Select(1);
    // The selected tab is [88,149), so its sides are columns 88 and 148: light on the left, dark
    // on the right, which gives the raised look. The frame takes the outermost pixel, so the
    // band's right line is in column 258 and not 259.
    ExpectProbes(s.ctrl, {{120, 12, Sys(kColorBtnFace), "the selected tab"},
                     {88, 12, Sys(kColorBtnHighlight), "its left side"},
                     {120, 3, Sys(kColorBtnHighlight), "its far side"},
                     {148, 12, Sys(kColorBtnText), "its right side"},
                     {182, 10, Sys(kColorBtnShadow), "a separator"},
                     {240, 10, RgbColor(248, 248, 248), "the band"},
                     {240, 21, Sys(kColorBtnHighlight), "the band's pane-side row"},
                     {258, 10, Sys(kColorBtnFace), "the band's right line"},
                     {100, 40, Sys(kColorBtnFace), "the pane"},
                     {100, 24, Sys(kColorBtnShadow), "the outline round the window"},
                     {0, 0, Sys(kColorBtnShadow), "the frame"}});
    EXPECT_EQ(s.ctrl.GetRecalcInterface()->GetBorderWidth(&s.ctrl, nullptr), 1);
    // Buttons: none while pushed but not under the mouse; raised under it; sunken (the glyph one
    // pixel further) while also pushed.
    QImage glyphs(7 * 16, 14, QImage::Format_ARGB32);
    // A strip of seven images, 16 x 14 pixels each, fully transparent except for one opaque pixel
    // at (5,5). With so small a glyph, a shift by a single pixel can be seen in one probe.
    glyphs.fill(Qt::transparent);
    for (int k = 0; k < 7; ++k) glyphs.setPixel(k * 16 + 5, 5, qRgba(1, 1, 1, 255));
    s.ctrl.SetButtonImageList(TabImageList(glyphs, QSize(16, 14)));
    s.ctrl.Refresh(false);
    // Read only after the Refresh that follows the new image list, so that the rectangle belongs
    // to the current layout.
    const SRect close = s.ctrl.GetCloseButtonRect();
    const ColorRef band = RgbColor(248, 248, 248), dim = RgbColor(88, 88, 88);
    // The steps from here depend on each other: hover, press, leave with the button held, release.
    // Each probe relies on the mouse state left by the step before.
    s.ctrl.OnMouseMove(PointIn(close, 8));
    ExpectProbes(s.ctrl, {{close.left, close.top, Sys(kColor3DLight), "raised: light top-left"},
                     {close.right - 1, close.bottom - 1, Sys(kColor3DDkShadow), "raised: dark bottom-right"},
                     {close.left + 5, close.top + 5, dim, "the glyph"}});
    s.ctrl.OnLButtonDown(PointIn(close, 8));
    // The glyph pixel was at offset 5 and must now be at 6, while offset 5 shows the band again.
    // Checking both tells a moved glyph from one drawn twice.
    ExpectProbes(s.ctrl, {{close.left, close.top, Sys(kColor3DDkShadow), "sunken: dark top-left"},
                     {close.left + 6, close.top + 6, dim, "the glyph moved by one pixel"},
                     {close.left + 5, close.top + 5, band, "where it was"}});
    // The point lies below the band, and the button is still held: the push goes on, but the frame
    // must vanish.
    s.ctrl.OnMouseMove(QPoint(240, 50));
    ExpectProbes(s.ctrl, {{close.left, close.top, band, "pushed, not under the mouse: no frame"}});
    s.ctrl.OnLButtonUp(QPoint(240, 50));
    // The custom1 variant uses the framework's frames.
    Styled<TabStripStyle_VS2003_client_custom1> c;
    c.ctrl.SetButtonImageList(TabImageList(glyphs, QSize(16, 14)));
    c.ctrl.Refresh(false);
    c.ctrl.OnMouseMove(PointIn(c.ctrl.GetCloseButtonRect(), 8));
    // Two pixels in from the corner lies inside the frame and clear of the glyph's pixel at offset
    // 5, so the probe sees the fill alone.
    ExpectProbes(c.ctrl, {{c.ctrl.GetCloseButtonRect().left + 2, c.ctrl.GetCloseButtonRect().top + 2,
                      RgbColor(178, 214, 243), "the framework's hover fill"}});
    // The bars forms never get a frame.
    Styled<TabStripStyle_VS2003_bars> b;
    // The client form expects a border of 1 here; with 0 the bars form has no line round the
    // control.
    EXPECT_EQ(b.ctrl.GetRecalcInterface()->GetBorderWidth(&b.ctrl, nullptr), 0);
    b.Select(1);
    // The tab's rectangle comes from the control, as the positions listed for the client form
    // above need not hold for this layout. Probing the middle of each side keeps clear of the
    // corners.
    const SRect sel = b.ctrl.GetTab(1)->rect;
    ExpectProbes(b.ctrl, {{sel.left, (sel.top + sel.bottom) / 2, Sys(kColorBtnHighlight), "the card's light left edge"},
                     {sel.right - 1, (sel.top + sel.bottom) / 2, Sys(kColorBtnText), "its dark right edge"},
                     {(sel.left + sel.right) / 2, sel.top, Sys(kColorBtnText), "its dark far edge"}});
}

TEST(StyleFamilies, VS2010ClientActivityAndCorners) {
    // Band 0..20; tabs [0,80) [80,139) [139,170) [170,208); pane 20..60 with 4-pixel strips.
    Styled<TabStripStyle_VS2010_client> s;
    // The selection is moved off the first tab on purpose: a selected first tab would cover the
    // strip's top-left corner, which is probed on its own further down.
    s.Select(1);
    const ColorRef band = RgbColor(46, 64, 94);
    const ColorRef inactive = RgbColor(206, 212, 223), active = RgbColor(255, 232, 166);
    // The pane is rows 20 to 59 and its strips are 4 pixels high, so they fill rows 20..23 and
    // 56..59. Rows 21 and 58 therefore hit the strips, and row 40 the part left to the window.
    ExpectProbes(s.ctrl, {{258, 10, band, "the band"},
                     {20, 10, band, "an idle tab has no body"},
                     {100, 15, inactive, "the selected tab's lower half"},
                     {100, 0, RgbColor(251, 252, 252), "its gradient's first row"},
                     {80, 0, RgbColor(93, 109, 135), "its corner pixel"},
                     {130, 21, inactive, "the top strip"},
                     {130, 58, inactive, "the bottom strip"},
                     {130, 40, 0, "the window's part"},
                     {0, 20, RgbColor(76, 91, 116), "the strip's top-left corner"},
                     {259, 20, RgbColor(87, 100, 124), "its top-right corner"},
                     {0, 59, RgbColor(76, 91, 116), "the far side's corner"}});
    // The control's activity switches the colours.
    s.ctrl.SetWatchActivity(true);
    // The change is reported by hand with the control itself as the window; the selected tab and
    // the strips must switch colour together.
    s.ctrl.OnActivityChange(true, &s.ctrl);
    ExpectProbes(s.ctrl, {{100, 15, active, "active selected tab"}, {130, 21, active, "active strip"}});
    // A hovered tab; a disabled one never gets a body.
    s.Hover(2);
    // Tab 2 is [139,170): column 139 is its outline, and (139,0) its rounded corner, where the
    // colour comes close to the band's (46, 64, 94).
    ExpectProbes(s.ctrl, {{139, 5, RgbColor(155, 167, 183), "the hovered tab's outline"},
                     {150, 1, RgbColor(111, 119, 118), "its gradient's first row"},
                     {139, 0, RgbColor(50, 65, 93), "its corner"}});
    // The mouse stays where Hover left it, so the flag alone must make the body disappear and the
    // band show through.
    s.ctrl.GetTab(2)->disabled = true;
    ExpectProbes(s.ctrl, {{150, 10, band, "a disabled tab under the mouse"}});
    // The first tab selected joins the pane: no top-left corner.
    s.Select(0);
    // The first tab starts at x 0, just like the pane, so the selected body runs straight into the
    // strip at (0,20). The colour is the active one because activity is still on from above.
    ExpectProbes(s.ctrl, {{0, 20, active, "no corner where the first tab joins"}});
    // Scroll mode: square corners on the side of the tabs.
    Styled<TabStripStyle_VS2010_client_custom1> scroll(false, true);
    // No activity is reported to this control, yet the active colour is expected: custom1 shows it
    // without being told. Custom2 further down is the opposite case, told that it is active and
    // still drawn inactive.
    scroll.Select(1);
    ExpectProbes(scroll.ctrl, {{0, 20, active, "square in scroll mode"}, {0, 59, RgbColor(86, 95, 105), "far side rounded"}});
    Styled<TabStripStyle_VS2010_client_custom2> two;
    two.Select(1);
    two.ctrl.SetWatchActivity(true);
    two.ctrl.OnActivityChange(true, &two.ctrl);
    ExpectProbes(two.ctrl, {{130, 21, inactive, "custom2 stays inactive"}});
}

TEST(StyleFamilies, VS2010BarsBodies) {
    // The tabs are placed at the bottom, below the pane. A tab's top is then the side joined to
    // the pane, and its rounded far corners are in its last row.
    Styled<TabStripStyle_VS2010_bars> s(true);
    s.Select(1);
    const SRect sel = s.ctrl.GetTab(1)->rect;
    ExpectProbes(s.ctrl, {{(sel.left + sel.right) / 2, sel.top + 2, kWhite, "the white selected tab"},
                     {sel.left, sel.bottom - 1, RgbColor(103, 116, 138), "its far corner"},
                     {sel.left, sel.top, kWhite, "no corner next to the pane"}});
    s.Hover(2);
    const SRect hov = s.ctrl.GetTab(2)->rect;
    // The first gradient row has the same grey (111, 119, 118) as a hovered client tab with the
    // tabs at the top: the gradient is not turned over with the placement, while the rounded
    // corners do change sides.
    ExpectProbes(s.ctrl, {{hov.left + 5, hov.top, RgbColor(155, 167, 183), "the hovered tab's outline"},
                     {hov.left + 5, hov.top + 1, RgbColor(111, 119, 118), "its gradient starts grey at the top"},
                     {hov.left, hov.bottom - 1, RgbColor(50, 65, 93), "its far corner"}});
}

// ---- golden pictures ---------------------------------------------------------------------------

template <class Style>
void ExpectGoldenSheet(const char* name) {
    Textless<Style> style;
    // EXPECT and not ASSERT: a mismatch in one style does not stop the calls after it, so a single
    // run leaves pictures for each style that differs.
    EXPECT_TRUE(MatchesGolden(RenderStyleSheet(style), name));
}

// Each name serves as the file name of the golden picture and of the saved output, so it has to be
// different for every style. In update mode the same calls rewrite the files one after another,
// which makes a shared name overwrite an earlier picture. A new style needs its own line here and
// a golden picture that someone has looked at.
TEST(StyleFamilies, GoldenSheets) {
    ExpectGoldenSheet<TabStripStyle_VS2003_client>("tabstyle_vs2003_client");
    ExpectGoldenSheet<TabStripStyle_VS2003_client_custom1>("tabstyle_vs2003_client_custom1");
    ExpectGoldenSheet<TabStripStyle_VS2003_bars>("tabstyle_vs2003_bars");
    ExpectGoldenSheet<TabStripStyle_VS2003_bars_custom1>("tabstyle_vs2003_bars_custom1");
    ExpectGoldenSheet<TabStripStyle_VS2008_client_classic>("tabstyle_vs2008_client_classic");
    ExpectGoldenSheet<TabStripStyle_VS2008_client_blue>("tabstyle_vs2008_client_blue");
    ExpectGoldenSheet<TabStripStyle_VS2008_client_silver>("tabstyle_vs2008_client_silver");
    ExpectGoldenSheet<TabStripStyle_VS2008_client_olive>("tabstyle_vs2008_client_olive");
    ExpectGoldenSheet<TabStripStyle_VS2008_bars_classic>("tabstyle_vs2008_bars_classic");
    ExpectGoldenSheet<TabStripStyle_VS2008_bars_classic_custom1>("tabstyle_vs2008_bars_classic_custom1");
    ExpectGoldenSheet<TabStripStyle_VS2008_bars_blue>("tabstyle_vs2008_bars_blue");
    ExpectGoldenSheet<TabStripStyle_VS2008_bars_blue_custom1>("tabstyle_vs2008_bars_blue_custom1");
    ExpectGoldenSheet<TabStripStyle_VS2008_bars_silver>("tabstyle_vs2008_bars_silver");
    ExpectGoldenSheet<TabStripStyle_VS2008_bars_silver_custom1>("tabstyle_vs2008_bars_silver_custom1");
    ExpectGoldenSheet<TabStripStyle_VS2008_bars_olive>("tabstyle_vs2008_bars_olive");
    ExpectGoldenSheet<TabStripStyle_VS2008_bars_olive_custom1>("tabstyle_vs2008_bars_olive_custom1");
    ExpectGoldenSheet<TabStripStyle_VS2010_client>("tabstyle_vs2010_client");
    ExpectGoldenSheet<TabStripStyle_VS2010_client_custom1>("tabstyle_vs2010_client_custom1");
    ExpectGoldenSheet<TabStripStyle_VS2010_client_custom2>("tabstyle_vs2010_client_custom2");
    ExpectGoldenSheet<TabStripStyle_VS2010_bars>("tabstyle_vs2010_bars");
}

TEST(StyleFamilies, TheComplexControlCarriesEveryStyle) {
    // Comes first because Qt allows no widget to be made before the application object exists, and
    // the control below is a local variable.
    TestApp();
    TabStripComplex ctrl;
    ctrl.Create(nullptr, QRect(0, 0, 200, 60), 3001, false);
    ctrl.AddTab(nullptr, "a", -1);
    // The styles are members of the control, so these pointers are valid as long as ctrl is, and
    // nothing here has to be freed.
    ITabCtrlStyle* styles[] = {&ctrl.styleBase, &ctrl.styleVS2003Client, &ctrl.styleVS2003ClientCustom1,
                               &ctrl.styleVS2003Bars, &ctrl.styleVS2003BarsCustom1, &ctrl.styleVS2008ClientClassic,
                               &ctrl.styleVS2008ClientBlue, &ctrl.styleVS2008ClientSilver, &ctrl.styleVS2008ClientOlive,
                               &ctrl.styleVS2008BarsClassic, &ctrl.styleVS2008BarsClassicCustom1,
                               &ctrl.styleVS2008BarsBlue, &ctrl.styleVS2008BarsBlueCustom1, &ctrl.styleVS2008BarsSilver,
                               &ctrl.styleVS2008BarsSilverCustom1, &ctrl.styleVS2008BarsOlive,
                               &ctrl.styleVS2008BarsOliveCustom1, &ctrl.styleDarkClientDark, &ctrl.styleVS2010Client,
                               &ctrl.styleVS2010ClientCustom1, &ctrl.styleVS2010ClientCustom2, &ctrl.styleVS2010Bars};
    // A count kept by hand: one base style, four VS2003, four VS2008 client, eight VS2008 bars,
    // one dark and four VS2010 styles. It changes together with the list above.
    EXPECT_EQ(std::size(styles), 22u);
    // Only the base style leaves the layout to the Service; only the slanted styles hit-test.
    for (ITabCtrlStyle* s : styles) {
        // One control goes through the whole list, so every style is also installed in place of
        // another one. The Refresh lays the tabs out anew before the picture is rendered.
        ctrl.SetStyle(s);
        ctrl.Refresh(false);
        // Comparing the two truth values checks both directions: the base style must have no
        // recalculation interface, and every other style must have one.
        EXPECT_EQ(s->GetRecalc() == nullptr, s == &ctrl.styleBase);
        const bool slanted = s == &ctrl.styleDarkClientDark || s == &ctrl.styleVS2008ClientClassic ||
                             s == &ctrl.styleVS2008ClientBlue || s == &ctrl.styleVS2008ClientSilver ||
                             s == &ctrl.styleVS2008ClientOlive;
        // Five styles count as slanted, the dark one and the four VS2008 client forms. Again both
        // directions are checked, so a style that gains or loses its behaviour interface has to be
        // added to or taken from the condition above.
        EXPECT_EQ(s->GetBehavior() != nullptr, slanted);
        EXPECT_EQ(s->GetToolTip(), nullptr);
        // Renders each style once at this size. Only the existence of a picture is checked here;
        // what it shows is left to the probes and the golden sheets.
        EXPECT_FALSE(ctrl.RenderImage().isNull());
    }
}

}  // namespace
