// How the tab control answers the mouse, the Escape key during a drag, its timers, the focus and
// the tooltip, and how it saves and restores its tab order.
#include "TabStrip.h"

#include <QApplication>
#include <QDataStream>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QSettings>
#include <QToolTip>

#include <algorithm>

// ---- hovering ----------------------------------------------------------------------------------

void TabStrip::RepaintNow() {
    // repaint() paints before it returns, so a hover change shows at once even while the pointer
    // keeps moving. A hidden control has nothing to paint yet and just notes the request.
    if (isVisible())
        repaint();
    else
        update();
}

// Reduces the point to one value kept in hovered_: a button constant, a tab's address as an
// integer, or 0 for nothing. Painting and the popping of the tip happen on a change of that value,
// so moves within one tab or button cost no repaint.
void TabStrip::UpdateHover(QPoint point) {
    std::uintptr_t object = 0;
    // Buttons react only while a tab is selected.
    if (selected_) {
        if (closeRect_.Contains(point))
            object = kCloseButton;
        else if (menuRect_.Contains(point))
            object = kMenuButton;
        else if (scrollLeftRect_.Contains(point))
            object = kScrollLeftButton;
        else if (scrollRightRect_.Contains(point))
            object = kScrollRightButton;
    }
    // Buttons were tested first, so a button lying over a tab wins. The control's own service goes
    // along as the base to which the behaviour may fall back.
    if (!object) object = AsObject(behavior_->HitTest(this, &service_, point));
    if (object != hovered_) {
        hovered_ = object;
        RepaintNow();
        if (tooltip_) tooltip_->Pop();
    }
}

// A press on a tab leaves it in pushed_; the first move that gets far enough from the press point
// turns that press into a drag, and later moves reorder the tabs or report the pointer outside the
// band.
void TabStrip::OnMouseMove(QPoint point) {
    lastMouse_ = point;
    UpdateHover(point);
    TabItem* tab = AsTab(pushed_);
    if (!tab || !allowDragging_) return;
    if (!dragging_) {
        // The tolerance is half-open: after a press at x = 100, positions 97 to 102 still count as
        // a click, while 96 or 103 starts the drag. Both axes must stay within it.
        if (point.x() >= press_.x() - 3 && point.x() < press_.x() + 3 && point.y() >= press_.y() - 3 &&
            point.y() < press_.y() + 3)
            return;
        StartDrag(tab, point);
    }
    // Outside the band the order stays as it is; the owner just learns the position, with outside
    // set to true.
    if (!tabBand_.Contains(point)) {
        if (notify_) notify_->OnDrag(this, tab, ToScreen(point), true);
        return;
    }
    TabItem* over = GetHoveredTab();
    if (over && over != tab) {
        bool moved = false;
        // The area that triggers a swap is cut to the dragged tab's width, because tabs differ in
        // width. With a 40 wide tab dragged onto a neighbour at 200 to 300 on its left, only 200
        // to 240 counts. After the swap the dragged tab lies about there, under the pointer, so
        // the next move does not swap the two back.
        SRect test = over->rect;
        if (CompareTabs(over, tab) < 0) {
            // Over a neighbour on the left: only its leftmost part as wide as the dragged tab counts.
            test.right = test.left + tab->rect.Width();
            if (test.Contains(point)) {
                MoveTabBefore(over, tab);
                moved = true;
            }
        } else {
            // The mirror case: for a right neighbour at 200 to 300 and a dragged width of 40, the
            // part from 260 to 300 counts.
            test.left = test.right - tab->rect.Width();
            if (test.Contains(point)) {
                MoveTabAfter(over, tab);
                moved = true;
            }
        }
        // The move leaves the rectangles out of date, so the layout has to run before the hover
        // test reads them.
        if (moved) {
            RecalcLayout(true);
            UpdateHover(point);
            update();
        }
    }
    // Sent after any reordering, so the owner sees the new order when it asks for it.
    if (notify_) notify_->OnDrag(this, tab, ToScreen(point), false);
}

// pushed_ stays as it is, so a drag or a held button survives the pointer leaving the control.
void TabStrip::OnMouseLeave() {
    if (hovered_) {
        hovered_ = 0;
        update();
    }
}

// ---- left button -------------------------------------------------------------------------------

