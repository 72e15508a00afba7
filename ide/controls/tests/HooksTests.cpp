// The focus and keyboard watchers: which receivers hear which events, in which order.
#include "ControlsTestSupport.h"
#include "Hooks.h"

#include <gtest/gtest.h>

#include <QFocusEvent>
#include <QKeyEvent>

#include <string>
#include <vector>

namespace {

// Writes each notification as one line such as "W in leaf". The log belongs to the test and
// several receivers may share it, so it must outlive them.
struct ActivityLog : ActivityHook::INotify {
    std::string name;
    std::vector<std::string>* log;
    ActivityLog(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
    void OnActivityChange(bool active, QWidget* window) override {
        log->push_back(name + (active ? " in " : " out ") + window->objectName().toStdString());
    }
};

// sendEvent delivers before it returns, so the log can be checked straight away. No real focus
// change is involved, which makes these tests independent of whether the platform activates
// windows.
void SendFocus(QWidget* w, QEvent::Type type) {
    QFocusEvent e(type, Qt::OtherFocusReason);
    QApplication::sendEvent(w, &e);
}

/// A tree: outer > inner > leaf, outer > side; other stands alone.
struct FocusTree : WithTestApp {
    QWidget outer, other;
    QWidget *inner, *leaf, *side;
    // The three inner widgets are children of outer, which deletes them; that is why plain
    // pointers are enough.
    FocusTree() {
        inner = new QWidget(&outer);
        leaf = new QWidget(inner);
        side = new QWidget(&outer);
        outer.setObjectName("outer");
        inner->setObjectName("inner");
        leaf->setObjectName("leaf");
        side->setObjectName("side");
        other.setObjectName("other");
    }
};

TEST(ActivityHook, FocusMovesInsideAWatchedWidget) {
    FocusTree tree;
    std::vector<std::string> log;
    ActivityLog watcher("W", &log);
    ActivityHook hook;
    ASSERT_TRUE(hook.Add(&watcher, &tree.outer));
    // The watcher is registered on outer only, yet both events go to descendants. The log names
    // the widget that got the event, not the watched one.
    SendFocus(tree.side, QEvent::FocusOut);
    SendFocus(tree.leaf, QEvent::FocusIn);
    EXPECT_EQ(log, (std::vector<std::string>{"W out side", "W in leaf"}));
    hook.Delete(&watcher);
    EXPECT_FALSE(hook.IsExist(&watcher));
}

TEST(ActivityHook, FocusLeavingForAnOutsideWidgetReachesOnlyTheLosingWatcher) {
    FocusTree tree;
    std::vector<std::string> log;
    ActivityLog watcher("W", &log);
    ActivityHook hook;
    hook.Add(&watcher, &tree.outer);
    SendFocus(tree.leaf, QEvent::FocusOut);
    // other has no watched ancestor, so this event must leave the log as it was.
    SendFocus(&tree.other, QEvent::FocusIn);
    EXPECT_EQ(log, (std::vector<std::string>{"W out leaf"}));
    hook.Delete(&watcher);
}

TEST(ActivityHook, NestedWatchersBothHearAndAReplacedWidgetCounts) {
    FocusTree tree;
    std::vector<std::string> log;
    ActivityLog a("A", &log), b("B", &log);
    ActivityHook hook;
    hook.Add(&a, &tree.outer);
    hook.Add(&b, tree.side);
    hook.Add(&b, tree.inner);  // replaces b's widget
    SendFocus(tree.leaf, QEvent::FocusIn);
    // One event reaches both receivers; sorting keeps the expectation independent of which of them
    // is called first.
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"A in leaf", "B in leaf"}));
    log.clear();
    // side lies in outer but not in inner. Had b kept its first widget, "B in side" would appear
    // here as well.
    SendFocus(tree.side, QEvent::FocusIn);
    EXPECT_EQ(log, (std::vector<std::string>{"A in side"}));
    hook.Delete(&a);
    hook.Delete(&b);
}

