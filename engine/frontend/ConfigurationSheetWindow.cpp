// The configuration sheet: three pages from the host's templates in a tabbed dialog without an
// Apply button. Every control writes into the block at once; OK adds the chosen geometry preset,
// Cancel puts back the copy of the block taken when the sheet opened.
#include "SimulationBlock.h"
#include "control/ConfigurationSheet.h"
#include "control/FrontEndHost.h"
#include "frontend/ControlDialogs.h"
#include "frontend/HostDialogs.h"

#include "varnel/VarnelLog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cerrno>

namespace {

// The browser returns an empty string when cancelled; `folder` is then left as the caller had it.
bool DefaultChooseFolder(QWidget* owner, const QString& title, const QString& start, QString* folder) {
    const QString chosen = QFileDialog::getExistingDirectory(owner, title, start);
    if (chosen.isEmpty()) return false;
    *folder = chosen;
    return true;
}

// Shows a state without reporting it: with the box's signals blocked, the handler from BindCheck
// does not run, so a caller that changes a setting writes the block's byte itself. A control the
// page lacks is skipped.
void SetChecked(QWidget* page, u32 id, bool on) {
    if (auto* box = DialogControl<QCheckBox>(page, id)) {
        const QSignalBlocker quiet(box);
        box->setChecked(on);
    }
}

void SetEnabled(QWidget* page, u32 id, bool on) {
    if (auto* w = DialogControl<QWidget>(page, id)) w->setEnabled(on);
}

// Connects a check box to a byte of the block.
void BindCheck(QObject* owner, QWidget* page, u32 id, u8* target) {
    if (auto* box = DialogControl<QCheckBox>(page, id))
        QObject::connect(box, &QCheckBox::toggled, owner, [target](bool on) { *target = on ? 1 : 0; });
}

}  // namespace

// The object is made on the first call and lasts until the program ends, so a sheet can keep the
// reference it is given.
IConfigurationSheetDialogs& SystemConfigurationSheetDialogs() {
    static class CSystemDialogs final : public IConfigurationSheetDialogs {
    public:
        bool ChooseFolder(QWidget* owner, const QString& title, const QString& start, QString* folder) override {
            return DefaultChooseFolder(owner, title, start, folder);
        }
    } dialogs;
    return dialogs;
}

