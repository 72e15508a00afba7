/*
 * Supplies the main window's fixed resources from code: menu and accelerator tables, numbered
 * strings, painted icons, the scroll-bar skin and the About box. The two tables drive
 * BuildMainMenu, which joins them by command number and hands back the actions so that the frame
 * can connect them. The small drawing helpers work on a 16-pixel grid, except the network picture,
 * which scales itself, and IdeIconImage picks the helper and the canvas size by id. The About box
 * places its controls in dialog units, so its size follows the font.
 */
#include "IdeResources.h"

#include "ControlSupport.h"

#include <QAction>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

// Dialog units of a dialog's font to pixels (a quarter of the average character width across, an
// eighth of the line height down).
QRect DialogRect(const QFontMetrics& fm, int x, int y, int w, int h) {
    // Multiplying before dividing keeps the fraction: with an average width of 6 and a height of
    // 13, the size 291 x 239 becomes 291*6/4 = 436 by 239*13/8 = 388 pixels.
    const int bx = fm.averageCharWidth();
    const int by = fm.height();
    return QRect(x * bx / 4, y * by / 8, w * bx / 4, h * by / 8);
}

// A new QImage holds uninitialised pixels, so the fill is needed before painting; what the helpers
// leave unpainted stays transparent.
QImage Canvas(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Both states share the back and its tab. The open one gets a slanted flap whose top edge (3 to
// 15) is shifted two pixels right of its bottom edge (1 to 13); the closed one gets a plain front.
void DrawFolder(QPainter& p, bool open) {
    const QColor back(0xC8, 0x9B, 0x3C), front(0xE8, 0xC0, 0x50), edge(0x8A, 0x66, 0x1E);
    p.setPen(edge);
    p.setBrush(back);
    p.drawRect(1, 3, 13, 10);
    p.drawRect(1, 2, 5, 1);
    p.setBrush(front);
    if (open) {
        QPolygon flap;
        flap << QPoint(3, 7) << QPoint(15, 7) << QPoint(13, 13) << QPoint(1, 13);
        p.drawPolygon(flap);
    } else {
        p.drawRect(1, 5, 13, 8);
    }
}

// The page outline cuts the top right corner between (10,1) and (13,4), and two short lines draw
// the fold there. The text lines fall at y = 6, 8, 10 and 12.
void DrawFile(QPainter& p) {
    p.setPen(QColor(0x70, 0x70, 0x70));
    p.setBrush(QColor(0xF4, 0xF4, 0xF4));
    QPolygon page;
    page << QPoint(3, 1) << QPoint(10, 1) << QPoint(13, 4) << QPoint(13, 14) << QPoint(3, 14);
    p.drawPolygon(page);
    p.drawLine(10, 1, 10, 4);
    p.drawLine(10, 4, 13, 4);
    p.setPen(QColor(0x90, 0x90, 0x90));
    for (int y = 6; y <= 12; y += 2) p.drawLine(5, y, 11, y);
}

void DrawNetwork(QPainter& p, int size, const QColor& ground) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ground);
    p.drawEllipse(QRectF(0.5, 0.5, size - 1.0, size - 1.0));
    // Node positions are given for a 32-pixel picture and scaled from there: at size 32 the factor
    // is 1, at 16 it is 0.5.
    const double s = size / 32.0;
    const QPointF nodes[] = {{9 * s, 10 * s}, {22 * s, 8 * s}, {16 * s, 17 * s}, {8 * s, 22 * s}, {24 * s, 22 * s}};
    p.setPen(QPen(QColor(0xAA, 0xAA, 0xAA), 1.2 * s));
    // Each pair holds two indices into nodes, so reordering the nodes changes which ones are
    // joined.
    const int links[][2] = {{0, 2}, {1, 2}, {2, 3}, {2, 4}, {0, 1}, {3, 4}};
    for (const auto& l : links) p.drawLine(nodes[l[0]], nodes[l[1]]);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xFF, 0x99, 0x33));
    // The discs are painted after the links so that they cover the line ends.
    for (const QPointF& n : nodes) p.drawEllipse(n, 2.4 * s, 2.4 * s);
}

}  // namespace

