// The control window and the stimulus panel on their templates.
#include "SimulationBlock.h"
#include "control/ControlWindow.h"
#include "frontend/ControlDialogs.h"
#include "frontend/HostDialogs.h"

#include "platform/Clock.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>

#include <algorithm>
#include <atomic>

namespace {

// The window ends this far below its last control.
constexpr int kBottomMargin = 16;
// How often the control window compares its buttons with the simulation's state.
constexpr int kStateWatchMs = 200;
// The line under the transparency label that says which view reads the transparency (only the
// full network view draws with it), in the template by this name.
const char* const kTransparencyHint = "transparencyHint";
// A window of the front end that stood this close below the control window stays there when the
// control window grows or shrinks.
constexpr int kStackedGap = 16;

QLabel* TransparencyHint(const QWidget* dialog) {
    return dialog->findChild<QLabel*>(QString::fromUtf8(kTransparencyHint));
}

// The front end's other windows stacked below the control window (its stimulus panel) move with
// its bottom edge: the grown window must not cover their titles, the shrunk one leave no hole.
void KeepStackedWindowsBelow(QWidget* dialog, const QRect& before) {
    const QRect after = dialog->frameGeometry();
    if (after.height() == before.height()) return;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w == dialog || w->isHidden() || !CStimulusPanel::Of(w)) continue;
        const QRect f = w->frameGeometry();
        const bool sideBySide = f.left() > after.right() || f.right() < after.left();
        if (sideBySide || f.top() < before.top()) continue;
        const int gap = f.top() - before.bottom() - 1;
        // Stacked: it stood right below, or the grown window now covers it.
        if (gap > kStackedGap + 4 && f.top() > after.bottom()) continue;
        w->move(f.left(), after.bottom() + 1 + std::max(gap, kStackedGap));
    }
}

// Closing a panel only hides it (its key shows it again).
bool HideOnClose(QObject* watched, QEvent* e, QWidget* dialog) {
    if (watched != dialog || e->type() != QEvent::Close) return false;
    e->ignore();
    dialog->hide();
    return true;
}

}  // namespace

CToolboxWindow::CToolboxWindow(QWidget* d, SSimulationBlock* b) : QObject(d), dialog(d), block(b) {
    setObjectName(QStringLiteral("toolboxWindow"));
    SetDialogBlock(dialog, block);
    UpdateButtons();
    for (u32 id : {IDC_TOOLBOX_START, IDC_TOOLBOX_PAUSE, IDC_TOOLBOX_VISUALISATION, IDC_TOOLBOX_CONFIGURATION,
                   IDC_TOOLBOX_TWEAKS}) {
        if (auto* button = DialogControl<QPushButton>(dialog, id))
            connect(button, &QPushButton::clicked, this, [this, id] { Command(id); });
    }
    if (auto* slider = DialogControl<QSlider>(dialog, IDC_TOOLBOX_TRANSPARENCY)) {
        slider->setRange(0, kTransparencySliderMax);
        connect(slider, &QSlider::valueChanged, this, [this](int position) { SliderMoved(position); });
    }
    UpdateTransparencyControls();
    SetExpanded(false);
    dialog->installEventFilter(this);
    // The state also changes without the window: the start's wait for the 3-D view resumes the
    // simulation later, a stop signal or a peer stops it. The buttons follow, except while an
    // action holds them.
    auto* watch = new QTimer(this);
    connect(watch, &QTimer::timeout, this, [this] {
        if (ToolboxActionsRunning() == 0 && GetSimulationState(block) != shownState) UpdateButtons();
    });
    watch->start(kStateWatchMs);
}

CToolboxWindow* CToolboxWindow::Of(const QWidget* dialog) {
    return dialog ? dialog->findChild<CToolboxWindow*>(QStringLiteral("toolboxWindow"), Qt::FindDirectChildrenOnly)
                  : nullptr;
}

void CToolboxWindow::UpdateButtons() {
    for (u32 id : {IDC_TOOLBOX_TWEAKS, IDC_TOOLBOX_TRANSPARENCY, IDC_TOOLBOX_TRANSPARENCY_LABEL})
        if (QWidget* w = DialogControl<QWidget>(dialog, id)) w->setEnabled(true);
    SToolboxButton buttons[4];
    const u32 state = GetSimulationState(block);
    if (!ToolboxButtonsForState(state, block->visualizationEnabled != 0, buttons)) return;
    shownState = state;
    for (const SToolboxButton& b : buttons) {
        auto* button = DialogControl<QPushButton>(dialog, b.id);
        if (!button) continue;
        if (b.text) button->setText(QString::fromUtf8(b.text));
        button->setEnabled(b.enabled);
    }
}

