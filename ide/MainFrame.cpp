/*
 * Assembles and runs the main window around the engine's view. Create does the real construction:
 * it starts the visualisation on the central view, builds the menu and the three dock bars, hands
 * the log window to the engine and then restores the saved layout; ActivateFrame applies the saved
 * geometry and shows the window. Menu actions and shortcuts run through OnCommand by command
 * number, and UpdateCommandStates derives ticks and greying from the widgets' real state. Layout
 * and recent files are kept in the application's profile, the layout being written on close or,
 * failing that, on destruction.
 */
#include "MainFrame.h"

#include "BrenmoorIDEApp.h"
#include "BrenmoorIDEDoc.h"
#include "BrenmoorIDEView.h"
#include "ControlSupport.h"
#include "IdeResources.h"
#include "ProjectTreeCtrl.h"
#include "SimCtrlDlg.h"
#include "SimExplorerView.h"
#include "SkinnedScrollBar.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSettings>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// A relative name, so the font is looked for in the current directory.
constexpr const char* kPrivateFontFile = "DejaVuSansMono.ttf";
// SaveLayout and LoadLayout share these two entry names; changing one makes layouts stored under
// the old name go unread.
constexpr const char* kBarLayoutEntry = "BarLayout";
constexpr const char* kPlacementEntry = "WindowPlacement";
constexpr const char* kRecentFileSection = "Recent File List";

}  // namespace

// ---- The log window --------------------------------------------------------------------------

CLogWindow::CLogWindow(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // A permanent bar keeps the text width constant, so lines do not wrap anew when the log first
    // outgrows the window.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Without this the document would keep undo history for the lines appended to the log.
    setUndoRedoEnabled(false);
}

// ---- The activity panel ------------------------------------------------------------------------

bool CActivityPanel::Attach(QWidget* dialog) {
    // Null means that the engine gave no usable dialog; dialog_ is left as it was.
    if (!dialog) return false;
    dialog_ = dialog;
    // Starts the dialog hidden, so the first Toggle shows it.
    dialog->hide();
    dialog->setWindowTitle(QStringLiteral("Activity Panel"));
    for (QSlider* slider : dialog->findChildren<QSlider*>()) {
        slider->setStyleSheet(QStringLiteral(
            "QSlider::groove:horizontal { background: #484848; height: 4px; border-radius: 2px; }"
            "QSlider::handle:horizontal { background: #aaaaaa; width: 8px; margin: -6px 0; border-radius: 2px; }"
            "QSlider::sub-page:horizontal { background: #484848; }"));
    }
    for (QLabel* label : dialog->findChildren<QLabel*>()) {
        // Changes a copy of the label's own palette, so its other colours survive.
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, Qt::white);
        label->setPalette(p);
    }
    return true;
}

void CActivityPanel::Toggle() {
    if (!dialog_) return;
    // isHidden tells whether the dialog itself was hidden, whatever its parent's state, so each
    // call flips exactly that.
    dialog_->setVisible(dialog_->isHidden());
}

void CActivityPanel::Show() {
    if (dialog_) dialog_->show();
}

// ---- The main frame ----------------------------------------------------------------------------

CMainFrame::CMainFrame(CBrenmoorIDEApp* app) : app_(app) {
    // Only window-wide settings are made here; the child widgets wait for Create, which can report
    // failure.
    setObjectName(QStringLiteral("MainFrame"));
    setWindowIcon(IdeIcon(128));
    setDockOptions(QMainWindow::AnimatedDocks | QMainWindow::AllowNestedDocks | QMainWindow::AllowTabbedDocks);
}

CMainFrame::~CMainFrame() {
    // The bars hide as the window goes: their signals must not reach this half-destroyed frame.
    for (auto& [id, bar] : bars_) bar->disconnect(this);
    // closeEvent normally saves first and sets the flag. This covers a frame destroyed without
    // being closed, and must run while the bars still exist.
    if (!layoutSaved_) SaveLayout();
    if (privateFontAdded_) QFontDatabase::removeApplicationFont(privateFontId_);
}

