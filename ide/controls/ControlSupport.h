#pragma once
// Small services the controls share: numeric control ids on widgets, and timers known by the
// control's own ids with a manual mode in which nothing fires by itself and a test delivers the
// ticks.
#include <QBasicTimer>

#include <map>

class QObject;
class QWidget;

/// Gives a widget a numeric control id (how owners and saved states find windows again).
void SetControlId(QWidget* widget, int id);
/// The widget's control id: the one set with SetControlId, else its object name when that is a
/// number, else 0 (also for null).
int ControlId(const QWidget* widget);

/// Timers of one object, known by small ids of the object's own. Starting a running id restarts
/// it with the new interval. The owner's timerEvent asks IdOf for the id of a Qt timer event.
class ControlTimers {
public:
    explicit ControlTimers(QObject* owner) : owner_(owner) {}
    ControlTimers(const ControlTimers&) = delete;
    ControlTimers& operator=(const ControlTimers&) = delete;

    void Start(int id, int intervalMs);
    void Stop(int id);
    void StopAll();
    bool IsRunning(int id) const { return timers_.count(id) != 0; }
    /// Interval of a running timer, -1 when it is not running.
    int Interval(int id) const;
    /// The id of a Qt timer of this object, -1 when it is none of ours.
    int IdOf(int qtTimerId) const;

    /// With manual ticks on, timers are only recorded: nothing fires until a test calls the
    /// owner's tick handler. Process-wide; for tests.
    static void SetManualTicks(bool manual);
    static bool ManualTicks();

private:
    struct Entry {
        int interval = 0;
        QBasicTimer timer;
    };
    QObject* owner_;
    std::map<int, Entry> timers_;
};
