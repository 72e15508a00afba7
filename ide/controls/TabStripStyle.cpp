/*
 * Draws the default look of the tab control and supplies the drawing helpers and fallbacks on
 * which other styles can build. The control's paint calls arrive at the Draw methods of the base
 * style, which split a tab into body and content and a button into frame and glyph, and ask small
 * colour methods for their colours. Measurements come from the control's current metrics
 * interface, so the drawing follows the same numbers as the layout. The stubs at the end answer
 * metric, hit-test and cursor questions by forwarding them to a given base or to the control's own
 * defaults. The styles keep no state of their own here: what is selected, hovered or pushed is
 * read from the control or passed in.
 */
#include "TabStripStyle.h"

#include <algorithm>
#include <vector>

// ---- shared drawing routines -------------------------------------------------------------------

void FillAndOutline(GdiDC& dc, const QPoint* points, int count, ColorRef outline, ColorRef fill) {
    // The fill covers the whole polygon, while the outline is an open line: the last point is not
    // joined to the first, which leaves that side without a border. Fewer than two points draw
    // nothing.
    if (count < 2) return;
    dc.Polygon(points, count, fill, fill);
    dc.SelectPen(outline);
    dc.Polyline(points, count);
    // A GDI polyline leaves out its final pixel, so it is set separately.
    dc.SetPixel(points[count - 1].x(), points[count - 1].y(), outline);
}

// The points start and end on the open side, so FillAndOutline leaves that side unbordered. Right
// and bottom are exclusive, hence the - 1. A 20 by 10 rectangle at the origin, open at the bottom
// with corner 2, gives (0,9), (0,2), (2,0), (17,0), (19,2), (19,9).
void DrawCutCornerShape(GdiDC& dc, const SRect& r, OpenSide open, int corner, ColorRef outline, ColorRef fill) {
    const int L = r.left, T = r.top, R = r.right, B = r.bottom;
    if (open == OpenSide::Bottom) {
        const QPoint p[6] = {{L, B - 1},          {L, T + corner},     {L + corner, T},
                             {R - 1 - corner, T}, {R - 1, T + corner}, {R - 1, B - 1}};
        FillAndOutline(dc, p, 6, outline, fill);
    } else {
        const QPoint p[6] = {{L, T},
                             {L, B - 1 - corner},
                             {L + corner, B - 1},
                             {R - 1 - corner, B - 1},
                             {R - 1, B - 1 - corner},
                             {R - 1, T}};
        FillAndOutline(dc, p, 6, outline, fill);
    }
}

// Uses the image purely as a stencil: each pixel with an alpha above zero is painted in full with
// the given colour, so half-transparent edges come out solid. An image index out of range draws
// nothing.
void DrawTintedGlyph(GdiDC& dc, const SRect& rect, const TabImageList& list, int image, ColorRef colour) {
    const QImage glyph = list.Image(image);
    if (glyph.isNull()) return;
    const QPoint at(rect.left, rect.top);
    if (!glyph.hasAlphaChannel()) {
        // Without a mask there is no silhouette to tint.
        list.Draw(dc, image, at);
        return;
    }
    // The conversion guarantees one QRgb per pixel, which the cast of the scan line below relies
    // on.
    const QImage argb = glyph.convertToFormat(QImage::Format_ARGB32);
    // A glyph larger than the rectangle is cut off at the right and bottom, not scaled.
    const int w = std::min(rect.Width(), argb.width()), h = std::min(rect.Height(), argb.height());
    QRegion shape;
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        int x = 0;
        // Collects runs of visible pixels, so the region gets one rectangle per run. Alpha values
        // 0, 255, 255, 0, 128 give a run at 1 of length 2 and a run at 4 of length 1.
        while (x < w) {
            while (x < w && qAlpha(row[x]) == 0) ++x;
            const int start = x;
            while (x < w && qAlpha(row[x]) != 0) ++x;
            // A row that ends in transparent pixels leaves start at w with nothing after it, so
            // there is no run to add.
            if (x > start) shape += QRect(at.x() + start, at.y() + y, x - start, 1);
        }
    }
    dc.FillRegion(shape, colour);
}

