#pragma once
// The project tree: the engine's tree of the project's files, shown in the explorer. A refresh
// copies what the items show (name, path, flags) out of the engine's nodes on a worker thread
// while project loads are held off, and the control is filled from that copy on the
// user-interface thread, so no item refers to engine memory that a later load frees.
#include "EngineApi.h"

#include <QByteArray>
#include <QString>
#include <QTreeWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

/// One node of the project tree, copied out of the engine.
struct SProjectTreeItem {
    QString name;        ///< the shown text (at most kTreeItemTextLimit characters)
    QByteArray path;     ///< a file node's path, as the engine holds it
    u64 flags = 0;       ///< the node's flags
    std::vector<SProjectTreeItem> children;
};

/// A copy of the engine's tree: its root, when it has one.
struct SProjectTreeCopy {
    std::optional<SProjectTreeItem> root;
};

/// Longest item text shown.
inline constexpr int kTreeItemTextLimit = 260;

/// Copies the engine's project tree, or nothing when the readers are missing, there is no
/// controller or project, the project is not loaded, or it has no tree (the control is then left
/// as it is). A tree without a root node gives a copy without a root, which empties the control.
std::optional<SProjectTreeCopy> CopyProjectTree(const SProjectTreeReaders& readers, ISimulationController* simulation);

/// Starts a program with one argument; false when it cannot be started.
using ProgramStarter = std::function<bool(const QString& program, const QStringList& arguments)>;

class CProjectTreeCtrl : public QTreeWidget {
public:
    /// Images of the tree, by their index in its image list.
    enum Image : int { ImageProject = 0, ImageOpenFolder = 1, ImageClosedFolder = 2, ImageFile = 3, NoImage = -1 };
    /// Item data roles: the node's path, flags and image index.
    static constexpr int kPathRole = Qt::UserRole;
    static constexpr int kFlagsRole = Qt::UserRole + 1;
    static constexpr int kImageRole = Qt::UserRole + 2;

    explicit CProjectTreeCtrl(QWidget* parent = nullptr);

    /// Replaces the items by the copy's root and its children, depth first, every item expanded
    /// (no items for a copy without a root).
    void Fill(const SProjectTreeCopy& copy);

    /// The image index an item shows.
    static int ImageOf(const QTreeWidgetItem* item);
    /// The image for a node's flags: file wins over folder; -1 for neither.
    static int ImageForFlags(u64 flags);

    /// Folder items show the open folder while expanded and the closed one otherwise.
    void OnItemExpanded(QTreeWidgetItem* item);
    /// Opens the selected file node in the text editor beside the program, else with the
    /// desktop's program for the file; a folder or value node does nothing.
    void OnDblClk();

    /// The editor looked for beside the program; true with its full path when it is there.
    bool FindTextEditor(QString* path) const;

    /// Replaces how programs are started (tests); null restores the default.
    static void SetProgramStarter(ProgramStarter starter);
    /// Replaces how a file is opened with the desktop's program (tests); null restores it.
    static void SetFileOpener(std::function<bool(const QString& file)> opener);

private:
    void SetImage(QTreeWidgetItem* item, int image);
    QTreeWidgetItem* AddItem(QTreeWidgetItem* parent, const SProjectTreeItem& node);

    std::vector<QIcon> images_;
};

/// The editor program's file name (looked for in the program's folder).
inline constexpr const char* kTextEditorName = "Notepad2";