// Wraps the content in a dock bar and files it under its id. The bar belongs to the frame and the
// content to the bar. The caller still has to give it a dock area with addDockWidget.
QDockWidget* CMainFrame::MakeBar(int id, const QString& caption, QWidget* content) {
    auto* bar = new QDockWidget(caption, this);
    // saveState and restoreState recognise a bar by its object name, so an id must stay the same
    // between runs for its saved position to be found.
    bar->setObjectName(QString::number(id));
    SetControlId(bar, id);
    bar->setAllowedAreas(Qt::AllDockWidgetAreas);
    bar->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
                     QDockWidget::DockWidgetFloatable);
    bar->setWidget(content);
    bars_[id] = bar;
    return bar;
}

bool CMainFrame::Create() {
    // The log font's face: the program's own copy of the font when it is there, else the system's.
    privateFontId_ = QFontDatabase::addApplicationFont(QString::fromUtf8(kPrivateFontFile));
    // Qt answers -1 when the font could not be loaded; the destructor removes the font only when
    // this flag is set.
    privateFontAdded_ = privateFontId_ >= 0;

    // Comes before the bars because it starts the visualisation, which is given the log window
    // further down.
    if (!OnCreateClient()) return false;

    // 8 points, normal weight, antialiased.
    if (privateFontAdded_) {
        logFont_ = QFont(QStringLiteral("DejaVu Sans Mono"), 8);
    } else {
        logFont_ = QFont(kOsMajorVersion > 5 ? QStringLiteral("Consolas") : QStringLiteral("Courier New"), 8);
        // Families are tried in order, so a system without the first face still gets a monospaced
        // one.
        logFont_.setFamilies({logFont_.family(), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    }
    logFont_.setStyleHint(QFont::Monospace);
    logFont_.setWeight(QFont::Normal);
    logFont_.setStyleStrategy(QFont::PreferAntialias);

    // The menu.
    QMenuBar* menu = menuBar();
    menu->setObjectName(QString::number(kMenuBarId));
    SetControlId(menu, kMenuBarId);
    commands_ = BuildMainMenu(menu, this);
    for (auto& [id, action] : commands_) {
        // A plain copy for the lambda to capture by value: id is a structured binding that refers
        // into the map.
        const int command = id;
        connect(action, &QAction::triggered, this, [this, command] { OnCommand(command); });
    }
    // BuildMainMenu made the item a child of its popup, so the parent is the File menu. Its states
    // are refreshed each time it is about to open.
    if (QAction* mru = Command(ID_FILE_MRU_FILE1)) {
        if (auto* fileMenu = qobject_cast<QMenu*>(mru->parent())) {
            connect(fileMenu, &QMenu::aboutToShow, this, [this] { UpdateCommandStates(); });
        }
    }

    // The log bar and its window (in a holder whose layout the skinned bars take part in).
    auto* holder = new QWidget();
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    logWindow_ = new CLogWindow(holder);
    logWindow_->setObjectName(QString::number(kLogBarId));
    SetControlId(logWindow_, kLogBarId);
    holderLayout->addWidget(logWindow_);
    logWindow_->setFont(logFont_);
    MakeBar(kLogBarId, QString(), holder);
    logFrame_ = AttachSkinnedScrollBars(logWindow_, ScrollBarSkin());

    // The explorer.
    explorer_ = new CSimExplorerView();
    MakeBar(kExplorerBarId, QStringLiteral("Simulation Explorer"), explorer_);

    // The control bar.
    controlDialog_ = new CSimCtrlDlg(app_);
    MakeBar(kControlBarId, QStringLiteral("Simulation Control"), controlDialog_);

    // The log window's colours.
    QPalette p = logWindow_->palette();
    // This QColor constructor ignores the alpha byte, so the value without one still gives an
    // opaque colour.
    p.setColor(QPalette::Base, QColor(QRgb(0x1E1E1E)));
    p.setColor(QPalette::Text, Qt::white);
    logWindow_->setPalette(p);
    // The application's style sheet paints scroll areas' grounds itself: the window says its own.
    logWindow_->setStyleSheet(QStringLiteral("QPlainTextEdit { background-color: #1e1e1e; color: #ffffff; }"));

    // From here on the engine's log lines go to the window: the engine takes the widget itself and
    // appends on the window's own thread.
    if (IVisController* vis = app_->Visualisation()) vis->SetLogWindow(static_cast<QPlainTextEdit*>(logWindow_));

    // Two bars in the left area are stacked, the explorer above the control bar; the log runs
    // along the bottom.
    addDockWidget(Qt::LeftDockWidgetArea, bars_[kExplorerBarId]);
    addDockWidget(Qt::LeftDockWidgetArea, bars_[kControlBarId]);
    addDockWidget(Qt::BottomDockWidgetArea, bars_[kLogBarId]);
    resizeDocks({bars_[kExplorerBarId], bars_[kControlBarId]}, {240, 200}, Qt::Horizontal);
    resizeDocks({bars_[kExplorerBarId], bars_[kControlBarId]}, {400, 200}, Qt::Vertical);
    resizeDocks({bars_[kLogBarId]}, {150}, Qt::Vertical);
    // These sizes are defaults for a first run; a stored layout and geometry replace them later.
    resize(1024, 768);

    // A bar can also be closed by its own button or changed by restoreState, neither of which
    // passes through OnCommand; this signal keeps the menu ticks right in those cases.
    for (int id : {kLogBarId, kControlBarId, kExplorerBarId}) {
        connect(bars_[id], &QDockWidget::visibilityChanged, this, [this] { UpdateCommandStates(); });
    }

    // restoreState places bars that already exist, so this must follow the creation of all three.
    LoadLayout();
    RebuildRecentFiles();
    UpdateCommandStates();
    UpdateTitle();
    return true;
}

bool CMainFrame::OnCreateClient() {
    view_ = new CBrenmoorIDEView(this);
    // The view goes into the frame before its window id is taken, since a change of parent can
    // give a widget a new native window.
    setCentralWidget(view_);
    IVisController* vis = app_->Visualisation();
    // Without a visualisation the frame still opens, with an idle view and no activity panel.
    if (!vis) return true;
    vis->Start(view_->HostWindowId());

    // The engine's activity dialog, made from the program's template: the engine answers with the
    // dialog's widget, taken only when it is a live widget of this process.
    void* handle = nullptr;
    if (ISimulationController* simulation = app_->Simulation())
        simulation->GetParameter(ControllerParamActivityWindow, 0, sizeof handle, &handle);
    QWidget* dialog = nullptr;
    if (handle) {
        const QWidgetList widgets = QApplication::allWidgets();
        // The handle is compared as an address and not dereferenced, so a stale value simply finds
        // no match.
        const auto found = std::find(widgets.begin(), widgets.end(), static_cast<QWidget*>(handle));
        if (found != widgets.end()) dialog = *found;
    }
    // A null dialog is accepted here; UpdateCommandStates then greys the Activity Panel item.
    activityPanel_.Attach(dialog);
    return true;
}

// Geometry is applied before show, so the window appears in its old place at once. Clearing it
// keeps a later call from moving a window the user has since placed.
void CMainFrame::ActivateFrame() {
    if (!savedPlacement_.isEmpty()) {
        restoreGeometry(savedPlacement_);
        savedPlacement_.clear();
    }
    show();
    raise();
    activateWindow();
}

CProjectTreeCtrl* CMainFrame::ProjectTree() const { return explorer_ ? explorer_->ProjectTree() : nullptr; }

// Uses find, not the index operator, so that asking for an unknown id adds no null entry to the
// map.
QDockWidget* CMainFrame::Bar(int id) const {
    auto it = bars_.find(id);
    return it == bars_.end() ? nullptr : it->second;
}

// Knows the actions made by BuildMainMenu. The recent-file actions are held in recentActions_
// instead, so File1's number yields the placeholder here.
QAction* CMainFrame::Command(int id) const {
    auto it = commands_.find(id);
    return it == commands_.end() ? nullptr : it->second;
}

void CMainFrame::ShowActivityPanel() { activityPanel_.Show(); }

void CMainFrame::OnToggleActivityPanel() { activityPanel_.Toggle(); }

// Carries out one command by number, for menu items, shortcuts and recent files alike. Numbers
// without a case fall to the default, which handles the recent-file range and ignores the rest.
void CMainFrame::OnCommand(int id) {
    auto toggleBar = [this](QWidget* bar) {
        if (bar) bar->setVisible(bar->isHidden());
        // Qt flips a checkable item's tick by itself when it is triggered; this sets it from the
        // bar's real state. The menu bar is not a dock and has no visibility signal connected, so
        // it depends on this call.
        UpdateCommandStates();
    };
    switch (id) {
        case ID_FILE_NEW:
            if (CBrenmoorIDEDoc* doc = app_->Document()) doc->OnNewDocument();
            break;
        case ID_FILE_OPEN: {
            const QString path = QFileDialog::getOpenFileName(this, QString(), QString(),
                                                              QStringLiteral("Brenmoor Simulation (*.xml);;All Files (*)"));
            // An empty path means that the file dialog was cancelled.
            if (!path.isEmpty())
                if (CBrenmoorIDEDoc* doc = app_->Document()) doc->OpenFromCommandLine(path);
            break;
        }
        // Goes through closeEvent, so the layout is saved on this way out too.
        case ID_APP_EXIT: close(); break;
        case ID_APP_ABOUT: app_->OnAppAbout(); break;
        case ID_VIEW_MENUBAR: toggleBar(menuBar()); break;
        // These command numbers are also the bars' ids, so id can be looked up directly. The
        // explorer bar has its own id, 2000, and could not share this case.
        case ID_VIEW_DIAGNOSTIC_OUTPUT:
        case ID_VIEW_SIM_CONTROL: toggleBar(Bar(id)); break;
        case ID_VIEW_ACTIVITY_PANEL: OnToggleActivityPanel(); break;
        case ID_EDIT_COPY:
        case ID_EDIT_CUT:
        case ID_EDIT_PASTE:
        case ID_EDIT_UNDO: {
            // The edit commands act on the text field that has the focus.
            QWidget* focus = QApplication::focusWidget();
            // The cast gives null when nothing has the focus or the widget is of another kind; the
            // command then does nothing. The log window is such a field too, but being read-only
            // it allows copying and no changes.
            if (auto* edit = qobject_cast<QPlainTextEdit*>(focus)) {
                if (id == ID_EDIT_COPY) edit->copy();
                if (id == ID_EDIT_CUT) edit->cut();
                if (id == ID_EDIT_PASTE) edit->paste();
                if (id == ID_EDIT_UNDO) edit->undo();
            } else if (auto* line = qobject_cast<QLineEdit*>(focus)) {
                if (id == ID_EDIT_COPY) line->copy();
                if (id == ID_EDIT_CUT) line->cut();
                if (id == ID_EDIT_PASTE) line->paste();
                if (id == ID_EDIT_UNDO) line->undo();
            }
            break;
        }
        default:
            if (id >= ID_FILE_MRU_FILE1 && id < ID_FILE_MRU_FILE1 + kRecentFileCount) {
                // The list is read again from the profile, and the number is a position in it:
                // 57618 gives index 2, the third file. The menu is rebuilt after each change, so
                // both agree.
                const QStringList files = RecentFiles();
                const int index = id - ID_FILE_MRU_FILE1;
                // A number past the end of the list is ignored, as happens when fewer files are
                // stored than there are slots.
                if (index < files.size())
                    if (CBrenmoorIDEDoc* doc = app_->Document()) doc->OpenFromCommandLine(files[index]);
            }
            break;  // Test, the pane keys: nothing
    }
}

// Uses isHidden rather than isVisible because Create calls this before the window is shown, when
// isVisible is false for every child. Setting a tick emits toggled, not triggered, so it does not
// run the command again.
void CMainFrame::UpdateCommandStates() {
    auto check = [this](int id, bool visible) {
        if (QAction* a = Command(id)) {
            a->setCheckable(true);
            a->setChecked(visible);
        }
    };
    check(ID_VIEW_MENUBAR, !menuBar()->isHidden());
    check(ID_VIEW_DIAGNOSTIC_OUTPUT, Bar(kLogBarId) && !Bar(kLogBarId)->isHidden());
    check(ID_VIEW_SIM_CONTROL, Bar(kControlBarId) && !Bar(kControlBarId)->isHidden());
    // Commands without a bar, and what the program never does (it writes no project file and
    // has nothing to print), are greyed.
    for (int id : {ID_VIEW_TOOLBAR, ID_VIEW_PROJECT_EXPLORER, ID_FILE_SAVE, ID_FILE_SAVE_AS, ID_FILE_PRINT,
                   ID_FILE_PRINT_PREVIEW, ID_FILE_PRINT_SETUP})
        if (QAction* a = Command(id)) a->setEnabled(false);
    if (QAction* a = Command(ID_VIEW_ACTIVITY_PANEL)) a->setEnabled(activityPanel_.Window() != nullptr);
}

void CMainFrame::UpdateTitle() {
    const QString document = app_->Document() ? app_->Document()->Title() : QStringLiteral("Untitled");
    // value(0) gives an empty string instead of failing if the field were absent.
    setWindowTitle(document + QStringLiteral(" - ") + DocumentTemplateFields().value(0));
}

// Empty slots are skipped, so positions close up: File1 = a, File2 empty, File3 = b gives the list
// a, b.
QStringList CMainFrame::RecentFiles() const {
    QStringList files;
    auto profile = app_->OpenProfile();
    profile->beginGroup(QString::fromUtf8(kRecentFileSection));
    for (int i = 1; i <= kRecentFileCount; ++i) {
        const QString file = profile->value(QStringLiteral("File%1").arg(i)).toString();
        if (!file.isEmpty()) files.append(file);
    }
    return files;
}

void CMainFrame::AddToRecentFiles(const QString& path) {
    QStringList files = RecentFiles();
    // Removing the path before putting it in front moves a known file up instead of listing it
    // twice: a, b, c with b added becomes b, a, c.
    files.removeAll(path);
    files.prepend(path);
    while (files.size() > kRecentFileCount) files.removeLast();
    auto profile = app_->OpenProfile();
    profile->beginGroup(QString::fromUtf8(kRecentFileSection));
    // Writes every slot, blanking those past the end so that no older entry remains in them.
    for (int i = 1; i <= kRecentFileCount; ++i)
        profile->setValue(QStringLiteral("File%1").arg(i), i <= files.size() ? files[i - 1] : QString());
    profile->endGroup();
    // Stores the list before RebuildRecentFiles reads it back through a profile it opens itself.
    profile->sync();
    RebuildRecentFiles();
}

// Replaces the numbered file items. The placeholder stays in the menu as the mark to insert
// before, and is visible only while the list is empty.
void CMainFrame::RebuildRecentFiles() {
    QAction* placeholder = Command(ID_FILE_MRU_FILE1);
    auto* menu = placeholder ? qobject_cast<QMenu*>(placeholder->parent()) : nullptr;
    if (!menu) return;
    for (QAction* a : recentActions_) {
        menu->removeAction(a);
        delete a;
    }
    recentActions_.clear();
    const QStringList files = RecentFiles();
    placeholder->setVisible(files.isEmpty());
    placeholder->setEnabled(false);
    for (int i = 0; i < files.size(); ++i) {
        // The digit is the item's access key: the first file reads "&1" followed by its path.
        auto* action = new QAction(QStringLiteral("&%1 %2").arg(i + 1).arg(files[i]), menu);
        const int command = ID_FILE_MRU_FILE1 + i;
        action->setData(command);
        action->setObjectName(QString::number(command));
        connect(action, &QAction::triggered, this, [this, command] { OnCommand(command); });
        // Inserting each item before the same placeholder keeps the files in list order.
        menu->insertAction(placeholder, action);
        recentActions_.append(action);
    }
}

void CMainFrame::LoadLayout() {
    auto profile = app_->OpenProfile();
    profile->beginGroup(QString::fromUtf8(kCommandManagerProfile));
    const QByteArray layout = profile->value(QString::fromUtf8(kBarLayoutEntry)).toByteArray();
    // The geometry is just remembered here; ActivateFrame applies it when the window is shown.
    savedPlacement_ = profile->value(QString::fromUtf8(kPlacementEntry)).toByteArray();
    // With nothing stored, the default arrangement from Create stays.
    if (!layout.isEmpty()) restoreState(layout);
}

void CMainFrame::SaveLayout() {
    auto profile = app_->OpenProfile();
    profile->beginGroup(QString::fromUtf8(kCommandManagerProfile));
    profile->setValue(QString::fromUtf8(kBarLayoutEntry), saveState());
    profile->setValue(QString::fromUtf8(kPlacementEntry), saveGeometry());
    profile->endGroup();
    profile->sync();
    // Tells the destructor that the layout is stored, so it does not write it again while the
    // window is being torn down.
    layoutSaved_ = true;
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    SaveLayout();
    event->accept();
}
