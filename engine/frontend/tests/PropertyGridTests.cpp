// The property grid and its in-place editors.
#include "FrontEndTestSupport.h"

#include "frontend/PropertyGrid.h"
#include "frontend/PropertyGridItems.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cwchar>
#include <functional>
#include <string>
#include <vector>

namespace {

// Drives the property grid as a client and as a user, in a window that is really shown. Items go
// in as request records, a row is selected, Tab opens its editor, and the outcome is read back
// through ItemData or ValueText. Two kinds of number run side by side: the store index of an item,
// and its row on screen, which counts category rows too. Notifications collect in a list, so cases
// check who was told as well as what changed. The dialogs behind the buttons are replaced by
// functions that a case sets before it clicks.
std::wstring W(const QString& s) { return s.toStdWString(); }

// The dialogs behind the grid's buttons: a case's answers, the toolkit's where it gives none.
class CTestGridDialogs final : public IGridDialogs {
public:
    std::function<bool(QWidget*, u32*, u32*)> chooseColour;
    std::function<bool(QWidget*, SGridFontSpec*)> chooseFont;
    std::function<bool(QWidget*, const QString&, const QString&, const QString&, const QString&, QString*)> chooseFile;
    std::function<bool(QWidget*, const QString&, QString*)> chooseFolder;

    // As a parameter, custom[16] is a plain pointer, which is why it can be passed on as the u32*
    // of the function type. The length of 16 is known only by agreement.
    bool ChooseColour(QWidget* owner, u32* colour, u32 custom[16]) override {
        return chooseColour ? chooseColour(owner, colour, custom)
                            : SystemGridDialogs().ChooseColour(owner, colour, custom);
    }
    bool ChooseFont(QWidget* owner, SGridFontSpec* font) override {
        return chooseFont ? chooseFont(owner, font) : SystemGridDialogs().ChooseFont(owner, font);
    }
    bool ChooseFile(QWidget* owner, const QString& title, const QString& folder, const QString& filter,
                    const QString& extension, QString* path) override {
        return chooseFile ? chooseFile(owner, title, folder, filter, extension, path)
                          : SystemGridDialogs().ChooseFile(owner, title, folder, filter, extension, path);
    }
    bool ChooseFolder(QWidget* owner, const QString& start, QString* path) override {
        return chooseFolder ? chooseFolder(owner, start, path) : SystemGridDialogs().ChooseFolder(owner, start, path);
    }
};

// The grid sits in holder and holder in outer. The Escape case needs both levels, because there
// the grid closes the parent of its holder.
class PropertyGridTest : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        outer = std::make_unique<QWidget>();
        outer->resize(400, 300);
        holder = new QWidget(outer.get());
        auto* layout = new QVBoxLayout(outer.get());
        layout->addWidget(holder);
        auto* inner = new QVBoxLayout(holder);
        grid = new CPropertyGrid(holder, gridDialogs);
        // The callback below expects the id 1033, the number in this name, so the two have to
        // change together.
        grid->setObjectName("id1033");
        inner->addWidget(grid);
        // These expectations run on each notification, so a wrong id, code or sender fails
        // whichever case caused it.
        grid->SetNotifyTarget([this](uintptr_t id, const SGridNotify* n) {
            EXPECT_EQ(id, 1033u);
            EXPECT_EQ(n->code, GridValueChanged);
            EXPECT_EQ(n->sender, grid);
            notified.push_back(int(n->storeIndex));
        });
        outer->show();
        QApplication::setActiveWindow(outer.get());
        grid->List()->setFocus();
        // Lets the events of showing and focusing be handled before a case sends its first key.
        Pump(5);
    }
    void TearDown() override {
        // Deleting outer deletes holder and grid, its Qt children. This cannot wait for the
        // destructors: notified and gridDialogs are declared after outer and would be destroyed
        // before it, while the grid's callback and dialogs still refer to them.
        outer.reset();
        Pump(2);
        FrontEndTest::TearDown();
    }
    // The value is a plain number for checks, colours and addresses, and otherwise the address of
    // a string or a record. The result is the store index, or a negative number if the item is
    // refused. Note that the record takes extra and description before value and kind, unlike the
    // parameters here.
    int Add(const wchar_t* category, const wchar_t* name, intptr_t value, int kind, const wchar_t* extra = nullptr,
            const wchar_t* description = L"") {
        const SGridItemSpec request{category, name, extra, description, value, kind};
        return grid->AddItem(&request);
    }
    // Usable only where the value is the address of a string. The index must exist, since ItemData
    // returns null for a bad one.
    QString Text(int index) { return QString::fromWCharArray(reinterpret_cast<const wchar_t*>(grid->ItemData(index)->value)); }
    // Selects an item (expanding everything) and opens its editor with Tab.
    QWidget* Edit(int index) {
        // SetCurSel answers -1 for an item in a collapsed category, so everything is opened first.
        grid->ExpandCategories(nullptr);
        EXPECT_GE(grid->SetCurSel(index), 0);
        QTest::keyClick(grid->List(), Qt::Key_Tab);
        Pump(1);
        // Null if Tab opened no editor, as happens on a read-only item.
        return grid->Editor();
    }
    void Key(QWidget* w, Qt::Key key, Qt::KeyboardModifiers m = Qt::NoModifier) { QTest::keyClick(w, key, m); }

    std::unique_ptr<QWidget> outer;
    // holder and grid are borrowed pointers into the widget tree that outer owns.
    QWidget* holder = nullptr;
    CPropertyGrid* grid = nullptr;
    // Store indices in the order the notifications came, with repeats kept.
    std::vector<int> notified;
    CTestGridDialogs gridDialogs;
};