// Colours the pixels at one corner: a on the corner itself, b beside it horizontally, c beside it
// vertically, and d, if given, diagonally inside. For the bottom right corner of a 10 by 10
// rectangle at the origin these are (9,9), (8,9), (9,8) and (8,8).
void CornerPixels(GdiDC& dc, const SRect& r, Corner corner, ColorRef a, ColorRef b, ColorRef c,
                  std::optional<ColorRef> d) {
    const bool left = corner == Corner::TopLeft || corner == Corner::BottomLeft;
    const bool top = corner == Corner::TopLeft || corner == Corner::TopRight;
    const int x = left ? r.left : r.right - 1, y = top ? r.top : r.bottom - 1;
    const int dx = left ? 1 : -1, dy = top ? 1 : -1;
    dc.SetPixel(x, y, a);
    dc.SetPixel(x + dx, y, b);
    dc.SetPixel(x, y + dy, c);
    if (d) dc.SetPixel(x + dx, y + dy, *d);
}

// A single tab gets a closed frame; otherwise the side facing the tabs stays open. The line runs
// one pixel past the last corner because the end point of a polyline is not drawn: ending at top -
// 1 still colours the pixel at top.
void DrawOpenPaneOutline(GdiDC& dc, const SRect& r, bool single, bool tabsAtBottom, ColorRef colour) {
    if (single) {
        dc.FrameRect(r, colour);
        return;
    }
    dc.SelectPen(colour);
    if (!tabsAtBottom)
        dc.Polyline({{r.left, r.top}, {r.left, r.bottom - 1}, {r.right - 1, r.bottom - 1}, {r.right - 1, r.top - 1}});
    else
        dc.Polyline({{r.left, r.bottom - 1}, {r.left, r.top}, {r.right - 1, r.top}, {r.right - 1, r.bottom}});
}

// Only hover and push together give the darker fill. A button held while the pointer is elsewhere
// looks like a hovered one, and one in neither state keeps the background already there.
void DrawWarmButtonFrame(GdiDC& dc, const SRect& rect, bool hover, bool pushed, ColorRef outline) {
    if (!hover && !pushed) return;
    dc.FillSolidRect(rect, hover && pushed ? RgbColor(255, 182, 115) : RgbColor(255, 227, 173));
    dc.FrameRect(rect, outline);
}

// The dark line comes second and takes both shared corners: it starts on the bottom left pixel,
// overwriting the light one, and reaches the top right pixel, which the light line leaves out as
// its end point.
void DrawEdge3D(GdiDC& dc, const SRect& r, ColorRef light, ColorRef dark) {
    if (r.IsEmpty()) return;
    dc.SelectPen(light);
    dc.Polyline({{r.left, r.bottom - 1}, {r.left, r.top}, {r.right - 1, r.top}});
    dc.SelectPen(dark);
    dc.Polyline({{r.left, r.bottom - 1}, {r.right - 1, r.bottom - 1}, {r.right - 1, r.top - 1}});
}

bool IsSingleTabShown(TabStrip* ctrl) { return ctrl->GetTabCount() == 1 && ctrl->IsHideSingleTab(); }

SRect PaneAreaPaddingFor(TabStrip* ctrl, const SRect& single, const SRect& onTop, const SRect& atBottom) {
    // The single-tab case is tested first, so it applies whether the tabs are at the top or the
    // bottom.
    if (IsSingleTabShown(ctrl)) return single;
    return ctrl->IsTabsAtBottom() ? atBottom : onTop;
}

// ---- the base style ----------------------------------------------------------------------------

bool TabStripStyle_base::IsTabHovered(TabStrip* ctrl, const TabItem* tab) {
    // While any tab is pushed, as during a drag, no tab counts as hovered, not even the pushed
    // one. A pushed button does not suppress it.
    const std::uintptr_t pushed = ctrl->GetPushedObject();
    return tab && ctrl->GetHoveredTab() == tab && (pushed == 0 || TabStrip::IsButton(pushed));
}

