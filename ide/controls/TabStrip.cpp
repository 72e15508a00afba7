/*
 * Lays out, paints and manages a strip of tabs whose selected tab shows its window in a pane
 * beside it. Tab edits change only the list, the selection and the related state; RecalcLayout
 * then picks a valid selection, computes the rectangles and swaps the pane windows, so Refresh
 * should follow an edit or a style change. Measurements, hit testing and tooltips go through
 * interfaces that a style may supply, with the built-in Service filling the gaps, while drawing
 * has no fallback. PaintTo relies on the rectangles from the last layout. hovered_ and pushed_
 * each hold one number: 0 for nothing, a button code, or a tab turned into a number by AsObject.
 */
#include "TabStrip.h"

#include <QApplication>
#include <QPainter>
#include <QToolTip>

#include <algorithm>

// ---- image lists and the tooltip ---------------------------------------------------------------

QImage TabImageList::Image(int index) const {
    if (index < 0 || index >= Count()) return QImage();
    // The images lie side by side in one strip, so with 16-pixel images index 2 is cut from x =
    // 32. An index out of range gives a null image.
    return strip_.copy(index * size_.width(), 0, size_.width(), size_.height());
}

void TabImageList::Draw(GdiDC& dc, int index, QPoint at) const {
    if (index < 0 || index >= Count()) return;
    // Draws straight from the strip, without the copy that Image makes.
    dc.DrawImage(at, strip_, QRect(index * size_.width(), 0, size_.width(), size_.height()));
}

bool TabToolTip::AddTool(const SRect& rect) {
    if (!HasWindow()) return false;
    rect_ = rect;
    hasTool_ = true;
    return true;
}

void TabToolTip::Show(QPoint screenPoint, const QString& text) {
    // An empty text takes down a tip that is already up, so moving on to something without a tip
    // leaves no old text behind.
    if (!HasWindow() || text.isEmpty()) {
        Pop();
        return;
    }
    // Qt hides the tip by itself once the mouse leaves rect_, which is in the owner's coordinates;
    // a stale rectangle would make tips vanish too early or linger.
    QToolTip::showText(screenPoint, text, owner_, rect_.ToQRect());
    showing_ = true;
}

void TabToolTip::Pop() {
    // QToolTip is shared by the whole application, so a strip that has not shown a tip of its own
    // must not hide one.
    if (showing_ && QToolTip::isVisible()) QToolTip::hideText();
    showing_ = false;
}

// ---- the Service -------------------------------------------------------------------------------

int TabStrip::Service::GetBorderWidth(TabStrip*, ITabCtrlRecalc*) { return 1; }

SRect TabStrip::Service::GetTabsAreaPadding(TabStrip* ctrl, ITabCtrlRecalc*) {
    // Left, top, right, bottom: the two-pixel side faces the pane in both cases, the top for tabs
    // at the bottom and the bottom for tabs at the top.
    return ctrl->IsTabsAtBottom() ? SRect{3, 2, 3, 1} : SRect{3, 1, 3, 2};
}

SRect TabStrip::Service::GetPaneAreaPadding(TabStrip*, ITabCtrlRecalc*) { return SRect{}; }
SRect TabStrip::Service::GetTabMargins(TabStrip*, ITabCtrlRecalc*) { return SRect{}; }
SRect TabStrip::Service::GetTabPadding(TabStrip*, ITabCtrlRecalc*) { return SRect{5, 3, 5, 3}; }
int TabStrip::Service::GetImageTextGap(TabStrip*, ITabCtrlRecalc*) { return 3; }
int TabStrip::Service::GetTabExtraWidth(TabStrip*, ITabCtrlRecalc*, TabItem*) { return 0; }

int TabStrip::Service::GetMinTabWidth(TabStrip* ctrl, ITabCtrlRecalc*) {
    // Asks for the padding through the active recalculation interface, not this class's own
    // method, so a style that changes only the padding also changes this minimum. With 16-pixel
    // images and the default padding it is 16 + 5 + 5 = 26.
    const SRect q = ctrl->GetRecalcInterface()->GetTabPadding(ctrl, &ctrl->GetService());
    const int images =
        std::max(ctrl->GetNormalImageList().ImageSize().width(), ctrl->GetDisabledImageList().ImageSize().width());
    return images + q.left + q.right;
}

