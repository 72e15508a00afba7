#pragma once
// What every tab style stands on: TabStripStyle_base (a complete style of its own, drawn in the
// system colours), the adapters that pass layout and behaviour operations a style does not change
// on to the control's defaults, and the drawing routines the styles share. Style objects hold no
// state, so one object may serve any number of controls; a control keeps plain pointers to the
// style it was given, which must outlive it.
#include "GdiDC.h"
#include "TabStrip.h"
#include "TabStripInterfaces.h"

#include <optional>

/// Which side of a cut-corner shape stays open (gets no outline).
enum class OpenSide { Top, Bottom };

/// Two corners of `rect` cut by `corner` pixels on the side away from `open`: filled in `fill`,
/// outlined in `outline` except on the open side.
void DrawCutCornerShape(GdiDC& dc, const SRect& rect, OpenSide open, int corner, ColorRef outline, ColorRef fill);
/// A closed polygon filled (pen and brush) in `fill`, then the open polyline through the points
/// in `outline` with the last point's pixel set too.
void FillAndOutline(GdiDC& dc, const QPoint* points, int count, ColorRef outline, ColorRef fill);
/// Image `image` of `list` as a one-colour silhouette at the rectangle's top-left; an image
/// without a mask (no alpha channel) is drawn in its own colours instead.
void DrawTintedGlyph(GdiDC& dc, const SRect& rect, const TabImageList& list, int image, ColorRef colour);

/// A corner of a rectangle.
enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight };
/// Hand-set corner pixels: the corner pixel in `a`, its neighbour along the horizontal edge in
/// `b`, along the vertical edge in `c`, and, when given, the diagonal neighbour in `d`.
void CornerPixels(GdiDC& dc, const SRect& rect, Corner corner, ColorRef a, ColorRef b, ColorRef c,
                  std::optional<ColorRef> d = std::nullopt);
/// A pane outline open on the side of the tabs (closed when one tab is shown alone): the line runs
/// down the left side, along the far side and up the right side.
void DrawOpenPaneOutline(GdiDC& dc, const SRect& rect, bool single, bool tabsAtBottom, ColorRef colour);
/// A warm button frame: fill (255, 227, 173) when exactly one of hover and pushed is set, (255,
/// 182, 115) when both, then a 1-pixel outline; nothing when neither is set.
void DrawWarmButtonFrame(GdiDC& dc, const SRect& rect, bool hover, bool pushed, ColorRef outline);
/// A one-line 3-D edge round the rectangle: `light` on the top and left sides, `dark` on the
/// bottom and right sides (which take the corners they share with the others).
void DrawEdge3D(GdiDC& dc, const SRect& rect, ColorRef light, ColorRef dark);
/// Exactly one tab, shown alone (the band hidden).
bool IsSingleTabShown(TabStrip* ctrl);
/// A pane padding that depends on the layout: one tab shown alone, tabs on top, tabs at the bottom.
SRect PaneAreaPaddingFor(TabStrip* ctrl, const SRect& single, const SRect& onTop, const SRect& atBottom);

/// The base style: system colours, rectangular tabs with cut corners.
class TabStripStyle_base : public ITabCtrlStyle, public TabStripDraw {
public:
    // ITabCtrlStyle
    TabStripDraw* GetDraw() override { return this; }
    ITabCtrlRecalc* GetRecalc() override { return nullptr; }
    ITabCtrlBehavior* GetBehavior() override { return nullptr; }
    ITabCtrlToolTip* GetToolTip() override { return nullptr; }

