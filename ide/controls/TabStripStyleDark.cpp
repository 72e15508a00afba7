/*
 * Gives a tab strip flat, slanted tabs by supplying colours, layout metrics, painting and
 * hit-testing that share one geometry. GetTabShape turns a tab's rectangle into eight outline
 * points; DrawTabBody fills and outlines them and HitTest tests the same points, so a change to
 * the shape reaches both. The slant is sized from the tabs area's height H, and the H - 6 in the
 * width functions has to agree with the one in GetTabShape, or the first tab's content slides onto
 * its slant. No state is kept: selection, tab index and tab side are read from the control on each
 * call.
 */
#include "TabStripStyleDark.h"

int SlantExtraWidth(TabStrip* ctrl, TabItem* tab) {
    return ctrl->GetTabIndex(tab) == 0 ? ctrl->GetTabsAreaRect().Height() - 6 : 0;
}

ColorRef TabStripStyle_DARK_client_base::GetTabsAreaColor(TabStrip*) { return RgbColor(68, 68, 68); }
ColorRef TabStripStyle_DARK_client_base::GetTabTextColor(TabStrip*, TabItem*) { return RgbColor(255, 255, 255); }

// Selection is tested before disabled and disabled before hover, so a hovered disabled tab stays
// (144, 144, 144), while a selected tab and a hovered enabled one share the same grey.
ColorRef TabStripStyle_DARK_client_base::GetTabFillColor(TabStrip*, bool selected, bool hovered, bool disabled) {
    if (selected) return RgbColor(89, 89, 89);
    if (disabled) return RgbColor(144, 144, 144);
    return hovered ? RgbColor(89, 89, 89) : RgbColor(51, 51, 51);
}

// The same grey as GetTabsAreaColor, so the outline reads as a gap between neighbouring tabs;
// changing one without the other turns it into a visible line.
ColorRef TabStripStyle_DARK_client_base::GetTabEdgeColor(TabStrip*, bool, bool) { return RgbColor(68, 68, 68); }

ColorRef TabStripStyle_DARK_client_base::GetTabHighlightColor(TabStrip*, bool, bool, bool, bool) {
    return RgbColor(68, 68, 68);
}

ColorRef TabStripStyle_DARK_client_base::GetTabOuterColor(TabStrip*, bool selected, bool hovered, bool disabled) {
    if (selected) return RgbColor(252, 253, 254);
    if (hovered && !disabled) return RgbColor(247, 252, 254);
    return disabled ? RgbColor(207, 223, 237) : RgbColor(236, 245, 252);
}

ColorRef TabStripStyle_DARK_client_base::GetTabInnerColor(TabStrip*, bool selected, bool hovered, bool disabled) {
    if (selected) return RgbColor(210, 230, 250);
    if (hovered && !disabled) return RgbColor(129, 208, 241);
    return disabled ? RgbColor(207, 223, 237) : RgbColor(152, 180, 210);
}

void TabStripStyle_DARK_client_base::DrawTabsBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) {
    dc.FillSolidRect(rect, GetTabsAreaColor(ctrl));
}

SRect TabStripStyle_DARK_client_base::GetTabPadding(TabStrip* ctrl, ITabCtrlRecalc*) {
    return ctrl->IsTabsAtBottom() ? SRect{6, 4, 6, 4} : SRect{8, 4, 8, 5};
}

int TabStripStyle_DARK_client_base::GetTabExtraWidth(TabStrip* ctrl, ITabCtrlRecalc*, TabItem* tab) {
    return SlantExtraWidth(ctrl, tab);
}

// The minimum grows by H - 6 for every tab, though only the first carries that much slant inside
// its rectangle: with H = 26 the base minimum gains 20 pixels.
int TabStripStyle_DARK_client_base::GetMinTabWidth(TabStrip* ctrl, ITabCtrlRecalc* base) {
    return RecalcBase(ctrl, base)->GetMinTabWidth(ctrl, nullptr) + ctrl->GetTabsAreaRect().Height() - 6;
}