SRect TabStrip::Service::GetScrollLeftButtonMargins(TabStrip*, ITabCtrlRecalc*) { return SRect{8, 0, 0, 0}; }
SRect TabStrip::Service::GetScrollRightButtonMargins(TabStrip*, ITabCtrlRecalc*) { return SRect{}; }
SRect TabStrip::Service::GetMenuButtonMargins(TabStrip*, ITabCtrlRecalc*) { return SRect{8, 0, 0, 0}; }
SRect TabStrip::Service::GetCloseButtonMargins(TabStrip*, ITabCtrlRecalc*) { return SRect{2, 0, 2, 0}; }

TabItem* TabStrip::Service::HitTest(TabStrip* ctrl, ITabCtrlBehavior*, QPoint point) {
    // Scrolled tabs keep rectangles that run past the tabs area and under the buttons, so a point
    // outside the area must be refused before the tabs are searched.
    if (!ctrl->GetTabsAreaRect().Contains(point)) return nullptr;
    for (int i = 0; i < ctrl->GetTabCount(); ++i)
        if (ctrl->GetTab(i)->rect.Contains(point)) return ctrl->GetTab(i);
    return nullptr;
}

bool TabStrip::Service::SetCursor(TabStrip* ctrl, ITabCtrlBehavior*) {
    if (!ctrl->GetTabCursor()) return false;
    // The mouse's last position over the control stands for the cursor position: it is what the
    // move that asks for the cursor reported.
    const QPoint point = ctrl->GetLastMousePoint();
    // Uses the active behavior's hit test, so the cursor appears over the same shapes that a style
    // treats as tabs.
    if (!ctrl->GetBehaviorInterface()->HitTest(ctrl, &ctrl->GetService(), point)) return false;
    ctrl->setCursor(*ctrl->GetTabCursor());
    return true;
}

TabToolTip* TabStrip::Service::CreateToolTip(TabStrip* ctrl, ITabCtrlToolTip*) {
    // The Service owns the tooltip and the strip gets a plain pointer; a second call frees the
    // earlier object and leaves old pointers to it dangling.
    tooltip_ = std::make_unique<TabToolTip>(ctrl);
    return tooltip_.get();
}

// ---- creation and style ------------------------------------------------------------------------

TabStrip::TabStrip(QWidget* parent) : QWidget(parent), timers_(this) {
    // The Service stands in from the start, so these three interface pointers are never null and
    // callers use them unchecked.
    recalc_ = &service_;
    behavior_ = &service_;
    tooltipIf_ = &service_;
    ability_ = this;
    setMouseTracking(true);
}

TabStrip::~TabStrip() {
    // Destroy leaves the activity hook only while watchActivity_ is set and does not touch the
    // keyboard hook, hence the separate checks that follow.
    if (created_) Destroy();
    // Receivers are held by address: never leave one behind in a hook.
    if (activityHook_.IsExist(this)) activityHook_.Delete(this);
    if (keyboardHook_.IsExist(this)) keyboardHook_.Delete(this);
}

bool TabStrip::Create(QWidget* parent, const QRect& rect, int id, bool visible) {
    if (!normalFont_) normalFont_ = QApplication::font();
    if (!selectedFont_) selectedFont_ = QApplication::font();
    if (parent != parentWidget()) setParent(parent);
    setGeometry(rect);
    SetControlId(this, id);
    created_ = true;
    setVisible(visible);
    // The tooltip is made once, here, by the interface in force at this moment. SetStyle does not
    // make a new one, so a style with its own tooltip has to be set before Create.
    tooltip_ = tooltipIf_->CreateToolTip(this, &service_);
    if (tooltip_ && tooltip_->HasWindow() && !tooltip_->AddTool(SRect{})) return false;
    // Only empty texts get a default, so texts set before Create survive. A text emptied after
    // Create stays empty, and then that button shows no tip.
    if (closeTip_.isEmpty()) closeTip_ = QStringLiteral("Close");
    if (menuTip_.isEmpty()) menuTip_ = QStringLiteral("Menu");
    if (scrollLeftTip_.isEmpty()) scrollLeftTip_ = QStringLiteral("Scroll Left");
    if (scrollRightTip_.isEmpty()) scrollRightTip_ = QStringLiteral("Scroll Right");
    if (watchActivity_) activityHook_.Add(this, this);
    return true;
}

void TabStrip::Destroy() {
    if (!created_) return;
    // Tabs go first, while the strip is still marked as created, so that listeners are told of
    // each one and a press or drag in progress is ended.
    DeleteAllTabs();
    tabCursor_.reset();
    if (watchActivity_ && activityHook_.IsExist(this)) activityHook_.Delete(this);
    // Whoever still holds the flag behind alive_ can see from it that the strip was torn down; the
    // pointer is dropped so that it is written only once.
    if (alive_) *alive_ = false;
    alive_ = nullptr;
    timers_.StopAll();
    created_ = false;
}

