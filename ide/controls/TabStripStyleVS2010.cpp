/*
 * Paints tab bodies, button frames and the pane's edge strips for the two looks. In the client
 * style, DrawTabBody and DrawPaneBackground turn the control's state into plain flags and pass
 * them to DrawTabShape and DrawPaneStrips, which choose the colours and draw. The bars style does
 * both steps in its own DrawTabBody. Nothing is kept between calls, so a change of selection,
 * hover or activity shows at the next paint. Fills come before corner pixels throughout, because
 * the corners overwrite pixels that the fills have just set.
 */
#include "TabStripStyleVS2010.h"

namespace {

/// Three corner colours: the corner pixel, its horizontal and its vertical neighbour.
struct SCornerSet {
    ColorRef a, b, c;
};

// The hovered tab's outline and its four corner colours (corner, along, across, diagonal).
constexpr ColorRef kHoverOutline = RgbColor(155, 167, 183);
constexpr ColorRef kHoverCorner[4] = {RgbColor(50, 65, 93), RgbColor(120, 135, 157), RgbColor(117, 130, 150),
                                      RgbColor(115, 126, 139)};

// Call this after both the outline and the gradient: the first three colours replace outline
// pixels, and the diagonal one replaces the gradient's own corner pixel.
void HoverCorners(GdiDC& dc, const SRect& r, Corner left, Corner right) {
    for (Corner c : {left, right}) CornerPixels(dc, r, c, kHoverCorner[0], kHoverCorner[1], kHoverCorner[2], kHoverCorner[3]);
}

// Passes no diagonal colour, unlike HoverCorners, since these bodies are plain fills without an
// outline.
void SetCorner(GdiDC& dc, const SRect& r, Corner corner, const SCornerSet& s) {
    CornerPixels(dc, r, corner, s.a, s.b, s.c);
}

}  // namespace

// ---- common ------------------------------------------------------------------------------------

ColorRef TabStripStyle_VS2010_common::GetTabTextColor(TabStrip* ctrl, TabItem* tab) {
    // Hover makes no difference here: a hovered tab's body is still dark enough for the light
    // text.
    return tab == ctrl->GetSelectedTab() ? RgbColor(13, 0, 5) : RgbColor(248, 255, 255);
}

ColorRef TabStripStyle_VS2010_common::GetButtonGlyphColor(TabStrip*, bool hover, bool pushed) {
    // Black is used in exactly the states where DrawButtonFrame lays a light fill under the glyph;
    // otherwise the glyph sits on the dark band.
    return hover || pushed ? RgbColor(0, 0, 0) : RgbColor(206, 212, 221);
}

void TabStripStyle_VS2010_common::DrawButtonFrame(TabStrip*, GdiDC& dc, const SRect& rect, bool hover, bool pushed) {
    if (!hover && !pushed) return;
    dc.FrameRect(rect, RgbColor(229, 195, 101));
    // The deeper yellow needs both flags. A button that is pushed while the mouse is elsewhere
    // gets the same pale fill as one that is merely hovered. Deflating by one pixel keeps the
    // frame visible.
    dc.FillSolidRect(rect.Deflated(1, 1, 1, 1), hover && pushed ? RgbColor(255, 232, 166) : RgbColor(255, 252, 244));
}

void TabStripStyle_VS2010_common::DrawTabsBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) {
    // Asks the virtual getter rather than naming the colour, so a derived style that overrides it
    // changes the band too.
    dc.FillSolidRect(rect, GetTabsAreaColor(ctrl));
}

// ---- client ------------------------------------------------------------------------------------

SRect TabStripStyle_VS2010_client::GetTabPadding(TabStrip* ctrl, ITabCtrlRecalc*) {
    // The larger vertical padding, 4 against 3, lies on the side away from the pane; the sum stays
    // 7, so flipping the tabs does not change the padding's height.
    return ctrl->IsTabsAtBottom() ? SRect{5, 3, 5, 4} : SRect{5, 4, 5, 3};
}

void TabStripStyle_VS2010_client::DrawTabBody(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect,
                                              const QRegion&) {
    // Comes before the selection test, so a disabled tab gets no body even when it is selected.
    if (tab->disabled) return;
    DrawTabShape(ctrl, dc, rect, !ctrl->IsTabsAtBottom(), ActiveLook(ctrl), tab == ctrl->GetSelectedTab(),
                 IsUnderMouse(ctrl, tab));
}

