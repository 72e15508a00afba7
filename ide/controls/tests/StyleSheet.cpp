/*
 * Paints a tab control with a given style in a fixed set of mouse and selection states and stacks
 * the pictures into one image that can be compared pixel by pixel. RenderStyleSheet walks the
 * situations twice, tabs on top and then at the bottom, and RenderSituation builds a new control
 * for each picture, so no control state passes from one to the next. The states are reached
 * through the control's own mouse handlers, which need tab rectangles, so the layout is refreshed
 * before the first click. The glyphs and tab images are computed, not loaded.
 */
#include "StyleSheet.h"

#include <QPainter>

namespace {

constexpr int kWidth = 260;
constexpr int kHeight = 44;
// The order here is the order of the rows in the sheet, so inserting or moving an entry shifts the
// pictures after it.
constexpr Situation kSituations[] = {Situation::FirstSelected, Situation::MiddleSelected, Situation::Hovered,
                                     Situation::Disabled,      Situation::ButtonHovered,  Situation::ButtonPushed,
                                     Situation::NoTabs};

QPoint Centre(const SRect& r) { return QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2); }

}  // namespace

TabImageList TestGlyphs() {
    QImage strip(7 * 12, 12, QImage::Format_ARGB32);
    strip.fill(Qt::transparent);
    for (int k = 0; k < 7; ++k)
        for (int y = 1; y < 11; ++y)
            for (int x = 1; x < 11; ++x)
                if ((x * (k + 1) + y * (k + 2)) % 5 == 0 || x == y) strip.setPixel(k * 12 + x, y, qRgba(200, 30, 30, 255));
    return TabImageList(strip, QSize(12, 12));
}

TabImageList TestTabImages(bool disabled) {
    QImage strip(2 * 12, 12, QImage::Format_ARGB32);
    strip.fill(Qt::transparent);
    for (int k = 0; k < 2; ++k)
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 12; ++x) {
                const bool corner = (x < 2 || x > 9) && (y < 2 || y > 9);
                if (corner) continue;
                const QRgb c = disabled ? qRgb(150, 150, 150) : (k == 0 ? qRgb(40, 160, 60) : qRgb(220, 150, 20));
                strip.setPixel(k * 12 + x, y, (x + y) % 4 == 0 ? qRgb(255, 255, 255) : c);
            }
    return TabImageList(strip, QSize(12, 12));
}

QImage RenderSituation(ITabCtrlStyle& style, Situation situation, bool tabsAtBottom) {
    TestApp();
    MeasuredTabStrip ctrl;
    ctrl.Create(nullptr, QRect(0, 0, kWidth, kHeight), 1, false);
    ctrl.SetStyle(&style);
    ctrl.SetTabsAtBottom(tabsAtBottom);
    ctrl.SetNormalImageList(TestTabImages(false));
    ctrl.SetDisabledImageList(TestTabImages(true));
    if (situation != Situation::NoTabs) {
        ctrl.AddTab(nullptr, "Simulation", 0);
        ctrl.AddTab(nullptr, "Neurons", 1);
        ctrl.AddTab(nullptr, "Log", -1);
        ctrl.AddTab(nullptr, "Tree", 0);
    }
    const bool buttons = situation == Situation::ButtonHovered || situation == Situation::ButtonPushed;
    if (buttons) {
        ctrl.SetButtonImageList(TestGlyphs());
        ctrl.SetScrollMode(true);
        ctrl.SetScrollOffset(20);
    }
    ctrl.Refresh(false);
    const auto click = [&](int i) {
        ctrl.OnLButtonDown(Centre(ctrl.GetTab(i)->rect));
        ctrl.OnLButtonUp(Centre(ctrl.GetTab(i)->rect));
    };
    switch (situation) {
    case Situation::FirstSelected: click(0); break;
    case Situation::MiddleSelected: click(2); break;
    case Situation::Hovered:
        click(0);
        ctrl.OnMouseMove(Centre(ctrl.GetTab(2)->rect));
        break;
    case Situation::Disabled:
        click(1);
        // Tab 1 is selected before tabs 2 and 3 are disabled; the mouse then rests on a disabled
        // tab, so the picture also covers hovering one.
        ctrl.GetTab(2)->disabled = true;
        ctrl.GetTab(3)->disabled = true;
        ctrl.Refresh(false);
        ctrl.OnMouseMove(Centre(ctrl.GetTab(2)->rect));
        break;
    case Situation::ButtonHovered:
        click(1);
        ctrl.OnMouseMove(Centre(ctrl.GetCloseButtonRect()));
        break;
    case Situation::ButtonPushed:
        click(1);
        ctrl.OnLButtonDown(Centre(ctrl.GetCloseButtonRect()));
        // The pointer leaves the pushed button and comes back without a release, so the picture is
        // taken with the press still held.
        ctrl.OnMouseMove(Centre(ctrl.GetMenuButtonRect()));
        ctrl.OnMouseMove(Centre(ctrl.GetCloseButtonRect()));
        break;
    case Situation::NoTabs: break;
    }
    return ctrl.RenderImage();
}

QImage RenderStyleSheet(ITabCtrlStyle& style) {
    const int count = int(std::size(kSituations)) * 2;
    // Seven situations twice make 14 rows of 44 pixels with 13 gaps of 2: 14 * 46 - 2 = 642, with
    // the last row starting at 598.
    QImage sheet(kWidth, count * (kHeight + 2) - 2, QImage::Format_RGB32);
    sheet.fill(QColor(255, 0, 255));
    QPainter p(&sheet);
    int y = 0;
    for (bool bottom : {false, true})
        for (Situation s : kSituations) {
            p.drawImage(0, y, RenderSituation(style, s, bottom));
            y += kHeight + 2;
        }
    return sheet;
}