TEST(ActivityHook, RealFocusMovesReachTheWatcher) {
    FocusTree tree;
    tree.leaf->setFocusPolicy(Qt::StrongFocus);
    tree.side->setFocusPolicy(Qt::StrongFocus);
    std::vector<std::string> log;
    ActivityLog watcher("W", &log);
    ActivityHook hook;
    hook.Add(&watcher, tree.inner);
    tree.outer.show();
    tree.outer.activateWindow();
    // A window system may activate the window only after events have been processed, so the active
    // window is asked for afterwards.
    QApplication::processEvents();
    if (QApplication::activeWindow() != &tree.outer) GTEST_SKIP() << "the platform gives no window the focus";
    tree.leaf->setFocus();
    tree.side->setFocus();
    QApplication::processEvents();
    // side is outside the watched inner, so gaining the focus there adds no third line.
    EXPECT_EQ(log, (std::vector<std::string>{"W in leaf", "W out leaf"}));
    hook.Delete(&watcher);
}

struct KeyLog : KeyboardHook::Notify {
    std::string name;
    std::vector<std::string>* log;
    bool leaveOnKey = false;
    KeyLog(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
    void OnKeyDown(std::uint32_t vk, std::uint32_t data) override {
        // Bit 30 of data tells a repeat from a first press. The logged number is the virtual key
        // code, not Qt's: Qt::Key_Escape arrives as 27.
        log->push_back(name + " " + std::to_string(vk) + ((data & (1u << 30)) ? " repeat" : ""));
        // The receiver leaves through a temporary KeyboardHook, not through the object that added
        // it. This works only because hook objects share their registrations, which the IsExist
        // check on the test's own hook confirms.
        if (leaveOnKey) KeyboardHook().Delete(this);
    }
};

void SendKey(QWidget* w, QEvent::Type type, int key, bool autoRepeat = false) {
    QKeyEvent e(type, key, Qt::NoModifier, QString(), autoRepeat);
    QApplication::sendEvent(w, &e);
}

TEST(KeyboardHook, EveryKeyDownOnceRepeatsIncludedReleasesNever) {
    FocusTree tree;
    std::vector<std::string> log;
    KeyLog receiver("R", &log);
    KeyboardHook hook;
    ASSERT_TRUE(hook.Add(&receiver));
    ASSERT_TRUE(hook.Add(&receiver));  // a second insertion changes nothing
    // The leaf ignores the key, so it travels up to inner and outer: still one key press.
    SendKey(tree.leaf, QEvent::KeyPress, Qt::Key_Escape);
    SendKey(tree.leaf, QEvent::KeyPress, Qt::Key_Escape, true);
    // A repeat without a first press before it is still reported, as "R 65 repeat".
    SendKey(tree.leaf, QEvent::KeyPress, Qt::Key_A, true);
    SendKey(tree.leaf, QEvent::KeyRelease, Qt::Key_Escape);
    EXPECT_EQ(log, (std::vector<std::string>{"R 27", "R 27 repeat", "R 65 repeat"}));
    hook.Delete(&receiver);
    log.clear();
    SendKey(tree.leaf, QEvent::KeyPress, Qt::Key_Escape);
    EXPECT_TRUE(log.empty());
}

TEST(KeyboardHook, AReceiverLeavingFromItsCallbackIsNotCalledAgainAndOthersStillAre) {
    FocusTree tree;
    std::vector<std::string> log;
    // Order by address decides who comes first: make both orders happen.
    KeyLog pair[2] = {KeyLog("first", &log), KeyLog("second", &log)};
    // Array elements lie at rising addresses, so letting each index leave once covers a leaver
    // before and a leaver after the one that stays.
    for (int leaver = 0; leaver < 2; ++leaver) {
        log.clear();
        KeyboardHook hook;
        pair[leaver].leaveOnKey = true;
        // The pair outlives the loop body, so the flag from the previous pass has to be cleared,
        // or both would leave in the second pass.
        pair[1 - leaver].leaveOnKey = false;
        hook.Add(&pair[0]);
        hook.Add(&pair[1]);
        SendKey(tree.leaf, QEvent::KeyPress, Qt::Key_Space);
        SendKey(tree.leaf, QEvent::KeyPress, Qt::Key_Space);
        const std::string stays = pair[1 - leaver].name, leaves = pair[leaver].name;
        // Two presses are sent: the leaver hears the first and removes itself (1), while the other
        // hears both (2).
        EXPECT_EQ(std::count(log.begin(), log.end(), leaves + " 32"), 1);
        EXPECT_EQ(std::count(log.begin(), log.end(), stays + " 32"), 2);
        EXPECT_FALSE(hook.IsExist(&pair[leaver]));
        // The leaver is already gone; the other is taken out before the next pass adds both again.
        hook.Delete(&pair[1 - leaver]);
    }
}

}  // namespace