void TabStripStyle_VS2010_client::DrawTabShape(TabStrip*, GdiDC& dc, const SRect& r, bool tabsOnTop, bool active,
                                               bool selected, bool hovered) {
    // Both halves of a selected tab meet at M, so they neither overlap nor leave a gap. With T = 2
    // and B = 25, M is 13: 11 rows above and 12 below.
    const int L = r.left, T = r.top, R = r.right, B = r.bottom, M = (T + B) / 2;
    if (selected) {
        // Must equal the strip colour in DrawPaneStrips for the same active flag, or a seam
        // appears where the selected tab meets the pane.
        const ColorRef flat = active ? RgbColor(255, 232, 166) : RgbColor(206, 212, 223);
        const ColorRef light = active ? RgbColor(255, 252, 242) : RgbColor(251, 252, 252);
        const ColorRef middle = active ? RgbColor(255, 243, 207) : RgbColor(215, 220, 228);
        const SCornerSet corner = active ? SCornerSet{RgbColor(94, 109, 133), RgbColor(195, 198, 199), RgbColor(195, 197, 197)}
                                         : SCornerSet{RgbColor(93, 109, 135), RgbColor(192, 198, 206), RgbColor(190, 196, 204)};
        if (tabsOnTop) {
            // The flat half borders the pane and the gradient half lies outside, lightest at the
            // outer edge. Only the outer corners are softened; the other two stay square to join
            // the strip.
            dc.FillSolidRect(SRect{L, M, R, B}, flat);
            dc.GradientFillV(SRect{L, T, R, M}, light, middle);
            SetCorner(dc, r, Corner::TopLeft, corner);
            SetCorner(dc, r, Corner::TopRight, corner);
        } else {
            dc.FillSolidRect(SRect{L, T, R, M}, flat);
            dc.GradientFillV(SRect{L, M, R, B}, middle, light);
            SetCorner(dc, r, Corner::BottomLeft, corner);
            SetCorner(dc, r, Corner::BottomRight, corner);
        }
        return;
    }
    if (!hovered) return;  // other tabs: the band shows through
    const ColorRef upper = RgbColor(111, 119, 118), lower = RgbColor(79, 95, 116);
    dc.SelectPen(kHoverOutline);
    if (tabsOnTop) {
        // The outline is left open towards the pane. R - 1 is the last column inside the
        // rectangle, so the gradient stops before it, yet runs down to B because no line closes
        // that side.
        dc.Polyline({{L, B}, {L, T}, {R - 1, T}, {R - 1, B}});
        dc.GradientFillV(SRect{L + 1, T + 1, R - 1, B}, upper, lower);
        HoverCorners(dc, r, Corner::TopLeft, Corner::TopRight);
    } else {
        dc.Polyline({{L, T}, {L, B - 1}, {R - 1, B - 1}, {R - 1, T}});
        // The colours swap places so that the lighter one, named upper, again ends at the outer
        // edge, which is now the bottom.
        dc.GradientFillV(SRect{L + 1, T, R - 1, B - 1}, lower, upper);
        HoverCorners(dc, r, Corner::BottomLeft, Corner::BottomRight);
    }
}

void TabStripStyle_VS2010_client::DrawPaneBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) {
    if (ctrl->GetTabCount() == 0 || !ctrl->GetSelectedTab()) {
        // Without a selected tab there is nothing for the strips to join, so the whole pane gets
        // one colour.
        dc.FillSolidRect(rect, GetEmptyPaneColor(ctrl, dc, rect));
        return;
    }
    DrawPaneStrips(ctrl, dc, rect, !ctrl->IsTabsAtBottom(), ActiveLook(ctrl));
}

