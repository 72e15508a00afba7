// The tab control's mouse, key and timer behaviour, seen through a recording owner.
#include "ControlsTestSupport.h"

#include <gtest/gtest.h>

#include <QKeyEvent>

#include <string>
#include <vector>

namespace {

/// An owner that writes down every notification.
struct RecordingOwner : TabStripNotify {
    std::vector<std::string> log;
    std::uintptr_t pushedDuringClose = 0;
    // When set, the close notification deletes the very control that is sending it, so the release
    // handler returns into an object that is gone.
    bool destroyOnClose = false;

    static std::string Name(TabItem* tab) { return tab ? tab->text.toStdString() : "none"; }
    void OnCloseButtonClicked(TabStrip* ctrl, const SRect&, QPoint) override {
        log.push_back("close");
        pushedDuringClose = ctrl->GetPushedObject();
        if (destroyOnClose) delete ctrl;
    }
    void OnMenuButtonClicked(TabStrip*, const SRect&, QPoint) override { log.push_back("menu"); }
    void OnTabSelected(TabStrip*, TabItem* tab) override { log.push_back("selected " + Name(tab)); }
    void OnLButtonDown(TabStrip*, TabItem* tab, QPoint) override { log.push_back("down " + Name(tab)); }
    void OnLButtonDblClk(TabStrip*, TabItem* tab, QPoint) override { log.push_back("double " + Name(tab)); }
    void OnRButtonDown(TabStrip*, TabItem* tab, QPoint) override { log.push_back("right down " + Name(tab)); }
    void OnRButtonUp(TabStrip*, TabItem* tab, QPoint) override { log.push_back("right up " + Name(tab)); }
    void OnStartDrag(TabStrip*, TabItem* tab, QPoint) override { log.push_back("start " + Name(tab)); }
    void OnDrag(TabStrip*, TabItem* tab, QPoint, bool outside) override {
        log.push_back("drag " + Name(tab) + (outside ? " outside" : ""));
    }
    void OnFinishDrag(TabStrip*, TabItem* tab, bool cancelled) override {
        log.push_back("finish " + Name(tab) + (cancelled ? " cancelled" : ""));
    }
    void OnTabPreDestroy(TabStrip*, TabItem* tab) override { log.push_back("destroy " + Name(tab)); }
};

using Log = std::vector<std::string>;

// The glyphs are fully transparent, since these tests need only the buttons' rectangles and not
// their looks. Callers refresh the control afterwards and only then ask for those rectangles.
void AddButtons(TabStrip* ctrl) {
    QImage glyphs(7 * 16, 14, QImage::Format_ARGB32);
    glyphs.fill(Qt::transparent);
    ctrl->SetButtonImageList(TabImageList(glyphs, QSize(16, 14)));
}

/// Timers only recorded while a test runs.
struct ManualTicks {
    // The switch is static and so shared by all controls. Resetting it in the destructor keeps a
    // test that returns early, as a failed ASSERT does, from leaving later tests without real
    // timers; RealTimersRepeatTheScroll depends on that.
    ManualTicks() { ControlTimers::SetManualTicks(true); }
    ~ManualTicks() { ControlTimers::SetManualTicks(false); }
};

TEST(TabStripInput, ClicksSelectEnabledTabsOnly) {
    TabFixture f({"aa", "bb", "cc"});
    RecordingOwner owner;
    f.ctrl->SetNotify(&owner);
    f.ctrl->Refresh(false);
    const QPoint onB = PointIn(f.Tab(1)->rect), onC = PointIn(f.Tab(2)->rect);
    SendMouse(f.ctrl, QEvent::MouseMove, onB);
    EXPECT_EQ(f.ctrl->GetHoveredTab(), f.Tab(1));
    SendMouse(f.ctrl, QEvent::MouseButtonPress, onB, Qt::LeftButton, Qt::LeftButton);
    SendMouse(f.ctrl, QEvent::MouseButtonRelease, onB, Qt::LeftButton);
    EXPECT_EQ(f.ctrl->GetSelectedTab(), f.Tab(1));
    EXPECT_FALSE(f.panes[1]->isHidden());
    EXPECT_TRUE(ExplicitlyHidden(f.panes[0]));
    EXPECT_EQ(f.panes[1]->geometry(), QRect(1, 23, 198, 76));
    // The selected tab again: the press is reported, nothing else.
    SendMouse(f.ctrl, QEvent::MouseButtonPress, onB, Qt::LeftButton, Qt::LeftButton);
    SendMouse(f.ctrl, QEvent::MouseButtonRelease, onB, Qt::LeftButton);
    // A disabled tab: reported, not selected.
    f.Tab(2)->disabled = true;
    SendMouse(f.ctrl, QEvent::MouseMove, onC);
    SendMouse(f.ctrl, QEvent::MouseButtonPress, onC, Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(f.ctrl->GetSelectedTab(), f.Tab(1));
    // Right button and double click.
    SendMouse(f.ctrl, QEvent::MouseButtonPress, onC, Qt::RightButton, Qt::RightButton);
    // The release lies outside the tabs, yet the log expects it under cc: the tab of the right
    // press is reported, not whatever is under the pointer.
    SendMouse(f.ctrl, QEvent::MouseButtonRelease, QPoint(150, 60), Qt::RightButton);
    f.Tab(2)->disabled = false;
    SendMouse(f.ctrl, QEvent::MouseButtonDblClick, onC, Qt::LeftButton, Qt::LeftButton);
    // Releases of the left button leave no entry. The second press on bb gives only its down
    // entry, and so does the press on cc while it is disabled; once cc is enabled, the double
    // click alone gives three entries: down, selected and double.
    EXPECT_EQ(owner.log, (Log{"down bb", "selected bb", "down bb", "down cc", "right down cc", "right up cc",
                              "down cc", "selected cc", "double cc"}));
    // Leaving clears the hovered object.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(f.ctrl, &leave);
    EXPECT_EQ(f.ctrl->GetHoveredObject(), 0u);
    // owner is declared after the fixture and so is destroyed first. A control still holding it
    // would send its OnTabPreDestroy calls to a dead object.
    f.ctrl->SetNotify(nullptr);
}

TEST(TabStripInput, ScrollButtonRepeatsThroughTheTickSeam) {
    ManualTicks manual;
    TabFixture f({QString(20, 'x'), "b", QString(10, 'y'), "d"});
    AddButtons(f.ctrl);
    f.ctrl->SetScrollMode(true);
    f.ctrl->Refresh(false);
    // The tab widths seen in these tests fit 7 pixels a character plus 10, so the four labels take
    // 150 + 17 + 80 + 17 = 264. The limit of 157 is well beyond the 60 reached below, so no step
    // to the right is cut short.
    ASSERT_EQ(f.ctrl->GetMaxScrollOffset(), 264 - 107);
    const QPoint right = PointIn(f.ctrl->GetScrollRightButtonRect());
    const ControlTimers& timers = f.ctrl->GetTimers();
    f.ctrl->OnMouseMove(right);
    f.ctrl->OnLButtonDown(right);
    EXPECT_EQ(f.ctrl->GetScrollOffset(), 15);  // one step at once
    EXPECT_EQ(timers.Interval(TabStrip::kTimerScrollRightDelay), 300);
    EXPECT_FALSE(timers.IsRunning(TabStrip::kTimerScrollRightRepeat));
    // The delay tick only swaps the timers and does not scroll: the press gave 15 and the two
    // repeats below add 15 each, which makes 45.
    f.ctrl->OnTimer(TabStrip::kTimerScrollRightDelay);
    EXPECT_FALSE(timers.IsRunning(TabStrip::kTimerScrollRightDelay));
    EXPECT_EQ(timers.Interval(TabStrip::kTimerScrollRightRepeat), 20);
    f.ctrl->OnTimer(TabStrip::kTimerScrollRightRepeat);
    f.ctrl->OnTimer(TabStrip::kTimerScrollRightRepeat);
    EXPECT_EQ(f.ctrl->GetScrollOffset(), 45);
    // Off the button the repeat pauses without stopping; back on it resumes.
    f.ctrl->OnMouseMove(QPoint(60, 60));
    f.ctrl->OnTimer(TabStrip::kTimerScrollRightRepeat);
    EXPECT_EQ(f.ctrl->GetScrollOffset(), 45);
    EXPECT_TRUE(timers.IsRunning(TabStrip::kTimerScrollRightRepeat));
    f.ctrl->OnMouseMove(right);
    f.ctrl->OnTimer(TabStrip::kTimerScrollRightRepeat);
    EXPECT_EQ(f.ctrl->GetScrollOffset(), 60);
    f.ctrl->OnLButtonUp(right);
    EXPECT_FALSE(timers.IsRunning(TabStrip::kTimerScrollRightRepeat));
    EXPECT_EQ(f.ctrl->GetPushedObject(), 0u);
    // Scrolling left stops at 0.
    const QPoint left = PointIn(f.ctrl->GetScrollLeftButtonRect());
    f.ctrl->OnMouseMove(left);
    f.ctrl->OnLButtonDown(left);
    EXPECT_EQ(f.ctrl->GetScrollOffset(), 45);
    f.ctrl->OnTimer(TabStrip::kTimerScrollLeftDelay);
    EXPECT_EQ(timers.Interval(TabStrip::kTimerScrollLeftRepeat), 20);
    // Three ticks take the offset from 45 through 30 and 15 to 0, and the other two must leave it
    // there. The button is not released afterwards, so the capture loss below still has a press to
    // end.
    for (int i = 0; i < 5; ++i) f.ctrl->OnTimer(TabStrip::kTimerScrollLeftRepeat);
    EXPECT_EQ(f.ctrl->GetScrollOffset(), 0);
    EXPECT_FALSE(f.ctrl->CanScrollLeft());
    // Losing the mouse to another window ends the press.
    f.ctrl->OnCaptureChanged();
    EXPECT_FALSE(timers.IsRunning(TabStrip::kTimerScrollLeftRepeat));
    EXPECT_EQ(f.ctrl->GetPushedObject(), 0u);
    // Buttons do nothing while no tab is selected.
    for (int i = 0; i < 4; ++i) f.Tab(i)->disabled = true;
    f.ctrl->Refresh(false);
    f.ctrl->OnMouseMove(right);
    EXPECT_EQ(f.ctrl->GetHoveredObject(), 0u);
}

// Sends Escape to whichever widget is given, which need not be the control. A dragging control
// still gets it, because it is registered with KeyboardHook for as long as the drag lasts.
void PressEscape(QWidget* anywhere) {
    QKeyEvent e(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(anywhere, &e);
}

TEST(TabStripInput, DragRectanglesAndEscape) {
    // Rectangles: a [4,21), b [21,101), c [101,125).
    TabFixture f({"a", QString(10, 'b'), "cc"});
    const QString b = QString(10, 'b');
    RecordingOwner owner;
    f.ctrl->SetNotify(&owner);
    f.ctrl->SetAllowDragging(true);
    f.ctrl->Refresh(false);
    f.ctrl->OnLButtonDown(QPoint(110, 10));
    EXPECT_EQ(f.ctrl->GetPushedTab(), f.Tab(2));
    f.ctrl->OnMouseMove(QPoint(108, 12));  // inside the dead zone
    EXPECT_FALSE(f.ctrl->IsDragging());
    // Over the wider left neighbour, but outside its leftmost 24 pixels: no move.
    f.ctrl->OnMouseMove(QPoint(90, 10));
    EXPECT_TRUE(f.ctrl->IsDragging());
    EXPECT_TRUE(KeyboardHook().IsExist(f.ctrl));
    EXPECT_EQ(f.Order(), "a " + b.toStdString() + " cc");
    // cc is 24 wide, so the part of b that counts is [21,45) and 44 is its last pixel. After the
    // swap cc itself covers [21,45), so the pointer is on the dragged tab and a further move there
    // has no reason to swap back.
    f.ctrl->OnMouseMove(QPoint(44, 10));
    EXPECT_EQ(f.Order(), "a cc " + b.toStdString());
    EXPECT_EQ(f.Tab(1)->rect.left, 21);
    f.ctrl->OnMouseMove(QPoint(44, 60));  // outside the band: reported, nothing moves
    EXPECT_EQ(f.Order(), "a cc " + b.toStdString());
    PressEscape(f.panes[0]);
    EXPECT_FALSE(f.ctrl->IsDragging());
    EXPECT_FALSE(KeyboardHook().IsExist(f.ctrl));
    EXPECT_EQ(f.Order(), "a " + b.toStdString() + " cc");
    EXPECT_EQ(f.ctrl->GetPushedObject(), 0u);
    // The move to 90 gives both the start and the first drag entry, since the drag begins and is
    // handled in the same call. Each later move adds one drag entry, whether or not the order
    // changes.
    EXPECT_EQ(owner.log, (Log{"down cc", "selected cc", "start cc", "drag cc", "drag cc", "drag cc outside",
                              "finish cc cancelled"}));
    f.ctrl->OnLButtonUp(QPoint(44, 60));  // the release after Escape changes nothing
    // Dragging right: the neighbour's rightmost part as wide as the dragged tab counts.
    owner.log.clear();
    f.ctrl->OnLButtonDown(QPoint(10, 10));
    f.ctrl->OnMouseMove(QPoint(60, 10));
    EXPECT_EQ(f.Order(), "a " + b.toStdString() + " cc");
    // a is 17 wide, so the last 17 pixels of b, [84,101), count: 60 falls short of them and 90 is
    // inside.
    f.ctrl->OnMouseMove(QPoint(90, 10));
    EXPECT_EQ(f.Order(), b.toStdString() + " a cc");
    f.ctrl->OnLButtonUp(QPoint(90, 10));
    EXPECT_EQ(f.Order(), b.toStdString() + " a cc");
    EXPECT_EQ(owner.log.back(), "finish a");
    EXPECT_FALSE(KeyboardHook().IsExist(f.ctrl));
    // Losing the capture cancels a drag as Escape does.
    owner.log.clear();
    f.ctrl->OnLButtonDown(PointIn(f.Tab(1)->rect));
    f.ctrl->OnMouseMove(PointIn(f.Tab(0)->rect));
    EXPECT_EQ(f.Order(), "a " + b.toStdString() + " cc");
    f.ctrl->OnCaptureChanged();
    // The cancel returns to the order at the start of this drag, which the finished drag before it
    // had left, not to the order the fixture began with.
    EXPECT_EQ(f.Order(), b.toStdString() + " a cc");
    EXPECT_EQ(owner.log.back(), "finish a cancelled");
    f.ctrl->SetNotify(nullptr);
}

TEST(TabStripInput, DeletingAnotherTabDuringADragThenCancelling) {
    TabFixture f({"a", "bb", "cc"});
    f.ctrl->SetAllowDragging(true);
    f.ctrl->Refresh(false);
    TabItem* c = f.Tab(2);
    f.ctrl->OnLButtonDown(PointIn(c->rect));
    f.ctrl->OnMouseMove(PointIn(f.Tab(1)->rect));
    EXPECT_EQ(f.Order(), "a cc bb");
    // The order saved at the drag start still names the deleted tab; the cancel must not bring
    // it back.
    f.ctrl->DeleteTab(f.Tab(0));
    PressEscape(f.panes[0]);
    EXPECT_EQ(f.Order(), "bb cc");
    EXPECT_EQ(f.ctrl->GetTabCount(), 2);
    // Deleting the dragged tab itself cancels the drag.
    f.ctrl->OnLButtonDown(PointIn(f.Tab(1)->rect));
    f.ctrl->OnMouseMove(PointIn(f.Tab(0)->rect));
    EXPECT_TRUE(f.ctrl->IsDragging());
    f.ctrl->DeleteTab(f.ctrl->GetPushedTab());
    EXPECT_FALSE(f.ctrl->IsDragging());
    EXPECT_FALSE(KeyboardHook().IsExist(f.ctrl));
    EXPECT_EQ(f.Order(), "bb");
}

TEST(TabStripInput, CloseAndMenuButtons) {
    TabFixture f({"a", "b"});
    RecordingOwner owner;
    f.ctrl->SetNotify(&owner);
    AddButtons(f.ctrl);
    f.ctrl->Refresh(false);
    const QPoint close = PointIn(f.ctrl->GetCloseButtonRect());
    f.ctrl->OnLButtonDown(close);
    EXPECT_EQ(f.ctrl->GetPushedObject(), TabStrip::kCloseButton);
    f.ctrl->OnLButtonUp(QPoint(60, 60));  // released elsewhere: nothing
    EXPECT_TRUE(owner.log.empty());
    f.ctrl->OnLButtonDown(close);
    f.ctrl->OnLButtonUp(close);
    EXPECT_EQ(owner.log, (Log{"close"}));
    EXPECT_EQ(owner.pushedDuringClose, TabStrip::kCloseButton);  // painted pushed during the call
    EXPECT_EQ(f.ctrl->GetPushedObject(), 0u);
    f.ctrl->OnLButtonDown(PointIn(f.ctrl->GetMenuButtonRect()));
    f.ctrl->OnLButtonUp(PointIn(f.ctrl->GetMenuButtonRect()));
    EXPECT_EQ(owner.log.back(), "menu");
    // The owner may destroy the control from the close notification.
    owner.destroyOnClose = true;
    // A QPointer turns null when its object is deleted, which is how the test learns of it. f.ctrl
    // is not used after the release below, since the control is gone by then.
    QPointer<TabStrip> ctrl = f.ctrl;
    // Sent as Qt events this time, so that the control's event dispatch as well as its handler has
    // to survive the deletion.
    SendMouse(f.ctrl, QEvent::MouseMove, close);
    SendMouse(f.ctrl, QEvent::MouseButtonPress, close, Qt::LeftButton, Qt::LeftButton);
    SendMouse(f.ctrl, QEvent::MouseButtonRelease, close, Qt::LeftButton);
    EXPECT_TRUE(ctrl.isNull());
    // The owner is still attached while the control is destroyed, so the tabs are reported after
    // the close entry. No control remains to detach it from at the end.
    EXPECT_EQ(owner.log.back(), "destroy b");
}

TEST(TabStripInput, TooltipTexts) {
    TabFixture f({"abc", QString(20, 'x'), "d"});
    AddButtons(f.ctrl);
    f.ctrl->Refresh(false);
    f.ctrl->OnMouseMove(PointIn(f.Tab(0)->rect));
    EXPECT_EQ(f.ctrl->GetToolTipText(), "");  // fully visible
    f.Tab(0)->tooltipText = "own";
    EXPECT_EQ(f.ctrl->GetToolTipText(), "own");
    f.ctrl->OnMouseMove(PointIn(f.Tab(1)->rect));
    // rect is the tab as laid out and width the room it asks for; the label serves as tooltip here
    // because the first is smaller than the second.
    EXPECT_LT(f.Tab(1)->rect.Width(), f.Tab(1)->width);  // shrunk: the label is cut off
    EXPECT_EQ(f.ctrl->GetToolTipText(), QString(20, 'x'));
    f.ctrl->OnMouseMove(PointIn(f.ctrl->GetCloseButtonRect()));
    EXPECT_EQ(f.ctrl->GetToolTipText(), "Close");
    f.ctrl->SetButtonToolTipText(TabStrip::kMenuButton, "More");
    f.ctrl->OnMouseMove(PointIn(f.ctrl->GetMenuButtonRect()));
    EXPECT_EQ(f.ctrl->GetToolTipText(), "More");
    // A tab scrolled wholly out of the area has none, even with a text of its own; the hit test
    // does not find it there, so look at it as the hovered object directly.
    f.ctrl->SetScrollMode(true);
    // Asks for far more than these three tabs are wide. The ASSERT makes sure that the first tab
    // did end up left of the area before the hit test relies on it.
    f.ctrl->SetScrollOffset(1000);
    f.ctrl->Refresh(false);
    ASSERT_LE(f.Tab(0)->rect.right, f.ctrl->GetTabsAreaRect().left);
    EXPECT_EQ(f.ctrl->GetService().HitTest(f.ctrl, nullptr, PointIn(f.Tab(0)->rect)), nullptr);
    // Moving between tabs pops a showing tip.
    f.ctrl->OnMouseMove(PointIn(f.Tab(2)->rect));
    f.ctrl->GetToolTipControl()->Show(f.ctrl->mapToGlobal(QPoint(5, 5)), "tip");
    EXPECT_TRUE(f.ctrl->GetToolTipControl()->IsShowing());
    f.ctrl->OnMouseMove(PointIn(f.Tab(1)->rect, 30));
    EXPECT_FALSE(f.ctrl->GetToolTipControl()->IsShowing());
}

TEST(TabStripInput, ActivityFollowsTheFocusWhileWatching) {
    TabFixture f({"a"});
    f.ctrl->Refresh(false);
    f.ctrl->SetWatchActivity(true);
    EXPECT_TRUE(ActivityHook().IsExist(f.ctrl));
    QFocusEvent in(QEvent::FocusIn, Qt::OtherFocusReason), out(QEvent::FocusOut, Qt::OtherFocusReason);
    QApplication::sendEvent(f.panes[0], &in);
    EXPECT_TRUE(f.ctrl->IsActive());
    QApplication::sendEvent(f.panes[0], &out);
    EXPECT_FALSE(f.ctrl->IsActive());
    // The host contains the control, not the other way round, so focus on the host must not make
    // the control active.
    QApplication::sendEvent(f.host.get(), &in);  // outside the control
    EXPECT_FALSE(f.ctrl->IsActive());
    f.ctrl->SetWatchActivity(false);
    EXPECT_FALSE(ActivityHook().IsExist(f.ctrl));
    // Destroying a watching control leaves no receiver behind.
    f.ctrl->SetWatchActivity(true);
    // Copied before the delete, as the hook is asked about this address afterwards.
    TabStrip* ctrl = f.ctrl;
    delete f.ctrl;
    EXPECT_FALSE(ActivityHook().IsExist(ctrl));
}

}  // namespace

#include <QElapsedTimer>
#include <QHelpEvent>
#include <QToolTip>

namespace {

TEST(TabStripInput, TheTabCursorOverTabsOnly) {
    TabFixture f({"aa", "bb"});
    f.ctrl->Refresh(false);
    SendMouse(f.ctrl, QEvent::MouseMove, PointIn(f.Tab(0)->rect));
    // Qt sets WA_SetCursor in setCursor and clears it in unsetCursor, so it tells whether the
    // control has a cursor of its own; cursor() alone could return one inherited from the parent.
    EXPECT_FALSE(f.ctrl->testAttribute(Qt::WA_SetCursor));  // no tab cursor: the default one
    f.ctrl->SetTabCursor(QCursor(Qt::PointingHandCursor));
    SendMouse(f.ctrl, QEvent::MouseMove, PointIn(f.Tab(1)->rect));
    EXPECT_EQ(f.ctrl->cursor().shape(), Qt::PointingHandCursor);
    SendMouse(f.ctrl, QEvent::MouseMove, QPoint(150, 60));
    EXPECT_FALSE(f.ctrl->testAttribute(Qt::WA_SetCursor));
}

TEST(TabStripInput, TooltipEventsShowTheCutOffLabel) {
    TabFixture f({"abc", QString(40, 'x')});
    f.host->show();
    f.ctrl->Refresh(false);
    const QPoint onLong = PointIn(f.Tab(1)->rect, 10);
    QHelpEvent help(QEvent::ToolTip, onLong, f.ctrl->mapToGlobal(onLong));
    QApplication::sendEvent(f.ctrl, &help);
    // No mouse move came before, so the tooltip event itself has to find the tab under the
    // pointer.
    EXPECT_EQ(f.ctrl->GetHoveredTab(), f.Tab(1));
    EXPECT_TRUE(f.ctrl->GetToolTipControl()->IsShowing());
    EXPECT_EQ(QToolTip::text(), QString(40, 'x'));
    // Over a label that fits, nothing shows.
    const QPoint onShort = PointIn(f.Tab(0)->rect);
    QHelpEvent other(QEvent::ToolTip, onShort, f.ctrl->mapToGlobal(onShort));
    QApplication::sendEvent(f.ctrl, &other);
    EXPECT_FALSE(f.ctrl->GetToolTipControl()->IsShowing());
    // Tooltips switched off: none at all.
    f.ctrl->SetShowTooltips(false);
    // The same event that showed a tip before, so only the switch can make the difference.
    QApplication::sendEvent(f.ctrl, &help);
    EXPECT_FALSE(f.ctrl->GetToolTipControl()->IsShowing());
    // QToolTip is shared by the whole application, so a tip left open could reach into later
    // tests.
    QToolTip::hideText();
}

TEST(TabStripInput, TheFocusGoesToTheSelectedPane) {
    TabFixture f({"aa", "bb"});
    for (QWidget* pane : f.panes) pane->setFocusPolicy(Qt::StrongFocus);
    f.host->show();
    f.host->activateWindow();
    QApplication::processEvents();
    // QApplication::focusWidget follows the active window, so on a platform that activates none
    // the checks below would fail whatever the control does.
    if (QApplication::activeWindow() != f.host.get()) GTEST_SKIP() << "the platform gives no window the focus";
    f.ctrl->Refresh(false);
    f.ctrl->OnLButtonDown(PointIn(f.Tab(1)->rect));
    // Checked before the release: the press alone selects the tab and moves the focus.
    EXPECT_EQ(QApplication::focusWidget(), f.panes[1]);
    f.ctrl->OnLButtonUp(PointIn(f.Tab(1)->rect));
    f.ctrl->setFocusPolicy(Qt::StrongFocus);
    f.ctrl->setFocus();
    EXPECT_EQ(QApplication::focusWidget(), f.panes[1]);
    // A double click leaves the focus alone.
    f.host->setFocus();
    f.ctrl->OnLButtonDblClk(PointIn(f.Tab(0)->rect));
    EXPECT_EQ(QApplication::focusWidget(), f.host.get());
}

TEST(TabStripInput, RealTimersRepeatTheScroll) {
    // With manual ticks on, no timer would fire and the wait below would last its full minute.
    ASSERT_FALSE(ControlTimers::ManualTicks());
    TabFixture f({QString(20, 'x'), "b", QString(10, 'y'), "d"});
    AddButtons(f.ctrl);
    f.ctrl->SetScrollMode(true);
    f.ctrl->Refresh(false);
    const QPoint right = PointIn(f.ctrl->GetScrollRightButtonRect());
    f.ctrl->OnMouseMove(right);
    // The press scrolls by 15 at once, so an offset of 45 means that two repeats have followed,
    // after the initial delay.
    f.ctrl->OnLButtonDown(right);
    // The repeats come from the event loop: wait (a minute at most) for two of them.
    QElapsedTimer waited;
    waited.start();
    while (f.ctrl->GetScrollOffset() < 45 && waited.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_GE(f.ctrl->GetScrollOffset(), 45);
    f.ctrl->OnLButtonUp(right);
    // The loop may have delivered more than two repeats by now, so the offset at the release is
    // the reference, not a fixed number.
    const int stopped = f.ctrl->GetScrollOffset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
    EXPECT_EQ(f.ctrl->GetScrollOffset(), stopped);
}

}  // namespace
