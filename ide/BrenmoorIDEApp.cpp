/*
 * Starts and ends the simulation desktop program and carries engine events to its windows.
 * Construction checks the processor, loads an engine build that suits it, creates the simulation
 * and settles the home folder; InitInstance then builds the document and main frame, and refuses
 * if the engine is incomplete. Engine callbacks update atomic state and hand the slower work to
 * detached threads, which reach widgets by posting to an object owned by the user-interface
 * thread. Shutdown runs the other way: events are cut off first, detached calls get a limited time
 * to finish, and the shared objects go last.
 */
#include "BrenmoorIDEApp.h"

#include "BrenmoorIDEDoc.h"
#include "BrenmoorIDEView.h"
#include "IdeResources.h"
#include "MainFrame.h"
#include "PaintManagerDark.h"
#include "ProjectTreeCtrl.h"

#include "varnel/CpuLevel.h"

#include "platform/CpuId.h"
#include "platform/Module.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QMessageBox>
#include <QSettings>
#include <QShortcut>
#include <QTextCursor>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <system_error>
#include <thread>

namespace {

// These are bits of the SSE control register, in the order named: 0x8000 + 0x0040 + 0x0800 =
// 0x8840. They are ORed into the current value, so the other control bits, such as the rounding
// mode, stay as they were.
constexpr u32 kFlushDenormalsUnderflow = 0x8840;  // flush-to-zero, denormals-are-zero, underflow masked
constexpr u32 kLowestLevel = 5;                   // SSE3

constexpr const char* kCpuTooOld =
    "This version of Tallowin requires CPU with SSE3 instruction set (e.g. Intel(R) 'Core 2', Pentium 4, Pentium M)!";
constexpr const char* kLoadFailed =
    "Unable to load Brenmoor Library - ensure that the file in the same directory and it is not corrupted.";
constexpr const char* kBindFailed = "DLL load error - it could be due to a corrupted file!";

/// The level start-up measured, for the process (~0 until then).
u32 g_cpuLevel = ~0u;

CBrenmoorIDEApp* g_app = nullptr;
// Counts detached threads that have not finished. It lives outside the application object because
// a thread lowers it after its routine returns, when nothing else ties that thread to the object.
std::atomic<int> g_detachedRunning{0};

// A function-local static is built on first use, so a handler can be installed before any
// application object exists.
std::mutex& HandlerLock() {
    static std::mutex lock;
    return lock;
}
MessageBoxHandler& Handler() {
    static MessageBoxHandler handler;
    return handler;
}

// Shows the message modally and returns once the user has closed it. The shortcut may therefore
// hold a reference to the message, which outlives the box.
void DefaultMessageBox(const SIdeMessage& m) {
    QMessageBox box;
    box.setWindowTitle(m.caption);
    box.setText(m.text);
    switch (m.icon) {
        case SIdeMessage::Error: box.setIcon(QMessageBox::Critical); break;
        case SIdeMessage::Warning: box.setIcon(QMessageBox::Warning); break;
        case SIdeMessage::Information: box.setIcon(QMessageBox::Information); break;
        case SIdeMessage::NoIcon: box.setIcon(QMessageBox::NoIcon); break;
    }
    box.setStandardButtons(QMessageBox::Ok);
    // Ctrl+C copies the message, so that the user can keep what it says.
    QShortcut copy(QKeySequence::Copy, &box);
    QObject::connect(&copy, &QShortcut::activated,
                     [&m] { QGuiApplication::clipboard()->setText(m.caption + QLatin1Char('\n') + m.text + QLatin1Char('\n')); });
    box.exec();
}

constexpr const char* kProgramCaption = "Brenmoor Simulation IDE";

/// Why `path` cannot be the home folder, as the end of a sentence ("" when it can).
QString FolderProblem(const QString& path) {
    // The tests run from the most basic to the most specific, so the message names the first real
    // cause. A folder needs the execute permission as well as read, since without it the files
    // inside cannot be opened on Unix-like systems.
    if (path.isEmpty()) return QStringLiteral("is empty");
    const QFileInfo info(path);
    if (!info.exists()) return QStringLiteral("does not exist");
    if (!info.isDir()) return QStringLiteral("is not a folder");
    if (!info.isReadable() || !info.isExecutable()) return QStringLiteral("cannot be read");
    return QString();
}

/// The UI font's face: the system's face for the reported version when it is installed, else the
/// older one, else the toolkit's default face.
QString UiFontFace() {
    // Needs the QApplication object, because the font database and the fallback face both come
    // from it.
    const QStringList families = QFontDatabase::families();
    const QString wanted = kOsMajorVersion >= 6 ? QStringLiteral("Segoe UI") : QStringLiteral("Tahoma");
    if (families.contains(wanted)) return wanted;
    if (families.contains(QStringLiteral("Tahoma"))) return QStringLiteral("Tahoma");
    return QApplication::font().family();
}

}  // namespace

