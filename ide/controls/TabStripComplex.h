#pragma once
// A tab control that carries one object of every tab style, so that its owner picks a look by
// handing one member to SetStyle (followed by Refresh).
#include "TabStrip.h"
#include "TabStripStyle.h"
#include "TabStripStyleDark.h"

class TabStripComplex : public TabStrip {
public:
    using TabStrip::TabStrip;
    /// Ends the control's life while its styles still exist: the end-of-life steps lay out and
    /// may call back into the style in use.
    ~TabStripComplex() override { Destroy(); }

    TabStripStyle_base styleBase;
    TabStripStyle_DARK_client_dark styleDarkClientDark;
};
