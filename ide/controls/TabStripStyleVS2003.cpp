/*
 * Paints tab strips in shades derived from the current system colours, with a raised selected tab
 * and thin separators after the others. The base class supplies text, band and glyph colours and
 * the button look, which UsesEdgeButtons switches between a 3-D edge and the inherited frame. The
 * client and bars classes add their own band and tab bodies, and some also their own paddings and
 * pane. Paddings and painting depend on each other, since the lines are drawn in the pixels the
 * paddings reserve, so change them together. Each drawing method handles tabs on top and at the
 * bottom as mirrored cases.
 */
#include "TabStripStyleVS2003.h"

namespace {
/// 55 % of the button shadow (a mix with black).
ColorRef DimShadow() { return MixColors(SysColor(kColorBtnShadow), 11, 0, 9, 20); }
}  // namespace

ColorRef TabStripStyle_VS2003_base::GetTabsAreaColor(TabStrip*) {
    // Weights 9 and 11 out of 20 give 45 % face and 55 % highlight, so a selected tab filled in
    // the plain face colour stands out from the band.
    return MixColors(SysColor(kColorBtnFace), 9, SysColor(kColorBtnHighlight), 11, 20);
}

ColorRef TabStripStyle_VS2003_base::GetTabTextColor(TabStrip* ctrl, TabItem* tab) {
    // Disabled is looked at only for unselected tabs; a selected disabled tab gets the same text
    // colour as any selected one.
    if (tab != ctrl->GetSelectedTab()) return tab->disabled ? SysColor(kColorGrayText) : DimShadow();
    // The selected label dims while the focus is elsewhere (when the control watches for it).
    return ctrl->IsWatchActivity() && !ctrl->IsActive() ? DimShadow() : SysColor(kColorBtnText);
}

ColorRef TabStripStyle_VS2003_base::GetButtonGlyphColor(TabStrip* ctrl, bool, bool) {
    // Hover and pushed are ignored; the glyphs turn grey only when no tab is selected.
    return ctrl->GetSelectedTab() ? DimShadow() : SysColor(kColorGrayText);
}

void TabStripStyle_VS2003_base::DrawButtonFrame(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover,
                                                bool pushed) {
    if (!UsesEdgeButtons()) {
        TabStripStyle_base::DrawButtonFrame(ctrl, dc, rect, hover, pushed);
        return;
    }
    // Edge buttons are bare until hovered, so a button that is pushed while the pointer is
    // elsewhere shows no edge.
    if (!hover) return;
    if (pushed)
        DrawEdge3D(dc, rect, SysColor(kColor3DDkShadow), SysColor(kColor3DLight));  // sunken inner edge
    else
        DrawEdge3D(dc, rect, SysColor(kColor3DLight), SysColor(kColor3DDkShadow));  // raised outer edge
}

void TabStripStyle_VS2003_base::DrawButton(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed,
                                           int glyph) {
    DrawButtonFrame(ctrl, dc, rect, hover, pushed);
    // The glyph moves only under the same condition that draws the sunken edge. Deflating by (1,
    // 1, -1, -1) shifts the rectangle without resizing it: {10, 10, 24, 24} becomes {11, 11, 25,
    // 25}.
    const int shift = UsesEdgeButtons() && hover && pushed ? 1 : 0;
    DrawTintedGlyph(dc, rect.Deflated(shift, shift, -shift, -shift), ctrl->GetButtonImageList(), glyph,
                    GetButtonGlyphColor(ctrl, hover, pushed));
}

// ---- client forms ------------------------------------------------------------------------------

SRect TabStripStyle_VS2003_client::GetTabsAreaPadding(TabStrip* ctrl, ITabCtrlRecalc*) {
    return ctrl->IsTabsAtBottom() ? SRect{5, 0, 3, 2} : SRect{5, 2, 3, 0};
}

SRect TabStripStyle_VS2003_client::GetPaneAreaPadding(TabStrip* ctrl, ITabCtrlRecalc*) {
    // The side facing the tabs gets a third pixel, which leaves one more row of face colour
    // between the band and the border that DrawPaneBackground draws.
    return PaneAreaPaddingFor(ctrl, SRect{2, 2, 2, 2}, SRect{2, 3, 2, 2}, SRect{2, 2, 2, 3});
}