// Works in a fixed order: load the three pages, hand the dialog over to the member, call
// BeginConfigurationSheet, then fill each page before connecting its controls. The `dialog` member
// stays null until every page has loaded, which is what Ok() tests.
CConfigurationSheet::CConfigurationSheet(QWidget* owner, SSimulationBlock* b, IConfigurationSheetDialogs& sheetDialogs)
    : block(b), fields(ConfigurationSheetFieldsOf(b)), dialogs(sheetDialogs) {
    auto sheet = std::make_unique<QDialog>(owner);
    sheet->setWindowTitle(QString::fromUtf8(kConfigurationSheetCaption));
    sheet->setObjectName(QStringLiteral("configurationSheet"));
    tabs = new QTabWidget(sheet.get());
    const struct {
        u32 id;
        const char* title;
        QWidget** page;
    } pages[] = {{IDD_PAGE_SIMULATION, "Simulation", &simulation},
                 {IDD_PAGE_VISUALIZATION, "Visualization", &visualization},
                 {IDD_PAGE_CAPTURE, "Capture", &capture}};
    for (const auto& p : pages) {
        QWidget* page = LoadHostDialog(p.id, nullptr);
        if (!page) {
            LogMessage(LogError, LogLastError, "Failed to create Property Sheet.");
            // The unique_ptr still owns the sheet here, so this return deletes it together with
            // the pages already added to its tabs.
            return;
        }
        page->setObjectName(QStringLiteral("page%1").arg(p.id));
        tabs->addTab(page, QString::fromUtf8(p.title));
        *p.page = page;
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, sheet.get());
    auto* layout = new QVBoxLayout(sheet.get());
    layout->setContentsMargins(0, 0, 0, 6);
    layout->addWidget(tabs);
    layout->addWidget(buttons);
    // From here the class owns the dialog and its destructor deletes it.
    dialog = sheet.release();
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [this] { Accept(); });
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, [this] { Reject(); });
    // Escape and the window's close button cancel too.
    QObject::connect(dialog, &QDialog::rejected, dialog, [] { CancelConfigurationSheet(); });

    // Comes before the pages are filled, because InitSimulationPage can already write the worker
    // count into the block, and Cancel has to undo that too.
    BeginConfigurationSheet(block);

    // The simulation page.
    InitSimulationPage();
    if (auto* restore = DialogControl<QPushButton>(simulation, IDC_SIM_RESTORE_DEFAULTS)) {
        QObject::connect(restore, &QPushButton::clicked, dialog, [this] {
            RestoreSheetDefaults(block);
            // The controls do not follow the block by themselves, so the page is filled again from
            // the restored values.
            InitSimulationPage();
        });
    }
    if (auto* automatic = DialogControl<QCheckBox>(simulation, IDC_SIM_AUTO_WORKERS)) {
        QObject::connect(automatic, &QCheckBox::toggled, dialog, [this](bool on) {
            if (on) {
                // The machine's count as it is: the field's rounding is for what the user types.
                fields.workerCount = fields.defaultWorkerCount;
                if (auto* edit = DialogControl<QLineEdit>(simulation, IDC_SIM_WORKER_COUNT)) {
                    // Without the blocker the new text would run WorkerTextChanged, which would
                    // put the machine's count through the rounding for typed numbers.
                    const QSignalBlocker quiet(edit);
                    edit->setText(QString::number(fields.workerCount));
                }
            }
            // Switching to manual leaves the worker count as it is, so the user edits on from the
            // automatic number.
            fields.autoWorkerCount = on ? 1 : 0;
            for (u32 id : {IDC_SIM_WORKER_LABEL, IDC_SIM_WORKER_COUNT, IDC_SIM_WORKER_UPDOWN}) SetEnabled(simulation, id, !on);
        });
    }
    if (auto* edit = DialogControl<QLineEdit>(simulation, IDC_SIM_WORKER_COUNT))
        QObject::connect(edit, &QLineEdit::textChanged, dialog, [this] { WorkerTextChanged(); });
    if (auto* arrows = DialogControl<CUpDownControl>(simulation, IDC_SIM_WORKER_UPDOWN)) {
        arrows->onStep = [this](int step) {
            auto* edit = DialogControl<QLineEdit>(simulation, IDC_SIM_WORKER_COUNT);
            // Steps from the text in the field; toLongLong gives 0 for text that is not a number,
            // so the step then starts from 0.
            const i64 typed = edit ? edit->text().toLongLong() : i64(fields.workerCount);
            fields.workerCount = WorkerCountStep(typed, step > 0);
            // This setText is not blocked, so a changed number also passes through
            // WorkerTextChanged, which stores the count it derives from the text.
            if (edit) edit->setText(QString::number(fields.workerCount));
        };
    }
    BindCheck(dialog, simulation, IDC_SIM_IDLE_PRIORITY, &fields.idlePriority);
    BindCheck(dialog, simulation, IDC_SIM_REDUCED_COMPLEXITY, &fields.reducedComplexity);
    if (auto* presets = DialogControl<QComboBox>(simulation, IDC_SIM_PRESET)) {
        // The activated signal comes from the user's choice only, so refilling the list does not
        // run this. A choice takes over just the preset's reduced complexity at once; its geometry
        // waits for ApplyPages on OK.
        QObject::connect(presets, &QComboBox::activated, dialog, [this](int row) {
            if (row < 0 || u32(row) >= kGeometryPresetCount) return;
            fields.reducedComplexity = GeometryPresetTable[row].reducedComplexity;
            SetChecked(simulation, IDC_SIM_REDUCED_COMPLEXITY, fields.reducedComplexity != 0);
        });
    }

    // The visualisation page, read again whenever it is shown.
    InitVisualizationPage();
    // The reduced complexity flag is also on the simulation page, where its box or a preset may
    // have changed it. Filling this page each time its tab comes up makes its own box agree.
    QObject::connect(tabs, &QTabWidget::currentChanged, dialog, [this](int index) {
        if (tabs->widget(index) == visualization) InitVisualizationPage();
    });
    BindCheck(dialog, visualization, IDC_VIS_HIGH_PRIORITY, &fields.renderThreadsHighPriority);
    BindCheck(dialog, visualization, IDC_VIS_LIMIT_50FPS, &fields.limit50Fps);
    BindCheck(dialog, visualization, IDC_VIS_REDUCED_COMPLEXITY, &fields.reducedComplexity);
    BindCheck(dialog, visualization, IDC_VIS_VSYNC, &fields.vsync);
    if (auto* style = DialogControl<QComboBox>(visualization, IDC_VIS_RENDER_STYLE)) {
        QObject::connect(style, &QComboBox::activated, dialog, [this](int row) {
            if (row >= 0) SetRenderStyle(block, u32(row));
        });
    }

    // The capture page.
    InitCapturePage();
    if (auto* quality = DialogControl<QSlider>(capture, IDC_CAP_QUALITY)) {
        QObject::connect(quality, &QSlider::valueChanged, dialog, [this](int position) {
            fields.jpegQuality = JpegQualityFromSlider(position);
            // Refreshes the label and moves the slider to the position of the stored quality.
            // InitCapturePage blocks the slider's signals, so this handler does not call itself.
            InitCapturePage();
        });
    }
    if (auto* browse = DialogControl<QPushButton>(capture, IDC_CAP_BROWSE)) {
        QObject::connect(browse, &QPushButton::clicked, dialog, [this] {
            QString folder;
            if (dialogs.ChooseFolder(capture, QString::fromUtf8(kCaptureFolderBrowserTitle),
                                     QString::fromUtf8(fields.captureFolder), &folder)) {
                if (!SetCaptureFolder(block, folder.toUtf8().constData()))
                    LogMessage(LogWarning, 0, "The capture folder's path is too long; the folder stays %s.",
                               fields.captureFolder);
            }
            // Runs after a cancelled browser and a refused path as well, so the read-only field
            // shows the folder the block really holds.
            InitCapturePage();
        });
    }
}

