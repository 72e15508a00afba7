#pragma once
// The simulation control bar: Start/Stop and Pause/Resume, whose captions and enabled states
// follow the UI state. It listens to the application's state notifications, which arrive on
// threads of their own; the buttons are only ever changed on the user-interface thread.
#include "BrenmoorIDEApp.h"

#include <QWidget>

class QPushButton;

/// Control ids of the two buttons.
inline constexpr int kStartStopButtonId = 1011;
inline constexpr int kPauseResumeButtonId = 1012;

class CSimCtrlDlg : public QWidget {
public:
    /// Registers the bar as a state listener; both buttons start disabled with the template's
    /// captions until the first notification.
    CSimCtrlDlg(CBrenmoorIDEApp* app, QWidget* parent = nullptr);
    /// Stops listening.
    ~CSimCtrlDlg() override;

    /// The state listener: asks the user-interface thread to set the buttons from the state
    /// current when it does so.
    static void OnEngineStateChanged(void* context);
    /// Sets both buttons from the current UI state (user-interface thread).
    void ApplyState();

    void OnStartStop();
    void OnPauseResume();

    QPushButton* StartStopButton() const { return startStop_; }
    QPushButton* PauseResumeButton() const { return pauseResume_; }

private:
    /// The controller for a click, with both buttons disabled; null (nothing changed) without a
    /// controller or a loaded project.
    ISimulationController* BeginCommand();

    CBrenmoorIDEApp* app_;
    QPushButton* startStop_;
    QPushButton* pauseResume_;
};
