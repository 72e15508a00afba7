#pragma once
// The program's dark look: a style over the toolkit's "Fusion" style with the dark palette, and a
// small style sheet for the menus, the bars' captions and the push buttons. The program's own
// controls set their colours themselves (log 0x1E1E1E, trees 0x333333, the tab control's style).
#include <QColor>
#include <QPalette>
#include <QProxyStyle>

class QApplication;

/// The palette's colours, as 0xRRGGBB values (what QColor takes as a QRgb).
namespace DarkColours {
inline constexpr unsigned kFace = 0x595959;          ///< button face, button shadow, bars, frame
inline constexpr unsigned kText = 0xFFFFFF;          ///< menu and button text
inline constexpr unsigned kGrayText = 0x909090;      ///< disabled text
inline constexpr unsigned kHighlight = 0xAAAAAA;     ///< button highlight
inline constexpr unsigned kDarkShadow = 0x333333;    ///< 3-D dark shadow, menu and edit grounds
inline constexpr unsigned kCaption = 0x3A3A3A;       ///< bar captions
inline constexpr unsigned kHot = 0x424242;           ///< an item under the mouse
inline constexpr unsigned kSelection = 0x8591A2;     ///< a selected item
inline constexpr unsigned kLink = 0x8080FF;          ///< links
}  // namespace DarkColours

class CExtPaintManagerDark : public QProxyStyle {
public:
    CExtPaintManagerDark();
    /// The dark palette.
    static QPalette DarkPalette();
    /// The style sheet for menus, bar captions and buttons.
    static QString DarkStyleSheet();
    QPalette standardPalette() const override { return DarkPalette(); }
    void polish(QPalette& palette) override;
    using QProxyStyle::polish;
};

/// Installs the dark look on `app` (its style, palette and style sheet).
void InstallDarkPaintManager(QApplication* app);
