// The property grid: the store of items in insertion order, the shown list of category rows with
// the items of the expanded categories below each, its drawing, the keys and clicks of the list,
// the description pane and the tooltips. The in-place editors are in PropertyGridEditors.cpp.
#include "frontend/PropertyGridImpl.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kEdgeGrip = 5;            // how near the column edge the sizing cursor shows
constexpr int kDescriptionHeight = 80;  // the description pane's height when it is made
// The longest tooltip text, in characters; a longer value is cut there.
constexpr int kTooltipLength = 79;

// Category names match without regard to case wherever they are compared, so "Motion" and "motion"
// share one row, titled as the first item spelled it.
bool SameCategory(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// The names of a null-separated list ended by an empty string (null: every category).
std::optional<QStringList> CategoryNames(const wchar_t* names) {
    if (!names) return std::nullopt;
    return ChoicesFromWide(names);
}

}  // namespace

// ---- Model -----------------------------------------------------------------------------------

CGridModel::CGridModel(CPropertyGrid::SImpl* impl) : d(impl) {}

// The model is flat: category rows and item rows are siblings under the root, so a valid parent
// has no children. Expanding a category adds entries to `rows` rather than opening a tree node.
int CGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(d->rows.size()); }

int CGridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

Qt::ItemFlags CGridModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// A row with `store` below zero is a category and has text in column 0 only. Other rows index
// `store`: column 0 gives the name, column 1 the display value. Tooltips exist for the value
// column only, and not for check items, whose display value is empty.
QVariant CGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(d->rows.size())) return {};
    const SRow& row = d->rows[size_t(index.row())];
    if (row.store < 0) {
        if (role == Qt::DisplayRole && index.column() == 0) return d->categories[size_t(row.category)].name;
        return {};
    }
    const SGridItem& item = d->store[size_t(row.store)];
    if (role == Qt::DisplayRole) return index.column() == 0 ? item.name : d->DisplayValue(item);
    if (role == Qt::ToolTipRole && d->tooltips && index.column() == 1 && item.kind != GridKindCheck)
        return d->DisplayValue(item).left(kTooltipLength);
    return {};
}

// `change` must alter `rows` by exactly the rows `first` to `last`, both inclusive, and must do so
// between the begin and end calls. The view and the selection model keep their own row bookkeeping
// from these two signals, and a change outside them would leave it pointing at the wrong rows.
void CGridModel::Insert(int first, int last, const std::function<void()>& change) {
    beginInsertRows(QModelIndex(), first, last);
    change();
    endInsertRows();
}

void CGridModel::Remove(int first, int last, const std::function<void()>& change) {
    beginRemoveRows(QModelIndex(), first, last);
    change();
    endRemoveRows();
}

// For changes too broad to name as a row range. The view forgets its rows, its selection and its
// current index.
void CGridModel::Reset(const std::function<void()>& change) {
    beginResetModel();
    change();
    endResetModel();
}

// Repaints both cells of a shown row. `row` counts shown rows, not store indexes, so callers
// translate with RowOfStoreIndex or CategoryRow first.
void CGridModel::RowChanged(int row) { emit dataChanged(index(row, 0), index(row, 1)); }

// ---- Drawing ---------------------------------------------------------------------------------

CGridDelegate::CGridDelegate(CPropertyGrid::SImpl* impl) : QStyledItemDelegate(nullptr), d(impl) {}

// The width is the style's own, but the height is the grid's `itemHeight`, so one setting governs
// every row.
QSize CGridDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), d->itemHeight);
}