// This and the next four ask the metrics interface currently set on the control, not this object,
// so a style that replaces a metric has its drawing follow. The service is passed as the base for
// anything the interface does not decide itself.
SRect TabStripStyle_base::TabPadding(TabStrip* ctrl) {
    return ctrl->GetRecalcInterface()->GetTabPadding(ctrl, &ctrl->GetService());
}
SRect TabStripStyle_base::TabsAreaPadding(TabStrip* ctrl) {
    return ctrl->GetRecalcInterface()->GetTabsAreaPadding(ctrl, &ctrl->GetService());
}
SRect TabStripStyle_base::PaneAreaPadding(TabStrip* ctrl) {
    return ctrl->GetRecalcInterface()->GetPaneAreaPadding(ctrl, &ctrl->GetService());
}
int TabStripStyle_base::ImageTextGap(TabStrip* ctrl) {
    return ctrl->GetRecalcInterface()->GetImageTextGap(ctrl, &ctrl->GetService());
}
int TabStripStyle_base::TabExtraWidth(TabStrip* ctrl, TabItem* tab) {
    return ctrl->GetRecalcInterface()->GetTabExtraWidth(ctrl, &ctrl->GetService(), tab);
}

// LineTo stops short of its end point, so y1 is exclusive: from 4 to 15 colours rows 4 to 14.
// HLine treats x1 the same way.
void TabStripStyle_base::VLine(GdiDC& dc, int x, int y0, int y1, ColorRef colour) {
    dc.SelectPen(colour);
    dc.MoveTo(x, y0);
    dc.LineTo(x, y1);
}

void TabStripStyle_base::HLine(GdiDC& dc, int y, int x0, int x1, ColorRef colour) {
    dc.SelectPen(colour);
    dc.MoveTo(x0, y);
    dc.LineTo(x1, y);
}

// The colour methods ask for the system colour on each call and store nothing, so no cached value
// needs refreshing here when the colours change.
ColorRef TabStripStyle_base::GetBorderColor(TabStrip*) { return SysColor(kColorBtnShadow); }
ColorRef TabStripStyle_base::GetOutlineColor(TabStrip*) { return SysColor(kColorBtnShadow); }
ColorRef TabStripStyle_base::GetTabsAreaColor(TabStrip*) { return SysColor(kColorBtnFace); }
ColorRef TabStripStyle_base::GetFaceColor(TabStrip*) { return SysColor(kColorBtnFace); }
ColorRef TabStripStyle_base::GetSelectedTabColor(TabStrip*) { return SysColor(kColorWindow); }
ColorRef TabStripStyle_base::GetTabTextColor(TabStrip*, TabItem* tab) {
    return SysColor(tab && tab->disabled ? kColorGrayText : kColorBtnText);
}
// Glyphs are grey without a selected tab, which matches the mouse handling: buttons react only
// while a tab is selected.
ColorRef TabStripStyle_base::GetButtonGlyphColor(TabStrip* ctrl, bool, bool) {
    return SysColor(ctrl->GetSelectedTab() ? kColorBtnText : kColorGrayText);
}
ColorRef TabStripStyle_base::GetPaneSideStripColor(TabStrip*) { return SysColor(kColorWindow); }
ColorRef TabStripStyle_base::GetEmptyPaneColor(TabStrip*, GdiDC&, const SRect&) {
    return SysColor(kColorAppWorkspace);
}

void TabStripStyle_base::DrawFrame(TabStrip* ctrl, GdiDC& dc, const SRect& rect) {
    dc.FrameRect(rect, GetBorderColor(ctrl));
}

