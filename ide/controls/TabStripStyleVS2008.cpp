/*
 * Paints and measures two families of tab strips from small colour tables. A virtual Colours()
 * supplies the variant's table, the colour getters choose an entry from the tab's state, and the
 * drawing methods use only the chosen colours, so a variant mostly differs by its table. In the
 * client family GetTabShape computes the slanted outline that both painting and hit-testing use.
 * In both families the paddings, the line along the band and the pane frame share pixel offsets:
 * the band draws the rows that join the pane, and the selected tab paints over them to look open.
 * Changing one of these numbers means changing its partners.
 */
#include "TabStripStyleVS2008.h"

// ---- client styles -----------------------------------------------------------------------------

SVS2008ClientColours TabStripStyle_VS2008_client_base::Colours() const {
    // With these system colours an idle tab is flat face colour, a hovered one flat highlight
    // colour, and the selected one fades from highlight to face.
    const ColorRef shadow = SysColor(kColorBtnShadow), face = SysColor(kColorBtnFace);
    const ColorRef window = SysColor(kColorWindow), light = SysColor(kColorBtnHighlight);
    // The initialiser is positional, so the values must stay in the field order of
    // SVS2008ClientColours; swapping two of them still compiles.
    return SVS2008ClientColours{shadow, shadow, window, face, face, face, light, light, face, face,
                                face,   light,  face,   face};
}

SVS2008ClientColours TabStripStyle_VS2008_client_blue::Colours() const {
    // The four outer and four inner values pair up by state: selected, lit, idle disabled, idle.
    // An idle tab thus fades from (236, 245, 252) to (152, 180, 210). The selected inner colour
    // also paints the two-pixel ring around the pane.
    return SVS2008ClientColours{
        RgbColor(105, 161, 191), RgbColor(145, 150, 162),                            // edge
        RgbColor(255, 255, 255), RgbColor(242, 250, 255), RgbColor(140, 171, 204),   // highlight
        RgbColor(140, 171, 204),                                                     //
        RgbColor(252, 253, 254), RgbColor(247, 252, 254), RgbColor(207, 223, 237),   // outer
        RgbColor(236, 245, 252),                                                     //
        RgbColor(210, 230, 250), RgbColor(129, 208, 241), RgbColor(207, 223, 237),   // inner
        RgbColor(152, 180, 210)};
}

SVS2008ClientColours TabStripStyle_VS2008_client_silver::Colours() const {
    return SVS2008ClientColours{
        RgbColor(147, 145, 176), RgbColor(157, 157, 161),                            // edge
        RgbColor(255, 255, 255), RgbColor(255, 255, 255), RgbColor(172, 171, 196),   // highlight
        RgbColor(172, 171, 196),                                                     //
        RgbColor(247, 247, 253), RgbColor(247, 247, 253), RgbColor(203, 205, 217),   // outer
        RgbColor(234, 235, 240),                                                     //
        RgbColor(225, 226, 236), RgbColor(182, 185, 201), RgbColor(203, 205, 217),   // inner
        RgbColor(172, 171, 196)};
}

SVS2008ClientColours TabStripStyle_VS2008_client_olive::Colours() const {
    return SVS2008ClientColours{
        RgbColor(147, 160, 112), RgbColor(172, 168, 153),                            // edge
        RgbColor(255, 255, 255), RgbColor(255, 255, 255), RgbColor(165, 179, 133),   // highlight
        RgbColor(165, 179, 133),                                                     //
        RgbColor(250, 251, 247), RgbColor(245, 247, 240), RgbColor(208, 217, 181),   // outer
        RgbColor(241, 244, 233),                                                     //
        RgbColor(173, 190, 126), RgbColor(197, 210, 165), RgbColor(208, 217, 181),   // inner
        RgbColor(165, 179, 133)};
}