// Draws one cell straight from `rows` and `store` instead of asking the model. The painter is
// saved at the start, and both ways out after that restore it, since the font and pen set here
// would otherwise leak into the next cell.
void CGridDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    if (index.row() >= int(d->rows.size())) return;
    const SRow& row = d->rows[size_t(index.row())];
    const QPalette& pal = option.palette;
    const bool selected = option.state & QStyle::State_Selected;
    const bool focused = d->HasFocus();
    const QRect r = option.rect;
    p->save();
    if (row.store < 0) {
        // A category: the box with its bars, the name in bold, a frame when selected with focus.
        const QRect whole(0, r.top(), d->list->viewport()->width(), r.height());
        // The fill starts at x 0 and spans the viewport rather than `option.rect`, so the category
        // band covers both columns.
        p->fillRect(whole, pal.color(QPalette::Window));
        const QRect box(whole.left() + 4, whole.top() + 4, 8, 8);
        p->fillRect(box, pal.color(QPalette::Base));
        p->setPen(Qt::black);
        p->drawRect(box);
        p->drawLine(box.left() + 2, box.center().y(), box.right() - 2, box.center().y());
        // The horizontal bar is always drawn; the vertical one turns the minus into a plus while
        // the category is collapsed.
        if (d->categories[size_t(row.category)].collapsed)
            p->drawLine(box.center().x(), box.top() + 2, box.center().x(), box.bottom() - 2);
        QFont bold = option.font;
        bold.setWeight(QFont::Bold);
        p->setFont(bold);
        p->setPen(pal.color(QPalette::ButtonText));
        p->drawText(whole.adjusted(box.right() + 5, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                    d->categories[size_t(row.category)].name);
        if (selected && focused) {
            p->setPen(pal.color(QPalette::Dark));
            p->drawRect(whole.adjusted(0, 0, -1, -1));
        }
        p->restore();
        return;
    }
    const SGridItem& item = d->store[size_t(row.store)];
    if (index.column() == 0) {
        // A selected name takes the highlight colour only while the focus is inside the grid, and
        // the button colour otherwise, so the selection stays visible but muted.
        const QColor fill = selected ? (focused ? pal.color(QPalette::Highlight) : pal.color(QPalette::Button))
                                     : pal.color(QPalette::Base);
        const QColor text = selected ? (focused ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::ButtonText))
                                     : pal.color(QPalette::Text);
        p->fillRect(r, fill);
        p->setPen(text);
        p->drawText(r.adjusted(3, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, item.name);
    } else {
        // `extra` of a check item holds its highlight ("T" or "F"), while `value` holds the check
        // itself. The highlight decides whether Space and Enter flip the check, so it is shown as
        // a filled value cell.
        const bool highlighted = item.kind == GridKindCheck && item.extra == QLatin1String("T");
        p->fillRect(r, highlighted ? pal.color(QPalette::Highlight) : pal.color(QPalette::Base));
        int textLeft = r.left() + 3;
        if (item.kind == GridKindColour) {
            u32 c = 0;
            ParseColourText(item.value, &c);
            const QRect swatch(r.left() + 2, r.top() + 2, 15, 15);
            p->fillRect(swatch, ColourOf(c));
            p->setPen(Qt::black);
            p->drawRect(swatch);
            // The swatch covers x 2 to 17 of the cell; the text moves from 3 to 23 to clear it.
            textLeft += 20;
        } else if (item.kind == GridKindCheck) {
            QStyleOptionButton check;
            // Centres the 15 pixel box in the row: at a row height of 21 it starts 3 pixels down.
            check.rect = QRect(r.left() + 2, r.top() + (r.height() - 15) / 2, 15, 15);
            check.state = QStyle::State_Enabled | (item.value == QLatin1String("T") ? QStyle::State_On : QStyle::State_Off);
            QApplication::style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &check, p);
            textLeft += 20;
        }
        if (item.kind == GridKindFont) {
            SGridFontSpec font{};
            if (ParseFontText(item.value, &font) && font.height < 0) {
                // The face name is read up to 32 characters at most, so a name that fills its
                // array without a closing null is not overrun.
                QFont face(QString::fromWCharArray(font.faceName, int(wcsnlen(font.faceName, 32))));
                // The sample uses the item's face and colour but a size fitted to the row, not the
                // font's own height: a row of 20 pixels gives 16. The lower bound of 1 is there
                // because Qt rejects a pixel size of zero or less.
                face.setPixelSize(std::max(1, r.height() - 6 + 2));
                p->setFont(face);
                p->setPen(ColourOf(font.colour));
                p->drawText(QRect(textLeft, r.top(), r.right() - textLeft, r.height()), Qt::AlignVCenter | Qt::AlignLeft,
                            FontDisplayText(font));
            }
        } else if (item.kind != GridKindCheck) {
            p->setPen(pal.color(QPalette::Text));
            p->drawText(QRect(textLeft, r.top(), r.right() - textLeft, r.height()),
                        Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, d->DisplayValue(item));
        }
    }
    // Grid lines along the top of the row and at the name column's edge.
    p->setPen(pal.color(QPalette::Button));
    p->drawLine(r.topLeft(), r.topRight());
    // Only the name cell draws the vertical line; it marks the edge the user can drag.
    if (index.column() == 0) p->drawLine(r.topRight(), r.bottomRight());
    p->restore();
}

// ---- The shown list --------------------------------------------------------------------------

CGridList::CGridList(CPropertyGrid::SImpl* impl, QWidget* parent) : QTreeView(parent), d(impl) {
    setObjectName(QStringLiteral("id2000"));
    setRootIsDecorated(false);
    setItemsExpandable(false);
    // Lets the view measure one row and reuse its height for all, which holds because sizeHint
    // gives each row the same height.
    setUniformRowHeights(true);
    setHeaderHidden(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAllColumnsShowFocus(true);
    // Without tracking, move events arrive only while a button is down, and the sizing cursor
    // could not show as the pointer passes over the column edge.
    setMouseTracking(true);
    setIndentation(0);
}

bool CGridList::event(QEvent* e) {
    // Tab belongs to the list's own keys (editors, check items), not to focus moves.
    if (e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
            keyPressEvent(k);
            return true;
        }
    }
    return QTreeView::event(e);
}