TEST_F(PropertyGridTest, CategoriesMergeWithoutRegardToCaseAndStartCollapsed) {
    EXPECT_EQ(Add(L"Colours", L"Background", intptr_t(L"x"), GridKindText), 0);
    // Store indices follow the order of adding, whatever the category: this item joins "Colours"
    // and is still simply number 1.
    EXPECT_EQ(Add(L"COLOURS", L"Foreground", intptr_t(L"y"), GridKindText), 1);
    EXPECT_EQ(Add(L"Sizes", L"Width", intptr_t(L"3"), GridKindNumber), 2);
    EXPECT_EQ(Add(L"colours", L"Border", intptr_t(L"z"), GridKindText), 3);
    EXPECT_EQ(grid->GetCount(), 4);
    // Only the two category rows until a category is expanded.
    ASSERT_EQ(grid->ShownRowCount(), 2);
    EXPECT_EQ(grid->StoreIndexOfRow(0), -1);
    EXPECT_EQ(grid->List()->model()->index(0, 0).data().toString(), "Colours");  // the first spelling
    EXPECT_EQ(grid->List()->model()->index(1, 0).data().toString(), "Sizes");
    EXPECT_EQ(grid->SetCurSel(0), -1);  // not shown
    EXPECT_EQ(grid->GetSel(0), 0);

    // Names are separated by nulls and an empty name ends the list. The written \0 ends "sizes",
    // and the literal's own terminator supplies the empty name.
    grid->ExpandCategories(L"sizes\0");
    EXPECT_EQ(grid->ShownRowCount(), 3);
    // The rows are now Colours, Sizes and Width, so store index 2 happens to be row 2 as well.
    EXPECT_EQ(grid->RowOfStoreIndex(2), 2);
    grid->ExpandCategories(nullptr);
    ASSERT_EQ(grid->ShownRowCount(), 6);
    // Under each category its items in store order.
    const int order[] = {-1, 0, 1, 3, -1, 2};
    for (int r = 0; r < 6; ++r) EXPECT_EQ(grid->StoreIndexOfRow(r), order[r]) << r;

    // A new item of an expanded category joins it at once.
    EXPECT_EQ(Add(L"Colours", L"Shadow", intptr_t(L"w"), GridKindText), 4);
    // Rows 1 to 3 hold items 0, 1 and 3, so the new one takes row 4 and the Sizes row moves down
    // to 5.
    EXPECT_EQ(grid->RowOfStoreIndex(4), 4);
    // Sizes stays open, so the two category rows and Width remain, which makes 3.
    grid->CollapseCategories(L"COLOURS\0");
    EXPECT_EQ(grid->ShownRowCount(), 3);
    grid->CollapseCategories(nullptr);
    EXPECT_EQ(grid->ShownRowCount(), 2);
}

TEST_F(PropertyGridTest, KeysAndDoubleClicksOpenAndCloseCategories) {
    for (int i = 0; i < 5; ++i) Add(L"A", (L"a" + std::to_wstring(i)).c_str(), intptr_t(L"v"), GridKindText);
    Add(L"B", L"b", intptr_t(L"v"), GridKindText);
    QTreeView* list = grid->List();
    list->setCurrentIndex(list->model()->index(0, 0));
    Key(list, Qt::Key_Right);
    // Two category rows and the five items of A make 7, as B stays closed.
    EXPECT_EQ(grid->ShownRowCount(), 7);
    Key(list, Qt::Key_Left);
    EXPECT_EQ(grid->ShownRowCount(), 2);
    const QRect row = list->visualRect(list->model()->index(0, 0));
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
    EXPECT_EQ(grid->ShownRowCount(), 7);
    // Page Down goes to the last row, Page Up to the first.
    Key(list, Qt::Key_PageDown);
    // Row 6 is the category row of B: paging counts category rows too.
    EXPECT_EQ(list->currentIndex().row(), 6);
    Key(list, Qt::Key_PageUp);
    EXPECT_EQ(list->currentIndex().row(), 0);
}

TEST_F(PropertyGridTest, RowsBelowTwentyPixelsAreRefused) {
    Add(L"A", L"a", intptr_t(L"v"), GridKindText);
    grid->ExpandCategories(nullptr);
    EXPECT_EQ(grid->GetItemHeight(), 20);
    // A refused height gives -1 and leaves the old one in force, while an accepted height gives 0.
    EXPECT_EQ(grid->SetItemHeight(19), -1);
    EXPECT_EQ(grid->SetItemHeight(0), -1);
    EXPECT_EQ(grid->GetItemHeight(), 20);
    // The view lays its rows out while events run, so ItemRect is read only after a pump. ItemRect
    // takes a row, and row 1 is the item below its category.
    Pump(1);
    EXPECT_EQ(grid->ItemRect(1).height(), 20);
    EXPECT_EQ(grid->SetItemHeight(26), 0);
    Pump(1);
    EXPECT_EQ(grid->GetItemHeight(), 26);
    EXPECT_EQ(grid->ItemRect(1).height(), 26);
    // There are just two rows here. A row that does not exist gives an empty rectangle.
    EXPECT_TRUE(grid->ItemRect(5).isEmpty());
}

TEST_F(PropertyGridTest, BadIndicesAndTheCategoryKindAreRefused) {
    const SGridItemSpec category{L"A", L"x", nullptr, nullptr, 0, GridKindCategory};
    // The category kind has a code of its own, -2, apart from the -1 for an unknown kind or a null
    // request. Category rows come about through the items that name them.
    EXPECT_EQ(grid->AddItem(&category), -2);
    const SGridItemSpec unknown{L"A", L"x", nullptr, nullptr, 0, 57};
    EXPECT_EQ(grid->AddItem(&unknown), -1);
    EXPECT_EQ(grid->AddItem(nullptr), -1);
    EXPECT_EQ(grid->GetCount(), 0);
    EXPECT_EQ(grid->ShownRowCount(), 0);
    EXPECT_EQ(grid->ItemData(0), nullptr);
    EXPECT_EQ(grid->ItemData(-1), nullptr);
    EXPECT_EQ(grid->DeleteItem(0), -1);
    // GetSel tells a bad index (-1) from an item that is merely not selected (0).
    EXPECT_EQ(grid->GetSel(3), -1);
    EXPECT_EQ(grid->SetCurSel(3), -1);
    EXPECT_EQ(grid->GetCurSel(), -1);
    Add(L"A", L"a", intptr_t(L"v"), GridKindText);
    // SetItemData answers the category kind with -1, not with the -2 that AddItem gives. The old
    // item has to survive the refusal, as the text below shows.
    EXPECT_EQ(grid->SetItemData(0, &category), -1);
    EXPECT_EQ(grid->SetItemData(1, &unknown), -1);
    EXPECT_EQ(Text(0), "v");
}