// Silver and olive replace the button frame because the client base keeps the inherited one. The
// outline is the same value as warmOutline in VS2008BarsSilver.
void TabStripStyle_VS2008_client_silver::DrawButtonFrame(TabStrip*, GdiDC& dc, const SRect& rect, bool hover,
                                                         bool pushed) {
    DrawWarmButtonFrame(dc, rect, hover, pushed, RgbColor(74, 73, 107));
}

void TabStripStyle_VS2008_client_olive::DrawButtonFrame(TabStrip*, GdiDC& dc, const SRect& rect, bool hover,
                                                        bool pushed) {
    DrawWarmButtonFrame(dc, rect, hover, pushed, RgbColor(118, 128, 95));
}

// The disabled flag has no effect here, so a disabled tab keeps the edge of an enabled one. An
// override may use it.
ColorRef TabStripStyle_VS2008_client_base::GetTabEdgeColor(TabStrip*, bool selected, bool) {
    const SVS2008ClientColours c = Colours();
    return selected ? c.edgeSelected : c.edgeOther;
}

// Selection is tested first, so a selected tab stays lit even when disabled, while hovering over a
// disabled tab changes nothing. The side matters only for an enabled idle tab.
ColorRef TabStripStyle_VS2008_client_base::GetTabHighlightColor(TabStrip*, bool selected, bool hovered,
                                                                bool disabled, bool leftSide) {
    const SVS2008ClientColours c = Colours();
    if (selected || (hovered && !disabled)) return c.highlightLit;
    if (disabled) return c.highlightIdleDisabled;
    return leftSide ? c.highlightIdleLeft : c.highlightIdleRight;
}

// The outer colour belongs to the edge away from the pane and the inner colour to the pane side;
// DrawTabBody swaps the two gradient ends when the tabs are at the bottom.
ColorRef TabStripStyle_VS2008_client_base::GetTabOuterColor(TabStrip*, bool selected, bool hovered, bool disabled) {
    const SVS2008ClientColours c = Colours();
    if (selected) return c.outerSelected;
    if (hovered && !disabled) return c.outerLit;
    return disabled ? c.outerIdleDisabled : c.outerIdle;
}

ColorRef TabStripStyle_VS2008_client_base::GetTabInnerColor(TabStrip*, bool selected, bool hovered, bool disabled) {
    const SVS2008ClientColours c = Colours();
    if (selected) return c.innerSelected;
    if (hovered && !disabled) return c.innerLit;
    return disabled ? c.innerIdleDisabled : c.innerIdle;
}

// Each padding is the thickness of the frame that DrawPaneBackground paints. It deflates by 4 and
// draws a one-pixel frame there, giving 5; next to the tabs it deflates by 2, giving 3.
SRect TabStripStyle_VS2008_client_base::GetPaneAreaPadding(TabStrip* ctrl, ITabCtrlRecalc*) {
    return PaneAreaPaddingFor(ctrl, SRect{5, 5, 5, 5}, SRect{5, 3, 5, 5}, SRect{5, 5, 5, 3});
}

// Both cases add 8 pixels vertically, so moving the tabs to the other side does not change the
// height this padding asks for.
SRect TabStripStyle_VS2008_client_base::GetTabPadding(TabStrip* ctrl, ITabCtrlRecalc*) {
    return ctrl->IsTabsAtBottom() ? SRect{6, 4, 6, 4} : SRect{6, 3, 6, 5};
}

int TabStripStyle_VS2008_client_base::GetTabExtraWidth(TabStrip* ctrl, ITabCtrlRecalc*, TabItem* tab) {
    return SlantExtraWidth(ctrl, tab);
}

// The added height minus 6 is the distance by which a selected tab's slant reaches left of its
// rectangle in GetTabShape. With a band 24 pixels high the minimum grows by 18.
int TabStripStyle_VS2008_client_base::GetMinTabWidth(TabStrip* ctrl, ITabCtrlRecalc* base) {
    return RecalcBase(ctrl, base)->GetMinTabWidth(ctrl, nullptr) + ctrl->GetTabsAreaRect().Height() - 6;
}

