#include "frontend/QtFrontEnd.h"

#include "SimulationBlock.h"
#include "control/FrontEndHost.h"
#include "control/VisController.h"
#include "control/simulationControl.h"
#include "frontend/ControlDialogs.h"
#include "frontend/HostDialogs.h"

#include "varnel/VarnelLog.h"

#include "platform/DisplayProbe.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QShortcut>
#include <QTextEdit>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

QApplication* ownApplication = nullptr;
std::vector<QPointer<QWidget>> frontEndDialogs;
// What asks without an application object: the entry that was there before (the console's).
int (*consoleMessageBox)(const char*, const char*, u32) = nullptr;

bool OnGuiThread() { return qApp && QThread::currentThread() == qApp->thread(); }

// Runs `f` on the application's thread and waits for it (at once when already there).
template <class F>
void OnGuiThreadAndWait(F f) {
    if (!qApp) return;
    if (OnGuiThread()) {
        f();
    } else {
        QMetaObject::invokeMethod(qApp, f, Qt::BlockingQueuedConnection);
    }
}

// Keys released while the front end's loop pumps: cleared at its next pump, once its key
// commands have seen them. One pump handles every waiting event, so a key pressed and released
// between two passes of the loop would otherwise never be seen down.
bool loopPumps = false;
std::vector<u8> pendingReleases;

// The key table follows the keys pressed in the front end's dialogs, as the windows' own loop
// does; not while a modal dialog (the configuration sheet) holds the keyboard.
class CKeyTableFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* e) override {
        const QEvent::Type type = e->type();
        if ((type != QEvent::KeyPress && type != QEvent::KeyRelease) || !watched->isWidgetType()) return false;
        if (QApplication::activeModalWidget() || !InFrontEndDialog(static_cast<QWidget*>(watched))) return false;
        auto* key = static_cast<QKeyEvent*>(e);
        if (type == QEvent::KeyRelease && key->isAutoRepeat()) return false;
        const u8 entry = KeyTableEntryOf(key->key(), key->modifiers());
        if (!entry) return false;
        if (type == QEvent::KeyPress) {
            frontEndState.keyStateTable[entry] = 1;
        } else if (loopPumps) {
            pendingReleases.push_back(entry);
        } else {
            frontEndState.keyStateTable[entry] = 0;
        }
        return false;
    }
};
CKeyTableFilter* keyFilter = nullptr;

// Escape is a key command of the front end (quit), not the dialog's own cancel: a dialog of the
// front end is closed only by its close button or its key.
class CDialogEscapeFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched != parent() || (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease)) return false;
        return static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape;
    }
};

void* CreateDialog(u32 id, SSimulationBlock* block) {
    if (!qApp) {
        errno = ENXIO;  // no display
        return nullptr;
    }
    QWidget* made = nullptr;
    int error = 0;
    OnGuiThreadAndWait([&] {
        QWidget* owner = nullptr;
        const u64 host = hostedWindows.hostWindow.load();
        if (hostedMode.load() && host) owner = QWidget::find(WId(host));
        QWidget* dialog = LoadHostDialog(id, owner);
        if (!dialog) {
            error = errno;
            return;
        }
        switch (id) {
        case IDD_TOOLBOX:
            new CToolboxWindow(dialog, block);
            break;
        case IDD_STIMULUS_PANEL:
            new CStimulusPanel(dialog, block);
            break;
        case IDD_EXPERIMENT_PANEL:
            AttachExperimentPanel(dialog, block);
            break;
        default:
            delete dialog;
            error = EINVAL;  // no procedure of the front end makes this template
            return;
        }
        if (!keyFilter) {
            keyFilter = new CKeyTableFilter(qApp);
            qApp->installEventFilter(keyFilter);
        }
        dialog->installEventFilter(new CDialogEscapeFilter(dialog));
        frontEndDialogs.emplace_back(dialog);
        // The template says where a window of its own goes and whether it shows when it is made.
        const QVariant position = dialog->property("initialPosition");
        if (!owner && position.isValid()) dialog->move(position.toPoint());
        const QVariant visible = dialog->property("initiallyVisible");
        if (!visible.isValid() || visible.toBool()) dialog->show();
        made = dialog;
    });
    if (!made) errno = error;
    return made;
}

void DestroyDialog(void* handle) {
    if (!handle || !qApp) return;
    OnGuiThreadAndWait([handle] {
        // A dialog that its owner window took with it is gone already: only a live one is deleted.
        QWidget* live = nullptr;
        for (const QPointer<QWidget>& d : frontEndDialogs)
            if (d && static_cast<void*>(d.data()) == handle) live = d.data();
        std::erase_if(frontEndDialogs, [handle](const QPointer<QWidget>& d) { return !d || d.data() == handle; });
        delete live;
    });
}