// Row order is menu order. Rows of one popup must stay together, because BuildMainMenu opens a new
// popup whenever the name changes from one row to the next.
const std::vector<SMenuEntry>& MainMenuTable() {
    static const std::vector<SMenuEntry> table = {
        {"&File", "&New\tCtrl+N", ID_FILE_NEW},
        {"&File", "&Open...\tCtrl+O", ID_FILE_OPEN},
        {"&File", "&Save\tCtrl+S", ID_FILE_SAVE},
        {"&File", "Save &As...", ID_FILE_SAVE_AS},
        {"&File", nullptr, 0},
        {"&File", "&Print...\tCtrl+P", ID_FILE_PRINT},
        {"&File", "Print Pre&view", ID_FILE_PRINT_PREVIEW},
        {"&File", "P&rint Setup...", ID_FILE_PRINT_SETUP},
        {"&File", nullptr, 0},
        {"&File", "Recent File", ID_FILE_MRU_FILE1},
        {"&File", nullptr, 0},
        {"&File", "E&xit", ID_APP_EXIT},
        {"&Edit", "&Undo\tCtrl+Z", ID_EDIT_UNDO},
        {"&Edit", nullptr, 0},
        {"&Edit", "Cu&t\tCtrl+X", ID_EDIT_CUT},
        {"&Edit", "&Copy\tCtrl+C", ID_EDIT_COPY},
        {"&Edit", "&Paste\tCtrl+V", ID_EDIT_PASTE},
        {"&View", "&Menubar", ID_VIEW_MENUBAR},
        {"&View", "&Toolbar", ID_VIEW_TOOLBAR},
        {"&View", "&Project Explorer", ID_VIEW_PROJECT_EXPLORER},
        {"&View", "&Diagnostic Output", ID_VIEW_DIAGNOSTIC_OUTPUT},
        {"&View", "&Simulation Control", ID_VIEW_SIM_CONTROL},
        {"&View", "&Activity Panel", ID_VIEW_ACTIVITY_PANEL},
        {"&Help", "&About BrenmoorIDE...", ID_APP_ABOUT},
        {"&Help", "Test", ID_HELP_TEST},
    };
    return table;
}

// A command may have several rows, and their order matters: Qt shows the first shortcut of an
// action in the menu, so Ctrl+Z stands before Alt+Backspace for undo.
const std::vector<SAccelerator>& AcceleratorTable() {
    static const std::vector<SAccelerator> table = {
        {QKeySequence(Qt::CTRL | Qt::Key_N), ID_FILE_NEW},
        {QKeySequence(Qt::CTRL | Qt::Key_O), ID_FILE_OPEN},
        {QKeySequence(Qt::CTRL | Qt::Key_S), ID_FILE_SAVE},
        {QKeySequence(Qt::CTRL | Qt::Key_P), ID_FILE_PRINT},
        {QKeySequence(Qt::CTRL | Qt::Key_Z), ID_EDIT_UNDO},
        {QKeySequence(Qt::CTRL | Qt::Key_X), ID_EDIT_CUT},
        {QKeySequence(Qt::CTRL | Qt::Key_C), ID_EDIT_COPY},
        {QKeySequence(Qt::CTRL | Qt::Key_V), ID_EDIT_PASTE},
        {QKeySequence(Qt::ALT | Qt::Key_Backspace), ID_EDIT_UNDO},
        {QKeySequence(Qt::SHIFT | Qt::Key_Delete), ID_EDIT_CUT},
        {QKeySequence(Qt::CTRL | Qt::Key_Insert), ID_EDIT_COPY},
        {QKeySequence(Qt::SHIFT | Qt::Key_Insert), ID_EDIT_PASTE},
        {QKeySequence(Qt::Key_F6), ID_NEXT_PANE},
        {QKeySequence(Qt::SHIFT | Qt::Key_F6), ID_PREV_PANE},
    };
    return table;
}

std::map<int, QAction*> BuildMainMenu(QMenuBar* bar, QWidget* owner) {
    std::map<int, QAction*> actions;
    auto shortcutsOf = [](int command) {
        QList<QKeySequence> keys;
        // Table order is kept, which makes a command's first row its primary shortcut.
        for (const SAccelerator& a : AcceleratorTable())
            if (a.command == command) keys.append(a.key);
        return keys;
    };
    // Creates an action and records it under its command. A second action for the same command
    // would replace the first in the map.
    auto makeAction = [&](const QString& text, int command, QObject* parent) {
        auto* action = new QAction(text, parent);
        action->setData(command);
        action->setObjectName(QString::number(command));
        action->setShortcuts(shortcutsOf(command));
        // The accelerators work wherever the focus is in the main window.
        action->setShortcutContext(Qt::WindowShortcut);
        actions[command] = action;
        return action;
    };
    QMenu* menu = nullptr;
    QString popup;
    for (const SMenuEntry& e : MainMenuTable()) {
        // The first row has no menu yet, so it opens one as well. Separator rows carry their
        // popup's name too and therefore stay inside it.
        if (!menu || popup != QLatin1String(e.popup)) {
            popup = QString::fromUtf8(e.popup);
            menu = bar->addMenu(popup);
        }
        if (!e.text) {
            menu->addSeparator();
        } else {
            // The menu is the action's parent; CMainFrame relies on this to get from the
            // recent-file item back to the File menu.
            menu->addAction(makeAction(QString::fromUtf8(e.text), e.command, menu));
        }
    }
    for (const SAccelerator& a : AcceleratorTable()) {
        // Skips commands that already have a menu item, whose shortcuts were set there. It also
        // keeps a command with two accelerator rows from getting two actions.
        if (actions.count(a.command)) continue;
        // A shortcut works once its action belongs to a widget, so these textless actions are
        // added to the owner itself.
        owner->addAction(makeAction(QString(), a.command, owner));
    }
    return actions;
}