CBrenmoorIDEApp::CBrenmoorIDEApp(const SIdeStartup& startup) {
    g_app = this;
    // The context object belongs to the thread that creates it, and PostToUi runs its work on that
    // thread. The application object must therefore be constructed on the user-interface thread,
    // and the context must exist before the engine can send events.
    uiContext_ = std::make_unique<QObject>();
    Construct(startup);
}

// Runs the start-up steps in a fixed order: processor check, floating-point mode, engine, home
// folder. A failure does not throw; it leaves startupExitCode_ set or simulation_ null, and the
// caller has to look at both.
void CBrenmoorIDEApp::Construct(const SIdeStartup& startup) {
    programFolder_ = startup.programFolder.empty() ? platform::ExecutableDir() : startup.programFolder;

    // The processor first: nothing below may run on one without SSE3.
    const u32 level = startup.cpuLevel ? startup.cpuLevel() : GetCpuLevel();
    // Stored before the check, so the measured level is kept even when start-up stops here.
    g_cpuLevel = level;
    if (level < kLowestLevel) {
        ShowMessage(SIdeMessage{QString::fromUtf8(kCpuTooOld), QStringLiteral("Fatal Error"), SIdeMessage::Error});
        startupExitCode_ = -1;
        return;
    }

    // Denormals flushed on this thread (the engine sets its own threads).
    platform::SetFpControl(platform::GetFpControl() | kFlushDenormalsUnderflow);

    LoadEngine(level, startup);
    // The home folder is handed to the simulation object, so there is nothing to choose without
    // one.
    if (simulation_) ChooseHomeDirectory(startup);
}

