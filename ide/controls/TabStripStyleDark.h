#pragma once
// The IDE's tab style: flat, dark, slanted tabs that overlap their right-hand neighbour on a dark
// grey band, white text, no frame and no painted pane (the pane widget covers it).
#include "TabStripStyle.h"

class TabStripStyle_DARK_client_base : public TabStripStyle_base,
                                       public TabStripRecalcStub,
                                       public TabStripBehaviorStub {
public:
    ITabCtrlRecalc* GetRecalc() override { return static_cast<TabStripRecalcStub*>(this); }
    ITabCtrlBehavior* GetBehavior() override { return static_cast<TabStripBehaviorStub*>(this); }

    ColorRef GetTabsAreaColor(TabStrip* ctrl) override;
    ColorRef GetTabTextColor(TabStrip* ctrl, TabItem* tab) override;
    void DrawTabBody(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect, const QRegion& clip) override;
    void DrawTabContent(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect, const QRegion& clip) override;

    virtual ColorRef GetTabFillColor(TabStrip* ctrl, bool selected, bool hovered, bool disabled);
    virtual ColorRef GetTabEdgeColor(TabStrip* ctrl, bool selected, bool disabled);
    virtual ColorRef GetTabHighlightColor(TabStrip* ctrl, bool selected, bool hovered, bool disabled, bool leftSide);
    virtual ColorRef GetTabOuterColor(TabStrip* ctrl, bool selected, bool hovered, bool disabled);
    virtual ColorRef GetTabInnerColor(TabStrip* ctrl, bool selected, bool hovered, bool disabled);

    // TabStripDraw
    int DrawsLeftToRight(TabStrip* ctrl) override { return 0; }
    void DrawTabsBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) override;
    void DrawPaneBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) override {}

    // ITabCtrlRecalc
    int GetBorderWidth(TabStrip* ctrl, ITabCtrlRecalc* base) override { return 0; }
    SRect GetTabsAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override { return SRect{0, 2, 0, 0}; }
    SRect GetPaneAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override { return SRect{}; }
    SRect GetTabPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    int GetTabExtraWidth(TabStrip* ctrl, ITabCtrlRecalc* base, TabItem* tab) override;
    int GetMinTabWidth(TabStrip* ctrl, ITabCtrlRecalc* base) override;

    // ITabCtrlBehavior
    TabItem* HitTest(TabStrip* ctrl, ITabCtrlBehavior* base, QPoint point) override;

    /// The tab's outline as 8 points and, when asked, the rectangle its fill covers.
    void GetTabShape(TabStrip* ctrl, TabItem* tab, const SRect& rect, bool tabsOnTop, QPoint points[8],
                     SRect* bounds) const;
};

class TabStripStyle_DARK_client_dark : public TabStripStyle_DARK_client_base {};

/// The first tab of a slanted style carries its own slant inside its rectangle: H - 6 more pixels
/// (H the tabs area's height); every other tab none.
int SlantExtraWidth(TabStrip* ctrl, TabItem* tab);

/// Where a slanted style puts a tab's content: an unselected tab's is moved 2 pixels away from the
/// side far from the pane, and the first tab's starts after the slant it carries.
SRect SlantedContentRect(TabStrip* ctrl, TabItem* tab, const SRect& rect);

/// The tab under a point among slanted shapes: the selected tab wins, then the first tab in
/// order whose shape holds the point. `shape` gives a tab's 8 outline points.
template <class Shape>
TabItem* HitTestSlantedTabs(TabStrip* ctrl, QPoint point, Shape shape) {
    if (!ctrl->GetTabsAreaRect().Contains(point)) return nullptr;
    QPoint p[8];
    TabItem* selected = ctrl->GetSelectedTab();
    if (selected) {
        shape(selected, p);
        if (PolygonRegion(p, 8).contains(point)) return selected;
    }
    for (int i = 0; i < ctrl->GetTabCount(); ++i) {
        TabItem* tab = ctrl->GetTab(i);
        if (tab == selected) continue;
        shape(tab, p);
        if (PolygonRegion(p, 8).contains(point)) return tab;
    }
    return nullptr;
}
