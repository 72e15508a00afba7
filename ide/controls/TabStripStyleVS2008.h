#pragma once
// The VS2008 tab styles. Client styles: slanted, overlapping tabs filled with a vertical gradient
// and edged with one-pixel highlight lines, and a framed pane with rounded outer corners (layout
// and hit-testing as the dark style's). Bars styles: rectangular tabs side by side, the unselected
// ones filled with a gradient and edged on the side away from the selected tab, the selected one
// flat and open towards the pane; their custom1 forms frame the pane and pad tighter. Each comes in
// classic (system colours), blue, silver and olive.
#include "TabStripStyle.h"
#include "TabStripStyleDark.h"

/// The colours of a client style.
struct SVS2008ClientColours {
    ColorRef edgeSelected, edgeOther;
    ColorRef highlightLit;  ///< selected, or hovered and enabled
    ColorRef highlightIdleLeft, highlightIdleRight, highlightIdleDisabled;
    ColorRef outerSelected, outerLit, outerIdleDisabled, outerIdle;
    ColorRef innerSelected, innerLit, innerIdleDisabled, innerIdle;
};

class TabStripStyle_VS2008_client_base : public TabStripStyle_base,
                                         public TabStripRecalcStub,
                                         public TabStripBehaviorStub {
public:
    ITabCtrlRecalc* GetRecalc() override { return static_cast<TabStripRecalcStub*>(this); }
    ITabCtrlBehavior* GetBehavior() override { return static_cast<TabStripBehaviorStub*>(this); }

    void DrawTabBody(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect, const QRegion& clip) override;
    void DrawTabContent(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect, const QRegion& clip) override;

    virtual ColorRef GetTabEdgeColor(TabStrip* ctrl, bool selected, bool disabled);
    virtual ColorRef GetTabHighlightColor(TabStrip* ctrl, bool selected, bool hovered, bool disabled, bool leftSide);
    virtual ColorRef GetTabOuterColor(TabStrip* ctrl, bool selected, bool hovered, bool disabled);
    virtual ColorRef GetTabInnerColor(TabStrip* ctrl, bool selected, bool hovered, bool disabled);

    // TabStripDraw
    int DrawsLeftToRight(TabStrip* ctrl) override { return 0; }
    void DrawTabsBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) override;
    void DrawPaneBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) override;

    // ITabCtrlRecalc
    int GetBorderWidth(TabStrip* ctrl, ITabCtrlRecalc* base) override { return 0; }
    SRect GetTabsAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override { return SRect{0, 0, 3, 0}; }
    SRect GetPaneAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    SRect GetTabPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    int GetTabExtraWidth(TabStrip* ctrl, ITabCtrlRecalc* base, TabItem* tab) override;
    int GetMinTabWidth(TabStrip* ctrl, ITabCtrlRecalc* base) override;

    // ITabCtrlBehavior
    TabItem* HitTest(TabStrip* ctrl, ITabCtrlBehavior* base, QPoint point) override;

    /// The tab's outline as 8 points and, when asked, the rectangle its gradient covers.
    void GetTabShape(TabStrip* ctrl, TabItem* tab, const SRect& rect, bool tabsOnTop, QPoint points[8],
                     SRect* bounds) const;

protected:
    /// The variant's colours; the classic variant's follow the system scheme.
    virtual SVS2008ClientColours Colours() const;
};

class TabStripStyle_VS2008_client_classic : public TabStripStyle_VS2008_client_base {};

class TabStripStyle_VS2008_client_blue : public TabStripStyle_VS2008_client_base {
protected:
    SVS2008ClientColours Colours() const override;
};

class TabStripStyle_VS2008_client_silver : public TabStripStyle_VS2008_client_base {
public:
    void DrawButtonFrame(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed) override;

protected:
    SVS2008ClientColours Colours() const override;
};

class TabStripStyle_VS2008_client_olive : public TabStripStyle_VS2008_client_base {
public:
    void DrawButtonFrame(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed) override;

protected:
    SVS2008ClientColours Colours() const override;
};

/// The colours of a bars style.
struct SVS2008BarsColours {
    ColorRef edgeHovered, edgeNormal;
    ColorRef topLit, topOther;  ///< lit: hovered and enabled
    ColorRef bottomLit, bottomOther;
    ColorRef warmOutline;  ///< 0: the framework's button frames; else warm frames with this outline
};

class TabStripStyle_VS2008_bars_base : public TabStripStyle_base, public TabStripRecalcStub {
public:
    ITabCtrlRecalc* GetRecalc() override { return static_cast<TabStripRecalcStub*>(this); }

    ColorRef GetTabTextColor(TabStrip* ctrl, TabItem* tab) override;
    void DrawTabBody(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect, const QRegion& clip) override;
    void DrawTabContent(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const SRect& rect, const QRegion& clip) override;
    void DrawButtonFrame(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed) override;

    virtual ColorRef GetBarEdgeColor(TabStrip* ctrl, bool hovered, TabItem* tab);
    virtual ColorRef GetBarTopColor(TabStrip* ctrl, bool hovered, bool disabled);
    virtual ColorRef GetBarBottomColor(TabStrip* ctrl, bool hovered, bool disabled);

    // TabStripDraw
    void DrawTabsBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) override;

    // ITabCtrlRecalc
    int GetBorderWidth(TabStrip* ctrl, ITabCtrlRecalc* base) override { return 0; }
    SRect GetTabsAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    SRect GetTabPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override;

protected:
    /// The variant's colours; the classic variant's follow the system scheme.
    virtual SVS2008BarsColours Colours() const;
    /// Rows from the band's pane-side edge to its line: 3 in the plain forms, 1 in custom1.
    virtual int BandLineInset() const { return 3; }
};

class TabStripStyle_VS2008_bars_custom1_base : public TabStripStyle_VS2008_bars_base {
public:
    void DrawPaneBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) override;
    SRect GetTabsAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override;
    SRect GetPaneAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) override;

protected:
    int BandLineInset() const override { return 1; }
};

SVS2008BarsColours VS2008BarsBlue();
SVS2008BarsColours VS2008BarsSilver();
SVS2008BarsColours VS2008BarsOlive();

class TabStripStyle_VS2008_bars_classic : public TabStripStyle_VS2008_bars_base {};
class TabStripStyle_VS2008_bars_blue : public TabStripStyle_VS2008_bars_base {
protected:
    SVS2008BarsColours Colours() const override { return VS2008BarsBlue(); }
};
class TabStripStyle_VS2008_bars_silver : public TabStripStyle_VS2008_bars_base {
protected:
    SVS2008BarsColours Colours() const override { return VS2008BarsSilver(); }
};
class TabStripStyle_VS2008_bars_olive : public TabStripStyle_VS2008_bars_base {
protected:
    SVS2008BarsColours Colours() const override { return VS2008BarsOlive(); }
};

class TabStripStyle_VS2008_bars_classic_custom1 : public TabStripStyle_VS2008_bars_custom1_base {};
class TabStripStyle_VS2008_bars_blue_custom1 : public TabStripStyle_VS2008_bars_custom1_base {
protected:
    SVS2008BarsColours Colours() const override { return VS2008BarsBlue(); }
};
class TabStripStyle_VS2008_bars_silver_custom1 : public TabStripStyle_VS2008_bars_custom1_base {
protected:
    SVS2008BarsColours Colours() const override { return VS2008BarsSilver(); }
};
class TabStripStyle_VS2008_bars_olive_custom1 : public TabStripStyle_VS2008_bars_custom1_base {
protected:
    SVS2008BarsColours Colours() const override { return VS2008BarsOlive(); }
};