// The points run from the foot of the slant (0, 1) over its upper bend (2, 3) and the far corner
// (4, 5) to the right foot (6, 7). DrawTabBody relies on this order. The outline may start left of
// rect, over the previous tab, and its slope depends on the height of the whole tabs area, not of
// rect.
void TabStripStyle_VS2008_client_base::GetTabShape(TabStrip* ctrl, TabItem* tab, const SRect& rect, bool tabsOnTop,
                                                   QPoint p[8], SRect* bounds) const {
    const int H = ctrl->GetTabsAreaRect().Height();
    const int i = ctrl->GetTabIndex(tab);
    const int L = rect.left, T = rect.top, R = rect.right, B = rect.bottom;
    if (tab == ctrl->GetSelectedTab()) {
        // The first tab has no neighbour to overlap, so its slant stays inside its own rectangle.
        // For a later tab with L = 100 and H = 24, x0 is 82, the foot is at 84 and the slant bends
        // at 104 and 109.
        const int x0 = i == 0 ? L : L - (H - 6), W = H;
        if (tabsOnTop) {
            const QPoint s[8] = {{x0 + 2, B}, {x0 + 2, B - 2}, {x0 + W - 2, T + 2}, {x0 + W + 3, T},
                                 {R - 3, T},  {R - 1, T + 2},  {R - 1, B - 1},      {R - 1, B}};
            std::copy(s, s + 8, p);
        } else {
            // The mirrored rows count from B - 1, the last row inside the rectangle, so T + 2
            // becomes B - 3 and T becomes B - 1.
            const QPoint s[8] = {{x0 + 2, T},    {x0 + 2, T + 1}, {x0 + W - 2, B - 3}, {x0 + W + 3, B - 1},
                                 {R - 3, B - 1}, {R - 1, B - 3},  {R - 1, T},          {R - 1, T}};
            std::copy(s, s + 8, p);
        }
        if (bounds) *bounds = SRect{x0, T, R, B};
        return;
    }
    // These offsets keep the upper bend where the selected shape has it: with L = 100 and H = 24,
    // x0 is 86 and W is 20, which again gives 104 and 109. Selecting a tab therefore moves only
    // its foot and its height, not the top of the slant.
    const int x0 = i == 0 ? L + 4 : L - (H - 10), W = H - 4;
    if (tabsOnTop) {
        const QPoint s[8] = {{x0, B - 2},    {x0 + 1, B - 3}, {x0 + W - 2, T + 4}, {x0 + W + 3, T + 2},
                             {R - 3, T + 2}, {R - 1, T + 4},  {R - 1, B - 2},      {R - 1, B - 2}};
        std::copy(s, s + 8, p);
    } else {
        const QPoint s[8] = {{x0, T + 2},    {x0 + 1, T + 2}, {x0 + W - 2, B - 5}, {x0 + W + 3, B - 3},
                             {R - 3, B - 3}, {R - 1, B - 5},  {R - 1, T + 1},      {R - 1, T + 2}};
        std::copy(s, s + 8, p);
    }
    // The gradient of a later unselected tab starts at L, although its outline starts further
    // left, so the overlapping part of the slant gets lines but no fill. The two rows left out at
    // the pane side keep the band's line visible, whereas the selected tab's bounds cover them.
    if (bounds) *bounds = SRect{i > 0 ? L : x0, T + 2, R, B - 2};
}

// Uses the stored tab rectangle and the drawn outline, so a point in the overlap is judged by the
// slant and not by the rectangles. The bounds are not needed, hence the null.
TabItem* TabStripStyle_VS2008_client_base::HitTest(TabStrip* ctrl, ITabCtrlBehavior*, QPoint point) {
    const bool onTop = !ctrl->IsTabsAtBottom();
    return HitTestSlantedTabs(ctrl, point,
                              [&](TabItem* tab, QPoint* p) { GetTabShape(ctrl, tab, tab->rect, onTop, p, nullptr); });
}