void TabStrip::SelectHoveredTab() {
    // The new pane is placed before the old one is hidden, and selected_ changes last because it
    // still names the pane to hide. The layout and the notification follow even if the tab was
    // refused, so the owner receives the hovered tab, which need not be the selected one.
    TabItem* tab = GetHoveredTab();
    if (tab && tab != selected_ && !tab->disabled) {
        PlaceInPane(tab, false);
        if (selected_ && selected_->window) selected_->window->hide();
        selected_ = tab;
    }
    RecalcLayout(true);
    if (notify_) notify_->OnTabSelected(this, tab);
}

// Shared by single and double clicks. It records what was pressed in pushed_, and OnMouseMove,
// OnTimer, OnLButtonUp and OnCaptureChanged continue from there.
void TabStrip::LeftButtonDown(QPoint point, bool doubleClick) {
    // A live session always reports a move to the press point first; a press that arrives
    // without one finds its object the same way.
    lastMouse_ = point;
    UpdateHover(point);
    const std::uintptr_t object = hovered_;
    if (IsButton(object)) {
        pushed_ = object;
        // The first scroll step happens on the press itself; the 300 ms timer then leads into the
        // repeat handled by OnTimer.
        if (object == kScrollLeftButton) {
            scrollOffset_ -= scrollStep_;
            timers_.Start(kTimerScrollLeftDelay, 300);
            RecalcLayout(true);
        } else if (object == kScrollRightButton) {
            scrollOffset_ += scrollStep_;
            timers_.Start(kTimerScrollRightDelay, 300);
            RecalcLayout(true);
        }
        Capture();
    } else if (TabItem* tab = AsTab(object)) {
        // A disabled tab is reported to the owner but never becomes pushed_, so it can be neither
        // dragged nor selected from here.
        if (tab->disabled) {
            if (notify_) notify_->OnLButtonDown(this, tab, ToScreen(point));
        } else {
            // This only arms a drag. The capture keeps the moves coming when the pointer leaves
            // the control.
            if (allowDragging_) {
                press_ = point;
                pushed_ = object;
                Capture();
            }
            // Read before the owner is told, so a selection made inside that call does not change
            // whether this press goes on to select.
            const bool wasSelected = tab == selected_;
            if (notify_) notify_->OnLButtonDown(this, tab, ToScreen(point));
            if (!wasSelected) SelectHoveredTab();
        }
    }
    update();
    // The first press of a double click has already moved the focus, so the second leaves it where
    // the owner may have put it.
    if (!doubleClick) FocusSelectedPane();
}

void TabStrip::OnLButtonDown(QPoint point) { LeftButtonDown(point, false); }

// Qt delivers the second press of a double click as this event instead of a press, so the press
// handling runs here too. The hovered tab is read afterwards because that handling may have
// changed the layout.
void TabStrip::OnLButtonDblClk(QPoint point) {
    LeftButtonDown(point, true);
    if (TabItem* tab = GetHoveredTab())
        if (notify_) notify_->OnLButtonDblClk(this, tab, ToScreen(point));
}

// Stops the delay and the repeat alike, since the caller does not know which stage the scrolling
// has reached.
void TabStrip::StopButtonTimers(std::uintptr_t button) {
    if (button == kScrollLeftButton) {
        timers_.Stop(kTimerScrollLeftDelay);
        timers_.Stop(kTimerScrollLeftRepeat);
    } else if (button == kScrollRightButton) {
        timers_.Stop(kTimerScrollRightDelay);
        timers_.Stop(kTimerScrollRightRepeat);
    }
}

// A release with nothing pushed, for example after Escape has ended a drag, is ignored. A close or
// menu click counts only if the button is released over the same button that was pressed, and both
// tests must run before pushed_ is cleared.
void TabStrip::OnLButtonUp(QPoint point) {
    if (!pushed_) return;
    const bool clickedClose = pushed_ == kCloseButton && closeRect_.Contains(point);
    const bool clickedMenu = pushed_ == kMenuButton && menuRect_.Contains(point);
    if (IsButton(pushed_)) {
        StopButtonTimers(pushed_);
        pushed_ = 0;
        ReleaseCapture();
        update();
    } else if (TabItem* tab = AsTab(pushed_)) {
        // Cleared before the capture goes: should OnCaptureChanged run during the release, it
        // finds no pushed tab and does not cancel a drag that is being completed.
        pushed_ = 0;
        ReleaseCapture();
        if (dragging_) {
            // Completing a drag means dropping the saved order; the tabs already stand where the
            // moves put them.
            dragging_ = false;
            keyboardHook_.Delete(this);
            savedOrder_.clear();
            if (notify_) notify_->OnFinishDrag(this, tab, false);
        }
    }
    if (notify_ && (clickedClose || clickedMenu)) {
        // The owner may destroy the control from this call: touch nothing afterwards unless the
        // flag lent to it is still set.
        bool alive = true;
        alive_ = &alive;
        const QPoint screen = ToScreen(point);
        // The button counts as pushed again during the call, so it can be drawn pressed while the
        // owner shows a menu, for instance.
        if (clickedClose) {
            pushed_ = kCloseButton;
            notify_->OnCloseButtonClicked(this, closeRect_, screen);
        } else {
            pushed_ = kMenuButton;
            notify_->OnMenuButtonClicked(this, menuRect_, screen);
        }
        if (!alive) return;
        pushed_ = 0;
        update();
        // The flag is a local variable of this function, so the pointer to it must not outlast the
        // call.
        alive_ = nullptr;
    }
}

