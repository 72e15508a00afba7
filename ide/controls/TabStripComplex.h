#pragma once
// A tab control that carries one object of every tab style, so that its owner picks a look by
// handing one member to SetStyle (followed by Refresh).
#include "TabStrip.h"
#include "TabStripStyle.h"
#include "TabStripStyleDark.h"
#include "TabStripStyleVS2003.h"
#include "TabStripStyleVS2008.h"
#include "TabStripStyleVS2010.h"

class TabStripComplex : public TabStrip {
public:
    using TabStrip::TabStrip;
    /// Ends the control's life while its styles still exist: the end-of-life steps lay out and
    /// may call back into the style in use.
    ~TabStripComplex() override { Destroy(); }

    TabStripStyle_base styleBase;
    TabStripStyle_VS2003_client styleVS2003Client;
    TabStripStyle_VS2003_client_custom1 styleVS2003ClientCustom1;
    TabStripStyle_VS2003_bars styleVS2003Bars;
    TabStripStyle_VS2003_bars_custom1 styleVS2003BarsCustom1;
    TabStripStyle_VS2008_client_classic styleVS2008ClientClassic;
    TabStripStyle_VS2008_client_blue styleVS2008ClientBlue;
    TabStripStyle_VS2008_client_silver styleVS2008ClientSilver;
    TabStripStyle_VS2008_client_olive styleVS2008ClientOlive;
    TabStripStyle_VS2008_bars_classic styleVS2008BarsClassic;
    TabStripStyle_VS2008_bars_classic_custom1 styleVS2008BarsClassicCustom1;
    TabStripStyle_VS2008_bars_blue styleVS2008BarsBlue;
    TabStripStyle_VS2008_bars_blue_custom1 styleVS2008BarsBlueCustom1;
    TabStripStyle_VS2008_bars_silver styleVS2008BarsSilver;
    TabStripStyle_VS2008_bars_silver_custom1 styleVS2008BarsSilverCustom1;
    TabStripStyle_VS2008_bars_olive styleVS2008BarsOlive;
    TabStripStyle_VS2008_bars_olive_custom1 styleVS2008BarsOliveCustom1;
    TabStripStyle_DARK_client_dark styleDarkClientDark;
    TabStripStyle_VS2010_client styleVS2010Client;
    TabStripStyle_VS2010_client_custom1 styleVS2010ClientCustom1;
    TabStripStyle_VS2010_client_custom2 styleVS2010ClientCustom2;
    TabStripStyle_VS2010_bars styleVS2010Bars;
};