QString IdeString(int id) {
    switch (id) {
        case 100: return QStringLiteral("OLE initialization failed.  Make sure that the OLE libraries are the correct version.");
        // Seven fields separated by newlines. The second is empty, and its newline must stay, or
        // the later fields would move up one place.
        case 128:
            return QStringLiteral("Brenmoor Simulation IDE v1.32 Alpha\n\nBrenmoorIDE v1.32 Alpha\nBrenmoor Simulation\nxml\n"
                                  "BrenmoorIDE.Document\nBrenmoorIDE.Document");
        case 23340: return QStringLiteral("Show / hide the Color Picker Resizable Bar\nShow / hide the Color Picker Resizable Bar");
        case 23341: return QStringLiteral("Show / hide the Dialog View Resizable Bar\nShow / hide the Dialog View Resizable Bar");
        case 23366: return QStringLiteral("Show / hide the Menubar\nShow / hide the Menubar");
        case 23367: return QStringLiteral("Show / hide the Empty Resizable Bar\nShow / hide the Empty Resizable Bar");
        case 23368: return QStringLiteral("Show / hide the Tree Resizable Bar\nShow / hide the Tree Resizable Bar");
        case 23369: return QStringLiteral("Show / hide the Editor Resizable Bar\nShow / hide the Editor Resizable Bar");
        case 57344: return QStringLiteral("Brenmoor Simulation IDE");
        case 57345: return QStringLiteral("Ready");
        default: return QString();
    }
}

// The split keeps empty parts, so positions are fixed: index 0 is the window title and index 4 is
// "xml".
QStringList DocumentTemplateFields() { return IdeString(128).split(QLatin1Char('\n')); }

// Ids 128 and 129 give 32 x 32 pixels, the others 16 x 16. An unknown id gives a fully transparent
// 16 x 16 image rather than a null one.
QImage IdeIconImage(int id) {
    const int size = id == 128 || id == 129 ? 32 : 16;
    QImage image = Canvas(size);
    QPainter p(&image);
    switch (id) {
        case 128: DrawNetwork(p, size, QColor(0x33, 0x33, 0x33)); break;
        case 129: {
            // DrawFile paints on a 16-pixel grid, so doubling the scale fills the 32-pixel canvas.
            p.scale(2, 2);
            DrawFile(p);
            // The dot below is placed in real pixels; under the doubled scale its centre (16,20)
            // would land at (32,40), outside the image.
            p.resetTransform();
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0xFF, 0x99, 0x33));
            p.drawEllipse(QPointF(16, 20), 4, 4);
            break;
        }
        case 131: {
            p.setPen(QColor(0x1E, 0x50, 0x80));
            p.setBrush(QColor(0x4A, 0x90, 0xD9));
            p.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 2, 2);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            // Each point is the middle of a 2 x 2 square: (5,5) fills pixels 4 and 5 both ways.
            for (const QPoint& d : {QPoint(5, 5), QPoint(10, 6), QPoint(7, 10)}) p.drawRect(d.x() - 1, d.y() - 1, 2, 2);
            break;
        }
        case 132: DrawFolder(p, true); break;
        case 133: DrawFile(p); break;
        case 134: DrawFolder(p, false); break;
        default: break;
    }
    return image;
}

QIcon IdeIcon(int id) { return QIcon(QPixmap::fromImage(IdeIconImage(id))); }