TEST_F(PropertyGridTest, StoreOperations) {
    Add(L"A", L"a", intptr_t(L"1"), GridKindText);
    Add(L"B", L"b", intptr_t(L"2"), GridKindText);
    Add(L"A", L"c", intptr_t(L"3"), GridKindText, nullptr, L"the third");
    grid->ExpandCategories(nullptr);
    grid->ShowDescription(true);
    ASSERT_NE(grid->DescriptionPane(), nullptr);
    EXPECT_GE(grid->SetCurSel(2), 0);
    EXPECT_EQ(grid->GetCurSel(), 2);
    EXPECT_EQ(grid->GetSel(2), 1);
    EXPECT_EQ(grid->GetSel(0), 0);
    EXPECT_EQ(grid->DescriptionPane()->text(), "the third");

    // Deleting shifts the later store indices down.
    EXPECT_EQ(grid->DeleteItem(0), 2);
    EXPECT_EQ(Text(0), "2");
    EXPECT_EQ(Text(1), "3");
    // The selection stays with its item: "c" was number 2 and is now number 1.
    EXPECT_EQ(grid->GetCurSel(), 1);

    // Replacing may move an item to another category.
    const SGridItemSpec moved{L"b", L"c", nullptr, L"moved", intptr_t(L"33"), GridKindText};
    EXPECT_EQ(grid->SetItemData(1, &moved), 1);
    EXPECT_EQ(Text(1), "33");
    // The place is checked relative to the item's own row, so it does not matter whether category
    // A, now empty, still has a row.
    const int row = grid->RowOfStoreIndex(1);
    EXPECT_EQ(grid->StoreIndexOfRow(row - 1), 0);  // now under B, after b
    EXPECT_EQ(QString::fromWCharArray(grid->ItemData(1)->category), "b");  // as the client gave it

    grid->ResetContent();
    EXPECT_EQ(grid->GetCount(), 0);
    EXPECT_EQ(grid->ShownRowCount(), 0);
    // Emptying the grid leaves the description pane in place with no text. Only
    // ShowDescription(false) makes DescriptionPane() return null.
    EXPECT_EQ(grid->DescriptionPane()->text(), "");
    grid->ShowDescription(false);
    EXPECT_EQ(grid->DescriptionPane(), nullptr);
}

TEST_F(PropertyGridTest, TextAndNumberFieldsRoundTrip) {
    const int text = Add(L"A", L"name", intptr_t(L"old"), GridKindText);
    const int number = Add(L"A", L"count", intptr_t(L"12"), GridKindNumber);
    EXPECT_EQ(Text(text), "old");
    auto* edit = qobject_cast<QLineEdit*>(Edit(text));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->objectName(), "id2003");
    EXPECT_EQ(edit->text(), "old");
    EXPECT_EQ(edit->selectedText(), "old");
    // The old text is selected as a whole when the editor opens, so typing replaces it and nothing
    // has to be cleared first.
    QTest::keyClicks(edit, "new value");
    Key(edit, Qt::Key_Return);
    EXPECT_EQ(Text(text), "new value");
    EXPECT_FALSE(edit->isVisible());
    EXPECT_EQ(notified, std::vector<int>{text});

    // Digits only.
    edit = qobject_cast<QLineEdit*>(Edit(number));
    ASSERT_NE(edit, nullptr);
    // The letter and the minus sign are dropped as they are typed, which leaves 456.
    QTest::keyClicks(edit, "4a5-6");
    Key(edit, Qt::Key_Enter);
    EXPECT_EQ(Text(number), "456");

    // Tab drops the edit, Shift+Tab keeps it, Escape drops it without a word.
    notified.clear();
    // The editor is fetched again for each edit, as the earlier one was put away when its edit
    // ended.
    edit = qobject_cast<QLineEdit*>(Edit(text));
    QTest::keyClicks(edit, "dropped");
    Key(edit, Qt::Key_Tab);
    EXPECT_EQ(Text(text), "new value");
    EXPECT_TRUE(notified.empty());
    edit = qobject_cast<QLineEdit*>(Edit(text));
    QTest::keyClicks(edit, "kept");
    Key(edit, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(Text(text), "kept");
    edit = qobject_cast<QLineEdit*>(Edit(text));
    QTest::keyClicks(edit, "escaped");
    Key(edit, Qt::Key_Escape);
    EXPECT_EQ(Text(text), "kept");
    // The list was cleared before the three edits, so its one entry belongs to Shift+Tab: neither
    // Tab nor Escape told the target.
    EXPECT_EQ(notified, std::vector<int>{text});

    // Committing unchanged text still tells the target.
    edit = qobject_cast<QLineEdit*>(Edit(text));
    Key(edit, Qt::Key_Return);
    EXPECT_EQ(notified.size(), 2u);

    // A very long text is kept to 519 characters.
    edit = qobject_cast<QLineEdit*>(Edit(text));
    edit->setText(QString(700, 'q'));
    Key(edit, Qt::Key_Return);
    EXPECT_EQ(Text(text).size(), 519);
}

TEST_F(PropertyGridTest, ListsRoundTrip) {
    // "green" stands in the list twice to show that the combo box offers it once. The final \0 and
    // the literal's terminator together end the list.
    const wchar_t choices[] = L"red\0green\0blue\0green\0";
    const int fixed = Add(L"A", L"colour", intptr_t(L"green"), GridKindList, choices);
    const int editable = Add(L"A", L"shade", intptr_t(L"teal"), GridKindEditableList, choices);
    const SGridItemSpec* data = grid->ItemData(fixed);
    EXPECT_EQ(std::wstring(data->extra), L"red");  // the list, null-separated
    // "red" takes three characters and a null, so the next choice starts at offset 4.
    EXPECT_EQ(std::wstring(data->extra + 4), L"green");
    auto* combo = qobject_cast<QComboBox*>(Edit(fixed));
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->objectName(), "id2008");
    EXPECT_FALSE(combo->isEditable());
    EXPECT_EQ(combo->count(), 3);  // each choice once
    EXPECT_EQ(combo->currentText(), "green");
    // With the repeated "green" left out, the entries are red 0, green 1 and blue 2.
    combo->setCurrentIndex(2);
    Key(combo, Qt::Key_Return);
    EXPECT_EQ(Text(fixed), "blue");

    combo = qobject_cast<QComboBox*>(Edit(editable));
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->objectName(), "id2009");
    EXPECT_EQ(combo->currentText(), "teal");  // no such entry: the text is shown as typed
    EXPECT_EQ(combo->lineEdit()->selectedText(), "teal");
    // "navy" is not among the choices either. The editable kind takes free text, while the fixed
    // kind allows no typing.
    combo->lineEdit()->setText("navy");
    Key(combo->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(Text(editable), "navy");
}

