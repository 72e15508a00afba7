// The standalone front end as the launcher runs it, with the small network of the tests as the
// start's network build. With BRENMOOR_FAKE_WINDOW set, a window stand-in releases the simulation
// (as a render thread does once its 3-D objects exist) and closes when the user quits, as a
// window system without dialogs would have it; with
// BRENMOOR_SLOW_BUILD set, the network build takes a minute.
#include "console/StandaloneFrontEnd.h"
#include "control/simulationControl.h"
#include "control/tests/SmallNetwork.h"
#include "runtime/ProcessSetup.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"

#include "platform/Clock.h"

#include <cstdlib>

namespace {

void FakeWindow(SSimulationBlock*) {
    LogMessage(LogNormal, 0, "Fake window open.");
    processInfo.startEvent->Set();
    while (!frontEndState.quitRequested.load()) platform::SleepMs(5);
    LogMessage(LogNormal, 0, "Fake window closed.");
}

void SlowBuild(SSimulationBlock* block, const SRunSettings& settings) {
    LogMessage(LogNormal, 0, "Slow build running.");
    platform::SleepMs(60000);
    BuildSmallNetwork(block, settings);
}

}  // namespace

int main(int argc, char** argv) {
    SSimulationServices services = ProductionSimulationServices();
    services.networkBuild = getenv("BRENMOOR_SLOW_BUILD") ? SlowBuild : BuildSmallNetwork;
    if (getenv("BRENMOOR_FAKE_WINDOW")) {
        // A window without a display: the stand-in, and a window system that has no dialogs.
        frontEndHost.runVisualisationWindow = FakeWindow;
        frontEndHost.startWindowSystem = [](int, char**) { return WindowSystemNoDialogs; };
    }
    return RunStandaloneFrontEnd(argc, argv, services);
}