void TabStrip::SetStyle(ITabCtrlStyle* style) {
    // Without a style, or with one that offers no drawing interface, draw_ is null and nothing is
    // painted. The strip keeps plain pointers to the style's interfaces and does not own them, so
    // they must outlive their use here.
    draw_ = style ? style->GetDraw() : nullptr;
    ITabCtrlRecalc* recalc = style ? style->GetRecalc() : nullptr;
    recalc_ = recalc ? recalc : &service_;
    ITabCtrlBehavior* behavior = style ? style->GetBehavior() : nullptr;
    behavior_ = behavior ? behavior : &service_;
    ITabCtrlToolTip* tooltip = style ? style->GetToolTip() : nullptr;
    tooltipIf_ = tooltip ? tooltip : &service_;
}

bool TabStrip::SetNormalFont(const QFont& font) {
    normalFont_ = font;
    return true;
}

bool TabStrip::SetSelectedFont(const QFont& font) {
    selectedFont_ = font;
    return true;
}

// Until a font is set, or Create fills in the application's font, the widget's own font is used.
const QFont& TabStrip::GetNormalFont() const { return normalFont_ ? *normalFont_ : font(); }
const QFont& TabStrip::GetSelectedFont() const { return selectedFont_ ? *selectedFont_ : font(); }

void TabStrip::Refresh(bool redraw) {
    RecalcLayout(redraw);
    if (redraw) update();
}

QString TabStrip::GetButtonToolTipText(std::uintptr_t button) const {
    switch (button) {
    case kCloseButton: return closeTip_;
    case kMenuButton: return menuTip_;
    case kScrollLeftButton: return scrollLeftTip_;
    case kScrollRightButton: return scrollRightTip_;
    default: return QString();
    }
}

void TabStrip::SetButtonToolTipText(std::uintptr_t button, const QString& text) {
    switch (button) {
    case kCloseButton: closeTip_ = text; break;
    case kMenuButton: menuTip_ = text; break;
    case kScrollLeftButton: scrollLeftTip_ = text; break;
    case kScrollRightButton: scrollRightTip_ = text; break;
    default: break;
    }
}

// ---- tabs --------------------------------------------------------------------------------------

TabItem* TabStrip::AddTab(QWidget* window, const QString& text, int image) {
    return InsertTab(GetTabCount(), window, text, image);
}

TabItem* TabStrip::InsertTab(TabItem* before, QWidget* window, const QString& text, int image) {
    // A null or unknown tab has index -1, which here means append.
    const int at = GetTabIndex(before);
    return InsertTab(at < 0 ? GetTabCount() : at, window, text, image);
}

TabItem* TabStrip::InsertTab(int before, QWidget* window, const QString& text, int image) {
    if (notify_) notify_->OnTabPreCreate(this, window, text, image);
    auto tab = std::make_unique<TabItem>();
    tab->window = window;
    tab->text = text;
    tab->image = image;
    const int at = std::clamp(before, 0, GetTabCount());
    TabItem* item = tab.get();
    tabs_.insert(tabs_.begin() + at, std::move(tab));
    // With a selection in place the newcomer never takes it, and its window is hidden because only
    // the selected tab's window belongs in the pane. Otherwise the first enabled tab is selected,
    // which need not be the new one; its window is placed by the next layout.
    if (selected_) {
        if (window) window->hide();
    } else {
        selected_ = GetFirstEnabledTab();
    }
    if (notify_) notify_->OnTabPostCreate(this, item);
    return item;
}

void TabStrip::DeleteTab(TabItem* tab) {
    const int at = GetTabIndex(tab);
    if (at < 0) return;
    if (pushed_ == AsObject(tab)) {
        // Cleared before the capture is released, so code that runs during the release finds
        // nothing pressed.
        pushed_ = 0;
        ReleaseCapture();
        if (dragging_) CancelDrag(tab);
    }
    if (hovered_ == AsObject(tab)) hovered_ = 0;
    if (selected_ == tab) {
        // Prefers the next enabled tab, then the previous one, and ends with no selection if there
        // is neither. This must happen while the tab is still in the list, since both searches
        // start from its position.
        TabItem* next = GetNextEnabledTab(tab);
        selected_ = next ? next : GetPrevEnabledTab(tab);
    }
    if (tab->window && tab->window->parentWidget() == this) tab->window->hide();
    // Listeners run while the tab is still in the list and valid, but the selection has already
    // moved on.
    if (notify_) notify_->OnTabPreDestroy(this, tab);
    // A drag of another tab may still be cancelled: its saved order must not keep a freed tab.
    savedOrder_.erase(std::remove(savedOrder_.begin(), savedOrder_.end(), tab), savedOrder_.end());
    // The index is looked up again because cancelling a drag or the listener may have changed the
    // order since `at` was taken.
    tabs_.erase(tabs_.begin() + GetTabIndex(tab));
    if (tabs_.empty()) {
        scrollOffset_ = 0;
        tabsHidden_ = canScrollLeft_ = canScrollRight_ = false;
    }
}