TEST_F(PropertyGridTest, ReadOnlyItemsHaveNoEditor) {
    const int index = Add(L"A", L"fixed", intptr_t(L"v"), GridKindReadOnly);
    // Tab finds nothing to open here, and the focus has to stay on the list so that the keyboard
    // goes on working.
    EXPECT_EQ(Edit(index), nullptr);
    EXPECT_TRUE(grid->List()->hasFocus());
    EXPECT_TRUE(notified.empty());
}

TEST_F(PropertyGridTest, ColoursRoundTripAndTheirDialogKeepsTheValueWhenCancelled) {
    // A colour is packed with its first number in the lowest byte: 10, 20 and 30 make 0x1E140A,
    // and ValueText lists the bytes from the lowest up.
    const int index = Add(L"A", L"ink", intptr_t(10 | 20 << 8 | 30 << 16), GridKindColour);
    EXPECT_EQ(grid->ValueText(index), "10,20,30");
    EXPECT_EQ(grid->ItemData(index)->value, intptr_t(10 | 20 << 8 | 30 << 16));
    // The function below captures nothing and shares these variables with the case because they
    // are static. They outlive the case, so ok is set back to true at the end.
    static u32 offered = 0;
    static bool ok = true;
    static u32 seen = 0;
    gridDialogs.chooseColour = [](QWidget*, u32* colour, u32 custom[16]) {
        seen = *colour;
        custom[0] = 0x123456;
        // On a cancel the colour is left as it came in, as a real dialog would leave it.
        if (ok) *colour = offered;
        return ok;
    };
    auto* button = qobject_cast<QToolButton*>(Edit(index));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "...");
    EXPECT_LE(button->width(), 17);
    offered = 255 | 128 << 8;
    QTest::mouseClick(button, Qt::LeftButton);
    // The dialog is offered the item's present colour as its start value.
    EXPECT_EQ(seen, u32(10 | 20 << 8 | 30 << 16));
    EXPECT_EQ(grid->ValueText(index), "255,128,0");
    EXPECT_EQ(notified, std::vector<int>{index});
    ok = false;
    button = qobject_cast<QToolButton*>(Edit(index));
    Key(button, Qt::Key_Return);  // Enter on the button acts as a click
    EXPECT_EQ(grid->ValueText(index), "255,128,0");
    EXPECT_EQ(notified.size(), 2u);  // told in either case
    ok = true;
}