// Picks the folder in the order command line, saved setting, program folder. The two sources fail
// differently: a bad command-line folder sets an exit code, while a bad setting gives a warning
// and falls back to the program folder.
void CBrenmoorIDEApp::ChooseHomeDirectory(const SIdeStartup& startup) {
    const QString caption = QString::fromUtf8(kProgramCaption);
    const QString holds = QStringLiteral("the folder that holds the brain data and tract caches");
    auto report = [&caption](const QString& text, SIdeMessage::Icon icon) {
        fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        ShowMessage(SIdeMessage{text, caption, icon});
    };
    QString folder;
    if (startup.homeDirectory) {
        const QString given = QFile::decodeName(QByteArray::fromStdString(*startup.homeDirectory));
        const QString problem = FolderProblem(given);
        if (!problem.isEmpty()) {
            report(QStringLiteral("The home folder \"%1\" given with %2 %3: %2 names %4.")
                       .arg(given, QString::fromUtf8(kHomeDirectoryOption), problem, holds),
                   SIdeMessage::Error);
            // InitInstance does not look at this code and the simulation already exists, so the
            // caller must test the code itself before going on.
            startupExitCode_ = kCommandLineErrorExit;
            return;
        }
        // Made absolute so that a later change of the working directory cannot alter what the path
        // means.
        folder = QFileInfo(given).absoluteFilePath();
        homeSource_ = EHomeSource::CommandLine;
    } else {
        auto profile = OpenProfile();
        const QString key = QStringLiteral("%1/%2").arg(QString::fromUtf8(kSettingsSection), QString::fromUtf8(kHomeDirectorySetting));
        const QString set = profile->value(key).toString();
        // An unset and an empty setting are treated alike: both pass silently to the program
        // folder.
        if (!set.isEmpty()) {
            const QString problem = FolderProblem(set);
            if (problem.isEmpty()) {
                folder = QFileInfo(set).absoluteFilePath();
                homeSource_ = EHomeSource::Setting;
            } else {
                report(QStringLiteral("The home folder \"%1\" of the setting %2 in %3 %4; the program's folder %5 is "
                                      "used instead.")
                           .arg(set, key, profile->fileName(), problem, QString::fromStdString(programFolder_)),
                       SIdeMessage::Warning);
            }
        }
    }
    // Reached with no folder when the setting was missing or rejected. The engine is not told
    // anything in this case.
    if (folder.isEmpty()) {
        // The engine's own default.
        homeDirectory_ = programFolder_;
        homeSource_ = EHomeSource::ProgramFolder;
        return;
    }
    // Converted back to the file system's own encoding, the inverse of the decodeName used to read
    // the path, because the engine takes a plain C string.
    homeDirectory_ = QFile::encodeName(folder).toStdString();
    // An engine without the entry reads from the program's folder, whatever was asked.
    const bool taken = engine_.setHomeDirectory && engine_.setHomeDirectory(simulation_, homeDirectory_.c_str()) == 0;
    if (taken) return;
    // Read before homeSource_ is overwritten below; it decides both the wording and whether an
    // exit code is set.
    const bool fatal = homeSource_ == EHomeSource::CommandLine;
    const QString why = engine_.setHomeDirectory ? QStringLiteral("is too long for the engine")
                                                 : QStringLiteral("cannot be given to %1").arg(QString::fromStdString(engineFile_));
    report(QStringLiteral("The home folder \"%1\" %2%3.")
               .arg(folder, why,
                    fatal ? QString()
                          : QStringLiteral("; the program's folder %1 is used instead").arg(QString::fromStdString(programFolder_))),
           fatal ? SIdeMessage::Error : SIdeMessage::Warning);
    if (fatal) startupExitCode_ = kCommandLineErrorExit;
    // The fields must describe the folder really in use, since HomeDirectoryLine reports them to
    // the user, so they return to the program folder even after a fatal error.
    homeDirectory_ = programFolder_;
    homeSource_ = EHomeSource::ProgramFolder;
}

// Names the source along with the folder, so a user can see which of the three places to change.
QString CBrenmoorIDEApp::HomeDirectoryLine() const {
    const QString folder = QFile::decodeName(QByteArray::fromStdString(homeDirectory_));
    QString source;
    switch (homeSource_) {
        case EHomeSource::CommandLine: source = QStringLiteral("given with %1").arg(QString::fromUtf8(kHomeDirectoryOption)); break;
        case EHomeSource::Setting:
            source = QStringLiteral("the setting %1/%2 in %3")
                         .arg(QString::fromUtf8(kSettingsSection), QString::fromUtf8(kHomeDirectorySetting),
                              OpenProfile()->fileName());
            break;
        case EHomeSource::ProgramFolder: source = QStringLiteral("the program's folder"); break;
    }
    return QStringLiteral("Home folder (brain data and tract caches): %1 (%2)").arg(folder, source);
}