void TabStripStyle_VS2003_client::DrawTabsBackground(TabStrip* ctrl, GdiDC& dc, const SRect& r) {
    dc.FillSolidRect(r, GetTabsAreaColor(ctrl));
    HLine(dc, ctrl->IsTabsAtBottom() ? r.top : r.bottom - 1, r.left, r.right, SysColor(kColorBtnHighlight));
    // The side columns come last so that they overwrite the ends of the highlight line.
    VLine(dc, r.left, r.top, r.bottom, GetFaceColor(ctrl));
    VLine(dc, r.right - 1, r.top, r.bottom, GetFaceColor(ctrl));
}

void TabStripStyle_VS2003_client::DrawPaneBackground(TabStrip* ctrl, GdiDC& dc, const SRect& pane) {
    if (ctrl->GetTabCount() == 0 || !ctrl->GetSelectedTab()) {
        dc.FillSolidRect(pane, GetEmptyPaneColor(ctrl, dc, pane));
        return;
    }
    dc.FillSolidRect(pane, GetFaceColor(ctrl));
    // The border lies one pixel outside the padded area. With tabs on top, a pane {0, 0, 100, 100}
    // deflates to {2, 3, 98, 98} and the frame becomes {1, 2, 99, 99}. The null base is fine here
    // because this class's GetPaneAreaPadding does not use it.
    const SRect around = pane.Deflated(GetPaneAreaPadding(ctrl, nullptr)).Inflated(1, 1, 1, 1);
    dc.FrameRect(around, GetBorderColor(ctrl));
}

void TabStripStyle_VS2003_client::DrawTabBody(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect,
                                              const QRegion&) {
    const int L = rect.left, T = rect.top, R = rect.right, B = rect.bottom;
    if (tab == ctrl->GetSelectedTab()) {
        dc.FillSolidRect(rect, GetFaceColor(ctrl));
        // Far and left sides light, the right side dark.
        dc.SelectPen(GetOutlineColor(ctrl));
        if (!ctrl->IsTabsAtBottom()) {
            dc.Polyline({{L, B - 1}, {L, T}, {R, T}});
            VLine(dc, R - 1, T + 1, B, SysColor(kColorBtnText));
        } else {
            dc.Polyline({{L, T}, {L, B - 1}, {R, B - 1}});
            VLine(dc, R - 1, T, B - 1, SysColor(kColorBtnText));
        }
        return;
    }
    const SRect q = TabPadding(ctrl);
    // x = R is the first column past the tab's rectangle, so the separator takes no width from the
    // tab; it reaches one pixel beyond the padding at both ends.
    VLine(dc, R, T + q.top - 1, B - q.bottom + 1, SysColor(kColorBtnShadow));
}

// ---- bars forms --------------------------------------------------------------------------------

void TabStripStyle_VS2003_bars::DrawTabsBackground(TabStrip* ctrl, GdiDC& dc, const SRect& r) {
    const ColorRef face = GetFaceColor(ctrl), text = SysColor(kColorBtnText);
    const int L = r.left, T = r.top, R = r.right, B = r.bottom;
    // For T = 0 and B = 25 the rows are: 0 face, 1 to 21 band, 22 the dark line, 23 and 24 face
    // next to the pane. The other branch mirrors this.
    if (!ctrl->IsTabsAtBottom()) {
        HLine(dc, T, L + 1, R - 1, face);
        dc.FillSolidRect(SRect{L, T + 1, R, B - 3}, GetTabsAreaColor(ctrl));
        HLine(dc, B - 3, L + 1, R - 1, text);
        dc.FillSolidRect(SRect{L, B - 2, R, B}, face);
    } else {
        HLine(dc, B - 1, L + 1, R - 1, face);
        dc.FillSolidRect(SRect{L, T + 3, R, B - 1}, GetTabsAreaColor(ctrl));
        HLine(dc, T + 2, L + 1, R - 1, text);
        dc.FillSolidRect(SRect{L, T, R, T + 2}, face);
    }
    VLine(dc, L, T, B, face);
    VLine(dc, R - 1, T, B, face);
}