TEST_F(PropertyGridTest, FontsRoundTrip) {
    SGridFontSpec font{};
    font.height = -16;
    font.weight = 700;
    font.italic = 1;
    font.charSet = 255;
    font.pitchAndFamily = 34;
    wcscpy(font.faceName, L"DejaVu Sans");
    // Packed like the colour items: 0x0000FF is 255 in the lowest byte, and the text form prints
    // the whole number as "Color: 255".
    font.colour = 0x0000FF;
    const int index = Add(L"A", L"font", reinterpret_cast<intptr_t>(&font), GridKindFont);
    // The text is compared character by character, including the line ends and the two spaces
    // after "Orientation:".
    EXPECT_EQ(grid->ValueText(index),
              "Height: -16\r\n Width: 0\r\n Escapement: 0\r\n Orientation:  0\r\n Weight: 700\r\n Italic: 1\r\n "
              "Underline: 0\r\n StrikeOut: 0\r\n CharSet: 255\r\n OutPrecision: 0\r\n ClipPrecision: 0\r\n Quality: 0\r\n "
              "PitchAndFamily: 34\r\n FaceName: DejaVu Sans\r\n Color: 255");
    const auto* back = reinterpret_cast<const SGridFontSpec*>(grid->ItemData(index)->value);
    EXPECT_EQ(back->height, -16);
    EXPECT_EQ(back->weight, 700);
    EXPECT_EQ(back->italic, 1);
    EXPECT_EQ(back->charSet, 255);
    EXPECT_EQ(std::wstring(back->faceName), L"DejaVu Sans");
    EXPECT_EQ(back->colour, 0xFFu);
    grid->ExpandCategories(nullptr);
    // The list shows a short form instead of the whole text. A height of -16 means 16 pixels,
    // which at 96 dots per inch are 16 * 72 / 96 = 12 points.
    EXPECT_EQ(grid->List()->model()->index(grid->RowOfStoreIndex(index), 1).data().toString(), "DejaVu Sans 12");

    // Only two fields are changed. The others must come through the dialog as they were, which the
    // colour shows below.
    gridDialogs.chooseFont = [](QWidget*, SGridFontSpec* f) {
        f->height = -20;
        wcscpy(f->faceName, L"Other Face");
        return true;
    };
    QTest::mouseClick(qobject_cast<QToolButton*>(Edit(index)), Qt::LeftButton);
    // Read again after the edit, because a pointer taken from ItemData earlier need not describe
    // the changed item.
    back = reinterpret_cast<const SGridFontSpec*>(grid->ItemData(index)->value);
    EXPECT_EQ(back->height, -20);
    EXPECT_EQ(back->colour, 0xFFu);  // kept
    EXPECT_EQ(std::wstring(back->faceName), L"Other Face");

    // A face name of 32 characters or more keeps 31 and still reads back whole.
    wcscpy(font.faceName, L"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");  // 31
    SGridFontSpec longer = font;
    // The alphabet and seven digits make 33 characters. The first 32, up to '5', fill the field
    // and leave no room for a terminator, so the grid has to cut at 31, after the '4', and end the
    // name itself.
    const std::wstring name33 = L"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456";
    wmemcpy(longer.faceName, name33.c_str(), 32);  // no terminator in the record
    const int cut = Add(L"A", L"long", reinterpret_cast<intptr_t>(&longer), GridKindFont);
    back = reinterpret_cast<const SGridFontSpec*>(grid->ItemData(cut)->value);
    EXPECT_EQ(std::wstring(back->faceName), L"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
    EXPECT_EQ(back->colour, 0xFFu);
}

TEST_F(PropertyGridTest, FilesRoundTripAndOnlyAFileThatExistsIsTaken) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString existing = dir.filePath("input.txt");
    QFile f(existing);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // old.txt is never created: a path given by the client is taken as it is, and existence
    // matters only for a path chosen in the dialog.
    const std::wstring start = W(dir.filePath("old.txt"));
    // The filter is a list of label and pattern pairs, separated by nulls and ended by an empty
    // string.
    const SGridFileSpec file{L"Pick input", start.c_str(), L"Text files\0*.txt\0All\0*.*\0", L"txt"};
    const int index = Add(L"A", L"input", reinterpret_cast<intptr_t>(&file), GridKindFile);
    EXPECT_EQ(grid->ValueText(index), dir.filePath("old.txt"));
    const auto* back = reinterpret_cast<const SGridFileSpec*>(grid->ItemData(index)->value);
    EXPECT_EQ(std::wstring(back->title), L"Pick input");
    EXPECT_EQ(std::wstring(back->path), start);
    EXPECT_EQ(std::wstring(back->filter), L"Text files");
    // The offsets count each string with its null: 10 + 1 = 11, then 5 + 1 more gives 17, 3 + 1
    // gives 21 and 3 + 1 gives 25, where the empty string ends the list.
    EXPECT_EQ(std::wstring(back->filter + 11), L"*.txt");
    EXPECT_EQ(std::wstring(back->filter + 17), L"All");
    EXPECT_EQ(std::wstring(back->filter + 21), L"*.*");
    EXPECT_EQ(back->filter[25], L'\0');
    EXPECT_EQ(std::wstring(back->defaultExtension), L"txt");

    static QString offered, title, folder, filter, extension;
    static bool ok = true;
    // Records what the grid asks the dialog for, so that the conversion of the stored record can
    // be checked apart from the answer.
    gridDialogs.chooseFile = [](QWidget*, const QString& t, const QString& d, const QString& fl, const QString& e,
                                QString* path) {
        title = t;
        folder = d;
        filter = fl;
        extension = e;
        if (ok) *path = offered;
        return ok;
    };
    offered = existing;
    QTest::mouseClick(qobject_cast<QToolButton*>(Edit(index)), Qt::LeftButton);
    EXPECT_EQ(title, "Pick input");
    // The dialog starts in the folder part of the stored path, dir.path()/old.txt without its file
    // name.
    EXPECT_EQ(folder, dir.path());
    // Each pair becomes "label (pattern)" and the pairs are joined with ";;", the form in which
    // Qt's file dialog takes its filters.
    EXPECT_EQ(filter, "Text files (*.txt);;All (*.*)");
    EXPECT_EQ(extension, "txt");
    EXPECT_EQ(grid->ValueText(index), existing);
    back = reinterpret_cast<const SGridFileSpec*>(grid->ItemData(index)->value);
    EXPECT_EQ(std::wstring(back->path), W(existing));  // the description follows the path

    // A path that is not there is refused, nothing changes; the target is still told.
    offered = dir.filePath("missing.txt");
    QTest::mouseClick(qobject_cast<QToolButton*>(Edit(index)), Qt::LeftButton);
    EXPECT_EQ(grid->ValueText(index), existing);
    EXPECT_EQ(notified.size(), 2u);

    // Cancel empties the path.
    ok = false;
    // A cancelled file dialog changes the value, whereas a cancelled colour dialog keeps it.
    QTest::mouseClick(qobject_cast<QToolButton*>(Edit(index)), Qt::LeftButton);
    EXPECT_EQ(grid->ValueText(index), "");
    back = reinterpret_cast<const SGridFileSpec*>(grid->ItemData(index)->value);
    EXPECT_EQ(std::wstring(back->path), L"");
    EXPECT_EQ(notified.size(), 3u);
    ok = true;

    // Without a title, filter and extension the dialog gets its defaults.
    const SGridFileSpec bare{nullptr, nullptr, nullptr, nullptr};
    const int plain = Add(L"A", L"plain", reinterpret_cast<intptr_t>(&bare), GridKindFile);
    // offered still names the file that does not exist, so no path is taken here. Only the
    // arguments the dialog received are of interest.
    QTest::mouseClick(qobject_cast<QToolButton*>(Edit(plain)), Qt::LeftButton);
    EXPECT_EQ(title, "Select file");
    EXPECT_EQ(filter, "All Files (*.*)");
    EXPECT_EQ(extension, "txt");
}

TEST_F(PropertyGridTest, FoldersRoundTrip) {
    QTemporaryDir dir;
    const std::wstring start = W(dir.path());
    const int index = Add(L"A", L"out", intptr_t(start.c_str()), GridKindFolder);
    EXPECT_EQ(Text(index), dir.path());
    static QString offered, seenStart;
    static bool ok = true;
    gridDialogs.chooseFolder = [](QWidget*, const QString& s, QString* path) {
        seenStart = s;
        if (ok) *path = offered;
        return ok;
    };
    // The folder is created because a chosen folder has to exist; "not-there" below is refused for
    // that reason.
    QDir(dir.path()).mkdir("sub");
    offered = dir.filePath("sub");
    QTest::mouseClick(qobject_cast<QToolButton*>(Edit(index)), Qt::LeftButton);
    EXPECT_EQ(seenStart, dir.path());
    EXPECT_EQ(Text(index), dir.filePath("sub"));
    offered = dir.filePath("not-there");
    QTest::mouseClick(qobject_cast<QToolButton*>(Edit(index)), Qt::LeftButton);
    EXPECT_EQ(Text(index), dir.filePath("sub"));
    ok = false;
    QTest::mouseClick(qobject_cast<QToolButton*>(Edit(index)), Qt::LeftButton);
    EXPECT_EQ(Text(index), "");
    // One notification for each click, whether the folder was taken, refused or cancelled.
    EXPECT_EQ(notified.size(), 3u);
    ok = true;
}

