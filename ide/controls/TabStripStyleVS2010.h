#pragma once
// The VS2010 tab styles: a dark blue band where only the selected tab and the tab under the mouse
// get a body, drawn with fixed colours, gradients and hand-set anti-aliased corner pixels. The
// client style frames the pane with 4-pixel strips whose colour follows whether the control is
// active (custom1: always the active colours, custom2: always the inactive ones); the bars style
// draws white selected tabs and leaves the pane to the framework.
#include "TabStripStyle.h"

/// What the VS2010 styles share: colours, the band, the button frames and the layout metrics.
class TabStripStyle_VS2010_common : public TabStripStyle_base, public TabStripRecalcStub {
public:
    ITabCtrlRecalc* GetRecalc() override { return static_cast<TabStripRecalcStub*>(this); }

    ColorRef GetTabsAreaColor(TabStrip* ctrl) override { return RgbColor(46, 64, 94); }
    ColorRef GetEmptyPaneColor(TabStrip* ctrl, GdiDC& dc, const SRect& rect) override { return RgbColor(46, 64, 94); }
    ColorRef GetTabTextColor(TabStrip* ctrl, TabItem* tab) override;
    ColorRef GetButtonGlyphColor(TabStrip* ctrl, bool hover, bool pushed) override;
    void DrawButtonFrame(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed) override;
    void DrawTabsBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) override;

    int GetBorderWidth(TabStrip* ctrl, ITabCtrlRecalc* base) override { return 0; }
    SRect GetTabsAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override { return SRect{0, 0, 3, 0}; }

    /// Here a tab is hovered when it is the hovered object, whatever is pushed.
    static bool IsUnderMouse(TabStrip* ctrl, const TabItem* tab) { return tab && ctrl->GetHoveredTab() == tab; }
};

class TabStripStyle_VS2010_client : public TabStripStyle_VS2010_common {
public:
    void DrawTabBody(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect, const QRegion& clip) override;
    void DrawPaneBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) override;

    virtual void DrawPaneStrips(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool tabsOnTop, bool active);
    virtual void DrawTabShape(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool tabsOnTop, bool active,
                              bool selected, bool hovered);

    SRect GetPaneAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override { return SRect{0, 4, 0, 4}; }
    SRect GetTabPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override;

protected:
    /// Whether the active colours apply: the control's own activity here.
    virtual bool ActiveLook(TabStrip* ctrl) const { return ctrl->IsActive(); }
};

class TabStripStyle_VS2010_client_custom1 : public TabStripStyle_VS2010_client {
protected:
    bool ActiveLook(TabStrip*) const override { return true; }
};

class TabStripStyle_VS2010_client_custom2 : public TabStripStyle_VS2010_client {
protected:
    bool ActiveLook(TabStrip*) const override { return false; }
};

class TabStripStyle_VS2010_bars : public TabStripStyle_VS2010_common {
public:
    void DrawTabBody(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect, const QRegion& clip) override;
    SRect GetTabPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override { return SRect{5, 2, 5, 2}; }
};
