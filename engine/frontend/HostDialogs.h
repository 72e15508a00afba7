#pragma once
// The dialog templates that the engine takes from the program that hosts it. The host carries
// them as Designer forms in its own resources (":/brenmoor/dialogs/<id>.ui", icons as
// ":/brenmoor/icons/<id>.xpm"); the engine makes each dialog from the template at run time, so a
// host decides which of the engine's windows it offers. A control of a template is found by its
// object name "id<control id>".
#include "varnel/VarnelTypes.h"

#include <QAbstractSpinBox>
#include <QIODevice>
#include <QIcon>
#include <QMetaObject>
#include <QString>
#include <QThread>
#include <QWidget>

#include <functional>
#include <utility>

struct SSimulationBlock;

/// Whether the host program carries template `id`.
bool HostCarriesDialog(u32 id);
/// Whether it carries any of the front end's templates.
bool HostCarriesDialogs();

/// Gives back the templates a program without Qt carries, registered at the first look for one
/// (the window system's stop calls it; a later look registers them again).
void UnregisterProgramTemplates();
/// Makes the widget of template `id` (the grid and arrow controls included) with `parent`; null
/// (errno ENOENT) when the host carries no such template, (EINVAL) when it cannot be read.
QWidget* LoadHostDialog(u32 id, QWidget* parent);
/// Makes the widget of a template read from `file` as LoadHostDialog does; null when it cannot be
/// read.
QWidget* LoadDialogTemplate(QIODevice* file, QWidget* parent);
/// An icon of the host program (a null icon when it carries none).
QIcon HostIcon(u32 id);

/// The control `id` of a dialog, of type T (null when the template lacks it).
template <class T>
T* DialogControl(const QWidget* dialog, u32 id) {
    return dialog ? dialog->findChild<T*>(QStringLiteral("id%1").arg(id)) : nullptr;
}

/// The pair of arrows beside a number field (class "UpDownCtl" in a template): each step is
/// handed to `onStep` (+1 up, -1 down); the field beside it holds the number.
class CUpDownControl : public QAbstractSpinBox {
public:
    explicit CUpDownControl(QWidget* parent = nullptr);
    void stepBy(int steps) override;
    std::function<void(int)> onStep;

protected:
    StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }
};

/// The block a dialog was made for (its user data).
SSimulationBlock* DialogBlock(const QWidget* dialog);
void SetDialogBlock(QWidget* dialog, SSimulationBlock* block);

/// Runs `f` on the thread of `context`: at once when that is the calling thread, else queued
/// (dropped when `context` is gone by then).
template <class F>
void OnWidgetThread(QObject* context, F f) {
    if (!context) return;
    if (QThread::currentThread() == context->thread()) {
        f();
    } else {
        QMetaObject::invokeMethod(context, std::move(f), Qt::QueuedConnection);
    }
}
