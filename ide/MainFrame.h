#pragma once
// The main frame: the menu bar, the log bar with the engine's log window, the "Simulation
// Explorer" bar, the "Simulation Control" bar and the engine's view in the middle. It gives the
// engine its log window and its view window, wraps the activity dialog the engine makes, and keeps
// its layout and placement in the user's profile.
#include <QMainWindow>
#include <QPlainTextEdit>
#include "SkinnedScrollBar.h"

#include <QPointer>

#include <map>

class CBrenmoorIDEApp;
class CBrenmoorIDEView;
class CProjectTreeCtrl;
class CSimCtrlDlg;
class CSimExplorerView;
class QAction;
class QDockWidget;

/// The engine's log output: read-only, dark, monospaced. The engine is given the widget itself and
/// appends its lines on the window's thread, keeping the newest in sight.
class CLogWindow : public QPlainTextEdit {
public:
    explicit CLogWindow(QWidget* parent = nullptr);
};

/// The activity dialog that the engine made from the program's template, in the program's look.
class CActivityPanel {
public:
    /// Takes the dialog: hides it, gives its sliders and labels the dark look and the title
    /// "Activity Panel". False for null.
    bool Attach(QWidget* dialog);
    QWidget* Window() const { return dialog_.data(); }
    /// Shows a hidden panel and hides a visible one; nothing without a panel.
    void Toggle();
    void Show();

private:
    QPointer<QWidget> dialog_;
};

class CMainFrame : public QMainWindow {
public:
    explicit CMainFrame(CBrenmoorIDEApp* app);
    ~CMainFrame() override;

    /// Builds the frame: the view (and the engine's window in it), the bars, the log window, the
    /// saved layout. False when a part cannot be made.
    bool Create();
    /// Shows the frame: with the saved placement the first time, when there is one.
    void ActivateFrame();

    CProjectTreeCtrl* ProjectTree() const;
    CLogWindow* LogWindow() const { return logWindow_; }
    CSimCtrlDlg* ControlDialog() const { return controlDialog_; }
    CSimExplorerView* Explorer() const { return explorer_; }
    CBrenmoorIDEView* View() const { return view_; }
    CSkinnedScrollWnd* LogScrollFrame() const { return logFrame_; }
    /// The bar with that id (2000, 23369, 23341), or null.
    QDockWidget* Bar(int id) const;
    /// The action of a command, or null.
    QAction* Command(int id) const;
    CActivityPanel& ActivityPanel() { return activityPanel_; }
    /// The font the log window was given.
    const QFont& LogFont() const { return logFont_; }
    /// Whether "DejaVuSansMono.ttf" was registered for the program.
    bool PrivateFontAdded() const { return privateFontAdded_; }

    /// Shows the activity panel (a project load does).
    void ShowActivityPanel();
    void OnToggleActivityPanel();
    /// Runs a command of the menu or the accelerators.
    void OnCommand(int id);
    /// The title: the document's name and the program's.
    void UpdateTitle();
    /// Puts a file at the top of the recent-file list (at most four, kept in the profile).
    void AddToRecentFiles(const QString& path);
    QStringList RecentFiles() const;

    /// Saves the bar layout and the window placement to the profile.
    void SaveLayout();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool OnCreateClient();
    void LoadLayout();
    void UpdateCommandStates();
    void RebuildRecentFiles();
    QDockWidget* MakeBar(int id, const QString& caption, QWidget* content);

    CBrenmoorIDEApp* app_;
    CActivityPanel activityPanel_;
    CBrenmoorIDEView* view_ = nullptr;
    CSimExplorerView* explorer_ = nullptr;
    CLogWindow* logWindow_ = nullptr;
    CSimCtrlDlg* controlDialog_ = nullptr;
    QPointer<CSkinnedScrollWnd> logFrame_;
    std::map<int, QDockWidget*> bars_;
    std::map<int, QAction*> commands_;
    QList<QAction*> recentActions_;
    QFont logFont_;
    QByteArray savedPlacement_;
    bool privateFontAdded_ = false;
    int privateFontId_ = -1;
    bool layoutSaved_ = false;
};