    // the style's own operations, overridden by the families
    virtual ColorRef GetBorderColor(TabStrip* ctrl);
    virtual ColorRef GetOutlineColor(TabStrip* ctrl);
    virtual ColorRef GetTabsAreaColor(TabStrip* ctrl);
    virtual ColorRef GetFaceColor(TabStrip* ctrl);
    virtual ColorRef GetSelectedTabColor(TabStrip* ctrl);
    virtual ColorRef GetTabTextColor(TabStrip* ctrl, TabItem* tab);
    virtual ColorRef GetButtonGlyphColor(TabStrip* ctrl, bool hover, bool pushed);
    virtual ColorRef GetPaneSideStripColor(TabStrip* ctrl);
    virtual ColorRef GetEmptyPaneColor(TabStrip* ctrl, GdiDC& dc, const SRect& rect);
    virtual void DrawTabBody(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect, const QRegion& clip);
    virtual void DrawTabContent(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect, const QRegion& clip);
    virtual void DrawTabImage(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect, const QRegion& clip);
    virtual void DrawTabText(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect, const QRegion& clip);
    virtual void DrawButtonFrame(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed);

    // TabStripDraw
    int DrawsLeftToRight(TabStrip* ctrl) override { return 1; }
    void OnPaintBegin(TabStrip* ctrl, GdiDC& dc) override {}
    void DrawFrame(TabStrip* ctrl, GdiDC& dc, const SRect& rect) override;
    void DrawTabsBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) override;
    void DrawTab(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const QRegion& clip) override;
    void DrawCloseButton(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed) override;
    void DrawMenuButton(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed,
                        bool tabsHidden) override;
    void DrawScrollLeftButton(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed,
                              bool canScroll) override;
    void DrawScrollRightButton(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed,
                               bool canScroll) override;
    void DrawPaneBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) override;
    void OnPaintEnd(TabStrip* ctrl, GdiDC& dc) override {}

    /// A tab has the hovered look when it is the hovered object while nothing or a button is pushed.
    static bool IsTabHovered(TabStrip* ctrl, const TabItem* tab);
    /// The control's layout metrics as it lays out (its current interface over its Service).
    static SRect TabPadding(TabStrip* ctrl);
    static SRect TabsAreaPadding(TabStrip* ctrl);
    static SRect PaneAreaPadding(TabStrip* ctrl);
    static int ImageTextGap(TabStrip* ctrl);
    static int TabExtraWidth(TabStrip* ctrl, TabItem* tab);

protected:
    /// One button: frame, then its glyph (index in the button image list) tinted in the glyph colour.
    virtual void DrawButton(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed, int glyph);
    /// The vertical line at x from y0 to y1 (y1 left out).
    static void VLine(GdiDC& dc, int x, int y0, int y1, ColorRef colour);
    /// The horizontal line at y from x0 to x1 (x1 left out).
    static void HLine(GdiDC& dc, int y, int x0, int x1, ColorRef colour);
};

/// Passes every layout operation to `base` (the control's Service) unless a style overrides it.
class TabStripRecalcStub : public ITabCtrlRecalc {
public:
    int GetBorderWidth(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    SRect GetTabsAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    SRect GetPaneAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    SRect GetTabMargins(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    SRect GetTabPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    int GetImageTextGap(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    int GetTabExtraWidth(TabStrip* ctrl, ITabCtrlRecalc* base, TabItem* tab) override;
    int GetMinTabWidth(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    SRect GetScrollLeftButtonMargins(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    SRect GetScrollRightButtonMargins(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    SRect GetMenuButtonMargins(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    SRect GetCloseButtonMargins(TabStrip* ctrl, ITabCtrlRecalc* base) override;

protected:
    /// `base`, or the control's Service when the caller passed none.
    static ITabCtrlRecalc* RecalcBase(TabStrip* ctrl, ITabCtrlRecalc* base);
};

/// Passes hit-testing and the cursor to `base` (the control's Service) unless a style overrides it.
class TabStripBehaviorStub : public ITabCtrlBehavior {
public:
    TabItem* HitTest(TabStrip* ctrl, ITabCtrlBehavior* base, QPoint point) override;
    bool SetCursor(TabStrip* ctrl, ITabCtrlBehavior* base) override;

protected:
    static ITabCtrlBehavior* BehaviorBase(TabStrip* ctrl, ITabCtrlBehavior* base);
};