// Paints only the top and bottom 4 rows and leaves those between untouched. The 4 must agree with
// GetPaneAreaPadding, which reserves that space.
void TabStripStyle_VS2010_client::DrawPaneStrips(TabStrip* ctrl, GdiDC& dc, const SRect& r, bool tabsOnTop,
                                                 bool active) {
    const ColorRef strip = active ? RgbColor(255, 232, 166) : RgbColor(206, 212, 223);
    const SCornerSet left = active ? SCornerSet{RgbColor(86, 95, 105), RgbColor(198, 188, 149), RgbColor(195, 184, 144)}
                                   : SCornerSet{RgbColor(76, 91, 116), RgbColor(163, 173, 190), RgbColor(160, 169, 185)};
    const SCornerSet right = active ? SCornerSet{RgbColor(100, 106, 109), RgbColor(205, 192, 148), RgbColor(195, 184, 144)}
                                    : SCornerSet{RgbColor(87, 100, 124), RgbColor(168, 176, 192), RgbColor(160, 169, 185)};
    // Used only for the left corner beside the tabs, where a hovered first tab's body meets the
    // strip instead of the plain band.
    const SCornerSet leftByHoveredFirst =
        active ? SCornerSet{RgbColor(175, 180, 180), RgbColor(205, 194, 152), RgbColor(227, 214, 171)}
               : SCornerSet{RgbColor(165, 176, 191), RgbColor(170, 179, 193), RgbColor(192, 199, 212)};
    TabItem* first = ctrl->GetTab(0);
    // The corners of one strip: both on the far side; on the side of the tabs none in scroll
    // mode, and only the right one where a selected first tab joins the pane.
    const auto corners = [&](bool nextToTabs, Corner leftCorner, Corner rightCorner) {
        if (!nextToTabs) {
            SetCorner(dc, r, leftCorner, left);
            SetCorner(dc, r, rightCorner, right);
            return;
        }
        if (ctrl->IsScrollMode()) return;
        // The null test matters because a missing first tab would otherwise equal a missing
        // selection. This check precedes the hover check, so a selected first tab leaves the left
        // corner square even under the mouse, unless IsSingleTabShown holds.
        if (first && first == ctrl->GetSelectedTab() && !IsSingleTabShown(ctrl)) {
            SetCorner(dc, r, rightCorner, right);
            return;
        }
        // For example, with tab 1 selected and tab 0 hovered outside scroll mode, the left corner
        // takes the hover set and the right corner its usual one.
        SetCorner(dc, r, leftCorner, first && ctrl->GetHoveredTab() == first ? leftByHoveredFirst : left);
        SetCorner(dc, r, rightCorner, right);
    };
    dc.FillSolidRect(SRect{r.left, r.top, r.right, r.top + 4}, strip);
    // The two calls pass opposite flags, so exactly one strip is treated as the one next to the
    // tabs.
    corners(tabsOnTop, Corner::TopLeft, Corner::TopRight);
    dc.FillSolidRect(SRect{r.left, r.bottom - 4, r.right, r.bottom}, strip);
    corners(!tabsOnTop, Corner::BottomLeft, Corner::BottomRight);
}

// ---- bars --------------------------------------------------------------------------------------

void TabStripStyle_VS2010_bars::DrawTabBody(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& r, const QRegion&) {
    if (tab->disabled) return;
    const bool onTop = !ctrl->IsTabsAtBottom();
    // The far corners are those away from the pane; the near ones stay square.
    const Corner farLeft = onTop ? Corner::TopLeft : Corner::BottomLeft;
    const Corner farRight = onTop ? Corner::TopRight : Corner::BottomRight;
    if (tab == ctrl->GetSelectedTab()) {
        dc.FillSolidRect(r, RgbColor(255, 255, 255));
        const SCornerSet corner{RgbColor(103, 116, 138), RgbColor(221, 224, 228), RgbColor(197, 202, 210)};
        SetCorner(dc, r, farLeft, corner);
        SetCorner(dc, r, farRight, corner);
        return;
    }
    if (!IsUnderMouse(ctrl, tab)) return;
    // Closed on all four sides, unlike the client style's hover outline, so the gradient is inset
    // by one pixel on each side.
    dc.FrameRect(r, kHoverOutline);
    // The dark end lies at the outer edge and the grey end towards the pane, the reverse of the
    // client style's hover gradient.
    const ColorRef dark = RgbColor(76, 92, 116), grey = RgbColor(111, 119, 118);
    if (onTop)
        dc.GradientFillV(r.Deflated(1, 1, 1, 1), dark, grey);
    else
        dc.GradientFillV(r.Deflated(1, 1, 1, 1), grey, dark);
    HoverCorners(dc, r, farLeft, farRight);
}