void TabStripStyle_VS2008_client_base::DrawTabBody(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect,
                                                   const QRegion& clip) {
    const bool s = tab == ctrl->GetSelectedTab(), h = IsTabHovered(ctrl, tab), d = tab->disabled;
    const bool onTop = !ctrl->IsTabsAtBottom();
    const ColorRef edge = GetTabEdgeColor(ctrl, s, d), outer = GetTabOuterColor(ctrl, s, h, d);
    const ColorRef inner = GetTabInnerColor(ctrl, s, h, d);
    const ColorRef left = GetTabHighlightColor(ctrl, s, h, d, true), right = GetTabHighlightColor(ctrl, s, h, d, false);
    QPoint p[8];
    SRect bounds;
    GetTabShape(ctrl, tab, rect, onTop, p, &bounds);
    // Intersecting with the caller's clip keeps the fill and the highlights both inside the
    // slanted outline and inside the area allowed for tabs.
    const QRegion shape = PolygonRegion(p, 8) & clip;
    dc.SelectClip(&shape);
    if (onTop)
        dc.GradientFillV(bounds, outer, inner);
    else
        dc.GradientFillV(bounds, inner, outer);
    dc.SelectPen(left);
    // The highlights run one pixel inside the edge: the left one follows the slant, the right one
    // the far corner and side.
    dc.Polyline({{p[1].x() + 1, p[1].y()}, {p[2].x() + 1, p[2].y()}, {p[3].x() + 1, p[3].y()}});
    dc.SelectPen(right);
    dc.Polyline({{p[4].x() - 1, p[4].y()}, {p[5].x() - 1, p[5].y()}, {p[6].x() - 1, p[6].y()}});
    // The edge needs the caller's clip again, because a polygon region leaves out pixels on its
    // right and bottom boundary and would cut the line. This also leaves the device context with
    // the caller's clip on return.
    dc.SelectClip(&clip);
    dc.SelectPen(edge);
    // Points 0 and 7 are skipped, so no line is drawn along the pane side and the tab stays open
    // there.
    dc.Polyline(p + 1, 6);
}

void TabStripStyle_VS2008_client_base::DrawTabContent(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect,
                                                      const QRegion& clip) {
    TabStripStyle_base::DrawTabContent(ctrl, dc, tab, SlantedContentRect(ctrl, tab, rect), clip);
}

void TabStripStyle_VS2008_client_base::DrawTabsBackground(TabStrip* ctrl, GdiDC& dc, const SRect& r) {
    dc.FillSolidRect(r, GetTabsAreaColor(ctrl));
    // Both lines always take the selected tab's colours.
    const bool none = ctrl->GetSelectedTab() == nullptr;
    // The absent selection is passed as the disabled flag, which the base getters do not let
    // influence a selected tab; only an override could react to it.
    const ColorRef edge = GetTabEdgeColor(ctrl, true, none), light = GetTabHighlightColor(ctrl, true, false, none, true);
    const int L = r.left, T = r.top, R = r.right, B = r.bottom;
    if (!ctrl->IsTabsAtBottom()) {
        dc.SelectPen(edge);
        // The ends bend so that the line runs into the pane's side edges. If the band ends at row
        // 24, the left end passes (2, 22) and (1, 23), and the pane's outline continues at (0,
        // 24). Without a selection the pane has no outline, so the line goes straight across.
        if (!none)
            dc.Polyline({{L + 1, B - 1}, {L + 2, B - 2}, {R - 3, B - 2}, {R - 1, B}});
        else
            dc.Polyline({{L, B - 2}, {R, B - 2}});
        dc.SelectPen(light);
        if (!none)
            dc.Polyline({{L + 2, B - 1}, {R - 2, B - 1}});
        else
            dc.Polyline({{L, B - 1}, {R, B - 1}});
    } else {
        dc.SelectPen(edge);
        if (!none)
            dc.Polyline({{L + 1, T}, {L + 2, T + 1}, {R - 3, T + 1}, {R - 1, T - 1}});
        else
            dc.Polyline({{L, T + 1}, {R, T + 1}});
        dc.SelectPen(light);
        if (!none)
            dc.Polyline({{L + 2, T}, {R - 2, T}});
        else
            dc.Polyline({{L, T}, {R, T}});
    }
}

