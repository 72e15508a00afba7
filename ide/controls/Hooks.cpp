/*
 * Watches application events and passes focus changes and key presses on to registered receivers.
 * Each of the two hooks has one static registry holding a lock, its receivers and a filter; the
 * hook objects' methods work on that shared registry, so every instance sees the same entries. An
 * event goes from the application filter to ActivityFilter or KeyboardFilter, which picks out the
 * relevant ones and calls the receivers under the lock. Receivers are stored as plain pointers, so
 * each must be deleted from its hook before it is destroyed.
 */
#include "Hooks.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <map>
#include <mutex>
#include <new>
#include <set>

namespace {

// An event filter on the application object stands in for a thread hook: it sees every event of
// the user-interface thread before its receiver does, and never consumes one.
class ApplicationFilter : public QObject {
public:
    using Handler = bool (*)(QObject*, QEvent*);
    explicit ApplicationFilter(Handler handler) : handler_(handler) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        handler_(watched, event);
        return false;
    }

private:
    Handler handler_;
};

// Installs the filter on the first call made while an application object exists; it then stays
// for the life of the process (the application owns nothing of it).
class InstalledFilter {
public:
    explicit InstalledFilter(ApplicationFilter::Handler handler) : filter_(handler) {}
    ~InstalledFilter() {
        // If the application object went first, the QPointer is null by now and there is nothing
        // to remove the filter from.
        if (installedOn_) installedOn_->removeEventFilter(&filter_);
    }
    void Ensure() {
        QCoreApplication* app = QCoreApplication::instance();
        // Without an application the call does nothing and the next one tries again. The
        // comparison keeps the filter from being installed anew on every registry access.
        if (!app || installedOn_ == app) return;
        app->installEventFilter(&filter_);
        installedOn_ = app;
    }

private:
    ApplicationFilter filter_;
    QPointer<QCoreApplication> installedOn_;
};

// ---- activity ---------------------------------------------------------------------------------

bool ActivityFilter(QObject* watched, QEvent* event);

struct ActivityRegistry {
    std::recursive_mutex lock;
    // One widget per receiver. The widget pointer is only compared with others, never
    // dereferenced.
    std::map<ActivityHook::INotify*, QWidget*> entries;
    // Declared last, so it is destroyed first: the filter is off the application before the
    // entries and the lock go away.
    InstalledFilter filter{&ActivityFilter};
};

ActivityRegistry& Activity() {
    static ActivityRegistry registry;
    // Runs on every access rather than once at construction, because the registry may be created
    // before the application object.
    registry.filter.Ensure();
    return registry;
}

bool ActivityFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if ((type != QEvent::FocusIn && type != QEvent::FocusOut) || !watched->isWidgetType()) return false;
    const bool active = type == QEvent::FocusIn;
    // A receiver may delete the widget that got the event; the pointer then turns null and the
    // loop ends.
    QPointer<QWidget> window = static_cast<QWidget*>(watched);
    ActivityRegistry& r = Activity();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    // Walk by key rather than by iterator: a receiver may add or remove entries while called.
    auto it = r.entries.begin();
    while (it != r.entries.end() && window) {
        ActivityHook::INotify* receiver = it->first;
        const QWidget* watchedWidget = it->second;
        bool inside = false;
        // Climbs from the event's widget through its parents, so a match means the watched widget
        // is that widget or an ancestor, including the parent of a dialog. An entry with a null
        // widget matches nothing.
        for (const QWidget* w = window; w; w = w->parentWidget())
            if (w == watchedWidget) {
                inside = true;
                break;
            }
        if (inside) receiver->OnActivityChange(active, window);
        // Finds the next higher address even if the receiver has just removed itself. With
        // receivers at 0x10, 0x20 and 0x30, if the first removes the second, the walk goes on at
        // 0x30.
        it = r.entries.upper_bound(receiver);
    }
    return false;
}

// ---- keyboard ---------------------------------------------------------------------------------

bool KeyboardFilter(QObject* watched, QEvent* event);

struct KeyboardRegistry {
    std::recursive_mutex lock;
    std::set<KeyboardHook::Notify*> receivers;
    InstalledFilter filter{&KeyboardFilter};
    // A key event that its receiver ignores travels up the parents, passing the filter again;
    // only its first delivery counts as a key press.
    const QEvent* lastEvent = nullptr;
    QPointer<QWidget> lastReceiver;
    unsigned long lastTimestamp = 0;
};