// Chooses the engine build from the processor level and an optional override file, loads it, and
// creates the simulation and the visualisation. Problems are shown to the user and leave the
// members null, which InitInstance tests later.
void CBrenmoorIDEApp::LoadEngine(u32 level, const SIdeStartup& startup) {
    bool overrideGiven = false;
    u32 overrideWord = 0;
    if (FILE* f = fopen(startup.overrideFile.c_str(), "rb")) {
        // The file's presence is passed on separately from its content, so a file holding 0 can be
        // told apart from no file at all.
        overrideGiven = true;
        overrideWord = ReadDesktopBuildOverride(f);
        fclose(f);
    }
    const SDesktopBuildChoice choice = ChooseDesktopBuild(level, overrideGiven, overrideWord);
    engineFile_ = DesktopBuildFileName(choice.build);
    if (choice.forced) fprintf(stderr, "%s forces %s\n", kDesktopBuildOverrideFile, engineFile_.c_str());
    if (choice.refused) {
        // A build the processor cannot run would end the program at its first instruction.
        const QString text = QStringLiteral("The file \"%1\" asks for %2, which this processor cannot run; %3 is "
                                            "loaded instead.")
                                 .arg(QString::fromUtf8(kDesktopBuildOverrideFile),
                                      QString::fromUtf8(DesktopBuildFileName(choice.refusedBuild)),
                                      QString::fromStdString(engineFile_));
        fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        ShowMessage(SIdeMessage{text, QString::fromStdString(engineFile_), SIdeMessage::Warning});
    }

    engine_ = LoadEngineModule(engineFile_, startup.moduleFolder);
    const QString caption = QString::fromStdString(engineFile_);
    if (!engine_.module) {
        fprintf(stderr, "%s: %s\n", engineFile_.c_str(), engine_.error.c_str());
        ShowMessage(SIdeMessage{QString::fromUtf8(kLoadFailed), caption, SIdeMessage::Error});
    }
    if (!engine_.createSimulation || !engine_.createVisualization) {
        ShowMessage(SIdeMessage{QString::fromUtf8(kBindFailed), caption, SIdeMessage::Error});
        // Both entries are cleared even if one was found, so the test in InitInstance sees a
        // half-bound engine as no engine.
        engine_.createSimulation = nullptr;
        engine_.createVisualization = nullptr;
        return;
    }

    // The order matters: the simulation is initialised before the visualisation is attached to it,
    // and the callback is registered last, so that both pointers are set before events are asked
    // for.
    simulation_ = engine_.createSimulation();
    if (simulation_) simulation_->Initialize();
    visualisation_ = engine_.createVisualization();
    if (visualisation_ && simulation_) visualisation_->AttachSimulation(simulation_);
    if (simulation_) {
        simulation_->SetEventCallback(&CBrenmoorIDEApp::OnEngineEvent, this);
        callbackSet_ = true;
    }
}

// ExitInstance comes first because it sets closing_, which also frees an engine thread waiting in
// ShowLoadFailureAndWait; that thread notices within about 100 ms. The context object goes after
// the wait, and Qt drops calls still queued for it, so posted work cannot run on a destroyed
// application object.
CBrenmoorIDEApp::~CBrenmoorIDEApp() {
    ExitInstance();
    // The engine's window outlives the main window (the engine draws on until the process ends).
    if (CMainFrame* frame = MainFrame())
        if (CBrenmoorIDEView* view = frame->View()) view->ReleaseEngineWindow();
    delete mainFrame_.data();
    // Detached calls hold the application object: let them finish (they never wait for this
    // thread), but do not hang the end of the program on an engine that does not return.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_detachedRunning.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard<std::mutex> guard(listenerLock_);
        listeners_.clear();
    }
    uiContext_.reset();
    document_.reset();
    // A newer instance may have replaced the pointer, and its registration must survive.
    if (g_app == this) g_app = nullptr;
}

CBrenmoorIDEApp* CBrenmoorIDEApp::Instance() { return g_app; }

CMainFrame* CBrenmoorIDEApp::MainFrame() const { return static_cast<CMainFrame*>(mainFrame_.data()); }

bool CBrenmoorIDEApp::InitInstance(const QStringList& arguments) {
    // Catches each way construction can stop without a usable engine, before any window is made.
    if (!engine_.createSimulation || !engine_.createVisualization || !simulation_) return false;

    InstallDarkPaintManager(qApp);
    QApplication::setFont(QFont(UiFontFace(), 8));
    QApplication::setApplicationDisplayName(QString());

    document_ = std::make_unique<CBrenmoorIDEDoc>(this);
    auto* frame = new CMainFrame(this);
    mainFrame_ = frame;
    if (!frame->Create()) {
        delete mainFrame_.data();
        return false;
    }
    // With arguments, the first is opened as the document and the rest are ignored. If it cannot
    // be opened the frame is deleted and start-up fails, rather than falling back to an empty
    // document.
    if (arguments.isEmpty()) {
        document_->OnNewDocument();
    } else if (!document_->OpenFromCommandLine(arguments.front())) {
        delete mainFrame_.data();
        return false;
    }
    // Said on the program's output too, for a run whose window is not looked at.
    printf("%s\n", HomeDirectoryLine().toLocal8Bit().constData());
    fflush(stdout);
    if (CLogWindow* log = frame->LogWindow()) {
        // A separate cursor on the document appends the text without moving the user's own cursor
        // or selection. The line break goes in first only if the log has text that does not
        // already end with one.
        QTextCursor end(log->document());
        end.movePosition(QTextCursor::End);
        if (!log->document()->isEmpty() && !log->toPlainText().endsWith(QLatin1Char('\n'))) end.insertText(QStringLiteral("\n"));
        end.insertText(HomeDirectoryLine() + QLatin1Char('\n'));
    }
    frame->ActivateFrame();
    return true;
}