TEST_F(PropertyGridTest, CheckItemsAreHighlightedFirstThenToggled) {
    const int index = Add(L"A", L"on", 5, GridKindCheck);
    const int other = Add(L"A", L"other", 0, GridKindCheck);
    EXPECT_EQ(grid->ItemData(index)->value, 1);  // 5 reads back as 1
    EXPECT_EQ(grid->ValueText(index), "T");
    // A new check item is not highlighted, and its extra text reads "F".
    EXPECT_EQ(std::wstring(grid->ItemData(index)->extra), L"F");
    grid->ExpandCategories(nullptr);
    QTreeView* list = grid->List();
    // The point lies in column 1, the value column, of the item's row.
    const QPoint on = list->visualRect(list->model()->index(grid->RowOfStoreIndex(index), 1)).center();
    // The first click selects and highlights, the next one toggles.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, on);
    EXPECT_EQ(grid->HighlightText(index), "T");
    EXPECT_EQ(grid->ItemData(index)->value, 1);
    EXPECT_TRUE(notified.empty());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, on);
    EXPECT_EQ(grid->ItemData(index)->value, 0);
    EXPECT_EQ(notified, std::vector<int>{index});
    // The highlight outlasts a toggle, so Space and Enter go on switching without another click.
    Key(list, Qt::Key_Space);
    EXPECT_EQ(grid->ItemData(index)->value, 1);
    Key(list, Qt::Key_Return);
    EXPECT_EQ(grid->ItemData(index)->value, 0);
    // Tab and Escape take the highlight away; then Space does nothing.
    Key(list, Qt::Key_Tab);
    EXPECT_EQ(grid->HighlightText(index), "F");
    Key(list, Qt::Key_Space);
    EXPECT_EQ(grid->ItemData(index)->value, 0);
    Key(list, Qt::Key_Tab);
    EXPECT_EQ(grid->HighlightText(index), "T");
    Key(list, Qt::Key_Escape);
    EXPECT_EQ(grid->HighlightText(index), "F");
    // Tab switches the highlight on again from "F", so that Shift+Tab has something to take away.
    Key(list, Qt::Key_Tab);
    Key(list, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(grid->HighlightText(index), "F");
    // Moving to another row takes the highlight with it.
    Key(list, Qt::Key_Tab);
    grid->SetCurSel(other);
    EXPECT_EQ(grid->HighlightText(index), "F");
    EXPECT_EQ(grid->HighlightText(other), "T");  // selected through the interface: highlighted
    // The three are the second click, the first Space and the Enter. Changes of the highlight
    // alone are not reported.
    EXPECT_EQ(notified.size(), 3u);
}

TEST_F(PropertyGridTest, AddressesRoundTripAndAreTakenOnlyWhole) {
    // The first number is in the highest byte, the reverse of a colour: C0, A8, 01 and 14 are 192,
    // 168, 1 and 20.
    const int index = Add(L"Net", L"host", intptr_t(0xC0A80114u), GridKindIpAddress);
    EXPECT_EQ(grid->ValueText(index), "192.168.1.20");
    EXPECT_EQ(u32(grid->ItemData(index)->value), 0xC0A80114u);
    auto* edit = qobject_cast<QLineEdit*>(Edit(index));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->objectName(), "id2005");
    EXPECT_EQ(edit->selectedText(), "192");
    // Tab walks the four numbers, then leaves without taking the text.
    Key(edit, Qt::Key_Tab);
    EXPECT_EQ(edit->selectedText(), "168");
    // From 168 this Tab goes to the 1 and the next one to the 20, the last of the four.
    Key(edit, Qt::Key_Tab);
    Key(edit, Qt::Key_Tab);
    EXPECT_EQ(edit->selectedText(), "20");
    // setText leaves the cursor at the end, inside the last number, so a single Tab is enough to
    // leave the field.
    edit->setText("10.0.0.1");
    Key(edit, Qt::Key_Tab);
    EXPECT_FALSE(edit->isVisible());
    EXPECT_EQ(grid->ValueText(index), "192.168.1.20");

    edit = qobject_cast<QLineEdit*>(Edit(index));
    edit->setText("10.1.2.3");
    Key(edit, Qt::Key_Return);
    EXPECT_EQ(u32(grid->ItemData(index)->value), 0x0A010203u);
    EXPECT_EQ(notified, std::vector<int>{index});

    // A number above 255, or one missing, is not taken; the target is told all the same.
    for (const char* bad : {"300.1.2.3", "10.1..3", "1.2.3.256", "...."}) {
        edit = qobject_cast<QLineEdit*>(Edit(index));
        edit->setText(bad);
        if (edit->text() != bad) continue;  // the field itself refused it
        Key(edit, Qt::Key_Return);
        EXPECT_EQ(grid->ValueText(index), "10.1.2.3") << bad;
    }
    // One commit from before and one for each of the four bad texts make 5, so the count holds
    // only if the field accepted all four and none took the continue.
    EXPECT_EQ(notified.size(), 5u);
    // The field takes at most three digits a number as they are typed.
    edit = qobject_cast<QLineEdit*>(Edit(index));
    edit->clear();
    // The fourth digit is dropped while the rest goes on as typed, so "1234." becomes "123.".
    QTest::keyClicks(edit, "1234.5.6.7");
    EXPECT_EQ(edit->text(), "123.5.6.7");
    Key(edit, Qt::Key_Escape);
}