// Deleting the dialog also deletes its tabs and pages and drops the connections whose handlers
// hold `this`. After a failed construction the pointer is null and the delete does nothing.
CConfigurationSheet::~CConfigurationSheet() { delete dialog; }

// The page stays owned by the sheet, so the pointer is good only while the sheet exists.
QWidget* CConfigurationSheet::Page(u32 id) const {
    switch (id) {
    case IDD_PAGE_SIMULATION:
        return simulation;
    case IDD_PAGE_VISUALIZATION:
        return visualization;
    case IDD_PAGE_CAPTURE:
        return capture;
    default:
        return nullptr;
    }
}

// Gives -1 when the pages could not be loaded, which differs from QDialog's own results of 1 for
// accepted and 0 for rejected.
int CConfigurationSheet::Exec() { return dialog ? dialog->exec() : -1; }

void CConfigurationSheet::Accept() {
    // The geometry goes in before the dialog closes, so the block is complete when Exec() returns.
    ApplyPages();
    dialog->accept();
}

// Undoes nothing itself: QDialog::reject emits rejected, and the handler connected in the
// constructor calls CancelConfigurationSheet. Escape takes the same path, so the undo is written
// once.
void CConfigurationSheet::Reject() { dialog->reject(); }

void CConfigurationSheet::ApplyPages() {
    // The chosen preset's geometry; without a choice the block keeps its own.
    if (auto* presets = DialogControl<QComboBox>(simulation, IDC_SIM_PRESET))
        ApplyGeometryPreset(block, presets->currentIndex());
}