// Builds the frame from outside in: edge, light line, two ring lines, edge. Only these frames and
// the corners are painted; the area inside the innermost frame is left untouched. Without a
// selected tab the whole pane is one flat colour instead.
void TabStripStyle_VS2008_client_base::DrawPaneBackground(TabStrip* ctrl, GdiDC& dc, const SRect& pane) {
    if (ctrl->GetTabCount() == 0 || !ctrl->GetSelectedTab()) {
        dc.FillSolidRect(pane, GetEmptyPaneColor(ctrl, dc, pane));
        return;
    }
    const ColorRef edge = GetTabEdgeColor(ctrl, true, false), light = GetTabHighlightColor(ctrl, true, false, false, true);
    const ColorRef ring = GetTabInnerColor(ctrl, true, false, false), corner = GetFaceColor(ctrl);
    const bool single = IsSingleTabShown(ctrl), bottom = ctrl->IsTabsAtBottom();
    const int L = pane.left, T = pane.top, R = pane.right, B = pane.bottom;
    // The outlines below cut each free corner diagonally, and the pixels outside the cut take the
    // face colour to blend with the surroundings.
    const auto corners = [&](std::initializer_list<Corner> which) {
        for (Corner c : which) CornerPixels(dc, pane, c, corner, corner, corner);
    };
    SRect r = pane;
    dc.SelectPen(edge);
    if (single) {
        // With no band beside it the pane closes its own outline, ending at the starting point.
        dc.Polyline({{L, T + 2}, {L, B - 3}, {L + 2, B - 1}, {R - 3, B - 1}, {R - 1, B - 3}, {R - 1, T + 2}, {R - 3, T},
                     {L + 2, T}, {L, T + 2}});
        corners({Corner::TopLeft, Corner::TopRight, Corner::BottomLeft, Corner::BottomRight});
        r = r.Deflated(4, 4, 4, 4);
    } else if (!bottom) {
        // The side next to the tabs stays open, since the band draws the edge there. The line ends
        // at T - 1 because a GDI polyline does not paint its last point; row T is the last one
        // drawn.
        dc.Polyline({{L, T}, {L, B - 3}, {L + 2, B - 1}, {R - 3, B - 1}, {R - 1, B - 3}, {R - 1, T - 1}});
        corners({Corner::BottomLeft, Corner::BottomRight});
        // Only 2 at the top, because the band's own two rows, edge and light, complete the frame
        // there. Going up from the inner edge at T + 2, the ring takes T + 1 and T, and the band's
        // rows follow.
        r = r.Deflated(4, 2, 4, 4);
    } else {
        dc.Polyline({{L, B - 1}, {L, T + 2}, {L + 2, T}, {R - 3, T}, {R - 1, T + 2}, {R - 1, B}});
        corners({Corner::TopLeft, Corner::TopRight});
        r = r.Deflated(4, 4, 4, 2);
    }
    // From here r grows outwards one pixel at a time, so the order of the frames decides their
    // place; the inner edge has to come first.
    dc.FrameRect(r, edge);
    r = r.Inflated(1, 1, 1, 1);
    dc.FrameRect(r, ring);
    r = r.Inflated(1, 1, 1, 1);
    dc.FrameRect(r, ring);
    // The light lines on every side but the one next to the tabs.
    if (single)
        r = r.Inflated(1, 1, 1, 1);
    else if (!bottom)
        r = r.Inflated(1, 0, 1, 1);
    else
        r = r.Inflated(1, 1, 1, 0);
    // A pane too small to hold the light lines stops here.
    if (r.IsEmpty()) return;
    dc.SelectPen(light);
    const int l = r.left, t = r.top, rr = r.right, b = r.bottom;
    if (single) {
        // The unpainted end points leave the four corner pixels free. In a pane from 0 to 100 the
        // light corner would be (1, 98), which the diagonal of the outer edge already occupies.
        dc.Polyline({{l, t + 1}, {l, b - 1}});
        dc.Polyline({{l + 1, b - 1}, {rr - 1, b - 1}});
        dc.Polyline({{rr - 1, b - 2}, {rr - 1, t}});
        dc.Polyline({{rr - 2, t}, {l, t}});
    } else if (!bottom) {
        dc.Polyline({{l, t}, {l, b - 1}});
        dc.Polyline({{l + 1, b - 1}, {rr - 1, b - 1}});
        dc.Polyline({{rr - 1, b - 2}, {rr - 1, t - 1}});
    } else {
        dc.Polyline({{l, b - 1}, {l, t}});
        dc.Polyline({{l + 1, t}, {rr - 1, t}});
        dc.Polyline({{rr - 1, t + 1}, {rr - 1, b}});
    }
}

