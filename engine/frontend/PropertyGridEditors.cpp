// The property grid's in-place editors: made for the selected item on the first Tab (or click)
// after a selection, placed over the value column, committed by Enter (and a wheel turn, and the
// grid being hidden), abandoned by Escape or by losing the focus; and the dialogs of the "..."
// button for colours, fonts, files and folders.
#include "frontend/PropertyGridImpl.h"

#include <QApplication>
#include <QColorDialog>
#include <QComboBox>
#include <QDateEdit>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>

#include <algorithm>

namespace {

// Longest text, in characters, that Commit stores from an edit field or a list; anything after it
// is cut off.
constexpr int kMaxEditText = 519;
// Height of an open drop-down list in pixels; ShowEditor divides it by the row height to get the
// number of visible choices.
constexpr int kDropDownHeight = 100;
// The process's custom colours of the colour dialog.
u32 customColours[16] = {};

// Copies the caller's sixteen custom colours into the toolkit's dialog and reads them back
// afterwards. The read comes before the test for Cancel, so custom colours the user defined are
// kept even when no colour is chosen; `*colour` changes only on OK.
bool DefaultChooseColour(QWidget* owner, u32* colour, u32 custom[16]) {
    for (int i = 0; i < 16; ++i) QColorDialog::setCustomColor(i, ColourOf(custom[i]));
    const QColor chosen = QColorDialog::getColor(ColourOf(*colour), owner);
    for (int i = 0; i < 16; ++i) custom[i] = ColourRefOf(QColorDialog::customColor(i));
    if (!chosen.isValid()) return false;
    *colour = ColourRefOf(chosen);
    return true;
}

// Converts the record to a QFont for the dialog and back. Only height, weight, the three style
// flags and the face name are written on OK; width, escapement, character set, colour and the
// other fields keep what the caller passed in.
bool DefaultChooseFont(QWidget* owner, SGridFontSpec* font) {
    QFont initial(QString::fromWCharArray(font->faceName, int(wcsnlen(font->faceName, 32))));
    // Only a negative height is a pixel size that can be handed over; zero or a positive height
    // leaves the toolkit's default size.
    if (font->height < 0) initial.setPixelSize(-font->height);
    if (font->weight > 0 && font->weight <= 1000) initial.setWeight(QFont::Weight(font->weight));
    initial.setItalic(font->italic != 0);
    initial.setUnderline(font->underline != 0);
    initial.setStrikeOut(font->strikeOut != 0);
    bool ok = false;
    const QFont chosen = QFontDialog::getFont(&ok, initial, owner);
    if (!ok) return false;
    // A font chosen by point size has no pixel size (pixelSize() is -1), so it is converted at 96
    // dots per inch and rounded: 12 points give 12 * 96 / 72 = 16 and are stored as -16.
    font->height = chosen.pixelSize() > 0 ? -chosen.pixelSize() : -int(chosen.pointSizeF() * 96.0 / 72.0 + 0.5);
    font->weight = chosen.weight();
    font->italic = chosen.italic() ? 1 : 0;
    font->underline = chosen.underline() ? 1 : 0;
    font->strikeOut = chosen.strikeOut() ? 1 : 0;
    // At most 31 characters, because faceName holds 32 and toWCharArray writes no terminator; the
    // next line but one adds it, at index 31 at the latest.
    const QString face = chosen.family().left(31);
    face.toWCharArray(font->faceName);
    font->faceName[face.size()] = 0;
    return true;
}

bool DefaultChooseFile(QWidget* owner, const QString& title, const QString& folder, const QString& filter,
                       const QString& defaultExtension, QString* path) {
    QFileDialog dialog(owner, title, folder, filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setDefaultSuffix(defaultExtension);
    // The path is written only when the dialog was accepted with a selection, so `*path` keeps its
    // old content on Cancel.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    *path = dialog.selectedFiles().first();
    return true;
}

bool DefaultChooseFolder(QWidget* owner, const QString& start, QString* path) {
    const QString chosen = QFileDialog::getExistingDirectory(owner, QString(), start);
    if (chosen.isEmpty()) return false;
    *path = chosen;
    return true;
}

// The file dialog's filter of a null-separated list of descriptions and patterns.
QString FileDialogFilter(const QString& filter) {
    // The split drops empty parts, which also removes the empty string that ends the list. What is
    // left is read as description, pattern, description, pattern, so neither half of a pair may be
    // empty or the later pairs shift.
    const QStringList parts = filter.split(QLatin1Char('\0'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) return QStringLiteral("All Files (*.*)");
    QStringList entries;
    for (int i = 0; i < parts.size(); i += 2) {
        // A last description without a pattern matches everything.
        const QString pattern = i + 1 < parts.size() ? parts[i + 1] : QStringLiteral("*");
        // "Text" with "*.txt" becomes "Text (*.txt)". A description that already has a parenthesis
        // is used as it stands and its separate pattern is ignored, so it must carry the pattern
        // itself.
        entries << (parts[i].contains(QLatin1Char('(')) ? parts[i] : parts[i] + QStringLiteral(" (") + pattern + QLatin1Char(')'));
    }
    return entries.join(QStringLiteral(";;"));
}

// Forwards the events of an editor and its child widgets to EditorEvent, since SImpl is no QObject
// and cannot be an event filter itself. It is made as a child of the editor and is deleted with
// it.
class CEditorFilter : public QObject {
public:
    CEditorFilter(CPropertyGrid::SImpl* impl, QObject* parent) : QObject(parent), d(impl) {}
    bool eventFilter(QObject* watched, QEvent* e) override { return d->EditorEvent(watched, e); }

private:
    CPropertyGrid::SImpl* d;
};

// Relies on the colour, font, file and folder kinds having consecutive values (4 to 7); a new kind
// put between them would count as a button kind.
bool ButtonKind(int kind) { return kind >= GridKindColour && kind <= GridKindFolder; }

// True when `o` is `w` or lies anywhere below it. Needed because the focus or an event often
// belongs to an inner widget, such as the line edit of a date picker; a null `o` gives false.
bool Within(const QObject* o, const QWidget* w) {
    for (; o; o = o->parent())
        if (o == w) return true;
    return false;
}

// The part of an address field the cursor is in (0 .. 3).
int IpPartAt(const QString& text, int cursor) { return int(text.left(cursor).count(QLatin1Char('.'))); }

void SelectIpPart(QLineEdit* edit, int part) {
    const QString text = edit->text();
    int start = 0;
    for (int i = 0; i < part; ++i) start = int(text.indexOf(QLatin1Char('.'), start)) + 1;
    int end = int(text.indexOf(QLatin1Char('.'), start));
    if (end < 0) end = int(text.size());
    edit->setSelection(start, end - start);
}

}  // namespace

// One instance serves every grid that was given no dialogs of its own. It is created on the first
// call and lives until the program ends, which matters because grids keep only a reference.
IGridDialogs& SystemGridDialogs() {
    static class CSystemDialogs final : public IGridDialogs {
    public:
        bool ChooseColour(QWidget* owner, u32* colour, u32 custom[16]) override {
            return DefaultChooseColour(owner, colour, custom);
        }
        bool ChooseFont(QWidget* owner, SGridFontSpec* font) override { return DefaultChooseFont(owner, font); }
        bool ChooseFile(QWidget* owner, const QString& title, const QString& folder, const QString& filter,
                        const QString& defaultExtension, QString* path) override {
            return DefaultChooseFile(owner, title, folder, filter, defaultExtension, path);
        }
        bool ChooseFolder(QWidget* owner, const QString& start, QString* path) override {
            return DefaultChooseFolder(owner, start, path);
        }
    } dialogs;
    return dialogs;
}

// Opens the editor of the selected item. Widgets already built for that item are reused, otherwise
// the old ones are destroyed and new ones made for the kind. LoadEditor runs in both cases, so
// text abandoned earlier with Escape does not come back.
void CPropertyGrid::SImpl::ShowEditor() {
    if (currentStore < 0) return;
    const SGridItem& item = store[size_t(currentStore)];
    if (item.kind == GridKindReadOnly || item.kind == GridKindCheck) return;
    if (!editor || editorStore != currentStore) {
        DestroyEditors();
        QWidget* host = list->viewport();
        switch (item.kind) {
        case GridKindText:
        case GridKindNumber: {
            auto* edit = new QLineEdit(host);
            edit->setObjectName(QStringLiteral("id2003"));
            if (item.kind == GridKindNumber)
                edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d*")), edit));
            editor = edit;
            break;
        }
        case GridKindList:
        case GridKindEditableList: {
            auto* combo = new QComboBox(host);
            combo->setObjectName(item.kind == GridKindList ? QStringLiteral("id2008") : QStringLiteral("id2009"));
            combo->setEditable(item.kind == GridKindEditableList);
            // Turns the height into a number of rows: 100 / 20 gives 5. Rows taller than 100
            // pixels would give 0, hence the minimum of 1.
            combo->setMaxVisibleItems(std::max(1, kDropDownHeight / itemHeight));
            editor = combo;
            break;
        }
        case GridKindIpAddress: {
            auto* edit = new QLineEdit(host);
            edit->setObjectName(QStringLiteral("id2005"));
            // Four numbers of up to three digits: the dots stay, the values are checked at commit.
            edit->setValidator(new QRegularExpressionValidator(
                QRegularExpression(QStringLiteral("\\d{0,3}\\.\\d{0,3}\\.\\d{0,3}\\.\\d{0,3}")), edit));
            editor = edit;
            break;
        }
        case GridKindDate:
        case GridKindDateTime: {
            auto* date = new QDateEdit(host);
            date->setObjectName(QStringLiteral("id2006"));
            date->setDisplayFormat(QStringLiteral("MM/dd/yyyy"));
            date->setCalendarPopup(true);
            editor = date;
            if (item.kind == GridKindDateTime) {
                auto* time = new QTimeEdit(host);
                time->setObjectName(QStringLiteral("id2007"));
                time->setDisplayFormat(QStringLiteral("hh:mm:ss AP"));
                editor2 = time;
            }
            break;
        }
        case GridKindTime: {
            auto* time = new QTimeEdit(host);
            time->setObjectName(QStringLiteral("id2007"));
            time->setDisplayFormat(QStringLiteral("hh:mm:ss AP"));
            editor = time;
            break;
        }
        // The button kinds arrive here, as read-only and check items returned at the top. The
        // button holds no value; a click goes straight to RunButtonDialog.
        default: {
            auto* button = new QToolButton(host);
            button->setObjectName(QStringLiteral("id2004"));
            button->setText(QStringLiteral("..."));
            QObject::connect(button, &QToolButton::clicked, q, [this] { RunButtonDialog(); });
            editor = button;
            break;
        }
        }
        // Records which item the widgets belong to. The other editor methods look the item up
        // through this index and not through the selection, which may have moved on.
        editorStore = currentStore;
        editorFilter = new CEditorFilter(this, editor);
        for (QWidget* w : {editor.data(), editor2.data()}) {
            if (!w) continue;
            w->setFont(list->font());
            w->installEventFilter(editorFilter);
            // Composite editors pass focus and keys to inner widgets, such as the line edit of an
            // editable list, so these need the filter too or Enter, Tab and Escape would bypass
            // EditorEvent.
            for (QWidget* child : w->findChildren<QWidget*>()) child->installEventFilter(editorFilter);
        }
    }
    LoadEditor();
    PlaceEditor();
    editor->show();
    if (editor2) editor2->show();
    editor->setFocus();
}

// Fills the editor from the stored value, choosing by widget class. A "..." button matches none of
// the casts and is left alone.
void CPropertyGrid::SImpl::LoadEditor() {
    const SGridItem& item = store[size_t(editorStore)];
    if (auto* edit = qobject_cast<QLineEdit*>(editor.data())) {
        edit->setText(item.value);
        if (item.kind == GridKindIpAddress) {
            SelectIpPart(edit, 0);
        } else {
            edit->selectAll();
        }
    } else if (auto* combo = qobject_cast<QComboBox*>(editor.data())) {
        combo->clear();
        // Repeated choices are listed once: A, B, A shows A, B.
        for (const QString& choice : item.choices)
            if (combo->findText(choice, Qt::MatchExactly) < 0) combo->addItem(choice);
        const int at = combo->findText(item.value, Qt::MatchExactly);
        if (at >= 0) {
            combo->setCurrentIndex(at);
        } else {
            // The stored value is not among the choices. A plain list then shows its first choice,
            // which is what Commit would store; an editable list shows the stored text itself,
            // selected for overtyping.
            combo->setCurrentIndex(combo->count() ? 0 : -1);
            if (combo->isEditable()) {
                combo->setEditText(item.value);
                combo->lineEdit()->selectAll();
            }
        }
    } else if (auto* date = qobject_cast<QDateEdit*>(editor.data())) {
        const SGridTime t = TimeRecordOf(item.value, item.kind);
        const QDate d(t.year, t.month, t.day);
        // A value that gives no valid date, such as one with month 0, opens the picker on today.
        date->setDate(d.isValid() ? d : QDate::currentDate());
        if (auto* time = qobject_cast<QTimeEdit*>(editor2.data())) time->setTime(QTime(t.hour, t.minute, t.second));
    } else if (auto* time = qobject_cast<QTimeEdit*>(editor.data())) {
        const SGridTime t = TimeRecordOf(item.value, item.kind);
        time->setTime(QTime(t.hour, t.minute, t.second));
    }
}

// Fits the editor into the value cell of its item's row, and hides it when the row is no longer
// shown, as under a collapsed category.
void CPropertyGrid::SImpl::PlaceEditor() {
    if (!editor || editorStore < 0) return;
    const int row = q->RowOfStoreIndex(editorStore);
    if (row < 0) {
        HideEditor();
        return;
    }
    const QRect cell = list->visualRect(model->index(row, 1));
    const SGridItem& item = store[size_t(editorStore)];
    if (ButtonKind(item.kind)) {
        // At the right end of the value column, 17 pixels wide (the whole column when narrow).
        const int left = cell.width() < 20 ? cell.left() : cell.right() - 19 + 1;
        const int width = cell.width() < 20 ? cell.width() : 17;
        editor->setGeometry(left, cell.top() + 2, width, cell.height() - 4);
        return;
    }
    const int left = cell.left() + 1 + (item.kind == GridKindColour ? 20 : 0);
    const QRect area(left, cell.top() + 1, cell.right() - left + 1, cell.height() - 1);
    if (editor2) {
        // The date gets the left half and the time the rest, so an odd pixel goes to the time: a
        // width of 101 splits into 50 and 51.
        const int half = area.width() / 2;
        editor->setGeometry(area.left(), area.top(), half, area.height());
        editor2->setGeometry(area.left() + half, area.top(), area.width() - half, area.height());
    } else {
        editor->setGeometry(area);
    }
}

// Stores the editor's content in the item, hides the editor, refreshes the row and notifies. The
// notification is sent even if the value stayed the same or the input was rejected, since it only
// says that the item may have changed.
void CPropertyGrid::SImpl::Commit() {
    if (!editor || editorStore < 0) return;
    const int index = editorStore;
    SGridItem& item = store[size_t(index)];
    switch (item.kind) {
    case GridKindText:
    case GridKindNumber:
        item.value = static_cast<QLineEdit*>(editor.data())->text().left(kMaxEditText);
        break;
    case GridKindList:
    case GridKindEditableList:
        item.value = static_cast<QComboBox*>(editor.data())->currentText().left(kMaxEditText);
        break;
    case GridKindIpAddress:
        // Only an address with all four numbers (each at most 255) is taken.
        if (const auto address = ParseIpText(static_cast<QLineEdit*>(editor.data())->text())) item.value = IpText(*address);
        break;
    case GridKindDate:
    case GridKindDateTime: {
        // Dates and times are read back from the displayed text, so the display formats set in
        // ShowEditor must stay ones that ParseDateText and ParseTimeText accept.
        const auto date = ParseDateText(static_cast<QDateEdit*>(editor.data())->text());
        if (item.kind == GridKindDate) {
            if (date) item.value = DateText(*date);
        } else {
            const auto time = ParseTimeText(static_cast<QTimeEdit*>(editor2.data())->text());
            // Both halves must parse, or the old value is kept whole; a new date is never joined
            // to an old time.
            if (date && time) item.value = DateText(*date) + QLatin1Char(' ') + TimeText(*time);
        }
        break;
    }
    case GridKindTime:
        if (const auto time = ParseTimeText(static_cast<QTimeEdit*>(editor.data())->text())) item.value = TimeText(*time);
        break;
    // Button kinds have nothing to commit here: RunButtonDialog stores their values and notifies.
    default:
        return;
    }
    HideEditor();
    const int row = q->RowOfStoreIndex(index);
    if (row >= 0) model->RowChanged(row);
    // Comes last, so that a target reading the item back finds the new value and a closed editor.
    Notify(index);
}

// Closes the editor without storing anything. The widgets are kept so that ShowEditor can reuse
// them, and a placement still pending is cancelled.
void CPropertyGrid::SImpl::HideEditor() {
    placementPending = false;
    // Must be read before hiding, because a widget loses the focus when it is hidden.
    const bool hadFocus = HasFocus();
    if (editor) editor->hide();
    if (editor2) editor2->hide();
    if (hadFocus) list->setFocus();
}

// Hides the widgets at once but leaves their deletion to the event loop, as this may run while one
// of them is still handling an event. Clearing the pointers and editorStore makes EditorEvent and
// a queued focus check return early.
void CPropertyGrid::SImpl::DestroyEditors() {
    for (QPointer<QWidget>* w : {&editor, &editor2}) {
        if (!*w) continue;
        (*w)->hide();
        (*w)->deleteLater();
        *w = nullptr;
    }
    editorFilter = nullptr;  // a child of the editor
    editorStore = -1;
    placementPending = false;
}

// Takes the editor, or the highlight of a check item, off the screen for a while. Nothing is
// committed or reloaded, so half-typed text survives until ResumeEditor; placementPending is set
// only if there was something to hide.
void CPropertyGrid::SImpl::SuspendEditor() {
    if (currentStore >= 0 && store[size_t(currentStore)].kind == GridKindCheck &&
        store[size_t(currentStore)].extra == QLatin1String("T")) {
        store[size_t(currentStore)].extra = QStringLiteral("F");
        placementPending = true;
        list->viewport()->update();
    }
    if (editor && editor->isVisible()) {
        editor->hide();
        if (editor2) editor2->hide();
        placementPending = true;
    }
}

// Brings back what SuspendEditor hid. It does not test placementPending itself, and an editor that
// belongs to another item than the selected one stays hidden.
void CPropertyGrid::SImpl::ResumeEditor() {
    placementPending = false;
    if (currentStore >= 0 && store[size_t(currentStore)].kind == GridKindCheck) {
        store[size_t(currentStore)].extra = QStringLiteral("T");
        list->viewport()->update();
        return;
    }
    if (!editor || editorStore != currentStore) return;
    editor->show();
    if (editor2) editor2->show();
    // Has to follow show(): if the row has gone, PlaceEditor hides the editor again, and a later
    // show() would undo that.
    PlaceEditor();
}

// Handles wheel, focus and key events of the editor and its inner widgets. Returning true consumes
// the event; returning false lets the widget process it as usual.
bool CPropertyGrid::SImpl::EditorEvent(QObject* watched, QEvent* e) {
    if (editorStore < 0 || !editor) return false;
    const int kind = store[size_t(editorStore)].kind;
    if (e->type() == QEvent::Wheel) {
        if (ButtonKind(kind)) return false;
        // The wheel commits and is consumed, so it does not also step the choice of a list or a
        // field of a picker.
        Commit();
        return true;
    }
    if (e->type() == QEvent::FocusOut) {
        // Losing the focus to a window outside the editor abandons it; the drop-down list and the
        // calendar of a picker are the editor's own.
        QTimer::singleShot(0, q, [this] {
            if (!editor || editor->isHidden() || QApplication::activePopupWidget()) return;
            const QWidget* focus = QApplication::focusWidget();
            if (focus && (Within(focus, editor) || (editor2 && Within(focus, editor2)))) return;
            // Hides the widgets directly instead of calling HideEditor, which could pull the focus
            // back to the list from where the user just put it. No focus widget at all also counts
            // as having left.
            if (editor) editor->hide();
            if (editor2) editor2->hide();
            list->viewport()->update();
        });
        return false;
    }
    if (e->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(e);
    // Shift+Tab can arrive as its own key or as Tab with the Shift modifier; both mean backwards.
    const bool back = key->key() == Qt::Key_Backtab || (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier));
    const bool tab = key->key() == Qt::Key_Tab && !back;
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (ButtonKind(kind)) {
            RunButtonDialog();
        } else {
            Commit();
        }
        return true;
    case Qt::Key_Space:
        if (ButtonKind(kind)) {
            RunButtonDialog();
            return true;
        }
        return false;
    case Qt::Key_Escape:
        HideEditor();
        return true;
    default:
        break;
    }
    if (!tab && !back) return false;
    switch (kind) {
    case GridKindIpAddress: {
        auto* edit = static_cast<QLineEdit*>(editor.data());
        const int part = IpPartAt(edit->text(), edit->selectionStart() >= 0 ? edit->selectionStart() : edit->cursorPosition());
        const int next = part + (tab ? 1 : -1);
        // Stepping past either end closes the field and drops the edit; an address is stored by
        // Enter or the wheel.
        if (next < 0 || next > 3) {
            HideEditor();
        } else {
            SelectIpPart(edit, next);
        }
        return true;
    }
    case GridKindDate:
    case GridKindTime:
        Commit();
        return true;
    case GridKindDateTime:
        // Tab goes from date to time and Shift+Tab back again. The focus check keeps the editor
        // open because the focus stays within one of the two pickers. Leaving the pair in either
        // direction commits both.
        if (tab && Within(watched, editor)) {
            editor2->setFocus();
        } else if (back && editor2 && Within(watched, editor2)) {
            editor->setFocus();
        } else {
            Commit();
        }
        return true;
    default:
        // Tab leaves the field and drops the edit; Shift+Tab keeps it.
        if (back && !ButtonKind(kind)) {
            Commit();
        } else {
            HideEditor();
        }
        return true;
    }
}

// Runs the dialog of a button kind and stores the choice. Cancel keeps a colour or font but
// empties a file path or folder, and the target is notified in each case.
void CPropertyGrid::SImpl::RunButtonDialog() {
    if (editorStore < 0) return;
    const int index = editorStore;
    SGridItem& item = store[size_t(index)];
    switch (item.kind) {
    case GridKindColour: {
        // Black is the starting colour when the stored text yields none.
        u32 colour = 0;
        ParseColourText(item.value, &colour);
        if (dialogs->ChooseColour(q, &colour, customColours)) item.value = ColourText(colour);
        break;
    }
    case GridKindFont: {
        SGridFontSpec font{};
        ParseFontText(item.value, &font);
        if (dialogs->ChooseFont(q, &font)) item.value = FontText(font);
        break;
    }
    case GridKindFile: {
        SGridFileParts parts = ParseFileDescription(item.extra);
        QString folder = parts.path;
        // Either kind of slash ends the folder part: "C:/a/b.txt" opens the dialog in "C:/a". A
        // path without a slash gives an empty folder.
        const int slash = int(std::max(folder.lastIndexOf(QLatin1Char('/')), folder.lastIndexOf(QLatin1Char('\\'))));
        folder = slash >= 0 ? folder.left(slash) : QString();
        QString chosen;
        const bool ok = dialogs->ChooseFile(
            q, parts.title.isEmpty() ? QStringLiteral("Select file") : parts.title, folder,
            FileDialogFilter(parts.filter),
            parts.defaultExtension.isEmpty() ? QStringLiteral("txt") : parts.defaultExtension, &chosen);
        // Only a file that exists is taken; Cancel empties the path.
        if (!ok) {
            parts.path.clear();
        } else if (QFileInfo(chosen).isFile()) {
            parts.path = chosen;
        }
        // The path is held twice, as the value and inside the description text in `extra`, from
        // which the next dialog starts; both must be updated together.
        item.value = parts.path;
        item.extra = FileDescriptionText(parts);
        break;
    }
    case GridKindFolder: {
        QString chosen;
        const bool ok = dialogs->ChooseFolder(q, item.value, &chosen);
        if (!ok) {
            item.value.clear();
        } else if (QFileInfo(chosen).isDir()) {
            item.value = chosen;
        }
        break;
    }
    default:
        return;
    }
    HideEditor();
    // Asked for explicitly, because the focus check may already have hidden the button while the
    // dialog was open, and HideEditor returns the focus only if the grid still had it.
    list->setFocus();
    const int row = q->RowOfStoreIndex(index);
    if (row >= 0) model->RowChanged(row);
    Notify(index);
}
