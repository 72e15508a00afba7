/*
 * Keeps control ids as a dynamic property on the widget, and timers in a map from the control's
 * own id to a Qt timer.
 */
#include "ControlSupport.h"

#include <QObject>
#include <QVariant>
#include <QWidget>

namespace {
const char* const kControlIdProperty = "brenmoorControlId";
bool manualTicks = false;
}  // namespace

void SetControlId(QWidget* widget, int id) {
    if (widget) widget->setProperty(kControlIdProperty, id);
}

int ControlId(const QWidget* widget) {
    if (!widget) return 0;
    const QVariant v = widget->property(kControlIdProperty);
    // A property that was set wins even when it is 0. Without one, the name "3006" gives 3006 and
    // "Cont" gives 0.
    if (v.isValid()) return v.toInt();
    bool ok = false;
    const int fromName = widget->objectName().toInt(&ok);
    return ok ? fromName : 0;
}

void ControlTimers::Start(int id, int intervalMs) {
    Entry& e = timers_[id];
    e.interval = intervalMs;
    // The entry stays in the map either way, so IsRunning and Interval also answer in manual mode.
    // Switching the mode affects a timer only at its next Start.
    if (manualTicks)
        e.timer.stop();
    else
        e.timer.start(intervalMs, owner_);
}

void ControlTimers::Stop(int id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second.timer.stop();
    timers_.erase(it);
}

void ControlTimers::StopAll() {
    for (auto& [id, e] : timers_) e.timer.stop();
    timers_.clear();
}

int ControlTimers::Interval(int id) const {
    auto it = timers_.find(id);
    return it == timers_.end() ? -1 : it->second.interval;
}

int ControlTimers::IdOf(int qtTimerId) const {
    for (const auto& [id, e] : timers_)
        if (e.timer.isActive() && e.timer.timerId() == qtTimerId) return id;
    return -1;
}

void ControlTimers::SetManualTicks(bool manual) { manualTicks = manual; }
bool ControlTimers::ManualTicks() { return manualTicks; }