void CToolboxWindow::UpdateTransparencyControls() {
    const f32 transparency = std::atomic_ref<f32>(block->neuronTransparency).load();
    if (auto* slider = DialogControl<QSlider>(dialog, IDC_TOOLBOX_TRANSPARENCY)) {
        const QSignalBlocker quiet(slider);
        slider->setValue(TransparencySliderPosition(transparency));
    }
    if (auto* label = DialogControl<QLabel>(dialog, IDC_TOOLBOX_TRANSPARENCY_LABEL)) {
        char text[256];
        FormatTransparencyLabel(transparency, text, sizeof text);
        label->setText(QString::fromUtf8(text));
    }
    if (QLabel* hint = TransparencyHint(dialog))
        hint->setText(QString::fromUtf8(TransparencyHintText(std::atomic_ref<u32>(block->wireframe).load() == 1)));
}

void CToolboxWindow::Command(u32 id) {
    if (id == IDC_TOOLBOX_CONFIGURATION) {
        ShowConfigurationSheet(dialog, block);
        UpdateTransparencyControls();
        dialog->activateWindow();
        dialog->raise();
        return;
    }
    if (id == IDC_TOOLBOX_TWEAKS) {
        SetExpanded(!expanded);
        return;
    }
    auto* button = DialogControl<QPushButton>(dialog, id);
    if (button && !button->isEnabled()) return;
    if (!AcceptToolboxClick(u32(platform::TickCountMs()))) return;
    const ToolboxActionKind action = id == IDC_TOOLBOX_START   ? ToolboxStartStop
                                     : id == IDC_TOOLBOX_PAUSE ? ToolboxPauseResume
                                                               : ToolboxToggleVisualisation;
    StartToolboxAction(dialog, block, action);
}

void CToolboxWindow::SliderMoved(int position) {
    std::atomic_ref<f32>(block->neuronTransparency).store(TransparencyFromSlider(position));
    MarkShaderUniformsDirty();
    StartToolboxAction(dialog, block, ToolboxRebuildColourTables);
    UpdateTransparencyControls();
}

void CToolboxWindow::SetExpanded(bool on) {
    expanded = on;
    // Collapsed the window ends below the tweaks button, expanded below the transparency label
    // and the line that says which view reads it.
    const QRect before = dialog->frameGeometry();
    const QWidget* last = on ? TransparencyHint(dialog) : nullptr;
    if (!last) last = DialogControl<QWidget>(dialog, on ? IDC_TOOLBOX_TRANSPARENCY_LABEL : IDC_TOOLBOX_TWEAKS);
    if (last) dialog->setFixedSize(dialog->width(), last->geometry().bottom() + 1 + kBottomMargin);
    if (dialog->isVisible()) KeepStackedWindowsBelow(dialog, before);
    if (auto* tweaks = DialogControl<QPushButton>(dialog, IDC_TOOLBOX_TWEAKS))
        tweaks->setIcon(HostIcon(on ? IDI_TOOLBOX_COLLAPSE : IDI_TOOLBOX_EXPAND));
}

bool CToolboxWindow::eventFilter(QObject* watched, QEvent* e) {
    return HideOnClose(watched, e, dialog) || QObject::eventFilter(watched, e);
}

// ---- Stimulus panel --------------------------------------------------------------------------

namespace {

constexpr u32 kStimulusSliders[4] = {IDC_STIMULUS_VISUAL, IDC_STIMULUS_AUDITORY, IDC_STIMULUS_SOMATOSENSORY,
                                     IDC_STIMULUS_BRAINSTEM};  // by StimulusPopulation
constexpr int kStimulusSliderMax = 100;

}  // namespace

CStimulusPanel::CStimulusPanel(QWidget* d, SSimulationBlock* b) : QObject(d), dialog(d), block(b) {
    setObjectName(QStringLiteral("stimulusPanel"));
    SetDialogBlock(dialog, block);
    for (u32 id : kStimulusSliders) {
        auto* slider = DialogControl<QSlider>(dialog, id);
        if (!slider) continue;
        slider->setRange(0, kStimulusSliderMax);
        slider->setValue(0);
        connect(slider, &QSlider::valueChanged, this, [this] { SliderMoved(); });
    }
    dialog->installEventFilter(this);
}

CStimulusPanel* CStimulusPanel::Of(const QWidget* dialog) {
    return dialog ? dialog->findChild<CStimulusPanel*>(QStringLiteral("stimulusPanel"), Qt::FindDirectChildrenOnly)
                  : nullptr;
}

void CStimulusPanel::SliderMoved() {
    int positions[4] = {};
    for (int p = 0; p < 4; ++p)
        if (auto* slider = DialogControl<QSlider>(dialog, kStimulusSliders[p])) positions[p] = slider->value();
    ApplyStimulusPositions(block, positions);
}

bool CStimulusPanel::eventFilter(QObject* watched, QEvent* e) {
    return HideOnClose(watched, e, dialog) || QObject::eventFilter(watched, e);
}
