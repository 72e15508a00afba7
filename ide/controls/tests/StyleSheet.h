#pragma once
// Pictures of a tab style for golden images: the same tabs in a row of situations (first or middle
// tab selected, a tab under the mouse, disabled tabs, buttons hovered and pushed, no tabs), with
// the tabs on top and at the bottom, stacked into one sheet. Labels are measured but not drawn,
// so the sheets do not depend on font rendering.
#include "ControlsTestSupport.h"
#include "TabStripStyle.h"

#include <gtest/gtest.h>

#include <vector>

/// A style that draws everything but the labels.
template <class Style>
class Textless : public Style {
public:
    void DrawTabText(TabStrip*, GdiDC&, TabItem*, const SRect&, const QRegion&) override {}
};

/// A control of `size` in `Style` (labels measured, not drawn) with tabs of the given texts and
/// no images; `imageHeight` gives it an image list of that height, which sets the band's height.
template <class Style>
struct StyledStrip : WithTestApp {
    Textless<Style> style;
    MeasuredTabStrip ctrl;
    StyledStrip(const std::vector<QString>& texts, QSize size, bool bottom = false, bool scroll = false,
                int imageHeight = 0) {
        ctrl.Create(nullptr, QRect(QPoint(0, 0), size), 1, false);
        if (imageHeight > 0) {
            QImage images(2 * imageHeight, imageHeight, QImage::Format_ARGB32);
            images.fill(Qt::transparent);
            ctrl.SetNormalImageList(TabImageList(images, QSize(imageHeight, imageHeight)));
        }
        ctrl.SetStyle(&style);
        ctrl.SetTabsAtBottom(bottom);
        ctrl.SetScrollMode(scroll);
        for (const QString& t : texts) ctrl.AddTab(nullptr, t, -1);
        ctrl.Refresh(false);
    }
    QPoint Centre(int i) const {
        const SRect r = ctrl.GetTab(i)->rect;
        return QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    }
    /// Selects tab i by a click at its centre.
    void Select(int i) {
        ctrl.OnLButtonDown(Centre(i));
        ctrl.OnLButtonUp(Centre(i));
        ASSERT_EQ(ctrl.GetSelectedTab(), ctrl.GetTab(i));
    }
    void Hover(int i) { ctrl.OnMouseMove(Centre(i)); }
};

/// A pixel a test expects, and what it shows.
struct Probe {
    int x, y;
    ColorRef colour;
    const char* what;
};

/// Renders the control and checks each probe.
inline void ExpectProbes(TabStrip& ctrl, std::initializer_list<Probe> probes) {
    const QImage image = ctrl.RenderImage();
    for (const Probe& p : probes)
        EXPECT_EQ(ColourText(PixelAt(image, p.x, p.y)), ColourText(p.colour)) << p.what << " at " << p.x << "," << p.y;
}

/// Seven button glyphs of 12 x 12, each a different masked pattern.
TabImageList TestGlyphs();
/// Two 12 x 12 tab images (normal or greyed for disabled tabs), their corners transparent.
TabImageList TestTabImages(bool disabled);

/// The situations of a sheet, in order.
enum class Situation { FirstSelected, MiddleSelected, Hovered, Disabled, ButtonHovered, ButtonPushed, NoTabs };

/// One control painted by `style` in one situation.
QImage RenderSituation(ITabCtrlStyle& style, Situation situation, bool tabsAtBottom);
/// Every situation, tabs on top then at the bottom, stacked with 2-pixel magenta gaps.
QImage RenderStyleSheet(ITabCtrlStyle& style);