TEST_F(PropertyGridTest, DatesAndTimesRoundTrip) {
    // The day is the fourth field, after one that is left 0 here: 2024, 2, 0, 29 is 29 February of
    // a leap year. The hour, minute and second follow.
    const SGridTime date{2024, 2, 0, 29, 0, 0, 0, 0};
    const SGridTime noon{0, 0, 0, 0, 12, 30, 15, 0};
    const SGridTime night{0, 0, 0, 0, 0, 5, 0, 0};
    const SGridTime both{1999, 12, 0, 31, 23, 59, 58, 0};
    const int d = Add(L"When", L"date", reinterpret_cast<intptr_t>(&date), GridKindDate);
    const int t = Add(L"When", L"noon", reinterpret_cast<intptr_t>(&noon), GridKindTime);
    const int n = Add(L"When", L"night", reinterpret_cast<intptr_t>(&night), GridKindTime);
    const int dt = Add(L"When", L"both", reinterpret_cast<intptr_t>(&both), GridKindDateTime);
    // Dates are written month first and times on a 12-hour clock, so 0:05 reads 12:05 AM and 23:59
    // reads 11:59 PM.
    EXPECT_EQ(grid->ValueText(d), "02/29/2024");
    EXPECT_EQ(grid->ValueText(t), "12:30:15 PM");
    EXPECT_EQ(grid->ValueText(n), "12:05:00 AM");
    EXPECT_EQ(grid->ValueText(dt), "12/31/1999 11:59:58 PM");
    // Copies the record out on each call, so no pointer into the store is held across an edit.
    auto time = [&](int index) { return *reinterpret_cast<const SGridTime*>(grid->ItemData(index)->value); };
    EXPECT_EQ(time(d).year, 2024);
    EXPECT_EQ(time(d).month, 2);
    EXPECT_EQ(time(d).day, 29);
    EXPECT_EQ(time(d).hour, 0);
    EXPECT_EQ(time(t).hour, 12);  // noon stays 12
    EXPECT_EQ(time(t).minute, 30);
    EXPECT_EQ(time(t).second, 15);
    EXPECT_EQ(time(t).year, 0);
    EXPECT_EQ(time(n).hour, 0);  // 12 AM is midnight
    EXPECT_EQ(time(dt).year, 1999);
    EXPECT_EQ(time(dt).hour, 23);

    auto* picker = qobject_cast<QDateEdit*>(Edit(d));
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->objectName(), "id2006");
    EXPECT_EQ(picker->date(), QDate(2024, 2, 29));
    picker->setDate(QDate(2025, 7, 4));
    Key(picker, Qt::Key_Return);
    EXPECT_EQ(grid->ValueText(d), "07/04/2025");

    auto* clock = qobject_cast<QTimeEdit*>(Edit(n));
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(clock->time(), QTime(0, 5, 0));
    clock->setTime(QTime(13, 1, 2));
    Key(clock, Qt::Key_Tab);  // a picker's Tab takes the value
    EXPECT_EQ(grid->ValueText(n), "01:01:02 PM");

    // Date and time side by side: Tab goes from the date to the time, then takes both.
    auto* first = qobject_cast<QDateEdit*>(Edit(dt));
    ASSERT_NE(first, nullptr);
    // The time half of the editor is looked up by name among the children of the viewport, because
    // Editor() hands out the date half.
    auto* second = grid->List()->viewport()->findChild<QTimeEdit*>("id2007");
    ASSERT_NE(second, nullptr);
    // QRect::right() is the last pixel inside the rectangle, so right() + 1 is the first one after
    // it: the two fields touch without a gap.
    EXPECT_EQ(first->geometry().right() + 1, second->geometry().left());
    first->setDate(QDate(2000, 1, 1));
    Key(first, Qt::Key_Tab);
    // The date is already changed in its field, but the item keeps its old value until the time is
    // taken with it.
    EXPECT_EQ(grid->ValueText(dt), "12/31/1999 11:59:58 PM");
    second->setTime(QTime(6, 0, 0));
    Key(second, Qt::Key_Tab);
    EXPECT_EQ(grid->ValueText(dt), "01/01/2000 06:00:00 AM");
    // One for each of the three items edited. The Tab from the date to the time is no commit and
    // adds none.
    EXPECT_EQ(notified.size(), 3u);
}

TEST_F(PropertyGridTest, DatesThatDoNotExistAreRefused) {
    // 30 February. The record is well formed field by field, so the refusal takes a check of the
    // calendar and not just of ranges.
    const SGridTime bad{2023, 2, 0, 30, 0, 0, 0, 0};
    EXPECT_EQ(Add(L"When", L"date", reinterpret_cast<intptr_t>(&bad), GridKindDate), -1);
    // Hours run from 0 to 23, so 24 is refused and not read as midnight.
    const SGridTime badTime{0, 0, 0, 0, 24, 0, 0, 0};
    EXPECT_EQ(Add(L"When", L"time", reinterpret_cast<intptr_t>(&badTime), GridKindTime), -1);
    // A null record is refused like a bad date.
    EXPECT_EQ(Add(L"When", L"none", 0, GridKindDate), -1);
    EXPECT_EQ(grid->GetCount(), 0);
    const SGridTime good{2023, 2, 0, 28, 0, 0, 0, 0};
    const int index = Add(L"When", L"date", reinterpret_cast<intptr_t>(&good), GridKindDate);
    const SGridItemSpec replace{L"When", L"date", nullptr, nullptr, reinterpret_cast<intptr_t>(&bad), GridKindDate};
    // A refused replacement leaves the old item whole, which the date below confirms.
    EXPECT_EQ(grid->SetItemData(index, &replace), -1);
    EXPECT_EQ(grid->ValueText(index), "02/28/2023");

    // Typed into the picker: the day that does not exist never becomes the value.
    auto* picker = qobject_cast<QDateEdit*>(Edit(index));
    ASSERT_NE(picker, nullptr);
    // Puts the typing on the day, so that the digits 30 are tried against February.
    picker->setSelectedSection(QDateTimeEdit::DaySection);
    QTest::keyClicks(picker, "30");
    Key(picker, Qt::Key_Return);
    const QString value = grid->ValueText(index);
    // What the picker makes of the digits is its own affair, so the case asks only for a date that
    // exists and is not the 30th.
    EXPECT_TRUE(ParseDateText(value).has_value()) << value.toStdString();
    EXPECT_NE(value, "02/30/2023");

    // The text forms' readers refuse what is no date or time.
    for (const char* text : {"02/30/2023", "13/01/2020", "1/2", "aa/bb/cccc", ""})
        EXPECT_FALSE(ParseDateText(text).has_value()) << text;
    // With AM or PM the hour runs from 1 to 12, so both 13 PM and 00 AM are refused. The others
    // have 60 minutes, hour 25, or no time at all.
    for (const char* text : {"13:00:00 PM", "00:10:00 AM", "12:60:00", "25:00:00", "x"})
        EXPECT_FALSE(ParseTimeText(text).has_value()) << text;
    EXPECT_EQ(ParseTimeText("12:00:00 AM")->hour(), 0);
    EXPECT_EQ(ParseTimeText("12:00:00 PM")->hour(), 12);
    // 7 PM is 7 + 12 = 19, and the letters may be in lower case.
    EXPECT_EQ(ParseTimeText("07:15:00 pm")->hour(), 19);
}