// Paints three parts: the tabs area, a one-pixel outline, and a strip on the pane side as wide as
// the padding. In a band 0 to 30 with padding 3 and tabs on top, the area fills 0 to 27, the line
// covers row 26 and the strip takes 27 to 30. With tabs at the bottom the strip is 0 to 3, the
// line row 3, and the area starts at 4.
void TabStripStyle_base::DrawTabsBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) {
    const SRect p = TabsAreaPadding(ctrl);
    if (!ctrl->IsTabsAtBottom()) {
        const SRect filled{rect.left, rect.top, rect.right, rect.bottom - p.bottom};
        dc.FillSolidRect(filled, GetTabsAreaColor(ctrl));
        // Must follow the fill, because the line lies on the last filled row.
        HLine(dc, filled.bottom - 1, rect.left, rect.right, GetOutlineColor(ctrl));
        dc.FillSolidRect(SRect{rect.left, filled.bottom, rect.right, rect.bottom}, GetPaneSideStripColor(ctrl));
    } else {
        dc.FillSolidRect(SRect{rect.left, rect.top, rect.right, rect.top + p.top}, GetPaneSideStripColor(ctrl));
        HLine(dc, rect.top + p.top, rect.left, rect.right, GetOutlineColor(ctrl));
        dc.FillSolidRect(SRect{rect.left, rect.top + p.top + 1, rect.right, rect.bottom}, GetTabsAreaColor(ctrl));
    }
}

// The content goes on top of the body, which would otherwise paint over the label and image.
void TabStripStyle_base::DrawTab(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const QRegion& clip) {
    const SRect rect = tab->rect;
    DrawTabBody(ctrl, dc, tab, rect, clip);
    DrawTabContent(ctrl, dc, tab, rect, clip);
}

// The glyph number is an index in the button image list: 0 for close, 1 or 2 for the menu, 3 or 4
// for scrolling left, 5 or 6 for scrolling right. The second of each pair stands for hidden tabs
// at the menu button and for no further scrolling at the scroll buttons.
void TabStripStyle_base::DrawButton(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed,
                                    int glyph) {
    DrawButtonFrame(ctrl, dc, rect, hover, pushed);
    DrawTintedGlyph(dc, rect, ctrl->GetButtonImageList(), glyph, GetButtonGlyphColor(ctrl, hover, pushed));
}

void TabStripStyle_base::DrawCloseButton(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed) {
    DrawButton(ctrl, dc, rect, hover, pushed, 0);
}

void TabStripStyle_base::DrawMenuButton(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed,
                                        bool tabsHidden) {
    DrawButton(ctrl, dc, rect, hover, pushed, tabsHidden ? 2 : 1);
}

void TabStripStyle_base::DrawScrollLeftButton(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover,
                                              bool pushed, bool canScroll) {
    DrawButton(ctrl, dc, rect, hover, pushed, canScroll ? 3 : 4);
}

void TabStripStyle_base::DrawScrollRightButton(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover,
                                               bool pushed, bool canScroll) {
    DrawButton(ctrl, dc, rect, hover, pushed, canScroll ? 5 : 6);
}

void TabStripStyle_base::DrawPaneBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) {
    // Tabs may exist with none selected, for example when all are disabled; the pane then gets the
    // empty colour too.
    if (ctrl->GetTabCount() > 0 && ctrl->GetSelectedTab())
        dc.FillSolidRect(rect, GetSelectedTabColor(ctrl));
    else
        dc.FillSolidRect(rect, GetEmptyPaneColor(ctrl, dc, rect));
}