// ListKey has the first say; a key it does not take, such as Up or Down, falls through to the
// tree's own navigation.
void CGridList::keyPressEvent(QKeyEvent* e) {
    if (!d->ListKey(e)) QTreeView::keyPressEvent(e);
}

// A press near the column edge starts a drag and selects nothing. Any other left press on a row
// first lets the tree move the selection and then acts as a key press on the row that is now
// current.
void CGridList::mousePressEvent(QMouseEvent* e) {
    const QPoint at = e->position().toPoint();
    if (e->button() == Qt::MiddleButton) {
        d->SuspendEditor();
        return;
    }
    // The grip reaches 5 pixels to either side: with the name column 120 wide, x from 115 to 125
    // starts a drag.
    if (e->button() == Qt::LeftButton && std::abs(at.x() - d->nameWidth) <= kEdgeGrip) {
        dragging = true;
        return;
    }
    // Read before the tree handles the press, because a change of row runs SelectionChanged, which
    // changes `currentStore` and clears the highlight of the item that was left.
    const int before = d->currentStore;
    const bool wasHighlighted = before >= 0 && d->store[size_t(before)].kind == GridKindCheck &&
                                d->store[size_t(before)].extra == QLatin1String("T");
    QTreeView::mousePressEvent(e);
    if (e->button() != Qt::LeftButton || !indexAt(at).isValid()) return;
    // A click ends as the Tab key, or Space on the check item that was already highlighted.
    const bool same = d->currentStore == before && before >= 0;
    // On a check item the first click therefore sends Tab, which highlights it, and a second click
    // sends Space, which flips its value. On other items Tab opens the editor, and on a category
    // row it does nothing.
    QKeyEvent key(QEvent::KeyPress, same && wasHighlighted ? Qt::Key_Space : Qt::Key_Tab, Qt::NoModifier);
    d->ListKey(&key);
}

void CGridList::mouseMoveEvent(QMouseEvent* e) {
    const int x = int(e->position().x());
    // The column keeps its old width during a drag; the new one is applied once, on release.
    if (dragging) return;
    if (std::abs(x - d->nameWidth) <= kEdgeGrip) {
        viewport()->setCursor(Qt::SplitHCursor);
    } else {
        viewport()->unsetCursor();
    }
    if (d->placementPending) d->ResumeEditor();
    QTreeView::mouseMoveEvent(e);
}

void CGridList::mouseReleaseEvent(QMouseEvent* e) {
    if (dragging) {
        // Cleared before the width is set, so moves are handled normally again. The inner maximum
        // keeps the upper bound from falling below 16 in a narrow list, which std::clamp requires:
        // 300 pixels allow 16 to 290, while 20 pixels allow only 16.
        dragging = false;
        // The edge stays 16 pixels from the left and 10 from the right.
        const int x = std::clamp(int(e->position().x()), 16, std::max(16, viewport()->width() - 10));
        d->q->SetNameColumnWidth(x);
        return;
    }
    QTreeView::mouseReleaseEvent(e);
}

// A double click on a category row opens or closes it; on an item it is left to the tree.
void CGridList::mouseDoubleClickEvent(QMouseEvent* e) {
    const QModelIndex index = indexAt(e->position().toPoint());
    if (index.isValid() && d->rows[size_t(index.row())].store < 0) {
        d->ToggleCategory(d->rows[size_t(index.row())].category);
        return;
    }
    QTreeView::mouseDoubleClickEvent(e);
}

// The rows must have moved before the editor is placed, since it has to follow its row to the new
// position.
void CGridList::scrollContentsBy(int dx, int dy) {
    QTreeView::scrollContentsBy(dx, dy);
    d->PlaceEditor();
}

// ---- The grid --------------------------------------------------------------------------------

CPropertyGrid::CPropertyGrid(QWidget* parent, IGridDialogs& dialogs) : QWidget(parent), d(std::make_unique<SImpl>()) {
    d->q = this;
    d->dialogs = &dialogs;
    d->model = new CGridModel(d.get());
    d->model->setParent(this);
    d->splitter = new QSplitter(Qt::Vertical, this);
    d->splitter->setChildrenCollapsible(false);
    d->list = new CGridList(d.get(), d->splitter);
    // The model has to be set before the header and selection calls below: column 0 exists in the
    // header only from here on, and the tree makes its selection model at this point.
    d->list->setModel(d->model);
    d->delegate = new CGridDelegate(d.get());
    d->delegate->setParent(this);
    d->list->setItemDelegate(d->delegate);
    d->list->header()->setStretchLastSection(true);
    d->list->header()->setSectionResizeMode(0, QHeaderView::Interactive);
    d->splitter->addWidget(d->list);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(d->splitter);
    // Mouse, keyboard and program selections all arrive here as a shown row, or -1 when nothing is
    // current. The lambda holds the bare state pointer, so the list must be gone before the state
    // is.
    QObject::connect(d->list->selectionModel(), &QItemSelectionModel::currentRowChanged,
                     [impl = d.get()](const QModelIndex& current, const QModelIndex&) {
                         impl->SelectionChanged(current.isValid() ? current.row() : -1);
                     });
}

