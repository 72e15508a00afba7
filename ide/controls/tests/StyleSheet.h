#pragma once
// Pictures of a tab style for golden images: the same tabs in a row of situations (first or middle
// tab selected, a tab under the mouse, disabled tabs, buttons hovered and pushed, no tabs), with
// the tabs on top and at the bottom, stacked into one sheet. Labels are measured but not drawn,
// so the sheets do not depend on font rendering.
#include "ControlsTestSupport.h"
#include "TabStripStyle.h"

/// A style that draws everything but the labels.
template <class Style>
class Textless : public Style {
public:
    void DrawTabText(TabStrip*, GdiDC&, TabItem*, const SRect&, const QRegion&) override {}
};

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
