// The standalone front end as the launcher runs it, with the real 3-D window and the mini
// network as the start's network build.
#include "MiniNet.h"

#include "control/StandaloneFrontEnd.h"
#include "control/simulationControl.h"
#include "visualisation/VisualisationWindow.h"

int main(int argc, char** argv) {
    networkBuild = BuildMiniNet;
    simulationServices.releaseNetworkData = ReleaseMiniNetData;
    InstallFrontEndWindow();
    return TalloExec(argc, argv);
}