CPropertyGrid::~CPropertyGrid() {
    // Everything that reaches the grid's state goes before the state does: the editors (whose
    // filters see their last events), the list, the model and the drawing.
    delete d->editor.data();
    delete d->editor2.data();
    // Takes the list with it, and the description pane if there is one, as both are children of
    // the splitter.
    delete d->splitter;
    delete d->delegate;
    delete d->model;
}

// Returns the store index of the new item, -1 for a null or unusable request and -2 for a
// category, which cannot be added by itself: categories come into being with their first item.
int CPropertyGrid::AddItem(const SGridItemSpec* request) {
    if (!request) return -1;
    if (request->kind == GridKindCategory) return -2;
    std::optional<SGridItem> item = MakeGridItem(*request);
    if (!item) return -1;
    // Done before the item is moved into the store, as the move would empty `item->category`. A
    // new category starts collapsed, so its first item gets no row until the category is expanded.
    const int category = d->EnsureCategory(item->category);
    d->store.push_back(std::move(*item));
    const int index = int(d->store.size()) - 1;
    d->ShowInCategory(index, category);
    return index;
}

// Returns the number of items left, or -1 for a bad index. The category row stays, even when its
// last item goes.
int CPropertyGrid::DeleteItem(int index) {
    if (index < 0 || index >= int(d->store.size())) return -1;
    if (d->editorStore == index) d->DestroyEditors();
    // The row is removed while `index` still names this item; after the erase the same number
    // would belong to the next one.
    d->HideRow(index);
    d->store.erase(d->store.begin() + index);
    // Items behind the deleted one move down by one, and each stored index must follow. Deleting 2
    // of the items 0 to 4 turns 3 and 4 into 2 and 3. Category rows hold -1 and are never above
    // `index`, so they stay as they are.
    for (SRow& row : d->rows)
        if (row.store > index) --row.store;
    // The remembered indexes follow the same rule, except that one naming the deleted item becomes
    // -1, meaning none.
    auto shift = [index](int& s) {
        if (s == index) {
            s = -1;
        } else if (s > index) {
            --s;
        }
    };
    shift(d->currentStore);
    shift(d->lastStore);
    shift(d->editorStore);
    return int(d->store.size());
}

void CPropertyGrid::ResetContent() {
    d->DestroyEditors();
    // All three containers are emptied inside one reset, since `rows` refers into the other two
    // and the view must not read it half cleared.
    d->model->Reset([this] {
        d->store.clear();
        d->categories.clear();
        d->rows.clear();
    });
    d->currentStore = d->lastStore = -1;
    if (d->description) d->description->clear();
}