void UpdateButtons(void* toolbox) {
    QWidget* dialog = DialogWidget(toolbox);
    OnWidgetThread(dialog, [dialog] {
        if (auto* t = CToolboxWindow::Of(dialog)) t->UpdateButtons();
    });
}

void UpdateTransparency(void* toolbox) {
    QWidget* dialog = DialogWidget(toolbox);
    OnWidgetThread(dialog, [dialog] {
        if (auto* t = CToolboxWindow::Of(dialog)) t->UpdateTransparencyControls();
    });
}

bool PumpMessage() {
    if (!qApp || !OnGuiThread()) return false;
    loopPumps = true;
    for (u8 entry : pendingReleases) frontEndState.keyStateTable[entry] = 0;
    pendingReleases.clear();
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    const bool handled = dispatcher && dispatcher->processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return handled;
}

int MessageBox(const char* text, const char* caption, u32 buttons) {
    if (!qApp) return consoleMessageBox ? consoleMessageBox(text, caption, buttons) : kMessageBoxAnswerCancel;
    int answer = kMessageBoxAnswerCancel;
    const QString body = QString::fromUtf8(text), title = QString::fromUtf8(caption);
    OnGuiThreadAndWait([&] {
        const bool question = (buttons & kMessageBoxButtons) == kMessageBoxYesNoCancel;
        const QMessageBox::Icon icon = question                              ? QMessageBox::Question
                                       : (buttons & kMessageBoxIconError) ? QMessageBox::Critical
                                                                          : QMessageBox::Warning;
        QMessageBox box(icon, title, body,
                        question ? QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel : QMessageBox::Ok);
        box.setObjectName(QStringLiteral("frontEndQuestion"));
        // Ctrl+C copies the message, as in the fatal box.
        QShortcut copy(QKeySequence::Copy, &box);
        QObject::connect(&copy, &QShortcut::activated,
                         [&] { QGuiApplication::clipboard()->setText(title + QLatin1Char('\n') + body); });
        const int result = box.exec();
        answer = result == QMessageBox::Yes  ? kMessageBoxAnswerYes
                 : result == QMessageBox::No ? kMessageBoxAnswerNo
                 : result == QMessageBox::Ok ? kMessageBoxAnswerOk
                                             : kMessageBoxAnswerCancel;
    });
    return answer;
}

// A fatal line in a message box ("Brenmoor - FATAL ERROR!"), on the application's thread; the
// process ends once the user has read it. A thread other than the application's posts the box
// and waits for it, unless the application's thread does not take it within a few seconds (it
// may itself be waiting for the failing thread): then the line stays on standard error alone.
void ShowFatalBox(const char* title, const char* text) {
    fprintf(stderr, "%s\n%s\n", title, text);
    fflush(stderr);
    if (!qApp) return;
    const QString caption = QString::fromUtf8(title), body = QString::fromUtf8(text);
    // The warnings and errors logged just before say why: the log window goes with the program.
    QString before;
    for (const std::string& line : RecentProblemLines()) before += QString::fromUtf8(line.c_str()) + QLatin1Char('\n');
    auto show = [caption, body, before] {
        QMessageBox box(QMessageBox::Critical, caption, body, QMessageBox::Ok);
        box.setObjectName(QStringLiteral("fatalMessage"));
        if (!before.isEmpty()) box.setInformativeText(before.trimmed());
        // Ctrl+C copies the message, so that the user can keep the reason the program ends for.
        QShortcut copy(QKeySequence::Copy, &box);
        QObject::connect(&copy, &QShortcut::activated,
                         [&] { QGuiApplication::clipboard()->setText(caption + QLatin1Char('\n') + body + QLatin1Char('\n') + before); });
        // Above the program's other windows, which may have been raised since the failing work began.
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
        box.show();
        box.raise();
        box.activateWindow();
        box.exec();
    };
    if (OnGuiThread()) {
        show();
        return;
    }
    struct SShown {
        std::mutex lock;
        std::condition_variable changed;
        bool taken = false, closed = false;
    };
    auto shown = std::make_shared<SShown>();
    QMetaObject::invokeMethod(qApp, [shown, show] {
        {
            std::lock_guard<std::mutex> guard(shown->lock);
            shown->taken = true;
        }
        shown->changed.notify_all();
        show();
        std::lock_guard<std::mutex> guard(shown->lock);
        shown->closed = true;
        shown->changed.notify_all();
    }, Qt::QueuedConnection);
    std::unique_lock<std::mutex> guard(shown->lock);
    if (!shown->changed.wait_for(guard, std::chrono::seconds(5), [&] { return shown->taken; })) return;
    shown->changed.wait(guard, [&] { return shown->closed; });
}