void TabStrip::DeleteAllTabs() {
    if (IsButton(pushed_)) {
        // A held button has timers running; they are stopped here so that they do not keep acting
        // for a button that is no longer pressed.
        StopButtonTimers(pushed_);
        pushed_ = 0;
        ReleaseCapture();
    } else if (TabItem* tab = AsTab(pushed_)) {
        pushed_ = 0;
        ReleaseCapture();
        if (dragging_) CancelDrag(tab);
    }
    for (auto& tab : tabs_) {
        // The loop walks tabs_ itself, so a listener must not add, delete or move tabs from this
        // call. The whole list and the old selection are still in place while it runs.
        if (notify_) notify_->OnTabPreDestroy(this, tab.get());
        if (tab->window && tab->window->parentWidget() == this) tab->window->hide();
    }
    tabs_.clear();
    savedOrder_.clear();
    selected_ = nullptr;
    hovered_ = pushed_ = 0;
    scrollOffset_ = 0;
    tabsHidden_ = canScrollLeft_ = canScrollRight_ = false;
}

void TabStrip::MoveTabTo(TabItem* tab, int position) {
    const int from = GetTabIndex(tab);
    if (from < 0) return;
    // Only the owning pointer moves, so the tab keeps its address and selected_, hovered_ and
    // pushed_ stay valid.
    auto owned = std::move(tabs_[size_t(from)]);
    tabs_.erase(tabs_.begin() + from);
    // The position counts places after the tab has been taken out: in A B C D, moving A to 2 gives
    // B C A D. Clamping after the erase allows the end position as well.
    position = std::clamp(position, 0, GetTabCount());
    tabs_.insert(tabs_.begin() + position, std::move(owned));
}

void TabStrip::MoveTabBefore(TabItem* before, TabItem* tab) {
    const int b = GetTabIndex(before), t = GetTabIndex(tab);
    // Does nothing for an unknown tab, for a tab paired with itself, or when it already stands
    // directly in front.
    if (b < 0 || t < 0 || b == t || t == b - 1) return;
    // Taking out a tab left of the target shifts the target down by one. In A B C D, putting A
    // before D has b = 3 and t = 0, so it goes to 2 and gives B C A D.
    MoveTabTo(tab, t < b ? b - 1 : b);
}

void TabStrip::MoveTabAfter(TabItem* after, TabItem* tab) {
    const int a = GetTabIndex(after), t = GetTabIndex(tab);
    if (a < 0 || t < 0 || a == t || t == a + 1) return;
    // The same shift, seen from the other side: in A B C D, A after C goes to 2 and gives B C A D,
    // while D after A goes to 1 and gives A D B C.
    MoveTabTo(tab, t < a ? a : a + 1);
}

TabItem* TabStrip::GetTab(int position) const {
    return position >= 0 && position < GetTabCount() ? tabs_[size_t(position)].get() : nullptr;
}

int TabStrip::GetTabIndex(const TabItem* tab) const {
    if (!tab) return -1;
    // Compares addresses without reading the tab, so it can also be used to ask whether an old
    // pointer is still in the list.
    for (size_t i = 0; i < tabs_.size(); ++i)
        if (tabs_[i].get() == tab) return int(i);
    return -1;
}

TabItem* TabStrip::GetFirstEnabledTab() const {
    for (const auto& tab : tabs_)
        if (!tab->disabled) return tab.get();
    return nullptr;
}

TabItem* TabStrip::GetPrevEnabledTab(const TabItem* tab) const {
    // For an unknown tab the loop starts at -2 and does not run, so the result is null.
    for (int i = GetTabIndex(tab) - 1; i >= 0; --i)
        if (!tabs_[size_t(i)]->disabled) return tabs_[size_t(i)].get();
    return nullptr;
}

