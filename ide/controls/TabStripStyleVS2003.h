#pragma once
// The VS2003 tab styles: flat, system colours, rectangular tabs. Client forms: unselected tabs
// only separated by thin lines, the selected tab and the pane in the button-face colour. Bars
// forms: the selected tab as a raised card with a dark edge. The client and bars forms use 3-D
// button frames with a one-pixel press offset; their custom1 variants the framework's highlight
// frames.
#include "TabStripStyle.h"

class TabStripStyle_VS2003_base : public TabStripStyle_base, public TabStripRecalcStub {
public:
    ITabCtrlRecalc* GetRecalc() override { return static_cast<TabStripRecalcStub*>(this); }

    ColorRef GetTabsAreaColor(TabStrip* ctrl) override;
    ColorRef GetTabTextColor(TabStrip* ctrl, TabItem* tab) override;
    ColorRef GetButtonGlyphColor(TabStrip* ctrl, bool hover, bool pushed) override;
    /// Only while hovered: a raised edge, or a sunken one while also pushed.
    void DrawButtonFrame(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed) override;

protected:
    /// 3-D frames with a press offset (client and bars forms), else the framework's buttons.
    virtual bool UsesEdgeButtons() const { return true; }
    /// As the framework's, the glyph one pixel right and down while hovered and pushed.
    void DrawButton(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed, int glyph) override;
};

class TabStripStyle_VS2003_client : public TabStripStyle_VS2003_base {
public:
    ColorRef GetOutlineColor(TabStrip* ctrl) override { return SysColor(kColorBtnHighlight); }
    void DrawTabBody(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect, const QRegion& clip) override;
    void DrawTabsBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) override;
    void DrawPaneBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) override;

    SRect GetTabsAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    SRect GetPaneAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    SRect GetTabPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override { return SRect{6, 3, 6, 3}; }
};

class TabStripStyle_VS2003_client_custom1 : public TabStripStyle_VS2003_client {
protected:
    bool UsesEdgeButtons() const override { return false; }
};

class TabStripStyle_VS2003_bars : public TabStripStyle_VS2003_base {
public:
    ColorRef GetOutlineColor(TabStrip* ctrl) override { return SysColor(kColorBtnText); }
    void DrawTabBody(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect, const QRegion& clip) override;
    void DrawTabsBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) override;

    int GetBorderWidth(TabStrip* ctrl, ITabCtrlRecalc* base) override { return 0; }
    SRect GetTabsAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override { return SRect{5, 2, 3, 2}; }
    SRect GetTabPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override { return SRect{6, 2, 6, 2}; }
};

class TabStripStyle_VS2003_bars_custom1 : public TabStripStyle_VS2003_bars {
public:
    ColorRef GetOutlineColor(TabStrip* ctrl) override { return TabStripStyle_base::GetOutlineColor(ctrl); }
    void DrawTabsBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) override;
    void DrawPaneBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) override;

    SRect GetTabsAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    SRect GetPaneAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override;

protected:
    bool UsesEdgeButtons() const override { return false; }
};
