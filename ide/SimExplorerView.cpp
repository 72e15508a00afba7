/*
 * Builds the explorer as nested widgets: the view holds the tab control, whose pages are the
 * container with the project tree and the neurons tree. No layout objects are used, so each
 * resizeEvent passes the new size one level down. Focus given to the view goes on to the tab
 * control.
 */
#include "SimExplorerView.h"

#include "ControlSupport.h"
#include "IdeResources.h"
#include "ProjectTreeCtrl.h"
#include "SkinnedScrollBar.h"
#include "TabStripComplex.h"

#include <QApplication>
#include <QTreeWidget>

namespace {

constexpr int kTabControlId = 3001;
constexpr int kContainerId = 3001;
constexpr int kNeuronsTreeId = 3006;
constexpr int kSecondTreeId = 3007;

// Starts from the tree's own palette, so roles not set here, such as the selection colours, stay
// as they were.
void MakeDark(QTreeWidget* tree) {
    QPalette p = tree->palette();
    p.setColor(QPalette::Base, QColor(0x33, 0x33, 0x33));
    p.setColor(QPalette::Window, QColor(0x33, 0x33, 0x33));
    p.setColor(QPalette::Text, Qt::white);
    tree->setPalette(p);
    tree->setAutoFillBackground(true);
}

}  // namespace

CListContainer::CListContainer(CProjectTreeCtrl* tree, QWidget* parent) : QWidget(parent), tree_(tree) {
    setObjectName(QStringLiteral("Cont"));
    SetControlId(this, kContainerId);
    tree_->setParent(this);
    MakeDark(tree_);
    tree_->setGeometry(rect());
    // setParent hides a widget, so the tree must be shown again.
    tree_->show();
    frame_ = AttachSkinnedScrollBars(tree_, ScrollBarSkin());
}

void CListContainer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The frame pointer becomes null if the frame is destroyed; the tree is then sized directly.
    if (frame_) {
        frame_->setGeometry(rect());
    } else {
        tree_->setGeometry(rect());
    }
}

CSimExplorerView::CSimExplorerView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("132"));
    tabs_ = new TabStripComplex();
    tabs_->Create(this, QRect(), kTabControlId);
    // Made without a parent because the container adopts it on the next line.
    projectTree_ = new CProjectTreeCtrl();
    container_ = new CListContainer(projectTree_, tabs_);
    neuronsTree_ = new QTreeWidget(tabs_);
    secondTree_ = new QTreeWidget(tabs_);
    for (auto [tree, id] : {std::pair{neuronsTree_, kNeuronsTreeId}, std::pair{secondTree_, kSecondTreeId}}) {
        tree->setObjectName(QString::number(id));
        SetControlId(tree, id);
        tree->setHeaderHidden(true);
        // Explicitly hidden children do not appear along with their parent. The second tree gets
        // no tab below and relies on this to stay out of sight.
        tree->hide();
    }
    MakeDark(neuronsTree_);
    tabs_->AddTab(container_, QStringLiteral("Simulation"), 0);
    tabs_->AddTab(neuronsTree_, QStringLiteral("Neurons"), 1);

    // The dark style with the program's font.
    tabs_->setGeometry(rect());
    // The style is a member of the tab control itself, so the pointer lasts as long as the
    // control.
    tabs_->SetStyle(&tabs_->styleDarkClientDark);
    tabs_->SetNormalFont(QApplication::font());
    tabs_->SetSelectedFont(QApplication::font());
    tabs_->Refresh(true);
}

CSimExplorerView::~CSimExplorerView() = default;

void CSimExplorerView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    tabs_->setGeometry(rect());
}

void CSimExplorerView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    tabs_->setFocus();
}
