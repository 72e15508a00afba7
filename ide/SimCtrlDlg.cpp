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
    switch (app_->UiState()) {
        case SimUiIdle:
            startStop_->setText(QStringLiteral("Start Simulation"));
            startStop_->setEnabled(app_->ProjectLoaded());
            pauseResume_->setText(QStringLiteral("Pause Simulation"));
            pauseResume_->setEnabled(false);
            break;
        case SimUiRunning:
            startStop_->setText(QStringLiteral("Stop Simulation"));
            startStop_->setEnabled(true);
            pauseResume_->setText(QStringLiteral("Pause Simulation"));
            pauseResume_->setEnabled(true);
            break;
        case SimUiPaused:
            startStop_->setText(QStringLiteral("Stop Simulation"));
            startStop_->setEnabled(true);
            pauseResume_->setText(QStringLiteral("Resume Simulation"));
            pauseResume_->setEnabled(true);
            break;
        case SimUiBusy:
            startStop_->setText(QStringLiteral("Stop Simulation"));
            startStop_->setEnabled(false);
            pauseResume_->setText(QStringLiteral("Pause Simulation"));
            pauseResume_->setEnabled(false);
            break;
    }
}

void CSimCtrlDlg::OnStartStop() {
    ISimulationController* simulation = app_->Simulation();
    if (!simulation || !app_->ProjectLoaded()) return;
    startStop_->setEnabled(false);
    pauseResume_->setEnabled(false);
    switch (app_->UiState()) {
        case SimUiIdle: simulation->Start(false); break;
        case SimUiRunning:
        case SimUiPaused: simulation->Stop(false); break;
        case SimUiBusy: break;
    }
}

void CSimCtrlDlg::OnPauseResume() {
    ISimulationController* simulation = app_->Simulation();
    if (!simulation || !app_->ProjectLoaded()) return;
    startStop_->setEnabled(false);
    pauseResume_->setEnabled(false);
    switch (app_->UiState()) {
        case SimUiRunning: simulation->Pause(); break;
        case SimUiPaused: simulation->Resume(); break;
        default: break;
    }
}