TabItem* TabStrip::GetNextEnabledTab(const TabItem* tab) const {
    const int at = GetTabIndex(tab);
    // Without this check an unknown tab's -1 would start the search at the first tab.
    if (at < 0) return nullptr;
    for (int i = at + 1; i < GetTabCount(); ++i)
        if (!tabs_[size_t(i)]->disabled) return tabs_[size_t(i)].get();
    return nullptr;
}

TabItem* TabStrip::GetTabByWindowId(int id) const { return GetTabByWindowId(id, nullptr); }

TabItem* TabStrip::GetTabByWindowId(int id, const TabItem* skip) const {
    for (const auto& tab : tabs_)
        if (tab.get() != skip && tab->window && ControlId(tab->window) == id) return tab.get();
    return nullptr;
}

bool TabStrip::GetTabByWindowId(int id, TabItem** tab, int* position) const {
    for (size_t i = 0; i < tabs_.size(); ++i)
        if (tabs_[i]->window && ControlId(tabs_[i]->window) == id) {
            if (tab) *tab = tabs_[i].get();
            if (position) *position = int(i);
            return true;
        }
    return false;
}

int TabStrip::CompareTabs(const TabItem* a, const TabItem* b) const {
    if (a == b) return 0;
    // One pass is enough: whichever tab turns up first is the earlier one. If neither is in the
    // strip the result is -1.
    for (const auto& tab : tabs_) {
        if (tab.get() == a) return -1;
        if (tab.get() == b) return 1;
    }
    return -1;
}

// ---- widths and layout -------------------------------------------------------------------------

QSize TabStrip::TextExtent(const QFont& font, const QString& text) const { return MeasureTextWithFont(font, text); }

int TabStrip::CalcTabWidth(TabItem* tab) {
    int imagePart = 0;
    if (tab->image != -1) {
        const TabImageList& list = tab->disabled ? disabledImages_ : normalImages_;
        if (list.IsValid()) imagePart = recalc_->GetImageTextGap(this, &service_) + list.ImageSize().width();
    }
    // Takes the wider of the two fonts, so selecting a tab does not change its width. With texts
    // of 40 and 46, a 16-pixel image and the default gap and padding, the width is 19 + 5 + 46 + 0
    // + 5 = 75.
    const int text =
        std::max(TextExtent(GetNormalFont(), tab->text).width(), TextExtent(GetSelectedFont(), tab->text).width());
    const SRect q = recalc_->GetTabPadding(this, &service_);
    const int extra = recalc_->GetTabExtraWidth(this, &service_, tab);
    return imagePart + q.left + text + extra + q.right;
}

void TabStrip::UpdateTabWidths() {
    const int minimum = recalc_->GetMinTabWidth(this, &service_);
    if (equalTabWidths_) {
        int widest = 0;
        // All widths are measured before one is stored, as every tab gets the widest.
        for (auto& tab : tabs_) widest = std::max(widest, CalcTabWidth(tab.get()));
        for (auto& tab : tabs_) tab->width = std::max(minimum, widest);
    } else {
        for (auto& tab : tabs_) tab->width = std::max(minimum, CalcTabWidth(tab.get()));
    }
}

int TabStrip::GetFullTabsWidth() {
    const SRect m = recalc_->GetTabMargins(this, &service_);
    int total = 0;
    for (auto& tab : tabs_) total += tab->width + m.left + m.right;
    return total;
}

void TabStrip::PlaceInPane(TabItem* tab, bool redraw) {
    if (!tab || !tab->window) return;
    const SRect padded = paneArea_.Deflated(recalc_->GetPaneAreaPadding(this, &service_));
    // A pane smaller than its padding would give a negative size, which is raised to 0.
    const QRect target(padded.left, padded.top, std::max(0, padded.Width()), std::max(0, padded.Height()));
    QWidget* w = tab->window;
    // An unchanged geometry is left alone, so repeated layouts cost the window neither a resize
    // nor a repaint.
    if (w->geometry() != target) {
        w->setGeometry(target);
        if (redraw) w->update();
    }
    if (w->isHidden()) w->show();
}

void TabStrip::ActivatePane(TabItem* replaced, bool redraw) {
    // The new window is placed and shown before the old one is hidden.
    PlaceInPane(selected_, redraw);
    if (replaced && replaced != selected_ && replaced->window) replaced->window->hide();
}