void TabStripStyle_base::DrawTabBody(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect, const QRegion&) {
    const ColorRef outline = GetOutlineColor(ctrl), fill = GetSelectedTabColor(ctrl);
    const bool bottom = ctrl->IsTabsAtBottom();
    const int L = rect.left, T = rect.top, R = rect.right, B = rect.bottom;
    if (tab == ctrl->GetSelectedTab()) {
        // The open side faces the pane, so the selected tab runs into it without a border. The
        // early return also skips the separators below.
        DrawCutCornerShape(dc, rect, bottom ? OpenSide::Top : OpenSide::Bottom, 2, outline, fill);
        return;
    }
    if (IsTabHovered(ctrl, tab) && !tab->disabled) {
        if (bottom) {
            DrawCutCornerShape(dc, rect.Deflated(2, 1, 1, 1), OpenSide::Top, 1, outline, fill);
        } else {
            // The shape lies inside the tab's rectangle, leaving room for the separators drawn
            // afterwards.
            const QPoint p[6] = {{L + 2, B - 2}, {L + 2, T + 2}, {L + 3, T + 1},
                                 {R - 3, T + 1}, {R - 2, T + 2}, {R - 2, B - 2}};
            FillAndOutline(dc, p, 6, outline, fill);
            // The gradient starts halfway down and stays between the side lines. For a 40 by 20
            // tab at the origin, top is 1 + 18 / 2 = 10, so it covers rows 10 to 18 and columns 3
            // to 37.
            const int top = (T + 1) + (B - 1 - (T + 1)) / 2;
            dc.GradientFillV(SRect{L + 3, top, R - 2, B - 1}, fill, outline);
        }
    }
    // Unselected tabs, hovered or not, get a separator shortened by the padding. With a 20 high
    // tab at 0 and padding 3 above and below, the line covers rows 4 to 14 with tabs on top and 5
    // to 15 with tabs at the bottom.
    const SRect q = TabPadding(ctrl);
    const int y0 = bottom ? T + q.top + 2 : T + q.top + 1;
    const int y1 = bottom ? B - q.bottom - 1 : B - q.bottom - 2;
    // R is just outside the exclusive rectangle, so the line stands beside the tab. Each tab draws
    // the one on its right; only the first needs one on its left as well.
    VLine(dc, R, y0, y1, outline);
    if (ctrl->GetTabIndex(tab) == 0) VLine(dc, L, y0, y1, outline);
}

void TabStripStyle_base::DrawTabContent(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect,
                                        const QRegion& clip) {
    // Centres image, gap and text as one block within the padding. With 100 available, a 16 wide
    // image, a gap of 4 and a 40 wide text, the block is 60: the image starts at 20 and the text
    // at 40. A block that does not fit starts at the left edge, and the text is shortened with an
    // ellipsis.
    SRect r = rect.Deflated(TabPadding(ctrl));
    const int textWidth = dc.TextExtent(tab->text).width();
    const TabImageList& list = tab->disabled ? ctrl->GetDisabledImageList() : ctrl->GetNormalImageList();
    // A tab without an image index, or a list without images, falls back to centring the text
    // alone.
    if (tab->image >= 0 && list.IsValid()) {
        const int gap = ImageTextGap(ctrl);
        const int block = list.ImageSize().width() + gap + textWidth;
        if (block < r.Width()) r.left += (r.Width() - block) / 2;
        DrawTabImage(ctrl, dc, tab, r, clip);
        r.left += list.ImageSize().width() + gap;
    } else if (textWidth < r.Width()) {
        r.left += (r.Width() - textWidth) / 2;
    }
    // In a narrow tab the image and gap can use up the whole width, and then no text is drawn.
    if (!r.IsEmpty()) DrawTabText(ctrl, dc, tab, r, clip);
}

void TabStripStyle_base::DrawTabImage(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect, const QRegion&) {
    const TabImageList& list = tab->disabled ? ctrl->GetDisabledImageList() : ctrl->GetNormalImageList();
    const int h = list.ImageSize().height();
    // The + 1 puts an odd spare pixel above the image: a 16 high image in a height of 19 gets 2
    // rows above and 1 below.
    list.Draw(dc, tab->image, QPoint(rect.left, (rect.top + rect.bottom - h + 1) / 2));
}

void TabStripStyle_base::DrawTabText(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect, const QRegion&) {
    dc.SetTextColor(GetTabTextColor(ctrl, tab));
    dc.DrawTextEndEllipsis(tab->text, rect);
}

void TabStripStyle_base::DrawButtonFrame(TabStrip*, GdiDC& dc, const SRect& rect, bool hover, bool pushed) {
    // In neither state nothing is drawn, so the strip's background shows behind the glyph.
    if (!hover && !pushed) return;
    const ColorRef highlight = SysColor(kColorHighlight), window = SysColor(kColorWindow);
    // Hovered and pushed together is lighter (22 % highlight) than either alone (30 %).
    dc.FillSolidRect(rect, hover && pushed ? MixColors(highlight, 11, window, 39, 50)
                                           : MixColors(highlight, 3, window, 7, 10));
    dc.FrameRect(rect, highlight);
}

