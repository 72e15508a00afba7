#pragma once
// The desktop program's application object: checks the processor, sets the floating-point modes,
// loads the engine build that suits the processor, creates and wires the engine's simulation and
// visualisation controllers and turns the engine's events into a small UI state that the control
// bar reads. Every engine event reaches every registered state listener on a thread of its own.
//
// Threads: the engine calls OnEngineEvent on its own threads while it holds its controller lock,
// so the callback never calls the controller and never touches a widget: the state and the
// project-loaded flag are atomics, window work is queued to the user-interface thread, and what
// may call back into the engine runs on a detached thread.
#include "EngineBinding.h"

#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CMainFrame;
class CBrenmoorIDEDoc;
class QSettings;

/// The simulation as the user interface sees it.
enum ESimUiState : i32 {
    SimUiIdle = 0,     ///< no simulation runs; Start is possible once a project is loaded
    SimUiRunning = 1,  ///< running; Stop and Pause are possible
    SimUiPaused = 2,   ///< paused; Resume is possible
    SimUiBusy = 3,     ///< a start is in progress; nothing is possible
};

/// A state listener: called on a thread of its own after every engine event.
using StateListenerFn = void (*)(void* context);

/// A message box of the program (text, caption, icon), shown on the user-interface thread.
struct SIdeMessage {
    enum Icon { NoIcon, Error, Warning, Information };
    QString text;
    QString caption;
    Icon icon = NoIcon;
};
/// Shows a message box and returns when the user closed it.
using MessageBoxHandler = std::function<void(const SIdeMessage&)>;

/// Where the program looks for what it loads (defaults: this processor and installation).
struct SIdeStartup {
    std::function<u32()> cpuLevel;               ///< the instruction-set level; null: this processor's
    std::string moduleFolder;                    ///< the engine builds' folder; empty: beside the program
    std::string programFolder;                   ///< the program's folder; empty: the running program's
    std::string overrideFile = kDesktopBuildOverrideFile;  ///< the build-override file
    /// The home folder given on the command line (-homedir); without one the setting
    /// kHomeDirectorySetting, else the program's folder.
    std::optional<std::string> homeDirectory;
};

/// The setting (in the profile's kSettingsSection) that names the home folder.
inline constexpr const char* kSettingsSection = "Settings";
inline constexpr const char* kHomeDirectorySetting = "HomeDirectory";
/// The command-line option that names the home folder for one run.
inline constexpr const char* kHomeDirectoryOption = "-homedir";
/// Exit code of a start-up whose command line named something unusable.
inline constexpr int kCommandLineErrorExit = 2;

/// Where the home folder the engine reads its brain data from came from.
enum class EHomeSource { ProgramFolder, Setting, CommandLine };

/// Names of the program's settings (the user's profile).
inline constexpr const char* kProfileKey = "BrenmoorIDE_v0.8";
inline constexpr const char* kProfileApplication = "BrenmoorIDE";
inline constexpr const char* kCommandManagerProfile = "CBrenmoorIDEApp-command-manager-profile";
/// Entries of the recent-file list.
inline constexpr int kRecentFileCount = 4;

/// The major version of the system the program reports (the fonts are chosen by it).
inline constexpr int kOsMajorVersion = 10;

class CBrenmoorIDEApp {
public:
    /// Runs the start-up steps: processor check, floating-point modes, engine build, controllers,
    /// event callback. The Qt application object must exist. One application object at a time.
    explicit CBrenmoorIDEApp(const SIdeStartup& startup = SIdeStartup());
    /// Clears the engine callback, waits for the detached calls still running (briefly) and
    /// empties the listener list.
    ~CBrenmoorIDEApp();
    CBrenmoorIDEApp(const CBrenmoorIDEApp&) = delete;
    CBrenmoorIDEApp& operator=(const CBrenmoorIDEApp&) = delete;

    /// The application object, or null.
    static CBrenmoorIDEApp* Instance();

    /// Non-zero when start-up ended the program (-1: the processor lacks SSE3).
    int StartupExitCode() const { return startupExitCode_; }

    /// Sets up the look, the fonts, the profile, the document and the main frame, and handles the
    /// command line (`arguments` without the program name: none, or a project to open). False
    /// when the program cannot run (no engine, or the command line failed).
    bool InitInstance(const QStringList& arguments = QStringList());
    /// Unhooks the engine's callback; the simulation is not stopped. Returns 0.
    int ExitInstance();