void TabStrip::RecalcLayout(bool redraw) {
    ITabCtrlRecalc* base = &service_;
    SRect pane = ClientRect();
    if (showBorder_) {
        const int b = recalc_->GetBorderWidth(this, base);
        pane = pane.Deflated(b, b, b, b);
    }
    paneArea_ = pane;

    // No band is laid out for an empty strip or a hidden single tab; the pane takes the whole
    // client area inside the border, and a lone enabled tab still shows its window there.
    if (tabs_.empty() || (tabs_.size() == 1 && hideSingleTab_)) {
        if (tabs_.size() == 1) {
            TabItem* only = tabs_[0].get();
            only->rect = SRect{};
            only->width = 0;
            if (only->disabled) {
                selected_ = nullptr;
                if (only->window) only->window->hide();
            } else {
                TabItem* before = selected_;
                selected_ = only;
                ActivatePane(before, redraw);
            }
        }
        // Empty rectangles keep the buttons from being painted and leave no tabs area to hit.
        tabBand_ = tabsArea_ = closeRect_ = menuRect_ = scrollLeftRect_ = scrollRightRect_ = SRect{};
        if (tooltip_ && tooltip_->HasWindow()) tooltip_->SetToolRect(tabBand_);
        return;
    }

    // Band height from the paddings, the fonts' line height and the images.
    const SRect p = recalc_->GetTabsAreaPadding(this, base);
    const SRect q = recalc_->GetTabPadding(this, base);
    const int textHeight = std::max(TextExtent(GetNormalFont(), QStringLiteral("H")).height(),
                                    TextExtent(GetSelectedFont(), QStringLiteral("H")).height());
    const int imageHeight =
        std::max(normalImages_.ImageSize().height(), disabledImages_.ImageSize().height());
    // With the default paddings, tabs at the top, 16-pixel images, a 13-pixel text and button
    // images no taller than 22, the content is 3 + 3 + 16 = 22 and the band 1 + 2 + 22 = 25.
    const int content = q.top + q.bottom + std::max(imageHeight, textHeight);
    const int bandHeight = p.top + p.bottom + std::max(content, buttonImages_.ImageSize().height());
    SRect band = pane;
    if (!tabsAtBottom_) {
        band.bottom = band.top + bandHeight;
        pane.top = band.bottom;
        // When the strip is lower than its band, the pane becomes empty rather than inverted: 20
        // pixels of client height with a band of 25 puts both pane edges at 25.
        pane.bottom = std::max(pane.bottom, band.bottom);
    } else {
        band.top = band.bottom - bandHeight;
        pane.bottom = band.top;
        pane.top = std::min(pane.top, band.top);
    }
    tabBand_ = band;
    paneArea_ = pane;

    // The selection stays unless it is disabled (then its nearest enabled neighbour) or gone.
    TabItem* before = selected_;
    if (GetTabIndex(selected_) >= 0) {
        if (selected_->disabled) {
            TabItem* next = GetNextEnabledTab(selected_);
            selected_ = next ? next : GetPrevEnabledTab(selected_);
        }
    } else {
        selected_ = GetFirstEnabledTab();
    }
    // The former tab is handed on for hiding only if the selection really changed and the tab is
    // still in the list, since ActivatePane reads its window.
    ActivatePane(before != selected_ && GetTabIndex(before) >= 0 ? before : nullptr, redraw);

    // Widths may depend on the tabs area's height (a style's slant), so it is in place first.
    SRect area = band.Deflated(p);
    tabsArea_ = area;
    UpdateTabWidths();

    // Buttons from the right end leftwards: close, menu, scroll right, scroll left.
    closeRect_ = menuRect_ = scrollLeftRect_ = scrollRightRect_ = SRect{};
    const QSize button = buttonImages_.ImageSize();
    const int buttonTop = (area.top + area.bottom - button.height()) / 2;
    const bool haveGlyphs = buttonImages_.IsValid();
    // One button at the right end of the area, which then ends left of it.
    const auto placeRightmost = [&](const SRect& margins) {
        // Each call narrows the area for the next one. With the area ending at 300, 14-pixel
        // buttons and the default margins, close takes 284 to 298 and leaves 282, then menu takes
        // 268 to 282 and leaves 260.
        const SRect placed{area.right - margins.right - button.width(), buttonTop, area.right - margins.right,
                           buttonTop + button.height()};
        area.right = placed.left - margins.left;
        return placed;
    };
    if (showCloseButton_ && haveGlyphs && ability_->CanShowCloseButton(this))
        closeRect_ = placeRightmost(recalc_->GetCloseButtonMargins(this, base));
    if (showMenuButton_ && haveGlyphs && ability_->CanShowMenuButton(this))
        menuRect_ = placeRightmost(recalc_->GetMenuButtonMargins(this, base));
    if (scrollMode_ && showScrollButtons_ && haveGlyphs && ability_->CanShowScrollButtons(this)) {
        const SRect r = recalc_->GetScrollRightButtonMargins(this, base);
        const SRect l = recalc_->GetScrollLeftButtonMargins(this, base);
        // Continuing from 260, scroll right takes 246 to 260 and scroll left 232 to 246, and the
        // tabs area ends at 224.
        scrollRightRect_.right = area.right - r.right;
        scrollRightRect_.left = scrollRightRect_.right - button.width();
        scrollLeftRect_.right = scrollRightRect_.left - r.left - l.right;
        scrollLeftRect_.left = scrollLeftRect_.right - button.width();
        scrollRightRect_.top = scrollLeftRect_.top = buttonTop;
        scrollRightRect_.bottom = scrollLeftRect_.bottom = buttonTop + button.height();
        area.right = scrollLeftRect_.left - l.left;
    }
    tabsArea_ = area;

    // Scroll metrics, kept in both modes.
    const SRect m = recalc_->GetTabMargins(this, base);
    const int total = GetFullTabsWidth();
    // One pixel at the right end is kept free, which the last shrunk tab also observes.
    const int visible = std::max(0, area.right - area.left - 1);
    maxScrollOffset_ = std::max(0, total - visible);
    // Pulls the offset back when the strip grew or tabs went away: with 500 pixels of tabs and 299
    // visible, it can be at most 201.
    scrollOffset_ = std::clamp(scrollOffset_, 0, maxScrollOffset_);
    tabsHidden_ = total > visible;
    canScrollLeft_ = tabsHidden_ && scrollOffset_ > 0;
    canScrollRight_ = tabsHidden_ && scrollOffset_ < maxScrollOffset_;

    if (scrollMode_)
        LayoutScrolledTabs(m);
    else
        LayoutShrunkTabs(m, total, visible);

    if (tooltip_ && tooltip_->HasWindow()) tooltip_->SetToolRect(tabBand_);
}