// ---- bars styles -------------------------------------------------------------------------------

SVS2008BarsColours TabStripStyle_VS2008_bars_base::Colours() const {
    // The mixing weights add up to the divisor. For a shadow channel of 160, three parts shadow
    // and one part white give about 184, and 11 to 9 parts give about 203.
    const ColorRef shadow = SysColor(kColorBtnShadow), white = RgbColor(255, 255, 255);
    return SVS2008BarsColours{SysColor(kColor3DDkShadow),
                              shadow,
                              SysColor(kColorWindow),
                              SysColor(kColorWindow),
                              MixColors(shadow, 3, white, 1, 4),
                              MixColors(shadow, 11, white, 9, 20),
                              0};
}

// A free function, because the plain and the custom1 blue styles derive from different bases and
// both return this table. The final 0 keeps the inherited button frames.
SVS2008BarsColours VS2008BarsBlue() {
    return SVS2008BarsColours{RgbColor(60, 127, 177),  RgbColor(137, 140, 149), RgbColor(250, 253, 254),
                              RgbColor(252, 252, 252), RgbColor(167, 217, 245), RgbColor(207, 207, 207), 0};
}

SVS2008BarsColours VS2008BarsSilver() {
    return SVS2008BarsColours{RgbColor(119, 119, 146), RgbColor(137, 140, 149), RgbColor(247, 247, 253),
                              RgbColor(252, 252, 252), RgbColor(180, 179, 202), RgbColor(207, 207, 207),
                              RgbColor(74, 73, 107)};
}

SVS2008BarsColours VS2008BarsOlive() {
    return SVS2008BarsColours{RgbColor(143, 158, 116), RgbColor(137, 140, 149), RgbColor(250, 251, 247),
                              RgbColor(252, 252, 252), RgbColor(182, 198, 141), RgbColor(207, 207, 207),
                              RgbColor(118, 128, 95)};
}

// The tab is null when the colour is wanted for the band line or the pane outline, so an override
// must check it before use.
ColorRef TabStripStyle_VS2008_bars_base::GetBarEdgeColor(TabStrip*, bool hovered, TabItem*) {
    const SVS2008BarsColours c = Colours();
    return hovered ? c.edgeHovered : c.edgeNormal;
}

// A disabled tab under the mouse keeps its idle colour. Top means the side away from the pane:
// DrawTabBody reverses the gradient for tabs at the bottom.
ColorRef TabStripStyle_VS2008_bars_base::GetBarTopColor(TabStrip*, bool hovered, bool disabled) {
    const SVS2008BarsColours c = Colours();
    return hovered && !disabled ? c.topLit : c.topOther;
}