// ---- right and middle buttons, focus ------------------------------------------------------------

void TabStrip::FocusSelectedPane() {
    // The comparison is with the pane itself, so focus on one of its children still leads to
    // setFocus on the pane.
    if (selected_ && selected_->window && QApplication::focusWidget() != selected_->window)
        selected_->window->setFocus(Qt::OtherFocusReason);
}

void TabStrip::OnRButtonDown(QPoint point) {
    FocusSelectedPane();
    // Uses the object found by the last hover update. Over an empty part of the strip the owner
    // gets a null tab.
    if (!IsButton(hovered_) && notify_) notify_->OnRButtonDown(this, GetHoveredTab(), ToScreen(point));
}

void TabStrip::OnRButtonUp(QPoint point) {
    if (!IsButton(hovered_) && notify_) notify_->OnRButtonUp(this, GetHoveredTab(), ToScreen(point));
}

void TabStrip::OnMButtonDown(QPoint) { FocusSelectedPane(); }

// The strip passes focus on to the selected pane and keeps it only when there is no such pane.
void TabStrip::focusInEvent(QFocusEvent*) { FocusSelectedPane(); }

// ---- timers, dragging, capture, keys ------------------------------------------------------------

void TabStrip::OnTimer(int id) {
    // Scrolling by a held button has two stages: the delay timer fires once and stops itself, then
    // the repeat ticks every 20 ms. A button held for 400 ms scrolls one step at the press and
    // about five more, at 320, 340, 360, 380 and 400 ms.
    switch (id) {
    case kTimerScrollLeftDelay:
        timers_.Stop(kTimerScrollLeftDelay);
        if (pushed_ == kScrollLeftButton) timers_.Start(kTimerScrollLeftRepeat, 20);
        break;
    case kTimerScrollLeftRepeat:
        // The pointer must still be over the button. Sliding off pauses the scrolling while the
        // timer runs on, and coming back resumes it.
        if (pushed_ == kScrollLeftButton && hovered_ == kScrollLeftButton) {
            scrollOffset_ -= scrollStep_;
            RecalcLayout(true);
            update();
        }
        break;
    case kTimerScrollRightDelay:
        timers_.Stop(kTimerScrollRightDelay);
        if (pushed_ == kScrollRightButton) timers_.Start(kTimerScrollRightRepeat, 20);
        break;
    case kTimerScrollRightRepeat:
        if (pushed_ == kScrollRightButton && hovered_ == kScrollRightButton) {
            scrollOffset_ += scrollStep_;
            RecalcLayout(true);
            update();
        }
        break;
    default: break;
    }
}

// The snapshot holds plain pointers that CancelDrag uses to restore the order. The keyboard hook
// is what brings Escape to OnKeyDown while the focus is elsewhere; OnLButtonUp and CancelDrag both
// remove it.
void TabStrip::StartDrag(TabItem* tab, QPoint point) {
    dragging_ = true;
    keyboardHook_.Add(this);
    savedOrder_.clear();
    for (auto& t : tabs_) savedOrder_.push_back(t.get());
    if (notify_) notify_->OnStartDrag(this, tab, ToScreen(point));
}

