#pragma once
// Inside the property grid: its state, the model of the shown rows, the drawing and the list.
#include "frontend/PropertyGrid.h"
#include "frontend/PropertyGridItems.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <functional>
#include <string>
#include <vector>

class QSplitter;
class QKeyEvent;

struct SCategory {
    QString name;  ///< as first added
    bool collapsed = true;
};

/// A shown row: a category row (store -1) or a stored item under its category.
struct SRow {
    int category;
    int store;
};

class CGridModel : public QAbstractTableModel {
public:
    explicit CGridModel(CPropertyGrid::SImpl* impl);
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    void Insert(int first, int last, const std::function<void()>& change);
    void Remove(int first, int last, const std::function<void()>& change);
    void Reset(const std::function<void()>& change);
    void RowChanged(int row);

private:
    CPropertyGrid::SImpl* d;
};

class CGridDelegate : public QStyledItemDelegate {
public:
    explicit CGridDelegate(CPropertyGrid::SImpl* impl);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    CPropertyGrid::SImpl* d;
};

class CGridList : public QTreeView {
public:
    CGridList(CPropertyGrid::SImpl* impl, QWidget* parent);

protected:
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    CPropertyGrid::SImpl* d;
    bool dragging = false;
};

struct CPropertyGrid::SImpl {
    CPropertyGrid* q = nullptr;
    IGridDialogs* dialogs = nullptr;    ///< behind the "..." buttons
    std::vector<SGridItem> store;       ///< every item in insertion order
    std::vector<SCategory> categories;  ///< in the order they were made
    std::vector<SRow> rows;             ///< the shown list
    CGridModel* model = nullptr;
    CGridList* list = nullptr;
    CGridDelegate* delegate = nullptr;
    QSplitter* splitter = nullptr;
    QLabel* description = nullptr;
    bool tooltips = false;
    int itemHeight = kGridMinimumRowHeight;
    int nameWidth = 0;
    bool nameWidthSet = false;
    int currentStore = -1;  ///< the selected item, -1 for none or a category row
    int currentRow = -1;
    int lastStore = -1;     ///< the item selected before

    // The in-place editor of the selected item (two pickers for a date and time).
    QPointer<QWidget> editor;
    QPointer<QWidget> editor2;
    int editorStore = -1;
    bool placementPending = false;
    QObject* editorFilter = nullptr;

    // What ItemData hands out, valid until its next call.
    SGridItemSpec shared{};
    std::wstring sCategory, sName, sExtra, sDescription, sValue;
    SGridFontSpec sFont{};
    SGridFileSpec sFile{};
    std::wstring fTitle, fPath, fFilter, fExtension;
    SGridTime sTime{};

    SGridNotify notify{};
    std::function<void(uintptr_t, const SGridNotify*)> target;

    int CategoryOf(const QString& name) const;
    int EnsureCategory(const QString& name);
    int CategoryRow(int category) const;
    std::vector<int> ItemsOf(int category) const;
    void ShowInCategory(int index, int category);
    void HideRow(int index);
    void Expand(int category);
    void Collapse(int category);
    void ToggleCategory(int category);
    QString DisplayValue(const SGridItem& item) const;
    bool HasFocus() const;
    void SelectionChanged(int row);
    void Notify(int index);
    bool ListKey(QKeyEvent* e);
    void CloseContainer();
    void FirstLayout();
    const SGridItemSpec* ItemData(int index);

    // The editors (PropertyGridEditors.cpp).
    void ShowEditor();
    void PlaceEditor();
    void LoadEditor();
    void Commit();
    void HideEditor();
    void DestroyEditors();
    void SuspendEditor();
    void ResumeEditor();
    bool EditorEvent(QObject* watched, QEvent* e);
    void RunButtonDialog();
};