KeyboardRegistry& Keyboard() {
    static KeyboardRegistry registry;
    registry.filter.Ensure();
    return registry;
}

bool KeyboardFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    auto* receiverWidget = static_cast<QWidget*>(watched);
    KeyboardRegistry& r = Keyboard();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    // The event's address alone proves little, since a later event can reuse it; the timestamp and
    // the parent relation must fit too. A key ignored by an edit field and passed to its panel is
    // reported once, for the edit field.
    const bool propagated = r.lastEvent == event && r.lastTimestamp == key->timestamp() && r.lastReceiver &&
                            receiverWidget->isAncestorOf(r.lastReceiver);
    r.lastEvent = event;
    r.lastReceiver = receiverWidget;
    r.lastTimestamp = key->timestamp();
    if (propagated) return false;
    // A key without a code is still reported, with 0.
    const std::uint32_t vk = VirtualKeyOf(*key);
    // Scan code 0x1E gives 0x001E0001 for a first press and 0x401E0001 for an auto-repeat.
    const std::uint32_t data =
        1u | ((key->nativeScanCode() & 0xFFu) << 16) | (key->isAutoRepeat() ? (1u << 30) : 0u);
    auto it = r.receivers.begin();
    while (it != r.receivers.end()) {
        KeyboardHook::Notify* receiver = *it;
        receiver->OnKeyDown(vk, data);
        it = r.receivers.upper_bound(receiver);
    }
    return false;
}

}  // namespace

bool ActivityHook::Add(INotify* receiver, QWidget* window) {
    ActivityRegistry& r = Activity();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    try {
        r.entries[receiver] = window;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void ActivityHook::Delete(INotify* receiver) {
    // Callbacks run under this lock, so a call from another thread waits for a running round to
    // finish. From inside a callback it goes straight through, and the walk by key copes with the
    // missing entry.
    ActivityRegistry& r = Activity();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    r.entries.erase(receiver);
}

bool ActivityHook::IsExist(INotify* receiver) {
    ActivityRegistry& r = Activity();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    return r.entries.count(receiver) != 0;
}

bool KeyboardHook::Add(Notify* receiver) {
    KeyboardRegistry& r = Keyboard();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    try {
        r.receivers.insert(receiver);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void KeyboardHook::Delete(Notify* receiver) {
    KeyboardRegistry& r = Keyboard();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    r.receivers.erase(receiver);
}

bool KeyboardHook::IsExist(Notify* receiver) {
    KeyboardRegistry& r = Keyboard();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    return r.receivers.count(receiver) != 0;
}

std::uint32_t VirtualKeyOf(const QKeyEvent& event) {
    const int key = event.key();
    // Letters, digits and function keys are contiguous in both numberings, so an offset is enough:
    // F5 becomes 0x70 + 4 = 0x74.
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return std::uint32_t('A' + (key - Qt::Key_A));
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return std::uint32_t('0' + (key - Qt::Key_0));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return std::uint32_t(0x70 + (key - Qt::Key_F1));
    switch (key) {
    case Qt::Key_Escape: return kVirtualKeyEscape;
    case Qt::Key_Backspace: return 0x08;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return 0x09;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 0x0D;
    case Qt::Key_Shift: return 0x10;
    case Qt::Key_Control: return 0x11;
    case Qt::Key_Alt: return 0x12;
    case Qt::Key_Pause: return 0x13;
    case Qt::Key_CapsLock: return 0x14;
    case Qt::Key_Space: return 0x20;
    case Qt::Key_PageUp: return 0x21;
    case Qt::Key_PageDown: return 0x22;
    case Qt::Key_End: return 0x23;
    case Qt::Key_Home: return 0x24;
    case Qt::Key_Left: return 0x25;
    case Qt::Key_Up: return 0x26;
    case Qt::Key_Right: return 0x27;
    case Qt::Key_Down: return 0x28;
    case Qt::Key_Insert: return 0x2D;
    case Qt::Key_Delete: return 0x2E;
    default: return 0;
    }
}
