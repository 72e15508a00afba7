#include "frontend/HostDialogs.h"

#include "control/FrontEndHost.h"
#include "frontend/PropertyGrid.h"
#include "platform/Module.h"

#include <QFile>
#include <QResource>
#include <QLineEdit>
#include <QUiLoader>
#include <QVariant>

#include <cerrno>
#include <mutex>

namespace {

constexpr u32 kFrontEndDialogs[] = {IDD_TOOLBOX,        IDD_PAGE_SIMULATION,    IDD_PAGE_NEURONS,
                                    IDD_PAGE_CAPTURE,   IDD_PAGE_VISUALIZATION, IDD_EXPERIMENT_PANEL,
                                    IDD_STIMULUS_PANEL, IDD_CELL_ISI_STATS};
constexpr const char* kBlockProperty = "brenmoorBlock";

// A program that does not link Qt (the launcher) carries its templates as a packed resource block
// of its own; it is registered before the first template is looked for, and given back when the
// window system stops (the toolkit keeps a registration to the end of the process otherwise).
std::mutex programTemplatesLock;
const uchar* programTemplates = nullptr;

void RegisterProgramTemplates() {
    std::lock_guard<std::mutex> guard(programTemplatesLock);
    if (programTemplates) return;
    const void* block = platform::FindProcessSymbol("BrenmoorHostDialogTemplates");
    if (block && QResource::registerResource(static_cast<const uchar*>(block)))
        programTemplates = static_cast<const uchar*>(block);
}

QString DialogPath(u32 id) {
    RegisterProgramTemplates();
    return QStringLiteral(":/brenmoor/dialogs/%1.ui").arg(id);
}

// The loader of the templates: the engine's own controls by their class names.
class CHostDialogLoader : public QUiLoader {
public:
    QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override {
        QWidget* w = nullptr;
        if (className == QLatin1String("PropertyGridCtl")) {
            w = new CPropertyGrid(parent);
        } else if (className == QLatin1String("UpDownCtl")) {
            w = new CUpDownControl(parent);
        } else {
            return QUiLoader::createWidget(className, parent, name);
        }
        w->setObjectName(name);
        return w;
    }
};

}  // namespace

void UnregisterProgramTemplates() {
    std::lock_guard<std::mutex> guard(programTemplatesLock);
    if (programTemplates) QResource::unregisterResource(programTemplates);
    programTemplates = nullptr;
}

CUpDownControl::CUpDownControl(QWidget* parent) : QAbstractSpinBox(parent) {
    // Only the arrows show: the number is in the field beside them.
    lineEdit()->setVisible(false);
    setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    setFocusPolicy(Qt::NoFocus);
}

void CUpDownControl::stepBy(int steps) {
    if (onStep && steps != 0) onStep(steps > 0 ? 1 : -1);
}

bool HostCarriesDialog(u32 id) { return QFile::exists(DialogPath(id)); }

bool HostCarriesDialogs() {
    for (u32 id : kFrontEndDialogs)
        if (HostCarriesDialog(id)) return true;
    return false;
}

QWidget* LoadHostDialog(u32 id, QWidget* parent) {
    QFile file(DialogPath(id));
    if (!file.exists()) {
        errno = ENOENT;
        return nullptr;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        errno = EIO;
        return nullptr;
    }
    QWidget* dialog = LoadDialogTemplate(&file, parent);
    if (!dialog) {
        errno = EINVAL;
        return nullptr;
    }
    return dialog;
}

QWidget* LoadDialogTemplate(QIODevice* file, QWidget* parent) {
    CHostDialogLoader loader;
    return loader.load(file, parent);
}

QIcon HostIcon(u32 id) {
    RegisterProgramTemplates();
    const QString path = QStringLiteral(":/brenmoor/icons/%1.xpm").arg(id);
    return QFile::exists(path) ? QIcon(path) : QIcon();
}

SSimulationBlock* DialogBlock(const QWidget* dialog) {
    return dialog ? static_cast<SSimulationBlock*>(dialog->property(kBlockProperty).value<void*>()) : nullptr;
}

void SetDialogBlock(QWidget* dialog, SSimulationBlock* block) {
    dialog->setProperty(kBlockProperty, QVariant::fromValue(static_cast<void*>(block)));
}