ColorRef TabStripStyle_VS2008_bars_base::GetBarBottomColor(TabStrip*, bool hovered, bool disabled) {
    const SVS2008BarsColours c = Colours();
    return hovered && !disabled ? c.bottomLit : c.bottomOther;
}

// Disabled is tested before selected, so a disabled selected tab has grey text. Other tabs use the
// shadow colour darkened with 9 parts of black in 20, for example 160 to 88.
ColorRef TabStripStyle_VS2008_bars_base::GetTabTextColor(TabStrip* ctrl, TabItem* tab) {
    if (tab->disabled) return SysColor(kColorGrayText);
    if (tab == ctrl->GetSelectedTab()) return SysColor(kColorBtnText);
    return MixColors(SysColor(kColorBtnShadow), 11, 0, 9, 20);
}

void TabStripStyle_VS2008_bars_base::DrawButtonFrame(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover,
                                                     bool pushed) {
    const SVS2008BarsColours c = Colours();
    // Zero marks the absence of a warm outline, so black cannot be chosen as one.
    if (c.warmOutline)
        DrawWarmButtonFrame(dc, rect, hover, pushed, c.warmOutline);
    else
        TabStripStyle_base::DrawButtonFrame(ctrl, dc, rect, hover, pushed);
}

// The 2 is on the pane side and is tied to BandLineInset, which must be one more so that the band
// line falls on the tabs' last row.
SRect TabStripStyle_VS2008_bars_base::GetTabsAreaPadding(TabStrip* ctrl, ITabCtrlRecalc*) {
    return ctrl->IsTabsAtBottom() ? SRect{0, 2, 0, 1} : SRect{0, 1, 0, 2};
}

SRect TabStripStyle_VS2008_bars_base::GetTabPadding(TabStrip* ctrl, ITabCtrlRecalc*) {
    return ctrl->IsTabsAtBottom() ? SRect{3, 2, 3, 4} : SRect{3, 4, 3, 2};
}

void TabStripStyle_VS2008_bars_base::DrawTabsBackground(TabStrip* ctrl, GdiDC& dc, const SRect& r) {
    dc.FillSolidRect(r, GetTabsAreaColor(ctrl));
    // With tabs on top and the band ending at row 24, the inset of 3 puts the line on row 21. The
    // padding of 2 ends the tabs at 22, so row 21 is also their last one. The selected tab's fill
    // covers the line there, and the others stop short of it.
    const int y = ctrl->IsTabsAtBottom() ? r.top + BandLineInset() - 1 : r.bottom - BandLineInset();
    HLine(dc, y, r.left, r.right, GetBarEdgeColor(ctrl, false, nullptr));
}

