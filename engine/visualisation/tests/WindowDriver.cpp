// The standalone front end as the launcher runs it, with the real 3-D window and the mini
// network as the start's network build.
#include "GlTestSupport.h"
#include "MiniNet.h"

#include "console/StandaloneFrontEnd.h"
#include "control/simulationControl.h"
#include "visualisation/VisualisationWindow.h"

#include <string>

int main(int argc, char** argv) {
    SSimulationServices services = ProductionSimulationServices();
    services.networkBuild = BuildMiniNet;
    services.releaseNetworkData = ReleaseMiniNetData;
    // A context of the driver's own keeps Mesa's driver loaded to the end, so that the leak check
    // knows by name what the driver keeps of the window's closed connections (none without a
    // display).
    std::string why;
    MakeTestGlContext(16, 16, &why);
    return RunStandaloneFrontEnd(argc, argv, services);
}