// Selects an item by store index and returns its shown row, or -1 when the index is bad or its
// category is collapsed; it does not expand the category.
int CPropertyGrid::SetCurSel(int index) {
    if (index < 0 || index >= int(d->store.size())) return -1;
    const int row = RowOfStoreIndex(index);
    if (row < 0) return -1;
    const QModelIndex at = d->model->index(row, 0);
    d->list->selectionModel()->setCurrentIndex(at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The selection model signals only a change of row, so this call covers the item that is
    // already current. After a real change it is a repeat for the same row and closes no editor.
    d->SelectionChanged(row);
    SGridItem& item = d->store[size_t(index)];
    // Set after SelectionChanged, which clears the highlight of the item being left. From here
    // Space or Enter flips the check at once.
    if (item.kind == GridKindCheck) item.extra = QStringLiteral("T");
    d->model->RowChanged(row);
    return row;
}

// Gives 1 or 0 for a valid index, with 0 also for an item hidden in a collapsed category, and -1
// for an index out of range.
int CPropertyGrid::GetSel(int index) const {
    if (index < 0 || index >= int(d->store.size())) return -1;
    const int row = RowOfStoreIndex(index);
    if (row < 0) return 0;
    return d->list->selectionModel()->isRowSelected(row, QModelIndex()) ? 1 : 0;
}

// Returns a store index, and -1 when nothing is selected or the selected row is a category, whose
// `store` is -1.
int CPropertyGrid::GetCurSel() const {
    const QModelIndex current = d->list->currentIndex();
    if (!current.isValid() || !d->list->selectionModel()->isRowSelected(current.row(), QModelIndex())) return -1;
    return d->rows[size_t(current.row())].store;
}

int CPropertyGrid::GetCount() const { return int(d->store.size()); }

const SGridItemSpec* CPropertyGrid::ItemData(int index) { return d->ItemData(index); }

// Replaces an item under the same index. The new item is built first, so a request that cannot be
// used returns -1 with the old item and its editor untouched.
int CPropertyGrid::SetItemData(int index, const SGridItemSpec* request) {
    if (index < 0 || index >= int(d->store.size()) || !request || request->kind == GridKindCategory) return -1;
    std::optional<SGridItem> item = MakeGridItem(*request);
    if (!item) return -1;
    if (d->editorStore == index) d->DestroyEditors();
    if (SameCategory(item->category, d->store[size_t(index)].category)) {
        d->store[size_t(index)] = std::move(*item);
        const int row = RowOfStoreIndex(index);
        if (row >= 0) d->model->RowChanged(row);
    } else {
        // In a new category the item changes rows: the old row goes, the category is found or
        // made, and the item is stored before it is shown. If the new category is collapsed, the
        // item has no row afterwards.
        d->HideRow(index);
        const int category = d->EnsureCategory(item->category);
        d->store[size_t(index)] = std::move(*item);
        d->ShowInCategory(index, category);
    }
    if (d->currentStore == index && d->description) d->description->setText(d->store[size_t(index)].description);
    return index;
}

int CPropertyGrid::SetItemHeight(int height) {
    if (height < kGridMinimumRowHeight) return -1;
    d->itemHeight = height;
    // The view keeps the one row height it measured, so a repaint alone would still use the old
    // one; the new layout makes it ask sizeHint again.
    d->list->doItemsLayout();
    d->list->viewport()->update();
    return 0;
}

int CPropertyGrid::GetItemHeight() const { return d->itemHeight; }

// Takes a shown row, not a store index, and answers in the coordinates of the list's viewport,
// with name and value cells joined; empty for a row out of range.
QRect CPropertyGrid::ItemRect(int row) const {
    if (row < 0 || row >= int(d->rows.size())) return {};
    const QRect name = d->list->visualRect(d->model->index(row, 0));
    const QRect value = d->list->visualRect(d->model->index(row, 1));
    return name.united(value);
}

// Null expands every category; otherwise only the named ones, and names that match none are
// ignored. The loop can run by index because Expand changes `rows` but not `categories`.
void CPropertyGrid::ExpandCategories(const wchar_t* names) {
    const std::optional<QStringList> wanted = CategoryNames(names);
    for (size_t c = 0; c < d->categories.size(); ++c) {
        if (!d->categories[c].collapsed) continue;
        if (wanted && std::none_of(wanted->begin(), wanted->end(),
                                   [&](const QString& n) { return SameCategory(n, d->categories[c].name); }))
            continue;
        d->Expand(int(c));
    }
}

void CPropertyGrid::CollapseCategories(const wchar_t* names) {
    const std::optional<QStringList> wanted = CategoryNames(names);
    for (size_t c = 0; c < d->categories.size(); ++c) {
        if (d->categories[c].collapsed) continue;
        if (wanted && std::none_of(wanted->begin(), wanted->end(),
                                   [&](const QString& n) { return SameCategory(n, d->categories[c].name); }))
            continue;
        d->Collapse(int(c));
    }
}

// Nothing needs refreshing, as the model reads the flag each time a tooltip is asked for.
void CPropertyGrid::ShowTooltips(bool on) { d->tooltips = on; }

void CPropertyGrid::ShowDescription(bool on) {
    if (on && !d->description) {
        d->description = new QLabel(d->splitter);
        d->description->setObjectName(QStringLiteral("description"));
        d->description->setWordWrap(true);
        d->description->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        d->description->setFrameShape(QFrame::StyledPanel);
        d->splitter->addWidget(d->description);
        // The splitter may still have little or no height here. Counting at least 120 leaves the
        // list a share of 40 or more: a height of 400 gives 320 and 80, a height of 50 gives 40
        // and 80.
        const int total = std::max(d->splitter->height(), kDescriptionHeight + 40);
        d->splitter->setSizes({total - kDescriptionHeight, kDescriptionHeight});
    } else if (!on && d->description) {
        delete d->description;
        d->description = nullptr;
    }
    const QModelIndex current = d->list->currentIndex();
    // Run for its effect on the pane: a new one gets the current item's description at once
    // instead of staying blank until the selection moves.
    d->SelectionChanged(current.isValid() ? current.row() : -1);
}

void CPropertyGrid::SetNotifyTarget(std::function<void(uintptr_t, const SGridNotify*)> target) {
    d->target = std::move(target);
}

// Reads the number out of the object name: "id2000" gives 2000. A name without the prefix, or with
// no number after it, gives 0.
uintptr_t CPropertyGrid::ControlId() const {
    const QString name = objectName();
    if (!name.startsWith(QLatin1String("id"))) return 0;
    return uintptr_t(name.mid(2).toULong());
}

QTreeView* CPropertyGrid::List() const { return d->list; }
QLabel* CPropertyGrid::DescriptionPane() const { return d->description; }
int CPropertyGrid::ShownRowCount() const { return int(d->rows.size()); }

// -1 stands both for a row out of range and for a category row.
int CPropertyGrid::StoreIndexOfRow(int row) const {
    if (row < 0 || row >= int(d->rows.size())) return -1;
    return d->rows[size_t(row)].store;
}

// Searches the shown rows only, so -1 for a valid index means that the item's category is
// collapsed. Pass no negative index: -1 would match the first category row.
int CPropertyGrid::RowOfStoreIndex(int index) const {
    for (size_t r = 0; r < d->rows.size(); ++r)
        if (d->rows[r].store == index) return int(r);
    return -1;
}

QString CPropertyGrid::ValueText(int index) const {
    return index >= 0 && index < int(d->store.size()) ? d->store[size_t(index)].value : QString();
}

QString CPropertyGrid::HighlightText(int index) const {
    return index >= 0 && index < int(d->store.size()) && d->store[size_t(index)].kind == GridKindCheck
               ? d->store[size_t(index)].extra
               : QString();
}

QWidget* CPropertyGrid::Editor() const { return d->editor; }

int CPropertyGrid::NameColumnWidth() const { return d->nameWidth; }

// The single place where the width changes: it keeps `nameWidth`, which the mouse code compares
// against, equal to the header's section and moves the editor along. The value column stretches
// over the rest.
void CPropertyGrid::SetNameColumnWidth(int width) {
    d->nameWidth = std::max(0, width);
    d->list->header()->resizeSection(0, d->nameWidth);
    d->PlaceEditor();
}

void CPropertyGrid::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    d->FirstLayout();
    d->PlaceEditor();
}