TEST_F(PropertyGridTest, AWheelTurnTakesAndAHiddenGridKeepsTheEdit) {
    const int index = Add(L"A", L"name", intptr_t(L"old"), GridKindText);
    auto* edit = qobject_cast<QLineEdit*>(Edit(index));
    edit->setText("wheeled");
    // An angle of 120 is one notch of a common mouse wheel. The event is sent to the open editor,
    // not to the list.
    QWheelEvent wheel(QPointF(5, 5), edit->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(edit, &wheel);
    EXPECT_EQ(Text(index), "wheeled");
    edit = qobject_cast<QLineEdit*>(Edit(index));
    edit->setText("hidden");
    // Hiding the outer window hides the grid with it, and the open edit is taken as if it had been
    // committed.
    outer->hide();
    EXPECT_EQ(Text(index), "hidden");
    EXPECT_EQ(notified.size(), 2u);
}

TEST_F(PropertyGridTest, TheEditorFollowsTheNameColumn) {
    const int index = Add(L"A", L"name", intptr_t(L"v"), GridKindText);
    auto* edit = Edit(index);
    ASSERT_NE(edit, nullptr);
    // The name column starts with four fifths of the viewport. Multiplying before dividing keeps
    // the whole-number result close.
    EXPECT_EQ(grid->NameColumnWidth(), grid->List()->viewport()->width() * 4 / 5);
    grid->SetNameColumnWidth(100);
    // The editor starts one pixel to the right of the column's edge, and an editor that is already
    // open moves along.
    EXPECT_EQ(edit->geometry().left(), 101);
    // Dragging the edge moves the column.
    QWidget* viewport = grid->List()->viewport();
    const int y = grid->List()->visualRect(grid->List()->model()->index(1, 0)).center().y();
    // The edge is at 100, so a press at 101 still catches it. The release at 150 alone sets the
    // new width, with no move events in between.
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, QPoint(101, y));
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, QPoint(150, y));
    EXPECT_EQ(grid->NameColumnWidth(), 150);
}

TEST_F(PropertyGridTest, AMiddleClickPutsTheEditorAsideUntilTheMouseComesBack) {
    const int index = Add(L"A", L"name", intptr_t(L"v"), GridKindText);
    QWidget* edit = Edit(index);
    ASSERT_NE(edit, nullptr);
    QWidget* viewport = grid->List()->viewport();
    QTest::mouseClick(viewport, Qt::MiddleButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_TRUE(edit->isHidden());
    // The event is built by hand and sent to the viewport, with no button held: a plain move of
    // the mouse is enough to bring the editor back.
    QMouseEvent move(QEvent::MouseMove, QPointF(20, 25), viewport->mapToGlobal(QPointF(20, 25)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    EXPECT_FALSE(edit->isHidden());
    // It is the same widget as before, so the editor was hidden and not destroyed.
    EXPECT_EQ(grid->Editor(), edit);
}

TEST_F(PropertyGridTest, TooltipsShowTheValue) {
    const int index = Add(L"A", L"name", intptr_t(L"a long value"), GridKindText);
    Add(L"A", L"check", 1, GridKindCheck);
    grid->ExpandCategories(nullptr);
    const QModelIndex value = grid->List()->model()->index(grid->RowOfStoreIndex(index), 1);
    // With tooltips off the model returns an invalid value, not an empty text, so the view has
    // nothing to show.
    EXPECT_FALSE(value.data(Qt::ToolTipRole).isValid());
    grid->ShowTooltips(true);
    EXPECT_EQ(value.data(Qt::ToolTipRole).toString(), "a long value");
    // Row 0 is the category and row 1 the text item, so row 2 is the check.
    EXPECT_FALSE(grid->List()->model()->index(2, 1).data(Qt::ToolTipRole).isValid());  // none for checks
    grid->ShowTooltips(false);
    EXPECT_FALSE(value.data(Qt::ToolTipRole).isValid());
}

TEST_F(PropertyGridTest, EscapeClosesTheWindowAroundTheGridsWindow) {
    Add(L"A", L"name", intptr_t(L"v"), GridKindText);
    grid->ExpandCategories(nullptr);
    grid->SetCurSel(0);
    EXPECT_TRUE(outer->isVisible());
    // No editor is open and the row is not a check, so Escape has nothing to put away in the grid
    // and goes on to the window.
    Key(grid->List(), Qt::Key_Escape);
    EXPECT_FALSE(outer->isVisible());  // the holder's parent closed

    // A grid in a top-level window of its own closes nothing.
    QWidget lone;
    // Declared after its parent on purpose: locals are destroyed in reverse order, so the grid
    // goes first and leaves its parent's list of children. The other way round, lone would delete
    // an object on the stack.
    CPropertyGrid alone(&lone);
    const SGridItemSpec request{L"A", L"name", nullptr, nullptr, intptr_t(L"v"), GridKindText};
    alone.AddItem(&request);
    alone.ExpandCategories(nullptr);
    alone.SetCurSel(0);
    lone.show();
    Key(alone.List(), Qt::Key_Escape);
    EXPECT_TRUE(lone.isVisible());
}

}  // namespace
