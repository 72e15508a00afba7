#pragma once
// TabStrip: a row of tabs (the tab band) above or below the widget of the selected tab (the pane).
// Each tab stands for a widget owned by someone else; the control only places, shows and hides
// those widgets. It draws nothing itself: every pixel comes from the drawing interface of its
// style, every metric from its layout interface, hit-testing, cursor and tooltip creation from
// further interfaces (TabStripInterfaces.h); what it fixes is its data, the tab operations, the
// layout, the order of the drawing calls, its mouse, keyboard and timer behaviour and the saving
// of the tab order.
#include "ControlSupport.h"
#include "GdiDC.h"
#include "Hooks.h"
#include "TabStripInterfaces.h"

#include <QByteArray>
#include <QCursor>
#include <QFont>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QDataStream;
class QSettings;

class TabStrip : public QWidget,
                 public TabStripButtonPolicy,
                 public ActivityHook::INotify,
                 public KeyboardHook::Notify {
public:
    /// The control's built-in defaults for layout, behaviour and tooltip creation.
    class Service : public ITabCtrlRecalc, public ITabCtrlBehavior, public ITabCtrlToolTip {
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
        TabItem* HitTest(TabStrip* ctrl, ITabCtrlBehavior* base, QPoint point) override;
        bool SetCursor(TabStrip* ctrl, ITabCtrlBehavior* base) override;
        TabToolTip* CreateToolTip(TabStrip* ctrl, ITabCtrlToolTip* base) override;

    private:
        std::unique_ptr<TabToolTip> tooltip_;
    };

    /// Values of the hovered and pushed objects that stand for the four buttons (a tab is held by
    /// its address, which never takes these values).
    static constexpr std::uintptr_t kCloseButton = 1;
    static constexpr std::uintptr_t kMenuButton = 2;
    static constexpr std::uintptr_t kScrollLeftButton = 3;
    static constexpr std::uintptr_t kScrollRightButton = 4;
    static constexpr bool IsButton(std::uintptr_t object) { return object >= kCloseButton && object <= kScrollRightButton; }

    /// Timer ids: first-repeat delays and repeats of the scroll-left and scroll-right buttons.
    static constexpr int kTimerScrollLeftDelay = 1;
    static constexpr int kTimerScrollLeftRepeat = 2;
    static constexpr int kTimerScrollRightDelay = 3;
    static constexpr int kTimerScrollRightRepeat = 4;

    explicit TabStrip(QWidget* parent = nullptr);
    ~TabStrip() override;

    // ---- creation and style ----
    /// Makes the control a child of `parent` at `rect` with the control id `id`: default fonts
    /// where none is set, the tooltip with its one tool, the buttons' default tooltip texts, and
    /// the activity registration when watching. False when the tooltip tool cannot be added.
    bool Create(QWidget* parent, const QRect& rect, int id, bool visible = true);
    /// Runs the end of the control's life early: all tabs deleted, cursor dropped, hooks left.
    void Destroy();
    bool IsCreated() const { return created_; }
    /// Takes the style's four interfaces (null answers select the control's Service). No layout
    /// or repaint follows: call Refresh.
    void SetStyle(ITabCtrlStyle* style);
    bool SetNormalFont(const QFont& font);
    bool SetSelectedFont(const QFont& font);
    /// Lays out; with redraw, also repaints the whole control.
    void Refresh(bool redraw);

    // ---- tabs (positions count from 0, leftmost first) ----
    TabItem* AddTab(QWidget* window, const QString& text, int image);
    /// Inserts before position `before` (the end allowed; beyond it means the end).
    TabItem* InsertTab(int before, QWidget* window, const QString& text, int image);
    /// Inserts before the tab `before` (the end when it is not a tab of the control).
    TabItem* InsertTab(TabItem* before, QWidget* window, const QString& text, int image);
    void DeleteTab(TabItem* tab);
    void DeleteAllTabs();
    void MoveTabBefore(TabItem* before, TabItem* tab);
    void MoveTabAfter(TabItem* after, TabItem* tab);

    TabItem* GetFirstEnabledTab() const;
    TabItem* GetPrevEnabledTab(const TabItem* tab) const;
    TabItem* GetNextEnabledTab(const TabItem* tab) const;
    int GetTabIndex(const TabItem* tab) const;
    bool IsTabExist(const TabItem* tab) const { return GetTabIndex(tab) >= 0; }
    TabItem* GetTabByWindowId(int id) const;
    TabItem* GetTabByWindowId(int id, const TabItem* skip) const;
    bool GetTabByWindowId(int id, TabItem** tab, int* position) const;
    /// 0 when a and b are the same tab, -1 when a comes first or neither is found, 1 when b
    /// comes first.
    int CompareTabs(const TabItem* a, const TabItem* b) const;
    int GetTabCount() const { return int(tabs_.size()); }
    TabItem* GetTab(int position) const;
    TabItem* GetSelectedTab() const { return selected_; }
    std::uintptr_t GetHoveredObject() const { return hovered_; }
    std::uintptr_t GetPushedObject() const { return pushed_; }
    /// The hovered object when it is a tab, else null.
    TabItem* GetHoveredTab() const { return AsTab(hovered_); }
    TabItem* GetPushedTab() const { return AsTab(pushed_); }

    int CalcTabWidth(TabItem* tab);
    void UpdateTabWidths();
    int GetFullTabsWidth();

    // ---- layout ----
    void RecalcLayout(bool redraw);
    SRect GetTabBandRect() const { return tabBand_; }
    SRect GetTabsAreaRect() const { return tabsArea_; }
    SRect GetPaneAreaRect() const { return paneArea_; }
    SRect GetCloseButtonRect() const { return closeRect_; }
    SRect GetMenuButtonRect() const { return menuRect_; }
    SRect GetScrollLeftButtonRect() const { return scrollLeftRect_; }
    SRect GetScrollRightButtonRect() const { return scrollRightRect_; }
    SRect ClientRect() const { return SRect{0, 0, width(), height()}; }
    int GetScrollOffset() const { return scrollOffset_; }
    /// Shifts the row (scroll mode); the next layout clamps it.
    void SetScrollOffset(int offset) { scrollOffset_ = offset; }
    int GetMaxScrollOffset() const { return maxScrollOffset_; }
    bool AreTabsHidden() const { return tabsHidden_; }
    bool CanScrollLeft() const { return canScrollLeft_; }
    bool CanScrollRight() const { return canScrollRight_; }

    // ---- options (take effect at the next layout and repaint) ----
    bool IsTabsAtBottom() const { return tabsAtBottom_; }
    void SetTabsAtBottom(bool bottom) { tabsAtBottom_ = bottom; }
    bool IsScrollMode() const { return scrollMode_; }
    void SetScrollMode(bool scroll) { scrollMode_ = scroll; }
    bool IsShowBorder() const { return showBorder_; }
    void SetShowBorder(bool on) { showBorder_ = on; }
    bool IsEqualTabWidths() const { return equalTabWidths_; }
    void SetEqualTabWidths(bool on) { equalTabWidths_ = on; }
    bool IsAllowDragging() const { return allowDragging_; }
    void SetAllowDragging(bool on) { allowDragging_ = on; }
    bool IsHideSingleTab() const { return hideSingleTab_; }
    void SetHideSingleTab(bool on) { hideSingleTab_ = on; }
    bool IsShowCloseButton() const { return showCloseButton_; }
    void SetShowCloseButton(bool on) { showCloseButton_ = on; }
    bool IsShowMenuButton() const { return showMenuButton_; }
    void SetShowMenuButton(bool on) { showMenuButton_ = on; }
    bool IsShowScrollButtons() const { return showScrollButtons_; }
    void SetShowScrollButtons(bool on) { showScrollButtons_ = on; }
    bool IsShowTooltips() const { return showTooltips_; }
    void SetShowTooltips(bool on) { showTooltips_ = on; }
    int GetScrollStep() const { return scrollStep_; }
    void SetScrollStep(int pixels) { scrollStep_ = pixels; }
    const TabImageList& GetNormalImageList() const { return normalImages_; }
    void SetNormalImageList(TabImageList list) { normalImages_ = std::move(list); }
    const TabImageList& GetDisabledImageList() const { return disabledImages_; }
    void SetDisabledImageList(TabImageList list) { disabledImages_ = std::move(list); }
    /// Glyphs of the buttons: 0 close, 1 menu, 2 menu while tabs are hidden, 3 and 4 scroll left
    /// (enabled, disabled), 5 and 6 scroll right.
    const TabImageList& GetButtonImageList() const { return buttonImages_; }
    void SetButtonImageList(TabImageList list) { buttonImages_ = std::move(list); }
    const std::optional<QCursor>& GetTabCursor() const { return tabCursor_; }
    void SetTabCursor(std::optional<QCursor> cursor) { tabCursor_ = std::move(cursor); }
    /// Tooltip text of one of the four buttons.
    QString GetButtonToolTipText(std::uintptr_t button) const;
    void SetButtonToolTipText(std::uintptr_t button, const QString& text);
    TabStripButtonPolicy* GetAbility() const { return ability_; }
    void SetAbility(TabStripButtonPolicy* ability) { ability_ = ability ? ability : this; }
    TabStripNotify* GetNotify() const { return notify_; }
    void SetNotify(TabStripNotify* notify) { notify_ = notify; }
    const QFont& GetNormalFont() const;
    const QFont& GetSelectedFont() const;

    // ---- focus watching ----
    bool IsWatchActivity() const { return watchActivity_; }
    void SetWatchActivity(bool watch);
    bool IsActive() const { return active_; }

    // ---- interfaces in use ----
    TabStripDraw* GetDrawInterface() const { return draw_; }
    ITabCtrlRecalc* GetRecalcInterface() const { return recalc_; }
    ITabCtrlBehavior* GetBehaviorInterface() const { return behavior_; }
    ITabCtrlToolTip* GetToolTipInterface() const { return tooltipIf_; }
    Service& GetService() { return service_; }
    TabToolTip* GetToolTipControl() const { return tooltip_; }

    // ---- painting ----
    /// The control's picture as its style paints it (black where the style paints nothing).
    QImage RenderImage();
    /// Runs the drawing calls in their fixed order onto `dc`.
    void PaintTo(GdiDC& dc);
    /// Measures a text in a font (the font's metrics; a test may measure differently).
    virtual QSize TextExtent(const QFont& font, const QString& text) const;

    // ---- input (client coordinates) ----
    void OnMouseMove(QPoint point);
    void OnLButtonDown(QPoint point);
    void OnLButtonDblClk(QPoint point);
    void OnLButtonUp(QPoint point);
    void OnRButtonDown(QPoint point);
    void OnRButtonUp(QPoint point);
    void OnMButtonDown(QPoint point);
    /// Another window took the mouse while the control held it.
    void OnCaptureChanged();
    void OnMouseLeave();
    void OnTimer(int id);
    bool HasCapture() const { return captured_; }
    bool IsDragging() const { return dragging_; }
    const ControlTimers& GetTimers() const { return timers_; }
    /// The text the tooltip shows for the hovered object (empty for none).
    QString GetToolTipText();
    /// Where the mouse was last seen over the control (client coordinates).
    QPoint GetLastMousePoint() const { return lastMouse_; }

    // ---- state saving: count, the selected position when there are several tabs, the ids ----
    bool SaveState(QDataStream& out) const;
    bool SaveState(QSettings& profile, const QString& section, const QString& entry) const;
    bool LoadState(QDataStream& in);
    bool LoadState(QSettings& profile, const QString& section, const QString& entry);

    // ---- parts of the interfaces it implements ----
    bool CanShowCloseButton(TabStrip* ctrl) override { return true; }
    bool CanShowMenuButton(TabStrip* ctrl) override { return true; }
    bool CanShowScrollButtons(TabStrip* ctrl) override { return true; }
    void OnActivityChange(bool active, QWidget* window) override;
    void OnKeyDown(std::uint32_t virtualKey, std::uint32_t keyData) override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    bool event(QEvent* event) override;

private:
    static TabItem* AsTab(std::uintptr_t object) {
        return object && !IsButton(object) ? reinterpret_cast<TabItem*>(object) : nullptr;
    }
    static std::uintptr_t AsObject(const TabItem* tab) { return reinterpret_cast<std::uintptr_t>(tab); }
    /// Places the selected tab's window in the pane and shows it; hides `replaced`'s window.
    void ActivatePane(TabItem* replaced, bool redraw);
    void PlaceInPane(TabItem* tab, bool redraw);
    void LayoutScrolledTabs(const SRect& margins);
    void LayoutShrunkTabs(const SRect& margins, int total, int visible);
    void MoveTabTo(TabItem* tab, int position);
    void LeftButtonDown(QPoint point, bool doubleClick);
    void SelectHoveredTab();
    void UpdateHover(QPoint point);
    void RepaintNow();
    void FocusSelectedPane();
    void StartDrag(TabItem* tab, QPoint point);
    void CancelDrag(TabItem* tab);
    void StopButtonTimers(std::uintptr_t button);
    void Capture() { captured_ = true; }
    void ReleaseCapture() { captured_ = false; }
    QPoint ToScreen(QPoint point) const { return mapToGlobal(point); }

    bool tabsAtBottom_ = false;
    bool scrollMode_ = false;
    TabImageList normalImages_;
    TabImageList disabledImages_;
    TabImageList buttonImages_;
    std::optional<QFont> normalFont_;
    std::optional<QFont> selectedFont_;
    std::optional<QCursor> tabCursor_;
    QString tooltipBuffer_;
    QString closeTip_, menuTip_, scrollLeftTip_, scrollRightTip_;
    bool showBorder_ = true;
    bool equalTabWidths_ = false;
    bool allowDragging_ = false;
    bool hideSingleTab_ = false;
    bool showCloseButton_ = true;
    bool showMenuButton_ = true;
    bool showScrollButtons_ = true;
    bool showTooltips_ = true;
    int scrollStep_ = 15;
    TabStripDraw* draw_ = nullptr;
    ITabCtrlRecalc* recalc_ = nullptr;
    ITabCtrlBehavior* behavior_ = nullptr;
    ITabCtrlToolTip* tooltipIf_ = nullptr;
    TabStripButtonPolicy* ability_ = nullptr;
    TabStripNotify* notify_ = nullptr;
    TabItem* selected_ = nullptr;
    std::uintptr_t hovered_ = 0;
    std::uintptr_t pushed_ = 0;
    int scrollOffset_ = 0;
    int maxScrollOffset_ = 0;
    bool tabsHidden_ = false;
    bool canScrollLeft_ = false;
    bool canScrollRight_ = false;
    bool dragging_ = false;
    QPoint press_;
    bool watchActivity_ = false;
    bool active_ = false;
    SRect tabBand_, tabsArea_, paneArea_, closeRect_, menuRect_, scrollLeftRect_, scrollRightRect_;
    TabToolTip* tooltip_ = nullptr;
    std::vector<std::unique_ptr<TabItem>> tabs_;
    ActivityHook activityHook_;
    KeyboardHook keyboardHook_;
    std::vector<TabItem*> savedOrder_;
    bool* alive_ = nullptr;
    Service service_;

    bool created_ = false;
    bool captured_ = false;
    QPoint lastMouse_{-1, -1};
    ControlTimers timers_;
};
