#pragma once
// The program's own resources: the main menu and its accelerators, the strings, the icons, the
// scroll-bar skin and the About box. The pictures are drawn here rather than shipped as files.
#include <QDialog>
#include <QIcon>
#include <QImage>
#include <QKeySequence>
#include <QString>

#include <map>
#include <vector>

class QAction;
class QMenuBar;
class QObject;
class QWidget;

/// Command numbers of the menu and the accelerators.
enum IdeCommand : int {
    ID_FILE_NEW = 57600,
    ID_FILE_OPEN = 57601,
    ID_FILE_SAVE = 57603,
    ID_FILE_SAVE_AS = 57604,
    ID_FILE_PAGE_SETUP = 57605,
    ID_FILE_PRINT_SETUP = 57606,
    ID_FILE_PRINT = 57607,
    ID_FILE_PRINT_DIRECT = 57608,
    ID_FILE_PRINT_PREVIEW = 57609,
    ID_FILE_MRU_FILE1 = 57616,
    ID_APP_ABOUT = 57664,
    ID_APP_EXIT = 57665,
    ID_EDIT_COPY = 57634,
    ID_EDIT_CUT = 57635,
    ID_EDIT_PASTE = 57637,
    ID_EDIT_UNDO = 57643,
    ID_NEXT_PANE = 57680,
    ID_PREV_PANE = 57681,
    ID_VIEW_TOOLBAR = 59392,
    ID_VIEW_COLOR_PICKER = 23340,
    ID_VIEW_SIM_CONTROL = 23341,
    ID_VIEW_MENUBAR = 23366,
    ID_VIEW_EMPTY_BAR = 23367,
    ID_VIEW_PROJECT_EXPLORER = 23368,
    ID_VIEW_DIAGNOSTIC_OUTPUT = 23369,
    ID_HELP_TEST = 32771,
    ID_VIEW_ACTIVITY_PANEL = 32772,
};

/// Bar ids of the main frame.
inline constexpr int kExplorerBarId = 2000;
inline constexpr int kLogBarId = ID_VIEW_DIAGNOSTIC_OUTPUT;
inline constexpr int kControlBarId = ID_VIEW_SIM_CONTROL;
inline constexpr int kMenuBarId = ID_VIEW_MENUBAR;

/// One entry of the main menu: the popup it belongs to, its text (with the shortcut after a tab),
/// its command; a null text is a separator.
struct SMenuEntry {
    const char* popup;
    const char* text;
    int command;
};
/// The main menu, in order.
const std::vector<SMenuEntry>& MainMenuTable();

/// One accelerator.
struct SAccelerator {
    QKeySequence key;
    int command;
};
/// The accelerator table, in order.
const std::vector<SAccelerator>& AcceleratorTable();

/// Fills `bar` with the main menu; its actions carry their command as data and object name and
/// every accelerator of their command as shortcuts. Commands without a menu item (F6, Shift+F6)
/// become actions of `owner`. Returns the action of each command.
std::map<int, QAction*> BuildMainMenu(QMenuBar* bar, QWidget* owner);

/// A string of the program by its number ("" for an unknown number).
QString IdeString(int id);

/// The document template's fields (string 128): window title, document name, new-file name,
/// filter name, filter extension, registry type id, type name.
QStringList DocumentTemplateFields();

/// Icons by resource number: 128 the program, 129 the document, 131 to 134 the project tree's.
QIcon IdeIcon(int id);
/// The project tree's images: 131 the project, 132 an open folder, 133 a file, 134 a closed folder.
QImage IdeIconImage(int id);

/// Bitmap 135: the skin of the skinned scroll bars (9 x 3 cells of 16 pixels).
QImage ScrollBarSkin();

/// The About box.
class CAboutDlg : public QDialog {
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};
