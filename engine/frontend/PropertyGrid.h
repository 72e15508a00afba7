#pragma once
// The property grid: a list of named properties in two columns (name and value), grouped under
// collapsible category rows, with an in-place editor for each kind of value and an optional
// description pane and tooltips. A dialog template places it as a control of class
// "PropertyGridCtl". Its interface follows the list box it grew from: AddItem appends a property
// and answers its store index (its position in insertion order), ItemData reads one back in its
// kind's form, and every change the user may have made is reported to the notification target
// with the item's store index.
#include "varnel/VarnelTypes.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

class QTreeView;
class QLabel;

/// Kinds of property and their editors.
enum GridItemKind : int {
    GridKindText = 0,          ///< edit field
    GridKindList = 1,          ///< drop-down list of the choices
    GridKindEditableList = 2,  ///< drop-down list with an edit field
    GridKindReadOnly = 3,      ///< no editor
    GridKindColour = 4,        ///< "..." button, colour dialog
    GridKindFont = 5,          ///< "..." button, font dialog
    GridKindFile = 6,          ///< "..." button, open-file dialog
    GridKindFolder = 7,        ///< "..." button, folder browser
    GridKindCheck = 8,         ///< check box drawn in the row
    GridKindIpAddress = 9,     ///< IP address field
    GridKindDate = 10,         ///< date picker
    GridKindTime = 11,         ///< time picker
    GridKindDateTime = 12,     ///< date and time pickers side by side
    GridKindNumber = 13,       ///< edit field for digits
    GridKindCategory = 99,     ///< a category row (never accepted from clients)
};

/// What a client passes to add or replace a property. Strings may be null (stored as empty).
struct SGridItemSpec {
    const wchar_t* category;     ///< empty: the category of items without one
    const wchar_t* name;
    const wchar_t* extra;        ///< list kinds: the choices, each ended by a null, the list by an empty string
    const wchar_t* description;
    intptr_t value;              ///< by kind: a string, a colour, a font or file record, a flag, an address, a time
    int kind;                    ///< GridItemKind
};

/// A font: the fields of the system's logical font, then its colour (red in the low byte).
struct SGridFontSpec {
    i32 height;  ///< negative: the character height in pixels
    i32 width;
    i32 escapement;
    i32 orientation;
    i32 weight;
    u8 italic;
    u8 underline;
    u8 strikeOut;
    u8 charSet;
    u8 outPrecision;
    u8 clipPrecision;
    u8 quality;
    u8 pitchAndFamily;
    wchar_t faceName[32];
    u32 colour;
};

/// A file property: the dialog's title, the path, the filter (pairs of description and pattern,
/// each ended by a null, the list by an empty string) and the default extension.
struct SGridFileSpec {
    const wchar_t* title;
    const wchar_t* path;
    const wchar_t* filter;
    const wchar_t* defaultExtension;
};

/// A date and time (the fields of the system's time record; the grid uses year, month, day,
/// hour, minute and second).
struct SGridTime {
    u16 year;
    u16 month;
    u16 dayOfWeek;
    u16 day;
    u16 hour;
    u16 minute;
    u16 second;
    u16 milliseconds;
};

/// The change notification.
inline constexpr u32 GridValueChanged = 1066;
struct SGridNotify {
    void* sender;          ///< the grid
    uintptr_t id;          ///< the grid's control id
    u32 code;              ///< GridValueChanged
    intptr_t storeIndex;   ///< the item that may have changed
};

/// Least row height.
inline constexpr int kGridMinimumRowHeight = 20;

/// The dialogs behind the "..." button: the toolkit's, or a test's own. Each returns whether the
/// user chose (OK), and on OK has written the choice.
class IGridDialogs {
public:
    virtual ~IGridDialogs() = default;
    virtual bool ChooseColour(QWidget* owner, u32* colour, u32 customColours[16]) = 0;
    virtual bool ChooseFont(QWidget* owner, SGridFontSpec* font) = 0;
    virtual bool ChooseFile(QWidget* owner, const QString& title, const QString& folder, const QString& filter,
                            const QString& defaultExtension, QString* path) = 0;
    virtual bool ChooseFolder(QWidget* owner, const QString& start, QString* path) = 0;
};
/// The toolkit's colour, font, file and folder dialogs.
IGridDialogs& SystemGridDialogs();

class CPropertyGrid : public QWidget {
public:
    /// A grid whose "..." buttons ask the user with `dialogs` (kept by reference).
    explicit CPropertyGrid(QWidget* parent = nullptr, IGridDialogs& dialogs = SystemGridDialogs());
    ~CPropertyGrid() override;

    /// Appends a property (a category row of its name first, collapsed, unless one of that name
    /// in any letter case exists); its store index, or -2 for a category kind.
    int AddItem(const SGridItemSpec* request);
    /// Removes a property; the count left, or -1 for a bad index.
    int DeleteItem(int storeIndex);
    /// Removes every property and category.
    void ResetContent();
    /// Selects a shown property (a check item becomes highlighted); its row, or -1 when it is a
    /// category, absent or not shown.
    int SetCurSel(int storeIndex);
    /// 1 selected, 0 not (or not shown), -1 for a bad index.
    int GetSel(int storeIndex) const;
    /// Store index of the selected property, -1 when none (or a category) is selected.
    int GetCurSel() const;
    int GetCount() const;
    /// The property in its kind's form; null for a bad index. The record and everything it points
    /// to stay valid until the next call.
    const SGridItemSpec* ItemData(int storeIndex);
    /// Replaces a property (a category kind is refused); its store index, or -1.
    int SetItemData(int storeIndex, const SGridItemSpec* request);
    /// Row height: below 20 is refused (-1), else 0.
    int SetItemHeight(int height);
    int GetItemHeight() const;
    /// Rectangle of a row of the shown list (empty for a row that does not exist).
    QRect ItemRect(int row) const;
    /// Expands (collapses) every category, or those named in `names` (each ended by a null, the
    /// list by an empty string).
    void ExpandCategories(const wchar_t* names);
    void CollapseCategories(const wchar_t* names);
    void ShowTooltips(bool on);
    void ShowDescription(bool on);

    /// Where notifications go: the control id and the shared record.
    void SetNotifyTarget(std::function<void(uintptr_t id, const SGridNotify* notify)> target);
    /// The grid's control id (from its object name "id<number>").
    uintptr_t ControlId() const;

    // What the tests and the panels look at.
    QTreeView* List() const;
    QLabel* DescriptionPane() const;
    /// Rows shown (category rows and the items of expanded categories).
    int ShownRowCount() const;
    /// Store index of a shown row, -1 for a category row.
    int StoreIndexOfRow(int row) const;
    /// Row of a shown property, -1.
    int RowOfStoreIndex(int storeIndex) const;
    /// The stored value text of a property, and for check items its highlight ("T" or "F").
    QString ValueText(int storeIndex) const;
    QString HighlightText(int storeIndex) const;
    /// The open editor, or null.
    QWidget* Editor() const;
    /// The name column's width.
    int NameColumnWidth() const;
    void SetNameColumnWidth(int width);

    struct SImpl;

protected:
    void resizeEvent(QResizeEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void showEvent(QShowEvent* e) override;

private:
    std::unique_ptr<SImpl> d;
};