// ---- adapters ----------------------------------------------------------------------------------

ITabCtrlRecalc* TabStripRecalcStub::RecalcBase(TabStrip* ctrl, ITabCtrlRecalc* base) {
    // Picks who answers a metric that a derived style leaves alone: the base passed in, or the
    // control's own service when that is null.
    return base ? base : &ctrl->GetService();
}

// Like the forwarders after it, this passes null on as the base, as the interface asks of an
// implementation that falls back. A style derived from the stub overrides just the metrics it
// wants to change.
int TabStripRecalcStub::GetBorderWidth(TabStrip* c, ITabCtrlRecalc* b) { return RecalcBase(c, b)->GetBorderWidth(c, nullptr); }
SRect TabStripRecalcStub::GetTabsAreaPadding(TabStrip* c, ITabCtrlRecalc* b) {
    return RecalcBase(c, b)->GetTabsAreaPadding(c, nullptr);
}
SRect TabStripRecalcStub::GetPaneAreaPadding(TabStrip* c, ITabCtrlRecalc* b) {
    return RecalcBase(c, b)->GetPaneAreaPadding(c, nullptr);
}
SRect TabStripRecalcStub::GetTabMargins(TabStrip* c, ITabCtrlRecalc* b) { return RecalcBase(c, b)->GetTabMargins(c, nullptr); }
SRect TabStripRecalcStub::GetTabPadding(TabStrip* c, ITabCtrlRecalc* b) { return RecalcBase(c, b)->GetTabPadding(c, nullptr); }
int TabStripRecalcStub::GetImageTextGap(TabStrip* c, ITabCtrlRecalc* b) {
    return RecalcBase(c, b)->GetImageTextGap(c, nullptr);
}
int TabStripRecalcStub::GetTabExtraWidth(TabStrip* c, ITabCtrlRecalc* b, TabItem* tab) {
    return RecalcBase(c, b)->GetTabExtraWidth(c, nullptr, tab);
}
int TabStripRecalcStub::GetMinTabWidth(TabStrip* c, ITabCtrlRecalc* b) { return RecalcBase(c, b)->GetMinTabWidth(c, nullptr); }
SRect TabStripRecalcStub::GetScrollLeftButtonMargins(TabStrip* c, ITabCtrlRecalc* b) {
    return RecalcBase(c, b)->GetScrollLeftButtonMargins(c, nullptr);
}
SRect TabStripRecalcStub::GetScrollRightButtonMargins(TabStrip* c, ITabCtrlRecalc* b) {
    return RecalcBase(c, b)->GetScrollRightButtonMargins(c, nullptr);
}
SRect TabStripRecalcStub::GetMenuButtonMargins(TabStrip* c, ITabCtrlRecalc* b) {
    return RecalcBase(c, b)->GetMenuButtonMargins(c, nullptr);
}
SRect TabStripRecalcStub::GetCloseButtonMargins(TabStrip* c, ITabCtrlRecalc* b) {
    return RecalcBase(c, b)->GetCloseButtonMargins(c, nullptr);
}

// The same choice for hit-testing and the cursor: the given base first, otherwise the control's
// service.
ITabCtrlBehavior* TabStripBehaviorStub::BehaviorBase(TabStrip* ctrl, ITabCtrlBehavior* base) {
    return base ? base : &ctrl->GetService();
}

// The result comes back unchanged, so a null still means that no tab lies under the point.
TabItem* TabStripBehaviorStub::HitTest(TabStrip* c, ITabCtrlBehavior* b, QPoint point) {
    return BehaviorBase(c, b)->HitTest(c, nullptr, point);
}

// Returning the answer unchanged matters: on false the control's mouse move handler resets the
// cursor to the default.
bool TabStripBehaviorStub::SetCursor(TabStrip* c, ITabCtrlBehavior* b) { return BehaviorBase(c, b)->SetCursor(c, nullptr); }