void TabStripStyle_DARK_client_base::GetTabShape(TabStrip* ctrl, TabItem* tab, const SRect& rect, bool tabsOnTop,
                                                 QPoint p[8], SRect* bounds) const {
    const int H = ctrl->GetTabsAreaRect().Height();
    const int i = ctrl->GetTabIndex(tab);
    const int L = rect.left, T = rect.top, R = rect.right, B = rect.bottom;
    int x0, topY, bottomY;
    if (tab == ctrl->GetSelectedTab()) {
        // A later tab's slant starts over its left neighbour. With H = 26, x0 is L - 20: the slant
        // runs from L - 18 to L + 4 and levels off at L + 9.
        x0 = i == 0 ? L : L - (H - 6);
        topY = T + 1;
        bottomY = B + 1;
        const int W = H;
        if (tabsOnTop) {
            const QPoint s[8] = {{x0 + 2, B + 1},     {x0 + 2, B - 1}, {x0 + W - 2, T + 3}, {x0 + W + 3, T + 1},
                                 {R - 3, T + 1},      {R - 1, T + 3},  {R - 1, B},          {R - 1, B + 1}};
            std::copy(s, s + 8, p);
        } else {
            const QPoint s[8] = {{x0 + 2, T + 1}, {x0 + 2, T + 2}, {x0 + W - 2, B - 2}, {x0 + W + 3, B},
                                 {R - 3, B},      {R - 1, B - 2},  {R - 1, T + 1},      {R - 1, T + 1}};
            std::copy(s, s + 8, p);
        }
    } else {
        // The smaller offset and the narrower W cancel out: with H = 26, x0 is L - 16 and W is 22,
        // so the slant again ends at L + 4 and L + 9, and selecting a tab does not shift that end
        // sideways.
        x0 = i == 0 ? L + 4 : L - (H - 10);
        topY = T + 3;
        bottomY = B - 1;
        const int W = H - 4;
        if (tabsOnTop) {
            const QPoint s[8] = {{x0, B - 1},    {x0 + 1, B - 2}, {x0 + W - 2, T + 5}, {x0 + W + 3, T + 3},
                                 {R - 3, T + 3}, {R - 1, T + 5},  {R - 1, B - 1},      {R - 1, B - 1}};
            std::copy(s, s + 8, p);
        } else {
            const QPoint s[8] = {{x0, T + 3},    {x0 + 1, T + 3}, {x0 + W - 2, B - 4}, {x0 + W + 3, B - 2},
                                 {R - 3, B - 2}, {R - 1, B - 4},  {R - 1, T + 2},      {R - 1, T + 3}};
            std::copy(s, s + 8, p);
        }
    }
    if (bounds) {
        // An unselected tab's slant over its left neighbour is outlined but not filled.
        const bool ownLeft = tab != ctrl->GetSelectedTab() && i != 0;
        *bounds = SRect{ownLeft ? L : x0, topY, R, bottomY};
    }
}

void TabStripStyle_DARK_client_base::DrawTabBody(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect,
                                                 const QRegion& clip) {
    const bool selected = tab == ctrl->GetSelectedTab();
    const ColorRef fill = GetTabFillColor(ctrl, selected, IsTabHovered(ctrl, tab), tab->disabled);
    const ColorRef edge = GetTabEdgeColor(ctrl, selected, tab->disabled);
    QPoint p[8];
    SRect bounds;
    GetTabShape(ctrl, tab, rect, !ctrl->IsTabsAtBottom(), p, &bounds);
    const QRegion shape = PolygonRegion(p, 8) & clip;
    dc.SelectClip(&shape);
    dc.FillSolidRect(bounds, fill);
    // Back to the caller's clip before the outline, which runs along the border of the shape's
    // region and could lose pixels to it.
    dc.SelectClip(&clip);
    dc.SelectPen(edge);
    // Points 0 and 7 serve only to close the polygon; without them no line is drawn along the side
    // facing the pane.
    dc.Polyline(p + 1, 6);
}

SRect SlantedContentRect(TabStrip* ctrl, TabItem* tab, const SRect& rect) {
    SRect r = rect;
    // The 2 pixels match GetTabShape, where the far edge of an unselected tab lies at T + 3
    // against T + 1 for the selected one, or at B - 2 against B with tabs at the bottom.
    if (tab != ctrl->GetSelectedTab()) {
        if (ctrl->IsTabsAtBottom())
            r.bottom -= 2;
        else
            r.top += 2;
    }
    r.left += TabStripStyle_base::TabExtraWidth(ctrl, tab);
    return r;
}

void TabStripStyle_DARK_client_base::DrawTabContent(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect,
                                                    const QRegion& clip) {
    TabStripStyle_base::DrawTabContent(ctrl, dc, tab, SlantedContentRect(ctrl, tab, rect), clip);
}

TabItem* TabStripStyle_DARK_client_base::HitTest(TabStrip* ctrl, ITabCtrlBehavior*, QPoint point) {
    const bool onTop = !ctrl->IsTabsAtBottom();
    return HitTestSlantedTabs(ctrl, point,
                              [&](TabItem* tab, QPoint* p) { GetTabShape(ctrl, tab, tab->rect, onTop, p, nullptr); });
}