void TabStripStyle_VS2003_bars::DrawTabBody(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect,
                                            const QRegion&) {
    const int L = rect.left, T = rect.top, R = rect.right, B = rect.bottom;
    const bool bottom = ctrl->IsTabsAtBottom();
    if (tab == ctrl->GetSelectedTab()) {
        // A raised card: the far and right edges in the outline colour, the left edge light.
        dc.SelectPen(GetOutlineColor(ctrl));
        // The fill reaches the pane side and no line is drawn there, so the card stays open
        // towards the pane. GDI's Polyline leaves out its last point, which is why the right edge
        // is aimed one pixel past the rectangle, at B or T - 1.
        if (!bottom) {
            dc.FillSolidRect(SRect{L + 1, T + 1, R - 1, B}, GetFaceColor(ctrl));
            dc.Polyline({{L + 1, T}, {R - 1, T}, {R - 1, B}});
            VLine(dc, L, T, B - 1, SysColor(kColorBtnHighlight));
        } else {
            dc.FillSolidRect(SRect{L + 1, T, R - 1, B - 1}, GetFaceColor(ctrl));
            dc.Polyline({{L + 1, B - 1}, {R - 1, B - 1}, {R - 1, T - 1}});
            VLine(dc, L, T + 1, B, SysColor(kColorBtnHighlight));
        }
        return;
    }
    const SRect q = TabPadding(ctrl);
    // Both cases give the same length for equal padding; the pixel given up is always at the end
    // nearer the pane.
    if (bottom)
        VLine(dc, R, T + q.top + 1, B - q.bottom, SysColor(kColorBtnShadow));
    else
        VLine(dc, R, T + q.top, B - q.bottom - 1, SysColor(kColorBtnShadow));
}

SRect TabStripStyle_VS2003_bars_custom1::GetTabsAreaPadding(TabStrip* ctrl, ITabCtrlRecalc*) {
    return ctrl->IsTabsAtBottom() ? SRect{4, 0, 2, 1} : SRect{4, 1, 2, 0};
}

SRect TabStripStyle_VS2003_bars_custom1::GetPaneAreaPadding(TabStrip* ctrl, ITabCtrlRecalc*) {
    // No padding on the side of the tabs, because DrawTabsBackground already draws the dividing
    // line in the band's row next to the pane. A tab shown alone has no band, so all four sides
    // need their pixel.
    return PaneAreaPaddingFor(ctrl, SRect{1, 1, 1, 1}, SRect{1, 0, 1, 1}, SRect{1, 1, 1, 0});
}

void TabStripStyle_VS2003_bars_custom1::DrawTabsBackground(TabStrip* ctrl, GdiDC& dc, const SRect& r) {
    if (!ctrl->IsTabsAtBottom()) {
        dc.FillSolidRect(SRect{r.left, r.top, r.right, r.bottom - 1}, GetTabsAreaColor(ctrl));
        HLine(dc, r.bottom - 1, r.left, r.right, GetOutlineColor(ctrl));
    } else {
        HLine(dc, r.top, r.left, r.right, GetOutlineColor(ctrl));
        dc.FillSolidRect(SRect{r.left, r.top + 1, r.right, r.bottom}, GetTabsAreaColor(ctrl));
    }
}

void TabStripStyle_VS2003_bars_custom1::DrawPaneBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) {
    // Tabs without a selection count as an empty pane too. Otherwise only the outline is drawn and
    // the interior is left unpainted.
    if (ctrl->GetTabCount() == 0 || !ctrl->GetSelectedTab()) {
        dc.FillSolidRect(rect, GetEmptyPaneColor(ctrl, dc, rect));
        return;
    }
    DrawOpenPaneOutline(dc, rect, IsSingleTabShown(ctrl), ctrl->IsTabsAtBottom(), GetOutlineColor(ctrl));
}