bool DialogFrame(void* handle, SScreenRect* frame) {
    QWidget* dialog = DialogWidget(handle);
    if (!dialog || !qApp) return false;
    bool ok = false;
    OnGuiThreadAndWait([&] {
        const QRect r = dialog->frameGeometry();
        *frame = SScreenRect{r.x(), r.y(), r.width(), r.height()};
        ok = true;
    });
    return ok;
}

void PlaceDialog(void* handle, i32 x, i32 y) {
    QWidget* dialog = DialogWidget(handle);
    OnWidgetThread(dialog, [dialog, x, y] {
        dialog->move(x, y);
        dialog->show();
        dialog->raise();
    });
}

void ShowDialog(void* handle, bool show) {
    QWidget* dialog = DialogWidget(handle);
    OnWidgetThread(dialog, [dialog, show] {
        if (show) {
            dialog->show();
            dialog->raise();
        } else {
            dialog->hide();
        }
    });
}

void ToggleDialogs(void* const* handles, u32 count) {
    if (!count) return;
    std::vector<QPointer<QWidget>> dialogs;
    for (u32 i = 0; i < count; ++i) dialogs.emplace_back(DialogWidget(handles[i]));
    OnWidgetThread(dialogs.front().data(), [dialogs] {
        const bool show = dialogs.front() && dialogs.front()->isHidden();
        for (const QPointer<QWidget>& d : dialogs) {
            if (!d) continue;
            d->setVisible(show);
            if (show) d->raise();
        }
    });
}

void EnableControls(void* handle, const u32* ids, u32 count, bool enable) {
    QWidget* dialog = DialogWidget(handle);
    std::vector<u32> list(ids, ids + count);
    OnWidgetThread(dialog, [dialog, list, enable] {
        for (u32 id : list)
            if (QWidget* w = DialogControl<QWidget>(dialog, id)) w->setEnabled(enable);
    });
}

void ActivateDialog(void* handle) {
    QWidget* dialog = DialogWidget(handle);
    OnWidgetThread(dialog, [dialog] {
        dialog->activateWindow();
        dialog->raise();
    });
}

WindowSystemState StartWindowSystem(int argc, char** argv) {
    if (QApplication::instance()) return WindowSystemUp;  // the host program's
    // A platform the user named is taken as it is; otherwise the X display must answer, so that
    // the front end runs on without windows rather than ending in the toolkit. The probe holds
    // its connection until the toolkit has its own.
    std::optional<platform::X11DisplayProbe> probe;
    const char* platformName = getenv("QT_QPA_PLATFORM");
    if (!platformName || !*platformName) {
        probe.emplace();
        if (!probe->Reachable()) {
            LogMessage(LogNormal, 0,
                       "No display (%s): the dialogs and the 3-D window are off, and the simulation runs without them.",
                       probe->Why().c_str());
            return WindowSystemNoDisplay;
        }
    }
    if (!HostCarriesDialogs()) return WindowSystemNoDialogs;
    static int qtArgc = 1;
    static char name[64];
    snprintf(name, sizeof name, "%s", argc > 0 && argv && argv[0] ? argv[0] : "Tallowin64");
    static char* qtArgv[] = {name, nullptr};
    ownApplication = new QApplication(qtArgc, qtArgv);
    ownApplication->setQuitOnLastWindowClosed(false);
    return WindowSystemUp;
}

void StopWindowSystem() {
    loopPumps = false;
    pendingReleases.clear();
    for (const QPointer<QWidget>& d : frontEndDialogs) delete d.data();
    frontEndDialogs.clear();
    keyFilter = nullptr;  // a child of the application
    delete ownApplication;
    ownApplication = nullptr;
    UnregisterProgramTemplates();
}

// The log sink of a host's edit window: lines go to the window on its own thread; the sink's
// context object outlives the window, so a line written while the window goes away is dropped.
struct SLogEditSink : QObject {
    QPointer<QWidget> edit;
    std::atomic<bool> alive{true};
};

void AppendToEdit(void* context, const char* text, size_t length) {
    auto* sink = static_cast<SLogEditSink*>(context);
    QString line = QString::fromUtf8(text, qsizetype(length));
    line.remove(QLatin1Char('\r'));
    OnWidgetThread(sink, [sink, line] {
        QWidget* edit = sink->edit.data();
        if (auto* plain = qobject_cast<QPlainTextEdit*>(edit)) {
            plain->moveCursor(QTextCursor::End);
            plain->insertPlainText(line);
            plain->ensureCursorVisible();
        } else if (auto* rich = qobject_cast<QTextEdit*>(edit)) {
            rich->moveCursor(QTextCursor::End);
            rich->insertPlainText(line);
            rich->ensureCursorVisible();
        }
    });
}

