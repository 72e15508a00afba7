#pragma once
// The "Simulation Explorer": one tab control in its dark style with two tabs, "Simulation" (the
// project tree inside a container that gives it skinned scroll bars) and "Neurons" (a second dark
// tree, which nothing fills yet).
#include "SkinnedScrollBar.h"

#include <QPointer>
#include <QWidget>

class CProjectTreeCtrl;
class QTreeWidget;
class TabStripComplex;

/// The container of the project tree: holds the tree in skinned scroll bars and keeps both at
/// its size.
class CListContainer : public QWidget {
public:
    /// Makes `tree` a child, gives it its colours and wraps it in skinned scroll bars.
    CListContainer(CProjectTreeCtrl* tree, QWidget* parent);
    CSkinnedScrollWnd* ScrollFrame() const { return frame_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    CProjectTreeCtrl* tree_;
    QPointer<CSkinnedScrollWnd> frame_;
};

class CSimExplorerView : public QWidget {
public:
    explicit CSimExplorerView(QWidget* parent = nullptr);
    ~CSimExplorerView() override;

    TabStripComplex* TabControl() const { return tabs_; }
    CProjectTreeCtrl* ProjectTree() const { return projectTree_; }
    QTreeWidget* NeuronsTree() const { return neuronsTree_; }
    QTreeWidget* SecondTree() const { return secondTree_; }
    CListContainer* Container() const { return container_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    TabStripComplex* tabs_ = nullptr;
    CListContainer* container_ = nullptr;
    CProjectTreeCtrl* projectTree_ = nullptr;
    QTreeWidget* neuronsTree_ = nullptr;
    QTreeWidget* secondTree_ = nullptr;
};