void TabStrip::LayoutScrolledTabs(const SRect& m) {
    // Tabs keep their full widths and start left of the area by the offset, so some rectangles lie
    // outside it. Painting clips them and the default hit test ignores those parts.
    int x = tabsArea_.left - scrollOffset_;
    for (auto& tab : tabs_) {
        tab->rect = SRect{x + m.left, tabsArea_.top, x + m.left + tab->width, tabsArea_.bottom};
        x += m.left + tab->width + m.right;
    }
}

void TabStrip::LayoutShrunkTabs(const SRect& m, int total, int visible) {
    const SRect& area = tabsArea_;
    int x = area.left;
    const auto place = [&](TabItem* tab, int w) {
        tab->rect = SRect{x + m.left, area.top, x + m.left + w, area.bottom};
        x += m.left + w + m.right;
    };
    if (total <= visible) {
        for (auto& tab : tabs_) place(tab.get(), tab->width);
        return;
    }
    const int n = GetTabCount();
    const int minimum = recalc_->GetMinTabWidth(this, &service_);
    // An equal share of the room, at least 1. RecalcLayout returns early for an empty strip, so n
    // is not 0 here.
    const int e = std::max(1, (visible - n * (m.left + m.right)) / n);
    if (equalTabWidths_) {
        // The minimum wins over the share, so with many tabs the row can run past the area.
        for (auto& tab : tabs_) place(tab.get(), std::max(minimum, e));
        return;
    }
    // Only tabs wider than the equal share give up room, in proportion to how far they exceed it.
    // Widths 160, 90 and 50 in 240 pixels without margins have a share of 80 and an excess of 80 +
    // 10 = 90.
    long long excess = 0;
    for (auto& tab : tabs_)
        if (tab->width > e) excess += tab->width - e;
    for (int i = 0; i < n; ++i) {
        TabItem* tab = tabs_[size_t(i)].get();
        if (i == n - 1) {
            // The last tab takes up the rounding: the row ends one pixel left of the area's edge.
            place(tab, std::max(minimum, area.right - x - m.left - m.right - 1));
            break;
        }
        int w = tab->width;
        if (w > e && excess > 0) {
            // Continuing that example, 60 pixels must go: the first tab loses 53 and becomes 107,
            // the second loses 7 and becomes 83, and the last takes the remaining 50.
            const int cut = int(double(total - visible) * double(w - e) / double(excess) + 0.5);
            w = std::max(minimum, w - cut);
        }
        place(tab, w);
    }
}

// ---- painting ----------------------------------------------------------------------------------