// Each of the three rows repeats the same nine cells in its own shades. Columns 0 and 1 hold the
// up and down arrows, 2 the vertical thumb, 4 and 5 the left and right arrows, 6 the horizontal
// thumb and 8 the size box. Columns 3 and 7 keep the plain track colour of the first fill.
QImage ScrollBarSkin() {
    constexpr int C = 16;
    QImage skin(9 * C, 3 * C, QImage::Format_RGB32);
    const QColor track(0x2B, 0x2B, 0x2B);
    skin.fill(track);
    QPainter p(&skin);
    const QColor arrowFace[3] = {QColor(0x3A, 0x3A, 0x3A), QColor(0x4A, 0x4A, 0x4A), QColor(0x5A, 0x5A, 0x5A)};
    const QColor glyph[3] = {QColor(0xAA, 0xAA, 0xAA), QColor(0xFF, 0xFF, 0xFF), QColor(0xFF, 0xFF, 0xFF)};
    const QColor thumb[3] = {QColor(0x59, 0x59, 0x59), QColor(0x6E, 0x6E, 0x6E), QColor(0x80, 0x80, 0x80)};
    // Arrow glyphs: up, down, left, right, as triangles in a cell.
    const QPolygon up({QPoint(4, 10), QPoint(11, 10), QPoint(7, 5), QPoint(8, 5)});
    // Turns a shape clockwise about the cell's centre (8,8). Qt applies the last transform to the
    // point first: one quarter turn moves (7,5) to (-1,-3), then (3,-1), then (11,7), so the arrow
    // points right.
    auto rotated = [](const QPolygon& poly, int quarterTurns) {
        QTransform t;
        t.translate(C / 2.0, C / 2.0);
        t.rotate(90.0 * quarterTurns);
        t.translate(-C / 2.0, -C / 2.0);
        return t.map(poly);
    };
    const int arrowColumns[4] = {0, 1, 4, 5};
    // Quarter turns for up, down, left and right, matching arrowColumns entry by entry.
    const int turns[4] = {0, 2, 3, 1};
    for (int row = 0; row < 3; ++row) {
        const int y = row * C;
        for (int i = 0; i < 4; ++i) {
            const int x = arrowColumns[i] * C;
            p.fillRect(x, y, C, C, arrowFace[row]);
            p.setPen(Qt::NoPen);
            p.setBrush(glyph[row]);
            // Rotation comes before the shift into place, because it is centred on a cell at the
            // origin.
            p.drawPolygon(rotated(up, turns[i]).translated(x, y));
        }
        // The thumb is inset by 3 pixels at the sides and 1 at the ends, leaving 10 x 14 pixels of
        // the cell; the horizontal one swaps the two insets.
        p.fillRect(2 * C + 3, y + 1, C - 6, C - 2, thumb[row]);  // vertical thumb
        p.fillRect(6 * C + 1, y + 3, C - 2, C - 6, thumb[row]);  // horizontal thumb
        p.fillRect(8 * C, y, C, C, QColor(0x33, 0x33, 0x33));   // size box
    }
    return skin;
}

// Builds the whole dialog at fixed positions without a layout. The controls are children of the
// dialog, which deletes them.
CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("100"));
    setWindowTitle(QStringLiteral("Brenmoor Simulation IDE"));
    setSizeGripEnabled(false);
    const QFontMetrics fm(font());
    const QRect whole = DialogRect(fm, 0, 0, 291, 239);
    setFixedSize(whole.size());

    auto* icon = new QLabel(this);
    icon->setPixmap(QPixmap::fromImage(IdeIconImage(128)));
    // Just the position comes from dialog units; the size stays 32 pixels, that of icon 128, so
    // the picture is not cropped when the font is small.
    icon->setGeometry(QRect(DialogRect(fm, 11, 17, 0, 0).topLeft(), QSize(32, 32)));

    auto* title = new QLabel(QStringLiteral("Brenmoor Simulation IDE"), this);
    title->setGeometry(DialogRect(fm, 40, 10, 119, 8));

    auto* notice = new QLabel(QStringLiteral("Copyright (C) The Brenmoor developers.\nAll rights reserved."), this);
    notice->setObjectName(QStringLiteral("1000"));
    SetControlId(notice, 1000);
    notice->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    notice->setGeometry(DialogRect(fm, 40, 25, 192, 24));

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("1"));
    SetControlId(ok, 1);
    // Enter presses this button, which closes the dialog through accept.
    ok->setDefault(true);
    ok->setGeometry(DialogRect(fm, 234, 7, 50, 16));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* details = new QPlainTextEdit(this);
    details->setObjectName(QStringLiteral("1012"));
    SetControlId(details, 1012);
    details->setReadOnly(true);
    // Long lines scroll sideways instead of wrapping. The constructor puts no text into this
    // field.
    details->setLineWrapMode(QPlainTextEdit::NoWrap);
    details->setGeometry(DialogRect(fm, 12, 54, 270, 174));
}
