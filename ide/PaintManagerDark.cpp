/*
 * Turns the DarkColours constants into one palette and one style sheet and puts both on the
 * application over the Fusion style. InstallDarkPaintManager sets the style, then the palette,
 * then the sheet. The style also forces the same palette onto palettes passed to polish, so
 * palette and sheet keep to one set of colours.
 */
#include "PaintManagerDark.h"

#include <QApplication>
#include <QStyleFactory>

namespace {

// Pads to six digits, because a shorter string would not name the same colour: 0x00FF00 gives
// "#00ff00", not "#ff00". Values must not exceed 0xFFFFFF.
QString Hex(unsigned rgb) { return QStringLiteral("#%1").arg(rgb, 6, 16, QLatin1Char('0')); }

}  // namespace

CExtPaintManagerDark::CExtPaintManagerDark() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

QPalette CExtPaintManagerDark::DarkPalette() {
    using namespace DarkColours;
    QPalette p;
    const QColor face(kFace), text(kText), gray(kGrayText), dark(kDarkShadow);
    // setColor with a group changes that group alone, so all three are filled. Disabled differs
    // just in WindowText, ButtonText and Text, which turn gray.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        p.setColor(group, QPalette::Window, face);
        p.setColor(group, QPalette::WindowText, disabled ? gray : text);
        p.setColor(group, QPalette::Button, face);
        p.setColor(group, QPalette::ButtonText, disabled ? gray : text);
        p.setColor(group, QPalette::Base, dark);
        p.setColor(group, QPalette::AlternateBase, QColor(kCaption));
        p.setColor(group, QPalette::Text, disabled ? gray : text);
        p.setColor(group, QPalette::BrightText, text);
        p.setColor(group, QPalette::Light, QColor(kHighlight));
        p.setColor(group, QPalette::Midlight, QColor(kGrayText));
        p.setColor(group, QPalette::Mid, face);
        p.setColor(group, QPalette::Dark, dark);
        p.setColor(group, QPalette::Shadow, dark);
        // The names cross here: the Highlight role is the ground of a selection and takes
        // kSelection, while kHighlight goes to the Light role.
        p.setColor(group, QPalette::Highlight, QColor(kSelection));
        p.setColor(group, QPalette::HighlightedText, text);
        p.setColor(group, QPalette::ToolTipBase, dark);
        p.setColor(group, QPalette::ToolTipText, text);
        p.setColor(group, QPalette::PlaceholderText, gray);
        p.setColor(group, QPalette::Link, QColor(kLink));
        p.setColor(group, QPalette::LinkVisited, QColor(kLink));
    }
    return p;
}

QString CExtPaintManagerDark::DarkStyleSheet() {
    using namespace DarkColours;
    // The arguments fill %1 to %7 in order and in one pass, so %6 is kHot, "#424242", wherever it
    // occurs. Append a new colour as %8; inserting it earlier would shift the others.
    return QStringLiteral(
               "QMenuBar { background: %1; color: %2; }"
               "QMenuBar::item { background: transparent; padding: 3px 8px; }"
               "QMenuBar::item:selected { background: %6; }"
               "QMenuBar::item:pressed { background: %5; }"
               "QMenu { background: %5; color: %2; border: 1px solid %1; }"
               "QMenu::item { padding: 4px 24px 4px 24px; }"
               "QMenu::item:selected { background: %6; }"
               "QMenu::item:disabled { color: %3; }"
               "QMenu::separator { height: 1px; background: %1; margin: 3px 4px; }"
               "QDockWidget { color: %2; }"
               "QDockWidget::title { background: %4; padding: 3px 4px; }"
               "QPushButton { background: %1; color: %2; border: 1px solid %7; padding: 4px 10px; }"
               "QPushButton:hover { background: %6; }"
               "QPushButton:pressed { background: %4; }"
               "QPushButton:disabled { color: %3; border-color: %1; }")
        .arg(Hex(kFace), Hex(kText), Hex(kGrayText), Hex(kCaption), Hex(kDarkShadow), Hex(kHot), Hex(kHighlight));
}

void CExtPaintManagerDark::polish(QPalette& palette) { palette = DarkPalette(); }

void InstallDarkPaintManager(QApplication* app) {
    if (!app) return;
    // setStyle takes ownership of the new style. It precedes setPalette because a change of style
    // can reset the application's palette.
    QApplication::setStyle(new CExtPaintManagerDark());
    QApplication::setPalette(CExtPaintManagerDark::DarkPalette());
    app->setStyleSheet(CExtPaintManagerDark::DarkStyleSheet());
}