// Callers clear pushed_ first. If A B C was saved and the drag made it B C A, with D added
// meanwhile, the result is A B C D.
void TabStrip::CancelDrag(TabItem* tab) {
    dragging_ = false;
    keyboardHook_.Delete(this);
    if (!savedOrder_.empty()) {
        // The saved order holds only tabs that still exist; tabs added during the drag keep
        // their relative order behind them.
        std::vector<std::unique_ptr<TabItem>> ordered;
        // Taking a tab leaves a null in tabs_, so the second loop picks up exactly those not named
        // in the saved order. The items themselves do not move in memory, and pointers such as
        // selected_ stay valid.
        for (TabItem* saved : savedOrder_) {
            auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const auto& t) { return t.get() == saved; });
            if (it != tabs_.end()) ordered.push_back(std::move(*it));
        }
        for (auto& t : tabs_)
            if (t) ordered.push_back(std::move(t));
        tabs_ = std::move(ordered);
        savedOrder_.clear();
        RecalcLayout(true);
    }
    if (notify_) notify_->OnFinishDrag(this, tab, true);
}

void TabStrip::OnKeyDown(std::uint32_t virtualKey, std::uint32_t) {
    // pushed_ is cleared before the capture is released, so that OnCaptureChanged cannot cancel
    // the same drag a second time.
    if (virtualKey != kVirtualKeyEscape || !dragging_) return;
    if (TabItem* tab = AsTab(pushed_)) {
        pushed_ = 0;
        if (captured_) ReleaseCapture();
        CancelDrag(tab);
    }
}

// Losing the capture counts as giving up: a held button is let go without a click, and a dragged
// tab returns to its old place.
void TabStrip::OnCaptureChanged() {
    if (IsButton(pushed_)) {
        StopButtonTimers(pushed_);
        pushed_ = 0;
    } else if (TabItem* tab = AsTab(pushed_)) {
        pushed_ = 0;
        if (dragging_) CancelDrag(tab);
    }
    captured_ = false;
    update();
}

// ---- focus watching and tooltips ---------------------------------------------------------------

void TabStrip::SetWatchActivity(bool watch) {
    // Before the control is created only the wish is recorded. active_ restarts at false, and the
    // next report from the hook corrects it.
    if (watch == watchActivity_) return;
    watchActivity_ = watch;
    active_ = false;
    if (!created_) return;
    if (watch)
        activityHook_.Add(this, this);
    else if (activityHook_.IsExist(this))
        activityHook_.Delete(this);
}

void TabStrip::OnActivityChange(bool active, QWidget*) {
    if (active != active_) {
        active_ = active;
        update();
    }
}

QString TabStrip::GetToolTipText() {
    tooltipBuffer_.clear();
    if (IsButton(hovered_)) {
        tooltipBuffer_ = GetButtonToolTipText(hovered_);
    } else if (TabItem* tab = GetHoveredTab()) {
        // Only the part inside the tabs area counts. A tab 120 wide at 180 to 300 in an area
        // ending at 250 shows 70, so its label becomes the tip unless it has a tooltip of its own.
        // A tab scrolled fully out gives an empty text.
        const int left = std::max(tab->rect.left, tabsArea_.left);
        const int right = std::min(tab->rect.right, tabsArea_.right);
        if (right > left) {
            if (!tab->tooltipText.isEmpty())
                tooltipBuffer_ = tab->tooltipText;
            else if (right - left < tab->width)
                tooltipBuffer_ = tab->text;  // a label cut off by shrinking or scrolling
        }
    }
    return tooltipBuffer_;
}

// ---- Qt events ---------------------------------------------------------------------------------

void TabStrip::mouseMoveEvent(QMouseEvent* event) {
    // SetCursor receives no point, so the new position is stored before the call.
    lastMouse_ = event->position().toPoint();
    if (!behavior_->SetCursor(this, &service_)) unsetCursor();
    OnMouseMove(lastMouse_);
}

void TabStrip::mousePressEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    switch (event->button()) {
    case Qt::LeftButton: OnLButtonDown(point); break;
    case Qt::RightButton: OnRButtonDown(point); break;
    case Qt::MiddleButton: OnMButtonDown(point); break;
    default: break;
    }
}

void TabStrip::mouseReleaseEvent(QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    if (event->button() == Qt::LeftButton)
        OnLButtonUp(point);  // may destroy the control: nothing follows
    else if (event->button() == Qt::RightButton)
        OnRButtonUp(point);
}

void TabStrip::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) OnLButtonDblClk(event->position().toPoint());
}

void TabStrip::leaveEvent(QEvent*) { OnMouseLeave(); }

void TabStrip::timerEvent(QTimerEvent* event) {
    // Translates Qt's timer number back to the control's own; a negative result means the timer is
    // not one of these.
    const int id = timers_.IdOf(event->timerId());
    if (id >= 0) OnTimer(id);
}

