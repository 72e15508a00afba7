#include "SimCtrlDlg.h"

#include "ControlSupport.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QVBoxLayout>

#include <set>

namespace {

// Bars that exist now (user-interface thread only): a notification queued for a bar that has gone
// since finds it missing here rather than touching freed memory.
std::set<const void*>& LiveBars() {
    static std::set<const void*> bars;
    return bars;
}

}  // namespace

CSimCtrlDlg::CSimCtrlDlg(CBrenmoorIDEApp* app, QWidget* parent) : QWidget(parent), app_(app) {
    setObjectName(QStringLiteral("23342"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    startStop_ = new QPushButton(QStringLiteral("Start Simulatoin"), this);
    pauseResume_ = new QPushButton(QStringLiteral("Pause Simulation"), this);
    for (auto [button, id] : {std::pair{startStop_, kStartStopButtonId}, std::pair{pauseResume_, kPauseResumeButtonId}}) {
        button->setObjectName(QString::number(id));
        SetControlId(button, id);
        button->setEnabled(false);
        layout->addWidget(button);  // keeps its top, widens with the bar
    }
    layout->addStretch(1);
    connect(startStop_, &QPushButton::clicked, this, [this] { OnStartStop(); });
    connect(pauseResume_, &QPushButton::clicked, this, [this] { OnPauseResume(); });
    LiveBars().insert(this);
    app_->AddStateListener(&CSimCtrlDlg::OnEngineStateChanged, this);
}

CSimCtrlDlg::~CSimCtrlDlg() {
    app_->RemoveStateListener(&CSimCtrlDlg::OnEngineStateChanged);
    LiveBars().erase(this);
}

void CSimCtrlDlg::OnEngineStateChanged(void* context) {
    QCoreApplication* core = QCoreApplication::instance();
    if (!core) return;
    QMetaObject::invokeMethod(
        core,
        [context] {
            if (LiveBars().count(context)) static_cast<CSimCtrlDlg*>(context)->ApplyState();
        },
        Qt::QueuedConnection);
}

void CSimCtrlDlg::ApplyState() {
    struct SButtons {
        const char* startStop;
        bool startStopOn;
        const char* pauseResume;
        bool pauseResumeOn;
    };
    // By ESimUiState; Start is possible in the idle state only once a project is loaded.
    static constexpr SButtons kTable[] = {
        {"Start Simulation", true, "Pause Simulation", false},   // SimUiIdle
        {"Stop Simulation", true, "Pause Simulation", true},     // SimUiRunning
        {"Stop Simulation", true, "Resume Simulation", true},    // SimUiPaused
        {"Stop Simulation", false, "Pause Simulation", false},   // SimUiBusy
    };
    const ESimUiState state = app_->UiState();
    const SButtons& b = kTable[state >= SimUiIdle && state <= SimUiBusy ? state : SimUiBusy];
    startStop_->setText(QString::fromLatin1(b.startStop));
    startStop_->setEnabled(b.startStopOn && (state != SimUiIdle || app_->ProjectLoaded()));
    pauseResume_->setText(QString::fromLatin1(b.pauseResume));
    pauseResume_->setEnabled(b.pauseResumeOn);
}

ISimulationController* CSimCtrlDlg::BeginCommand() {
    ISimulationController* simulation = app_->Simulation();
    if (!simulation || !app_->ProjectLoaded()) return nullptr;
    // The buttons come back with the next state notification.
    startStop_->setEnabled(false);
    pauseResume_->setEnabled(false);
    return simulation;
}

void CSimCtrlDlg::OnStartStop() {
    ISimulationController* simulation = BeginCommand();
    if (!simulation) return;
    switch (app_->UiState()) {
        case SimUiIdle: simulation->Start(false); break;
        case SimUiRunning:
        case SimUiPaused: simulation->Stop(false); break;
        case SimUiBusy: break;
    }
}

void CSimCtrlDlg::OnPauseResume() {
    // The engine pauses only a run that is going and resumes only a paused one, and drops any
    // other request without an event, which would leave both buttons off until the next event.
    // Right after a start it reports the run (SimRunning) a moment before its window lets the run
    // go: a click in that moment changes nothing, and the button stays for the next one.
    const ESimUiState state = app_->UiState();
    if (ISimulationController* engine = app_->Simulation(); engine && (state == SimUiRunning || state == SimUiPaused)) {
        int engineState = -1;
        engine->GetState(&engineState);
        if (engineState != (state == SimUiRunning ? kEngineRunning : kEnginePaused)) return;
    }
    ISimulationController* simulation = BeginCommand();
    if (!simulation) return;
    switch (state) {
        case SimUiRunning: simulation->Pause(); break;
        case SimUiPaused: simulation->Resume(); break;
        default: break;
    }
}