void TabStripStyle_VS2008_bars_base::DrawTabBody(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect,
                                                 const QRegion&) {
    const ColorRef edge = GetBarEdgeColor(ctrl, false, tab);
    const bool onTop = !ctrl->IsTabsAtBottom();
    const int L = rect.left, T = rect.top, R = rect.right, B = rect.bottom;
    TabItem* selected = ctrl->GetSelectedTab();
    if (tab == selected) {
        // Fills the full rectangle, including the row of the band line, which opens the tab
        // towards the pane.
        dc.FillSolidRect(rect, GetSelectedTabColor(ctrl));
        // A selected first tab starts its outline on the row next to the pane; any other one pixel away.
        const int k = ctrl->GetTabIndex(tab) == 0 ? 0 : 1;
        dc.SelectPen(edge);
        if (onTop)
            dc.Polyline({{L, B - 1 - k}, {L, T}, {R - 1, T}, {R - 1, B - 1}});
        else
            dc.Polyline({{L, T + k}, {L, B - 1}, {R - 1, B - 1}, {R - 1, T}});
        return;
    }
    // With no selection every tab counts as lying before it and draws its left side.
    const bool before = !selected || ctrl->CompareTabs(tab, selected) < 0;
    const bool hovered = IsTabHovered(ctrl, tab), lit = hovered && !tab->disabled;
    const ColorRef top = GetBarTopColor(ctrl, hovered, tab->disabled);
    const ColorRef bottom = GetBarBottomColor(ctrl, hovered, tab->disabled);
    const ColorRef line = lit ? GetBarEdgeColor(ctrl, true, tab) : edge;
    // An unselected tab is two rows lower than the selected one and leaves out the row of the band
    // line. With T = 1 and B = 22 on top, it fills rows 3 to 20 and the line stays on row 21.
    const int t = onTop ? T + 2 : T + 1, b = onTop ? B - 1 : B - 2;
    if (onTop)
        dc.GradientFillV(SRect{L, t, R, b}, top, bottom);
    else
        dc.GradientFillV(SRect{L, t, R, b}, bottom, top);
    dc.SelectPen(line);
    if (onTop) {
        if (before) {
            // Only the left and outer sides are drawn, as the next tab's left edge closes the
            // right one. The end point R is not painted, so the line stops at R - 1.
            dc.Polyline({{L, b - 1}, {L, t}, {R, t}});
            // A one-pixel inner line in the unmixed top colour beside the edge, laid over the
            // gradient and therefore drawn after it.
            VLine(dc, L + 1, t + 1, b, top);
        } else {
            // The mirror case after the selection: the right side is drawn, and the left one is
            // closed by the previous tab.
            dc.Polyline({{L, t}, {R - 1, t}, {R - 1, b}});
            VLine(dc, R - 2, t + 1, b, top);
        }
    } else {
        if (before) {
            dc.Polyline({{L, t}, {L, b - 1}, {R, b - 1}});
            VLine(dc, L + 1, t, b - 1, top);
        } else {
            dc.Polyline({{L, b - 1}, {R - 1, b - 1}, {R - 1, t - 1}});
            VLine(dc, R - 2, t, b - 1, top);
        }
    }
    // The last tab left of the selection (or of none) closes its right side too.
    if (before && ctrl->GetTabIndex(tab) == ctrl->GetTabCount() - 1) VLine(dc, R - 1, t, b, edge);
}

void TabStripStyle_VS2008_bars_base::DrawTabContent(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect,
                                                    const QRegion& clip) {
    // The selected tab is drawn two rows taller than the others, so its content area grows by the
    // same two rows, away from the pane.
    SRect r = rect;
    if (tab == ctrl->GetSelectedTab()) {
        if (ctrl->IsTabsAtBottom())
            r.bottom += 2;
        else
            r.top -= 2;
    }
    TabStripStyle_base::DrawTabContent(ctrl, dc, tab, r, clip);
}

// No padding on the pane side, which matches the inset of 1: the band line is the last row of both
// the band and the tabs.
SRect TabStripStyle_VS2008_bars_custom1_base::GetTabsAreaPadding(TabStrip* ctrl, ITabCtrlRecalc*) {
    return ctrl->IsTabsAtBottom() ? SRect{0, 0, 0, 1} : SRect{0, 1, 0, 0};
}

// One pixel is reserved for the outline, except on the side where the band line already separates
// the pane from the tabs.
SRect TabStripStyle_VS2008_bars_custom1_base::GetPaneAreaPadding(TabStrip* ctrl, ITabCtrlRecalc*) {
    return PaneAreaPaddingFor(ctrl, SRect{1, 1, 1, 1}, SRect{1, 0, 1, 1}, SRect{1, 1, 1, 0});
}

void TabStripStyle_VS2008_bars_custom1_base::DrawPaneBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) {
    if (ctrl->GetTabCount() == 0 || !ctrl->GetSelectedTab()) {
        dc.FillSolidRect(rect, GetEmptyPaneColor(ctrl, dc, rect));
        return;
    }
    // The outline takes the same idle edge colour as the band line, so the two read as one frame.
    DrawOpenPaneOutline(dc, rect, IsSingleTabShown(ctrl), ctrl->IsTabsAtBottom(), GetBarEdgeColor(ctrl, false, nullptr));
}
