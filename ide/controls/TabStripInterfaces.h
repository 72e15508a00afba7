#pragma once
// What the tab control delegates and reports: its look (TabStripDraw), its metrics
// (ITabCtrlRecalc), its hit-testing and cursor (ITabCtrlBehavior), the creation of its tooltip
// (ITabCtrlToolTip), which buttons it may show (TabStripButtonPolicy) and the owner's receiver of
// its events (TabStripNotify). A style hands the first four to the control through ITabCtrlStyle.
// The layout, behaviour and tooltip operations get the control's own defaults as `base`, to which
// an implementation may fall back (passing null as base when it does).
#include "GdiTypes.h"

#include <QImage>
#include <QPointer>
#include <QRegion>
#include <QSize>
#include <QString>
#include <QWidget>

#include <cstdint>

class GdiDC;
class TabStrip;

/// One tab: a pane widget owned by someone else, and how the tab shows.
struct TabItem {
    QPointer<QWidget> window;   ///< the pane shown while the tab is selected; not owned
    int image = -1;             ///< index in the image list for the tab's state; -1 for none
    QString text;               ///< label drawn on the tab
    QString tooltipText;        ///< the tab's own tooltip; empty by default
    bool disabled = false;      ///< cannot be selected by a click; skipped when a selection is chosen
    std::uintptr_t data = 0;    ///< the owner's value; the control never reads it
    SRect rect;                 ///< content rectangle in client coordinates (margins excluded), from the layout
    int width = 0;              ///< content width, from the layout
};

/// A strip of equally sized images (a tab or button image list). Images with an alpha channel are
/// drawn masked by it; without one they are copied whole.
class TabImageList {
public:
    TabImageList() = default;
    /// Cuts `strip` into images of `imageSize`, left to right.
    TabImageList(QImage strip, QSize imageSize) : strip_(std::move(strip)), size_(imageSize) {}
    /// Whether the list holds images at all.
    bool IsValid() const { return !strip_.isNull() && size_.width() > 0 && size_.height() > 0; }
    QSize ImageSize() const { return IsValid() ? size_ : QSize(0, 0); }
    int Count() const { return IsValid() ? strip_.width() / size_.width() : 0; }
    /// The image at `index` (null when out of range).
    QImage Image(int index) const;
    /// Draws image `index` with its top-left at `at`, blending by its alpha.
    void Draw(GdiDC& dc, int index, QPoint at) const;

private:
    QImage strip_;
    QSize size_;
};

/// The tooltip of a tab control: one tool whose rectangle is the tab band and whose text the
/// control supplies when the tip is about to show.
class TabToolTip {
public:
    explicit TabToolTip(QWidget* owner) : owner_(owner) {}
    virtual ~TabToolTip() = default;
    /// Whether the tooltip can show anything (its owner still exists).
    bool HasWindow() const { return !owner_.isNull(); }
    /// Adds the one tool (false when the tooltip has no window).
    bool AddTool(const SRect& rect);
    bool HasTool() const { return hasTool_; }
    void SetToolRect(const SRect& rect) { rect_ = rect; }
    SRect ToolRect() const { return rect_; }
    /// Shows `text` at a screen point (hides the tip for an empty text).
    void Show(QPoint screenPoint, const QString& text);
    /// Hides a showing tip of this owner.
    void Pop();
    bool IsShowing() const { return showing_; }

private:
    QPointer<QWidget> owner_;
    SRect rect_;
    bool hasTool_ = false;
    bool showing_ = false;
};

/// The look of a tab control: called only while it paints.
class TabStripDraw {
public:
    virtual ~TabStripDraw() = default;
    /// 1: unselected tabs are painted first to last; any other value: last to first.
    virtual int DrawsLeftToRight(TabStrip* ctrl) = 0;
    virtual void OnPaintBegin(TabStrip* ctrl, GdiDC& dc) = 0;
    virtual void DrawFrame(TabStrip* ctrl, GdiDC& dc, const SRect& rect) = 0;
    virtual void DrawTabsBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) = 0;
    /// `clip` is the tabs area, already selected into dc, as is the tab's font.
    virtual void DrawTab(TabStrip* ctrl, GdiDC& dc, TabItem* tab, const QRegion& clip) = 0;
    virtual void DrawCloseButton(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed) = 0;
    virtual void DrawMenuButton(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed,
                                bool tabsHidden) = 0;
    virtual void DrawScrollLeftButton(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed,
                                      bool canScroll) = 0;
    virtual void DrawScrollRightButton(TabStrip* ctrl, GdiDC& dc, const SRect& rect, bool hover, bool pushed,
                                       bool canScroll) = 0;
    virtual void DrawPaneBackground(TabStrip* ctrl, GdiDC& dc, const SRect& rect) = 0;
    virtual void OnPaintEnd(TabStrip* ctrl, GdiDC& dc) = 0;
};