void CPropertyGrid::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    d->FirstLayout();
}

void CPropertyGrid::SImpl::FirstLayout() {
    // The name column takes four fifths of the rows as they are first shown, until the user moves
    // its edge.
    if (nameWidthSet || !q->isVisible() || list->viewport()->width() <= 0) return;
    nameWidthSet = true;
    q->SetNameColumnWidth(list->viewport()->width() * 4 / 5);
}

void CPropertyGrid::hideEvent(QHideEvent* e) {
    // A hidden grid keeps what is being edited.
    if (d->editor && !d->editor->isHidden()) d->Commit();
    QWidget::hideEvent(e);
}

// ---- The store and the shown rows --------------------------------------------------------------

int CPropertyGrid::SImpl::CategoryOf(const QString& name) const {
    for (size_t c = 0; c < categories.size(); ++c)
        if (SameCategory(categories[c].name, name)) return int(c);
    return -1;
}

// Returns the category's index, making it when no name matches. A new one goes to the end of the
// list, so categories stand in the order of their first use.
int CPropertyGrid::SImpl::EnsureCategory(const QString& name) {
    const int existing = CategoryOf(name);
    if (existing >= 0) return existing;
    const int row = int(rows.size());
    model->Insert(row, row, [&] {
        // `true` is the collapsed flag. The category is pushed before its row, which refers to it
        // by the last index; -1 marks the row as a category.
        categories.push_back({name, true});
        rows.push_back({int(categories.size()) - 1, -1});
    });
    // Spanning belongs to the view rather than the model and needs the row to exist, so it follows
    // the insertion.
    list->setFirstColumnSpanned(row, QModelIndex(), true);
    return int(categories.size()) - 1;
}

int CPropertyGrid::SImpl::CategoryRow(int category) const {
    for (size_t r = 0; r < rows.size(); ++r)
        if (rows[r].store < 0 && rows[r].category == category) return int(r);
    return -1;
}

// Gives store indexes in rising order, the same order ShowInCategory keeps, so an item stands in
// the same place whether it was added before or after the category was expanded.
std::vector<int> CPropertyGrid::SImpl::ItemsOf(int category) const {
    std::vector<int> items;
    for (size_t s = 0; s < store.size(); ++s)
        if (SameCategory(store[s].category, categories[size_t(category)].name)) items.push_back(int(s));
    return items;
}

// With items 2 and 5 shown, item 4 passes 2, stops at 5 and is inserted between them. The scan
// also stops at the next category row, whose `store` is negative. A collapsed category gets no
// row, as Expand collects its items later.
void CPropertyGrid::SImpl::ShowInCategory(int index, int category) {
    if (categories[size_t(category)].collapsed) return;
    // Below the category row, among its shown items in store order.
    int row = CategoryRow(category) + 1;
    while (row < int(rows.size()) && rows[size_t(row)].store >= 0 && rows[size_t(row)].store < index) ++row;
    model->Insert(row, row, [&] { rows.insert(rows.begin() + row, SRow{category, index}); });
}

// Does nothing for an item in a collapsed category. An item has one row at most, so the search
// ends with the first match, before the loop could go on over the altered vector.
void CPropertyGrid::SImpl::HideRow(int index) {
    for (size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].store != index) continue;
        model->Remove(int(r), int(r), [&] { rows.erase(rows.begin() + long(r)); });
        return;
    }
}