bool TabStrip::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::ToolTip: {
        auto* help = static_cast<QHelpEvent*>(event);
        if (showTooltips_ && tooltip_ && tooltip_->HasWindow() && tooltip_->HasTool() &&
            tooltip_->ToolRect().Contains(help->pos())) {
            // The hover is refreshed first because GetToolTipText reads hovered_, and because a
            // hover change pops the tip and would hide one already shown.
            lastMouse_ = help->pos();
            UpdateHover(help->pos());
            tooltip_->Show(help->globalPos(), GetToolTipText());
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    case QEvent::UngrabMouse:
    case QEvent::WindowDeactivate:
        // Without a capture there is no press to give up, so the event just passes on to QWidget.
        if (captured_) OnCaptureChanged();
        break;
    default: break;
    }
    return QWidget::event(event);
}

// ---- state saving ------------------------------------------------------------------------------

bool TabStrip::SaveState(QDataStream& out) const {
    // Writes 32-bit little-endian numbers: the count, the selected index if there is more than one
    // tab, then one window id per tab. Three tabs with ids 10, 11, 12 and the second selected give
    // 3, 1, 10, 11, 12. The caller's byte order is put back at the end.
    const QDataStream::ByteOrder order = out.byteOrder();
    out.setByteOrder(QDataStream::LittleEndian);
    const qint32 count = qint32(tabs_.size());
    out << count;
    if (count > 1) out << qint32(GetTabIndex(selected_));
    for (const auto& tab : tabs_) out << qint32(ControlId(tab->window));
    out.setByteOrder(order);
    return out.status() == QDataStream::Ok;
}

bool TabStrip::SaveState(QSettings& profile, const QString& section, const QString& entry) const {
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        if (!SaveState(out)) return false;
    }
    profile.setValue(section + QLatin1Char('/') + entry, bytes);
    // Forces the write now, so that the status returned covers it.
    profile.sync();
    return profile.status() == QSettings::NoError;
}

bool TabStrip::LoadState(QDataStream& in) {
    const QDataStream::ByteOrder order = in.byteOrder();
    in.setByteOrder(QDataStream::LittleEndian);
    // Each return after this point goes through here, so the caller's stream gets its byte order
    // back on failure as well.
    const auto finish = [&](bool result) {
        in.setByteOrder(order);
        return result;
    };
    qint32 count = 0;
    in >> count;
    if (in.status() != QDataStream::Ok) return finish(false);
    qint32 selectedAt = -1;
    const bool haveSelection = count > 1;
    if (haveSelection) {
        in >> selectedAt;
        if (in.status() != QDataStream::Ok) return finish(false);
    } else if (count < 1) {
        // A saved list without tabs is valid and changes nothing.
        return finish(true);
    }
    // Positions are filled from the left, so those already set stay put. With tabs 10, 11, 12 and
    // saved ids 12, 10, 11, the first step moves 12 to the front, the second keeps 10 at position
    // 1, and 11 is then in place, which is why the last id needs no move.
    for (qint32 i = 0; i < count; ++i) {
        qint32 id = 0;
        in >> id;
        if (in.status() != QDataStream::Ok) return finish(false);
        TabItem* tab = nullptr;
        // An id that matches no tab ends the reading quietly; the moves made so far stay.
        if (!GetTabByWindowId(id, &tab, nullptr)) return finish(true);
        // Saved data may list more ids than there are tabs: a position past the end means the end.
        if (i != count - 1) MoveTabTo(tab, std::min<qint32>(i, GetTabCount() - 1));
    }
    // A saved position is outside input: one that names no tab selects nothing.
    TabItem* tab = haveSelection ? GetTab(selectedAt) : nullptr;
    // Switches panes in the same order as SelectHoveredTab, but without a layout or an
    // OnTabSelected call here.
    if (tab && tab != selected_ && !tab->disabled) {
        PlaceInPane(tab, false);
        if (selected_ && selected_->window) selected_->window->hide();
        selected_ = tab;
    }
    return finish(true);
}

bool TabStrip::LoadState(QSettings& profile, const QString& section, const QString& entry) {
    const QVariant value = profile.value(section + QLatin1Char('/') + entry);
    // A missing or empty entry returns false and leaves the tabs as they are.
    if (!value.isValid()) return false;
    const QByteArray bytes = value.toByteArray();
    if (bytes.isEmpty()) return false;
    QDataStream in(bytes);
    return LoadState(in);
}