// May be called more than once: the destructor calls it again, and callbackSet_ keeps the callback
// from being cleared twice.
int CBrenmoorIDEApp::ExitInstance() {
    // Set before the callback is cleared, so an event that arrives between the two steps is
    // dropped at the top of OnEngineEvent.
    closing_.store(true);
    if (simulation_ && callbackSet_) {
        simulation_->ClearEventCallback();
        callbackSet_ = false;
    }
    return 0;
}

void CBrenmoorIDEApp::AddStateListener(StateListenerFn callback, void* context) {
    if (!callback) return;
    std::lock_guard<std::mutex> guard(listenerLock_);
    listeners_.push_back(SListener{callback, context});
}

void CBrenmoorIDEApp::RemoveStateListener(StateListenerFn callback) {
    std::lock_guard<std::mutex> guard(listenerLock_);
    // Matches on the callback alone, so a function added twice with different contexts loses both
    // entries.
    std::erase_if(listeners_, [callback](const SListener& l) { return l.callback == callback; });
}

size_t CBrenmoorIDEApp::StateListenerCount() const {
    std::lock_guard<std::mutex> guard(listenerLock_);
    return listeners_.size();
}

// Runs on the thread that raises the event, so it touches no widget directly. It first updates the
// atomic state, then handles project events, and last notifies the listeners, which therefore find
// the new state in place.
void CBrenmoorIDEApp::OnEngineEvent(SSimulationEvent* event) {
    if (!event) return;
    auto* app = static_cast<CBrenmoorIDEApp*>(event->userData);
    if (!app || app->closing_.load()) return;

    if (event->category == kSimulationEventCategory) {
        switch (event->code) {
            case SimStopped: app->uiState_.store(SimUiIdle); break;
            case SimRunning: app->uiState_.store(SimUiRunning); break;
            case SimPaused: app->uiState_.store(SimUiPaused); break;
            case SimStarting: app->uiState_.store(SimUiBusy); break;
            default: break;  // SimStopping and unknown codes leave the state
        }
    }
    switch (event->code) {
        case ::ProjectPathSet: app->projectLoaded_.store(true); break;
        case ::ProjectLoaded:
            app->projectLoaded_.store(true);
            // Copying the tree could hold up the engine's thread, so it is done on a detached one.
            app->StartDetachedCall(&CBrenmoorIDEApp::RefreshProjectTreeProc, app);
            break;
        case ::ProjectLoadFailed:
            app->projectLoaded_.store(false);
            // This blocks until the box is closed, so it has to come before listenerLock_ is
            // taken; otherwise adding or removing a listener would block for as long as the box is
            // open.
            app->ShowLoadFailureAndWait();
            break;
        default: break;
    }

    std::lock_guard<std::mutex> guard(app->listenerLock_);
    for (size_t i = 0; i < app->listeners_.size(); ++i) {
        const SListener entry = app->listeners_[i];
        // Each listener runs on its own thread, so it may add or remove listeners without
        // deadlocking on the lock held here. Listeners get no promise about the order they run in,
        // and one may still be running after its removal.
        if (entry.callback) app->StartDetachedCall(entry.callback, entry.context);
    }
}

void CBrenmoorIDEApp::ShowLoadFailureAndWait() {
    const SIdeMessage message{QStringLiteral("PROJECT LOAD FAILED"), QStringLiteral("ERROR"), SIdeMessage::NoIcon};
    // Posting and then waiting on the user-interface thread would block the very thread that must
    // show the box.
    if (OnUiThread()) {
        ShowMessage(message);
        return;
    }
    // The box belongs to the user-interface thread; the engine thread waits for it to close (the
    // engine ends the process after a failed load), but lets go when the program is ending.
    struct SWait {
        std::mutex lock;
        std::condition_variable closed;
        bool done = false;
    };
    // Shared between both sides because the waiting thread may leave early when the program
    // closes, while the posted work still needs the lock and the flag.
    auto wait = std::make_shared<SWait>();
    PostToUi([wait, message] {
        ShowMessage(message);
        std::lock_guard<std::mutex> guard(wait->lock);
        wait->done = true;
        wait->closed.notify_all();
    });
    std::unique_lock<std::mutex> lock(wait->lock);
    while (!wait->done && !closing_.load()) wait->closed.wait_for(lock, std::chrono::milliseconds(100));
}