void CPropertyGrid::SImpl::Expand(int category) {
    SCategory& c = categories[size_t(category)];
    if (!c.collapsed) return;
    c.collapsed = false;
    const std::vector<int> items = ItemsOf(category);
    const int at = CategoryRow(category);
    // An empty category is only marked expanded, as Qt's insert call does not accept a range that
    // ends before it begins. With the category at row 3 and two items, rows 4 and 5 are inserted.
    if (!items.empty()) {
        model->Insert(at + 1, at + int(items.size()), [&] {
            std::vector<SRow> shown;
            for (int s : items) shown.push_back({category, s});
            rows.insert(rows.begin() + at + 1, shown.begin(), shown.end());
        });
    }
    // The category row itself is unchanged in the model, but its plus has to be redrawn as a
    // minus.
    model->RowChanged(at);
}

void CPropertyGrid::SImpl::Collapse(int category) {
    SCategory& c = categories[size_t(category)];
    if (c.collapsed) return;
    c.collapsed = true;
    const int at = CategoryRow(category);
    int end = at + 1;
    while (end < int(rows.size()) && rows[size_t(end)].store >= 0) ++end;
    // The editor goes before its row does, and only if it stands in this category; one open in
    // another category is left alone.
    if (editorStore >= 0) {
        for (int r = at + 1; r < end; ++r)
            if (rows[size_t(r)].store == editorStore) DestroyEditors();
    }
    if (end > at + 1) model->Remove(at + 1, end - 1, [&] { rows.erase(rows.begin() + at + 1, rows.begin() + end); });
    model->RowChanged(at);
}

void CPropertyGrid::SImpl::ToggleCategory(int category) {
    if (categories[size_t(category)].collapsed) {
        Expand(category);
    } else {
        Collapse(category);
    }
}

// The text shown for a value. A check item has none, as its box is drawn instead, and a font is
// described from its parsed fields rather than shown in its stored form.
QString CPropertyGrid::SImpl::DisplayValue(const SGridItem& item) const {
    if (item.kind == GridKindFont) {
        SGridFontSpec font{};
        return ParseFontText(item.value, &font) ? FontDisplayText(font) : QString();
    }
    if (item.kind == GridKindCheck) return QString();
    return item.value;
}

// Counts focus in any widget inside the grid, not just the list, so the selected row keeps its
// highlight when the focus moves to a child.
bool CPropertyGrid::SImpl::HasFocus() const {
    const QWidget* focus = QApplication::focusWidget();
    return focus && (focus == q || q->isAncestorOf(focus));
}

// Brings the state in line with the current row: clears the old check highlight, closes the
// editors and updates the description. It may be called again for the same row, and then leaves
// highlight and editors alone.
void CPropertyGrid::SImpl::SelectionChanged(int row) {
    const int newStore = row >= 0 && row < int(rows.size()) ? rows[size_t(row)].store : -1;
    // Items are compared by store index, as their row can shift when categories open. All category
    // rows share -1, so for those the row number decides as well.
    const bool sameRow = row >= 0 && newStore == currentStore && (newStore >= 0 || row == currentRow);
    if (!sameRow) {
        if (lastStore >= 0 && lastStore < int(store.size()) && store[size_t(lastStore)].kind == GridKindCheck)
            store[size_t(lastStore)].extra = QStringLiteral("F");
        DestroyEditors();
    }
    currentStore = newStore;
    currentRow = row;
    if (description) description->setText(newStore >= 0 ? store[size_t(newStore)].description : QString());
    list->viewport()->update();
    lastStore = newStore;
}

void CPropertyGrid::SImpl::Notify(int index) {
    // The record is a member, so the pointer given to the target stays good after the call, until
    // the next notification overwrites it.
    notify = {q, q->ControlId(), GridValueChanged, index};
    if (target) target(notify.id, &notify);
}