QImage TabStrip::RenderImage() {
    QImage image(size(), QImage::Format_RGB32);
    // A strip without width or height yields a null image, which cannot be painted on.
    if (image.isNull()) return image;
    image.fill(Qt::black);
    QPainter painter(&image);
    GdiDC dc(painter, size());
    PaintTo(dc);
    return image;
}

void TabStrip::PaintTo(GdiDC& dc) {
    if (!draw_) return;
    // Styles measure text through the same function as the layout, so what they draw fits the
    // computed widths.
    dc.SetTextMeasure([this](const QFont& f, const QString& t) { return TextExtent(f, t); });
    ITabCtrlRecalc* base = &service_;
    draw_->OnPaintBegin(this, dc);
    if (!tabs_.empty()) {
        draw_->DrawTabsBackground(this, dc, tabBand_);
        const QFont oldFont = dc.SelectFont(GetNormalFont());
        SRect area = tabsArea_;
        // Buttons can push the right edge past the left one in a narrow strip; the clip must not
        // be inverted.
        area.right = std::max(area.right, area.left);
        const QRegion clip(area.ToQRect());
        dc.SelectClip(&clip);
        const auto paintUnselected = [&](TabItem* tab) {
            if (tab != selected_ && area.left < tab->rect.right && tab->rect.left < area.right)
                draw_->DrawTab(this, dc, tab, clip);
        };
        // The order decides which neighbour lies on top where a style's tabs overlap: left to
        // right leaves the right one on top, the reverse leaves the left one.
        if (draw_->DrawsLeftToRight(this) == 1) {
            for (size_t i = 0; i < tabs_.size(); ++i) paintUnselected(tabs_[i].get());
        } else {
            for (size_t i = tabs_.size(); i-- > 0;) paintUnselected(tabs_[i].get());
        }
        // Painted last so that it covers its neighbours. If activity is watched and the strip is
        // not active, it keeps the normal font.
        if (selected_) {
            if (watchActivity_ && !active_) {
                draw_->DrawTab(this, dc, selected_, clip);
            } else {
                const QFont normal = dc.SelectFont(GetSelectedFont());
                draw_->DrawTab(this, dc, selected_, clip);
                dc.SelectFont(normal);
            }
        }
        // The buttons lie outside the narrowed tabs area, so the clip has to go before they are
        // drawn.
        dc.SelectClip(nullptr);
        dc.SelectFont(oldFont);
        const auto hover = [&](std::uintptr_t button) {
            // While something is held down, nothing else lights up under the mouse.
            return hovered_ == button && (pushed_ == 0 || pushed_ == button);
        };
        // Layout places both scroll buttons together, so one test covers the pair.
        if (!scrollLeftRect_.IsEmpty()) {
            draw_->DrawScrollLeftButton(this, dc, scrollLeftRect_, hover(kScrollLeftButton),
                                        pushed_ == kScrollLeftButton, canScrollLeft_);
            draw_->DrawScrollRightButton(this, dc, scrollRightRect_, hover(kScrollRightButton),
                                         pushed_ == kScrollRightButton, canScrollRight_);
        }
        if (!menuRect_.IsEmpty())
            draw_->DrawMenuButton(this, dc, menuRect_, hover(kMenuButton), pushed_ == kMenuButton, tabsHidden_);
        if (!closeRect_.IsEmpty())
            draw_->DrawCloseButton(this, dc, closeRect_, hover(kCloseButton), pushed_ == kCloseButton);
    }
    const SRect p2 = recalc_->GetPaneAreaPadding(this, base);
    // The background is needed when there is no selection to fill the pane or when padding leaves
    // a rim around the window; otherwise it is skipped.
    if (tabs_.empty() || !selected_ || p2.left != 0 || p2.top != 0 || p2.right != 0 || p2.bottom != 0)
        draw_->DrawPaneBackground(this, dc, paneArea_);
    if (showBorder_ && recalc_->GetBorderWidth(this, base) > 0) draw_->DrawFrame(this, dc, ClientRect());
    draw_->OnPaintEnd(this, dc);
}

void TabStrip::paintEvent(QPaintEvent*) {
    if (!draw_) return;
    // The whole strip is drawn into an image first and copied in one go, which avoids flicker from
    // the overlapping layers.
    const QImage image = RenderImage();
    QPainter painter(this);
    if (image.isNull()) {
        // No room for a back buffer: paint straight onto the widget.
        GdiDC dc(painter, size());
        PaintTo(dc);
        return;
    }
    painter.drawImage(0, 0, image);
}

void TabStrip::resizeEvent(QResizeEvent*) {
    RecalcLayout(true);
    update();
}