bool EditAlive(void* context) { return static_cast<SLogEditSink*>(context)->alive.load(); }

bool LogWindowOf(void* editWindow, SLogWindow* out) {
    if (!qApp || !editWindow) return false;
    // The host hands a plain pointer: only a live widget of this process is looked at as one.
    QWidget* edit = nullptr;
    for (QWidget* w : QApplication::allWidgets())
        if (static_cast<void*>(w) == editWindow) edit = w;
    if (!qobject_cast<QPlainTextEdit*>(edit) && !qobject_cast<QTextEdit*>(edit)) return false;
    auto* sink = new SLogEditSink;
    sink->moveToThread(edit->thread());
    sink->edit = edit;
    QObject::connect(edit, &QObject::destroyed, sink, [sink] { sink->alive.store(false); }, Qt::DirectConnection);
    *out = SLogWindow{AppendToEdit, EditAlive, sink};
    return true;
}

}  // namespace

void InstallQtFrontEnd() {
    SFrontEndHost& h = frontEndHost;
    if (h.createDialog == CreateDialog) return;
    consoleMessageBox = h.messageBox;
    h.createDialog = CreateDialog;
    h.destroyDialog = DestroyDialog;
    h.updateToolboxButtons = UpdateButtons;
    h.pumpMessage = PumpMessage;
    h.messageBox = MessageBox;
    h.showDialog = ShowDialog;
    h.toggleDialogs = ToggleDialogs;
    h.enableControls = EnableControls;
    h.activateDialog = ActivateDialog;
    h.updateTransparencyControls = UpdateTransparency;
    h.dialogFrame = DialogFrame;
    h.placeDialog = PlaceDialog;
    h.startWindowSystem = StartWindowSystem;
    h.stopWindowSystem = StopWindowSystem;
    h.logWindowOf = LogWindowOf;
    SetFatalMessageHandler(ShowFatalBox);
}

void ResetDeferredKeyReleases() {
    loopPumps = false;
    pendingReleases.clear();
}

u16 VirtualKeyOf(int key, Qt::KeyboardModifiers modifiers) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return u16(key);  // the same numbers
    if (key >= Qt::Key_0 && key <= Qt::Key_9) {
        if (modifiers & Qt::KeypadModifier) return u16(0x60 + (key - Qt::Key_0));
        return u16(key);
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return u16(0x70 + (key - Qt::Key_F1));
    switch (key) {
    case Qt::Key_Backspace: return 0x08;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return 0x09;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 0x0D;
    case Qt::Key_Shift: return 0x10;
    case Qt::Key_Control: return 0x11;
    case Qt::Key_Alt: return 0x12;
    case Qt::Key_Pause: return 0x13;
    case Qt::Key_Escape: return 0x1B;
    case Qt::Key_Space: return 0x20;
    case Qt::Key_PageUp: return 0x21;
    case Qt::Key_PageDown: return 0x22;
    case Qt::Key_End: return 0x23;
    case Qt::Key_Home: return 0x24;
    case Qt::Key_Left: return 0x25;
    case Qt::Key_Up: return 0x26;
    case Qt::Key_Right: return 0x27;
    case Qt::Key_Down: return 0x28;
    case Qt::Key_Insert: return 0x2D;
    case Qt::Key_Delete: return 0x2E;
    case Qt::Key_Asterisk: return (modifiers & Qt::KeypadModifier) ? 0x6A : 0;
    case Qt::Key_Plus: return (modifiers & Qt::KeypadModifier) ? 0x6B : 0xBB;
    case Qt::Key_Equal: return 0xBB;
    case Qt::Key_Comma: return 0xBC;
    case Qt::Key_Minus: return (modifiers & Qt::KeypadModifier) ? 0x6D : 0xBD;
    case Qt::Key_Period: return (modifiers & Qt::KeypadModifier) ? 0x6E : 0xBE;
    case Qt::Key_Slash: return (modifiers & Qt::KeypadModifier) ? 0x6F : 0xBF;
    default: return 0;
    }
}

u8 KeyTableEntryOf(int key, Qt::KeyboardModifiers modifiers) {
    if (key == Qt::Key_F1) return kKeyTableF1Entry;
    return u8(VirtualKeyOf(key, modifiers));
}

QWidget* DialogWidget(void* handle) { return static_cast<QWidget*>(handle); }

bool InFrontEndDialog(const QWidget* widget) {
    if (!widget) return false;
    const QWidget* window = widget->window();
    return std::any_of(frontEndDialogs.begin(), frontEndDialogs.end(),
                       [window](const QPointer<QWidget>& d) { return d && d.data() == window; });
}
