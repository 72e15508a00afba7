/*
 * Moves the project tree from the engine to the screen in two steps: CopyProjectTree reads the
 * nodes through the reader functions into plain values, and Fill later builds the items from those
 * values. Each item carries its path, flags and image index in data roles, and the expand and
 * double-click handlers work from these alone. The replaceable program starter and file opener are
 * shared by all trees in the process.
 */
#include "ProjectTreeCtrl.h"

#include "BrenmoorIDEApp.h"
#include "ControlSupport.h"
#include "IdeResources.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace {

// Empty until SetProgramStarter fills it; OnDblClk takes an empty function to mean the default way
// of starting.
ProgramStarter& Starter() {
    static ProgramStarter starter;
    return starter;
}
std::function<bool(const QString&)>& Opener() {
    static std::function<bool(const QString&)> opener;
    return opener;
}

// Copies a node and, by recursion, its subtree, so stack use grows with the depth of the tree. The
// name is decoded before it is cut, so the limit counts characters and not bytes; the path stays
// undecoded until the file is opened.
SProjectTreeItem CopyNode(const SProjectTreeReaders& r, const SProjectTreeNode* node) {
    SProjectTreeItem item;
    item.name = QString::fromLocal8Bit(r.name(node)).left(kTreeItemTextLimit);
    item.path = QByteArray(r.text(node));
    item.flags = r.flags(node);
    const u32 count = r.childCount(node);
    item.children.reserve(count);
    for (u32 i = 0; i < count; ++i) {
        const SProjectTreeNode* child = r.child(node, i);
        // A null child is skipped, so the copy can hold fewer children than childCount reported.
        if (child) item.children.push_back(CopyNode(r, child));
    }
    return item;
}

}  // namespace

std::optional<SProjectTreeCopy> CopyProjectTree(const SProjectTreeReaders& readers, ISimulationController* simulation) {
    if (!simulation || !readers.Complete()) return std::nullopt;
    const CNeuroProject* project = readers.controllerProject(simulation);
    // Each reader gets a pointer already checked for null, and the tree is asked for only once the
    // project reports itself loaded.
    if (!project || !readers.isLoaded(project)) return std::nullopt;
    const CProjectTree* tree = readers.tree(project);
    if (!tree) return std::nullopt;
    const SProjectTreeNode* root = readers.root(tree);
    SProjectTreeCopy copy;
    if (root) copy.root = CopyNode(readers, root);
    return copy;
}

CProjectTreeCtrl::CProjectTreeCtrl(QWidget* parent) : QTreeWidget(parent) {
    setObjectName(QStringLiteral("8888"));
    SetControlId(this, 8888);
    // The order must match the Image enum, not the icon numbers: 134 lands at index 2, the closed
    // folder, and 133 at index 3, the file.
    for (int icon : {131, 132, 134, 133}) images_.push_back(IdeIcon(icon));
    setHeaderHidden(true);
    setColumnCount(1);
    setRootIsDecorated(true);
    setIconSize(QSize(16, 16));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setMouseTracking(true);  // track select
    QPalette p = palette();
    p.setColor(QPalette::Base, QColor(0x33, 0x33, 0x33));
    p.setColor(QPalette::Text, Qt::white);
    setPalette(p);
    connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { OnItemExpanded(item); });
    // Collapsing shares the handler of expanding, because that handler reads the item's current
    // state.
    connect(this, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) { OnItemExpanded(item); });
    connect(this, &QTreeWidget::itemDoubleClicked, this, [this] { OnDblClk(); });
}

int CProjectTreeCtrl::ImageForFlags(u64 flags) {
    if (flags & kTreeNodeFile) return ImageFile;
    // Folders start with the open picture, which agrees with Fill expanding the whole tree.
    if (flags & kTreeNodeFolder) return ImageOpenFolder;
    return NoImage;
}

int CProjectTreeCtrl::ImageOf(const QTreeWidgetItem* item) {
    return item ? item->data(0, kImageRole).toInt() : NoImage;
}

void CProjectTreeCtrl::SetImage(QTreeWidgetItem* item, int image) {
    item->setData(0, kImageRole, image);
    // An index outside the list, such as NoImage (-1), clears the icon. The sign is tested before
    // the cast, which would turn -1 into a huge number.
    item->setIcon(0, image >= 0 && size_t(image) < images_.size() ? images_[size_t(image)] : QIcon());
}

QTreeWidgetItem* CProjectTreeCtrl::AddItem(QTreeWidgetItem* parent, const SProjectTreeItem& node) {
    // A root needs the constructor that takes the tree, since an item made with a null parent item
    // would belong to no tree. The parent or the tree owns the new item.
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(this);
    item->setText(0, node.name);
    item->setData(0, kPathRole, node.path);
    item->setData(0, kFlagsRole, QVariant::fromValue<qulonglong>(node.flags));
    SetImage(item, ImageForFlags(node.flags));
    for (const SProjectTreeItem& child : node.children) AddItem(item, child);
    return item;
}

void CProjectTreeCtrl::Fill(const SProjectTreeCopy& copy) {
    // Deletes the old items, so item pointers kept from before a refresh are no longer valid.
    clear();
    if (!copy.root) return;
    AddItem(nullptr, *copy.root);
    expandAll();
}

void CProjectTreeCtrl::OnItemExpanded(QTreeWidgetItem* item) {
    if (!item) return;
    const u64 flags = item->data(0, kFlagsRole).toULongLong();
    // Only a node that is a folder and not also a file swaps pictures; others keep the image
    // AddItem gave them.
    if (!(flags & kTreeNodeFolder) || (flags & kTreeNodeFile)) return;
    SetImage(item, item->isExpanded() ? ImageOpenFolder : ImageClosedFolder);
}

bool CProjectTreeCtrl::FindTextEditor(QString* path) const {
    const CBrenmoorIDEApp* app = CBrenmoorIDEApp::Instance();
    // Without an application object the search falls back to the current directory, ".". On
    // failure the caller's string is left untouched.
    const QString folder = QString::fromStdString(app ? app->ProgramFolder() : std::string("."));
    const QString candidate = folder + QLatin1Char('/') + QLatin1String(kTextEditorName);
    if (!QFileInfo(candidate).isFile()) return false;
    if (path) *path = candidate;
    return true;
}

void CProjectTreeCtrl::OnDblClk() {
    QTreeWidgetItem* item = currentItem();
    if (!item || !(item->data(0, kFlagsRole).toULongLong() & kTreeNodeFile)) return;
    // The path is one argument of the editor, started without a shell: spaces and quotes in it
    // stay part of the name.
    const QString file = QFile::decodeName(item->data(0, kPathRole).toByteArray());
    QString editor;
    // The editor's presence alone decides the route; the desktop's program is used only when the
    // editor is not found.
    if (FindTextEditor(&editor)) {
        if (Starter()) {
            Starter()(editor, {file});
        } else {
            QProcess::startDetached(editor, {file});
        }
        return;
    }
    if (Opener()) {
        Opener()(file);
    } else {
        // fromLocalFile keeps special characters in the name: in "a#1.txt" the "#" does not begin
        // a URL fragment.
        QDesktopServices::openUrl(QUrl::fromLocalFile(file));
    }
}

void CProjectTreeCtrl::SetProgramStarter(ProgramStarter starter) { Starter() = std::move(starter); }
void CProjectTreeCtrl::SetFileOpener(std::function<bool(const QString&)> opener) { Opener() = std::move(opener); }