void CBrenmoorIDEApp::RefreshProjectTreeProc(void* arg) {
    auto* app = static_cast<CBrenmoorIDEApp*>(arg);
    if (!app) return;
    // Read before the copy starts. If a project is opened while the tree is being copied,
    // ClearProjectTree raises the number, say from 4 to 5, and the copy marked 4 is thrown away on
    // the user-interface thread instead of filling the new project's tree.
    const u64 generation = app->treeGeneration_.load();
    std::optional<SProjectTreeCopy> copy;
    {
        // Lets one refresh at a time read the engine's tree, since two load events can start two
        // of these threads.
        std::lock_guard<std::mutex> guard(app->treeLock_);
        copy = CopyProjectTree(app->engine_.readers, app->simulation_);
    }
    if (!copy) return;
    // Held through a shared pointer because std::function needs a copyable callable; the tree
    // itself is not copied again.
    auto shared = std::make_shared<SProjectTreeCopy>(std::move(*copy));
    app->PostToUi([app, generation, shared] {
        if (generation != app->treeGeneration_.load()) return;  // a project was opened since
        if (CMainFrame* frame = app->MainFrame())
            if (CProjectTreeCtrl* tree = frame->ProjectTree()) tree->Fill(*shared);
    });
}

void CBrenmoorIDEApp::ClearProjectTree() {
    // Raised before the control is cleared, so a refresh already under way cannot put the old
    // project's entries back.
    treeGeneration_.fetch_add(1);
    if (CMainFrame* frame = MainFrame())
        if (CProjectTreeCtrl* tree = frame->ProjectTree()) tree->clear();
}

// Returns false if the system cannot start a thread; the routine has then not run. The argument is
// not owned here and must stay valid until the routine returns.
bool CBrenmoorIDEApp::StartDetachedCall(void (*routine)(void*), void* argument) {
    // Nobody waits for these calls: the thread needs only the routine and its argument.
    g_detachedRunning.fetch_add(1);
    try {
        std::thread([routine, argument] {
            routine(argument);
            g_detachedRunning.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        g_detachedRunning.fetch_sub(1);
        return false;
    }
    return true;
}

int CBrenmoorIDEApp::DetachedCallsRunning() { return g_detachedRunning.load(); }

std::unique_ptr<QSettings> CBrenmoorIDEApp::OpenProfile() const {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QString::fromUtf8(kProfileKey),
                                       QString::fromUtf8(kProfileApplication));
}

void CBrenmoorIDEApp::PostToUi(std::function<void()> work) {
    if (!uiContext_) return;
    // Queued even when called from the user-interface thread, so the work runs later from the
    // event loop and not inside this call.
    QMetaObject::invokeMethod(uiContext_.get(), std::move(work), Qt::QueuedConnection);
}

bool CBrenmoorIDEApp::OnUiThread() {
    QCoreApplication* core = QCoreApplication::instance();
    return core && QThread::currentThread() == core->thread();
}

void CBrenmoorIDEApp::SetMessageBoxHandler(MessageBoxHandler handler) {
    std::lock_guard<std::mutex> guard(HandlerLock());
    Handler() = std::move(handler);
}

void CBrenmoorIDEApp::ShowMessage(const SIdeMessage& message) {
    // The handler is copied under the lock and called after it is released. A box can stay open
    // for a long time, and a handler that itself shows a message or replaces the handler would
    // otherwise deadlock.
    MessageBoxHandler handler;
    {
        std::lock_guard<std::mutex> guard(HandlerLock());
        handler = Handler();
    }
    if (handler) {
        handler(message);
    } else {
        DefaultMessageBox(message);
    }
}

void CBrenmoorIDEApp::OnAppAbout() {
    CAboutDlg about(MainFrame());
    about.exec();
}