void CConfigurationSheet::InitSimulationPage() {
    if (auto* presets = DialogControl<QComboBox>(simulation, IDC_SIM_PRESET)) {
        // Clearing and refilling would otherwise send out index changes for choices the user never
        // made.
        const QSignalBlocker quiet(presets);
        presets->clear();
        for (const SGeometryPreset& p : GeometryPresetTable) presets->addItem(QString::fromUtf8(p.name));
        presets->setCurrentIndex(MatchGeometryPreset(block));
    }
    // In automatic mode the stored count is brought to the machine's default before the field
    // below reads it.
    if (fields.autoWorkerCount) fields.workerCount = fields.defaultWorkerCount;
    if (auto* edit = DialogControl<QLineEdit>(simulation, IDC_SIM_WORKER_COUNT)) {
        const QSignalBlocker quiet(edit);
        edit->setText(QString::number(fields.workerCount));
    }
    SetChecked(simulation, IDC_SIM_AUTO_WORKERS, fields.autoWorkerCount != 0);
    for (u32 id : {IDC_SIM_WORKER_LABEL, IDC_SIM_WORKER_COUNT, IDC_SIM_WORKER_UPDOWN})
        SetEnabled(simulation, id, fields.autoWorkerCount == 0);
    SetChecked(simulation, IDC_SIM_IDLE_PRIORITY, fields.idlePriority != 0);
    SetChecked(simulation, IDC_SIM_REDUCED_COMPLEXITY, fields.reducedComplexity != 0);
}

// Turns each edit of the field into a valid count, stores it and writes it back if the text
// differs. Empty or unreadable text counts as 0 and goes through WorkerCountFromText like any
// other number.
void CConfigurationSheet::WorkerTextChanged() {
    if (rewriting) return;
    auto* edit = DialogControl<QLineEdit>(simulation, IDC_SIM_WORKER_COUNT);
    if (!edit) return;
    bool ok = false;
    const i64 typed = edit->text().trimmed().toLongLong(&ok);
    const u32 count = WorkerCountFromText(ok ? typed : 0);
    fields.workerCount = count;
    const QString text = QString::number(count);
    // The text is replaced only when it differs, since setText moves the cursor to the end and
    // would disturb typing in the middle of a number.
    if (edit->text() != text) {
        // setText emits textChanged before it returns, so this function is entered again; the flag
        // makes that inner call leave at once.
        rewriting = true;
        edit->setText(text);
        rewriting = false;
    }
}

void CConfigurationSheet::InitVisualizationPage() {
    if (auto* style = DialogControl<QComboBox>(visualization, IDC_VIS_RENDER_STYLE)) {
        const QSignalBlocker quiet(style);
        style->clear();
        for (const char* name : RenderStyleNames) style->addItem(QString::fromUtf8(name));
        // The list has a row for the values 0 and 1; a larger value in the block shows as no
        // selection and is not changed.
        style->setCurrentIndex(fields.wireframe < 2 ? int(fields.wireframe) : -1);
    }
    SetChecked(visualization, IDC_VIS_HIGH_PRIORITY, fields.renderThreadsHighPriority != 0);
    SetChecked(visualization, IDC_VIS_REDUCED_COMPLEXITY, fields.reducedComplexity != 0);
    SetChecked(visualization, IDC_VIS_VSYNC, fields.vsync != 0);
    SetChecked(visualization, IDC_VIS_LIMIT_50FPS, fields.limit50Fps != 0);
}

void CConfigurationSheet::InitCapturePage() {
    if (auto* quality = DialogControl<QSlider>(capture, IDC_CAP_QUALITY)) {
        // Has to come before setRange, which can itself move the slider's value into the new range
        // and so report a quality the user did not choose.
        const QSignalBlocker quiet(quality);
        quality->setRange(0, kJpegSliderMax);
        quality->setValue(JpegSliderPosition(fields.jpegQuality));
    }
    if (auto* folder = DialogControl<QLineEdit>(capture, IDC_CAP_FOLDER)) {
        folder->setReadOnly(true);
        folder->setText(QString::fromUtf8(fields.captureFolder));
    }
    if (auto* label = DialogControl<QLabel>(capture, IDC_CAP_QUALITY_LABEL)) {
        char text[32];
        FormatJpegQualityLabel(fields.jpegQuality, text, sizeof text);
        label->setText(QString::fromUtf8(text));
    }
}

// The result is 1 whether the user chose OK or Cancel, and also when the pages failed to load, so
// a caller cannot tell these apart.
int ShowConfigurationSheet(QWidget* owner, SSimulationBlock* block) {
    CConfigurationSheet sheet(owner, block);
    if (sheet.Ok()) sheet.Exec();
    return 1;
}