// Handles a key for the current row and returns true when it is used up; false hands it on to the
// tree. Clicks come through here too, as made-up Tab or Space presses.
bool CPropertyGrid::SImpl::ListKey(QKeyEvent* e) {
    const QModelIndex current = list->currentIndex();
    const int row = current.isValid() ? current.row() : -1;
    const int key = e->key();
    // Page Up and Page Down act as Home and End.
    if (key == Qt::Key_PageUp || key == Qt::Key_PageDown) {
        if (rows.empty()) return true;
        const int to = key == Qt::Key_PageUp ? 0 : int(rows.size()) - 1;
        list->selectionModel()->setCurrentIndex(model->index(to, 0),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        return true;
    }
    // With no current row, Tab is still swallowed so that it does not move the focus away.
    if (row < 0) return key == Qt::Key_Tab || key == Qt::Key_Backtab;
    // A copy, because Expand and Collapse change `rows` and a reference into it could dangle.
    const SRow r = rows[size_t(row)];
    if (r.store < 0) {
        if (key == Qt::Key_Right && categories[size_t(r.category)].collapsed) {
            Expand(r.category);
            return true;
        }
        if (key == Qt::Key_Left && !categories[size_t(r.category)].collapsed) {
            Collapse(r.category);
            return true;
        }
        if (key == Qt::Key_Escape) {
            CloseContainer();
            return true;
        }
        return key == Qt::Key_Tab || key == Qt::Key_Backtab;
    }
    SGridItem& item = store[size_t(r.store)];
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    if (item.kind == GridKindCheck) {
        const bool highlighted = item.extra == QLatin1String("T");
        if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && highlighted) {
            item.value = item.value == QLatin1String("T") ? QStringLiteral("F") : QStringLiteral("T");
            model->RowChanged(row);
            // Comes last, after the value is stored and repainted: the target is outside code that
            // may call back into the grid, and `item` is not touched again after it.
            Notify(r.store);
            return true;
        }
        if (key == Qt::Key_Tab && !shift) {
            // Tab switches the highlight on and off without changing the value; Space or Enter
            // changes the value, but only while the highlight is on.
            item.extra = highlighted ? QStringLiteral("F") : QStringLiteral("T");
            model->RowChanged(row);
            list->setFocus();
            return true;
        }
        // Shift+Tab usually arrives from Qt as Key_Backtab; the other form is accepted as well.
        if (key == Qt::Key_Escape || key == Qt::Key_Backtab || (key == Qt::Key_Tab && shift)) {
            item.extra = QStringLiteral("F");
            model->RowChanged(row);
            if (key == Qt::Key_Escape) CloseContainer();
            return true;
        }
        return false;
    }
    if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
        ShowEditor();
        return true;
    }
    if (key == Qt::Key_Escape) {
        CloseContainer();
        return true;
    }
    return false;
}

void CPropertyGrid::SImpl::CloseContainer() {
    // Escape closes the window around the window that holds the grid (a sheet around its page),
    // and nothing when that window has no parent.
    QWidget* holder = q->parentWidget();
    QWidget* outer = holder ? holder->parentWidget() : nullptr;
    if (outer) outer->window()->close();
}

// Describes an item in the caller's plain structure. The result and all it points to are members
// that the next call overwrites, so a caller must copy what it wants to keep and must not free it.
// Null for a bad index.
const SGridItemSpec* CPropertyGrid::SImpl::ItemData(int index) {
    if (index < 0 || index >= int(store.size())) return nullptr;
    const SGridItem& item = store[size_t(index)];
    sCategory = item.category.toStdWString();
    sName = item.name.toStdWString();
    sDescription = item.description.toStdWString();
    sExtra.clear();
    if (item.kind == GridKindList || item.kind == GridKindEditableList) {
        // Each choice is closed by a null and c_str() supplies the one that ends the list: choices
        // "A" and "B" become A, null, B, null, null.
        for (const QString& choice : item.choices) sExtra += choice.toStdWString() + L'\0';
    } else {
        sExtra = item.extra.toStdWString();
    }
    // The pointers are taken only after the strings are filled, as a later assignment could move
    // their buffers. `value` starts at 0 and is set by kind: the number itself for colours, checks
    // and addresses, a pointer to a member for the others.
    shared = {sCategory.c_str(), sName.c_str(), sExtra.c_str(), sDescription.c_str(), 0, item.kind};
    switch (item.kind) {
    case GridKindColour: {
        u32 c = 0;
        ParseColourText(item.value, &c);
        shared.value = intptr_t(c);
        break;
    }
    case GridKindFont:
        sFont = {};
        ParseFontText(item.value, &sFont);
        shared.value = reinterpret_cast<intptr_t>(&sFont);
        break;
    case GridKindFile: {
        const SGridFileParts parts = ParseFileDescription(item.extra);
        fTitle = parts.title.toStdWString();
        fPath = parts.path.toStdWString();
        fFilter.clear();
        // Splitting an empty text would still yield one empty part, so an empty filter is left out
        // altogether. Otherwise the parts are closed by nulls in the same way as the choices.
        if (!parts.filter.isEmpty())
            for (const QString& part : parts.filter.split(QLatin1Char('\0'))) fFilter += part.toStdWString() + L'\0';
        fExtension = parts.defaultExtension.toStdWString();
        sFile = {fTitle.c_str(), fPath.c_str(), fFilter.c_str(), fExtension.c_str()};
        shared.value = reinterpret_cast<intptr_t>(&sFile);
        break;
    }
    case GridKindCheck:
        shared.value = item.value == QLatin1String("T") ? 1 : 0;
        break;
    case GridKindIpAddress:
        // A text that is no address gives 0.
        shared.value = intptr_t(ParseIpText(item.value).value_or(0));
        break;
    case GridKindDate:
    case GridKindTime:
    case GridKindDateTime:
        sTime = TimeRecordOf(item.value, item.kind);
        shared.value = reinterpret_cast<intptr_t>(&sTime);
        break;
    default:
        sValue = item.value.toStdWString();
        shared.value = reinterpret_cast<intptr_t>(sValue.c_str());
        break;
    }
    return &shared;
}