/// The layout metrics of a tab control. Paddings and margins are distances per side.
class ITabCtrlRecalc {
public:
    virtual ~ITabCtrlRecalc() = default;
    virtual int GetBorderWidth(TabStrip* ctrl, ITabCtrlRecalc* base) = 0;
    virtual SRect GetTabsAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) = 0;
    virtual SRect GetPaneAreaPadding(TabStrip* ctrl, ITabCtrlRecalc* base) = 0;
    virtual SRect GetTabMargins(TabStrip* ctrl, ITabCtrlRecalc* base) = 0;
    virtual SRect GetTabPadding(TabStrip* ctrl, ITabCtrlRecalc* base) = 0;
    virtual int GetImageTextGap(TabStrip* ctrl, ITabCtrlRecalc* base) = 0;
    virtual int GetTabExtraWidth(TabStrip* ctrl, ITabCtrlRecalc* base, TabItem* tab) = 0;
    virtual int GetMinTabWidth(TabStrip* ctrl, ITabCtrlRecalc* base) = 0;
    virtual SRect GetScrollLeftButtonMargins(TabStrip* ctrl, ITabCtrlRecalc* base) = 0;
    virtual SRect GetScrollRightButtonMargins(TabStrip* ctrl, ITabCtrlRecalc* base) = 0;
    virtual SRect GetMenuButtonMargins(TabStrip* ctrl, ITabCtrlRecalc* base) = 0;
    virtual SRect GetCloseButtonMargins(TabStrip* ctrl, ITabCtrlRecalc* base) = 0;
};

/// Hit-testing and the cursor of a tab control.
class ITabCtrlBehavior {
public:
    virtual ~ITabCtrlBehavior() = default;
    /// The tab under a client point, or null.
    virtual TabItem* HitTest(TabStrip* ctrl, ITabCtrlBehavior* base, QPoint point) = 0;
    /// Sets the cursor for the mouse's position; false when it left it to the default.
    virtual bool SetCursor(TabStrip* ctrl, ITabCtrlBehavior* base) = 0;
};

/// Creates the tooltip of a tab control (asked once, when the control is created).
class ITabCtrlToolTip {
public:
    virtual ~ITabCtrlToolTip() = default;
    virtual TabToolTip* CreateToolTip(TabStrip* ctrl, ITabCtrlToolTip* base) = 0;
};

/// What a style offers the control; a null answer leaves that part to the control's defaults.
class ITabCtrlStyle {
public:
    virtual ~ITabCtrlStyle() = default;
    virtual TabStripDraw* GetDraw() = 0;
    virtual ITabCtrlRecalc* GetRecalc() = 0;
    virtual ITabCtrlBehavior* GetBehavior() = 0;
    virtual ITabCtrlToolTip* GetToolTip() = 0;
};

/// Which buttons a control may show at all.
class TabStripButtonPolicy {
public:
    virtual ~TabStripButtonPolicy() = default;
    virtual bool CanShowCloseButton(TabStrip* ctrl) = 0;
    virtual bool CanShowMenuButton(TabStrip* ctrl) = 0;
    virtual bool CanShowScrollButtons(TabStrip* ctrl) = 0;
};

/// The owner's receiver of a tab control's events. Points are screen coordinates. Only the close
/// and menu notifications may destroy the control.
class TabStripNotify {
public:
    virtual ~TabStripNotify() = default;
    virtual void OnTabPreCreate(TabStrip* ctrl, QWidget* window, const QString& text, int image) {}
    virtual void OnTabPostCreate(TabStrip* ctrl, TabItem* tab) {}
    virtual void OnTabPreDestroy(TabStrip* ctrl, TabItem* tab) {}
    virtual void OnCloseButtonClicked(TabStrip* ctrl, const SRect& rect, QPoint point) {}
    virtual void OnMenuButtonClicked(TabStrip* ctrl, const SRect& rect, QPoint point) {}
    virtual void OnTabSelected(TabStrip* ctrl, TabItem* tab) {}
    virtual void OnLButtonDown(TabStrip* ctrl, TabItem* tab, QPoint point) {}
    virtual void OnLButtonDblClk(TabStrip* ctrl, TabItem* tab, QPoint point) {}
    virtual void OnRButtonDown(TabStrip* ctrl, TabItem* tab, QPoint point) {}
    virtual void OnRButtonUp(TabStrip* ctrl, TabItem* tab, QPoint point) {}
    virtual void OnStartDrag(TabStrip* ctrl, TabItem* tab, QPoint point) {}
    virtual void OnDrag(TabStrip* ctrl, TabItem* tab, QPoint point, bool outside) {}
    virtual void OnFinishDrag(TabStrip* ctrl, TabItem* tab, bool cancelled) {}
};