    void AddStateListener(StateListenerFn callback, void* context);
    /// Removes every registration of `callback`, whatever its context.
    void RemoveStateListener(StateListenerFn callback);
    /// Number of registrations (for tests).
    size_t StateListenerCount() const;

    /// The engine's event callback; the event's user data is the application object.
    static void OnEngineEvent(SSimulationEvent* event);
    /// Body of the detached thread that reloads the project tree after ProjectLoaded.
    static void RefreshProjectTreeProc(void* app);
    /// Empties the main frame's project tree (user-interface thread).
    void ClearProjectTree();

    /// Runs `routine(argument)` on a new detached thread; false (the call dropped) when no
    /// thread can be made.
    bool StartDetachedCall(void (*routine)(void*), void* argument);
    /// Detached calls started and not yet finished, in the whole process.
    static int DetachedCallsRunning();

    ESimUiState UiState() const { return ESimUiState(uiState_.load()); }
    bool ProjectLoaded() const { return projectLoaded_.load(); }
    void SetProjectLoaded(bool loaded) { projectLoaded_.store(loaded); }

    ISimulationController* Simulation() const { return simulation_; }
    IVisController* Visualisation() const { return visualisation_; }
    bool EngineLoaded() const { return engine_.module != nullptr; }
    /// The library file the program chose ("libBrenmoor64_AVX.so", ...).
    const std::string& EngineFileName() const { return engineFile_; }
    const SProjectTreeReaders& TreeReaders() const { return engine_.readers; }
    /// The lock a project load holds while the engine frees its project tree and a tree refresh
    /// holds while it copies the tree, so that the two never overlap.
    std::mutex& ProjectTreeLock() { return treeLock_; }
    /// Counts ClearProjectTree calls: a tree copy made before the latest one is stale.
    u64 ProjectTreeGeneration() const { return treeGeneration_.load(); }

    CMainFrame* MainFrame() const;
    CBrenmoorIDEDoc* Document() const { return document_.get(); }
    /// The program's folder (where the text editor is looked for).
    const std::string& ProgramFolder() const { return programFolder_; }
    /// The home folder the engine was given (absolute), and where it came from.
    const std::string& HomeDirectory() const { return homeDirectory_; }
    EHomeSource HomeSource() const { return homeSource_; }
    /// One line for the log window: the home folder and where it came from.
    QString HomeDirectoryLine() const;
    /// The program's settings (the profile under kProfileKey).
    std::unique_ptr<QSettings> OpenProfile() const;

    /// Runs `work` on the user-interface thread (queued; dropped when the application is gone).
    void PostToUi(std::function<void()> work);
    /// Whether the calling thread is the user-interface thread.
    static bool OnUiThread();

    /// Replaces the message box (tests record instead of showing); null restores the default.
    static void SetMessageBoxHandler(MessageBoxHandler handler);
    /// Shows a message box on the calling thread, which must be the user-interface thread.
    static void ShowMessage(const SIdeMessage& message);

    /// The About box (modal).
    void OnAppAbout();

private:
    void Construct(const SIdeStartup& startup);
    void LoadEngine(u32 level, const SIdeStartup& startup);
    /// Picks the home folder (command line, setting, program's folder) and gives it to the
    /// engine; an unusable one from the command line ends start-up (kCommandLineErrorExit).
    void ChooseHomeDirectory(const SIdeStartup& startup);
    void ShowLoadFailureAndWait();

    struct SListener {
        StateListenerFn callback;
        void* context;
    };

    int startupExitCode_ = 0;
    SEngineModule engine_;
    std::string engineFile_;
    std::string programFolder_;
    std::string homeDirectory_;
    EHomeSource homeSource_ = EHomeSource::ProgramFolder;
    ISimulationController* simulation_ = nullptr;
    IVisController* visualisation_ = nullptr;
    std::atomic<i32> uiState_{SimUiIdle};
    std::atomic<bool> projectLoaded_{false};
    std::atomic<bool> closing_{false};
    std::atomic<u64> treeGeneration_{0};
    mutable std::mutex listenerLock_;
    std::vector<SListener> listeners_;
    std::mutex treeLock_;
    bool callbackSet_ = false;
    std::unique_ptr<QObject> uiContext_;  ///< lives on the user-interface thread; target of queued work
    std::unique_ptr<CBrenmoorIDEDoc> document_;
    QPointer<QMainWindow> mainFrame_;  ///< the CMainFrame
};
